// The readers of sipcfg.cfg and of the agent's config.zpt on any file content: no crash, every
// field stays within its 40 bytes, and a configuration read whole writes and reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/sip/sip_account.h"
#include "fuzz_unit_root.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "sip_config_text_fuzz: %s\n", what);
    abort();
}

void CheckField(const char* f, const char* what)
{
    if (strnlen(f, SIPCFG_FIELD_LEN) >= size_t(SIPCFG_FIELD_LEN)) Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("sip_config_text_fuzz");
    const char* text = reinterpret_cast<const char*>(data);
    SipCfg_Stru cfg{};
    const int keys = SipConfig_ParseText(text, size, &cfg);
    if (keys < 0 || keys > 4) Fail("key count");
    for (const char* f : {cfg.server, cfg.port, cfg.account, cfg.password}) CheckField(f, "sipcfg field overruns");
    bool plain = true;  // NUL bytes cut a field short of what the text holds
    for (const char* f : {cfg.server, cfg.port, cfg.account, cfg.password})
        plain = plain && memchr(f, '\r', strlen(f)) == nullptr;
    if (keys == 4 && plain) {
        char out[512];
        const int n = SipConfig_FormatFile(cfg, out, sizeof out);
        if (n <= 0) Fail("format");
        SipCfg_Stru back{};
        if (SipConfig_ParseText(out, size_t(n), &back) != 4 || strcmp(back.server, cfg.server) != 0 ||
            strcmp(back.port, cfg.port) != 0 || strcmp(back.account, cfg.account) != 0 ||
            strcmp(back.password, cfg.password) != 0)
            Fail("written configuration reads back different");
    }
    char server[SIPCFG_FIELD_LEN] = {}, account[SIPCFG_FIELD_LEN] = {}, password[SIPCFG_FIELD_LEN] = {};
    const int rc = KelpdromeConfig_ParseText(text, size, server, account, password);
    if (rc != 0 && rc != -1) Fail("config.zpt result");
    for (const char* f : {server, account, password}) CheckField(f, "config.zpt field overruns");
    if (rc == 0 && (strchr(server, '\n') || strchr(account, '\r') || strchr(password, '\n'))) Fail("line end kept");
    return 0;
}
