// ctest: tsan
// The test program's single-instance caller (task 112) placing calls to a peer station over
// real UDP, driven by the co-processor simulator's call server, on manual soft-timer ticks.
#include "app/obj_Call_Business/task_Caller/task_Caller.h"

#include "app/obj_Call_Business/call_unit_fixture.h"

namespace {

using namespace call_fixture;

const Global_Addr_Stru kSource = {.gatewayid = 0, .ip = 0, .rt = 0, .code = 4};  // a room on the bus

class SingleCaller : public CallUnit {
protected:
    SingleCaller() { program = ProgramKind::Tarvisk; }
    void SetUp() override
    {
        CallUnit::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        int rc = -1;
        lan->RunIn(0, [&] { rc = init_vdp_caller_task(); });
        ASSERT_EQ(0, rc);
    }
    // a call message to task 112, the target named by its gateway id only
    CALLER_STRUCT Send(uint8_t type, uint8_t ext0 = 0, int ext_len = 0)
    {
        CALLER_STRUCT m = CallMsg(type, kSource, PeerAddr(0, 1, false), ext0, ext_len);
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
    // ticks of the caller's timer (50 soft-timer ticks, 1.25 s each)
    static void Ticks(int n) { OS_TimerManualTick(CALLER_TIMER_PERIOD * n); }
    // the business answer to m, with the target's address completed from the gateway table
    Bytes Answer(const CALLER_STRUCT& m, bool completed) const
    {
        CALLER_STRUCT c = m;
        if (completed) c.t_addr.ip = PeerIp();
        return AnswerBytes(MSG_ID_IP_CALLER, c, CALL_RSP_ACCEPTED);
    }
    bool Answered(const CALLER_STRUCT& m, size_t from, bool completed = false)
    {
        Received a;
        if (!WaitCallServer(uint8_t(m.msg_head.msg_type | VDP_REPLY_BIT), 10000, &a, from)) return false;
        EXPECT_EQ(Answer(m, completed), a.bytes);
        return true;
    }
    // a call the peer accepts, brought to RINGING; the peer then holds it
    void CallToRinging()
    {
        peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_Idle));
        const size_t mark = peer->Mark();
        Send(CALLER_MSG_INVITE);
        ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, nullptr, mark));
        ASSERT_TRUE(WaitUntil([] { return Get_IPCallLink_Status() == CLink_AsCallServer; }, 5000));
        peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_AsCallServer, Ours()));
        Send(CALLER_MSG_RINGING);
        ASSERT_EQ(CALLER_STATE_RINGING, State());
    }
    Global_Addr_Stru Ours() const { return {.gatewayid = kUnitGw, .ip = int32_t(UnitIp()), .rt = 0, .code = 4}; }
    bool NoCallServer(uint8_t msg, size_t from) const
    {
        for (const Received& r : ToCallServer(from))
            if (r.head.msg_type == msg) return false;
        return true;
    }
};

TEST_F(SingleCaller, FullCallWithSixBytePayloads)
{
    TraceCapture traces;
    peer->SetAnswer(ZAF_CMD_LINK_1001, LinkRecord(CLink_Idle));
    size_t from = SimMark(), mark = peer->Mark();
    const CALLER_STRUCT inv = Send(CALLER_MSG_INVITE);
    ASSERT_TRUE(Answered(inv, from));  // answered at once, before the target is looked up
    PeerPacket query, invite;
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, &invite, mark));
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 1000, &query, mark));
    EXPECT_EQ((Bytes{'0', 0, 0, 0, 0, 1}), query.payload);
    EXPECT_EQ((Bytes{'0', 0, 4, 0, 0, 1}), invite.payload);
    ASSERT_TRUE(WaitUntil([] { return Get_IPCallLink_Status() == CLink_AsCallServer; }, 5000));
    EXPECT_EQ(ZAF_ROLE_CALLER, Get_ZafUnicastCmdAnalyze_State());
    const IP_Call_Link_Run_Stru link = Get_IPCallLink_Run();
    EXPECT_TRUE(GlobalAddr_Equal(PeerAddr(0, 1), link.Caller_Data.Call_Target));
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{0, int32_t(UnitIp()), 0, 4}, link.BeCalled_Data.Call_Source));
    EXPECT_TRUE(traces.Contains("[Link](011,0001) OK"));

    // the peer's acknowledgement in the short form reaches the call server
    from = SimMark();
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_RSP_1083, {'0', 1, 0, 0, 0, 0}));
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteOk, 5000, nullptr, from));
    Send(CALLER_MSG_RINGING);
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_TRUE(traces.Contains("[Dail](011,0001) OK"));

    from = SimMark();
    mark = peer->Mark();
    const CALLER_STRUCT ack = Send(CALLER_MSG_ACK);
    ASSERT_TRUE(Answered(ack, from));
    PeerPacket rep;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, &rep, mark));
    EXPECT_EQ((Bytes{'0', 1, 0, 0, 0, 0}), rep.payload);
    // the answer goes before talk is switched on and its trace written
    EXPECT_TRUE(WaitUntil(
        [&] { return API_GetAudioState() == AUDIO_CONTROL_TALK && traces.Contains("[Talk](011,0001) OK"); }, 5000));
    AUDIO_DATA_t talk;
    GetAudioType(&talk);
    EXPECT_EQ(PeerIp(), talk.target_ip_address);
    EXPECT_TRUE(traces.Contains("Caller_To_Ack==============="));
    EXPECT_TRUE(traces.Contains("[Talk](011,0001) OK"));

    // the bus hangs up: the target is told, talk stops; its BYE then ends the call
    mark = peer->Mark();
    Send(CALLER_MSG_CANCEL);
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark));
    EXPECT_EQ((Bytes{'0', 0, 4, ZAF_STATE_ENDED, 0, 1}), notice.payload);
    EXPECT_TRUE(WaitUntil([&] {
        return State() == CALLER_STATE_BYE && API_GetAudioState() == AUDIO_CONTROL_IDLE &&
               Get_IPCallLink_Status() == CLink_Idle;
    }, 5000));
    Send(CALLER_MSG_BYE);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_TRUE(PeerWait(ZAF_CMD_STATE_REP_1085, 5000, nullptr, mark));
    EXPECT_TRUE(traces.Contains("ipfcaller recv cmd 0001,0000"));
}

TEST_F(SingleCaller, TheLinkAnswerDecidesTheInviteAndAFailureCarriesNoData)
{
    struct Case {
        const char* name;
        Bytes answer;  // empty: the peer does not answer the link query
        const char* log;
    };
    const Case cases[] = {
        {"no_answer", {}, "[Link](011,0001) ERR0"},
        {"no_bus_device", LinkRecord(0x80), "[Link](011,0001) ERR1"},
        {"busy", LinkRecord(CLink_AsCallServer), "[Link](011,0001) ERR2"},
    };
    for (const Case& c : cases) {
        TraceCapture traces;
        peer->ClearAnswers();
        if (!c.answer.empty()) peer->SetAnswer(ZAF_CMD_LINK_1001, c.answer);
        const size_t from = SimMark(), mark = peer->Mark();
        Send(CALLER_MSG_INVITE);
        Received f;
        ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteFail, 15000, &f, from)) << c.name;
        EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_InviteFail, {}), f.bytes) << c.name;
        EXPECT_EQ(CALLER_STATE_WAITING, State()) << c.name;
        EXPECT_TRUE(PeerGot(ZAF_CMD_INVITE_1003, mark).empty()) << c.name;
        EXPECT_TRUE(PeerGot(ZAF_CMD_UNLINK_1002, mark).empty()) << c.name;  // a busy target is left alone
        EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status()) << c.name;
        EXPECT_TRUE(traces.Contains(c.log)) << c.name;
        if (c.answer.empty()) {
            EXPECT_TRUE(traces.Contains("[obj_ZafUnicastCommand_Analyze]")) << c.name;
            EXPECT_TRUE(traces.Contains("-api_udp_k4_ipc_send_req")) << c.name;
        }
    }
}

// A target that rings at once: its invite acknowledgement arrives while the invite's own
// transport acknowledgement is still awaited, and is taken (the unit is the caller already).
TEST_F(SingleCaller, AnInviteAcknowledgementThatComesBeforeTheSendReturnsIsTaken)
{
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLED);  // left by an earlier incoming call
    const size_t from = SimMark(), mark = peer->Mark();
    Send(CALLER_MSG_INVITE);
    AnswerLinkByHand(mark, -1);  // the invite waits for its acknowledgement until the peer gives it
    PeerPacket invite;
    ASSERT_TRUE(PeerWait(ZAF_CMD_INVITE_1003, 10000, &invite, mark));
    ASSERT_EQ(0, peer->SendData(UnitIp(), ZAF_CMD_INVITE_RSP_1083, {'0', 1, 0, 0, 0, 0}));
    EXPECT_TRUE(WaitCallServer(CallServer_Msg_InviteOk, 5000, nullptr, from));
    peer->SetAutoAck(true);
    ASSERT_EQ(0, peer->SendAck(UnitIp(), invite.id));
    EXPECT_TRUE(WaitUntil([] { return Get_IPCallLink_Status() == CLink_AsCallServer; }, 5000));
}

TEST_F(SingleCaller, ARefusedInviteWaitsForItsLimitAndTheNoticeFindsTheTargetAfterAnIncomingCall)
{
    // an earlier incoming call left the analyzer in the called role
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLED);
    TraceCapture traces;
    size_t from = SimMark(), mark = peer->Mark();
    Send(CALLER_MSG_INVITE);
    AnswerLinkByHand(mark, 2);  // the invite and its resend
    Received f;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_InviteFail, 15000, &f, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_InviteFail, {}), f.bytes);
    EXPECT_TRUE(traces.Contains("[Dail](011,0001) ERR0"));
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    EXPECT_EQ(ZAF_ROLE_CALLED, Get_ZafUnicastCmdAnalyze_State());  // given back: no invite went out

    // a second INVITE meanwhile is not even answered
    from = SimMark();
    Send(CALLER_MSG_INVITE);
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    EXPECT_TRUE(NoCallServer(CALLER_MSG_INVITE | VDP_REPLY_BIT, from));

    // 8 ticks (10 s) after the INVITE: TIMEOVER, the end notice to the target, IpCallerQuit
    from = SimMark();
    mark = peer->Mark();
    Ticks(7);
    EXPECT_EQ(CALLER_STATE_INVITE, State());
    Ticks(1);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpCallerQuit, 10000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_IpCallerQuit, {}), q.bytes);
    EXPECT_TRUE(NoCallServer(CallServer_Msg_InviteFail, from));
    PeerPacket notice;
    ASSERT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark));
    EXPECT_EQ((Bytes{'0', 0, 4, ZAF_STATE_ENDED, 0, 1}), notice.payload);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_TRUE(traces.Contains("[Dail](011,0001) ERR1"));
}

TEST_F(SingleCaller, ASilentPeerEndsTheCallOnTheSecondMissedCheck)
{
    CallToRinging();
    size_t mark = peer->Mark();
    Ticks(2);  // tick 2: too early
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_TRUE(PeerGot(ZAF_CMD_LINK_1001, mark).empty());
    Ticks(2);  // tick 4, 5 s in: the first check, answered by a peer that holds the call
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_EQ((Bytes{'0', 0, 0, 0, 0, 0}), PeerGot(ZAF_CMD_LINK_1001, mark).at(0).payload);

    peer->ClearAnswers();
    const size_t from = SimMark();
    mark = peer->Mark();
    Ticks(2);  // the first miss is tolerated
    ASSERT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_TRUE(NoCallServer(CallServer_Msg_IpCallerQuit, from));
    Ticks(2);
    Received q;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpCallerQuit, 20000, &q, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_IpCallerQuit, {}), q.bytes);
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
    EXPECT_TRUE(PeerGot(ZAF_CMD_STATE_1005, mark).empty());  // no notice to a lost target
}

TEST_F(SingleCaller, RingingInAckRestartsTheCount)
{
    CallToRinging();
    Send(CALLER_MSG_ACK);
    ASSERT_EQ(CALLER_STATE_ACK, State());
    Ticks(3);
    Send(CALLER_MSG_RINGING);  // back to RINGING at count 0
    ASSERT_EQ(CALLER_STATE_RINGING, State());
    const size_t mark = peer->Mark();
    Ticks(2);  // count 2: no check yet, though five ticks have passed since ACK
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_TRUE(PeerGot(ZAF_CMD_LINK_1001, mark).empty());
    Ticks(2);
    EXPECT_TRUE(PeerWait(ZAF_CMD_LINK_1001, 10000, nullptr, mark));
}

TEST_F(SingleCaller, CancelAndForceCloseWithNoCallAreAnswered)
{
    size_t from = SimMark();
    const CALLER_STRUCT cancel = Send(CALLER_MSG_CANCEL);
    ASSERT_TRUE(Answered(cancel, from));
    Received n;
    ASSERT_TRUE(WaitCallServer(CallServer_Msg_IpStateNoticeAckOk, 5000, &n, from));
    EXPECT_EQ(CallServerBytes(MSG_ID_IP_CALLER, CallServer_Msg_IpStateNoticeAckOk, {}), n.bytes);

    from = SimMark();
    const CALLER_STRUCT fc = Send(CALLER_MSG_FORCECLOSE);
    ASSERT_TRUE(Answered(fc, from));
    EXPECT_EQ(CALLER_STATE_WAITING, State());

    // TRANSFER and REDIAL get nothing, not even in a call
    CallToRinging();
    from = SimMark();
    Send(CALLER_MSG_TRANSFER);
    Send(CALLER_MSG_REDIAL);
    EXPECT_EQ(CALLER_STATE_RINGING, State());
    EXPECT_TRUE(NoCallServer(CALLER_MSG_TRANSFER | VDP_REPLY_BIT, from));
    EXPECT_TRUE(NoCallServer(CALLER_MSG_REDIAL | VDP_REPLY_BIT, from));
    // a forced close in a call: answered, talk and link off
    const CALLER_STRUCT fc2 = Send(CALLER_MSG_FORCECLOSE);
    ASSERT_TRUE(Answered(fc2, from));
    EXPECT_EQ(CALLER_STATE_WAITING, State());
    EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status());
}

TEST_F(SingleCaller, AnErrorOfTheBusEndsTheCallForCodes1To4But2)
{
    const struct {
        uint8_t code;
        bool ends;
    } cases[] = {{CALLER_ERROR_INVITEFAIL, true}, {CALLER_ERROR_YQCALLER_QUIT, false},
                 {CALLER_ERROR_YQBECALLED_QUIT, true}, {CALLER_ERROR_UINTLINK_CLEAR, true}};
    for (const auto& c : cases) {
        CallToRinging();
        const size_t from = SimMark(), mark = peer->Mark();
        const CALLER_STRUCT e = Send(CALLER_MSG_ERROR, c.code, 1);
        ASSERT_TRUE(Answered(e, from)) << int(c.code);
        EXPECT_EQ(c.ends ? CALLER_STATE_WAITING : CALLER_STATE_RINGING, State()) << int(c.code);
        if (c.ends) {
            PeerPacket notice;
            EXPECT_TRUE(PeerWait(ZAF_CMD_STATE_1005, 5000, &notice, mark)) << int(c.code);
            EXPECT_EQ(CLink_Idle, Get_IPCallLink_Status()) << int(c.code);
        } else {
            Send(CALLER_MSG_FORCECLOSE);
            EXPECT_EQ(CALLER_STATE_WAITING, State());
        }
    }
}

}  // namespace
