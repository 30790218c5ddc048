// The media proxy of a SIP service, TCP port 8850: takes a unit's register (84 bytes), answers
// it as scripted (result, audio and video ports, late or never), records every byte that comes
// after it, and sends any control message on demand, whole, split over writes or merged into
// one. An RTP sink on a UDP port keeps the packets that arrive (the video port's stream).
// It is its own implementation of the wire (it shares no code with the unit's module).
//
// Wire, numbers little-endian u16: register 0x1002, 0, account[32], password[16], target[32];
// answer 0x1003, 82 unused bytes, audio port, video port, result (0 registered). Control
// messages: command, 0, type, then data.
//
// Start() listens in the network namespace of the calling thread. One connection at a time:
// a new one replaces the one before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media_proxy {

using Bytes = std::vector<uint8_t>;

struct RegisterAnswer {
    uint16_t result = 0;
    uint16_t audio_port = 30000;
    uint16_t video_port = 30002;
    int delay_ms = 0;
    bool never = false;  // no answer; the connection stays open
};

struct Register {
    Bytes bytes;  // the 84 bytes
    uint16_t cmd = 0;
    std::string account, password, target;
};

class MediaProxy {
public:
    explicit MediaProxy(unsigned short port = 8850);
    ~MediaProxy();
    MediaProxy(const MediaProxy&) = delete;
    MediaProxy& operator=(const MediaProxy&) = delete;

    int Start();
    void Stop();

    void SetAnswer(const RegisterAnswer& a);

    // -- what arrived
    int Connections() const;
    bool Connected() const;  // a connection is open now
    std::vector<Register> Registers() const;
    // bytes after the register on the current (or last) connection
    Bytes Control() const;
    void ClearControl();
    bool WaitRegisters(size_t n, int ms) const;
    bool WaitControl(size_t n, int ms) const;
    // waits until the current connection was closed by the unit
    bool WaitClosed(int ms) const;

    // -- to the unit (false when no connection)
    bool Send(const Bytes& b);
    // b written in pieces cut at the offsets, gap_ms between the writes
    bool SendSplit(const Bytes& b, const std::vector<size_t>& cuts, int gap_ms);
    // closes the connection from this side
    void Close();

    // -- the RTP sink: every datagram on the port, in order
    int StartRtpSink(unsigned short port);
    std::vector<Bytes> RtpPackets() const;
    bool WaitRtp(size_t n, int ms) const;

    // the messages, the proxy's own way
    static Bytes Message(uint16_t cmd, uint16_t type, const Bytes& data);
    static Bytes U16s(const std::vector<int>& v);
    // the 6-byte heads with their data taken from a stream of the unit's control messages,
    // split by the short lengths the unit sends (0x1011: 10, 0x4000: 14, 0x4001: 16)
    static std::vector<Bytes> SplitUnitMessages(const Bytes& s);
    static std::string Describe(const Register& r);  // password masked

private:
    void Loop();
    void RtpLoop();
    void Answer(int fd, const RegisterAnswer& a);

    unsigned short port_;
    int listen_fd_ = -1, rtp_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> run_{false};
    std::thread thread_, rtp_thread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    RegisterAnswer answer_;
    int conn_fd_ = -1;
    bool closed_by_unit_ = false;
    int connections_ = 0;
    std::vector<Register> registers_;
    Bytes control_;
    std::vector<Bytes> rtp_;
};

}  // namespace media_proxy
