// Answers of the account service (TCP 8848). First byte: the command asked (1..6, others too),
// second byte: the exchange's result; the rest: the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/task_net_manage/remote_account_manage.h"
#include "app/trace.h"

namespace {
void Quiet(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Quiet);
    if (size < 2) return 0;
    int cmd = int(data[0] % 8);
    int exchange_rc = int(data[1] % 5) - 1;
    const uint8_t* answer = data + 2;
    int len = int(size - 2);
    const uint32_t factor = 0x5A17C3E9u;
    int32_t state = 0;
    int rc = RemoteAcct_UnpackAnswer(cmd, answer, size_t(len), factor, &state);
    int result = RemoteAcct_AnswerResult(cmd, "198.51.100.11", "1001", exchange_rc, answer, len, factor);
    bool known = cmd >= 1 && cmd <= 6;
    bool short_form = cmd == 1 || cmd == 4;
    // the unit's own results only where the exchange or the answer failed
    if (!known && result != -1) abort();
    if (known && short_form && result != -1 && result != 0 && result != 1) abort();
    if (known && !short_form && exchange_rc != 0 && result != -5) abort();
    if (known && !short_form && exchange_rc == 0 && rc == 0 && result != state) abort();
    if (known && !short_form && exchange_rc == 0 && rc != 0 && result != -6) abort();
    return 0;
}
