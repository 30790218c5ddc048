// The sound layer in real time over the paced stand-in: the 3 s open retry, and a playback
// stream that runs dry without being stopped.
#include "app/audio_service/alsa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/audio_service/alsa_ops.h"
#include "support/alsa_paced.h"
#include "support/trace_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts lines, not occurrences: a line holding the text twice counts once.
int CountLines(const TraceCapture& t, const std::string& text)
{
    int n = 0;
    for (const auto& l : t.Lines())
        if (l.find(text) != std::string::npos) n++;
    return n;
}

}  // namespace

TEST(AlsaOpenRetry, RefusedParametersAreRetriedEvery200msAndGivenUpAfter3s)
{
    AlsaPaced dev;
    TraceCapture trace;
    // A thousand refusals are far more than the roughly 16 attempts that fit into 3 s, so no
    // attempt can pass.
    dev.Fail(AlsaPacedOp::HwParams, -EINVAL, 1000);
    auto t0 = Clock::now();
    EXPECT_EQ(alsa_open_r("default:1", 16, 0, 8000), nullptr);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The lower bound proves that the layer keeps trying for the full 3 s; the upper one is loose
    // to allow for a loaded machine.
    EXPECT_GE(s, 3.0);
    EXPECT_LT(s, 6.0);
    EXPECT_TRUE(trace.Contains("alsa_set_params: Error setting HW params:Invalid argument\n"));
    EXPECT_TRUE(trace.Contains("alsa_open_r: Error setting params for more than 3 seconds"));
    // about one attempt every 200 ms: 16 in 3 s, fewer on a loaded machine
    int retries = CountLines(trace, "alsa_open_r: Error setting params (for ");
    EXPECT_GE(retries, 8);
    EXPECT_LE(retries, 16);
    EXPECT_EQ(dev.OpenStreams(), 0);  // closed again
}

TEST(AlsaOpenRetry, APassingRetryOpensThePlaybackStream)
{
    AlsaPaced dev;
    TraceCapture trace;
    // Two refusals mean that the third attempt passes, so the error line and the retry line must
    // each appear exactly twice.
    dev.Fail(AlsaPacedOp::SwParams, -EBUSY, 2);
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(CountLines(trace, "alsa_set_params: Error setting SW params:Device or resource busy\n"), 2);
    EXPECT_EQ(CountLines(trace, "alsa_open_w: Error setting params (for "), 2);
    EXPECT_TRUE(trace.Contains("alsa_open_w: Audio params set"));
    AlsaOps().pcm_close(h);
}

TEST(AlsaPlayback, RunningDryDoesNotStopTheStream)
{
    AlsaPaced dev;
    TraceCapture trace;
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    int16_t buf[2048] = {};
    ASSERT_EQ(alsa_write(h, buf, 2048), 2048);  // the start threshold starts it
    EXPECT_EQ(AlsaOps().pcm_state(h), SND_PCM_STATE_RUNNING);
    // The sleep outlasts the 2048 samples by about 144 ms, so the stream is certainly empty when
    // its state is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 256 ms of sound ran out
    EXPECT_EQ(AlsaOps().pcm_state(h), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(alsa_write(h, buf, 64), 64);
    // Without a prepare call, the write above went straight through and did not use the underrun
    // repair.
    EXPECT_FALSE(dev.Called("prepare"));
    AlsaOps().pcm_close(h);
}

TEST(AlsaCapture, DeliversSixtyFourFramesEvery8ms)
{
    AlsaPaced dev;
    // Each sample is its own frame number, so a lost, repeated or swapped frame shows up; 8000
    // frames stay well below the int16_t limit.
    dev.SetCaptureSource([](uint64_t i) { return int16_t(i); });
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    auto t0 = Clock::now();
    uint64_t got = 0;
    int16_t buf[64];
    // One flag gathers all 8000 comparisons, so a single slip gives one failure and not thousands.
    bool in_order = true;
    while (got < 8000) {  // one second of sound
        int n = alsa_can_read(h);
        // Reading waits for a full block, which is why every read below must return exactly 64.
        if (n < 64) {
            alsa_wait(h, 4);
            continue;
        }
        int r = alsa_read(h, buf, 64);
        ASSERT_EQ(r, 64);
        for (int i = 0; i < 64; i++) in_order = in_order && buf[i] == int16_t(got + uint64_t(i));
        got += 64;
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(in_order);
    // 8000 frames at 8000 Hz last one second. Finishing clearly sooner would mean that the sound
    // was not paced, and the upper bound leaves room for a slow machine.
    EXPECT_GT(s, 0.95);
    EXPECT_LT(s, 2.0);
    AlsaOps().pcm_close(h);
}
