// Task ids, the task records with their queues, and the maps between ids, records and threads.
#pragma once

#include <pthread.h>

#include "os/vdp_task.h"

enum TaskId : int {
    MSG_ID_SUNDRY = 2,        // tarvisk's sundry task; in station the sender id of key and notice messages
    MSG_ID_SURVEY = 10,       // control task
    MSG_ID_VIDEO_MENU = 11,
    MSG_ID_UDP_STACK = 13,    // source of the datagrams the port-25000 instance hands over
    MSG_ID_DHCP = 21,
    MSG_ID_NET_MANAGE = 100,
    MSG_ID_IO_SERVER = 101,
    MSG_ID_DEBUG_SBU = 110,
    MSG_ID_IP_CALLER = 112,
    MSG_ID_IP_BECALLED = 113,
    MSG_ID_MONITOR = 119,
    MSG_ID_RS_UPDATE = 120,
    MSG_ID_MEMO = 121,
    MSG_ID_DIVERT_CALLER = 122,
    MSG_ID_MEDIA_TRANS = 123,
};

// Task records; each module that owns a task starts its thread over these queues.
extern vdp_task_t task_control;
extern vdp_task_t task_VideoMenu;
extern vdp_task_t task_DHCP;
extern vdp_task_t task_net_manange;
extern vdp_task_t task_io_server;
extern vdp_task_t task_debug_sbu;
extern vdp_task_t task_ipcaller;
extern vdp_task_t task_becalled;
extern vdp_task_t task_monitor;
extern vdp_task_t task_rsupdate;
extern vdp_task_t task_memo;
extern vdp_task_t task_divertcaller;
extern vdp_task_t task_ZafMediaTrans;
extern vdp_task_t task_sundry;  // tarvisk
extern vdp_task_t task_caller;  // tarvisk's single-instance caller, id 112

// Creates the request and reply queues of every task of the program in force, so that no
// receiver can deliver to a task whose queue does not exist yet. 0, or -1 when a ring
// could not be allocated. Called once by main (tests: after TaskTable_ResetForTest).
int TaskTable_CreateQueues(void);

// Starts a task's thread over its queues: sets the request handler, fills the record and
// starts body with the record as argument. 0, or -1 when the thread cannot start.
int TaskTable_StartTask(vdp_task_t* task, vdp_task_body body, msg_process handler);

// the task record of an id, or null for an id no task of this program has
vdp_task_t* GetTaskAccordingMsgID(int id);
// the task id of a thread, 0 for a thread that is no task
int GetMsgIDAccordingPid(pthread_t thread);
// the calling thread's task record, or null
vdp_task_t* GetCurrentTask(void);
// the calling thread's task id, or 0
int GetCurrentTaskId(void);

// deletes and forgets every queue and thread handle (tests only)
void TaskTable_ResetForTest(void);
