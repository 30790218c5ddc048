#include "board/shell_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/trace.h"
#include "board/unit_path.h"

extern char** environ;

namespace {

constexpr const char* kLogPath = "/tmp/shell-tool.log";

struct ShellToolRun {
    std::mutex log_lock;
};
ShellToolRun shell_tool_run;

std::string Joined(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

void Record(const std::string& what, const std::string* text)
{
    std::lock_guard<std::mutex> g(shell_tool_run.log_lock);
    std::ofstream log(UnitPath(kLogPath), std::ios::app);
    log << what << "\n";
    if (text) {
        std::istringstream in(*text);
        std::string line;
        while (std::getline(in, line)) log << "  | " << line << "\n";
    }
}

bool IsStandIn(const std::string& host_path)
{
    const std::string& root = UnitRoot();
    return host_path.rfind(root + "/bin/", 0) == 0 || host_path.rfind(root + "/sbin/", 0) == 0;
}

// the program to start for argv[0], or "" when it must not run on this machine
std::string Resolve(const std::string& name)
{
    if (!UnitRootIsHost()) return name;  // on the board: as the shell would find it
    if (name.find('/') == std::string::npos) return UnitRoot() + "/bin/" + name;
    if (name[0] == '/') return UnitPath(name);
    return "";
}

int Spawn(const std::string& program, const std::vector<std::string>& argv, std::string* output)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    if (output && pipe2(pipefd, O_CLOEXEC) != 0) {
        TRACE_E("pipe for %s: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output) posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // the unit blocks SIGALRM in every thread; the tool must not inherit that
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (output) close(pipefd[1]);
    if (rc != 0) {
        TRACE_E("start %s: %s", argv[0].c_str(), strerror(rc));
        if (output) close(pipefd[0]);
        return -1;
    }
    if (output) {
        output->clear();
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) output->append(buf, size_t(n));
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

const char* ShellTool_LogPath() { return kLogPath; }

int ShellTool_Run(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty() || argv[0].empty()) return -1;
    std::string program = Resolve(argv[0]);
    if (UnitRootIsHost()) {
        Record("run " + Joined(argv), nullptr);
        if (program.empty() || (argv[0][0] == '/' && !IsStandIn(program))) {
            // a unit script or a program outside the stand-ins: never run on this machine
            return ShellTool_RunScript(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
        }
    }
    return Spawn(program, argv, output);
}

int ShellTool_RunScript(const std::string& unit_path, const std::vector<std::string>& args)
{
    if (unit_path.empty()) return -1;
    if (UnitRootIsHost()) {
        std::ifstream in(UnitPath(unit_path), std::ios::binary);
        if (!in) {
            Record("script " + unit_path + " (missing)", nullptr);
            return -1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> all{unit_path};
        all.insert(all.end(), args.begin(), args.end());
        std::string body = text.str();
        Record("script " + Joined(all), &body);
        return 0;
    }
    std::vector<std::string> argv{"/bin/sh", unit_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn("/bin/sh", argv, nullptr);
}
