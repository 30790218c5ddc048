// Posting between tasks and waiting for the answer to one's own request.
#pragma once

#include <cstdint>

#include "os/vdp_task.h"

// 1 when the first message within ms has type request_type | 0x80 and fits the buffer: it is
// copied, *length set, released. 0 when nothing came in time, or the first message was of
// another type or longer than buffer_size (that message is released: a stale reply).
int WaitForBusinessACK(p_Loop_vdp_common_buffer reply_queue, uint8_t request_type, void* buffer, int buffer_size,
                       int* length, int ms);

// decides whether a reply of the right type answers this request (same property, section...)
typedef bool (*BusinessReplyMatch)(const uint8_t* reply, int len, const void* ctx);

// like WaitForBusinessACK, but a reply of the wrong type or refused by match is dropped
// as stale and the wait goes on until ms have passed
int WaitForBusinessACK_Match(p_Loop_vdp_common_buffer reply_queue, uint8_t request_type, BusinessReplyMatch match,
                             const void* ctx, void* buffer, int buffer_size, int* length, int ms);

// drops every reply already waiting (1 ms waits); the number dropped
int DrainBusinessReplies(p_Loop_vdp_common_buffer reply_queue);

// posts a message to a task's request queue: 0 stored, 1 full, -1 no such task
int API_PostTaskRequest(int task_id, const void* msg, int length);
// posts an answer into a task's reply queue: 0 stored, 1 full, -1 no such task
int API_PostTaskReply(int task_id, const void* msg, int length);

// posts a complete message to the control task: 0 stored, 1 full
int API_add_message_to_suvey_queue(const void* msg, int length);
// posts {10, 10, type, sub_type} to the control task: 0 stored, 1 full
int API_one_message_to_suvey_queue(uint8_t type, uint8_t sub_type);
