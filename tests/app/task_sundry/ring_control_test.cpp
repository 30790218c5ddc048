// The ring control on manual ticks, its messages served on the test's thread as the sundry
// task would serve them, the wave player replaced by a recorder: what each command plays,
// when, and how rings end.
#include "app/task_sundry/task_Ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task_sundry/obj_RingConfig.h"
#include "app/task_sundry/obj_RingControl.h"
#include "app/task_sundry/task_sundry.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "app/task_sundry/ring_recorder.h"

namespace {

class RingControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TarviskRuntime_Start());
        Fresh();
        for (auto [tune, ms] : {std::pair{0, 3000}, {1, 300}, {7, 600}, {19, 2500}, {100, 800}, {101, 1200}})
            rec_.SetLength(tune, ms);
    }
    void TearDown() override
    {
        RingCtrl_ResetForTest();
        Variant_Select(ProgramKind::Station);
    }
    // a ring control as start-up makes it
    void Fresh()
    {
        OS_TimerResetForTest();
        RingCtrl_ResetForTest();
        rec_.Use();
        zaf_TaskInit_Ring();
        rec_.Clear();
        rec_.tick = 0;
    }
    // serves what the sundry queue holds
    static void Pump()
    {
        p_Loop_vdp_common_buffer q = task_sundry.p_msg_buf;
        while (uint32_t(q->embosQ.MsgCnt) > 0) {
            uint8_t* m = nullptr;
            int n = pop_vdp_common_queue(q, &m, 1);
            if (n < 1) break;
            vdp_sundry_mesg_data_process(m, n);
            purge_vdp_common_queue(q);
        }
    }
    void Tick(int n)
    {
        for (int i = 0; i < n; i++) {
            rec_.tick++;
            OS_TimerManualTick(1);
            Pump();
        }
    }
    static void Send(int push_result)
    {
        ASSERT_EQ(push_result, 0);
        Pump();
    }
    RingRecorder rec_;
};

// plays of the tune `on` ticks long with `off` ticks between, begun while before `end`, the
// ring's own stop at `end`; at level `level`
std::vector<std::string> Cycles(int level, int tune, int on, int off, int plays, int end)
{
    std::vector<std::string> v = {"0 level " + std::to_string(level)};
    for (int k = 0; k < plays; k++) {
        v.push_back(std::to_string(k * (on + off)) + " play " + std::to_string(tune));
        if (k * (on + off) + on < end) v.push_back(std::to_string(k * (on + off) + on) + " stop");
    }
    v.push_back(std::to_string(end) + " stop");
    return v;
}

struct ScheduleCase {
    const char* name;
    int (*send)(uint8_t);
    uint8_t arg;
    std::vector<std::string> calls;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

// tune lengths: 0 3000 ms (120 ticks), 1 300 ms (12), 7 600 ms (24), 19 2500 ms (100), 100 800 ms
// (32), 101 1200 ms (48)
const ScheduleCase kSchedules[] = {
    // 3 s on, 2 s off until 10 s are accounted; the asked level 14 plays at 10
    {"scene_0", API_RingPlay, 0, Cycles(10, 0, 120, 80, 2, 400)},
    {"scene_1", API_RingPlay, 1, Cycles(10, 0, 120, 80, 2, 400)},
    {"scene_2", API_RingPlay, 2, Cycles(10, 0, 120, 80, 2, 400)},
    // a tune shorter than 1 s repeats after 50 ms until 1 s is accounted
    {"scene_3", API_RingPlay, 3, Cycles(8, 1, 12, 2, 3, 40)},
    // beeps: 100 ms on, 50 ms off for 255 s
    {"scene_4", API_RingPlay, 4, Cycles(8, 2, 4, 2, 1700, 10200)},
    {"scene_5", API_RingPlay, 5, Cycles(8, 3, 4, 2, 1700, 10200)},
    {"scene_6", API_RingPlay, 6, Cycles(8, 4, 4, 2, 1700, 10200)},
    // prompts play once
    {"scene_7", API_RingPlay, 7, Cycles(8, 100, 32, 0, 1, 32)},
    {"scene_8", API_RingPlay, 8, Cycles(8, 101, 48, 0, 1, 48)},
    {"scene_9_is_refused", API_RingPlay, 9, {}},
    {"try_tune_7", API_RingTuneSelect, 7, Cycles(8, 7, 24, 0, 1, 24)},
    {"try_an_unlisted_tune", API_RingTuneSelect, 42, {}},
    {"try_level_0", API_RingVolSelect, 0, Cycles(0, 1, 12, 0, 1, 12)},
    {"try_level_3", API_RingVolSelect, 3, Cycles(8, 1, 12, 0, 1, 12)},
    {"try_level_9_plays_at_10", API_RingVolSelect, 9, Cycles(10, 1, 12, 0, 1, 12)},
    // the level is kept: nothing set one yet
    {"separated_door_station", API_RingPlayDsSeperated, 3, Cycles(0, 19, 100, 80, 3, 460)},
};

class RingSchedule : public RingControl, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(RingSchedule, PlaysAndStopsByTick)
{
    const ScheduleCase& c = GetParam();
    Send(c.send(c.arg));
    const int last = c.calls.empty() ? 0 : std::stoi(c.calls.back());
    Tick(last + 400);
    EXPECT_EQ(rec_.Calls(), c.calls);
    EXPECT_EQ(RingGetState(), 0);
    const RingCtrl_TypeDef ctrl = RingCtrl_Get();
    EXPECT_EQ(ctrl.RingCount + ctrl.RingTime + ctrl.RingCycleState + ctrl.RingCrescendoCnt, 0u) << "counters cleared";
}

INSTANTIATE_TEST_SUITE_P(Cases, RingSchedule, ::testing::ValuesIn(kSchedules),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(RingControl, ALevelCommandWhileRingingChangesNoSound)
{
    Send(API_RingPlay(0));
    Tick(50);
    Send(API_RingVolSelect(2));
    EXPECT_EQ(Ring_GetVolume(), 2) << "the level of the next start";
    Tick(500);
    EXPECT_EQ(rec_.Calls(), Cycles(10, 0, 120, 80, 2, 400));
}

TEST_F(RingControl, ASecondPlayStopsTheFirstRingFully)
{
    Send(API_RingPlay(0));
    Tick(60);
    Send(API_RingPlay(7));
    Tick(500);
    EXPECT_EQ(rec_.Calls(), (std::vector<std::string>{"0 level 10", "0 play 0", "60 stop", "60 level 8", "60 play 100",
                                                      "92 stop"}));
    EXPECT_EQ(RingGetState(), 0);
}

// an expiry whose step is still queued when its ring stops or is replaced
TEST_F(RingControl, AStepQueuedBehindAStopOrARestartIsDropped)
{
    struct Case {
        const char* name;
        int (*send)(uint8_t);
        std::vector<std::string> calls;
    } cases[] = {
        {"stop", [](uint8_t) { return API_RingStop(); }, {"0 level 10", "0 play 0", "120 stop"}},
        {"restart", API_RingPlay,
         {"0 level 10", "0 play 0", "120 stop", "120 level 8", "120 play 100", "152 stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Send(API_RingPlay(0));
        Tick(119);
        // the command first, then the expiry of the old ring's play, both served after
        ASSERT_EQ(c.send(7), 0);
        rec_.tick++;
        OS_TimerManualTick(1);
        Pump();
        Tick(600);
        EXPECT_EQ(rec_.Calls(), c.calls);
    }
}

TEST_F(RingControl, OtherMessagesCannotPassForATimerStep)
{
    TraceCapture trace;
    Send(API_RingPlay(0));
    Tick(50);
    // a wake of the step type from outside, a short ring message and an unknown command
    for (std::vector<uint8_t> m : {std::vector<uint8_t>{2, 0, SUNDRY_MSG_RING_STEP, 0},
                                   {2, 0, SUNDRY_MSG_RING_STEP, 1}, {2, 0, 3, 0, 1}, {2, 0, 3, 0, 6, 0}, {2, 0, 9, 0, 0, 0}})
        Send(push_vdp_common_queue(task_sundry.p_msg_buf, m.data(), int(m.size())));
    Tick(500);
    EXPECT_EQ(rec_.Calls(), Cycles(10, 0, 120, 80, 2, 400));
    EXPECT_TRUE(trace.Contains("ring message of 5 bytes is too short, dropped"));
}

TEST_F(RingControl, TheEntryPointsPostTheirMessages)
{
    TraceCapture trace;
    struct Case {
        int (*send)(uint8_t);
        uint8_t arg;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {[](uint8_t) { return API_RingStop(); }, 0, {2, 0, 3, 0, 0, 0}},
        {API_RingPlay, 4, {2, 0, 3, 0, 1, 4}},
        {API_RingTuneSelect, 19, {2, 0, 3, 0, 2, 19}},
        {API_RingVolSelect, 6, {2, 0, 3, 0, 3, 6}},
        {API_RingPlayDsSeperated, 9, {2, 0, 3, 0, 4, 9}},
        {[](uint8_t) { return API_RingStopKeepPwr(); }, 0, {2, 0, 3, 0, 5, 0}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.send(c.arg), 0);
        uint8_t* m = nullptr;
        int n = pop_vdp_common_queue(task_sundry.p_msg_buf, &m, 100);
        EXPECT_EQ(std::vector<uint8_t>(m, m + n), c.bytes);
        purge_vdp_common_queue(task_sundry.p_msg_buf);
    }
    EXPECT_TRUE(trace.Contains("[D]-[task_Ring]-") && trace.Contains("-Ring>>>ring ringPushMessageResult = 0*"));
    // a full queue refuses: the push result comes back
    int rc = 0;
    for (int i = 0; i < 1000 && rc == 0; i++) rc = API_RingPlay(0);
    EXPECT_EQ(rc, 1);
}

TEST_F(RingControl, BothStopsEndTheRing)
{
    for (int (*stop)() : {API_RingStop, API_RingStopKeepPwr}) {
        rec_.Clear();
        Send(API_RingPlay(4));
        Tick(5);
        Send(stop());
        Tick(100);
        EXPECT_EQ(rec_.Calls().back(), std::to_string(rec_.tick - 100) + " stop");
        EXPECT_EQ(RingGetState(), 0);
    }
}

TEST_F(RingControl, TracesOfAStart)
{
    TraceCapture trace;
    Fresh();
    Send(API_RingTuneSelect(7));
    EXPECT_TRUE(trace.Contains("-Ring >>>zaf_TaskInit_Ring."));
    EXPECT_TRUE(trace.Contains("[D]-[obj_RingConfig]-") && trace.Contains("-RingCycleTimeLimit = 600"));
    EXPECT_TRUE(trace.Contains("[D]-[obj_RingControl]-") &&
                trace.Contains("-ring priority:\nRingCtrlPriority = 0\ntimelimit = 600\nring count = 1\n"));
}

}  // namespace
