// The ping-output reader and the test-address check: any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/task_net_manage/task_net_manage.h"

// Parses the input as ping output, grades the result and traps when either value leaves its range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int rt = NetQuality_ParsePing(text);
    if (rt < NET_QUALITY_LOST || rt > 255) __builtin_trap();
    const int g = NetQuality_Grade(rt);
    if (g < 0 || g > 3) __builtin_trap();
    // Without a NUL, find returns npos and substr keeps the whole text.
    const std::string z = text.substr(0, text.find('\0'));
    (void)NetQuality_IsDottedIp(z.c_str());
    return 0;
}
