// The UDP command transport: one record per transport with its sockets, queues and threads
// (transmit, receive, processing), the resend slots that make data packets reliable and the
// response-waiter slots that request/answer exchanges rest on. Several transports run in one
// process, each on its own ports; every socket lives in the network namespace of the thread
// that started the transport.
//
// The threads wake only for work. A data packet leaves from its caller's thread; the transmit
// thread sends only resends, woken by the resend table's timer. The receive thread sleeps on the
// socket, the routing socket and the stop eventfd: it matches answers to their waiters (waking
// the caller first, then acknowledging) and queues every other packet for the processing
// thread, which runs the handler.
#pragma once

#include <netinet/in.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "app/trace.h"
#include "app/zaf_udp_stack/udp_pack.h"
#include "app/zaf_udp_stack/udp_sender_share.h"
#include "os/os_q.h"

constexpr int UDP_COMM_UNICAST = 0;
constexpr int UDP_COMM_MULTICAST = 1;
constexpr int UDP_COMM_BROADCAST = 2;

constexpr int SEND_SEM_ID_SLOTS = 6;        // a seventh concurrent exchange finds no slot
constexpr int UDP_RESEND_PERIOD_MS = 2000;  // resend slot period

// the kinds of drop trace of a transport: its receive thread's, then its handlers'
enum {
    UDP_DROP_NOT_PACKET,
    UDP_DROP_SHORT,
    UDP_DROP_BAD_SUM,
    UDP_DROP_TOO_LONG,
    UDP_DROP_QUEUE_FULL,
    UDP_DROP_SHARE_TAKEN,      // its sender holds its share of the receive queue
    UDP_DROP_TASK_QUEUE_FULL,  // the handler's: its task's queue was full
    UDP_DROP_TASK_SHARE_TAKEN, // the handler's: its sender holds its share of the task's queue
    UDP_DROP_HANDLER_SHORT,    // a handler's: too short for its command
    UDP_DROP_FOREIGN,          // a handler's: its sender is not the one the handler serves
    UDP_DROP_UNSERVED,         // a handler's: a command nobody on its port serves
    UDP_DROP_RECEIPT,          // not a drop: a handler's trace of each datagram it takes
    UDP_DROP_SENT,             // not a drop: the raw transport's trace of each datagram it sends
    UDP_DROP_KINDS
};
constexpr int UDP_STATUS_LINE_CAP = 65;
// the own address is read again for a datagram from an unknown source at most this often
constexpr int UDP_OWN_ADDR_READ_GAP_MS = 100;
constexpr int UDP_FOREIGN_SOURCES = 8;  // sources last found not to be the own address

// handler of a receive queue, on the transport's processing thread: (owner, datagram, length)
typedef void (*udp_msg_process)(void* owner, uint8_t* dat, int len);

typedef struct loop_udp_common_buffer_tag {
    OS_Q embosQ;
    int QSize = 0;
    uint8_t* pQBuf = nullptr;  // owned by the queue; null = queue absent
    udp_msg_process process = nullptr;
    void* powner = nullptr;    // handed to process
} loop_udp_common_buffer;

// 0 created, -1 when the ring cannot be allocated (or size <= 0)
int init_udp_common_queue(loop_udp_common_buffer* q, int size, udp_msg_process handler, void* owner = nullptr);
// 0 stored, 1 full (or the queue is absent)
int push_udp_common_queue(loop_udp_common_buffer* q, const void* bytes, int length);
// length of the oldest record (in place at *out); ms 0 waits for ever, else 0 on time-out
int pop_udp_common_queue(loop_udp_common_buffer* q, uint8_t** out, int ms);
// releases the record last popped
void purge_udp_common_queue(loop_udp_common_buffer* q);
// frees the ring; the queue is absent afterwards
void exit_udp_common_queue(loop_udp_common_buffer* q);

// One transmit-queue record: target {ip, cmd in host order, id}, len, dat. It occupies
// 12 + len bytes in the queue (in-memory layout: ip, cmd, id, len as host words).
struct pack_buf {
    target_head target;
    int32_t len;
    uint8_t dat[UDP_PACK_MAX_DAT];
};
constexpr int PACK_BUF_HEAD_LEN = 12;
// writes a record of a payload of len bytes (cut to 1500); its length, or -1 without room
int PackBuf_Pack(const target_head& t, const void* dat, int len, uint8_t* out, int cap);
// 0 read, -1 when the bytes are no whole record
int PackBuf_Unpack(const uint8_t* b, int len, pack_buf* out);

// Raw-datagram record of both queues of the raw variant: ip (destination when sending, source
// when received), len, the datagram. It occupies 8 + len bytes in its queue.
struct ext_pack_buf {
    int32_t ip;
    int32_t len;
    uint8_t dat[UDP_PACK_MAX_DAT];
};
constexpr int EXT_PACK_BUF_HEAD_LEN = 8;
// its length, or -1 when len is outside 0..1500 or there is no room
int ExtPackBuf_Pack(int32_t ip, const void* dat, int len, uint8_t* out, int cap);
// 0 read, -1 when the bytes are no whole record
int ExtPackBuf_Unpack(const uint8_t* b, int len, ext_pack_buf* out);

// The completion state of one exchange (an acknowledgement or a response). Each join makes a
// new one, so a slot reused by a new waiter can never take an earlier exchange's post, and a
// late answer never touches the buffer of a caller that has given up.
struct send_exchange;
typedef std::shared_ptr<send_exchange> send_sem_handle;

// 0 when the exchange completed within ms (a response is then copied into the buffer given at
// join, at most its capacity, and the capacity word holds the copied length); -1 otherwise.
// ms < 0 only looks, without waiting.
int wait_one_send_sem(const send_sem_handle& h, int ms);
// the monotonic ms at which the exchange completed, or -1 while it has not (or it failed)
int64_t send_sem_done_at(const send_sem_handle& h);

typedef struct _send_sem_id_t {
    int enable = 0;
    send_sem_handle trig_sem;  // this exchange's completion
    uint16_t send_id = 0;
    uint16_t send_cmd = 0;
    int send_timeout = 0;
    int send_timeout_cnt = 0;
    int resend_times = 0;
    std::vector<uint8_t> pbuffer;  // the pack_buf record to resend (resend slots)
    int len = 0;
} send_sem_id;

// A table's ageing runs only while a slot is in use: its timer (a timerfd, made by
// init_one_send_array) is set for the next slot that falls due and cleared when the last slot
// is freed, and the table's ageing thread sleeps on it.
typedef struct _send_sem_id_array_t {
    send_sem_id dat[SEND_SEM_ID_SLOTS];
    std::mutex lock;        // over all six, held for each whole table operation
    int timer_fd = -1;      // -1: nobody ages this table on its own (tests age it by hand)
    int64_t armed_due = -1; // monotonic ms the timer is set for, -1 while it is clear
    int64_t aged_at = 0;    // monotonic ms up to which the slots' counts run
} send_sem_id_array;

struct udp_comm_rt;

// clears the six slots and makes the table's timer; pauses 100 ms before and after
void init_one_send_array(send_sem_id_array* table);
// clears the six slots (their waiting callers are woken with a failure) and closes the timer
void exit_one_send_array(send_sem_id_array* table);
// the ageing step of a table whose timer fired: ages the slots by the time since the last step
// (resending through resend_udp when given: the resend table), then sets the timer for the next
// slot due or clears it
void age_send_array_due(send_sem_id_array* table, udp_comm_rt* resend_udp);
// takes a resend slot keyed (id, cmd); its completion, or null (all busy or key in use)
send_sem_handle join_one_send_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, int period_ms,
                                    int resends, const uint8_t* record, int len);
// ends the slot keyed (id, cmd) and completes it; the slot index or -1
int trig_one_send_array(send_sem_id_array* table, uint16_t id, uint16_t cmd);
// ages the transport's resend slots by elapsed ms, resending or freeing expired ones; -1
int poll_all_send_array(udp_comm_rt* udp, int elapsed_ms);
// takes a waiter keyed (id, cmd) for a response into buffer (capacity *prcvlen); its completion or null
send_sem_handle join_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, int period_ms,
                                             char* prcvbuffer, uint32_t* prcvlen);
// hands a response to the waiter keyed (id, cmd) and frees it; the slot index or -1
int trig_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, const void* dat, int len);
// frees the waiter keyed (id, cmd) without completing it; the slot index or -1
int dele_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd);
// ages the waiters by elapsed ms, freeing expired ones; -1
int poll_all_business_recv_array(send_sem_id_array* table, int elapsed_ms);
// slots in use (for traces and tests)
int count_used_send_array(send_sem_id_array* table);
// resend slots in use whose packet goes to target_ip
int count_target_send_array(send_sem_id_array* table, int32_t target_ip);

typedef struct udp_comm_rt {
    const char* pname = nullptr;
    int type = UDP_COMM_UNICAST;
    uint16_t tport = 0;
    uint16_t rport = 0;
    // eth0's address, kept up to date by the receive thread: read again on each address notice
    // of the routing socket, and when a datagram comes from a source that is neither that
    // address nor one found foreign since it was read (a changed address whose notice was lost
    // or late: the unit's own group datagrams come back from it), at most once in
    // UDP_OWN_ADDR_READ_GAP_MS so that a flood from ever new sources costs no read per datagram
    std::atomic<int32_t> local_addr{-1};
    std::atomic<uint32_t> local_addr_reads{0};  // reads for datagrams (tests)
    int64_t local_addr_read_at = -1;             // monotonic ms of the last such read (receive thread)
    int32_t foreign[UDP_FOREIGN_SOURCES] = {};  // receive thread: sources that are not the own address
    int foreign_count = 0;
    int foreign_next = 0;
    int route_fd = -1;  // routing socket: address changes
    int stop_fd = -1;   // eventfd: written once to end the receive and transmit threads
    // the waiter table whose answers the receive thread hands over at once (command instances)
    send_sem_id_array* answer_waiters = nullptr;
    const char* target_pstr = nullptr;
    int allow_broadcast = 0;  // option: the transmit socket may send to 255.255.255.255
    int raw = 0;              // the raw-datagram variant runs this transport
    // option: one sender may hold at most half the receive queue, so that a flood from one
    // address leaves room for every other sender's packets
    int share_rcv_queue = 0;
    UdpSenderShare rcv_share;  // what each sender holds of the receive queue

    int sock_trs_fd = -1;
    std::shared_mutex trs_lock;  // senders share it; a stop takes it alone to close the socket
    struct sockaddr_in trs_tar_addr {};
    std::atomic<int> tmsg_run_flag{0};
    std::thread tmsg_pid;
    loop_udp_common_buffer tmsg_buf;
    send_sem_id_array resend_array;

    int sock_rcv_fd = -1;
    struct sockaddr_in rcv_tar_addr {};  // source of the last datagram (receive thread only)
    std::atomic<int> rcv_run_flag{0};
    std::thread rcv_pid;
    std::atomic<int> rmsg_run_flag{0};
    std::thread rmsg_pid;
    loop_udp_common_buffer rmsg_buf;

    // datagrams dropped by the receive thread (bad start, short, bad sum, too long, queue full)
    std::atomic<uint32_t> rcv_dropped{0};
    std::atomic<uint32_t> rcv_queue_full{0};  // of those, lost to a full receive queue
    // packets the handler could not pass on because its task's queue was full (it counts them)
    std::atomic<uint32_t> task_queue_full{0};
    // the drop traces, each kind at most once a second (noise on the LAN)
    TraceBurst drop_trace[UDP_DROP_KINDS];
} udp_comm_rt;

// One line per started transport of what it dropped, for the remote-debug status:
// "<name> drop <n> qfull <n> tfull <n>" (dropped by the receive thread, of those lost to the
// full receive queue, and packets lost to the full queue of the handler's task), at most 64
// characters. The count of lines written into lines, at most max.
int udp_comm_rt_status_lines(char (*lines)[UDP_STATUS_LINE_CAP], int max);

// creates the receive queue (size, handler, owner) and the transmit queue; a size of 0 leaves
// that queue absent (receive-only or send-only transport); 0, or -1 when a ring cannot be made
int init_one_udp_comm_rt_buff(udp_comm_rt* udp, int rmsg_qsize, udp_msg_process rmsg_process, int tmsg_qsize,
                              udp_msg_process tmsg_process, void* owner = nullptr);
// starts a command-packet transport; 0, or -1 at the first step that failed
int init_one_udp_comm_rt_type(udp_comm_rt* udp, const char* pname, int type, unsigned short rport,
                              unsigned short tport, const char* target_pstr);
// starts the raw-datagram variant on the same record; 0, or -1 at the first step that failed
int init_one_udp_comm_rt_type_ext(udp_comm_rt* udp, const char* pname, int type, unsigned short rport,
                                  unsigned short tport, const char* target_pstr);
// stops the threads (each is woken by a stop message or the stop eventfd), closes the sockets,
// frees both queues and clears the resend slots (a sender still waiting fails at once), so the
// record can be started again (the unit never stops a transport; tests do)
void deinit_one_udp_comm_rt(udp_comm_rt* udp);

// takes a resend slot keyed (id, 0xB5A1) holding the data packet's record (payload cut to 1500),
// with resends resends; its completion, or null (all busy or key in use). Nothing is sent.
send_sem_handle udp_comm_take_resend_slot(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id,
                                          int resends, const void* buffer, int length);
// sends one data packet (payload cut to 1500) at once from the calling thread
void udp_comm_send_data_pack(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id, const void* buffer,
                             int length);
// sends one data packet (payload cut to 1500) from the calling thread, first taking a resend
// slot with ack resends when ack > 0; the slot's completion, or null (no slot taken, or no
// transmit queue)
send_sem_handle one_udp_comm_trs_api(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id, int ack,
                                     const void* buffer, int length);
// sends the bytes as they are at once to target_ip:tport from the calling thread; 0
int one_udp_comm_trs_direct(udp_comm_rt* udp, int32_t target_ip, const void* bytes, int length);
// builds a command packet and sends it at once to target_ip:tport (errors not reported)
void create_one_send_pack(udp_comm_rt* udp, int32_t target_ip, uint8_t type, uint16_t cmd, uint16_t id,
                          const void* dat, int length);
// one sendto of the whole datagram to target_ip:tport
void send_one_udp_data(udp_comm_rt* udp, int32_t target_ip, const void* bytes, int length);
// sends the datagram unchanged to target_ip:tport (raw variant); length
int create_one_send_pack_ext(udp_comm_rt* udp, int32_t target_ip, const void* dat, int length);

// Reads a datagram as the receive queue holds it: bytes 4..7 carry the sender's address, and in
// a data packet the transport has turned cmd to host order (low byte first at offset 8).
// 0, or -1 when fewer than 12 bytes. No sum check (done on receipt).
int UdpPack_QueuedView(const uint8_t* b, int len, UdpPackView* v);
