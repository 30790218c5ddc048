// A flood of bad datagrams and of well-formed packets too short for their handlers on every
// port of the unit (and the device-search group) from a peer namespace: the unit stays
// responsive, writes a few trace lines a second instead of one per datagram, and reports what
// it dropped in the remote-debug status lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../task_io_server/io_table_fixture.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_io_server/task_io_server.h"
#include "app/obj_Call_Business/call_business.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/device_search_package.h"
#include "app/zaf_udp_stack/udp_pack.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFlood = 100000;

// the bad datagrams of every port, kinds in turn: no command packet, bad sum, too short
std::vector<Bytes> BadDatagrams()
{
    return {
        Bytes(40, 0x5A),
        {0xA1, 0xF1, 0x10, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0, 'a', 'b', 'c', 0x76},
        {0xA1, 0xF1, 0x0D, 0x5A, 0, 0, 0, 0, 0x12, 0x34, 9, 0},
    };
}

// bytes waiting in the receive buffers of the given local UDP ports, in the calling thread's
// network namespace
size_t UdpBacklog(std::initializer_list<unsigned short> ports)
{
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    std::getline(in, line);  // column heads
    size_t total = 0;
    while (std::getline(in, line)) {
        unsigned local_port = 0, rx = 0;
        // "  12: 0A000001:61A8 00000000:0000 07 00000000:00000000 ..."
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %*x %*x:%x", &local_port, &rx) != 2) continue;
        for (unsigned short p : ports)
            if (local_port == p) total += rx;
    }
    return total;
}

Bytes Packet(uint16_t cmd, const Bytes& payload)
{
    Bytes b(UDP_PACK_MAX_LEN);
    b.resize(size_t(UdpPack_Pack(UDP_PACK_TYPE_DATA, 0, cmd, 7, payload.data(), int(payload.size()), b.data(),
                                 int(b.size()))));
    return b;
}

Bytes Search(uint16_t cmd, const Bytes& payload)
{
    Bytes b = {'S', 'W', 'I', 'T', 'C', 'H', uint8_t(cmd >> 8), uint8_t(cmd)};
    for (uint8_t x : payload) b.push_back(x);
    return b;
}

// well-formed packets that only their handlers find too short (or not theirs), by port
std::vector<Bytes> ShortForTheirHandlers(unsigned short port)
{
    if (port == 25000)
        return {Packet(0x1001, {}),           // a link query without payload
                Packet(0x0010, {1, 2}),       // an image adjustment
                Packet(0x2001, {1}),          // a device-linking request
                Packet(0x1003, {'0', 1})};    // an invite
    if (port == 25008) return {Packet(0x1101, {1, 0xFF, 0xFF})};  // a property read
    return {Search(DEVICE_SEARCH_READ_REQ, Bytes(10, 0)), Search(0x1234, {})};
}

class LanNoise : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ResourceTb_ResetForTest();
        CallLink_ResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        IpcMonRes_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        root.WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 10\n#dip_set_node_id 0\n");
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());
        sim = std::make_unique<coproc_sim::CoprocSim>(coproc_sim::CoprocSim::LinkPathFor(root.root()),
                                                      coproc_sim::CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(sim->Open(), 0);
        io_peer = std::make_unique<PeerStation>(PeerStationConfig{.listen_port = 25008, .send_port = 25008});
        k4_peer = std::make_unique<PeerStation>();
        lan->RunIn(1, [&] {
            ASSERT_EQ(io_peer->Start(), 0);
            ASSERT_EQ(k4_peer->Start(), 0);
        });
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
        ZafUnicastCmdAnalyze_Init();
        // the control task judges what port 25000 hands it
        lan->RunIn(0, [] {
            EXPECT_EQ(init_k4_ipc_instance(), 0);
            EXPECT_EQ(init_udp_io_server_instance(), 0);
            EXPECT_EQ(init_device_update_instance(), 0);
            EXPECT_EQ(zaf_TaskInit_survey(), 0);
        });
        ASSERT_EQ(Init_vdp_uart(), 0);
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    void TearDown() override
    {
        if (!lan) return;
        Survey_ResetForTest();
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        udp_io_server_ResetForTest();
        K4Ipc_ResetForTest();
        DeviceUpdate_ResetForTest();
        VdpUart_ResetForTest();
        io_peer.reset();
        k4_peer.reset();
        sim.reset();
        {
            std::lock_guard<std::mutex> g(MonitorObj_Lock);
            Monitor_Clear();
        }
        IpcMonRes_ResetForTest();
        ResourceTb_ResetForTest();
        CallLink_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<PeerStation> io_peer, k4_peer;
};

TEST_F(LanNoise, FloodOfBadDatagramsCostsAFewLinesAndIsCounted)
{
    const uint32_t unit = lan->IpNet(0);
    size_t trace_bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    {
        TraceCapture traces;
        lan->RunIn(1, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            ip_mreqn mif{};
            mif.imr_ifindex = int(if_nametoindex("eth0"));
            ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif), 0);
            struct Target {
                unsigned short port;
                uint32_t ip;
            };
            for (const Target t : {Target{25000, unit}, Target{25007, unit}, Target{25007, inet_addr(DEVICE_SEARCH_GROUP)},
                                   Target{25008, unit}}) {
                std::vector<Bytes> noise = BadDatagrams();
                for (Bytes& d : ShortForTheirHandlers(t.port)) noise.push_back(std::move(d));
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(t.port);
                to.sin_addr.s_addr = t.ip;
                for (int i = 0; i < kFlood; i++) {
                    const Bytes& d = noise[size_t(i) % noise.size()];
                    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            close(fd);
        });
        // Right after: a probe on 25000 and a property read on 25008 are answered. A loaded
        // machine may still be draining the flood, and a datagram that meets a full socket
        // buffer is lost on the way in, so the questions go once the unit has read its backlog.
        lan->RunIn(0, [] {
            EXPECT_TRUE(WaitUntil([] { return UdpBacklog({25000, 25007, 25008}) == 0; }, 120000));
        });
        ASSERT_EQ(k4_peer->SendPacket(unit, UDP_PACK_TYPE_PROBE, 0, 0, {}), 0);
        ASSERT_TRUE(k4_peer->WaitFor([](const PeerPacket& p) { return p.bytes.size() == 8 && p.bytes[1] == 0x97; },
                                     30000));
        PeerPacket answer;
        const Bytes read = {0x01, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0};
        ASSERT_EQ(io_peer->SendRequest(unit, IO_CMD_READ, read, &answer, 30000), 0);
        EXPECT_EQ(answer.cmd, 0x1181);
        for (const auto& l : traces.Lines()) trace_bytes += l.size();
    }
    // at most one line a second for each kind of drop on each of the three ports, and the
    // payload dump of a receipt (a loaded machine may take several seconds for the flood): a
    // few kilobytes, not megabytes
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    const size_t allowed = size_t(3 * (UDP_DROP_KINDS + 1) * (secs + 2)) * 160;
    EXPECT_LT(trace_bytes, allowed) << "in " << secs << " s";
    RecordProperty("trace_bytes", int(trace_bytes));
    RecordProperty("flood_seconds", int(secs));

    // the counts in the remote-debug status lines, after the unit's own two
    RemoteDebugInfoStart(0);
    for (int i = 0; i < 5; i++) OS_TimerManualTick(REMOTE_DEBUG_SLOW_TICKS);
    ASSERT_TRUE(sim->WaitRemoteDebugLines(5, 5000));
    std::string all;
    for (const auto& l : sim->RemoteDebugLines()) all += l + "\n";
    EXPECT_NE(all.find("device_update drop "), std::string::npos) << all;
    // the command-packet ports judge every datagram themselves
    for (const char* name : {"k4_ipc", "udp_io_server"}) {
        const std::string head = std::string(name) + " drop ";
        const size_t at = all.find(head);
        ASSERT_NE(at, std::string::npos) << all;
        EXPECT_GT(std::stoul(all.substr(at + head.size())), 0u) << all;
    }
    EXPECT_NE(all.find(" qfull "), std::string::npos);
}

}  // namespace
