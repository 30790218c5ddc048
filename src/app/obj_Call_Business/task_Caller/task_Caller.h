// tarvisk's single-instance caller (task 112): the IP side of a call that a room on the bus
// places to another IP station. One run record Caller_Run over the shared caller machine, one
// soft timer timer_caller of 50 ticks, the limits of Caller_Config loaded at every INVITE.
// Station's IpCaller_Obj is another object of the same machine; the program's variant decides
// which of the two task 112 serves.
#pragma once

#include <cstdint>

#include "app/obj_Call_Business/call_business.h"
#include "app/obj_Call_Business/caller_state_machine.h"

constexpr int CALLER_TIMER_PERIOD = 50;  // soft-timer ticks of one machine tick (1.25 s)

// the limits of a call, in machine ticks
typedef struct CALLER_CONFIG {
    uint8_t limit_invite_time;
    uint16_t limit_ringing_time;
    uint16_t limit_ack_time;
    uint8_t limit_bye_time;
} CALLER_CONFIG;
constexpr CALLER_CONFIG Caller_Config = {
    .limit_invite_time = 8, .limit_ringing_time = 1000, .limit_ack_time = 1000, .limit_bye_time = 5};

// the one caller of the program
extern CALLER_OBJ Caller_Run;
// its dispatch matrix: the outgoing callers' without TRANSFER and REDIAL, a CANCEL in WAITING
// answered (CALLER_ACT_CANCEL_IDLE)
extern const CallerDispatchRow CALLER_SINGLE_DISPATCH_MATRIX[CALLER_STATE_COUNT];

// loads Caller_Config into the object's limits (at every INVITE)
void Caller_Data_Init(CALLER_OBJ* obj);
// Caller_Run in WAITING with its timer timer_caller created; 0, or -1
int zaf_TaskInit_Caller(void);
// zaf_TaskInit_Caller, then task 112 (task_caller) over the queues made at start-up; 0, or -1
int init_vdp_caller_task(void);
// the task's thread: serves its request queue
void* vdp_caller_task(void* task);
// One call message for Caller_Run: traced, GETSTATE answered in every state, every other
// message dispatched by the state.
void zaf_TaskProcessEvent_Caller(CALLER_STRUCT* msg);
// the timer's callback: one tick of Caller_Run
void Caller_Timer_Callback(void);

// ---- tests ----
// stops and joins task 112 if it runs and returns Caller_Run to WAITING (reset the soft
// timers as well: the next start creates its timer again)
void Caller_ResetForTest(void);
