// The monitor server: '4' link requests (0x1001) from a peer station over port 25000, arbitrated
// by the control task against the monitor record, the video service and the co-processor's
// camera and bus devices (simulator), answered 0x1081; talk and unlock of the watching peer.
#include "app/task_monitor/monitor_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/byte_order.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/control_delivery.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "sip_agent/sip_agent.h"
#include "support/netns.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::ObjectScript;
using coproc_sim::Received;
using coproc_sim::Reply;

// Sums the waits asked for without sleeping, so the rows that expect 1200 ms cost no time.
std::atomic<int> waited_ms{0};
void CountWait(int ms) { waited_ms += ms; }
std::atomic<int> ended{0};
void EndFiller() { ended++; }

// Builds the 8 bytes of a full request and then cuts them to len, so the writes stay inside the
// buffer whatever length is asked for. Request(0, 32, 60, 0x21, 6) gives '4', 0, 32, 0, 60, 0 and
// loses the source. With length 3 even the apply type is cut in half.
Bytes Request(uint8_t vres, uint16_t apply, uint16_t limit = 60, uint16_t source = 0x21, size_t len = 8)
{
    Bytes b(8);
    b[0] = '4';
    b[1] = vres;
    PutLe16(b.data() + 2, apply);
    PutLe16(b.data() + 4, limit);
    PutLe16(b.data() + 6, source);
    b.resize(len);
    return b;
}

// The expected answer of 19 bytes. There is no gateway argument and bytes 14 to 17 stay 0, because
// the unit names its proxy by address in bytes 10 to 13.
Bytes Answer(uint8_t vres, int state, int reason, uint32_t ip = 0, uint8_t rvres = 0)
{
    Bytes b(19, 0);
    b[0] = '4';
    b[1] = vres;
    PutLe32(b.data() + 2, uint32_t(state));
    PutLe32(b.data() + 6, uint32_t(reason));
    PutLe32(b.data() + 10, ip);
    b[18] = rvres;
    return b;
}

// The unit runs in namespace 0 with its control task and a simulated co-processor on its serial
// line. The watcher in namespace 1 sends the requests, and the third station in namespace 2 serves
// as a foreign sender and as the address of an earlier user or a proxy. A test sets up record and
// video service, delivers a packet and compares answer, record and traces.
class MonitorServer : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(UnitRuntime_Start());
        VideoService_ResetForTest();
        enable_video_server();
        ResetRecord();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        lan = std::make_unique<NetLan>(3);
        lan->RunIn(0, [] { init_k4_ipc_instance(); });
        int rc = -1;
        lan->RunIn(1, [&] { rc = watcher.Start(); });
        ASSERT_EQ(rc, 0);
        lan->RunIn(2, [&] { rc = third.Start(); });
        ASSERT_EQ(rc, 0);
        // Started last, when the serial line, the unit's stack and the peers are ready for it.
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
        waited_ms = 0;
        ended = 0;
        MonitorLink_SetWaitForTest(CountWait);
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, EndFiller);
    }
    void TearDown() override
    {
        MonitorLink_SetWaitForTest(nullptr);
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, nullptr);
        // The control task has to end first, since it works with the stack and the serial line
        // that the following steps take down.
        control.reset();
        watcher.Stop();
        third.Stop();
        K4Ipc_ResetForTest();
        lan.reset();
        // The unit lets go of the serial line before the simulator at its other end is destroyed.
        VdpUart_ResetForTest();
        sim.reset();
        VideoService_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
        ResetRecord();
    }
    static void ResetRecord()
    {
        Monitor_Clear();
        one_monitor.apply_type.store(0);
        // Limit and source are set back too, because the tests compare them. A 60 or 0x21 left by
        // an earlier grant would otherwise hide that a new grant had not stored them.
        one_monitor.limit_time.store(0);
        one_monitor.source_dev_addr.store(0);
    }
    void Deliver(PeerStation& peer, uint16_t cmd, const Bytes& payload)
    {
        DeliverToControl(peer, lan->IpNet(0), *control, cmd, payload);
    }
    // the link answer's payload, or empty when none came
    Bytes Link(const Bytes& request)
    {
        // The mark is taken before the request goes out, so the answer to an earlier request
        // cannot be taken for this one.
        const size_t mark = watcher.Mark();
        Deliver(watcher, MON_CMD_LINK_REQ, request);
        return PeerAnswer(watcher, MON_CMD_LINK_RSP, mark);
    }
    std::vector<Bytes> Notices() const
    {
        std::vector<Bytes> out;
        // Keeps the order in which the simulator received the messages. The head is read only when
        // the message has one.
        for (const Received& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == MSG_ID_MONITOR) out.push_back(m.bytes);
        return out;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    PeerStation watcher, third;
    std::unique_ptr<TaskRunner> control;
};

enum VideoSetup { VsIdle, VsClient, VsServer };

TEST_F(MonitorServer, ArbitrationByMonitorStateVideoServiceAndApplyType)
{
    struct Row {
        const char* name;
        int state;            // the record before
        VideoSetup video;
        uint16_t link_apply;  // the record's apply type before
        Bytes request;
        Bytes answer;
        const char* log;
        int state_after;
        int waited;           // ms of hand-off waits
        int ended;            // slots called
    };
    // An idle path is granted, and a running client or server is replaced after 1200 ms of waits.
    // A record that contradicts the video service is cleared, but this request is still refused
    // with reason 2, so the peer has to ask again. A client linked with apply type 96 is not
    // disturbed at all. A SIP video is ended and the request refused, while the other three
    // hand-off states lead to a grant.
    const Row rows[] = {
        {"idle, apply 32 skips the resource check", MONITOR_IDLE, VsIdle, 0, Request(0, 32),
         Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK", MONITOR_SERVER, 0, 0},
        {"idle with a running client", MONITOR_IDLE, VsClient, 0, Request(0, 32), Answer(0, MON_SERVICE_NG, 2),
         "Sys Busy", MONITOR_IDLE, 0, 0},
        {"resource 40 is absent", MONITOR_IDLE, VsIdle, 0, Request(40, 64), Answer(40, MON_SERVICE_NG, 3),
         "No YqDev", MONITOR_IDLE, 0, 0},
        {"resource 0 with apply 64 is absent", MONITOR_IDLE, VsIdle, 0, Request(0, 64), Answer(0, MON_SERVICE_NG, 3),
         "No YqDev", MONITOR_IDLE, 0, 0},
        {"resource 5 asked of the camera object", MONITOR_IDLE, VsIdle, 0, Request(5, 64),
         Answer(5, MON_SERVICE_ON, 0, 0, 5), "OK", MONITOR_SERVER, 0, 0},
        {"client, video idle: cleared, refused", MONITOR_REMOTE, VsIdle, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "Sys Busy", MONITOR_IDLE, 0, 0},
        {"client running, link 64: replaced", MONITOR_REMOTE, VsClient, 64, Request(0, 32),
         Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK", MONITOR_SERVER, 1200, 0},
        {"client running, link 96: refused as it is", MONITOR_REMOTE, VsClient, 96, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "Sys Busy", MONITOR_REMOTE, 0, 0},
        {"server, video idle: cleared, refused", MONITOR_SERVER, VsIdle, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "Sys Busy", MONITOR_IDLE, 0, 0},
        {"server running, link 32: the new requester", MONITOR_SERVER, VsServer, 32, Request(0, 32),
         Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK", MONITOR_SERVER, 1200, 0},
        {"memo recording ended", MONITOR_MEMO, VsIdle, 96, Request(0, 32), Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK",
         MONITOR_SERVER, 0, 1},
        {"playback ended", MONITOR_PLAYBACK, VsIdle, 97, Request(0, 32), Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK",
         MONITOR_SERVER, 0, 1},
        {"SIP video ended and still refused", MONITOR_SIP_VIDEO, VsIdle, 32, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "Sys Busy", MONITOR_IDLE, 0, 1},
        {"IP camera ended", MONITOR_IP_CAMERA, VsIdle, 64, Request(0, 32), Answer(0, MON_SERVICE_ON, 0, 0, 0), "OK",
         MONITOR_SERVER, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TraceCapture traces;
        ResetRecord();
        VideoService_ResetForTest();
        enable_video_server();
        if (r.video == VsClient) {
            ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
        }
        if (r.video == VsServer) {
            ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 0), 0);
        }
        one_monitor.state.store(r.state);
        one_monitor.apply_type.store(r.link_apply);
        // The record first names host 2, so finding host 1 in it afterwards proves that the
        // requester was stored.
        one_monitor.target_ip.store(int32_t(lan->IpNet(2)));
        waited_ms = 0;
        ended = 0;
        EXPECT_EQ(Link(r.request), r.answer);
        EXPECT_TRUE(traces.Contains(std::string("[Mon](011,") + (r.request[1] < 10 ? "0" : "") +
                                    std::to_string(r.request[1]) + ") " + r.log));
        EXPECT_EQ(Get_Monitor_State(), r.state_after);
        EXPECT_EQ(waited_ms.load(), r.waited);
        EXPECT_EQ(ended.load(), r.ended);
        if (r.state_after == MONITOR_SERVER) {
            EXPECT_EQ(Get_Monitor_TargetIp(), int32_t(lan->IpNet(1)));
            EXPECT_EQ(one_monitor.apply_type.load(), GetLe16(r.request.data() + 2));
            // 60 and 0x21 are the defaults of Request, so a row that is to be granted has to leave
            // both at their defaults.
            EXPECT_EQ(one_monitor.limit_time.load(), 60);
            EXPECT_EQ(one_monitor.source_dev_addr.load(), 0x21);
        }
        // The row with link 96 keeps its client and is left out by the state. In the granted rows
        // the service is idle as well: the grant fills the record but does not yet start the
        // server role.
        if (r.video == VsClient && r.state_after != MONITOR_REMOTE) {
            EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE) << "the client was not turned off";
        }
    }
}

TEST_F(MonitorServer, ALinkRequestDuringASipVideoCallEndsTheCallAtTheAgentAndIsRefused)
{
    KelpdromeIf_ResetForTest();
    ASSERT_EQ(init_kelpdrome_if_service(), 0);
    sip_agent::SipAgent agent(sip_agent::SipAgentConfig{sip_agent::SipAgent::SocketPathFor(root.root()),
                                                        sip_agent::SipAgent::LogPathFor(root.root()), 100, ""});
    agent.SetHeartbeat(sip_agent::HeartbeatMode::Silent);
    ASSERT_EQ(agent.Start(), 0);
    // The call can be ended at the agent only once the connection stands, so the test waits for it
    // before it takes the video path.
    ASSERT_TRUE(WaitUntil(kelpdrome_is_connected, 10000));
    // SetUp put EndFiller into this slot, which would only count the call. Passing nullptr removes
    // it, so the request reaches the agent.
    MonitorLink_SetHandOffForTest(MONITOR_SIP_VIDEO, nullptr);  // the SIP interface's own slot
    // the SIP video call holds the video path as its owner takes it
    ASSERT_EQ(req_kelpdrome_monlink(), 0);
    ASSERT_EQ(Get_Monitor_State(), MONITOR_SIP_VIDEO);
    // The refusal comes although the call is ended by this very request. The record is idle
    // afterwards, which is why the same request is granted further down.
    EXPECT_EQ(Link(Request(0, 32)), Answer(0, MON_SERVICE_NG, 2));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    // The command travels to the agent on its own connection and may arrive after the link answer.
    ASSERT_TRUE(agent.WaitCommands(1, 10000));
    const std::vector<sip_agent::Command> got = agent.Commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 4);
    // Nine is the length of "terminate". What follows it in the command is not compared.
    EXPECT_EQ(got[0].Text().substr(0, 9), "terminate");
    // the path is free: the next request is granted
    EXPECT_EQ(Link(Request(0, 32)), Answer(0, MON_SERVICE_ON, 0, 0, 0));
    agent.Stop();
    // TearDown does not touch the SIP interface, so the test resets it itself once the agent has
    // stopped.
    KelpdromeIf_ResetForTest();
}

TEST_F(MonitorServer, ShortRequestsAndTheBusResources)
{
    {
        SCOPED_TRACE("6 bytes: limit 30, source 0");
        // The six bytes still carry the limit 60 at offset 4, yet the record gets
        // MON_DEFAULT_LIMIT. Limit and source are taken together from a full request or not at
        // all.
        EXPECT_EQ(Link(Request(0, 32, 60, 0x21, 6)), Answer(0, MON_SERVICE_ON, 0, 0, 0));
        EXPECT_EQ(one_monitor.limit_time.load(), MON_DEFAULT_LIMIT);
        EXPECT_EQ(one_monitor.source_dev_addr.load(), 0);
    }
    {
        SCOPED_TRACE("3 bytes: dropped");
        // The first block left the record serving the watcher. Without the reset the check for an
        // idle record at the end of this block would fail.
        ResetRecord();
        TraceCapture traces;
        EXPECT_TRUE(Link(Request(0, 32, 60, 0x21, 3)).empty());
        EXPECT_TRUE(traces.Contains("link request of 3 bytes"));
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    }
    {
        SCOPED_TRACE("resource 1: device 320 linked, the camera object busy");
        ResetRecord();
        sim->SetBusDeviceAnswers(320, true);
        // The scripted reply of 1 makes the camera object report busy, which gives reason 2.
        // Reason 3 is kept for a resource that is not there.
        sim->Script(OBJ_ID_CAMERA, ObjectScript{.reply = Reply::Handler, .payload = {1}});
        EXPECT_EQ(Link(Request(1, 64)), Answer(1, MON_SERVICE_NG, 2));
        sim->ClearScripts();
        // The refusal left the record idle, so the same request can be repeated without a reset.
        // The answer now carries resource 1 in its last byte.
        EXPECT_EQ(Link(Request(1, 64)), Answer(1, MON_SERVICE_ON, 0, 0, 1));
    }
    {
        SCOPED_TRACE("resource 2: device 321 silent");
        ResetRecord();
        sim->SetBusDeviceSilent(321, true);
        EXPECT_EQ(Link(Request(2, 64)), Answer(2, MON_SERVICE_NG, 3));
        const std::vector<uint16_t> checked = sim->LinkingChecks();
        // The last device asked has to be 321, which shows that the refusal came from the bus
        // check of resource 2. The ASSERT guards back() on an empty list.
        ASSERT_FALSE(checked.empty());
        EXPECT_EQ(checked.back(), 321);
    }
    {
        SCOPED_TRACE("proxy on: its address, nothing taken");
        ResetRecord();
        const VIDEO_PROXY p = {.proxy_en = 2, .proxy_type = PROXY_MULTICAST, .proxy_ip = lan->IpNet(2)};
        set_video_server_proxy(&p);
        TraceCapture traces;
        // The answer carries the proxy's address and the record stays idle, so the unit keeps no
        // trace of a watcher it sent elsewhere.
        EXPECT_EQ(Link(Request(0, 32)), Answer(0, MON_SERVICE_PROXY, 0, lan->IpNet(2), 0));
        EXPECT_TRUE(traces.Contains("[Mon](011,00) In Proxy"));
        EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
        // Resetting the video service also drops the proxy, and the same request is then granted
        // by the unit itself.
        VideoService_ResetForTest();
        enable_video_server();
        EXPECT_EQ(Link(Request(0, 32)), Answer(0, MON_SERVICE_ON, 0, 0, 0));
    }
}

TEST_F(MonitorServer, TalkAndUnlockOnlyFromTheServedPeer)
{
    // The grant makes the watcher the served peer, against whose address the later talk and unlock
    // requests are compared.
    ASSERT_EQ(Link(Request(0, 32)), Answer(0, MON_SERVICE_ON, 0, 0, 0));
    // Talk and first unlock have the same bytes, so the command number alone separates them. Byte
    // 3 set to 1 marks the second unlock.
    const Bytes talk = {'4', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes unlock1 = {'4', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes unlock2 = {'4', 0, 0, 1, 0, 0, 0, 0, 0, 0};
    {
        SCOPED_TRACE("a third address");
        TraceCapture traces;
        Deliver(third, MON_CMD_TALK, talk);
        EXPECT_TRUE(traces.Contains("talk request from 198.51.100.12"));
        // the unlock's trace is of the same burst of foreign senders, held back within the
        // second: with the burst forgotten it is written whole
        TraceBurst_Reset(K4Ipc_DropTrace(UDP_DROP_FOREIGN));
        Deliver(third, MON_CMD_UNLOCK, unlock1);
        EXPECT_TRUE(traces.Contains("unlock request from 198.51.100.12"));
    }
    Deliver(watcher, MON_CMD_UNLOCK, unlock1);
    Deliver(watcher, MON_CMD_UNLOCK, unlock2);
    Deliver(watcher, MON_CMD_TALK, talk);
    // Waits for at least three notices and then demands exactly three. The requests of the third
    // station were delivered before these, so a notice caused by them would show up as a surplus.
    ASSERT_TRUE(WaitUntil([&] { return Notices().size() >= 3; }, 5000));
    const std::vector<Bytes> n = Notices();
    ASSERT_EQ(n.size(), 3u);
    // A notice is 15 bytes long, with the message id twice, then the type, and zeros in the rest.
    const auto notice = [](uint8_t type) {
        Bytes b(15, 0);
        b[0] = b[1] = MSG_ID_MONITOR;
        b[2] = type;
        return b;
    };
    EXPECT_EQ(n[0], notice(MON_NOTICE_UNLOCK1));
    EXPECT_EQ(n[1], notice(MON_NOTICE_UNLOCK2));
    EXPECT_EQ(n[2], notice(MON_NOTICE_TALK));
    {
        SCOPED_TRACE("other '4' commands are traced and dropped");
        TraceCapture traces;
        // The sender is the served peer, so the packet is dropped for its command number and not
        // for its address.
        Deliver(watcher, 0x1234, {'4', 1, 2});
        EXPECT_TRUE(traces.Contains("monitor command 0x1234 of 3 bytes from 198.51.100.11, dropped"));
    }
    // The talk request started the audio. TearDown does not stop it, so it is ended here in the
    // control task.
    control->Run([] { API_talk_off(); });
}

TEST_F(MonitorServer, TheTestProgramAnswersWithoutAResourceAndLogsErrorCodes)
{
    // Selected after SetUp has started the control task, and set back to Station in the last line
    // because TearDown does not do it.
    Variant_Select(ProgramKind::Tarvisk);
    struct Row {
        const char* name;
        int state;
        VideoSetup video;
        uint16_t link_apply;  // the record's apply type before
        Bytes request;
        Bytes answer;
        const char* log;
        int state_after;
        int waited;  // ms of the switch wait
    };
    // Byte 1 of the answer repeats the requested resource, but byte 18 stays 0 even when resource
    // 5 is granted. The trace shows 000,00 for a grant or refusal whatever was asked, with ERR0
    // for an absent resource and ERR1 for a busy path. A client running with apply type 32 is
    // replaced like one with 64.
    const Row rows[] = {
        {"idle: granted resource 5, answered with resource 0", MONITOR_IDLE, VsIdle, 0, Request(5, 64),
         Answer(5, MON_SERVICE_ON, 0, 0, 0), "[Mon](000,00) OK", MONITOR_SERVER, 0},
        {"idle with a running client: ERR1", MONITOR_IDLE, VsClient, 0, Request(0, 32), Answer(0, MON_SERVICE_NG, 2),
         "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"idle with the server running: ERR1", MONITOR_IDLE, VsServer, 0, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"absent resource: ERR0", MONITOR_IDLE, VsIdle, 0, Request(40, 64), Answer(40, MON_SERVICE_NG, 3),
         "[Mon](000,00) ERR0", MONITOR_IDLE, 0},
        {"client, video idle: cleared, ERR1", MONITOR_REMOTE, VsIdle, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"client, the server running: cleared, ERR1", MONITOR_REMOTE, VsServer, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"client running, link 64: replaced", MONITOR_REMOTE, VsClient, 64, Request(0, 32),
         Answer(0, MON_SERVICE_ON, 0, 0, 0), "[Mon](000,00) OK", MONITOR_SERVER, MON_SWITCH_WAIT_MS},
        {"client running, door video 32: replaced", MONITOR_REMOTE, VsClient, 32, Request(3, 32),
         Answer(3, MON_SERVICE_ON, 0, 0, 0), "[Mon](000,00) OK", MONITOR_SERVER, MON_SWITCH_WAIT_MS},
        {"server, video idle: cleared, ERR1", MONITOR_SERVER, VsIdle, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"server, a client running: cleared, ERR1", MONITOR_SERVER, VsClient, 64, Request(0, 32),
         Answer(0, MON_SERVICE_NG, 2), "[Mon](000,00) ERR1", MONITOR_IDLE, 0},
        {"server running, link 64: the new requester", MONITOR_SERVER, VsServer, 64, Request(0, 32),
         Answer(0, MON_SERVICE_ON, 0, 0, 0), "[Mon](000,00) OK", MONITOR_SERVER, MON_SWITCH_WAIT_MS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TraceCapture traces;
        ResetRecord();
        VideoService_ResetForTest();
        enable_video_server();
        if (r.video == VsClient) {
            ASSERT_EQ(api_video_c_service_turn_on(ip_video_kelpdrome, 0, 0, 30), 0);
        }
        if (r.video == VsServer) {
            ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 0), 0);
        }
        one_monitor.state.store(r.state);
        one_monitor.apply_type.store(r.link_apply);
        one_monitor.target_ip.store(int32_t(lan->IpNet(2)));
        waited_ms = 0;
        EXPECT_EQ(Link(r.request), r.answer);
        EXPECT_TRUE(traces.Contains(r.log));
        EXPECT_EQ(Get_Monitor_State(), r.state_after);
        EXPECT_EQ(waited_ms.load(), r.waited);
        if (r.state_after == MONITOR_SERVER) {
            EXPECT_EQ(Get_Monitor_TargetIp(), int32_t(lan->IpNet(1)));
            // The record keeps the requested resource, although the answer and the trace show 0.
            EXPECT_EQ(Get_Monitor_DevId(), r.request[1]);
            EXPECT_EQ(one_monitor.apply_type.load(), GetLe16(r.request.data() + 2));
        }
        // No condition on the state is needed here, since none of these rows lets a running client
        // go on.
        if (r.video == VsClient) {
            EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE) << "the client was not turned off";
        }
    }
    {
        SCOPED_TRACE("the camera object busy: ERR1");
        ResetRecord();
        VideoService_ResetForTest();
        enable_video_server();
        // The path itself is idle in this block, so the ERR1 can come only from the camera object.
        // The script is cleared afterwards to leave the object as it was.
        sim->Script(OBJ_ID_CAMERA, ObjectScript{.reply = Reply::Handler, .payload = {1}});
        TraceCapture traces;
        EXPECT_EQ(Link(Request(5, 64)), Answer(5, MON_SERVICE_NG, 2));
        EXPECT_TRUE(traces.Contains("[Mon](000,00) ERR1"));
        sim->ClearScripts();
    }
    {
        SCOPED_TRACE("proxy: its address and ERR2 with its gateway id");
        ResetRecord();
        const VIDEO_PROXY p = {.proxy_en = 2, .proxy_type = PROXY_MULTICAST, .proxy_ip = lan->IpNet(2)};
        set_video_server_proxy(&p);
        TraceCapture traces;
        EXPECT_EQ(Link(Request(3, 32)), Answer(3, MON_SERVICE_PROXY, 0, lan->IpNet(2), 0));
        // The 012 is the last part of the proxy's address, 198.51.100.12. The Station program
        // shows the requester's 011 in that place.
        EXPECT_TRUE(traces.Contains("[Mon](012,00) ERR2"));
    }
    Variant_Select(ProgramKind::Station);
}

}  // namespace
