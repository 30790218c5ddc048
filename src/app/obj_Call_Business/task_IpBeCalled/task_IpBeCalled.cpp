/*
 * Runs the called side of one call as a table-driven state machine. A queued message is unpacked,
 * its action is looked up by state and message type, and the transition sets state and timer
 * before a callback chosen by call type sends the commands and switches audio, video and link. The
 * one-shot timer counts a tick, posts TIMEOUT messages into the same queue and re-arms itself
 * until a limit is reached, so the call itself is handled on the task's thread. The addresses
 * stored on entering RINGING serve the later callbacks, which mostly ignore those in their own
 * message.
 */
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/audio_service.h"
#include "app/net_helpers.h"
#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"

BECALLED_RUN BeCalled_Run;
BECALLED_CONFIG BeCalled_Config;

namespace {

constexpr BeCalledAction I = BECALLED_ACT_IGNORE;
constexpr uint8_t kCmdCallType = ZAF_SERVICE_CALL;  // the service byte of every call command
constexpr int kDoorVideoPeriod = 150;  // s: the ringing and talk of one call

// what the task keeps besides the run record; touched by task 113 alone
struct BeCalledTask_Run {
    OS_TIMER timer_becalled{};
    bool timer_made = false;
    // First extra byte of the latest ERROR message, left here by the transition for the error
    // callback, since the callbacks take nothing but the message.
    uint8_t BeCalled_ErrorCode = 0;
    time_t last_unlock[2] = {0, 0};  // when lock 1 and lock 2 were last forwarded
    time_t (*now)(void) = nullptr;   // tests: the clock of the de-bounce
};
BeCalledTask_Run becalled_task_run;

time_t Now() { return becalled_task_run.now ? becalled_task_run.now() : time(nullptr); }

// Ringing counts as well, because the caller can vanish before anyone answers and the link checks
// cover both states.
bool IsTalking(uint8_t s) { return s == BECALLED_STATE_RINGING || s == BECALLED_STATE_ACK; }

// Starts the time of a state over: the count goes back to 0, so the limit runs its full length
// from here.
void Restart()
{
    BeCalled_Run.timer.store(0);
    OS_RetriggerTimer(&becalled_task_run.timer_becalled);
}

// Ends the call in the run record only: notices, answers and media are left to whoever calls it,
// and the stored addresses stay readable. The state is set before the timer is stopped, so a tick
// that starts in between finds WAITING and does not re-arm.
void ToWaitingQuiet()
{
    BeCalled_Run.timer.store(0);
    BeCalled_Run.state.store(BECALLED_STATE_WAITING);
    OS_StopTimer(&becalled_task_run.timer_becalled);
}

// the call's media and link end, the door video with them
void Close()
{
    Set_IPCallLink_Status(CLink_Idle);
    close_monitor_client();
    API_talk_off();
}

// Tells the call server that this side gave the call up by itself, after a failed link check or an
// expired limit; the server's own messages do not lead here.
void BeCalledQuit()
{
    API_CallServer_Common(CallServer_Msg_IpBeCalledQuit, 0, IpCallType_ZafUnicast, nullptr, nullptr, nullptr, 0);
}

// Queues a TIMEOUT message in which everything but type and subtype is zero. Returns 0 when queued
// and 1 when it could not be packed or the queue did not take it. It runs on the timer thread, so
// it works on local buffers and leaves the run record alone.
int PostTimeout(uint8_t sub)
{
    BECALLED_STRUCT m;
    memset(&m, 0, sizeof m);
    m.msg_head.msg_type = BECALLED_MSG_TIMEOUT;
    m.msg_head.msg_sub_type = sub;
    uint8_t b[CALLER_STRUCT_LEN];
    if (CallMsg_Pack(m, b, sizeof b) < 0) return 1;
    // the be-called timer posts the message without its extra bytes
    return push_vdp_common_queue(task_becalled.p_msg_buf, b, CALL_MSG_FIXED_LEN) == 0 ? 0 : 1;
}

// Handles the tick that reaches the limit. Once the message is queued the timer stays off. If the
// queue refuses it, the count steps back by one and the timer is armed again, so the next tick
// repeats the attempt: with limit 5, a failed tick 5 leaves 4 and the next tick is 5 again.
// Without the step back the count would creep on towards its 16-bit end while the queue stays
// full.
void Expire()
{
    if (PostTimeout(CALLER_TOUT_TIMEOVER) == 0) return;  // one-shot: already stopped
    BeCalled_Run.timer.fetch_sub(1);
    OS_RetriggerTimer(&becalled_task_run.timer_becalled);
}

// ---- the callbacks of call type 0 ----

void Callback_BeCalled_ToRinging_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLED);
    Set_IPCallLink_Status(CLink_AsCallServer);
    Set_IPCallLink_Data(CLINK_DATA_TARGET, &msg->t_addr);
    Set_IPCallLink_Data(CLINK_DATA_SOURCE, &msg->s_addr);
    // The message's source and the run record's are the same here, as the transition copied the
    // one to the other just before.
    Send_ZafUnicastCmd_InviteAck(kCmdCallType, &msg->s_addr, 1);
    // With a single caller, talk audio is left as it is.
    if (!Variant().single_caller) API_talk_off();
    // a door station shows its camera while it rings; without a link the still picture
    uint8_t vres = 0;
    // rt and code are folded into one device number with 32 codes to each rt: rt 10, code 3 gives
    // 10 * 32 + 3 = 323. If the lookup does not return 0, no picture is opened and the call rings
    // all the same.
    if (DevLogicAddrTrs2VresId(msg->s_addr.rt * 32 + msg->s_addr.code, &vres) == 0)
        open_monitor_client_remote(0, msg->s_addr.gatewayid, MON_APPLY_SIP_VIDEO, vres, kDoorVideoPeriod, 0);
    // A second INVITE while ringing passes here too and also clears the misses.
    BeCalled_Run.checklink_error = 0;
}

// The called device has answered: the caller is told so and talk audio opens to its address, with
// the same port number at both ends. The addresses are those stored on entering RINGING; the
// message's own are not looked at.
void Callback_BeCalled_ToAck_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &BeCalled_Run.s_addr, &BeCalled_Run.t_addr, ZAF_STATE_ANSWERED);
    API_talk_on_by_unicast(BeCalled_Run.s_addr.ip, TALK_AUDIO_PORT, TALK_AUDIO_PORT);
}

// This side hangs up: the caller is told and the media close at once, while state BYE stays on to
// wait for the confirming ACK. If nothing else ends it, its limit of 5 ticks (6.25 s) does.
void Callback_BeCalled_ToBye_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &BeCalled_Run.s_addr, &BeCalled_Run.t_addr, ZAF_STATE_ENDED);
    Close();
}

// Runs for a CANCEL and for the ACK that completes a BYE, so the caller gets an acknowledgement
// here, not a notice of the end.
void Callback_BeCalled_ToWaiting_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    Send_ZafUnicastCmd_StateNoticeAck(kCmdCallType, &BeCalled_Run.s_addr, 1);
    Close();
}

// Chooses by the code the transition has just stored. The business answer goes out first for every
// code, also for one that changes nothing.
void Callback_BeCalled_ToError_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    switch (becalled_task_run.BeCalled_ErrorCode) {
    // An ERROR is accepted in WAITING too, where the run record may still name an earlier call;
    // the notice therefore goes by the message's addresses.
    case BECALLED_ERROR_INVITEFAIL:
        Send_ZafUnicastCmd_StateNotice(kCmdCallType, &msg->s_addr, &msg->t_addr, ZAF_STATE_ENDED);
        ToWaitingQuiet();
        Close();
        return;
    case BECALLED_ERROR_YQCALLER_QUIT:
    case BECALLED_ERROR_UINTLINK_CLEAR:
        // With no call running there is nothing to end, and the stored addresses would send the
        // notice to the last caller.
        if (BeCalled_Run.state.load() == BECALLED_STATE_WAITING) return;
        Send_ZafUnicastCmd_StateNotice(kCmdCallType, &BeCalled_Run.s_addr, &BeCalled_Run.t_addr, ZAF_STATE_ENDED);
        ToWaitingQuiet();
        Close();
        return;
    default: return;
    }
}

void Callback_BeCalled_ToUnlock_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
    // The matrix lets only the two unlock types through to this callback, so whatever is not
    // UNLOCK1 is UNLOCK2. The index, 0 or 1, is also what the request carries.
    const int lock = msg->msg_head.msg_type == BECALLED_MSG_UNLOCK1 ? 0 : 1;
    // the test program relays every unlock as it comes
    if (Variant().single_caller) {
        Send_ZafUnicastCmd_TargetUnlockReq(kCmdCallType, &BeCalled_Run.s_addr, uint8_t(lock));
        return;
    }
    const time_t now = Now();
    // Each lock has its own time, so lock 2 can be opened straight after lock 1.
    time_t& last = becalled_task_run.last_unlock[lock];
    // the distance either way: a clock stepped back must not block the lock for good
    if (std::llabs(static_cast<long long>(now - last)) <= BECALLED_UNLOCK_REPEAT_S) {
        TRACE_V("becalled: unlock %d again within %d s, not forwarded", lock + 1, BECALLED_UNLOCK_REPEAT_S);
        return;
    }
    // Only a forwarded press moves the time, so dropped ones do not prolong the wait: after one
    // forwarded at 100 s, presses at 102 s and 103 s are dropped and one at 104 s goes out.
    last = now;
    Send_ZafUnicastCmd_TargetUnlockReq(kCmdCallType, &BeCalled_Run.s_addr, uint8_t(lock));
}

// Sends first and answers afterwards, because the answer reports whether the request went out. The
// message's extra bytes are passed on as they came.
void Callback_BeCalled_ToTransfer_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    const int ok = Send_ZafUnicastCmd_TransferReq(&BeCalled_Run.s_addr, msg->ext_buf, msg->ext_len);
    IpBeCalled_Business_Rps(msg, ok == 0 ? CALL_RSP_ACCEPTED : CALL_RSP_REFUSED);
}

// the calling station still holds this call: its target is this unit's called device
bool PartnerHoldsCall(const IP_Call_Link_Run_Stru& link)
{
    // The caller's record must name this unit by IP and the device by rt and code, so a station
    // that is meanwhile busy with another target counts as having let go of this call.
    const Global_Addr_Stru& tgt = link.Caller_Data.Call_Target;
    const bool status_ok = link.Status == CLink_AsCallServer || link.Status == CLink_AsCaller;
    return status_ok && tgt.ip == GetLocalIp() && tgt.rt == BeCalled_Run.t_addr.rt &&
           tgt.code == BeCalled_Run.t_addr.code;
}

// Ends the call on this side's own decision. The call server hears of it last, when
// Get_BeCalled_State already returns 0. The calling station is not told here; the expired limit
// does that before calling this.
void EndLostCall()
{
    ToWaitingQuiet();
    Close();
    BeCalledQuit();
}

// Asks the calling station for its link record and compares it with this call. The query is made
// on the task's thread, so no other message is served until it returns.
void CheckLink()
{
    BECALLED_RUN& r = BeCalled_Run;
    // Also drops a check queued before the call ended or changed state. Checks are posted on even
    // ticks, so the one of tick 2 normally falls under the bound and that of tick 4, 5 s after the
    // transition, is the first to ask.
    if (!IsTalking(r.state.load()) || r.timer.load() < 4) return;
    const Global_Addr_Stru q = {r.s_addr.gatewayid, r.s_addr.ip, 0, 0};  // rt, code 0: status as stored
    IP_Call_Link_Run_Stru link{};
    if (API_Get_Partner_Calllink_NewCmd(kCmdCallType, &q, &link) != 0) {
        if (++r.checklink_error < 2) return;  // one miss is tolerated
        TRACE_V("becalled: the caller answered no link check twice: the call ends");
        return EndLostCall();
    }
    // Any answer clears the count, so only two misses in a row end the call.
    r.checklink_error = 0;
    if (PartnerHoldsCall(link)) return;
    TRACE_V("becalled: the caller no longer holds the call (status %d): the call ends", link.Status);
    EndLostCall();
}

// A CHECKLINK may end the call, a TIMEOVER does so outright. Neither gets a business answer, since
// the timer posted the message and no requester waits for one.
void Callback_BeCalled_ToTimeout_ZafUnicastCall(BECALLED_STRUCT* msg)
{
    if (msg->msg_head.msg_sub_type == CALLER_TOUT_CHECKLINK) return CheckLink();
    if (msg->msg_head.msg_sub_type != CALLER_TOUT_TIMEOVER) return;
    if (BeCalled_Run.state.load() == BECALLED_STATE_WAITING) return;
    // When BYE expires this is a second notice of the end, after the one sent on entering that
    // state.
    Send_ZafUnicastCmd_StateNotice(kCmdCallType, &BeCalled_Run.s_addr, &BeCalled_Run.t_addr, ZAF_STATE_ENDED);
    EndLostCall();
}

// Drops the call without a notice to the calling station. The transition has already gone to
// WAITING, and doing it again changes nothing; the business answer is also the transition's part.
void Callback_BeCalled_ToForceClose_ZafUnicastCall(BECALLED_STRUCT*)
{
    ToWaitingQuiet();
    Close();
}

// Each transition has its own table with one row for each call type it serves. Another call type
// needs a row in every table whose transition it uses, or that transition runs without a callback
// for it.
const CallBackRow TABLE_CALLTYPE_BECALLED_TORINGING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToRinging_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOACK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToAck_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOBYE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToBye_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOWAITING_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToWaiting_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOUNLOCK_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToUnlock_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOERROR_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToError_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOTIMEOUT_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToTimeout_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOFORCECLOSE_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToForceClose_ZafUnicastCall}};
const CallBackRow TABLE_CALLTYPE_BECALLED_TOTRANSFER_CALLBACK[] = {
    {.call_type = IpCallType_ZafUnicast, .callback = Callback_BeCalled_ToTransfer_ZafUnicastCall}};

// INVITE leads to ToRinging and REDIAL is ignored: no tables for those two
const CallBackSet kBeCalledCallbacks = {
    .ToInvite = CALLBACK_TABLE_ABSENT,
    .ToRinging = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TORINGING_CALLBACK),
    .ToAck = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOACK_CALLBACK),
    .ToBye = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOBYE_CALLBACK),
    .ToWaiting = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOWAITING_CALLBACK),
    .ToUnlock = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOUNLOCK_CALLBACK),
    .ToError = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOERROR_CALLBACK),
    .ToTimeout = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOTIMEOUT_CALLBACK),
    .ToForceClose = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOFORCECLOSE_CALLBACK),
    .ToRedial = CALLBACK_TABLE_ABSENT,
    .ToTransfer = CallBack_TableOf(TABLE_CALLTYPE_BECALLED_TOTRANSFER_CALLBACK),
};

// ---- transitions ----

void BeCalled_To_Ringing(BECALLED_STRUCT* msg)
{
    BECALLED_RUN& r = BeCalled_Run;
    // The limits come before the state, because the timer thread reads them once it sees RINGING.
    // Before the first load they are 0, and any tick would then count as expired.
    BeCalled_Data_Init();
    r.call_type = msg->call_type;
    r.s_addr = msg->s_addr;
    r.t_addr = msg->t_addr;
    // Other threads read this copy, as the addresses in the run record are not protected by a
    // lock.
    Set_BeCalled_SourceAddr(&r.s_addr);
    r.state.store(BECALLED_STATE_RINGING);
    Restart();
    CallBack_Run(kBeCalledCallbacks.ToRinging, msg->call_type, msg);
}

// From RINGING this is the answer to the call. An ACK repeated while talking passes here as well:
// it runs the callback again and starts the 1000 ticks over.
void BeCalled_To_Ack(BECALLED_STRUCT* msg)
{
    BeCalled_Run.state.store(BECALLED_STATE_ACK);
    Restart();
    CallBack_Run(kBeCalledCallbacks.ToAck, msg->call_type, msg);
}

void BeCalled_To_Bye(BECALLED_STRUCT* msg)
{
    BeCalled_Run.state.store(BECALLED_STATE_BYE);
    // BYE needs a count of its own: a call that had been talking for 40 ticks would otherwise pass
    // the limit of 5 at the very next tick.
    Restart();
    CallBack_Run(kBeCalledCallbacks.ToBye, msg->call_type, msg);
}

// The state is WAITING before the callback runs, yet the callback can still acknowledge to the
// stored caller, since going to WAITING does not clear the addresses.
void BeCalled_To_Waiting(BECALLED_STRUCT* msg)
{
    ToWaitingQuiet();
    CallBack_Run(kBeCalledCallbacks.ToWaiting, msg->call_type, msg);
}

void BeCalled_To_Transfer(BECALLED_STRUCT* msg)
{
    if (Variant().single_caller) return;  // the test program has no transfer: dropped unanswered
    // The state remains RINGING, only its time starts over. Link checks therefore pause too until
    // the count is back at 4.
    Restart();
    CallBack_Run(kBeCalledCallbacks.ToTransfer, msg->call_type, msg);
}

// Touches neither state nor timer, so unlocking during a call does not lengthen it.
void BeCalled_To_Unlock(BECALLED_STRUCT* msg) { CallBack_Run(kBeCalledCallbacks.ToUnlock, msg->call_type, msg); }

void BeCalled_To_Error(BECALLED_STRUCT* msg)
{
    becalled_task_run.BeCalled_ErrorCode = msg->ext_buf[0];
    CallBack_Run(kBeCalledCallbacks.ToError, msg->call_type, msg);
}

void BeCalled_To_Timeout(BECALLED_STRUCT* msg)
{
    // Looked up by the running call's type, because the timer's message leaves its own at 0.
    const bool ran = CallBack_Run(kBeCalledCallbacks.ToTimeout, BeCalled_Run.call_type, msg);
    // a call type without a row must not keep the task busy for ever
    if (!ran && msg->msg_head.msg_sub_type == CALLER_TOUT_TIMEOVER) ToWaitingQuiet();
}

// Answers in WAITING too, so a requester gets its reply even if no call was running and may repeat
// the message. The callback runs only when there was something to close.
void BeCalled_To_ForceClose(BECALLED_STRUCT* msg)
{
    if (BeCalled_Run.state.load() != BECALLED_STATE_WAITING) {
        ToWaitingQuiet();
        CallBack_Run(kBeCalledCallbacks.ToForceClose, BeCalled_Run.call_type, msg);
    }
    IpBeCalled_Business_Rps(msg, CALL_RSP_ACCEPTED);
}

}  // namespace

// The state is the index, so the rows must stay in the order of BeCalledState. The same message
// can mean different things by row: an ACK answers the call in RINGING, but in BYE it confirms the
// end and leads to WAITING.
const BeCalledDispatchRow BECALLED_DISPATCH_MATRIX[BECALLED_STATE_COUNT] = {
    // WAITING
    {.invite = BECALLED_ACT_TO_RINGING, .ack = I, .cancel = I, .bye = I, .transfer = I, .error = BECALLED_ACT_ERROR,
     .unlock = I, .timeout = I, .forceclose = BECALLED_ACT_FORCECLOSE},
    // RINGING: a second INVITE rings again
    {.invite = BECALLED_ACT_TO_RINGING, .ack = BECALLED_ACT_TO_ACK, .cancel = BECALLED_ACT_TO_WAITING,
     .bye = BECALLED_ACT_TO_BYE, .transfer = BECALLED_ACT_TRANSFER, .error = BECALLED_ACT_ERROR,
     .unlock = BECALLED_ACT_UNLOCK, .timeout = BECALLED_ACT_TIMEOUT, .forceclose = BECALLED_ACT_FORCECLOSE},
    // ACK
    {.invite = I, .ack = BECALLED_ACT_TO_ACK, .cancel = BECALLED_ACT_TO_WAITING, .bye = BECALLED_ACT_TO_BYE,
     .transfer = I, .error = BECALLED_ACT_ERROR, .unlock = BECALLED_ACT_UNLOCK, .timeout = BECALLED_ACT_TIMEOUT,
     .forceclose = BECALLED_ACT_FORCECLOSE},
    // BYE
    {.invite = I, .ack = BECALLED_ACT_TO_WAITING, .cancel = BECALLED_ACT_TO_WAITING, .bye = I, .transfer = I,
     .error = BECALLED_ACT_ERROR, .unlock = I, .timeout = BECALLED_ACT_TIMEOUT,
     .forceclose = BECALLED_ACT_FORCECLOSE},
    // TRANSFER: never entered; a forced close still gets out of it
    {.invite = I, .ack = I, .cancel = I, .bye = I, .transfer = I, .error = I, .unlock = I,
     .timeout = BECALLED_ACT_TIMEOUT, .forceclose = BECALLED_ACT_FORCECLOSE},
};

// Both unlock types share one column, which is why the unlock callback looks at the message type
// again to tell the locks apart.
BeCalledAction BeCalledDispatch_Action(const BeCalledDispatchRow& row, uint8_t msg_type)
{
    switch (msg_type) {
    case BECALLED_MSG_INVITE: return row.invite;
    case BECALLED_MSG_ACK: return row.ack;
    case BECALLED_MSG_CANCEL: return row.cancel;
    case BECALLED_MSG_BYE: return row.bye;
    case BECALLED_MSG_TRANSFER: return row.transfer;
    case BECALLED_MSG_ERROR: return row.error;
    case BECALLED_MSG_UNLOCK1:
    case BECALLED_MSG_UNLOCK2: return row.unlock;
    case BECALLED_MSG_TIMEOUT: return row.timeout;
    case BECALLED_MSG_FORCECLOSE: return row.forceclose;
    default: return BECALLED_ACT_IGNORE;  // RINGING, REDIAL and unknown types
    }
}

void BeCalled_Data_Init(void)
{
    BeCalled_Config.limit_ringing_time.store(BECALLED_LIMIT_RINGING);
    BeCalled_Config.limit_ack_time.store(BECALLED_LIMIT_ACK);
    BeCalled_Config.limit_bye_time.store(BECALLED_LIMIT_BYE);
}

// One tick: count, pick the limit by state, then expire or go on. In RINGING and ACK every second
// tick also posts a link check, so ticks 2, 4 and 6 do.
void BeCalled_Timer_Callback(void)
{
    BECALLED_RUN& r = BeCalled_Run;
    // fetch_add returns the old value, so 1 is added to get this tick's number: a count of 3 makes
    // n 4, a tick with a check.
    const uint16_t n = uint16_t(r.timer.fetch_add(1) + 1);
    uint16_t limit = 0;
    bool checks = false;
    switch (r.state.load()) {
    case BECALLED_STATE_RINGING:
        limit = BeCalled_Config.limit_ringing_time.load();
        checks = true;
        break;
    case BECALLED_STATE_ACK:
        limit = BeCalled_Config.limit_ack_time.load();
        checks = true;
        break;
    case BECALLED_STATE_BYE: limit = BeCalled_Config.limit_bye_time.load(); break;
    case BECALLED_STATE_TRANSFER: limit = BeCalled_Config.limit_transfer_time.load(); break;
    default: return;  // WAITING: the timer stays stopped
    }
    // Leaves before the re-arming below, since Expire decides whether another tick is wanted.
    if (n >= limit) return Expire();
    // a CHECKLINK that does not fit is lost: the next one comes two ticks later
    if (checks && n % 2 == 0) PostTimeout(CALLER_TOUT_CHECKLINK);
    // The timer fires once for each arming; without this the count would stop and the limit would
    // never be reached.
    OS_RetriggerTimer(&becalled_task_run.timer_becalled);
}

int zaf_TaskInit_BeCalled(void)
{
    BeCalled_Run.state.store(BECALLED_STATE_WAITING);
    BeCalled_Run.timer.store(0);
    // A repeated call resets state and count but keeps the timer made the first time.
    if (becalled_task_run.timer_made) return 0;
    if (OS_CreateTimer(&becalled_task_run.timer_becalled, BeCalled_Timer_Callback, BECALLED_TIMER_PERIOD) < 0) {
        TRACE_E("task 113: timer_becalled could not be created");
        return -1;
    }
    becalled_task_run.timer_made = true;
    return 0;
}

int init_vdp_becalled_task(void)
{
    if (zaf_TaskInit_BeCalled() != 0) return -1;
    // Checked after the timer exists; a later retry finds timer_made set and does not create a
    // second one.
    if (!task_becalled.p_msg_buf || !task_becalled.p_syc_buf) {
        TRACE_E("task 113: its queues were not created");
        return -1;
    }
    return TaskTable_StartTask(&task_becalled, vdp_becalled_task, ipbecalled_mesg_data_process);
}

void* vdp_becalled_task(void* task)
{
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

// The unpacked message lives only for this call, so whatever a later message needs must be copied
// into the run record.
void ipbecalled_mesg_data_process(uint8_t* msg, int len)
{
    BECALLED_STRUCT m;
    if (CallMsg_UnpackTaskMessage(msg, len, &m) != 0) {
        TRACE_E("task 113: call message of %d bytes is too short, dropped", len);
        return;
    }
    zaf_TaskProcessEvent_BeCalled(&m);
}

// GETSTATE is answered ahead of the matrix and changes nothing. For the rest the state is read
// once to choose the row, and the transition runs to its end before the next message is taken.
void zaf_TaskProcessEvent_BeCalled(BECALLED_STRUCT* msg)
{
    if (!msg) return;
    if (msg->msg_head.msg_type == BECALLED_MSG_GETSTATE) {
        Get_BeCalled_State_Rsp(msg);
        return;
    }
    const uint8_t state = BeCalled_Run.state.load();
    // The state is used as an index, so a value of 5 or more must not reach the matrix.
    if (state >= BECALLED_STATE_COUNT) return;
    switch (BeCalledDispatch_Action(BECALLED_DISPATCH_MATRIX[state], msg->msg_head.msg_type)) {
    case BECALLED_ACT_IGNORE: return;
    case BECALLED_ACT_TO_RINGING: return BeCalled_To_Ringing(msg);
    case BECALLED_ACT_TO_ACK: return BeCalled_To_Ack(msg);
    case BECALLED_ACT_TO_BYE: return BeCalled_To_Bye(msg);
    case BECALLED_ACT_TO_WAITING: return BeCalled_To_Waiting(msg);
    case BECALLED_ACT_TRANSFER: return BeCalled_To_Transfer(msg);
    case BECALLED_ACT_ERROR: return BeCalled_To_Error(msg);
    case BECALLED_ACT_UNLOCK: return BeCalled_To_Unlock(msg);
    case BECALLED_ACT_TIMEOUT: return BeCalled_To_Timeout(msg);
    case BECALLED_ACT_FORCECLOSE: return BeCalled_To_ForceClose(msg);
    }
}

int Get_BeCalled_State(void) { return BeCalled_Run.state.load() != BECALLED_STATE_WAITING ? 1 : 0; }

int IpBeCalled_Business_Rps(const BECALLED_STRUCT* msg, uint8_t result) { return API_CallBusiness_Rps(msg, result); }

// Gives the state itself, 0 to 4, where Get_BeCalled_State only tells busy from waiting.
int Get_BeCalled_State_Rsp(const BECALLED_STRUCT* msg)
{
    return API_CallBusiness_StateRsp(msg, BeCalled_Run.state.load());
}

void BeCalled_SetClockForTest(time_t (*now)(void)) { becalled_task_run.now = now; }

// The thread is stopped before the fields are reset, because it writes them without a lock. The
// loaded limits and the partner address are not touched; the latter has its own reset.
void BeCalled_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, 0, 0};
    vdp_task_stop(&task_becalled, wake, sizeof wake);
    BeCalled_Run.state.store(BECALLED_STATE_WAITING);
    BeCalled_Run.timer.store(0);
    BeCalled_Run.call_type = 0;
    BeCalled_Run.s_addr = Global_Addr_Stru{};
    BeCalled_Run.t_addr = Global_Addr_Stru{};
    BeCalled_Run.checklink_error = 0;
    becalled_task_run.timer_made = false;
    becalled_task_run.BeCalled_ErrorCode = 0;
    becalled_task_run.last_unlock[0] = becalled_task_run.last_unlock[1] = 0;
    becalled_task_run.now = nullptr;
}
