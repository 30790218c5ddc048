#include "app/vdp_uart.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/serial_task.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "os/os_q.h"

namespace {

constexpr uint8_t kAckFrame[] = {SLIP_END, VDP_UART_ACK_ID, 0x01, 0x02, SLIP_END};

struct VdpUartRun {
    std::mutex init_lock;
    Serial_Task_Info serial;  // ttyS0
    Loop_vdp_common_buffer send_queue;
    std::atomic<bool> send_queue_made{false};
    pthread_t send_thread;
    std::atomic<int> send_run{0};
    bool send_started = false;
    sem_t ttyS0_wait_ack_sem;
    bool ack_sem_made = false;
    Slip_Frame_Info slip;  // rx side: serial thread; tx side: send thread
    bool running = false;
    std::atomic<VdpUartSendHook> send_hook{nullptr};

    std::atomic<uint64_t> frames_queued{0}, messages_acked{0}, messages_unacked{0}, acks_received{0},
        acks_sent{0}, bad_sums{0}, routed{0}, not_routed{0};
    TraceBurst bad_sum_trace;  // a noisy line gives one bad sum after another
};
VdpUartRun vdp_uart_run;

void ResetAckSem()
{
    while (sem_trywait(&vdp_uart_run.ttyS0_wait_ack_sem) == 0) {
    }
}

// The requests the co-processor sends each task. Other request types are posted only by tasks
// of the unit (local writes, factory values, saves, timer messages, reports of helpers); from
// the serial line they would let one frame act as a trusted task. A task without a row takes
// nothing but replies from the co-processor; replies always pass (their waiters accept only
// what they asked for).
struct CoprocessorRequests {
    int task;
    int programs;  // bits of ProgramKind the row holds for
    uint8_t types[20];
    int count;
};
constexpr int kStation = 1 << int(ProgramKind::Station);
constexpr int kTarvisk = 1 << int(ProgramKind::Tarvisk);
constexpr CoprocessorRequests kCoprocessorRequests[] = {
    // control task: system messages of the co-processor, the results of list linking checks
    // (104) among them (video-service messages come from tasks; datagrams from the port-25000
    // instance by source 13)
    {.task = MSG_ID_SURVEY, .programs = kStation,
     .types = {60, 100, 101, 103, 104, 109, 114, 115, 116, 117, 118, 119, 120, 121, 123, 125},
     .count = 16},
    // tarvisk's control task acts on none of 60 and 117 to 125
    {.task = MSG_ID_SURVEY, .programs = kTarvisk, .types = {100, 101, 103, 104, 109, 114, 115, 116}, .count = 8},
    // menu task: input and notice messages (menu commands come from tasks)
    {.task = MSG_ID_VIDEO_MENU, .programs = kStation, .types = {1, 2, 3}, .count = 3},
    // network management: node id, quality, gateway list, online and address checks (the
    // peers' questions 111, 113, 114 arrive by LAN through the control task)
    {.task = MSG_ID_NET_MANAGE, .programs = kStation | kTarvisk, .types = {0, 1, 101, 102, 103, 104}, .count = 6},
    // parameter server: table queries, property reads and writes of the co-processor
    {.task = MSG_ID_IO_SERVER, .programs = kStation | kTarvisk, .types = {15, 16, 18}, .count = 3},
    // debug task: debug commands (log items and SD copies come from tasks)
    {.task = MSG_ID_DEBUG_SBU, .programs = kStation | kTarvisk, .types = {1}, .count = 1},
    // call tasks: call-server messages; TIMEOUT comes only from each task's own timer
    {.task = MSG_ID_IP_CALLER, .programs = kStation | kTarvisk, .types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13},
     .count = 12},
    {.task = MSG_ID_IP_BECALLED, .programs = kStation | kTarvisk, .types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13},
     .count = 12},
    {.task = MSG_ID_DIVERT_CALLER, .programs = kStation, .types = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13},
     .count = 12},
    // memo task: memo requests (the playback tick comes only from the player)
    {.task = MSG_ID_MEMO, .programs = kStation, .types = {1, 2, 3, 4, 5, 6, 7}, .count = 7},
    // monitor task: the requests of the co-processor's monitor object; the IP-camera time-out,
    // online check and state report (16 to 18) come from its own timers
    {.task = MSG_ID_MONITOR, .programs = kStation, .types = {0, 2, 3, 5, 8, 9, 10, 12, 13, 14, 15}, .count = 11},
    {.task = MSG_ID_MONITOR, .programs = kTarvisk, .types = {0, 2, 3, 5, 8, 9, 10}, .count = 7},
    // sundry task: ring commands
    {.task = MSG_ID_SUNDRY, .programs = kTarvisk, .types = {3}, .count = 1},
    // Nothing for the address task 21 (its messages come from network management, the address
    // helper's socket and its own timer), the resource update task 120 (posted by the transfer
    // server) or the media-transfer task 123 (posted by the divert caller and its own thread).
};

bool CoprocessorMaySend(const uint8_t* msg)
{
    if (msg[2] & VDP_REPLY_BIT) return true;
    // the control task tells forwarded datagrams by their source id
    if (msg[0] == MSG_ID_SURVEY && msg[1] == MSG_ID_UDP_STACK) return false;
    const int program = 1 << int(Variant().kind);
    for (const CoprocessorRequests& row : kCoprocessorRequests) {
        if (row.task != msg[0] || !(row.programs & program)) continue;
        for (int i = 0; i < row.count; i++)
            if (row.types[i] == msg[2]) return true;
        return false;
    }
    return false;
}

// hands a received message (with its trailing sum byte) to its task's queue
void api_uart_recv_callback(const uint8_t* frame, int len)
{
    int msg_len = len - 1;
    if (msg_len < VDP_MSG_HEAD_LEN) {
        TRACE_E("uart: %d-byte message is shorter than its head, not routed", msg_len);
        vdp_uart_run.not_routed++;
        return;
    }
    vdp_task_t* task = GetTaskAccordingMsgID(frame[0]);
    if (!task) {
        TRACE_E("uart: no task %d, message of type %d dropped", frame[0], frame[2]);
        vdp_uart_run.not_routed++;
        return;
    }
    if (!CoprocessorMaySend(frame)) {
        TRACE_E("uart: task %d takes no message of type %d (source %d) from the co-processor, dropped", frame[0],
                frame[2], frame[1]);
        vdp_uart_run.not_routed++;
        return;
    }
    p_Loop_vdp_common_buffer q = (frame[2] & VDP_REPLY_BIT) ? task->p_syc_buf : task->p_msg_buf;
    if (push_vdp_common_queue(q, frame, len) != 0) {
        TRACE_E("uart: queue of task %d full, message of type %d dropped", frame[0], frame[2]);
        vdp_uart_run.not_routed++;
        return;
    }
    // traced once queued, so "ok" means the task can take it
    TRACE_V("msg_t_id=%d ok,msg_s_id=%d,msg_type=%d,msg_len=%d\n", frame[0], frame[1], frame[2], len);
    vdp_uart_run.routed++;
}

// checks one decoded frame; acknowledges and routes a good message, counts an acknowledgement
void vdp_uart_recv_data(const uint8_t* frame, int len, void*)
{
    uint8_t sum = 0;
    int msg_len = UartFrameCheck(frame, len, &sum);
    if (msg_len == UART_FRAME_EMPTY) return;
    if (msg_len == UART_FRAME_BAD_SUM) {
        TRACE_TAG_BURST(&vdp_uart_run.bad_sum_trace, "E", "----checksum err = %d, ok = %d-----", sum, frame[len - 1]);
        vdp_uart_run.bad_sums++;
        return;
    }
    if (msg_len >= 1 && frame[0] == VDP_UART_ACK_ID) {
        vdp_uart_run.acks_received++;
        sem_post(&vdp_uart_run.ttyS0_wait_ack_sem);
        return;
    }
    // acknowledged before routing, and at once: it does not wait behind queued frames
    if (write_serial_data_direct(&vdp_uart_run.serial, kAckFrame, int(sizeof kAckFrame)) == 0)
        vdp_uart_run.acks_sent++;
    api_uart_recv_callback(frame, len);
}

// receive callback on the serial thread
void ttyS0_rcv_handle(const uint8_t* bytes, int count)
{
    slip_push_fifo(&vdp_uart_run.slip, bytes, count);
    SlipRecFrameProcess(&vdp_uart_run.slip, vdp_uart_recv_data, nullptr);
}

// frames a message with its sum into the send ring; false when it cannot be framed
bool FrameIntoRing(const uint8_t* msg, int len)
{
    Slip_Frame_Info& s = vdp_uart_run.slip;
    if (len + 1 > SLIP_FRAME_BYTES) {
        TRACE_E("uart: %d-byte message is too long for a frame, not sent", len);
        return false;
    }
    memcpy(s.tx_in_buf, msg, size_t(len));
    s.tx_in_buf[len] = UartCheckSum(msg, len);
    s.tx_in_cnt = len + 1;
    if (SlipTrsFrameProcess(&s) == 0) {
        TRACE_E("uart: %d-byte message does not fit a frame once escaped, not sent", len);
        return false;
    }
    if (push_serial_data(&vdp_uart_run.serial, s.tx_out_buf, s.tx_out_cnt) != 0) {
        TRACE_E("uart: send ring full, frame of type %d dropped", len > 2 ? msg[2] : -1);
        return true;  // the wait for the acknowledgement runs all the same
    }
    vdp_uart_run.frames_queued++;
    return true;
}

// stop and wait: one attempt, and one more when no acknowledgement came within 1000 ms
void vdp_uart_sending_data_process(uint8_t* msg, int len)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        ResetAckSem();
        if (!FrameIntoRing(msg, len)) return;
        if (sem_wait_ex2(&vdp_uart_run.ttyS0_wait_ack_sem, VDP_UART_ACK_WAIT_MS) == 0) {
            vdp_uart_run.messages_acked++;
            return;
        }
        if (!vdp_uart_run.send_run.load()) return;
    }
    vdp_uart_run.messages_unacked++;
}

// Waits for messages without a time-out; a stop clears the run flag and queues one message
// that only wakes the loop.
void* vdp_uart_sending_queue_task(void*)
{
    Loop_vdp_common_buffer* q = &vdp_uart_run.send_queue;
    while (vdp_uart_run.send_run.load()) {
        uint8_t* msg = nullptr;
        int len = pop_vdp_common_queue(q, &msg, 0);
        if (!vdp_uart_run.send_run.load()) break;
        if (len <= 0) continue;
        if (q->process) q->process(msg, len);
        purge_vdp_common_queue(q);
    }
    return nullptr;
}

}  // namespace

void VdpUart_SetSendHookForTest(VdpUartSendHook hook) { vdp_uart_run.send_hook.store(hook); }

void VdpUart_ReceiveBytes(const uint8_t* bytes, int count)
{
    {
        std::lock_guard<std::mutex> g(vdp_uart_run.init_lock);
        if (!vdp_uart_run.slip.ready && slip_frame_process_init(&vdp_uart_run.slip) != 0) return;
    }
    ttyS0_rcv_handle(bytes, count);
}

int UartMsg_Pack(const UART_MSG_TYPE& msg, uint8_t* out, int out_size)
{
    if (!out || msg.len < 0 || msg.len > UART_MSG_PAYLOAD_BYTES) return -1;
    int total = VDP_MSG_HEAD_LEN + msg.len;
    if (out_size < total) return -1;
    VdpMsgHead_Pack(msg.head, out);
    memcpy(out + VDP_MSG_HEAD_LEN, msg.pbuf, size_t(msg.len));
    return total;
}

int VdpUart_CreateSendQueue(void)
{
    std::lock_guard<std::mutex> g(vdp_uart_run.init_lock);
    if (vdp_uart_run.send_queue_made.load()) return 0;
    if (init_vdp_common_queue(&vdp_uart_run.send_queue, VDP_UART_SEND_QUEUE_BYTES, vdp_uart_sending_data_process,
                              nullptr) != 0)
        return -1;
    vdp_uart_run.send_queue_made.store(true);
    return 0;
}

int Init_vdp_uart(void)
{
    if (VdpUart_CreateSendQueue() != 0) {
        TRACE_E("initial init_vdp_common_queue failed!");
        return -1;
    }
    std::lock_guard<std::mutex> g(vdp_uart_run.init_lock);
    VdpUartRun& r = vdp_uart_run;
    if (r.running) return 0;
    // everything the threads touch exists before they start
    if (!r.ack_sem_made) {
        if (sem_init(&r.ttyS0_wait_ack_sem, 0, 0) != 0) {
            TRACE_E("initial semaphore failed!");
            return -1;
        }
        r.ack_sem_made = true;
    }
    if (!r.slip.ready && slip_frame_process_init(&r.slip) != 0) {
        TRACE_E("initial semaphore failed!");
        return -1;
    }
    if (start_serial_task(&r.serial, "/dev/ttyS0", 115200, 8, 'N', 1, ttyS0_rcv_handle) != 0) {
        TRACE_E("start_serial_task failure!");
        return -1;
    }
    r.send_run.store(1);
    int rc = pthread_create(&r.send_thread, nullptr, vdp_uart_sending_queue_task, nullptr);
    if (rc != 0) {
        r.send_run.store(0);
        TRACE_E("initial init_vdp_common_queue failed!");
        return -1;
    }
    r.send_started = true;
    r.running = true;
    return 0;
}

int vdp_uart_send_data(const void* message, int length)
{
    if (VdpUartSendHook hook = vdp_uart_run.send_hook.load()) {
        if (message && length > 0) hook(static_cast<const uint8_t*>(message), length);
        return 0;
    }
    if (!vdp_uart_run.send_queue_made.load() || !message || length <= 0) return 1;
    return push_vdp_common_queue(&vdp_uart_run.send_queue, message, length) == 0 ? 0 : 1;
}

int API_Send_BusinessRsp_ByUart(int target_id, int source_id, int cmd_type, const void* data, int length)
{
    if (!data || length < 0) length = 0;
    uint8_t* buf = static_cast<uint8_t*>(malloc(size_t(VDP_MSG_HEAD_LEN + length)));
    if (!buf) return -1;
    buf[0] = uint8_t(target_id);
    buf[1] = uint8_t(source_id);
    buf[2] = uint8_t(cmd_type >> 8);
    buf[3] = uint8_t(cmd_type);
    if (length > 0) memcpy(buf + VDP_MSG_HEAD_LEN, data, size_t(length));
    vdp_uart_send_data(buf, VDP_MSG_HEAD_LEN + length);
    free(buf);
    return 0;
}

VdpUartStats VdpUart_GetStats(void)
{
    const VdpUartRun& r = vdp_uart_run;
    VdpUartStats s;
    s.device_opens = uint64_t(r.serial.opens.load());
    s.frames_queued = r.frames_queued.load();
    s.messages_acked = r.messages_acked.load();
    s.messages_unacked = r.messages_unacked.load();
    s.acks_received = r.acks_received.load();
    s.acks_sent = r.acks_sent.load();
    s.bad_sums = r.bad_sums.load();
    s.routed = r.routed.load();
    s.not_routed = r.not_routed.load();
    return s;
}

void VdpUart_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(vdp_uart_run.init_lock);
    VdpUartRun& r = vdp_uart_run;
    if (r.send_started) {
        r.send_run.store(0);
        if (r.ack_sem_made) sem_post(&r.ttyS0_wait_ack_sem);
        // a full queue needs no wake-up: its thread is busy and sees the flag next
        const uint8_t wake = 0;
        push_vdp_common_queue(&r.send_queue, &wake, 1);
        pthread_join(r.send_thread, nullptr);
        r.send_started = false;
    }
    stop_serial_task(&r.serial);
    r.serial.opens.store(0);
    if (r.send_queue_made.load()) {
        OS_Q_Delete(&r.send_queue.embosQ);
        free(r.send_queue.pQBuf);
        memset(static_cast<void*>(&r.send_queue), 0, sizeof r.send_queue);
        r.send_queue_made.store(false);
    }
    if (r.ack_sem_made) {
        sem_destroy(&r.ttyS0_wait_ack_sem);
        r.ack_sem_made = false;
    }
    slip_frame_process_destroy(&r.slip);
    r.running = false;
    for (auto* c : {&r.frames_queued, &r.messages_acked, &r.messages_unacked, &r.acks_received, &r.acks_sent,
                    &r.bad_sums, &r.routed, &r.not_routed})
        c->store(0);
    TraceBurst_Reset(&r.bad_sum_trace);
}
