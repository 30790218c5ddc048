#include "app/task_net_manage/sys_ver_info.h"

#include <cstdio>
#include <cstring>

#include "app/trace.h"
#include "app/variant.h"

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
