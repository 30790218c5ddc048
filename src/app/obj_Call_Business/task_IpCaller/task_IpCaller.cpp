/*
 * Places calls to another IP station by giving the shared caller machine a descriptor with this
 * object's task, timer, limits, dispatch matrix and callbacks. The task's thread builds the object
 * first and then serves the queue, handing each call message to the machine, which reaches the
 * callbacks below. At INVITE a link query to the target decides whether the call goes out, fails,
 * or first has another call broken; later callbacks work with the addresses kept in IpCaller_Obj.
 * The call server hears of results in two ways: a business answer to its message, and a separate
 * fail or quit event when the call ends from this side.
 */
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"

#include <pthread.h>

#include <cstring>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/audio_service.h"
#include "app/menu/menu_engine.h"
#include "app/net_helpers.h"
#include "app/obj_Call_Business/task_Caller/task_Caller.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"

CALLER_OBJ IpCaller_Obj;

namespace {

constexpr const char* kLogSource = "S_CSER";
constexpr uint8_t kCmdCallType = ZAF_SERVICE_CALL;  // the service byte of every call command

OS_TIMER timer_ipcaller;

// This caller shows nothing on the menu; the empty functions fill the descriptor's display
// entries.
void IpCaller_MenuDisplay_ToInvite(CALLER_OBJ*) {}
void IpCaller_MenuDisplay_ToRing(CALLER_OBJ*) {}
void IpCaller_MenuDisplay_ToAck(CALLER_OBJ*) {}
void IpCaller_MenuDisplay_ToBye(CALLER_OBJ*) {}
void IpCaller_MenuDisplay_ToWait(CALLER_OBJ*) {}

// "[Link](011,0033) OK": the business log (level 0: remote debug only) and a trace line
void CallLog(const char* what, const Global_Addr_Stru& a, const char* result)
{
    char line[64];
    CallLog_Format(line, sizeof line, what, a, result);
    TRACE_V("ipcaller: %s", line);
    API_add_log_item(0, kLogSource, line, nullptr);
}

// back to WAITING with the call link cleared
void ResetCall()
{
    // Only this unit's own records change here. The notice to the target, the talk audio and the
    // event to the call server are left to the callbacks that use it.
    Caller_ToWaitingQuiet(&IpCaller_Obj);
    Set_IPCallLink_Status(CLink_Idle);
}

// Reports a call that did not get past INVITE; the reason travels as the event's single extra
// byte.
void InviteFail(uint8_t code)
{
    API_CallServer_Common(CallServer_Msg_InviteFail, 0, IpCallType_ZafUnicast, nullptr, nullptr, &code, 1);
}

// Reports the end of a call that had already got past INVITE, without a reason code.
void CallerQuit()
{
    API_CallServer_Common(CallServer_Msg_IpCallerQuit, 0, IpCallType_ZafUnicast, nullptr, nullptr, nullptr, 0);
}

// A target named only by its gateway id gets its address from the gateway table before it is
// used: the partner checks, talk audio and the link records all go by the address.
void CompleteTarget(Global_Addr_Stru* a)
{
    // Fills in whichever half is missing: id 5 with ip 0 gets an address, id 0 with a known ip
    // gets an id. With both or neither set, nothing changes.
    if (a->gatewayid != 0 && a->ip == 0) {
        const int ip = GatewayId_Trs2_IpAddr(a->gatewayid);
        if (ip != -1) a->ip = ip;  // -1: a failed network query, the address stays unknown
    } else if (a->gatewayid == 0 && a->ip != 0) {
        a->gatewayid = uint16_t(IpAddr_Trs2_GatewayId(uint32_t(a->ip)));
    }
}

bool IsTalking(uint8_t s) { return s == CALLER_STATE_RINGING || s == CALLER_STATE_ACK; }

// ---- the callbacks of call type 0 ----

void Callback_Caller_ToInvite_ZafUnicastCall(CALLER_STRUCT* msg)
{
    // Does the whole setup in one pass: complete the target, query its link, decide, send. Each
    // path gives the message exactly one business answer. The three refusals before the send also
    // return the object to WAITING and report their code to the call server.
    CALLER_OBJ& o = IpCaller_Obj;
    CompleteTarget(&o.t_addr);
    // The completed address goes back into the message too, because IpCaller_UnlinkTry sends its
    // command to the message's target.
    msg->t_addr = o.t_addr;
    Set_IpCaller_TargetAddr(&o.t_addr);
    API_talk_off();

    // the target's rt and code ride in the query, so the target checks its bus device
    IP_Call_Link_Run_Stru link{};
    if (API_Get_Partner_Calllink_NewCmd(kCmdCallType, &o.t_addr, &link) != 0) {
        CallLog("[Link]", o.t_addr, "No Ack");
        ResetCall();
        InviteFail(IPCALLER_FAIL_NO_LINK_ACK);
        IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
        return;
    }
    // the device bit is looked at before the busy state
    if (link.Status & CLINK_NO_DEVICE_BIT) {
        CallLog("[Link]", o.t_addr, "No YqDev");
        ResetCall();
        InviteFail(IPCALLER_FAIL_NO_YQ_DEVICE);
        IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
        return;
    }
    // An idle target goes straight on. For a busy one the call continues only if the unlink
    // attempt returns 0; otherwise the status decides which busy code is reported.
    if (link.Status != CLink_Idle && IpCaller_UnlinkTry(msg, &link) != 0) {
        CallLog("[Link]", o.t_addr, "Sys Busy");
        ResetCall();
        InviteFail(link.Status == CLink_HaveLocalCall ? IPCALLER_FAIL_BUSY_LOCAL : IPCALLER_FAIL_BUSY);
        IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
        return;
    }
    // The call server has its answer from here on, so a send that fails below is reported by the
    // InviteFail event alone.
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    CallLog("[Link]", o.t_addr, " OK");
    // the analyzer takes the caller's side before the invite goes out: the target's
    // acknowledgement can arrive before the send returns, and is dropped otherwise
    const uint8_t role_before = Get_ZafUnicastCmdAnalyze_State();
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLER);
    if (Send_ZafUnicastCmd_Invite(kCmdCallType, &msg->s_addr, &o.t_addr) != 0) {
        // No invite went out, so the analyzer goes back to the side it had before.
        Set_ZafUnicastCmdAnalyze_State(role_before);
        // the state stays INVITE: its limit ends the call with 109 later
        CallLog("[Dail]", o.t_addr, " ERR0");
        InviteFail(IPCALLER_FAIL_NOT_SENT);
        return;
    }
    // The link record is filled in before its status says that a call exists, so whoever sees the
    // status finds both addresses set.
    Set_IPCallLink_Data(CLINK_DATA_TARGET, &o.t_addr);
    const Global_Addr_Stru source = {0, GetLocalIp(), msg->s_addr.rt, msg->s_addr.code};
    Set_IPCallLink_Data(CLINK_DATA_SOURCE, &source);
    Set_IPCallLink_Status(CLink_AsCallServer);
    // A single miss left over from the last call would otherwise let the first miss of this one
    // reach 2 and end it.
    o.checklink_error = 0;
}

// Only answers and logs: the link was recorded at INVITE, and talk audio waits for the target to
// answer.
void Callback_Caller_ToRinging_ZafUnicastCall(CALLER_STRUCT* msg)
{
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    CallLog("[Dail]", IpCaller_Obj.t_addr, " OK");
}

void Callback_Caller_ToAck_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = IpCaller_Obj;
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNoticeAck(kCmdCallType, &o.t_addr, 1);
    // The address can still be 0 when the gateway lookup failed at INVITE. The call then goes on
    // without audio, while the acknowledgement above is still sent with the gateway id.
    if (o.t_addr.ip != 0)
        API_talk_on_by_unicast(o.t_addr.ip, TALK_AUDIO_PORT, TALK_AUDIO_PORT);
    else
        TRACE_E("ipcaller: gateway %u has no known address: no talk audio", o.t_addr.gatewayid);
    CallLog("[Talk]", o.t_addr, " OK");
}

// This side hangs up: the target gets the notice of the end, and audio and link are cleared
// without waiting for its confirmation.
void Callback_Caller_ToBye_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = IpCaller_Obj;
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &o.s_addr, &o.t_addr, ZAF_STATE_ENDED);
    API_talk_off();
    Set_IPCallLink_Status(CLink_Idle);
}

// Sends an acknowledgement where the BYE callback sends a notice; the target's address is still
// read from the object at this point.
void Callback_Caller_ToWaiting_ZafUnicastCall(CALLER_STRUCT* msg)
{
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNoticeAck(kCmdCallType, &IpCaller_Obj.t_addr, 1);
    Set_IPCallLink_Status(CLink_Idle);
    API_talk_off();
}

// An unlock has no effect on this side and gets no business answer from here.
void Callback_Caller_ToUnlock_ZafUnicastCall(CALLER_STRUCT*) {}

void Callback_Caller_ToError_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = IpCaller_Obj;
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    const uint8_t code = o.Caller_ErrorCode;
    const bool ends = code == CALLER_ERROR_INVITEFAIL || code == CALLER_ERROR_YQBECALLED_QUIT ||
                      code == CALLER_ERROR_UINTLINK_CLEAR;
    // The message is answered above in any case, but only these three codes end a call. The
    // WAITING test keeps a late error from sending a notice to the target of a call that is
    // already over.
    if (!ends || Caller_GetState(&o) == CALLER_STATE_WAITING) return;
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &o.s_addr, &o.t_addr, ZAF_STATE_ENDED);
    ResetCall();
    API_talk_off();
}

// the far station still holds this call: its source is this unit's bus device
bool PartnerHoldsCall(const IP_Call_Link_Run_Stru& link, const CALLER_OBJ& o)
{
    // Reads the be-called half of the far record, whose source must be this unit's IP with the
    // calling device's rt and code. The called side makes the mirrored test on the caller half.
    const Global_Addr_Stru& src = link.BeCalled_Data.Call_Source;
    const bool status_ok = link.Status == CLink_AsCallServer || link.Status == CLink_AsBeCalled;
    return status_ok && src.ip == GetLocalIp() && src.rt == o.s_addr.rt && src.code == o.s_addr.code;
}

// Ends the call after two unanswered checks in a row, or at once when the answer shows another
// call or none. The target gets no notice in either case; the call server gets the quit event.
void CheckLink(CALLER_OBJ& o)
{
    // the first check comes 4 s in: the partner needs time to record the call
    if (!IsTalking(Caller_GetState(&o)) || o.timer.load() <= 3) return;
    const Global_Addr_Stru q = {o.t_addr.gatewayid, o.t_addr.ip, 0, 0};  // rt, code 0: status as stored
    IP_Call_Link_Run_Stru link{};
    if (API_Get_Partner_Calllink_NewCmd(kCmdCallType, &q, &link) != 0) {
        if (++o.checklink_error < 2) return;  // one miss is tolerated
        TRACE_V("ipcaller: the target answered no link check twice: the call ends");
    } else {
        // One answer makes up for an earlier miss.
        o.checklink_error = 0;
        if (PartnerHoldsCall(link, o)) return;
        TRACE_V("ipcaller: the target no longer holds the call (status %d): the call ends", link.Status);
    }
    ResetCall();
    API_talk_off();
    CallerQuit();
}

// A check goes to CheckLink, an expired limit ends the call, and other subtypes are ignored. No
// business answer is sent for either.
void Callback_Caller_ToTimeout_ZafUnicastCall(CALLER_STRUCT* msg)
{
    CALLER_OBJ& o = IpCaller_Obj;
    if (msg->msg_head.msg_sub_type == CALLER_TOUT_CHECKLINK) return CheckLink(o);
    if (msg->msg_head.msg_sub_type != CALLER_TOUT_TIMEOVER) return;
    // Kept before ResetCall overwrites the state, because the report depends on it: a limit
    // reached in INVITE is a failed invite with a reason, one reached in a later state is a quit.
    const uint8_t was = Caller_GetState(&o);
    CallLog("[Dail]", o.t_addr, " ERR1");
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &o.s_addr, &o.t_addr, ZAF_STATE_ENDED);
    ResetCall();
    API_talk_off();
    if (was == CALLER_STATE_INVITE)
        InviteFail(IPCALLER_FAIL_TIMEOUT);
    else
        CallerQuit();
}

// Clears state, link and audio on this unit only; the target gets no notice, and no business
// answer is sent from here.
void Callback_Caller_ToForceClose_ZafUnicastCall(CALLER_STRUCT*)
{
    Caller_ToWaitingQuiet(&IpCaller_Obj);
    Set_IPCallLink_Status(CLink_Idle);
    API_talk_off();
}

// Passes the request on to the target with the stored addresses; link and audio stay as they are.
void Callback_Caller_ToRedial_ZafUnicastCall(CALLER_STRUCT* msg)
{
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_SourceRedailReq(kCmdCallType, &IpCaller_Obj.s_addr, &IpCaller_Obj.t_addr);
}

// the call server decided on a transfer the far station asked for
void Callback_Caller_ToTransfer_ZafUnicastCall(CALLER_STRUCT* msg)
{
    // The first extra byte is the decision. The target is sent it in either case; 0 then gives up
    // this unit's call, any other value leaves it running.
    const uint8_t result = msg->ext_buf[0];
    Send_ZafUnicastCmd_TransferRsp(&IpCaller_Obj.t_addr, result);
    if (result == 0) ResetCall();
    IpCaller_Business_Rps(msg, CALL_RSP_ACCEPTED);
}

// One table for each transition, with the call type as the key. A further call type needs its own
// row in each table it is to be served by.
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOINVITE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToInvite_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TORINGING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToRinging_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOACK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToAck_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOBYE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToBye_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOWAITING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToWaiting_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOUNLOCK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToUnlock_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOERROR_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToError_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOTIMEOUT_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToTimeout_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOFORCECLOSE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToForceClose_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOREDAIL[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToRedial_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_IPCALLER_TOTRANSFER[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_Caller_ToTransfer_ZafUnicastCall}};

// Unlike the called side, this set has a table for every entry, INVITE and REDIAL included.
const CallBackSet kIpCallerCallbacks = {
    .ToInvite = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOINVITE_CALLBACK),
    .ToRinging = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TORINGING_CALLBACK),
    .ToAck = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOACK_CALLBACK),
    .ToBye = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOBYE_CALLBACK),
    .ToWaiting = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOWAITING_CALLBACK),
    .ToUnlock = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOUNLOCK_CALLBACK),
    .ToError = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOERROR_CALLBACK),
    .ToTimeout = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOTIMEOUT_CALLBACK),
    .ToForceClose = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOFORCECLOSE_CALLBACK),
    .ToRedial = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOREDAIL),
    .ToTransfer = CallBack_TableOf(TABLE_CALLTYPE_IPCALLER_TOTRANSFER),
};

// Ties the shared machine to this object. IpCaller_Obj refers to it by pointer for as long as it
// is built, so it has to stay in static storage.
const CALLER_OBJ_DESC kIpCallerDesc = {
    .name = "ipcaller",
    .ptask = &task_ipcaller,
    .ptimer = &timer_ipcaller,
    .timer_callback = IpCaller_Timer_Callback,
    .timer_period = IPCALLER_TIMER_PERIOD,
    .timeout_msg_len = CALLER_STRUCT_LEN,
    .dispatch = CALLER_DISPATCH_MATRIX,
    .callbacks = &kIpCallerCallbacks,
    .Config_Data_Init = IpCaller_Config_Data_Init,
    .MenuDisplay_ToInvite = IpCaller_MenuDisplay_ToInvite,
    .MenuDisplay_ToRing = IpCaller_MenuDisplay_ToRing,
    .MenuDisplay_ToAck = IpCaller_MenuDisplay_ToAck,
    .MenuDisplay_ToBye = IpCaller_MenuDisplay_ToBye,
    .MenuDisplay_ToWait = IpCaller_MenuDisplay_ToWait,
    .AutoPowerOffReset = AutoPowerOffReset,
};

}  // namespace

// Reached through the descriptor. The limits are counted in timer periods of
// IPCALLER_TIMER_PERIOD, so changing that period changes the length of all four.
void IpCaller_Config_Data_Init(CALLER_OBJ* obj)
{
    obj->limit_invite_time.store(IPCALLER_LIMIT_INVITE);
    obj->limit_ringing_time.store(IPCALLER_LIMIT_RINGING);
    obj->limit_ack_time.store(IPCALLER_LIMIT_ACK);
    obj->limit_bye_time.store(IPCALLER_LIMIT_BYE);
}

// The timer calls without an argument, so this wrapper names the object. The argument also selects
// the shared machine's tick; the overload without one ticks tarvisk's Caller_Run.
void IpCaller_Timer_Callback(void) { Caller_Timer_Callback(&IpCaller_Obj); }

int IpCaller_Obj_Init(void) { return Caller_Obj_Init(&IpCaller_Obj, &kIpCallerDesc); }

// The object is not built here but on the new thread, so a result of 0 says only that the task was
// started.
int init_vdp_ipcaller_task(void)
{
    if (!task_ipcaller.p_msg_buf || !task_ipcaller.p_syc_buf) {
        TRACE_E("task 112: its queues were not created");
        return -1;
    }
    return TaskTable_StartTask(&task_ipcaller, vdp_ipcaller_task, ipcaller_mesg_data_process);
}

// A failed build is traced and the thread serves its queue all the same; the message handler looks
// at the object's descriptor before using it.
void* vdp_ipcaller_task(void* task)
{
    if (IpCaller_Obj_Init() != 0) TRACE_E("task 112: IpCaller_Obj not built");
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

// Unpacks into a local copy that lasts for this one message, then lets the variant choose which
// caller object serves it.
void ipcaller_mesg_data_process(uint8_t* msg, int len)
{
    CALLER_STRUCT m;
    if (CallMsg_UnpackTaskMessage(msg, len, &m) != 0) {
        TRACE_E("task 112: call message of %d bytes is too short, dropped", len);
        return;
    }
    // tarvisk's task 112 serves its single caller
    if (Variant().single_caller) return zaf_TaskProcessEvent_Caller(&m);
    // Stands after the variant test, because the single caller does not depend on this object
    // being built.
    if (!IpCaller_Obj.desc) return;  // not built: nothing can be served
    // Answered ahead of the machine, so asking for the state cannot change it.
    if (m.msg_head.msg_type == CALLER_MSG_GETSTATE) {
        Get_Caller_State_Rsp(&m);
        return;
    }
    zaf_TaskProcessEvent_Caller(&IpCaller_Obj, &m);
}

int Get_IpCaller_State(void) { return Caller_GetState(&IpCaller_Obj) != CALLER_STATE_WAITING ? 1 : 0; }

// Tries to free a busy target by breaking the call it holds. This is allowed only to a calling
// device whose rt is IPCALLER_UNLINK_SOURCE_RT, and only while the target's status is
// CLink_AsCallServer, so a local call there is never broken. -1 means not allowed or not carried
// out, and the caller then reports busy.
int IpCaller_UnlinkTry(const CALLER_STRUCT* msg, const IP_Call_Link_Run_Stru* link)
{
    if (!msg || !link) return -1;
    if (link->Status != CLink_AsCallServer) return -1;
    if (msg->s_addr.rt != IPCALLER_UNLINK_SOURCE_RT) return -1;
    if (link->BeCalled_Data.Call_Source.rt != 0) return -1;  // only an indoor device's call is broken
    return Send_UnlinkCmd(kCmdCallType, &msg->t_addr, link) == 0 ? 0 : -1;
}

int IpCaller_Business_Rps(const CALLER_STRUCT* msg, uint8_t result) { return API_CallBusiness_Rps(msg, result); }

// Reports the state value itself, where Get_IpCaller_State reduces it to 0 or 1.
int Get_Caller_State_Rsp(const CALLER_STRUCT* msg)
{
    return API_CallBusiness_StateRsp(msg, Caller_GetState(&IpCaller_Obj));
}

// The thread is stopped before its object is changed. Clearing desc marks the object as not built,
// so messages handed to this caller are dropped until the next start of the task builds it again.
void IpCaller_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, 0, 0};
    vdp_task_stop(&task_ipcaller, wake, sizeof wake);
    IpCaller_Obj.state.store(CALLER_STATE_WAITING);
    IpCaller_Obj.timer.store(0);
    IpCaller_Obj.desc = nullptr;
}
