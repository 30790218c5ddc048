// A camera's answers to the stream-address procedure, read by gSOAP as from its connections:
// GetServices, then Media2 GetProfiles and GetStreamUri for each media service it lists, or
// GetCapabilities, GetProfiles and GetStreamUri of media version 1. The input is a channel
// byte, then the HTTP answers one after another, split at form feeds (each call reads the next
// one). Whatever comes, every text learnt stays terminated inside its field, and an address
// handed back is an RTSP address that carries the login it was given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_soap.h"
#include "app/trace.h"

namespace {

void Quiet(const char*, size_t) {}

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "onvif_stream_uri_fuzz: %s\n", what);
    abort();
}

template <size_t N>
void CheckText(const char (&field)[N], const char* what)
{
    if (!memchr(field, 0, N)) Fail(what);
}

// the answers of the current input, read through the one context of the process
std::vector<std::string> answers;

constexpr const char* kDeviceUrl = "http://198.51.100.11/onvif/device_service";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "pw-9731";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Quiet);
    if (size < 1) return 0;
    const int channel = data[0] & 3;
    answers.assign(1, std::string());
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\f')
            answers.emplace_back();
        else
            answers.back() += char(data[i]);
    }
    const OnvifSoapOps* ops = OnvifSoap_Real();
    static OnvifSoapCtx* ctx = [] {
        atexit([] { OnvifSoap_Real()->destroy(ctx); });
        return OnvifSoap_CreateOnAnswers(&answers);
    }();
    if (!ctx) abort();
    OnvifSoap_RewindAnswers(ctx);
    ops->set_header(ctx, "urn:uuid:00000000-0000-4000-8000-000000000001", kDeviceUrl,
                    "http://www.onvif.org/ver10/device/wsdl/GetServices");
    ipc_info_entry info;
    memset(&info, 0, sizeof info);
    const int rc = get_rtsp_url_from_device_addr_with_psw(ctx, kDeviceUrl, kUser, kPassword, channel, &info);
    std::string code, text;
    ops->fault(ctx, &code, &text);
    CheckText(info.device_url, "device URL unterminated");
    CheckText(info.rtsp_url, "RTSP URL unterminated");
    CheckText(info.user, "user unterminated");
    CheckText(info.password, "password unterminated");
    if (rc == 0) {
        const std::string login = std::string("rtsp://") + kUser + ":" + kPassword + "@";
        if (strncmp(info.rtsp_url, login.c_str(), login.size()) != 0) Fail("an address without the login");
        if (info.channel != channel || strcmp(info.device_url, kDeviceUrl) != 0) Fail("the address of another camera");
        char masked[256];
        Onvif_MaskRtsp(info.rtsp_url, masked);
        const std::string shown = std::string("rtsp://") + kUser + ":***@";
        if (!memchr(masked, 0, sizeof masked) || strncmp(masked, shown.c_str(), shown.size()) != 0)
            Fail("the password shows in a trace");
    } else if (rc != -1) {
        Fail("a result other than 0 or -1");
    }
    return 0;
}
