// The one runner of the board's shell tools. Tools run from argument lists, so no outside
// text ever reaches a shell. Under a unit root on a PC every program resolves inside the
// root ("reboot" -> <root>/bin/reboot), and a unit script is recorded, never run.
#pragma once

#include <string>
#include <vector>

// exit status of the tool (0 success), -1 when it could not be started;
// output, when given, receives what the tool wrote to its standard output
int ShellTool_Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// runs a unit script such as "/mnt/nand1-1/route.sh" with the board's shell; under a unit
// root the run and the script's text are recorded in the runner's log and 0 is returned
int ShellTool_RunScript(const std::string& unit_path, const std::vector<std::string>& args = {});

// the unit path of the runner's log under a unit root
const char* ShellTool_LogPath();
