// ctest: tsan
// The transport over real sockets: the unit's instance in one network namespace, a peer station
// in another, on one bridge.
#include "app/zaf_udp_stack/udp_comm_rt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/zaf_udp_stack/udp_cmd_instance.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

uint32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

Bytes Ip4(uint32_t ip)
{
    Bytes b(4);
    memcpy(b.data(), &ip, 4);
    return b;
}

// The unit's side: one instance and what its handler was handed (packets no waiter took).
struct Unit {
    udp_cmd_instance_t ins;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Bytes> got;
    bool started = false;
    bool hold = false;     // the handler holds each packet until Release (a slow handler)
    bool holding = false;  // it holds one now

    static void Handler(void* owner, uint8_t* dat, int len)
    {
        auto* u = static_cast<Unit*>(owner);
        UdpPackView v;
        if (!u->ins.udp.raw && UdpPack_QueuedView(dat, len, &v) == 0 && v.head.type == UDP_PACK_TYPE_DATA &&
            udp_cmd_instance_offer_rsp(&u->ins, v.target.id, v.target.cmd, v.dat, v.dat_len))
            return;
        {
            std::unique_lock<std::mutex> g(u->m);
            u->holding = u->hold;
            u->cv.notify_all();
            u->cv.wait(g, [u] { return !u->hold; });
            u->holding = false;
            u->got.emplace_back(dat, dat + len);
        }
        u->cv.notify_all();
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> g(m);
            hold = false;
        }
        cv.notify_all();
    }

    bool WaitGot(size_t count, int ms)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return got.size() >= count; });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m);
        got.clear();
    }
    std::vector<Bytes> Got()
    {
        std::lock_guard<std::mutex> g(m);
        return got;
    }
    ~Unit()
    {
        Release();
        if (started) deinit_udp_cmd_instance(&ins);
    }
};

udp_instance_cfg Cfg(Unit* u, int type = UDP_COMM_UNICAST, const char* group = nullptr, int raw = 0)
{
    return udp_instance_cfg{.pname = "test_ins",
                            .tag = "TEST",
                            .type = type,
                            .rport = 25000,
                            .tport = 25000,
                            .target_pstr = group,
                            .rmsg_qsize = 2500,
                            .tmsg_qsize = 2500,
                            .process = Unit::Handler,
                            .owner = u,
                            .raw = raw,
                            .allow_broadcast = 0};
}

class UdpStack : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
    }
    void TearDown() override
    {
        unit.reset();
        peer.reset();
        lan.reset();
    }
    // the unit's instance in host 0
    void StartUnit(const udp_instance_cfg& cfg)
    {
        int rc = -1;
        lan->RunIn(0, [&] { rc = init_udp_cmd_instance(&unit->ins, cfg); });
        unit->started = true;
        ASSERT_EQ(rc, 0);
    }
    void StartUnit() { StartUnit(Cfg(unit.get())); }
    // a peer in host 1
    void StartPeer(PeerStationConfig cfg = {})
    {
        peer = std::make_unique<PeerStation>(cfg);
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(rc, 0);
    }
    uint32_t UnitIp() const { return lan->IpNet(0); }
    uint32_t PeerIp() const { return lan->IpNet(1); }
    static bool Data(const PeerPacket& p) { return p.framed && p.type == UDP_PACK_TYPE_DATA && !p.IsAck(); }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<Unit> unit = std::make_unique<Unit>();
    std::unique_ptr<PeerStation> peer;
};

TEST_F(UdpStack, PacketsOnTheWireByteForByte)
{
    StartUnit();
    StartPeer();
    // the first packet of a fresh instance has id 1
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x1234, "abc", 3), 0);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor(Data, 1000, &p));
    Bytes want{0xA1, 0xF1, 0x10, 0x5A};
    Bytes ip = Ip4(PeerIp());
    want.insert(want.end(), ip.begin(), ip.end());
    want.insert(want.end(), {0x12, 0x34, 0x01, 0x00, 0x61, 0x62, 0x63, 0x6D});
    EXPECT_EQ(p.bytes, want);
    EXPECT_EQ(p.src_ip, UnitIp());

    // the unit's acknowledgement of id 0x0102, to the sender's address at the send port
    size_t mark = peer->Mark();
    ASSERT_EQ(peer->SendPacket(UnitIp(), UDP_PACK_TYPE_DATA, 0x0001, 0x0102, {}), 0);
    PeerPacket ack;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return q.IsAck(); }, 1000, &ack, mark));
    Bytes want_ack{0xA1, 0xF1, 0x0D, 0x5A};
    want_ack.insert(want_ack.end(), ip.begin(), ip.end());
    want_ack.insert(want_ack.end(), {0xB5, 0xA1, 0x02, 0x01, 0x59});
    EXPECT_EQ(ack.bytes, want_ack);

    // a 300-byte payload both ways: length bytes 0x39 0x5B; delivered whole with the sender's address
    Bytes big(300);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
    mark = peer->Mark();
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x0010, big.data(), 300), 0);
    ASSERT_TRUE(peer->WaitFor(Data, 1000, &p, mark));
    EXPECT_EQ(p.bytes[2], 0x39);
    EXPECT_EQ(p.bytes[3], 0x5B);
    EXPECT_EQ(p.payload, big);
    EXPECT_EQ(p.id, 2);

    ASSERT_EQ(peer->SendData(UnitIp(), 0x2001, big), 0);
    ASSERT_TRUE(unit->WaitGot(2, 1000));
    Bytes got = unit->Got()[1];
    ASSERT_EQ(got.size(), 313u);
    UdpPackView v;
    ASSERT_EQ(UdpPack_QueuedView(got.data(), int(got.size()), &v), 0);
    EXPECT_EQ(v.target.cmd, 0x2001);
    EXPECT_EQ(uint32_t(v.target.ip), PeerIp());
    EXPECT_EQ(Bytes(v.dat, v.dat + v.dat_len), big);
}

struct DropCase {
    const char* name;
    Bytes bytes;
    bool delivered;
    bool acked;
};

TEST_F(UdpStack, BadSumShortAndForeignDatagramsAreDropped)
{
    StartUnit();
    StartPeer();
    const DropCase cases[] = {
        {"bad_sum", {0xA1, 0xF1, 0x10, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0, 'a', 'b', 'c', 0x76}, false, false},
        {"data_12_bytes", {0xA1, 0xF1, 0x0D, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0}, false, false},
        {"not_a1", {0xA0, 0xF1, 0x10, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0, 'a', 'b', 'c', 0x6D}, false, false},
        {"other_type_7_bytes", {0xA1, 0x55, 1, 2, 3, 4, 5}, false, false},
        {"one_byte", {0xA1}, false, false},
        // other types go on whole and unchecked
        {"other_type_8_bytes", {0xA1, 0x55, 1, 2, 3, 4, 5, 6}, true, false},
        {"good", {0xA1, 0xF1, 0x10, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0, 'a', 'b', 'c', 0x75}, true, true},
    };
    TraceCapture traces;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unit->Clear();
        ASSERT_EQ(peer->SendRaw(UnitIp(), c.bytes), 0);
        // a good packet behind it shows the unit has read the case
        uint16_t id = 0;
        ASSERT_EQ(peer->SendData(UnitIp(), 0x0777, {1}, 2000, &id), 0);
        ASSERT_TRUE(unit->WaitGot(c.delivered ? 2 : 1, 2000));
        auto got = unit->Got();
        ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
        if (c.delivered) {
            Bytes want = c.bytes;
            Bytes ip = Ip4(PeerIp());
            std::copy(ip.begin(), ip.end(), want.begin() + 4);
            if (want[1] == 0xF1) std::swap(want[8], want[9]);  // cmd in host order
            EXPECT_EQ(got[0], want);
        }
        EXPECT_EQ(peer->Count([&](const PeerPacket& p) { return p.IsAck() && p.id == 9; }), c.acked ? 1 : 0);
    }
    EXPECT_TRUE(traces.Contains("bad sum"));
    EXPECT_TRUE(traces.Contains("too short"));
}

TEST_F(UdpStack, OwnMulticastAndBroadcastAreIgnored)
{
    StartUnit(Cfg(unit.get(), UDP_COMM_MULTICAST, "236.6.6.1"));
    // a second unit-side instance in the same process: broadcast, its own ports
    Unit bcast;
    udp_instance_cfg bc = Cfg(&bcast, UDP_COMM_BROADCAST);
    bc.pname = "test_bcast";
    bc.rport = bc.tport = 25010;
    lan->RunIn(0, [&] { ASSERT_EQ(init_udp_cmd_instance(&bcast.ins, bc), 0); });
    bcast.started = true;
    StartPeer();
    PeerStation bpeer({.listen_port = 25010, .send_port = 25010});
    lan->RunIn(1, [&] { ASSERT_EQ(bpeer.Start(), 0); });
    ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);

    // the group and the limited broadcast reach the peer; their copies come back to the unit
    EXPECT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(Addr("236.6.6.1")), 0x9A01, "m", 1), 0);
    EXPECT_EQ(udp_cmd_instance_send_data(&bcast.ins, int32_t(Addr("255.255.255.255")), 0x0111, "b", 1), 0);
    EXPECT_EQ(peer->Count(Data), 1);
    EXPECT_EQ(bpeer.Count(Data), 1);
    // a packet from the peer behind them shows they were read and ignored
    ASSERT_EQ(peer->SendData(UnitIp(), 0x0001, {}), 0);
    ASSERT_EQ(bpeer.SendData(UnitIp(), 0x0002, {}), 0);
    ASSERT_TRUE(unit->WaitGot(1, 2000));
    ASSERT_TRUE(bcast.WaitGot(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(unit->Got().size(), 1u);
    ASSERT_EQ(bcast.Got().size(), 1u);
    UdpPackView v;
    UdpPack_QueuedView(unit->Got()[0].data(), int(unit->Got()[0].size()), &v);
    EXPECT_EQ(v.target.cmd, 0x0001);
}

TEST_F(UdpStack, MulticastGroupHeardOnEth0)
{
    StartUnit(Cfg(unit.get(), UDP_COMM_MULTICAST, "236.6.6.1"));
    StartPeer();
    // to the group, not to the unit's address; the acknowledgement comes back unicast
    ASSERT_EQ(peer->SendData(Addr("236.6.6.1"), 0x9F01, {0x00, 0x05}), 0);
    ASSERT_TRUE(unit->WaitGot(1, 1000));
    PeerPacket ack;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& p) { return p.IsAck(); }, 100, &ack));
    EXPECT_EQ(ack.src_ip, UnitIp());
    // a group the unit did not join is not heard
    ASSERT_EQ(peer->SendData(Addr("236.6.6.2"), 0x9F01, {0x00, 0x06}, 500), -1);
    EXPECT_EQ(unit->Got().size(), 1u);
}

TEST_F(UdpStack, AddressArrivingLaterStillHearsGroupAndIgnoresOwn)
{
    // the unit starts before DHCP has given eth0 an address
    ASSERT_EQ(lan->Exec(0, {"ip", "addr", "flush", "dev", "eth0"}), 0);
    StartUnit(Cfg(unit.get(), UDP_COMM_MULTICAST, "236.6.6.1"));
    ASSERT_EQ(lan->Exec(0, {"ip", "addr", "add", lan->Ip(0) + "/24", "dev", "eth0"}), 0);
    lan->Exec(0, {"ip", "route", "replace", "224.0.0.0/4", "dev", "eth0"});
    StartPeer();
    ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);

    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(Addr("236.6.6.1")), 0x9A01, "own", 3), 0);
    ASSERT_EQ(peer->SendData(Addr("236.6.6.1"), 0x9F01, {0x00, 0x07}), 0);
    ASSERT_TRUE(unit->WaitGot(1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = unit->Got();
    ASSERT_EQ(got.size(), 1u);
    UdpPackView v;
    UdpPack_QueuedView(got[0].data(), int(got[0].size()), &v);
    EXPECT_EQ(v.target.cmd, 0x9F01);
    EXPECT_EQ(unit->ins.udp.local_addr.load(), int32_t(UnitIp()));
}

TEST_F(UdpStack, WithheldAcksFailAfterTheResendsWindowResendOnceAndFreeTheSlot)
{
    StartUnit();
    StartPeer();
    peer->WithholdAcks(2);
    auto t0 = Clock::now();
    EXPECT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x1005, "0x", 2), -1);
    int64_t waited = MsSince(t0);
    EXPECT_GE(waited, UDP_SEND_ACK_WAIT_MS - 50);
    EXPECT_LT(waited, UDP_SEND_ACK_WAIT_MS + 1000);
    // the second copy, same id, about 2000 ms after the first
    ASSERT_TRUE(peer->WaitCount(Data, 2, 2000));
    auto copies = peer->Received(Data);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].id, copies[1].id);
    EXPECT_EQ(copies[0].bytes, copies[1].bytes);
    int64_t gap = copies[1].at_ms - copies[0].at_ms;
    // the slot counts from queuing, so a first copy that left late narrows the gap
    EXPECT_GE(gap, 1700);
    EXPECT_LT(gap, 2800);
    // the slot is free again about 4000 ms after queuing, and nothing more goes out
    auto deadline = t0 + std::chrono::milliseconds(6000);
    while (count_used_send_array(&unit->ins.udp.resend_array) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_used_send_array(&unit->ins.udp.resend_array), 0);
    EXPECT_GE(MsSince(t0), 3900);
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x0F0F, "z", 1), 0);
    EXPECT_EQ(peer->Count(Data), 3);
}

TEST_F(UdpStack, FirstAckWithheldFiftySendsAllSucceedOnTheResend)
{
    StartUnit();
    StartPeer();
    peer->WithholdFirstAcks(true);
    // five callers side by side, ten sends each, every one acknowledged only on its resend
    std::atomic<int> failed{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 5; lane++) {
        lanes.emplace_back([&] {
            for (int i = 0; i < 10; i++)
                if (udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x2003, "r", 1) != 0) failed++;
        });
    }
    for (auto& t : lanes) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(peer->Count(Data), 100);
}

TEST_F(UdpStack, LateAckFreesTheSlotAndSuppressesTheResend)
{
    StartUnit();
    StartPeer();
    peer->SetAutoAck(false);
    // queued with a resend slot, and nobody waits on it
    send_sem_handle h = one_udp_comm_trs_api(&unit->ins.udp, int32_t(PeerIp()), 0x1003, 0x4242, 1, "i", 1);
    ASSERT_TRUE(h);
    ASSERT_TRUE(peer->WaitFor(Data, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(peer->SendAck(UnitIp(), 0x4242), 0);
    auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    while (count_used_send_array(&unit->ins.udp.resend_array) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_used_send_array(&unit->ins.udp.resend_array), 0);
    EXPECT_EQ(wait_one_send_sem(h, 0 + 1), 0);  // posted, for whoever looks
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));  // past the 2000 ms resend
    EXPECT_EQ(peer->Count(Data), 1);
}

TEST_F(UdpStack, SendRequestAnsweredInsideAndOutsideTheWait)
{
    StartUnit();
    StartPeer();
    peer->SetAnswer(0x1001, {'L', 'I', 'N', 'K'}, 1000);
    peer->SetAnswer(0x2001, {7, 7}, 6000);

    char buf[16] = {};
    uint32_t cap = 3;  // the answer is cut to the capacity
    auto t0 = Clock::now();
    EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, buf, &cap), 0);
    EXPECT_GE(MsSince(t0), 950);
    EXPECT_EQ(cap, 3u);
    EXPECT_EQ(std::string(buf), "LIN");
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);

    cap = sizeof buf;
    t0 = Clock::now();
    EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x2001, "1", 1, buf, &cap), -1);
    int64_t waited = MsSince(t0);
    EXPECT_GE(waited, 5050);
    EXPECT_LT(waited, 5900);
    EXPECT_EQ(cap, uint32_t(sizeof buf));
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);
    // the late answer finds no waiter and goes to the handler like any packet
    ASSERT_TRUE(unit->WaitGot(1, 2000));
    UdpPackView v;
    Bytes late = unit->Got()[0];
    UdpPack_QueuedView(late.data(), int(late.size()), &v);
    EXPECT_EQ(v.target.cmd, 0x2081);
}

TEST_F(UdpStack, RequestWithoutAckRemovesItsWaiterUnlessTheAnswerCame)
{
    StartUnit();
    StartPeer();
    peer->SetAutoAck(false);
    // an answer is proof enough that the request arrived
    peer->SetAnswer(0x1001, {1}, 0);
    char buf[4];
    uint32_t cap = sizeof buf;
    EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, buf, &cap), 0);
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);

    peer->SetAnswer(0x1001, {1}, UDP_SEND_ACK_WAIT_MS + 500);  // after the unit has given up
    cap = sizeof buf;
    auto t0 = Clock::now();
    EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, buf, &cap), -1);
    EXPECT_GE(MsSince(t0), UDP_SEND_ACK_WAIT_MS - 50);
    EXPECT_LT(MsSince(t0), UDP_SEND_ACK_WAIT_MS + 1000);
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);
    ASSERT_TRUE(unit->WaitGot(1, 3000));  // the answer arrives as a plain packet
}

// One caller of six stops in the seam after taking its waiter and resend slot, before sending.
struct SendGate {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> taken{false};
    bool paused = false;
    bool released = false;
};
SendGate* g_gate = nullptr;

void PauseFirstRequest(udp_cmd_instance_t*, uint16_t cmd, uint16_t)
{
    if (cmd != 0x1001 || g_gate->taken.exchange(true)) return;
    std::unique_lock<std::mutex> g(g_gate->m);
    g_gate->paused = true;
    g_gate->cv.notify_all();
    g_gate->cv.wait(g, [] { return g_gate->released; });
}

class UdpStackSeventh : public UdpStack, public testing::WithParamInterface<bool> {};

// Six requests hold the six waiters while the peer holds back its answers; a seventh is refused
// and sends nothing. With the parameter set, one of the six sits between taking its slots and
// sending while the seventh is tried.
TEST_P(UdpStackSeventh, SeventhConcurrentRequestGetsNoWaiter)
{
    const bool pause_one = GetParam();
    StartUnit();
    StartPeer();
    SendGate gate;
    g_gate = &gate;
    if (pause_one) unit->ins.before_send = PauseFirstRequest;
    auto req = [](const PeerPacket& p) { return Data(p) && p.cmd == 0x1001; };
    std::vector<std::thread> callers;
    int results[6];
    for (int i = 0; i < 6; i++) {
        callers.emplace_back([&, i] {
            char b[4];
            uint32_t c = sizeof b;
            results[i] = udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, b, &c);
        });
    }
    ASSERT_TRUE(peer->WaitCount(req, pause_one ? 5 : 6, 5000));
    if (pause_one) {
        std::unique_lock<std::mutex> g(gate.m);
        ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(5), [&] { return gate.paused; }));
    }
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 6);
    {
        TraceCapture traces;
        char b[4];
        uint32_t c = sizeof b;
        EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, b, &c), -1);
        EXPECT_TRUE(traces.Contains("no response waiter free"));
    }
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 6);
    if (pause_one) {
        {
            std::lock_guard<std::mutex> g(gate.m);
            gate.released = true;
        }
        gate.cv.notify_all();
        ASSERT_TRUE(peer->WaitCount(req, 6, 5000));
    }
    for (const auto& p : peer->Received(req))
        ASSERT_EQ(peer->SendPacket(UnitIp(), UDP_PACK_TYPE_DATA, 0x1081, p.id, {0x55}), 0);
    for (auto& t : callers) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
    // a packet behind them shows what went out: the seventh sent nothing
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x0F0F, "z", 1), 0);
    EXPECT_EQ(peer->Count(req), 6);
    unit->ins.before_send = nullptr;
    g_gate = nullptr;
}
INSTANTIATE_TEST_SUITE_P(Callers, UdpStackSeventh, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "OnePaused" : "AllSent"; });

// Waiters free but every resend slot held by unacknowledged data packets: the request is
// refused before anything goes out, and its waiter is given back.
TEST_F(UdpStack, RequestFindingNoResendSlotSendsNothingAndKeepsNoWaiter)
{
    StartUnit();
    StartPeer();
    peer->SetAutoAck(false);
    std::vector<send_sem_handle> held;
    for (uint16_t id = 0x4300; id < 0x4300 + SEND_SEM_ID_SLOTS; id++)
        held.push_back(one_udp_comm_trs_api(&unit->ins.udp, int32_t(PeerIp()), 0x0F0E, id, 1, "h", 1));
    for (const auto& h : held) ASSERT_TRUE(h);
    ASSERT_TRUE(peer->WaitCount([](const PeerPacket& p) { return Data(p) && p.cmd == 0x0F0E; }, 6, 5000));
    {
        TraceCapture traces;
        char b[4];
        uint32_t c = sizeof b;
        EXPECT_EQ(udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, b, &c), -1);
        EXPECT_TRUE(traces.Contains("no resend slot free"));
    }
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);
    // the slots freed by acknowledgements, a packet behind shows the request never went out
    for (uint16_t id = 0x4300; id < 0x4300 + SEND_SEM_ID_SLOTS; id++) ASSERT_EQ(peer->SendAck(UnitIp(), id), 0);
    for (const auto& h : held) EXPECT_EQ(wait_one_send_sem(h, 2000), 0);
    peer->SetAutoAck(true);
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(PeerIp()), 0x0F0F, "z", 1), 0);
    EXPECT_EQ(peer->Count([](const PeerPacket& p) { return Data(p) && p.cmd == 0x1001; }), 0);
}

TEST_F(UdpStack, ThousandRequestsAnsweredAtOnceNoneLost)
{
    StartUnit();
    StartPeer();
    peer->SetAnswer(0x1001, {'O', 'K'}, 0);
    // four callers side by side, 250 requests each
    std::atomic<int> failed{0}, wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; c++) {
        callers.emplace_back([&] {
            for (int i = 0; i < 250; i++) {
                char b[8] = {};
                uint32_t cap = sizeof b;
                if (udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, b, &cap) != 0)
                    failed++;
                else if (cap != 3 || b[0] != 'O' || b[1] != 'K')  // the payload and its sum byte
                    wrong++;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);
    // answers went to their callers, never to the handler
    EXPECT_EQ(unit->Got().size(), 0u);
    EXPECT_EQ(peer->Count([](const PeerPacket& p) { return Data(p) && p.cmd == 0x1001; }), 1000);
}

// the threads of this process
int ThreadCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

TEST_F(UdpStack, StopWithRequestsInFlightLeavesNoThreadAndNoWaiter)
{
    StartPeer();
    const int before = ThreadCount();
    for (int raw = 0; raw <= 1; raw++) {
        SCOPED_TRACE(raw ? "raw variant" : "command packets");
        unit = std::make_unique<Unit>();
        StartUnit(Cfg(unit.get(), UDP_COMM_UNICAST, nullptr, raw));
        // acknowledged, never answered
        const int n = raw ? 1 : 4;
        std::vector<std::thread> callers;
        std::atomic<int> results{0};
        for (int i = 0; i < n; i++) {
            callers.emplace_back([&] {
                char b[4];
                uint32_t c = sizeof b;
                if (!raw) {
                    results += udp_cmd_instance_send_req(&unit->ins, int32_t(PeerIp()), 0x1001, "0", 1, b, &c);
                    return;
                }
                send_sem_handle w = join_one_business_recv_array(&unit->ins.waitrsp_array, 0, 0x9D02,
                                                                 UDP_WAITRSP_LIFE_MS, b, &c);
                uint8_t rec[EXT_PACK_BUF_HEAD_LEN + 8];
                int rl = ExtPackBuf_Pack(int32_t(PeerIp()), "SWITCH\x9D\x01", 8, rec, sizeof rec);
                push_udp_common_queue(&unit->ins.udp.tmsg_buf, rec, rl);
                results += wait_one_send_sem(w, UDP_WAITRSP_LIFE_MS);
            });
        }
        ASSERT_TRUE(peer->WaitCount([](const PeerPacket&) { return true; }, n, 5000));
        // each waiter was taken before its request went out
        EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), n);
        auto t0 = Clock::now();
        deinit_udp_cmd_instance(&unit->ins);
        unit->started = false;
        // the stop wakes every waiting caller with a failure
        for (auto& t : callers) t.join();
        EXPECT_LT(MsSince(t0), UDP_SEND_ACK_WAIT_MS);
        EXPECT_EQ(results.load(), -n);
        EXPECT_EQ(count_used_send_array(&unit->ins.waitrsp_array), 0);
        EXPECT_EQ(count_used_send_array(&unit->ins.udp.resend_array), 0);
        // a joined thread's /proc entry may outlive its join by a moment; a leaked one stays
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }, 5000))
            << ThreadCount() << " threads, " << before << " before";
        peer->ClearReceived();
    }
}

TEST_F(UdpStack, ChangedAddressIsTakenFromTheRoutingSocket)
{
    StartUnit();
    ASSERT_EQ(unit->ins.udp.local_addr.load(), int32_t(UnitIp()));
    ASSERT_EQ(lan->Exec(0, {"ip", "addr", "flush", "dev", "eth0"}), 0);
    ASSERT_EQ(lan->Exec(0, {"ip", "addr", "add", "198.51.100.77/24", "dev", "eth0"}), 0);
    // the notice reaches the receive thread, which then reads the new address
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (unit->ins.udp.local_addr.load() != int32_t(Addr("198.51.100.77")) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(unit->ins.udp.local_addr.load(), int32_t(Addr("198.51.100.77")));
}

TEST_F(UdpStack, StaleOwnAddressIsReadAgainForADatagramFromAnUnknownSource)
{
    StartUnit(Cfg(unit.get(), UDP_COMM_MULTICAST, "236.6.6.1"));
    lan->Exec(0, {"ip", "route", "replace", "224.0.0.0/4", "dev", "eth0"});
    StartPeer();
    ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);
    // as after an address change whose notice was lost
    unit->ins.udp.local_addr.store(int32_t(Addr("198.51.100.250")));
    // the unit's own group datagram comes back from an address it does not know: it reads its
    // address again and drops its own datagram
    ASSERT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(Addr("236.6.6.1")), 0x9A01, "own", 3), 0);
    ASSERT_TRUE(WaitUntil([&] { return unit->ins.udp.local_addr.load() == int32_t(UnitIp()); }, 5000));
    ASSERT_EQ(peer->SendData(Addr("236.6.6.1"), 0x9F01, {0x00, 0x07}), 0);
    ASSERT_TRUE(unit->WaitGot(1, 5000));
    const auto got = unit->Got();
    ASSERT_EQ(got.size(), 1u);
    UdpPackView v;
    UdpPack_QueuedView(got[0].data(), int(got[0].size()), &v);
    EXPECT_EQ(v.target.cmd, 0x9F01);
    // a known peer costs no read (one, when its first datagram came too soon after the last read)
    const uint32_t reads = unit->ins.udp.local_addr_reads.load();
    for (int i = 0; i < 20; i++) ASSERT_EQ(peer->SendData(UnitIp(), 0x0A01, {uint8_t(i)}), 0);
    EXPECT_LE(unit->ins.udp.local_addr_reads.load(), reads + 1);
}

TEST_F(UdpStack, FloodFromEverNewSourcesReadsTheOwnAddressAtMostTenTimesASecond)
{
    StartUnit();
    constexpr int kSources = 40, kRounds = 5;
    for (int i = 0; i < kSources; i++)
        ASSERT_EQ(lan->Exec(1, {"ip", "addr", "add", "198.51.100." + std::to_string(150 + i) + "/24", "dev", "eth0"}), 0);
    const uint32_t before = unit->ins.udp.local_addr_reads.load();
    const auto t0 = Clock::now();
    lan->RunIn(1, [&] {
        int fds[kSources];
        for (int i = 0; i < kSources; i++) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = Addr(("198.51.100." + std::to_string(150 + i)).c_str());
            ASSERT_EQ(bind(fds[i], reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(25000);
        to.sin_addr.s_addr = UnitIp();
        const uint8_t probe[8] = {0xA1, UDP_PACK_TYPE_PROBE, 0x0D, 0x5A, 0, 0, 0, 0};
        for (int r = 0; r < kRounds; r++)
            for (int i = 0; i < kSources; i++)
                sendto(fds[i], probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (int fd : fds) close(fd);
    });
    // every probe was handed on or dropped
    ASSERT_TRUE(WaitUntil(
        [&] { return unit->Got().size() + unit->ins.udp.rcv_dropped.load() >= size_t(kSources * kRounds); }, 10000));
    const int64_t ms = MsSince(t0);
    const uint32_t reads = unit->ins.udp.local_addr_reads.load() - before;
    EXPECT_GE(reads, 1u);
    EXPECT_LE(int64_t(reads), 1 + ms / UDP_OWN_ADDR_READ_GAP_MS) << "in " << ms << " ms";
    EXPECT_EQ(unit->ins.udp.local_addr.load(), int32_t(UnitIp()));
}

TEST_F(UdpStack, LimitedBroadcastIsAnOptionOfTheInstance)
{
    udp_instance_cfg cfg = Cfg(unit.get());
    cfg.allow_broadcast = 1;
    StartUnit(cfg);
    Unit plain;
    udp_instance_cfg pc = Cfg(&plain);
    pc.pname = "plain";
    pc.rport = 25020;
    lan->RunIn(0, [&] { ASSERT_EQ(init_udp_cmd_instance(&plain.ins, pc), 0); });
    plain.started = true;
    StartPeer();
    EXPECT_EQ(udp_cmd_instance_send_data(&unit->ins, int32_t(Addr("255.255.255.255")), 0x0A01, "g", 1), 0);
    EXPECT_EQ(udp_cmd_instance_send_data(&plain.ins, int32_t(Addr("255.255.255.255")), 0x0A02, "g", 1), -1);
    auto got = peer->Received(Data);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 0x0A01);
}

// ---- the raw-datagram variant ----

TEST_F(UdpStack, RawVariantCarriesDatagramsAsTheyAre)
{
    udp_instance_cfg cfg = Cfg(unit.get(), UDP_COMM_MULTICAST, "236.6.6.1", 1);
    cfg.rport = cfg.tport = 25007;
    cfg.rmsg_qsize = cfg.tmsg_qsize = 500;
    TraceCapture traces;
    StartUnit(cfg);
    StartPeer({.listen_port = 25007, .send_port = 25007, .framed = false});
    ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);

    // a 300-byte datagram reaches the handler whole, record length 308, with the source address
    Bytes d(300);
    memcpy(d.data(), "SWITCH", 6);
    for (size_t i = 6; i < d.size(); i++) d[i] = uint8_t(i);
    ASSERT_EQ(peer->SendRaw(Addr("236.6.6.1"), d), 0);
    ASSERT_TRUE(unit->WaitGot(1, 1000));
    Bytes rec = unit->Got()[0];
    ASSERT_EQ(rec.size(), 308u);
    ext_pack_buf eb;
    ASSERT_EQ(ExtPackBuf_Unpack(rec.data(), int(rec.size()), &eb), 0);
    EXPECT_EQ(uint32_t(eb.ip), PeerIp());
    EXPECT_EQ(Bytes(eb.dat, eb.dat + eb.len), d);
    EXPECT_EQ(peer->Count([](const PeerPacket&) { return true; }), 0);  // no acknowledgement

    // sending: a record into the transmit queue goes out unchanged; its loop-back is not delivered
    uint8_t out[EXT_PACK_BUF_HEAD_LEN + 64];
    int n = ExtPackBuf_Pack(int32_t(Addr("236.6.6.1")), "SWITCH\x9D\x01", 8, out, sizeof out);
    ASSERT_EQ(push_udp_common_queue(&unit->ins.udp.tmsg_buf, out, n), 0);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket&) { return true; }, 1000, &p));
    EXPECT_EQ(p.bytes, (Bytes{'S', 'W', 'I', 'T', 'C', 'H', 0x9D, 0x01}));
    // a longer datagram than a record holds is dropped, not cut
    ASSERT_EQ(peer->SendRaw(UnitIp(), Bytes(1600, 0x20)), 0);
    ASSERT_EQ(peer->SendRaw(UnitIp(), Bytes{'S', 'W', 'I', 'T', 'C', 'H', 0x9F, 0x01, 0, 1}), 0);
    ASSERT_TRUE(unit->WaitGot(2, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto got = unit->Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].size(), 18u);
    EXPECT_TRUE(traces.Contains("send ip="));
    EXPECT_TRUE(traces.Contains("longer than 1500"));
}

// A unit with a slow handler and two peers in hosts 1 and 2.
class UdpStackTwoPeers : public UdpStack {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(3);
    }
    void TearDown() override
    {
        unit.reset();
        other.reset();
        UdpStack::TearDown();
    }
    void StartOther()
    {
        other = std::make_unique<PeerStation>();
        int rc = -1;
        lan->RunIn(2, [&] { rc = other->Start(); });
        ASSERT_EQ(rc, 0);
    }
    std::unique_ptr<PeerStation> other;
};

// While the handler is stuck on one packet, a flood from one peer fills only its half of the
// receive queue: what goes past its share is lost unacknowledged (its sender resends it), and
// another peer's packet still finds room, is acknowledged and reaches the handler.
TEST_F(UdpStackTwoPeers, OneSenderHoldsAtMostItsShareOfTheReceiveQueue)
{
    udp_instance_cfg cfg = Cfg(unit.get());
    cfg.share_rcv_queue = 1;
    StartUnit(cfg);
    StartPeer();
    StartOther();
    {
        std::lock_guard<std::mutex> g(unit->m);
        unit->hold = true;
    }
    const Bytes payload(20, 0x33);  // 33-byte packets: the whole queue would hold 62
    const int flood = 100;
    for (int i = 0; i < flood; i++)
        ASSERT_EQ(peer->SendPacket(UnitIp(), UDP_PACK_TYPE_DATA, 0x1234, uint16_t(i + 1), payload), 0);
    auto flood_ack = [](const PeerPacket& p) { return p.IsAck(); };
    // every packet of the flood judged: acknowledged once queued (the first is held by the
    // handler), or refused
    ASSERT_TRUE(WaitUntil(
        [&] { return unit->ins.udp.rcv_queue_full.load() + uint32_t(peer->Count(flood_ack)) == uint32_t(flood); },
        10000));
    EXPECT_GT(unit->ins.udp.rcv_queue_full.load(), 0u);
    EXPECT_LE(UdpShare_Held(&unit->ins.udp.rcv_share, int32_t(PeerIp())), 2500 / 2);
    EXPECT_EQ(other->SendData(UnitIp(), 0x5678, payload, 2000), 0) << "the other peer found no room";

    const size_t queued = size_t(peer->Count(flood_ack));
    unit->Release();
    ASSERT_TRUE(unit->WaitGot(queued + 1, 5000));
    auto got = unit->Got();
    EXPECT_EQ(got.size(), queued + 1) << "every packet acknowledged reached the handler, and no other";
    int from_other = 0;
    for (const Bytes& b : got) {
        UdpPackView v;
        ASSERT_EQ(UdpPack_QueuedView(b.data(), int(b.size()), &v), 0);
        from_other += v.target.cmd == 0x5678 ? 1 : 0;
    }
    EXPECT_EQ(from_other, 1);
    // all handled: nobody holds anything
    EXPECT_TRUE(WaitUntil([&] { return UdpShare_Held(&unit->ins.udp.rcv_share, int32_t(PeerIp())) == 0; }, 2000));
}

// Answers that nobody waits for: they leave at once whether or not the peer acknowledges; a peer
// that never acknowledges gets half the resend slots (each answer there is resent once, then
// the slot is freed) and the rest of its answers once, unguarded; another peer's answer still
// finds a slot.
TEST_F(UdpStackTwoPeers, PostedAnswersDoNotWaitAndOnePeerHoldsHalfTheResendSlots)
{
    StartUnit();
    StartPeer();
    StartOther();
    peer->SetAutoAck(false);
    const auto t0 = Clock::now();
    for (uint16_t id = 1; id <= 5; id++)
        ASSERT_EQ(udp_cmd_instance_post_rsp(&unit->ins, int32_t(PeerIp()), 0x1181, id, "ans", 3), 0);
    EXPECT_LT(MsSince(t0), UDP_RESEND_PERIOD_MS) << "posting waited for acknowledgements";
    EXPECT_EQ(count_target_send_array(&unit->ins.udp.resend_array, int32_t(PeerIp())), SEND_SEM_ID_SLOTS / 2);
    // acknowledged by hand once counted: an acknowledgement at once could free the slot first
    other->WithholdAcks(1);
    ASSERT_EQ(udp_cmd_instance_post_rsp(&unit->ins, int32_t(lan->IpNet(2)), 0x1181, 9, "ans", 3), 0);
    EXPECT_EQ(count_target_send_array(&unit->ins.udp.resend_array, int32_t(lan->IpNet(2))), 1);
    ASSERT_TRUE(other->WaitFor([](const PeerPacket& p) { return Data(p) && p.id == 9; }, 2000));
    ASSERT_EQ(other->SendAck(UnitIp(), 9), 0);

    // the five, then about 2 s later the three guarded ones once more; then the slots are free
    auto answer = [](const PeerPacket& p) { return Data(p) && p.cmd == 0x1181; };
    ASSERT_TRUE(peer->WaitCount(answer, 5 + SEND_SEM_ID_SLOTS / 2, 5000));
    ASSERT_TRUE(WaitUntil([&] { return count_used_send_array(&unit->ins.udp.resend_array) == 0; }, 6000));
    EXPECT_EQ(peer->Count(answer), 5 + SEND_SEM_ID_SLOTS / 2);
    for (uint16_t id = 1; id <= 5; id++) {
        const int copies = peer->Count([id](const PeerPacket& p) { return Data(p) && p.id == id; });
        EXPECT_EQ(copies, id <= SEND_SEM_ID_SLOTS / 2 ? 2 : 1) << "answer " << id;
    }
}

}  // namespace
