// The camera pushed to the media proxy with the real capture path: the proxy's video port
// carries H.264 RTP that ffprobe, reading an SDP file, sees as 320 x 240.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/task_media_trans/media_trans_fixture.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "board/dev_layer.h"

namespace {

using namespace media_trans_test;

// Runs the media-transfer fixture with the unit's capture path set up behind it, so the frames
// reaching the proxy come from the camera and encoder instead of from the test.
class MediaPush : public MediaTrans {
protected:
    void SetUp() override
    {
        MediaTrans::SetUp();
        // A skip or fatal failure in the base class returns only from its own SetUp, so without
        // this check the camera would be set up with no network or task behind it.
        if (HasFatalFailure() || IsSkipped()) return;
        DevLayer_ResetForTest();
        V4l_ResetForTest();
        H264Enc_ResetForTest();
        VideoService_ResetForTest();
        enable_video_server();
        ip_video_control_init();
        ip_camera_control_init();
        zaf_VideoCaptureController();
    }
    void TearDown() override
    {
        // The task and the RTP sender are reset first, while the capture controller and the
        // servers they draw on still stand.
        MediaTrans::TearDown();
        VideoCaptureController_ResetForTest();
        VideoMulticastClient_ResetForTest();
        VideoMulticastServer_ResetForTest();
        VideoProcess_ResetForTest();
        VideoService_ResetForTest();
        DevLayer_ResetForTest();
    }
};

TEST_F(MediaPush, FfprobeReadsTheProxysVideoPortAs320x240H264)
{
    const int port = 30012;
    proxy.SetAnswer({.result = 0, .audio_port = 30010, .video_port = uint16_t(port)});
    char tmpl[] = "/tmp/media-push-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, sdp = dir + "/push.sdp";
    {
        std::ofstream out(sdp);
        // The SDP states no picture size, so the width and height checked below have to come from
        // the stream itself.
        out << "v=0\no=- 0 0 IN IP4 " << Server() << "\ns=push\nc=IN IP4 " << Server()
            << "\nt=0 0\nm=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
            << "a=fmtp:96 packetization-mode=1\n";
    }
    std::string judged;
    int judge_rc = -1;
    // ffprobe blocks until it has judged the stream, so it needs its own thread. judged and
    // judge_rc belong to that thread until the join, and the 60 s timeout bounds the join.
    std::thread judge([&] {
        judge_rc = lan->Exec(1, {"timeout", "60", "ffprobe", "-v", "error", "-protocol_whitelist", "file,udp,rtp",
                                 "-select_streams", "v:0", "-show_entries", "stream=codec_name,width,height", "-of",
                                 "csv=p=0", "-i", sdp},
                             &judged);
    });
    // Packets sent before the port is bound would be lost. ss prints no header with -H, so any
    // output means a bound socket.
    const bool listening = WaitUntil(
        [&] {
            std::string ss;
            lan->Exec(1, {"ss", "-Hlun", "sport = :" + std::to_string(port)}, &ss);
            return !ss.empty();
        },
        20000);
    // A failed wait is asserted only after the join: returning earlier would destroy a joinable
    // thread and terminate the program.
    if (listening) Pushing();
    judge.join();
    ASSERT_TRUE(listening) << "ffprobe never bound port " << port;
    EXPECT_EQ(judge_rc, 0);
    EXPECT_EQ(judged.substr(0, judged.find('\n')), "h264,320,240") << judged;
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
