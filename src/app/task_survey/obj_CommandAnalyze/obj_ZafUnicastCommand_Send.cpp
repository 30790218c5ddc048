// The call commands this unit sends to its partner, by the partner's gateway id (or address).
#include <cstring>

#include "app/net_helpers.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

constexpr uint8_t kUnlinkDone = 1;  // the 0x1082 result of an unlink that was carried out
// The result is the second byte of the answer, so a shorter answer cannot prove the unlink.
constexpr int kUnlinkAnswerLen = 2;

// The buffer has the long form's size and the length in force is never greater, so packing cannot
// fail here and n is a valid length.
int SendData(uint16_t node, uint16_t cmd, const ZafUnicastCmd_Stru& c)
{
    uint8_t b[ZAF_UNICAST_CMD_LEN];
    const int n = ZafUnicastCmd_Pack(c, b, sizeof b);
    return api_udp_k4_ipc_send_data_by_nodeid(node, cmd, b, n);
}

int SendRsp(uint16_t node, uint16_t cmd, const ZafUnicastCmd_Stru& c)
{
    uint8_t b[ZAF_UNICAST_CMD_LEN];
    const int n = ZafUnicastCmd_Pack(c, b, sizeof b);
    // The id is read at sending time, so the answer refers to the command accepted last, not to
    // one the caller chooses. Only its low 16 bits go out: 65537 would be sent as 1.
    return api_udp_k4_ipc_send_rsp_by_nodeid(node, cmd, uint16_t(Get_ZafUnicastCmdAnalyze_SaveSn()), b, n);
}

ZafUnicastCmd_Stru StateNotice(uint8_t call_type, const Global_Addr_Stru& s_addr, const Global_Addr_Stru& t_addr,
                               uint8_t new_state)
{
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    c.source_idh = s_addr.rt;
    c.source_idl = s_addr.code;
    c.call_code = new_state;
    c.target_idh = t_addr.rt;
    c.target_idl = t_addr.code;
    return c;
}

// one unlink request to a gateway id; 0 only when it was carried out there
int UnlinkOne(uint8_t call_type, uint16_t node)
{
    ZafUnicastCmd_Stru c{};
    // Only the service selector is filled in; the rest of the request stays zero, since the
    // gateway as a whole is asked to unlink, not one device.
    c.call_type = call_type;
    uint8_t req[ZAF_UNICAST_CMD_LEN];
    const int n = ZafUnicastCmd_Pack(c, req, sizeof req);
    uint8_t rsp[16];
    // Holds the room in rsp before the call and the length of the answer after it, so it must be
    // set anew for each request.
    uint32_t rsp_len = sizeof rsp;
    if (api_udp_k4_ipc_send_req_by_nodeid(node, ZAF_CMD_UNLINK_1002, req, uint32_t(n), rsp, &rsp_len) != 0) {
        TRACE_E("Send_UnlinkCmd: no unlink answer from gateway %u", node);
        return -1;
    }
    // An answer alone is not enough: {'0', 1} counts as done, while {'0', 0} or a single byte
    // gives -1.
    if (rsp_len < uint32_t(kUnlinkAnswerLen) || rsp[1] != kUnlinkDone) {
        TRACE_E("Send_UnlinkCmd: gateway %u did not unlink", node);
        return -1;
    }
    return 0;
}

}  // namespace

int Send_ZafUnicastCmd_Invite(uint8_t call_type, const Global_Addr_Stru* s_addr, const Global_Addr_Stru* t_addr)
{
    if (!s_addr || !t_addr) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    c.source_idh = s_addr->rt;
    c.source_idl = s_addr->code;
    c.target_idh = t_addr->rt;
    c.target_idl = t_addr->code;
    // A receiver under DHCP takes the sender's node id from this field. In the 6-byte form Pack
    // leaves out both ids.
    c.source_nodeid = GetSysVerInfo_IP_NODE_ID();
    c.target_gatewayid = t_addr->gatewayid;
    return SendData(t_addr->gatewayid, ZAF_CMD_INVITE_1003, c);
}

int Send_ZafUnicastCmd_InviteAck(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t result)
{
    if (!addr) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    // Answers reuse the source rt field for the result, which puts it in payload byte 1, after the
    // call type.
    c.source_idh = result;
    return SendRsp(addr->gatewayid, ZAF_CMD_INVITE_RSP_1083, c);
}

int Send_ZafUnicastCmd_StateNotice(uint8_t call_type, const Global_Addr_Stru* s_addr, const Global_Addr_Stru* t_addr,
                                   uint8_t new_state)
{
    if (!s_addr || !t_addr) return -1;
    // the partner is the target while this unit calls, the source while it is called
    const uint16_t node =
        Get_ZafUnicastCmdAnalyze_State() == ZAF_ROLE_CALLER ? t_addr->gatewayid : s_addr->gatewayid;
    return SendData(node, ZAF_CMD_STATE_1005, StateNotice(call_type, *s_addr, *t_addr, new_state));
}

int Send_ZafUnicastCmd_StateNotice_To(uint16_t node, uint8_t call_type, const Global_Addr_Stru* s_addr,
                                      const Global_Addr_Stru* t_addr, uint8_t new_state)
{
    if (!s_addr || !t_addr) return -1;
    return SendData(node, ZAF_CMD_STATE_1005, StateNotice(call_type, *s_addr, *t_addr, new_state));
}

int Send_ZafUnicastCmd_StateNoticeAck(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t result)
{
    if (!addr) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    c.source_idh = result;
    return SendRsp(addr->gatewayid, ZAF_CMD_STATE_REP_1085, c);
}

int Send_ZafUnicastCmd_TargetUnlockReq(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t lock_no)
{
    if (!addr) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    // Travels in payload byte 3, where the receiving analyzer reads it and passes it on as its one
    // extra byte.
    c.call_code = lock_no;
    return SendData(addr->gatewayid, ZAF_CMD_UNLOCK_E003, c);
}

int Send_ZafUnicastCmd_SourceRedailReq(uint8_t call_type, const Global_Addr_Stru* s_addr,
                                       const Global_Addr_Stru* t_addr)
{
    if (!s_addr || !t_addr) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    c.source_idh = s_addr->rt;
    c.source_idl = s_addr->code;
    c.target_idh = t_addr->rt;
    c.target_idl = t_addr->code;
    return SendData(t_addr->gatewayid, ZAF_CMD_REDAIL_E011, c);
}

int Send_ZafUnicastCmd_TransferReq(const Global_Addr_Stru* addr, const void* data, int len)
{
    if (!addr || len < 0 || (len > 0 && !data)) return -1;
    uint8_t rsp[16];
    uint32_t rsp_len = sizeof rsp;
    // The data goes out as it is, without the call payload's layout, so its first byte need not be
    // a service selector.
    if (api_udp_k4_ipc_send_req_by_nodeid(addr->gatewayid, ZAF_CMD_TRSREQ_E012, data, len, rsp, &rsp_len) != 0)
        return -1;
    // Success is 0 in the first byte here, unlike an unlink answer, where it is 1 in the second.
    // An empty answer counts as refused.
    return rsp_len >= 1 && rsp[0] == 0 ? 0 : -1;
}

int Send_ZafUnicastCmd_TransferRsp(const Global_Addr_Stru* addr, uint8_t result)
{
    if (!addr) return -1;
    // One bare result byte, matching the first byte that the requesting side checks.
    return api_udp_k4_ipc_send_rsp_by_nodeid(addr->gatewayid, ZAF_CMD_TRSRSP_E092,
                                             uint16_t(Get_ZafUnicastCmdAnalyze_SaveSn()), &result, 1);
}

int API_Get_Partner_Calllink_NewCmd(uint8_t call_type, const Global_Addr_Stru* addr, IP_Call_Link_Run_Stru* out)
{
    if (!addr || !out) return -1;
    ZafUnicastCmd_Stru c{};
    c.call_type = call_type;
    // Names the device whose state is wanted, so that the partner can report whether that device
    // answers along with its link record.
    c.target_idh = addr->rt;
    c.target_idl = addr->code;
    uint8_t req[ZAF_UNICAST_CMD_LEN];
    const int n = ZafUnicastCmd_Pack(c, req, sizeof req);  // {call type, 0, 0, 0, rt, code}
    uint8_t rsp[64];
    uint32_t rsp_len = sizeof rsp;
    if (api_udp_k4_ipc_send_req_by_nodeid(addr->gatewayid, ZAF_CMD_LINK_1001, req, uint32_t(n), rsp, &rsp_len) != 0) {
        // the test program names the analyzer whose query it is
        if (Variant().single_caller) trace_line("B", "obj_ZafUnicastCommand_Analyze", __LINE__, "api_udp_k4_ipc_send_req");
        return -1;
    }
    // The 64-byte buffer leaves room beyond the 25-byte record. An answer of 24 bytes is traced
    // and refused.
    if (CallLink_Unpack(rsp, int(rsp_len), out) != 0) {
        TRACE_E("API_Get_Partner_Calllink_NewCmd: link answer of %u bytes from gateway %u", rsp_len, addr->gatewayid);
        return -1;
    }
    return 0;
}

int Send_UnlinkCmd(uint8_t call_type, const Global_Addr_Stru* t_addr, const IP_Call_Link_Run_Stru* link)
{
    if (!t_addr || !link || link->Status == CLink_Idle) return -1;
    // The called partner is released first; if that fails, the other parties are not contacted.
    // Unlinks already carried out are not undone when a later one fails.
    if (UnlinkOne(call_type, t_addr->gatewayid) != 0) return -1;

    const int32_t own = GetLocalIp();
    const Global_Addr_Stru& source = link->BeCalled_Data.Call_Source;
    const Global_Addr_Stru& target = link->Caller_Data.Call_Target;
    switch (link->Status) {
    case CLink_AsBeCalled:
        // The partner was being called, so the other end of its call is the recorded source.
        return UnlinkOne(call_type, source.gatewayid);
    case CLink_AsCaller:
        // The partner's call goes to this unit itself, so there is no further station to unlink.
        if (target.ip == own) return 0;
        return UnlinkOne(call_type, target.gatewayid);
    case CLink_AsCallServer:
        // A call server stands between two parties, so both ends are unlinked. Skipped are this
        // unit and the partner already unlinked above: if the source is this unit and the target a
        // third station, only that station gets a second request.
        if (source.ip != own && source.ip != t_addr->ip && UnlinkOne(call_type, source.gatewayid) != 0) return -1;
        if (target.ip != own && target.ip != t_addr->ip && UnlinkOne(call_type, target.gatewayid) != 0) return -1;
        return 0;
    default:
        // For the remaining states the unlink of the partner itself is enough, and its success is
        // the result.
        return 0;
    }
}

int Send_ZafUnicastCmd_FishEye_Ctrl(const Global_Addr_Stru* addr, const void* data, int len)
{
    if (!addr) return -1;
    // The bytes are passed on unpacked. A receiving analyzer relays at most 240 of them.
    return api_udp_k4_ipc_send_data_by_nodeid(addr->gatewayid, ZAF_CMD_FISHEYE_CTRL_E014, data, len);
}

int Send_ZafUnicastCmd_FishEye_Report(const Global_Addr_Stru* addr, const void* data, int len)
{
    if (!addr) return -1;
    return api_udp_k4_ipc_send_data_by_nodeid(addr->gatewayid, ZAF_CMD_FISHEYE_REPORT_E013, data, len);
}

int Send_ZafUnicastCmd_FishEye_Ctrl_ByIp(int32_t ip, const void* data, int len)
{
    // Takes the address directly, for a receiver known by its IP and not by a gateway id.
    return api_udp_k4_ipc_send_data(ip, ZAF_CMD_FISHEYE_CTRL_E014, data, len);
}

int Send_ZafUnicastCmd_FishEye_Report_ByIp(int32_t ip, const void* data, int len)
{
    return api_udp_k4_ipc_send_data(ip, ZAF_CMD_FISHEYE_REPORT_E013, data, len);
}
