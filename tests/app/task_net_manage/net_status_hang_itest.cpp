// ctest: tsan
// A stuck network driver: the unit's "ifconfig" hangs for 10 s. On the real 25 ms tick, with the
// co-processor simulator on a pseudo-terminal, the soft timers keep their pace and a call ends
// at its limit while the poll's tool hangs; the tool is killed at its deadline, the poll is
// tried again, and the net LED follows the next good poll.
#include "app/task_net_manage/heartbeat_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/obj_Led/obj_Led.h"
#include "app/unit_settings.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"
#include "support/net_status_polls.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using coproc_sim::Received;

constexpr int kDeadlineMs = 5000;  // the ifconfig deadline of this unit's settings

// a timer due at every tick
std::atomic<int> g_ticks{0};
OS_TIMER g_every_tick;
void CountTick()
{
    g_ticks++;
    OS_RetriggerTimer(&g_every_tick);
}

// a caller whose invite is never answered: its 1 s limit ends the call (no callback rows, so
// TIMEOVER takes it back to WAITING)
CALLER_OBJ g_call;
OS_TIMER g_call_timer;
Loop_vdp_common_buffer g_call_queue;
vdp_task_t g_call_task;
void CallTimer() { Caller_Timer_Callback(&g_call); }
void OneSecondLimits(CALLER_OBJ* o)
{
    o->limit_invite_time.store(1);
    o->limit_ringing_time.store(30);
    o->limit_ack_time.store(30);
    o->limit_bye_time.store(1);
}
const CallBackSet kNoRows = {};
const CALLER_OBJ_DESC kCallDesc = {
    .name = "stuck-driver-call",
    .ptask = &g_call_task,
    .ptimer = &g_call_timer,
    .timer_callback = CallTimer,
    .timer_period = 40,
    .timeout_msg_len = CALLER_STRUCT_LEN,
    .dispatch = CALLER_DISPATCH_MATRIX,
    .callbacks = &kNoRows,
    .Config_Data_Init = OneSecondLimits,
    .MenuDisplay_ToInvite = nullptr,
    .MenuDisplay_ToRing = nullptr,
    .MenuDisplay_ToAck = nullptr,
    .MenuDisplay_ToBye = nullptr,
    .MenuDisplay_ToWait = nullptr,
    .AutoPowerOffReset = nullptr,
};
void CallMessage(uint8_t* msg, int len)
{
    CALLER_STRUCT m;
    if (CallMsg_Unpack(msg, len, &m) == 0) zaf_TaskProcessEvent_Caller(&g_call, &m);
}
void* CallTaskBody(void* t)
{
    vdp_task_serve(static_cast<vdp_task_t*>(t));
    return nullptr;
}

class StuckLinkTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // the tick thread alone takes SIGALRM: blocked before any thread starts
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);

        // this unit's ifconfig: each start noted, then a hang while the marker file exists
        root.WriteFile("/bin/ifconfig", "#!/bin/sh\n"
                                        "echo start >> " + root.Path("/tmp/ifconfig-runs.log") + "\n"
                                        "[ -e " + root.Path("/tmp/ifconfig.hang") + " ] && sleep 10\n"
                                        "printf '%s      Link encap:Ethernet\\n"
                                        "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\\n' \"$1\"\n");
        ASSERT_EQ(chmod(root.Path("/bin/ifconfig").c_str(), 0755), 0);
        root.WriteFile(Settings_FilePath(), "tool_ms_ifconfig = " + std::to_string(kDeadlineMs) + "\n");
        Settings_Reload();

        ASSERT_TRUE(UnitRuntime_Start(ProgramKind::Station, UnitTicks::Real));
        HeartBeat_ResetForTest();
        sim = UnitRuntime_OpenSerial(root);
        ASSERT_TRUE(sim);
        ASSERT_GT(OS_CreateTimer(&g_every_tick, CountTick, 1), 0);
        if (!g_call_queue.pQBuf) {
            ASSERT_EQ(init_vdp_common_queue(&g_call_queue, 1000, CallMessage, nullptr), 0);
        }
        ASSERT_EQ(init_vdp_common_task(&g_call_task, 112, CallTaskBody, &g_call_queue, nullptr), 0);
        ASSERT_EQ(Caller_Obj_Init(&g_call, &kCallDesc), 0);
    }
    void TearDown() override
    {
        // the tick thread runs on to the program's end: the table is not emptied under it
        OS_StopTimer(&g_every_tick);
        OS_StopTimer(&g_call_timer);
        const uint8_t wake[VDP_MSG_HEAD_LEN] = {};
        vdp_task_stop(&g_call_task, wake, sizeof wake);
        HeartBeat_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        root.WriteFile(Settings_FilePath(), "");
        Settings_Reload();
    }
    int IfconfigStarts() const
    {
        const std::string log = root.ReadFile("/tmp/ifconfig-runs.log");
        int n = 0;
        for (size_t at = log.find("start"); at != std::string::npos; at = log.find("start", at + 1)) n++;
        return n;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
};

double SecondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST_F(StuckLinkTool, TimersAndCallsKeepTheirTimeWhileThePollsToolHangsUntilItsDeadline)
{
    TraceCapture traces;
    const std::string killed = "ifconfig eth0: still running after " + std::to_string(kDeadlineMs) + " ms, killed";
    root.WriteFile("/tmp/ifconfig.hang", "");
    const auto polls_start = Clock::now();  // the hung tool starts after it
    ASSERT_EQ(NetworkStatus_Polling_Init(), 0);
    ASSERT_TRUE(WaitUntil([&] { return IfconfigStarts() == 1; }, 5000));

    // a timer due every tick fires 40 times in about a second (a loaded machine merges late
    // ticks, never adds any)
    OS_StartTimer(&g_every_tick);
    const int ticks0 = g_ticks.load();
    const auto t0 = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return g_ticks.load() - ticks0 >= 40; }, 4000));
    const double forty_ticks_s = SecondsSince(t0);
    OS_StopTimer(&g_every_tick);
    EXPECT_GT(forty_ticks_s, 0.9);
    EXPECT_LT(forty_ticks_s, 3.0);

    // an unanswered invite ends at its limit of 1 s
    CALLER_STRUCT invite{};
    invite.msg_head = {112, 111, CALLER_MSG_INVITE, 0};
    uint8_t b[CALLER_STRUCT_LEN];
    ASSERT_GT(CallMsg_Pack(invite, b, sizeof b), 0);
    const auto call_start = Clock::now();
    ASSERT_EQ(push_vdp_common_queue(&g_call_queue, b, sizeof b), 0);
    ASSERT_TRUE(WaitUntil([] { return Caller_GetState(&g_call) == CALLER_STATE_INVITE; }, 2000));
    ASSERT_TRUE(WaitUntil([] { return Caller_GetState(&g_call) == CALLER_STATE_WAITING; }, 4000));
    const double call_s = SecondsSince(call_start);
    EXPECT_GT(call_s, 0.9);
    EXPECT_LT(call_s, 3.0);

    // all the while the one poll waited for its tool: none of those due meanwhile started another
    EXPECT_FALSE(traces.Contains(killed));
    EXPECT_EQ(IfconfigStarts(), 1);
    EXPECT_EQ(NetStatus_PollsDone(), 0);
    EXPECT_EQ(Get_NetLinkStatus(), NW_STATUS_UNKNOWN);

    // at its deadline the tool is killed and the poll reads the link as down
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains(killed); }, kDeadlineMs + 5000));
    EXPECT_GE(SecondsSince(polls_start), kDeadlineMs / 1000.0);
    ASSERT_TRUE(WaitUntil([] { return NetStatus_PollsDone() == 1; }, 5000));
    EXPECT_EQ(Get_NetLinkStatus(), 0);
    EXPECT_EQ(IfconfigStarts(), 1);

    // the driver is back: the next poll runs the tool again and the LED follows it
    unlink(root.Path("/tmp/ifconfig.hang").c_str());
    ASSERT_TRUE(WaitUntil([] { return Get_NetLinkStatus() == 1; }, 5000));
    EXPECT_EQ(IfconfigStarts(), 2);
    std::vector<int> leds;
    ASSERT_TRUE(sim->WaitMessages(
        [&](const std::vector<Received>& m) {
            leds = NetLedsOf(m);
            return leds.size() >= 2;
        },
        5000));
    leds.resize(2);  // then, 3 s of link without registration later, on
    EXPECT_EQ(leds, (std::vector<int>{LED_STATUS_LightOFF, LED_STATUS_FastFlashing}));
}

}  // namespace
