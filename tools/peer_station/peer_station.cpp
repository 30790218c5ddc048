/*
 * Plays another station on the LAN over a UDP socket of its own, sending command packets and
 * recording what arrives. Start opens the socket and two threads. The receive thread drops the
 * station's own datagrams, decodes the rest and hands them to OnPacket, which stores each one,
 * acknowledges it and answers it as configured, while the job thread sends the answers that were
 * given a delay. Callers send from their own threads and find replies by searching the stored
 * records. lock_ guards the records and the ack and answer settings, job_lock_ guards the delayed
 * jobs, and neither is held while a datagram is sent.
 */
#include "peer_station/peer_station.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/zaf_udp_stack/udp_pack.h"

namespace {

// Steady clock, so the values serve for differences and order and do not jump when the wall clock
// is set.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

PeerStation::PeerStation(PeerStationConfig cfg) : cfg_(std::move(cfg)) {}

PeerStation::~PeerStation() { Stop(); }

// A second call while running returns 0 and changes nothing. Only a failed socket or bind makes it
// fail; a missing address is tolerated, because the receive loop asks for it again.
int PeerStation::Start()
{
    if (run_.load()) return 0;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return -1;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, cfg_.ifname.c_str(), socklen_t(cfg_.ifname.size() + 1));
    // each datagram's destination: only one that could be its own needs the address asked again
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // its own multicast is of no interest to it
    unsigned char loop = 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // the index as the socket's own namespace knows it: later calls may come from any thread
    ifindex_ = int(if_nametoindex(cfg_.ifname.c_str()));
    struct ip_mreqn mif;
    memset(&mif, 0, sizeof mif);
    mif.imr_ifindex = ifindex_;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
    struct sockaddr_in sin;
    // The zeroed sin_addr means any local address, so broadcast and group datagrams reach this
    // socket as well as those sent to the station's own address.
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(cfg_.listen_port);
    if (bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd_);
        fd_ = -1;
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", cfg_.ifname.c_str());
    if (ioctl(fd_, SIOCGIFADDR, &ifr) == 0) {
        struct sockaddr_in a;
        memcpy(&a, &ifr.ifr_addr, sizeof a);
        local_ip_.store(a.sin_addr.s_addr);
    }
    // Set before the threads start, since both loops test it first and would otherwise end at
    // once.
    run_.store(true);
    rcv_thread_ = std::thread(&PeerStation::RcvLoop, this);
    job_thread_ = std::thread(&PeerStation::JobLoop, this);
    return 0;
}

void PeerStation::Stop()
{
    // The exchange lets one caller do the teardown; a repeated Stop, or one without a Start,
    // returns here.
    if (!run_.exchange(false)) return;
    {
        // the job thread looks at the flag under this lock before it sleeps
        std::lock_guard<std::mutex> g(job_lock_);
    }
    job_cv_.notify_all();
    // Both threads use fd_, so they are joined before it is closed. The receive thread notices the
    // flag after its poll, which lasts up to 100 ms.
    if (rcv_thread_.joinable()) rcv_thread_.join();
    if (job_thread_.joinable()) job_thread_.join();
    close(fd_);
    fd_ = -1;
}

void PeerStation::SetAutoAck(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    auto_ack_ = on;
}

void PeerStation::WithholdAcks(int count)
{
    std::lock_guard<std::mutex> g(lock_);
    withhold_ = count;
}

// Forgetting the seen ids makes every packet count as a first copy again, even one seen before the
// call.
void PeerStation::WithholdFirstAcks(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    withhold_first_ = on;
    seen_ids_.clear();
}

// Replaces any earlier answer for cmd. It affects packets handled from now on; a delayed answer
// already scheduled keeps its old bytes.
void PeerStation::SetAnswer(uint16_t cmd, std::vector<uint8_t> payload, int delay_ms)
{
    std::lock_guard<std::mutex> g(lock_);
    answers_[cmd] = Answer{std::move(payload), delay_ms};
}

void PeerStation::ClearAnswers()
{
    std::lock_guard<std::mutex> g(lock_);
    answers_.clear();
}

// fetch_add returns the value before the step, so the first id is 1. After 65535 comes 0, and then
// 1 again.
uint16_t PeerStation::NextId() { return uint16_t(next_id_.fetch_add(1) + 1); }

// ip is already in network order and is stored as it is, while port is in host order and is
// converted. Port 0 selects the configured send_port. A datagram sent short counts as a failure.
int PeerStation::SendTo(uint32_t ip, const uint8_t* b, size_t n, unsigned short port)
{
    if (fd_ < 0) return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port ? port : cfg_.send_port);
    to.sin_addr.s_addr = ip;
    return sendto(fd_, b, n, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == ssize_t(n) ? 0 : -1;
}

int PeerStation::SendAck(uint32_t ip, uint16_t id, unsigned short port)
{
    uint8_t out[UDP_PACK_MIN_LEN];
    int n = UdpPack_PackAck(ip, id, out, sizeof out);
    return n > 0 ? SendTo(ip, out, size_t(n), port) : -1;
}

int PeerStation::SendPacket(uint32_t ip, uint8_t type, uint16_t cmd, uint16_t id,
                            const std::vector<uint8_t>& payload, unsigned short port)
{
    uint8_t out[UDP_PACK_MAX_LEN];
    int n = UdpPack_Pack(type, ip, cmd, id, payload.data(), int(payload.size()), out, sizeof out);
    return n > 0 ? SendTo(ip, out, size_t(n), port) : -1;
}

int PeerStation::SendData(uint32_t ip, uint16_t cmd, const std::vector<uint8_t>& payload, int ack_wait_ms,
                          uint16_t* id_out)
{
    const uint16_t id = NextId();
    if (id_out) *id_out = id;
    // Marked before sending, so an acknowledgement that arrives before the wait begins is still
    // found, and an older record with the same id is not taken for it.
    const size_t mark = Mark();
    if (SendPacket(ip, UDP_PACK_TYPE_DATA, cmd, id, payload) != 0) return -1;
    if (ack_wait_ms <= 0) return 0;
    return WaitFor([id](const PeerPacket& p) { return p.IsAck() && p.id == id; }, ack_wait_ms, nullptr, mark) ? 0
                                                                                                              : -1;
}

int PeerStation::SendRequest(uint32_t ip, uint16_t cmd, const std::vector<uint8_t>& payload, PeerPacket* answer,
                             int wait_ms)
{
    const uint16_t id = NextId();
    // The answer to a command is numbered 0x80 higher, so 0x3011 is answered by 0x3091. The id
    // must match too, which keeps a late answer to an earlier request from ending this wait.
    const uint16_t rsp = uint16_t(cmd + 0x80);
    const size_t mark = Mark();
    if (SendPacket(ip, UDP_PACK_TYPE_DATA, cmd, id, payload) != 0) return -1;
    auto match = [id, rsp](const PeerPacket& p) {
        return p.framed && p.type == UDP_PACK_TYPE_DATA && p.sum_ok && p.cmd == rsp && p.id == id;
    };
    return WaitFor(match, wait_ms, answer, mark) ? 0 : -1;
}

int PeerStation::SendRaw(uint32_t ip, const std::vector<uint8_t>& bytes, unsigned short port)
{
    return SendTo(ip, bytes.data(), bytes.size(), port);
}

int PeerStation::JoinGroup(const std::string& group)
{
    struct ip_mreqn m;
    memset(&m, 0, sizeof m);
    if (fd_ < 0 || inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr) != 1) return -1;
    m.imr_ifindex = ifindex_;
    return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 ? 0 : -1;
}

std::vector<PeerPacket> PeerStation::Received() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_;
}

// match runs with lock_ held, here and in the wait methods. It must not call a method of this
// station that takes lock_, because the mutex is not recursive.
std::vector<PeerPacket> PeerStation::Received(const PeerMatch& match) const
{
    std::lock_guard<std::mutex> g(lock_);
    std::vector<PeerPacket> out;
    for (const auto& p : received_)
        if (match(p)) out.push_back(p);
    return out;
}

int PeerStation::Count(const PeerMatch& match) const { return int(Received(match).size()); }

// The mark is an index into the records, so it keeps its meaning only until ClearReceived empties
// them.
size_t PeerStation::Mark() const
{
    std::lock_guard<std::mutex> g(lock_);
    return received_.size();
}

// Scans the records from index from, then sleeps until OnPacket signals. The index i survives each
// wake-up, so a record is tested once. With ms 0 the records already there are still searched.
bool PeerStation::WaitFor(const PeerMatch& match, int ms, PeerPacket* out, size_t from) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(lock_);
    size_t i = from;
    for (;;) {
        for (; i < received_.size(); i++) {
            if (match(received_[i])) {
                if (out) *out = received_[i];
                return true;
            }
        }
        // A timeout ends the wait only when no unread record is left. One that arrived just as the
        // time ran out gets a last scan.
        if (arrived_.wait_until(g, deadline) == std::cv_status::timeout && i >= received_.size()) return false;
    }
}

// Counts from the first stored record, so matches from before the call count as well. A count of 0
// is met at once.
bool PeerStation::WaitCount(const PeerMatch& match, int count, int ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> g(lock_);
    size_t i = 0;
    int n = 0;
    for (;;) {
        for (; i < received_.size(); i++) n += match(received_[i]) ? 1 : 0;
        if (n >= count) return true;
        if (arrived_.wait_until(g, deadline) == std::cv_status::timeout && i >= received_.size()) return false;
    }
}

void PeerStation::ClearReceived()
{
    std::lock_guard<std::mutex> g(lock_);
    received_.clear();
}

// Shows the payload for a framed packet and the whole datagram for a raw one, as hex after a
// colon. A good packet with payload bytes 1 and 255 ends in "len=2 sum=ok: 01 ff".
std::string PeerStation::Describe(const PeerPacket& p)
{
    char head[160];
    struct in_addr a;
    a.s_addr = p.src_ip;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    if (p.framed)
        snprintf(head, sizeof head, "%s:%u type=%02x cmd=%04x id=%u len=%zu sum=%s", ip, p.src_port, p.type, p.cmd,
                 p.id, p.payload.size(), p.sum_ok ? "ok" : "bad");
    else
        snprintf(head, sizeof head, "%s:%u raw len=%zu", ip, p.src_port, p.bytes.size());
    std::string s = head;
    const auto& body = p.framed ? p.payload : p.bytes;
    if (!body.empty()) s += ":";
    for (uint8_t b : body) {
        char h[4];
        snprintf(h, sizeof h, " %02x", b);
        s += h;
    }
    return s;
}

void PeerStation::RcvLoop()
{
    // Larger than the biggest UDP datagram, so nothing is cut off on receipt.
    std::vector<uint8_t> buf(65536);
    while (run_.load()) {
        struct pollfd pfd = {fd_, POLLIN, 0};
        // The 100 ms limit brings the loop back to run_ even when nothing arrives, which is how
        // Stop gets it to end.
        if (poll(&pfd, 1, 100) <= 0) continue;
        struct sockaddr_in src;
        alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(struct in_pktinfo))];
        struct iovec iov = {buf.data(), buf.size()};
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &src;
        mh.msg_namelen = sizeof src;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd_, &mh, 0);
        if (n < 0) continue;
        uint32_t dst = 0;
        // IP_PKTINFO delivers the destination address from the datagram's header. Without it dst
        // stays 0, which leads to the address being asked again below.
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof pi);
                dst = pi.ipi_addr.s_addr;
            }
        }
        // sent to the address it holds by another host: not its own broadcast, and the
        // address has not changed; anything else (broadcast, group, a new address) asks again
        const uint32_t own = local_ip_.load();
        if (own == 0 || dst != own || src.sin_addr.s_addr == own) {
            struct ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", cfg_.ifname.c_str());
            // If the query fails, the last known address stays and the datagram is handled as a
            // foreign one.
            if (ioctl(fd_, SIOCGIFADDR, &ifr) == 0) {
                struct sockaddr_in a;
                memcpy(&a, &ifr.ifr_addr, sizeof a);
                local_ip_.store(a.sin_addr.s_addr);
                if (src.sin_addr.s_addr == a.sin_addr.s_addr) continue;  // its own broadcast
            }
        }
        PeerPacket p;
        p.src_ip = src.sin_addr.s_addr;
        p.src_port = ntohs(src.sin_port);
        p.bytes.assign(buf.begin(), buf.begin() + n);
        p.at_ms = NowMs();
        UdpPackView v;
        // With framed off, each datagram is treated as too short for a command packet. It is then
        // only recorded, without acknowledgement or answer.
        int rc = cfg_.framed ? UdpPack_Unpack(buf.data(), int(n), &v) : UDP_PACK_SHORT;
        // A packet with a bad sum is still decoded and recorded, so a caller can look at it;
        // sum_ok then keeps it from being acknowledged or answered.
        if (rc == UDP_PACK_OK || rc == UDP_PACK_BAD_SUM) {
            p.framed = true;
            p.type = v.head.type;
            p.cmd = v.target.cmd;
            p.id = v.target.id;
            p.payload.assign(v.dat, v.dat + v.dat_len);
            // The sum covers everything from byte 8 up to the sum byte at the end, n - 9 bytes in
            // all. A packet of 13 bytes has 4 of them summed.
            p.sum_ok = get_pack_checksum(buf.data() + 8, int(n) - 9) == v.sum;
        }
        OnPacket(p);
    }
}

// Runs on the receive thread. The decisions and the record are made under lock_, and the sending
// follows after it is released. Acknowledging and answering are independent: a packet whose
// acknowledgement is withheld still gets its answer, and a resent copy gets it once more.
void PeerStation::OnPacket(const PeerPacket& p)
{
    bool ack = false;
    const Answer* answer = nullptr;
    // A copy, because SetAnswer or ClearAnswers may change the map once the lock is released.
    Answer copy;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (p.framed && p.type == UDP_PACK_TYPE_DATA && p.sum_ok && !p.IsAck()) {
            // The id is noted before the withhold count is looked at, so a packet swallowed by the
            // count has also had its first copy. With both in force and a count of 1, the first
            // copy uses up the count and the second is acknowledged.
            const bool first = withhold_first_ && seen_ids_.insert({p.src_ip, p.id}).second;
            if (withhold_ > 0)
                withhold_--;
            else
                ack = auto_ack_ && !first;
            auto it = answers_.find(p.cmd);
            if (it != answers_.end()) {
                copy = it->second;
                answer = &copy;
            }
        }
        // Everything is stored, including acknowledgements, bad sums and raw datagrams; the
        // matchers pick out what they need.
        received_.push_back(p);
    }
    // acknowledged on receipt, before a waiter can send its next command
    if (ack) SendAck(p.src_ip, p.id, cfg_.ack_port);
    arrived_.notify_all();
    if (answer) {
        uint8_t out[UDP_PACK_MAX_LEN];
        // The answer carries the request's id, which lets the asker pair the two. It goes to
        // send_port at the sender's address, not to the port the request came from.
        int n = UdpPack_Pack(UDP_PACK_TYPE_DATA, p.src_ip, uint16_t(p.cmd + 0x80), p.id, answer->payload.data(),
                             int(answer->payload.size()), out, sizeof out);
        if (n <= 0) return;
        // an answer due at once leaves from here; only a delayed one waits for the job thread
        if (answer->delay_ms <= 0)
            SendTo(p.src_ip, out, size_t(n), 0);
        else
            Schedule(answer->delay_ms, p.src_ip, std::vector<uint8_t>(out, out + n));
    }
}

void PeerStation::Schedule(int delay_ms, uint32_t ip, std::vector<uint8_t> bytes)
{
    {
        std::lock_guard<std::mutex> g(job_lock_);
        // The map is sorted by due time and keeps several jobs with the same time. The notify
        // below makes the job thread look again, as the new job may be due before the one it is
        // sleeping for.
        jobs_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                      Job{ip, std::move(bytes)});
    }
    job_cv_.notify_all();
}

// answers go out from here, so that a delayed answer never holds up the receive thread
void PeerStation::JobLoop()
{
    // The lock is held except while waiting and while sending, so jobs_ cannot change between the
    // look at its first entry and the removal.
    std::unique_lock<std::mutex> g(job_lock_);
    while (run_.load()) {
        if (jobs_.empty()) {
            job_cv_.wait(g);  // Schedule and Stop notify
            continue;
        }
        auto due = jobs_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            // May wake early for a new job or for Stop, so the loop starts over and reads run_ and
            // the first entry afresh.
            job_cv_.wait_until(g, due);
            continue;
        }
        // Taken out of the map before unlocking, since Schedule may insert while the datagram is
        // being sent.
        Job j = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        g.unlock();
        SendTo(j.ip, j.bytes.data(), j.bytes.size(), 0);
        g.lock();
    }
}
