// The network helpers on a namespace's eth0, with a neighbour on the same bridge.
#include "app/net_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "board/unit_path.h"
#include "support/netns.h"
#include "support/trace_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0)
{
    // The steady clock keeps the measured waits free of changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

uint32_t Addr(const char* dotted)
{
    // Zeroed first, so text that does not parse gives 0. The result is in network byte order, as
    // the helpers return addresses.
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

class NetHelpers : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no test dereferences the null lan.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
    }
    std::unique_ptr<NetLan> lan;
};

TEST_F(NetHelpers, InterfaceReadsOnEth0)
{
    lan->RunIn(0, [&] {
        EXPECT_EQ(uint32_t(GetLocalIp()), lan->IpNet(0));
        // Room for the longest dotted address, 15 characters, and its terminating zero.
        char text[16];
        EXPECT_EQ(uint32_t(GetLocalIpStr(text)), lan->IpNet(0));
        EXPECT_STREQ(text, lan->Ip(0).c_str());
        char mac[18];
        ASSERT_EQ(GetLocalMacStr(mac), 0);
        EXPECT_EQ(std::string(mac), lan->Mac(0));  // lower case, 17 characters
        EXPECT_EQ(strlen(mac), 17u);
        uint8_t raw[6];
        ASSERT_EQ(GetLocalMac(raw), 0);
        EXPECT_EQ(raw[5], 0x0A);
        EXPECT_EQ(uint32_t(GetLocalMaskAddr()), Addr("255.255.255.0"));

        int index = 0;
        uint32_t addr = 0;
        uint8_t hw[6];
        ASSERT_EQ(read_interface("eth0", &index, &addr, hw), 0);
        EXPECT_EQ(index, int(if_nametoindex("eth0")));
        EXPECT_EQ(addr, lan->IpNet(0));
        EXPECT_EQ(memcmp(hw, raw, 6), 0);
    });
    int out = 0;
    EXPECT_EQ(ConvertIpStr2IpInt("198.51.100.7", &out), 0);
    EXPECT_EQ(uint32_t(out), Addr("198.51.100.7"));
}

TEST_F(NetHelpers, Eth0StandsForTheConfiguredInterface)
{
    setenv("STATION_IFACE", "lo", 1);
    // The variable takes effect through the reload, so each change to it is followed by one.
    UnitPath_Reload();
    lan->RunIn(0, [&] { EXPECT_EQ(uint32_t(GetLocalIp()), Addr("127.0.0.1")); });
    // The environment belongs to the whole process; left set, it would send later tests to lo.
    unsetenv("STATION_IFACE");
    UnitPath_Reload();
    lan->RunIn(0, [&] { EXPECT_EQ(uint32_t(GetLocalIp()), lan->IpNet(0)); });
}

TEST_F(NetHelpers, WithoutAnAddressReadsFailAndTheRepeatCheckSaysNo)
{
    ASSERT_EQ(lan->Exec(0, {"ip", "addr", "flush", "dev", "eth0"}), 0);
    TraceCapture traces;
    lan->RunIn(0, [&] {
        EXPECT_EQ(GetLocalIp(), -1);
        uint8_t mac[6];
        EXPECT_EQ(GetLocalMac(mac), 0);  // the link is still there
        // The neighbour does hold this address, so 0 here means that the question could not be
        // asked, not that the address is free.
        EXPECT_EQ(check_ip_repeat(lan->IpNet(1)), 0);
    });
    EXPECT_TRUE(traces.Contains("SIOCGIFADDR failed"));
    EXPECT_TRUE(traces.Contains("check_ip_repeat"));
}

TEST_F(NetHelpers, ReceiveSocketOptions)
{
    TraceCapture traces;
    lan->RunIn(0, [&] {
        int a = create_rcv_udp_socket("eth0", 26001, 0);
        ASSERT_GE(a, 0);
        EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
        // The first socket is still open on port 26001, so this bind succeeds only with address
        // reuse. The last argument selects blocking mode: 0 gives a non-blocking socket, 1 a
        // blocking one.
        int b = create_rcv_udp_socket("eth0", 26001, 1);  // address reuse
        ASSERT_GE(b, 0);
        EXPECT_FALSE(fcntl(b, F_GETFL) & O_NONBLOCK);
        EXPECT_EQ(set_block_io(b, 0), 0);
        EXPECT_TRUE(fcntl(b, F_GETFL) & O_NONBLOCK);
        close(a);
        close(b);
        EXPECT_EQ(create_rcv_udp_socket("nosuch0", 26001, 0), -1);
        int t = create_trs_udp_socket();
        EXPECT_GE(t, 0);
        close(t);
    });
    EXPECT_TRUE(traces.Contains("SO_BINDTODEVICE Failure"));
}

TEST_F(NetHelpers, MulticastJoinAndLeaveOnEth0)
{
    int rx = -1, tx = -1;
    // A socket stays in the network namespace where it was created, so rx and tx keep acting for
    // host 0 and host 1 when used outside RunIn.
    lan->RunIn(0, [&] {
        rx = create_rcv_udp_socket("eth0", 26002, 0);
        ASSERT_GE(rx, 0);
        ASSERT_EQ(join_multicast_group("eth0", rx, "239.7.7.7"), 0);
    });
    lan->RunIn(1, [&] { tx = socket(AF_INET, SOCK_DGRAM, 0); });
    // Repeated because an ASSERT inside the lambda only leaves the lambda, and the test would go
    // on with a bad descriptor.
    ASSERT_GE(rx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(26002);
    to.sin_addr.s_addr = Addr("239.7.7.7");
    auto heard = [&](const char* text) {
        sendto(tx, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{rx, POLLIN, 0};
        // A timeout is the "not heard" result, so the check after leaving the group takes the full
        // half second.
        if (poll(&p, 1, 500) != 1) return false;
        char buf[32] = {};
        sockaddr_in src{};
        socklen_t sl = sizeof src;
        ssize_t n = recvfrom(rx, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&src), &sl);
        // The sender must be the neighbour, so a stray datagram does not count as heard.
        return n == ssize_t(strlen(text)) && src.sin_addr.s_addr == lan->IpNet(1);
    };
    EXPECT_TRUE(heard("one"));
    EXPECT_EQ(leave_multicast_group("eth0", rx, "239.7.7.7"), 0);
    EXPECT_FALSE(heard("two"));
    EXPECT_EQ(join_multicast_group("eth0", rx, "not.a.group"), -1);
    close(rx);
    close(tx);
}

TEST_F(NetHelpers, ArppingLiveAndAbsentAddress)
{
    lan->RunIn(0, [&] {
        int index = 0;
        uint32_t own = 0;
        uint8_t mac[6];
        ASSERT_EQ(read_interface("eth0", &index, &own, mac), 0);
        auto t0 = Clock::now();
        EXPECT_EQ(arpping(lan->IpNet(1), own, mac, "eth0"), 1);
        EXPECT_LT(MsSince(t0), 1000);
        t0 = Clock::now();
        EXPECT_EQ(arpping(Addr("198.51.100.99"), own, mac, "eth0"), 0);
        // With nobody to answer, the probe has to wait out its timeout of about two seconds. The
        // lower bound catches giving up early, the upper one a wait that keeps starting over.
        EXPECT_GE(MsSince(t0), 1900);
        EXPECT_LT(MsSince(t0), 3500);
        EXPECT_EQ(check_ip_repeat(lan->IpNet(1)), 1);
        EXPECT_EQ(check_ip(Addr("198.51.100.98")), 0);
    });
}

// A neighbour that answers ARP requests for an address nobody has, in the way a case says.
class FakeArpResponder {
public:
    FakeArpResponder(const NetLan& lan, int host, uint32_t answer_for, bool wrong_mac, bool wrong_addr)
    {
        lan.RunIn(host, [&] {
            // Opened and bound before the thread starts, so a request sent as soon as the
            // constructor returns is queued on the socket and not missed.
            fd_ = socket(AF_PACKET, SOCK_RAW, htons(0x0806));
            sockaddr_ll ll{};
            ll.sll_family = AF_PACKET;
            ll.sll_protocol = htons(0x0806);
            ll.sll_ifindex = int(if_nametoindex("eth0"));
            bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
            ifindex_ = ll.sll_ifindex;
        });
        // Captures by value, because the constructor's parameters are gone while Loop still runs.
        thread_ = std::thread([=, this] { Loop(answer_for, wrong_mac, wrong_addr); });
    }
    ~FakeArpResponder()
    {
        // The order matters: Loop sees the flag within one 50 ms poll, and the descriptor is
        // closed only after the join, so the thread never polls a closed one.
        run_ = false;
        thread_.join();
        close(fd_);
    }

private:
    void Loop(uint32_t answer_for, bool wrong_mac, bool wrong_addr)
    {
        while (run_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            uint8_t in[ARP_MSG_LEN];
            ssize_t n = recv(fd_, in, sizeof in, 0);
            arpMsg req;
            if (n < 0 || ArpMsg_Unpack(in, int(n), &req) != 0) continue;
            // Takes only requests (operation 1) for the faked address; other ARP traffic on the
            // bridge is ignored.
            if (req.operation != 1 || req.tInaddr != answer_for) continue;
            arpMsg rsp{};
            memcpy(rsp.h_dest, req.sHaddr, 6);
            const uint8_t mine[6] = {0x02, 0, 0, 0, 0, 0x77};
            memcpy(rsp.h_source, mine, 6);
            rsp.h_proto = 0x0806;
            rsp.htype = 1;
            rsp.ptype = 0x0800;
            rsp.hlen = 6;
            rsp.plen = 4;
            rsp.operation = 2;
            memcpy(rsp.sHaddr, mine, 6);
            rsp.sInaddr = wrong_addr ? answer_for ^ 0x01000000 : answer_for;
            memcpy(rsp.tHaddr, req.sHaddr, 6);
            // Only the target inside the ARP payload is changed. The Ethernet destination stays
            // the asker's, so the frame still arrives and the probe has to reject it by its
            // content.
            if (wrong_mac) rsp.tHaddr[5] ^= 0xFF;
            rsp.tInaddr = req.sInaddr;
            uint8_t out[ARP_MSG_LEN];
            ArpMsg_Pack(rsp, out);
            sockaddr_ll to{};
            to.sll_family = AF_PACKET;
            to.sll_ifindex = ifindex_;
            to.sll_halen = 6;
            memcpy(to.sll_addr, req.sHaddr, 6);
            sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    int fd_ = -1;
    int ifindex_ = 0;
    std::atomic<bool> run_{true};
    std::thread thread_;
};

TEST_F(NetHelpers, ArppingTakesOnlyTheReplyForItsMacFromTheProbedAddress)
{
    struct Case {
        const char* name;
        bool wrong_mac;
        bool wrong_addr;
        int result;
    };
    const Case cases[] = {
        {"matching_reply", false, false, 1},
        {"reply_to_another_mac", true, false, 0},
        {"reply_from_another_address", false, true, 0},
    };
    // Neither host of the network owns this address, so a reply can come only from the fake
    // responder.
    const uint32_t probed = Addr("198.51.100.77");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one turn of the loop: its thread is joined before the next case starts, so two
        // responders never answer the same probe.
        FakeArpResponder neighbour(*lan, 1, probed, c.wrong_mac, c.wrong_addr);
        lan->RunIn(0, [&] {
            int index = 0;
            uint32_t own = 0;
            uint8_t mac[6];
            ASSERT_EQ(read_interface("eth0", &index, &own, mac), 0);
            // A reply that does not match must be passed over, which leaves the probe to time out
            // with 0.
            EXPECT_EQ(arpping(probed, own, mac, "eth0"), c.result);
        });
    }
}

}  // namespace
