/*
 * Turns call commands received from a partner station into call-server messages or fish-eye
 * hand-offs. The control task enters through the hook that Init installs; the analyzer takes a
 * view of the unit's state, lets the decision function fill an action without side effects, then
 * traces, stops a SIP test, stores the id and sends as the action says. The role, the last
 * accepted command's id and the receivers share one record behind one mutex, since call tasks
 * write what the control task reads. Pack and Unpack convert the same call payload between struct
 * and wire bytes, in the length the running variant uses.
 */
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"

#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/task_survey.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

constexpr int kExtendYq128 = JOV_Extend_Yq128;
constexpr uint8_t kDhcp = 1;

struct ZafUnicastCmdAnalyze_Run_Rec {
    std::mutex lock;  // the role is set by the call tasks and read by the control task
    ZAFUNICASTCMD_ANALYZE_RUN_STRU run{};
    ZafAnalyze_Receivers receivers{};
};
ZafUnicastCmdAnalyze_Run_Rec ZafUnicastCmdAnalyze_Run;

// the payload without the sum byte that rides along
int PayloadLen(int len) { return len > 0 ? len - 1 : 0; }

// Leaves the fields it does not name as they were, so an invite refused for its target still has
// stop_sip_test set and the analyzer still acts on it. A null why drops the command without a
// trace.
int Drop(ZafAnalyze_Action* act, const char* why, int result = -1)
{
    act->kind = ZAF_ACT_NONE;
    act->why = why;
    act->why_short = false;
    act->result = result;
    return result;
}

// Separates length drops from sender or state drops, so that the analyzer counts them under a
// different drop reason.
int DropShort(ZafAnalyze_Action* act, const char* why)
{
    Drop(act, why);
    act->why_short = true;
    return act->result;
}

void SaveSn(int32_t id)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    ZafUnicastCmdAnalyze_Run.run.save_sn = id;
}

// Returns a copy, so the lock is free again before a receiver runs. The mutex is not recursive: a
// receiver that called back into this module under the lock would deadlock.
ZafAnalyze_Receivers Receivers()
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    return ZafUnicastCmdAnalyze_Run.receivers;
}

// Collects the state through getters one after another, so the view is not one atomic snapshot.
// The decision and the later trace and log lines then all use these same values, even if a call
// task changes the role meanwhile.
ZafAnalyze_View CurrentView()
{
    ZafAnalyze_View v{};
    v.role = Get_ZafUnicastCmdAnalyze_State();
    v.caller_target = Get_IpCaller_TargetAddr();
    v.becalled_source = Get_BeCalled_SourceAddr();
    v.link_status = Get_IPCallLink_Status();
    v.ip_method = GetSysVerInfo_IP_Method();
    v.extend_mode = Get_SelfUnitExtendMode();
    v.own_ip = GetLocalIp();
    v.single_caller = Variant().single_caller;
    return v;
}

// the control task's hand-off has no use for the result
void AnalyzeForSurvey(uint16_t node_id, int32_t ip, int cmd, int id, const uint8_t* pbuf, int len)
{
    API_ZafUnicastCmd_Analyzer(node_id, ip, cmd, id, pbuf, len);
}

// The result is separate from the kind: unlock, redial and transfer requests are sent to the call
// server and still report -1.
int CallServer(ZafAnalyze_Action* act, uint8_t msg, int result)
{
    act->kind = ZAF_ACT_CALLSERVER;
    act->msg = msg;
    act->result = result;
    return result;
}

// An address of 0 means there is no partner, so a command with sender address 0 cannot match an
// empty record.
bool From(int32_t ip, const Global_Addr_Stru& partner) { return partner.ip != 0 && ip == partner.ip; }

// the partner of the current role
const Global_Addr_Stru& RolePartner(const ZafAnalyze_View& v)
{
    // Every role value other than ZAF_ROLE_CALLER counts as called here.
    return v.role == ZAF_ROLE_CALLER ? v.caller_target : v.becalled_source;
}

// tarvisk: the sender by the transport's node id; the bounds and bus type by extend mode
int DecideInviteSingleCaller(const ZafAnalyze_View& v, uint16_t node_id, int32_t ip, const uint8_t* p, int n,
                             ZafAnalyze_Action* act)
{
    // Bytes 0 to 5 are read below, the last being the target code at p[5]. The node-id bytes of
    // the long form are not needed in this variant.
    if (n < 6) return DropShort(act, "invite too short");
    act->s_addr = {.gatewayid = node_id, .ip = ip, .rt = p[1], .code = p[2]};
    act->t_addr = {.gatewayid = node_id, .ip = v.own_ip, .rt = p[4], .code = p[5]};
    act->with_addrs = true;
    const uint8_t t_rt = p[4], t_code = p[5];
    if (t_rt != 0) return Drop(act, "invite for a target rt other than 0", 0);
    const bool yq128 = v.extend_mode == kExtendYq128;
    // In extend mode Yq128 a target code of 100 passes; in any other mode 33 is already refused.
    // The refusal returns 0, like an accepted invite, but sends nothing to the call server.
    if (t_code < 1 || t_code > (yq128 ? 128 : 32)) return Drop(act, "invite for a target code out of bounds", 0);
    act->yqcall_type = yq128 ? YqCallType_CallIM_Yq128 : YqCallType_CallIM;
    act->ipcall_type = IpCallType_ZafUnicast;
    act->save_sn = true;
    return CallServer(act, CallServer_Msg_IpStartCall, 0);
}

int DecideInvite(const ZafAnalyze_View& v, uint16_t node_id, int32_t ip, const uint8_t* p, int n,
                 ZafAnalyze_Action* act)
{
    if (v.single_caller) return DecideInviteSingleCaller(v, node_id, ip, p, n, act);
    uint16_t source_node = node_id;
    // Only under DHCP are the node-id bytes required, so a 6-byte invite is dropped there and
    // accepted with a static address. Bytes 6 and 7 are little-endian: 0x34 0x12 gives node
    // 0x1234.
    if (v.ip_method == kDhcp) {
        // with DHCP the table knows no peer: the invite names its sender itself
        if (n < ZAF_UNICAST_CMD_LEN) return DropShort(act, "DHCP invite without the sender's node id");
        source_node = GetLe16(p + 6);
    } else if (n < 6) {
        return DropShort(act, "invite too short");
    }
    act->s_addr = {.gatewayid = source_node, .ip = ip, .rt = p[1], .code = p[2]};
    act->t_addr = {.gatewayid = source_node, .ip = v.own_ip, .rt = p[4], .code = p[5]};
    act->with_addrs = true;
    // Set before the target is checked, so even an invite refused below for its rt or code stops a
    // running SIP test. An invite that is too short returns earlier and does not.
    act->stop_sip_test = true;

    const uint8_t src_rt = p[1], t_rt = p[4], t_code = p[5];
    if (t_rt != 0) return Drop(act, "invite for a target rt other than 0", 0);
    // Source rt 0 to 3 keeps the limit of 32 and the low-rt bus type whatever the extend mode.
    // From rt 4 on the mode decides: code 100 from rt 4 passes in Yq128 mode, while the same code
    // from rt 3 is refused.
    int max_code = 32;
    uint8_t yq = YQCALL_TYPE_FROM_LOW_RT;
    if (src_rt > 3) {
        const bool yq128 = v.extend_mode == kExtendYq128;
        max_code = yq128 ? 128 : 32;
        yq = yq128 ? YqCallType_CallIM_Yq128 : YqCallType_CallIM;
    }
    if (t_code < 1 || t_code > max_code) return Drop(act, "invite for a target code out of bounds", 0);
    act->yqcall_type = yq;
    act->ipcall_type = IpCallType_ZafUnicast;
    act->save_sn = true;
    return CallServer(act, CallServer_Msg_IpStartCall, 0);
}

int DecideStateNotice(const ZafAnalyze_View& v, int32_t ip, const uint8_t* p, int n, ZafAnalyze_Action* act)
{
    if (n < 4) return DropShort(act, "state notice too short");
    const uint8_t state = p[3];
    // Both role and sender address must fit, so a third station cannot end or answer the current
    // call. An answered notice counts only in the caller role; an ended notice becomes
    // TargetCancel for a caller and SourceCancel for a called unit.
    const bool caller = v.role == ZAF_ROLE_CALLER && From(ip, v.caller_target);
    const bool called = v.role == ZAF_ROLE_CALLED && From(ip, v.becalled_source);
    uint8_t msg;
    if (state == ZAF_STATE_ANSWERED && caller)
        msg = CallServer_Msg_TargetOffhook;
    else if (state == ZAF_STATE_ENDED && caller)
        msg = CallServer_Msg_TargetCancel;
    else if (state == ZAF_STATE_ENDED && called)
        msg = CallServer_Msg_SourceCancel;
    else
        return Drop(act, "state notice not from the partner of this role, or of no known state");
    // The id is kept only for a notice that matched, so a foreign notice cannot replace the id the
    // next acknowledgement will carry.
    act->save_sn = true;
    return CallServer(act, msg, 0);
}

}  // namespace

int ZafUnicastCmd_Len(void)
{
    const int n = Variant().call_cmd_len;
    // Limits the variant's length to 1..10, falling back to 10 otherwise. Buffers of
    // ZAF_UNICAST_CMD_LEN bytes therefore fit whichever form is in force.
    return n > 0 && n <= ZAF_UNICAST_CMD_LEN ? n : ZAF_UNICAST_CMD_LEN;
}

int ZafUnicastCmd_Pack(const ZafUnicastCmd_Stru& c, uint8_t* out, int room)
{
    const int n = ZafUnicastCmd_Len();
    if (!out || room < n) return -1;
    // The short form is a prefix of the long one: the first six bytes have the same places in
    // both, and the two node ids are dropped.
    if (n < ZAF_UNICAST_CMD_LEN) {
        // the short form ends with the target's code
        const uint8_t b[6] = {c.call_type, c.source_idh, c.source_idl, c.call_code, c.target_idh, c.target_idl};
        memcpy(out, b, size_t(n));
        return n;
    }
    out[0] = c.call_type;
    out[1] = c.source_idh;
    out[2] = c.source_idl;
    out[3] = c.call_code;
    out[4] = c.target_idh;
    out[5] = c.target_idl;
    PutLe16(out + 6, c.source_nodeid);
    PutLe16(out + 8, c.target_gatewayid);
    return ZAF_UNICAST_CMD_LEN;
}

int ZafUnicastCmd_Unpack(const uint8_t* b, int len, ZafUnicastCmd_Stru* c)
{
    if (!c || len < 0 || (!b && len > 0)) return -1;
    // Starting from zeros makes missing bytes read as 0. With 4 bytes given, call_code is still
    // filled, while the target fields and both node ids come out 0.
    uint8_t full[ZAF_UNICAST_CMD_LEN] = {};
    const int n = ZafUnicastCmd_Len();
    memcpy(full, b, size_t(len < n ? len : n));
    c->call_type = full[0];
    c->source_idh = full[1];
    c->source_idl = full[2];
    c->call_code = full[3];
    c->target_idh = full[4];
    c->target_idl = full[5];
    c->source_nodeid = GetLe16(full + 6);
    c->target_gatewayid = GetLe16(full + 8);
    return 0;
}

void Set_ZafUnicastCmdAnalyze_State(uint8_t state)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    ZafUnicastCmdAnalyze_Run.run.state = state;
}

uint8_t Get_ZafUnicastCmdAnalyze_State(void)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    return ZafUnicastCmdAnalyze_Run.run.state;
}

int32_t Get_ZafUnicastCmdAnalyze_SaveSn(void)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    return ZafUnicastCmdAnalyze_Run.run.save_sn;
}

void ZafUnicastCmdAnalyze_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    ZafUnicastCmdAnalyze_Run.run = ZAFUNICASTCMD_ANALYZE_RUN_STRU{};
    ZafUnicastCmdAnalyze_Run.receivers = ZafAnalyze_Receivers{};
}

int ZafUnicastCmd_Decide(const ZafAnalyze_View& v, uint16_t node_id, int32_t ip, int cmd, const uint8_t* pbuf,
                         int len, ZafAnalyze_Action* act)
{
    if (!act) return -1;
    // Zero means kind ZAF_ACT_NONE, no addresses, no extra data and a null why, so the branches
    // below set just what differs. The action must stay plain data for this to hold.
    memset(act, 0, sizeof *act);
    // The handed length includes the sum byte: 11 gives a 10-byte payload, and 1 or less gives 0.
    // A null payload also counts as 0, so the length checks keep p from being read.
    const int n = pbuf ? PayloadLen(len) : 0;
    const uint8_t* p = pbuf;
    // the test program knows neither redial nor transfer nor the fish-eye relays
    if (v.single_caller && cmd >= ZAF_CMD_REDAIL_E011 && cmd <= ZAF_CMD_FISHEYE_CTRL_E014) return Drop(act, nullptr);

    switch (cmd) {
    case ZAF_CMD_INVITE_1003:
    case ZAF_CMD_STATE_1005:
    case ZAF_CMD_INVITE_RSP_1083:
    case ZAF_CMD_STATE_REP_1085:
    case ZAF_CMD_UNLOCK_E003:
    case ZAF_CMD_REDAIL_E011:
        // these carry the call payload: its first byte says whose they are
        if (n < 1) return DropShort(act, "call command without payload");
        // Must come before the role checks, because a monitor command shares these command numbers
        // and could come from the same partner address.
        if (p[0] == ZAF_SERVICE_MONITOR) return Drop(act, nullptr);  // the monitor service's
        break;
    default:
        break;
    }

    switch (cmd) {
    case ZAF_CMD_INVITE_1003:
        return DecideInvite(v, node_id, ip, p, n, act);
    case ZAF_CMD_STATE_1005:
        return DecideStateNotice(v, ip, p, n, act);
    case ZAF_CMD_INVITE_RSP_1083:
        // Only the caller sends invites, so an acknowledgement reaching a called unit is dropped
        // even when it comes from its partner.
        if (v.role != ZAF_ROLE_CALLER || !From(ip, v.caller_target))
            return Drop(act, "invite acknowledgement not from the caller's target");
        return CallServer(act, CallServer_Msg_InviteOk, 0);
    case ZAF_CMD_STATE_REP_1085:
        // Either role can send a state notice, so this checks against the partner of the current
        // role and not just the caller's target.
        if (!From(ip, RolePartner(v))) return Drop(act, "notice acknowledgement not from the partner of this role");
        act->trace_1085 = v.single_caller;
        return CallServer(act, CallServer_Msg_IpStateNoticeAckOk, 0);
    case ZAF_CMD_UNLOCK_E003:
        // an in-call unlock only from the target of this unit's call while it is linked
        if (n < 4) return DropShort(act, "unlock request too short");
        if (v.link_status == CLink_Idle) return Drop(act, "unlock request while no call is linked");
        if (v.role != ZAF_ROLE_CALLER || !From(ip, v.caller_target))
            return Drop(act, "unlock request not from the caller's target");
        act->ext[0] = p[3];
        act->ext_len = 1;
        act->log_unlock = true;
        // Sent without addresses; the lock number from p[3] travels as the single extra byte.
        CallServer(act, CallServer_Msg_TargetUnlockReq, -1);
        return -1;
    case ZAF_CMD_REDAIL_E011:
        if (v.role != ZAF_ROLE_CALLED || !From(ip, v.becalled_source))
            return Drop(act, "redial request not from the be-called source");
        CallServer(act, CallServer_Msg_SourceRedialReq, -1);
        return -1;
    case ZAF_CMD_TRSREQ_E012:
        // opaque co-processor bytes: never filtered on their first byte
        if (v.link_status == CLink_Idle) return Drop(act, "transfer request while no call is linked");
        if (!From(ip, RolePartner(v))) return Drop(act, "transfer request not from the partner");
        act->ipcall_type = IpCallType_Sip;
        // Cut to what a call-server message can carry: a 30-byte request passes on its first 20
        // bytes. An empty request is still sent, with ext_len 0.
        act->ext_len = n > CALLSERVER_EXT_MAX ? CALLSERVER_EXT_MAX : n;
        if (act->ext_len > 0) memcpy(act->ext, p, size_t(act->ext_len));
        act->save_sn = true;
        CallServer(act, CallServer_Msg_TransferReq, -1);
        return -1;
    case ZAF_CMD_FISHEYE_REPORT_E013:
    case ZAF_CMD_FISHEYE_CTRL_E014:
        act->kind = cmd == ZAF_CMD_FISHEYE_REPORT_E013 ? ZAF_ACT_FISHEYE_REPORT : ZAF_ACT_FISHEYE_CTRL;
        // The limit is the action's own buffer, so a 300-byte payload is relayed as its first 240
        // bytes. Sender and role are not compared here.
        act->ext_len = n > ZAF_ANALYZE_EXT_MAX ? ZAF_ANALYZE_EXT_MAX : n;
        if (act->ext_len > 0) memcpy(act->ext, p, size_t(act->ext_len));
        act->result = -1;
        return -1;
    default:
        return Drop(act, nullptr);  // not a call command
    }
}

int API_ZafUnicastCmd_Analyzer(uint16_t node_id, int32_t ip, int cmd, int id, const uint8_t* pbuf, int len)
{
    const ZafAnalyze_View view = CurrentView();
    ZafAnalyze_Action act;
    const int rc = ZafUnicastCmd_Decide(view, node_id, ip, cmd, pbuf, len, &act);
    if (act.why)
        TRACE_TAG_BURST(K4Ipc_DropTrace(act.why_short ? UDP_DROP_HANDLER_SHORT : UDP_DROP_FOREIGN), "V",
                        "cmd 0x%04x id %d from node %u dropped: %s", cmd, id, node_id, act.why);

    // Receivers may be replaced from any thread; this command keeps to the set copied here.
    const ZafAnalyze_Receivers rx = Receivers();
    if (act.stop_sip_test && rx.stop_sip_test) rx.stop_sip_test();
    switch (act.kind) {
    case ZAF_ACT_CALLSERVER:
        // Stored before the message is queued, so an answer sent in response to it already carries
        // this command's id.
        if (act.save_sn) SaveSn(id);
        if (act.trace_1085) {
            TRACE_PRINT("--------recv ZAF_CMD_STATE_REP_1085\n");
            TRACE_PRINT(view.role == ZAF_ROLE_CALLER ? "--------source---API_CallServer_IpStateNoticeAckOk\n"
                                                      : "--------target---API_CallServer_IpStateNoticeAckOk\n");
        }
        // Without with_addrs the addresses go as null, which the call server message carries as
        // zero bytes.
        API_CallServer_Common(act.msg, act.yqcall_type, act.ipcall_type, act.with_addrs ? &act.s_addr : nullptr,
                              act.with_addrs ? &act.t_addr : nullptr, act.ext_len > 0 ? act.ext : nullptr,
                              act.ext_len);
        if (act.log_unlock) {
            char text[48];
            CallLog_Format(text, sizeof text, "[Unlock]", view.caller_target, " OK");
            API_add_log_item(0, "S_CSER", text, nullptr);
        }
        break;
    case ZAF_ACT_FISHEYE_REPORT:
        if (rx.fisheye_report) rx.fisheye_report(act.ext, act.ext_len);
        break;
    case ZAF_ACT_FISHEYE_CTRL:
        if (rx.fisheye_ctrl) rx.fisheye_ctrl(act.ext, act.ext_len);
        break;
    case ZAF_ACT_NONE:
        break;
    }
    return rc;
}

void ZafUnicastCmdAnalyze_SetReceivers(const ZafAnalyze_Receivers* receivers)
{
    std::lock_guard<std::mutex> g(ZafUnicastCmdAnalyze_Run.lock);
    // Replaces the whole set at once: a member left null in the new set removes the earlier
    // receiver.
    ZafUnicastCmdAnalyze_Run.receivers = receivers ? *receivers : ZafAnalyze_Receivers{};
}

int ZafUnicastCmdAnalyze_Init(void)
{
    // Until this has run, the control task has not been given this analyzer by this module.
    Survey_SetUnicastCmdAnalyzer(AnalyzeForSurvey);
    return 0;
}
