// The re-framers of the two helpers' answers: the input is cut into reads at the bytes' own
// lengths (first byte of each piece), fed to both.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/task_net_manage/task_dhcp.h"
#include "app/task_sntp/task_sntp.h"
#include "app/trace.h"

namespace {
void Silent(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    AutoIpFramer a;
    SntpFramer s;
    std::vector<uint8_t> am;
    std::vector<SntpAnswerMsg> sm;
    size_t at = 0;
    while (at < size) {
        size_t n = 1 + data[at] % 16;
        at++;
        if (at + n > size) n = size - at;
        AutoIpFramer_Feed(&a, data + at, int(n), &am);
        SntpFramer_Feed(&s, data + at, int(n), &sm);
        at += n;
    }
    if (am.size() % 2 != 0) __builtin_trap();
    for (const auto& m : sm)
        if (m.code != SNTP_ANSWER_SET && m.code != SNTP_ANSWER_FAILED) __builtin_trap();
    return 0;
}
