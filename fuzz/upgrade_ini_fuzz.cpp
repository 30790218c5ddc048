// upgrade.ini of a package: any bytes. Every item is stored whole and terminated, and the
// parser frees what it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/fw_package/fw_package.h"
#include "app/trace.h"

namespace {
void Quiet(const char*, size_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Quiet);
    UpgradeIni_Parser_Stru p;
    // Filling the struct with 0xAA first makes a member the parser never sets show up below: a
    // name without a terminator, or a count that is negative.
    memset(&p, 0xAA, sizeof p);
    if (UpgradeIni_ParseText(&p, reinterpret_cast<const char*>(data), size) != 0) abort();
    if (memchr(p.device_type, 0, sizeof p.device_type) == nullptr || memchr(p.fw_ver, 0, sizeof p.fw_ver) == nullptr ||
        memchr(p.stm32fwname, 0, sizeof p.stm32fwname) == nullptr)
        abort();
    // The item count and the item array must agree: no items means a null pointer.
    if (p.n329fw_cnt < 0 || (p.n329fw_cnt > 0) != (p.n329fw_Items != nullptr)) abort();
    for (int i = 0; i < p.n329fw_cnt; i++) {
        const N329fw_Stru& it = p.n329fw_Items[i];
        if (!memchr(it.fwname, 0, sizeof it.fwname) || !memchr(it.update_path, 0, sizeof it.update_path)) abort();
        if (strchr(it.update_path, '\\')) abort();
        // The verdict is ignored; the call only has to survive whatever the item holds.
        UpgradeIni_ItemIsSafe(it);
    }
    // Each flag must be exactly 0 or 1; a leftover 0xAA byte has higher bits set and aborts.
    if ((p.reset_enble | p.have_stm32fw | p.stm32fw_update_enble) & ~1) abort();
    UpgradeIni_Free(&p);
    return 0;
}
