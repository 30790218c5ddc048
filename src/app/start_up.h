// Start-up steps that station's and tarvisk's main run alike, each in its place of the
// program's start order.
#pragma once

#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"

// Blocks of 128 KiB and more (frames, encoder and decoder buffers) are mapped for themselves
// and go back to the system when freed. The allocator would otherwise raise that bound after
// the first such block is freed and serve the next ones from the arenas of the threads that
// ask, where a burst of streams (each with threads and buffers of its own) leaves them behind.
void StartUp_BoundHeap(void);

// blocks SIGALRM in the calling thread: only the soft-timer thread takes it, and every
// thread started later inherits the mask
void StartUp_BlockAlarm(void);

// the request and reply queues of every task of the program in force and the serial send
// queue, before any receiver can deliver to them; 0, or -1 when one was not created (traced)
int StartUp_CreateQueues(void);

// the parameter server task 101, the debug task 110 and the control task 10, in this order;
// the call-command analyzer is ready with its receivers (null: none) before the control task
// can hand it a command. Tasks that do not start are traced.
void StartUp_ServerTasks(const ZafAnalyze_Receivers* receivers);

// network management task 100, then network status polling (traced when not started)
void StartUp_NetManage(void);
