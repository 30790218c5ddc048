// The be-called task (task 113): the IP side of a call that another station places to a
// device on this unit's bus. The calling station's invite reaches the call server through the
// call-command analyzer; from then on the call server drives BeCalled_Run with call messages,
// and the callbacks keep the calling station informed, switch talk audio on port 25003 and
// check every 2.5 s that the caller still holds the call.
//
// BeCalled_Run belongs to task 113's thread; its soft timer runs on the timer thread, reads the
// state and the limits and counts the ticks (atomics), and only posts TIMEOUT messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "app/obj_Call_Business/call_business.h"
#include "os/os_timer.h"

enum BeCalledState : uint8_t {
    BECALLED_STATE_WAITING = 0,
    BECALLED_STATE_RINGING = 1,
    BECALLED_STATE_ACK = 2,       // talking
    BECALLED_STATE_BYE = 3,
    BECALLED_STATE_TRANSFER = 4,  // no transition enters it
};
constexpr int BECALLED_STATE_COUNT = 5;

constexpr int BECALLED_TIMER_PERIOD = 50;  // soft-timer ticks: one machine tick is 1.25 s
constexpr uint16_t BECALLED_LIMIT_RINGING = 1000;
constexpr uint16_t BECALLED_LIMIT_ACK = 1000;
constexpr uint8_t BECALLED_LIMIT_BYE = 5;
constexpr int BECALLED_UNLOCK_REPEAT_S = 3;  // unlock presses this close are not forwarded again

// what a state does with one kind of message
enum BeCalledAction : uint8_t {
    BECALLED_ACT_IGNORE = 0,
    BECALLED_ACT_TO_RINGING,
    BECALLED_ACT_TO_ACK,
    BECALLED_ACT_TO_BYE,
    BECALLED_ACT_TO_WAITING,
    BECALLED_ACT_TRANSFER,
    BECALLED_ACT_ERROR,
    BECALLED_ACT_UNLOCK,
    BECALLED_ACT_TIMEOUT,
    BECALLED_ACT_FORCECLOSE,
};

// one state's row of the dispatch matrix; RINGING and REDIAL messages are ignored everywhere,
// GETSTATE is answered before dispatch
struct BeCalledDispatchRow {
    BeCalledAction invite, ack, cancel, bye, transfer, error, unlock, timeout, forceclose;
};
extern const BeCalledDispatchRow BECALLED_DISPATCH_MATRIX[BECALLED_STATE_COUNT];
// the action of a message type in a row; BECALLED_ACT_IGNORE for a type the row does not list
BeCalledAction BeCalledDispatch_Action(const BeCalledDispatchRow& row, uint8_t msg_type);

// the be-called task's run record (BECALLED_RUN_STRU)
typedef struct BECALLED_RUN_STRU {
    std::atomic<uint8_t> state{BECALLED_STATE_WAITING};  // BeCalledState
    uint8_t call_type = 0;
    Global_Addr_Stru s_addr{};  // the calling station: gateway id, IP, the calling device's rt, code
    Global_Addr_Stru t_addr{};  // the called device on this unit's bus
    std::atomic<uint16_t> timer{0};  // ticks since the last transition
    uint16_t checklink_error = 0;
} BECALLED_RUN;

// the limits, loaded at every entry into RINGING, in ticks of 1.25 s (BECALLED_CONFIG_STRU)
typedef struct BECALLED_CONFIG_STRU {
    std::atomic<uint16_t> limit_ringing_time{0};
    std::atomic<uint16_t> limit_ack_time{0};
    std::atomic<uint8_t> limit_bye_time{0};
    std::atomic<uint16_t> limit_transfer_time{0};    // not set
    std::atomic<uint16_t> limit_autoredial_time{0};  // not set
} BECALLED_CONFIG;

extern BECALLED_RUN BeCalled_Run;
extern BECALLED_CONFIG BeCalled_Config;

// state WAITING and the timer timer_becalled created (50 ticks); 0, or -1
int zaf_TaskInit_BeCalled(void);
// zaf_TaskInit_BeCalled, then vdp_becalled_task started as task 113 over the queues made at
// start-up; 0, or -1
int init_vdp_becalled_task(void);
// the task's thread: serves its request queue
void* vdp_becalled_task(void* task);
// one message of task 113's request queue; a message too short for a call message is dropped
void ipbecalled_mesg_data_process(uint8_t* msg, int len);
// GETSTATE answered at once, every other message dispatched by the current state
void zaf_TaskProcessEvent_BeCalled(BECALLED_STRUCT* msg);
// one tick of the timer (timer thread)
void BeCalled_Timer_Callback(void);
// loads BeCalled_Config
void BeCalled_Data_Init(void);
// 1 while BeCalled_Run is not WAITING, else 0 (any thread)
int Get_BeCalled_State(void);

// the business answer of task 113; 0 queued, 1 dropped
int IpBeCalled_Business_Rps(const BECALLED_STRUCT* msg, uint8_t result);
// the GETSTATE answer with BeCalled_Run's state; 0 queued, 1 dropped
int Get_BeCalled_State_Rsp(const BECALLED_STRUCT* msg);

// ---- tests ----
// the unlock de-bounce reads this clock (seconds) instead of time(); null: time() again
void BeCalled_SetClockForTest(time_t (*now)(void));
// stops and joins task 113 if it runs; WAITING, counts and unlock times cleared; the next
// start creates its timer again (reset the soft timers first)
void BeCalled_ResetForTest(void);
