// The one runner of the board's shell tools. Tools run from argument lists, so no outside
// text ever reaches a shell. Under a unit root on a PC every program resolves inside the
// root ("reboot" -> <root>/bin/reboot), and a unit script is recorded, never run.
// Every run has a deadline: a tool still running then is killed with its process group (a
// stuck driver must not hold the caller for ever), and the run fails with a trace.
#pragma once

#include <string>
#include <vector>

// the result of a run that had not ended by its deadline
constexpr int SHELL_TOOL_TIMED_OUT = -2;

// exit status of the tool (0 success), -1 when it could not be started (or a signal ended
// it), SHELL_TOOL_TIMED_OUT when it was still running after timeout_ms (it was killed);
// output, when given, receives what the tool wrote to its standard output
int ShellTool_Run(const std::vector<std::string>& argv, int timeout_ms, std::string* output = nullptr);

// runs a unit script such as "/mnt/nand1-1/route.sh" with the board's shell, as
// ShellTool_Run; under a unit root the run and the script's text are recorded in the
// runner's log and 0 is returned
int ShellTool_RunScript(const std::string& unit_path, int timeout_ms, const std::vector<std::string>& args = {});

// the unit path of the runner's log under a unit root
const char* ShellTool_LogPath();
