// ctest: tsan
// The IP caller (task 112) placing calls to a peer station over real UDP, driven by the
// co-processor simulator's call server, on manual ticks.
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"

#include "app/obj_Call_Business/call_unit_fixture.h"

namespace {

using namespace call_fixture;

const Global_Addr_Stru kSource = {.gatewayid = 0, .ip = 0, .rt = 0, .code = 4};  // an indoor device

class IpCallerCall : public CallUnit {
protected:
    void SetUp() override
    {
        CallUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int rc = -1;
        lan->RunIn(0, [&] { rc = init_vdp_ipcaller_task(); });
        ASSERT_EQ(0, rc);
    }
    // the call server's INVITE: the target named by its gateway id only
    CALLER_STRUCT Invite(const Global_Addr_Stru& source = kSource, uint8_t t_code = 1)
    {
        CALLER_STRUCT m = CallMsg(CALLER_MSG_INVITE, source, PeerAddr(0, t_code, false));
        EXPECT_TRUE(sim->SendCallMessage(MSG_ID_IP_CALLER, m));
        return m;
    }
    // a call message of the call server about the call, as sent
    CALLER_STRUCT Send(uint8_t type, uint8_t ext0 = 0, int ext_len = 0)
    {
        const CALLER_STRUCT m = CallMsg(type, kSource, PeerAddr(0, 1, false), ext0, ext_len);
        EXPECT_TRUE(sim->SendCallMessage(MSG_ID_IP_CALLER, m));
        return m;
    }
    // waits until task 112 has served everything sent to it so far: a GETSTATE round trip
    uint8_t State()
    {
        const size_t from = SimMark();
        Send(CALLER_MSG_GETSTATE);
        Received r;
        EXPECT_TRUE(WaitCallServer(CALL_STATE_RSP_TYPE, 10000, &r, from));
        return r.bytes.size() >= 26 ? r.bytes[25] : 0xFF;
    }
    // a call whose invite went out to a peer that answers link queries with a free link
    void CallToInvite()
    {
        peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_Idle));
        const size_t mark = peer->Mark();
        Invite();
        ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, nullptr, mark));
        ASSERT_TRUE(WaitUntil([] { return Get_IPCallLink_Status() == CLink_AsCallServer; }, 5000));
        ASSERT_EQ(CALLER_STATE_INVITE, State());
    }
    // ... that rings at the far device
    void CallToRinging()
    {
        CallToInvite();
        if (HasFatalFailure()) return;
        const size_t from = SimMark();
        ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_RSP_1083, {'0', 1, 0, 0, 0, 0}));
        ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteOk, 5000, nullptr, from));
        Send(CALLER_MSG_RINGING);
        ASSERT_EQ(CALLER_STATE_RINGING, State());
    }
    // ... and was answered there
    void CallToAck()
    {
        CallToRinging();
        if (HasFatalFailure()) return;
        const size_t from = SimMark();
        ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_STATE_1005, {'0', 0, 0, ZAF_STATE_ANSWERED, 0, 1}));
        ASSERT_TRUE(WaitCallServer(CallServer_Msg_TargetOffhook, 5000, nullptr, from));
        Send(CALLER_MSG_ACK);
        ASSERT_EQ(CALLER_STATE_ACK, State());
    }
};

TEST_F(IpCallerCall, TheTargetsLinkAnswerDecidesTheInvite)
{
    // the target busy with a call of its own indoor device (rt 0): only the target is unlinked
    const Global_Addr_Stru busy_src = {.gatewayid = 0, .ip = PeerIp(), .rt = 0, .code = 5};
    const Global_Addr_Stru busy_tgt = {.gatewayid = kPeerGw, .ip = PeerIp(), .rt = 0, .code = 6};
    struct Case {
        const char* name;
        Bytes answer;    // empty: the peer does not answer the link query
        uint8_t src_rt;  // the bus caller's group
        int fail;        // the InviteFail code, 0: the invite goes out
    };
    const Case cases[] = {
        {"no_device", LinkRecord(0x85), 0, IPCALLER_FAIL_NO_YQ_DEVICE},
        {"busy_unlinked_for_rt10", LinkRecord(CLink_AsCallServer, busy_src, busy_tgt), IPCALLER_UNLINK_SOURCE_RT, 0},
        {"busy_for_rt0", LinkRecord(CLink_AsCallServer, busy_src, busy_tgt), 0, IPCALLER_FAIL_BUSY},
        {"busy_local_call", LinkRecord(CLink_HaveLocalCall), IPCALLER_UNLINK_SOURCE_RT, IPCALLER_FAIL_BUSY_LOCAL},
        {"no_answer", {}, 0, IPCALLER_FAIL_NO_LINK_ACK},
    };
    peer->SetAnswer(ZAF_CMD_UNLINK_1002, {0, 1});
    for (const Case& c : cases) {
        peer->ClearAnswers();
        peer->SetAnswer(ZAF_CMD_UNLINK_1002, {0, 1});
        if (!c.answer.empty()) peer->SetAnswer(ZAF_CMD_LINK_1001, c.answer);
        const size_t from = SimMark(), mark = peer->Mark();
        const CALLER_STRUCT m = Invite({.gatewayid = 0, .ip = 0, .rt = c.src_rt, .code = 4});
        Received ans;
        ASSERT_TRUE(WaitCallServer(CALLER_MSG_INVITE | VDP_REPLY_BIT, 15000, &ans, from)) << c.name;
        // the call server learns the address the unit completed from the gateway table
        CALLER_STRUCT completed = m;
        completed.t_addr.ip = PeerIp();
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_CALLER, completed, CALL_RSP_ACCEPTED), ans.bytes) << c.name;
        if (c.fail) {
            Received f;
            ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteFail, 5000, &f, from)) << c.name;
            EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_InviteFail, {uint8_t(c.fail)}), f.bytes)
                << c.name;
            EXPECT_EQ(CALLER_STATE_WAITING, State()) << c.name;
            EXPECT_TRUE(PeerGot(ZAF_CMD_INVITE_1003, mark).empty()) << c.name;
            EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status()) << c.name;
            continue;
        }
        PeerPacket inv;
        ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, &inv, mark)) << c.name;
        EXPECT_EQ(1u, PeerGot(ZAF_CMD_UNLINK_1002, mark).size()) << c.name;
        EXPECT_EQ((Bytes{'0', c.src_rt, 4, 0, 0, 1, kUnitGw, 0, kPeerGw, 0}), inv.payload) << c.name;
        EXPECT_EQ(CALLER_STATE_INVITE, State()) << c.name;
        for (const Received& r : ToCallServer(from)) EXPECT_NE(CallServer_Msg_InviteFail, r.head.msg_type) << c.name;
        // the link records the call: this unit's device as source, the peer's as target
        const IP_Call_Link_Run_Stru link = Get_IPCallLink_Run();
        EXPECT_EQ(CLink_AsCallServer, link.Status);
        EXPECT_TRUE(GlobalAddr_Equal(PeerAddr(0, 1), link.Caller_Data.Call_Target));
        EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{0, int32_t(UnitIp()), c.src_rt, 4}, link.BeCalled_Data.Call_Source));
        EXPECT_EQ(ZAF_ROLE_CALLER, Get_ZafUnicastCmdAnalyze_State());
        EXPECT_TRUE(GlobalAddr_Equal(PeerAddr(0, 1), Get_IpCaller_TargetAddr()));
        Send(CALLER_MSG_FORCECLOSE);
        EXPECT_EQ(CALLER_STATE_WAITING, State());
        EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    }
}

TEST_F(IpCallerCall, AnInviteNeverAcknowledgedFailsWith108ThenTimesOutWith109)
{
    const size_t from = SimMark(), mark = peer->Mark();
    Invite();
    AnswerLinkByHand(mark, 2);  // the invite and its resend
    Received f;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteFail, 15000, &f, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_InviteFail, {IPCALLER_FAIL_NOT_SENT}), f.bytes);
    // sent, and resent once by the transport
    EXPECT_TRUE(WaitUntil([&] { return PeerGot(ZAF_CMD_INVITE_1003, mark).size() == 2; }, 5000));
    EXPECT_EQ(CALLER_STATE_INVITE, State());

    // eight seconds after the INVITE: 109 and the end notice to the target
    const size_t from2 = SimMark(), mark2 = peer->Mark();
    Seconds(7);
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    Seconds(1);
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteFail, 10000, &f, from2));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_InviteFail, {IPCALLER_FAIL_TIMEOUT}), f.bytes);
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark2));
    EXPECT_EQ((Bytes{'0', 0, 4, ZAF_STATE_ENDED, 0, 1, 0, 0, 0, 0}), notice.payload);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
}

// A target that rings at once: its invite acknowledgement arrives while the invite's own
// transport acknowledgement is still awaited, and is taken (the unit is the caller already).
TEST_F(IpCallerCall, AnInviteAcknowledgementThatComesBeforeTheSendReturnsIsTaken)
{
    const size_t from = SimMark(), mark = peer->Mark();
    Invite();
    AnswerLinkByHand(mark, -1);  // the invite waits for its acknowledgement until the peer gives it
    PeerPacket invite;
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, &invite, mark));
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_RSP_1083, {'0', 1, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitCallServer(CallServer_Msg_InviteOk, 5000, nullptr, from));
    EXPECT_NE(CLink_AsCallServer, Get_IPCallLink_Status()) << "the invite's send had returned";
    peer->SetAutoAck(true);
    ASSERT_EQ(0, peer->SendAck(UnitIp(), invite.id));
    EXPECT_TRUE(WaitUntil([] { return Get_IPCallLink_Status() == CLink_AsCallServer; }, 5000));
    EXPECT_EQ(CALLER_STATE_INVITE, State());
}

TEST_F(IpCallerCall, AnsweredCallTalksAndEndsWhenThePeerGoesSilent)
{
    CallToAck();
    PeerPacket ack;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, &ack));
    EXPECT_EQ(1, ack.payload.at(1));
    EXPECT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
    AUDIO_DATA_t talk;
    GetAudioType(&talk);
    EXPECT_EQ(PeerIp(), talk.target_ip_address);

    // the peer holds the call: its record names this unit's device as its source
    const Global_Addr_Stru ours = {.gatewayid = kUnitGw, .ip = int32_t(UnitIp()), .rt = 0, .code = 4};
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, ours));
    size_t mark = peer->Mark();
    Seconds(2);  // tick 2: too early for a check
    EXPECT_EQ(CALLER_STATE_ACK, State());
    EXPECT_TRUE(PeerGot(ZAF_CMD_LINK_1001, mark).empty());
    Seconds(2);  // tick 4: the first check, answered
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(CALLER_STATE_ACK, State());
    EXPECT_EQ((Bytes{'0', 0, 0, 0, 0, 0, 0, 0, 0, 0}), PeerGot(ZAF_CMD_LINK_1001, mark).at(0).payload);

    // silent from now on: the first miss is tolerated, the second ends the call with 13
    peer->ClearAnswers();
    const size_t from = SimMark();
    mark = peer->Mark();
    Seconds(2);
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(CALLER_STATE_ACK, State());  // served after the first miss
    for (const Received& r : ToCallServer(from)) EXPECT_NE(CallServer_Msg_IpCallerQuit, r.head.msg_type);
    Seconds(2);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpCallerQuit, 20000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_IpCallerQuit, {}), q.bytes);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    EXPECT_TRUE(PeerGot(ZAF_CMD_STATE_1005, mark).empty());  // no notice to a lost target
}

TEST_F(IpCallerCall, RingingThatRunsOutOfTimeQuitsTheCallInsteadOfFailingTheInvite)
{
    CallToAck();
    Send(CALLER_MSG_RINGING);  // back to RINGING with a fresh count
    ASSERT_EQ(CALLER_STATE_RINGING, State());
    const Global_Addr_Stru ours = {.gatewayid = kUnitGw, .ip = int32_t(UnitIp()), .rt = 0, .code = 4};
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, ours));
    const size_t mark = peer->Mark(), from = SimMark();
    // two seconds at a time, each check answered before the next (a full queue loses checks)
    for (int n = 2; n < IPCALLER_LIMIT_RINGING; n += 2) {
        Seconds(2);
        const int want = n >= 4 ? n / 2 - 1 : 0;
        ASSERT_TRUE(WaitUntil([&] { return int(PeerGot(ZAF_CMD_LINK_1001, mark).size()) >= want; }, 10000)) << n;
    }
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    Seconds(2);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpCallerQuit, 10000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_IpCallerQuit, {}), q.bytes);
    for (const Received& r : ToCallServer(from)) EXPECT_NE(CallServer_Msg_InviteFail, r.head.msg_type);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark));
    EXPECT_EQ(ZAF_STATE_ENDED, notice.payload.at(3));
}

TEST_F(IpCallerCall, BusHangUpNotifiesTheTargetAndItsAcknowledgementEndsTheCall)
{
    CallToAck();
    const size_t mark = peer->Mark();
    Send(CALLER_MSG_CANCEL);
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark));
    EXPECT_EQ(ZAF_STATE_ENDED, notice.payload.at(3));
    EXPECT_EQ(CALLER_STATE_BYE, State());
    EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    // the far side's acknowledgement reaches the call server, which ends the call with BYE
    const size_t from = SimMark();
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_STATE_REP_1085, {'0', 1, 0, 0, 0, 0}));
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpStateNoticeAckOk, 5000, nullptr, from));
    Send(CALLER_MSG_BYE);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, nullptr, mark));
}

TEST_F(IpCallerCall, GetStateIsAnsweredInEveryStateWithTheStateNumber)
{
    const size_t from = SimMark();
    Send(CALLER_MSG_GETSTATE);
    Received r;
    ASSERT_TRUE(WaitCallServer(CALL_STATE_RSP_TYPE, 5000, &r, from));
    Bytes want = {CALL_SERVER_OBJECT_ID, MSG_ID_IP_CALLER, CALL_STATE_RSP_TYPE, 0};
    want.resize(21, 0);
    want.insert(want.end(), {1, 0, 0, 0, CALLER_STATE_WAITING});
    EXPECT_EQ(want, r.bytes);
    EXPECT_EQ(0, Get_IpCaller_State());
}

// The call server's ERROR by its code: the invite failed (1), the bus callee left (3) and the
// unit's link was cleared (4) end the call with the end notice to the target; the bus caller
// leaving (2) and unknown codes leave the call to the call server's next message.
TEST_F(IpCallerCall, AnErrorEndsTheCallByItsCode)
{
    struct Case {
        const char* name;
        uint8_t code;
        bool ends;
    };
    const Case cases[] = {
        {"invite_failed", CALLER_ERROR_INVITEFAIL, true},
        {"bus_caller_left", CALLER_ERROR_YQCALLER_QUIT, false},
        {"bus_callee_left", CALLER_ERROR_YQBECALLED_QUIT, true},
        {"link_cleared", CALLER_ERROR_UINTLINK_CLEAR, true},
        {"unknown_code", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallToAck();
        ASSERT_FALSE(HasFatalFailure());
        const size_t mark = peer->Mark(), from = SimMark();
        const CALLER_STRUCT m = Send(CALLER_MSG_ERROR, c.code, 1);
        Received ans;
        ASSERT_TRUE(WaitCallServer(CALLER_MSG_ERROR | VDP_REPLY_BIT, 5000, &ans, from));
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_CALLER, m, CALL_RSP_ACCEPTED), ans.bytes);
        // the notice is sent and acknowledged before task 112 serves the next message
        EXPECT_EQ(c.ends ? CALLER_STATE_WAITING : CALLER_STATE_ACK, State());
        const std::vector<PeerPacket> notices = PeerGot(ZAF_CMD_STATE_1005, mark);
        if (!c.ends) {
            EXPECT_TRUE(notices.empty());
            EXPECT_EQ(AUDIO_CONTROL_TALK, API_GetAudioState());
            EXPECT_EQ(CLink_AsCallServer, Get_IPCallLink_Status());
            Send(CALLER_MSG_FORCECLOSE);
            EXPECT_EQ(CALLER_STATE_WAITING, State());
            continue;
        }
        ASSERT_EQ(1u, notices.size());
        EXPECT_EQ((Bytes{'0', 0, 4, ZAF_STATE_ENDED, 0, 1, 0, 0, 0, 0}), notices[0].payload);
        EXPECT_EQ(AUDIO_CONTROL_IDLE, API_GetAudioState());
        EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    }
    // without a call an error is answered and tells the target nothing
    const size_t mark = peer->Mark(), from = SimMark();
    Send(CALLER_MSG_ERROR, CALLER_ERROR_INVITEFAIL, 1);
    ASSERT_TRUE(WaitCallServer(CALLER_MSG_ERROR | VDP_REPLY_BIT, 5000, nullptr, from));
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_TRUE(PeerGot(ZAF_CMD_STATE_1005, mark).empty());
}

// The target asks for a transfer (0xE012): the call server hears it (25, IP call type 2, the
// payload as it came), and its decision goes back to the target as 0xE092 with the request's
// id. A transfer done (0) ends this unit's part of the call; a refusal leaves it ringing.
TEST_F(IpCallerCall, ATransferTheTargetAsksForIsAnsweredWithTheCallServersDecision)
{
    struct Case {
        const char* name;
        uint8_t result;
        uint8_t state_after;
        uint8_t link_after;
    };
    const Case cases[] = {
        {"done", 0, CALLER_STATE_WAITING, CLink_Idle},
        {"refused", 1, CALLER_STATE_RINGING, CLink_AsCallServer},
    };
    const Bytes asked = {'0', 1, 7, 0x44, 0, 2};  // the far call server's own bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallToRinging();
        ASSERT_FALSE(HasFatalFailure());
        size_t mark = peer->Mark(), from = SimMark();
        uint16_t id = 0;
        ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_TRSREQ_E012, asked, 2000, &id));
        Received req;
        ASSERT_TRUE(WaitCallServer(CallServer_Msg_TransferReq, 5000, &req, from));
        Bytes want = CallServerBytes(MSG_ID_SURVEY, CallServer_Msg_TransferReq, asked);
        want[5] = IpCallType_Sip;
        EXPECT_EQ(want, req.bytes);
        // the answer waits for the call server's decision
        EXPECT_TRUE(PeerGot(ZAF_CMD_TRSRSP_E092, mark).empty());

        mark = peer->Mark();
        from = SimMark();
        const CALLER_STRUCT m = Send(CALLER_MSG_TRANSFER, c.result, 1);
        Received ans;
        ASSERT_TRUE(WaitCallServer(CALLER_MSG_TRANSFER | VDP_REPLY_BIT, 5000, &ans, from));
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_CALLER, m, CALL_RSP_ACCEPTED), ans.bytes);
        PeerPacket rsp;
        ASSERT_TRUE(PeerWait(ZAF_CMD_TRSRSP_E092, 5000, &rsp, mark));
        EXPECT_EQ(id, rsp.id);
        EXPECT_EQ((Bytes{c.result}), rsp.payload);
        EXPECT_EQ(c.state_after, State());
        EXPECT_EQ(c.link_after, Get_IPCallLink_Status());
        if (c.state_after != CALLER_STATE_WAITING) {
            Send(CALLER_MSG_FORCECLOSE);
            EXPECT_EQ(CALLER_STATE_WAITING, State());
        }
    }
}

// REDIAL asks the target station to have its bus device call again (0xE011 with both devices),
// while the far device rings and while it talks; before it rings there is nothing to ask.
TEST_F(IpCallerCall, RedialIsRelayedToTheTargetOnceItRings)
{
    const auto redial = [&](uint8_t state, bool relayed) {
        const size_t mark = peer->Mark(), from = SimMark();
        const CALLER_STRUCT m = Send(CALLER_MSG_REDIAL);
        EXPECT_EQ(state, State());  // served, state unchanged
        Received ans;
        EXPECT_EQ(relayed, WaitCallServer(CALLER_MSG_REDIAL | VDP_REPLY_BIT, 0, &ans, from));
        const std::vector<PeerPacket> got = PeerGot(ZAF_CMD_REDAIL_E011, mark);
        if (!relayed) {
            EXPECT_TRUE(got.empty());
            return;
        }
        EXPECT_EQ(AnswerBytes(MSG_ID_IP_CALLER, m, CALL_RSP_ACCEPTED), ans.bytes);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ((Bytes{'0', 0, 4, 0, 0, 1, 0, 0, 0, 0}), got[0].payload);
    };
    CallToInvite();
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("invite");
        redial(CALLER_STATE_INVITE, false);
    }
    const size_t from = SimMark();
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_RSP_1083, {'0', 1, 0, 0, 0, 0}));
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteOk, 5000, nullptr, from));
    Send(CALLER_MSG_RINGING);
    {
        SCOPED_TRACE("ringing");
        redial(CALLER_STATE_RINGING, true);
    }
    Send(CALLER_MSG_ACK);
    {
        SCOPED_TRACE("talking");
        redial(CALLER_STATE_ACK, true);
    }
}

}  // namespace
