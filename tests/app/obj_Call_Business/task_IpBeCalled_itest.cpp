// ctest: tsan
// The be-called task (task 113) taking a peer station's call over real UDP, driven by the
// co-processor simulator's call server, on manual ticks.
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"

#include <atomic>

#include "app/slip_frame.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/variant.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/video_multicast_msg.h"
#include "board/pc_fb.h"
#include "support/jpeg_judge.h"
#include "support/screen_png.h"

#include "app/obj_Call_Business/call_unit_fixture.h"

namespace {

using namespace call_fixture;

std::atomic<long long> g_now{1000000};
time_t FakeNow() { return time_t(g_now.load()); }

// the door video is on and the monitor's record of it whole: the monitor turns the video on
// first and writes its record after, the apply type last
bool DoorVideoOpened(int video_type)
{
    return api_get_video_c_type() == video_type && one_monitor.apply_type.load() != 0;
}

class BeCalledCall : public CallUnit {
protected:
    void SetUp() override
    {
        CallUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        BeCalled_SetClockForTest(FakeNow);  // before the task's thread reads it
        int rc = -1;
        lan->RunIn(0, [&] { rc = init_vdp_becalled_task(); });
        ASSERT_EQ(0, rc);
    }

    // the peer invites device 0-1 of this unit from its device 0-6; the call-server message
    // it gives, and the invite's packet id
    CALLSERVER_STRU PeerInvites(uint16_t* id, uint8_t s_rt = 0, uint8_t s_code = 6)
    {
        const size_t from = SimMark();
        Bytes invite = {'0', s_rt, s_code, 0, 0, 1, kPeerGw, 0, kUnitGw, 0};
        invite.resize(size_t(Variant().call_cmd_len));  // the test program's payload is 6 bytes
        EXPECT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_1003, invite, 2000, id));
        Received r;
        EXPECT_TRUE(WaitCallServer(CallServer_Msg_IpStartCall, 5000, &r, from));
        CALLSERVER_STRU m{};
        CallServerMsg_Unpack(r.bytes.data(), int(r.bytes.size()), &m);
        return m;
    }
    void Send(uint8_t type, uint8_t ext0 = 0, int ext_len = 0)
    {
        EXPECT_TRUE(sim->SendCallMessage(MSG_ID_IP_BECALLED, CallMsg(type, s, t, ext0, ext_len)));
    }
    // a call message with these extra bytes, as sent
    CALLER_STRUCT SendExt(uint8_t type, const Bytes& ext)
    {
        CALLER_STRUCT m = CallMsg(type, s, t, 0, int(ext.size()));
        std::copy(ext.begin(), ext.end(), m.ext_buf);
        EXPECT_TRUE(sim->SendCallMessage(MSG_ID_IP_BECALLED, m));
        return m;
    }
    uint8_t State()
    {
        const size_t from = SimMark();
        Send(BECALLED_MSG_GETSTATE);
        Received r;
        EXPECT_TRUE(WaitCallServer(CALL_STATE_RSP_TYPE, 10000, &r, from));
        return r.bytes.size() >= 26 ? r.bytes[25] : 0xFF;
    }
    // the peer's device s_rt-s_code calls: the call server's INVITE to task 113
    void Invite(uint16_t* id = nullptr, uint8_t s_rt = 0, uint8_t s_code = 6)
    {
        uint16_t invite_id = 0;
        CALLSERVER_STRU m = PeerInvites(&invite_id, s_rt, s_code);
        if (id) *id = invite_id;
        s = m.s_addr;
        t = m.t_addr;
        Send(BECALLED_MSG_INVITE);
    }
    // ... and it rings at the bus device
    void Ring(uint16_t* id = nullptr, uint8_t s_rt = 0, uint8_t s_code = 6)
    {
        Invite(id, s_rt, s_code);
        ASSERT_EQ(BECALLED_STATE_RINGING, State());
    }
    void Answered()
    {
        Ring();
        Send(BECALLED_MSG_ACK);
        ASSERT_EQ(BECALLED_STATE_ACK, State());
    }

    Global_Addr_Stru s{}, t{};
};

TEST_F(BeCalledCall, PeerInviteRingsAnswersAndEndsWhenThePeerHangsUp)
{
    uint16_t id = 0;
    const size_t mark = peer->Mark();
    CALLSERVER_STRU start = PeerInvites(&id);
    EXPECT_EQ(YQCALL_TYPE_FROM_LOW_RT, start.yqcall_type);
    EXPECT_TRUE(GlobalAddr_Equal(PeerAddr(0, 6), start.s_addr));
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{kPeerGw, int32_t(UnitIp()), 0, 1}, start.t_addr));

    // ringing: the 26-byte answer, the acknowledgement with the invite's id, the link record
    s = start.s_addr;
    t = start.t_addr;
    const size_t from = SimMark();
    Send(BECALLED_MSG_INVITE);
    Received ans;
    ASSERT_TRUE(WaitCallServer(BECALLED_MSG_INVITE | VDP_REPLY_BIT, 5000, &ans, from));
    EXPECT_EQ(AnswerBytes(MSG_ID_IP_BECALLED, CallMsg(BECALLED_MSG_INVITE, s, t), CALL_RSP_ACCEPTED), ans.bytes);
    PeerPacket inv_ack;
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_RSP_1083, 5000, &inv_ack, mark));
    EXPECT_EQ(id, inv_ack.id);
    EXPECT_EQ((Bytes{'0', 1, 0, 0, 0, 0, 0, 0, 0, 0}), inv_ack.payload);
    EXPECT_EQ(BECALLED_STATE_RINGING, State());
    const IP_Call_Link_Run_Stru link = Get_IPCallLink_Run();
    EXPECT_EQ(CLink_AsCallServer, link.Status);
    EXPECT_TRUE(GlobalAddr_Equal(s, link.BeCalled_Data.Call_Source));
    EXPECT_TRUE(GlobalAddr_Equal(t, link.Caller_Data.Call_Target));
    EXPECT_EQ(ZAF_ROLE_CALLED, Get_ZafUnicastCmdAnalyze_State());
    EXPECT_EQ(1, Get_BeCalled_State());
    // a second INVITE while ringing rings again and acknowledges the invite again
    const size_t mark_again = peer->Mark();
    Send(BECALLED_MSG_INVITE);
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_RSP_1083, 5000, nullptr, mark_again));
    EXPECT_EQ(BECALLED_STATE_RINGING, State());

    // answered: the notice with state 0, talk audio towards the caller
    Send(BECALLED_MSG_ACK);
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark));
    EXPECT_EQ((Bytes{'0', 0, 6, ZAF_STATE_ANSWERED, 0, 1, 0, 0, 0, 0}), notice.payload);
    EXPECT_EQ(BECALLED_STATE_ACK, State());
    EXPECT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
    AUDIO_DATA_t talk;
    GetAudioType(&talk);
    EXPECT_EQ(PeerIp(), talk.target_ip_address);

    // the caller hangs up: the call server hears 7, its CANCEL ends the call with 0x1085
    const size_t from2 = SimMark(), mark2 = peer->Mark();
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_STATE_1005, {'0', 0, 6, ZAF_STATE_ENDED, 0, 1}));
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_SourceCancel, 5000, nullptr, from2));
    Send(BECALLED_MSG_CANCEL);
    PeerPacket rep;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, &rep, mark2));
    EXPECT_EQ(1, rep.payload.at(1));
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
}

TEST_F(BeCalledCall, BusHangUpInRingingOrTalkSendsTheEndNotice)
{
    for (bool answered : {false, true}) {
        if (answered)
            Answered();
        else
            Ring();
        const size_t mark = peer->Mark();
        Send(BECALLED_MSG_BYE);
        PeerPacket notice;
        ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark)) << answered;
        EXPECT_EQ(ZAF_STATE_ENDED, notice.payload.at(3)) << answered;
        EXPECT_EQ(BECALLED_STATE_BYE, State()) << answered;
        EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status()) << answered;
        EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState()) << answered;
        // the caller's acknowledgement ends BYE through the call server's ACK
        Send(BECALLED_MSG_ACK);
        EXPECT_EQ(BECALLED_STATE_WAITING, State()) << answered;
    }
}

TEST_F(BeCalledCall, ACancelWhileRingingIsAcknowledged)
{
    Ring();
    const size_t mark = peer->Mark();
    Send(BECALLED_MSG_CANCEL);
    PeerPacket rep;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, &rep, mark));
    EXPECT_EQ((Bytes{'0', 1, 0, 0, 0, 0, 0, 0, 0, 0}), rep.payload);
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
}

TEST_F(BeCalledCall, ASilentCallerEndsTheCallWith15AtTheSecondMissedCheck)
{
    Ring();
    // the caller holds the call: its record's target is this unit's device
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, {}, Global_Addr_Stru{kPeerGw, int32_t(UnitIp()), 0, 1}));
    size_t mark = peer->Mark();
    BeCalledTicks(2);  // CHECKLINK at tick 2 is ignored
    EXPECT_EQ(BECALLED_STATE_RINGING, State());
    EXPECT_TRUE(PeerGot(ZAF_CMD_LINK_1001, mark).empty());
    BeCalledTicks(2);  // tick 4 (5 s): the first real check, answered
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(BECALLED_STATE_RINGING, State());

    peer->ClearAnswers();
    const size_t from = SimMark();
    mark = peer->Mark();
    BeCalledTicks(2);
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(BECALLED_STATE_RINGING, State());  // one miss is tolerated
    BeCalledTicks(2);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpBeCalledQuit, 20000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_BECALLED, CallServer_Msg_IpBeCalledQuit, {}), q.bytes);
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    EXPECT_TRUE(PeerGot(ZAF_CMD_STATE_1005, mark).empty());  // no notice to a lost caller
}

TEST_F(BeCalledCall, ACallerThatMovedOnEndsTheCallAtTheCheck)
{
    Answered();
    // the peer answers, but its call now targets another device
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, {}, Global_Addr_Stru{kPeerGw, int32_t(UnitIp()), 0, 9}));
    const size_t from = SimMark();
    BeCalledTicks(4);
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpBeCalledQuit, 10000, nullptr, from));
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
}

TEST_F(BeCalledCall, UnlockPressesWithinThreeSecondsAreAnsweredButForwardedOnce)
{
    Answered();
    struct Case {
        long long at;    // the wall clock, seconds
        uint8_t msg;
        int forwarded;   // the lock number sent to the caller, -1: none
    };
    const Case cases[] = {
        {1000000, BECALLED_MSG_UNLOCK1, 0},
        {1000002, BECALLED_MSG_UNLOCK1, -1},  // 2 s after the first
        {1000002, BECALLED_MSG_UNLOCK2, 1},   // the other lock keeps its own time
        {1000003, BECALLED_MSG_UNLOCK1, -1},  // 3 s: still within
        {1000004, BECALLED_MSG_UNLOCK1, 0},
        {1000005, BECALLED_MSG_UNLOCK2, -1},
        {1000001, BECALLED_MSG_UNLOCK1, -1},  // the clock stepped back 3 s
        {999990, BECALLED_MSG_UNLOCK1, 0},    // and further back
    };
    for (const Case& c : cases) {
        g_now = c.at;
        const size_t mark = peer->Mark(), from = SimMark();
        Send(c.msg);
        Received ans;
        ASSERT_TRUE(WaitCallServer(uint8_t(c.msg | VDP_REPLY_BIT), 5000, &ans, from)) << c.at;
        EXPECT_EQ(CALL_RSP_ACCEPTED, ans.bytes.at(25)) << c.at;
        EXPECT_EQ(BECALLED_STATE_ACK, State()) << c.at;  // every message before it is served
        auto got = PeerGot(ZAF_CMD_UNLOCK_E003, mark);
        if (c.forwarded < 0) {
            EXPECT_TRUE(got.empty()) << c.at;
            continue;
        }
        ASSERT_TRUE(PeerWait(ZAF_CMD_UNLOCK_E003, 5000, nullptr, mark)) << c.at;
        got = PeerGot(ZAF_CMD_UNLOCK_E003, mark);
        ASSERT_EQ(1u, got.size()) << c.at;
        EXPECT_EQ(c.forwarded, got[0].payload.at(3)) << c.at;
    }
}

TEST_F(BeCalledCall, TheSerialSumByteIsNoErrorCode)
{
    Ring();
    // an ERROR that names one extra byte and carries none: the byte after it on the line is
    // the frame's sum, made here to read as 2 (the bus caller left)
    uint8_t b[CALLER_STRUCT_LEN];
    CALLER_STRUCT m = CallMsg(BECALLED_MSG_ERROR, s, t, 0, 1);
    m.msg_head = {MSG_ID_IP_BECALLED, CALL_SERVER_OBJECT_ID, BECALLED_MSG_ERROR, 0};
    CallMsg_Pack(m, b, sizeof b);
    Bytes msg(b, b + CALL_MSG_FIXED_LEN);
    msg[20] = 0;
    msg[20] = uint8_t(2 - UartCheckSum(msg.data(), int(msg.size())));
    ASSERT_EQ(2, UartCheckSum(msg.data(), int(msg.size())));
    const size_t from = SimMark();
    ASSERT_TRUE(sim->Send(msg));
    Received ans;
    ASSERT_TRUE(WaitCallServer(BECALLED_MSG_ERROR | VDP_REPLY_BIT, 5000, &ans, from));
    EXPECT_EQ(BECALLED_STATE_RINGING, State());  // error code 0: nothing ends
}

TEST_F(BeCalledCall, ForceCloseAnswersInEveryStateAndEndsTheCall)
{
    const size_t from = SimMark();
    Send(BECALLED_MSG_FORCECLOSE);
    Received ans;
    ASSERT_TRUE(WaitCallServer(BECALLED_MSG_FORCECLOSE | VDP_REPLY_BIT, 5000, &ans, from));
    EXPECT_EQ(CALL_RSP_ACCEPTED, ans.bytes.at(25));
    EXPECT_EQ(BECALLED_STATE_WAITING, State());

    Answered();
    const size_t mark = peer->Mark(), from2 = SimMark();
    Send(BECALLED_MSG_FORCECLOSE);
    ASSERT_TRUE(WaitCallServer(BECALLED_MSG_FORCECLOSE | VDP_REPLY_BIT, 5000, nullptr, from2));
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    EXPECT_TRUE(PeerGot(ZAF_CMD_STATE_1005, mark).empty());
}

TEST_F(BeCalledCall, TimeoverEndsAForgottenCallWithANotice)
{
    Ring();
    // the caller holds the call at every check
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, {}, Global_Addr_Stru{kPeerGw, int32_t(UnitIp()), 0, 1}));
    const size_t mark = peer->Mark(), from = SimMark();
    // two ticks at a time, each check answered before the next (a full queue loses checks)
    for (int n = 2; n < BECALLED_LIMIT_RINGING; n += 2) {
        BeCalledTicks(2);
        const int want = n >= 4 ? n / 2 - 1 : 0;
        ASSERT_TRUE(WaitUntil([&] { return int(PeerGot(ZAF_CMD_LINK_1001, mark).size()) >= want; }, 10000)) << n;
    }
    EXPECT_EQ(BECALLED_STATE_RINGING, State());
    BeCalledTicks(2);
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpBeCalledQuit, 60000, nullptr, from));
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, nullptr, mark));
    EXPECT_EQ(ZAF_STATE_ENDED, PeerGot(ZAF_CMD_STATE_1005, mark).back().payload.at(3));
}

TEST_F(BeCalledCall, ADoorStationsCallShowsItsCameraWhileItRingsAndEndsItWithTheCall)
{
    const auto link_req = [](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == MON_CMD_LINK_REQ; };
    {
        SCOPED_TRACE("device 0-6 is no door station: nothing opened");
        Ring();
        EXPECT_EQ(0, peer->Count(link_req));
        EXPECT_EQ(MONITOR_IDLE, Get_Monitor_State());
        Send(BECALLED_MSG_CANCEL);
        EXPECT_EQ(BECALLED_STATE_WAITING, State());
    }
    // door station 10-1 (logic address 321) shows resource 2; the peer refuses the link
    peer->SetAnswer(MON_CMD_LINK_REQ, {'4', 2, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    Ring(nullptr, 10, 1);
    PeerPacket req;
    ASSERT_TRUE(peer->WaitFor(link_req, 5000, &req));
    EXPECT_EQ((Bytes{'4', 2, 32, 0, 150, 0, 0, 0}), req.payload);
    // refused: the still picture stands in for the camera
    EXPECT_EQ(MONITOR_REMOTE, Get_Monitor_State());
    EXPECT_EQ(MON_APPLY_SIP_VIDEO, one_monitor.apply_type.load());
    EXPECT_EQ(ip_video_file_play, api_get_video_c_type());
    // a second INVITE while ringing asks again
    Send(BECALLED_MSG_INVITE);
    ASSERT_EQ(BECALLED_STATE_RINGING, State());
    EXPECT_TRUE(peer->WaitCount(link_req, 2, 5000));
    EXPECT_EQ(MONITOR_REMOTE, Get_Monitor_State());
    Send(BECALLED_MSG_CANCEL);
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(MONITOR_IDLE, Get_Monitor_State());
    EXPECT_EQ(VIDEO_CS_IDLE, api_get_video_cs_service_state());
}

TEST_F(BeCalledCall, AGrantedDoorLinkIsDesubscribedAtTheHangUp)
{
    lan->RunIn(0, [] { ip_video_control_init(); });
    // the peer grants resource 2 and serves it: its camera side answers on 28001
    PeerStation camera(PeerStationConfig{.listen_port = VD_SERVER_PORT, .send_port = VD_CLIENT_PORT});
    int rc = -1;
    lan->RunIn(1, [&] { rc = camera.Start(); });
    ASSERT_EQ(0, rc);
    const Bytes subscribed = {1, 0, 0, 0, 150, 0, 0, 0, 0x66, 0x6D, 0, 0, 224, 0, 2, 1};  // enabled, 150 s, 28006
    camera.SetAnswer(SUBSCRIBE_REQ, subscribed);
    camera.SetAnswer(DESUBSCRIBE_REQ, {1, 0, 0, 0});
    peer->SetAnswer(MON_CMD_LINK_REQ, {'4', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
    const auto data = [](uint16_t cmd) {
        return [cmd](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == cmd; };
    };
    Ring(nullptr, 10, 1);
    PeerPacket sub;
    ASSERT_TRUE(camera.WaitFor(data(SUBSCRIBE_REQ), 10000, &sub));
    EXPECT_EQ((Bytes{0, 0, 0, 0, 150, 0, 0, 0, 2, 0, 0, 0}), sub.payload);
    ASSERT_TRUE(WaitUntil([] { return DoorVideoOpened(ip_video_multicast); }, 10000));
    EXPECT_EQ(MONITOR_REMOTE, Get_Monitor_State());
    EXPECT_EQ(PeerIp(), Get_Monitor_TargetIp());
    EXPECT_EQ(2, Get_Monitor_DevId());
    Send(BECALLED_MSG_ACK);
    ASSERT_EQ(BECALLED_STATE_ACK, State());
    EXPECT_EQ(0, camera.Count(data(DESUBSCRIBE_REQ)));
    // the room hangs up: the unit gives the peer's camera back
    Send(BECALLED_MSG_BYE);
    EXPECT_EQ(BECALLED_STATE_BYE, State());
    EXPECT_TRUE(camera.WaitFor(data(DESUBSCRIBE_REQ), 10000));
    EXPECT_EQ(MONITOR_IDLE, Get_Monitor_State());
    EXPECT_EQ(0, Get_Monitor_TargetIp());
    EXPECT_EQ(VIDEO_CS_IDLE, api_get_video_cs_service_state());
    camera.Stop();
    VideoMulticastClient_ResetForTest();
    VideoProcess_ResetForTest();  // the display the grant started, joined
}

TEST_F(BeCalledCall, AnUnansweredDoorLinkShowsTheStillPictureAndTheAnswerThatCameMeanwhileIsHandledNext)
{
    const JudgedJpeg inner = Judge_DecodeJpegFile(root.Path(VIDEO_INNER_PLAY_JPG));
    const JudgedJpeg bg = Judge_DecodeJpegFile(root.Path("/mnt/nand1-2/res/background.jpg"));
    ASSERT_TRUE(inner.ok && bg.ok);
    const auto link_req = [](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == MON_CMD_LINK_REQ; };
    // the peer acknowledges the link request and never answers it
    Invite(nullptr, 10, 1);
    ASSERT_TRUE(peer->WaitFor(link_req, 10000));
    // the room answers while task 113 still waits on the link
    const size_t from = SimMark();
    Send(BECALLED_MSG_ACK);
    // the link gives up: the still picture stands in for the door camera
    ASSERT_TRUE(WaitUntil([] { return DoorVideoOpened(ip_video_file_play); }, 20000));
    EXPECT_EQ(MONITOR_REMOTE, Get_Monitor_State());
    EXPECT_EQ(MON_APPLY_SIP_VIDEO, one_monitor.apply_type.load());
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::vector<uint8_t> rgb;
            if (!ScreenPng_Read(root.Path(PcFb_ScreenPath()), &rgb) || rgb.size() != inner.px.size()) return false;
            return Judge_Psnr(rgb.data(), inner.px.data(), rgb.size()) >
                   Judge_Psnr(rgb.data(), bg.px.data(), rgb.size()) + 3;
        },
        10000));
    // then the answer that waited in the queue: the call is talking
    ASSERT_TRUE(WaitCallServer(BECALLED_MSG_ACK | VDP_REPLY_BIT, 10000, nullptr, from));
    EXPECT_EQ(BECALLED_STATE_ACK, State());
    EXPECT_EQ(1, peer->Count(link_req));
    // the room hangs up: the call closes and with it the door video
    Send(BECALLED_MSG_BYE);
    EXPECT_EQ(BECALLED_STATE_BYE, State());
    EXPECT_EQ(MONITOR_IDLE, Get_Monitor_State());
    EXPECT_EQ(VIDEO_CS_IDLE, api_get_video_cs_service_state());
}

// The call server's ERROR by its code. 1 (the bus could not take the invite) comes also before
// any INVITE: the end notice names the message's devices and goes out whatever the state.
// 2 (the bus caller left) and 4 (the unit's link was cleared) end a call that runs, with a
// notice naming the call's own devices; 3 and unknown codes end nothing.
TEST_F(BeCalledCall, AnErrorEndsTheCallByItsCode)
{
    struct Case {
        const char* name;
        bool talking;     // the call answered first, else no INVITE at all
        uint8_t code;
        int notice_code;  // the source device the end notice names, -1: no notice
    };
    const Case cases[] = {
        {"invite_failed_before_ringing", false, BECALLED_ERROR_INVITEFAIL, 7},
        {"invite_failed_while_talking", true, BECALLED_ERROR_INVITEFAIL, 7},
        {"bus_caller_left", true, BECALLED_ERROR_YQCALLER_QUIT, 6},
        {"bus_caller_left_without_a_call", false, BECALLED_ERROR_YQCALLER_QUIT, -1},
        {"bus_callee_left", true, BECALLED_ERROR_YQBECALLED_QUIT, -1},
        {"link_cleared", true, BECALLED_ERROR_UINTLINK_CLEAR, 6},
        {"link_cleared_without_a_call", false, BECALLED_ERROR_UINTLINK_CLEAR, -1},
        {"unknown_code", true, 9, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.talking) {
            Answered();
        } else {
            // the peer's invite reached the call server, which answers with ERROR only
            uint16_t id = 0;
            const CALLSERVER_STRU start = PeerInvites(&id, 0, 7);
            s = start.s_addr;
            t = start.t_addr;
        }
        ASSERT_FALSE(HasFatalFailure());
        // the message names the calling device 0-7; a call that runs has 0-6
        const Global_Addr_Stru call_s = s;
        s.code = 7;
        const size_t mark = peer->Mark(), from = SimMark();
        const CALLER_STRUCT m = CallMsg(BECALLED_MSG_ERROR, s, t, c.code, 1);
        ASSERT_TRUE(sim->SendCallMessage(MSG_ID_IP_BECALLED, m));
        s = call_s;
        Received ans;
        ASSERT_TRUE(WaitCallServer(BECALLED_MSG_ERROR | VDP_REPLY_BIT, 5000, &ans, from));
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_BECALLED, m, CALL_RSP_ACCEPTED), ans.bytes);
        const bool ends = c.talking && c.notice_code >= 0;
        EXPECT_EQ(c.talking && !ends ? BECALLED_STATE_ACK : BECALLED_STATE_WAITING, State());
        const std::vector<PeerPacket> notices = PeerGot(ZAF_CMD_STATE_1005, mark);
        if (c.notice_code < 0) {
            EXPECT_TRUE(notices.empty());
        } else {
            ASSERT_EQ(1u, notices.size());
            EXPECT_EQ((Bytes{'0', 0, uint8_t(c.notice_code), ZAF_STATE_ENDED, 0, 1, 0, 0, 0, 0}),
                      notices[0].payload);
        }
        if (c.talking && !ends) {
            EXPECT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
            Send(BECALLED_MSG_FORCECLOSE);
            EXPECT_EQ(BECALLED_STATE_WAITING, State());
        }
        EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
        EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    }
}

// TRANSFER while ringing asks the caller (0xE012 with the call server's extra bytes as they
// came) and answers the call server with what the caller said: 0 when it answered 0, 1 when
// it refused or did not answer. The ringing goes on, its count restarted. While talking a
// TRANSFER is ignored without an answer.
TEST_F(BeCalledCall, ATransferWhileRingingAsksTheCallerAndAnswersItsVerdict)
{
    struct Case {
        const char* name;
        Bytes verdict;  // the caller's 0xE092, empty: it never answers
        uint8_t result;
    };
    const Case cases[] = {
        {"done", {0}, CALL_RSP_ACCEPTED},
        {"refused", {1}, CALL_RSP_REFUSED},
        {"silent", {}, CALL_RSP_REFUSED},
    };
    const Bytes data = {0x21, 0x00, 0x07, 0xE5, 0x30};
    Ring();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer->ClearAnswers();
        if (!c.verdict.empty()) peer->SetAnswer(ZAF_CMD_TRSREQ_E012, c.verdict);
        BeCalledTicks(1);
        ASSERT_TRUE(WaitUntil([] { return BeCalled_Run.timer.load() == 1; }, 5000));
        const size_t mark = peer->Mark(), from = SimMark();
        const CALLER_STRUCT m = SendExt(BECALLED_MSG_TRANSFER, data);
        Received ans;
        ASSERT_TRUE(WaitCallServer(BECALLED_MSG_TRANSFER | VDP_REPLY_BIT, 15000, &ans, from));
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_BECALLED, m, c.result), ans.bytes);
        const std::vector<PeerPacket> asked = PeerGot(ZAF_CMD_TRSREQ_E012, mark);
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(data, asked[0].payload);
        EXPECT_EQ(BECALLED_STATE_RINGING, State());
        EXPECT_EQ(0, BeCalled_Run.timer.load());
    }
    peer->SetAnswer(ZAF_CMD_TRSREQ_E012, {0});
    Send(BECALLED_MSG_ACK);
    ASSERT_EQ(BECALLED_STATE_ACK, State());
    const size_t mark = peer->Mark(), from = SimMark();
    SendExt(BECALLED_MSG_TRANSFER, data);
    EXPECT_EQ(BECALLED_STATE_ACK, State());
    EXPECT_FALSE(WaitCallServer(BECALLED_MSG_TRANSFER | VDP_REPLY_BIT, 0, nullptr, from));
    EXPECT_TRUE(PeerGot(ZAF_CMD_TRSREQ_E012, mark).empty());
}

// The bus device hung up and the caller never acknowledges the end: BYE gives up at its fifth
// tick (6.25 s) with a second end notice and 15 to the call server.
TEST_F(BeCalledCall, AHangUpTheCallerNeverAcknowledgesEndsAtTheFifthTick)
{
    Answered();
    const size_t mark = peer->Mark();
    Send(BECALLED_MSG_BYE);
    ASSERT_EQ(BECALLED_STATE_BYE, State());
    ASSERT_EQ(1u, PeerGot(ZAF_CMD_STATE_1005, mark).size());
    const size_t from = SimMark();
    BeCalledTicks(BECALLED_LIMIT_BYE - 1);
    EXPECT_EQ(BECALLED_STATE_BYE, State());
    for (const Received& r : ToCallServer(from)) EXPECT_NE(CallServer_Msg_IpBeCalledQuit, r.head.msg_type);
    EXPECT_TRUE(PeerGot(ZAF_CMD_LINK_1001, mark).empty());  // no link checks in BYE
    BeCalledTicks(1);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpBeCalledQuit, 10000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_BECALLED, CallServer_Msg_IpBeCalledQuit, {}), q.bytes);
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    const std::vector<PeerPacket> notices = PeerGot(ZAF_CMD_STATE_1005, mark);
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ((Bytes{'0', 0, 6, ZAF_STATE_ENDED, 0, 1, 0, 0, 0, 0}), notices[1].payload);
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
}

// The caller asks for a redial (0xE011): the call server hears 24.
TEST_F(BeCalledCall, ARedialRequestFromTheCallerReachesTheCallServer)
{
    Ring();
    const size_t from = SimMark();
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_REDAIL_E011, {'0', 0, 6, 0, 0, 1, 0, 0, 0, 0}));
    Received r;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_SourceRedialReq, 5000, &r, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_SURVEY, CallServer_Msg_SourceRedialReq, {}), r.bytes);
    EXPECT_EQ(BECALLED_STATE_RINGING, State());
}

// the test program's be-called task: the same machine, its call commands 6 bytes long
class TarviskBeCalledCall : public BeCalledCall {
protected:
    TarviskBeCalledCall() { program = ProgramKind::Tarvisk; }
};

TEST_F(TarviskBeCalledCall, RingingDropsTransferAndRelaysEveryUnlockAtOnce)
{
    Ring();
    BeCalledTicks(1);  // a count that a transfer transition would set back to 0
    ASSERT_EQ(1, BeCalled_Run.timer.load());
    struct Row {
        const char* name;
        uint8_t msg;
        long long at;   // the wall clock, seconds
        bool answered;  // the call server hears an answer
        int lock;       // the lock number relayed to the caller, -1: nothing sent
        int ext_len = 0;
    };
    const Row rows[] = {
        {"transfer: no transition, nothing sent", BECALLED_MSG_TRANSFER, 1000000, false, -1},
        {"unlock 1", BECALLED_MSG_UNLOCK1, 1000000, true, 0},
        {"unlock 1 again 1 s later: relayed too", BECALLED_MSG_UNLOCK1, 1000001, true, 0},
        {"unlock 1 in the same second", BECALLED_MSG_UNLOCK1, 1000001, true, 0},
        {"unlock 2", BECALLED_MSG_UNLOCK2, 1000002, true, 1},
        {"unlock 2 again 2 s later", BECALLED_MSG_UNLOCK2, 1000004, true, 1},
        {"transfer with its data", BECALLED_MSG_TRANSFER, 1000004, false, -1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        g_now = r.at;
        const size_t mark = peer->Mark(), from = SimMark();
        Send(r.msg, 0x21, r.ext_len);
        EXPECT_EQ(BECALLED_STATE_RINGING, State());  // every message before it is served
        Received ans;
        const bool got_answer = WaitCallServer(uint8_t(r.msg | VDP_REPLY_BIT), 0, &ans, from);
        EXPECT_EQ(r.answered, got_answer);
        if (got_answer) {
            EXPECT_EQ(CALL_RSP_ACCEPTED, ans.bytes.at(25));
        }
        if (r.lock >= 0) {
            ASSERT_TRUE(PeerWait(ZAF_CMD_UNLOCK_E003, 5000, nullptr, mark));
        }
        const std::vector<PeerPacket> unlocks = PeerGot(ZAF_CMD_UNLOCK_E003, mark);
        if (r.lock < 0) {
            EXPECT_TRUE(unlocks.empty());
        } else {
            ASSERT_EQ(1u, unlocks.size());
            EXPECT_EQ((Bytes{'0', 0, 0, uint8_t(r.lock), 0, 0}), unlocks[0].payload);
        }
        EXPECT_TRUE(PeerGot(ZAF_CMD_TRSREQ_E012, mark).empty());
        EXPECT_EQ(1, BeCalled_Run.timer.load());  // no transition restarted the count
    }
}

TEST_F(TarviskBeCalledCall, RingingOpensTheDoorVideoWithoutStoppingTalkAndWithoutAStillPicture)
{
    const auto link_req = [](const PeerPacket& p) { return p.framed && !p.IsAck() && p.cmd == MON_CMD_LINK_REQ; };
    // talk that runs when the call comes in (a watched door station's, say)
    lan->RunIn(0, [&] { API_talk_on_by_unicast(PeerIp(), MON_TALK_PORT, MON_TALK_PORT); });
    ASSERT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
    // door station 10-1 (logic address 321) is resource 1 here; the peer refuses the link
    peer->SetAnswer(MON_CMD_LINK_REQ, {'4', 1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const size_t mark = peer->Mark();
    Ring(nullptr, 10, 1);
    PeerPacket req;
    ASSERT_TRUE(peer->WaitFor(link_req, 5000, &req, mark));
    EXPECT_EQ((Bytes{'4', 1, 32, 0, 150, 0, 0, 0}), req.payload);
    PeerPacket inv_ack;
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_RSP_1083, 5000, &inv_ack, mark));
    EXPECT_EQ((Bytes{'0', 1, 0, 0, 0, 0}), inv_ack.payload);
    EXPECT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
    // refused: no still picture stands in
    EXPECT_EQ(MONITOR_IDLE, Get_Monitor_State());
    EXPECT_EQ(VIDEO_CS_IDLE, api_get_video_cs_service_state());
    // the call's end stops the talk
    Send(BECALLED_MSG_CANCEL);
    EXPECT_EQ(BECALLED_STATE_WAITING, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
}

}  // namespace
