#include "app/task_survey/device_linking.h"

#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/task_reply.h"
#include "app/task_survey/device_manage.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "os/os_timer.h"

namespace {

constexpr uint8_t kMainObject = 10;
constexpr uint8_t kDeviceAnswered = 1;
constexpr int kAnswerLen = 7;  // head, address (u16 LE), result

bool SameAddress(const uint8_t* reply, int len, const void* ctx)
{
    const uint16_t want = *static_cast<const uint16_t*>(ctx);
    return len >= kAnswerLen && GetLe16(reply + 4) == want;
}

// The run is shared by the control task (starts, results) and the timer thread (next check,
// silent device).
struct DeviceLinking_Run {
    std::mutex lock;
    LINK_PROPERTY linkRun{.CheckState = 0, .CheckStopFlag = 1, .deviceNum = 0, .currentDevice = 0,
                          .deviceAddr = nullptr};
    int32_t deviceLinkingReportIp = 0;
    bool registered = false;
    OS_TIMER checkNextTimer{};
    OS_TIMER resultTimer{};  // runs while a device is under test
};
DeviceLinking_Run link_run;

// with the lock held
void EndRun()
{
    delete[] link_run.linkRun.deviceAddr;
    link_run.linkRun.deviceAddr = nullptr;
    link_run.linkRun.deviceNum = 0;
    link_run.linkRun.currentDevice = 0;
    link_run.linkRun.CheckState = 0;
}

// with the lock held: the list check of the current device, and the wait for its result
void CheckCurrent()
{
    const uint16_t addr = link_run.linkRun.deviceAddr[link_run.linkRun.currentDevice];
    // the wait runs before the check leaves: whoever sees the check sees the wait too
    OS_RetriggerTimer(&link_run.resultTimer);
    uint8_t msg[DEVICE_LINKING_MSG_LEN];
    DeviceLinking_PackCheck(DEVICE_LINKING_LIST_CHECK, MSG_ID_SURVEY, addr, msg, sizeof msg);
    if (vdp_uart_send_data(msg, sizeof msg) != 0) TRACE_E("list check of %d: serial send queue refused it", addr);
    TRACE_PRINT("check logicAddr = %d device start"
                "......................................................................\n",
                addr);
}

// on the timer thread: 100 ms after a result
void CheckNextTimerProcess(void)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    OS_StopTimer(&link_run.checkNextTimer);
    if (!link_run.linkRun.CheckState) return;
    if (link_run.linkRun.CheckStopFlag || link_run.linkRun.currentDevice >= link_run.linkRun.deviceNum) {
        EndRun();
        return;
    }
    CheckCurrent();
}

// on the timer thread: the device under test gave no result. It goes to the control task as
// the co-processor's own "not linked" would (with a byte where its sum stands), so results
// are taken in one place and order.
void ResultTimerProcess(void)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    OS_StopTimer(&link_run.resultTimer);
    if (!link_run.linkRun.CheckState || link_run.linkRun.currentDevice >= link_run.linkRun.deviceNum) return;
    const uint16_t addr = link_run.linkRun.deviceAddr[link_run.linkRun.currentDevice];
    TRACE_E("list check of %d: no result within %d ms, not linked", addr,
            DEVICE_LINKING_RESULT_TICKS * OS_TIMER_TICK_MS);
    uint8_t msg[VDP_MSG_HEAD_LEN + 4] = {MSG_ID_SURVEY, MSG_ID_SURVEY, DEVICE_LINKING_RESULT_MSG, 0};
    PutLe16(msg + 4, addr);
    msg[6] = 0;
    msg[7] = 0;
    if (API_add_message_to_suvey_queue(msg, sizeof msg) != 0) TRACE_E("list check of %d: control queue full", addr);
}

bool EnsureRegistered()
{
    if (link_run.registered) return true;
    link_run.registered = OS_CreateTimer(&link_run.checkNextTimer, CheckNextTimerProcess, DEVICE_LINKING_NEXT_TICKS) > 0 &&
                          OS_CreateTimer(&link_run.resultTimer, ResultTimerProcess, DEVICE_LINKING_RESULT_TICKS) > 0;
    if (!link_run.registered) TRACE_E("device linking: its timers could not be registered");
    return link_run.registered;
}

}  // namespace

int DeviceLinking_PackCheck(uint8_t type, uint8_t source, uint16_t logic_addr, uint8_t* out, int room)
{
    if (!out || room < DEVICE_LINKING_MSG_LEN) return -1;
    out[0] = kMainObject;
    out[1] = source;
    out[2] = type;
    out[3] = 0;
    PutLe32(out + 4, 2);  // the length of the address that follows
    PutLe16(out + 8, logic_addr);
    return DEVICE_LINKING_MSG_LEN;
}

int Device_SyncLinking(uint16_t logic_addr)
{
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) {
        TRACE_E("Device_SyncLinking: not on a task's thread");
        return -1;
    }
    DrainBusinessReplies(task->p_syc_buf);
    uint8_t msg[DEVICE_LINKING_MSG_LEN];
    DeviceLinking_PackCheck(DEVICE_LINKING_SYNC_CHECK, uint8_t(task->task_id), logic_addr, msg, sizeof msg);
    if (vdp_uart_send_data(msg, sizeof msg) != 0) {
        TRACE_E("Device_SyncLinking: serial send queue refused the check");
        return -1;
    }
    TRACE_PRINT("sync check logicAddr = %d device start"
                "......................................................................\n",
                logic_addr);
    uint8_t reply[64];
    int len = 0;
    if (!WaitForBusinessACK_Match(task->p_syc_buf, DEVICE_LINKING_SYNC_CHECK, SameAddress, &logic_addr, reply,
                                  sizeof reply, &len, DEVICE_SYNC_LINKING_WAIT_MS))
        return -1;
    return reply[6] == kDeviceAnswered ? 0 : -1;
}

void DeviceLinkingInit(void)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    EndRun();
    link_run.linkRun.CheckStopFlag = 1;
    EnsureRegistered();
}

int LinkingMultipleDevices(int count, const uint16_t* addresses)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    if (link_run.linkRun.CheckState) return 0;
    if (count <= 0 || !addresses) return 1;
    if (!EnsureRegistered()) return 0;
    if (count > DEVICE_LINKING_MAX_DEVICES) count = DEVICE_LINKING_MAX_DEVICES;
    link_run.linkRun.deviceAddr = new uint16_t[size_t(count)];
    memcpy(link_run.linkRun.deviceAddr, addresses, sizeof(uint16_t) * size_t(count));
    link_run.linkRun.deviceNum = uint16_t(count);
    link_run.linkRun.currentDevice = 0;
    link_run.linkRun.CheckStopFlag = 0;
    link_run.linkRun.CheckState = 1;
    CheckCurrent();
    return 1;
}

LINK_RESULT LinkingDeviceResponse(uint16_t logic_addr, uint8_t state)
{
    LINK_RESULT r{.device = logic_addr, .result = LINK_RESULT_NOT_UNDER_TEST};
    int32_t report_ip = 0;
    {
        std::lock_guard<std::mutex> g(link_run.lock);
        LINK_PROPERTY& run = link_run.linkRun;
        if (run.CheckState && run.currentDevice < run.deviceNum && run.deviceAddr[run.currentDevice] == logic_addr) {
            OS_StopTimer(&link_run.resultTimer);
            r.result = state == 1 ? DEVICE_LINKED : DEVICE_NOT_LINKED;
            run.currentDevice++;  // a late second result for it is no longer under test
            report_ip = link_run.deviceLinkingReportIp;
            // the next check counts its 100 ms from the result, while the report waits for the peer
            if (run.CheckStopFlag || run.currentDevice >= run.deviceNum)
                EndRun();
            else
                OS_RetriggerTimer(&link_run.checkNextTimer);
        }
    }
    TRACE_PRINT("check device rusult logicAddr = %d, result = %d------------------------------------------------\n",
                logic_addr, r.result);
    if (r.result == LINK_RESULT_NOT_UNDER_TEST) return r;

    DEVICE_MULTIPLE_LINKING_REPORT_REQ_T report{};
    report.IpAddr = uint32_t(GetLocalIp());
    report.subAddrNum = 1;
    report.subDevice[0] = {.addr = logic_addr, .result = r.result};
    uint8_t out[DEVICE_LINKING_REPORT_LEN];
    DeviceLinkingReport_Pack(report, out, sizeof out);
    uint8_t answer[1];
    uint32_t answer_len = sizeof answer;
    if (api_udp_k4_ipc_send_req(report_ip, DEVICE_CMD_LINKING_REPORT, out, sizeof out, answer, &answer_len) != 0)
        TRACE_E("linking report of %d: no answer from the peer", logic_addr);
    return r;
}

void DeviceLinking_SetReportIp(int32_t ip)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    link_run.deviceLinkingReportIp = ip;
}

int DeviceLinking_Running(void)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    return link_run.linkRun.CheckState;
}

void Survey_DeviceLinkResult(const uint8_t* msg, int len)
{
    // head, address, state and the sum byte
    if (len < VDP_MSG_HEAD_LEN + 4) {
        TRACE_E("device-link result of %d bytes dropped", len);
        return;
    }
    LinkingDeviceResponse(GetLe16(msg + 4), msg[6]);
}

void DeviceLinking_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(link_run.lock);
    EndRun();
    link_run.linkRun.CheckStopFlag = 1;
    link_run.deviceLinkingReportIp = 0;
    link_run.registered = false;
}
