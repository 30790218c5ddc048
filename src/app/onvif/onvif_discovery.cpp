#include "app/onvif/onvif_discovery.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

#include "app/onvif/ipc_monres_table.h"
#include "app/trace.h"

namespace {

const char kProbeTo[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
const char kProbeAction[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
const char kProbeTypes[] = "tdn:NetworkVideoTransmitter";
const char kMulticastEndpoint[] = "soap.udp://239.255.255.250:3702";
const char kNameScope[] = "onvif://www.onvif.org/name/";
const char kDeviceService[] = "/onvif/device_service";
const char kMedia1Ns[] = "http://www.onvif.org/ver10/media/wsdl";
const char kMedia2Ns[] = "http://www.onvif.org/ver20/media/wsdl";
constexpr int kDiscoveryTimeoutS = 2;
constexpr int kCallTimeoutS = 1;

struct OnvifRun {
    const OnvifSoapOps* ops = nullptr;  // null: gSOAP's
    int discovery_timeout_s = kDiscoveryTimeoutS;
    int call_timeout_s = kCallTimeoutS;
    std::mutex list_lock;               // readers (menu, table) and a discovery may overlap
    onvif_discovery_device list{};
};
OnvifRun onvif_run;

const OnvifSoapOps* Ops()
{
    return onvif_run.ops ? onvif_run.ops : OnvifSoap_Real();
}

// copies at most room - 1 characters and terminates
void CopyBounded(char* dst, size_t room, const std::string& src)
{
    size_t n = src.size() < room - 1 ? src.size() : room - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void PrintSoapError(OnvifSoapCtx* ctx, int err, const char* fn, int line)
{
    std::string code, text;
    Ops()->fault(ctx, &code, &text);
    TRACE_PRINT("[%s][%d]--->>> soap error: %d, %s, %s\n", fn, line, err, code.c_str(), text.c_str());
}

void PrepareHeader(OnvifSoapCtx* ctx)
{
    char id[64];
    GetRandMessageId(id);
    Ops()->set_header(ctx, id, kProbeTo, kProbeAction);
}

// what Probe answers and table rows may hold: no separators or control bytes
void SanitizeName(char* s)
{
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F || c == ',') *s = '_';
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// userinfo of an URL: everything but the unreserved characters is percent-encoded
std::string PercentEncode(const char* s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string o;
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            o += char(c);
        } else {
            o += '%';
            o += kHex[c >> 4];
            o += kHex[c & 15];
        }
    }
    return o;
}

// R's RTSP URL from the camera's URI: "rtsp://user:password@" + the rest; false without "rtsp://"
bool PutRtspUrl(ipc_info_entry* info, const std::string& uri, const char* user, const char* password)
{
    size_t at = uri.find("rtsp://");
    if (at == std::string::npos) return false;
    std::string url = "rtsp://" + PercentEncode(user) + ":" + PercentEncode(password) + "@" + uri.substr(at + 7);
    CopyBounded(info->rtsp_url, sizeof info->rtsp_url, url);
    return true;
}

// the text after the first "http://" up to the next "/onvif/device_service"
bool DeviceServiceHost(const char* text, std::string* host)
{
    const char* start = text ? strstr(text, "http://") : nullptr;
    if (!start) return false;
    start += 7;
    const char* end = strstr(start, kDeviceService);
    if (!end) return false;
    host->assign(start, size_t(end - start));
    return true;
}

struct CtxCloser {
    OnvifSoapCtx* ctx;
    ~CtxCloser()
    {
        if (ctx) Ops()->destroy(ctx);
    }
};

}  // namespace

void GetRandMessageId(char* out)
{
    // seeded with the second: two Probes within a second carry the same id
    std::minstd_rand gen(static_cast<unsigned>(time(nullptr)));
    unsigned v = unsigned(gen() % 9000) + 8888;
    snprintf(out, 64, "urn:uuid:%ud68a-1dd2-11b2-a105-%02X%02X%02X%02X%02X%02X", v, 1, 2, 3, 4, 5, 6);
}

int GetDeviceName(const char* scopes, char* name, size_t room)
{
    if (!scopes || !name || room == 0) return -1;
    const char* p = strstr(scopes, kNameScope);
    if (!p) return -1;
    p += strlen(kNameScope);
    size_t n = 0;
    while (*p && *p != ' ' && n + 1 < room) {
        int hi = p[0] == '%' ? HexValue(p[1]) : -1;
        int lo = hi >= 0 ? HexValue(p[2]) : -1;
        if (lo >= 0) {
            char c = char(hi << 4 | lo);
            name[n++] = c == '\0' ? '_' : c;  // a decoded NUL must not cut the name short
            p += 3;
        } else {
            name[n++] = *p++;
        }
    }
    name[n] = '\0';
    SanitizeName(name);
    return 0;
}

int Onvif_IsDottedIpv4(const char* text)
{
    if (!text || strlen(text) > ONVIF_IP_MAX) return 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.') return 0;
            p++;
        }
        int v = 0, digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            if (++digits > 3) return 0;
            p++;
        }
        if (digits == 0 || v > 255) return 0;
    }
    return *p == '\0';
}

int Onvif_XAddrsAddress(const char* xaddrs, char* ip)
{
    ip[0] = '\0';
    std::string host;
    if (!DeviceServiceHost(xaddrs, &host)) return -1;
    size_t colon = host.find(':');
    if (colon != std::string::npos) host.resize(colon);
    if (!Onvif_IsDottedIpv4(host.c_str())) return -1;
    // written back in plain decimal: the resolver that reads the rebuilt URL takes a
    // leading zero as octal ("010" would reach another host than the camera named)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return -1;
    snprintf(ip, ONVIF_IP_MAX + 1, "%u.%u.%u.%u", a, b, c, d);
    return 0;
}

int Onvif_UrlAddress(const char* url, char* ip)
{
    ip[0] = '\0';
    std::string host;
    if (!DeviceServiceHost(url, &host) || host.size() > size_t(ONVIF_IP_MAX)) return -1;
    CopyBounded(ip, ONVIF_IP_MAX + 1, host);
    return 0;
}

void Onvif_MaskRtsp(const char* rtsp, char* out)
{
    std::string s = rtsp ? rtsp : "";
    size_t scheme = s.find("://");
    size_t at = s.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme != std::string::npos && at != std::string::npos) {
        size_t colon = s.find(':', scheme + 3);
        if (colon != std::string::npos && colon < at) s.replace(colon + 1, at - colon - 1, "***");
    }
    CopyBounded(out, 256, s);
}

int onvif_device_add_addr(const char* url, const char* ip, const char* name)
{
    {
        std::lock_guard<std::mutex> g(onvif_run.list_lock);
        onvif_discovery_device& l = onvif_run.list;
        if (l.total >= ONVIF_DISCOVERY_MAX) return -1;
        for (int i = 0; i < l.total; i++)
            if (strcmp(l.entry[i].device_url, url) == 0) return 0;
    }
    int rows = Get_IPC_MonRes_Num();
    for (int i = 0; i < rows; i++) {
        ipc_monres_record r;
        if (Get_IPC_MonRes_Record(i, &r) != 0 || strcmp(r.IPC_ID, name) != 0) continue;
        if (strcmp(r.DEVICE_URL, url) == 0) return 0;  // known and unchanged
        if (Get_ipcDhcpEnable() == 1) {
            CopyBounded(r.DEVICE_URL, sizeof r.DEVICE_URL, url);
            Modify_IPC_MonRes_Record(i, &r);
        }
    }
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    onvif_discovery_device& l = onvif_run.list;
    if (l.total >= ONVIF_DISCOVERY_MAX) return -1;
    onvif_device_entry& e = l.entry[l.total];
    CopyBounded(e.device_url, sizeof e.device_url, url);
    CopyBounded(e.name, sizeof e.name, name);
    CopyBounded(e.ip, sizeof e.ip, ip);
    l.total++;
    return 0;
}

int Onvif_TakeProbeAnswer(const OnvifProbeAnswer& a)
{
    if (!a.has_match) {
        TRACE_PRINT("wsdd__ProbeMatches->ProbeMatch just null\n");
        return -1;
    }
    if (!a.has_scopes) {
        TRACE_PRINT("resp.wsdd__ProbeMatches->ProbeMatch->Scopes just null\n");
        return -1;
    }
    if (!a.has_item) {
        TRACE_PRINT("resp.wsdd__ProbeMatches->ProbeMatch->Scopes->__item just null\n");
        return -1;
    }
    char name[ONVIF_NAME_MAX + 1] = "";
    GetDeviceName(a.scopes.c_str(), name, sizeof name);
    char ip[ONVIF_IP_MAX + 1];
    if (Onvif_XAddrsAddress(a.has_xaddrs ? a.xaddrs.c_str() : nullptr, ip) != 0) {
        TRACE_E("camera \"%s\": XAddrs names no dotted IPv4 device service, skipped", name);
        return -1;
    }
    char url[ONVIF_URL_MAX + 1];
    snprintf(url, sizeof url, "http://%s/onvif/device_service", ip);
    return onvif_device_add_addr(url, ip, name) == 0 ? 0 : -1;
}

int onvif_device_discovery(void)
{
    const OnvifSoapOps* ops = Ops();
    OnvifSoapCtx* ctx = ops->create(onvif_run.discovery_timeout_s);
    if (!ctx) {
        TRACE_PRINT("sopa new error\r");
        return -1;
    }
    CtxCloser closer{ctx};
    PrepareHeader(ctx);
    int result = ops->send_probe(ctx, kMulticastEndpoint, kProbeTypes);
    {
        std::lock_guard<std::mutex> g(onvif_run.list_lock);
        onvif_run.list.total = 0;
    }
    if (result == 0) {
        for (;;) {
            OnvifProbeAnswer a;
            int err = ops->recv_probe_matches(ctx, &a);
            if (err != 0) {
                if (err == ops->fault_error) PrintSoapError(ctx, err, __func__, __LINE__);
                result = err;
                break;
            }
            if (!a.has_matches) continue;
            Onvif_TakeProbeAnswer(a);
        }
    } else {
        PrintSoapError(ctx, result, __func__, __LINE__);
    }
    TRACE_PRINT("onvif_device_discovery result[%d] EXIT!!!\n", result);
    return result;
}

int GetNameByIp(const char* ip, char* name)
{
    if (name) name[0] = '\0';
    if (!ip || !name || !Onvif_IsDottedIpv4(ip)) return -1;
    const OnvifSoapOps* ops = Ops();
    OnvifSoapCtx* ctx = ops->create(onvif_run.call_timeout_s);
    if (!ctx) {
        TRACE_PRINT("sopa new error\r");
        return -1;
    }
    int result = -1;
    {
        CtxCloser closer{ctx};
        PrepareHeader(ctx);
        char endpoint[64];
        snprintf(endpoint, sizeof endpoint, "soap.udp://%s:3702", ip);
        result = ops->send_probe(ctx, endpoint, kProbeTypes);
        OnvifProbeAnswer a;
        if (result == 0) result = ops->recv_probe_matches(ctx, &a);
        if (result != 0) {
            PrintSoapError(ctx, result, __func__, __LINE__);
        } else if (!a.has_matches || !a.has_match || !a.has_scopes || !a.has_item) {
            result = -1;
        } else {
            GetDeviceName(a.scopes.c_str(), name, ONVIF_NAME_MAX + 1);
            TRACE_PRINT("deviceName: %s\n", name);
        }
    }
    TRACE_PRINT("GetNameByIp EXIT!!!\n");
    return result;
}

int onvif_check_online(const char* device_url, const char* name)
{
    char ip[ONVIF_IP_MAX + 1];
    Onvif_UrlAddress(device_url, ip);
    char found[ONVIF_NAME_MAX + 1];
    int r = GetNameByIp(ip, found);
    if (Get_ipcDhcpEnable() != 1) return r == 0 ? 0 : -1;
    if (r == 0 && name && strcmp(found, name) == 0) return 0;
    // the camera may have moved: the discovery moves its row to the new URL
    onvif_device_discovery();
    return -1;
}

int get_rtsp_url_from_device_addr_with_psw(OnvifSoapCtx* ctx, const char* device_url, const char* user,
                                           const char* password, int channel, ipc_info_entry* info)
{
    if (!ctx || !device_url || !user || !password || !info) return -1;
    const OnvifSoapOps* ops = Ops();
    auto digest = [&] { ops->add_digest(ctx, "user", user, password); };
    int result = 0;

    std::vector<OnvifService> services;
    digest();
    int err = ops->get_services(ctx, device_url, &services);
    if (err != 0) PrintSoapError(ctx, err, __func__, __LINE__);
    for (size_t i = 0; err == 0 && i < services.size(); i++) {
        const OnvifService& s = services[i];
        if (s.ns != kMedia1Ns && s.ns != kMedia2Ns) continue;
        const char* endpoint = s.xaddr.c_str();
        std::vector<OnvifProfile> profiles;
        bool has_profiles = false;
        digest();
        int e = ops->get_profiles(ctx, ONVIF_MEDIA_V2, endpoint, &has_profiles, &profiles);
        if (e != 0) {
            PrintSoapError(ctx, e, __func__, __LINE__);
            result = -1;
            continue;
        }
        if (!has_profiles) {
            TRACE_PRINT("get profiles response error...\n");
            result = -1;
            continue;
        }
        if (channel < 0 || size_t(channel) >= profiles.size()) {
            result = -1;
            continue;
        }
        const OnvifProfile& p = profiles[size_t(channel)];
        std::string uri;
        digest();
        e = ops->get_stream_uri(ctx, ONVIF_MEDIA_V2, endpoint, p.token.c_str(), &uri);
        if (e != 0) {
            PrintSoapError(ctx, e, __func__, __LINE__);
            result = -1;
            continue;
        }
        if (!PutRtspUrl(info, uri, user, password)) {
            result = -1;
            continue;
        }
        if (p.has_resolution) {
            info->width = p.width;
            info->height = p.height;
        }
        info->channel = channel;
        CopyBounded(info->device_url, sizeof info->device_url, device_url);
        // a Media2 address is final: an earlier service's failure does not undo it
        return 0;
    }

    // media version 1, also when no media service was listed
    CopyBounded(info->user, sizeof info->user, user);
    CopyBounded(info->password, sizeof info->password, password);
    bool has_caps = false;
    std::string media_xaddr;
    digest();
    err = ops->get_capabilities_media(ctx, device_url, &has_caps, &media_xaddr);
    if (err != 0) {
        PrintSoapError(ctx, err, __func__, __LINE__);
        return -1;
    }
    if (!has_caps) {
        TRACE_PRINT(" GetCapabilities  failed!  result=%d \n", err);
        return -1;
    }
    std::vector<OnvifProfile> profiles;
    bool has_profiles = false;
    digest();
    err = ops->get_profiles(ctx, ONVIF_MEDIA_V1, media_xaddr.c_str(), &has_profiles, &profiles);
    if (err != 0) {
        PrintSoapError(ctx, err, __func__, __LINE__);
        return -1;
    }
    if (!has_profiles || channel < 0 || size_t(channel) >= profiles.size()) return -1;
    const OnvifProfile& p = profiles[size_t(channel)];
    std::string uri;
    digest();
    err = ops->get_stream_uri(ctx, ONVIF_MEDIA_V1, media_xaddr.c_str(), p.token.c_str(), &uri);
    if (err != 0) PrintSoapError(ctx, err, __func__, __LINE__);
    result = err == 0 && PutRtspUrl(info, uri, user, password) ? 0 : -1;
    if (p.has_resolution) {
        info->width = p.width;
        info->height = p.height;
    }
    info->channel = channel;
    CopyBounded(info->device_url, sizeof info->device_url, device_url);
    return result;
}

int onvif_get_rtsp_rul_by_deviceUrl(const char* device_url, const char* user, const char* password, int channel,
                                    ipc_info_entry* info)
{
    OnvifSoapCtx* ctx = Ops()->create(onvif_run.call_timeout_s);
    if (!ctx) {
        TRACE_PRINT("sopa new error\r");
        return -1;
    }
    CtxCloser closer{ctx};
    PrepareHeader(ctx);
    return get_rtsp_url_from_device_addr_with_psw(ctx, device_url, user, password, channel, info);
}

int onvif_Login(const char* device_url, const char* user, const char* password, int channel, ipc_info_entry* info)
{
    if (!device_url || !info) return -1;
    CopyBounded(info->device_url, sizeof info->device_url, device_url);
    return onvif_get_rtsp_rul_by_deviceUrl(device_url, user, password, channel, info);
}

int onvif_discovery_device_list_total(void)
{
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    return onvif_run.list.total;
}

int onvif_discovery_device_list_get_ip(int index, char* ip)
{
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    if (index < 0 || index >= onvif_run.list.total || !ip) return -1;
    strcpy(ip, onvif_run.list.entry[index].ip);
    return 0;
}

int onvif_discovery_device_list_get_name(int index, char* name)
{
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    if (index < 0 || index >= onvif_run.list.total || !name) return -1;
    strcpy(name, onvif_run.list.entry[index].name);
    return 0;
}

int onvif_device_get_addr(int index, char* url, char* name)
{
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    if (index < 0 || index >= onvif_run.list.total || !url || !name) return -1;
    strcpy(url, onvif_run.list.entry[index].device_url);
    strcpy(name, onvif_run.list.entry[index].name);
    return 0;
}

void Onvif_UseSoapOpsForTest(const OnvifSoapOps* ops)
{
    onvif_run.ops = ops;
}

void Onvif_SetTimeoutsForTest(int discovery_s, int call_s)
{
    onvif_run.discovery_timeout_s = discovery_s > 0 ? discovery_s : kDiscoveryTimeoutS;
    onvif_run.call_timeout_s = call_s > 0 ? call_s : kCallTimeoutS;
}

void Onvif_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(onvif_run.list_lock);
    onvif_run.list.total = 0;
}
