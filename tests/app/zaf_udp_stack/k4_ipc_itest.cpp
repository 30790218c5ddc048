// ctest: tsan
// The port-25000 instance over real UDP: the unit in one network namespace, a peer station
// in another, the control task's queue (and the control task itself) behind the instance.
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The value is copied as it lies in memory, so a network-order address gives its octets in wire
// order, 198 first for 198.51.100.11.
Bytes Ip4(uint32_t ip)
{
    Bytes b(4);
    memcpy(b.data(), &ip, 4);
    return b;
}

// The acknowledgement check stands beside the type check, so waits and counts built on this see
// only packets that carry a command.
bool Data(const PeerPacket& p) { return p.framed && p.type == UDP_PACK_TYPE_DATA && !p.IsAck(); }

// Namespace 0 holds the unit and namespace 1 the peer. Tests act as the peer through PeerStation,
// and as the control task by popping its queue themselves, except where they start the real task.
class K4Ipc : public testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest runs TearDown even after a skip or a failed assertion here, so lan and peer
        // may still be null there; reset() on an empty unique_ptr does nothing.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        // The queues come before the instance, which posts its commands into one of them.
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        lan = std::make_unique<NetLan>(2);
        // A Linux socket stays in the namespace it was created in, which is why tests can later
        // call the send functions from outside RunIn.
        lan->RunIn(0, [] { init_k4_ipc_instance(); });
        peer = std::make_unique<PeerStation>();
        // Starts as a failure, so only a Start() that really ran and returned 0 passes.
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override
    {
        // Survey and instance are reset while the network and the queues still exist; the task
        // table goes last because both work on its queues.
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        peer.reset();
        lan.reset();
        TaskTable_ResetForTest();
    }
    uint32_t UnitIp() const { return lan->IpNet(0); }
    uint32_t PeerIp() const { return lan->IpNet(1); }

    // the next message the instance handed to the control task
    bool TakeCommand(UDP_MSG_TYPE* m, int* raw_len, int ms = 5000)
    {
        uint8_t* msg = nullptr;
        // Unpack fills m before the purge gives the entry back, so m stays usable while msg does
        // not. The purge also happens when unpacking fails, otherwise the bad message would be met
        // again by the next pop. On a timeout m and raw_len stay untouched.
        int len = pop_vdp_common_queue(task_control.p_msg_buf, &msg, ms);
        if (len <= 0) return false;
        *raw_len = len;
        int rc = UdpMsg_Unpack(msg, len, m);
        purge_vdp_common_queue(task_control.p_msg_buf);
        return rc == 0;
    }
    // A message found here is consumed, so a later TakeCommand will not see it. An empty queue
    // costs the whole wait, which is why callers pass short times.
    bool ControlQueueEmpty(int ms)
    {
        uint8_t* msg = nullptr;
        int len = pop_vdp_common_queue(task_control.p_msg_buf, &msg, ms);
        if (len > 0) purge_vdp_common_queue(task_control.p_msg_buf);
        return len <= 0;
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
};

TEST_F(K4Ipc, ProbeGetsTheExactAnswerAtOnce)
{
    // the prober writes the unit's address; the unit answers with the prober's own
    Bytes probe = {0xA1, 0x96, 0x0D, 0x5A};
    Bytes dst = Ip4(UnitIp());
    probe.insert(probe.end(), dst.begin(), dst.end());
    // Five more bytes bring the probe to 13, while the answer checked below has only 8.
    probe.insert(probe.end(), {0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_EQ(peer->SendRaw(UnitIp(), probe), 0);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return q.bytes.size() >= 2 && q.bytes[1] == 0x97; }, 5000, &p));
    Bytes want = {0xA1, 0x97, 0x0D, 0x5A};
    Bytes self = Ip4(PeerIp());
    want.insert(want.end(), self.begin(), self.end());
    // Comparing whole vectors also fixes the length: 4 head bytes and 4 address bytes, with
    // nothing of the probe's tail.
    EXPECT_EQ(p.bytes, want);
    EXPECT_EQ(p.src_ip, UnitIp());
    EXPECT_TRUE(ControlQueueEmpty(200));
}

TEST_F(K4Ipc, DataPacketIsAcknowledgedAndReachesTheControlTask)
{
    const Bytes invite = {'0', 1, 2, 0, 3, 4, 7, 0, 9, 0};
    uint16_t id = 0;
    // A result of 0 means the acknowledgement came within 2000 ms. The id the peer used comes back
    // for the checks below.
    ASSERT_EQ(peer->SendData(UnitIp(), 0x1003, invite, 2000, &id), 0);
    UDP_MSG_TYPE m;
    int raw = 0;
    ASSERT_TRUE(TakeCommand(&m, &raw));
    EXPECT_EQ((Bytes{m.head.msg_target_id, m.head.msg_source_id, m.head.msg_type, m.head.msg_sub_type}),
              (Bytes{10, 13, 0, 0}));
    EXPECT_EQ(uint32_t(m.target_ip), PeerIp());
    EXPECT_EQ(m.node_id, 11);  // no gateway table: the address's last octet
    EXPECT_EQ(m.cmd, 0x1003);
    EXPECT_EQ(m.id, id);
    ASSERT_EQ(m.len, 11);
    // 24 head bytes and 11 bytes of pbuf (10 of payload, 1 of sum) make a 35-byte message; unused
    // pbuf space is not queued.
    EXPECT_EQ(raw, 24 + 11);
    EXPECT_EQ(Bytes(m.pbuf, m.pbuf + 10), invite);
    // The sum covers 14 bytes: cmd high byte first, id low byte first, then the 10 payload bytes.
    // The 4 head bytes and the address are not part of it.
    EXPECT_EQ(m.pbuf[10], get_pack_checksum(Bytes{0x10, 0x03, uint8_t(id), uint8_t(id >> 8), '0', 1, 2, 0, 3, 4, 7, 0,
                                                  9, 0}.data(), 14));

    // a 300-byte payload is cut to 240 bytes on its way to the control task
    Bytes big(300, 0x5A);
    ASSERT_EQ(peer->SendData(UnitIp(), 0x3002, big), 0);
    ASSERT_TRUE(TakeCommand(&m, &raw));
    // Payload and sum would be 301 bytes, so the cut takes the sum byte too and the last byte here
    // is payload. The message is then 24 + 240 = 264 bytes.
    EXPECT_EQ(m.len, 240);
    EXPECT_EQ(raw, 264);
}

TEST_F(K4Ipc, DatagramTooLongForTheReceiveQueueIsLostAndNotAcknowledged)
{
    TraceCapture tc;
    // Framing adds 13 bytes: 4 of head, 4 of address, 2 of cmd, 2 of id and 1 of sum.
    Bytes payload(587, 1);  // 600 bytes on the wire
    // the sender learns it was not delivered: no acknowledgement
    EXPECT_NE(peer->SendData(UnitIp(), 0x3002, payload, 500), 0);
    EXPECT_TRUE(ControlQueueEmpty(500));
    EXPECT_TRUE(tc.Contains("receive queue full, packet of 600 bytes lost"));
    // the next one fits and arrives
    ASSERT_EQ(peer->SendData(UnitIp(), 0x3002, Bytes(100, 2)), 0);
    UDP_MSG_TYPE m;
    int raw = 0;
    ASSERT_TRUE(TakeCommand(&m, &raw));
    // 100 payload bytes plus the sum; the earlier loss has not blocked the queue.
    EXPECT_EQ(m.len, 101);
}

TEST_F(K4Ipc, MatchingResponseGoesToItsWaiterAndNeverToTheControlTask)
{
    const Bytes answer(25, 7);
    peer->SetAnswer(0x1001, answer);
    uint8_t rsp[64];
    // Goes in as the room in rsp and comes back as the number of bytes received.
    uint32_t cap = sizeof rsp;
    ASSERT_EQ(api_udp_k4_ipc_send_req(int32_t(PeerIp()), 0x1001, "0", 1, rsp, &cap), 0);
    ASSERT_EQ(cap, 26u);  // the payload and its sum byte
    EXPECT_EQ(Bytes(rsp, rsp + 25), answer);
    EXPECT_TRUE(ControlQueueEmpty(300));

    // the peer's request reached it as a request of the unit's instance: id 1 of a fresh instance
    auto reqs = peer->Received([](const PeerPacket& p) { return Data(p) && p.cmd == 0x1001; });
    // Exactly one: a repeated request would show up as a second entry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].id, 1);
    EXPECT_EQ(reqs[0].payload, Bytes{'0'});
}

TEST_F(K4Ipc, SendsByNodeIdAndToTheLimitedBroadcastAddress)
{
    // The node id is resolved against the unit's own network, so this call runs inside namespace
    // 0.
    int rc = -1;
    // without a gateway table node id 11 stands for this unit's network with .11
    lan->RunIn(0, [&] { rc = api_udp_k4_ipc_send_data_by_nodeid(11, 0x2003, "x", 1); });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(peer->WaitFor([](const PeerPacket& p) { return Data(p) && p.cmd == 0x2003; }, 2000));

    in_addr all{};
    inet_pton(AF_INET, "255.255.255.255", &all);
    EXPECT_EQ(api_udp_k4_ipc_send_data(int32_t(all.s_addr), 0x8001, "gatewaylist", 9), 0);
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return Data(q) && q.cmd == 0x8001; }, 2000, &p));
    EXPECT_EQ(p.src_ip, UnitIp());
}

TEST_F(K4Ipc, NodeIdsComeFromTheGatewayTable)
{
    UnitRoot_Fixture root;
    // Timers are put in manual mode and cleared before init_mul_timer sets them up.
    OS_TimerSetManualMode(true);
    OS_TimerResetForTest();
    init_mul_timer();
    ResourceTb_ResetForTest();
    IpDeviceTable_ResetForTest();
    // A destructor does this so that it also runs when an ASSERT leaves the test early. Being
    // declared after root, it runs before root is destroyed.
    struct Cleanup {
        ~Cleanup()
        {
            IpDeviceTable_ResetForTest();
            ResourceTb_ResetForTest();
            OS_TimerResetForTest();
        }
    } cleanup;
    // the peer is gateway 7 of the installation
    root.WriteFile("/mnt/nand1-2/ip_map_table.csv",
                   "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
                   "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
                   "value=,198.51.100.10,1,Gateway_JOV,NOEXTEND,Unit 1,0101,0\r\n"
                   "value=,198.51.100.11,7,Gateway_JOV,NOEXTEND,Unit 7,0107,0\r\n");
    // Only the key and max rows: this table is present but has no entries.
    root.WriteFile("/mnt/nand1-2/device_map_table.csv",
                   "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\n"
                   "max=,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n");
    root.WriteFile(RESOURCE_TABLE_FILE,
                   "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
                   "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
                   "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
                   "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n");
    // The resource table names the paths of the other two tables, so it is loaded before the
    // device table.
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ASSERT_EQ(load_ip_device_table(), 0);

    ASSERT_EQ(peer->SendData(UnitIp(), 0x1005, {'0', 1}), 0);
    UDP_MSG_TYPE m;
    int raw = 0;
    ASSERT_TRUE(TakeCommand(&m, &raw));
    // The peer's address ends in 11, but its row gives GATEWAY_SN 7, and the table wins over the
    // last octet.
    EXPECT_EQ(m.node_id, 7);
    EXPECT_EQ(zaf_business_udp_stack_ipaddr_trs2_nodeid(int32_t(PeerIp())), 7);

    // The opposite direction: 7 has to lead back to the peer's address, for plain data and then
    // for a request.
    EXPECT_EQ(api_udp_k4_ipc_send_data_by_nodeid(7, 0x2003, "x", 1), 0);
    EXPECT_TRUE(peer->WaitFor([](const PeerPacket& p) { return Data(p) && p.cmd == 0x2003; }, 2000));
    peer->SetAnswer(0x1001, {1, 2, 3});
    uint8_t rsp[8];
    uint32_t cap = sizeof rsp;
    EXPECT_EQ(api_udp_k4_ipc_send_req_by_nodeid(7, 0x1001, "0", 1, rsp, &cap), 0);
    EXPECT_EQ(cap, 4u);
}

// ---- through the control task ----

struct Dispatched {
    // Guards both vectors, which the handlers fill on the control task while the test waits on cv.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, int>> filtered;  // cmd, len
    std::vector<std::pair<int, int>> analyzed;
};
// Global because the handlers are plain functions and get no context pointer.
Dispatched dispatched;

void Filter(const UDP_MSG_TYPE& msg)
{
    {
        // The lock ends with the inner block, before the notify, so the woken test can take the
        // mutex at once.
        std::lock_guard<std::mutex> g(dispatched.m);
        dispatched.filtered.emplace_back(msg.cmd, msg.len);
    }
    dispatched.cv.notify_all();
}

void Analyzer(uint16_t, int32_t, int cmd, int, const uint8_t*, int len)
{
    {
        std::lock_guard<std::mutex> g(dispatched.m);
        dispatched.analyzed.emplace_back(cmd, len);
    }
    dispatched.cv.notify_all();
}

// Both rows have the same handler and leave their other fields at the defaults, so nothing in them
// tells the two commands apart but cmd.
const UdpSurveyFilterRow kRows[] = {
    {.cmd = 0x1004, .handler = Filter},
    {.cmd = 0x1002, .handler = Filter},
};

TEST_F(K4Ipc, NotAnalyzedCommandFromAPeerReachesOnlyTheFilter)
{
    // Rows and analyzer are set before the task starts, so its first command already finds them.
    Survey_UseRowsForTest(kRows, 2, nullptr, 0);
    Survey_SetUnicastCmdAnalyzer(Analyzer);
    ASSERT_EQ(zaf_TaskInit_survey(), 0);
    ASSERT_EQ(peer->SendData(UnitIp(), 0x1004, {'0'}), 0);
    // Sent second on purpose: once 0x1002 has been analyzed, 0x1004 has already been through the
    // task, so its absence from analyzed is proven without a further wait.
    ASSERT_EQ(peer->SendData(UnitIp(), 0x1002, {'0', 1}), 0);
    std::unique_lock<std::mutex> g(dispatched.m);
    ASSERT_TRUE(dispatched.cv.wait_for(g, std::chrono::seconds(5), [] { return !dispatched.analyzed.empty(); }));
    // Lengths include the sum byte: 1 + 1 = 2 and 2 + 1 = 3. The mutex is still held, so these
    // reads do not race with the handlers.
    EXPECT_EQ(dispatched.filtered, (std::vector<std::pair<int, int>>{{0x1004, 2}, {0x1002, 3}}));
    EXPECT_EQ(dispatched.analyzed, (std::vector<std::pair<int, int>>{{0x1002, 3}}));
}

}  // namespace
