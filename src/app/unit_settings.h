// The unit's own settings: values the unit needs that no table holds (server addresses,
// built-in passwords and keys moved out of the code). One file of "key = value" lines,
// read once at start; a missing file or key means the default of the table in the .cpp.
#pragma once

#include <string>

// the unit path of the settings file
const char* Settings_FilePath();
// the value of a known key, or its default; an unknown key is traced and gives ""
std::string Settings_Get(const char* key);
// the value as a decimal number, fallback when it is not one
long Settings_GetInt(const char* key, long fallback);
// reads the file again (start-up does it once; tests after writing a file)
void Settings_Reload();
