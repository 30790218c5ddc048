// The co-processor's 0x77 (set) and 0x76 (get) of divert accounts on any message: no crash, the
// answers keep their lengths, and what a set stored reads back as texts within their fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/sip/sip_account.h"
#include "fuzz_unit_root.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "sip_divert_msg_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("sip_divert_msg_fuzz");
    static bool loaded = false;
    if (!loaded) {
        if (api_load_divertinfo_register() != 0) Fail("table");
        loaded = true;
    }
    const std::vector<uint8_t> msg(data, data + size);  // exactly the bytes handed, nothing after
    uint8_t set[SIP_SET_DIVERT_ANSWER_LEN + 8];
    const int n = SipAccount_SetDivertAnswer(msg.data(), int(msg.size()), set);
    if (n != 0 && n != SIP_SET_DIVERT_ANSWER_LEN) Fail("0x77 answer length");
    if (size < 7) {
        if (n != 0) Fail("short 0x77 answered");
        return 0;
    }
    const int stored = set[7] | set[8] << 8;
    if (stored > DIVERT_ACC_MAX) Fail("more than three stored");
    uint8_t get[SIP_GET_DIVERT_ANSWER_LEN + 8];
    if (SipAccount_GetDivertAnswer(msg.data(), int(msg.size()), get) != SIP_GET_DIVERT_ANSWER_LEN)
        Fail("0x76 answer length");
    DivertInfo_Stru info{};
    info.monitor_addr = uint16_t(msg[5] | msg[6] << 8);
    if (Api_Get_OneMonitor_DivertInfo(&info) == 0) {
        if (info.num > DIVERT_ACC_MAX) Fail("record count");
        for (int i = 0; i < info.num; i++)
            if (strnlen(info.acc[i], DIVERT_ACC_LEN) >= size_t(DIVERT_ACC_LEN)) Fail("field overruns");
    }
    return 0;
}
