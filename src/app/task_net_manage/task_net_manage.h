// Task 100, network management: its start work brings up the unit's identity and version
// record; it answers the co-processor's and peers' network questions.
#pragma once

#include <cstdint>

// the co-processor's network object
constexpr uint8_t OBJ_ID_NET_MANAGE = 100;
constexpr uint8_t NET_MANAGE_REQ_START = 80;   // sent once at start
constexpr uint8_t NET_MANAGE_REQ_REBOOT = 81;  // the co-processor restarts the unit
constexpr int NET_MANAGE_ANSWER_WAIT_MS = 5000;

// starts task 100 over the queues main created; 0, or -1 when its thread cannot start
int zaf_TaskInit_net_manang(void);
// the task's thread: start work, then its queue
void* vdp_net_manange_task(void* task);
// handler of task 100's request queue
void vdp_net_manange_mesg_data_process(uint8_t* msg, int len);

// 1 when the co-processor answered request type, otherwise <= 0 (0 also from a thread that is no task)
int NetManageRequestFromN329ToStm32(int type);

// ends task 100's thread, so a test can start it afresh (tests only; the unit never stops it)
void NetManage_ResetForTest(void);
