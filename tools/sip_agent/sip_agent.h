// A stand-in for the SIP user agent: connects to the unit's "/tmp/server_socket" (under a unit
// root: <root>/tmp/server_socket), and connects again whenever the unit goes away. It records
// every command package the unit sends (type, value, data and the bytes as they came), in order,
// in memory and as text lines in a log (the register password masked); answers heartbeats (48)
// with 49 at once, late or never, and register commands (34) with event 16/1 (registered) or
// 16/2 and a code (refused), or not at all; and sends any notification on demand, whole, in
// pieces over several writes, or several packages in one write.
//
// It has its own reading and writing of the packages (it shares no code with the unit's
// module), so a test compares what both sides make of the same bytes:
//   magic 0x55AA (bytes AA 55), type, len (at most 240), value u32 little-endian, len bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sip_agent {

// One command package from the unit.
struct Command {
    double t_ms = 0;             // monotonic ms since the agent was made
    uint8_t type = 0;
    uint32_t value = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> bytes;  // the whole package as it came
    std::string Text() const { return std::string(data.begin(), data.end()); }
};

enum class HeartbeatMode {
    Answer,  // 49 at once
    Late,    // 49 after the set delay
    Silent,  // no answer
};

enum class RegisterMode {
    Accept,  // 16 with event 1
    Refuse,  // 16 with event 2 and the code's two bytes, high byte first
    Silent,  // no answer
};

// A far end for the unit's calls: on each call command (1 or 2) it rings (16/9), answers (16/10,
// as many times as set) and hangs up (16/14) after the set delays from the invite. It reports
// only the ends it makes itself: a terminate (4) from the unit drops what the call still had
// to come, so the unit never hears of the end of a call it ended (a redial or re-invite would
// otherwise be cancelled by its own terminate).
struct FarEnd {
    bool on = false;
    int ring_ms = 0;          // -1: never rings
    int answer_ms = -1;       // -1: never answers
    int answers = 1;          // "answered" notifications (the unit's video comes on the second)
    int answer_gap_ms = 200;  // between them
    int hangup_ms = -1;       // -1: never hangs up
};

struct SipAgentConfig {
    std::string socket_path;  // host path of the unit's socket
    std::string log_path;     // "" for no log
    int reconnect_ms = 100;   // pause between connect attempts
    std::string config_path;  // host path of the agent's config.zpt, written on each register; "" for none
};

class SipAgent {
public:
    explicit SipAgent(SipAgentConfig cfg);
    ~SipAgent();
    SipAgent(const SipAgent&) = delete;
    SipAgent& operator=(const SipAgent&) = delete;

    // <root>/tmp/server_socket and <root>/tmp/sip_agent.log
    static std::string SocketPathFor(const std::string& root);
    static std::string LogPathFor(const std::string& root);
    // <root>/mnt/nand1-2/config.zpt
    static std::string ConfigPathFor(const std::string& root);
    // the config.zpt text of an account, as the agent keeps it
    static std::string ConfigText(const std::string& server, const std::string& account, const std::string& password);

    // -- config.zpt: any content, or none (false when no config path is set or the write failed)
    bool WriteConfig(const std::string& content);
    bool RemoveConfig();

    // starts connecting (and reconnecting) on a thread of its own; 0, or -1 when running already
    int Start();
    // closes the connection and stops
    void Stop();
    // away: closes the connection and does not connect again until back
    void SetAway(bool away);

    bool Connected() const;
    // connections made so far
    int Connections() const;
    // waits until at least n connections were made and one is up
    bool WaitConnections(int n, int ms) const;

    // -- how the agent answers
    void SetHeartbeat(HeartbeatMode mode, int late_ms = 0);
    void SetRegister(RegisterMode mode, int code = 0);
    // how a far end meets the unit's calls (off: calls get no answer at all)
    void SetFarEnd(const FarEnd& far);
    // call commands seen so far
    int FarEndCalls() const;
    // the next writes go out in this many pieces with gap_ms between them (1: whole)
    void SetSplit(int pieces, int gap_ms);
    // copy log lines to standard output too
    void SetEcho(bool on);

    // -- notifications on demand; false when no connection is up or the write failed
    // 16 with the event byte and the extra bytes after it
    bool SendEvent(uint8_t event, const std::vector<uint8_t>& extra = {});
    // 17 with one key
    bool SendDtmf(char key);
    // 33 with three zero-terminated texts
    bool SendAccount(const std::string& proxy, const std::string& identity, const std::string& password);
    // 49
    bool SendHeartAck();
    // any package
    bool SendPackage(uint8_t type, uint32_t value, const std::vector<uint8_t>& data);
    // several packages (or any bytes) in one write
    bool SendMerged(const std::vector<std::vector<uint8_t>>& pieces);
    // bytes as they stand
    bool SendRaw(const std::vector<uint8_t>& bytes);

    // -- what arrived
    std::vector<Command> Commands() const;
    // waits until at least n commands have arrived
    bool WaitCommands(size_t n, int ms) const;
    void ClearCommands();
    // bytes received that were no package
    uint64_t SkippedBytes() const;

    // the package's bytes, the agent's own way; empty when data is over 240 bytes
    static std::vector<uint8_t> Package(uint8_t type, uint32_t value, const std::vector<uint8_t>& data);
    // one log line for a command (the register password masked)
    static std::string Describe(const Command& c);

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
        std::string what;
        bool far_end = false;  // an event of the far end's current call
    };
    // mu_ held
    void PlaceFarEndLocked();
    void DropFarEndLocked();

    void Loop();
    bool Connect();
    void CloseConnection();
    void ReadFrom(int fd);
    void Frame();
    void OnCommand(Command c);
    void Answer(std::vector<uint8_t> bytes, int delay_ms, const std::string& what);
    void RunDue();
    bool Write(const std::vector<uint8_t>& bytes, const std::string& what);
    void LogLine(const std::string& text);
    double NowMs() const;

    const SipAgentConfig cfg_;
    const std::chrono::steady_clock::time_point t0_;

    mutable std::mutex mu_;  // everything below but the write side
    mutable std::condition_variable cv_;
    std::vector<Command> commands_;
    std::vector<Pending> pending_;
    HeartbeatMode heartbeat_ = HeartbeatMode::Answer;
    int heartbeat_late_ms_ = 0;
    RegisterMode register_ = RegisterMode::Accept;
    int register_code_ = 0;
    FarEnd far_{};
    int far_calls_ = 0;
    int pieces_ = 1;
    int gap_ms_ = 0;
    int connections_ = 0;
    bool away_ = false;
    uint64_t skipped_ = 0;

    std::mutex write_mu_;  // one write sequence at a time; guards fd_ changes
    std::atomic<int> fd_{-1};
    std::vector<uint8_t> inbuf_;  // the reader thread's own

    std::mutex log_mu_;
    FILE* log_ = nullptr;
    std::atomic<bool> echo_{false};

    int wake_[2] = {-1, -1};
    std::atomic<bool> run_{false};
    std::thread thread_;
};

}  // namespace sip_agent
