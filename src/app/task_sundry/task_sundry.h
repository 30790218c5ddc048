// tarvisk's sundry task (id 2): it hosts the ring control. Ring commands (type 3) come from
// the co-processor over the serial link, from the control task, or from the ring's entry points.
#pragma once

#include <cstdint>

#include "app/task_table.h"

constexpr uint8_t SUNDRY_MSG_RING = 3;
// wakes the task for an expiry of a ring timer (what it runs is kept by the ring control)
constexpr uint8_t SUNDRY_MSG_RING_STEP = 0x70;

// starts task 2 over its queues, then the ring control (priority is not used); 0, or -1 when
// the task's queues do not exist or its thread cannot start
int zaf_TaskInit_sundry(int priority);
// the task's thread: the common task loop
void* vdp_sundry_task(void* task);
// one request on the task's thread: type 3 to the ring control, every other type ignored
void vdp_sundry_mesg_data_process(uint8_t* msg, int len);

// stops the task's thread and forgets the ring control (tests, after OS_TimerResetForTest)
void SundryTask_ResetForTest(void);
