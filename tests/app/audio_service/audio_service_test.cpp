// Talk-audio datagrams: what the capture side sends, and what the playback side plays from
// what it receives (over the paced stand-in).
#include "app/audio_service/audio_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/audio_service/alsa.h"
#include "app/audio_service/alsa_ops.h"
#include "app/trace.h"
#include "support/alsa_paced.h"
#include "support/g711_ref.h"
#include "support/trace_capture.h"

namespace {

// The head stays the same whatever the payload: frame number 9 and a data length of 64, even over
// 14 or 100 codes. So the case of 14 payload bytes shows that playback goes by the bytes it
// received and does not trust the head's length.
std::vector<uint8_t> TalkDatagram(const std::vector<uint8_t>& codes)
{
    AVPackHead h{MEDIA_TYPE_AUDIO, 9, 0, 64, 1, 1, 64, 1200};
    std::vector<uint8_t> d(MEDIA_HEAD_LEN + codes.size());
    MediaHead_Pack(h, d.data(), d.size());
    // An empty vector may give a null pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!codes.empty()) memcpy(d.data() + MEDIA_HEAD_LEN, codes.data(), codes.size());
    return d;
}

}  // namespace

TEST(TalkDatagram, CarriesTheHeadAndSixtyFourMuLawBytes)
{
    AUDIO_HEAD head;
    InitialAudioPackHead(&head);
    int16_t samples[64];
    for (int i = 0; i < 64; i++) samples[i] = int16_t(i * 1000 - 32000);
    uint8_t out[90];
    ASSERT_EQ(AudioDatagram_Build(&head, samples, out, sizeof out), 90);
    // Numbers of more than one byte go low byte first: 0xB0, 0x04 is 0x04B0, or 1200. A head fresh
    // from InitialAudioPackHead numbers its first datagram 1.
    const uint8_t want_head[26] = {'S', 'W', 'I', 'T', 'C', 'H', 1, 0,  1, 0, 0, 0, 0,
                                   0,   64,  0,   0,   0,   1,   0, 1,  0, 64, 0, 0xB0, 0x04};
    EXPECT_EQ(0, memcmp(out, want_head, 26));
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[26 + i], g711_ref::RefUlawCompress(samples[i])) << i;
    EXPECT_EQ(AudioDatagram_Build(&head, samples, out, 89), -1);
}

TEST(TalkDatagram, FrameNumbersRunOneToFFFEAndStartAgain)
{
    AUDIO_HEAD head;
    InitialAudioPackHead(&head);
    int16_t samples[64] = {};
    uint8_t out[90];
    AVPackHead h{};
    // The loop goes two past the highest number: datagram 0xFFFF must carry 1 and datagram 0x10000
    // must carry 2, so neither 0 nor 0xFFFF is sent. The counter is 32 bits wide because this
    // bound does not fit in 16.
    for (uint32_t i = 1; i <= 0xFFFEu + 2; i++) {
        AudioDatagram_Build(&head, samples, out, sizeof out);
        MediaHead_Unpack(out, sizeof out, &h);
        uint16_t want = i <= 0xFFFE ? uint16_t(i) : uint16_t(i - 0xFFFE);
        if (h.FrameNo != want) {
            ADD_FAILURE() << "datagram " << i << " carries " << h.FrameNo;
            break;
        }
    }
}

TEST(TalkPlay, PlaysAtMostOneFrameOfWhatFollowsTheHead)
{
    AlsaPaced dev;
    TraceCapture trace;
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* name;
        size_t payload;
        size_t played;
    };
    const Case cases[] = {
        {"90_bytes_play_64", 64, 64},
        {"100_payload_bytes_play_64", 100, 64},
        {"14_payload_bytes_play_14", 14, 14},
        {"head_only_plays_nothing", 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> codes(c.payload);
        for (size_t i = 0; i < codes.size(); i++) codes[i] = uint8_t(i * 3 + 1);
        std::vector<uint8_t> d = TalkDatagram(codes);
        // The sink keeps the samples of the earlier cases, so each case looks only at what it
        // added.
        size_t before = dev.SinkSamples().size();
        EXPECT_EQ(ReceiveAudioData(h, d.data(), int(d.size())), int(c.played)) << c.name;
        std::vector<int16_t> got = dev.SinkSamples();
        ASSERT_EQ(got.size() - before, c.played) << c.name;
        for (size_t i = 0; i < c.played; i++) EXPECT_EQ(got[before + i], g711_ref::RefUlawExpand(codes[i])) << c.name;
        // The trace gives the size of the whole datagram, not of what was played: r126 for 100
        // payload bytes of which 64 play.
        EXPECT_TRUE(trace.Contains("r" + std::to_string(d.size()) + "\n")) << c.name;
    }
    AlsaOps().pcm_close(h);
}

// Kept at namespace scope, since the sink is a plain function with nowhere else to put its lines.
std::vector<std::string> plain_lines;
void KeepLine(const char* line, size_t len) { plain_lines.emplace_back(line, len); }

// 125 datagrams a second each way: by default no trace line for each of them
TEST(TalkPlay, PerDatagramTracesOnlyAtTheDebugLevel)
{
    AlsaPaced dev;
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> d = TalkDatagram(std::vector<uint8_t>(64, 0xFF));
    for (bool debug : {false, true}) {
        plain_lines.clear();
        Trace_SetDebug(debug);
        Trace_SetSink(KeepLine);
        ReceiveAudioData(h, d.data(), int(d.size()));
        // The sink and the level are put back before the check, so that nothing of this round
        // reaches later tests.
        Trace_SetSink(nullptr);
        Trace_SetDebug(false);
        EXPECT_EQ(plain_lines, debug ? std::vector<std::string>{"r90\n"} : std::vector<std::string>{}) << debug;
    }
    AlsaOps().pcm_close(h);
}

TEST(TalkPlay, AStalledDeviceDropsTheDatagramInsteadOfBlocking)
{
    AlsaPaced dev;
    TraceCapture trace;
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    dev.StallPlayback(true);
    std::vector<uint8_t> d = TalkDatagram(std::vector<uint8_t>(64, 0x55));
    auto t0 = std::chrono::steady_clock::now();
    // A result of 0 means that nothing was played. The same handle plays the same datagram in full
    // once the stall is over, so a drop leaves the stream usable.
    EXPECT_EQ(ReceiveAudioData(h, d.data(), int(d.size())), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(dev.SinkSamples().empty());
    dev.StallPlayback(false);
    EXPECT_EQ(ReceiveAudioData(h, d.data(), int(d.size())), 64);
    AlsaOps().pcm_close(h);
}
