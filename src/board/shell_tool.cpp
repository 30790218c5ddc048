#include "board/shell_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/trace.h"
#include "board/unit_path.h"
#include "os/os_q.h"

extern char** environ;

namespace {

constexpr const char* kLogPath = "/tmp/shell-tool.log";

// how long a killed tool is waited for before it is left to a later run to reap
constexpr int kKillWaitMs = 1000;

struct ShellToolRun {
    std::mutex log_lock;
    std::mutex orphan_lock;
    std::vector<pid_t> orphans;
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

int MsUntil(int64_t deadline)
{
    const int64_t left = deadline - os_monotonic_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
}

// killed tools that the kernel had not let go of yet (a process in an uninterruptible wait
// dies only when its driver returns): reaped at later runs
void ReapOrphans()
{
    std::lock_guard<std::mutex> g(shell_tool_run.orphan_lock);
    auto& v = shell_tool_run.orphans;
    for (size_t i = 0; i < v.size();) {
        int status = 0;
        if (waitpid(v[i], &status, WNOHANG) == 0) {
            i++;
            continue;
        }
        v[i] = v.back();
        v.pop_back();
    }
}

// a descriptor that becomes readable when the process ends; -1 on kernels without one
int OpenPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// true when the tool ended before the deadline (its status in *status); without a process
// descriptor it is looked at with growing pauses
bool WaitExit(pid_t pid, int pidfd, int64_t deadline, int* status)
{
    int pause_ms = 1;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        const int left = MsUntil(deadline);
        if (left == 0) return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, left);
        } else {
            const int ms = pause_ms < left ? pause_ms : left;
            usleep(useconds_t(ms) * 1000);
            pause_ms = pause_ms < 50 ? pause_ms * 2 : 50;
        }
    }
}

// Where the tool's standard output goes: a file in memory (on kernels without one, an unlinked
// file in the unit's /tmp), read once the tool has ended. The tool never waits for a reader,
// and the runner sleeps once, until the end, rather than once for each write.
int OutputFile()
{
#ifdef MFD_CLOEXEC
    const int fd = memfd_create("shell-tool", MFD_CLOEXEC);
    if (fd >= 0) return fd;
#endif
    std::string path = UnitPath("/tmp/shell-tool.XXXXXX");
    const int file = mkostemp(path.data(), O_CLOEXEC);
    if (file >= 0) unlink(path.c_str());
    return file;
}

void ReadOutput(int fd, std::string* output)
{
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0 || (n < 0 && errno == EINTR)) {
        if (n < 0) continue;
        output->append(buf, size_t(n));
        at += n;
    }
}

int Spawn(const std::string& program, const std::vector<std::string>& argv, std::string* output, int timeout_ms)
{
    if (timeout_ms <= 0) {
        TRACE_E("%s: no deadline given, not started", argv[0].c_str());
        return -1;
    }
    ReapOrphans();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    const int out_fd = output ? OutputFile() : -1;
    if (output && out_fd < 0) {
        TRACE_E("output file for %s: %s", argv[0].c_str(), strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (output) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // the unit blocks SIGALRM in every thread; the tool must not inherit that
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // a group of its own: at the deadline the tool goes with whatever it started
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    const int64_t deadline = os_monotonic_ms() + timeout_ms;
    pid_t pid = -1;
    int rc = program.find('/') == std::string::npos
                 ? posix_spawnp(&pid, program.c_str(), &fa, &attr, args.data(), environ)
                 : posix_spawn(&pid, program.c_str(), &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        TRACE_E("start %s: %s", argv[0].c_str(), strerror(rc));
        if (output) close(out_fd);
        return -1;
    }
    const int pidfd = OpenPidFd(pid);
    int status = 0;
    const bool ended = WaitExit(pid, pidfd, deadline, &status);
    if (!ended) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        TRACE_E("%s: still running after %d ms, killed", Joined(argv).c_str(), timeout_ms);
        if (!WaitExit(pid, pidfd, os_monotonic_ms() + kKillWaitMs, &status)) {
            std::lock_guard<std::mutex> g(shell_tool_run.orphan_lock);
            shell_tool_run.orphans.push_back(pid);
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (output) {
        output->clear();
        ReadOutput(out_fd, output);
        close(out_fd);
    }
    if (!ended) return SHELL_TOOL_TIMED_OUT;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

}  // namespace

const char* ShellTool_LogPath() { return kLogPath; }

int ShellTool_Run(const std::vector<std::string>& argv, int timeout_ms, std::string* output)
{
    if (argv.empty() || argv[0].empty()) return -1;
    std::string program = Resolve(argv[0]);
    if (UnitRootIsHost()) {
        Record("run " + Joined(argv), nullptr);
        if (program.empty() || (argv[0][0] == '/' && !IsStandIn(program))) {
            // a unit script or a program outside the stand-ins: never run on this machine
            return ShellTool_RunScript(argv[0], timeout_ms, std::vector<std::string>(argv.begin() + 1, argv.end()));
        }
    }
    return Spawn(program, argv, output, timeout_ms);
}

int ShellTool_RunScript(const std::string& unit_path, int timeout_ms, const std::vector<std::string>& args)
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
    return Spawn("/bin/sh", argv, nullptr, timeout_ms);
}
