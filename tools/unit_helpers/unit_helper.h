// A stand-in for one of the unit's outside helpers, serving its Unix socket (under a unit root:
// <root>/tmp/sntp_server_socket or <root>/tmp/autoip_server_socket) one client at a time.
// It records every request the unit sends, re-framed (time sync: 20 bytes, address: 14 bytes),
// and answers it, stays silent, writes each answer in two pieces or holds one back to send it
// in one write with the next; and sends any message on demand.
//   time sync: request {cmd i32 = 1, server i32, zone i32, 8 zero bytes}, host order;
//              answers 17 (clock set) or 129 followed by the server's address (4 bytes)
//   address:   request {cmd (1 open, 2 close), "eth0" NUL-padded to 10 bytes, 10, u16 300};
//              answers {0x81, 0} to open (then, when set, a state update {3, state}) and
//              {0x82, 0} to close
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace unit_helpers {

enum class Kind { TimeSync, Address };

struct Request {
    double t_ms = 0;  // monotonic ms since the helper was made
    std::vector<uint8_t> bytes;
};

enum class Delivery {
    Whole,   // each answer in one write
    Split,   // each answer in two writes
    Merge,   // an answer waits and goes out with the next one in one write
};

class UnitHelper {
public:
    UnitHelper(Kind kind, std::string socket_path);
    ~UnitHelper();
    UnitHelper(const UnitHelper&) = delete;
    UnitHelper& operator=(const UnitHelper&) = delete;

    // binds (a stale file is removed) and serves; 0 or -1
    int Start();
    // closes the socket and the connection and removes the file: the unit sees its helper leave
    void Stop();

    void SetSilent(bool silent);
    void SetDelivery(Delivery d);
    // time sync: the answer code (17, or 129 with the address, network order)
    void SetTimeAnswer(int32_t code, uint32_t server = 0);
    // address: a state update sent after each open answer (-1 none)
    void SetStateAfterOpen(int state);

    // writes bytes to the connected unit; 0, or -1 without a connection
    int Send(const std::vector<uint8_t>& bytes);
    // a state update {3, state} (address helper)
    int SendState(uint8_t state);

    std::vector<Request> Requests() const;
    int Connections() const { return connections_.load(); }
    bool Connected() const;
    // true once n requests came within ms
    bool WaitRequests(size_t n, int ms) const;
    bool WaitConnections(int n, int ms) const;

    static int RequestLen(Kind k) { return k == Kind::TimeSync ? 20 : 14; }
    // the clock of the requests' t_ms
    double NowMs() const;

private:
    void Loop();
    void OnRequest(const std::vector<uint8_t>& req);
    void Answer(const std::vector<uint8_t>& bytes);

    Kind kind_;
    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> connections_{0};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int conn_fd_ = -1;
    bool silent_ = false;
    Delivery delivery_ = Delivery::Whole;
    int32_t time_code_ = 17;
    uint32_t time_server_ = 0;
    int state_after_open_ = -1;
    std::vector<uint8_t> held_;
    std::vector<Request> requests_;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

}  // namespace unit_helpers
