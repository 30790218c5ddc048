// The caller state machine that the outgoing call tasks share (the IP caller 112, the divert
// caller 122, the test program's single caller). The machine is one set of functions over a
// CALLER_OBJ; everything that differs between the objects (task, timer, dispatch matrix,
// callback tables, limits, hooks) is a constant CALLER_OBJ_DESC that the object points to.
//
// The object belongs to its task's thread. The soft timer's callback runs on the timer thread:
// it reads the state and the limits and counts the ticks, so those fields are atomics, and it
// only posts TIMEOUT messages into the task's own queue; every decision is taken on the task.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/obj_Call_Business/call_business.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"

enum CallerState : uint8_t {
    CALLER_STATE_WAITING = 0,
    CALLER_STATE_INVITE = 1,
    CALLER_STATE_RINGING = 2,
    CALLER_STATE_ACK = 3,  // talking
    CALLER_STATE_BYE = 4,
};
constexpr int CALLER_STATE_COUNT = 5;

// what a state does with one kind of message
enum CallerAction : uint8_t {
    CALLER_ACT_IGNORE = 0,  // no transition, no answer
    CALLER_ACT_TO_INVITE,
    CALLER_ACT_TO_RINGING,
    CALLER_ACT_TO_ACK,
    CALLER_ACT_TO_BYE,
    CALLER_ACT_TO_WAITING,
    CALLER_ACT_TRANSFER,
    CALLER_ACT_ERROR,
    CALLER_ACT_REDIAL,
    CALLER_ACT_UNLOCK,
    CALLER_ACT_TIMEOUT,
    CALLER_ACT_FORCECLOSE,
    CALLER_ACT_CANCEL_IDLE,  // a CANCEL with no call: the object's CancelInWaiting hook
};

// One state's row of the dispatch matrix, by message kind. GETSTATE never reaches the matrix:
// the task answers it in every state.
struct CallerDispatchRow {
    CallerAction invite, ringing, ack, cancel, bye, transfer, error, redial, unlock, timeout, forceclose;
};
// the outgoing callers' matrix (IP caller and divert caller), indexed by CallerState
extern const CallerDispatchRow CALLER_DISPATCH_MATRIX[CALLER_STATE_COUNT];
// the action of a message type in a row; CALLER_ACT_IGNORE for a type the row does not list
CallerAction CallerDispatch_Action(const CallerDispatchRow& row, uint8_t msg_type);

struct CALLER_OBJ;
typedef void (*CallerObjHook)(CALLER_OBJ* obj);
typedef void (*CallerObjMsgHook)(CALLER_OBJ* obj, CALLER_STRUCT* msg);

// What makes one caller object.
struct CALLER_OBJ_DESC {
    const char* name;                   // for traces
    vdp_task_t* ptask;                  // its request queue receives the TIMEOUT messages
    OS_TIMER* ptimer;                   // the object's soft timer
    timer_proc timer_callback;          // the timer's callback: Caller_Timer_Callback(object)
    int timer_period;                   // soft-timer ticks per machine tick (40: 1 s)
    int timeout_msg_len;                // bytes of a posted TIMEOUT message (45, or 25)
    const CallerDispatchRow* dispatch;  // CALLER_STATE_COUNT rows
    const CallBackSet* callbacks;       // the eleven transition tables
    CallerObjHook Config_Data_Init;     // loads the four limits for the stored call type
    CallerObjHook MenuDisplay_ToInvite;
    CallerObjHook MenuDisplay_ToRing;
    CallerObjHook MenuDisplay_ToAck;
    CallerObjHook MenuDisplay_ToBye;
    CallerObjHook MenuDisplay_ToWait;
    void (*AutoPowerOffReset)(void);    // run before every re-arm of the timer; null: none
    CallerObjMsgHook CancelInWaiting = nullptr;   // CALLER_ACT_CANCEL_IDLE; null: none
    CallerObjMsgHook ForceCloseAnswer = nullptr;  // after every FORCECLOSE, in any state; null: none
};

// One caller object. The fields the timer thread reads are atomics.
struct CALLER_OBJ {
    std::atomic<uint8_t> state{CALLER_STATE_WAITING};  // CallerState
    uint8_t call_type = 0;                             // stored at INVITE
    Global_Addr_Stru s_addr{};                         // stored at INVITE
    Global_Addr_Stru t_addr{};                         // stored at INVITE
    std::atomic<uint16_t> timer{0};                    // ticks since the last transition
    uint16_t checklink_error = 0;                      // failed link checks in a row
    std::atomic<uint8_t> limit_invite_time{0};         // in machine ticks
    std::atomic<uint16_t> limit_ringing_time{0};
    std::atomic<uint16_t> limit_ack_time{0};
    std::atomic<uint8_t> limit_bye_time{0};
    uint8_t Caller_ErrorCode = 0;  // of the last ERROR
    uint8_t Caller_UnlockId = 0;   // of the last UNLOCK
    const CALLER_OBJ_DESC* desc = nullptr;
};

// Builds the object over its description: state WAITING, counts and codes 0, the timer
// created (not running). 0, or -1 for a missing description, task or timer, or when the
// soft-timer table is full.
int Caller_Obj_Init(CALLER_OBJ* obj, const CALLER_OBJ_DESC* desc);
// Dispatches one call message by the object's state (every message but GETSTATE).
void zaf_TaskProcessEvent_Caller(CALLER_OBJ* obj, CALLER_STRUCT* msg);
// One timer tick, on the timer thread: counts, posts CHECKLINK and TIMEOVER, re-arms.
void Caller_Timer_Callback(CALLER_OBJ* obj);

// the object's state
inline uint8_t Caller_GetState(const CALLER_OBJ* obj) { return obj->state.load(); }
// Returns the object to WAITING: tick count 0, state WAITING, timer stopped (the callbacks'
// "reset" without the call link, which the callbacks clear themselves).
void Caller_ToWaitingQuiet(CALLER_OBJ* obj);
// posts a TIMEOUT of sub type sub into the object's task queue; 0 queued, 1 full
int Caller_PostTimeout(CALLER_OBJ* obj, uint8_t sub);

