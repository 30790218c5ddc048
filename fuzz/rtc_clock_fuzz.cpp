// The clock message decoder: any bytes; what it accepts must be a real date and time.
#include <cstddef>
#include <cstdint>

#include "app/task_sntp/task_sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RtcDateTime d{};
    if (RtcMsg_Unpack(data, int(size), &d) != RTC_OK) return 0;
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 59 ||
        d.year < 2001 || d.year > 2099)
        __builtin_trap();
    return 0;
}
