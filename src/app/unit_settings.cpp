#include "app/unit_settings.h"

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
};

struct SettingsRun {
    std::mutex lock;
    bool loaded = false;
    std::map<std::string, std::string> values;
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

long Settings_GetInt(const char* key, long fallback)
{
    std::string v = Settings_Get(key);
    if (v.empty()) return fallback;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    return (end && *end == 0) ? n : fallback;
}
