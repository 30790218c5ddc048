/*
 * Runs command exchanges over one UDP transport, pairing outgoing packets with acknowledgements
 * and answers by packet id. A send takes a slot in the transport's resend table, keyed by id, and
 * sleeps on that slot's semaphore. A request first takes a waiter in the instance's own table,
 * keyed by id and answer command, which the receive thread or the handler completes. The ticker
 * thread expires waiters that get no answer. Init must run before any send, and deinit joins the
 * threads before it closes what they sleep on.
 */
#include "app/zaf_udp_stack/udp_cmd_instance.h"
#include "os/os_q.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/trace.h"

namespace {

void IgnoreMsg(void*, uint8_t*, int) {}

// ages the waiters, only while one is in use: it sleeps on the waiter table's timer and on
// the instance's stop eventfd
void Ticker(udp_cmd_instance_t* ins)
{
    // The descriptors are copied once, so the timer and the eventfd must exist before this thread
    // starts.
    struct pollfd p[2] = {{ins->waitrsp_array.timer_fd, POLLIN, 0}, {ins->stop_fd, POLLIN, 0}};
    while (ins->msg_run_flag.load()) {
        int rc = poll(p, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The flag is read again after the wake: a stop wins even when the timer fired at the same
        // moment.
        if (rc < 0 || !ins->msg_run_flag.load()) break;
        // The null transport selects plain ageing: expired waiters are freed and nothing is
        // resent.
        if (p[0].revents & POLLIN) age_send_array_due(&ins->waitrsp_array, nullptr);
    }
}

int SendGuarded(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len,
                int ack_ms)
{
    if (!ins->udp.tmsg_buf.pQBuf) return -1;  // a receive-only instance sends nothing
    // The slot is keyed by id and UDP_CMD_ACK with one resend. A second send under an id still in
    // flight gets no slot either, so it also goes out unguarded.
    send_sem_handle ack = one_udp_comm_trs_api(&ins->udp, ip, cmd, id, 1, dat, len);
    if (!ack) return 0;  // no resend slot: it went out once, unguarded
    return wait_one_send_sem(ack, ack_ms) == 0 ? 0 : -1;
}

}  // namespace

int init_udp_cmd_instance(udp_cmd_instance_t* ins, const udp_instance_cfg& cfg)
{
    ins->tag = cfg.tag ? cfg.tag : "UDP";
    ins->send_cmd_sn.store(0);
    ins->udp.allow_broadcast = cfg.allow_broadcast;
    ins->udp.share_rcv_queue = cfg.share_rcv_queue;
    // The queues come before the transport, which starts its transmit and processing threads only
    // for queues that have a buffer.
    init_one_udp_comm_rt_buff(&ins->udp, cfg.rmsg_qsize, cfg.process, cfg.tmsg_qsize, nullptr, cfg.owner);
    // answers to this instance's requests are matched on the receive thread
    ins->udp.answer_waiters = cfg.raw || cfg.answers_to_handler ? nullptr : &ins->waitrsp_array;
    // A failed transport does not end the start: the result is kept while the waiter table and
    // ticker are still set up.
    int rc = cfg.raw ? init_one_udp_comm_rt_type_ext(&ins->udp, cfg.pname, cfg.type, cfg.rport, cfg.tport,
                                                     cfg.target_pstr)
                     : init_one_udp_comm_rt_type(&ins->udp, cfg.pname, cfg.type, cfg.rport, cfg.tport,
                                                 cfg.target_pstr);
    // Creates the timer the ticker sleeps on and empties the slots; this call alone sleeps about
    // 200 ms.
    init_one_send_array(&ins->waitrsp_array);
    init_udp_common_queue(&ins->msg_queue, UDP_INSTANCE_MSG_QSIZE, IgnoreMsg, ins);
    if (ins->stop_fd < 0) ins->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set before the thread exists, or the ticker could read 0 and leave at once.
    ins->msg_run_flag.store(1);
    try {
        ins->msg_pid = std::thread(Ticker, ins);
    } catch (const std::system_error& e) {
        ins->msg_run_flag.store(0);
        TRACE_TAG(ins->tag, "Create task thread Failure,%s", e.what());
        return -1;
    }
    return rc;
}

void deinit_udp_cmd_instance(udp_cmd_instance_t* ins)
{
    ins->msg_run_flag.store(0);
    if (ins->stop_fd >= 0) {
        uint64_t one = 1;
        (void)!write(ins->stop_fd, &one, sizeof one);
    }
    // The ticker polls both the eventfd and the table's timer, so it is joined before either is
    // closed.
    if (ins->msg_pid.joinable()) ins->msg_pid.join();
    if (ins->stop_fd >= 0) close(ins->stop_fd);
    ins->stop_fd = -1;
    exit_udp_common_queue(&ins->msg_queue);
    // Joins the receive thread, which looks up answers through answer_waiters; only then may that
    // pointer and the waiter table go.
    deinit_one_udp_comm_rt(&ins->udp);
    ins->udp.answer_waiters = nullptr;
    // Callers still asleep on a waiter are woken here with a failure.
    exit_one_send_array(&ins->waitrsp_array);
}

uint16_t udp_cmd_instance_new_id(udp_cmd_instance_t* ins)
{
    // fetch_add returns the old value, hence the + 1: the first id after init is 1, and a counter
    // of 65535 gives id 0.
    return uint16_t((ins->send_cmd_sn.fetch_add(1) + 1) & 0xFFFF);
}

int udp_cmd_instance_send_data(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, const void* dat, int len,
                               int ack_ms)
{
    return SendGuarded(ins, ip, cmd, udp_cmd_instance_new_id(ins), dat, len, ack_ms);
}

int udp_cmd_instance_send_rsp(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len, int ack_ms)
{
    return SendGuarded(ins, ip, cmd, id, dat, len, ack_ms);
}

int udp_cmd_instance_post_rsp(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len)
{
    if (!ins->udp.tmsg_buf.pQBuf) return -1;
    // Only slots whose stored record starts with this address count towards the peer's half.
    if (count_target_send_array(&ins->udp.resend_array, ip) >= SEND_SEM_ID_SLOTS / 2)
        udp_comm_send_data_pack(&ins->udp, ip, cmd, id, dat, len);
    else
        one_udp_comm_trs_api(&ins->udp, ip, cmd, id, 1, dat, len);
    return 0;
}

int udp_cmd_instance_send_req(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, const void* dat, int len,
                              void* rsp, uint32_t* rsp_len)
{
    if (!ins->udp.tmsg_buf.pQBuf) return -1;
    const uint16_t id = udp_cmd_instance_new_id(ins);
    // Request 0x0101, for example, is answered by 0x0181.
    const uint16_t rsp_cmd = uint16_t(cmd + 0x80);
    // waiter and resend slot are both taken before anything goes out: a refused request must
    // not reach the peer, nor hold a slot another caller needs
    send_sem_handle waiter = join_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd, UDP_WAITRSP_LIFE_MS,
                                                          static_cast<char*>(rsp), rsp_len);
    if (!waiter) {
        TRACE_TAG(ins->tag, "request %04x id %u: no response waiter free", cmd, id);
        return -1;
    }
    send_sem_handle ack = udp_comm_take_resend_slot(&ins->udp, ip, cmd, id, 1, dat, len);
    if (!ack) {
        TRACE_TAG(ins->tag, "request %04x id %u: no resend slot free", cmd, id);
        dele_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd);
        return -1;
    }
    if (ins->before_send) ins->before_send(ins, cmd, id);
    udp_comm_send_data_pack(&ins->udp, ip, cmd, id, dat, len);

    // the caller sleeps until the answer; only when none came within the acknowledgement wait
    // does it look whether the acknowledgement came, and then waits out the response time
    if (wait_one_send_sem(waiter, UDP_SEND_ACK_WAIT_MS) == 0) return 0;
    const int64_t acked_at = send_sem_done_at(ack);
    if (acked_at >= 0) {
        // The response time counts from the acknowledgement, not from now: one that came 30 ms
        // after the start puts the deadline at 5130 ms, however long the first wait took.
        const int64_t left = acked_at + UDP_SEND_RSP_WAIT_MS - os_monotonic_ms();
        if (left > 0 && wait_one_send_sem(waiter, int(left)) == 0) return 0;
    }
    // Once the key is gone no later packet can find this waiter, so the final check without
    // waiting settles the result.
    dele_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd);
    // an answer that came while the wait ended still counts
    return wait_one_send_sem(waiter, -1) == 0 ? 0 : -1;
}

int udp_cmd_instance_exchange(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len, int ack_ms, int rsp_ms)
{
    if (!ins->udp.tmsg_buf.pQBuf) return UDP_EXCHANGE_NO_ACK;
    const uint16_t rsp_cmd = uint16_t(cmd + 0x80);
    const int64_t start = os_monotonic_ms();
    // No buffer is given, so completion only wakes the caller; the data stays with the handler.
    send_sem_handle waiter = join_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd, rsp_ms, nullptr, nullptr);
    if (!waiter) {
        TRACE_TAG(ins->tag, "exchange %04x id %u: no response waiter free", cmd, id);
        return UDP_EXCHANGE_NO_ACK;
    }
    send_sem_handle ack = udp_comm_take_resend_slot(&ins->udp, ip, cmd, id, 1, dat, len);
    if (!ack) {
        TRACE_TAG(ins->tag, "exchange %04x id %u: no resend slot free", cmd, id);
        dele_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd);
        return UDP_EXCHANGE_NO_ACK;
    }
    if (ins->before_send) ins->before_send(ins, cmd, id);
    udp_comm_send_data_pack(&ins->udp, ip, cmd, id, dat, len);
    if (wait_one_send_sem(ack, ack_ms) != 0) {
        // given up: no late copy may reach the peer and be granted with nobody waiting
        trig_one_send_array(&ins->udp.resend_array, id, UDP_CMD_ACK);
        dele_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd);
        return wait_one_send_sem(waiter, -1) == 0 ? UDP_EXCHANGE_ANSWERED : UDP_EXCHANGE_NO_ACK;
    }
    // rsp_ms includes the acknowledgement wait: with rsp_ms 2000 and an acknowledgement after 300
    // ms, 1700 ms are left.
    const int64_t left = start + rsp_ms - os_monotonic_ms();
    if (left > 0 && wait_one_send_sem(waiter, int(left)) == 0) return UDP_EXCHANGE_ANSWERED;
    dele_one_business_recv_array(&ins->waitrsp_array, id, rsp_cmd);
    return wait_one_send_sem(waiter, -1) == 0 ? UDP_EXCHANGE_ANSWERED : UDP_EXCHANGE_NO_ANSWER;
}

int udp_cmd_instance_offer_rsp(udp_cmd_instance_t* ins, uint16_t id, uint16_t cmd, const void* dat, int len)
{
    // The result is a slot index, so 0 is a match too. The match frees the slot, and a repeated
    // copy of the same answer then returns 0.
    return trig_one_business_recv_array(&ins->waitrsp_array, id, cmd, dat, len) >= 0 ? 1 : 0;
}
