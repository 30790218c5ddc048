// XAddrs texts and device URLs from cameras: the address rules take only dotted IPv4.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"

// Passes one text through three address readers in turn and aborts when a result breaks its rule.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    char ip[ONVIF_IP_MAX + 1];
    if (Onvif_XAddrsAddress(text.c_str(), ip) == 0) {
        in_addr a;
        if (!Onvif_IsDottedIpv4(ip) || inet_pton(AF_INET, ip, &a) != 1) abort();
    } else if (ip[0] != '\0') {
        // A refused text must still leave an empty string in ip, which is uninitialised before the
        // call, so the reader has to write it on failure too.
        abort();
    }
    if (Onvif_UrlAddress(text.c_str(), ip) == 0 && strlen(ip) > ONVIF_IP_MAX) abort();
    int tail = getIpcMonResIpTail(text.c_str());
    if (tail < 0 || tail > 255) abort();
    return 0;
}
