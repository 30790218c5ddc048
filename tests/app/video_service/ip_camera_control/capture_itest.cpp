// The capture controller and the capture and encode thread over the PC camera and encoder, in
// network namespaces: the stream judged on the wire by the peer tool's receiver, ffprobe and
// libavcodec; the unicast RTP stream by ffmpeg through an SDP file.
// ctest: tsan
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/variant.h"
#include "app/video_service/ip_camera_control/capture_procsee.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/rtp_video_send.h"
#include "app/video_service/udp_fragment_opt.h"
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/h264_codec_drv.h"
#include "board/pc_camera.h"
#include "board/unit_path.h"
#include "peer_station/peer_video.h"
#include "support/frame_code.h"
#include "support/gated_camera.h"
#include "support/h264_judge.h"
#include "support/netns.h"
#include "support/rtp_judge.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

constexpr const char* kGroup = "224.0.2.1";
constexpr uint16_t kPort = 28101;   // 28100 + node id 1

uint32_t GroupNet()
{
    in_addr a{};
    inet_pton(AF_INET, kGroup, &a);
    return a.s_addr;
}

int OpenSockets()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        char target[256];
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = readlink(p.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, size_t(len)).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

int Opens(const char* path, DevOp op)
{
    int n = 0;
    for (const DevCall& c : DevLayer_Calls(path)) n += c.op == op && c.result >= 0;
    return n;
}

// The capture sleeps what a frame left of 100 ms after the one before it: a frame that came
// late is followed by one that may come early, but no two gaps in a row are shorter than
// 100 ms together (less a millisecond: the stamps are cut to whole milliseconds).
void ExpectPacedAt100Ms(const std::vector<PeerVideoFrame>& fr)
{
    for (size_t i = 2; i < fr.size(); ++i) EXPECT_GE(fr[i].timestamp - fr[i - 2].timestamp, 99u) << "frame " << i;
}

// bit rate and size of each encoder init record
struct InitRecord {
    uint32_t bit_rate, width, height;
};
std::vector<InitRecord> EncoderInits()
{
    std::vector<InitRecord> out;
    for (const DevCall& c : DevLayer_Calls(H264_ENC_DEVICE))
        if (c.op == DevOp::Ioctl && c.request == FAVC_IOCTL_ENCODE_INIT && c.block.size() >= 16)
            out.push_back({GetLe32(&c.block[4]), GetLe32(&c.block[8]), GetLe32(&c.block[12])});
    return out;
}

// The stop's pauses between its tries, let through by the test: a stop that finds the capture
// starting tries again only when the test says so, however long the camera and the encoder
// take to open on a loaded machine. One at a time; every pause ends when it goes.
class StopTries {
public:
    StopTries()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            granted_ = 0;
            gone_ = false;
        }
        VideoCaptureController_SetTryPauseForTest(&Pause);
    }
    ~StopTries()
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            gone_ = true;
        }
        cv_.notify_all();
        VideoCaptureController_SetTryPauseForTest(nullptr);
    }
    // lets n more pauses end
    static void Grant(int n)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            granted_ += n;
        }
        cv_.notify_all();
    }
    // pauses now waiting
    static int Waiting()
    {
        std::lock_guard<std::mutex> g(lock_);
        return waiting_;
    }

private:
    static void Pause(int)
    {
        std::unique_lock<std::mutex> l(lock_);
        waiting_++;
        // (the bound keeps a broken test from holding the controller for ever)
        cv_.wait_for(l, std::chrono::seconds(120), [] { return granted_ > 0 || gone_; });
        if (granted_ > 0) granted_--;
        waiting_--;
    }
    static inline std::mutex lock_;
    static inline std::condition_variable cv_;
    static inline int granted_ = 0;
    static inline int waiting_ = 0;
    static inline bool gone_ = false;
};

class Capture : public testing::Test {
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
        V4l_ResetForTest();
        H264Enc_ResetForTest();
        RtpVideoSend_ResetForTest();
        VideoMulticastServer_SetRtpVideo(0);
        lan = std::make_unique<NetLan>(3);
        sockets_before_ = OpenSockets();
        // the controller and the capture thread live in the unit's namespace
        lan->RunIn(0, [] { zaf_VideoCaptureController(); });
    }
    void TearDown() override
    {
        if (!lan) return;
        VideoCaptureController_ResetForTest();
        RtpVideoSend_ResetForTest();
        VideoMulticastServer_SetRtpVideo(0);
        DevLayer_ResetForTest();
    }
    void StartReceiver(PeerVideoReceiver* r)
    {
        lan->RunIn(1, [&] { ASSERT_EQ(r->Start(kGroup, kPort), 0); });
    }
    // a start, then the state reaching RUN
    void StartAndRun()
    {
        API_CaptureStart(GroupNet(), kPort);
        ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_RUN; }, 20000));
    }
    void StopAndIdle()
    {
        const uint64_t handled = VideoCaptureController_Handled();
        API_CaptureStop();
        ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() > handled; }, 20000));
        EXPECT_EQ(GetCaptureState(), CAPUTRE_IDLE);
    }
    std::string Probe(const std::string& file)
    {
        std::string out;
        Test_RunProgram({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-count_frames",
                         "-show_entries", "stream=width,height,nb_read_frames", "-of", "compact=p=0", file},
                        &out);
        return out;
    }
    static inline UnitRoot_Fixture* root_ = nullptr;
    std::unique_ptr<NetLan> lan;
    int sockets_before_ = 0;
};

// RTP video mode is read once at the start: on, the stream is 320 x 240 at 500,000 bit/s
// and stays so when the mode changes while it runs; the next start codes 640 x 480 again.
TEST_F(Capture, RtpVideoModeIsReadAtTheStart)
{
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    VideoMulticastServer_SetRtpVideo(1);
    TraceCapture tc;
    StartAndRun();
    ASSERT_TRUE(rx.WaitFrames(3, 20000));
    VideoMulticastServer_SetRtpVideo(0);
    ASSERT_TRUE(rx.WaitFrames(8, 20000));
    StopAndIdle();
    auto fr = rx.Frames();
    ExpectPacedAt100Ms(fr);
    EXPECT_TRUE(tc.Contains(" video_setting.width 320      video_setting.height 240 "));
    const std::string file = root_->Path("/tmp/rtp_mode.h264");
    ASSERT_EQ(rx.WriteFile(file), 0);
    std::string probe = Probe(file);
    EXPECT_NE(probe.find("width=320|height=240"), std::string::npos) << probe;
    auto inits = EncoderInits();
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].bit_rate, 500000u);
    EXPECT_EQ(inits[0].width, 320u);

    rx.Clear();
    StartAndRun();
    ASSERT_TRUE(rx.WaitFrames(3, 20000));
    StopAndIdle();
    inits = EncoderInits();
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[1].bit_rate, 800000u);
    EXPECT_EQ(inits[1].width, 640u);
    EXPECT_EQ(inits[1].height, 480u);
}

// The stream on the wire: H.264 640 x 480 with the camera's frame numbers rising, fragment
// runs at least 50 ms apart (camera time stamps scripted 100 ms apart: no camera pacing), full
// datagrams but each frame's last; the unicast RTP subscribers, added while the camera runs as
// a unicast start adds them (listed, then a key frame asked for), get the same frames, time
// stamps the camera's ms x 90.
TEST_F(Capture, StreamToTheGroupAndTheRtpSubscriber)
{
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    // camera time stamps 7 s, 7.1 s, ...
    PcCamera_ScriptTimeStamps({7000000}, 100000);

    const std::string dir = root_->Path("/tmp");
    const int rtp_port = 28090;
    // a raw RTP socket on the third host for the time stamps
    int raw = -1;
    lan->RunIn(2, [&] {
        raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 8 << 20;
        setsockopt(raw, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(rtp_port);
        ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    lan->RunIn(0, [&] { ASSERT_EQ(rtp_sender_unicast_list_init(), 0); });
    // the camera first: its start can take longer than the judge waits for a first packet
    StartAndRun();
    RtpJudge judge(*lan, 1);
    const bool listening = judge.Start(dir + "/camera.sdp", lan->Ip(0), lan->Ip(0), rtp_port);
    lan->RunIn(0, [&] {
        ASSERT_EQ(rtp_sender_unicast_subscribe(lan->Ip(1).c_str(), rtp_port), 0);
        ASSERT_EQ(rtp_sender_unicast_subscribe(lan->Ip(2).c_str(), rtp_port), 0);
    });
    trigger_send_key_frame();
    // the frames the subscribers got, by their RTP time stamps on the third host, and the first
    // key frame among them (a frame coded before it was asked for may come first): its first
    // packet is the sequence parameter set, or the picture itself (whole or its first fragment)
    std::vector<uint32_t> stamps;
    size_t first_key = SIZE_MAX;
    auto take_stamps = [&] {
        uint8_t b[2048];
        for (pollfd p{raw, POLLIN, 0}; poll(&p, 1, 0) == 1;) {
            const ssize_t n = recv(raw, b, sizeof b, 0);
            if (n < 14 || (!stamps.empty() && GetBe32(b + 4) == stamps.back())) continue;
            stamps.push_back(GetBe32(b + 4));
            const int nal = (b[12] & 0x1F) == 28 ? b[13] & 0x1F : b[12] & 0x1F;
            if (first_key == SIZE_MAX && (nal == 7 || nal == 5)) first_key = stamps.size() - 1;
        }
    };
    // ffmpeg may drop a frame while it probes the stream, and when its input times out it leaves
    // the frames of about its last half second (its wait for late packets) undecoded: the
    // stream runs a second longer than the frames it is judged on
    const size_t kFrames = 25, kJudgeTail = 10;
    const bool sent = WaitUntil(
        [&] { return take_stamps(), first_key != SIZE_MAX && stamps.size() >= first_key + kFrames + kJudgeTail; },
        60000);
    StopAndIdle();
    lan->RunIn(0, [] { rtp_sender_unicast_list_clear(); });
    const int judge_rc = judge.Finish();
    take_stamps();
    close(raw);
    ASSERT_TRUE(sent) << stamps.size() << " frames";
    ASSERT_TRUE(listening) << "ffmpeg never bound port " << rtp_port;
    ASSERT_TRUE(rx.WaitFrames(kFrames, 60000));

    const std::string file = dir + "/capture.h264";
    ASSERT_EQ(rx.WriteFile(file), 0);
    std::string probe = Probe(file);
    EXPECT_NE(probe.find("width=640|height=480"), std::string::npos) << probe;

    auto frames = rx.Frames();
    H264Judge dec;
    int prev = -1, decoded = 0;
    std::vector<uint8_t> yuv;
    for (size_t i = 0; i < frames.size(); ++i) {
        int w = 0, h = 0;
        if (!dec.Decode(frames[i].bytes, &yuv, &w, &h)) continue;
        ++decoded;
        int n = FrameCode_Read(yuv.data(), w, h);
        EXPECT_GT(n, prev) << "frame " << i;
        prev = n;
        if (i > 0) {
            EXPECT_EQ(uint16_t(frames[i].frame_no - frames[i - 1].frame_no), 1u);
        }
    }
    ExpectPacedAt100Ms(frames);
    EXPECT_EQ(decoded, int(frames.size()));
    // every piece of a frame but its last fills a whole datagram
    int short_full = 0;
    for (const auto& d : rx.Datagrams()) {
        ASSERT_TRUE(d.head_ok);
        if (d.piece < d.pieces) short_full += d.len != UDP_FRAGMENT_MAX_LEN;
        else EXPECT_LE(d.len, UDP_FRAGMENT_MAX_LEN);
    }
    EXPECT_EQ(short_full, 0);

    // RTP time stamps: the camera's ms x 90
    for (size_t i = 0; i < stamps.size(); ++i) {
        EXPECT_EQ(stamps[i] % 9000u, 0u) << i;
        EXPECT_GE(stamps[i], 7000u * 90);
        if (i > 0) {
            EXPECT_GT(stamps[i], stamps[i - 1]);
        }
    }
    // the frames they got from the key frame on decode
    EXPECT_EQ(judge_rc, 0) << judge.Output();
    EXPECT_GE(judge.Decoded(), int(kFrames)) << "from frame " << first_key << " of " << stamps.size() << "\n"
                                             << judge.Output();
    EXPECT_EQ(judge.Dimensions(), "640x480") << judge.Output();
}

int RoomyCard(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000;
    *free_kb = 500;
    return 0;
}

// A memo recorded while the camera streams holds the coded frames from the first one that
// carries its parameter sets, each as it went to the LAN.
TEST_F(Capture, CodedFramesGoToARunningMemo)
{
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    MemoStorage_ResetForTest();
    MemoStorage_SetStatfsForTest(RoomyCard);
    AviRecord_ResetForTest();
    ASSERT_EQ(API_RecordStart("/mnt/sdcard/video/R2", "cap.avi", 60, nullptr), 0);
    StartAndRun();
    ASSERT_TRUE(rx.WaitFrames(6, 20000));
    StopAndIdle();
    ASSERT_EQ(API_RecordEnd(), 0);

    ASSERT_EQ(parseAviFile("/mnt/sdcard/video/R2/cap.avi"), AVI_PARSE_OK);
    EXPECT_GE(getTotalVideoFrames(), 6u);
    std::vector<uint8_t> first(AviParset().maxFrameSize + 1);
    const uint32_t n = getVideoFrame(first.data(), 0);
    CloseAviFile();
    ASSERT_GT(n, 5u);
    EXPECT_EQ(first[4] & 0x1F, 7) << "the memo begins with the parameter sets";
    // the group got the same first frame (odd chunks carry one byte of padding)
    auto fr = rx.Frames();
    ASSERT_FALSE(fr.empty());
    ASSERT_TRUE(n == fr[0].bytes.size() || n == fr[0].bytes.size() + 1) << n << " " << fr[0].bytes.size();
    EXPECT_EQ(0, memcmp(first.data(), fr[0].bytes.data(), fr[0].bytes.size()));
    MemoStorage_ResetForTest();
}

// A refused encode sends nothing for that frame; the frames after it flow and decode.
TEST_F(Capture, RefusedEncodeSendsNothingForThatFrame)
{
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    StartAndRun();
    ASSERT_TRUE(rx.WaitFrames(3, 20000));
    DevLayer_Refuse(H264_ENC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_ENCODE_FRAME, EIO);
    const size_t seen = rx.FrameCount();
    ASSERT_TRUE(rx.WaitFrames(seen + 4, 20000));
    StopAndIdle();
    for (const auto& d : rx.Datagrams()) EXPECT_GT(d.len, MEDIA_HEAD_LEN) << "no empty frame goes out";
    auto frames = rx.Frames();
    H264Judge dec;
    std::vector<uint8_t> yuv;
    std::vector<int> numbers;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(uint16_t(frames[i].frame_no - frames[i - 1].frame_no), 1u);
        }
        ASSERT_TRUE(dec.Decode(frames[i].bytes, &yuv)) << i;
        numbers.push_back(FrameCode_Read(yuv.data(), 640, 480));
    }
    int skipped = 0;
    for (size_t i = 1; i < numbers.size(); ++i) skipped += numbers[i] - numbers[i - 1] - 1;
    EXPECT_GE(skipped, 1) << "the refused camera frame is missing from the stream";
}

// A camera or an encoder that will not open: back to IDLE, socket and devices closed.
TEST_F(Capture, DeviceThatWillNotOpenEndsTheStart)
{
    struct Case {
        const char* name;
        const char* path;
        int refusals;
    };
    // the camera's first start also opens it once for the video standard
    const Case cases[] = {{"camera", "/dev/video0", 2}, {"encoder", H264_ENC_DEVICE, 1}};
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLayer_ClearCalls();
        TraceCapture tc;
        DevLayer_Refuse(c.path, DevOp::Open, 0, ENODEV, c.refusals);
        const uint64_t handled = VideoCaptureController_Handled();
        API_CaptureStart(GroupNet(), kPort);
        ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() > handled && tc.Contains("H264EncCleanup"); }, 20000));
        ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE; }, 20000));
        EXPECT_TRUE(tc.Contains("-----------open v4l device failed\n---------"));
        for (const char* p : {"/dev/video0", H264_ENC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
        // a stop now joins the ended thread and does nothing more
        StopAndIdle();
        EXPECT_EQ(OpenSockets(), sockets_before_ + 1) << "only the receiver's socket";
    }
    EXPECT_EQ(rx.Datagrams().size(), 0u);
}

// A start while running changes nothing; a stop during START tries again until RUN, then stops.
TEST_F(Capture, StartWhileRunningAndStopWhileStarting)
{
    GatedCamera gate;
    StopTries tries;
    TraceCapture tc;
    API_CaptureStart(GroupNet(), kPort);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 20000));
    EXPECT_EQ(GetCaptureState(), CAPUTRE_START);
    API_CaptureStop();
    // two tries find it starting
    ASSERT_TRUE(WaitUntil([&] { return tries.Waiting() == 1; }, 20000));
    tries.Grant(1);
    ASSERT_TRUE(WaitUntil([&] { return tc.Contains(" capture disable: state=1,cnt=2") && tries.Waiting() == 1; }, 20000));
    // the camera opens, and the next try stops it
    gate.SetOpen(true);
    ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_RUN; }, 20000));
    tries.Grant(1);
    ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE; }, 20000));
    EXPECT_TRUE(tc.Contains(" capture disable: state=2,cnt=3"));
    EXPECT_TRUE(tc.Contains("DisableCapture"));

    StartAndRun();
    tc.Clear();
    const uint64_t handled = VideoCaptureController_Handled();
    API_CaptureStart(GroupNet(), kPort + 1);
    ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() > handled; }, 20000));
    EXPECT_TRUE(tc.Contains(" capture eanble: state=2, port=28102"));
    EXPECT_FALSE(tc.Contains("video_setting.width")) << "no second thread";
    EXPECT_EQ(ntohs(GetCaptureSend().Port), kPort);
    StopAndIdle();
}

// A camera that takes longer than the 15 tries is left starting; the second stop ends it.
// The queue filled meanwhile keeps the newest message.
TEST_F(Capture, SlowCameraGivenUpAndAFullQueueKeepsTheNewest)
{
    GatedCamera gate;
    StopTries tries;
    TraceCapture tc;
    API_CaptureStart(GroupNet(), kPort);
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }, 20000));
    API_CaptureStop();
    ASSERT_TRUE(WaitUntil([&] { return tries.Waiting() == 1; }, 20000));
    EXPECT_TRUE(tc.Contains(" capture disable: state=1,cnt=1"));
    // the controller is busy with the stop: fill its queue with starts, then a stop
    int posted = 0;
    while (VideoCaptureController_ResetCount() == 0 && posted < 100) {
        API_CaptureStart(GroupNet(), kPort);
        ++posted;
    }
    ASSERT_EQ(VideoCaptureController_ResetCount(), 1);
    EXPECT_TRUE(tc.Contains(" Q_VideoCaptureController if full "));
    const uint64_t handled = VideoCaptureController_Handled();
    // still full (its reader is busy): the stop takes the place of the start that overflowed
    API_CaptureStop();
    EXPECT_TRUE(tc.Contains(" Q_VideoCaptureController reset cnt = 1 "));
    EXPECT_EQ(VideoCaptureController_ResetCount(), 2);
    // every try finds it starting, the 15th pauses too: given up, still starting
    tries.Grant(15);
    ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() > handled; }, 20000));
    EXPECT_TRUE(tc.Contains(" capture disable: state=1,cnt=15"));
    EXPECT_EQ(GetCaptureState(), CAPUTRE_START);
    // the older starts are dropped; the stop tries until the camera runs and ends the thread
    ASSERT_TRUE(WaitUntil([&] { return tries.Waiting() == 1; }, 20000));
    gate.SetOpen(true);
    ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_RUN; }, 20000));
    tries.Grant(1);
    ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE; }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() >= handled + 2; }, 20000));
    EXPECT_EQ(VideoCaptureController_Handled(), handled + 2);
    EXPECT_EQ(GetCaptureState(), CAPUTRE_IDLE);
}

// The stop's pause between two tries ends once the capture no longer starts: the camera always
// opens within the tries, however slow the machine.
void PauseWhileStarting(int)
{
    WaitUntil([] { return GetCaptureState() != CAPUTRE_START; }, 120000);
}

// Fifty starts and stops as fast as they come end in IDLE with nothing left open.
TEST_F(Capture, FiftyStartStopCycles)
{
    VideoCaptureController_SetTryPauseForTest(PauseWhileStarting);
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    const uint64_t handled = VideoCaptureController_Handled();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(API_CaptureStart(GroupNet(), kPort), 0);
        ASSERT_EQ(API_CaptureStop(), 0);
        ASSERT_TRUE(WaitUntil([&] { return VideoCaptureController_Handled() >= handled + 2 * uint64_t(i + 1); }, 30000));
    }
    EXPECT_EQ(GetCaptureState(), CAPUTRE_IDLE);
    for (const char* p : {"/dev/video0", H264_ENC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
    EXPECT_EQ(OpenSockets(), sockets_before_ + 1);
}

std::atomic<int> v4l_sleeps{0};

// the camera layer's sleeps, counted and slept (pacing and sync retries)
void CountedSleep(uint32_t us)
{
    v4l_sleeps++;
    usleep(us);
}

// The test program's loop: no RTP, frames 50 ms apart (no 100 ms pacing in the read), the
// camera buffer queued again after each frame, a camera that fails its syncs for a second
// traced and then read again.
TEST_F(Capture, TestProgramLoopSendsEvery50MsWithoutRtpAndOutlivesAFailedRead)
{
    Variant_Select(ProgramKind::Tarvisk);
    v4l_sleeps = 0;
    V4l_SetSleepForTest(CountedSleep);
    PeerVideoReceiver rx;
    StartReceiver(&rx);
    PcCamera_SetWaiting(false);  // the camera never holds the loop back
    PcCamera_ScriptTimeStamps({5000000}, 40000);
    const int rtp_port = 28090;
    int raw = -1;
    lan->RunIn(2, [&] {
        raw = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(rtp_port);
        ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    lan->RunIn(0, [&] {
        ASSERT_EQ(rtp_sender_unicast_list_init(), 0);
        ASSERT_EQ(rtp_sender_unicast_subscribe(lan->Ip(2).c_str(), rtp_port), 0);
    });
    TraceCapture tc;
    StartAndRun();
    ASSERT_TRUE(rx.WaitFrames(12, 60000));
    // frames 40 ms apart by their stamps: the station's read would sleep to 100 ms for each
    EXPECT_EQ(v4l_sleeps.load(), 0) << "the read paces";
    // a second of EAGAIN: " V4L fail", and the loop reads on
    DevLayer_Refuse(V4L_DEVICE, DevOp::Ioctl, VIDIOCSYNC, EAGAIN, 100);
    ASSERT_TRUE(WaitUntil([&] { return tc.Contains(" V4L fail"); }, 20000));
    const size_t after_fail = rx.FrameCount();
    EXPECT_TRUE(rx.WaitFrames(after_fail + 3, 60000));
    StopAndIdle();
    lan->RunIn(0, [] { rtp_sender_unicast_list_clear(); });

    const auto frames = rx.Frames();
    ASSERT_GE(frames.size(), 12u);
    // Judged by the mean gap: arrival times on a loaded machine bunch up (a late frame and
    // its on-time successor look 5 ms apart), while the pace over eleven gaps stays 50 ms.
    const double mean_gap = double(frames[11].first_ms - frames[0].first_ms) / 11.0;
    EXPECT_GE(mean_gap, 35.0) << "frames closer than the 50 ms pacing";
    // each frame a new camera picture: the buffer was queued again and the next one taken
    H264Judge dec;
    int prev = -1;
    std::vector<uint8_t> yuv;
    for (size_t i = 0; i < 12; ++i) {
        int w = 0, h = 0;
        if (!dec.Decode(frames[i].bytes, &yuv, &w, &h)) continue;
        const int n = FrameCode_Read(yuv.data(), w, h);
        EXPECT_GT(n, prev) << "frame " << i;
        prev = n;
    }
    EXPECT_FALSE(tc.Contains("V4L get raw picture over"));
    pollfd p{raw, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an RTP packet went out";
    close(raw);
    Variant_Select(ProgramKind::Station);
}

// The test program's stop: fifty stops of a running loop in a row, each one joined in bounded
// time, with nothing left open.
TEST_F(Capture, TestProgramStopsARunningLoopFiftyTimes)
{
    Variant_Select(ProgramKind::Tarvisk);
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        StartAndRun();
        const auto t0 = std::chrono::steady_clock::now();
        StopAndIdle();
        // 100 ms before the stop state, 1 ms and 100 ms after the join: far below this
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        if (HasFatalFailure()) break;
    }
    for (const char* p : {"/dev/video0", H264_ENC_DEVICE}) EXPECT_EQ(Opens(p, DevOp::Open), Opens(p, DevOp::Close)) << p;
    Variant_Select(ProgramKind::Station);
}

TEST(CaptureProfile, TheTestProgramHasOnlyTheFullProfile)
{
    Variant_Select(ProgramKind::Tarvisk);
    const ENCODE_PROFILE_t r = GetH264EncVideoPara(true);
    Variant_Select(ProgramKind::Station);
    EXPECT_EQ(r.bit_rate, 800000u);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 480u);
    EXPECT_EQ(r.framerate, 15u);
    EXPECT_EQ(r.gop_size, 31u);
}

TEST(CaptureProfile, RowsOfTheProfile)
{
    ENCODE_PROFILE_t n = GetH264EncVideoPara(false), r = GetH264EncVideoPara(true);
    EXPECT_EQ(n.bit_rate, 800000u);
    EXPECT_EQ(n.width, GetH264EncVideo().width);
    EXPECT_EQ(n.height, 480u);
    EXPECT_EQ(r.bit_rate, 500000u);
    EXPECT_EQ(r.width, 320u);
    EXPECT_EQ(r.height, 240u);
    for (const ENCODE_PROFILE_t& p : {n, r}) {
        EXPECT_EQ(p.framerate, 15u);
        EXPECT_EQ(p.gop_size, 31u);
        EXPECT_EQ(p.key_frame, 40u);
        EXPECT_EQ(p.qmax, 40u);
        EXPECT_EQ(p.quant, 30u);
    }
    MsgVideoCaptureController_t m{TO_CAPTURE_START, {0x010200E0, 28101}}, back{};
    uint8_t b[12];
    ASSERT_EQ(MsgVideoCaptureController_Pack(m, b, sizeof b), 12);
    ASSERT_EQ(MsgVideoCaptureController_Unpack(b, sizeof b, &back), 12);
    EXPECT_EQ(back.Source, TO_CAPTURE_START);
    EXPECT_EQ(back.ToCapture.Ip, 0x010200E0u);
    EXPECT_EQ(back.ToCapture.Port, 28101);
}

}  // namespace
