// Link polling and the LAN heartbeat on the unit's real modules: the unit in namespace host 0
// with the "ifconfig" stand-in, the co-processor simulator on a pseudo-terminal, a peer in
// host 1; soft timers on manual ticks.
#include "app/task_net_manage/heartbeat_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/net_status_polls.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::Received;

// Builds a predicate for WaitFor that accepts one exact packet: ten bytes, "SWITCH", 0x9F 0x01,
// then the node id high byte first, so node 2 ends in 0, 2. The id is captured by value, so the
// predicate stays valid after this call returns.
PeerMatch HeartBeatFrom(uint16_t node)
{
    return [node](const PeerPacket& p) {
        // The length is tested first, so the compare and the indexing never read past a shorter
        // packet.
        return p.bytes.size() == 10 && memcmp(p.bytes.data(), "SWITCH", 6) == 0 && p.bytes[6] == 0x9F &&
               p.bytes[7] == 0x01 && (p.bytes[8] << 8 | p.bytes[9]) == node;
    };
}

// SetUp enters host 0's namespace before it starts the runtime, so what the unit opens afterwards
// belongs to that host. Time moves only through manual ticks, while answers arrive from other
// threads, so the tests tick first and then wait for the effect.
class HeartBeatLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT here keeps the test body from running, but TearDown still
        // runs.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        // Node id 2 decides both when the unit speaks in its cycle and the last two bytes of the
        // heartbeat the peer waits for.
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 0200c633640a\r\n#ip_node_id 2\n#dip_set_node_id 0\n");
        ASSERT_TRUE(UnitRuntime_Start());
        HeartBeat_ResetForTest();
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        sim = UnitRuntime_OpenSerial(*root);
        ASSERT_TRUE(sim);
    }
    void TearDown() override
    {
        // The peer exists only in a test that called StartPeer.
        if (peer) peer->Stop();
        DeviceUpdate_ResetForTest();
        udp_io_server_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        HeartBeat_ResetForTest();
        OS_TimerResetForTest();
        OS_TimerSetManualMode(false);
    }
    // The LED messages are those since SetUp opened the simulator. Nothing clears them, so the
    // counts given to WaitNetLeds are totals that grow through a test.
    std::vector<int> NetLeds() const { return NetLedsOf(sim->Messages()); }
    bool WaitNetLeds(size_t n)
    {
        return sim->WaitMessages([&](const std::vector<Received>& m) { return NetLedsOf(m).size() >= n; }, 5000);
    }
    // seconds of unit time; the SIP agent answers, so only the LAN heartbeat can restart
    void Seconds(int n)
    {
        for (int i = 0; i < n; i++) {
            Recv_KelpdromeHeartAck();
            OS_TimerManualTick(HEARTBEAT_TICKS);
        }
    }
    void StartPeer()
    {
        PeerStationConfig cfg;
        cfg.listen_port = 25007;
        cfg.send_port = 25007;
        // Heartbeats are bare ten-byte packets, so framing is off here. The resource tool further
        // down keeps the default, because it sends a command through SendData.
        cfg.framed = false;
        peer = std::make_unique<PeerStation>(cfg);
        lan->RunIn(1, [&] {
            ASSERT_EQ(peer->Start(), 0);
            ASSERT_EQ(peer->JoinGroup("236.6.6.1"), 0);
        });
    }

    // Members are destroyed in reverse order, so the namespaces go last, after the peer, the
    // simulator and the unit root that were used inside them.
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<PeerStation> peer;
};

TEST_F(HeartBeatLan, NetLedFollowsRealLinkChanges)
{
    ASSERT_EQ(NetworkStatus_Polling_Init(), 0);
    // The first poll sends fast flashing and the seventh sends steady on, so seven polls give
    // exactly two LED messages. An eighth would repeat the steady on.
    ASSERT_TRUE(PolledSteps(7));  // 3.5 s of link without registration
    ASSERT_TRUE(WaitNetLeds(2));
    EXPECT_EQ(NetLeds(), (std::vector<int>{LED_STATUS_FastFlashing, LED_STATUS_LightON}));
    EXPECT_EQ(Get_NetLinkStatus(), 1);

    lan->SetLink(0, false);
    ASSERT_TRUE(PolledSteps(1));
    ASSERT_TRUE(WaitNetLeds(3));
    EXPECT_EQ(NetLeds().back(), LED_STATUS_LightOFF);
    EXPECT_EQ(Get_NetLinkStatus(), 0);

    lan->SetLink(0, true);
    // Without this wait the single poll below could still read the link as down, and the fourth
    // LED message would not come.
    ASSERT_TRUE(WaitUntil([] { return NetStatus_ReadLink() == 1; }, 5000));  // the veth pair is up again
    ASSERT_TRUE(PolledSteps(1));
    ASSERT_TRUE(WaitNetLeds(4));
    // The loss restarted the count of polls without registration, so the LED flashes fast again
    // instead of going straight to steady on.
    EXPECT_EQ(NetLeds().back(), LED_STATUS_FastFlashing);
    EXPECT_EQ(Get_NetLinkStatus(), 1);
}

// tarvisk: every 25 ticks, on or off at each real change of the link, nothing in between; remote
// debug's tag-1 line follows it
TEST_F(HeartBeatLan, TarviskNetLedFollowsRealLinkChangesEvery25Ticks)
{
    Variant_Select(ProgramKind::Tarvisk);
    ASSERT_EQ(NetworkStatus_Polling_Init(), 0);
    // One tick short of the period: no poll has run, so the status still has its initial value.
    // The single tick that follows completes the 25.
    OS_TimerManualTick(24);
    EXPECT_EQ(NetStatus_PollsDone(), 0);
    EXPECT_EQ(Get_NetLinkStatus(), NW_STATUS_UNKNOWN);
    ASSERT_TRUE(PolledSteps(1, 1));
    ASSERT_TRUE(WaitNetLeds(1));
    EXPECT_EQ(Get_NetLinkStatus(), 1);
    // Four more polls with the link unchanged must send no LED message. The exact three-entry list
    // at the end of the test proves it.
    ASSERT_TRUE(PolledSteps(4, 25));

    // remote debug's tag-1 line reports what the last poll found
    char about2[REMOTE_DEBUG_LINE_MAX + 1];
    RemoteDebug_FormatLine(1, "[about2]", about2, sizeof about2);
    EXPECT_STREQ(about2, "H/W:1.01,F/W:1.01 LINKED");

    lan->SetLink(0, false);
    ASSERT_TRUE(PolledSteps(1, 25));
    ASSERT_TRUE(WaitNetLeds(2));
    EXPECT_EQ(Get_NetLinkStatus(), 0);
    RemoteDebug_FormatLine(1, "[about2]", about2, sizeof about2);
    EXPECT_STREQ(about2, "H/W:1.01,F/W:1.01 UNLINK");
    lan->SetLink(0, true);
    ASSERT_TRUE(WaitUntil([] { return NetStatus_ReadLink() == 1; }, 5000));
    ASSERT_TRUE(PolledSteps(1, 25));
    ASSERT_TRUE(WaitNetLeds(3));
    EXPECT_EQ(NetLeds(), (std::vector<int>{LED_STATUS_LightON, LED_STATUS_LightOFF, LED_STATUS_LightON}));
    EXPECT_EQ(Get_NetLinkStatus(), 1);
    RemoteDebug_FormatLine(1, "[about2]", about2, sizeof about2);
    EXPECT_STREQ(about2, "H/W:1.01,F/W:1.01 LINKED");
    // The variant outlives the fixture, so it is put back for the tests that follow.
    Variant_Select(ProgramKind::Station);
}

TEST_F(HeartBeatLan, SilentLanRestartsThePeersHeartBeatAndResourceCommandsCountAsSignsOfLife)
{
    ASSERT_EQ(init_device_update_instance(), 0);
    ASSERT_EQ(init_udp_io_server_instance(), 0);
    StartPeer();
    ASSERT_EQ(NetworkStatus_Polling_Init(), 0);
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);

    // node id 2 speaks 2 s into its cycle
    Seconds(2);
    ASSERT_TRUE(peer->WaitFor(HeartBeatFrom(2), 5000));

    // 240 s of silence: counter 1, request 81 to the co-processor, then the reboot stand-in, in
    // this order on the network status thread
    Seconds(240);
    Received restart;
    ASSERT_TRUE(sim->WaitMessage(
        [](const Received& m) { return m.bytes == std::vector<uint8_t>{100, 100, 81, 0, 1}; }, 5000, &restart));
    // The file needs no wait: the counter is written before the request that has just been seen.
    EXPECT_EQ(root->ReadFile(HEARTBEAT_DATA_FILE), "#HeartBeatRebootTimes = 1\r\n");
    ASSERT_TRUE(WaitUntil([&] { return sim->Network().restart_requests == 1; }, 5000));
    // The reboot comes after the request, so it gets its own wait. The logged call is the tool's
    // name, a space and its arguments, which leaves a trailing space when there are none.
    EXPECT_TRUE(WaitUntil([&] {
        auto calls = root->ToolCalls();
        return std::find(calls.begin(), calls.end(), "reboot ") != calls.end();
    }, 5000));

    // a peer's heartbeat clears the counter file
    std::vector<uint8_t> hb = {'S', 'W', 'I', 'T', 'C', 'H', 0x9F, 0x01, 0, 7};
    ASSERT_EQ(peer->SendRaw(inet_addr("236.6.6.1"), hb), 0);
    // The counter in memory and the counter file are waited for separately, because the file is
    // written on another thread.
    ASSERT_TRUE(WaitUntil([] { return HeartBeat_RebootTimes() == 0; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return root->ReadFile(HEARTBEAT_DATA_FILE) == "#HeartBeatRebootTimes = 0\r\n"; }));

    // so does a resource-transfer command on 25008
    root->WriteFile(HEARTBEAT_DATA_FILE, "#HeartBeatRebootTimes = 2\r\n");
    // Initialising again reads the file just written, which gives a counter of 2 without another
    // long silence.
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    ASSERT_EQ(HeartBeat_RebootTimes(), 2);
    PeerStationConfig cfg;
    cfg.listen_port = 25008;
    cfg.send_port = 25008;
    PeerStation tool(cfg);
    lan->RunIn(1, [&] { ASSERT_EQ(tool.Start(), 0); });
    EXPECT_EQ(tool.SendData(lan->IpNet(0), 0x3001, {0, 0, 0, 0}), 0);
    EXPECT_TRUE(WaitUntil([] { return HeartBeat_RebootTimes() == 0; }, 5000));
    tool.Stop();
}

}  // namespace
