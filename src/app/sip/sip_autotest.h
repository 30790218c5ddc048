// The SIP auto-test: a number of test calls, one every few minutes, from the bus to the default
// SIP account of indoor monitor 1, each run by the divert caller as call type 3, and at the end
// one result line with call and talk success rates. Start and stop run on the control task's
// thread (and stop also on task 122 after the last call); the 1 s timer only counts, re-arms
// and hands the placing of a call to the SIP accounts' worker.
#pragma once

#include <cstddef>

constexpr const char* SIPTEST_SD_FILE = "/mnt/sdcard/sip_test.cfg";
constexpr const char* SIPTEST_NAND_FILE = "/mnt/nand1-2/sip_test.cfg";
constexpr int SIPTEST_LINE_MAX = 99;        // characters of a parameter line that are read
constexpr int SIPTEST_TIMER_PERIOD = 40;    // soft-timer ticks: 1 s
constexpr int SIPTEST_POWEROFF_RESET_S = 30;
constexpr int SIPTEST_MONITOR = 1;          // whose default account is called
constexpr int SIPTEST_INVITE_BUDGET_S = 40; // the invite attempts of one call in all
constexpr unsigned char SIPTEST_NOTICE_TYPE = 60;

// the test's parameters
struct SipTestParams {
    int count = 1;          // SipTestCount: calls to make, 1 to 100
    int interval = 2;       // SipTestInterval: minutes between calls, 2 to 10
    int retry_time = 12;    // SipTestRetryTime: seconds of one invite attempt, 10 to 20
    int video_quality = 0;  // SipTestVideoQuality: the quantizer setting, 0 to 3
};

// the keys of a sip_test.cfg text into p (defaults kept for keys not found), without clamping;
// each line (up to 99 characters read) gives the first key of the list that it contains the
// decimal number after it
void SipTest_ParseCfgText(const char* text, size_t len, SipTestParams* p);
// the clamps of the table: out-of-range values become the nearest limit
void SipTest_ClampParams(SipTestParams* p);
// defaults, then the parameter file when an SD card is present, then the clamps
SipTestParams SipTest_LoadParams(void);
// the parameters of the running (or last) test
SipTestParams SipTest_GetParams(void);

// starts a test when the SIP link is registered
void start_sip_autotest_process(void);
// ends a test: its result line when one runs (filed once, whichever thread stops first), then
// the state off, the timer stopped and the co-processor told
void stop_sip_autotest(void);
// 0 off, 1 running
int get_sip_test_state(void);
// 0 no test, 1 while fewer than the planned calls were made, 2 afterwards
int get_sip_call_test_state(void);
// sends SipTestCall (22) for monitor 1's default account; 0 sent, -1 not
int start_sip_call(void);
// the timer's callback: one second of the test
void SipCallTest_Callback(void);
// the end of one test call (task 122): camera off, then the test stopped after its last call
void one_sip_call_test_stop(void);
// [10, 10, 60, 0, state] to the co-processor's main object
void API_Menu_SipTestState_Notice(int state);

// statistics of the running test from its baseline, or the totals when none runs
int Get_Divert_TotalNum(void);
int Get_Divert_SuccNum(void);
int Get_Divert_HookNum(void);
int Get_Divert_VideoConnectNum(void);
// percentages (× 100), 0 when the divisor is 0
float Get_Divert_SuccPercent(void);
float Get_Divert_OnceSuccPercent(void);
float Get_Divert_VideoConnectPercent(void);
float Get_Divert_OnceVideoConnectPercent(void);

// the control task's sundry message 60 from the co-processor: byte 0 = 0 stops a running test
void SipTest_SundryMsg(const unsigned char* msg, int len);

// ---- tests ----
// stops the test and forgets its state; the next start creates the timer again
void SipTest_ResetForTest(void);
