// The test program's single caller's dispatcher over any call-message bytes: a run of messages
// (each a length byte and that many bytes, as task 112's queue hands them on) through the
// caller machine with the single caller's matrix, over callbacks that only record what ran.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/obj_Call_Business/task_Caller/task_Caller.h"
#include "os/os_timer.h"

namespace {

CALLER_OBJ g_obj;
int g_ran = 0, g_answers = 0, g_cancel_idle = 0;
void Ran(CALLER_STRUCT*) { g_ran++; }
void CancelIdle(CALLER_OBJ*, CALLER_STRUCT*) { g_cancel_idle++; }
void Answer(CALLER_OBJ*, CALLER_STRUCT*) { g_answers++; }
void Limits(CALLER_OBJ* o) { Caller_Data_Init(o); }

const CallBackRow kRow[] = {{.call_type = 0, .callback = Ran}};
const CallBackSet kCallbacks = {
    .ToInvite = CallBack_TableOf(kRow), .ToRinging = CallBack_TableOf(kRow), .ToAck = CallBack_TableOf(kRow),
    .ToBye = CallBack_TableOf(kRow), .ToWaiting = CallBack_TableOf(kRow), .ToUnlock = CallBack_TableOf(kRow),
    .ToError = CallBack_TableOf(kRow), .ToTimeout = CallBack_TableOf(kRow), .ToForceClose = CallBack_TableOf(kRow),
    .ToRedial = CallBack_TableOf(kRow), .ToTransfer = CALLBACK_TABLE_ABSENT,
};
OS_TIMER g_timer;
Loop_vdp_common_buffer g_queue;
vdp_task_t g_task;
void Tick() { Caller_Timer_Callback(&g_obj); }
const CALLER_OBJ_DESC kDesc = {
    .name = "fuzz-caller", .ptask = &g_task, .ptimer = &g_timer, .timer_callback = Tick,
    .timer_period = CALLER_TIMER_PERIOD, .timeout_msg_len = CALL_MSG_FIXED_LEN,
    .dispatch = CALLER_SINGLE_DISPATCH_MATRIX, .callbacks = &kCallbacks, .Config_Data_Init = Limits,
    .MenuDisplay_ToInvite = nullptr, .MenuDisplay_ToRing = nullptr, .MenuDisplay_ToAck = nullptr,
    .MenuDisplay_ToBye = nullptr, .MenuDisplay_ToWait = nullptr, .AutoPowerOffReset = nullptr,
    .CancelInWaiting = CancelIdle, .ForceCloseAnswer = Answer,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        OS_TimerSetManualMode(true);
        init_vdp_common_queue(&g_queue, 1000, nullptr, nullptr);
        g_task.task_id = 112;
        g_task.p_msg_buf = &g_queue;
        return true;
    }();
    (void)once;
    OS_TimerResetForTest();
    init_mul_timer();
    if (Caller_Obj_Init(&g_obj, &kDesc) != 0) abort();
    size_t at = 0;
    while (at < size) {
        const size_t n = data[at++];
        const size_t len = n < size - at ? n : size - at;
        CALLER_STRUCT m;
        const bool ok = CallMsg_UnpackTaskMessage(data + at, int(len), &m) == 0;
        at += len;
        if (!ok) continue;
        if (m.ext_len < 0 || m.ext_len > CALL_EXT_BUF_LEN) abort();
        const uint8_t before = Caller_GetState(&g_obj);
        const int ran = g_ran, answers = g_answers, idle = g_cancel_idle;
        zaf_TaskProcessEvent_Caller(&g_obj, &m);
        const uint8_t after = Caller_GetState(&g_obj);
        const uint8_t type = m.msg_head.msg_type;
        if (after >= CALLER_STATE_COUNT) abort();
        // TRANSFER and REDIAL are dropped in every state
        if ((type == CALLER_MSG_TRANSFER || type == CALLER_MSG_REDIAL) && (after != before || g_ran != ran)) abort();
        // a forced close always ends in WAITING with one answer
        if (type == CALLER_MSG_FORCECLOSE && (after != CALLER_STATE_WAITING || g_answers != answers + 1)) abort();
        // a CANCEL with no call is answered and changes nothing
        if (type == CALLER_MSG_CANCEL && before == CALLER_STATE_WAITING &&
            (g_cancel_idle != idle + 1 || after != CALLER_STATE_WAITING))
            abort();
        // only WAITING takes an INVITE
        if (type == CALLER_MSG_INVITE && before != CALLER_STATE_WAITING && g_ran != ran) abort();
        // the timer runs in every state but WAITING
        if (m.ext_len > 0 && (m.ext_buf[0] & 1)) OS_TimerManualTick(CALLER_TIMER_PERIOD);
        uint8_t* p = nullptr;
        while (pop_vdp_common_queue(&g_queue, &p, 1) > 0) purge_vdp_common_queue(&g_queue);  // 0 would wait for ever
    }
    return 0;
}
