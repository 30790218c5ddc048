// The SIP auto-test's parameter file (sip_test.cfg from an SD card): any text. The reader keeps
// to the text it is given, and the clamped parameters always lie in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/sip/sip_autotest.h"
#include "app/trace.h"

namespace {
void Silent(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    SipTestParams p;
    SipTest_ParseCfgText(reinterpret_cast<const char*>(data), size, &p);
    SipTest_ClampParams(&p);
    if (p.count < 1 || p.count > 100 || p.interval < 2 || p.interval > 10 || p.retry_time < 10 ||
        p.retry_time > 20 || p.video_quality < 0 || p.video_quality > 3)
        abort();
    return 0;
}
