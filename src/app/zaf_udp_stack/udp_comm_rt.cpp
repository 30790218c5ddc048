#include "app/zaf_udp_stack/udp_comm_rt.h"
#include "os/os_q.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app/net_helpers.h"
#include "app/trace.h"
#include "board/unit_path.h"

struct send_exchange {
    sem_t sem;
    std::mutex lock;
    bool done = false;
    bool failed = false;  // ended by a stop of its transport: no acknowledgement, no answer
    int64_t done_ms = -1;
    std::vector<uint8_t> rsp;  // the response, cut to the capacity
    char* prcvbuffer = nullptr;
    uint32_t* prcvlen = nullptr;
    uint32_t capacity = 0;
    send_exchange() { sem_init(&sem, 0, 0); }
    ~send_exchange() { sem_destroy(&sem); }
    send_exchange(const send_exchange&) = delete;
    send_exchange& operator=(const send_exchange&) = delete;
};

namespace {

void CompleteExchange(send_exchange* ex, const void* dat, int len, bool failed = false)
{
    {
        std::lock_guard<std::mutex> g(ex->lock);
        if (ex->done) return;
        ex->done = true;
        ex->failed = failed;
        ex->done_ms = os_monotonic_ms();
        if (dat && len > 0 && ex->prcvbuffer && ex->prcvlen) {
            size_t n = std::min<size_t>(ex->capacity, size_t(len));
            ex->rsp.assign(static_cast<const uint8_t*>(dat), static_cast<const uint8_t*>(dat) + n);
        }
    }
    sem_post(&ex->sem);
}

void ClearSlot(send_sem_id* s)
{
    s->enable = 0;
    s->trig_sem.reset();
    s->pbuffer.clear();  // its room stays for the slot's next record
    s->len = 0;
    s->send_timeout_cnt = 0;
    s->resend_times = 0;
}

// the free slot for key (id, cmd), or null when the key is in use or all slots are busy
send_sem_id* TakeSlotLocked(send_sem_id_array* t, uint16_t id, uint16_t cmd)
{
    send_sem_id* free_slot = nullptr;
    for (auto& s : t->dat) {
        if (s.enable && s.send_id == id && s.send_cmd == cmd) return nullptr;
        if (!s.enable && !free_slot) free_slot = &s;
    }
    return free_slot;
}

int FindSlotLocked(send_sem_id_array* t, uint16_t id, uint16_t cmd)
{
    for (int i = 0; i < SEND_SEM_ID_SLOTS; i++) {
        const auto& s = t->dat[i];
        if (s.enable && s.send_id == id && s.send_cmd == cmd) return i;
    }
    return -1;
}

// eth0's current address read on the transport's own socket (no socket per datagram);
// -1 while it has none
int32_t CurrentLocalAddr(int fd)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", UnitIfaceName("eth0"));
    ifr.ifr_addr.sa_family = AF_INET;
    if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) return -1;
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    return int32_t(sin.sin_addr.s_addr);
}

const char* Name(const udp_comm_rt* udp) { return udp->pname ? udp->pname : "udp"; }

// waits without a time-out until one of fds is readable; the readable ones have revents set.
// 0, or -1 when the wait failed
int WaitAny(struct pollfd* p, int n)
{
    for (;;) {
        int rc = poll(p, nfds_t(n), -1);
        if (rc < 0 && errno == EINTR) continue;
        return rc < 0 ? -1 : 0;
    }
}

void Drop(udp_comm_rt* udp) { udp->rcv_dropped.fetch_add(1); }

// the transports started in this process, for the status lines
struct UdpCommRun {
    std::mutex lock;
    std::vector<udp_comm_rt*> started;
};
UdpCommRun udp_comm_run;

void Register(udp_comm_rt* udp)
{
    std::lock_guard<std::mutex> g(udp_comm_run.lock);
    auto& v = udp_comm_run.started;
    if (std::find(v.begin(), v.end(), udp) == v.end()) v.push_back(udp);
}

void Unregister(udp_comm_rt* udp)
{
    std::lock_guard<std::mutex> g(udp_comm_run.lock);
    auto& v = udp_comm_run.started;
    v.erase(std::remove(v.begin(), v.end(), udp), v.end());
}

// a routing socket that hears IPv4 address changes; -1 when there is none (the address is
// then read only for datagrams from unknown sources)
int OpenRouteSocket()
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    struct sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// takes eth0's address; a changed one may be a source that was foreign until now
void TakeLocalAddr(udp_comm_rt* udp)
{
    const int32_t now = CurrentLocalAddr(udp->sock_rcv_fd);
    if (udp->local_addr.exchange(now) != now) udp->foreign_count = 0;
}

// reads what the routing socket holds and takes eth0's address again
void OnRouteNotice(udp_comm_rt* udp)
{
    uint8_t buf[4096];
    while (recv(udp->route_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    TakeLocalAddr(udp);
}

bool KnownForeign(const udp_comm_rt* udp, int32_t src)
{
    for (int i = 0; i < udp->foreign_count; i++)
        if (udp->foreign[i] == src) return true;
    return false;
}

// a datagram from src, which is not the own address as last read: read it again unless src is
// known foreign or the last read is too recent
void CheckOwnAddr(udp_comm_rt* udp, int32_t src)
{
    if (KnownForeign(udp, src)) return;
    const int64_t now = os_monotonic_ms();
    if (udp->local_addr_read_at >= 0 && now - udp->local_addr_read_at < UDP_OWN_ADDR_READ_GAP_MS) return;
    udp->local_addr_read_at = now;
    udp->local_addr_reads.fetch_add(1);
    TakeLocalAddr(udp);
    if (src == udp->local_addr.load()) return;
    udp->foreign[udp->foreign_next] = src;
    udp->foreign_next = (udp->foreign_next + 1) % UDP_FOREIGN_SOURCES;
    if (udp->foreign_count < UDP_FOREIGN_SOURCES) udp->foreign_count++;
}

void WriteEventFd(int fd)
{
    if (fd < 0) return;
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---- command-packet threads ----

// into the receive queue; false (traced, counted) when it is full, or when its sender (the
// address at bytes 4..7) already holds its share of it
bool Queue(udp_comm_rt* udp, const uint8_t* buf, int n)
{
    int32_t src;
    memcpy(&src, buf + 4, 4);
    const int room = UdpShare_RecordRoom(n);
    if (!UdpShare_Take(&udp->rcv_share, src, room)) {
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_SHARE_TAKEN], "UDP",
                        "%s: packet of %d bytes from %08x lost: its sender holds its share of the receive queue",
                        Name(udp), n, unsigned(src));
        udp->rcv_queue_full.fetch_add(1);
        Drop(udp);
        return false;
    }
    if (push_udp_common_queue(&udp->rmsg_buf, buf, n) == 0) return true;
    UdpShare_Give(&udp->rcv_share, src, room);
    TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_QUEUE_FULL], "UDP", "%s: receive queue full, packet of %d bytes lost",
                    Name(udp), n);
    udp->rcv_queue_full.fetch_add(1);
    Drop(udp);
    return false;
}

void HandleDatagram(udp_comm_rt* udp, uint8_t* buf, int n, const struct sockaddr_in& src)
{
    const int32_t src_ip = int32_t(src.sin_addr.s_addr);
    if (n <= 0) {
        Drop(udp);
        return;
    }
    if (buf[0] != UDP_PACK_START) {
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_NOT_PACKET], "UDP",
                        "%s: datagram of %d bytes from %08x is no command packet, dropped", Name(udp), n,
                        unsigned(src_ip));
        Drop(udp);
        return;
    }
    if (buf[1] == UDP_PACK_TYPE_DATA) {
        UdpPackView v;
        int rc = UdpPack_Unpack(buf, n, &v);
        if (rc == UDP_PACK_SHORT) {
            TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_SHORT], "UDP",
                            "%s: data packet of %d bytes from %08x too short, dropped", Name(udp), n,
                            unsigned(src_ip));
            Drop(udp);
            return;
        }
        if (rc == UDP_PACK_BAD_SUM) {
            TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_BAD_SUM], "UDP",
                            "%s: data packet from %08x cmd %04x id %u: bad sum %02x, dropped", Name(udp),
                            unsigned(src_ip), v.target.cmd, v.target.id, v.sum);
            Drop(udp);
            return;
        }
        if (v.target.cmd == UDP_CMD_ACK) {
            trig_one_send_array(&udp->resend_array, v.target.id, UDP_CMD_ACK);
            return;
        }
        // an answer goes straight to its waiting caller (payload with its sum byte, as the
        // instances' handlers hand it), and only then is it acknowledged
        const bool answer = udp->answer_waiters &&
                            trig_one_business_recv_array(udp->answer_waiters, v.target.id, v.target.cmd,
                                                         buf + UDP_PACK_HEAD_LEN, n - UDP_PACK_HEAD_LEN) >= 0;
        if (answer || !udp->rmsg_buf.pQBuf) {
            create_one_send_pack(udp, src_ip, UDP_PACK_TYPE_DATA, UDP_CMD_ACK, v.target.id, nullptr, 0);
            return;
        }
        // the handler sees cmd in host order and the sender's address
        buf[8] = uint8_t(v.target.cmd);
        buf[9] = uint8_t(v.target.cmd >> 8);
        memcpy(buf + 4, &src_ip, 4);
        // acknowledged only once queued: a packet lost to a full queue is resent by its
        // sender, or its send fails there, instead of being reported delivered
        if (!Queue(udp, buf, n)) return;
        create_one_send_pack(udp, src_ip, UDP_PACK_TYPE_DATA, UDP_CMD_ACK, v.target.id, nullptr, 0);
        return;
    } else {
        if (n < 8) {  // no room for the address the handler is given
            TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_SHORT], "UDP", "%s: packet of %d bytes from %08x too short, dropped",
                            Name(udp), n, unsigned(src_ip));
            Drop(udp);
            return;
        }
        if (!udp->rmsg_buf.pQBuf) return;
        memcpy(buf + 4, &src_ip, 4);
    }
    Queue(udp, buf, n);
}

// reads one datagram; its length, 0 when it was dropped before any look at it, -1 when none is
// waiting (or on error)
int ReadDatagram(udp_comm_rt* udp, uint8_t* buf, int cap, struct sockaddr_in* src)
{
    socklen_t sl = sizeof *src;
    ssize_t n = recvfrom(udp->sock_rcv_fd, buf, size_t(cap), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<struct sockaddr*>(src), &sl);
    if (n < 0) return -1;
    udp->rcv_tar_addr = *src;
    const int32_t from = int32_t(src->sin_addr.s_addr);
    if (from != udp->local_addr.load()) CheckOwnAddr(udp, from);
    // our own multicast or broadcast coming back
    const int32_t local = udp->local_addr.load();
    if (local != -1 && from == local) return 0;
    if (n > cap) {
        // longer than any legal datagram here: a cut copy would be read as something else
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_TOO_LONG], udp->raw ? "EXT" : "UDP",
                        "%s: datagram of %d bytes from %08x longer than %d, dropped", Name(udp), int(n),
                        unsigned(src->sin_addr.s_addr), cap);
        Drop(udp);
        return 0;
    }
    return int(n);
}

// The receive loop of both variants: sleeps until a datagram, an address notice or the stop,
// then reads every datagram waiting and hands each to on_datagram (with its length and source).
// false when the wait itself failed.
template <typename OnDatagram>
bool ReceiveLoop(udp_comm_rt* udp, uint8_t* buf, int cap, OnDatagram on_datagram)
{
    struct pollfd p[3] = {{udp->sock_rcv_fd, POLLIN, 0}, {udp->stop_fd, POLLIN, 0}, {udp->route_fd, POLLIN, 0}};
    const int nfds = udp->route_fd >= 0 ? 3 : 2;
    while (udp->rcv_run_flag.load()) {
        if (WaitAny(p, nfds) != 0) return false;
        if (!udp->rcv_run_flag.load()) break;
        if (nfds == 3 && (p[2].revents & POLLIN)) OnRouteNotice(udp);
        if (!(p[0].revents & (POLLIN | POLLERR))) continue;
        for (;;) {
            struct sockaddr_in src;
            int n = ReadDatagram(udp, buf, cap, &src);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) on_datagram(-1, src);
                break;
            }
            if (n > 0) on_datagram(n, src);
            if (!udp->rcv_run_flag.load()) break;
        }
    }
    return true;
}

void RcvThread(udp_comm_rt* udp)
{
    uint8_t buf[UDP_PACK_MAX_LEN];
    if (!ReceiveLoop(udp, buf, sizeof buf, [&](int n, const struct sockaddr_in& src) {
            if (n > 0) HandleDatagram(udp, buf, n, src);
        }))
        TRACE_TAG("UDP", "%s: wait on the receive socket failed: %s", Name(udp), strerror(errno));
}

// sends nothing but resends: it sleeps on the resend table's timer, which runs only while a
// slot is in use, and on the stop eventfd
void TrsThread(udp_comm_rt* udp)
{
    struct pollfd p[2] = {{udp->resend_array.timer_fd, POLLIN, 0}, {udp->stop_fd, POLLIN, 0}};
    while (udp->tmsg_run_flag.load()) {
        if (WaitAny(p, 2) != 0) break;
        if (!udp->tmsg_run_flag.load()) break;
        if (p[0].revents & POLLIN) age_send_array_due(&udp->resend_array, udp);
    }
}

// waits for records without a time-out; a stop puts a wake record in after clearing the flag
void ProcessThread(udp_comm_rt* udp)
{
    while (udp->rmsg_run_flag.load()) {
        uint8_t* rec = nullptr;
        int len = pop_udp_common_queue(&udp->rmsg_buf, &rec, 0);
        if (!udp->rmsg_run_flag.load()) break;
        if (len <= 0) continue;
        // the sender, read before the handler may change the record: command packets carry it
        // at bytes 4..7, raw records at 0..3
        int32_t src = 0;
        const bool from_sender = len >= 8;
        if (from_sender) memcpy(&src, rec + (udp->raw ? 0 : 4), 4);
        if (udp->rmsg_buf.process) udp->rmsg_buf.process(udp->rmsg_buf.powner, rec, len);
        purge_udp_common_queue(&udp->rmsg_buf);
        if (from_sender) UdpShare_Give(&udp->rcv_share, src, UdpShare_RecordRoom(len));
    }
}

// ---- raw-datagram threads ----

void RcvThreadExt(udp_comm_rt* udp)
{
    TRACE_TAG("EXT", "udp_rcv_data_task_thread = %s, socket = %d", Name(udp), udp->sock_rcv_fd);
    uint8_t rec[EXT_PACK_BUF_HEAD_LEN + UDP_PACK_MAX_DAT];
    ReceiveLoop(udp, rec + EXT_PACK_BUF_HEAD_LEN, UDP_PACK_MAX_DAT, [&](int n, const struct sockaddr_in& src) {
        if (n < 0) {
            TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_NOT_PACKET], "EXT", "can not rec data from socket! errno:%d,means:%s",
                            errno, strerror(errno));
            return;
        }
        int32_t ip = int32_t(src.sin_addr.s_addr);
        int32_t len = n;
        memcpy(rec, &ip, 4);
        memcpy(rec + 4, &len, 4);
        if (!udp->rmsg_buf.pQBuf) {
            TRACE_TAG("EXT", "push_udp_common_queue er,len=%d", n);
        } else if (push_udp_common_queue(&udp->rmsg_buf, rec, EXT_PACK_BUF_HEAD_LEN + n) != 0) {
            udp->rcv_queue_full.fetch_add(1);
            Drop(udp);
        }
    });
    TRACE_TAG("EXT", "udp_rcv_data_task_thread exit...!");
}

void TrsThreadExt(udp_comm_rt* udp)
{
    TRACE_TAG("EXT", "udp_trs_data_task_thread = %s", Name(udp));
    while (udp->tmsg_run_flag.load()) {
        uint8_t* rec = nullptr;
        int len = pop_udp_common_queue(&udp->tmsg_buf, &rec, 0);
        if (!udp->tmsg_run_flag.load()) break;
        if (len <= 0) continue;
        ext_pack_buf eb;
        if (ExtPackBuf_Unpack(rec, len, &eb) == 0) create_one_send_pack_ext(udp, eb.ip, eb.dat, eb.len);
        purge_udp_common_queue(&udp->tmsg_buf);
    }
    TRACE_TAG("EXT", "udp_trs_data_task_thread exit...!");
}

void ProcessThreadExt(udp_comm_rt* udp)
{
    TRACE_TAG("EXT", "udp_rcv_data_process_task_thread = %s", Name(udp));
    ProcessThread(udp);
    TRACE_TAG("EXT", "udp_rcv_data_process_task_thread exit...!");
}

// the start steps, shared by both variants; tag and texts as each variant prints them
struct StartTexts {
    const char* tag;
    void (*trs)(udp_comm_rt*);
    void (*rcv)(udp_comm_rt*);
    void (*process)(udp_comm_rt*);
};

const StartTexts kStartCmd = {.tag = "UDP", .trs = TrsThread, .rcv = RcvThread, .process = ProcessThread};
const StartTexts kStartExt = {.tag = "EXT", .trs = TrsThreadExt, .rcv = RcvThreadExt, .process = ProcessThreadExt};

bool StartThread(std::thread* t, void (*body)(udp_comm_rt*), udp_comm_rt* udp, std::atomic<int>* flag)
{
    // the flag is up before the thread runs, so a stop right after the start is not lost
    flag->store(1);
    try {
        *t = std::thread(body, udp);
    } catch (const std::system_error&) {
        flag->store(0);
        return false;
    }
    return true;
}

// the table's timer, made once
void MakeTableTimer(send_sem_id_array* t)
{
    std::lock_guard<std::mutex> g(t->lock);
    if (t->timer_fd < 0) t->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

int StartTransport(udp_comm_rt* udp, const StartTexts& x, const char* pname, int type, unsigned short rport,
                   unsigned short tport, const char* target_pstr)
{
    udp->pname = pname;
    udp->type = type;
    udp->rport = rport;
    udp->tport = tport;
    udp->target_pstr = target_pstr;
    udp->local_addr.store(GetLocalIp());
    udp->local_addr_reads.store(0);
    udp->local_addr_read_at = -1;
    udp->foreign_count = 0;
    udp->foreign_next = 0;
    // what the threads sleep on exists before any of them starts
    if (udp->stop_fd < 0) udp->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (udp->route_fd < 0) udp->route_fd = OpenRouteSocket();
    MakeTableTimer(&udp->resend_array);
    UdpShare_Reset(&udp->rcv_share, udp->share_rcv_queue && udp->rmsg_buf.pQBuf ? udp->rmsg_buf.QSize / 2 : 0);

    udp->sock_trs_fd = create_trs_udp_socket();
    if (udp->sock_trs_fd < 0) {
        TRACE_TAG(x.tag, "create_trs_udp_socket Failure,%s", strerror(errno));
        return -1;
    }
    if (type == UDP_COMM_BROADCAST || udp->allow_broadcast) {
        int on = 1;
        if (setsockopt(udp->sock_trs_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            TRACE_TAG(x.tag, "setsockopt failure!msg:%s", strerror(errno));
            return -1;
        }
    }
    if (udp->tmsg_buf.pQBuf && !StartThread(&udp->tmsg_pid, x.trs, udp, &udp->tmsg_run_flag)) {
        TRACE_TAG(x.tag, "Create udp_trs_data_task_thread Failure,%s", strerror(errno));
        return -1;
    }
    udp->sock_rcv_fd = create_rcv_udp_socket("eth0", rport, 0);
    if (udp->sock_rcv_fd < 0) {
        TRACE_TAG(x.tag, "create_rcv_udp_socket failure!msg:%s", strerror(errno));
        return -1;
    }
    if (type == UDP_COMM_MULTICAST && target_pstr &&
        join_multicast_group("eth0", udp->sock_rcv_fd, target_pstr) != 0) {
        TRACE_TAG(x.tag, "add multicast group failure!msg:%s", strerror(errno));
        return -1;
    }
    memset(&udp->trs_tar_addr, 0, sizeof udp->trs_tar_addr);
    udp->trs_tar_addr.sin_family = AF_INET;
    udp->trs_tar_addr.sin_port = htons(tport);
    if (!StartThread(&udp->rcv_pid, x.rcv, udp, &udp->rcv_run_flag)) {
        TRACE_TAG(x.tag, "Create udp_rcv_data_task_thread Failure,%s", strerror(errno));
        return -1;
    }
    if (udp->rmsg_buf.pQBuf && !StartThread(&udp->rmsg_pid, x.process, udp, &udp->rmsg_run_flag)) {
        TRACE_TAG(x.tag, "Create udp_rcv_data_process_task_thread Failure,%s", strerror(errno));
        return -1;
    }
    init_one_send_array(&udp->resend_array);
    Register(udp);
    return 0;
}

// a record no handler reads: it only wakes a thread that waits on its queue
const uint8_t kWakeRecord[1] = {0};

// clears the flag, wakes the thread and joins it
void StopThread(std::thread* t, std::atomic<int>* flag, loop_udp_common_buffer* q)
{
    flag->store(0);
    if (!t->joinable()) return;
    // a full queue needs no wake: its thread finds a record and then the flag
    if (q && q->pQBuf) push_udp_common_queue(q, kWakeRecord, sizeof kWakeRecord);
    t->join();
}

void CloseFd(int* fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

// ---- queues ----

int init_udp_common_queue(loop_udp_common_buffer* q, int size, udp_msg_process handler, void* owner)
{
    q->QSize = size;
    q->process = handler;
    q->powner = owner;
    q->pQBuf = size > 0 ? static_cast<uint8_t*>(malloc(size_t(size))) : nullptr;
    if (!q->pQBuf) return -1;
    OS_Q_Create(&q->embosQ, q->pQBuf, uint32_t(size));
    return 0;
}

int push_udp_common_queue(loop_udp_common_buffer* q, const void* bytes, int length)
{
    if (!q || !q->pQBuf || !bytes || length < 1) return 1;
    return OS_Q_Put(&q->embosQ, bytes, uint32_t(length));
}

int pop_udp_common_queue(loop_udp_common_buffer* q, uint8_t** out, int ms)
{
    void* p = nullptr;
    int len = ms == 0 ? OS_Q_GetPtr(&q->embosQ, &p) : OS_Q_GetPtrTimed(&q->embosQ, &p, ms);
    *out = static_cast<uint8_t*>(p);
    return len;
}

void purge_udp_common_queue(loop_udp_common_buffer* q) { OS_Q_Purge(&q->embosQ); }

void exit_udp_common_queue(loop_udp_common_buffer* q)
{
    if (!q->pQBuf) return;
    OS_Q_Delete(&q->embosQ);
    free(q->pQBuf);
    q->pQBuf = nullptr;
}

// ---- records ----

int PackBuf_Pack(const target_head& t, const void* dat, int len, uint8_t* out, int cap)
{
    if (len < 0 || (len > 0 && !dat)) return -1;
    len = std::min(len, UDP_PACK_MAX_DAT);
    if (cap < PACK_BUF_HEAD_LEN + len) return -1;
    int32_t l = len;
    memcpy(out + 0, &t.ip, 4);
    memcpy(out + 4, &t.cmd, 2);
    memcpy(out + 6, &t.id, 2);
    memcpy(out + 8, &l, 4);
    if (len > 0) memcpy(out + PACK_BUF_HEAD_LEN, dat, size_t(len));
    return PACK_BUF_HEAD_LEN + len;
}

int PackBuf_Unpack(const uint8_t* b, int len, pack_buf* out)
{
    if (!b || len < PACK_BUF_HEAD_LEN) return -1;
    memcpy(&out->target.ip, b + 0, 4);
    memcpy(&out->target.cmd, b + 4, 2);
    memcpy(&out->target.id, b + 6, 2);
    memcpy(&out->len, b + 8, 4);
    if (out->len < 0 || out->len > UDP_PACK_MAX_DAT || out->len > len - PACK_BUF_HEAD_LEN) return -1;
    memcpy(out->dat, b + PACK_BUF_HEAD_LEN, size_t(out->len));
    return 0;
}

int ExtPackBuf_Pack(int32_t ip, const void* dat, int len, uint8_t* out, int cap)
{
    if (len < 0 || len > UDP_PACK_MAX_DAT || (len > 0 && !dat)) return -1;
    if (cap < EXT_PACK_BUF_HEAD_LEN + len) return -1;
    int32_t l = len;
    memcpy(out + 0, &ip, 4);
    memcpy(out + 4, &l, 4);
    if (len > 0) memcpy(out + EXT_PACK_BUF_HEAD_LEN, dat, size_t(len));
    return EXT_PACK_BUF_HEAD_LEN + len;
}

int ExtPackBuf_Unpack(const uint8_t* b, int len, ext_pack_buf* out)
{
    if (!b || len < EXT_PACK_BUF_HEAD_LEN) return -1;
    memcpy(&out->ip, b + 0, 4);
    memcpy(&out->len, b + 4, 4);
    if (out->len < 0 || out->len > UDP_PACK_MAX_DAT || out->len > len - EXT_PACK_BUF_HEAD_LEN) return -1;
    memcpy(out->dat, b + EXT_PACK_BUF_HEAD_LEN, size_t(out->len));
    return 0;
}

int UdpPack_QueuedView(const uint8_t* b, int len, UdpPackView* v)
{
    if (!b || len < UDP_PACK_HEAD_LEN) return -1;
    v->head.start = b[0];
    v->head.type = b[1];
    v->head.len = b[2];
    v->head.flag = b[3];
    v->total_len = int(b[2]) + ((int(uint8_t(b[3] - UDP_PACK_FLAG))) << 8);
    memcpy(&v->target.ip, b + 4, 4);
    if (b[1] == UDP_PACK_TYPE_DATA)
        v->target.cmd = uint16_t(b[8] | b[9] << 8);
    else
        v->target.cmd = uint16_t(b[8] << 8 | b[9]);
    v->target.id = uint16_t(b[10] | b[11] << 8);
    v->dat = b + UDP_PACK_HEAD_LEN;
    v->dat_len = len > UDP_PACK_HEAD_LEN ? len - UDP_PACK_MIN_LEN : 0;
    v->sum = b[len - 1];
    return 0;
}

// ---- exchanges and slots ----

namespace {

// sets the table's timer for due (monotonic ms), or clears it with due -1
void SetTimerLocked(send_sem_id_array* t, int64_t due)
{
    if (t->timer_fd < 0 || t->armed_due == due) return;
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (due >= 0) {
        its.it_value.tv_sec = time_t(due / 1000);
        its.it_value.tv_nsec = long(due % 1000) * 1000000L;
        // a zero value would clear the timer instead of firing it
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
    }
    timerfd_settime(t->timer_fd, due >= 0 ? TFD_TIMER_ABSTIME : 0, &its, nullptr);
    t->armed_due = due;
}

// when the first slot in use falls due (monotonic ms), or -1 when none is in use
int64_t NextDueLocked(const send_sem_id_array* t)
{
    int64_t next = -1;
    for (const auto& s : t->dat) {
        if (!s.enable) continue;
        const int64_t due = t->aged_at + s.send_timeout - s.send_timeout_cnt;
        if (next < 0 || due < next) next = due;
    }
    return next;
}

// a slot just taken starts counting now: a table that was idle counts from now, and a slot that
// joins a busy table starts behind the others by the time since their last count
void StartCountingLocked(send_sem_id_array* t, send_sem_id* s, int period_ms)
{
    const int64_t now = os_monotonic_ms();
    bool idle = true;
    for (const auto& o : t->dat) idle = idle && (&o == s || !o.enable);
    if (idle) t->aged_at = now;
    s->send_timeout = period_ms;
    s->send_timeout_cnt = -int(now - t->aged_at);
    const int64_t due = now + period_ms;
    if (t->armed_due < 0 || due < t->armed_due) SetTimerLocked(t, due);
}

// after a slot was freed: the timer stops with the last slot
void StopCountingIfIdleLocked(send_sem_id_array* t)
{
    for (const auto& s : t->dat)
        if (s.enable) return;
    SetTimerLocked(t, -1);
}

void AgeResendsLocked(udp_comm_rt* udp, send_sem_id_array* t, int elapsed_ms)
{
    for (auto& s : t->dat) {
        if (!s.enable) continue;
        s.send_timeout_cnt += elapsed_ms;
        if (s.send_timeout_cnt < s.send_timeout) continue;
        s.send_timeout_cnt = 0;
        if (s.resend_times > 0) {
            s.resend_times--;
            pack_buf pb;
            if (udp && PackBuf_Unpack(s.pbuffer.data(), s.len, &pb) == 0)
                create_one_send_pack(udp, pb.target.ip, UDP_PACK_TYPE_DATA, pb.target.cmd, pb.target.id, pb.dat,
                                     pb.len);
        } else {
            ClearSlot(&s);  // expiry posts nothing: the sender's own wait has run out
        }
    }
}

void AgeWaitersLocked(send_sem_id_array* t, int elapsed_ms)
{
    for (auto& s : t->dat) {
        if (!s.enable) continue;
        s.send_timeout_cnt += elapsed_ms;
        if (s.send_timeout_cnt < s.send_timeout) continue;
        s.send_timeout_cnt = 0;
        if (s.resend_times > 0)
            s.resend_times--;
        else
            ClearSlot(&s);
    }
}

}  // namespace

int wait_one_send_sem(const send_sem_handle& h, int ms)
{
    if (!h) return -1;
    {
        std::lock_guard<std::mutex> g(h->lock);
        if (h->failed) return -1;
    }
    if (ms < 0 ? sem_trywait(&h->sem) != 0 : sem_wait_ex2(&h->sem, ms) != 0) return -1;
    std::lock_guard<std::mutex> g(h->lock);
    if (h->failed) return -1;
    if (h->prcvbuffer && h->prcvlen) {
        if (!h->rsp.empty()) memcpy(h->prcvbuffer, h->rsp.data(), h->rsp.size());
        *h->prcvlen = uint32_t(h->rsp.size());
    }
    return 0;
}

int64_t send_sem_done_at(const send_sem_handle& h)
{
    if (!h) return -1;
    std::lock_guard<std::mutex> g(h->lock);
    return h->done && !h->failed ? h->done_ms : -1;
}

void init_one_send_array(send_sem_id_array* table)
{
    usleep(100 * 1000);
    MakeTableTimer(table);
    {
        std::lock_guard<std::mutex> g(table->lock);
        for (auto& s : table->dat) ClearSlot(&s);
        SetTimerLocked(table, -1);
    }
    usleep(100 * 1000);
}

void exit_one_send_array(send_sem_id_array* table)
{
    std::vector<send_sem_handle> ended;
    {
        std::lock_guard<std::mutex> g(table->lock);
        for (auto& s : table->dat) {
            if (s.enable && s.trig_sem) ended.push_back(s.trig_sem);
            ClearSlot(&s);
        }
        if (table->timer_fd >= 0) close(table->timer_fd);
        table->timer_fd = -1;
        table->armed_due = -1;
    }
    // whoever still waits on one of them learns at once that it failed
    for (auto& ex : ended) CompleteExchange(ex.get(), nullptr, 0, true);
}

void age_send_array_due(send_sem_id_array* table, udp_comm_rt* resend_udp)
{
    uint64_t expirations;
    if (table->timer_fd >= 0) (void)!read(table->timer_fd, &expirations, sizeof expirations);
    std::lock_guard<std::mutex> g(table->lock);
    const int64_t now = os_monotonic_ms();
    // the time since the last count, however late this step runs
    const int elapsed = int(std::max<int64_t>(0, now - table->aged_at));
    table->aged_at = now;
    if (resend_udp)
        AgeResendsLocked(resend_udp, table, elapsed);
    else
        AgeWaitersLocked(table, elapsed);
    table->armed_due = -2;  // fired: set it again whatever it was set for
    SetTimerLocked(table, NextDueLocked(table));
}

send_sem_handle join_one_send_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, int period_ms,
                                    int resends, const uint8_t* record, int len)
{
    std::lock_guard<std::mutex> g(table->lock);
    send_sem_id* s = TakeSlotLocked(table, id, cmd);
    if (!s) return nullptr;
    auto ex = std::make_shared<send_exchange>();
    s->enable = 1;
    s->trig_sem = ex;
    s->send_id = id;
    s->send_cmd = cmd;
    s->resend_times = resends;
    if (record && len > 0) s->pbuffer.assign(record, record + len);
    s->len = len > 0 ? len : 0;
    StartCountingLocked(table, s, period_ms);
    return ex;
}

int trig_one_send_array(send_sem_id_array* table, uint16_t id, uint16_t cmd)
{
    send_sem_handle ex;
    int i;
    {
        std::lock_guard<std::mutex> g(table->lock);
        i = FindSlotLocked(table, id, cmd);
        if (i < 0) return -1;
        ex = table->dat[i].trig_sem;
        ClearSlot(&table->dat[i]);
        StopCountingIfIdleLocked(table);
    }
    if (ex) CompleteExchange(ex.get(), nullptr, 0);
    return i;
}

int poll_all_send_array(udp_comm_rt* udp, int elapsed_ms)
{
    std::lock_guard<std::mutex> g(udp->resend_array.lock);
    AgeResendsLocked(udp, &udp->resend_array, elapsed_ms);
    return -1;
}

send_sem_handle join_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, int period_ms,
                                             char* prcvbuffer, uint32_t* prcvlen)
{
    std::lock_guard<std::mutex> g(table->lock);
    send_sem_id* s = TakeSlotLocked(table, id, cmd);
    if (!s) return nullptr;
    auto ex = std::make_shared<send_exchange>();
    ex->prcvbuffer = prcvbuffer;
    ex->prcvlen = prcvlen;
    ex->capacity = prcvlen ? *prcvlen : 0;
    s->enable = 1;
    s->trig_sem = ex;
    s->send_id = id;
    s->send_cmd = cmd;
    s->resend_times = 0;
    StartCountingLocked(table, s, period_ms);
    return ex;
}

int trig_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd, const void* dat, int len)
{
    send_sem_handle ex;
    int i;
    {
        std::lock_guard<std::mutex> g(table->lock);
        i = FindSlotLocked(table, id, cmd);
        if (i < 0) return -1;
        ex = table->dat[i].trig_sem;
        ClearSlot(&table->dat[i]);
        StopCountingIfIdleLocked(table);
    }
    if (ex) CompleteExchange(ex.get(), dat, len);
    return i;
}

int dele_one_business_recv_array(send_sem_id_array* table, uint16_t id, uint16_t cmd)
{
    std::lock_guard<std::mutex> g(table->lock);
    int i = FindSlotLocked(table, id, cmd);
    if (i >= 0) {
        ClearSlot(&table->dat[i]);
        StopCountingIfIdleLocked(table);
    }
    return i;
}

int poll_all_business_recv_array(send_sem_id_array* table, int elapsed_ms)
{
    std::lock_guard<std::mutex> g(table->lock);
    AgeWaitersLocked(table, elapsed_ms);
    return -1;
}

int count_used_send_array(send_sem_id_array* table)
{
    std::lock_guard<std::mutex> g(table->lock);
    int n = 0;
    for (const auto& s : table->dat) n += s.enable ? 1 : 0;
    return n;
}

int count_target_send_array(send_sem_id_array* table, int32_t target_ip)
{
    std::lock_guard<std::mutex> g(table->lock);
    int n = 0;
    for (const auto& s : table->dat) {
        int32_t ip;
        // a resend slot's record starts with its target
        if (!s.enable || s.pbuffer.size() < 4) continue;
        memcpy(&ip, s.pbuffer.data(), 4);
        n += ip == target_ip ? 1 : 0;
    }
    return n;
}

// ---- transport ----

int init_one_udp_comm_rt_buff(udp_comm_rt* udp, int rmsg_qsize, udp_msg_process rmsg_process, int tmsg_qsize,
                              udp_msg_process tmsg_process, void* owner)
{
    int rc = 0;
    if (rmsg_qsize > 0 && init_udp_common_queue(&udp->rmsg_buf, rmsg_qsize, rmsg_process, owner) != 0) rc = -1;
    if (tmsg_qsize > 0 && init_udp_common_queue(&udp->tmsg_buf, tmsg_qsize, tmsg_process, owner) != 0) rc = -1;
    return rc;
}

int init_one_udp_comm_rt_type(udp_comm_rt* udp, const char* pname, int type, unsigned short rport,
                              unsigned short tport, const char* target_pstr)
{
    udp->raw = 0;
    return StartTransport(udp, kStartCmd, pname, type, rport, tport, target_pstr);
}

int init_one_udp_comm_rt_type_ext(udp_comm_rt* udp, const char* pname, int type, unsigned short rport,
                                  unsigned short tport, const char* target_pstr)
{
    udp->raw = 1;
    return StartTransport(udp, kStartExt, pname, type, rport, tport, target_pstr);
}

void deinit_one_udp_comm_rt(udp_comm_rt* udp)
{
    // the receive and transmit threads sleep on the stop eventfd too
    udp->tmsg_run_flag.store(0);
    udp->rcv_run_flag.store(0);
    WriteEventFd(udp->stop_fd);
    StopThread(&udp->tmsg_pid, &udp->tmsg_run_flag, &udp->tmsg_buf);
    StopThread(&udp->rcv_pid, &udp->rcv_run_flag, nullptr);
    StopThread(&udp->rmsg_pid, &udp->rmsg_run_flag, &udp->rmsg_buf);
    {
        std::unique_lock<std::shared_mutex> g(udp->trs_lock);
        CloseFd(&udp->sock_trs_fd);
    }
    CloseFd(&udp->sock_rcv_fd);
    CloseFd(&udp->route_fd);
    CloseFd(&udp->stop_fd);
    exit_udp_common_queue(&udp->tmsg_buf);
    exit_udp_common_queue(&udp->rmsg_buf);
    exit_one_send_array(&udp->resend_array);
    Unregister(udp);
    udp->rcv_dropped.store(0);
    udp->rcv_queue_full.store(0);
    udp->task_queue_full.store(0);
    UdpShare_Reset(&udp->rcv_share, 0);
    for (TraceBurst& b : udp->drop_trace) TraceBurst_Reset(&b);
}

int udp_comm_rt_status_lines(char (*lines)[UDP_STATUS_LINE_CAP], int max)
{
    std::lock_guard<std::mutex> g(udp_comm_run.lock);
    int n = 0;
    for (udp_comm_rt* udp : udp_comm_run.started) {
        if (n >= max) break;
        snprintf(lines[n++], UDP_STATUS_LINE_CAP, "%.24s drop %u qfull %u tfull %u", Name(udp),
                 unsigned(udp->rcv_dropped.load()), unsigned(udp->rcv_queue_full.load()),
                 unsigned(udp->task_queue_full.load()));
    }
    return n;
}

namespace {

// the transmit-queue record of a data packet; its length
int DataRecord(int32_t target_ip, uint16_t cmd, uint16_t id, const void* buffer, int length, uint8_t* rec, int cap)
{
    if (length < 0 || (length > 0 && !buffer)) length = 0;
    length = std::min(length, UDP_PACK_MAX_DAT);
    target_head t{.ip = target_ip, .cmd = cmd, .id = id};
    return PackBuf_Pack(t, buffer, length, rec, cap);
}

}  // namespace

send_sem_handle udp_comm_take_resend_slot(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id,
                                          int resends, const void* buffer, int length)
{
    uint8_t rec[PACK_BUF_HEAD_LEN + UDP_PACK_MAX_DAT];
    int rlen = DataRecord(target_ip, cmd, id, buffer, length, rec, sizeof rec);
    return join_one_send_array(&udp->resend_array, id, UDP_CMD_ACK, UDP_RESEND_PERIOD_MS, resends, rec, rlen);
}

void udp_comm_send_data_pack(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id, const void* buffer,
                             int length)
{
    if (length < 0 || (length > 0 && !buffer)) length = 0;
    create_one_send_pack(udp, target_ip, UDP_PACK_TYPE_DATA, cmd, id, buffer, std::min(length, UDP_PACK_MAX_DAT));
}

send_sem_handle one_udp_comm_trs_api(udp_comm_rt* udp, int32_t target_ip, uint16_t cmd, uint16_t id, int ack,
                                     const void* buffer, int length)
{
    if (!udp->tmsg_buf.pQBuf) return nullptr;
    send_sem_handle slot;
    if (ack > 0) slot = udp_comm_take_resend_slot(udp, target_ip, cmd, id, ack, buffer, length);
    udp_comm_send_data_pack(udp, target_ip, cmd, id, buffer, length);
    return slot;
}

int one_udp_comm_trs_direct(udp_comm_rt* udp, int32_t target_ip, const void* bytes, int length)
{
    send_one_udp_data(udp, target_ip, bytes, length);
    return 0;
}

void create_one_send_pack(udp_comm_rt* udp, int32_t target_ip, uint8_t type, uint16_t cmd, uint16_t id,
                          const void* dat, int length)
{
    uint8_t out[UDP_PACK_MAX_LEN];
    int n = UdpPack_Pack(type, uint32_t(target_ip), cmd, id, dat, std::min(length, UDP_PACK_MAX_DAT), out, sizeof out);
    if (n > 0) send_one_udp_data(udp, target_ip, out, n);
}

void send_one_udp_data(udp_comm_rt* udp, int32_t target_ip, const void* bytes, int length)
{
    if (!bytes || length <= 0) return;
    // callers may send from any thread, even while the transport stops
    std::shared_lock<std::shared_mutex> g(udp->trs_lock);
    if (udp->sock_trs_fd < 0) return;
    struct sockaddr_in to = udp->trs_tar_addr;
    to.sin_family = AF_INET;
    to.sin_port = htons(udp->tport);
    to.sin_addr.s_addr = uint32_t(target_ip);
    sendto(udp->sock_trs_fd, bytes, size_t(length), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
}

int create_one_send_pack_ext(udp_comm_rt* udp, int32_t target_ip, const void* dat, int length)
{
    send_one_udp_data(udp, target_ip, dat, length);
    // a neighbour's flood of requests is answered datagram by datagram
    TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_SENT], "EXT", "send ip=%08x, len=%d", unsigned(target_ip), length);
    return length;
}
