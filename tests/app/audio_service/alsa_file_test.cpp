// The sound layer on real alsa-lib with the unit root's configuration: playback lands in a
// file, capture reads one, and no mixer exists.
#include "app/audio_service/alsa.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/audio_service/alsa_ops.h"
#include "board/sound_config.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// A missing file gives an empty vector, so the caller's comparison fails instead of the read; an
// odd last byte is dropped.
std::vector<int16_t> ReadRaw(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = int16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);  // little-endian
    return s;
}

// Going through uint16_t gives negative samples a defined byte split: -2 is 0xFFFE and is written
// as FE, then FF.
void WriteRaw(const std::string& path, const std::vector<int16_t>& s)
{
    std::ofstream out(path, std::ios::binary);
    for (int16_t v : s) {
        out.put(char(uint16_t(v) & 0xFF));
        out.put(char(uint16_t(v) >> 8));
    }
}

// the unit root's configuration, not one this machine's user may have set
void UseUnitRootConfig() { unsetenv("ALSA_CONFIG_PATH"); }

// The remainder keeps values within -30000 to 29999, inside int16_t. The seed shifts the start:
// seed 1 begins at 131 - 30000 = -29869.
std::vector<int16_t> Pattern(size_t n, int seed)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; i++) s[i] = int16_t((int(i) * 997 + seed * 131) % 60000 - 30000);
    return s;
}

}  // namespace

TEST(AlsaFile, PlaybackThenCaptureRoundTripThroughAlsaLib)
{
    UseUnitRootConfig();
    UnitRoot_Fixture root;
    TraceCapture trace;
    // Stops here with any other sound backend, since the file checks below only mean something
    // with the real library.
    ASSERT_STREQ(AlsaOps().name, "alsa-lib");
    const std::vector<int16_t> sent = Pattern(64 * 40, 1);

    AlsaCtrl* w = alsa_write_init(nullptr, 8000, 1);
    ASSERT_NE(w, nullptr);
    // Init only fills the record; the stream is opened separately and stored in the record so that
    // uninit can close it.
    w->handle = alsa_open_w(w->pcmdev, 16, w->nchannels == 2, w->rate);
    ASSERT_NE(w->handle, nullptr) << "ALSA_CONFIG_PATH=" << (getenv("ALSA_CONFIG_PATH") ?: "");
    EXPECT_EQ(std::string(getenv("ALSA_CONFIG_PATH")), root.Path("/etc/asound.conf"));
    for (size_t at = 0; at < sent.size(); at += 64) ASSERT_EQ(alsa_write(w->handle, &sent[at], 64), 64);
    // The stream is closed before its file is read, so that nothing played is still on its way.
    // The record was allocated by init and is gone after this call.
    alsa_write_uninit(w);
    EXPECT_EQ(ReadRaw(root.Path("/tmp/sound/default0.out.raw")), sent);

    // what was played is captured again
    WriteRaw(root.Path("/tmp/sound/default1.in.raw"), sent);
    AlsaCtrl* r = alsa_read_init(nullptr, 8000, 1);
    r->handle = alsa_open_r(r->pcmdev, 16, 0, r->rate);
    ASSERT_NE(r->handle, nullptr);
    std::vector<int16_t> got;
    int16_t buf[64];
    // The round limit turns a capture that delivers nothing into a failed comparison instead of an
    // endless loop.
    for (int guard = 0; guard < 1000 && got.size() < sent.size(); guard++) {
        int n = alsa_can_read(r->handle);
        // A negative result also lands here and is simply tried again.
        if (n < 64) {
            alsa_wait(r->handle, 10);
            continue;
        }
        int k = alsa_read(r->handle, buf, 64);
        ASSERT_GT(k, 0);
        got.insert(got.end(), buf, buf + k);
    }
    alsa_read_uninit(r);
    // Short reads can carry the last block past the wanted length, so the surplus is cut. Taking
    // the smaller size keeps resize from padding a short capture with zeros.
    got.resize(std::min(got.size(), sent.size()));
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(trace.Contains("alsa_open_r: Audio params set"));
    EXPECT_TRUE(trace.Contains("alsa_open_w: Audio params set"));
}

TEST(AlsaFile, LevelsUnderAUnitRootReachNoSoundCard)
{
    UseUnitRootConfig();
    UnitRoot_Fixture root;
    TraceCapture trace;
    // With no mixer to attach to, setting a level ends in a trace line and nothing more.
    alsa_card_set_level(60, CARD_PLAYBACK);
    alsa_card_set_level(80, CARD_CAPTURE);
    EXPECT_TRUE(trace.Contains("Could not attach mixer to card: "));
    EXPECT_FALSE(trace.Contains("Found alsa mixer element"));
}

TEST(AlsaFile, EachUnitRootGetsItsOwnFiles)
{
    // a second root in the same process: alsa-lib follows the new configuration
    UseUnitRootConfig();
    for (int round = 0; round < 2; round++) {
        UnitRoot_Fixture root;
        // Each round has its own seed, so samples left over from the other round would not match.
        const std::vector<int16_t> sent = Pattern(64 * 4, round + 7);
        snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
        ASSERT_NE(h, nullptr) << round;
        for (size_t at = 0; at < sent.size(); at += 64) alsa_write(h, &sent[at], 64);
        AlsaOps().pcm_close(h);
        EXPECT_EQ(ReadRaw(root.Path("/tmp/sound/default0.out.raw")), sent) << round;
        EXPECT_EQ(SoundConfig_Path(), root.Path("/etc/asound.conf"));
    }
}
