// ctest: tsan
// Multi-control by SIP account over real multicast: the unit's device-search instance in host
// 0, a LAN device (the peer tool, raw datagrams on 25007) in host 1 that asks for the camera.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/sip/sip_account.h"
#include "app/task_media_trans/mul_ctrl_sip_acc.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/rtp_video_send.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "peer_station/peer_station.h"
#include "peer_station/peer_video.h"
#include "support/netns.h"
#include "support/rtp_judge.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kOwn = "gate-0101";
constexpr int kWait = 5000;

Bytes Datagram(uint16_t cmd, const Bytes& payload)
{
    Bytes d(8 + payload.size());
    memcpy(d.data(), "SWITCH", 6);
    d[6] = uint8_t(cmd >> 8);
    d[7] = uint8_t(cmd);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

Bytes Request(const char* account, uint16_t code, const std::vector<std::string>& items, int stated = -1)
{
    Bytes r(24, 0);
    strncpy(reinterpret_cast<char*>(r.data()), account, 20);
    for (const std::string& i : items) r.insert(r.end(), i.c_str(), i.c_str() + i.size() + 1);
    const int area = stated >= 0 ? stated : int(r.size() - 24);
    r[20] = uint8_t(code);
    r[22] = uint8_t(area);
    r[23] = uint8_t(area >> 8);
    return r;
}

Bytes Answer(uint16_t code, const std::vector<std::string>& items)
{
    Bytes a(26, 0);
    strcpy(reinterpret_cast<char*>(a.data()), kOwn);
    a[20] = uint8_t(code);
    for (const std::string& i : items) a.insert(a.end(), i.c_str(), i.c_str() + i.size() + 1);
    a[24] = uint8_t(a.size() - 26);
    return Datagram(35208, a);  // the answer's own command, 0x8988: bytes 0x89 0x88
}

PeerMatch Answers()
{
    return [](const PeerPacket& p) {
        return p.bytes.size() >= 8 && memcmp(p.bytes.data(), "SWITCH", 6) == 0 && p.bytes[6] == 0x89 &&
               p.bytes[7] == 0x88;
    };
}

class MulCtrl : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        SipAccount_ResetForTest();
        SipCfg_Stru c{};
        strcpy(c.server, "sip.example.test");
        strcpy(c.port, "5060");
        strcpy(c.account, kOwn);
        strcpy(c.password, "pw-not-here");
        ASSERT_EQ(SaveSipConfigFile(&c), 0);
        SipConfig_Init();
        char acc[SIPCFG_FIELD_LEN] = {};
        Get_SipConfig_Account(acc);
        ASSERT_STREQ(acc, kOwn);
        RtpVideoSend_ResetForTest();
        ASSERT_EQ(init_device_update_instance(), 0);
        PeerStationConfig cfg;
        cfg.listen_port = 25007;
        cfg.send_port = 25007;
        cfg.framed = false;
        peer = std::make_unique<PeerStation>(cfg);
        lan->RunIn(1, [&] {
            ASSERT_EQ(peer->Start(), 0);
            ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);
        });
    }
    void TearDown() override
    {
        if (peer) peer->Stop();
        DeviceUpdate_ResetForTest();
        RtpVideoSend_ResetForTest();
        SipAccount_ResetForTest();
        if (rtp_fd >= 0) close(rtp_fd);
    }
    // sends the request to the group and gives its answer, or empty for silence: a pause
    // follows as a marker, answered after whatever the request got
    Bytes Ask(const Bytes& req)
    {
        const size_t mark = peer->Mark();
        EXPECT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), Datagram(0x8888, req)), 0);
        EXPECT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), Datagram(0x8888, Request(kOwn, 3, {}))), 0);
        const Bytes paused = Answer(4, {});
        EXPECT_TRUE(peer->WaitFor([&](const PeerPacket& q) { return q.bytes == paused; }, kWait, nullptr, mark));
        std::vector<Bytes> got;
        const std::vector<PeerPacket> all = peer->Received();
        for (size_t i = mark; i < all.size(); i++)
            if (Answers()(all[i])) got.push_back(all[i].bytes);
        return got.size() >= 2 ? got[0] : Bytes{};
    }
    // a UDP socket in the requester's namespace on this port
    void Listen(uint16_t port)
    {
        lan->RunIn(1, [&] {
            rtp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ASSERT_EQ(bind(rtp_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            timeval tv{.tv_sec = 5, .tv_usec = 0};
            setsockopt(rtp_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        });
    }

    TraceCapture traces;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<PeerStation> peer;
    int rtp_fd = -1;
};

TEST_F(MulCtrl, RequestsAndTheirAnswers)
{
    const std::string me = lan->Ip(1);
    const struct {
        const char* name;
        Bytes req;
        Bytes answer;  // empty: silence
    } cases[] = {
        {"no_items", Request(kOwn, 1, {}), Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"})},
        {"empty_vp", Request(kOwn, 1, {"vp:"}), Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"})},
        {"stated_length_beyond_datagram", Request(kOwn, 1, {"vp:28080"}, 60000),
         Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"})},
        {"multicast_30000", Request(kOwn, 1, {"vi-m:", "vp:30000"}),
         Answer(2, {"vi-m:236.6.9.1", "vp:30000", "ai-u:", "ap:28081"})},
        {"foreign_account", Request("gate-0102", 1, {}), {}},
        {"empty_account", Request("", 1, {}), {}},
        {"unknown_code", Request(kOwn, 5, {}), {}},
        {"short", Bytes(10, 0), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Ask(c.req), c.answer);
    }
    // the pause answers code 4 with no items, and pauses the WAN sender
    ASSERT_EQ(start_video_rtp_sender_wan(me.c_str(), 28090), 0);
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    ASSERT_EQ(rtp_sender_send_with_ts_wan(frame, sizeof frame, 40), 0);
    const size_t mark = peer->Mark();
    ASSERT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), Datagram(0x8888, Request(kOwn, 3, {}))), 0);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Answers(), kWait, &p, mark));
    EXPECT_EQ(p.bytes, Answer(4, {}));
    EXPECT_EQ(p.src_ip, lan->IpNet(0));
    EXPECT_EQ(rtp_sender_send_with_ts_wan(frame, sizeof frame, 80), -1);
    EXPECT_TRUE(traces.Contains("ReqVideoRtp fail!!!!!!!!!!"));
    EXPECT_TRUE(traces.Contains("MulCtrlBySipAcc:ReqVideoRtp succ!!!!!!!!!!"));
}

TEST_F(MulCtrl, AStartStreamsToTheRequesterOnceAndTheGroupByTheLanSender)
{
    Listen(28080);
    ASSERT_EQ(Ask(Request(kOwn, 1, {})), Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"}));
    ASSERT_TRUE(WaitUntil([] { return rtp_sender_unicast_count() == 1; }, kWait));
    EXPECT_EQ(rtp_sender_unicast_listed(lan->Ip(1).c_str()), 1);
    // a second start adds no receiver
    ASSERT_EQ(Ask(Request(kOwn, 1, {})), Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"}));
    EXPECT_EQ(rtp_sender_unicast_count(), 1);
    // the camera's frames reach the requester as RTP H.264
    const uint8_t frame[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    ASSERT_EQ(rtp_sender_send_with_ts_uni(frame, sizeof frame, 40), 1);
    uint8_t pkt[2048];
    ssize_t n = recv(rtp_fd, pkt, sizeof pkt, 0);
    ASSERT_GE(n, 12);
    EXPECT_EQ(pkt[1] & 0x7F, 96);

    ASSERT_EQ(Ask(Request(kOwn, 1, {"vi-m:", "vp:30000"})), Answer(2, {"vi-m:236.6.9.1", "vp:30000", "ai-u:", "ap:28081"}));
    EXPECT_EQ(rtp_sender_send_with_ts_lan(frame, sizeof frame, 40), 0);
    EXPECT_EQ(rtp_sender_unicast_count(), 1);
}

TEST_F(MulCtrl, ASeventeenthReceiverIsRefused)
{
    for (int i = 1; i <= MULCTRL_UNICAST_MAX; i++)
        ASSERT_EQ(rtp_sender_unicast_subscribe(("198.51.100." + std::to_string(100 + i)).c_str(), 28080), 0);
    EXPECT_EQ(Ask(Request(kOwn, 1, {})), Bytes{});
    EXPECT_EQ(rtp_sender_unicast_count(), MULCTRL_UNICAST_MAX);
    EXPECT_EQ(rtp_sender_unicast_listed(lan->Ip(1).c_str()), 0);
    // one already listed is answered again
    EXPECT_EQ(Ask(Request(kOwn, 1, {"vi-u:198.51.100.101"})), Answer(2, {"vi-u:", "vp:28080", "ai-u:", "ap:28081"}));
}

// The unit's camera is being served (as for a LAN subscriber or a media push): the capture
// thread runs, and a multicast start puts its coded frames on the group as RTP.
class MulCtrlCamera : public MulCtrl {
protected:
    void SetUp() override
    {
        MulCtrl::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UnitPath_Reload();
        DevLayer_ResetForTest();
        V4l_ResetForTest();
        H264Enc_ResetForTest();
        VideoMulticastServer_SetRtpVideo(0);
        zaf_VideoCaptureController();  // on this thread's namespace: the unit's
    }
    void TearDown() override
    {
        VideoCaptureController_ResetForTest();
        MulCtrl::TearDown();
        DevLayer_ResetForTest();
    }
};

TEST_F(MulCtrlCamera, AMulticastStartPutsTheCameraOnTheGroupAsRtp)
{
    constexpr int kPort = 30000;
    constexpr size_t kFrames = 15;
    // the LAN video of the camera, whose frames show how far the capture got
    PeerVideoReceiver lan_video;
    lan->RunIn(1, [&] { ASSERT_EQ(lan_video.Start("224.0.2.1", 28101), 0); });

    // the camera first: its start can take seconds on a loaded machine, longer than the judge
    // waits for a first packet
    API_CaptureStart(inet_addr("224.0.2.1"), 28101);
    const bool running = WaitUntil([] { return GetCaptureState() == CAPUTRE_RUN; }, 20000);

    // the judge, a member of the group in the requester's namespace
    RtpJudge judge(*lan, 1);
    const bool listening =
        judge.Start(root->Path("/tmp/group.sdp"), lan->Ip(0), std::string(MULCTRL_VIDEO_GROUP) + "/1", kPort);

    Bytes answer;
    if (listening && running) answer = Ask(Request(kOwn, 1, {"vi-m:", "vp:30000"}));
    // the frames coded after the start
    const size_t from = lan_video.FrameCount();
    const bool captured = lan_video.WaitFrames(from + kFrames, 60000);
    API_CaptureStop();
    WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE; }, 20000);
    stop_video_rtp_sender_lan();
    const int judge_rc = judge.Finish();
    lan_video.Stop();

    ASSERT_TRUE(listening) << "ffmpeg never bound port " << kPort;
    ASSERT_TRUE(running);
    EXPECT_EQ(answer, Answer(2, {"vi-m:236.6.9.1", "vp:30000", "ai-u:", "ap:28081"}));
    ASSERT_TRUE(captured);
    EXPECT_EQ(judge_rc, 0) << judge.Output();
    // the start asked for a key frame, so the group decodes from about the second frame on; a
    // loaded machine may lose a packet now and then
    EXPECT_GE(judge.Decoded(), int(kFrames) / 2) << judge.Output();
    EXPECT_EQ(judge.Dimensions(), "640x480") << judge.Output();
}

}  // namespace
