// A peer station: another station or PC tool on the unit's LAN, speaking the UDP command
// protocol from a socket of its own. It shares no state with the unit's modules (it is its own
// implementation of the wire protocol on the same packet pack/unpack functions), so a test can
// run the unit in one network namespace and any number of peers in others, in one process.
//
// Start() opens the socket in the network namespace of the calling thread; the peer's threads
// and every later send use that socket, so sends may come from any thread afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct PeerPacket {
    uint32_t src_ip = 0;          // network order
    uint16_t src_port = 0;
    std::vector<uint8_t> bytes;   // the datagram as it arrived
    bool framed = false;          // a command packet: 0xA1 head and at least 13 bytes
    bool sum_ok = false;          // for data packets: the sum byte matched
    uint8_t type = 0;
    uint16_t cmd = 0;             // host order
    uint16_t id = 0;
    std::vector<uint8_t> payload; // without the sum byte
    int64_t at_ms = 0;            // monotonic ms of receipt

    bool IsAck() const { return framed && type == 0xF1 && cmd == 0xB5A1; }
};

struct PeerStationConfig {
    unsigned short listen_port = 25000;  // where the peer receives: the unit's send port
    unsigned short send_port = 25000;    // where the peer sends: the unit's receive port
    std::string ifname = "eth0";         // the peer's interface in its namespace
    bool framed = true;                  // false: raw datagrams (no acknowledgements, no answers)
    unsigned short ack_port = 0;         // where acknowledgements go, 0: send_port (a tool that
                                         // sends to 25000 takes the answers of 25008)
};

using PeerMatch = std::function<bool(const PeerPacket&)>;

class PeerStation {
public:
    explicit PeerStation(PeerStationConfig cfg = {});
    ~PeerStation();
    PeerStation(const PeerStation&) = delete;
    PeerStation& operator=(const PeerStation&) = delete;

    // opens the socket and starts the threads in the calling thread's namespace; 0 or -1
    int Start();
    // stops the threads and closes the socket
    void Stop();
    // the peer's own address (network order), 0 before Start
    uint32_t LocalIp() const { return local_ip_.load(); }

    // -- acknowledgements of the data packets it receives
    // on (the default): every data packet with a good sum is acknowledged at once
    void SetAutoAck(bool on);
    // the next count data packets get no acknowledgement
    void WithholdAcks(int count);
    // on: the first copy of each data packet (by sender and id) gets no acknowledgement, a resent copy does
    void WithholdFirstAcks(bool on);
    // acknowledges id to ip by hand (port 0: send_port); 0 or -1
    int SendAck(uint32_t ip, uint16_t id, unsigned short port = 0);

    // -- answers: a data packet of cmd gets cmd + 0x80 with its id and this payload, after delay_ms
    void SetAnswer(uint16_t cmd, std::vector<uint8_t> payload, int delay_ms = 0);
    void ClearAnswers();

    // -- sending, to ip at send_port (port 0) or the port given
    // the next packet id of this peer
    uint16_t NextId();
    // one command packet as it is, no wait; 0 or -1
    int SendPacket(uint32_t ip, uint8_t type, uint16_t cmd, uint16_t id, const std::vector<uint8_t>& payload,
                   unsigned short port = 0);
    // a data packet with a new id; 0 acknowledged within ack_wait_ms, -1 not (ack_wait_ms 0: no wait)
    int SendData(uint32_t ip, uint16_t cmd, const std::vector<uint8_t>& payload, int ack_wait_ms = 2000,
                 uint16_t* id_out = nullptr);
    // a request with a new id; 0 when the answer cmd + 0x80 with that id came within wait_ms
    int SendRequest(uint32_t ip, uint16_t cmd, const std::vector<uint8_t>& payload, PeerPacket* answer,
                    int wait_ms = 7100);
    // these bytes as one datagram (bad sums, short datagrams, raw "SWITCH" datagrams); 0 or -1
    int SendRaw(uint32_t ip, const std::vector<uint8_t>& bytes, unsigned short port = 0);
    // joins a multicast group on the peer's interface; 0 or -1
    int JoinGroup(const std::string& group);

    // -- what arrived (its own datagrams excepted), oldest first
    std::vector<PeerPacket> Received() const;
    std::vector<PeerPacket> Received(const PeerMatch& match) const;
    int Count(const PeerMatch& match) const;
    // records so far; pass it as from to wait only for what comes later
    size_t Mark() const;
    // waits up to ms for a record at index from or later that matches; true and *out when one came
    bool WaitFor(const PeerMatch& match, int ms, PeerPacket* out = nullptr, size_t from = 0) const;
    // waits up to ms until count records match; true when they did
    bool WaitCount(const PeerMatch& match, int count, int ms) const;
    void ClearReceived();

    // a one-line text of a record, for logs and the command line
    static std::string Describe(const PeerPacket& p);

private:
    struct Job {
        uint32_t ip;
        std::vector<uint8_t> bytes;
    };
    void RcvLoop();
    void JobLoop();
    void OnPacket(const PeerPacket& p);
    void Schedule(int delay_ms, uint32_t ip, std::vector<uint8_t> bytes);
    int SendTo(uint32_t ip, const uint8_t* b, size_t n, unsigned short port);

    PeerStationConfig cfg_;
    int fd_ = -1;
    int ifindex_ = 0;
    std::atomic<uint32_t> local_ip_{0};
    std::atomic<uint16_t> next_id_{0};

    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<PeerPacket> received_;
    bool auto_ack_ = true;
    int withhold_ = 0;
    bool withhold_first_ = false;
    std::set<std::pair<uint32_t, uint16_t>> seen_ids_;
    struct Answer {
        std::vector<uint8_t> payload;
        int delay_ms;
    };
    std::map<uint16_t, Answer> answers_;

    std::mutex job_lock_;
    std::condition_variable job_cv_;
    std::multimap<std::chrono::steady_clock::time_point, Job> jobs_;

    std::atomic<bool> run_{false};
    std::thread rcv_thread_;
    std::thread job_thread_;
};
