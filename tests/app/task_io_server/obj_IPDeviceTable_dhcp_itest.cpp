// Gateway id to address with DHCP on, through the real node-id query on 236.6.6.1:25007: the
// unit in host 0 (node id 12, property 58 = 1), another station in host 1 that answers the
// search read for its node id 21.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/zaf_udp_stack/device_search_package.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "io_table_fixture.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"

namespace {

constexpr uint16_t kPeerNode = 21;

// a search read for a node id
bool IsReadFor(const PeerPacket& p, uint16_t* node)
{
    device_search_package d;
    device_search_read_req r;
    // The order of the checks matters: cmd, buf and len mean something only after the first unpack
    // succeeded. The node id is written only when the whole packet is a valid read request.
    if (DeviceSearch_Unpack(p.bytes.data(), int(p.bytes.size()), &d) != 0 || d.cmd != DEVICE_SEARCH_READ_REQ ||
        ReadReq_Unpack(d.buf, d.len, &r) != 0)
        return false;
    *node = r.ipNodeId;
    return true;
}

// Builds two hosts on a private LAN: the unit in host 0 and a scripted station in host 1 whose
// thread answers searches. The reads counter tells the test whether an address came from the
// network or from the cache.
class DhcpNodeQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping leaves SetUp early with the pointers still null and no thread started; TearDown
        // checks for that.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        root->WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        // Only property 58 differs from the factory rows, 0x01 in place of 0x00, and that turns
        // DHCP on.
        root->WriteFile(IO_DATA_TABLE, io_fixture::TableText({{58, "0x01"}}));
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        IoProperty_ResetForTest();
        IoServerStateInit();
        // The property table has to be loaded before SysVerInfoInit, which takes the address
        // method from it. The two assertions behind it make sure the unit really is node 12 in
        // DHCP mode.
        ASSERT_EQ(load_io_data_table(), 0);
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        ASSERT_EQ(GetSysVerInfo_IP_Method(), 1);
        ASSERT_EQ(GetSysVerInfo_IP_NODE_ID(), 12);
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();  // the unit's real providers
        // A fixed clock lets the test set the age of a cache entry exactly, without waiting.
        IpDeviceTable_SetTimeForTest(1000);
        ASSERT_EQ(init_device_update_instance(), 0);

        PeerStationConfig cfg;
        cfg.listen_port = 25007;
        cfg.send_port = 25007;
        cfg.framed = false;
        peer = std::make_unique<PeerStation>(cfg);
        // The sockets must be created inside host 1, otherwise the peer would listen in the unit's
        // own network.
        lan->RunIn(1, [&] {
            ASSERT_EQ(peer->Start(), 0);
            ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);
        });
        // the other station answers reads for its own node id, as the unit does
        responder = std::thread([this] {
            size_t from = 0;
            while (!stop.load()) {
                PeerPacket p;
                uint16_t node = 0;
                // The 100 ms limit brings the loop back to the stop flag, so TearDown can join the
                // thread quickly.
                if (!peer->WaitFor([&](const PeerPacket& x) { return IsReadFor(x, &node); }, 100, &p, from)) continue;
                // Moves the start of the next search past what has been received, so one read is
                // not counted twice.
                from = peer->Mark();
                IsReadFor(p, &node);
                // Counted before the node check, so reads for a node that gets no answer are
                // included.
                reads++;
                if (node != kPeerNode) continue;
                device_search_read_rsp rsp{};
                rsp.rsp_target_ip = lan->IpNet(1);
                rsp.ipNodeId = kPeerNode;
                uint8_t payload[DEVICE_SEARCH_READ_RSP_LEN];
                // The search package adds 8 bytes around the payload.
                uint8_t datagram[8 + DEVICE_SEARCH_READ_RSP_LEN];
                int n = ReadRsp_Pack(rsp, payload, sizeof payload);
                int len = DeviceSearch_Pack(DEVICE_SEARCH_READ_RSP, payload, n, datagram, sizeof datagram);
                peer->SendRaw(p.src_ip, std::vector<uint8_t>(datagram, datagram + len), 25007);
            }
        });
    }
    void TearDown() override
    {
        // The thread uses the peer, so it is stopped and joined before the peer goes away.
        stop = true;
        if (responder.joinable()) responder.join();
        if (peer) peer->Stop();
        DeviceUpdate_ResetForTest();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        IoProperty_ResetForTest();
        SysVerInfo_ResetForTest();
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<PeerStation> peer;
    std::thread responder;
    // Both are shared between the test and the responder thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
};

TEST_F(DhcpNodeQuery, TheLanIsAskedOnceAndAskedAgainAfter119Seconds)
{
    // The cast is needed because the function returns an int, with -1 for failure, while the LAN
    // address is unsigned.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(12)), lan->IpNet(0)) << "own node id: own address";
    EXPECT_EQ(IpAddr_Trs2_GatewayId(lan->IpNet(0)), 12);
    // No gateway table is loaded here and node 21 has not been asked for yet, so the peer's
    // address maps to 0.
    EXPECT_EQ(IpAddr_Trs2_GatewayId(lan->IpNet(1)), 0);

    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(kPeerNode)), lan->IpNet(1));  // at 1000
    EXPECT_EQ(reads.load(), 1);
    // 119 s after the answer the entry still counts; the reads checked further down show that no
    // packet went out.
    IpDeviceTable_SetTimeForTest(1119);
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(kPeerNode)), lan->IpNet(1));  // from the cache

    // nobody answers for node 33: -1 after the query's wait, the cache kept
    EXPECT_EQ(GatewayId_Trs2_IpAddr(33), -1);
    // One read for node 21 at 1000 and one for node 33. A third would mean that the lookup at 1119
    // had gone to the network.
    EXPECT_EQ(reads.load(), 2) << "the cache hit asked nothing";
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(kPeerNode)), lan->IpNet(1));

    IpDeviceTable_SetTimeForTest(1239);  // 120 s after the last use
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(kPeerNode)), lan->IpNet(1));
    // At 1239 the entry is 1239 - 1119 = 120 s old, one second over what was accepted before, so
    // the LAN is asked once more.
    EXPECT_EQ(reads.load(), 3);
}

}  // namespace
