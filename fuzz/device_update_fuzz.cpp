// The device-search datagram handler on a fake unit: any datagram, any sender. The first byte
// selects the program (bit 0: tarvisk, no waiters and the DIP limits); the datagram follows it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/task_survey/device_identity.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

namespace {

SysVerInfo_Stru fuzz_record;
volatile unsigned sent_sum;

void Silent(const char*, size_t) {}

bool Values(const SysVerInfo_Stru& r, IdentityNetValues* v)
{
    return Identity_ParseIp(r.ip, &v->ip) && Identity_ParseIp(r.mask, &v->mask) &&
           Identity_ParseIp(r.gateway, &v->gateway) && Identity_ParseMac(r.mac, v->mac);
}

const DeviceUpdateEnv kEnv = {
    .get_record = [](SysVerInfo_Stru* out) { *out = fuzz_record; },
    // the values a write would give are judged as the version record judges them
    .apply_record =
        [](const SysVerInfo_Stru* r) {
            IdentityNetValues now, next;
            const bool read = Values(fuzz_record, &now) && Values(*r, &next);
            if (!read || Identity_NetValuesFault(now, next)) return -1;
            fuzz_record = *r;
            return 0;
        },
    .dip_node_id = [] { return uint16_t(fuzz_record.ip_node_id & 1); },
    .file_sn =
        [](uint8_t sn[6]) {
            memset(sn, 0x5a, 6);
            return 0;
        },
    .file_node_id = [] { return uint16_t(7); },
    .eth_ip = [] { return uint32_t(0x0a6433c6); },
    .eth_mask = [] { return uint32_t(0x00ffffff); },
    .eth_mac =
        [](uint8_t m[6]) {
            memset(m, 0x02, 6);
            return 0;
        },
    .script_gateway = [] { return int(0x016433c6); },
    .send =
        [](uint32_t, uint16_t, const uint8_t* p, int n) {
            // touch every byte handed out, so a sanitizer sees any read past the answer
            for (int i = 0; i < n; i++) sent_sum = sent_sum + p[i];
            return 0;
        },
    .locate_show = [] {},
    .offer_waiter = [](uint16_t cmd, const uint8_t*, int len) { return cmd == 0x9A02 && len == 68 ? 1 : 0; },
    .heartbeat = [](uint32_t, const uint8_t*, int) {},
    .mul_ctrl = nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    memset(&fuzz_record, 0, sizeof fuzz_record);
    strcpy(fuzz_record.type, "YQ-JOV");
    strcpy(fuzz_record.sn, "5a5a5a5a5a5a");
    strcpy(fuzz_record.ip, "198.051.100.010");
    strcpy(fuzz_record.mask, "255.255.255.000");
    strcpy(fuzz_record.gateway, "198.051.100.001");
    strcpy(fuzz_record.mac, "02:02:02:02:02:02");
    fuzz_record.ip_node_id = 7;
    if (size < 1 || size > 4000) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    data++;
    size--;
    uint32_t sender = 0x146433c6;
    DeviceUpdate_Process(&kEnv, sender, data, int(size));
    return 0;
}
