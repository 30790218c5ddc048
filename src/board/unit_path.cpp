/*
 * Maps the unit's absolute paths and its "eth0" to this machine's, from two environment variables.
 * They are read on first use and cached behind a lock, so a later setenv shows only after
 * UnitPath_Reload.
 */
#include "board/unit_path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct UnitPathRun {
    std::mutex lock;
    bool loaded = false;
    std::string root = "/";
    std::string iface = "eth0";
};
UnitPathRun unit_path_run;

// The caller holds the lock. An empty variable counts as unset, and trailing slashes are dropped
// so that joining a path gives no double slash: "/srv/unit//" becomes "/srv/unit", while "/"
// stays.
void LoadLocked()
{
    const char* r = getenv("STATION_ROOT");
    std::string root = (r && *r) ? r : "/";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    unit_path_run.root = root;
    const char* i = getenv("STATION_IFACE");
    unit_path_run.iface = (i && *i) ? i : "eth0";
    unit_path_run.loaded = true;
}

UnitPathRun& Run()
{
    std::lock_guard<std::mutex> g(unit_path_run.lock);
    if (!unit_path_run.loaded) LoadLocked();
    return unit_path_run;
}

}  // namespace

void UnitPath_Reload()
{
    std::lock_guard<std::mutex> g(unit_path_run.lock);
    LoadLocked();
}

const std::string& UnitRoot() { return Run().root; }

bool UnitRootIsHost() { return Run().root != "/"; }

std::string UnitPath(const std::string& unit_path)
{
    const std::string& root = Run().root;
    // With root "/srv/unit", "/tmp/a" becomes "/srv/unit/tmp/a".
    if (unit_path.empty() || unit_path[0] != '/' || root == "/") return unit_path;
    return root + unit_path;
}

const char* UnitIface() { return Run().iface.c_str(); }

const char* UnitIfaceName(const char* unit_name)
{
    if (unit_name && strcmp(unit_name, "eth0") == 0) return UnitIface();
    return unit_name;
}
