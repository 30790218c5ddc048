/*
 * Serves the monitor requests that arrive on the queue of task 119: a message is checked for
 * length and type, handed to the client or IPC functions, and in most cases answered with five
 * bytes on the serial link. A timer compares the monitor state with the one it saw last and posts
 * a report message to the same queue, so the state is sent from the task's thread and not from the
 * timer. The queues must exist before init_vdp_monitor_task is called, which sets up the timers
 * first and the thread last.
 */
#include "app/task_monitor/task_monitor.h"

#include "app/audio_service/IP_Audio_Control.h"
#include "app/byte_order.h"
#include "app/task_monitor/monitor_ipc.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "os/os_timer.h"

monitor_sbu one_monitor;
std::mutex MonitorObj_Lock;

namespace {

struct MonitorTaskRun {
    OS_TIMER monlink_timer{};
    // Keeps a second init from creating the timer again.
    bool timer_made = false;
    // the timer's own: the state it last saw and its count since the last report
    int seen_state = MONITOR_IDLE;
    int count = 0;
};
MonitorTaskRun mon_task;

// the fewest bytes each request type reads
int NeededLen(uint8_t type)
{
    switch (type) {
    // source_addr is the last field this request uses, and it ends at byte 15.
    case MonMsgType_YqReqCleint: return MONITOR_STRUCT_LEN;
    // Four head bytes, gw_id in bytes 4 and 5, and vres_id in byte 6.
    case MonMsgType_YqCloseAppoint: return 7;
    // A length of 0 from the IPC side means it names none, and the bare head is enough.
    default: return MonitorIpc_NeededLen(type) ? MonitorIpc_NeededLen(type) : VDP_MSG_HEAD_LEN;
    }
}

// the test program's messages: no closing by address, no IP cameras, no state reports
bool BasicType(uint8_t type)
{
    switch (type) {
    case MonMsgType_Query:
    case MonMsgType_YqReqCleint:
    case MonMsgType_YqReqCleintClose:
    case MonMsgType_YqSrClear:
    case MonMsgType_YqUnlock:
    case MonMsgType_YqUnlock2:
    case MonMsgType_YqTalk: return true;
    default: return false;
    }
}

void Answer(const MONITOR_STRUCT& rq, uint8_t result)
{
    // Source and target change places so that the answer goes back to the sender, and the top bit
    // marks it as an answer: request 2 comes back as 0x82.
    const uint8_t out[MONITOR_RSP_LEN] = {rq.source, rq.target, uint8_t(rq.msg_type | 0x80), rq.msg_sub_type, result};
    if (vdp_uart_send_data(out, sizeof out) != 0) TRACE_TAG("MON", "answer to %u not sent", rq.msg_type);
}

void PostReport()
{
    const uint8_t m[VDP_MSG_HEAD_LEN] = {MSG_ID_MONITOR, MSG_ID_MONITOR, MonMsgType_StateReport, 0};
    API_PostTaskRequest(MSG_ID_MONITOR, m, sizeof m);
}

void* monitor_task(void* task)
{
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

}  // namespace

int Get_Monitor_State(void) { return one_monitor.state.load(); }

int Get_Monitor_DevId(void) { return one_monitor.device_id.load(); }

int32_t Get_Monitor_TargetIp(void) { return one_monitor.target_ip.load(); }

// Takes no lock itself: std::mutex is not recursive, and the caller already holds MonitorObj_Lock.
// The four stores are separate, so a getter may see the idle state together with the old target
// for a moment. apply_type, limit_time and source_dev_addr keep their values.
void Monitor_Clear(void)
{
    one_monitor.state.store(MONITOR_IDLE);
    one_monitor.target_ip.store(0);
    one_monitor.device_id.store(0);
    one_monitor.period.store(0);
}

// Written field by field because the struct has padding while the message has none: apply_type
// starts at the odd offset 7. out must have room for 15 bytes.
int MonitorStruct_Pack(const MONITOR_STRUCT& m, uint8_t* out)
{
    out[0] = m.target;
    out[1] = m.source;
    out[2] = m.msg_type;
    out[3] = m.msg_sub_type;
    PutLe16(out + 4, m.gw_id);
    out[6] = m.vres_id;
    PutLe16(out + 7, m.apply_type);
    PutLe32(out + 9, uint32_t(m.mon_time));
    PutLe16(out + 13, m.source_addr);
    return MONITOR_STRUCT_LEN;
}

int MonitorStruct_Unpack(const uint8_t* b, int len, MONITOR_STRUCT* m)
{
    // Reading from a zeroed full-size copy lets the field offsets below be used for a short
    // message too. With len 5, gw_id gets its low byte only and the later fields are 0; a negative
    // len reads nothing.
    uint8_t full[MONITOR_STRUCT_LEN] = {};
    const int n = len < 0 ? 0 : len > MONITOR_STRUCT_LEN ? MONITOR_STRUCT_LEN : len;
    for (int i = 0; i < n; i++) full[i] = b[i];
    *m = {.target = full[0], .source = full[1], .msg_type = full[2], .msg_sub_type = full[3],
          .gw_id = GetLe16(full + 4), .vres_id = full[6], .apply_type = GetLe16(full + 7),
          .mon_time = int32_t(GetLe32(full + 9)), .source_addr = GetLe16(full + 13)};
    return n;
}

void monitor_mesg_data_process(uint8_t* msg, int len)
{
    if (!msg || len < VDP_MSG_HEAD_LEN) return;
    // the serial link hands its sum byte on; the task's own timer messages have none
    const bool own = msg[2] == MonMsgType_StateReport || msg[2] == MonMsgType_IpcTimeOut ||
                     msg[2] == MonMsgType_IpcCheckOnline;
    // A full open request arrives as 16 bytes and counts as 15; without the subtraction a message
    // one byte short would pass the length check.
    const int payload = own ? len : len - 1;
    MONITOR_STRUCT rq{};
    MonitorStruct_Unpack(msg, payload, &rq);
    if (payload < NeededLen(rq.msg_type)) {
        TRACE_TAG("MON", "monitor request %u of %d bytes, dropped", rq.msg_type, payload);
        return;
    }
    // Dropped without an answer. The state report is not a basic type either, and the basic
    // variant makes no timer that would post it.
    if (Variant().monitor_basic && !BasicType(rq.msg_type)) {
        TRACE_TAG("MON", "monitor request %u, not known", rq.msg_type);
        return;
    }
    switch (rq.msg_type) {
    case MonMsgType_Query: Answer(rq, uint8_t(Get_Monitor_State())); break;
    case MonMsgType_YqReqCleint: {
        TRACE_TAG("MON", "-----MonMsgType_YqReqCleint------");
        if (!Variant().monitor_basic) API_talk_off();
        const int rc = open_monitor_client_remote(0, rq.gw_id, rq.apply_type, rq.vres_id, rq.mon_time, rq.source_addr);
        // The caller learns only success or failure: each nonzero code becomes 1.
        Answer(rq, rc != 0 ? 1 : 0);
        break;
    }
    case MonMsgType_YqReqCleintClose:
        TRACE_TAG("MON", "-----MonMsgType_YqReqCleintClose------");
        close_monitor_client();
        Answer(rq, 0);
        break;
    case MonMsgType_YqSrClear:
        Monitor_YqSrClear_Deal();
        Answer(rq, 0);
        break;
    case MonMsgType_YqUnlock:
        Monitor_YqUnlockReq_Deal();
        Answer(rq, 0);
        break;
    case MonMsgType_YqUnlock2:
        Monitor_YqUnlock2Req_Deal();
        Answer(rq, 0);
        break;
    case MonMsgType_YqTalk:
        Monitor_YqTalkReq_Deal();
        Answer(rq, 0);
        break;
    case MonMsgType_YqCloseAppoint:
        Answer(rq, uint8_t(close_monitor_clientappoint(0, rq.gw_id, rq.vres_id)));
        break;
    case MonMsgType_StateReport: {
        // Built here and not through Answer, which would set the top bit: the report is
        // unsolicited and keeps type 18.
        const uint8_t out[MONITOR_RSP_LEN] = {MSG_ID_MONITOR, MSG_ID_MONITOR, MonMsgType_StateReport, 0,
                                              uint8_t(Get_Monitor_State())};
        vdp_uart_send_data(out, sizeof out);
        break;
    }
    default: {
        // Three outcomes: a type the IPC side does not know is only logged, a known one may ask
        // for no answer, and otherwise result is sent.
        uint8_t result = 0;
        bool answer = false;
        if (!MonitorIpc_Request(rq.msg_type, msg, payload, &result, &answer))
            TRACE_TAG("MON", "monitor request %u, not known", rq.msg_type);
        else if (answer)
            Answer(rq, result);
        break;
    }
    }
}

void timer_monlink(void)
{
    // Started again before anything else, so the ticks go on whichever branch is taken.
    OS_RetriggerTimer(&mon_task.monlink_timer);
    const int state = Get_Monitor_State();
    if (state != mon_task.seen_state) {
        mon_task.seen_state = state;
        // One below the limit, so a change is reported at once and again two ticks later: the next
        // tick raises 29 to 30, and the one after finds the limit reached.
        mon_task.count = MONLINK_REPORT_COUNT - 1;
        PostReport();
    } else if (mon_task.count >= MONLINK_REPORT_COUNT) {
        // From 0 it takes 30 ticks to reach the limit and one more to report, so an unchanged
        // state is sent every 31 ticks.
        mon_task.count = 0;
        PostReport();
    } else {
        mon_task.count++;
    }
}

int init_vdp_monitor_task(void)
{
    if (!task_monitor.p_msg_buf || !task_monitor.p_msg_buf->pQBuf) {
        TRACE_E("task 119: its queues were not created");
        return -1;
    }
    if (!mon_task.timer_made && !Variant().monitor_basic) {
        // Without a free timer the task still starts and serves requests, only the state reports
        // are missing.
        if (OS_CreateTimer(&mon_task.monlink_timer, timer_monlink, MONLINK_TIMER_TICKS) < 0) {
            TRACE_E("timer_monlink: no timer free");
        } else {
            mon_task.timer_made = true;
            OS_RetriggerTimer(&mon_task.monlink_timer);
        }
        MonitorIpc_InitTimers();
    }
    return TaskTable_StartTask(&task_monitor, monitor_task, monitor_mesg_data_process);
}

void MonitorTask_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {MSG_ID_MONITOR, 0, 0xFF, 0};
    // The task is stopped before the record and the IPC state are reset, so it handles no request
    // in between.
    vdp_task_stop(&task_monitor, wake, sizeof wake);
    mon_task = MonitorTaskRun{};
    MonitorIpc_ResetForTest();
}
