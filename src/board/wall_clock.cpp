/*
 * Keeps the unit's time as the system clock plus one atomic offset in seconds, which the setters
 * move and the readers add.
 */
#include "board/wall_clock.h"

#include <atomic>

#include "board/unit_path.h"

namespace {

std::atomic<long long> wall_offset_s{0};

void SetOffsetFor(const struct tm& local)
{
    struct tm t = local;
    // With -1, mktime works out from the time zone whether daylight saving applies, whatever flag
    // the caller's record carries.
    t.tm_isdst = -1;
    const time_t want = mktime(&t);
    if (want == time_t(-1)) return;
    wall_offset_s.store(static_cast<long long>(want) - static_cast<long long>(time(nullptr)));
}

}  // namespace

time_t WallClock_Now(void) { return time(nullptr) + time_t(wall_offset_s.load()); }

struct tm WallClock_LocalNow(void)
{
    const time_t now = WallClock_Now();
    struct tm t{};
    localtime_r(&now, &t);
    return t;
}

void WallClock_SetLocal(const struct tm& local)
{
    // on the board the date tool set the system clock itself
    if (UnitRootIsHost()) SetOffsetFor(local);
}

void WallClock_SetForTest(const struct tm& local) { SetOffsetFor(local); }

void WallClock_ResetForTest(void) { wall_offset_s.store(0); }
