// The call-command analyzer's decoding of a received command, for arbitrary payloads, senders,
// roles, link states and modes. The first four bytes pick the situation; the rest is the
// payload as the control task hands it (its last byte standing for the sum).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"

namespace {

const uint16_t kCmds[] = {ZAF_CMD_INVITE_1003, ZAF_CMD_STATE_1005,  ZAF_CMD_INVITE_RSP_1083,
                          ZAF_CMD_STATE_REP_1085, ZAF_CMD_UNLOCK_E003, ZAF_CMD_REDAIL_E011,
                          ZAF_CMD_TRSREQ_E012, ZAF_CMD_FISHEYE_REPORT_E013, ZAF_CMD_FISHEYE_CTRL_E014,
                          ZAF_CMD_LINK_1001, ZAF_CMD_UNLINK_1002, 0x1004};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 600) return 0;
    ZafAnalyze_View v{};
    v.role = data[0] & 1;
    v.link_status = (data[0] >> 1) & 7;
    v.ip_method = (data[0] >> 4) & 1;
    v.extend_mode = data[1] & 7;
    v.own_ip = 10;
    v.single_caller = (data[1] & 8) != 0;
    v.caller_target = {.gatewayid = 11, .ip = (data[0] & 0x20) ? 0 : 11, .rt = 0, .code = 5};
    v.becalled_source = {.gatewayid = 12, .ip = 12, .rt = 4, .code = 2};
    const int32_t senders[] = {10, 11, 12, 13};
    const int32_t ip = senders[(data[0] >> 6) & 3];
    const int cmd = data[2] < sizeof kCmds / sizeof kCmds[0] ? kCmds[data[2]] : (data[2] << 8 | data[3]);
    const uint8_t* pbuf = data + 4;
    const int len = int(size - 4);

    ZafAnalyze_Action act;
    const int rc = ZafUnicastCmd_Decide(v, data[3], ip, cmd, pbuf, len, &act);
    if (rc != act.result || (rc != 0 && rc != -1)) abort();
    if (act.ext_len < 0 || act.ext_len > ZAF_ANALYZE_EXT_MAX || act.ext_len > (len > 0 ? len - 1 : 0)) abort();
    if (act.kind == ZAF_ACT_CALLSERVER && act.ext_len > CALLSERVER_EXT_MAX) abort();
    if (act.kind == ZAF_ACT_CALLSERVER && act.ext_len > 0 && memcmp(act.ext, pbuf + (cmd == ZAF_CMD_UNLOCK_E003 ? 3 : 0), size_t(act.ext_len)) != 0)
        abort();
    if (act.kind != ZAF_ACT_NONE && act.why) abort();
    // the test program acts on no redial, transfer or fish-eye command
    if (v.single_caller && cmd >= ZAF_CMD_REDAIL_E011 && cmd <= ZAF_CMD_FISHEYE_CTRL_E014 && act.kind != ZAF_ACT_NONE)
        abort();
    // a monitor payload is never acted on as a call
    const bool call_payload = cmd == ZAF_CMD_INVITE_1003 || cmd == ZAF_CMD_STATE_1005 ||
                              cmd == ZAF_CMD_INVITE_RSP_1083 || cmd == ZAF_CMD_STATE_REP_1085 ||
                              cmd == ZAF_CMD_UNLOCK_E003 || cmd == ZAF_CMD_REDAIL_E011;
    if (call_payload && len > 1 && pbuf[0] == ZAF_SERVICE_MONITOR && act.kind != ZAF_ACT_NONE) abort();
    // transfers and unlocks only while linked and only from a partner
    if ((cmd == ZAF_CMD_TRSREQ_E012 || cmd == ZAF_CMD_UNLOCK_E003) && act.kind != ZAF_ACT_NONE &&
        (v.link_status == 0 || (ip != 11 && ip != 12)))
        abort();
    if (act.kind == ZAF_ACT_CALLSERVER && cmd == ZAF_CMD_INVITE_1003 &&
        (act.t_addr.rt != 0 || act.t_addr.code < 1 || act.t_addr.code > 128))
        abort();
    return 0;
}
