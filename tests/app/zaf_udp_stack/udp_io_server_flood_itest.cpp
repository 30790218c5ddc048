// A neighbour that floods port 25008 with well-formed packets (property reads of this unit and
// of bus devices, resource-transfer commands, commands nobody serves) and never acknowledges
// an answer, while a PC in another namespace reads properties: every read of the PC is
// answered during the flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../task_io_server/io_table_fixture.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/udp_pack.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kUnit = 0, kFlooder = 1, kPc = 2;
constexpr int kFloodPerSecond = 1000;
constexpr int kReads = 17;

Bytes Packet(uint16_t cmd, uint16_t id, const Bytes& payload)
{
    Bytes b(UDP_PACK_MAX_LEN);
    b.resize(size_t(UdpPack_Pack(UDP_PACK_TYPE_DATA, 0, cmd, id, payload.data(), int(payload.size()), b.data(),
                                 int(b.size()))));
    return b;
}

// what the neighbour sends in turn: each one right, each answered or dropped by the unit
std::vector<Bytes> FloodPackets(uint16_t id)
{
    return {
        Packet(IO_CMD_READ, id, {0x01, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0}),   // a property of this unit
        Packet(IO_CMD_READ, id, {0x01, 0x01, 0x02, 0x00, 0x01, 15, 0, 0, 0}),  // a text of a bus device
        Packet(IO_CMD_READ, id, {0x01, 0xFF, 0xFF, 0x00, 70, 1, 0, 0, 0}),     // a property that is none
        Packet(0x3101, id, {0x03, 0xF0}),                                       // a resource read request
        Packet(0x3105, id, {0x03, 0xF1}),                                       // a firmware-version query
        Packet(0x1234, id, {1, 2, 3}),                                          // nobody serves it
    };
}

class IoServerFlood : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(3);
        ResourceTb_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());
        sim = std::make_unique<coproc_sim::CoprocSim>(coproc_sim::CoprocSim::LinkPathFor(root.root()),
                                                      coproc_sim::CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(sim->Open(), 0);
        // a text of a bus device: 12 characters, read in a length element and two pieces
        sim->SetBusProperty(0x0102, 1, {'b', 'u', 's', ' ', 'd', 'e', 'v', 'i', 'c', 'e', ' ', '1'});
        pc = std::make_unique<PeerStation>(PeerStationConfig{.listen_port = 25008, .send_port = 25008});
        lan->RunIn(kPc, [&] { ASSERT_EQ(pc->Start(), 0); });
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        lan->RunIn(kUnit, [] { EXPECT_EQ(init_udp_io_server_instance(), 0); });
        ASSERT_EQ(Init_vdp_uart(), 0);
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    void TearDown() override
    {
        if (!lan) return;
        StopFlood();
        IoServer_ResetForTest();
        udp_io_server_ResetForTest();
        VdpUart_ResetForTest();
        pc.reset();
        sim.reset();
        ResourceTb_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
    }

    // kFloodPerSecond well-formed packets a second from the neighbour's namespace, each with
    // a new id, until StopFlood; it never reads what comes back
    void StartFlood()
    {
        flood_run = true;
        flood = lan->Spawn(kFlooder, [this] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(UDP_IO_SERVER_PORT);
            to.sin_addr.s_addr = lan->IpNet(kUnit);
            uint16_t id = 0;
            auto next = Clock::now();
            // a bound of its own: a test that fails still ends its flood
            const auto end = next + std::chrono::seconds(120);
            while (flood_run && Clock::now() < end) {
                // ten every 10 ms
                for (int i = 0; i < kFloodPerSecond / 100; i++) {
                    std::vector<Bytes> kinds = FloodPackets(++id);
                    const Bytes& d = kinds[id % kinds.size()];
                    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    flood_sent++;
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            close(fd);
        });
    }
    void StopFlood()
    {
        flood_run = false;
        if (flood.joinable()) flood.join();
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<PeerStation> pc;
    std::thread flood;
    std::atomic<bool> flood_run{false};
    std::atomic<int> flood_sent{0};
};

TEST_F(IoServerFlood, ReadsOfAnotherAddressAreAnsweredDuringAFlood)
{
    const uint32_t unit = lan->IpNet(kUnit);
    StartFlood();
    // the flood is under way before the first read, and the reads are spread over it
    ASSERT_TRUE(WaitUntil([&] { return flood_sent.load() >= kFloodPerSecond; }, 10000));
    int answered = 0;
    int64_t slowest_ms = 0;
    for (int i = 0; i < kReads; i++) {
        PeerPacket answer;
        const auto t0 = Clock::now();
        // property 0 (55), 2 bytes from index 0
        const int rc = pc->SendRequest(unit, IO_CMD_READ, {0x01, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0}, &answer);
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (rc != 0) continue;
        slowest_ms = std::max(slowest_ms, ms);
        EXPECT_EQ(answer.cmd, 0x1181);
        ASSERT_GE(answer.payload.size(), 10u);
        EXPECT_EQ(answer.payload[7], 0) << "result";
        EXPECT_EQ(answer.payload[8], 0x00);
        EXPECT_EQ(answer.payload[9], 0x37);
        answered++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int sent = flood_sent.load();
    StopFlood();
    EXPECT_EQ(answered, kReads) << "during a flood of " << sent << " packets";
    RecordProperty("slowest_answer_ms", int(slowest_ms));
    RecordProperty("flood_packets", sent);
}

}  // namespace
