/*
 * Gives a task its message queue and the thread that serves it. Senders push byte messages into
 * the queue's ring; the task's loop takes the oldest, passes it to the queue's handler in place
 * and then purges it. A queue has to be set up before its task serves it.
 */
#include "os/vdp_task.h"

#include <cstdlib>
#include <cstring>

#include "app/trace.h"

int VdpMsgHead_Unpack(const uint8_t* b, int len, VDP_MSG_HEAD* h)
{
    if (!b || len < VDP_MSG_HEAD_LEN) return -1;
    h->msg_target_id = b[0];
    h->msg_source_id = b[1];
    h->msg_type = b[2];
    h->msg_sub_type = b[3];
    return 0;
}

void VdpMsgHead_Pack(const VDP_MSG_HEAD& h, uint8_t* b)
{
    b[0] = h.msg_target_id;
    b[1] = h.msg_source_id;
    b[2] = h.msg_type;
    b[3] = h.msg_sub_type;
}

int init_vdp_common_queue(p_Loop_vdp_common_buffer q, int size, msg_process handler, void* owner)
{
    q->QSize = size;
    q->process = handler;
    q->powner = owner;
    q->pQBuf = size > 0 ? static_cast<uint8_t*>(malloc(size_t(size))) : nullptr;
    if (!q->pQBuf) {
        TRACE_PRINT("malloc err!\n");
        return -1;
    }
    OS_Q_Create(&q->embosQ, q->pQBuf, uint32_t(size));
    return 0;
}

int push_vdp_common_queue(p_Loop_vdp_common_buffer q, const void* data, int length)
{
    if (!q || !q->pQBuf || !data || length < 1) return 1;
    return OS_Q_Put(&q->embosQ, data, uint32_t(length));
}

int pop_vdp_common_queue(p_Loop_vdp_common_buffer q, uint8_t** pdata, int ms)
{
    void* p = nullptr;
    // Only exactly 0 waits without limit; a negative ms becomes a deadline of now, which takes
    // just what is already there. When nothing came, p is still null and the length is 0.
    int len = ms == 0 ? OS_Q_GetPtr(&q->embosQ, &p) : OS_Q_GetPtrTimed(&q->embosQ, &p, ms);
    *pdata = static_cast<uint8_t*>(p);
    return len;
}

int purge_vdp_common_queue(p_Loop_vdp_common_buffer q)
{
    OS_Q_Purge(&q->embosQ);
    return 0;
}

namespace {

// every task thread records its own handle before it serves anything
void* TaskTrampoline(void* arg)
{
    auto* task = static_cast<vdp_task_t*>(arg);
    task->task_pid.store(pthread_self());
    return task->body(task);
}

}  // namespace

int init_vdp_common_task(vdp_task_t* task, int id, vdp_task_body body, p_Loop_vdp_common_buffer req,
                         p_Loop_vdp_common_buffer rsp)
{
    // receivers already read the record (start-up made its queues first): a field that
    // stays the same is not written again
    if (task->task_id != id) task->task_id = id;
    if (task->p_msg_buf != req) task->p_msg_buf = req;
    if (task->p_syc_buf != rsp) task->p_syc_buf = rsp;
    // Set before the thread exists, since a loop that found 0 here would end at once.
    task->task_run_flag.store(1);
    task->task_pid.store(0);
    task->body = body;
    // Without a body only the record is filled in; task_pid stays 0, so vdp_task_stop returns at
    // once.
    if (!body) return 0;
    pthread_t th;
    int rc = pthread_create(&th, nullptr, TaskTrampoline, task);
    if (rc != 0) {
        TRACE_E("Create task thread Failure,%s", strerror(rc));
        return -1;
    }
    task->task_pid.store(th);
    return 0;
}

void vdp_task_serve(vdp_task_t* task)
{
    while (task->task_run_flag.load()) {
        uint8_t* msg = nullptr;
        int len = pop_vdp_common_queue(task->p_msg_buf, &msg, 0);
        if (len < 1) continue;
        // msg points into the ring itself, so the handler must be done with it before the purge
        // zeroes that room.
        if (task->p_msg_buf->process) task->p_msg_buf->process(msg, len);
        purge_vdp_common_queue(task->p_msg_buf);
    }
}

void vdp_task_stop(vdp_task_t* task, const void* wake, int len)
{
    pthread_t th = task->task_pid.load();
    if (th == 0 || !task->p_msg_buf) return;
    // the loop looks at its flag after each message it serves
    task->task_run_flag.store(0);
    // The loop waits without limit, so it notices the cleared flag only after a message; wake must
    // be non-null and len at least 1. Messages still queued when the loop ends stay unserved.
    push_vdp_common_queue(task->p_msg_buf, wake, len);
    pthread_join(th, nullptr);
    task->task_pid.store(0);
}
