// Link polling, the LAN heartbeat and the SIP agent heartbeat, stepped on a fake unit: one poll
// or one second per step, the counter file in a real unit root.
#include "app/task_net_manage/heartbeat_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "app/obj_Led/obj_Led.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

struct FakeUnit {
    int link = 1;
    int sip = 0;
    int sip_err = 0;
    uint16_t node = 3;
    uint8_t ip_method = 0;
    std::vector<int> leds;
    std::vector<std::vector<uint8_t>> heartbeats;  // with the second they went out at
    std::vector<int> heartbeat_at;
    std::vector<int> agent_at;
    std::vector<int> reboot_at;
    int second = 0;
};
FakeUnit* unit = nullptr;

const HeartBeatEnv kFake = {
    .read_link = [] { return unit->link; },
    .sip_state = [] { return unit->sip; },
    .sip_err = [] { return unit->sip_err; },
    .net_led = [](int p) { unit->leds.push_back(p); },
    .node_id = [] { return unit->node; },
    .ip_method = [] { return unit->ip_method; },
    .send_heartbeat =
        [](const uint8_t* p, int n) {
            unit->heartbeats.emplace_back(p, p + n);
            unit->heartbeat_at.push_back(unit->second);
            return 0;
        },
    .agent_heartbeat =
        [] {
            unit->agent_at.push_back(unit->second);
            return 0;
        },
    .reboot = [] { unit->reboot_at.push_back(unit->second); },
};

class HeartBeat : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit = &u;
        OS_TimerResetForTest();
        HeartBeat_ResetForTest();
    }
    void Polls(int n)
    {
        for (int i = 0; i < n; i++) NetworkStatus_Polling_Step(&kFake);
    }
    // seconds of the heartbeat service, each after one poll so the link state is current
    void Seconds(int n)
    {
        for (int i = 0; i < n; i++) {
            u.second++;
            NetworkStatus_Polling_Step(&kFake);
            IPHeartBeatService_Step(&kFake);
        }
    }
    // the SIP agent answers everything, so only the LAN heartbeat restarts
    void SecondsAnswered(int n)
    {
        for (int i = 0; i < n; i++) {
            Recv_KelpdromeHeartAck();
            Seconds(1);
        }
    }
    bool FileHolds(const std::string& text)
    {
        return WaitUntil([&] { return root.ReadFile(HEARTBEAT_DATA_FILE) == text; }, 5000);
    }
    FakeUnit u;
    UnitRoot_Fixture root;
};

TEST_F(HeartBeat, NetLedFollowsLinkAndRegistration)
{
    const int OFF = LED_STATUS_LightOFF, ON = LED_STATUS_LightON, FAST = LED_STATUS_FastFlashing,
              NORMAL = LED_STATUS_NormalFlashing;
    EXPECT_EQ(Get_NetLinkStatus(), 255);  // before the first poll: counts as up
    EXPECT_EQ(Get_SipLinkStatus(), 2);
    // link without registration: fast for six polls (3 s), then on at every poll
    Polls(8);
    EXPECT_EQ(u.leds, (std::vector<int>{FAST, ON, ON}));
    EXPECT_EQ(Get_NetLinkStatus(), 1);
    // registered: normal flashing once, then nothing while it stays so
    u.leds.clear();
    u.sip = 1;
    Polls(4);
    EXPECT_EQ(u.leds, (std::vector<int>{NORMAL}));
    EXPECT_EQ(Get_SipLinkStatus(), 0);
    // a loss: off once, state stored
    u.leds.clear();
    u.link = 0;
    Polls(3);
    EXPECT_EQ(u.leds, (std::vector<int>{OFF}));
    EXPECT_EQ(Get_NetLinkStatus(), 0);
    EXPECT_EQ(Get_SipLinkStatus(), 2);
    // up again: the state reads up again (not "down" for ever), registered at once
    u.leds.clear();
    u.link = 1;
    Polls(2);
    EXPECT_EQ(Get_NetLinkStatus(), 1);
    EXPECT_EQ(u.leds, (std::vector<int>{NORMAL}));
}

TEST_F(HeartBeat, FirstPollWithoutLinkSwitchesTheLedOff)
{
    u.link = 0;
    Polls(2);
    EXPECT_EQ(u.leds, (std::vector<int>{LED_STATUS_LightOFF}));
    EXPECT_EQ(Get_NetLinkStatus(), 0);
}

// tarvisk's poll knows no SIP state: the LED goes on or off only when the link state changes
TEST_F(HeartBeat, TarviskNetLedFollowsTheLinkOnly)
{
    const int OFF = LED_STATUS_LightOFF, ON = LED_STATUS_LightON;
    struct Step {
        int link, sip;
        std::vector<int> leds;  // what this poll switches
        int status;             // Get_NetLinkStatus after it
    };
    const Step steps[] = {
        {1, 0, {ON}, 1},  // the first poll always shows the link
        {1, 0, {}, 1},
        {1, 1, {}, 1},  // registration does not show
        {0, 1, {OFF}, 0},
        {0, 0, {}, 0},
        {1, 0, {ON}, 1},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        u.leds.clear();
        u.link = s.link;
        u.sip = s.sip;
        NetworkStatus_LinkPolling_Step(&kFake);
        EXPECT_EQ(u.leds, s.leds);
        EXPECT_EQ(Get_NetLinkStatus(), s.status);
    }
    u = FakeUnit{};
    HeartBeat_ResetForTest();
    u.link = 0;
    NetworkStatus_LinkPolling_Step(&kFake);
    EXPECT_EQ(u.leds, (std::vector<int>{OFF}));
}

TEST_F(HeartBeat, ALinkToolThatCannotStartIsTracedAndReadsDown)
{
    ASSERT_EQ(unlink(root.Path("/bin/ifconfig").c_str()), 0);
    TraceCapture traces;
    EXPECT_EQ(NetStatus_ReadLink(), 0);
    EXPECT_TRUE(traces.Contains("[B]-[utility]-"));
    EXPECT_TRUE(traces.Contains("-open pipe error"));
}

TEST_F(HeartBeat, ReadsRunningFromTheToolsOutput)
{
    EXPECT_EQ(NetStatus_OutputRunning("eth0  Link encap:Ethernet\n  UP BROADCAST RUNNING MULTICAST  MTU:1500\n"), 1);
    EXPECT_EQ(NetStatus_OutputRunning("eth0  Link encap:Ethernet\n  UP BROADCAST MULTICAST  MTU:1500\n"), 0);
    EXPECT_EQ(NetStatus_OutputRunning(""), 0);
    // only the first 249 characters of a line are looked at
    EXPECT_EQ(NetStatus_OutputRunning(std::string(249, ' ') + "RUNNING\n"), 0);
    EXPECT_EQ(NetStatus_OutputRunning(std::string(242, ' ') + "RUNNING\n"), 1);
}

TEST_F(HeartBeat, SilentLanRestartsAfter240sAtMostThreeTimes)
{
    u.node = 3;
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    SecondsAnswered(3);
    ASSERT_EQ(u.heartbeat_at, (std::vector<int>{3}));
    EXPECT_EQ(u.heartbeats[0], (std::vector<uint8_t>{0x00, 0x03}));  // node id big-endian
    SecondsAnswered(239);
    EXPECT_TRUE(u.reboot_at.empty());
    SecondsAnswered(1);
    EXPECT_EQ(u.reboot_at, (std::vector<int>{243}));
    // the network status thread writes it
    EXPECT_TRUE(FileHolds("#HeartBeatRebootTimes = 1\r\n"));
    // the counter survives a restart: at 3 the unit keeps quiet
    root.WriteFile(HEARTBEAT_DATA_FILE, "#HeartBeatRebootTimes = 3\r\n");
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    EXPECT_EQ(HeartBeat_RebootTimes(), 3);
    u.reboot_at.clear();
    SecondsAnswered(3 + 240 + 10);
    EXPECT_TRUE(u.reboot_at.empty());
    EXPECT_EQ(u.heartbeat_at.size(), 3u);  // a new cycle after giving up
}

TEST_F(HeartBeat, PeersHeartBeatRestartsTheCycleAndClearsTheCounter)
{
    root.WriteFile(HEARTBEAT_DATA_FILE, "#HeartBeatRebootTimes = 2\r\n");
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    SecondsAnswered(200);
    ReceiveHeartBeat();
    EXPECT_TRUE(FileHolds("#HeartBeatRebootTimes = 0\r\n"));
    EXPECT_EQ(HeartBeat_RebootTimes(), 0);
    SecondsAnswered(200);
    EXPECT_TRUE(u.reboot_at.empty());
    EXPECT_EQ(u.heartbeat_at, (std::vector<int>{3, 203}));
}

struct QuietCase {
    const char* name;
    uint16_t node;
    int sip;
    uint8_t ip_method;
    int link;
    bool speaks;
};
const QuietCase kQuiet[] = {
    {"node_id_1_never_restarts", 1, 0, 0, 1, true},
    {"node_id_0_has_no_turn", 0, 0, 0, 1, false},
    {"registered_unit", 5, 1, 0, 1, false},
    {"dhcp_unit", 5, 0, 1, 1, false},
    {"no_link", 5, 0, 0, 0, false},
};

TEST_F(HeartBeat, UnitsThatNeverRestartForLackOfPeers)
{
    for (const auto& c : kQuiet) {
        SCOPED_TRACE(c.name);
        OS_TimerResetForTest();
        HeartBeat_ResetForTest();
        u = FakeUnit{};
        u.node = c.node;
        u.sip = c.sip;
        u.ip_method = c.ip_method;
        u.link = c.link;
        ASSERT_EQ(IPHeartBeatServiceInit(), 0);
        SecondsAnswered(600);
        EXPECT_TRUE(u.reboot_at.empty());
        EXPECT_EQ(!u.heartbeat_at.empty(), c.speaks);
    }
}

TEST_F(HeartBeat, SilentSipAgentGetsThreeHeartbeatsThenTheRestart)
{
    u.sip = 1;  // registered: the LAN heartbeat stays out of it
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    Seconds(240);
    EXPECT_EQ(u.agent_at, (std::vector<int>{60, 120, 180}));
    EXPECT_EQ(u.reboot_at, (std::vector<int>{240}));
    // an answer in time keeps it alive
    HeartBeat_ResetForTest();
    u = FakeUnit{};
    u.sip = 1;
    for (int i = 0; i < 10; i++) {
        Seconds(60);
        Recv_KelpdromeHeartAck();
    }
    EXPECT_EQ(u.agent_at.size(), 10u);
    EXPECT_TRUE(u.reboot_at.empty());
}

TEST_F(HeartBeat, CounterFileReading)
{
    EXPECT_EQ(HeartBeat_ParseRebootTimes("#HeartBeatRebootTimes = 2\r\n"), 2);
    EXPECT_EQ(HeartBeat_ParseRebootTimes("junk\n#HeartBeatRebootTimes = 12\r\n"), 12);
    EXPECT_EQ(HeartBeat_ParseRebootTimes(""), 0);
    EXPECT_EQ(HeartBeat_ParseRebootTimes("#HeartBeatRebootTimes=2"), 0);
    // a missing file counts as 0
    ASSERT_EQ(IPHeartBeatServiceInit(), 0);
    EXPECT_EQ(HeartBeat_RebootTimes(), 0);
}

}  // namespace
