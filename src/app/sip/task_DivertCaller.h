// The divert caller (task 122): a bus call that the call server diverts to a SIP account (call
// type 2), and the SIP auto-test's calls (call type 3), placed through the user agent. The call
// server drives DivertCaller_Obj with call messages; the callbacks invite the target, take the
// unit's video path, push still pictures to the media proxy (type 2 only), keep the call server
// informed and file every step in the business log under "S_Tran" as "T%04d^..." with the
// divert log index. Calls, rings, answers and video connections are counted; the counts are
// restored from the business log when the task starts.
//
// The counters, the log index and the call's flags are atomics: task 122 writes them, the
// agent's receive thread (Set_Divert_Video_Flag), the auto-test's timer and the control task
// read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/obj_Call_Business/call_business.h"
#include "app/obj_Call_Business/caller_state_machine.h"

struct SipCfg_Stru;

constexpr int DIVERTCALLER_TIMER_PERIOD = 40;  // soft-timer ticks: the machine counts seconds
// limits of call type 2, in seconds
constexpr uint8_t DIVERT_LIMIT_INVITE = 30;
constexpr uint16_t DIVERT_LIMIT_RINGING = 60;
constexpr uint16_t DIVERT_LIMIT_ACK = 90;
constexpr uint8_t DIVERT_LIMIT_BYE = 5;
// call type 3: INVITE is the test's retry time
constexpr uint16_t DIVERT_TEST_LIMIT_RINGING = 30;

constexpr int DIVERT_LOG_LEVEL = 200;        // filed "S_Tran" lines
constexpr int DIVERT_LOG_INDEX_MAX = 9999;   // then 0 again
constexpr int DIVERT_TARGET_LEN = 40;        // divert_acc
constexpr uint8_t DIVERT_FAIL_TIMEOUT = 109; // InviteFail code: the invite ran out of time
constexpr int DIVERT_REANSWER_EVERY = 6;     // seconds between re-answers while the video is missing
constexpr int DIVERT_REANSWER_MAX = 3;
constexpr int DIVERT_STAT_LINE_MAX = 163;    // characters of a log line that Divert_Stat_Init reads
constexpr const char* DIVERT_LOG_SOURCE_REFUSED = "S_CSER";

// the caller object of task 122
extern CALLER_OBJ DivertCaller_Obj;

// The outside world of the divert caller and the auto-test: the unit's record is a const in the
// .cpp, tests install their own. Each member is called on the thread that runs the step.
struct DivertEnv {
    void (*sleep_ms)(int ms);
    void (*log_item)(int level, const char* source, const char* text);
    int (*sip_link_status)(void);             // Get_SipLinkStatus: 0 registered, 2 not
    int (*req_monlink)(void);                 // req_kelpdrome_monlink: 0 taken
    void (*close_monlink)(void);              // close_kelpdrome_monlink
    int (*close_menu)(void);                  // CloseOneMenu
    int (*led)(int mode, int pattern, int leds, int time);  // API_LedControl
    int (*push_start)(int sub, const char* server, const char* account, const char* password,
                      const char* target);    // API_ZafMediaTrans_StartJpgPush
    int (*push_stop)(void);                   // API_ZafMediaTrans_StopJpgPush
    void (*get_sip_config)(SipCfg_Stru* cfg); // GetSipConfig
    int (*agent_invite)(const char* target);  // API_kelpdrome_Invite
    int (*agent_answer)(void);                // API_kelpdrome_Answer
    int (*agent_close)(void);                 // API_kelpdrome_Close
    int (*agent_vdout)(void);                 // API_kelpdrome_update_vdout_status
    int (*agent_vdquant)(int quantizer);      // API_kelpdrome_Set_VdQuant
    void (*talk_off)(void);                   // API_talk_off
    void (*load_audio_levels)(void);          // LoadAudioCaptureVol and LoadAudioPlaybackVol
    void (*set_link_status)(uint8_t status);  // Set_IPCallLink_Status
    // API_CallServer_Common without addresses
    int (*call_server)(uint8_t msg, uint8_t yqcall_type, uint8_t ipcall_type, const void* ext, int ext_len);
    int (*business_rps)(const CALLER_STRUCT* msg, uint8_t result);  // API_CallBusiness_Rps
    int (*state_rsp)(const CALLER_STRUCT* msg, uint8_t state);      // API_CallBusiness_StateRsp
    // the auto-test's
    int (*camera_on)(void);                   // API_Camera_On_forsiptest
    int (*camera_off)(void);                  // API_Camera_Off_forsiptest
    int (*sd_card)(void);                     // Judge_SdCardLink: 1 with a card
    int (*divert_sip_info)(int monitor, char* account, char* password);  // Menu_GetDivertSipInfo
    int (*monitor_default_acc)(int monitor, char* account, char* password);  // Get_Monitor_DefaultSipAcc
    void (*post_job)(void (*job)(void));      // runs job on the SIP accounts' worker
    void (*power_off_reset)(void);            // AutoPowerOffReset
    int (*uart_send)(const void* msg, int len);  // vdp_uart_send_data
};

// ---- task 122 ----

// builds DivertCaller_Obj with its timer timer_divertcaller (40 ticks); 0, or -1
int DivertCaller_Obj_Init(void);
// starts vdp_divertcaller_task as task 122 over the queues made at start-up; 0, or -1
int init_vdp_divertcaller_task(void);
// the task's thread: builds DivertCaller_Obj, restores the statistics, serves its queue
void* vdp_divertcaller_task(void* task);
// one message of task 122's request queue: GETSTATE answered, every other call message to the
// machine; a message too short for a call message is dropped with a trace
void divertcaller_mesg_data_process(uint8_t* msg, int len);
// DivertCaller_Obj's state, CALLER_STATE_* (any thread)
int Get_DivertCaller_State(void);
// the business answer of task 122; 0 queued, 1 dropped
int DivertCaller_Business_Rps(const CALLER_STRUCT* msg, uint8_t result);
// the GETSTATE answer with DivertCaller_Obj's state; 0 queued, 1 dropped
int Get_DivertCaller_State_Rsp(const CALLER_STRUCT* msg);
// the timer's callback: one tick of DivertCaller_Obj
void DivertCaller_Timer_Callback(void);
// the four limits of the stored call type: type 2 30/60/90/5, type 3 retry time/30/90/5
void DivertCaller_Config_Data_Init(CALLER_OBJ* obj);

// ---- the divert call ----

// the agent's "answered" while the call is in ACK (its receive thread): the first time in a
// call the video counts as connected, "Video connected" is filed and the video LED goes on
void Set_Divert_Video_Flag(void);
// the log index of the current (or last) divert call, 0 to 9999
int Get_Divert_LogIndex(void);
// "T%04d^Result:T%d,Call(%s,%d)[,Talk(%s,%d)]" of the current call into out; its length
int disp_divert_final(char* out, size_t size);

// the statistics counters as one reading
struct DivertStats {
    int total;          // divert_total
    int ring;           // divert_ring
    int once_ring;      // divert_once_ring
    int hook;           // divert_hook
    int video_ok;       // video_ok
    int video_once_ok;  // video_once_ok
};
DivertStats Divert_GetStats(void);

// Restores the counters and the log index from the business log file (DebugSbu_LogFilePath);
// a missing file leaves them all 0. 0 read, -1 no file.
int Divert_Stat_Init(void);
// the same over a log text (whole lines, each read up to 163 characters)
void Divert_Stat_InitFromText(const char* text, size_t len);

// ---- tests ----
// the environment in place of the unit's (null: the unit's own again)
void DivertCaller_SetEnvForTest(const DivertEnv* env);
// the environment in force (the auto-test uses the same record)
const DivertEnv& DivertCaller_Env(void);
// stops and joins task 122 if it runs, returns DivertCaller_Obj to WAITING and forgets the
// counters, the index and the call state; the next init creates the timer again
void DivertCaller_ResetForTest(void);
