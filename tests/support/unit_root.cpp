/*
 * Builds a throwaway directory tree for a test and points the process at it. The constructor runs
 * the make script through Test_RunProgram, sets the environment and only then reloads paths and
 * settings; the destructor deletes the tree, clears STATION_ROOT and reloads again. The file
 * helpers turn a unit path into a host path under that root, and the two log readers are built on
 * ReadFile.
 */
#include "support/unit_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/unit_settings.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"

extern char** environ;

int Test_RunProgram(const std::vector<std::string>& argv, std::string* output)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    // close-on-exec: a program spawned meanwhile from another thread must not hold our pipe open
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end must go before the read loop: while it stays open, read
    // would not report end of file and the loop would hang after the program exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    // No child exists to wait for here, and output is left untouched. The pipe is drained before
    // waitpid, so a program that prints more than the pipe holds cannot block forever.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

UnitRoot_Fixture::UnitRoot_Fixture()
{
    char tmpl[] = "/tmp/unit-root-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    std::string script = std::string(STATION_SOURCE_DIR) + "/tools/unit_root/make_unit_root.sh";
    std::string out;
    // the still pictures come from this build's test card maker
    setenv("STATION_TEST_CARD", STATION_BINARY_DIR "/bin/test_card", 1);
    // and the resource files (fonts) from this build's resource folder
    if (Test_RunProgram({script, "--res", STATION_BINARY_DIR "/res", root_}, &out) != 0) throw std::runtime_error("make_unit_root.sh failed");
    setenv("STATION_ROOT", root_.c_str(), 1);
    setenv("HOME", (root_ + "/").c_str(), 1);
    UnitPath_Reload();
    Settings_Reload();
}

bool Test_ProcessEnded(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // the state follows the name, which is in parentheses and may hold any character
    const size_t close = text.rfind(')');
    // In "42 (a) b) Z 1" the last bracket closes the name, and the state letter stands two
    // characters after it. A line too short to hold a state counts as not ended.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

UnitRoot_Fixture::~UnitRoot_Fixture()
{
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
    unsetenv("STATION_ROOT");
    UnitPath_Reload();
    Settings_Reload();
}

void UnitRoot_Fixture::WriteFile(const std::string& unit_path, const std::string& text) const
{
    std::filesystem::create_directories(std::filesystem::path(Path(unit_path)).parent_path());
    std::ofstream out(Path(unit_path), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string UnitRoot_Fixture::ReadFile(const std::string& unit_path) const
{
    // A file that cannot be opened reads as an empty string, so ToolCalls gives an empty list when
    // no tool has run.
    std::ifstream in(Path(unit_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool UnitRoot_Fixture::Exists(const std::string& unit_path) const
{
    return std::filesystem::exists(Path(unit_path));
}

std::vector<std::string> UnitRoot_Fixture::ToolCalls() const
{
    std::vector<std::string> calls;
    std::istringstream in(ReadFile("/tmp/tool-calls.log"));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) calls.push_back(line);
    return calls;
}

std::string UnitRoot_Fixture::ShellLog() const { return ReadFile(ShellTool_LogPath()); }
