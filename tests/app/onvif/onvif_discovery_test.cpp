// The text rules of the discovery: name scopes, XAddrs addresses, dotted IPv4, masked RTSP
// addresses and the Probe MessageID.
#include "app/onvif/onvif_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(OnvifText, NameFromTheScopes)
{
    struct Case {
        const char* scopes;
        int result;
        const char* name;
    };
    const Case kCases[] = {
        {"onvif://www.onvif.org/type/video onvif://www.onvif.org/name/Cam%20One onvif://www.onvif.org/hw/X", 0, "Cam One"},
        {"onvif://www.onvif.org/name/Plain", 0, "Plain"},
        {"onvif://www.onvif.org/name/%2C%0D%0Ax", 0, "___x"},
        {"onvif://www.onvif.org/name/a%00b", 0, "a_b"},              // a decoded NUL does not cut it
        {"onvif://www.onvif.org/name/50%zz%4", 0, "50%zz%4"},        // no escape without two hex digits
        {"onvif://www.onvif.org/name/%e4%F6", 0, "\xe4\xf6"},        // bytes as they decode
        {"onvif://www.onvif.org/name/tab\there", 0, "tab_here"},
        {"onvif://www.onvif.org/name/", 0, ""},
        {"onvif://www.onvif.org/location/x", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : kCases) {
        char name[ONVIF_NAME_MAX + 1] = "unchanged";
        EXPECT_EQ(GetDeviceName(c.scopes, name), c.result) << c.scopes;
        if (c.result == 0) {
            EXPECT_STREQ(name, c.name) << c.scopes;
        }
    }
    // cut to the receiving field
    const std::string longer = "onvif://www.onvif.org/name/" + std::string(150, 'N');
    char name[ONVIF_NAME_MAX + 1];
    ASSERT_EQ(GetDeviceName(longer.c_str(), name), 0);
    EXPECT_EQ(strlen(name), size_t(ONVIF_NAME_MAX));
    char small[5];
    ASSERT_EQ(GetDeviceName(longer.c_str(), small, sizeof small), 0);
    EXPECT_STREQ(small, "NNNN");
}

TEST(OnvifText, AddressOfXAddrsIsDottedIpv4Only)
{
    struct Case {
        const char* xaddrs;
        const char* ip;  // nullptr: skipped
    };
    const Case kCases[] = {
        {"http://198.51.100.12/onvif/device_service", "198.51.100.12"},
        {"http://198.51.100.12:8080/onvif/device_service", "198.51.100.12"},
        {"http://198.051.100.010:/onvif/device_service", "198.51.100.10"},  // never octal
        {"http://198.51.100.12/onvif/device_service http://[fe80::1]/onvif/device_service", "198.51.100.12"},
        {"http://[fe80::1]/onvif/device_service http://198.51.100.12/onvif/device_service", nullptr},
        {"http://camera.local/onvif/device_service", nullptr},
        {"http://198.51.100.256/onvif/device_service", nullptr},
        {"http://198.51.100/onvif/device_service", nullptr},
        {"http://198.51.100.12/onvif/media", nullptr},  // no device service
        {"https://198.51.100.12/onvif/device_service", nullptr},
        {"", nullptr},
    };
    for (const Case& c : kCases) {
        char ip[ONVIF_IP_MAX + 1] = "x";
        EXPECT_EQ(Onvif_XAddrsAddress(c.xaddrs, ip), c.ip ? 0 : -1) << c.xaddrs;
        EXPECT_STREQ(ip, c.ip ? c.ip : "") << c.xaddrs;
    }
    EXPECT_EQ(Onvif_IsDottedIpv4("255.255.255.255"), 1);
    EXPECT_EQ(Onvif_IsDottedIpv4("0.0.0.0"), 1);
    for (const char* bad : {"1.2.3.", ".1.2.3", "1..2.3", "1.2.3.4 ", "+1.2.3.4", "1.2.3.0004", "256.1.1.1"})
        EXPECT_EQ(Onvif_IsDottedIpv4(bad), 0) << bad;
}

TEST(OnvifText, RtspPasswordIsMaskedInTraces)
{
    char out[256];
    Onvif_MaskRtsp("rtsp://admin:p%40ss@198.51.100.11:554/live?x=1", out);
    EXPECT_STREQ(out, "rtsp://admin:***@198.51.100.11:554/live?x=1");
    Onvif_MaskRtsp("rtsp://198.51.100.11/live@2", out);  // no login: nothing to mask
    EXPECT_STREQ(out, "rtsp://198.51.100.11/live@2");
    Onvif_MaskRtsp("", out);
    EXPECT_STREQ(out, "");
}

TEST(OnvifText, MessageIdHasItsFixedForm)
{
    char id[64];
    GetRandMessageId(id);
    unsigned v = 0;
    char tail[13] = {};
    ASSERT_EQ(sscanf(id, "urn:uuid:%ud68a-1dd2-11b2-a105-%12s", &v, tail), 2) << id;
    EXPECT_GE(v, 8888u);
    EXPECT_LT(v, 8888u + 9000u);
    EXPECT_STREQ(tail, "010203040506");
}

}  // namespace
