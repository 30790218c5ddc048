/*
 * Takes three call commands off the network before the call-command analyzer sees them. A payload
 * whose first byte is the monitor mark goes to the monitor service; otherwise a link query or an
 * unlink is answered here, and an unlock depends on the call link status. With a call linked, the
 * unlock is left to the analyzer. Outside a call, Api_IdleUnlock_Req packs a request, writes it to
 * the co-processor over the UART and waits for the answer in the calling task's own reply buffer,
 * so it has to run on a task's thread.
 */
#include "app/task_survey/survey_call_filter.h"

#include <cstdio>
#include <string>

#include "app/obj_Call_Business/call_business.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_reply.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

namespace {

constexpr uint8_t kMonitorService = '4';

// The length test comes first so that pbuf[0] is not read for an empty payload. The mark is the
// character '4', not the number 4.
bool ForMonitor(const UDP_MSG_TYPE& m) { return UdpMsg_PayloadLen(m) >= 1 && m.pbuf[0] == kMonitorService; }

std::string PeerText(int32_t ip)
{
    // Unsigned, so that shifting an address with its top bit set yields 0 to 255 and no negative
    // number. The lowest byte is printed first: 0x04030201 gives the octets 1, 2, 3, 4.
    const uint32_t u = uint32_t(ip);
    char s[16];
    snprintf(s, sizeof s, "%u.%u.%u.%u", u & 0xFF, u >> 8 & 0xFF, u >> 16 & 0xFF, u >> 24);
    return s;
}

// Checks the length alone; the wait call is given the message type separately. The minimum of 7
// bytes is what makes reading reply[6] valid afterwards.
bool IsIdleUnlockAnswer(const uint8_t*, int len, const void*) { return len >= IDLE_UNLOCK_MSG_LEN; }

}  // namespace

void UdpSurvey_CallLinkQuery(const UDP_MSG_TYPE& msg)
{
    if (UdpMsg_PayloadLen(msg) < 1) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "link query without payload from %s, dropped",
                        PeerText(msg.target_ip).c_str());
        return;
    }
    if (ForMonitor(msg)) {
        recv_ip_mon_link_req(msg);
        return;
    }
    if (Get_Call_Link_Respones(msg) != 0) TRACE_E("link answer to %s not sent", PeerText(msg.target_ip).c_str());
}

void UdpSurvey_CallUnlink(const UDP_MSG_TYPE& msg)
{
    if (UdpMsg_PayloadLen(msg) < 1) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "unlink without payload from %s, dropped",
                        PeerText(msg.target_ip).c_str());
        return;
    }
    if (ForMonitor(msg)) {
        ip_mon_command_process(msg);
        return;
    }
    // the LAN protocol carries no authentication for this: keep who asked
    TRACE_V("unlink requested by %s (node %u)", PeerText(msg.target_ip).c_str(), msg.node_id);
    // Stays "failed" unless the call server returns 0, so the requester gets an answer either way,
    // under the id of its request.
    uint8_t result = SURVEY_UNLINK_FAILED;
    if (API_CallServer_Common(CallServer_Msg_Unlink, 0, 0, nullptr, nullptr, nullptr, 0) == 0) {
        Set_IPCallLink_Status(CLink_Idle);
        result = SURVEY_UNLINK_DONE;
    }
    const uint8_t answer[2] = {0, result};
    if (api_udp_k4_ipc_send_rsp(msg.target_ip, SURVEY_CMD_CALL_UNLINK_RSP, uint16_t(msg.id), answer, sizeof answer) != 0)
        TRACE_E("unlink answer to %s not sent", PeerText(msg.target_ip).c_str());
}

void UdpSurvey_Unlock(const UDP_MSG_TYPE& msg)
{
    char text[48];
    const Global_Addr_Stru peer = {.gatewayid = uint16_t(IpAddr_Trs2_GatewayId(uint32_t(msg.target_ip))),
                                   .ip = msg.target_ip, .rt = 0, .code = 0};
    CallLog_Format(text, sizeof text, "[Unlock]", peer, " OK");
    // Logged before the routing below, so monitor requests and those made during a call are
    // recorded too.
    API_add_log_item(0, "S_CSER", text, nullptr);
    if (ForMonitor(msg)) {
        Monitor_IpUnlockReq_Deal(msg);
        return;
    }
    // linked: the analyzer acts (only for the call's partner); the same test as its own
    if (Get_IPCallLink_Status() != CLink_Idle) return;
    TRACE_V("unlock outside a call: %s", Api_IdleUnlock_Req(msg) == 0 ? "done" : "not done");
}

int IdleUnlockReq_Pack(uint8_t source, uint8_t dsno, uint8_t lockno, uint8_t* out, int room)
{
    // Checked before the first write, so a refused buffer stays untouched. Door station 2 and lock
    // 1 give {10, source, 113, 0, 2, 1, 0}.
    if (!out || room < IDLE_UNLOCK_MSG_LEN) return -1;
    out[0] = MSG_ID_SURVEY;
    out[1] = source;
    out[2] = IDLE_UNLOCK_MSG_TYPE;
    out[3] = 0;
    out[4] = dsno;
    out[5] = lockno;
    out[6] = 0;
    return IDLE_UNLOCK_MSG_LEN;
}

int Api_IdleUnlock_Req(const UDP_MSG_TYPE& msg)
{
    // Byte 5 is the highest one read below, hence at least 6.
    if (UdpMsg_PayloadLen(msg) < 6) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "E", "unlock of %d payload bytes from %s, dropped",
                        UdpMsg_PayloadLen(msg), PeerText(msg.target_ip).c_str());
        return -1;
    }
    // outside a call the LAN protocol authenticates no one: keep who asked
    TRACE_V("unlock outside a call requested by %s (node %u): door station %u, lock %u",
            PeerText(msg.target_ip).c_str(), msg.node_id, msg.pbuf[5], msg.pbuf[3]);
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) {
        TRACE_E("Api_IdleUnlock_Req: not on a task's thread");
        return -1;
    }
    uint8_t req[IDLE_UNLOCK_MSG_LEN];
    IdleUnlockReq_Pack(uint8_t(task->task_id), msg.pbuf[5], msg.pbuf[3], req, sizeof req);
    // Has to precede the send: a late answer to an earlier request could otherwise be taken for
    // this one, and draining afterwards could discard the real answer.
    DrainBusinessReplies(task->p_syc_buf);
    if (vdp_uart_send_data(req, sizeof req) != 0) return -1;
    uint8_t reply[64];
    int len = 0;
    if (!WaitForBusinessACK_Match(task->p_syc_buf, IDLE_UNLOCK_MSG_TYPE, IsIdleUnlockAnswer, nullptr, reply,
                                  sizeof reply, &len, IDLE_UNLOCK_WAIT_MS))
        return -1;
    return reply[6] == 0 ? 0 : -1;
}
