// The device-management commands (0x2001, 0x2002, 0xE001, 0xE002) on a fake unit, and the
// control task's messages 104 (a linking result) and 109 (a table request): the first byte
// picks which, the rest is the payload or message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/task_survey/device_manage.h"
#include "app/task_survey/survey_table_request.h"
#include "app/task_table.h"
#include "fuzz_udp_msg.h"
#include "app/trace.h"

namespace {

// Volatile, so that the compiler cannot drop the reads whose sum ends up here.
volatile unsigned sent_sum;

void Silent(const char*, size_t) {}

// Reads every byte that the code under test hands out, so a sanitizer sees a length that runs past
// its buffer. A null pointer is accepted and reads nothing.
int Sink(const void* d, int n)
{
    unsigned s = 0;
    for (int i = 0; d && i < n; i++) s += static_cast<const uint8_t*>(d)[i];
    sent_sum = sent_sum + s;
    return 0;
}

// The answers depend on the input where both outcomes matter: linking succeeds for odd addresses
// and fails for even ones, and start_run returns 1 for an odd count and 0 for an even one.
const DeviceManageEnv kEnv = {
    .own_ip = [] { return int32_t(0x0a6433c6); },
    .sync_linking = [](uint16_t a) { return (a & 1) ? 0 : -1; },
    .start_run =
        [](int n, const uint16_t* a) {
            Sink(a, int(sizeof(uint16_t)) * n);
            return n & 1;
        },
    .set_report_ip = [](int32_t) {},
    .send_rsp = [](int32_t, uint16_t, uint16_t, const void* d, int n) { return Sink(d, n); },
    .net_request = [](int) { return 1; },
    .set_node_id = [](uint16_t) { return 0; },
    .factory_default = [] { return 0; },
    .resource_clear = [] { return 0; },
    .log = [](const char* t) { Sink(t, int(strlen(t))); },
};

int NoWork(void) { return 0; }
const TableRequestEnv kTableEnv = {
    .uart_rsp = [](int, int, int, const void* d, int n) { return Sink(d, n); },
    .led = [](int, int, int, int) { return 0; },
    .work = {NoWork, NoWork, NoWork, NoWork, NoWork, NoWork, NoWork, NoWork},
};

// Indexed by the picks 0 to 3, so the length of this list and the test for pick < 4 belong
// together.
const uint16_t kCommands[] = {DEVICE_CMD_SINGLE_LINKING, DEVICE_CMD_MULTIPLE_LINKING, DEVICE_CMD_REBOOT,
                              DEVICE_CMD_RECOVER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Silent);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    // Picks 0 to 3 are commands, 4 is the linking result and 5 the table request; a first byte of
    // 9 gives 3, the recover command.
    const uint8_t pick = data[0] % 6;
    std::vector<uint8_t> rest(data + 1, data + size);
    if (pick < 4) {
        const UDP_MSG_TYPE m = FuzzSurveyMsg(kCommands[pick], rest);
        DeviceManage_Process(&kEnv, m);
        return 0;
    }
    // Added only for the two task messages, which therefore have at least one byte even when the
    // input was a single byte.
    rest.push_back(0);  // the trailing sum byte
    if (pick == 4)
        Survey_DeviceLinkResult(rest.data(), int(rest.size()));
    else
        SurveyTableRequest_Process(&kTableEnv, rest.data(), int(rest.size()));
    return 0;
}
