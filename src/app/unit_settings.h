// The unit's own settings: values the unit needs that no table holds (server addresses,
// built-in passwords and keys moved out of the code). One file of "key = value" lines,
// read once at start; a missing file or key means the default of the table in the .cpp.
#pragma once

#include <string>

// how long each board tool may run (ms), by use
constexpr const char* SETTING_TOOL_MS_IFCONFIG = "tool_ms_ifconfig";
constexpr const char* SETTING_TOOL_MS_PING = "tool_ms_ping";
constexpr const char* SETTING_TOOL_MS_TFTP = "tool_ms_tftp";
constexpr const char* SETTING_TOOL_MS_UNPACK = "tool_ms_unpack";
constexpr const char* SETTING_TOOL_MS_NAND_UPDATE = "tool_ms_nand_update";
constexpr const char* SETTING_TOOL_MS_MKFS = "tool_ms_mkfs";
constexpr const char* SETTING_TOOL_MS_DEFAULT = "tool_ms_default";

// the unit path of the settings file
const char* Settings_FilePath();
// the value of a known key, or its default; an unknown key is traced and gives ""
std::string Settings_Get(const char* key);
// the value as a decimal number, fallback when it is not one
long Settings_GetInt(const char* key, long fallback);
// a time in ms: the value when it is a positive decimal number, else (traced) its default
int Settings_GetMs(const char* key);
// reads the file again (start-up does it once; tests after writing a file)
void Settings_Reload();
