// The stand-in camera's RTSP stream, served by the ip_camera_rtsp program, which this starts
// in the calling thread's network namespace (a spawned process inherits it) and stops again.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ip_camera {

struct RtspMount {
    std::string path;  // "/Streaming/Channels/101"
    int width = 0, height = 0;
};

struct RtspConfig {
    int port = 554;
    std::vector<RtspMount> mounts;
    int fps = 25;
    int gop = 25;             // frames from one intra frame to the next
    bool in_band_sps = true;  // false: parameter sets only in the SDP
    bool aud = true;          // access-unit delimiters
    std::string user;         // "" no login asked
    std::string password;     // handed to the program through its environment, never argv
};

class RtspStream {
public:
    RtspStream() = default;
    ~RtspStream();
    RtspStream(const RtspStream&) = delete;
    RtspStream& operator=(const RtspStream&) = delete;

    // starts the program and waits until it listens; 0 or -1
    int Start(const RtspConfig& cfg);
    void Stop();
    bool running() const { return pid_ > 0; }

    // the program's lines after "ready" ("client ADDR", "media PATH")
    std::vector<std::string> Lines() const;
    // waits until a line beginning with prefix came; false after ms
    bool WaitLine(const std::string& prefix, int ms) const;

private:
    void ReadLoop(int fd);

    pid_t pid_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ready_ = false, ended_ = false;
};

// the program's path (this build's)
const char* RtspProgram();

}  // namespace ip_camera
