// The divert statistics restored from the business log: any log text. The counters keep their
// order (a first-attempt count never above its count, answers never above calls) and the log
// index stays a four-digit number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/sip/task_DivertCaller.h"
#include "app/trace.h"

namespace {
void Silent(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    Divert_Stat_InitFromText(reinterpret_cast<const char*>(data), size);
    const DivertStats s = Divert_GetStats();
    if (s.once_ring > s.ring || s.ring > s.total || s.hook > s.total || s.video_ok > s.hook ||
        s.video_once_ok > s.video_ok)
        abort();
    const int index = Get_Divert_LogIndex();
    if (index < 0 || index > DIVERT_LOG_INDEX_MAX) abort();
    return 0;
}
