#include "app/unit_settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "app/trace.h"
#include "board/unit_path.h"

namespace {

struct SettingRow {
    const char* key;
    const char* default_value;
};

// Every setting the unit knows, with the value it has when the file does not name it.
const SettingRow kSettingDefaults[] = {
    // tarvisk: the LAN test server of debug key 10 and the time server of its sync request
    {.key = "tarvisk_test_server", .default_value = ""},
    {.key = "tarvisk_time_server", .default_value = ""},
    // station: the test station that the co-processor's debug command 10 links for a firmware update
    {.key = "debug_test_station", .default_value = ""},
    // the factor of the account-management checksum (TCP 8848); the account service uses the same
    {.key = "acct_manage_checksum_factor", .default_value = "0x5A17C3E9"},
    // 1: also trace every single event of a stream (each talk datagram sent and received)
    {.key = "trace_debug", .default_value = "0"},
    // SIP accounts: the server of the built-in configuration, the cloud SIP domains (where the
    // default account is removed) and servers (where it is restored), and the key of the default
    // passwords ("": the digest of the account alone)
    {.key = "sip_default_server", .default_value = "sip.default.invalid"},
    {.key = "sip_cloud_domain1", .default_value = "domain1.sip-cloud.invalid"},
    {.key = "sip_cloud_domain2", .default_value = "domain2.sip-cloud.invalid"},
    {.key = "sip_cloud_server1", .default_value = "server1.sip-cloud.invalid"},
    {.key = "sip_cloud_server2", .default_value = "server2.sip-cloud.invalid"},
    {.key = "sip_default_psw_key", .default_value = ""},
    // the video proxy's LAN address, carried while the proxy mode stays off
    {.key = "video_proxy_ip", .default_value = "0.0.0.0"},
    // monitor links: the network part of a proxy named by its gateway id alone
    {.key = "mon_proxy_net", .default_value = "192.168.1."},
    // deadlines of the board's tools in ms: a tool still running then is killed and its run fails
    // "ifconfig eth0" answers at once, unless its driver is stuck
    {.key = SETTING_TOOL_MS_IFCONFIG, .default_value = "3000"},
    // "ping -c 2": two echoes a second apart, then up to 10 s for the last answer
    {.key = SETTING_TOOL_MS_PING, .default_value = "15000"},
    // a TFTP download of the largest package (32 MiB) in 512-byte blocks at about 64 KiB/s
    {.key = SETTING_TOOL_MS_TFTP, .default_value = "600000"},
    // tar and unzip listing or unpacking the largest package on the board's processor
    {.key = SETTING_TOOL_MS_UNPACK, .default_value = "300000"},
    // the NAND update script writing the boot image
    {.key = SETTING_TOOL_MS_NAND_UPDATE, .default_value = "300000"},
    // mkfs.vfat of an SD card
    {.key = SETTING_TOOL_MS_MKFS, .default_value = "120000"},
    // every other tool (reboot, date, hwclock, mount, umount, ls, the network script)
    {.key = SETTING_TOOL_MS_DEFAULT, .default_value = "10000"},
};

struct SettingsRun {
    std::mutex lock;
    bool loaded = false;
    std::map<std::string, std::string> values;
    TraceBurst bad_ms_trace;  // a bad time is read at every run of its tool
};
SettingsRun settings_run;

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

void LoadLocked()
{
    settings_run.values.clear();
    settings_run.loaded = true;
    std::ifstream in(UnitPath(Settings_FilePath()));
    std::string line;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        settings_run.values[Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
}

const SettingRow* FindRow(const char* key)
{
    for (const auto& row : kSettingDefaults)
        if (strcmp(row.key, key) == 0) return &row;
    return nullptr;
}

}  // namespace

const char* Settings_FilePath() { return "/mnt/nand1-1/station.conf"; }

void Settings_Reload()
{
    std::lock_guard<std::mutex> g(settings_run.lock);
    LoadLocked();
}

std::string Settings_Get(const char* key)
{
    const SettingRow* row = key ? FindRow(key) : nullptr;
    if (!row) {
        TRACE_E("unknown setting %s", key ? key : "(null)");
        return "";
    }
    std::lock_guard<std::mutex> g(settings_run.lock);
    if (!settings_run.loaded) LoadLocked();
    auto it = settings_run.values.find(key);
    return it != settings_run.values.end() ? it->second : row->default_value;
}

int Settings_GetMs(const char* key)
{
    const SettingRow* row = key ? FindRow(key) : nullptr;
    const int fallback = row ? atoi(row->default_value) : 0;
    const long v = Settings_GetInt(key, fallback);
    if (v > 0 && v <= INT_MAX) return int(v);
    TRACE_TAG_BURST(&settings_run.bad_ms_trace, "E", "setting %s = %ld is no time: %d ms", key ? key : "(null)", v,
                    fallback);
    return fallback;
}

long Settings_GetInt(const char* key, long fallback)
{
    std::string v = Settings_Get(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return (end && *end == 0) ? n : fallback;
}
