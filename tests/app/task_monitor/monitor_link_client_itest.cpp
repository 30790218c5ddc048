// The monitor client: link requests to peer stations that answer ON, NG or PROXY (with one hop
// to the proxy named by its gateway in the proxy network of the settings file), the pre-emption
// of the record's current user, the still-picture fallback, and the watcher's talk and unlock.
#include "app/task_monitor/monitor_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/byte_order.h"
#include "app/task_io_server/ip_device_env.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/video_multicast_msg.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Adds up the waits the link code asks for. CountWait returns at once, so a test can check that a
// switch wait was requested without spending the time.
std::atomic<int> waited_ms{0};
void CountWait(int ms) { waited_ms += ms; }
// Counts calls of the hand-off slots. The fixture puts EndFiller into the slots from memo to IP
// camera, so the count tells that a current user was ended, not which one.
std::atomic<int> ended{0};
void EndFiller() { ended++; }

// Builds a 19-byte link answer: '4', the resource asked for, then state, reason, address and
// gateway as little-endian 32-bit values at offsets 2, 6, 10 and 14, and a second resource number
// in byte 18. Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3) has 12 in byte 14 and 3 in byte 18, so the
// proxy is asked for resource 3.
Bytes Answer(uint8_t vres, int state, int reason, uint32_t ip = 0, uint32_t gateway = 0, uint8_t rvres = 0)
{
    Bytes b(19, 0);
    b[0] = '4';
    b[1] = vres;
    PutLe32(b.data() + 2, uint32_t(state));
    PutLe32(b.data() + 6, uint32_t(reason));
    PutLe32(b.data() + 10, ip);
    PutLe32(b.data() + 14, gateway);
    b[18] = rvres;
    return b;
}

// What the video service is made to run before an open. It is chosen apart from the record's
// state, so a row can pair a record with a service that contradicts it.
enum VideoSetup { VsIdle, VsClient, VsServer };

// Acknowledgements are left out, so counts and payload checks see the link requests alone.
bool IsLinkRequest(const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == MON_CMD_LINK_REQ; }

// Three hosts share a test network: the unit in namespace 0, the peer it asks in 1 and that peer's
// proxy in 2. A test scripts the answers of the two peers, calls the unit inside namespace 0, and
// then compares the return code, the monitor record and the packets the peers received.
class MonitorClient : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip returns from SetUp and leaves out the test body, but TearDown still runs. Its
        // steps therefore have to cope with a null lan and with peers that were never started.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(UnitRuntime_Start());
        // The prefix has to match the address of host 2: gateway 12 completes it to 198.51.100.12.
        // The reload must come after the write, or the unit would go on with the settings it had
        // read before.
        root.WriteFile(Settings_FilePath(), "mon_proxy_net = 198.51.100.\n");
        Settings_Reload();
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        lan = std::make_unique<NetLan>(3);
        // A socket belongs to the network namespace it is created in, so the stack has to be
        // started inside host 0 to be reachable as the unit.
        lan->RunIn(0, [] { init_k4_ipc_instance(); });
        int rc = -1;
        lan->RunIn(1, [&] { rc = server.Start(); });
        // The check stands outside the lambda because a failing ASSERT returns only from the
        // function it is written in. Inside RunIn it would not stop SetUp.
        ASSERT_EQ(rc, 0);
        lan->RunIn(2, [&] { rc = proxy.Start(); });  // 198.51.100.12: gateway 12 of the proxy network
        ASSERT_EQ(rc, 0);
        waited_ms = 0;
        ended = 0;
        MonitorLink_SetWaitForTest(CountWait);
        // Relies on the states from MONITOR_MEMO to MONITOR_IP_CAMERA having consecutive numbers.
        // A state added outside that range would keep its own hand-off and would not be counted.
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, EndFiller);
    }
    void TearDown() override
    {
        MonitorLink_SetWaitForTest(nullptr);
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, nullptr);
        // The peers and the unit's stack are shut down before lan.reset() takes away the
        // namespaces they run in.
        server.Stop();
        proxy.Stop();
        K4Ipc_ResetForTest();
        lan.reset();
        VdpUart_ResetForTest();
        VideoService_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
        ResetRecord();
        // Emptying the file and reading it again keeps the proxy network of this fixture from
        // reaching later tests in the same process.
        root.WriteFile(Settings_FilePath(), "");
        Settings_Reload();
    }
    static void ResetRecord()
    {
        Monitor_Clear();
        // The apply type is stored explicitly, so a test starts from 0 without depending on what
        // Monitor_Clear does with that field.
        one_monitor.apply_type.store(0);
    }
    // the unit's side runs in its namespace
    int Send(int32_t ip, uint16_t apply, uint8_t vres, int32_t* out_ip, uint8_t* out_vres)
    {
        // No row expects 99, so a call that never ran cannot pass for a result.
        int rc = 99;
        // The limit 150 and the source 0x21 are fixed here and come back as bytes 4 to 7 of the
        // expected payloads: 150, 0, 0x21, 0.
        lan->RunIn(0, [&] { rc = send_ip_mon_link_req(ip, apply, vres, 150, 0x21, out_ip, out_vres); });
        return rc;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    PeerStation server, proxy;
};

// Checks the request function alone, without opening a client: its return code, the address and
// resource it hands back, and which peers were asked with which bytes.
TEST_F(MonitorClient, LinkRequestWithOneProxyHop)
{
    const int32_t server_ip = int32_t(lan->IpNet(1));
    struct Row {
        const char* name;
        Bytes server_answer;  // empty: no answer
        Bytes proxy_answer;
        int rc;
        int32_t granted_ip;
        uint8_t granted_vres;
        bool proxy_asked;
        uint16_t apply = 64;  // the caller's; the proxy is always asked as a monitor (64)
    };
    // A grant returns 0 with the address and resource of whoever granted it, a refusal with reason
    // 2 returns 2, and an unusable or missing answer returns -1. Gateway 300 cannot be the last
    // part of an IPv4 address and gateway 0 names no proxy, so in both rows nobody is asked a
    // second time. A proxy address that is the unit's own gives 2, again without a second request.
    const Row rows[] = {
        {"ON", Answer(2, MON_SERVICE_ON, 0, 0, 0, 2), {}, 0, server_ip, 2, false},
        {"NG", Answer(2, MON_SERVICE_NG, 2), {}, 2, 0, 0, false},
        {"state 7", Answer(2, 7, 0), {}, -1, 0, 0, false},
        {"short answer counts as none", Bytes(10, 0), {}, -1, 0, 0, false},
        {"PROXY to gateway 12", Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3), Answer(3, MON_SERVICE_ON, 0, 0, 0, 3), 0,
         int32_t(lan->IpNet(2)), 3, true},
        {"PROXY for a door video: 64 at the proxy", Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3),
         Answer(3, MON_SERVICE_ON, 0, 0, 0, 3), 0, int32_t(lan->IpNet(2)), 3, true, MON_APPLY_SIP_VIDEO},
        {"PROXY by its address, refused there", Answer(2, MON_SERVICE_PROXY, 0, lan->IpNet(2), 0, 3),
         Answer(3, MON_SERVICE_NG, 2), 2, 0, 0, true},
        {"PROXY, the proxy silent", Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3), {}, -1, 0, 0, true},
        {"PROXY gateway 0", Answer(2, MON_SERVICE_PROXY, 0, 0, 0, 3), {}, -1, 0, 0, false},
        {"PROXY gateway 300", Answer(2, MON_SERVICE_PROXY, 0, 0, 300, 3), {}, -1, 0, 0, false},
        {"PROXY is this unit", Answer(2, MON_SERVICE_PROXY, 0, lan->IpNet(0), 0, 3), {}, 2, 0, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Answers stay set until they are cleared. Without this a proxy answer from an earlier row
        // would reply in the row where the proxy has to be silent.
        server.ClearAnswers();
        proxy.ClearAnswers();
        server.ClearReceived();
        proxy.ClearReceived();
        server.SetAnswer(MON_CMD_LINK_REQ, r.server_answer);
        if (!r.proxy_answer.empty()) proxy.SetAnswer(MON_CMD_LINK_REQ, r.proxy_answer);
        // Both start at 0, so the rows without a grant also prove that no address or resource is
        // handed back.
        int32_t ip = 0;
        uint8_t vres = 0;
        EXPECT_EQ(Send(server_ip, r.apply, 2, &ip, &vres), r.rc);
        EXPECT_EQ(ip, r.granted_ip);
        EXPECT_EQ(vres, r.granted_vres);
        const std::vector<PeerPacket> asked = server.Received(IsLinkRequest);
        // Exactly one request is expected, even when no valid answer comes. The ASSERT also guards
        // the index on the next line.
        ASSERT_EQ(asked.size(), 1u);
        // Byte 1 is the resource, followed by apply type, limit and source as little-endian 16-bit
        // values. The high byte of the apply type is written as 0, so a row's apply type has to
        // stay below 256.
        EXPECT_EQ(asked[0].payload, (Bytes{'4', 2, uint8_t(r.apply), 0, 150, 0, 0x21, 0}));
        const std::vector<PeerPacket> hop = proxy.Received(IsLinkRequest);
        ASSERT_EQ(hop.size(), r.proxy_asked ? 1u : 0u);
        if (r.proxy_asked) {
            // The resource is the 3 from byte 18 of the PROXY answer, not the 2 first asked for,
            // and the apply type is 64 even in the door video row.
            EXPECT_EQ(hop[0].payload, (Bytes{'4', 3, 64, 0, 150, 0, 0x21, 0}));
        }
    }
}

// Goes through what an open does with the current user of the video path. When the record and the
// video service agree that a link is running, it is ended and the open goes on to the request.
// When they disagree, the open only cleans up and returns -1, so the caller has to open again.
TEST_F(MonitorClient, OpenPreemptsByStateAndFallsBackToTheStillPicture)
{
    const int32_t server_ip = int32_t(lan->IpNet(1));
    {
        SCOPED_TRACE("already serving that peer and resource: 0, nothing sent");
        // The shortcut needs the server role to be running and the record to name both this peer
        // and this resource. The rows further down store another address, which keeps them out of
        // it.
        ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 2), 0);
        one_monitor.state.store(MONITOR_SERVER);
        one_monitor.target_ip.store(server_ip);
        one_monitor.device_id.store(2);
        int rc = 99;
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(server_ip, 0, 64, 2, 150, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_SERVER);
        EXPECT_EQ(server.Count(IsLinkRequest), 0);
    }
    // The lambda has to return void, because the ASSERT macros in it expand to a plain return.
    const auto setup = [&](int state, VideoSetup video) {
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        ended = 0;
        waited_ms = 0;
        server.ClearReceived();
        if (video == VsClient) {
            ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
        }
        if (video == VsServer) {
            ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 2), 0);
        }
        // The state is written straight into the record, past the functions that would normally
        // set it. That is how a record can claim a client or server that the video service is not
        // running.
        one_monitor.state.store(state);
        // a server record names another watcher than the one asked
        one_monitor.target_ip.store(int32_t(lan->IpNet(2)));
        one_monitor.device_id.store(2);
    };
    struct Row {
        const char* name;
        int state;
        VideoSetup video;
        int rc;      // -1: the current user only displaced; 2: the link asked and refused
        int waited;  // ms of the switch wait
        int ended;   // slots called
    };
    // In the row "client running", record and service agree: the client is turned off,
    // MON_SWITCH_WAIT_MS is waited, one request goes out and its refusal gives 2. With the same
    // record and an idle service the record is cleared, nothing is sent and the result is -1. Of
    // the four hand-off states, playback and IP camera go on to the link, while memo and SIP video
    // stop at -1.
    const Row rows[] = {
        {"idle with a client running: client off", MONITOR_IDLE, VsClient, -1, 0, 0},
        {"idle with the server running: server off", MONITOR_IDLE, VsServer, -1, 0, 0},
        {"client, video idle: cleared", MONITOR_REMOTE, VsIdle, -1, 0, 0},
        {"client, the server running: server off, cleared", MONITOR_REMOTE, VsServer, -1, 0, 0},
        {"client running: off, the switch wait, then the link", MONITOR_REMOTE, VsClient, 2, MON_SWITCH_WAIT_MS, 0},
        {"server, a client running: client off, cleared", MONITOR_SERVER, VsClient, -1, 0, 0},
        {"server, video idle: cleared", MONITOR_SERVER, VsIdle, -1, 0, 0},
        {"serving another watcher: server off, the switch wait, then the link", MONITOR_SERVER, VsServer, 2,
         MON_SWITCH_WAIT_MS, 0},
        {"memo recording ended", MONITOR_MEMO, VsIdle, -1, 0, 1},
        {"playback ended, then the link", MONITOR_PLAYBACK, VsIdle, 2, 0, 1},
        {"SIP video ended", MONITOR_SIP_VIDEO, VsIdle, -1, 0, 1},
        {"IP camera ended, then the link", MONITOR_IP_CAMERA, VsIdle, 2, 0, 1},
    };
    // Set once for the whole test: setup clears the received packets but not the answers, and the
    // still-picture block after the rows needs the same refusal.
    server.SetAnswer(MON_CMD_LINK_REQ, Answer(2, MON_SERVICE_NG, 2));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setup(r.state, r.video);
        int rc = 99;
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(server_ip, 0, 64, 2, 150, 0); });
        EXPECT_EQ(rc, r.rc);
        // The record ends idle in the rows that reach the link too, because the peer refuses there
        // and a refused open with apply 64 leaves nothing behind.
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        EXPECT_EQ(ended.load(), r.ended);
        EXPECT_EQ(waited_ms.load(), r.waited);
        // (a server role without subscribers, as here, ends only when a subscriber list empties)
        if (r.video != VsServer) {
            EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
        }
        EXPECT_EQ(server.Count(IsLinkRequest), r.rc == 2 ? 1 : 0);
    }
    {
        SCOPED_TRACE("refused with apply 32: the still picture");
        int rc = 99;
        // The last row left the record idle, so this open goes straight to the request. The same
        // refusal that gave 2 with apply 64 now gives 0, because the file player takes the place
        // of the remote video.
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(server_ip, 0, 32, 2, 150, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_REMOTE);
        // The record says client, but with address 0, since no peer stands behind the still
        // picture.
        EXPECT_EQ(Get_Monitor_TargetIp(), 0);
        EXPECT_EQ(one_monitor.apply_type.load(), 32);
        EXPECT_EQ(api_get_video_c_type(), ip_video_file_play);
        lan->RunIn(0, [] { close_monitor_client(); });
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
    }
}

// the unit's own table providers, but in DHCP mode: a gateway id is asked of the LAN, and
// nobody in this fixture answers that query
IpDeviceTableEnv DhcpEnv()
{
    IpDeviceTableEnv e = IpDeviceEnv_Unit();
    e.ip_method = [] { return uint8_t(1); };
    return e;
}
// The table is given the address of this object, so it has static storage and outlives the test.
// It is built before SetUp runs, so IpDeviceEnv_Unit has to work without the started runtime.
const IpDeviceTableEnv kDhcpEnv = DhcpEnv();

TEST_F(MonitorClient, AGatewayNobodyResolvesIsSentNothingAndTheDoorVideoShowsTheStillPicture)
{
    IpDeviceTable_SetEnvForTest(&kDhcpEnv);
    struct Row {
        const char* name;
        uint16_t apply;
        int rc;
        int state_after;
    };
    const Row rows[] = {
        {"door video: the still picture", MON_APPLY_SIP_VIDEO, 0, MONITOR_REMOTE},
        {"monitor: unanswered", MON_APPLY_MONITOR, 1, MONITOR_IDLE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        int rc = 99;
        // Address 0 with gateway 99 leaves the unit nothing but the gateway id to find the peer
        // by. The lookup fails, so the apply type alone decides between the still picture with 0
        // and a plain 1.
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(0, 99, r.apply, 2, 150, 0); });
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(Get_Monitor_State(), r.state_after);
        // Both peers are counted, so a request sent to either of them by mistake would show.
        EXPECT_EQ(server.Count(IsLinkRequest) + proxy.Count(IsLinkRequest), 0);
        if (r.state_after == MONITOR_REMOTE) {
            EXPECT_EQ(api_get_video_c_type(), ip_video_file_play);
            EXPECT_EQ(Get_Monitor_TargetIp(), 0);
        }
        lan->RunIn(0, [] { close_monitor_client(); });
    }
    // TearDown does not put the unit's own table environment back, so it has to happen here.
    IpDeviceTable_SetEnvForTest(nullptr);
}

TEST_F(MonitorClient, WatcherTalkAndUnlockGoToTheServedUnit)
{
    const int32_t server_ip = int32_t(lan->IpNet(1));
    // outside state 2 nothing goes out
    lan->RunIn(0, [] { Monitor_YqUnlockReq_Deal(); });
    // The unlock before this line was called with an idle record. The check for exactly three
    // packets below proves that it sent nothing.
    one_monitor.state.store(MONITOR_REMOTE);
    one_monitor.target_ip.store(server_ip);
    lan->RunIn(0, [] {
        Monitor_YqUnlockReq_Deal();
        Monitor_YqUnlock2Req_Deal();
        Monitor_YqTalkReq_Deal();
    });
    const auto yq = [](const PeerPacket& p) {
        return p.framed && !p.IsAck() && (p.cmd == MON_CMD_UNLOCK || p.cmd == MON_CMD_TALK);
    };
    const std::vector<PeerPacket> got = server.Received(yq);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].cmd, MON_CMD_UNLOCK);
    // The payload is ten bytes long. Byte 3 tells the two unlocks apart: 0 for the first and 1 for
    // the second.
    EXPECT_EQ(got[0].payload, (Bytes{'4', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[1].cmd, MON_CMD_UNLOCK);
    EXPECT_EQ(got[1].payload, (Bytes{'4', 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[2].cmd, MON_CMD_TALK);
    EXPECT_EQ(got[2].payload, (Bytes{'4', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The talk request also starts the audio on the unit itself. TearDown has no audio step, so
    // the talk is ended here.
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
    lan->RunIn(0, [] { API_talk_off(); });
}

TEST_F(MonitorClient, TheTestProgramKeepsTheApplyTypeAtTheProxyAndTracesEachAnswer)
{
    // TearDown does not restore the program kind, so the last line of the test selects Station
    // again.
    Variant_Select(ProgramKind::Tarvisk);
    const int32_t server_ip = int32_t(lan->IpNet(1));
    struct Row {
        const char* name;
        Bytes server_answer;
        Bytes proxy_answer;
        int rc;
        bool proxy_asked;
        const char* trace;
    };
    const Row rows[] = {
        {"ON", Answer(2, MON_SERVICE_ON, 0, 0, 0, 0), {}, 0, false, "rsp state ON!"},
        {"NG", Answer(2, MON_SERVICE_NG, 2), {}, 2, false, "rsp state NG!"},
        {"PROXY to gateway 12", Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3), Answer(3, MON_SERVICE_ON, 0, 0, 0, 0), 0,
         true, "rsp state PROXY!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new capture for each row, so a trace written by an earlier row cannot satisfy the
        // check.
        TraceCapture traces;
        server.ClearAnswers();
        proxy.ClearAnswers();
        server.ClearReceived();
        proxy.ClearReceived();
        server.SetAnswer(MON_CMD_LINK_REQ, r.server_answer);
        if (!r.proxy_answer.empty()) proxy.SetAnswer(MON_CMD_LINK_REQ, r.proxy_answer);
        int32_t ip = 0;
        uint8_t vres = 0;
        EXPECT_EQ(Send(server_ip, 32, 2, &ip, &vres), r.rc);
        EXPECT_TRUE(traces.Contains("[obj_ip_mon_link]")) << r.name;
        EXPECT_TRUE(traces.Contains(r.trace));
        const std::vector<PeerPacket> hop = proxy.Received(IsLinkRequest);
        ASSERT_EQ(hop.size(), r.proxy_asked ? 1u : 0u);
        if (r.proxy_asked) {
            // Byte 2 is still the caller's 32, where the Station program sends 64 to the proxy.
            // The resource is again the 3 from byte 18 of the first answer.
            EXPECT_EQ(hop[0].payload, (Bytes{'4', 3, 32, 0, 150, 0, 0x21, 0}));  // not turned into 64
        }
    }
    {
        SCOPED_TRACE("a proxy that is this unit is asked, not refused");
        // The Station program returns 2 for this same answer without asking anyone. Here the
        // request goes out to the unit's own address, stays unanswered and gives -1.
        server.SetAnswer(MON_CMD_LINK_REQ, Answer(2, MON_SERVICE_PROXY, 0, lan->IpNet(0), 0, 3));
        int32_t ip = 0;
        uint8_t vres = 0;
        EXPECT_EQ(Send(server_ip, 64, 2, &ip, &vres), -1);  // nobody serves links in this fixture
    }
    Variant_Select(ProgramKind::Station);
}

TEST_F(MonitorClient, TheTestProgramsOpenHasNoStillPictureAndItsTalkOutlivesTheClient)
{
    Variant_Select(ProgramKind::Tarvisk);
    const int32_t server_ip = int32_t(lan->IpNet(1));
    const auto open = [&](uint16_t apply) {
        int rc = 99;
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(server_ip, 0, apply, 2, 150, 0); });
        return rc;
    };
    {
        SCOPED_TRACE("serving that very peer and resource: the server gives way");
        // The same starting point as the shortcut of the Station program, which returns 0 and
        // sends nothing. Here the running server is turned off, one switch wait is asked for and
        // the link is requested.
        ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 2), 0);
        one_monitor.state.store(MONITOR_SERVER);
        one_monitor.target_ip.store(server_ip);
        one_monitor.device_id.store(2);
        server.SetAnswer(MON_CMD_LINK_REQ, Answer(2, MON_SERVICE_ON, 0, 0, 0, 0));
        // granted; the client then finds no video server to subscribe to here: 3
        EXPECT_EQ(open(64), 3);
        EXPECT_EQ(waited_ms.load(), MON_SWITCH_WAIT_MS);
        EXPECT_EQ(server.Count(IsLinkRequest), 1);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    }
    struct Row {
        const char* name;
        Bytes answer;  // empty: none
        int rc;
        const char* trace;
    };
    // The open returns 1 when no answer comes, while the request function underneath returns -1
    // for that case. Both rows leave record and video service idle, although apply 32 shows a
    // picture in the Station program.
    const Row rows[] = {
        {"refused with apply 32: no still picture", Answer(2, MON_SERVICE_NG, 2), 2, "mon link req ng!"},
        {"no answer", {}, 1, "mon link req er!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        server.ClearAnswers();
        if (!r.answer.empty()) server.SetAnswer(MON_CMD_LINK_REQ, r.answer);
        TraceCapture traces;
        EXPECT_EQ(open(32), r.rc);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
        EXPECT_TRUE(traces.Contains(r.trace));
    }
    {
        SCOPED_TRACE("talk and unlock in the short payload; closing the client keeps the talk");
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        server.ClearReceived();
        one_monitor.state.store(MONITOR_REMOTE);
        one_monitor.target_ip.store(server_ip);
        lan->RunIn(0, [] {
            Monitor_YqUnlock2Req_Deal();
            Monitor_YqTalkReq_Deal();
        });
        const auto yq = [](const PeerPacket& p) {
            return p.framed && !p.IsAck() && (p.cmd == MON_CMD_UNLOCK || p.cmd == MON_CMD_TALK);
        };
        const std::vector<PeerPacket> got = server.Received(yq);
        ASSERT_EQ(got.size(), 2u);
        // Six bytes where the Station program sends ten. Byte 3 still separates the second unlock
        // from the first.
        EXPECT_EQ(got[0].payload, (Bytes{'4', 0, 0, 1, 0, 0}));
        EXPECT_EQ(got[1].payload, (Bytes{'4', 0, 0, 0, 0, 0}));
        EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
        lan->RunIn(0, [] { close_monitor_client(); });
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        // Closing the client clears the record but leaves the audio running, so the talk has to be
        // switched off separately on the next line.
        EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
        lan->RunIn(0, [] { API_talk_off(); });
    }
    {
        SCOPED_TRACE("the peer's close notice stops the talk whatever the apply type");
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        one_monitor.state.store(MONITOR_REMOTE);
        one_monitor.target_ip.store(server_ip);
        one_monitor.apply_type.store(MON_APPLY_SIP_VIDEO);
        lan->RunIn(0, [] { Monitor_YqTalkReq_Deal(); });
        ASSERT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
        // Unlike close_monitor_client above, the notice from the peer ends the audio as well as
        // the record, so no API_talk_off is needed after it.
        lan->RunIn(0, [] { Monitor_ClientCloseNotify_Deal(); });
        EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_IDLE);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    }
    Variant_Select(ProgramKind::Station);
}

TEST_F(MonitorClient, TheTestProgramsOpenPreemptsByStateAndRecordsTheGrant)
{
    Variant_Select(ProgramKind::Tarvisk);
    const int32_t server_ip = int32_t(lan->IpNet(1)), proxy_ip = int32_t(lan->IpNet(2));
    const auto open = [&](uint16_t apply) {
        int rc = 99;
        lan->RunIn(0, [&] { rc = open_monitor_client_remote(server_ip, 0, apply, 2, 150, 0); });
        return rc;
    };
    struct Row {
        const char* name;
        int state;
        VideoSetup video;
        int rc;      // -1: the current user only displaced; 2: the link asked and refused
        int waited;  // ms of the switch wait
    };
    // There is no column for hand-off slots, as these rows stay with the idle, client and server
    // states. For those the results match the Station program, and idle with idle video is added
    // as the plain way to the link.
    const Row rows[] = {
        {"idle with a client running: client off", MONITOR_IDLE, VsClient, -1, 0},
        {"idle with the server running: server off", MONITOR_IDLE, VsServer, -1, 0},
        {"idle: the link", MONITOR_IDLE, VsIdle, 2, 0},
        {"client, video idle: cleared", MONITOR_REMOTE, VsIdle, -1, 0},
        {"client, the server running: server off, cleared", MONITOR_REMOTE, VsServer, -1, 0},
        {"client running: off, the switch wait, then the link", MONITOR_REMOTE, VsClient, 2, MON_SWITCH_WAIT_MS},
        {"server, a client running: client off, cleared", MONITOR_SERVER, VsClient, -1, 0},
        {"server, video idle: cleared", MONITOR_SERVER, VsIdle, -1, 0},
        {"serving: server off, the switch wait, then the link", MONITOR_SERVER, VsServer, 2, MON_SWITCH_WAIT_MS},
    };
    server.SetAnswer(MON_CMD_LINK_REQ, Answer(2, MON_SERVICE_NG, 2));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        waited_ms = 0;
        server.ClearReceived();
        if (r.video == VsClient) {
            ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
        }
        if (r.video == VsServer) {
            ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 2), 0);
        }
        one_monitor.state.store(r.state);
        // The record names host 2 while the open asks host 1, so the server rows replace a
        // different watcher.
        one_monitor.target_ip.store(proxy_ip);
        one_monitor.device_id.store(2);
        TraceCapture traces;
        EXPECT_EQ(open(64), r.rc);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        EXPECT_EQ(waited_ms.load(), r.waited);
        if (r.video != VsServer) {
            EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
        }
        EXPECT_EQ(server.Count(IsLinkRequest), r.rc == 2 ? 1 : 0);
        EXPECT_EQ(traces.Contains("mon link req ng!"), r.rc == 2);
    }

    // granted: the client subscribes where the grant came from; the camera side answers on 28001
    lan->RunIn(0, [] { ip_video_control_init(); });
    // The ports are the reverse of the client's: this station listens where the client sends its
    // subscription and sends to the port where the client listens.
    const PeerStationConfig camera_side{.listen_port = VD_SERVER_PORT, .send_port = VD_CLIENT_PORT};
    // These run beside the link peers, the first in host 1 and the second in host 2. The open
    // subscribes at the address that granted the link, so both hosts need a video side, and
    // without one the open would end with 3 as in the test before.
    PeerStation cameras[2] = {PeerStation(camera_side), PeerStation(camera_side)};  // the server's, the proxy's
    for (int h = 0; h < 2; h++) {
        int rc = -1;
        lan->RunIn(h + 1, [&] { rc = cameras[h].Start(); });
        ASSERT_EQ(rc, 0);
        cameras[h].SetAnswer(SUBSCRIBE_REQ, {1, 0, 0, 0, 150, 0, 0, 0, 0x66, 0x6D, 0, 0, 224, 0, 2, 1});
        cameras[h].SetAnswer(DESUBSCRIBE_REQ, {1, 0, 0, 0});
    }
    struct Grant {
        const char* name;
        Bytes server_answer;
        Bytes proxy_answer;
        uint16_t apply;
        int32_t ip;  // granted
        int vres;
        uint16_t apply_after;
    };
    // A grant by the peer records the requested resource 2 and apply 32, even though byte 18 of
    // its answer is 0. A grant by the proxy records resource 3 from the PROXY answer and
    // MON_APPLY_MONITOR, although the caller asked with 32.
    const Grant grants[] = {
        {"by the peer: the requested apply type", Answer(2, MON_SERVICE_ON, 0, 0, 0, 0), {}, 32, server_ip, 2, 32},
        {"by its proxy: a monitor link", Answer(2, MON_SERVICE_PROXY, 0, 0, 12, 3),
         Answer(3, MON_SERVICE_ON, 0, 0, 0, 0), 32, proxy_ip, 3, MON_APPLY_MONITOR},
    };
    for (const Grant& g : grants) {
        SCOPED_TRACE(g.name);
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        server.ClearAnswers();
        proxy.ClearAnswers();
        server.SetAnswer(MON_CMD_LINK_REQ, g.server_answer);
        if (!g.proxy_answer.empty()) proxy.SetAnswer(MON_CMD_LINK_REQ, g.proxy_answer);
        TraceCapture traces;
        ASSERT_EQ(open(g.apply), 0);
        EXPECT_EQ(Get_Monitor_State(), MONITOR_REMOTE);
        EXPECT_EQ(Get_Monitor_TargetIp(), g.ip);
        EXPECT_EQ(Get_Monitor_DevId(), g.vres);
        EXPECT_EQ(one_monitor.period.load(), 150);
        EXPECT_EQ(one_monitor.apply_type.load(), g.apply_after);
        EXPECT_EQ(api_get_video_c_type(), ip_video_multicast);
        // For resource 2 the text is 29 characters long: 11 up to "0x", 8 hex digits, the colon,
        // one digit and 8 for " req ok!". Even the longest int fits in the 64 bytes.
        char ok[64];
        snprintf(ok, sizeof ok, "mon link 0x%08x:%d req ok!", uint32_t(g.ip), g.vres);
        EXPECT_TRUE(traces.Contains("[task_monitor]"));
        EXPECT_TRUE(traces.Contains(ok)) << ok;
        lan->RunIn(0, [] { close_monitor_client(); });
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    }
    for (PeerStation& c : cameras) c.Stop();
    // Only this test starts the subscribing client, so its modules are reset here and not in
    // TearDown.
    VideoMulticastClient_ResetForTest();
    VideoProcess_ResetForTest();
    Variant_Select(ProgramKind::Station);
}

}  // namespace
