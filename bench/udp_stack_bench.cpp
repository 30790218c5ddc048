// Request/answer round trips through the command transport beside a plain UDP ping-pong between
// the same two network namespaces (and the peer station alone answering a plain socket),
// acknowledged data packets per second, and property reads served per second on port 25008
// (the parameter server behind it) beside a plain UDP echo, both with the same window of
// reads in flight.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/zaf_udp_stack/udp_cmd_instance.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

// a UDP socket bound to port on every address of the calling thread's namespace
int BoundUdp(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// the plain echo that is each benchmark's baseline: returns every datagram on fd to its
// sender until run is cleared, then closes fd
std::thread StartEcho(int fd, const std::atomic<bool>* run)
{
    return std::thread([fd, run] {
        char buf[64];
        while (*run) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            sockaddr_in src{};
            socklen_t sl = sizeof src;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
            if (n > 0) sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&src), sl);
        }
        close(fd);
    });
}


using Clock = std::chrono::steady_clock;

void OfferToWaiters(void* owner, uint8_t* dat, int len)
{
    auto* ins = static_cast<udp_cmd_instance_t*>(owner);
    UdpPackView v;
    if (UdpPack_QueuedView(dat, len, &v) == 0 && v.head.type == UDP_PACK_TYPE_DATA)
        udp_cmd_instance_offer_rsp(ins, v.target.id, v.target.cmd, v.dat, v.dat_len);
}

// unit in host 0, peer station and a plain echo in host 1
struct Env {
    std::unique_ptr<NetLan> lan;
    udp_cmd_instance_t ins;
    PeerStation peer;
    // a second peer station answering a plain socket: what the peer tool itself costs
    PeerStation bare_peer{PeerStationConfig{.listen_port = 26501, .send_port = 26502}};
    int bare_fd = -1;
    int ping_fd = -1;
    std::atomic<bool> echo_run{true};
    std::thread echo;
    bool ok = false;

    Env()
    {
        if (!NetLan::Available()) return;
        lan = std::make_unique<NetLan>(2);
        udp_instance_cfg cfg{.pname = "bench",
                             .tag = "BENCH",
                             .type = UDP_COMM_UNICAST,
                             .rport = 25000,
                             .tport = 25000,
                             .target_pstr = nullptr,
                             .rmsg_qsize = 2500,
                             .tmsg_qsize = 2500,
                             .process = OfferToWaiters,
                             .owner = &ins,
                             .raw = 0,
                             .allow_broadcast = 0};
        lan->RunIn(0, [&] {
            init_udp_cmd_instance(&ins, cfg);
            ping_fd = socket(AF_INET, SOCK_DGRAM, 0);
        });
        lan->RunIn(1, [&] {
            peer.Start();
            bare_peer.Start();
        });
        peer.SetAnswer(0x1001, {'O', 'K'}, 0);
        bare_peer.SetAnswer(0x1001, {'O', 'K'}, 0);
        lan->RunIn(0, [&] {
            bare_fd = BoundUdp(26502);
        });
        int echo_fd = -1;
        lan->RunIn(1, [&] {
            echo_fd = BoundUdp(26500);
        });
        echo = StartEcho(echo_fd, &echo_run);
        ok = true;
    }
    ~Env()
    {
        if (!ok) return;
        echo_run = false;
        echo.join();
        close(ping_fd);
        close(bare_fd);
        peer.Stop();
        bare_peer.Stop();
        deinit_udp_cmd_instance(&ins);
    }
};

Env& TheEnv()
{
    static Env env;
    return env;
}

// one plain ping-pong with the echo in the peer's namespace; false when the echo was lost
bool RawRoundTrip(Env& e)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(26500);
    to.sin_addr.s_addr = e.lan->IpNet(1);
    char msg[16] = "ping";
    char buf[64];
    sendto(e.ping_fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{e.ping_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return false;
    recv(e.ping_fd, buf, sizeof buf, 0);
    return true;
}

// a framed request from a plain socket answered by the second peer station (its
// acknowledgement passed over); false when the answer was lost
bool PeerRoundTrip(Env& e, uint16_t id)
{
    uint8_t out[UDP_PACK_MAX_LEN];
    int n = UdpPack_Pack(UDP_PACK_TYPE_DATA, e.lan->IpNet(1), 0x1001, id, "0", 1, out, sizeof out);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(26501);
    to.sin_addr.s_addr = e.lan->IpNet(1);
    sendto(e.bare_fd, out, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[64];
    for (;;) {
        pollfd p{e.bare_fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) return false;
        ssize_t got = recv(e.bare_fd, buf, sizeof buf, 0);
        UdpPackView v;
        if (got > 0 && UdpPack_Unpack(buf, int(got), &v) == UDP_PACK_OK && v.target.cmd == 0x1081 && v.target.id == id)
            return true;
    }
}

// A request through the unit's instance answered at once by the peer station, and a plain UDP
// ping-pong between the same two namespaces, alternating in one loop so that both see the same
// machine load; each timed on its own.
void BM_RequestVsRawPingPong(benchmark::State& state)
{
    Env& e = TheEnv();
    if (!e.ok) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    char rsp[16];
    double raw_ns = 0, req_ns = 0, peer_ns = 0;
    int64_t n = 0, failed = 0;
    uint16_t bare_id = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!RawRoundTrip(e)) {
            state.SkipWithError("echo lost");
            break;
        }
        auto t1 = Clock::now();
        uint32_t cap = sizeof rsp;
        if (udp_cmd_instance_send_req(&e.ins, int32_t(e.lan->IpNet(1)), 0x1001, "0", 1, rsp, &cap) != 0) failed++;
        auto t2 = Clock::now();
        if (!PeerRoundTrip(e, ++bare_id)) failed++;
        auto t3 = Clock::now();
        raw_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        req_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
        peer_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t3 - t2).count());
        n++;
    }
    if (n == 0) return;
    state.counters["raw_us"] = raw_ns / 1000.0 / double(n);
    state.counters["request_us"] = req_ns / 1000.0 / double(n);
    state.counters["ratio_to_raw"] = req_ns / raw_ns;
    // the peer tool answering a plain socket: its own share of the request's round trip
    state.counters["peer_only_us"] = peer_ns / 1000.0 / double(n);
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_RequestVsRawPingPong)->UseRealTime()->MinTime(3.0);

void BM_AckedDataPackets(benchmark::State& state)
{
    Env& e = TheEnv();
    if (!e.ok) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    uint8_t payload[64] = {};
    int64_t failed = 0;
    for (auto _ : state) {
        if (udp_cmd_instance_send_data(&e.ins, int32_t(e.lan->IpNet(1)), 0x2003, payload, sizeof payload) != 0)
            failed++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_AckedDataPackets)->UseRealTime()->MinTime(2.0);

// ---- port 25008 ----

constexpr unsigned short kEchoPort = 26600;
constexpr int kWindow = 16;  // reads in flight

// the parameter server and port 25008 in host 0 with a plain UDP echo beside them; the PC
// that reads is a plain socket in host 1
struct IoEnv {
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<NetLan> lan;
    int pc_fd = -1;  // bound to 25008: the unit's answers come to that port
    std::atomic<bool> echo_run{true};
    std::thread echo;
    bool ok = false;

    IoEnv()
    {
        if (!NetLan::Available()) return;
        root = std::make_unique<UnitRoot_Fixture>();
        lan = std::make_unique<NetLan>(2);
        if (!UnitRuntime_Start()) return;
        root->WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root->WriteFile(IO_DATA_TABLE, io_fixture::TableText());
        if (zaf_TaskInit_io_server() != 0) return;
        int echo_fd = -1;
        lan->RunIn(0, [&] {
            init_udp_io_server_instance();
            echo_fd = BoundUdp(kEchoPort);
        });
        lan->RunIn(1, [&] {
            pc_fd = BoundUdp(UDP_IO_SERVER_PORT);
        });
        echo = StartEcho(echo_fd, &echo_run);
        ok = true;
    }
    ~IoEnv()
    {
        if (echo.joinable()) {
            echo_run = false;
            echo.join();
        }
        if (pc_fd >= 0) close(pc_fd);
        udp_io_server_ResetForTest();
        IoServer_ResetForTest();
        TaskTable_ResetForTest();
    }
};

IoEnv& TheIoEnv()
{
    static IoEnv env;
    return env;
}

// Keeps kWindow requests in flight from the PC's socket to port and counts what comes back
// as served (answered is the datagram the unit or the echo returns); each benchmark iteration
// is one answer. A window that went quiet for 200 ms is counted as lost and sent again.
template <typename MakeRequest, typename IsAnswer>
void ServeInWindow(benchmark::State& state, unsigned short port, MakeRequest make, IsAnswer answered)
{
    IoEnv& e = TheIoEnv();
    if (!e.ok) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = e.lan->IpNet(0);
    uint16_t id = 0;
    int in_flight = 0;
    int64_t lost = 0;
    uint8_t out[64], buf[UDP_PACK_MAX_LEN];
    for (auto _ : state) {
        for (;;) {
            while (in_flight < kWindow) {
                const int n = make(++id, out);
                sendto(e.pc_fd, out, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                in_flight++;
            }
            pollfd p{e.pc_fd, POLLIN, 0};
            if (poll(&p, 1, 200) != 1) {
                lost += in_flight;
                in_flight = 0;
                continue;
            }
            const ssize_t got = recv(e.pc_fd, buf, sizeof buf, 0);
            if (got > 0 && answered(buf, int(got))) {
                in_flight--;
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = double(lost);
}

// a property read of this unit (property 0, 2 bytes) as a PC tool sends it
int PropertyRead(uint16_t id, uint8_t* out)
{
    const uint8_t read[] = {0x01, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0};
    return UdpPack_Pack(UDP_PACK_TYPE_DATA, 0, IO_CMD_READ, id, read, sizeof read, out, 64);
}

// Reads served on 25008: each answer 0x1181 is acknowledged as a PC tool does.
void BM_PropertyReadsServedOn25008(benchmark::State& state)
{
    IoEnv& e = TheIoEnv();
    ServeInWindow(state, UDP_IO_SERVER_PORT, PropertyRead, [&e](const uint8_t* b, int n) {
        UdpPackView v;
        if (UdpPack_Unpack(b, n, &v) != UDP_PACK_OK || v.target.cmd != 0x1181) return false;
        uint8_t ack[UDP_PACK_MIN_LEN];
        UdpPack_PackAck(0, v.target.id, ack, sizeof ack);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(UDP_IO_SERVER_PORT);
        to.sin_addr.s_addr = e.lan->IpNet(0);
        sendto(e.pc_fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return true;
    });
}
BENCHMARK(BM_PropertyReadsServedOn25008)->UseRealTime()->MinTime(2.0);

// The baseline: the same datagrams echoed by a plain socket in the unit's namespace.
void BM_RawEchoSameWindow(benchmark::State& state)
{
    ServeInWindow(state, kEchoPort, PropertyRead, [](const uint8_t*, int n) { return n > 0; });
}
BENCHMARK(BM_RawEchoSameWindow)->UseRealTime()->MinTime(2.0);

}  // namespace
