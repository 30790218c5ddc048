/*
 * Wraps the socket and ioctl calls that the networking code needs: UDP sockets and their multicast
 * membership, the facts of one interface, and an ARP probe that tells whether another host holds
 * an address. Interface questions go through an ifreq filled with the name UnitIfaceName gives.
 * For a duplicate check, check_ip_repeat reads eth0, stores its address and MAC in server_config
 * and calls check_ip, which copies that record and hands it to arpping. The record is the only
 * state kept between calls, so check_ip relies on an earlier check_ip_repeat to have filled it.
 */
#include "app/net_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/byte_order.h"
#include "app/trace.h"
#include "os/os_q.h"
#include "board/unit_path.h"

namespace {

// the ARP probe's record of the unit's own address (server_config)
struct ServerConfig {
    uint32_t server = 0;
    int ifindex = 0;
    uint8_t arp[6] = {};
};

struct NetHelpersRun {
    std::mutex lock;  // over server_config
    ServerConfig server_config;
};
NetHelpersRun net_helpers_run;

// Kept in host order: the socket calls convert it with htons, the frame with PutBe16.
constexpr uint16_t ETH_P_ARP_ = 0x0806;

// a datagram socket closed on every path
struct DgramSocket {
    int fd;
    DgramSocket() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~DgramSocket()
    {
        if (fd >= 0) close(fd);
    }
    // No copies, as two owners would close the same descriptor number, which may by then belong to
    // another socket.
    DgramSocket(const DgramSocket&) = delete;
    DgramSocket& operator=(const DgramSocket&) = delete;
};

void FillIfreq(struct ifreq* ifr, const char* unit_ifname)
{
    memset(ifr, 0, sizeof *ifr);
    // snprintf cuts a name that is too long and still ends it with a NUL.
    snprintf(ifr->ifr_name, sizeof ifr->ifr_name, "%s", UnitIfaceName(unit_ifname));
}

// one interface ioctl on a fresh socket; 0 or -1 (errno kept), or -2 when no socket
int IfIoctl(const char* unit_ifname, unsigned long req, struct ifreq* ifr)
{
    DgramSocket s;
    // Kept apart from -1 so that GetLocalIp and GetLocalMac can trace a missing socket and stay
    // quiet when only the ioctl fails.
    if (s.fd < 0) return -2;
    FillIfreq(ifr, unit_ifname);
    return ioctl(s.fd, req, ifr) == 0 ? 0 : -1;
}

uint32_t SockaddrIn(const struct sockaddr& sa)
{
    struct sockaddr_in sin;
    // Copied rather than cast, so the bytes are read through an object of their real type; the
    // result stays in network order.
    memcpy(&sin, &sa, sizeof sin);
    return sin.sin_addr.s_addr;
}

int GroupMembership(const char* ifname, int fd, const char* group, int opt, const char* fail_text)
{
    // asked on the socket itself: the index as the socket's own network namespace knows it
    struct ifreq ifr;
    FillIfreq(&ifr, ifname);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        TRACE_E("ioctl call failure!msg:%s\n", strerror(errno));
        return -1;
    }
    // by interface index, not by its address: the address may come later by DHCP or change
    struct ip_mreqn mreq;
    memset(&mreq, 0, sizeof mreq);
    // A null group is refused before inet_pton would read it. The text traced is the caller's,
    // since join and leave share this code.
    if (!group || inet_pton(AF_INET, group, &mreq.imr_multiaddr) != 1) {
        TRACE_E("%s", fail_text);
        return -1;
    }
    // With an index set, Linux picks the interface by it and ignores the zero imr_address.
    mreq.imr_ifindex = ifr.ifr_ifindex;
    if (setsockopt(fd, IPPROTO_IP, opt, &mreq, sizeof mreq) != 0) {
        TRACE_E("%s", fail_text);
        return -1;
    }
    return 0;
}

// a packet socket closed on every path
struct PacketSocket {
    int fd = -1;
    ~PacketSocket()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int select_ex(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout)
{
    for (;;) {
        int rc = select(nfds, readfds, writefds, exceptfds, timeout);
        // A timeout (0) and errors other than EINTR go straight back to the caller.
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

int create_trs_udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int set_block_io(int fd, int is_block)
{
    // The present flags are read first because F_SETFL replaces the whole set; changing O_NONBLOCK
    // alone keeps the others.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        TRACE_E("Cant Not Get Socket Flags!");
        return -1;
    }
    if (is_block) {
        if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            TRACE_E("Cant Not Set Socket Flags Block!");
            return -1;
        }
    } else if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TRACE_E("Cant Not Set Socket Flags Non_Block!");
        return -1;
    }
    return 0;
}

int create_rcv_udp_socket(const char* ifname, unsigned short port, int block)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Must be set before bind: it lets several UDP sockets that all have this option share the
    // port.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        TRACE_E("Setsockopt SOL_SOCKET::SO_REUSEADDR Failure!");
        close(fd);
        return -1;
    }
    const char* dev = UnitIfaceName(ifname);
    // Limits the socket to datagrams of this interface, although the bind below takes any local
    // address. The length counts the NUL, so "eth0" gives 5.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, socklen_t(strlen(dev) + 1)) != 0) {
        TRACE_E("Setsockopt SOL_SOCKET::SO_BINDTODEVICE Failure!");
        close(fd);
        return -1;
    }
    if (set_block_io(fd, block) != 0) {
        TRACE_E("Set Asynchronous IO Failure!");
        close(fd);
        return -1;
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0) {
        TRACE_E("bind call failure!msg:%s", strerror(errno));
        close(fd);
        return -1;
    }
    // Lets multicast sent from this socket also reach group members on this same host.
    unsigned char loop = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        TRACE_E("Setsockopt IPPROTO_IP::IP_MULTICAST_LOOP Failure!");
        close(fd);
        return -1;
    }
    return fd;
}

int join_multicast_group(const char* ifname, int fd, const char* group)
{
    return GroupMembership(ifname, fd, group, IP_ADD_MEMBERSHIP,
                           "Setsockopt IPPROTO_IP::IP_ADD_MEMBERSHIP Failure!");
}

int leave_multicast_group(const char* ifname, int fd, const char* group)
{
    return GroupMembership(ifname, fd, group, IP_DROP_MEMBERSHIP,
                           "Setsockopt IPPROTO_IP::IP_DROP_MEMBERSHIP Failure!");
}

int GetLocalIp()
{
    struct ifreq ifr;
    int rc = IfIoctl("eth0", SIOCGIFADDR, &ifr);
    if (rc == -2) TRACE_E("socket create failse...GetLocalIp!");
    if (rc != 0) return -1;
    return int(SockaddrIn(ifr.ifr_addr));
}

int GetLocalIpStr(char* text)
{
    int ip = GetLocalIp();
    if (text) {
        struct in_addr a;
        a.s_addr = uint32_t(ip);
        if (ip == -1 || !inet_ntop(AF_INET, &a, text, 16)) text[0] = 0;
    }
    return ip;
}

int GetLocalMac(uint8_t* mac)
{
    struct ifreq ifr;
    int rc = IfIoctl("eth0", SIOCGIFHWADDR, &ifr);
    if (rc == -2) TRACE_E("socket create failse...GetLocalMac!");
    if (rc != 0) return -1;
    // An Ethernet address fills the first 6 bytes of sa_data; mac stays untouched on failure.
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int GetLocalMacStr(char* text)
{
    uint8_t mac[6];
    if (GetLocalMac(mac) != 0) return -1;
    // Six pairs of digits, five colons and the NUL make 18.
    snprintf(text, 18, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int GetLocalMaskAddr()
{
    struct ifreq ifr;
    if (IfIoctl("eth0", SIOCGIFNETMASK, &ifr) != 0) return -1;
    return int(SockaddrIn(ifr.ifr_netmask));
}

int ConvertIpStr2IpInt(const char* text, int* out)
{
    // Null arguments skip the conversion, and 0 comes back in either case, so the return value
    // says nothing about the text.
    if (text && out) inet_pton(AF_INET, text, out);
    return 0;
}

// Asks its questions over one socket and stops at the first failure, so outputs written before it
// keep their new values: a failed index query leaves *addr set. A null addr, ifindex or mac skips
// that output, but the index is queried even when ifindex is null.
int read_interface(const char* ifname, int* ifindex, uint32_t* addr, uint8_t* mac)
{
    DgramSocket s;
    if (s.fd < 0) {
        TRACE_PRINT("socket failed!: %s\n", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    if (addr) {
        FillIfreq(&ifr, ifname);
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(s.fd, SIOCGIFADDR, &ifr) != 0) {
            TRACE_PRINT("SIOCGIFADDR failed, is the interface up and configured?: %s\n", strerror(errno));
            return -1;
        }
        *addr = SockaddrIn(ifr.ifr_addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, addr, text, sizeof text);
        TRACE_PRINT("%s (our ip) = %s\n", ifr.ifr_name, text);
    }
    // Filled again because SIOCGIFADDR wrote its answer into the union that the next request
    // shares.
    FillIfreq(&ifr, ifname);
    if (ioctl(s.fd, SIOCGIFINDEX, &ifr) != 0) {
        TRACE_PRINT("SIOCGIFINDEX failed!: %s\n", strerror(errno));
        return -1;
    }
    if (ifindex) *ifindex = ifr.ifr_ifindex;
    TRACE_PRINT("adapter index %d\n", ifr.ifr_ifindex);
    if (mac) {
        FillIfreq(&ifr, ifname);
        if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) {
            TRACE_PRINT("SIOCGIFHWADDR failed!: %s\n", strerror(errno));
            return -1;
        }
        memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        TRACE_PRINT("adapter hardware address %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3],
                    mac[4], mac[5]);
    }
    return 0;
}

void ArpMsg_Pack(const arpMsg& m, uint8_t* out)
{
    // The fields end at byte 41; the memset leaves bytes 42 to 59 as zero padding, up to
    // Ethernet's minimum frame of 60 bytes without its checksum.
    memset(out, 0, ARP_MSG_LEN);
    memcpy(out + 0, m.h_dest, 6);
    memcpy(out + 6, m.h_source, 6);
    // The 16-bit fields are in host order in the struct and go out big-endian: 0x0806 becomes 08
    // 06.
    PutBe16(out + 12, m.h_proto);
    PutBe16(out + 14, m.htype);
    PutBe16(out + 16, m.ptype);
    out[18] = m.hlen;
    out[19] = m.plen;
    PutBe16(out + 20, m.operation);
    memcpy(out + 22, m.sHaddr, 6);
    memcpy(out + 28, &m.sInaddr, 4);  // already in network order
    memcpy(out + 32, m.tHaddr, 6);
    memcpy(out + 38, &m.tInaddr, 4);
}

int ArpMsg_Unpack(const uint8_t* b, int len, arpMsg* m)
{
    if (!b || len < 42) return -1;  // every field up to tInaddr must be there
    memcpy(m->h_dest, b + 0, 6);
    memcpy(m->h_source, b + 6, 6);
    m->h_proto = GetBe16(b + 12);
    m->htype = GetBe16(b + 14);
    m->ptype = GetBe16(b + 16);
    m->hlen = b[18];
    m->plen = b[19];
    m->operation = GetBe16(b + 20);
    memcpy(m->sHaddr, b + 22, 6);
    memcpy(&m->sInaddr, b + 28, 4);
    memcpy(m->tHaddr, b + 32, 6);
    memcpy(&m->tInaddr, b + 38, 4);
    return 0;
}

// Broadcasts one ARP request for yiaddr, then reads ARP frames until a matching reply comes or 2 s
// pass. ip and mac are the sender's own; mac is also what a reply must be addressed to.
int arpping(uint32_t yiaddr, uint32_t ip, const uint8_t* mac, const char* ifname)
{
    PacketSocket s;
    s.fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP_));
    if (s.fd < 0) {
        TRACE_E("Could not open raw socket");
        return -1;
    }
    int on = 1;
    if (setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        TRACE_E("Could not setsocketopt on raw socket");
        return -1;
    }
    // the named interface only, for sending and for the replies read
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP_);
    // if_nametoindex gives 0 for an unknown name. Binding to index 0 would mean any interface,
    // hence the test below.
    ll.sll_ifindex = int(if_nametoindex(UnitIfaceName(ifname)));
    if (ll.sll_ifindex == 0 || bind(s.fd, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) != 0) {
        TRACE_E("Could not setsocketopt on raw socket");
        return -1;
    }

    arpMsg req;
    memset(&req, 0, sizeof req);
    memset(req.h_dest, 0xFF, 6);
    memcpy(req.h_source, mac, 6);
    req.h_proto = ETH_P_ARP_;
    // Hardware type 1 is Ethernet and protocol 0x0800 is IPv4, with addresses of 6 and 4 bytes;
    // operation 1 is a request, 2 a reply.
    req.htype = 1;
    req.ptype = 0x0800;
    req.hlen = 6;
    req.plen = 4;
    req.operation = 1;
    memcpy(req.sHaddr, mac, 6);
    // probing our own address, the request carries sender address 0 (a duplicate-address probe):
    // a host that also holds the address ignores a request that seems to come from itself
    req.sInaddr = yiaddr == ip ? 0 : ip;
    req.tInaddr = yiaddr;
    uint8_t frame[ARP_MSG_LEN];
    ArpMsg_Pack(req, frame);

    ll.sll_halen = 6;
    memset(ll.sll_addr, 0xFF, 6);
    if (sendto(s.fd, frame, sizeof frame, 0, reinterpret_cast<struct sockaddr*>(&ll), sizeof ll) < 0)
        TRACE_E("arp send error: %s", strerror(errno));

    // the unit steps its wall clock: the 2 s budget runs on the monotonic one
    const int64_t deadline = os_monotonic_ms() + 2000;
    for (;;) {
        // Worked out anew on each pass, so unrelated ARP traffic or a signal cannot restart the
        // wait: with 1500 ms left, select gets 1 s and 500000 us.
        int64_t left = deadline - os_monotonic_ms();
        if (left <= 0) break;
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(s.fd, &fds);
        struct timeval tv;
        tv.tv_sec = left / 1000;
        tv.tv_usec = (left % 1000) * 1000;
        int rc = select(s.fd + 1, &fds, nullptr, nullptr, &tv);
        if (rc < 0) {
            if (errno == EINTR) continue;
            TRACE_E("Error on ARPING request: %s", strerror(errno));
            break;
        }
        if (rc == 0) break;
        uint8_t in[ARP_MSG_LEN];
        // A longer frame is cut to 60 bytes, which still covers the 42 that ArpMsg_Unpack needs; a
        // failed or short read just starts the next pass.
        ssize_t n = recv(s.fd, in, sizeof in, 0);
        arpMsg rsp;
        if (n < 0 || ArpMsg_Unpack(in, int(n), &rsp) != 0) continue;
        // Only a reply addressed to our MAC and naming the probed address as its sender counts;
        // other ARP frames are passed over.
        if (rsp.operation == 2 && memcmp(rsp.tHaddr, mac, 6) == 0 && rsp.sInaddr == yiaddr) return 1;
    }
    return 0;
}

int check_ip(uint32_t addr)
{
    // Works on a copy, so the lock is not held during a probe that can take 2 s.
    ServerConfig cfg;
    {
        std::lock_guard<std::mutex> g(net_helpers_run.lock);
        cfg = net_helpers_run.server_config;
    }
    // No answer (0) and a socket failure (-1) both come out as 0, so 0 means that no conflict was
    // seen, not that the address is proved free.
    return arpping(addr, cfg.server, cfg.arp, "eth0") > 0 ? 1 : 0;
}

int check_ip_repeat(uint32_t addr)
{
    // Read into a local first: a read that fails halfway leaves the shared record as it was.
    ServerConfig cfg;
    if (read_interface("eth0", &cfg.ifindex, &cfg.server, cfg.arp) < 0) {
        // before DHCP has given an address there is nothing to probe for
        TRACE_E("check_ip_repeat: eth0 has no address yet, no probe");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(net_helpers_run.lock);
        net_helpers_run.server_config = cfg;
    }
    // When addr is eth0's own address, it equals the server field just stored, and arpping then
    // sends sender address 0.
    return check_ip(addr);
}
