/*
 * Runs the RTSP program as a child process and follows what it prints. Start spawns it with its
 * standard output on a pipe; a reader thread cuts that into lines under mu_ and wakes Start and
 * WaitLine through cv_. The thread ends when the pipe does, so Stop first ends the child and then
 * joins. pid_ is above 0 while there is a child to reap and is not guarded by mu_, so Start and
 * Stop must not run at the same time.
 */
#include "ip_camera/rtsp_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ip_camera {

const char* RtspProgram()
{
    return IP_CAMERA_RTSP_BIN;
}

RtspStream::~RtspStream()
{
    Stop();
}

int RtspStream::Start(const RtspConfig& cfg)
{
    if (pid_ > 0 || cfg.mounts.empty()) return -1;
    std::vector<std::string> args = {RtspProgram(), "--port", std::to_string(cfg.port), "--fps",
                                     std::to_string(cfg.fps), "--gop", std::to_string(cfg.gop), "--sps",
                                     cfg.in_band_sps ? "inband" : "sdp", "--aud", cfg.aud ? "on" : "off"};
    for (const RtspMount& m : cfg.mounts)
        args.push_back("--mount"), args.push_back(m.path + "=" + std::to_string(m.width) + "x" + std::to_string(m.height));
    std::vector<std::string> env;
    // Drops an inherited value, so that the child never sees two; 20 is the length of the name
    // with its '='.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "IPCAM_RTSP_PASSWORD=", 20) != 0) env.push_back(*e);
    if (!cfg.user.empty()) {
        args.push_back("--user"), args.push_back(cfg.user);
        args.push_back("--password-env"), args.push_back("IPCAM_RTSP_PASSWORD");
        env.push_back("IPCAM_RTSP_PASSWORD=" + cfg.password);
    }
    // These point into the strings of args and env, so both lists must be complete by now.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec shuts both ends in the child; the copy dup2 makes as descriptor 1 stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // With this end open here, the reader would never see the end of the pipe.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    pid_ = pid;
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
        ready_ = ended_ = false;
    }
    reader_ = std::thread([this, fd = out[0]] { ReadLoop(fd); });
    std::unique_lock<std::mutex> g(mu_);
    // GStreamer loads its plugins at the first start: give it time on a loaded machine
    cv_.wait_for(g, std::chrono::seconds(60), [&] { return ready_ || ended_; });
    const bool ok = ready_;
    // Stop joins the reader, which needs mu_ to finish, so holding it here would deadlock.
    g.unlock();
    if (!ok) {
        Stop();
        return -1;
    }
    return 0;
}

void RtspStream::ReadLoop(int fd)
{
    std::string part;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        part.append(buf, size_t(n));
        size_t nl;
        // A read can stop in mid-line: "rea" waits in part until "dy 554\n" completes it.
        while ((nl = part.find('\n')) != std::string::npos) {
            std::string line = part.substr(0, nl);
            part.erase(0, nl + 1);
            std::lock_guard<std::mutex> g(mu_);
            if (line.rfind("ready ", 0) == 0) ready_ = true;
            else lines_.push_back(line);
            cv_.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> g(mu_);
    // Wakes Start at once if the program dies before it is ready.
    ended_ = true;
    cv_.notify_all();
}

void RtspStream::Stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // a stuck program gets 5 s to end by itself
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    if (reader_.joinable()) reader_.join();
}

std::vector<std::string> RtspStream::Lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool RtspStream::WaitLine(const std::string& prefix, int ms) const
{
    std::unique_lock<std::mutex> g(mu_);
    // Lines kept since Start count too, so one that came earlier returns true at once.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    });
}

}  // namespace ip_camera
