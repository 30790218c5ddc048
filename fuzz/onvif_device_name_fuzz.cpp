// Camera name scopes from WS-Discovery answers: any text, any escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/onvif/onvif_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string scopes(reinterpret_cast<const char*>(data), size);
    for (size_t room : {size_t(1), size_t(8), size_t(41), size_t(ONVIF_NAME_MAX + 1)}) {
        char name[ONVIF_NAME_MAX + 2];
        memset(name, 'Z', sizeof name);
        if (GetDeviceName(scopes.c_str(), name, room) != 0) continue;
        size_t n = strnlen(name, sizeof name);
        if (n >= room || name[room] != 'Z') abort();  // bounded and terminated
        for (size_t i = 0; i < n; i++) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            // nothing that could split a table row or a trace line
            if (c < 0x20 || c == 0x7F || c == ',') abort();
        }
    }
    return 0;
}
