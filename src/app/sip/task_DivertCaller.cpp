/*
 * Runs outgoing diverted calls and auto-test calls on one call state machine. Task 122 unpacks
 * each message and passes it to the machine, whose callbacks drive the SIP agent, the monitor
 * link, the menu, the LED and the call server through a table of function pointers. Along the way
 * they set the flags of the current call and the running counters, and the end of a call files a
 * final line built from those flags. At task start the counters and the log index are rebuilt from
 * such lines in the log file, so the writer and the reader of that format have to change together.
 */
#include "app/sip/task_DivertCaller.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/memo/memo_storage.h"
#include "app/menu/menu_engine.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Led/obj_Led.h"
#include "app/sip/kelpdrome_if.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

CALLER_OBJ DivertCaller_Obj;

namespace {

// The callbacks reach their surroundings through these pointers, so a test can put its own table
// in place with DivertCaller_SetEnvForTest. The lambdas capture nothing, which is what lets them
// convert to plain function pointers.
const DivertEnv kUnitEnv = {
    .sleep_ms = [](int ms) { usleep(useconds_t(ms) * 1000); },
    .log_item = [](int level, const char* source, const char* text) { API_add_log_item(level, source, text, nullptr); },
    .sip_link_status = Get_SipLinkStatus,
    .req_monlink = req_kelpdrome_monlink,
    .close_monlink = close_kelpdrome_monlink,
    .close_menu = CloseOneMenu,
    .led = API_LedControl,
    .push_start = API_ZafMediaTrans_StartJpgPush,
    .push_stop = API_ZafMediaTrans_StopJpgPush,
    .get_sip_config = GetSipConfig,
    .agent_invite = API_kelpdrome_Invite,
    .agent_answer = API_kelpdrome_Answer,
    .agent_close = API_kelpdrome_Close,
    .agent_vdout = API_kelpdrome_update_vdout_status,
    .agent_vdquant = API_kelpdrome_Set_VdQuant,
    .talk_off = API_talk_off,
    .load_audio_levels =
        [] {
            LoadAudioCaptureVol();
            LoadAudioPlaybackVol();
        },
    .set_link_status = Set_IPCallLink_Status,
    .call_server = [](uint8_t msg, uint8_t yq, uint8_t ip, const void* ext, int ext_len) {
        return API_CallServer_Common(msg, yq, ip, nullptr, nullptr, ext, ext_len);
    },
    .business_rps = API_CallBusiness_Rps,
    .state_rsp = API_CallBusiness_StateRsp,
    .camera_on = API_Camera_On_forsiptest,
    .camera_off = API_Camera_Off_forsiptest,
    .sd_card = Judge_SdCardLink,
    .divert_sip_info = Menu_GetDivertSipInfo,
    .monitor_default_acc = Get_Monitor_DefaultSipAcc,
    .post_job = [](void (*job)(void)) { SipAccount_PostExchange(job); },
    .power_off_reset = AutoPowerOffReset,
    .uart_send = vdp_uart_send_data,
};

// The divert caller's run record. The call's flags and the counters are atomics (see the
// header); the target is written and read on task 122 only.
struct DivertCaller_Run_Stru {
    std::atomic<const DivertEnv*> env{&kUnitEnv};
    OS_TIMER timer_divertcaller{};

    // the current call, reset at each INVITE
    char divert_acc[DIVERT_TARGET_LEN] = {};
    // Repeated invites of a test call. A value above 0 when the call first rings keeps it out of
    // divert_once_ring.
    std::atomic<int> divert_redail{0};
    // Answers repeated by CheckLink while no video has come. A value above 0 keeps the call out of
    // video_once_ok.
    std::atomic<int> divert_reanwer{0};
    // Set once the far end has asked to be called again; the ringing and the answer that follow
    // belong to a call already counted.
    std::atomic<int> app_req_redail{0};
    std::atomic<int> have_ring{0};
    std::atomic<int> have_hook{0};
    std::atomic<int> divert_video_answer{0};

    std::atomic<int> divert_log_index{0};
    std::atomic<int> divert_total{0};
    std::atomic<int> divert_ring{0};
    std::atomic<int> divert_once_ring{0};
    std::atomic<int> divert_hook{0};
    std::atomic<int> video_ok{0};
    std::atomic<int> video_once_ok{0};
    int stat_clear_line = 0;  // line number of the last "StatClear" in the log
};
DivertCaller_Run_Stru DivertCaller_Run;

const DivertEnv& Env() { return *DivertCaller_Run.env.load(); }

int LogIndex() { return DivertCaller_Run.divert_log_index.load(); }

// "T%04d^" and text, filed under "S_Tran" (level 200)
void TranLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void TranLine(const char* fmt, ...)
{
    char text[160];
    // The prefix takes six characters for an index of up to four digits, which leaves 154 bytes;
    // longer text is cut, not overrun.
    int n = snprintf(text, sizeof text, "T%04d^", LogIndex());
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + n, sizeof text - size_t(n), fmt, ap);
    va_end(ap);
    Env().log_item(DIVERT_LOG_LEVEL, LOG_SOURCE_TRAN, text);
}

void NextLogIndex()
{
    // A separate load and store are enough because the index is advanced only from ToInvite, on
    // task 122. After the maximum it starts again at 0.
    int v = DivertCaller_Run.divert_log_index.load();
    DivertCaller_Run.divert_log_index.store(v >= DIVERT_LOG_INDEX_MAX ? 0 : v + 1);
}

void ResetCallState()
{
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    memset(r.divert_acc, 0, sizeof r.divert_acc);
    r.divert_redail.store(0);
    r.divert_reanwer.store(0);
    r.app_req_redail.store(0);
    r.have_ring.store(0);
    r.have_hook.store(0);
    r.divert_video_answer.store(0);
}

// the target from the ext bytes that came, and no further
void TakeTarget(const CALLER_STRUCT* msg)
{
    char* acc = DivertCaller_Run.divert_acc;
    int n = msg->ext_len;
    if (n < 0) n = 0;
    if (n > CALL_EXT_BUF_LEN) n = CALL_EXT_BUF_LEN;
    memcpy(acc, msg->ext_buf, size_t(n));
    // The zero goes behind the copied bytes, so divert_acc must be at least one byte longer than
    // CALL_EXT_BUF_LEN. A message without ext bytes leaves an empty target.
    acc[n] = 0;
}

void Answer(const CALLER_STRUCT* msg, uint8_t result) { DivertCaller_Business_Rps(msg, result); }

void FinalLine(int level, const char* source)
{
    char line[96];
    disp_divert_final(line, sizeof line);
    Env().log_item(level, source, line);
}

void CountRing()
{
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    // exchange returns the old flag, so repeated ringing, or ringing followed by the answer,
    // counts the call once.
    if (r.have_ring.exchange(1)) return;
    r.divert_ring.fetch_add(1);
    if (r.divert_redail.load() == 0) r.divert_once_ring.fetch_add(1);
}

// by the call type stored at INVITE: the machine's own TIMEOUT messages carry none
bool IsTest(const CALLER_STRUCT*) { return DivertCaller_Obj.call_type == IpCallType_SipTest; }
uint8_t CallType() { return DivertCaller_Obj.call_type; }

// closes the call's video path, files the final line, closes the menu, video LED off; a divert
// call also stops its picture push, a test call runs its end-of-call step
void Finish(bool test)
{
    const DivertEnv& e = Env();
    e.close_monlink();
    // Filed before the end-of-call step, because after the last test call that step files the
    // result of the whole test, which then follows the call's own line.
    FinalLine(DIVERT_LOG_LEVEL, LOG_SOURCE_TRAN);
    e.close_menu();
    e.led(0, 0, 4, 0);
    if (test)
        one_sip_call_test_stop();
    else
        e.push_stop();
}

// the call refused at once: back to WAITING, answer 1, the lines at level 0
void Refuse(CALLER_STRUCT* msg, const char* why)
{
    const DivertEnv& e = Env();
    // A refused test call comes with no reason and gets just the final line.
    if (why) {
        char line[64];
        snprintf(line, sizeof line, "[Divert]T%04d^%s", LogIndex(), why);
        e.log_item(0, DIVERT_LOG_SOURCE_REFUSED, line);
    }
    FinalLine(0, DIVERT_LOG_SOURCE_REFUSED);
    Caller_ToWaitingQuiet(&DivertCaller_Obj);
    Answer(msg, CALL_RSP_REFUSED);
    e.close_menu();
}

void ToInvite(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    // The index moves on before anything is logged, so all lines of this call share it. The total
    // is raised before the refusals below, so a refused test call also uses up one of the planned
    // calls.
    NextLogIndex();
    r.divert_total.fetch_add(1);
    // the refusal's final line reports this call, not the flags the last one left
    ResetCallState();
    const bool test = IsTest(msg);
    // Only a divert call is refused for the link status here; for a test the link was checked when
    // the test started.
    if (!test && e.sip_link_status() == 2) return Refuse(msg, "Ser Not Found");
    if (e.req_monlink() != 0) {
        if (!test) return Refuse(msg, "System Busy");
        Refuse(msg, nullptr);
        // A refused call never reaches Finish, so the end-of-call step is run here. Without it a
        // test whose last call is refused would not be stopped.
        one_sip_call_test_stop();
        return;
    }
    // Answered before the waits below, which hold up task 122 for more than a second; messages
    // that arrive meanwhile are handled afterwards.
    Answer(msg, CALL_RSP_ACCEPTED);
    e.talk_off();
    e.sleep_ms(1000);
    // Has to come after ResetCallState, which clears the target, and before the invites that read
    // it.
    TakeTarget(msg);
    if (test) {
        e.agent_invite(r.divert_acc);
        e.sleep_ms(10);
        e.agent_vdquant(SipTest_GetParams().video_quality);
        TranLine("Start:%s", r.divert_acc);
        return;
    }
    e.agent_vdout();
    e.sleep_ms(200);
    e.agent_invite(r.divert_acc);
    e.sleep_ms(50);
    TranLine("Start:%s", r.divert_acc);
    // The picture push belongs to divert calls alone, which is why Finish stops it only for them;
    // a test call has returned above.
    SipCfg_Stru cfg{};
    e.get_sip_config(&cfg);
    e.push_start(0, cfg.server, cfg.account, cfg.password, r.divert_acc);
    memset(&cfg, 0, sizeof cfg);
}

void ToRinging(CALLER_STRUCT* msg)
{
    if (!DivertCaller_Run.app_req_redail.load()) CountRing();
    Answer(msg, CALL_RSP_ACCEPTED);
    TranLine("Target Ring");
}

void ToAck(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    if (!r.app_req_redail.load()) {
        if (!r.have_hook.exchange(1)) r.divert_hook.fetch_add(1);
        // An answer can arrive without a ringing message before it. Counting the ring here as well
        // keeps the number of calls that rang from falling below the number answered.
        CountRing();
    }
    Answer(msg, CALL_RSP_ACCEPTED);
    e.sleep_ms(2000);
    e.agent_answer();
    e.load_audio_levels();
    TranLine("Target Answer");
}

// the bus caller hung up
void ToBye(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    Answer(msg, CALL_RSP_ACCEPTED);
    e.agent_close();
    Caller_ToWaitingQuiet(&DivertCaller_Obj);
    // Sent after the agent is closed and the machine is back in WAITING, so the call server hears
    // of the end when both are done.
    e.call_server(CallServer_Msg_IpStateNoticeAckOk, 0, CallType(), nullptr, 0);
    TranLine("Source Cancel");
    Finish(IsTest(msg));
}

// the far end hung up
void ToWaiting(CALLER_STRUCT* msg)
{
    Answer(msg, CALL_RSP_ACCEPTED);
    Env().agent_close();
    TranLine("Target Cancel");
    Finish(IsTest(msg));
}

void ToForceClose(CALLER_STRUCT* msg)
{
    // Unlike ToBye, this neither answers the message nor tells the call server; the final line is
    // the only entry it files.
    const DivertEnv& e = Env();
    Caller_ToWaitingQuiet(&DivertCaller_Obj);
    e.talk_off();
    e.agent_close();
    Finish(IsTest(msg));
}

void ToError(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    CALLER_OBJ& o = DivertCaller_Obj;
    Answer(msg, CALL_RSP_ACCEPTED);
    const uint8_t code = o.Caller_ErrorCode;
    const bool ends = code == CALLER_ERROR_INVITEFAIL || code == CALLER_ERROR_YQBECALLED_QUIT ||
                      code == CALLER_ERROR_UINTLINK_CLEAR;
    // Every error is acknowledged, but other codes leave the call running.
    if (!ends) return;
    // In WAITING there is no call to close, so the agent and the monitor link are left alone; the
    // picture push of a divert call is stopped in either case.
    if (Caller_GetState(&o) != CALLER_STATE_WAITING) {
        e.agent_close();
        Caller_ToWaitingQuiet(&o);
        e.close_monlink();
    }
    if (!IsTest(msg)) e.push_stop();
}

void CheckLink()
{
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    CALLER_OBJ& o = DivertCaller_Obj;
    if (Caller_GetState(&o) != CALLER_STATE_ACK || r.divert_video_answer.load()) return;
    const int t = o.timer.load();
    // The test for 0 is needed because 0 is a multiple of any interval and would cause a repeat
    // answer right at the start of the talk.
    if (t == 0 || t % DIVERT_REANSWER_EVERY != 0 || r.divert_reanwer.load() >= DIVERT_REANSWER_MAX) return;
    const int n = r.divert_reanwer.fetch_add(1) + 1;
    TranLine("ReAnswer%d", n);
    Env().agent_answer();
}

// A test call's invite is tried again while its attempts stay within 40 s. true when it was.
bool TestReInvite()
{
    const DivertEnv& e = Env();
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    CALLER_OBJ& o = DivertCaller_Obj;
    const int retry = SipTest_GetParams().retry_time;
    const int redail = r.divert_redail.load();
    // The current limit plus the time of the earlier attempts must stay below the 40 s budget.
    // With a retry time of 12 the checks see 12, then 12 + 12 = 24, then 16 + 24 = 40, and the
    // last one gives up after three attempts.
    if (o.limit_invite_time.load() + redail * retry > SIPTEST_INVITE_BUDGET_S - 1) return false;
    // The state stays INVITE, so the count is set back by hand to give the new attempt its full
    // time.
    o.timer.store(0);
    OS_RetriggerTimer(o.desc->ptimer);
    e.agent_close();
    e.sleep_ms(500);
    e.agent_invite(r.divert_acc);
    const int left = SIPTEST_INVITE_BUDGET_S - retry * (redail + 2);
    // A full attempt is given only if more than another full one would remain; otherwise this
    // attempt takes all that is left. With 12 the first repeat finds 16 left and gets 12, the
    // second finds 4 left and gets 40 - 24 = 16, so 12 + 12 + 16 fill the 40 s. With 20 the single
    // repeat gets 20.
    o.limit_invite_time.store(uint8_t(retry < left ? retry : SIPTEST_INVITE_BUDGET_S - retry * (redail + 1)));
    r.divert_redail.store(redail + 1);
    TranLine("ReInvite %d", redail + 1);
    return true;
}

void TimeOver(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    CALLER_OBJ& o = DivertCaller_Obj;
    // Kept before the machine is set to WAITING, because the choice of message and log line below
    // depends on the state that ran out.
    const uint8_t was = Caller_GetState(&o);
    const bool test = IsTest(msg);
    // A timeout that was still queued when the call ended finds WAITING and is ignored.
    if (was == CALLER_STATE_WAITING) return;
    // A divert call gets one invite; only a test call is tried again, and while that succeeds the
    // call goes on and nothing is reported.
    if (test && was == CALLER_STATE_INVITE && TestReInvite()) return;
    Caller_ToWaitingQuiet(&o);
    e.talk_off();
    e.set_link_status(CLink_Idle);
    e.agent_close();
    const uint8_t ip_type = CallType();
    switch (was) {
    case CALLER_STATE_INVITE: {
        const uint8_t code = DIVERT_FAIL_TIMEOUT;
        // A call that never rang is reported as a failed invite with a code; the later states are
        // reported as the caller quitting.
        e.call_server(CallServer_Msg_InviteFail, 0, ip_type, &code, 1);
        TranLine("Target Not found");
        break;
    }
    case CALLER_STATE_RINGING:
        e.call_server(CallServer_Msg_IpCallerQuit, 0, ip_type, nullptr, 0);
        TranLine("Target No answer");
        break;
    case CALLER_STATE_ACK:
        e.call_server(CallServer_Msg_IpCallerQuit, 0, ip_type, nullptr, 0);
        TranLine("End: talkover");
        break;
    default:
        e.call_server(CallServer_Msg_IpCallerQuit, 0, ip_type, nullptr, 0);
        break;
    }
    Finish(test);
}

void ToTimeout(CALLER_STRUCT* msg)
{
    // Sub-types other than these two are ignored.
    if (msg->msg_head.msg_sub_type == CALLER_TOUT_CHECKLINK) return CheckLink();
    if (msg->msg_head.msg_sub_type == CALLER_TOUT_TIMEOVER) TimeOver(msg);
}

// the call server passes on the far end's request to call again
void ToRedial(CALLER_STRUCT* msg)
{
    const DivertEnv& e = Env();
    CALLER_OBJ& o = DivertCaller_Obj;
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    // Only an answered call can be placed again; in any other state the request is refused and the
    // call is left as it is.
    if (Caller_GetState(&o) != CALLER_STATE_ACK) {
        Answer(msg, CALL_RSP_REFUSED);
        return;
    }
    Answer(msg, CALL_RSP_ACCEPTED);
    r.app_req_redail.store(1);
    e.agent_close();
    e.sleep_ms(500);
    // The state is set directly because a new INVITE message would go through ToInvite, which
    // counts another call, advances the log index and clears the target that is needed below.
    o.state.store(CALLER_STATE_INVITE);
    o.timer.store(0);
    OS_RetriggerTimer(o.desc->ptimer);
    e.agent_invite(r.divert_acc);
    TranLine("Target Req Redial");
}

// Unlocking has no effect on these calls, and this callback sends no answer.
void ToUnlock(CALLER_STRUCT*) {}

// Builds a two-row table that gives both call types the same callback.
#define DIVERT_ROWS(NAME, FN)                                                   \
    const CallBackRow NAME[] = {                                                \
        {.call_type = IpCallType_Sip, .callback = FN},                          \
        {.call_type = IpCallType_SipTest, .callback = FN},                      \
    }

// Both call types share each callback: the differences of the test's call are few and are
// chosen by the message's call type inside them.
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOINVITE_CALLBACK, ToInvite);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TORINGING_CALLBACK, ToRinging);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOACK_CALLBACK, ToAck);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOBYE_CALLBACK, ToBye);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOWAITING_CALLBACK, ToWaiting);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOUNLOCK_CALLBACK, ToUnlock);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOERROR_CALLBACK, ToError);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOTIMEOUT_CALLBACK, ToTimeout);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOFORCECLOSE_CALLBACK, ToForceClose);
DIVERT_ROWS(TABLE_CALLTYPE_DIVERTCALLER_TOREDAIL, ToRedial);
#undef DIVERT_ROWS

const CallBackSet kDivertCallerCallbacks = {
    .ToInvite = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOINVITE_CALLBACK),
    .ToRinging = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TORINGING_CALLBACK),
    .ToAck = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOACK_CALLBACK),
    .ToBye = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOBYE_CALLBACK),
    .ToWaiting = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOWAITING_CALLBACK),
    .ToUnlock = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOUNLOCK_CALLBACK),
    .ToError = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOERROR_CALLBACK),
    .ToTimeout = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOTIMEOUT_CALLBACK),
    .ToForceClose = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOFORCECLOSE_CALLBACK),
    .ToRedial = CallBack_TableOf(TABLE_CALLTYPE_DIVERTCALLER_TOREDAIL),
    .ToTransfer = CALLBACK_TABLE_ABSENT,
};

void DivertCaller_MenuDisplay(CALLER_OBJ*) {}

// The power-off hook looks the table up at each call, so it follows a table set later by
// DivertCaller_SetEnvForTest.
const CALLER_OBJ_DESC kDivertCallerDesc = {
    .name = "divertcaller",
    .ptask = &task_divertcaller,
    .ptimer = &DivertCaller_Run.timer_divertcaller,
    .timer_callback = DivertCaller_Timer_Callback,
    .timer_period = DIVERTCALLER_TIMER_PERIOD,
    .timeout_msg_len = CALLER_STRUCT_LEN,
    .dispatch = CALLER_DISPATCH_MATRIX,
    .callbacks = &kDivertCallerCallbacks,
    .Config_Data_Init = DivertCaller_Config_Data_Init,
    .MenuDisplay_ToInvite = DivertCaller_MenuDisplay,
    .MenuDisplay_ToRing = DivertCaller_MenuDisplay,
    .MenuDisplay_ToAck = DivertCaller_MenuDisplay,
    .MenuDisplay_ToBye = DivertCaller_MenuDisplay,
    .MenuDisplay_ToWait = DivertCaller_MenuDisplay,
    .AutoPowerOffReset = [] { Env().power_off_reset(); },
};

// the log index of a line: the four characters that start 8 after "S_Tran"; -1 when absent
// or not decimal
int LineIndex(const std::string& line)
{
    const size_t at = line.find(LOG_SOURCE_TRAN);
    // The line must reach through all four digits. With one separator after "S_Tran", the text
    // "T0042^" puts the digits at offsets 8 to 11, giving 42.
    if (at == std::string::npos || at + 12 > line.size()) return -1;
    int v = 0;
    for (size_t i = at + 8; i < at + 12; i++) {
        const char c = line[i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// the character n places after the first key in line, 0 when the line ends first
char After(const std::string& line, const char* key, size_t n)
{
    // For "Call(S,2)" and the key "Call(", place 0 gives 'S' and place 2 gives '2'. Only the first
    // digit of a count is seen, which is enough to tell 0 from more, as 10 starts with '1'.
    const size_t at = line.find(key);
    if (at == std::string::npos) return 0;
    const size_t p = at + strlen(key) + n;
    return p < line.size() ? line[p] : 0;
}

}  // namespace

void DivertCaller_Config_Data_Init(CALLER_OBJ* obj)
{
    if (obj->call_type == IpCallType_SipTest) {
        // The limit covers a single attempt, not the whole invite; TestReInvite sets it anew for
        // each repeat. The clamped range of 10 to 20 fits the 8-bit value.
        obj->limit_invite_time.store(uint8_t(SipTest_GetParams().retry_time));
        obj->limit_ringing_time.store(DIVERT_TEST_LIMIT_RINGING);
    } else {
        obj->limit_invite_time.store(DIVERT_LIMIT_INVITE);
        obj->limit_ringing_time.store(DIVERT_LIMIT_RINGING);
    }
    obj->limit_ack_time.store(DIVERT_LIMIT_ACK);
    obj->limit_bye_time.store(DIVERT_LIMIT_BYE);
}

void DivertCaller_Timer_Callback(void) { Caller_Timer_Callback(&DivertCaller_Obj); }

int DivertCaller_Obj_Init(void) { return Caller_Obj_Init(&DivertCaller_Obj, &kDivertCallerDesc); }

int init_vdp_divertcaller_task(void)
{
    // The thread works from these queues, so it is not started without them.
    if (!task_divertcaller.p_msg_buf || !task_divertcaller.p_syc_buf) {
        TRACE_E("task 122: its queues were not created");
        return -1;
    }
    return TaskTable_StartTask(&task_divertcaller, vdp_divertcaller_task, divertcaller_mesg_data_process);
}

void* vdp_divertcaller_task(void* task)
{
    if (DivertCaller_Obj_Init() != 0) TRACE_E("task 122: DivertCaller_Obj not built");
    // This overwrites the counters and the index, so it must finish before the first message is
    // served; a call counted earlier would be lost.
    Divert_Stat_Init();
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void divertcaller_mesg_data_process(uint8_t* msg, int len)
{
    CALLER_STRUCT m;
    if (CallMsg_UnpackTaskMessage(msg, len, &m) != 0) {
        TRACE_E("task 122: call message of %d bytes is too short, dropped", len);
        return;
    }
    if (!DivertCaller_Obj.desc) return;  // not built: nothing can be served
    TRACE_V("!!!divertcaller state = %d,call_type = %d,recv msg = %d", Caller_GetState(&DivertCaller_Obj),
            DivertCaller_Obj.call_type, m.msg_head.msg_type);
    // A state query is answered here and does not enter the state machine, so it cannot disturb a
    // call.
    if (m.msg_head.msg_type == CALLER_MSG_GETSTATE) {
        Get_DivertCaller_State_Rsp(&m);
        return;
    }
    zaf_TaskProcessEvent_Caller(&DivertCaller_Obj, &m);
}

int Get_DivertCaller_State(void) { return Caller_GetState(&DivertCaller_Obj); }

int DivertCaller_Business_Rps(const CALLER_STRUCT* msg, uint8_t result) { return Env().business_rps(msg, result); }

int Get_DivertCaller_State_Rsp(const CALLER_STRUCT* msg)
{
    return Env().state_rsp(msg, Caller_GetState(&DivertCaller_Obj));
}

void Set_Divert_Video_Flag(void)
{
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    // Further reports of video in the same call change nothing, even if two threads report at
    // once.
    if (r.divert_video_answer.exchange(1)) return;
    r.video_ok.fetch_add(1);
    if (r.divert_reanwer.load() == 0) r.video_once_ok.fetch_add(1);
    TranLine("Video connected");
    Env().led(0, 1, 4, 0);
}

int Get_Divert_LogIndex(void) { return LogIndex(); }

int disp_divert_final(char* out, size_t size)
{
    const DivertCaller_Run_Stru& r = DivertCaller_Run;
    const int idx = LogIndex();
    // A call that rang at the first invite and got video after one repeated answer gives
    // "T0042^Result:T42,Call(S,0),Talk(S,1)". The Talk part is added only for an answered call. As
    // with snprintf, the result is the length wanted, which can exceed the buffer.
    int n = snprintf(out, size, "T%04d^Result:T%d,Call(%s,%d)", idx, idx, r.have_ring.load() ? "S" : "F",
                     r.divert_redail.load());
    if (n > 0 && size_t(n) < size && r.have_hook.load())
        n += snprintf(out + n, size - size_t(n), ",Talk(%s,%d)", r.divert_video_answer.load() ? "S" : "F",
                      r.divert_reanwer.load());
    return n;
}

DivertStats Divert_GetStats(void)
{
    const DivertCaller_Run_Stru& r = DivertCaller_Run;
    // The values follow the member order of DivertStats. They are loaded one by one, so a call in
    // progress may change a counter between two loads.
    return {r.divert_total.load(), r.divert_ring.load(), r.divert_once_ring.load(),
            r.divert_hook.load(), r.video_ok.load(), r.video_once_ok.load()};
}

void Divert_Stat_InitFromText(const char* text, size_t len)
{
    DivertCaller_Run_Stru& r = DivertCaller_Run;
    int total = 0, ring = 0, once_ring = 0, hook = 0, video = 0, video_once = 0;
    int index = 0, last = -1, line_no = 0, clear_line = 0;
    size_t at = 0;
    while (at < len) {
        size_t end = at;
        while (end < len && text[end] != '\n') end++;
        // a long line is one line: only its first characters are looked at
        const size_t take = end - at < size_t(DIVERT_STAT_LINE_MAX) ? end - at : size_t(DIVERT_STAT_LINE_MAX);
        const std::string line(text + at, take);
        at = end + 1;
        line_no++;
        const int idx = LineIndex(line);
        if (line.find("StatClear") != std::string::npos) {
            total = ring = once_ring = hook = video = video_once = 0;
            clear_line = line_no;
            if (idx >= 0) index = idx;
            // Remembering this index keeps a result line with the same index, coming right after
            // the clear, out of the new statistics.
            last = idx;
            continue;
        }
        // Result lines in a row with the same index count as one call. This also passes over the
        // auto-test's own line, which contains "Result:" too and, when filed after the last call's
        // final line, bears that call's index.
        if (line.find("Result:") == std::string::npos || idx < 0 || idx == last) continue;
        last = idx;
        index = idx;
        total++;
        if (After(line, "Call(", 0) == 'S') {
            ring++;
            if (After(line, "Call(", 2) == '0') once_ring++;
        }
        // The Talk part exists only for answered calls, so its presence alone counts the answer;
        // the letter after it tells whether video came.
        if (line.find("Talk(") != std::string::npos) {
            hook++;
            if (After(line, "Talk(", 0) == 'S') {
                video++;
                if (After(line, "Talk(", 2) == '0') video_once++;
            }
        }
    }
    r.divert_total.store(total);
    r.divert_ring.store(ring);
    r.divert_once_ring.store(once_ring);
    r.divert_hook.store(hook);
    r.video_ok.store(video);
    r.video_once_ok.store(video_once);
    // The index of the last counted or clearing line; the next INVITE goes on from there.
    r.divert_log_index.store(index);
    r.stat_clear_line = clear_line;
}

int Divert_Stat_Init(void)
{
    std::ifstream f(DebugSbu_LogFilePath(), std::ios::binary);
    if (!f) {
        // Without a log the counters and the index start from 0.
        Divert_Stat_InitFromText("", 0);
        return -1;
    }
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Divert_Stat_InitFromText(text.data(), text.size());
    const DivertStats s = Divert_GetStats();
    TRACE_V("divert statistics: %d calls, %d rang, %d answered, %d with video, index %d", s.total, s.ring, s.hook,
            s.video_ok, LogIndex());
    return 0;
}

// A null pointer brings the unit's own table back.
void DivertCaller_SetEnvForTest(const DivertEnv* env) { DivertCaller_Run.env.store(env ? env : &kUnitEnv); }

const DivertEnv& DivertCaller_Env(void) { return Env(); }

void DivertCaller_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, 0, 0};
    // The task is stopped before its state is cleared, so that it does not work on the state at
    // the same time.
    vdp_task_stop(&task_divertcaller, wake, sizeof wake);
    DivertCaller_Obj.state.store(CALLER_STATE_WAITING);
    DivertCaller_Obj.timer.store(0);
    // Without a descriptor, messages are dropped until DivertCaller_Obj_Init has built the object
    // again.
    DivertCaller_Obj.desc = nullptr;
    ResetCallState();
    Divert_Stat_InitFromText("", 0);
}
