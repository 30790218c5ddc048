/*
 * Carries messages between task queues and picks a requester's answer out of its reply queue.
 * Requests and replies travel in separate queues of a task, so a wait here reads only the reply
 * side. Both waits rest on one helper that pops a single message, tests it, copies it out and
 * releases it.
 */
#include "app/task_reply.h"

#include <ctime>
#include <cstring>

#include "app/task_table.h"
#include "os/os_q.h"

namespace {

// 1 taken, 0 refused (released), -1 nothing in time
int TakeOne(p_Loop_vdp_common_buffer q, uint8_t request_type, BusinessReplyMatch match, const void* ctx,
            void* buffer, int buffer_size, int* length, int ms)
{
    uint8_t* msg = nullptr;
    int len = pop_vdp_common_queue(q, &msg, ms);
    if (len <= 0) return -1;
    // The length test comes first so that msg[2] exists; match therefore sees only replies of the
    // right type that fit the buffer. Request type 103 (0x67) accepts 231 (0xE7).
    bool ok = len >= 3 && msg[2] == uint8_t(request_type | VDP_REPLY_BIT) && len <= buffer_size &&
              (!match || match(msg, len, ctx));
    if (ok) {
        memcpy(buffer, msg, size_t(len));
        if (length) *length = len;
    }
    // Released after the copy, and on refusal too, so that the next pop gets a new message.
    purge_vdp_common_queue(q);
    return ok ? 1 : 0;
}

}  // namespace

int WaitForBusinessACK(p_Loop_vdp_common_buffer reply_queue, uint8_t request_type, void* buffer, int buffer_size,
                       int* length, int ms)
{
    if (!reply_queue || !reply_queue->pQBuf || !buffer) return 0;
    if (ms <= 0) ms = 1;  // a wait without limit is never meant here
    // A refused message ends this wait at once, just like a timeout, even with time left.
    return TakeOne(reply_queue, request_type, nullptr, nullptr, buffer, buffer_size, length, ms) == 1 ? 1 : 0;
}

int WaitForBusinessACK_Match(p_Loop_vdp_common_buffer reply_queue, uint8_t request_type, BusinessReplyMatch match,
                             const void* ctx, void* buffer, int buffer_size, int* length, int ms)
{
    if (!reply_queue || !reply_queue->pQBuf || !buffer) return 0;
    // One deadline covers all attempts: with ms 5000 and a stale reply after 1200, the next pop
    // waits at most 3800.
    const int64_t deadline = os_monotonic_ms() + (ms > 0 ? ms : 1);
    for (;;) {
        int64_t left = deadline - os_monotonic_ms();
        // Also keeps a zero wait, which would have no limit, from reaching the pop.
        if (left <= 0) return 0;
        int r = TakeOne(reply_queue, request_type, match, ctx, buffer, buffer_size, length, int(left));
        if (r == 1) return 1;
        if (r < 0) return 0;
    }
}

int DrainBusinessReplies(p_Loop_vdp_common_buffer reply_queue)
{
    if (!reply_queue || !reply_queue->pQBuf) return 0;
    int dropped = 0;
    uint8_t* msg = nullptr;
    // an empty ring is known without the 1 ms wait, which every requester would pay
    while (reply_queue->embosQ.MsgCnt > 0 && pop_vdp_common_queue(reply_queue, &msg, 1) > 0) {
        purge_vdp_common_queue(reply_queue);
        dropped++;
    }
    return dropped;
}

int API_PostTaskRequest(int task_id, const void* msg, int length)
{
    vdp_task_t* t = GetTaskAccordingMsgID(task_id);
    if (!t) return -1;
    return push_vdp_common_queue(t->p_msg_buf, msg, length);
}

int API_PostTaskReply(int task_id, const void* msg, int length)
{
    // Only a failed lookup gives -1 here; a full queue's result passes through from the push.
    vdp_task_t* t = GetTaskAccordingMsgID(task_id);
    if (!t) return -1;
    return push_vdp_common_queue(t->p_syc_buf, msg, length);
}

int API_add_message_to_suvey_queue(const void* msg, int length)
{
    return push_vdp_common_queue(task_control.p_msg_buf, msg, length);
}

int API_one_message_to_suvey_queue(uint8_t type, uint8_t sub_type)
{
    // The type sits at index 2, where TakeOne also reads it.
    const uint8_t msg[4] = {MSG_ID_SURVEY, MSG_ID_SURVEY, type, sub_type};
    return API_add_message_to_suvey_queue(msg, 4);
}
