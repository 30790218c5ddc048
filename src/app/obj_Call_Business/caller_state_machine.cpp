/*
 * Takes an outgoing call through WAITING, INVITE, RINGING, ACK and BYE for whichever CALLER_OBJ it
 * is given. On the task's thread, the current state and the message type select an action from the
 * object's matrix; a transition sets the state and timer first, then runs the call type's
 * callbacks and the display hook. On the timer thread, each tick raises the count and compares it
 * with the state's limit, and an expired limit comes back to the task as a queued TIMEOUT message.
 * Caller_Obj_Init has to succeed before the object can handle messages or ticks.
 */
#include "app/obj_Call_Business/caller_state_machine.h"

#include <cstring>

#include "app/trace.h"

namespace {

constexpr CallerAction I = CALLER_ACT_IGNORE;

void RunHook(CallerObjHook hook, CALLER_OBJ* obj)
{
    // Hooks are optional: a null one is skipped, so a description may leave out any display hook.
    if (hook) hook(obj);
}

// the callbacks of one transition for a call type; a type without a row runs none
bool RunRow(const CallBackTable& table, uint8_t call_type, CALLER_STRUCT* msg)
{
    // True when the table had a row for the call type; only Timeout acts on the result.
    return CallBack_Run(table, call_type, msg);
}

void Restart(CALLER_OBJ* obj)
{
    // The count is cleared before the timer is armed, so the first tick of the new state counts as
    // 1.
    obj->timer.store(0);
    OS_RetriggerTimer(obj->desc->ptimer);
}

void EnterState(CALLER_OBJ* obj, CallerState s)
{
    // The state is entered before the callbacks run, so a callback that gives up the call through
    // Caller_ToWaitingQuiet has the last word on state and timer.
    obj->state.store(s);
    Restart(obj);
}

void ToInvite(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    const CALLER_OBJ_DESC* d = obj->desc;
    obj->state.store(CALLER_STATE_INVITE);
    // Type and addresses are stored before Config_Data_Init, which loads the limits for the stored
    // type. The timer starts only after that: with a limit still 0, the first tick would expire at
    // once, since 1 < 0 is false.
    obj->call_type = msg->call_type;
    obj->s_addr = msg->s_addr;
    obj->t_addr = msg->t_addr;
    RunHook(d->Config_Data_Init, obj);
    Restart(obj);
    RunRow(d->callbacks->ToInvite, msg->call_type, msg);
    RunHook(d->MenuDisplay_ToInvite, obj);
}

void ToRinging(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    EnterState(obj, CALLER_STATE_RINGING);
    RunRow(obj->desc->callbacks->ToRinging, msg->call_type, msg);
    RunHook(obj->desc->MenuDisplay_ToRing, obj);
}

void ToAck(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    EnterState(obj, CALLER_STATE_ACK);
    RunRow(obj->desc->callbacks->ToAck, msg->call_type, msg);
    RunHook(obj->desc->MenuDisplay_ToAck, obj);
}

void ToBye(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    EnterState(obj, CALLER_STATE_BYE);
    RunRow(obj->desc->callbacks->ToBye, msg->call_type, msg);
    RunHook(obj->desc->MenuDisplay_ToBye, obj);
}

void ToWaiting(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    // State, count and timer are reset first, so the callbacks already see WAITING.
    Caller_ToWaitingQuiet(obj);
    RunRow(obj->desc->callbacks->ToWaiting, msg->call_type, msg);
    RunHook(obj->desc->MenuDisplay_ToWait, obj);
}

void Timeout(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    // The stored call type is used because the message from Caller_PostTimeout is zeroed and
    // always carries type 0. When a row does run, going back to WAITING on TIMEOVER is left to its
    // callback.
    const bool ran = RunRow(obj->desc->callbacks->ToTimeout, obj->call_type, msg);
    // a call type without a row must not keep its task busy for ever
    if (!ran && msg->msg_head.msg_sub_type == CALLER_TOUT_TIMEOVER) Caller_ToWaitingQuiet(obj);
    RunHook(obj->desc->MenuDisplay_ToWait, obj);
}

void ForceClose(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    // In WAITING there is no call to undo, so the callbacks are skipped, but the display hook and
    // the answer still run.
    if (obj->state.load() != CALLER_STATE_WAITING) {
        Caller_ToWaitingQuiet(obj);
        RunRow(obj->desc->callbacks->ToForceClose, obj->call_type, msg);
    }
    RunHook(obj->desc->MenuDisplay_ToWait, obj);
    if (obj->desc->ForceCloseAnswer) obj->desc->ForceCloseAnswer(obj, msg);
}

void Rearm(CALLER_OBJ* obj)
{
    // Unlike Restart, this keeps the tick count, so the state's limit goes on running.
    if (obj->desc->AutoPowerOffReset) obj->desc->AutoPowerOffReset();
    OS_RetriggerTimer(obj->desc->ptimer);
}

// the state's limit ran out: TIMEOVER, or, with a full queue, the same tick again next time
void Expire(CALLER_OBJ* obj)
{
    // the timer is one-shot and already stopped; stopping it here could stop one that the
    // task has just restarted for a new state
    if (Caller_PostTimeout(obj, CALLER_TOUT_TIMEOVER) == 0) return;
    // Takes back this tick's count: with a limit of 10, a failed post at 10 leaves 9, and the next
    // tick reaches 10 and tries again.
    obj->timer.fetch_sub(1);
    Rearm(obj);
}

}  // namespace

// The outgoing callers' dispatch matrix: CANCEL (the bus caller gave up) goes to BYE to wait
// for the far side's acknowledgement, BYE (the far side ended) straight to WAITING.
const CallerDispatchRow CALLER_DISPATCH_MATRIX[CALLER_STATE_COUNT] = {
    // WAITING
    {.invite = CALLER_ACT_TO_INVITE, .ringing = I, .ack = I, .cancel = I, .bye = I, .transfer = I,
     .error = CALLER_ACT_ERROR, .redial = I, .unlock = I, .timeout = I, .forceclose = CALLER_ACT_FORCECLOSE},
    // INVITE
    {.invite = I, .ringing = CALLER_ACT_TO_RINGING, .ack = CALLER_ACT_TO_ACK, .cancel = CALLER_ACT_TO_BYE,
     .bye = CALLER_ACT_TO_WAITING, .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = I,
     .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // RINGING
    {.invite = I, .ringing = I, .ack = CALLER_ACT_TO_ACK, .cancel = CALLER_ACT_TO_BYE, .bye = CALLER_ACT_TO_WAITING,
     .transfer = CALLER_ACT_TRANSFER, .error = CALLER_ACT_ERROR, .redial = CALLER_ACT_REDIAL,
     .unlock = CALLER_ACT_UNLOCK, .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // ACK
    {.invite = I, .ringing = CALLER_ACT_TO_RINGING, .ack = I, .cancel = CALLER_ACT_TO_BYE,
     .bye = CALLER_ACT_TO_WAITING, .transfer = I, .error = CALLER_ACT_ERROR, .redial = CALLER_ACT_REDIAL,
     .unlock = CALLER_ACT_UNLOCK, .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // BYE
    {.invite = I, .ringing = I, .ack = CALLER_ACT_TO_WAITING, .cancel = I, .bye = CALLER_ACT_TO_WAITING,
     .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = I, .timeout = CALLER_ACT_TIMEOUT,
     .forceclose = CALLER_ACT_FORCECLOSE},
};

CallerAction CallerDispatch_Action(const CallerDispatchRow& row, uint8_t msg_type)
{
    // Both unlock types share one column. A type without a column, GETSTATE included, is ignored.
    switch (msg_type) {
    case CALLER_MSG_INVITE: return row.invite;
    case CALLER_MSG_RINGING: return row.ringing;
    case CALLER_MSG_ACK: return row.ack;
    case CALLER_MSG_CANCEL: return row.cancel;
    case CALLER_MSG_BYE: return row.bye;
    case CALLER_MSG_TRANSFER: return row.transfer;
    case CALLER_MSG_ERROR: return row.error;
    case CALLER_MSG_REDIAL: return row.redial;
    case CALLER_MSG_UNLOCK1:
    case CALLER_MSG_UNLOCK2: return row.unlock;
    case CALLER_MSG_TIMEOUT: return row.timeout;
    case CALLER_MSG_FORCECLOSE: return row.forceclose;
    default: return CALLER_ACT_IGNORE;
    }
}

int Caller_Obj_Init(CALLER_OBJ* obj, const CALLER_OBJ_DESC* desc)
{
    // The hooks are not checked here because each one is tested for null before it is called.
    if (!obj || !desc || !desc->ptask || !desc->ptimer || !desc->timer_callback || !desc->dispatch ||
        !desc->callbacks)
        return -1;
    obj->desc = desc;
    obj->state.store(CALLER_STATE_WAITING);
    obj->call_type = 0;
    obj->s_addr = Global_Addr_Stru{};
    obj->t_addr = Global_Addr_Stru{};
    obj->timer.store(0);
    obj->checklink_error = 0;
    // The limits stay 0 until the first INVITE loads them.
    obj->limit_invite_time.store(0);
    obj->limit_ringing_time.store(0);
    obj->limit_ack_time.store(0);
    obj->limit_bye_time.store(0);
    obj->Caller_ErrorCode = 0;
    obj->Caller_UnlockId = 0;
    if (OS_CreateTimer(desc->ptimer, desc->timer_callback, desc->timer_period) < 0) {
        TRACE_E("%s: its timer could not be created", desc->name);
        return -1;
    }
    return 0;
}

void zaf_TaskProcessEvent_Caller(CALLER_OBJ* obj, CALLER_STRUCT* msg)
{
    if (!obj || !obj->desc || !msg) return;
    const uint8_t state = obj->state.load();
    // The state is used as an index into the matrix, which has CALLER_STATE_COUNT rows.
    if (state >= CALLER_STATE_COUNT) return;
    switch (CallerDispatch_Action(obj->desc->dispatch[state], msg->msg_head.msg_type)) {
    case CALLER_ACT_IGNORE: return;
    case CALLER_ACT_TO_INVITE: ToInvite(obj, msg); return;
    case CALLER_ACT_TO_RINGING: ToRinging(obj, msg); return;
    case CALLER_ACT_TO_ACK: ToAck(obj, msg); return;
    case CALLER_ACT_TO_BYE: ToBye(obj, msg); return;
    case CALLER_ACT_TO_WAITING: ToWaiting(obj, msg); return;
    case CALLER_ACT_TRANSFER: RunRow(obj->desc->callbacks->ToTransfer, msg->call_type, msg); return;
    case CALLER_ACT_ERROR:
        // Stored first, so that the callbacks can read the code from the object.
        obj->Caller_ErrorCode = msg->ext_buf[0];
        RunRow(obj->desc->callbacks->ToError, msg->call_type, msg);
        return;
    case CALLER_ACT_REDIAL: RunRow(obj->desc->callbacks->ToRedial, msg->call_type, msg); return;
    case CALLER_ACT_UNLOCK:
        obj->Caller_UnlockId = msg->ext_buf[0];
        RunRow(obj->desc->callbacks->ToUnlock, msg->call_type, msg);
        return;
    case CALLER_ACT_TIMEOUT: Timeout(obj, msg); return;
    case CALLER_ACT_FORCECLOSE: ForceClose(obj, msg); return;
    case CALLER_ACT_CANCEL_IDLE:
        if (obj->desc->CancelInWaiting) obj->desc->CancelInWaiting(obj, msg);
        return;
    }
}

void Caller_Timer_Callback(CALLER_OBJ* obj)
{
    if (!obj || !obj->desc) return;
    // fetch_add returns the old count, so n is the number of this tick, from 1 up. The cast makes
    // n wrap to 0 after 65535, as the stored counter does.
    const uint16_t n = uint16_t(obj->timer.fetch_add(1) + 1);
    switch (obj->state.load()) {
    case CALLER_STATE_INVITE:
        if (n < obj->limit_invite_time.load()) return Rearm(obj);
        return Expire(obj);
    case CALLER_STATE_RINGING:
    case CALLER_STATE_ACK: {
        const uint16_t limit =
            obj->state.load() == CALLER_STATE_RINGING ? obj->limit_ringing_time.load() : obj->limit_ack_time.load();
        // The limit is tested before the link check, so the last tick posts only TIMEOVER. With a
        // limit of 6, ticks 2 and 4 post CHECKLINK and tick 6 expires.
        if (n >= limit) return Expire(obj);
        // a CHECKLINK that does not fit is lost: the next one comes two ticks later
        if (n % 2 == 0) Caller_PostTimeout(obj, CALLER_TOUT_CHECKLINK);
        return Rearm(obj);
    }
    case CALLER_STATE_BYE:
        if (n < obj->limit_bye_time.load()) return Rearm(obj);
        return Expire(obj);
    // A late tick in WAITING: once its TIMEOVER is queued the timer stays stopped, and the WAITING
    // row ignores the message.
    default: return Expire(obj);
    }
}

void Caller_ToWaitingQuiet(CALLER_OBJ* obj)
{
    // Call type and addresses are left as they are, so a callback can still send notices about the
    // call afterwards.
    obj->timer.store(0);
    obj->state.store(CALLER_STATE_WAITING);
    OS_StopTimer(obj->desc->ptimer);
}

int Caller_PostTimeout(CALLER_OBJ* obj, uint8_t sub)
{
    CALLER_STRUCT m;
    memset(&m, 0, sizeof m);
    m.msg_head.msg_type = CALLER_MSG_TIMEOUT;
    m.msg_head.msg_sub_type = sub;
    uint8_t b[CALLER_STRUCT_LEN];
    if (CallMsg_Pack(m, b, sizeof b) < 0) return 1;
    int len = obj->desc->timeout_msg_len;
    // A length outside 1 to CALLER_STRUCT_LEN selects the whole message; a shorter one queues only
    // the leading bytes of the packed form.
    if (len <= 0 || len > CALLER_STRUCT_LEN) len = CALLER_STRUCT_LEN;
    return push_vdp_common_queue(obj->desc->ptask->p_msg_buf, b, len) == 0 ? 0 : 1;
}
