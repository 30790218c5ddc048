#include "app/task_net_manage/sys_ver_info.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/utility.h"
#include "app/variant.h"

#if __has_include("build_stamp.h")
#include "build_stamp.h"  // written by each configure
#endif
#ifndef STATION_BUILD_DATE
#define STATION_BUILD_DATE __DATE__
#endif
#ifndef STATION_BUILD_TIME
#define STATION_BUILD_TIME __TIME__
#endif

namespace {

struct VersionTexts {
    const char* device_type;
    const char* code_version;
};

// by ProgramKind
const VersionTexts kVersionTexts[] = {
    {.device_type = "YQ-JOV", .code_version = "V1.6.1"},
    {.device_type = "YQ-JOV 1.0", .code_version = "V1.0.01"},
};

const VersionTexts& Texts() { return kVersionTexts[int(Variant().kind)]; }

}  // namespace

const char* SysVerInfo_DeviceType(void) { return Texts().device_type; }
const char* SysVerInfo_CodeVersion(void) { return Texts().code_version; }
const char* SysVerInfo_BuildDate(void) { return STATION_BUILD_DATE; }
const char* SysVerInfo_BuildTime(void) { return STATION_BUILD_TIME; }

int SysVerInfo_FormatVersion(const char* code_version, const char* build_date, const char* build_time, char* out,
                             int size)
{
    if (!code_version || !build_date || !build_time || !out || size <= 0) return -1;
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char mon[4] = {};
    int day = 0, year = 0;
    if (sscanf(build_date, "%3s %d %d", mon, &day, &year) != 3) return -1;
    const char* at = strlen(mon) == 3 ? strstr(kMonths, mon) : nullptr;
    if (!at || (at - kMonths) % 3 != 0) return -1;
    int month = int(at - kMonths) / 3 + 1;
    int h = 0, m = 0, s = 0;
    if (sscanf(build_time, "%d:%d:%d", &h, &m, &s) != 3) return -1;
    int n = snprintf(out, size_t(size), "%s.%2.2d%2.2d%2.2d%2.2d%2.2d%2.2d", code_version, year - 2000, month, day, h,
                     m, s);
    return n > 0 && n < size ? 0 : -1;
}

int SysVerInfo_RevisionNumber(const char* version)
{
    int major = 0, minor = 0, patch = 0;
    if (!version || sscanf(version, "V%d.%d.%d", &major, &minor, &patch) != 3) return -1;
    if (major < 0 || minor < 0 || patch < 0) return -1;
    return major * 2048 + minor * 64 + patch;
}

// ---------------- the record ----------------

namespace {

struct SysVerInfo_Run {
    std::mutex lock;  // guards rec
    SysVerInfo_Stru rec{};
    // the two single-field getters read these without the lock
    std::atomic<uint16_t> node_id{0};
    std::atomic<uint8_t> ip_method{0};
    // a neighbour on the LAN sends records to apply as often as it likes: their refusals and
    // the failed reads they cause are traced at most once a second
    TraceBurst refused_trace;
    TraceBurst method_trace;  // property 58 not read
};
SysVerInfo_Run sys_ver_info_run;

// the value cut to its field, always terminated
template <size_t N>
void Put(char (&field)[N], const std::string& v)
{
    CopyTextField(field, N, v.c_str());
}

// an interface value that could not be read counts as 0.0.0.0, never as 255.255.255.255
uint32_t Known(int addr) { return addr == -1 ? 0u : uint32_t(addr); }

void InterfaceValuesLocked(SysVerInfo_Stru& r)
{
    Put(r.ip, Identity_IpPadded(Known(GetLocalIp())));
    uint8_t mac[6] = {};
    if (GetLocalMac(mac) != 0) memset(mac, 0, sizeof mac);
    Put(r.mac, Identity_MacText(mac));
    Put(r.gateway, Identity_IpPadded(Known(GetLocalGateway())));
    Put(r.mask, Identity_IpPadded(Known(GetLocalMaskAddr())));
}

void SnLocked(SysVerInfo_Stru& r)
{
    uint8_t sn[6] = {};
    if (API_GetLocalSn(sn) != 0) memset(sn, 0, sizeof sn);
    Put(r.sn, Identity_SnText(sn));
}

bool ParseSnText(const char* text, uint8_t sn[6])
{
    for (int i = 0; i < 6; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[i * 2 + k];
            if (!isxdigit(static_cast<unsigned char>(c))) return false;
            v = v * 16 + unsigned(isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10));
        }
        sn[i] = uint8_t(v);
    }
    return true;
}

constexpr int PROP_DEVICE_MODEL = 2;
constexpr int PROP_SW_REVISION = 5;
constexpr int PROP_DHCP_ENABLE = 58;

// property 58 (DHCP enable); the parameter server's answer, or the value kept so far
uint8_t ReadIpMethod()
{
    uint8_t v = 0;
    int rc = API_io_server_read_local(GetCurrentTaskId(), PROP_DHCP_ENABLE, &v);
    if (rc != 0) {
        TRACE_TAG_BURST(&sys_ver_info_run.method_trace, "E", "version: property %d not read (%d)", PROP_DHCP_ENABLE,
                        rc);
        return sys_ver_info_run.ip_method.load();
    }
    return v;
}

// properties 2 (device model) and 5 (software revision) brought in step with the software;
// each is written only when it differs, so an unchanged unit saves nothing
void SyncProperties(const char* type, const char* version)
{
    const int task = GetCurrentTaskId();
    char model[32] = {};
    int rc = API_io_server_read_local(task, PROP_DEVICE_MODEL, model);
    if (rc != 0) {
        TRACE_E("version: property %d not read (%d)", PROP_DEVICE_MODEL, rc);
    } else if (strcmp(model, type) != 0) {
        rc = API_io_server_write_local(task, PROP_DEVICE_MODEL, type);
        if (rc != 0) TRACE_E("version: property %d not written (%d)", PROP_DEVICE_MODEL, rc);
    }

    int number = SysVerInfo_RevisionNumber(version);
    if (number < 0 || number > 0xFFFF) {
        TRACE_E("version: '%s' gives no revision number", version);
        return;
    }
    uint8_t have[4] = {};
    rc = API_io_server_read_local(task, PROP_SW_REVISION, have);
    if (rc != 0) {
        TRACE_E("version: property %d not read (%d)", PROP_SW_REVISION, rc);
        return;
    }
    if (GetLe16(have) == number) return;
    uint8_t value[2];
    PutLe16(value, uint16_t(number));  // numbers go to the parameter server little-endian
    rc = API_io_server_write_local(task, PROP_SW_REVISION, value);
    if (rc != 0) TRACE_E("version: property %d not written (%d)", PROP_SW_REVISION, rc);
}

// The network values of a record as numbers; a text that does not read is 0.0.0.0 (a zero
// MAC) and is named in *unread when given (a NET_TEXT_* bit each).
enum NetTextBit { NET_TEXT_IP = 1, NET_TEXT_MASK = 2, NET_TEXT_GATEWAY = 4, NET_TEXT_MAC = 8 };
IdentityNetValues NetValuesOf(const SysVerInfo_Stru& r, int* unread)
{
    IdentityNetValues v;
    char text[20];
    int bits = 0;
    const struct {
        const char* field;
        uint32_t* addr;
        int bit;
    } addrs[] = {
        {r.ip, &v.ip, NET_TEXT_IP}, {r.mask, &v.mask, NET_TEXT_MASK}, {r.gateway, &v.gateway, NET_TEXT_GATEWAY}};
    for (const auto& a : addrs) {
        snprintf(text, sizeof text, "%.15s", a.field);
        if (!Identity_ParseIp(text, a.addr)) {
            *a.addr = 0;
            bits |= a.bit;
        }
    }
    snprintf(text, sizeof text, "%.17s", r.mac);
    if (!Identity_ParseMac(text, v.mac)) {
        memset(v.mac, 0, sizeof v.mac);
        bits |= NET_TEXT_MAC;
    }
    if (unread) *unread = bits;
    return v;
}

// nullptr when the network values of info may replace those of the record r, else why not
const char* NetFaultLocked(const SysVerInfo_Stru& r, const SysVerInfo_Stru& info)
{
    int unread_next = 0;
    const IdentityNetValues now = NetValuesOf(r, nullptr);
    const IdentityNetValues next = NetValuesOf(info, &unread_next);
    // a text that does not read is refused where it would replace the one in force
    if ((unread_next & NET_TEXT_IP) && strncmp(info.ip, r.ip, 15) != 0) return "address text unreadable";
    if ((unread_next & NET_TEXT_MASK) && strncmp(info.mask, r.mask, 15) != 0) return "netmask text unreadable";
    if ((unread_next & NET_TEXT_GATEWAY) && strncmp(info.gateway, r.gateway, 15) != 0) return "gateway text unreadable";
    if ((unread_next & NET_TEXT_MAC) && strncmp(info.mac, r.mac, 17) != 0) return "MAC text unreadable";
    return Identity_NetValuesFault(now, next);
}

// without a version record (tarvisk) the readers see identity and eth0 as they are now;
// the IP method is fixed: tarvisk has no address task
void LiveRecord(SysVerInfo_Stru& r)
{
    r = SysVerInfo_Stru{};
    // the 10-byte field cannot hold "YQ-JOV 1.0": the family name, as the device search shows it
    Put(r.type, "YQ-JOV");
    if (SysVerInfo_FormatVersion(SysVerInfo_CodeVersion(), SysVerInfo_BuildDate(), SysVerInfo_BuildTime(), r.version,
                                 int(sizeof r.version)) != 0)
        Put(r.version, SysVerInfo_CodeVersion());
    r.ip_node_id = API_GetLocalIpNodeId();
    SnLocked(r);
    InterfaceValuesLocked(r);
    r.ip_method = 0;
}

}  // namespace

void SysVerInfoInit(int flag)
{
    if (!Variant().version_record) {
        TRACE_E("SysVerInfoInit: this program keeps no version record");
        return;
    }
    SysVerInfo_Run& run = sys_ver_info_run;
    uint8_t method = ReadIpMethod();
    char type[sizeof run.rec.type];
    char version[sizeof run.rec.version];
    {
        std::lock_guard<std::mutex> g(run.lock);
        SysVerInfo_Stru& r = run.rec;
        r.ip_method = method;
        run.ip_method.store(method);
        Put(r.type, SysVerInfo_DeviceType());
        if (SysVerInfo_FormatVersion(SysVerInfo_CodeVersion(), SysVerInfo_BuildDate(), SysVerInfo_BuildTime(),
                                     r.version, int(sizeof r.version)) != 0) {
            TRACE_E("version: build stamp '%s %s' unreadable", SysVerInfo_BuildDate(), SysVerInfo_BuildTime());
            Put(r.version, SysVerInfo_CodeVersion());
        }
        r.ip_node_id = API_GetLocalIpNodeId();
        run.node_id.store(r.ip_node_id);
        SnLocked(r);
        InterfaceValuesLocked(r);
        memcpy(type, r.type, sizeof type);
        memcpy(version, r.version, sizeof version);
    }
    // property calls wait on the parameter server: never under the record's lock
    if (flag == 1) SyncProperties(type, version);
}

int SetSysVerInfo(const SysVerInfo_Stru* info)
{
    if (!info) return 0;
    SysVerInfo_Run& run = sys_ver_info_run;
    uint8_t method = Variant().version_record ? ReadIpMethod() : 0;
    std::lock_guard<std::mutex> g(run.lock);
    SysVerInfo_Stru& r = run.rec;
    // without a record, changes are measured against what identity and eth0 hold now
    if (!Variant().version_record) LiveRecord(r);
    r.ip_method = method;
    run.ip_method.store(method);

    if (info->ip_node_id != r.ip_node_id) {
        API_SetLocalIpNodeId(info->ip_node_id);
        r.ip_node_id = API_GetLocalIpNodeId();
        run.node_id.store(r.ip_node_id);
    }
    if (strncmp(info->sn, r.sn, 12) != 0) {
        uint8_t sn[6];
        if (ParseSnText(info->sn, sn)) {
            API_SetLocalSn(sn);
            SnLocked(r);
        } else {
            TRACE_E("SetSysVerInfo: serial '%.12s' is not 12 hexadecimal digits", info->sn);
        }
    }

    // the network values are judged together before any of them is written
    if (const char* fault = NetFaultLocked(r, *info)) {
        TRACE_TAG_BURST(&run.refused_trace, "E",
                        "SetSysVerInfo: network values refused, %s: ip %.15s mask %.15s gateway %.15s mac %.17s",
                        fault, info->ip, info->mask, info->gateway, info->mac);
        return -1;
    }

    // each changed value goes into the network script on its own line; one restart for all
    struct NetField {
        char* have;
        const char* want;
        size_t cmp;
        int which;  // 0 mac, 1 ip, 2 mask, 3 gateway
    };
    const NetField fields[] = {
        {.have = r.ip, .want = info->ip, .cmp = 15, .which = 1},
        {.have = r.mac, .want = info->mac, .cmp = 17, .which = 0},
        {.have = r.gateway, .want = info->gateway, .cmp = 15, .which = 3},
        {.have = r.mask, .want = info->mask, .cmp = 15, .which = 2},
    };
    bool changed = false;
    for (const NetField& f : fields) {
        if (strncmp(f.have, f.want, f.cmp) == 0) continue;
        char value[20];
        snprintf(value, sizeof value, "%.*s", int(f.cmp), f.want);
        const char* args[4] = {nullptr, nullptr, nullptr, nullptr};
        args[f.which] = value;
        if (SetNetWork(args[0], args[1], args[2], args[3]) == 1) {
            changed = true;
        } else {
            TRACE_E("SetSysVerInfo: '%s' not written", value);
        }
    }
    if (changed) {
        ResetNetWork();
        InterfaceValuesLocked(r);
    }
    return 0;
}

SysVerInfo_Stru* GetSysVerInfo(SysVerInfo_Stru* dest)
{
    if (!dest) return dest;
    if (!Variant().version_record) {
        LiveRecord(*dest);
        return dest;
    }
    std::lock_guard<std::mutex> g(sys_ver_info_run.lock);
    *dest = sys_ver_info_run.rec;
    return dest;
}

uint16_t GetSysVerInfo_IP_NODE_ID(void)
{
    return Variant().version_record ? sys_ver_info_run.node_id.load() : API_GetLocalIpNodeId();
}

uint8_t GetSysVerInfo_IP_Method(void) { return Variant().version_record ? sys_ver_info_run.ip_method.load() : 0; }

void SysVerInfo_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(sys_ver_info_run.lock);
    TraceBurst_Reset(&sys_ver_info_run.refused_trace);
    TraceBurst_Reset(&sys_ver_info_run.method_trace);
    sys_ver_info_run.rec = SysVerInfo_Stru{};
    sys_ver_info_run.node_id.store(0);
    sys_ver_info_run.ip_method.store(0);
}
