// Soft timers on one process-wide tick of 25 ms (40 ticks = 1 s). Timers are one-shot;
// callbacks run on the timer thread without any lock held and may re-arm any timer.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>

constexpr int OS_TIMER_TICK_MS = 25;
constexpr int OS_TIMER_MAX_SLOTS = 50;

typedef void (*timer_proc)(void);

typedef struct _timer_info {
    int state;     // 0 stopped, 1 running
    int interval;  // ticks
    int counter;   // ticks since the last start
    int handle;    // slot number, 0-based
    timer_proc callback;
    pthread_mutex_t lock;  // guards state, interval and counter
} timer_info_t;

typedef struct OS_timer {
    timer_info_t timer;
} OS_TIMER;

typedef struct _timer_manage {
    timer_info_t* timer_handle[OS_TIMER_MAX_SLOTS];
    std::atomic<int> timer_cnt;
    void (*old_sigfunc)(int);
    void (*new_sigfunc)(int);
    struct itimerval value;
    struct itimerval ovalue;
} timer_manage_t;

// init_mul_timer, then the power-off timer; once, before any module creates a timer
void init_all_timer(void);
// clears the table and starts the tick thread; the process ends (status 1) if it cannot start
int init_mul_timer(void);
// slot + 1 (1..50), or -1 for a null timer or callback, a period <= 0 or a full table
int OS_CreateTimer(OS_TIMER* t, timer_proc callback, int period);
// the timers registered so far
int OS_TimerCount(void);
void OS_RetriggerTimer(OS_TIMER* t);
void OS_StartTimer(OS_TIMER* t);
// starts a stopped timer; a running one keeps counting towards its expiry
void OS_StartTimerIfStopped(OS_TIMER* t);
void OS_StopTimer(OS_TIMER* t);
void OS_SetTimerPeriod(OS_TIMER* t, int period);
// timers stay registered for the life of the process: this changes nothing
void OS_DeleteTimer(OS_TIMER* t);

// re-arms the timer that closes the open menu, seconds from now
void Power_Down_Timer_Set(int seconds);
void Power_Down_Timer_Init(void);
// the menu installs what closes the open menu when the power-off timer expires
void Power_Down_Timer_SetCloseMenu(void (*close_menu)(void));

// ---- tick control for tests ----
// In manual mode init_mul_timer starts no tick thread; OS_TimerManualTick runs the same
// tick function the thread runs, count times.
void OS_TimerSetManualMode(bool manual);
void OS_TimerManualTick(int count);
// forgets every registration (tests only: the unit never unregisters)
void OS_TimerResetForTest(void);
