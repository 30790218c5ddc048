// ctest: tsan
// Task 119 serving the co-processor's monitor object (simulator) over the real serial link: the
// answers of its requests, the notices, and the state report of timer_monlink on manual ticks.
#include "app/task_monitor/task_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_reply.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::Received;

// Atomic because the hand-off may run on the task's thread while the test reads the count.
std::atomic<int> ended{0};
void EndFiller() { ended++; }

// Builds a request as the co-processor would send it. The structure is packed at full length and
// then cut to len, so 4 leaves the two object ids, the type and the sub type, and 6 ends inside
// the fields.
Bytes Request(uint8_t type, uint16_t gw = 0, uint8_t vres = 0, size_t len = MONITOR_STRUCT_LEN)
{
    const MONITOR_STRUCT m = {.target = MSG_ID_MONITOR, .source = MSG_ID_MONITOR, .msg_type = type,
                              .msg_sub_type = 0, .gw_id = gw, .vres_id = vres, .apply_type = 64,
                              .mon_time = 150, .source_addr = 0};
    Bytes b(MONITOR_STRUCT_LEN);
    MonitorStruct_Pack(m, b.data());
    b.resize(len);
    return b;
}

// Runs the real task against the simulated co-processor. Tests set the global monitor record
// directly, send requests over the serial link and judge the messages that come back.
class MonitorTask : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(UnitRuntime_Start(program));
        VideoService_ResetForTest();
        ResetRecord();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        // The task starts after the serial link is open, since its answers go out over it.
        ASSERT_EQ(init_vdp_monitor_task(), 0);
        ended = 0;
        // Puts a counter in place of the hand-off for each state from memo to IP camera, so ending
        // one of them here is just counted. The loop relies on these states being consecutive
        // numbers.
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, EndFiller);
    }
    // Takes down the task first, then the link it uses, then the simulator at the other end. The
    // hand-offs are cleared because they would otherwise outlive the test.
    void TearDown() override
    {
        for (int s = MONITOR_MEMO; s <= MONITOR_IP_CAMERA; s++) MonitorLink_SetHandOffForTest(s, nullptr);
        MonitorTask_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        VideoService_ResetForTest();
        ResetRecord();
        // The derived fixture runs as tarvisk, and the choice is global.
        Variant_Select(ProgramKind::Station);
    }
    static void ResetRecord()
    {
        Monitor_Clear();
        one_monitor.apply_type.store(0);
    }
    // what the unit sent to the monitor object, of one length (5: answers and reports, 15: notices)
    std::vector<Bytes> ToMonitor(size_t len) const
    {
        std::vector<Bytes> out;
        for (const Received& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == MSG_ID_MONITOR && m.bytes.size() == len) out.push_back(m.bytes);
        return out;
    }
    // Reports have the same length as answers and are told apart by their type, which lacks the
    // 0x80 bit.
    std::vector<Bytes> Reports() const
    {
        std::vector<Bytes> out;
        for (const Bytes& b : ToMonitor(MONITOR_RSP_LEN))
            if (b[2] == MonMsgType_StateReport) out.push_back(b);
        return out;
    }
    // the answer to one request, or empty
    Bytes Ask(const Bytes& request)
    {
        // An answer repeats the request's type with 0x80 set: type 2 is answered as 0x82.
        const uint8_t type = request[2];
        const auto answered = [&] {
            for (const Bytes& b : ToMonitor(MONITOR_RSP_LEN))
                if (b[2] == (type | 0x80)) return true;
            return false;
        };
        // Without this, an earlier answer of the same type would be taken for the new one.
        sim->ClearLog();
        EXPECT_TRUE(sim->Send(request));
        // A request that gets no answer costs the full 5 seconds before the empty result.
        if (!WaitUntil(answered, 5000)) return {};
        for (const Bytes& b : ToMonitor(MONITOR_RSP_LEN))
            if (b[2] == (type | 0x80)) return b;
        return {};
    }
    // one second of ticks; whether a state report came (it is served before the query after it)
    bool Tick()
    {
        sim->ClearLog();
        OS_TimerManualTick(MONLINK_TIMER_TICKS);
        const auto answered = [&] {
            for (const Bytes& b : ToMonitor(MONITOR_RSP_LEN))
                if (b[2] == (MonMsgType_Query | 0x80)) return true;
            return false;
        };
        EXPECT_TRUE(sim->Send(Request(MonMsgType_Query, 0, 0, 4)));
        EXPECT_TRUE(WaitUntil(answered, 5000));
        const std::vector<Bytes> r = Reports();
        // The expected state is fixed, so the caller must have set the record to MONITOR_SERVER.
        for (const Bytes& b : r) EXPECT_EQ(b, (Bytes{119, 119, MonMsgType_StateReport, 0, MONITOR_SERVER}));
        return !r.empty();
    }

    ProgramKind program = ProgramKind::Station;  // the test program's fixture sets it first
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
};

TEST_F(MonitorTask, RequestsAnswerWithTheirResult)
{
    // One request with the record it meets; ended is the number of hand-off calls expected.
    struct Row {
        const char* name;
        int state;  // the record before
        Bytes request;
        uint8_t result;
        int state_after;
        int ended;
    };
    const Row rows[] = {
        {"query", MONITOR_SERVER, Request(MonMsgType_Query, 0, 0, 4), MONITOR_SERVER, MONITOR_SERVER, 0},
        {"close the client", MONITOR_REMOTE, Request(MonMsgType_YqReqCleintClose, 0, 0, 4), 0, MONITOR_IDLE, 0},
        {"clear a memo recording", MONITOR_MEMO, Request(MonMsgType_YqSrClear, 0, 0, 4), 0, MONITOR_IDLE, 1},
        {"unlock outside a client", MONITOR_IDLE, Request(MonMsgType_YqUnlock), 0, MONITOR_IDLE, 0},
        {"unlock 2", MONITOR_IDLE, Request(MonMsgType_YqUnlock2), 0, MONITOR_IDLE, 0},
        {"talk", MONITOR_IDLE, Request(MonMsgType_YqTalk), 0, MONITOR_IDLE, 0},
        {"close another client", MONITOR_REMOTE, Request(MonMsgType_YqCloseAppoint, 11, 2), 1, MONITOR_REMOTE, 0},
        {"open over a memo recording: ended, not opened", MONITOR_MEMO, Request(MonMsgType_YqReqCleint, 11, 2), 1,
         MONITOR_IDLE, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ResetRecord();
        ended = 0;
        // Each row starts from the same client data. The record holds device 3, so the row that
        // closes resource 2 behind gateway 11 is refused with 1 and the client stays.
        one_monitor.state.store(r.state);
        one_monitor.target_ip.store(0x0B6433C6);
        one_monitor.device_id.store(3);
        const Bytes a = Ask(r.request);
        EXPECT_EQ(a, (Bytes{MSG_ID_MONITOR, MSG_ID_MONITOR, uint8_t(r.request[2] | 0x80), 0, r.result}));
        EXPECT_EQ(Get_Monitor_State(), r.state_after);
        EXPECT_EQ(ended.load(), r.ended);
    }
    {
        SCOPED_TRACE("a request shorter than its fields: dropped unanswered");
        TraceCapture traces;
        // Six bytes end before the request's fields do. Ask returns empty after its wait, and the
        // trace shows that the request arrived and was dropped.
        EXPECT_TRUE(Ask(Request(MonMsgType_YqCloseAppoint, 11, 2, 6)).empty());
        EXPECT_TRUE(traces.Contains("monitor request 12 of 6 bytes, dropped"));
    }
}

TEST_F(MonitorTask, ClientNoticesCarryTheResource)
{
    // Device 3 is the value to look for in the notices, where it stands in byte 6.
    one_monitor.state.store(MONITOR_REMOTE);
    one_monitor.apply_type.store(MON_APPLY_MONITOR);
    one_monitor.device_id.store(3);
    // the control task's sundry rows 110 and 112
    const uint8_t open[4] = {MSG_ID_SURVEY, 0, VIDEO_NOTICE_CLIENT_ON, 0};
    const uint8_t closed[4] = {MSG_ID_SURVEY, 0, VIDEO_NOTICE_CLIENT_CLOSED, 0};
    Survey_SundryMsg_Process(open, sizeof open);
    Survey_SundryMsg_Process(closed, sizeof closed);
    // Waits for both notices before looking at either, as the checks below also rely on their
    // order.
    ASSERT_TRUE(WaitUntil([&] { return ToMonitor(MONITOR_NOTICE_LEN).size() >= 2; }, 5000));
    const std::vector<Bytes> n = ToMonitor(MONITOR_NOTICE_LEN);
    EXPECT_EQ(n[0], (Bytes{119, 119, MON_NOTICE_CLIENT_OPEN, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The closing notice still names resource 3, although the record ends up idle.
    EXPECT_EQ(n[1], (Bytes{119, 119, MON_NOTICE_CLIENT_CLOSED, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
}

TEST_F(MonitorTask, StateReportAtOnceTwoTicksLaterThenEvery31)
{
    one_monitor.state.store(MONITOR_SERVER);
    std::vector<int> at;  // the ticks that brought a report
    // After the reports at 0 and 2 the step is 31: 2 + 31 = 33, 33 + 31 = 64. The next would come
    // at 95, beyond the 70 ticks run here.
    for (int tick = 0; tick < 70; tick++)
        if (Tick()) at.push_back(tick);
    EXPECT_EQ(at, (std::vector<int>{0, 2, 33, 64}));
}

class TestProgramMonitorTask : public MonitorTask {
protected:
    // The constructor body runs before SetUp, which starts the runtime with this program.
    TestProgramMonitorTask() { program = ProgramKind::Tarvisk; }
};

// The test program's task 119: no timer and so no state reports, no messages 12 to 18, and a
// client opened without stopping the talk first.
TEST_F(TestProgramMonitorTask, NoReportsNoCameraMessagesAndTalkKeptAtAnOpen)
{
    one_monitor.state.store(MONITOR_SERVER);
    // Five ticks cover 0 and 2, at which the station program reports.
    for (int tick = 0; tick < 5; tick++) {
        sim->ClearLog();
        OS_TimerManualTick(MONLINK_TIMER_TICKS);
        EXPECT_EQ(Ask(Request(MonMsgType_Query, 0, 0, 4)), (Bytes{119, 119, 0x80, 0, MONITOR_SERVER}));
        EXPECT_TRUE(Reports().empty()) << tick;
    }
    for (uint8_t type = MonMsgType_YqCloseAppoint; type <= MonMsgType_StateReport; type++) {
        // A new capture for each type, so a trace from the previous round cannot satisfy the wait.
        TraceCapture traces;
        sim->ClearLog();
        // Sent directly and not through Ask, which would wait 5 seconds for an answer that must
        // not come.
        ASSERT_TRUE(sim->Send(Request(type, 11, 2)));
        // the serial link already holds them back: the co-processor sends tarvisk none of these
        EXPECT_TRUE(WaitUntil(
            [&] { return traces.Contains("task 119 takes no message of type " + std::to_string(type) + " "); }, 5000))
            << int(type);
        EXPECT_TRUE(ToMonitor(MONITOR_RSP_LEN).empty()) << int(type);
    }
    // an open (a stale client record, no video: cleared, not opened) leaves the talk running
    ResetRecord();
    one_monitor.state.store(MONITOR_REMOTE);
    API_talk_on_by_unicast(0x0B6433C6, 25003, 25003);
    // Makes sure the talk is really on, since the check after the open would otherwise prove
    // nothing.
    ASSERT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
    EXPECT_EQ(Ask(Request(MonMsgType_YqReqCleint, 0, 2)), (Bytes{119, 119, 0x82, 0, 1}));
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
    // The talk was started by this test and is left running by the open, so it is ended here
    // before the fixture is taken down.
    API_talk_off();
}

}  // namespace
