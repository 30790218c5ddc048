// Task queues, task records and the task thread loop.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "os/os_q.h"

// Four bytes at the start of every task message, serial frame and several datagrams.
struct VDP_MSG_HEAD {
    uint8_t msg_target_id;
    uint8_t msg_source_id;
    uint8_t msg_type;  // bit 7 set: reply to type & 0x7F
    uint8_t msg_sub_type;
};
constexpr int VDP_MSG_HEAD_LEN = 4;
constexpr uint8_t VDP_REPLY_BIT = 0x80;

// 0 unpacked, -1 when fewer than 4 bytes
int VdpMsgHead_Unpack(const uint8_t* b, int len, VDP_MSG_HEAD* h);
void VdpMsgHead_Pack(const VDP_MSG_HEAD& h, uint8_t* b);

// handler of a request queue: (message, length) on the owning task's thread
typedef void (*msg_process)(uint8_t* msg_data, int len);

typedef struct Loop_vdp_common_buffer_tag {
    OS_Q embosQ;
    int QSize;           // bytes requested for the ring
    uint8_t* pQBuf;      // the ring's buffer; null while the queue is not created
    msg_process process; // null for reply queues
    void* powner;
} Loop_vdp_common_buffer, *p_Loop_vdp_common_buffer;

typedef void* (*vdp_task_body)(void* task);

typedef struct vdp_task_tag {
    int task_id;
    char* task_name;
    p_Loop_vdp_common_buffer p_msg_buf;  // requests, served through its handler
    p_Loop_vdp_common_buffer p_syc_buf;  // replies to this task's own requests
    std::atomic<int> task_run_flag;
    std::atomic<pthread_t> task_pid;     // the task's thread, 0 until it runs
    vdp_task_body body;                  // what the thread runs after recording its handle
} vdp_task_t;

// 0 created, -1 when the ring cannot be allocated ("malloc err!")
int init_vdp_common_queue(p_Loop_vdp_common_buffer q, int size, msg_process handler, void* owner);
// 0 stored, 1 refused (full, empty message, or a queue never created)
int push_vdp_common_queue(p_Loop_vdp_common_buffer q, const void* data, int length);
// length of the oldest message (in place at *pdata); ms 0 waits without limit, else 0 on time-out
int pop_vdp_common_queue(p_Loop_vdp_common_buffer q, uint8_t** pdata, int ms);
// releases the message last popped; 0
int purge_vdp_common_queue(p_Loop_vdp_common_buffer q);

// fills the record and, with a body, starts its thread; 0, or -1 when the thread cannot start
int init_vdp_common_task(vdp_task_t* task, int id, vdp_task_body body, p_Loop_vdp_common_buffer req,
                         p_Loop_vdp_common_buffer rsp);
// the standard loop: serve the request queue through its handler while the run flag is set
void vdp_task_serve(vdp_task_t* task);
// Ends a task's thread (tests: the unit never stops a task): clears its run flag, wakes its
// loop with one message (wake, len) that its handler ignores, and joins it.
void vdp_task_stop(vdp_task_t* task, const void* wake, int len);
