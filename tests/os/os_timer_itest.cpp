// ctest: tsan
#include "os/os_timer.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> ticks{0};
OS_TIMER every_tick;
void CountTick()
{
    ticks++;
    OS_RetriggerTimer(&every_tick);
}

// The real tick: SIGALRM every 25 ms taken by the timer thread, so 40 ticks take about a second.
TEST(SoftTimerRealTime, FortyTicksTakeAboutASecond)
{
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    OS_TimerSetManualMode(false);
    init_all_timer();
    ASSERT_EQ(OS_CreateTimer(&every_tick, CountTick, 1), 2);  // the power-off timer has slot 1
    OS_StartTimer(&every_tick);
    auto t0 = std::chrono::steady_clock::now();
    while (ticks.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // generous: a loaded machine merges late signals, never speeds them up
    EXPECT_GT(s, 0.9);
    EXPECT_LT(s, 3.0);
}

}  // namespace
