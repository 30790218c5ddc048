/*
 * Places a single outgoing unicast call at a time, by binding the shared caller state machine to
 * one object, Caller_Run. init_vdp_caller_task builds the object and then starts the task. A
 * message passed to zaf_TaskProcessEvent_Caller is answered there if it is GETSTATE; the rest go
 * to the machine, which picks an action from CALLER_SINGLE_DISPATCH_MATRIX and calls back into the
 * functions here. Those answer the requester, send the unicast commands to the target, switch talk
 * audio and keep the unit's call link status in step with the call.
 */
#include "app/obj_Call_Business/task_Caller/task_Caller.h"

#include <iterator>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/audio_service.h"
#include "app/net_helpers.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_table.h"
#include "app/trace.h"

// The one call object of this task. Its desc is null until zaf_TaskInit_Caller has run, and
// messages and ticks are dropped while it is.
CALLER_OBJ Caller_Run;

namespace {

constexpr const char* kLogSource = "S_CSER";
constexpr uint8_t kCmdCallType = ZAF_SERVICE_CALL;  // 48, the service byte of every call command
constexpr int kTimerMsgLen = CALL_MSG_FIXED_LEN;    // the timer's messages carry no ext bytes

OS_TIMER timer_caller;

// "[Link](011,0033) OK": the business log (level 0) and a trace line
void CallLog(const char* what, const Global_Addr_Stru& a, const char* result)
{
    char line[64];
    CallLog_Format(line, sizeof line, what, a, result);
    TRACE_V("caller: %s", line);
    API_add_log_item(0, kLogSource, line, nullptr);
}

// The answer says only that the request was taken. A call that fails afterwards is made known
// through Report, not through a different answer.
void Answer(const CALLER_STRUCT* msg) { API_CallBusiness_Rps(msg, CALL_RSP_ACCEPTED); }

// Sends the call server a bare event: no addresses and no extra data go with it.
void Report(uint8_t call_server_msg)
{
    API_CallServer_Common(call_server_msg, 0, IpCallType_ZafUnicast, nullptr, nullptr, nullptr, 0);
}

// The target's gateway id names the notice's destination: the analyzer's role may still be
// "called" from an earlier incoming call, which would send it to the source's gateway id 0.
void NoticeEnded()
{
    // The addresses are those stored at INVITE. Caller_ToWaitingQuiet does not clear them, so the
    // notice can be sent before or after the return to WAITING.
    const CALLER_OBJ& o = Caller_Run;
    Send_ZafUnicastCmd_StateNotice_To(o.t_addr.gatewayid, kCmdCallType, &o.s_addr, &o.t_addr, ZAF_STATE_ENDED);
}

// back to WAITING: no talk, no call link; the call server learns it by msg
void Close(uint8_t call_server_msg)
{
    // The report comes last, when the state, the audio and the link status have all been put back
    // to idle.
    Caller_ToWaitingQuiet(&Caller_Run);
    API_talk_off();
    Set_IPCallLink_Status(CLink_Idle);
    Report(call_server_msg);
}

// A target named only by its gateway id gets its address from the gateway table: the link
// records, the partner checks and talk audio all go by the address.
void CompleteTarget(Global_Addr_Stru* a)
{
    // Only a half-filled address is completed: one with both values, or with neither, is left
    // alone. If the lookup gives -1 the ip stays 0, and the call can go on but
    // Callback_Caller_ToAck_ZafUnicastCall starts no talk audio.
    if (a->gatewayid != 0 && a->ip == 0) {
        const int ip = GatewayId_Trs2_IpAddr(a->gatewayid);
        if (ip != -1) a->ip = ip;
    } else if (a->gatewayid == 0 && a->ip != 0) {
        a->gatewayid = uint16_t(IpAddr_Trs2_GatewayId(uint32_t(a->ip)));
    }
}

// ---- the callbacks of call type 0 ----

void Callback_Caller_ToInvite_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = Caller_Run;
    // Answered before the link query, so the requester gets its answer whatever the query finds.
    Answer(msg);
    // Works on the object's copy of the target, not on the message, so that the later callbacks of
    // this call find the completed address too.
    CompleteTarget(&o.t_addr);
    Set_IpCaller_TargetAddr(&o.t_addr);  // the analyzer's partner in the caller role

    IP_Call_Link_Run_Stru link{};
    const char* why = nullptr;
    // The target is asked for its link status before any invite is sent. A query without an answer
    // is ERR0, a status with the no-device bit ERR1, and any other status but idle ERR2; the bit
    // is tested first so that a missing device is not logged as busy.
    if (API_Get_Partner_Calllink_NewCmd(kCmdCallType, &o.t_addr, &link) != 0) {
        CallLog("[Link]", o.t_addr, " ERR0");
        TRACE_E("caller: gateway %u answered no link query", o.t_addr.gatewayid);
        why = "no answer";
    } else if (link.Status & CLINK_NO_DEVICE_BIT) {
        CallLog("[Link]", o.t_addr, " ERR1");
        why = "no bus device";
    } else if (link.Status != CLink_Idle) {
        CallLog("[Link]", o.t_addr, " ERR2");
        why = "busy";
    }
    // The machine has already entered INVITE and started the timer, so a refused call has to be
    // taken back to WAITING here. Otherwise the object would ignore new INVITE messages until the
    // limit ran out.
    if (why) {
        Caller_ToWaitingQuiet(&o);
        Set_IPCallLink_Status(CLink_Idle);
        Report(CallServer_Msg_InviteFail);
        return;
    }
    CallLog("[Link]", o.t_addr, " OK");
    // the analyzer takes the caller's side before the invite goes out: the target's
    // acknowledgement can arrive before the send returns, and is dropped otherwise
    const uint8_t role_before = Get_ZafUnicastCmdAnalyze_State();
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLER);
    if (Send_ZafUnicastCmd_Invite(kCmdCallType, &o.s_addr, &o.t_addr) != 0) {
        Set_ZafUnicastCmdAnalyze_State(role_before);
        // the state stays INVITE: its limit ends the call later
        CallLog("[Dail]", o.t_addr, " ERR0");
        Report(CallServer_Msg_InviteFail);
        return;
    }
    // The two addresses are recorded before the status changes, so the link does not show a call
    // while its data is still that of an earlier one.
    Set_IPCallLink_Data(CLINK_DATA_TARGET, &o.t_addr);
    // The source is recorded as gateway id 0 with this unit's own ip, plus the rt and code of the
    // calling bus device. PartnerHoldsCall looks for the same ip, rt and code in the target's
    // record.
    const Global_Addr_Stru source = {0, GetLocalIp(), o.s_addr.rt, o.s_addr.code};
    Set_IPCallLink_Data(CLINK_DATA_SOURCE, &source);
    Set_IPCallLink_Status(CLink_AsCallServer);
    // A miss left over from an earlier call must not count against this one.
    o.checklink_error = 0;
}

void Callback_Caller_ToRinging_ZafUnicastCall(CALLER_STRUCT* msg)
{
    // The machine has already entered RINGING and restarted the count, so only the answer and the
    // log entry remain.
    Answer(msg);
    CallLog("[Dail]", Caller_Run.t_addr, " OK");
}

void Callback_Caller_ToAck_ZafUnicastCall(CALLER_STRUCT* msg)
{
    const CALLER_OBJ& o = Caller_Run;
    TRACE_PRINT("Caller_To_Ack===============\n");
    Answer(msg);
    TRACE_PRINT("Callback_Caller_ToAck_ZafCdsCallSt==============\n");
    // Confirms the answered call to the target before talk audio is switched on.
    Send_ZafUnicastCmd_StateNoticeAck(kCmdCallType, &o.t_addr, 1);
    if (o.t_addr.ip != 0)
        API_talk_on_by_unicast(o.t_addr.ip, TALK_AUDIO_PORT, TALK_AUDIO_PORT);
    else
        TRACE_E("caller: gateway %u has no known address: no talk audio", o.t_addr.gatewayid);
    CallLog("[Talk]", o.t_addr, " OK");
}

void Callback_Caller_ToBye_ZafUnicastCall(CALLER_STRUCT* msg)
{
    // Audio and link are released at once, while the state stays BYE. The target's ACK or BYE, or
    // else the BYE limit, then takes the object to WAITING.
    Answer(msg);
    NoticeEnded();
    API_talk_off();
    Set_IPCallLink_Status(CLink_Idle);
}

void Callback_Caller_ToWaiting_ZafUnicastCall(CALLER_STRUCT* msg)
{
    // Runs when the far side ends the call, and also when its ACK or BYE arrives in state BYE. The
    // object is already in WAITING, so only the confirmation to the target, the link status and
    // the audio are left to do.
    Answer(msg);
    Send_ZafUnicastCmd_StateNoticeAck(kCmdCallType, &Caller_Run.t_addr, 1);
    Set_IPCallLink_Status(CLink_Idle);
    API_talk_off();
}

void Callback_Caller_ToUnlock_ZafUnicastCall(CALLER_STRUCT*) {}

void Callback_Caller_ToRedial_ZafUnicastCall(CALLER_STRUCT*) {}

void Callback_Caller_ToError_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = Caller_Run;
    Answer(msg);
    // The machine copied this from the message's first ext byte just before calling.
    const uint8_t code = o.Caller_ErrorCode;
    const bool ends = code == CALLER_ERROR_INVITEFAIL || code == CALLER_ERROR_YQBECALLED_QUIT ||
                      code == CALLER_ERROR_UINTLINK_CLEAR;
    // ERROR is dispatched in every state. A code outside the three above is only answered and the
    // call goes on; in WAITING there is no call to end, so no notice is sent.
    if (!ends || Caller_GetState(&o) == CALLER_STATE_WAITING) return;
    NoticeEnded();
    Caller_ToWaitingQuiet(&o);
    Set_IPCallLink_Status(CLink_Idle);
    API_talk_off();
}

// the far station still holds this call: its source is this unit's bus device
bool PartnerHoldsCall(const IP_Call_Link_Run_Stru& link, const CALLER_OBJ& o)
{
    // The source must match as well as the status: a target that is busy with someone else's call
    // can show an accepted status, but its source then differs in ip, rt or code. The gateway id
    // is not compared.
    const Global_Addr_Stru& src = link.BeCalled_Data.Call_Source;
    const bool status_ok = link.Status == CLink_AsCallServer || link.Status == CLink_AsBeCalled;
    return status_ok && src.ip == GetLocalIp() && src.rt == o.s_addr.rt && src.code == o.s_addr.code;
}

void CheckLink(CALLER_OBJ& o)
{
    // The state is read again here because a queued CHECKLINK may be handled after the call has
    // moved on, for example to BYE. The count restarts with each transition, so the wait of 4
    // ticks applies after entering RINGING and again after entering ACK.
    const uint8_t s = Caller_GetState(&o);
    // the first check comes 4 ticks in: the partner needs time to record the call
    if ((s != CALLER_STATE_RINGING && s != CALLER_STATE_ACK) || o.timer.load() < 4) return;
    const Global_Addr_Stru q = {o.t_addr.gatewayid, o.t_addr.ip, 0, 0};  // rt, code 0: status as stored
    IP_Call_Link_Run_Stru link{};
    if (API_Get_Partner_Calllink_NewCmd(kCmdCallType, &q, &link) != 0) {
        // The old value is tested: the first miss finds 0, leaves 1 and returns; a second miss in
        // a row finds 1 and ends the call. With checks at ticks 4 and 6 both unanswered, the call
        // ends at the second.
        if (o.checklink_error++ == 0) return;  // one miss is tolerated
        TRACE_V("caller: the target answered no link check twice: the call ends");
    } else {
        // An answer clears the miss count, so only misses in a row add up. An answer that shows a
        // different call gets no second chance and ends this one at once.
        o.checklink_error = 0;
        if (PartnerHoldsCall(link, o)) return;
        TRACE_V("caller: the target no longer holds the call (status %d): the call ends", link.Status);
    }
    // No ended notice is sent on this path, unlike on TIMEOVER.
    Close(CallServer_Msg_IpCallerQuit);
}

void Callback_Caller_ToTimeout_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = Caller_Run;
    // CHECKLINK may leave the call running; TIMEOVER below always ends it, whichever state's limit
    // ran out. Any other sub type is ignored.
    if (msg->msg_head.msg_sub_type == CALLER_TOUT_CHECKLINK) return CheckLink(o);
    if (msg->msg_head.msg_sub_type != CALLER_TOUT_TIMEOVER) return;
    CallLog("[Dail]", o.t_addr, " ERR1");
    NoticeEnded();
    // The machine goes back to WAITING on its own only for a call type without a row, so this
    // callback has to do it. Without this the object would stay in its state with the timer
    // stopped.
    Close(CallServer_Msg_IpCallerQuit);
}

void Callback_Caller_ToForceClose_ZafUnicastCall(CALLER_STRUCT*)
{
    // The machine has already done this, and repeating it changes nothing. The request is not
    // answered here, because the ForceCloseAnswer hook runs afterwards and a second answer would
    // go out.
    Caller_ToWaitingQuiet(&Caller_Run);
    Set_IPCallLink_Status(CLink_Idle);
    API_talk_off();
}

// ---- what this object adds to the machine ----

// a CANCEL with no call in progress: answered, and the call server told the notice is done
void CancelInWaiting(CALLER_OBJ*, CALLER_STRUCT* msg)
{
    // Reached only through CALLER_ACT_CANCEL_IDLE, which this object's matrix has in its WAITING
    // row.
    Answer(msg);
    Report(CallServer_Msg_IpStateNoticeAckOk);
}

// Also runs when the object was already in WAITING, where no ToForceClose callback is called, so
// the requester is answered in every state.
void ForceCloseAnswer(CALLER_OBJ*, CALLER_STRUCT* msg) { Answer(msg); }

// Each transition has its own table, searched by call type, and every one holds a single row here.
// A further call type needs a row in each table whose transition it should act on.
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOREDIAL_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToRedial_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOINVITE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToInvite_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TORINGING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToRinging_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOACK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToAck_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOBYE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToBye_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOWAITING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToWaiting_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOUNLOCK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToUnlock_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOTIMEOUT_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToTimeout_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOERROR_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToError_ZafUnicastCall}};
const STRUCT_IPCALLER_CALLTYPE_CALLBACK TABLE_CALLTYPE_CALLER_TOFORCECLOSE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToForceClose_ZafUnicastCall}};

// The counts are taken from the arrays, so they follow when rows are added. They are held in a
// uint8_t, which limits a table to 255 rows.
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOREDIAL_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOREDIAL_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOINVITE_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOINVITE_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TORINGING_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TORINGING_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOACK_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOACK_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOBYE_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOBYE_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOWAITING_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOWAITING_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOUNLOCK_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOUNLOCK_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOTIMEOUT_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOTIMEOUT_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOERROR_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOERROR_CALLBACK));
constexpr uint8_t TABLE_CALLTYPE_CALLER_TOFORCECLOSE_CALLBACK_NUMBERS = uint8_t(std::size(TABLE_CALLTYPE_CALLER_TOFORCECLOSE_CALLBACK));

// ToTransfer has no table because the matrix below ignores TRANSFER in every state. Enabling a
// message takes both a matrix entry and a callback row.
const CallBackSet kCallerCallbacks = {
    .ToInvite = {TABLE_CALLTYPE_CALLER_TOINVITE_CALLBACK, TABLE_CALLTYPE_CALLER_TOINVITE_CALLBACK_NUMBERS},
    .ToRinging = {TABLE_CALLTYPE_CALLER_TORINGING_CALLBACK, TABLE_CALLTYPE_CALLER_TORINGING_CALLBACK_NUMBERS},
    .ToAck = {TABLE_CALLTYPE_CALLER_TOACK_CALLBACK, TABLE_CALLTYPE_CALLER_TOACK_CALLBACK_NUMBERS},
    .ToBye = {TABLE_CALLTYPE_CALLER_TOBYE_CALLBACK, TABLE_CALLTYPE_CALLER_TOBYE_CALLBACK_NUMBERS},
    .ToWaiting = {TABLE_CALLTYPE_CALLER_TOWAITING_CALLBACK, TABLE_CALLTYPE_CALLER_TOWAITING_CALLBACK_NUMBERS},
    .ToUnlock = {TABLE_CALLTYPE_CALLER_TOUNLOCK_CALLBACK, TABLE_CALLTYPE_CALLER_TOUNLOCK_CALLBACK_NUMBERS},
    .ToError = {TABLE_CALLTYPE_CALLER_TOERROR_CALLBACK, TABLE_CALLTYPE_CALLER_TOERROR_CALLBACK_NUMBERS},
    .ToTimeout = {TABLE_CALLTYPE_CALLER_TOTIMEOUT_CALLBACK, TABLE_CALLTYPE_CALLER_TOTIMEOUT_CALLBACK_NUMBERS},
    .ToForceClose = {TABLE_CALLTYPE_CALLER_TOFORCECLOSE_CALLBACK, TABLE_CALLTYPE_CALLER_TOFORCECLOSE_CALLBACK_NUMBERS},
    .ToRedial = {TABLE_CALLTYPE_CALLER_TOREDIAL_CALLBACK, TABLE_CALLTYPE_CALLER_TOREDIAL_CALLBACK_NUMBERS},  // never dispatched
    .ToTransfer = CALLBACK_TABLE_ABSENT,
};

constexpr CallerAction I = CALLER_ACT_IGNORE;

}  // namespace

// Differs from CALLER_DISPATCH_MATRIX in three ways: CANCEL in WAITING is answered through the
// CancelInWaiting hook, TRANSFER is ignored in RINGING, and REDIAL is ignored in RINGING and ACK.
// Rows follow the order of CallerState, since the state is the index.
const CallerDispatchRow CALLER_SINGLE_DISPATCH_MATRIX[CALLER_STATE_COUNT] = {
    // WAITING
    {.invite = CALLER_ACT_TO_INVITE, .ringing = I, .ack = I, .cancel = CALLER_ACT_CANCEL_IDLE, .bye = I,
     .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = I, .timeout = I,
     .forceclose = CALLER_ACT_FORCECLOSE},
    // INVITE
    {.invite = I, .ringing = CALLER_ACT_TO_RINGING, .ack = CALLER_ACT_TO_ACK, .cancel = CALLER_ACT_TO_BYE,
     .bye = CALLER_ACT_TO_WAITING, .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = I,
     .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // RINGING
    {.invite = I, .ringing = I, .ack = CALLER_ACT_TO_ACK, .cancel = CALLER_ACT_TO_BYE, .bye = CALLER_ACT_TO_WAITING,
     .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = CALLER_ACT_UNLOCK,
     .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // ACK
    {.invite = I, .ringing = CALLER_ACT_TO_RINGING, .ack = I, .cancel = CALLER_ACT_TO_BYE,
     .bye = CALLER_ACT_TO_WAITING, .transfer = I, .error = CALLER_ACT_ERROR, .redial = I,
     .unlock = CALLER_ACT_UNLOCK, .timeout = CALLER_ACT_TIMEOUT, .forceclose = CALLER_ACT_FORCECLOSE},
    // BYE
    {.invite = I, .ringing = I, .ack = CALLER_ACT_TO_WAITING, .cancel = I, .bye = CALLER_ACT_TO_WAITING,
     .transfer = I, .error = CALLER_ACT_ERROR, .redial = I, .unlock = I, .timeout = CALLER_ACT_TIMEOUT,
     .forceclose = CALLER_ACT_FORCECLOSE},
};

namespace {

// Caller_Run keeps a pointer to this description, so it has to exist as long as the object does.
// The display hooks are null and the machine skips them.
const CALLER_OBJ_DESC kCallerDesc = {
    .name = "caller",
    .ptask = &task_caller,
    .ptimer = &timer_caller,
    .timer_callback = Caller_Timer_Callback,
    .timer_period = CALLER_TIMER_PERIOD,
    .timeout_msg_len = kTimerMsgLen,
    .dispatch = CALLER_SINGLE_DISPATCH_MATRIX,
    .callbacks = &kCallerCallbacks,
    .Config_Data_Init = Caller_Data_Init,
    .MenuDisplay_ToInvite = nullptr,
    .MenuDisplay_ToRing = nullptr,
    .MenuDisplay_ToAck = nullptr,
    .MenuDisplay_ToBye = nullptr,
    .MenuDisplay_ToWait = nullptr,
    .AutoPowerOffReset = nullptr,
    .CancelInWaiting = CancelInWaiting,
    .ForceCloseAnswer = ForceCloseAnswer,
};

}  // namespace

// Called by the machine at every INVITE, before the timer starts, so a changed Caller_Config takes
// effect with the next call and not in the middle of one. The call type is not looked at: all
// calls of this object share the same four limits.
void Caller_Data_Init(CALLER_OBJ* obj)
{
    obj->limit_invite_time.store(Caller_Config.limit_invite_time);
    obj->limit_ringing_time.store(Caller_Config.limit_ringing_time);
    obj->limit_ack_time.store(Caller_Config.limit_ack_time);
    obj->limit_bye_time.store(Caller_Config.limit_bye_time);
}

// Ties the tick to Caller_Run for a callback that takes no argument. In kCallerDesc the type of
// the timer_callback field decides which of the two overloads is taken.
void Caller_Timer_Callback(void) { Caller_Timer_Callback(&Caller_Run); }

int zaf_TaskInit_Caller(void) { return Caller_Obj_Init(&Caller_Run, &kCallerDesc); }

int init_vdp_caller_task(void)
{
    // Both queues must exist before this is called; they are only checked here, not created.
    if (!task_caller.p_msg_buf || !task_caller.p_syc_buf) {
        TRACE_E("task 112: its queues were not created");
        return -1;
    }
    // The object is built before the thread starts, so the first message the task handles already
    // finds its description.
    if (zaf_TaskInit_Caller() != 0) return -1;
    return TaskTable_StartTask(&task_caller, vdp_caller_task, ipcaller_mesg_data_process);
}

void* vdp_caller_task(void* task)
{
    // Runs on the task's own thread, which ends when the serving call returns.
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void zaf_TaskProcessEvent_Caller(CALLER_STRUCT* msg)
{
    // Without a description there is no matrix to consult, so a message that comes before the
    // init, or after Caller_ResetForTest, is dropped without an answer.
    if (!msg || !Caller_Run.desc) return;
    trace_line("B", "task_IpCaller", __LINE__, "-------------ipfcaller recv cmd %04x,%04x", msg->msg_head.msg_type,
               msg->msg_head.msg_sub_type);
    // Answered here because the matrix has no column for GETSTATE and would ignore it. Neither the
    // state nor the tick count is touched.
    if (msg->msg_head.msg_type == CALLER_MSG_GETSTATE) {
        API_CallBusiness_StateRsp(msg, Caller_GetState(&Caller_Run));
        return;
    }
    zaf_TaskProcessEvent_Caller(&Caller_Run, msg);
}

void Caller_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, 0, 0};
    // The task is stopped before its object is changed, because the object belongs to that thread.
    vdp_task_stop(&task_caller, wake, sizeof wake);
    Caller_Run.state.store(CALLER_STATE_WAITING);
    Caller_Run.timer.store(0);
    // With desc null, messages and any late timer tick return at once until zaf_TaskInit_Caller
    // runs again, which also resets the remaining fields.
    Caller_Run.desc = nullptr;
}
