// The unit's wall clock. On the board it is the system clock, which the date tool sets. Under
// a unit root on a PC it is this machine's clock plus an offset that the unit moves when it
// sets its time, so the unit's time follows what it set and the PC's clock is never touched.
#pragma once

#include <ctime>

// seconds since the epoch, as the unit's clock reads
time_t WallClock_Now(void);
// the unit's local time now
struct tm WallClock_LocalNow(void);
// the clock was set to this local time (after the date tool ran): on a PC the offset moves
void WallClock_SetLocal(const struct tm& local);
// on a PC: the unit's clock reads this local time from now on (tests)
void WallClock_SetForTest(const struct tm& local);
// back to this machine's own time (tests)
void WallClock_ResetForTest(void);
