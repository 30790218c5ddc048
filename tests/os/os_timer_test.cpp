// ctest: tsan
#include "os/os_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/variant.h"
#include "support/trace_capture.h"

namespace {

struct TimerLog {
    std::vector<int> fired;  // tick numbers of the callbacks, per timer index
    int tick = 0;
};
TimerLog timer_log[4];
int current_tick = 0;

OS_TIMER timers[OS_TIMER_MAX_SLOTS + 1];

void Fired0() { timer_log[0].fired.push_back(current_tick); }
void Fired1() { timer_log[1].fired.push_back(current_tick); }
// re-arms itself: a periodic timer
void SelfRetrigger() {
    timer_log[2].fired.push_back(current_tick);
    OS_RetriggerTimer(&timers[2]);
}
// stops the timer in the next slot, which is due in the same tick
void StopsLater() {
    timer_log[3].fired.push_back(current_tick);
    OS_StopTimer(&timers[1]);
}
void Nothing() {}

class SoftTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        for (auto& l : timer_log) l = TimerLog{};
        current_tick = 0;
    }
    void Tick(int n)
    {
        for (int i = 0; i < n; i++) {
            current_tick++;
            OS_TimerManualTick(1);
        }
    }
};

TEST_F(SoftTimer, FiresOnceOnItsTickThenStaysStopped)
{
    ASSERT_EQ(OS_CreateTimer(&timers[0], Fired0, 40), 1);
    Tick(10);
    EXPECT_TRUE(timer_log[0].fired.empty());  // registered timers start stopped
    OS_RetriggerTimer(&timers[0]);
    Tick(200);
    EXPECT_EQ(timer_log[0].fired, std::vector<int>{50});
    EXPECT_EQ(timers[0].timer.state, 0);
}

TEST_F(SoftTimer, RetriggerRestartsTheFullPeriod)
{
    OS_CreateTimer(&timers[0], Fired0, 40);
    OS_RetriggerTimer(&timers[0]);
    Tick(30);
    OS_RetriggerTimer(&timers[0]);
    Tick(100);
    EXPECT_EQ(timer_log[0].fired, std::vector<int>{70});
}

TEST_F(SoftTimer, PeriodBelowTheCountExpiresOnTheNextTick)
{
    OS_CreateTimer(&timers[0], Fired0, 40);
    OS_StartTimer(&timers[0]);
    Tick(20);
    OS_SetTimerPeriod(&timers[0], 10);
    Tick(1);
    EXPECT_EQ(timer_log[0].fired, std::vector<int>{21});
    // a new period neither starts nor restarts a stopped timer
    OS_SetTimerPeriod(&timers[0], 5);
    Tick(20);
    EXPECT_EQ(timer_log[0].fired.size(), 1u);
}

TEST_F(SoftTimer, PeriodAboveTheCountExtendsARunningTimer)
{
    OS_CreateTimer(&timers[0], Fired0, 10);
    OS_StartTimer(&timers[0]);
    Tick(5);
    OS_SetTimerPeriod(&timers[0], 20);
    Tick(30);
    EXPECT_EQ(timer_log[0].fired, std::vector<int>{20});
}

TEST_F(SoftTimer, StoppedTimerNeverCallsBack)
{
    OS_CreateTimer(&timers[0], Fired0, 5);
    OS_StartTimer(&timers[0]);
    Tick(4);
    OS_StopTimer(&timers[0]);
    OS_StopTimer(&timers[0]);  // stopping a stopped timer changes nothing
    Tick(20);
    EXPECT_TRUE(timer_log[0].fired.empty());
}

TEST_F(SoftTimer, SelfRetriggerGivesExactlyItsPeriod)
{
    OS_CreateTimer(&timers[2], SelfRetrigger, 7);
    OS_StartTimer(&timers[2]);
    Tick(35);
    EXPECT_EQ(timer_log[2].fired, (std::vector<int>{7, 14, 21, 28, 35}));
}

TEST_F(SoftTimer, CallbackStopsALaterSlotDueInTheSameTick)
{
    OS_CreateTimer(&timers[3], StopsLater, 5);  // slot 0
    OS_CreateTimer(&timers[1], Fired1, 5);      // slot 1, due in the same tick
    OS_StartTimer(&timers[3]);
    OS_StartTimer(&timers[1]);
    Tick(10);
    EXPECT_EQ(timer_log[3].fired, std::vector<int>{5});
    EXPECT_TRUE(timer_log[1].fired.empty());
}

TEST_F(SoftTimer, RegistrationLimitsAndRefusals)
{
    EXPECT_EQ(OS_CreateTimer(nullptr, Nothing, 5), -1);
    EXPECT_EQ(OS_CreateTimer(&timers[0], nullptr, 5), -1);
    EXPECT_EQ(OS_CreateTimer(&timers[0], Nothing, 0), -1);
    EXPECT_EQ(OS_CreateTimer(&timers[0], Nothing, -3), -1);
    // slots 1..50; the first one counts ticks for the check below
    ASSERT_EQ(OS_CreateTimer(&timers[0], Fired0, 3), 1);
    for (int i = 1; i < OS_TIMER_MAX_SLOTS; i++) ASSERT_EQ(OS_CreateTimer(&timers[i], Nothing, 3), i + 1);
    EXPECT_EQ(OS_CreateTimer(&timers[OS_TIMER_MAX_SLOTS], Nothing, 3), -1);
    OS_StartTimer(&timers[0]);
    Tick(3);
    EXPECT_EQ(timer_log[0].fired, std::vector<int>{3});  // the first 50 keep working
}

TEST_F(SoftTimer, TarviskHasTwentySlots)
{
    Variant_Select(ProgramKind::Tarvisk);
    for (int i = 0; i < 20; i++) ASSERT_EQ(OS_CreateTimer(&timers[i], Nothing, 3), i + 1);
    TraceCapture traces;
    EXPECT_EQ(OS_CreateTimer(&timers[20], Nothing, 3), -1);
    EXPECT_EQ(OS_TimerCount(), 20);
    // a refused timer is told: its owner goes on without it
    EXPECT_TRUE(traces.Contains("OS_CreateTimer: all 20 timer slots are taken"));
    Variant_Select(ProgramKind::Station);
}

int menu_closed = 0;
void CloseMenu() { menu_closed++; }

TEST_F(SoftTimer, PowerOffTimerClosesTheMenuAfterItsSeconds)
{
    Power_Down_Timer_Init();
    Power_Down_Timer_SetCloseMenu(CloseMenu);
    menu_closed = 0;
    Tick(1000);
    EXPECT_EQ(menu_closed, 0);  // stopped until set
    Power_Down_Timer_Set(60);
    Tick(2399);
    EXPECT_EQ(menu_closed, 0);
    Power_Down_Timer_Set(60);  // a second call restarts the 60 s
    Tick(2399);
    EXPECT_EQ(menu_closed, 0);
    Tick(1);
    EXPECT_EQ(menu_closed, 1);
    Tick(5000);
    EXPECT_EQ(menu_closed, 1);

    // tarvisk has no menu: the timer only stops itself
    Variant_Select(ProgramKind::Tarvisk);
    Power_Down_Timer_Set(1);
    Tick(40);
    EXPECT_EQ(menu_closed, 1);
    Variant_Select(ProgramKind::Station);
    Power_Down_Timer_SetCloseMenu(nullptr);
}

}  // namespace
