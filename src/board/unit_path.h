// The unit's file system and interface on this machine: every absolute unit path
// ("/mnt/nand1-2/...", "/dev/ttyS0", "/tmp/...") is opened through UnitPath().
#pragma once

#include <string>

// the folder that stands for the unit's "/" (STATION_ROOT, "/" when unset)
const std::string& UnitRoot();
// true when running under a unit root on a PC rather than on the board
bool UnitRootIsHost();
// the unit path resolved under the root; relative paths are returned unchanged
std::string UnitPath(const std::string& unit_path);
// the interface that stands for "eth0" (STATION_IFACE, "eth0" when unset)
const char* UnitIface();
// maps the unit's interface name ("eth0") to this machine's; other names unchanged
const char* UnitIfaceName(const char* unit_name);

// re-reads STATION_ROOT and STATION_IFACE; programs read them once at start, tests after setenv
void UnitPath_Reload();
