// ctest: tsan
// The ring player on real files from the ring list: what reaches the sound file through
// alsa-lib's file plugin, and the device calls, blocks, stops and levels on the paced stand-in.
#include "app/audio_service/IP_Audio_Ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/obj_PlayList.h"
#include "app/variant.h"
#include "board/unit_path.h"
#include "support/alsa_paced.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"
#include "support/wav_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty vector, so a comparison fails instead of the test
// throwing.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// the left (or only) channel's samples of interleaved 16-bit bytes
std::vector<int16_t> FirstChannel(const std::vector<uint8_t>& b, int channels)
{
    std::vector<int16_t> s;
    // Bytes are low first. The step is one frame, 2 bytes per channel, and an incomplete frame at
    // the end is left out: 1636 bytes of stereo give 409 samples.
    for (size_t i = 0; i + 2 * channels <= b.size(); i += 2 * channels) s.push_back(int16_t(b[i] | b[i + 1] << 8));
    return s;
}

class RingPlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unsetenv("ALSA_CONFIG_PATH");  // the unit root's configuration, not this machine's
        root_ = new UnitRoot_Fixture;
    }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override
    {
        UnitPath_Reload();
        Variant_Select(ProgramKind::Station);
        AudioRing_ResetForTest();
        API_SetAudioState(AUDIO_CONTROL_IDLE);
    }
    void TearDown() override
    {
        // the player first: its thread may still use the stand-in
        API_WavePlayer_Stop();
        AudioRing_ResetForTest();
        paced_.reset();
        API_SetAudioState(AUDIO_CONTROL_IDLE);
        Variant_Select(ProgramKind::Station);
    }
    // the paced stand-in in place of alsa-lib until the test ends
    AlsaPaced& Paced()
    {
        paced_ = std::make_unique<AlsaPaced>();
        return *paced_;
    }
    // lists the file as tune n (with the tunes listed before)
    void Tune(int n, const std::vector<uint8_t>& file)
    {
        const std::string name = "/mnt/nand1-2/rings/t" + std::to_string(n) + ".wav";
        root_->WriteFile(name, WavText(file));
        // Keyed by number, so listing a tune again replaces its entry. The length given is 1000
        // whatever the file holds.
        list_[n] = "< " + std::to_string(n) + " \"" + name + "\" \"t\" 1000 >\n";
        std::string text;
        for (auto& [k, line] : list_) text += line;
        root_->WriteFile(PLAYLIST_FILE, text);
    }
    // Looks for the player's cleanup trace, so the TraceCapture must exist before the play. The
    // stream may still be open when this returns true.
    static bool Ended(const TraceCapture& t) { return WaitUntil([&] { return t.Contains(" AudioRingCleanup "); }); }

    static inline UnitRoot_Fixture* root_ = nullptr;
    std::map<int, std::string> list_;
    std::unique_ptr<AlsaPaced> paced_;
};

TEST_F(RingPlayer, WhatAFilePlaysLandsInTheSoundFile)
{
    const std::vector<uint8_t> data = WavSampleBytes(3000, 3);
    WavSpec with_list;
    with_list.chunks.push_back({"LIST", std::vector<uint8_t>(26, 'i')});
    std::vector<uint8_t> broken = WavFile(WavSpec{}, data);
    broken[3] = 'X';  // "RIFX": no usable header, the whole file is samples
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> played;
        const char* trace;
    } cases[] = {
        {"list_chunk", WavFile(with_list, data), data, "skipping chunk=LIST len=26"},
        {"broken_header", broken, broken, "has .wav extension but wav header could be found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        Tune(5, c.file);
        ASSERT_EQ(API_WavePlayer_Play(5), 0);
        ASSERT_TRUE(Ended(trace));
        // A tune that has ended still holds the player until this stop; without it the play of the
        // next round would return 1.
        EXPECT_EQ(API_WavePlayer_Stop(), 0);
        // Read after the stop, so that the player is done with the file.
        EXPECT_EQ(ReadBytes(root_->Path("/tmp/sound/default0.out.raw")), c.played);
        EXPECT_TRUE(trace.Contains(c.trace));
        EXPECT_TRUE(trace.Contains("/mnt/nand1-2/rings/t5.wav opened: rate=8000,channel=1,d->samplesize=2"));
        EXPECT_TRUE(trace.Contains("alsa_open_w: opening default:0 at 8000Hz, bits=16, stereo=0"));
    }
}

TEST_F(RingPlayer, StereoAt16000WritesWholeFramesOfEachBlock)
{
    AlsaPaced& paced = Paced();
    TraceCapture trace;
    WavSpec stereo;
    stereo.channels = 2;
    stereo.rate = 16000;
    // 1636 bytes: three blocks of 512 bytes, or 128 frames of 4 bytes, and a rest of 100 bytes, or
    // 25 frames.
    const std::vector<uint8_t> data = WavSampleBytes(3 * 512 + 100, 5);
    Tune(5, WavFile(stereo, data));
    ASSERT_EQ(API_WavePlayer_Play(5), 0);
    ASSERT_TRUE(Ended(trace));
    EXPECT_TRUE(paced.Called("channels 2"));
    EXPECT_TRUE(paced.Called("rate_near 16000"));
    std::vector<size_t> frames;
    for (const AlsaPacedWrite& w : paced.Sink()) frames.push_back(w.samples.size());
    EXPECT_EQ(frames, (std::vector<size_t>{128, 128, 128, 25}));
    EXPECT_EQ(paced.SinkSamples(), FirstChannel(data, 2));
    // the cleanup's trace comes just before the close
    EXPECT_TRUE(paced.WaitOpenStreams(0, 10000)) << "the stream is closed at the end of the tune";
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_RING) << "a tune that ended keeps RING until the stop";
    EXPECT_EQ(api_RingState(), AUDIO_RING_RUN);
    EXPECT_EQ(API_WavePlayer_Play(5), 1);
    EXPECT_EQ(API_WavePlayer_Stop(), 0);
    EXPECT_EQ(api_RingState(), AUDIO_RING_IDLE);
}

TEST_F(RingPlayer, PlaysOnlyWhileNoOtherSoundPlays)
{
    AlsaPaced& paced = Paced();
    Tune(5, WavFile(WavSpec{}, WavSampleBytes(48000)));  // 3 s
    // With talk on, the play is refused with 1, and neither it nor the stop may touch the talk.
    API_SetAudioState(AUDIO_CONTROL_TALK);
    EXPECT_EQ(API_WavePlayer_Play(5), 1);
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
    EXPECT_EQ(API_WavePlayer_Stop(), 1) << "the player stops only its own tune";
    EXPECT_EQ(paced.OpenStreams(), 0);

    API_SetAudioState(AUDIO_CONTROL_IDLE);
    ASSERT_EQ(API_WavePlayer_Play(5), 0);
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_RING);
    // Waits for sound, so that the second play meets a running tune.
    ASSERT_TRUE(paced.WaitSinkSamples(1, 5000));
    EXPECT_EQ(API_WavePlayer_Play(5), 1) << "a second play while the first plays";
    EXPECT_EQ(API_WavePlayer_Stop(), 0);
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_IDLE);
    // No wait is needed: the stop returns only after the stream is closed.
    EXPECT_EQ(paced.OpenStreams(), 0);
    EXPECT_EQ(API_WavePlayer_Stop(), 1);
    // This tune is left playing; TearDown stops it.
    EXPECT_EQ(API_WavePlayer_Play(5), 0) << "after the stop a tune plays again";
}

TEST_F(RingPlayer, AStopOnAStalledDeviceReturnsWithinItsPause)
{
    AlsaPaced& paced = Paced();
    Tune(5, WavFile(WavSpec{}, WavSampleBytes(160000)));  // 10 s
    ASSERT_EQ(API_WavePlayer_Play(5), 0);
    ASSERT_TRUE(paced.WaitSinkSamples(1, 5000));
    // The stall must have taken hold before the clock starts, or the stop could be timed on a
    // device that still takes samples.
    ASSERT_TRUE(paced.StallPlaybackInWait(5000));
    const auto t0 = Clock::now();
    EXPECT_EQ(API_WavePlayer_Stop(), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 200);
    // a room wait of 100 ms and the pause of 200 ms; a write blocked on the stall would hold
    // the stop for as long as the stall lasts
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(paced.OpenStreams(), 0);
    paced.StallPlayback(false);
}

TEST_F(RingPlayer, LevelsOnThePlaybackMixer)
{
    AlsaPaced& paced = Paced();
    AlsaPacedMixerElem pcm;
    pcm.name = "PCM";
    pcm.playback_volume = true;
    // With a range up to 100, level n of 10 becomes 10 * n: 7 gives 70, and 14 is cut to 10 and
    // gives 100.
    pcm.playback_max = 100;
    paced.AddMixerElem("hw:0", pcm);
    auto level = [&] { return paced.MixerElem("hw:0", "PCM").playback_value; };
    EXPECT_EQ(API_WavePlayer_SetVolume(7), 0);
    EXPECT_EQ(level(), 70);
    API_WavePlayer_SetVolume(14);
    EXPECT_EQ(level(), 100) << "levels above 10 play at 10";

    Tune(5, WavFile(WavSpec{}, WavSampleBytes(48000)));
    // the speaker level set before the tune holds in station; tarvisk's player sets its own
    for (auto [kind, want] : {std::pair{ProgramKind::Station, 100L}, std::pair{ProgramKind::Tarvisk, 20L}}) {
        Variant_Select(kind);
        // Both rounds start from speaker level 10, or 100 on the mixer. It must still read 100
        // during the tune in station, but 20 in tarvisk, where the player overwrites it.
        api_spk_volume_set(10);
        const size_t before = paced.SinkSamples().size();
        ASSERT_EQ(API_WavePlayer_Play(5), 0);
        // The sink still holds the last round's samples, so the wait is for one more than before.
        // The first new sample also shows that the player is past its setup, so the level read
        // next is the one it plays at.
        ASSERT_TRUE(paced.WaitSinkSamples(before + 1, 5000));
        EXPECT_EQ(level(), want) << Variant().name;
        EXPECT_EQ(API_WavePlayer_Stop(), 0);
    }
}

TEST_F(RingPlayer, AnUnlistedOrMissingTunePlaysNothing)
{
    AlsaPaced& paced = Paced();
    TraceCapture trace;
    root_->WriteFile(PLAYLIST_FILE, "< 6 \"/mnt/nand1-2/rings/gone.wav\" \"g\" 100 >\n");
    for (int tune : {5, 6}) {
        // The play returns 0 for both, though 5 is not listed and the file of 6 does not exist:
        // here only the trace tells. Each accepted play still has to be stopped before the next.
        ASSERT_EQ(API_WavePlayer_Play(tune), 0);
        EXPECT_EQ(API_WavePlayer_Stop(), 0);
    }
    EXPECT_TRUE(trace.Contains("ring tune 5: not in the ring list"));
    EXPECT_TRUE(trace.Contains("Failed to open /mnt/nand1-2/rings/gone.wav"));
    EXPECT_FALSE(paced.Called("open default:0"));
}

}  // namespace
