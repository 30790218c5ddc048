// A command instance: a transport with its own ports, options and packet handler, a packet-id
// counter, a table of response waiters and a ticker that ages them while one is in use, and the
// three send operations (data, response, request). The port-25000, port-25008, device-search and video
// subscription instances are records of this kind; several run in one process.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "app/zaf_udp_stack/udp_comm_rt.h"

// The acknowledgement wait of every send outlasts the one resend: it ends a margin after the
// resend's own acknowledgement window (the resend slot's second period), so an acknowledgement
// of the resent copy is always seen.
constexpr int UDP_ACK_WAIT_MARGIN_MS = 200;
constexpr int UDP_SEND_ACK_WAIT_MS = 2 * UDP_RESEND_PERIOD_MS + UDP_ACK_WAIT_MARGIN_MS;
constexpr int UDP_SEND_RSP_WAIT_MS = 5100;   // response wait of a request, after its acknowledgement
// a response waiter lives as long as its caller may wait, and a little more
constexpr int UDP_WAITRSP_LIFE_MS = UDP_SEND_ACK_WAIT_MS + UDP_SEND_RSP_WAIT_MS + UDP_ACK_WAIT_MARGIN_MS;
constexpr int UDP_INSTANCE_MSG_QSIZE = 100;  // the ticker's own queue

// what makes one instance: name, trace tag, transport kind and ports, queues and handler
struct udp_instance_cfg {
    const char* pname;        // instance name ("k4_ipc")
    const char* tag;          // trace tag of the instance ("K4-IPC")
    int type;                 // UDP_COMM_UNICAST, _MULTICAST or _BROADCAST
    unsigned short rport;
    unsigned short tport;
    const char* target_pstr;  // multicast group or fixed destination, or null
    int rmsg_qsize;           // 0: send-only
    int tmsg_qsize;           // 0: receive-only
    udp_msg_process process;  // packet handler on the processing thread
    void* owner;              // handed to the handler
    int raw;                  // 1: datagrams as they are (no framing, sums or acknowledgements)
    int allow_broadcast;      // 1: may send to the limited broadcast address
    int answers_to_handler = 0;  // 1: answers go to the handler, which releases their waiters
    int share_rcv_queue = 0;     // 1: one sender may hold at most half the receive queue
};

struct udp_cmd_instance_t;
// test seam: called by a request that holds its waiter and its resend slot, before it is sent
typedef void (*udp_before_send_hook)(udp_cmd_instance_t* ins, uint16_t cmd, uint16_t id);

typedef struct udp_cmd_instance_t {
    udp_comm_rt udp;
    std::atomic<uint32_t> send_cmd_sn{0};  // last packet id used
    send_sem_id_array waitrsp_array;       // response waiters
    loop_udp_common_buffer msg_queue;      // nothing is ever put in (nor read)
    std::atomic<int> msg_run_flag{0};
    std::thread msg_pid;                   // the ticker: ages the waiters while one is in use
    int stop_fd = -1;                      // eventfd that ends the ticker
    const char* tag = "UDP";
    udp_before_send_hook before_send = nullptr;  // tests only
} udp_cmd_instance_t;

// starts the instance: queues, transport, waiter table, ticker; 0, or -1 when the transport or
// the ticker could not start (what started keeps running)
int init_udp_cmd_instance(udp_cmd_instance_t* ins, const udp_instance_cfg& cfg);
// stops ticker and transport and clears the tables, so the record can be started again
void deinit_udp_cmd_instance(udp_cmd_instance_t* ins);

// the next packet id: the counter incremented, modulo 65536
uint16_t udp_cmd_instance_new_id(udp_cmd_instance_t* ins);
// sends a data packet with a new id and waits UDP_SEND_ACK_WAIT_MS for its acknowledgement: 0
// acknowledged (also 0 when no resend slot was free: the packet then went out once, unguarded),
// -1 not in time or when the instance has no transmit queue
// (ack_ms: a wait of the caller's own)
int udp_cmd_instance_send_data(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, const void* dat, int len,
                               int ack_ms = UDP_SEND_ACK_WAIT_MS);
// the same with the id of the request being answered
int udp_cmd_instance_send_rsp(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len, int ack_ms = UDP_SEND_ACK_WAIT_MS);
// An answer that its sender does not wait for: the data packet with the request's id goes out
// at once, guarded by a resend slot as every data packet (resent once when no acknowledgement
// came), but nobody waits for the acknowledgement, so a peer that never acknowledges costs the
// answering thread nothing. A peer that already holds half the resend slots gets its answer
// unguarded (as when no slot is free), so that it cannot take the slots of every other peer.
// 0 sent, -1 when the instance has no transmit queue
int udp_cmd_instance_post_rsp(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len);
// sends a request with a new id and waits for the answer cmd + 0x80 with that id, copied into rsp
// (capacity *rsp_len, which receives the copied length): up to UDP_SEND_ACK_WAIT_MS for the
// acknowledgement and then up to 5100 ms after it. 0 answered (an answer also ends the wait for
// the acknowledgement); -1 when no waiter or no resend slot is free (nothing is sent and nothing
// stays taken), without acknowledgement, or without answer in time
int udp_cmd_instance_send_req(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, const void* dat, int len,
                              void* rsp, uint32_t* rsp_len);
// An exchange whose answer the instance's handler takes (answers_to_handler): a waiter keyed
// (id, cmd + 0x80) living rsp_ms is taken before the data packet goes out; then up to ack_ms
// for its acknowledgement and up to rsp_ms from the start for the handler to release the
// waiter (udp_cmd_instance_offer_rsp). An answer also stands for the acknowledgement.
enum { UDP_EXCHANGE_ANSWERED = 0, UDP_EXCHANGE_NO_ACK = -1, UDP_EXCHANGE_NO_ANSWER = -2 };
// a UDP_EXCHANGE_ result; NO_ACK also when no waiter or resend slot is free (nothing is sent)
int udp_cmd_instance_exchange(udp_cmd_instance_t* ins, int32_t ip, uint16_t cmd, uint16_t id, const void* dat,
                              int len, int ack_ms, int rsp_ms);
// hands a received packet to the waiter keyed (id, cmd); 1 a waiter took it, 0 none waits
int udp_cmd_instance_offer_rsp(udp_cmd_instance_t* ins, uint16_t id, uint16_t cmd, const void* dat, int len);
