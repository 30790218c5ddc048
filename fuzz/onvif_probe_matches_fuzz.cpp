// A ProbeMatches datagram as gSOAP reads it, and what the discovery takes from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_soap.h"

// Feeds the raw input to the ProbeMatches parser, hands answers that have matches to the
// discovery, and aborts when the device list or its newest entry breaks the rules. The list is not
// reset between inputs, so a run can depend on the ones before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Onvif_ResetForTest();
        return true;
    }();
    (void)once;
    OnvifProbeAnswer a;
    if (OnvifSoap_ParseProbeMatches(reinterpret_cast<const char*>(data), size, &a) != 0) return 0;
    if (!a.has_matches) return 0;
    Onvif_TakeProbeAnswer(a);
    const int total = onvif_discovery_device_list_total();
    if (total < 0 || total > ONVIF_DISCOVERY_MAX) abort();
    if (total > 0) {
        char url[ONVIF_URL_MAX + 1], name[ONVIF_NAME_MAX + 1], ip[ONVIF_IP_MAX + 1];
        if (onvif_device_get_addr(total - 1, url, name) != 0 || onvif_discovery_device_list_get_ip(total - 1, ip) != 0)
            abort();
        if (strncmp(url, "http://", 7) != 0 || !Onvif_IsDottedIpv4(ip)) abort();
    }
    // A full list is emptied here so that later inputs have room to add devices again.
    if (total == ONVIF_DISCOVERY_MAX) Onvif_ResetForTest();
    return 0;
}
