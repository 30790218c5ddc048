// ctest: tsan
// An IP-camera view end to end: the stand-in camera in a peer namespace serves the synthetic
// moving picture over RTSP (GStreamer), the unit pulls it with libavformat, decodes, scales
// and shows it on the PC frame buffer; the screen picture is judged against the camera's
// frames. Also the view's start and stop rules, a camera that never answers, a login with
// characters that must be escaped, and start/stop cycles.
#include "app/onvif/onvif_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_ffmpeg.h"
#include "app/onvif/onvif_h264_show.h"
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"
#include "ip_camera/ip_camera.h"
#include "support/frame_code.h"
#include "support/jpeg_judge.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/vpe_judge.h"
#include "support/wait_until.h"

namespace {

constexpr int kWaitMs = 30000;  // a loaded machine; every wait ends at its event

class OnvifView : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        UnitPath_Reload();
        DevLayer_ResetForTest();
        Onvif_ResetForTest();
        Onvif_SetTimeoutsForTest(4, 4);
    }
    void TearDown() override
    {
        api_onvif_stop_mointor_one_stream();
        cam.reset();
        Onvif_SetTimeoutsForTest(0, 0);
        DevLayer_ResetForTest();
    }
    // the camera in host 1 with its stream on; false when it did not start
    bool StartCamera(int w, int h, bool in_band = true, bool auth = false, const std::string& password = "admin")
    {
        ip_camera::CameraConfig c;
        c.ip = lan->Ip(1);
        c.profiles = {{"prof0", w, h, ""}};
        c.password = password;
        c.stream.on = true;
        c.stream.in_band_sps = in_band;
        c.stream.auth = auth;
        cam = std::make_unique<ip_camera::IpCamera>(c);
        int rc = -1;
        lan->RunIn(1, [&] { rc = cam->Start(); });
        return rc == 0;
    }
    // the stream address as the unit learns it from the camera
    ipc_info_entry Address(const std::string& password = "admin")
    {
        ipc_info_entry e{};
        EXPECT_EQ(onvif_get_rtsp_rul_by_deviceUrl(cam->DeviceUrl().c_str(), "admin", password.c_str(), 0, &e), 0);
        return e;
    }
    // the frame number on the screen picture and its PSNR against that camera frame scaled
    // to the screen; -1 while the picture shows no camera frame
    int ScreenFrame(int w, int h, double* psnr, std::vector<uint8_t>* rgb_out = nullptr)
    {
        std::vector<uint8_t> rgb;
        int sw = 0, sh = 0;
        if (!ScreenPng_Read(root->Path("/tmp/screen.png"), &rgb, &sw, &sh) || sw != 640 || sh != 480) return -1;
        const std::vector<uint8_t> y = ScreenPng_Luma(rgb);
        const int n = FrameCode_Read(y.data(), 640, 480);
        if (n < 0) return -1;
        SyntheticYuv pic(w, h);
        pic.Draw(n);
        pic.StampFrameNumber(uint32_t(n));
        const std::vector<uint8_t> want = VpeJudge_Convert(pic.bytes.data(), w, h, 640, 480, 2);
        const std::vector<uint8_t> want_rgb =
            Judge_565ToRgb(reinterpret_cast<const uint16_t*>(want.data()), want.size() / 2);
        *psnr = Judge_Psnr(rgb.data(), want_rgb.data(), rgb.size());
        if (rgb_out) *rgb_out = rgb;
        return n;
    }
    // waits until the screen shows a camera frame numbered at least from, matching it; a
    // view that joins the stream between intra frames shows concealed pictures until the next
    int WaitFrame(int w, int h, int from, double* psnr, std::vector<uint8_t>* rgb = nullptr)
    {
        int n = -1;
        const bool ok = WaitUntil([&] { return (n = ScreenFrame(w, h, psnr, rgb)) >= from && *psnr >= 30.0; }, kWaitMs);
        return ok ? n : -1;
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<ip_camera::IpCamera> cam;
};

TEST_F(OnvifView, TheScreenShowsTheCameraMoving)
{
    ASSERT_TRUE(StartCamera(640, 480));
    const ipc_info_entry e = Address();
    ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0);
    double p1 = 0, p2 = 0;
    std::vector<uint8_t> a, b;
    const int n1 = WaitFrame(640, 480, 0, &p1, &a);
    ASSERT_GE(n1, 0) << "no camera frame on the screen";
    EXPECT_GE(p1, 30.0);
    // a second later (25 frames a second)
    const int n2 = WaitFrame(640, 480, n1 + 25, &p2, &b);
    ASSERT_GE(n2, n1 + 25);
    EXPECT_GE(p2, 30.0);
    EXPECT_NE(a, b) << "the square moved";
    ASSERT_EQ(api_onvif_stop_mointor_one_stream(), 0);
    for (uint16_t px : PcFb_Screen()) ASSERT_EQ(px, 0) << "the screen is cleared at stop";
}

// what the show stage recorded first: whether it held a parameter set
std::atomic<int> first_recorded_sps{-1};
void RecordFirst(const uint8_t* f, int len)
{
    int none = -1;
    first_recorded_sps.compare_exchange_strong(none, H264Show_HasSps(f, len));
}
const H264ShowEnv kFirstEnv = {.record = RecordFirst,
                               .decode = H264_SHOW_UNIT_ENV.decode,
                               .convert = H264_SHOW_UNIT_ENV.convert,
                               .snapshot = H264_SHOW_UNIT_ENV.snapshot,
                               .snapshot_armed = H264_SHOW_UNIT_ENV.snapshot_armed};

TEST_F(OnvifView, ParameterSetsOnlyInTheSdpAndABasicLoginWithEscapedCharacters)
{
    const std::string password = "p@s:s/w";
    ASSERT_TRUE(StartCamera(704, 576, false, true, password));
    TraceCapture trace;
    // a wrong password first: the camera refuses the stream, the trace masks the login
    ipc_info_entry e = Address(password);
    std::string wrong = e.rtsp_url;
    wrong.replace(wrong.find("p%40s"), 5, "x%40s");
    ASSERT_EQ(api_onvif_start_mointor_one_stream(wrong.c_str(), 0, 704, 576, 0), 0);
    ASSERT_TRUE(WaitUntil([] { return Ffmpeg4Onvif_Counts().opened == -1; }, kWaitMs));
    EXPECT_TRUE(trace.Contains("cannot open rtsp://admin:***@" + lan->Ip(1)));
    api_onvif_stop_mointor_one_stream();

    first_recorded_sps = -1;
    H264Show_SetEnvForTest(&kFirstEnv);
    ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0);
    double psnr = 0;
    const int n = WaitFrame(704, 576, 0, &psnr);
    H264Show_SetEnvForTest(nullptr);
    ASSERT_GE(n, 0) << "parameter sets from the SDP reach the decoder";
    EXPECT_GE(psnr, 30.0);
    EXPECT_EQ(first_recorded_sps.load(), 1) << "nothing before the first parameter set";
    for (const std::string& s : {password, std::string("p%40s%3As%2Fw")}) EXPECT_FALSE(trace.Contains(s));
}

TEST_F(OnvifView, AStartWhileOpenChangesNothingAndAStopWithNoneOpenDoesNothing)
{
    DevLayer_ClearCalls();
    EXPECT_EQ(api_onvif_stop_mointor_one_stream(), 0);
    EXPECT_TRUE(DevLayer_Calls("/dev/fb0").empty());
    ASSERT_TRUE(StartCamera(320, 240));
    const ipc_info_entry e = Address();
    ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0);
    EXPECT_EQ(onvifMonitorState.load(), 1);
    const size_t fb_calls = DevLayer_Calls("/dev/fb0").size();
    EXPECT_EQ(api_onvif_start_mointor_one_stream("rtsp://198.51.100.99/other", 1, 1280, 720, 0), 0);
    EXPECT_STREQ(ffmpeg4onvif_dat.url, e.rtsp_url);
    EXPECT_EQ(h264_show_ins.src_width, 320);
    EXPECT_EQ(DevLayer_Calls("/dev/fb0").size(), fb_calls) << "no device opened again";
    double psnr = 0;
    EXPECT_GE(WaitFrame(320, 240, 0, &psnr), 0);
}

TEST_F(OnvifView, AShowStageThatWouldNotStartLeavesNoViewOpen)
{
    ASSERT_TRUE(StartCamera(320, 240));
    const ipc_info_entry e = Address();
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Open, 0, ENODEV);
    EXPECT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), -1);
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_EQ(ffmpeg4onvif_protect_flag.load(), 0) << "no pull without a show stage";
    EXPECT_EQ(api_h264_show_just_running(), 0);
    // the next start opens the view, with no stop in between
    ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0);
    EXPECT_EQ(onvifMonitorState.load(), 1);
    double psnr = 0;
    EXPECT_GE(WaitFrame(320, 240, 0, &psnr), 0);
}

TEST_F(OnvifView, ACameraThatNeverAnswersIsStoppedAtOnce)
{
    // accepts the connection and says nothing
    int fd = -1;
    lan->RunIn(1, [&] {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(554);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
    });
    ASSERT_GE(fd, 0);
    const std::string url = "rtsp://" + lan->Ip(1) + ":554/Streaming/Channels/101";
    ASSERT_EQ(api_onvif_start_mointor_one_stream(url.c_str(), 0, 640, 480, 0), 0);
    int conn = -1;
    ASSERT_TRUE(WaitUntil([&] { return (conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; }, kWaitMs));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(api_onvif_stop_mointor_one_stream(), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    // the socket time-out alone would take 5 s; the interrupt is polled every 100 ms
    EXPECT_LT(took, std::chrono::milliseconds(FFMPEG4ONVIF_SOCKET_TIMEOUT_US / 1000 - 1000));
    EXPECT_EQ(ffmpeg4onvif_protect_flag.load(), 0);
    EXPECT_NE(Ffmpeg4Onvif_Counts().opened, 1);
    close(conn);
    close(fd);
}

TEST_F(OnvifView, FiftyStopStartCycles)
{
    ASSERT_TRUE(StartCamera(320, 240));
    const ipc_info_entry e = Address();
    for (int i = 0; i < 50; i++) {
        ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0) << i;
        // every other cycle stops while the stream is still being opened
        if (i % 2) {
            ASSERT_TRUE(WaitUntil([] { return Ffmpeg4Onvif_Counts().handed >= 2; }, kWaitMs)) << i;
        }
        ASSERT_EQ(api_onvif_stop_mointor_one_stream(), 0) << i;
        ASSERT_EQ(ffmpeg4onvif_protect_flag.load(), 0);
        ASSERT_EQ(api_h264_show_just_running(), 0);
    }
    ASSERT_EQ(api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0), 0);
    double psnr = 0;
    EXPECT_GE(WaitFrame(320, 240, 0, &psnr), 0) << "the view still works";
    EXPECT_GE(psnr, 30.0);
}

}  // namespace
