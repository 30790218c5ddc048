// The sound layer over the paced stand-in: parameters, recovery paths and mixer levels.
#include "app/audio_service/alsa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/audio_service/alsa_ops.h"
#include "support/alsa_paced.h"
#include "support/trace_capture.h"

namespace {

// Searching backwards from position 0 can only match at the start, so this drops the calls that
// begin with the prefix and keeps the others in order.
std::vector<std::string> Without(const std::vector<std::string>& calls, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) != 0) out.push_back(c);
    return out;
}

// Each test gets its own device and trace. A test may create another AlsaPaced on top, which then
// receives the layer's calls.
class AlsaLayer : public ::testing::Test {
protected:
    AlsaPaced dev;
    TraceCapture trace;
};

}  // namespace

// Init opens no stream, so the first half needs no device. A null record makes init allocate one,
// which uninit then frees; a record passed in is only filled and stays with the caller.
TEST(AlsaRecord, InitFillsOrAllocatesAndOnlyFreesItsOwn)
{
    AlsaCtrl* r = alsa_read_init(nullptr, 8000, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->pcmdev, "default:1");
    EXPECT_EQ(r->rate, 8000);
    EXPECT_EQ(r->nchannels, 1);
    EXPECT_EQ(r->handle, nullptr);
    EXPECT_EQ(r->pcmdev_r, nullptr);
    EXPECT_EQ(r->read_samples, 0u);
    alsa_read_uninit(r);

    // The device must exist before the first open below, so that this stream is counted.
    AlsaPaced dev;
    AlsaCtrl mine;
    EXPECT_EQ(alsa_write_init(&mine, 16000, 2), &mine);
    EXPECT_STREQ(mine.pcmdev, "default:0");
    mine.handle = alsa_open_w(mine.pcmdev, 16, mine.nchannels == 2, mine.rate);
    ASSERT_NE(mine.handle, nullptr);
    EXPECT_EQ(dev.OpenStreams(), 1);
    alsa_write_uninit(&mine);  // closes the stream; the record is the caller's
    EXPECT_EQ(dev.OpenStreams(), 0);
    // The caller's record lives on, so its handle is cleared and does not keep pointing at a
    // closed stream.
    EXPECT_EQ(mine.handle, nullptr);
}

// Capture sets no thresholds and no software parameters. Unlike playback, which starts once enough
// is written, it needs an explicit start, and that comes after the hardware parameters.
TEST_F(AlsaLayer, CaptureOpensNonBlockingWithHardwareParametersOnlyAndStarts)
{
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    const std::vector<std::string> want = {
        "open default:1 capture nonblock", "access RW_INTERLEAVED", "format S16_LE", "channels 1",
        "rate_near 8000", "period_size_near 1024", "periods_near 8", "hw_params", "start default:1"};
    // Comparing the whole list checks the order as well, and that no other call was made.
    EXPECT_EQ(dev.Calls(), want);
    EXPECT_TRUE(trace.Contains("alsa_open_r: opening default:1 at 8000Hz, bits=16, stereo=0\n"));
    EXPECT_TRUE(trace.Contains("alsa_set_params: periodsize:1024 Using 1024\n"));
    EXPECT_TRUE(trace.Contains("alsa_set_params: period:8 Using 8\n"));
    EXPECT_TRUE(trace.Contains("alsa_open_r: Audio params set"));
    EXPECT_FALSE(trace.Contains("not supported"));
    AlsaOps().pcm_close(h);
}

// Playback has no start call: the start threshold of two periods sets it going once that much has
// been written.
TEST_F(AlsaLayer, PlaybackOpensBlockingWithThresholdsFromThePeriod)
{
    struct Case {
        int rate;
        int stereo;
        std::vector<std::string> want;
    };
    // With a period of 1024 the thresholds are 2 * 1024 = 2048 and 1024 * 1024 = 1048576; with
    // 2048 they are 4096 and 4194304. Both stop values lie far above the 8 periods of the ring
    // (8192 and 16384 frames), so running dry does not stop the stream.
    const Case cases[] = {
        {8000, 0,
         {"open default:0 playback block", "access RW_INTERLEAVED", "format S16_LE", "channels 1",
          "rate_near 8000", "period_size_near 1024", "periods_near 8", "hw_params",
          // period size times itself, not times the periods
          "start_threshold 2048", "stop_threshold 1048576", "sw_params"}},
        {16000, 1,
         {"open default:0 playback block", "access RW_INTERLEAVED", "format S16_LE", "channels 2",
          "rate_near 16000", "period_size_near 2048", "periods_near 8", "hw_params", "start_threshold 4096",
          "stop_threshold 4194304", "sw_params"}},
    };
    for (const auto& c : cases) {
        // A new device for each rate, so its call list starts with this open and holds nothing
        // from the previous case.
        AlsaPaced fresh;
        snd_pcm_t* h = alsa_open_w("default:0", 16, c.stereo, c.rate);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(fresh.Calls(), c.want) << c.rate;
        EXPECT_EQ(AlsaOps().pcm_close(h), 0);
    }
    EXPECT_TRUE(trace.Contains("alsa_open_w: Audio params set"));
}

TEST_F(AlsaLayer, GrantedValuesThatMovedAreReported)
{
    // All three granted values differ from the request. The open must still succeed, because a
    // moved value is only reported, not refused.
    dev.SetHw({.rate = 11025, .period = 1000, .periods = 4});
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(trace.Contains(
        "alsa_set_params: The rate 8000 Hz is not supported by your hardware. ==> Using 11025 Hz instead.\n"));
    EXPECT_TRUE(trace.Contains(
        "alsa_set_params: The period size 1024 is not supported by your hardware. ==> Using 1000 instead.\n"));
    EXPECT_TRUE(trace.Contains("alsa_set_params: periodsize:1024 Using 1000\n"));
    EXPECT_TRUE(trace.Contains("alsa_set_params: period:8 Using 4\n"));
    EXPECT_TRUE(trace.Contains(
        "alsa_set_params: The number of periods 8 is not supported by your hardware. ==> Using 4 instead.\n"));
    AlsaOps().pcm_close(h);
}

TEST_F(AlsaLayer, OpenFailuresAndRefusedStepsGiveNoStream)
{
    // One refusal is enough for a null result: a failed open is not retried, unlike refused
    // parameters, which are tried again for 3 s.
    dev.Fail(AlsaPacedOp::Open, -ENOENT);
    EXPECT_EQ(alsa_open_r("default:1", 16, 0, 8000), nullptr);
    EXPECT_TRUE(trace.Contains("alsa_open_r: Error opening PCM device default:1\n"));
    dev.Fail(AlsaPacedOp::Open, -EBUSY);
    EXPECT_EQ(alsa_open_w("default:0", 16, 0, 8000), nullptr);
    EXPECT_TRUE(trace.Contains("alsa_open_w: Error opening PCM device default:0\n"));

    // refused software parameters fail the attempt; refused thresholds only print
    dev.Fail(AlsaPacedOp::SetStartThreshold, -EINVAL);
    dev.Fail(AlsaPacedOp::SetStopThreshold, -EINVAL);
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(trace.Contains("alsa_set_params: Error setting start threshold:Invalid argument\n"));
    EXPECT_TRUE(trace.Contains("alsa_set_params: Error setting stop threshold:Invalid argument\n"));
    AlsaOps().pcm_close(h);

    // a failed start of a capture stream only prints
    dev.Fail(AlsaPacedOp::Start, -EIO);
    h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(trace.Contains("snd_pcm_start() failed: Input/output error"));
    AlsaOps().pcm_close(h);
    // Covers the two failed opens as well as the closed streams: none of them may leave a stream
    // behind.
    EXPECT_EQ(dev.OpenStreams(), 0);
}

TEST_F(AlsaLayer, CanReadRecoversAnOverrunAndReportsNoFramesOnce)
{
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    EXPECT_GE(alsa_can_read(h), 0);
    dev.ForceState(SND_PCM_STREAM_CAPTURE, SND_PCM_STATE_XRUN);
    // Drops the lines printed by the open, so the texts below can only come from the recovery.
    trace.Clear();
    // The overrun is reported even though the recovery worked. A caller must take a negative count
    // as nothing to read this time and call again.
    EXPECT_EQ(alsa_can_read(h), -EPIPE);
    EXPECT_TRUE(trace.Contains("snd_pcm_avail_update: Broken pipe\n"));
    EXPECT_TRUE(trace.Contains("*** alsa_can_read fixup, trying to recover"));
    EXPECT_TRUE(trace.Contains("Recovery done"));
    // The -32 is -EPIPE, the error handed on to the recovery.
    EXPECT_TRUE(dev.Called("recover default:1 -32"));
    // Recovery leaves a capture stream prepared but not running, so the layer must start it again
    // or no more frames would arrive.
    EXPECT_EQ(dev.Calls().back(), "start default:1");
    EXPECT_GE(alsa_can_read(h), 0);  // the next call sees the stream again

    // a recovery that fails, and a restart that fails, give -1
    dev.ForceState(SND_PCM_STREAM_CAPTURE, SND_PCM_STATE_XRUN);
    dev.Fail(AlsaPacedOp::Recover, -EIO);
    // A failed recovery gives plain -1; the real error, here -5, appears only in the trace.
    EXPECT_EQ(alsa_can_read(h), -1);
    EXPECT_TRUE(trace.Contains("snd_pcm_recover() failed with err -5: Input/output error\n"));
    dev.ForceState(SND_PCM_STREAM_CAPTURE, SND_PCM_STATE_XRUN);
    // Set after the stream was opened, so the refusal hits the restart that follows a successful
    // recovery.
    dev.Fail(AlsaPacedOp::Start, -EBADFD);
    EXPECT_EQ(alsa_can_read(h), -1);
    EXPECT_TRUE(trace.Contains("snd_pcm_start() failed with err -77: File descriptor in bad state\n"));
    AlsaOps().pcm_close(h);
}

TEST_F(AlsaLayer, ReadErrorsAreRepairedOrReturned)
{
    snd_pcm_t* h = alsa_open_r("default:1", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    int16_t buf[64];
    struct Case {
        const char* name;
        int err;
        int times;
        int result;
        std::vector<std::string> texts;
        const char* call;  // a call the layer must have made
    };
    // The count of failures picks the path. One -EPIPE fails the first read, and the retry after
    // prepare finds no frames and gives -EAGAIN. Two fail the retry as well, so -EPIPE comes back.
    // Other errors are returned unchanged.
    const Case cases[] = {
        // overrun: prepared and read again; right after a prepare nothing is there yet
        {"overrun_retry_fails", -EPIPE, 1, -EAGAIN,
         {"alsa_read: snd_pcm_readi() returned -32 \n", "alsa_read: snd_pcm_readi() failed:Resource temporarily unavailable.\n"},
         "prepare default:1"},
        {"overrun_twice", -EPIPE, 2, -EPIPE, {"alsa_read: snd_pcm_readi() failed:Broken pipe.\n"}, "prepare default:1"},
        {"suspended", -ESTRPIPE, 1, -ESTRPIPE, {"alsa_read: snd_pcm_readi() returned -86 \n"}, nullptr},
        {"other", -EIO, 1, -EIO, {"alsa_read: snd_pcm_readi() failed:Input/output error.\n"}, nullptr},
    };
    for (const auto& c : cases) {
        trace.Clear();
        dev.Fail(AlsaPacedOp::Readi, c.err, c.times);
        EXPECT_EQ(alsa_read(h, buf, 64), c.result) << c.name;
        for (const auto& t : c.texts) EXPECT_TRUE(trace.Contains(t)) << c.name << ": " << t;
        if (c.call) {
            EXPECT_TRUE(dev.Called(c.call)) << c.name;
        }
    }
    // nothing available: returned without a failure text
    trace.Clear();
    // On a non-blocking stream -EAGAIN is an ordinary answer, so it must not fill the trace with
    // failures.
    dev.Fail(AlsaPacedOp::Readi, -EAGAIN);
    EXPECT_EQ(alsa_read(h, buf, 64), -EAGAIN);
    EXPECT_FALSE(trace.Contains("failed"));
    AlsaOps().pcm_close(h);
}

TEST_F(AlsaLayer, WriteErrorsAreRepairedOrReported)
{
    snd_pcm_t* h = alsa_open_w("default:0", 16, 0, 8000);
    ASSERT_NE(h, nullptr);
    int16_t buf[64];
    // The ramp from 0 to 6300 makes every sample different, so the sink shows whether the block
    // arrived whole and in order.
    for (int i = 0; i < 64; i++) buf[i] = int16_t(i * 100);
    // underrun: prepared and written again
    dev.Fail(AlsaPacedOp::Writei, -EPIPE);
    // The repair is hidden from the caller: the retry writes the full block and its count is
    // returned.
    EXPECT_EQ(alsa_write(h, buf, 64), 64);
    EXPECT_TRUE(dev.Called("prepare default:0"));
    // The sink holds the block exactly once, so the failed first attempt left nothing behind.
    EXPECT_EQ(dev.SinkSamples(), std::vector<int16_t>(buf, buf + 64));
    // Only one retry is made: a second underrun in the same call is traced and returned.
    dev.Fail(AlsaPacedOp::Writei, -EPIPE, 2);
    EXPECT_EQ(alsa_write(h, buf, 64), -EPIPE);
    EXPECT_TRUE(trace.Contains("alsa_card_write: Error writing sound buffer (nsamples=64):Broken pipe\n"));
    dev.Fail(AlsaPacedOp::Writei, -EIO);
    EXPECT_EQ(alsa_write(h, buf, 64), -EIO);
    EXPECT_TRUE(trace.Contains("alsa_card_write: snd_pcm_writei() failed:Input/output error.\n"));
    // suspended: resumed
    dev.ForceState(SND_PCM_STREAM_PLAYBACK, SND_PCM_STATE_SUSPENDED);
    // The stream is resumed, but this call still returns the error and the block is not written
    // again; the next write below goes through.
    EXPECT_EQ(alsa_write(h, buf, 64), -ESTRPIPE);
    EXPECT_TRUE(trace.Contains("Maybe suspended, trying resume"));
    EXPECT_TRUE(dev.Called("resume default:0"));
    EXPECT_EQ(alsa_write(h, buf, 64), 64);
    // a resume that fails with anything but -EAGAIN prints
    dev.ForceState(SND_PCM_STREAM_PLAYBACK, SND_PCM_STATE_SUSPENDED);
    dev.Fail(AlsaPacedOp::Resume, -ENOSYS);
    alsa_write(h, buf, 64);
    EXPECT_TRUE(trace.Contains("snd_pcm_resume() failed: Function not implemented\n"));
    // The layer asks for the stream's status before it resumes; when that question fails, the
    // failure must be traced.
    dev.Fail(AlsaPacedOp::Status, -EIO);
    dev.ForceState(SND_PCM_STREAM_PLAYBACK, SND_PCM_STATE_SUSPENDED);
    alsa_write(h, buf, 64);
    EXPECT_TRUE(trace.Contains("snd_pcm_status() failed: Input/output error\n"));
    AlsaOps().pcm_close(h);
}

TEST_F(AlsaLayer, MixerLevelsFollowTheElementRanges)
{
    // Master has a capture range too, so it would accept a level; it must be passed over because
    // of its name.
    dev.AddMixerElem("hw:1", {.name = "Master", .capture_volume = true, .capture_min = 0, .capture_max = 31});
    dev.AddMixerElem("hw:1", {.name = "PCM", .playback_volume = true, .playback_min = 0, .playback_max = 10});
    dev.AddMixerElem("hw:1", {.name = "PCM", .capture_volume = true, .capture_min = 0, .capture_max = 63});
    // The range starts below zero, which checks that the level is scaled across the span and then
    // added to the minimum.
    dev.AddMixerElem("hw:0", {.name = "PCM", .playback_volume = true, .playback_min = -100, .playback_max = 20});

    alsa_card_set_level(80, CARD_CAPTURE);
    // 0 + 80 * 63 / 100 in integers; the first "PCM" has no capture volume and is passed over
    EXPECT_EQ(dev.MixerElem("hw:1", "Master").capture_value, -1);
    std::vector<std::string> calls = dev.Calls();
    // 80 * 63 / 100 is 50.4 and is cut to 50. One level call between attach and close shows that
    // only the matching element was changed.
    EXPECT_EQ(calls, (std::vector<std::string>{"mixer_open", "mixer_attach hw:1", "capture_volume PCM 50", "mixer_close"}));
    EXPECT_TRUE(trace.Contains("Found alsa mixer element Master.      is PCM\n"));
    EXPECT_TRUE(trace.Contains("Successfully set capture level for PCM. \n"));

    alsa_card_set_level(60, CARD_PLAYBACK);
    // The span is 20 + 100 = 120, so level 60 gives -100 + 72 = -28.
    EXPECT_EQ(dev.MixerElem("hw:0", "PCM").playback_value, -100 + 60 * 120 / 100);

    // other targets touch no mixer
    size_t before = dev.Calls().size();
    // These targets are known names but have no mixer behind them here: the call count must not
    // move, and only a trace line appears.
    alsa_card_set_level(50, CARD_MASTER);
    alsa_card_set_level(50, CARD_RING);
    EXPECT_EQ(dev.Calls().size(), before);
    EXPECT_TRUE(trace.Contains("alsa_card_set_level: unsupported command.\n"));
}

TEST_F(AlsaLayer, MixerFailuresCloseTheMixerAndSetNothing)
{
    struct Case {
        AlsaPacedOp op;
        const char* text;
        // Whether the mixer must be closed afterwards: yes once it has been opened, no when the
        // open itself failed.
        bool closed;
    };
    const Case cases[] = {
        {AlsaPacedOp::MixerOpen, "Could not open alsa mixer: ", false},
        {AlsaPacedOp::MixerAttach, "Could not attach mixer to card: ", true},
        {AlsaPacedOp::MixerRegister, "snd_mixer_selem_register: ", true},
        {AlsaPacedOp::MixerLoad, "snd_mixer_load: ", true},
    };
    dev.AddMixerElem("hw:0", {.name = "PCM", .playback_volume = true, .playback_min = 0, .playback_max = 100});
    for (const auto& c : cases) {
        // The new device takes the calls for this case, so neither its refusal nor its call list
        // carries over to the next step.
        AlsaPaced fresh;
        fresh.AddMixerElem("hw:0", {.name = "PCM", .playback_volume = true, .playback_max = 100});
        fresh.Fail(c.op, -EIO);
        alsa_card_set_level(60, CARD_PLAYBACK);
        EXPECT_TRUE(trace.Contains(std::string(c.text) + "Input/output error\n")) << c.text;
        // The element exists and could take the level, so -1 proves that the failed step ended the
        // work before any level was set.
        EXPECT_EQ(fresh.MixerElem("hw:0", "PCM").playback_value, -1) << c.text;
        EXPECT_EQ(fresh.Called("mixer_close"), c.closed) << c.text;
    }
    // a card without that mixer
    AlsaPaced none;
    alsa_card_set_level(80, CARD_CAPTURE);
    // The mixer is attached and closed again with no level call between, since no element matches.
    EXPECT_EQ(Without(none.Calls(), "mixer_open"), (std::vector<std::string>{"mixer_attach hw:1", "mixer_close"}));
}
