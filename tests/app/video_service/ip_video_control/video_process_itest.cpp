// The receive, decode and display pipeline over the PC decoder, scaler and frame buffer, fed
// by the peer tool's sender from another network namespace; pictures judged against
// libavcodec + libswscale of the same access unit.
// ctest: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/video_displaye_controller.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/jpegcodec.h"
#include "app/video_service/udp_fragment_opt.h"
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/pc_fb.h"
#include "board/pc_vpe.h"
#include "board/unit_path.h"
#include "peer_station/peer_video.h"
#include "support/h264_judge.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/vpe_judge.h"
#include "support/wait_until.h"

namespace {

constexpr const char* kGroup = "224.0.2.1";
constexpr uint16_t kPort = 28102;
constexpr int W = 640, H = 480;

uint32_t GroupNet()
{
    in_addr a{};
    inet_pton(AF_INET, kGroup, &a);
    return a.s_addr;
}

int CountDir(const char* dir, const char* prefix)
{
    int n = 0;
    DIR* d = opendir(dir);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (!prefix) {
            ++n;
            continue;
        }
        char target[256];
        std::string p = std::string(dir) + "/" + e->d_name;
        ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, size_t(len)).rfind(prefix, 0) == 0) ++n;
    }
    closedir(d);
    return n;
}
int Threads() { return CountDir("/proc/self/task", nullptr); }
// a joined thread's entry under /proc/self/task may outlive the join by a moment
bool ThreadsBackTo(int n)
{
    return WaitUntil([n] { return Threads() == n; }, 5000);
}
int Sockets() { return CountDir("/proc/self/fd", "socket:"); }

int Opens(const char* path, DevOp op)
{
    int n = 0;
    for (const DevCall& c : DevLayer_Calls(path)) n += c.op == op && c.result >= 0;
    return n;
}

// a clip coded by the unit's encoder: unit 0 and unit 39 are intra frames with SPS and PPS
std::vector<std::vector<uint8_t>> Clip(int n)
{
    std::vector<std::vector<uint8_t>> units;
    H264Enc_ResetForTest();
    ENCODE_OBJ_t enc;
    ENCODE_PROFILE_t p{.bit_rate = 800000, .width = W, .height = H, .framerate = 15, .frame_rate_base = 1,
                       .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30, .key_frame = 40};
    if (InitH264Enc(&enc, p) != 0) return units;
    SyntheticYuv pic(W, H);
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    for (int t = 0; t < n; ++t) {
        pic.Draw(t, true);
        FrameCode_Stamp(pic.y(), W, H, uint32_t(t));
        DevUserAddr a(pic.bytes.data(), pic.bytes.size());
        ENCODE_FRAME_t f{{a.addr(), a.addr() + W * H, a.addr() + W * H * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        units.emplace_back(out.begin(), out.begin() + std::max(len, 0));
    }
    CloseH264Enc(&enc);
    return units;
}

double Psnr565(const std::vector<uint16_t>& screen, const std::vector<uint8_t>& want)
{
    double se = 0;
    for (size_t i = 0; i < screen.size(); ++i) {
        const uint16_t a = screen[i], b = GetLe16(&want[2 * i]);
        const int d[3] = {((a >> 11) & 31) * 8 - ((b >> 11) & 31) * 8, ((a >> 5) & 63) * 4 - ((b >> 5) & 63) * 4,
                          (a & 31) * 8 - (b & 31) * 8};
        for (int k : d) se += double(k) * k;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * 3 * double(screen.size()) / se);
}

class Display : public testing::Test {
protected:
    static void SetUpTestSuite() { root_ = new UnitRoot_Fixture; }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        UnitPath_Reload();
        DevLayer_ResetForTest();
        lan = std::make_unique<NetLan>(2);
        // the frame buffer's picture writer runs from the first open on: not a pipeline thread
        DevLayer_Close(DevLayer_Open("/dev/fb0", O_RDWR));
        threads_before_ = Threads();
        sockets_before_ = Sockets();
        lan->RunIn(1, [&] { ASSERT_EQ(tx.Open(), 0); });
    }
    void TearDown() override
    {
        if (!lan) return;
        tx.Close();
        lan->RunIn(0, [] { VideoProcess_ResetForTest(); });
        DevLayer_ResetForTest();
    }
    // the pipeline's threads are created in the unit's namespace
    int Join()
    {
        int rc = -2;
        lan->RunIn(0, [&] { rc = API_FromMulticastJoin(kPort, GroupNet()); });
        return rc;
    }
    void Leave() { lan->RunIn(0, [] { API_FromMulticastLeave(kPort, GroupNet()); }); }
    void Send(const std::vector<uint8_t>& unit) { ASSERT_EQ(tx.SendUnit(GroupNet(), kPort, unit), 0); }
    // one unit sent; back once the frame thread has taken it (and shown it: conversions)
    void SendAndWait(const std::vector<uint8_t>& unit)
    {
        const VideoProcessCounts c = VideoProcess_Counts();
        Send(unit);
        ASSERT_TRUE(WaitUntil(
            [&] {
                VideoProcessCounts n = VideoProcess_Counts();
                return n.frames_dropped > c.frames_dropped || n.frames_shown > c.frames_shown;
            },
            20000));
        // the frame thread is done with it once the store lock is free again
        CVideoPackProcessor_LockNode();
        CVideoPackProcessor_UnLockNode();
    }
    bool Member()
    {
        std::string out;
        lan->Exec(0, {"ip", "maddr", "show", "dev", "eth0"}, &out);
        return out.find(kGroup) != std::string::npos;
    }

    static inline UnitRoot_Fixture* root_ = nullptr;
    std::unique_ptr<NetLan> lan;
    PeerVideoSender tx;
    int threads_before_ = 0, sockets_before_ = 0;
};

// Nothing is shown before the first frame that begins with an SPS, every frame after it is;
// pictures go alternately to the lower and the upper screen and each shows one call later,
// matching libavcodec + libswscale. A second join changes nothing; the leave drops the
// membership, closes socket and devices, clears the store and pans back to the upper screen,
// where a JPEG played afterwards is seen.
TEST_F(Display, ShowsEveryFrameFromTheFirstSps)
{
    auto clip = Clip(45);
    ASSERT_EQ(clip.size(), 45u);
    ASSERT_NE(clip[1][4] & 0x1F, 7);
    ASSERT_EQ(clip[39][4] & 0x1F, 7);
    TraceCapture tc;
    ASSERT_EQ(Join(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    EXPECT_TRUE(Member());
    const int threads_running = Threads();
    ASSERT_EQ(Join(), 0);
    EXPECT_EQ(Threads(), threads_running) << "a join while running starts nothing";

    for (int i = 1; i <= 4; ++i) SendAndWait(clip[size_t(i)]);
    VideoProcessCounts c = VideoProcess_Counts();
    EXPECT_EQ(c.frames_dropped, 4u);
    EXPECT_EQ(c.frames_shown, 0u);
    EXPECT_TRUE(PcVpe_Jobs().empty());
    int decodes = 0;
    for (const DevCall& d : DevLayer_Calls(H264_DEC_DEVICE)) decodes += d.op == DevOp::Ioctl && d.request == FAVC_IOCTL_DECODE_FRAME;
    EXPECT_EQ(decodes, 0) << "nothing decoded";

    H264Judge judge;
    std::vector<std::vector<uint8_t>> want;
    double worst = 99;
    for (int i = 39; i < 45; ++i) {
        SendAndWait(clip[size_t(i)]);
        std::vector<uint8_t> yuv;
        ASSERT_TRUE(judge.Decode(clip[size_t(i)], &yuv));
        want.push_back(VpeJudge_Convert(yuv.data(), W, H, W, H, 2));
        if (want.size() >= 2) worst = std::min(worst, Psnr565(PcFb_Screen(), want[want.size() - 2]));
    }
    c = VideoProcess_Counts();
    EXPECT_EQ(c.frames_shown, 6u);
    EXPECT_EQ(c.conversions, 6u);
    EXPECT_EQ(c.decode_failures, 0u);
    EXPECT_GE(worst, 40.0);
    EXPECT_EQ(PcFb_Pans(), (std::vector<uint32_t>{0, 480, 0, 480, 0, 480}));
    auto jobs = PcVpe_Jobs();
    ASSERT_EQ(jobs.size(), 6u);
    for (size_t i = 1; i < jobs.size(); ++i) EXPECT_NE(jobs[i].t.dest_addrPac, jobs[i - 1].t.dest_addrPac);

    Leave();
    EXPECT_EQ(GetVideoDisplayState(), VIDEO_DISPLAY_IDLE);
    EXPECT_FALSE(Member());
    EXPECT_EQ(PcFb_PanY(), 0u);
    EXPECT_EQ(CVideoPackProcessor_Info().nodes, 0);
    for (const char* p : {"/dev/fb0", VPE_DEVICE, H264_DEC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
    EXPECT_EQ(Sockets(), sockets_before_ + 1) << "only the sender's";
    EXPECT_TRUE(tc.Contains("H264DecCleanup"));
    EXPECT_TRUE(tc.Contains("DisableVideoDisplay"));

    ASSERT_EQ(API_JpegPlaybackStart(JPEG_BACKGROUND), 0);
    ASSERT_EQ(PcFb_WriteScreenNow(), 0);
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ScreenPng_Read(root_->Path(PcFb_ScreenPath()), &rgb));
    size_t lit = 0;
    for (uint8_t v : rgb) lit += v > 16;
    EXPECT_GT(lit, rgb.size() / 4) << "the played picture is the visible one";
    API_jpegPlaybackStop();
}

int RoomyCard(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000;
    *free_kb = 500;
    return 0;
}

// A memo recorded while the display runs holds the frames received from the first SPS on,
// and the leave ends it: the file reads back whole with every frame the peer sent.
TEST_F(Display, RecordsWhatItReceivesAndTheLeaveEndsTheMemo)
{
    auto clip = Clip(45);
    ASSERT_EQ(clip.size(), 45u);
    MemoStorage_ResetForTest();
    MemoStorage_SetStatfsForTest(RoomyCard);
    AviRecord_ResetForTest();
    ASSERT_EQ(Join(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    ASSERT_EQ(API_RecordStart("/mnt/sdcard/video/R1", "disp.avi", 60, nullptr), 0);
    for (int i = 39; i < 45; ++i) SendAndWait(clip[size_t(i)]);
    EXPECT_EQ(API_RecordState(), RECORD_RUN);
    Leave();
    EXPECT_EQ(API_RecordState(), RECORD_IDLE) << "the leave ends the memo";

    ASSERT_EQ(parseAviFile("/mnt/sdcard/video/R1/disp.avi"), AVI_PARSE_OK);
    EXPECT_EQ(getTotalVideoFrames(), 6u);
    std::vector<uint8_t> buf(AviParset().maxFrameSize + 1);
    for (uint32_t k = 0; k < 6; ++k) {
        const uint32_t n = getVideoFrame(buf.data(), k);
        const auto& want = clip[39 + k];
        // odd chunks carry one byte of padding
        ASSERT_TRUE(n == want.size() || n == want.size() + 1) << "frame " << k << ": " << n;
        EXPECT_EQ(0, memcmp(buf.data(), want.data(), want.size())) << "frame " << k;
    }
    CloseAviFile();
    MemoStorage_ResetForTest();
}

// A datagram in STOP is read and dropped; a frame that does not decode is still converted;
// a refused wait closes the scaler: later frames still go through, none converted, and
// nothing touches the closed handle.
TEST_F(Display, FailuresDuringTheRun)
{
    auto clip = Clip(8);
    ASSERT_EQ(Join(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    SendAndWait(clip[0]);

    SetVideoDisplayState(VIDEO_DISPLAY_STOP);
    VideoProcessCounts c = VideoProcess_Counts();
    Send(clip[1]);
    const uint64_t pieces = (clip[1].size() + FRAGMENT_PACK_LEN - 1) / FRAGMENT_PACK_LEN;
    ASSERT_TRUE(WaitUntil([&] { return VideoProcess_Counts().datagrams >= c.datagrams + pieces; }, 20000));
    EXPECT_EQ(VideoProcess_Counts().datagrams_offered, c.datagrams_offered);
    SetVideoDisplayState(VIDEO_DISPLAY_RUN);

    TraceCapture tc;
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME, EIO);
    SendAndWait(clip[2]);
    c = VideoProcess_Counts();
    EXPECT_EQ(c.decode_failures, 1u);
    EXPECT_EQ(c.conversions, 2u);
    EXPECT_TRUE(tc.Contains("frame decode FAIL!"));

    DevLayer_Refuse(VPE_DEVICE, DevOp::Ioctl, VPE_WAIT_INTERRUPT, EIO);
    SendAndWait(clip[3]);
    EXPECT_TRUE(tc.Contains("FormatConversion: VPE_WAIT_INTERRUPT failed"));
    const size_t vpe_calls = DevLayer_Calls(VPE_DEVICE).size();
    for (int i = 4; i < 8; ++i) SendAndWait(clip[size_t(i)]);
    c = VideoProcess_Counts();
    EXPECT_EQ(c.frames_shown, 7u);
    EXPECT_EQ(c.conversions, 2u);
    EXPECT_EQ(DevLayer_Calls(VPE_DEVICE).size(), vpe_calls) << "the closed scaler is left alone";
    int lost = 0;
    for (const auto& l : tc.Lines()) lost += l.find("scaler lost") != std::string::npos;
    EXPECT_EQ(lost, 1);
    Leave();
    EXPECT_EQ(Opens(VPE_DEVICE, DevOp::Open), Opens(VPE_DEVICE, DevOp::Close));
}

// A device that does not open in the receive thread: back to IDLE with both threads joined
// (the frame thread by the receive thread, the receive thread by the next stop or start).
TEST_F(Display, DeviceThatDoesNotOpen)
{
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {{"frame buffer", "/dev/fb0"}, {"scaler", VPE_DEVICE}, {"decoder", H264_DEC_DEVICE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLayer_Refuse(c.path, DevOp::Open, 0, ENODEV);
        ASSERT_EQ(Join(), 0);
        ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_IDLE; }, 20000));
        Leave();
        EXPECT_TRUE(ThreadsBackTo(threads_before_)) << Threads();
        EXPECT_EQ(Sockets(), sockets_before_ + 1);
        for (const char* p : {"/dev/fb0", VPE_DEVICE, H264_DEC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
        EXPECT_EQ(CVideoPackProcessor_Info().nodes, 0);
    }
    // and a start after it works
    ASSERT_EQ(Join(), 0);
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    Leave();
}

// Fifty joins and leaves while a peer streams end in IDLE with no thread left.
TEST_F(Display, FiftyJoinLeaveCyclesUnderLoad)
{
    auto clip = Clip(10);
    std::atomic<bool> run{true};
    std::thread load([&] {
        size_t i = 0;
        while (run.load()) {
            tx.SendUnit(GroupNet(), kPort, clip[i++ % clip.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Join(), 0);
        // a stream to decode: the display runs before the leave
        ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
        Leave();
        ASSERT_EQ(GetVideoDisplayState(), VIDEO_DISPLAY_IDLE);
    }
    run = false;
    load.join();
    EXPECT_TRUE(ThreadsBackTo(threads_before_)) << Threads();
    for (const char* p : {"/dev/fb0", VPE_DEVICE, H264_DEC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
}

// A leave that comes while the receive thread still opens its devices (as a call that ends
// at once does) is not lost: each ends in IDLE with every device closed and no thread left.
TEST_F(Display, ALeaveDuringTheStartEndsTheDisplay)
{
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Join(), 0);
        Leave();
        ASSERT_EQ(GetVideoDisplayState(), VIDEO_DISPLAY_IDLE) << i;
        EXPECT_FALSE(Member()) << i;
    }
    EXPECT_TRUE(ThreadsBackTo(threads_before_)) << Threads();
    EXPECT_EQ(Sockets(), sockets_before_ + 1);
    for (const char* p : {"/dev/fb0", VPE_DEVICE, H264_DEC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
    EXPECT_EQ(CVideoPackProcessor_Info().nodes, 0);
}

// The display controller dispatches a join and a leave of the multicast source.
TEST_F(Display, ControllerDispatchesJoinAndLeave)
{
    lan->RunIn(0, [] { zaf_VideoDisplayerController(); });
    VideoDisplayerController_Post({FROM_MULTICAST, {GroupNet(), kPort, VIDEO_DISPLAY_JOIN}});
    ASSERT_TRUE(WaitUntil([] { return VideoDisplayerController_Handled() == 1; }, 20000));
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    EXPECT_TRUE(Member());
    VideoDisplayerController_Post({FROM_SENSOR, {GroupNet(), kPort, VIDEO_DISPLAY_LEAVE}});
    VideoDisplayerController_Post({FROM_MULTICAST, {GroupNet(), kPort, VIDEO_DISPLAY_LEAVE}});
    ASSERT_TRUE(WaitUntil([] { return VideoDisplayerController_Handled() == 3; }, 20000));
    EXPECT_EQ(GetVideoDisplayState(), VIDEO_DISPLAY_IDLE);
    VideoDisplayerController_ResetForTest();
}

TEST(DisplayMessages, PackedFieldByField)
{
    MsgVideoDisplayerController_t m{FROM_UNICAST, {0x0A0B0C0D, 28102, VIDEO_DISPLAY_LEAVE}}, back{};
    uint8_t b[12];
    ASSERT_EQ(MsgVideoDisplayerController_Pack(m, b, sizeof b), 12);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[4], 0x0D);
    EXPECT_EQ(GetLe16(b + 8), 28102);
    EXPECT_EQ(b[10], 1);
    ASSERT_EQ(MsgVideoDisplayerController_Unpack(b, sizeof b, &back), 12);
    EXPECT_EQ(back.VideoDisplay.Ip, m.VideoDisplay.Ip);
    EXPECT_EQ(MsgVideoDisplayerController_Unpack(b, 11, &back), -1);
    EXPECT_EQ(GetH264DecVideo().width, 640u);
    EXPECT_EQ(GetH264DecVideo().height, 480u);
}

}  // namespace
