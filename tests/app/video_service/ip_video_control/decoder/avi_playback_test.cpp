// The AVI memo player on the PC frame buffer, scaler and decoder, paced by an injected clock:
// the screen shows the memo's pictures in order, the deadlines are absolute, pause holds the
// picture, close joins both threads, failures end idle with the file closed.
#include "app/video_service/ip_video_control/decoder/avi_playback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "board/favc_avc.h"
#include "board/pc_fb.h"
#include "board/vpe_drv.h"
#include "support/avi_memo_suite.h"
#include "support/frame_code.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/vpe_judge.h"
#include "support/wait_until.h"

namespace {

const std::string kFolder = AviMemoSuite::kMemoFolder;
constexpr int64_t kPeriod = 50000;
constexpr int64_t kWork = 7000;  // what each frame costs on the injected clock

// the injected clock: every frame start costs kWork, a wait jumps to its deadline and then
// runs the test's hook on the video thread (the picture of the frame before is visible then)
std::atomic<int64_t> fake_now{0};
std::mutex hook_mu;
std::vector<int64_t> starts;
std::function<void(int)> hook;
int waits = 0;

int64_t FakeNow(void)
{
    const int64_t t = fake_now.load();
    {
        std::lock_guard<std::mutex> l(hook_mu);
        starts.push_back(t);
    }
    fake_now = t + kWork;
    return t;
}
void FakeWait(int64_t deadline)
{
    if (fake_now.load() < deadline) fake_now = deadline;
    std::function<void(int)> h;
    int n;
    {
        std::lock_guard<std::mutex> l(hook_mu);
        h = hook;
        n = ++waits;  // the n-th frame (from 1) was just converted
    }
    if (h) h(n);
}
const AviPlaybackClock kFakeClock{.now_us = FakeNow, .wait_until_us = FakeWait};

std::atomic<int> ticks{0};
void OnTick() { ticks++; }

// the visible screen as 8-bit R, G, B and as luma
struct Screen {
    std::vector<uint8_t> rgb, y;
};
Screen Unpack565(const std::vector<uint16_t>& px)
{
    Screen s;
    s.rgb.resize(px.size() * 3);
    s.y.resize(px.size());
    for (size_t i = 0; i < px.size(); ++i) {
        const int r = (px[i] >> 11) * 255 / 31, g = ((px[i] >> 5) & 63) * 255 / 63, b = (px[i] & 31) * 255 / 31;
        s.rgb[3 * i] = uint8_t(r);
        s.rgb[3 * i + 1] = uint8_t(g);
        s.rgb[3 * i + 2] = uint8_t(b);
        s.y[i] = uint8_t((77 * r + 150 * g + 29 * b) >> 8);
    }
    return s;
}

// the source picture n as the scaler should have drawn it
std::vector<uint16_t> SourceOnScreen(int n)
{
    SyntheticYuv p(640, 480);
    p.Draw(n);
    p.StampFrameNumber(uint32_t(n));
    const std::vector<uint8_t> b = VpeJudge_Convert(p.bytes.data(), 640, 480, 640, 480, 2);
    std::vector<uint16_t> px(b.size() / 2);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return px;
}

int Count(const char* path, DevOp op, uint32_t request = 0)
{
    int n = 0;
    for (const DevCall& c : DevLayer_Calls(path)) n += c.op == op && c.result >= 0 && (!request || c.request == request);
    return n;
}

class AviPlayback : public AviMemoSuite {
protected:
    void SetUp() override
    {
        AviMemoSuite::SetUp();
        fake_now = 1000000;
        {
            std::lock_guard<std::mutex> l(hook_mu);
            starts.clear();
            hook = nullptr;
            waits = 0;
        }
        ticks = 0;
        AviPlayback_SetClockForTest(&kFakeClock);
    }
    void TearDown() override
    {
        API_PlaybackClose();
        AviPlayback_SetClockForTest(nullptr);
        AviMemoSuite::TearDown();
    }
    void SetHook(std::function<void(int)> h)
    {
        std::lock_guard<std::mutex> l(hook_mu);
        hook = std::move(h);
    }
    std::vector<int64_t> Starts()
    {
        std::lock_guard<std::mutex> l(hook_mu);
        return starts;
    }
    // plays to the end; the playback is idle and joined after
    void PlayToTheEnd(const std::string& path)
    {
        ASSERT_EQ(API_PlaybackStart(path.c_str(), nullptr, OnTick), 0);
        ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_IDLE; }, 120000));
        API_PlaybackClose();
    }
};

TEST_F(AviPlayback, MemoPlaysOnTheScreenInOrderAndOnTime)
{
    const std::string memo = RecordMemo("memo.avi");
    std::vector<int> shown;
    double worst = 99;
    SetHook([&](int n) {
        const std::vector<uint16_t> px = PcFb_Screen();
        const Screen s = Unpack565(px);
        shown.push_back(FrameCode_Read(s.y.data(), 640, 480));
        // the double buffer shows the frame before the one just converted
        if (n % 10 == 5) {
            worst = std::min(worst, PlanePsnr(Unpack565(SourceOnScreen(n - 2)).rgb.data(), s.rgb.data(), s.rgb.size()));
        }
        if (n == 100) {
            PcFb_WriteScreenNow();
            std::error_code ec;
            std::filesystem::create_directories(std::string(STATION_BINARY_DIR) + "/test-screens", ec);
            std::filesystem::copy_file(root_->Path(PcFb_ScreenPath()),
                                       std::string(STATION_BINARY_DIR) + "/test-screens/avi_playback.png",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    });
    int seconds = 0;
    ASSERT_EQ(API_PlaybackStart(memo.c_str(), &seconds, OnTick), 0);
    EXPECT_EQ(seconds, 10);
    ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_IDLE; }, 120000));
    EXPECT_EQ(API_PlaybackClose(), 0);

    ASSERT_EQ(shown.size(), 200u);
    EXPECT_EQ(shown[0], -1) << "nothing shown before the second picture";
    for (int k = 1; k < 200; ++k) ASSERT_EQ(shown[size_t(k)], k - 1) << "after frame " << k;
    EXPECT_GE(worst, 30.0) << "PSNR of the screen against the source, dB";
    EXPECT_EQ(ticks.load(), 10);
    EXPECT_EQ(Count(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME), 200);
    EXPECT_EQ(PcFb_DisplayMode(), 1u);
    // frame k starts at k x 50 ms whatever each frame costs
    const std::vector<int64_t> t = Starts();
    ASSERT_GE(t.size(), 200u);
    for (size_t k = 0; k < 200; ++k) ASSERT_EQ(t[k] - t[0], int64_t(k) * kPeriod) << "frame " << k;
    EXPECT_EQ(AviParset().aviFd, nullptr) << "file closed";
    EXPECT_EQ(Count(VPE_DEVICE, DevOp::Open), Count(VPE_DEVICE, DevOp::Close));
    EXPECT_EQ(Count(H264_DEC_DEVICE, DevOp::Open), Count(H264_DEC_DEVICE, DevOp::Close));
}

// Pause holds the picture and the player; continue goes on with the next frame, and its
// deadlines start at the continue. A second start is refused meanwhile.
TEST_F(AviPlayback, PauseHoldsThePictureAndContinueGoesOn)
{
    const std::string memo = RecordMemo("memo.avi");
    std::vector<uint16_t> at_pause;
    std::vector<int> shown;
    SetHook([&](int n) {
        shown.push_back(FrameCode_Read(Unpack565(PcFb_Screen()).y.data(), 640, 480));
        if (n == 50) {
            at_pause = PcFb_Screen();
            API_PlaybackPause();
        }
    });
    ASSERT_EQ(API_PlaybackStart(memo.c_str(), nullptr, OnTick), 0);
    ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_PAUSE; }, 60000));
    EXPECT_EQ(API_PlaybackStart(memo.c_str(), nullptr, OnTick), -1) << "a playback runs";
    EXPECT_EQ(API_PlaybackPause(), 0);
    EXPECT_EQ(GetPlaybackState(), RECORD_PLAYBACK_PAUSE);
    EXPECT_TRUE(PcFb_Screen() == at_pause);
    const int64_t resumed = fake_now.load() + 3000000;  // three seconds later
    fake_now = resumed;
    EXPECT_EQ(API_PlaybackContinue(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_IDLE; }, 120000));
    API_PlaybackClose();

    ASSERT_EQ(shown.size(), 200u);
    for (int k = 1; k < 200; ++k) ASSERT_EQ(shown[size_t(k)], k - 1) << "after frame " << k;
    EXPECT_EQ(ticks.load(), 10);
    const std::vector<int64_t> t = Starts();
    ASSERT_GE(t.size(), 200u);
    for (size_t k = 0; k < 50; ++k) ASSERT_EQ(t[k] - t[0], int64_t(k) * kPeriod) << "frame " << k;
    for (size_t k = 50; k < 200; ++k) ASSERT_EQ(t[k] - resumed, int64_t(k - 50) * kPeriod) << "frame " << k;
}

TEST_F(AviPlayback, CloseWhilePausedEndsBothThreads)
{
    const std::string memo = RecordMemo("memo.avi");
    SetHook([&](int n) {
        if (n == 10) API_PlaybackPause();
    });
    ASSERT_EQ(API_PlaybackStart(memo.c_str(), nullptr, OnTick), 0);
    ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_PAUSE; }, 60000));
    TraceCapture tc;
    EXPECT_EQ(API_PlaybackClose(), 0);
    EXPECT_EQ(GetPlaybackState(), RECORD_PLAYBACK_IDLE);
    EXPECT_EQ(AviParset().aviFd, nullptr);
    EXPECT_TRUE(tc.Contains("PlaybackStartCleanup"));
    EXPECT_EQ(Count(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME), 10);
    EXPECT_EQ(PcFb_Screen(), std::vector<uint16_t>(640 * 480, 0)) << "screen cleared";
    EXPECT_EQ(API_PlaybackClose(), 0) << "a second close joins nothing";
    // and the next memo plays
    ASSERT_EQ(API_PlaybackStart(memo.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(API_PlaybackClose(), 0);
    EXPECT_EQ(GetPlaybackState(), RECORD_PLAYBACK_IDLE);
}

TEST_F(AviPlayback, EndsIdleWhenSomethingFails)
{
    const std::string memo = RecordMemo("memo.avi", 20);
    // a decoder that does not open: both threads end, the file is closed
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Open, 0, EACCES);
    PlayToTheEnd(memo);
    EXPECT_EQ(AviParset().aviFd, nullptr);
    EXPECT_EQ(Count(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME), 0);
    EXPECT_EQ(Count(VPE_DEVICE, DevOp::Open), Count(VPE_DEVICE, DevOp::Close));
    EXPECT_EQ(ticks.load(), 0);

    // a file that does not parse is refused at once
    root_->WriteFile(kFolder + "/bad.avi", "RIFF....WAVE");
    EXPECT_EQ(API_PlaybackStart((kFolder + "/bad.avi").c_str(), nullptr, OnTick), -1);
    EXPECT_EQ(GetPlaybackState(), RECORD_PLAYBACK_IDLE);
    EXPECT_EQ(API_PlaybackStart((kFolder + "/none.avi").c_str(), nullptr, OnTick), -1);
    EXPECT_EQ(AviParset().aviFd, nullptr);

    // a file without the index flag plays nothing
    std::string bytes = root_->ReadFile(memo);
    bytes[44] = char(bytes[44] & ~AVIF_HASINDEX);
    root_->WriteFile(kFolder + "/noidx.avi", bytes);
    PlayToTheEnd(kFolder + "/noidx.avi");
    EXPECT_EQ(Count(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME), 0);
    EXPECT_EQ(ticks.load(), 0);
}

// the tick comes after every 20 frames, the last one included
TEST_F(AviPlayback, OneTickPerSecondOfVideo)
{
    for (int frames : {200, 220}) {
        SCOPED_TRACE(frames);
        ticks = 0;
        PlayToTheEnd(RecordMemo("t" + std::to_string(frames) + ".avi", frames));
        EXPECT_EQ(ticks.load(), frames / 20);
    }
}

// an AVI that ffmpeg wrote from the memo plays the same pictures
TEST_F(AviPlayback, FfmpegCopyPlays)
{
    const std::string memo = RecordMemo("memo.avi");
    std::string log;
    ASSERT_EQ(Test_RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", root_->Path(memo), "-c", "copy",
                               "-aspect", "4:3", root_->Path("/tmp/ff.avi")},
                              &log),
              0)
        << log;
    std::vector<int> shown;
    SetHook([&](int) { shown.push_back(FrameCode_Read(Unpack565(PcFb_Screen()).y.data(), 640, 480)); });
    PlayToTheEnd("/tmp/ff.avi");
    ASSERT_EQ(shown.size(), 200u);
    for (int k = 1; k < 200; ++k) ASSERT_EQ(shown[size_t(k)], k - 1) << "after frame " << k;
    EXPECT_EQ(ticks.load(), 10);
}

}  // namespace
