// The serial link to the co-processor on /dev/ttyS0: every message travels in one SLIP frame
// with an 8-bit sum, each correct frame is acknowledged, each message is sent at most twice,
// and received messages go straight to the queue of the task their first byte names.
#pragma once

#include <cstdint>

#include "app/slip_frame.h"
#include "os/vdp_task.h"

constexpr int UART_MSG_PAYLOAD_BYTES = 240;
constexpr int VDP_UART_SEND_QUEUE_BYTES = 500;
constexpr int VDP_UART_ACK_WAIT_MS = 1000;  // per attempt; a message is sent at most twice
constexpr uint8_t VDP_UART_ACK_ID = 1;      // target id of the acknowledgement frame

// A message as modules fill it for the link; only the head and len payload bytes travel.
typedef struct UART_MSG_TYPE {
    VDP_MSG_HEAD head;
    int32_t len;  // payload bytes
    uint8_t pbuf[UART_MSG_PAYLOAD_BYTES];
} UART_MSG_TYPE;

// head and payload as the byte string the link sends: its length, or -1 when len is out of
// range or out_size too small
int UartMsg_Pack(const UART_MSG_TYPE& msg, uint8_t* out, int out_size);

// Creates the link's 500-byte send queue; main does it with the task queues, so messages of
// services started before the link collect there. 0, or -1 when it cannot be allocated.
int VdpUart_CreateSendQueue(void);

// Starts the serial task on "/dev/ttyS0" (115200 8N1, raw) and the send thread. 0, or -1 when
// a semaphore, the send queue or a thread could not be made (the device itself may come later:
// it is retried every second).
int Init_vdp_uart(void);

// queues a copy of the message for the co-processor and returns at once; 0 queued, 1 dropped
// (queue full, queue missing, or an empty message). Any thread may call it.
int vdp_uart_send_data(const void* message, int length);

// sends [target_id, source_id, cmd_type >> 8, cmd_type & 0xFF, data...] (4 bytes when data is
// null or length <= 0); 0, or -1 when the buffer cannot be allocated
int API_Send_BusinessRsp_ByUart(int target_id, int source_id, int cmd_type, const void* data, int length);

// What the link has done so far (tests, benchmarks and diagnostics).
struct VdpUartStats {
    uint64_t device_opens;     // the device was opened and set up
    uint64_t frames_queued;    // frames put into the send ring (resends count again)
    uint64_t messages_acked;   // messages whose acknowledgement came
    uint64_t messages_unacked; // messages given up after the second attempt
    uint64_t acks_received;
    uint64_t acks_sent;
    uint64_t bad_sums;         // received frames dropped for their sum
    uint64_t routed;           // messages pushed into a task queue
    uint64_t not_routed;       // good frames acknowledged but not delivered
};
VdpUartStats VdpUart_GetStats(void);

// hands bytes to the receive path as the serial thread does with what it read: framing, sum,
// acknowledgement and routing to the tasks (fuzzing and tests; the line need not be open)
void VdpUart_ReceiveBytes(const uint8_t* bytes, int count);
// with a hook set, every message sent goes to the hook on the sender's thread instead of the
// line: a scripted co-processor for tests and fuzzing; null returns to the line
using VdpUartSendHook = void (*)(const uint8_t* message, int length);
void VdpUart_SetSendHookForTest(VdpUartSendHook hook);
// stops the link's threads, closes the device and forgets its queue and state (tests only)
void VdpUart_ResetForTest(void);
