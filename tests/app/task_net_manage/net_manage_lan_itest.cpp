// Network management between real station processes: two units in namespaces of their own,
// each with its simulated co-processor, and a third host on the same LAN that only holds an
// address. The co-processor asks its unit whether a peer is online and whether an address is
// taken; a peer's DIP message over the LAN is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/task_net_manage/task_net_manage.h"
#include "coproc_sim/coproc_sim.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/station_process.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using coproc_sim::Received;

struct Unit {
    Unit(const NetLan& lan, int host) : host(host), station(lan, host, root) {}

    void Start(uint16_t node_id)
    {
        const char mac[7] = {0x02, 0x00, char(0xc6), 0x33, 0x64, char(0x0a + host), 0};
        char sn[96];
        snprintf(sn, sizeof sn, "#mfg_sn 0200c63364%02x\r\n#ip_node_id %u\n#dip_set_node_id 0\n", 0x0a + host, node_id);
        root.WriteFile("/mnt/nand1-1/mfg_sn", sn);
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(0, sim->Open());
        sim->SetChipId(reinterpret_cast<const uint8_t*>(mac));
        std::string why;
        ASSERT_TRUE(station.Start(&why)) << why;
        // network management's start work has asked the co-processor: task 100 serves
        ASSERT_TRUE(WaitUntil([&] { return sim->Network().chip_id_requests >= 1; }, 20000));
    }

    // the co-processor's check of type (103 online, 104 repeat) for address; the state byte of
    // the unit's reply, or -1 when none came
    int Check(uint8_t type, const char* addr)
    {
        std::vector<uint8_t> m = {OBJ_ID_NET_MANAGE, 10, type, 0, 0, 0, 0, 0, 0};
        const in_addr_t a = inet_addr(addr);
        memcpy(&m[4], &a, 4);
        const uint8_t reply = uint8_t(type + 128);
        const size_t before = Replies(reply).size();
        if (!sim->Send(m)) return -1;
        if (!sim->WaitMessages([&](const std::vector<Received>& all) { return RepliesIn(all, reply).size() > before; },
                               30000))
            return -1;
        const Received r = Replies(reply).back();
        if (r.bytes.size() != NET_MANAGE_CHECK_LEN || memcmp(&r.bytes[4], &a, 4) != 0) return -1;
        return r.bytes[8];
    }
    std::vector<Received> Replies(uint8_t type) const { return RepliesIn(sim->Messages(), type); }
    static std::vector<Received> RepliesIn(const std::vector<Received>& all, uint8_t type)
    {
        std::vector<Received> out;
        for (const auto& m : all)
            if (m.bytes.size() >= 4 && m.bytes[0] == 10 && m.bytes[1] == OBJ_ID_NET_MANAGE && m.bytes[2] == type)
                out.push_back(m);
        return out;
    }

    int host;
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    StationProcess station;
};

TEST(NetManageLan, OnlineAndRepeatChecksAskTheLanAndADipMessageFromItIsRefused)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(3);  // units A (.10) and B (.11), a third host (.12)
    Unit a(lan, 0), b(lan, 1);
    a.Start(21);
    b.Start(22);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // B answers A's online check; nobody holds .99
    EXPECT_EQ(1, a.Check(103, "198.51.100.11")) << a.station.Traces() << b.station.Traces();
    EXPECT_EQ(0, a.Check(103, "198.51.100.99"));

    // a DIP node-id message posing as a LAN network message: refused with the sender named,
    // the unit's DIP setting unchanged and no DIP reply at the co-processor
    PeerStation peer;
    lan.RunIn(2, [&] { ASSERT_EQ(0, peer.Start()); });
    ASSERT_EQ(0, peer.SendData(inet_addr("198.51.100.10"), NET_MANAGE_UDP_CMD, {OBJ_ID_NET_MANAGE, 10, 0, 0, 0x25}));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return a.station.Traces().find("network message type 0 (5 bytes) from 198.51.100.12 refused") !=
                   std::string::npos;
        },
        10000))
        << a.station.Traces();
    // a check after it is served after it: nothing of the DIP message reached task 100
    EXPECT_EQ(1, a.Check(103, "198.51.100.11"));
    EXPECT_TRUE(a.Replies(NET_MANAGE_REPLY).empty());
    EXPECT_NE(std::string::npos, a.root.ReadFile("/mnt/nand1-1/mfg_sn").find("#dip_set_node_id 0"));
    peer.Stop();

    // the repeat check probes the unit's own address: free, then held by the third host too
    EXPECT_EQ(0, a.Check(104, "198.51.100.10"));
    ASSERT_EQ(0, lan.Exec(2, {"ip", "addr", "add", "198.51.100.10/32", "dev", "eth0"}));
    EXPECT_EQ(1, a.Check(104, "198.51.100.10")) << a.station.Traces();
    EXPECT_TRUE(a.station.Alive());
    EXPECT_TRUE(b.station.Alive());
}

}  // namespace
