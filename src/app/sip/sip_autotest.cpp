/*
 * Paces a series of test calls and works out their success rates. A start loads and clamps the
 * parameters, records the divert caller's counters as a baseline, posts the first call and arms a
 * one-second timer. The timer callback posts the later calls, and the divert caller's end-of-call
 * step stops the test once enough INVITEs were counted. Results are differences from the baseline,
 * so it is stored before the state becomes 1 and used before the state returns to 0. The timer
 * callback takes no lock and reads the shared values as atomics.
 */
#include "app/sip/sip_autotest.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "board/unit_path.h"
#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/sip/sip_account.h"
#include "app/sip/task_DivertCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/trace.h"
#include "os/os_timer.h"

namespace {

constexpr uint8_t kMainObject = 10;

struct SipTest_Run_Stru {
    std::mutex mu;  // start and stop, and the parameters they set
    SipTestParams params{};
    bool timer_made = false;
    OS_TIMER timer_siptest{};
    std::atomic<int> sip_test_state{0};
    // Seconds between calls, from the interval in minutes: 2 gives 120.
    std::atomic<int> sip_test_priod{0};
    // Seconds counted since the last call was posted.
    std::atomic<int> sip_test_time{0};
    std::atomic<int> count{1};  // SipTestCount, read by the timer thread and task 122
    // the counters at the start
    std::atomic<int> base_total{0}, base_ring{0}, base_once_ring{0}, base_hook{0}, base_video{0},
        base_video_once{0};
};
SipTest_Run_Stru SipTest_Run;

const DivertEnv& Env() { return DivertCaller_Env(); }

// calls made since the start: the test's INVITEs that task 122 received
int CallsMade() { return Divert_GetStats().total - SipTest_Run.base_total.load(); }

// A zero divisor gives 0 instead of a division by zero; 3 of 4 gives 75.0.
float Percent(int part, int whole) { return whole == 0 ? 0.0f : float(part) * 100.0f / float(whole); }

// the number right after a key, as atol reads it, without overflow
int KeyNumber(const std::string& line, size_t after)
{
    const char* s = line.c_str() + after;
    errno = 0;
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 15s" gives 15. A key with no number after it gives 0, which the clamps later raise to the
    // field's lower limit where that is above 0.
    long long v = strtoll(s, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return int(v);
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// False means that the file could not be opened; an empty file is a success with empty text.
bool ReadFile(const char* unit_path, std::string* text)
{
    std::ifstream f(UnitPath(unit_path), std::ios::binary);
    if (!f) return false;
    text->assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return true;
}

void TranLine(const char* text)
{
    char line[200];
    snprintf(line, sizeof line, "T%04d^%s", Get_Divert_LogIndex(), text);
    Env().log_item(DIVERT_LOG_LEVEL, LOG_SOURCE_TRAN, line);
}

void PlaceCall() { start_sip_call(); }

}  // namespace

void SipTest_ParseCfgText(const char* text, size_t len, SipTestParams* p)
{
    static const char* const kKeys[4] = {"Test count:", "Call interval:", "Retry timing:", "Video quality:"};
    size_t at = 0;
    while (at < len) {
        size_t end = at;
        while (end < len && text[end] != '\n') end++;
        const size_t take = end - at < size_t(SIPTEST_LINE_MAX) ? end - at : size_t(SIPTEST_LINE_MAX);
        // a zero byte in the file ends the line's text, as it would for a C string
        std::string line(text + at, take);
        line = line.c_str();
        at = end + 1;
        // The order of the keys decides, not their place in the line, and kKeys and fields must
        // stay in the same order. When a key comes again on a later line, the later number
        // replaces the earlier one.
        for (int k = 0; k < 4; k++) {
            const size_t pos = line.find(kKeys[k]);
            if (pos == std::string::npos) continue;
            const int v = KeyNumber(line, pos + strlen(kKeys[k]));
            int* fields[4] = {&p->count, &p->interval, &p->retry_time, &p->video_quality};
            *fields[k] = v;
            break;
        }
    }
}

// TestReInvite relies on the retry range of 10 to 20: its attempts then add up to the 40 s budget
// and fit the 8-bit limit. An interval of 0 becomes 2, a count of 500 becomes 100.
void SipTest_ClampParams(SipTestParams* p)
{
    p->count = Clamp(p->count, 1, 100);
    p->interval = Clamp(p->interval, 2, 10);
    p->retry_time = Clamp(p->retry_time, 10, 20);
    p->video_quality = Clamp(p->video_quality, 0, 3);
}

SipTestParams SipTest_LoadParams(void)
{
    SipTestParams p;
    std::string text;
    // The second file is tried only when the first cannot be opened. An SD file that opens but
    // holds no known key therefore leaves the defaults in force.
    if (Env().sd_card() == 1 && (ReadFile(SIPTEST_SD_FILE, &text) || ReadFile(SIPTEST_NAND_FILE, &text)))
        SipTest_ParseCfgText(text.data(), text.size(), &p);
    SipTest_ClampParams(&p);
    return p;
}

SipTestParams SipTest_GetParams(void)
{
    // The copy is made under the lock, so task 122 cannot get a mixture of old and new parameters
    // while a start replaces them.
    std::lock_guard<std::mutex> lk(SipTest_Run.mu);
    return SipTest_Run.params;
}

void start_sip_autotest_process(void)
{
    SipTest_Run_Stru& r = SipTest_Run;
    const DivertEnv& e = Env();
    if (e.sip_link_status() != 0) {
        TRACE_V("sip test: the SIP link is not registered: no test");
        return;
    }
    SipTestParams p = SipTest_LoadParams();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        r.params = p;
        r.count.store(p.count);
    }
    char text[96];
    snprintf(text, sizeof text, "SIP Test Start:Parameter(%d,%d,%d,%d)", p.count, p.interval, p.retry_time,
             p.video_quality);
    // Filed before the first test INVITE moves the log index on, so this line carries the index of
    // the call before the test.
    TranLine(text);
    // The timer is created once and kept for later tests. After a failure timer_made stays false,
    // so the next start tries again, and the state has not been set to 1.
    if (!r.timer_made) {
        if (OS_CreateTimer(&r.timer_siptest, SipCallTest_Callback, SIPTEST_TIMER_PERIOD) < 0) {
            TRACE_E("sip test: timer_siptest could not be created");
            return;
        }
        r.timer_made = true;
    }
    r.sip_test_priod.store(p.interval * 60);
    const DivertStats s = Divert_GetStats();
    r.base_total.store(s.total);
    r.base_ring.store(s.ring);
    r.base_once_ring.store(s.once_ring);
    r.base_hook.store(s.hook);
    r.base_video.store(s.video_ok);
    r.base_video_once.store(s.video_once_ok);
    r.sip_test_time.store(0);
    // Set after the baselines, because FromBase subtracts them as soon as it sees 1, and before
    // the timer is armed, because the callback stops the timer in any other state.
    r.sip_test_state.store(1);
    e.camera_on();
    e.post_job(PlaceCall);
    OS_RetriggerTimer(&r.timer_siptest);
    API_Menu_SipTestState_Notice(1);
}

void stop_sip_autotest(void)
{
    SipTest_Run_Stru& r = SipTest_Run;
    const DivertEnv& e = Env();
    std::lock_guard<std::mutex> lk(r.mu);  // the control task and task 122 may stop at once
    // The getters below subtract the baseline only while the state is 1, so the line is built
    // before the state is cleared; afterwards they would give the overall totals. A second thread
    // that waited for the lock finds 0 here and files no second line.
    if (r.sip_test_state.load() == 1) {
        char text[160];
        snprintf(text, sizeof text, "SIP Test Result:Call(%d/%d,%0.1f%%,%0.1f%%)Talk(%d/%d,%0.1f%%,%0.1f%%)",
                 Get_Divert_SuccNum(), Get_Divert_TotalNum(), double(Get_Divert_SuccPercent()),
                 double(Get_Divert_OnceSuccPercent()), Get_Divert_VideoConnectNum(), Get_Divert_HookNum(),
                 double(Get_Divert_VideoConnectPercent()), double(Get_Divert_OnceVideoConnectPercent()));
        TranLine(text);
        e.led(0, 0, 1, 0);
        if (Get_DivertCaller_State() != CALLER_STATE_WAITING)
            e.call_server(CallServer_Msg_TargetCancel, 0, IpCallType_SipTest, nullptr, 0);
    }
    r.sip_test_state.store(0);
    if (r.timer_made) OS_StopTimer(&r.timer_siptest);
    API_Menu_SipTestState_Notice(0);
}

int get_sip_test_state(void) { return SipTest_Run.sip_test_state.load(); }

int get_sip_call_test_state(void)
{
    if (SipTest_Run.sip_test_state.load() == 0) return 0;
    // A call counts as made when its INVITE is received, so with a count of 3 this turns to 2
    // while the third call is still in progress.
    return CallsMade() < SipTest_Run.count.load() ? 1 : 2;
}

int start_sip_call(void)
{
    const DivertEnv& e = Env();
    char account[DIVERT_ACC_LEN] = {}, password[DIVERT_ACC_LEN] = {};
    int rc = e.divert_sip_info(SIPTEST_MONITOR, account, password);
    if (rc != 0) {
        // the menu view refuses a monitor that diverts to an account of its own (and names that
        // account); the test is of the default account all the same
        memset(account, 0, sizeof account);
        rc = e.monitor_default_acc(SIPTEST_MONITOR, account, password);
        if (rc == 0)
            TRACE_V("sip test: monitor %d diverts to its own account: its default one is called", SIPTEST_MONITOR);
    }
    memset(password, 0, sizeof password);  // the call needs only the account
    if (rc != 0) {
        TRACE_E("sip test: monitor %d has no default SIP account: no call", SIPTEST_MONITOR);
        return -1;
    }
    account[DIVERT_ACC_LEN - 1] = 0;
    // The length includes the closing zero: "1001" is sent as 5 bytes. If the cap cuts the zero
    // off, TakeTarget adds one of its own at the receiving end.
    int n = int(strlen(account)) + 1;
    if (n > CALLSERVER_EXT_MAX) n = CALLSERVER_EXT_MAX;
    return e.call_server(CallServer_Msg_SipTestCall, YQCALL_TYPE_SIP_TEST, IpCallType_SipTest, account, n) == 0
               ? 0
               : -1;
}

void SipCallTest_Callback(void)
{
    SipTest_Run_Stru& r = SipTest_Run;
    const DivertEnv& e = Env();
    // This ends only the ticking. After the last INVITE the state stays 1 until
    // one_sip_call_test_stop files the result. A posted call that never became an INVITE is not
    // counted, so the timer goes on and posts another.
    if (r.sip_test_state.load() != 1 || CallsMade() >= r.count.load()) {
        OS_StopTimer(&r.timer_siptest);
        return;
    }
    // fetch_add returns the value before the addition: with a period of 120 the 121st tick posts
    // the call and restarts the count.
    const int before = r.sip_test_time.fetch_add(1);
    if (before >= r.sip_test_priod.load()) {
        r.sip_test_time.store(0);
        e.camera_on();
        // the call may store a record and ask the account server: not on the timer thread
        e.post_job(PlaceCall);
    }
    // The count is read again after a possible restart, so the reset comes at 30, 60, 90 and so
    // on, and also on the tick that posts a call, where it is 0.
    if (r.sip_test_time.load() % SIPTEST_POWEROFF_RESET_S == 0) e.power_off_reset();
    OS_RetriggerTimer(&r.timer_siptest);
}

void one_sip_call_test_stop(void)
{
    const DivertEnv& e = Env();
    e.camera_off();
    // The state is checked too, so the late end of a call whose test was already stopped does not
    // stop it again.
    if (CallsMade() >= SipTest_Run.count.load() && SipTest_Run.sip_test_state.load() == 1)
        stop_sip_autotest();
    else
        e.led(0, 3, 1, 0);
}

void API_Menu_SipTestState_Notice(int state)
{
    const uint8_t msg[5] = {kMainObject, kMainObject, SIPTEST_NOTICE_TYPE, 0, uint8_t(state)};
    if (Env().uart_send(msg, sizeof msg) != 0) TRACE_E("sip test notice %d: serial send queue refused it", state);
}

namespace {
int FromBase(int total, const std::atomic<int>& base)
{
    // With a baseline of 57 and a total of 60 this gives 3 during the test and 60 after it.
    return SipTest_Run.sip_test_state.load() == 1 ? total - base.load() : total;
}
}  // namespace

int Get_Divert_TotalNum(void) { return FromBase(Divert_GetStats().total, SipTest_Run.base_total); }
int Get_Divert_SuccNum(void) { return FromBase(Divert_GetStats().ring, SipTest_Run.base_ring); }
int Get_Divert_HookNum(void) { return FromBase(Divert_GetStats().hook, SipTest_Run.base_hook); }
int Get_Divert_VideoConnectNum(void) { return FromBase(Divert_GetStats().video_ok, SipTest_Run.base_video); }

float Get_Divert_SuccPercent(void) { return Percent(Get_Divert_SuccNum(), Get_Divert_TotalNum()); }
float Get_Divert_OnceSuccPercent(void)
{
    return Percent(FromBase(Divert_GetStats().once_ring, SipTest_Run.base_once_ring), Get_Divert_TotalNum());
}
float Get_Divert_VideoConnectPercent(void) { return Percent(Get_Divert_VideoConnectNum(), Get_Divert_HookNum()); }
float Get_Divert_OnceVideoConnectPercent(void)
{
    // Both talk rates are taken from the answered calls, while both call rates are taken from all
    // calls.
    return Percent(FromBase(Divert_GetStats().video_once_ok, SipTest_Run.base_video_once), Get_Divert_HookNum());
}

void SipTest_SundryMsg(const unsigned char* msg, int len)
{
    // head, one payload byte and the serial link's sum byte
    if (!msg || len < VDP_MSG_HEAD_LEN + 2) {
        TRACE_E("sip test message of %d bytes is too short, dropped", len);
        return;
    }
    // Without the state check, a stop message with no test running would still send the
    // co-processor a state notice.
    if (msg[VDP_MSG_HEAD_LEN] == 0 && get_sip_test_state() == 1) stop_sip_autotest();
}

void SipTest_ResetForTest(void)
{
    SipTest_Run_Stru& r = SipTest_Run;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        r.sip_test_state.store(0);
        if (r.timer_made) OS_StopTimer(&r.timer_siptest);
        // The baselines are left as they are, since the next start overwrites them.
        r.timer_made = false;
        r.params = SipTestParams{};
        r.count.store(1);
    }
    r.sip_test_priod.store(0);
    r.sip_test_time.store(0);
}
