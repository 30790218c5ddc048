/*
 * Runs one-shot soft timers from a single table that one tick function walks. Registration fills a
 * slot under the register lock and then raises the count, which the tick reads without that lock;
 * from there on each timer's own mutex guards its state and counter. The tick thread arms an
 * interval timer and collects its SIGALRM synchronously, so callbacks run as ordinary thread code.
 * init_mul_timer has to come before any registration, because it empties the table.
 */
#include "os/os_timer.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/trace.h"
#include "app/variant.h"

namespace {

struct TimerRun {
    timer_manage_t timer_manage{};
    std::mutex register_lock;  // task threads register concurrently at start-up
    pthread_t task_Timer{};
    bool thread_started = false;
    bool manual = false;
    OS_TIMER t_power_down{};
    bool power_down_registered = false;
    std::atomic<void (*)(void)> close_menu{nullptr};
};
TimerRun timer_run;

void signal_func(int)
{
    timer_manage_t& tm = timer_run.timer_manage;
    // The acquire pairs with the release store in OS_CreateTimer, so every slot below cnt is seen
    // completely filled in.
    const int cnt = tm.timer_cnt.load(std::memory_order_acquire);
    for (int i = 0; i < cnt; i++) {
        timer_info_t* t = tm.timer_handle[i];
        pthread_mutex_lock(&t->lock);
        if (t->state == 0) {
            pthread_mutex_unlock(&t->lock);
            continue;
        }
        t->counter++;
        // An interval of 4 expires on the fourth tick after the start, nominally 75 to 100 ms
        // later.
        if (t->counter >= t->interval) {
            // Stopped before the callback runs, so a callback that re-arms its own timer is not
            // undone afterwards.
            t->state = 0;
            t->counter = 0;
            timer_proc cb = t->callback;
            // The callback may start or stop this same timer, which would deadlock on the mutex if
            // it were still held.
            pthread_mutex_unlock(&t->lock);
            if (cb) cb();
            continue;
        }
        pthread_mutex_unlock(&t->lock);
    }
}

void* zaf_TaskProcessEvent_Timer(void*)
{
    timer_manage_t& tm = timer_run.timer_manage;
    setitimer(ITIMER_REAL, &tm.value, &tm.ovalue);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    for (;;) {
        // This needs SIGALRM blocked in the process's threads: delivered to a thread that leaves
        // it open, its default action would end the process.
        int sig = sigwaitinfo(&set, nullptr);
        if (sig == SIGALRM) tm.new_sigfunc(sig);
    }
    return nullptr;
}

void Power_Down_Timer_Process(void)
{
    OS_StopTimer(&timer_run.t_power_down);
    if (!Variant().power_off_closes_menu) return;
    if (auto close = timer_run.close_menu.load()) close();
}

}  // namespace

void OS_TimerSetManualMode(bool manual) { timer_run.manual = manual; }

void OS_TimerManualTick(int count)
{
    // The callbacks run on the calling thread and have finished when this returns.
    for (int i = 0; i < count; i++) signal_func(SIGALRM);
}

void OS_TimerResetForTest(void)
{
    std::lock_guard<std::mutex> g(timer_run.register_lock);
    timer_run.timer_manage.timer_cnt.store(0);
    memset(timer_run.timer_manage.timer_handle, 0, sizeof timer_run.timer_manage.timer_handle);
    timer_run.power_down_registered = false;
}

int init_mul_timer(void)
{
    timer_manage_t& tm = timer_run.timer_manage;
    {
        std::lock_guard<std::mutex> g(timer_run.register_lock);
        memset(tm.timer_handle, 0, sizeof tm.timer_handle);
        tm.timer_cnt.store(0);
        tm.new_sigfunc = signal_func;
        tm.old_sigfunc = nullptr;
        tm.value.it_interval.tv_sec = 0;
        tm.value.it_interval.tv_usec = OS_TIMER_TICK_MS * 1000;
        // A zero it_value would leave the interval timer disarmed, so the first tick gets the same
        // 25000 microseconds as the later ones.
        tm.value.it_value = tm.value.it_interval;
    }
    // A repeated call has emptied the table by now, but it keeps the tick thread that already
    // runs.
    if (timer_run.manual || timer_run.thread_started) return 0;
    if (pthread_create(&timer_run.task_Timer, nullptr, zaf_TaskProcessEvent_Timer, nullptr) != 0) {
        TRACE_PRINT("Create pthread task_Timer error! ");
        exit(1);
    }
    timer_run.thread_started = true;
    return 0;
}

void init_all_timer(void)
{
    init_mul_timer();
    Power_Down_Timer_Init();
}

int OS_CreateTimer(OS_TIMER* t, timer_proc callback, int period)
{
    if (!t || !callback || period <= 0) return -1;
    std::lock_guard<std::mutex> g(timer_run.register_lock);
    timer_manage_t& tm = timer_run.timer_manage;
    int cnt = tm.timer_cnt.load();
    int limit = Variant().timer_slots;
    // The slot number indexes timer_handle, so the variant's limit must not exceed the array.
    if (limit > OS_TIMER_MAX_SLOTS) limit = OS_TIMER_MAX_SLOTS;
    if (cnt >= limit) {
        // its owner runs without it: say so, or the missing timer goes unnoticed
        TRACE_E("OS_CreateTimer: all %d timer slots are taken", limit);
        return -1;
    }
    timer_info_t* ti = &t->timer;
    pthread_mutex_init(&ti->lock, nullptr);
    ti->state = 0;
    ti->counter = 0;
    ti->interval = period;
    ti->callback = callback;
    ti->handle = cnt;
    // the slot is complete before the tick can see it
    tm.timer_handle[cnt] = ti;
    tm.timer_cnt.store(cnt + 1, std::memory_order_release);
    return cnt + 1;
}

int OS_TimerCount(void) { return timer_run.timer_manage.timer_cnt.load(); }

// The count starts over even on a running timer: re-armed after 3 of 4 ticks, it needs four more.
void OS_RetriggerTimer(OS_TIMER* t)
{
    if (!t) return;
    pthread_mutex_lock(&t->timer.lock);
    t->timer.state = 1;
    t->timer.counter = 0;
    pthread_mutex_unlock(&t->timer.lock);
}

void OS_StartTimer(OS_TIMER* t) { OS_RetriggerTimer(t); }

void OS_StartTimerIfStopped(OS_TIMER* t)
{
    if (!t) return;
    pthread_mutex_lock(&t->timer.lock);
    if (t->timer.state == 0) {
        t->timer.state = 1;
        t->timer.counter = 0;
    }
    pthread_mutex_unlock(&t->timer.lock);
}

void OS_StopTimer(OS_TIMER* t)
{
    if (!t) return;
    pthread_mutex_lock(&t->timer.lock);
    t->timer.state = 0;
    t->timer.counter = 0;
    pthread_mutex_unlock(&t->timer.lock);
}

void OS_SetTimerPeriod(OS_TIMER* t, int period)
{
    if (!t) return;
    pthread_mutex_lock(&t->timer.lock);
    // The counter stays as it is: a running timer at 30 ticks whose period becomes 20 expires on
    // the next tick.
    t->timer.interval = period;
    pthread_mutex_unlock(&t->timer.lock);
}

void OS_DeleteTimer(OS_TIMER*) {}

void Power_Down_Timer_Init(void)
{
    if (timer_run.power_down_registered) return;
    OS_CreateTimer(&timer_run.t_power_down, Power_Down_Timer_Process, 100);
    timer_run.power_down_registered = true;
}

void Power_Down_Timer_Set(int seconds)
{
    // 40 ticks of 25 ms make one second, so 10 seconds become 400 ticks.
    OS_SetTimerPeriod(&timer_run.t_power_down, seconds * 40);
    OS_RetriggerTimer(&timer_run.t_power_down);
}

void Power_Down_Timer_SetCloseMenu(void (*close_menu)(void)) { timer_run.close_menu.store(close_menu); }
