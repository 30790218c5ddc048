// The debug LED show that marks management events on the unit (locate, key control, DIP
// handling): all LEDs flash fast in debug mode for a window, then return to normal.
#pragma once

// all LEDs fast flashing in debug mode and the window (re)started for seconds
void DebugLedStart(int seconds);
// registers the window's soft timer (200 ticks); DebugLedStart does it when nobody did
void DebugLedInit(void);
// forgets the timer registration (tests only, after OS_TimerResetForTest)
void DebugLed_ResetForTest(void);
