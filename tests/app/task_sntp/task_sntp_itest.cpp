// Time sync on the unit's real modules: the helper stand-in on its Unix socket, the
// co-processor simulator on a pseudo-terminal, the parameter server, the date and hwclock
// stand-ins; the wall clock is the unit's own (this machine's is never touched).
#include "app/task_sntp/task_sntp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>

#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "board/wall_clock.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"
#include "unit_helpers/unit_helper.h"

namespace {

using coproc_sim::Received;
using unit_helpers::Kind;
using unit_helpers::UnitHelper;

// Runs the time sync against simulated neighbours: clock settings, clock messages to the
// co-processor, requests to the helper and asks raised by minute ticks. The fixture connects the
// client to a helper that stays silent unless a test changes that, so a test that needs a given
// answer sends it itself, with the code packed by Code() as four bytes in host order. Work of the
// control task goes through control->Run, and results are read from the simulator's log, the
// helper's request list, the tool calls or the control queue. TearDown resets the module state,
// which would otherwise carry over into the next test.
std::vector<uint8_t> Code(int32_t c)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &c, 4);
    return b;
}

class TimeSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UnitRuntime_Start());
        WallClock_ResetForTest();
        CallLink_ResetForTest();
        IoServer_ResetForTest();
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        sim = UnitRuntime_OpenSerial(root);
        ASSERT_TRUE(sim);
        helper = std::make_unique<UnitHelper>(Kind::TimeSync, root.Path(SNTP_SOCKET_PATH));
        helper->SetSilent(true);
        ASSERT_EQ(helper->Start(), 0);
        ASSERT_EQ(init_sntp_client(), 0);
        // The helper is started before the client, and this wait makes sure the link is up before
        // a test asks for anything.
        ASSERT_TRUE(helper->WaitConnections(1, 10000));
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
    }
    void TearDown() override
    {
        // The runner goes first, so nothing runs on the control task while the modules below are
        // reset.
        control.reset();
        Sntp_ResetForTest();
        HeartBeat_ResetForTest();
        // helper is null when a failed ASSERT ended SetUp before it was made.
        if (helper) helper->Stop();
        VdpUart_ResetForTest();
        sim.reset();
        IoServer_ResetForTest();
        WallClock_ResetForTest();
        CallLink_ResetForTest();
        OS_TimerResetForTest();
        OS_TimerSetManualMode(false);
        TaskTable_ResetForTest();
    }
    void SetNtp(uint8_t on)
    {
        control->Run([&] { ASSERT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 60, &on), 0); });
    }
    int Ntp()
    {
        // Starts at 9, neither on nor off, so a read that leaves v alone cannot pass for a switch
        // state.
        uint8_t v = 9;
        control->Run([&] { EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 60, &v), 0); });
        return v;
    }
    // Keeps the sub-codes, byte 3, of the clock messages in arrival order; shorter frames and
    // other types on the link are skipped.
    static std::vector<int> ClockSubsOf(const std::vector<Received>& msgs)
    {
        std::vector<int> subs;
        for (const auto& m : msgs)
            if (m.bytes.size() >= 12 && m.bytes[0] == 10 && m.bytes[2] == 120) subs.push_back(m.bytes[3]);
        return subs;
    }
    bool WaitClockSubs(size_t n)
    {
        return sim->WaitMessages([&](const std::vector<Received>& m) { return ClockSubsOf(m).size() >= n; }, 10000);
    }
    std::vector<int> ClockSubs() const { return ClockSubsOf(sim->Messages()); }

    // Members are destroyed in reverse order, so the root that holds the socket path outlives the
    // helper and the simulator.
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<UnitHelper> helper;
    std::unique_ptr<TaskRunner> control;
};

TEST_F(TimeSync, SettingTheClockRunsTheToolsAndTheUnitsClockFollows)
{
    ASSERT_EQ(set_system_date_time(2024, 3, 7, 9, 5, 30), 0);
    auto calls = root.ToolCalls();
    auto date = std::find(calls.begin(), calls.end(), "date -s 2024-3-7 9:5:30");
    ASSERT_NE(date, calls.end());
    // The search starts at the date call, so it passes only if hwclock runs after it.
    EXPECT_NE(std::find(date, calls.end(), "hwclock -w"), calls.end());
    struct tm now = WallClock_LocalNow();
    EXPECT_EQ(now.tm_year + 1900, 2024);
    EXPECT_EQ(now.tm_mon + 1, 3);
    EXPECT_EQ(now.tm_mday, 7);
    // the co-processor's clock read at start, answered from its clock; year 0 or 0xFF sets nothing
    struct tm c{};
    c.tm_year = 2023 - 1900;
    c.tm_mon = 11;
    c.tm_mday = 31;
    c.tm_hour = 12;
    c.tm_isdst = -1;
    sim->SetClock(mktime(&c));
    control->Run([] { EXPECT_EQ(Get_Rtc_FromStm32(), 0); });
    EXPECT_EQ(WallClock_LocalNow().tm_year + 1900, 2023);
    EXPECT_EQ(sim->Clock().reads, 1);
    for (int year_byte : {0x00, 0xFF}) {
        // The clock is moved 400 days on, from 31 December 2023 into February 2025, with year_byte
        // given as the year; if either reading were applied, the check for 2023 below would fail.
        sim->SetClock(mktime(&c) + 400 * 86400, year_byte);
        control->Run([] { EXPECT_EQ(Get_Rtc_FromStm32(), -2); });
    }
    EXPECT_EQ(WallClock_LocalNow().tm_year + 1900, 2023);
}

TEST_F(TimeSync, BusTimeSwitchesSyncOffThenSetsAndBroadcasts)
{
    // Sync is on at first, so the 0 read back later shows that the bus time switched it off.
    SetNtp(1);
    // Bytes 5 to 10 are month, day, year, hour, minute and second in BCD: 0x03 0x07 0x24 0x09 0x05
    // 0x30 gives 2024-3-7 9:5:30.
    const std::vector<uint8_t> bus = {10, 10, 120, 2, 0x04, 0x03, 0x07, 0x24, 0x09, 0x05, 0x30, 0, 0};
    control->Run([&] { Survey_RtcMessage(bus.data(), int(bus.size())); });
    ASSERT_TRUE(WaitClockSubs(2));
    EXPECT_EQ(ClockSubs(), (std::vector<int>{RTC_SUB_SET, RTC_SUB_BROADCAST}));
    EXPECT_EQ(Ntp(), 0);
    auto calls = root.ToolCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "date -s 2024-3-7 9:5:30"), calls.end());
    const auto msgs = sim->Messages();
    // The reverse search finds the broadcast, the later of the two clock messages; its bytes 5 to
    // 7 must repeat month, day and year.
    const auto last = std::find_if(msgs.rbegin(), msgs.rend(), [](const Received& m) { return m.bytes.size() >= 12; });
    EXPECT_EQ(std::vector<uint8_t>(last->bytes.begin() + 5, last->bytes.begin() + 8),
              (std::vector<uint8_t>{0x03, 0x07, 0x24}));
}

TEST_F(TimeSync, ALargeMoveIsBroadcastASmallOneOnlyCopied)
{
    SetNtp(1);
    // The two moves lie on either side of 60 seconds: 61 must bring a broadcast, 30 must not.
    for (int move : {61, 30}) {
        SCOPED_TRACE(move);
        sim->ClearLog();
        // The request list keeps growing across rounds, so the wait below is for one more than
        // now.
        const size_t asked = helper->Requests().size();
        control->Run([] { Rtc_Sync_Request(); });  // ends with a broadcast of its own
        ASSERT_TRUE(helper->WaitRequests(asked + 1, 10000));
        ASSERT_TRUE(WaitClockSubs(1));
        // The request's own broadcast has arrived and is dropped here, or it would be counted with
        // the messages of the answer.
        sim->ClearLog();
        // the helper has set the clock
        struct tm t = WallClock_LocalNow();
        t.tm_sec += move;
        WallClock_SetForTest(t);
        TraceCapture trace;
        ASSERT_EQ(helper->Send(Code(SNTP_ANSWER_SET)), 0);
        // answers are handled one after the other: once a failure answer sent after it is
        // traced, the first one has sent all it sends (its broadcast comes after its setting)
        std::vector<uint8_t> failed = Code(SNTP_ANSWER_FAILED);
        // A failure answer is the code followed by four address bytes, eight in all.
        failed.insert(failed.end(), {198, 51, 100, 99});
        ASSERT_EQ(helper->Send(failed), 0);
        ASSERT_TRUE(WaitUntil([&] { return trace.Contains("time sync: failed with server"); }, 10000));
        Set_Rtc_ToStm32();  // a marker: everything the answer sent is ahead of it on the link
        // With 61 the answer gives a set and a broadcast, and the marker makes 3; with 30 it gives
        // a set, and the marker makes 2.
        ASSERT_TRUE(WaitClockSubs(move > 60 ? 3 : 2));
        EXPECT_EQ(ClockSubs(), move > 60 ? (std::vector<int>{RTC_SUB_SET, RTC_SUB_BROADCAST, RTC_SUB_SET})
                                         : (std::vector<int>{RTC_SUB_SET, RTC_SUB_SET}));
    }
}

TEST_F(TimeSync, SyncDuringACallFollowsTwoMinutesLater)
{
    SetNtp(1);
    // A call is in progress, so the request below must be put off instead of reaching the helper.
    Set_IPCallLink_Status(CLink_AsBeCalled);
    control->Run([] { Rtc_Sync_Request(); });
    EXPECT_TRUE(helper->Requests().empty());
    // drop what start-up posted, then two minute ticks bring the sync message
    uint8_t* p = nullptr;
    while (pop_vdp_common_queue(task_control.p_msg_buf, &p, 1) > 0) purge_vdp_common_queue(task_control.p_msg_buf);
    // The first tick must leave the queue empty and the second must post the message, so a delay
    // of only one tick fails here.
    OS_TimerManualTick(RTC_TIMER_TICKS);
    EXPECT_LE(pop_vdp_common_queue(task_control.p_msg_buf, &p, 1), 0);
    OS_TimerManualTick(RTC_TIMER_TICKS);
    ASSERT_EQ(pop_vdp_common_queue(task_control.p_msg_buf, &p, 1000), 4);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{10, 10, 120, 4}));
    purge_vdp_common_queue(task_control.p_msg_buf);
}

// the polled link state, set through one poll of a unit whose eth0 reads as told
int g_link = 1;
// The lambdas capture nothing and read the global g_link at each poll, so a test changes the link
// by assigning it. The other entries return fixed values or do nothing, so a poll sends no
// heartbeat and cannot reboot.
const HeartBeatEnv kLinkAsTold = {
    .read_link = [] { return g_link; },
    .sip_state = [] { return 1; },
    .sip_err = [] { return 0; },
    .net_led = [](int) {},
    .node_id = [] { return uint16_t(0); },
    .ip_method = [] { return uint8_t(0); },
    .send_heartbeat = [](const uint8_t*, int) { return 0; },
    .agent_heartbeat = [] { return 0; },
    .reboot = [] {},
};

TEST_F(TimeSync, TheLinkComingUpWithAnUnsetClockAsksAtThatMinuteTick)
{
    struct Case {
        const char* name;
        int year;
        bool down_first;  // the link is down at the tick before
        bool asks;
    };
    // Year 2014 counts as unset and 2015 as set; only an unset clock together with a link that was
    // down at the previous tick asks.
    const Case cases[] = {
        {"unset_clock_link_returns", 2014, true, true},
        {"set_clock_link_returns", 2015, true, false},
        {"unset_clock_link_up_all_along", 2014, false, false},
    };
    uint8_t* p = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct tm t {};
        t.tm_year = c.year - 1900;
        t.tm_mon = 5;
        t.tm_mday = 1;
        t.tm_hour = 12;
        WallClock_SetForTest(t);
        g_link = c.down_first ? 0 : 1;
        // This poll and the tick after it fix the link state that the next tick compares with;
        // without them a case would inherit the state of the one before.
        NetworkStatus_Polling_Step(&kLinkAsTold);
        OS_TimerManualTick(RTC_TIMER_TICKS);
        // drop what start-up and this tick posted: the counter starts again at each ask
        while (pop_vdp_common_queue(task_control.p_msg_buf, &p, 1) > 0) purge_vdp_common_queue(task_control.p_msg_buf);
        g_link = 1;
        NetworkStatus_Polling_Step(&kLinkAsTold);
        OS_TimerManualTick(RTC_TIMER_TICKS);
        if (c.asks) {
            ASSERT_EQ(pop_vdp_common_queue(task_control.p_msg_buf, &p, 1000), 4);
            EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{10, 10, 120, 4}));
            purge_vdp_common_queue(task_control.p_msg_buf);
        } else {
            EXPECT_LE(pop_vdp_common_queue(task_control.p_msg_buf, &p, 1), 0);
        }
    }
}

TEST_F(TimeSync, AHelperThatLeavesAndComesBackIsReconnectedEachTime)
{
    SetNtp(1);
    helper->SetSilent(false);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // Round 0 uses the connection made in SetUp. Connections are counted across restarts, so
        // round 1 waits for 2 and round 2 for 3.
        if (round > 0) {
            helper->Stop();
            ASSERT_EQ(helper->Start(), 0);
            ASSERT_TRUE(helper->WaitConnections(round + 1, 10000));
        }
        const size_t asked = helper->Requests().size();
        control->Run([] { Rtc_Sync_Request(); });
        ASSERT_TRUE(helper->WaitRequests(asked + 1, 10000));
    }
}

}  // namespace

namespace {

// the test program's sync with a given server: the helper's answer ends the wait; without the
// helper link nothing is sent and the wait runs out
TEST_F(TimeSync, ServerSyncWaitsForTheAnswerAndFailsWithoutTheLink)
{
    const uint32_t server = inet_addr("192.0.2.54");
    const size_t asked = helper->Requests().size();
    int rc = 9;
    // The call blocks until an answer comes, so it runs on its own thread while this one plays the
    // helper; rc may be read only after the join.
    std::thread asker([&] { rc = sync_time_from_sntp_server(server); });
    ASSERT_TRUE(helper->WaitRequests(asked + 1, 10000));
    uint8_t want[SNTP_REQUEST_LEN];
    SntpRequest_Pack(0, int32_t(server), want);
    EXPECT_EQ(helper->Requests().back().bytes, std::vector<uint8_t>(want, want + SNTP_REQUEST_LEN));
    ASSERT_EQ(helper->Send(Code(SNTP_ANSWER_SET)), 0);
    asker.join();
    EXPECT_EQ(rc, 0);

    Sntp_ResetForTest();  // the link is gone, as tarvisk never opens it
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sync_time_from_sntp_server(server), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait must run nearly its full length, with 50 ms allowed for timer slack; the upper
    // bound leaves 3 s for a loaded machine.
    EXPECT_GE(waited, std::chrono::milliseconds(SNTP_SYNC_ANSWER_WAIT_MS - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(SNTP_SYNC_ANSWER_WAIT_MS + 3000));
    // Still only the one request from the first half: the failed sync sent nothing.
    EXPECT_EQ(helper->Requests().size(), asked + 1);
}

}  // namespace
