// What the analyzer decides for each command, by role, partner, link state and mode.
#include <gtest/gtest.h>

#include <vector>

#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/variant.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the address with its first octet in the lowest byte, which is network order on a
// little-endian machine.
int32_t Ip(int last) { return int32_t(198u | 51u << 8 | 100u << 16 | uint32_t(last) << 24); }
// One address for each part a sender can play: the unit itself, the partner in the caller role,
// the partner in the called role, and a station in no call with the unit.
const int32_t kOwn = Ip(10), kCallerTarget = Ip(11), kBeCalledSource = Ip(12), kStranger = Ip(13);

// The state a decision is made from. Both partners are filled in whatever the role, so a test can
// send from the partner of the other role and show that the role decides which one counts. The
// defaults are a linked unit, extend mode 1 and fixed addresses.
ZafAnalyze_View View(uint8_t role, uint8_t link = CLink_AsCallServer, int mode = 1, uint8_t method = 0)
{
    // Zeroing leaves single_caller false, so the station's rules apply unless a test sets it.
    ZafAnalyze_View v{};
    v.role = role;
    v.caller_target = {.gatewayid = 11, .ip = kCallerTarget, .rt = 0, .code = 5};
    v.becalled_source = {.gatewayid = 12, .ip = kBeCalledSource, .rt = 4, .code = 2};
    v.link_status = link;
    v.ip_method = method;
    v.extend_mode = mode;
    v.own_ip = kOwn;
    return v;
}

// a payload as the control task hands it: the sum byte rides along
Bytes Wire(Bytes payload)
{
    // The same value is added to every payload, so a decision here cannot depend on the sum being
    // right, only on the length being one more than the payload's.
    payload.push_back(0xEE);
    return payload;
}

// Runs one decision with the sum byte added. The buffer ends with this function while the tests
// read act->ext afterwards, so the action has to hold its own copy of the extra bytes.
int Decide(const ZafAnalyze_View& v, int32_t ip, int cmd, const Bytes& payload, ZafAnalyze_Action* act,
           uint16_t node = 21)
{
    Bytes w = Wire(payload);
    return ZafUnicastCmd_Decide(v, node, ip, cmd, w.data(), int(w.size()), act);
}

// Ten bytes: call type, source rt and code, call code, target rt and code, then the source node id
// and the target gateway id, each low byte first. Source code 7 and the zero ids are fillers for
// tests that look only at the bounds.
Bytes Invite(uint8_t src_rt, uint8_t t_rt, uint8_t t_code) { return {'0', src_rt, 7, 0, t_rt, t_code, 0, 0, 0, 0}; }

// The source rt picks the rule. For the low ones tried, 0 to 3, target codes 1 to 32 pass, and
// mode 2 does not widen that: code 33 is dropped. For rt 4 and 5 mode 2 allows 1 to 128 with the
// Yq128 call type, and the other modes 1 to 32. The target rt must be 0 in either case.
TEST(ZafAnalyzeDecide, InviteBoundsByExtendMode)
{
    struct Case {
        const char* name;
        uint8_t src_rt, t_rt, t_code;
        int mode;
        bool accepted;
        uint8_t yq;
    };
    const Case cases[] = {
        {"low_rt_code_1", 0, 0, 1, 1, true, YQCALL_TYPE_FROM_LOW_RT},
        {"low_rt_code_32", 3, 0, 32, 0, true, YQCALL_TYPE_FROM_LOW_RT},
        {"low_rt_code_0", 2, 0, 0, 1, false, 0},
        {"rt2_code33_mode2_dropped", 2, 0, 33, 2, false, 0},
        {"rt2_code33_mode1_dropped", 2, 0, 33, 1, false, 0},
        {"rt5_code100_mode2", 5, 0, 100, 2, true, YqCallType_CallIM_Yq128},
        {"rt5_code128_mode2", 5, 0, 128, 2, true, YqCallType_CallIM_Yq128},
        {"rt5_code129_mode2", 5, 0, 129, 2, false, 0},
        {"rt5_code100_mode0", 5, 0, 100, 0, false, 0},
        {"rt5_code100_mode1", 5, 0, 100, 1, false, 0},
        {"rt5_code100_mode3", 5, 0, 100, 3, false, 0},
        {"rt5_code40_mode1", 5, 0, 40, 1, false, 0},
        {"rt5_code32_mode1", 5, 0, 32, 1, true, YqCallType_CallIM},
        {"rt4_code1_mode4", 4, 0, 1, 4, true, YqCallType_CallIM},
        {"target_rt1", 0, 1, 5, 1, false, 0},
    };
    for (const Case& c : cases) {
        ZafAnalyze_Action act;
        // an invite is taken from any station; out of bounds it is dropped with result 0
        EXPECT_EQ(0, Decide(View(ZAF_ROLE_CALLED, CLink_Idle, c.mode), kStranger, ZAF_CMD_INVITE_1003,
                            Invite(c.src_rt, c.t_rt, c.t_code), &act))
            << c.name;
        EXPECT_EQ(c.accepted ? ZAF_ACT_CALLSERVER : ZAF_ACT_NONE, act.kind) << c.name;
        // Set for dropped invites as well: the request to stop the SIP test does not wait for the
        // bounds check.
        EXPECT_TRUE(act.stop_sip_test) << c.name;
        // A dropped invite has no call-server message, so the remaining fields have nothing to
        // say.
        if (!c.accepted) continue;
        EXPECT_EQ(CallServer_Msg_IpStartCall, act.msg) << c.name;
        EXPECT_EQ(c.yq, act.yqcall_type) << c.name;
        EXPECT_EQ(IpCallType_ZafUnicast, act.ipcall_type) << c.name;
        EXPECT_TRUE(act.save_sn) << c.name;
    }
}

// The source's gateway id comes from the transport with fixed addresses and from the payload with
// DHCP. The ip addresses do not depend on this: the source is the sender's, the target is the
// unit's own.
TEST(ZafAnalyzeDecide, InviteAddressesAndTheDhcpNodeId)
{
    // One action serves all the calls of this test. After an accepted invite the refused one must
    // leave ZAF_ACT_NONE, so each decision has to start the action afresh.
    ZafAnalyze_Action act;
    Bytes inv = {'0', 4, 9, 0, 0, 17, 0x2C, 0x01, 0x07, 0x00};  // sender says it is node 300
    ASSERT_EQ(0, Decide(View(ZAF_ROLE_CALLER), kStranger, ZAF_CMD_INVITE_1003, inv, &act, 21));
    // fixed addresses: the transport's node id
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{.gatewayid = 21, .ip = kStranger, .rt = 4, .code = 9}, act.s_addr));
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{.gatewayid = 21, .ip = kOwn, .rt = 0, .code = 17}, act.t_addr));
    EXPECT_TRUE(act.with_addrs);

    // DHCP: the payload's node id
    ASSERT_EQ(0, Decide(View(ZAF_ROLE_CALLER, 0, 1, 1), kStranger, ZAF_CMD_INVITE_1003, inv, &act, 0));
    // The transport's id is passed as 0 here, so 300 can only come from payload bytes 6 and 7,
    // 0x2C + 0x01 * 256.
    EXPECT_EQ(300, act.s_addr.gatewayid);
    // The target takes the sender's node id too, not the 7 in the payload's own target gateway
    // field.
    EXPECT_EQ(300, act.t_addr.gatewayid);
    EXPECT_EQ(ZAF_ACT_CALLSERVER, act.kind);

    // a 9-byte invite: dropped with DHCP, taken with fixed addresses
    const Bytes nine(inv.begin(), inv.begin() + 9);
    // Nine bytes still hold the whole source node id and lack only the last byte of the target
    // gateway id, yet with DHCP the full ten are required.
    EXPECT_EQ(-1, Decide(View(ZAF_ROLE_CALLER, 0, 1, 1), kStranger, ZAF_CMD_INVITE_1003, nine, &act));
    EXPECT_EQ(ZAF_ACT_NONE, act.kind);
    // A refusal comes with a reason text.
    EXPECT_NE(nullptr, act.why);
    EXPECT_EQ(0, Decide(View(ZAF_ROLE_CALLER), kStranger, ZAF_CMD_INVITE_1003, nine, &act));
    EXPECT_EQ(ZAF_ACT_CALLSERVER, act.kind);
    // too short to name its target at all
    EXPECT_EQ(-1, Decide(View(ZAF_ROLE_CALLER), kStranger, ZAF_CMD_INVITE_1003, Bytes{'0', 4, 9, 0, 0}, &act));
    EXPECT_EQ(ZAF_ACT_NONE, act.kind);
}

// Messages of a running call count only from the partner of the current role: the caller's target
// when calling, the source of the call when called. Crossed roles, strangers, payloads that do not
// start with '0' and payloads that are too short must leave no action.
TEST(ZafAnalyzeDecide, RoleAndPartnerFiltering)
{
    // The notice's state is in byte 3, so a three-byte notice is too short to be judged.
    const Bytes answered = {'0', 0, 0, ZAF_STATE_ANSWERED, 0, 0, 0, 0, 0, 0};
    const Bytes ended = {'0', 0, 0, ZAF_STATE_ENDED, 0, 0, 0, 0, 0, 0};
    const Bytes other_state = {'0', 0, 0, 2, 0, 0, 0, 0, 0, 0};
    const Bytes ack = {'0', 1, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        uint8_t role;
        int32_t from;
        int cmd;
        Bytes payload;
        int msg;  // -1: dropped
        // Separate from msg because the result does not tell whether something was done: the
        // redial request is passed on and still returns -1.
        int result;
    };
    // "Answered" has a meaning only for the caller, so in the called role it is dropped even when
    // it comes from the right partner. "Ended" is valid in both roles, and the role picks the
    // message: TargetCancel when calling, SourceCancel when called.
    const Case cases[] = {
        {"answered_caller_target", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_1005, answered,
         CallServer_Msg_TargetOffhook, 0},
        {"answered_in_called_role", ZAF_ROLE_CALLED, kBeCalledSource, ZAF_CMD_STATE_1005, answered, -1, -1},
        {"answered_stranger", ZAF_ROLE_CALLER, kStranger, ZAF_CMD_STATE_1005, answered, -1, -1},
        {"ended_caller_target", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_1005, ended,
         CallServer_Msg_TargetCancel, 0},
        {"ended_becalled_source", ZAF_ROLE_CALLED, kBeCalledSource, ZAF_CMD_STATE_1005, ended,
         CallServer_Msg_SourceCancel, 0},
        {"ended_caller_target_in_called_role", ZAF_ROLE_CALLED, kCallerTarget, ZAF_CMD_STATE_1005, ended, -1, -1},
        {"ended_becalled_source_in_caller_role", ZAF_ROLE_CALLER, kBeCalledSource, ZAF_CMD_STATE_1005, ended, -1, -1},
        {"unknown_state", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_1005, other_state, -1, -1},
        {"notice_monitor_payload", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_1005,
         {'4', 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1, -1},
        {"notice_short", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_1005, {'0', 0, 0}, -1, -1},
        {"invite_ack_caller_target", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_INVITE_RSP_1083, ack,
         CallServer_Msg_InviteOk, 0},
        {"invite_ack_called_role", ZAF_ROLE_CALLED, kCallerTarget, ZAF_CMD_INVITE_RSP_1083, ack, -1, -1},
        {"invite_ack_stranger", ZAF_ROLE_CALLER, kStranger, ZAF_CMD_INVITE_RSP_1083, ack, -1, -1},
        {"invite_ack_monitor", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_INVITE_RSP_1083, {'4', 1}, -1, -1},
        {"notice_ack_caller_target", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_REP_1085, ack,
         CallServer_Msg_IpStateNoticeAckOk, 0},
        {"notice_ack_becalled_source", ZAF_ROLE_CALLED, kBeCalledSource, ZAF_CMD_STATE_REP_1085, ack,
         CallServer_Msg_IpStateNoticeAckOk, 0},
        {"notice_ack_crossed_roles", ZAF_ROLE_CALLED, kCallerTarget, ZAF_CMD_STATE_REP_1085, ack, -1, -1},
        {"notice_ack_stranger", ZAF_ROLE_CALLED, kStranger, ZAF_CMD_STATE_REP_1085, ack, -1, -1},
        {"notice_ack_empty", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_STATE_REP_1085, {}, -1, -1},
        {"redial_becalled_source", ZAF_ROLE_CALLED, kBeCalledSource, ZAF_CMD_REDAIL_E011, {'0', 4, 2, 0, 0, 5},
         CallServer_Msg_SourceRedialReq, -1},
        {"redial_stranger", ZAF_ROLE_CALLED, kStranger, ZAF_CMD_REDAIL_E011, {'0', 4, 2, 0, 0, 5}, -1, -1},
        {"redial_monitor", ZAF_ROLE_CALLED, kBeCalledSource, ZAF_CMD_REDAIL_E011, {'4'}, -1, -1},
        {"link_query_not_mine", ZAF_ROLE_CALLER, kCallerTarget, ZAF_CMD_LINK_1001, {'0'}, -1, -1},
        {"unknown_command", ZAF_ROLE_CALLER, kCallerTarget, 0x4242, {'0'}, -1, -1},
    };
    for (const Case& c : cases) {
        ZafAnalyze_Action act;
        EXPECT_EQ(c.result, Decide(View(c.role), c.from, c.cmd, c.payload, &act)) << c.name;
        if (c.msg < 0) {
            EXPECT_EQ(ZAF_ACT_NONE, act.kind) << c.name;
        } else {
            EXPECT_EQ(ZAF_ACT_CALLSERVER, act.kind) << c.name;
            EXPECT_EQ(c.msg, act.msg) << c.name;
            // Messages within a call go without addresses; the invite is the one that brings them.
            EXPECT_FALSE(act.with_addrs) << c.name;
        }
    }
}

// The flag belongs to commands that open or change a call, not to acknowledgements. Payloads
// shorter than ten bytes are enough here, since the notice reads no further than its state byte
// and the transfer takes whatever comes. The invite's flag is checked in the bounds test.
TEST(ZafAnalyzeDecide, SaveSnOnlyForInvitesNoticesAndTransfers)
{
    ZafAnalyze_Action act;
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_STATE_1005, {'0', 0, 0, 1}, &act);
    EXPECT_TRUE(act.save_sn);
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_INVITE_RSP_1083, {'0', 1}, &act);
    EXPECT_FALSE(act.save_sn);
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_STATE_REP_1085, {'0', 1}, &act);
    EXPECT_FALSE(act.save_sn);
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_TRSREQ_E012, {1, 2, 3}, &act);
    EXPECT_TRUE(act.save_sn);
}

// Both commands need a link that is not idle and the partner of the current role. Unlock is
// narrower: it is taken only in the caller role, needs a leading '0' and must reach byte 3.
// Transfer works in both roles and does not interpret its payload, so a leading '4' or no bytes at
// all will do.
TEST(ZafAnalyzeDecide, UnlockAndTransferOnlyFromThePartnerWhileLinked)
{
    struct Case {
        const char* name;
        uint8_t role, link;
        int32_t from;
        int cmd;
        Bytes payload;
        bool acted;
    };
    const Case cases[] = {
        {"unlock_caller_target_linked", ZAF_ROLE_CALLER, CLink_AsCallServer, kCallerTarget, ZAF_CMD_UNLOCK_E003,
         {'0', 0, 0, 1}, true},
        {"unlock_not_linked", ZAF_ROLE_CALLER, CLink_Idle, kCallerTarget, ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 1}, false},
        {"unlock_stranger", ZAF_ROLE_CALLER, CLink_AsCallServer, kStranger, ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 1},
         false},
        {"unlock_becalled_source_while_ringing", ZAF_ROLE_CALLED, CLink_AsCallServer, kBeCalledSource,
         ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 1}, false},
        {"unlock_stale_caller_target_in_called_role", ZAF_ROLE_CALLED, CLink_AsCallServer, kCallerTarget,
         ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 1}, false},
        {"unlock_monitor", ZAF_ROLE_CALLER, CLink_AsCallServer, kCallerTarget, ZAF_CMD_UNLOCK_E003, {'4', 0, 0, 1},
         false},
        {"unlock_short", ZAF_ROLE_CALLER, CLink_AsCallServer, kCallerTarget, ZAF_CMD_UNLOCK_E003, {'0', 0, 0},
         false},
        {"transfer_caller_target", ZAF_ROLE_CALLER, CLink_AsCaller, kCallerTarget, ZAF_CMD_TRSREQ_E012,
         {'4', 9, 9}, true},
        {"transfer_becalled_source", ZAF_ROLE_CALLED, CLink_AsBeCalled, kBeCalledSource, ZAF_CMD_TRSREQ_E012,
         {1}, true},
        {"transfer_empty", ZAF_ROLE_CALLER, CLink_AsCallServer, kCallerTarget, ZAF_CMD_TRSREQ_E012, {}, true},
        {"transfer_not_linked", ZAF_ROLE_CALLER, CLink_Idle, kCallerTarget, ZAF_CMD_TRSREQ_E012, {1}, false},
        {"transfer_stranger", ZAF_ROLE_CALLER, CLink_AsCallServer, kStranger, ZAF_CMD_TRSREQ_E012, {1}, false},
        {"transfer_other_roles_partner", ZAF_ROLE_CALLED, CLink_AsCallServer, kCallerTarget, ZAF_CMD_TRSREQ_E012,
         {1}, false},
    };
    for (const Case& c : cases) {
        ZafAnalyze_Action act;
        // The result is -1 whether or not the command was acted on, so only act.kind tells the two
        // apart.
        EXPECT_EQ(-1, Decide(View(c.role, c.link), c.from, c.cmd, c.payload, &act)) << c.name;
        EXPECT_EQ(c.acted ? ZAF_ACT_CALLSERVER : ZAF_ACT_NONE, act.kind) << c.name;
    }

    ZafAnalyze_Action act;
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 1, 0, 0, 0, 0, 0, 0}, &act);
    EXPECT_EQ(CallServer_Msg_TargetUnlockReq, act.msg);
    // Of the ten payload bytes a single one travels on with the unlock request.
    EXPECT_EQ(1, act.ext_len);
    EXPECT_EQ(1, act.ext[0]);
    EXPECT_TRUE(act.log_unlock);

    // Every byte has its own value, so the comparison below shows that the first 20 were kept, in
    // order, and not some other part.
    Bytes big(30);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
    Decide(View(ZAF_ROLE_CALLER), kCallerTarget, ZAF_CMD_TRSREQ_E012, big, &act);
    EXPECT_EQ(CallServer_Msg_TransferReq, act.msg);
    // The transfer goes out as a SIP call, whereas the invites above are ZafUnicast.
    EXPECT_EQ(IpCallType_Sip, act.ipcall_type);
    EXPECT_EQ(20, act.ext_len);  // at most 20 bytes of the payload
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 20), Bytes(act.ext, act.ext + 20));
}

// The fish-eye commands are relayed without the checks made elsewhere: a stranger may send them,
// in either role, and a leading '4' does not stop them. The extra bytes must equal the payload
// exactly, so the sum byte has to be left out: six bytes handed over give five.
TEST(ZafAnalyzeDecide, FishEyeBytesPassWhateverTheyStartWith)
{
    ZafAnalyze_Action act;
    EXPECT_EQ(-1, Decide(View(ZAF_ROLE_CALLER), kStranger, ZAF_CMD_FISHEYE_CTRL_E014, {'4', 1, 2, 3, 4}, &act));
    EXPECT_EQ(ZAF_ACT_FISHEYE_CTRL, act.kind);
    EXPECT_EQ((Bytes{'4', 1, 2, 3, 4}), Bytes(act.ext, act.ext + act.ext_len));
    EXPECT_EQ(-1, Decide(View(ZAF_ROLE_CALLED), kStranger, ZAF_CMD_FISHEYE_REPORT_E013, {7, 8}, &act));
    EXPECT_EQ(ZAF_ACT_FISHEYE_REPORT, act.kind);
    EXPECT_EQ(2, act.ext_len);
}

// These calls bypass the Decide helper, which would add a sum byte and always pass a valid buffer.
// A handed length of 1 means a payload of 0 bytes.
TEST(ZafAnalyzeDecide, HandedLengthWithoutPayload)
{
    ZafAnalyze_Action act;
    // 0x30 is the character '0', the call type an acknowledgement needs. Reading the sum as
    // payload would therefore accept this message.
    const uint8_t sum_only[1] = {0x30};
    // the one byte handed over is the sum, not a '0'
    EXPECT_EQ(-1, ZafUnicastCmd_Decide(View(ZAF_ROLE_CALLER), 1, kCallerTarget, ZAF_CMD_INVITE_RSP_1083, sum_only, 1,
                                       &act));
    EXPECT_EQ(ZAF_ACT_NONE, act.kind);
    // A null buffer is refused even when the length claims 50 bytes, and a negative length is
    // refused even with a buffer.
    EXPECT_EQ(-1, ZafUnicastCmd_Decide(View(ZAF_ROLE_CALLER), 1, kCallerTarget, ZAF_CMD_INVITE_RSP_1083, nullptr, 50,
                                       &act));
    EXPECT_EQ(-1, ZafUnicastCmd_Decide(View(ZAF_ROLE_CALLER), 1, kCallerTarget, ZAF_CMD_STATE_1005, sum_only, -5,
                                       &act));
}

// Both node ids go out low byte first: 0x0102 as 02 01, and 300 as 2C 01. Packing needs room for
// all ten bytes, while unpacking accepts six and reads the absent ids as 0.
TEST(ZafUnicastPayload, PacksTenBytes)
{
    ZafUnicastCmd_Stru c{.call_type = '0', .source_idh = 4, .source_idl = 9, .call_code = 1, .target_idh = 0,
                         .target_idl = 17, .source_nodeid = 0x0102, .target_gatewayid = 300};
    uint8_t out[ZAF_UNICAST_CMD_LEN];
    ASSERT_EQ(ZAF_UNICAST_CMD_LEN, ZafUnicastCmd_Pack(c, out, sizeof out));
    EXPECT_EQ((Bytes{'0', 4, 9, 1, 0, 17, 0x02, 0x01, 0x2C, 0x01}), Bytes(out, out + sizeof out));
    EXPECT_EQ(-1, ZafUnicastCmd_Pack(c, out, 9));
    ZafUnicastCmd_Stru back;
    ASSERT_EQ(0, ZafUnicastCmd_Unpack(out, 6, &back));  // short: the node ids read 0
    EXPECT_EQ(17, back.target_idl);
    EXPECT_EQ(0, back.source_nodeid);
    ASSERT_EQ(0, ZafUnicastCmd_Unpack(out, sizeof out, &back));
    EXPECT_EQ(300, back.target_gatewayid);
    EXPECT_EQ(-1, ZafUnicastCmd_Unpack(nullptr, 3, &back));
}

TEST(ZafUnicastPayload, TheTestProgramPacksAndReadsSixBytes)
{
    // The selection holds for the whole process, and the pack, unpack and length functions follow
    // it without a parameter. It is put back to Station at the end so that later tests get
    // ten-byte payloads again.
    Variant_Select(ProgramKind::Tarvisk);
    ZafUnicastCmd_Stru c{.call_type = '0', .source_idh = 4, .source_idl = 9, .call_code = 1, .target_idh = 0,
                         .target_idl = 17, .source_nodeid = 0x0102, .target_gatewayid = 300};
    // All ten bytes start as zero, so the comparison below also shows that packing wrote nothing
    // past the sixth, although c has both ids set.
    uint8_t out[ZAF_UNICAST_CMD_LEN] = {};
    EXPECT_EQ(6, ZafUnicastCmd_Len());
    ASSERT_EQ(6, ZafUnicastCmd_Pack(c, out, 6));
    EXPECT_EQ((Bytes{'0', 4, 9, 1, 0, 17, 0, 0, 0, 0}), Bytes(out, out + sizeof out));
    EXPECT_EQ(-1, ZafUnicastCmd_Pack(c, out, 5));
    // a station's ten bytes: the node-id bytes are not the test program's to read
    const uint8_t ten[] = {'0', 4, 9, 1, 0, 17, 0x02, 0x01, 0x2C, 0x01};
    ZafUnicastCmd_Stru back;
    ASSERT_EQ(0, ZafUnicastCmd_Unpack(ten, sizeof ten, &back));
    EXPECT_EQ(17, back.target_idl);
    // The ids are 0 although their bytes were in the input, and although the input was longer than
    // this program's own six.
    EXPECT_EQ(0, back.source_nodeid);
    EXPECT_EQ(0, back.target_gatewayid);
    Variant_Select(ProgramKind::Station);
}

// With single_caller set, the source rt no longer matters: mode 1 takes target codes 1 to 32 and
// mode 2 takes 1 to 128. So rt 1 with code 128 in mode 2 is accepted, where the station's rules
// would stop at 32. Redial, transfer and both fish-eye commands lead to no action.
TEST(ZafAnalyzeDecide, TheTestProgramsRules)
{
    struct Case {
        const char* name;
        int cmd;
        Bytes payload;
        int mode;
        int32_t from;
        bool acted;
        uint8_t yq;  // invites: the bus call type
    };
    const Case cases[] = {
        // the source rt plays no part: the bounds and the bus type come from the extend mode
        {"low_rt_code_1_mode1", ZAF_CMD_INVITE_1003, {'0', 0, 7, 0, 0, 1}, 1, kStranger, true, YqCallType_CallIM},
        {"rt5_code40_mode1_dropped", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 0, 40}, 1, kStranger, false, 0},
        {"low_rt_code40_mode1_dropped", ZAF_CMD_INVITE_1003, {'0', 0, 7, 0, 0, 40}, 1, kStranger, false, 0},
        {"rt5_code100_mode2", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 0, 100}, 2, kStranger, true, YqCallType_CallIM_Yq128},
        {"low_rt_code128_mode2", ZAF_CMD_INVITE_1003, {'0', 1, 7, 0, 0, 128}, 2, kStranger, true, YqCallType_CallIM_Yq128},
        {"code129_mode2_dropped", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 0, 129}, 2, kStranger, false, 0},
        {"code0_dropped", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 0, 0}, 1, kStranger, false, 0},
        {"target_rt1_dropped", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 1, 5}, 1, kStranger, false, 0},
        {"invite_too_short", ZAF_CMD_INVITE_1003, {'0', 5, 7, 0, 0}, 1, kStranger, false, 0},
        // nothing of redial, transfer or the fish-eye relays, not even from the partner
        {"redial", ZAF_CMD_REDAIL_E011, {'0', 0, 0, 0, 0, 0}, 1, kBeCalledSource, false, 0},
        {"transfer", ZAF_CMD_TRSREQ_E012, {1, 2, 3}, 1, kBeCalledSource, false, 0},
        {"fisheye_report", ZAF_CMD_FISHEYE_REPORT_E013, {1, 2, 3}, 1, kBeCalledSource, false, 0},
        {"fisheye_ctrl", ZAF_CMD_FISHEYE_CTRL_E014, {1, 2, 3}, 1, kBeCalledSource, false, 0},
        {"notice_ack_from_partner", ZAF_CMD_STATE_REP_1085, {'0', 1, 0, 0, 0, 0}, 1, kBeCalledSource, true, 0},
    };
    for (const Case& c : cases) {
        // the DHCP method changes nothing: the sender is the transport's node id
        ZafAnalyze_View v = View(ZAF_ROLE_CALLED, CLink_AsCallServer, c.mode, 1);
        // The one field that switches the decision to the test program's rules; the role, link and
        // partners are the same as for a station.
        v.single_caller = true;
        ZafAnalyze_Action act;
        Decide(v, c.from, c.cmd, c.payload, &act, 21);
        EXPECT_EQ(c.acted ? ZAF_ACT_CALLSERVER : ZAF_ACT_NONE, act.kind) << c.name;
        // Holds for the invites too, unlike the station, which sets this flag even for an invite
        // it drops.
        EXPECT_FALSE(act.stop_sip_test) << c.name;
        if (!c.acted) continue;
        if (c.cmd == ZAF_CMD_STATE_REP_1085) {
            EXPECT_TRUE(act.trace_1085) << c.name;
            // The checks below concern invites; an accepted notice acknowledgement only has its
            // trace flag to show.
            continue;
        }
        EXPECT_EQ(CallServer_Msg_IpStartCall, act.msg) << c.name;
        EXPECT_EQ(c.yq, act.yqcall_type) << c.name;
        EXPECT_EQ(IpCallType_ZafUnicast, act.ipcall_type) << c.name;
        EXPECT_TRUE(act.save_sn) << c.name;
        // The six-byte payload has no node id to offer, so the transport's 21 is used for the
        // source and the target alike, even though the view says DHCP.
        EXPECT_EQ(21, act.s_addr.gatewayid) << c.name;
        EXPECT_EQ(kStranger, act.s_addr.ip) << c.name;
        EXPECT_EQ(21, act.t_addr.gatewayid) << c.name;
        EXPECT_EQ(kOwn, act.t_addr.ip) << c.name;
        EXPECT_EQ(c.payload[5], act.t_addr.code) << c.name;
    }
}

}  // namespace
