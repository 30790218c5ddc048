// The IP caller (task 112): the IP side of a call that a device on this unit's bus places to a
// device behind another IP station (call type 0). The call server drives IpCaller_Obj with call
// messages; the callbacks check and free the target station's call link, send the invite and
// follow the call with state notices, talk audio on port 25003 and a link check every 2 s.
#pragma once

#include <cstdint>

#include "app/obj_Call_Business/call_business.h"
#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"

constexpr int IPCALLER_TIMER_PERIOD = 40;  // soft-timer ticks: the machine counts seconds
// limits in seconds, whatever the call type
constexpr uint8_t IPCALLER_LIMIT_INVITE = 8;
constexpr uint16_t IPCALLER_LIMIT_RINGING = 1000;
constexpr uint16_t IPCALLER_LIMIT_ACK = 1000;
constexpr uint8_t IPCALLER_LIMIT_BYE = 5;

// fail codes: the one extra byte of CallServer_Msg_InviteFail
enum IpCallerInviteFail : uint8_t {
    IPCALLER_FAIL_NO_LINK_ACK = 103,  // the target station did not answer the link query
    IPCALLER_FAIL_NO_YQ_DEVICE = 104, // the target reports that its bus device does not answer
    IPCALLER_FAIL_BUSY = 105,         // the target is busy and may not be unlinked
    IPCALLER_FAIL_BUSY_LOCAL = 106,   // the same, the target having a local call (status 5)
    IPCALLER_FAIL_NOT_SENT = 108,     // the invite command was not delivered
    IPCALLER_FAIL_TIMEOUT = 109,      // INVITE ran out of time
};

constexpr uint8_t IPCALLER_UNLINK_SOURCE_RT = 10;  // only a source of this group may break a link

// the caller object of task 112
extern CALLER_OBJ IpCaller_Obj;

// builds IpCaller_Obj with its timer timer_ipcaller (40 ticks); 0, or -1
int IpCaller_Obj_Init(void);
// starts vdp_ipcaller_task as task 112 over the queues made at start-up; 0, or -1
int init_vdp_ipcaller_task(void);
// the task's thread: builds IpCaller_Obj, then serves its request queue
void* vdp_ipcaller_task(void* task);
// one message of task 112's request queue: GETSTATE answered, every other call message to the
// machine (in tarvisk to Caller_Run); a message too short for a call message is dropped with a trace
void ipcaller_mesg_data_process(uint8_t* msg, int len);
// 1 while IpCaller_Obj is not WAITING, else 0 (any thread)
int Get_IpCaller_State(void);
// 0 when the invite may go ahead over the target's busy link (status 1, the invite's source
// in group 10, the target's current source an indoor device of group 0, and the unlink of
// every party done), -1 when the target stays busy
int IpCaller_UnlinkTry(const CALLER_STRUCT* msg, const IP_Call_Link_Run_Stru* link);

// the business answer of task 112 to a call message; 0 queued, 1 dropped
int IpCaller_Business_Rps(const CALLER_STRUCT* msg, uint8_t result);
// the GETSTATE answer with IpCaller_Obj's state; 0 queued, 1 dropped
int Get_Caller_State_Rsp(const CALLER_STRUCT* msg);

// the timer's callback: one tick of IpCaller_Obj
void IpCaller_Timer_Callback(void);
// IpCaller_Config_Data_Init: 8 / 1000 / 1000 / 5 s whatever the call type
void IpCaller_Config_Data_Init(CALLER_OBJ* obj);

// ---- tests ----
// stops and joins task 112 if it runs and returns IpCaller_Obj to WAITING; the next task start
// creates its timer again (reset the soft timers first)
void IpCaller_ResetForTest(void);
