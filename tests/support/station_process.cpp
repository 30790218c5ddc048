/*
 * Runs the program as a child process and follows it through two things: its output file and
 * waitpid. Launch forks and execs, and Start adds polling for the started line. A child can be
 * reaped only once, so Start, WaitExit and Stop set pid_ to -1 after reaping it, which makes a
 * later Stop do nothing.
 */
#include "support/station_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/wait_until.h"

std::string Test_ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool StationProcess::Launch(std::string* why)
{
    const std::string bin = std::string(STATION_BINARY_DIR) + "/bin/" + program_;
    if (access(bin.c_str(), X_OK) != 0) {
        if (why) *why = bin + " is not built";
        return false;
    }
    // The strings are made before the fork: other threads may hold the allocator's lock at that
    // moment, and the child should do no more than open, dup2 and exec.
    const std::string out = root_.Path("/tmp/" + program_ + ".out");
    const std::string env_root = "STATION_ROOT=" + root_.root();
    const std::string env_home = "HOME=" + root_.root() + "/";
    const std::string ns = lan_.Name(host_);
    pid_ = fork();
    if (pid_ < 0) {
        if (why) *why = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // the unit root's own sound configuration, not the test's
        execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", "-u", "ALSA_CONFIG_PATH", env_root.c_str(),
               env_home.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        // Reached only when ip could not be run; Start then reports status 32512, which is 127 <<
        // 8. _exit leaves out the exit handlers and stdio buffers copied from the test.
        _exit(127);
    }
    return true;
}

bool StationProcess::Start(std::string* why)
{
    if (!Launch(why)) return false;
    const std::string started = program_ + ": started";
    // The start is the modules' set-up, slow under a sanitizer on a loaded machine, and fixed
    // pauses (station's 5 s of time sync): it ends with the started line or with the process.
    // The bound only keeps a start that hangs from holding the test.
    int st = 0;
    bool ended = false;
    const bool done = WaitUntil(
        [&] {
            // The output is looked at before waitpid, so a program that has printed its line and
            // ended already still counts as started, and its status is left for WaitExit.
            if (Traces().find(started) != std::string::npos) return true;
            ended = waitpid(pid_, &st, WNOHANG) == pid_;
            return ended;
        },
        120000);
    if (done && !ended) return true;
    // After a timeout pid_ stays set, so that Stop can still end the hanging process.
    if (ended) pid_ = -1;
    if (why) {
        *why = ended ? "ended (status " + std::to_string(st) + ") before its started line:\n" : "no started line:\n";
        *why += Traces();
    }
    return false;
}

bool StationProcess::WaitExit(int* status, int timeout_ms)
{
    if (pid_ <= 0) return false;
    int st = 0;
    // A timeout leaves the child and pid_ as they were, so WaitExit or Stop can follow.
    if (!WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout_ms)) return false;
    pid_ = -1;
    if (status) *status = st;
    return true;
}

void StationProcess::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    // Waits without a bound, for as long as the program takes to end after SIGTERM.
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

bool StationProcess::Alive() const
{
    int st = 0;
    return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
}

std::string StationProcess::Traces() const { return Test_ReadText(root_.Path("/tmp/" + program_ + ".out")); }
