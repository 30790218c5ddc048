// The video side of a peer station: a receiver that joins a unit's video group and puts the
// "SWITCH" fragments back together with code of its own (it shares nothing with the unit's
// reassembly store), and a sender that cuts an .h264 file's access units into fragments and
// sends them at a set rate, as another unit's camera would.
//
// Start() opens the socket in the network namespace of the calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PeerVideoDatagram {
    size_t len = 0;          // bytes as received
    bool head_ok = false;    // "SWITCH" and a video head
    uint16_t frame_no = 0;
    uint16_t piece = 0;      // CurrPackage
    uint16_t pieces = 0;     // TotalPackage
    int64_t at_ms = 0;       // monotonic ms of receipt
};

struct PeerVideoFrame {
    uint16_t frame_no = 0;
    uint32_t timestamp = 0;       // the sender's ms
    int64_t first_ms = 0;         // arrival of its first and last datagram
    int64_t last_ms = 0;
    std::vector<uint8_t> bytes;   // the access unit
};

class PeerVideoReceiver {
public:
    PeerVideoReceiver() = default;
    ~PeerVideoReceiver();
    PeerVideoReceiver(const PeerVideoReceiver&) = delete;
    PeerVideoReceiver& operator=(const PeerVideoReceiver&) = delete;

    // binds port, joins group on ifname (an empty group: unicast only); 0 or -1
    int Start(const std::string& group, unsigned short port, const std::string& ifname = "eth0");
    void Stop();

    std::vector<PeerVideoDatagram> Datagrams() const;
    std::vector<PeerVideoFrame> Frames() const;
    size_t FrameCount() const;
    // waits up to ms until at least n frames are whole; true when they are
    bool WaitFrames(size_t n, int ms) const;
    // the whole frames so far, one after the other (an Annex-B .h264 file); 0 or -1
    int WriteFile(const std::string& path) const;
    void Clear();

private:
    struct Partial {
        uint32_t timestamp = 0;
        uint32_t frame_len = 0;
        uint16_t pieces = 0;
        int64_t first_ms = 0;
        std::map<uint16_t, std::vector<uint8_t>> got;
    };
    void Loop();
    void OnDatagram(const uint8_t* b, size_t n, int64_t at);

    int fd_ = -1;
    std::atomic<bool> run_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    mutable std::condition_variable cv_;
    std::vector<PeerVideoDatagram> datagrams_;
    std::vector<PeerVideoFrame> frames_;
    std::map<uint16_t, Partial> partial_;
};

// the access units of an Annex-B stream: each ends with its picture's slice, the parameter
// sets before a slice belong to it
std::vector<std::vector<uint8_t>> PeerVideo_SplitAccessUnits(const std::vector<uint8_t>& stream);
// reads a file whole; false when it cannot be read
bool PeerVideo_ReadFile(const std::string& path, std::vector<uint8_t>* out);

class PeerVideoSender {
public:
    PeerVideoSender() = default;
    ~PeerVideoSender();
    PeerVideoSender(const PeerVideoSender&) = delete;
    PeerVideoSender& operator=(const PeerVideoSender&) = delete;

    // a socket that sends out of ifname; 0 or -1
    int Open(const std::string& ifname = "eth0");
    void Close();
    // one access unit as fragments (frame numbers from 1, time stamps in ms since Open); 0 or -1
    int SendUnit(uint32_t ip, unsigned short port, const std::vector<uint8_t>& unit);
    // every unit, fps a second (sleeps between units); the units sent
    int SendUnits(uint32_t ip, unsigned short port, const std::vector<std::vector<uint8_t>>& units, int fps);

private:
    int fd_ = -1;
    uint16_t frame_no_ = 1;
    int64_t base_ms_ = 0;
};
