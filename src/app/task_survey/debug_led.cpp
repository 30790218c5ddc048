/*
 * Shows a debug window on the LEDs: a start flashes them fast and arms a soft timer, whose expiry
 * restores normal flashing and ends the key control business.
 */
#include "app/task_survey/debug_led.h"

#include <mutex>

#include "app/obj_Led/obj_Led.h"
#include "app/task_survey/key_control.h"
#include "os/os_timer.h"

namespace {

constexpr int DEBUG_LED_DEFAULT_TICKS = 200;

struct DebugLed_Run {
    std::mutex lock;  // registration of the timer
    bool registered = false;
    OS_TIMER timer{};
};
DebugLed_Run debug_led_run;

// on the timer thread: the window is over
void DebugLedTimerProcess(void)
{
    OS_StopTimer(&debug_led_run.timer);
    API_LedControl(LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35);
    Key_Ctrl_Business_Stop();
}

bool EnsureRegistered()
{
    std::lock_guard<std::mutex> g(debug_led_run.lock);
    // The flag is set only when creation succeeds, so a failed registration is tried again on the
    // next call.
    if (!debug_led_run.registered)
        debug_led_run.registered =
            OS_CreateTimer(&debug_led_run.timer, DebugLedTimerProcess, DEBUG_LED_DEFAULT_TICKS) > 0;
    return debug_led_run.registered;
}

}  // namespace

void DebugLedInit(void) { EnsureRegistered(); }

void DebugLedStart(int seconds)
{
    API_LedControl(LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15);
    if (!EnsureRegistered() || seconds <= 0) return;
    // The period replaces the 200-tick default before the retrigger, and multiplying before
    // dividing keeps the fraction of a second that the tick division would lose.
    OS_SetTimerPeriod(&debug_led_run.timer, seconds * 1000 / OS_TIMER_TICK_MS);
    OS_RetriggerTimer(&debug_led_run.timer);
}

void DebugLed_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(debug_led_run.lock);
    debug_led_run.registered = false;
}
