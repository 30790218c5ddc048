// Task 100's handler on a fake unit: any message as the serial link or the 0x8081 entry
// hands it on (the first byte picks which), the gateway list kept across runs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "app/task_net_manage/task_net_manage.h"
#include "app/trace.h"

namespace {

// Runs one message per input through NetManage_Process, with lambdas in place of the network, the
// serial link and the settings. An odd first byte sends the message through the LAN filter first,
// an even one straight to the handler. What apply_record stores here is what get_record copies out
// later, so one input's change is seen by the next.
SysVerInfo_Stru fuzz_record;
volatile unsigned sent_sum;

void Silent(const char*, size_t) {}

int Sink(const uint8_t* p, int n)
{
    unsigned s = 0;
    // Reading all n bytes lets a sanitizer see a length beyond the buffer; the volatile sum keeps
    // the loop from being optimised away.
    for (int i = 0; i < n; i++) s += p[i];
    sent_sum = sent_sum + s;
    return 0;
}

const NetManageEnv kEnv = {
    .uart_send = [](int, int, int, const void* d, int n) { return d ? Sink(static_cast<const uint8_t*>(d), n) : 0; },
    .udp_send = [](uint32_t, uint16_t, const uint8_t* p, int n) { return Sink(p, n); },
    .udp_request =
        [](uint32_t ip, uint16_t, const uint8_t* p, int n, uint8_t* rsp, uint32_t* cap) {
            Sink(p, n);
            // The address picks the outcome: 0x0a6433c7 is odd and fails, 0x0a6433c6 gets *cap
            // bytes of 1, a full answer.
            if (ip & 1) return -1;
            memset(rsp, 1, *cap);
            return 0;
        },
    .own_ip = [] { return uint32_t(0x0a6433c6); },
    .get_record = [](SysVerInfo_Stru* out) { *out = fuzz_record; },
    .apply_record =
        [](const SysVerInfo_Stru* r) {
            fuzz_record = *r;
            return 0;
        },
    .gateway_row = [](uint16_t n) { return uint32_t(n & 1); },
    .dip_set = [](uint16_t) {},
    .vdout_enable = [](int) {},
    .debug_show = [](int) {},
    .dhcp_save = [](int) {},
    .dhcp_load = [] {},
    .quality = [](int) { return 2; },
    .ip_repeat = [](uint32_t) { return 0; },
    .pause_ms = [](int) {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Silent);
        snprintf(fuzz_record.ip, sizeof fuzz_record.ip, "198.051.100.010");
        snprintf(fuzz_record.mac, sizeof fuzz_record.mac, "02:00:c6:33:64:0a");
        JovList_Reset(fuzz_record.ip, fuzz_record.mac);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const bool from_lan = data[0] & 1;
    std::vector<uint8_t> msg(data + 1, data + size);
    // The filter judges the message before the sum byte is added, so its length is one less than
    // the handler's.
    if (from_lan && !NetManage_LanMessageAllowed(msg.data(), int(msg.size()))) return 0;
    msg.push_back(0);  // the trailing sum byte
    NetManage_Process(&kEnv, msg.data(), int(msg.size()));
    return 0;
}
