// A 1 MB resource sent in 1024-byte packs and read back over the veth pair, beside a plain UDP
// ping-pong of 1024-byte datagrams with the same count of round trips (2048), in the same run:
// the two alternate in one loop so that both see the same machine load, and the counter
// x_raw_udp is their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/trace.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "peer_station/peer_resource.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

constexpr size_t kFile = 1 << 20;
constexpr int kPack = 1024;
// 1048576 / 1024 is 1024 packs each way, so 2048 in all.
constexpr int kRoundTrips = 2 * int(kFile / kPack);  // packs sent and packs read
constexpr unsigned short kEchoPort = 26510;

void Quiet(const char*, size_t) {}

// Setup runs in the constructor and stops at the first failure with ok false. The echo thread
// starts just before ok is set, so an early return never leaves a running thread behind, and the
// destructor joins it only when ok is true.
struct Env {
    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    std::unique_ptr<PeerResourceClient> tool;
    std::vector<uint8_t> file = std::vector<uint8_t>(kFile);
    int ping_fd = -1;
    // Atomic because the destructor clears it while the echo thread is reading it.
    std::atomic<bool> echo_run{true};
    std::thread echo;
    bool ok = false;

    Env()
    {
        if (!NetLan::Available()) return;
        Trace_SetSink(Quiet);
        // Keeps bits 13 to 20 of the product, so byte 0 is 0 and byte 1 is 187. Varied content
        // lets the comparison after the read-back notice packs that were swapped or lost, which a
        // constant fill would hide.
        for (size_t i = 0; i < file.size(); i++) file[i] = uint8_t(i * 2654435761u >> 13);
        ResourceTb_ResetForTest();
        if (!UnitRuntime_Start()) return;
        // The table file has to be in the unit root before API_Load_ResourceTable reads it. It has
        // the column headings and widths but no value rows.
        root.WriteFile(RESOURCE_TABLE_FILE, "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,"
                                            "UPDATE_RESULT\r\nmax=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n");
        if (API_Load_ResourceTable() != 0) return;
        lan = std::make_unique<NetLan>(2);
        // A socket belongs to the network namespace of the thread that creates it and keeps it
        // afterwards. Opening ping_fd here lets PingPongOnce use it later from the benchmark's
        // thread.
        lan->RunIn(0, [&] {
            init_udp_io_server_instance();
            ping_fd = socket(AF_INET, SOCK_DGRAM, 0);
        });
        RsTrsServer_Init();
        PeerStationConfig cfg;
        cfg.listen_port = cfg.send_port = UDP_IO_SERVER_PORT;
        peer = std::make_unique<PeerStation>(cfg);
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        if (rc != 0) return;
        tool = std::make_unique<PeerResourceClient>(*peer, lan->IpNet(0));
        int echo_fd = -1;
        // Created in the peer's namespace for the same reason, then served by a thread that needs
        // no namespace change of its own. The address is left zero, which binds to all local
        // addresses.
        lan->RunIn(1, [&] {
            echo_fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kEchoPort);
            bind(echo_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        });
        echo = std::thread([this, echo_fd] {
            char buf[2048];
            while (echo_run) {
                pollfd p{echo_fd, POLLIN, 0};
                // The 100 ms limit makes the thread look at echo_run again even when no datagram
                // comes; a blocking recvfrom could hold up the join in the destructor for good.
                if (poll(&p, 1, 100) != 1) continue;
                sockaddr_in src{};
                socklen_t sl = sizeof src;
                const ssize_t n = recvfrom(echo_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
                if (n > 0) sendto(echo_fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&src), sl);
            }
            close(echo_fd);
        });
        ok = true;
    }
    ~Env()
    {
        if (!ok) return;
        echo_run = false;
        echo.join();
        close(ping_fd);
        udp_io_server_ResetForTest();
        RsTrsServer_ResetForTest();
        // The client was built on *peer, so it is released first.
        tool.reset();
        peer.reset();
    }
};

Env& TheEnv()
{
    static Env env;
    return env;
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// the send and the read-back; seconds, <0 failed
double TransferOnce(Env& e)
{
    const auto t0 = Clock::now();
    // The read below uses the same id, so it fetches the resource just sent.
    if (e.tool->SendResource(1003, e.file, "bench.bin", kPack) != 0) return -1;
    std::vector<uint8_t> back;
    // A transfer counts only if the bytes match the original. The comparison falls inside the
    // timed span. The code -2 lets the caller tell a failed read-back from a failed send, which is
    // -1.
    if (e.tool->ReadResource(1003, &back) != 0 || back != e.file) return -2;
    return Since(t0);
}

// kRoundTrips datagrams of 1024 bytes to the echo and back; seconds, <0 an echo lost
double PingPongOnce(Env& e)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    to.sin_addr.s_addr = e.lan->IpNet(1);
    char msg[kPack] = {};
    char buf[2048];
    const auto t0 = Clock::now();
    // One datagram is in flight at a time, so the total is the sum of 2048 separate round trips,
    // not a streaming rate.
    for (int i = 0; i < kRoundTrips; i++) {
        sendto(e.ping_fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{e.ping_fd, POLLIN, 0};
        // There is no resend: an echo that takes longer than a second ends the whole measurement.
        if (poll(&p, 1, 1000) != 1) return -1;
        recv(e.ping_fd, buf, sizeof buf, 0);
    }
    return Since(t0);
}

void BM_ResourceSendAndReadBack1MB(benchmark::State& state)
{
    Env& e = TheEnv();
    if (!e.ok) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    double sum = 0, base = 0;
    for (auto _ : state) {
        const double t = TransferOnce(e);
        if (t < 0) {
            state.SkipWithError(t == -1 ? "send failed" : "read-back failed");
            return;
        }
        // Run right after the transfer in the same pass, but never handed to SetIterationTime, so
        // it affects only x_raw_udp.
        const double b = PingPongOnce(e);
        if (b < 0) {
            state.SkipWithError("echo lost");
            return;
        }
        state.SetIterationTime(t);
        sum += t;
        base += b;
    }
    state.counters["round_trips"] = kRoundTrips;
    // Both sums cover the same passes, so their ratio equals the ratio of the means: 0.9 s over
    // 0.3 s gives 3.
    state.counters["x_raw_udp"] = sum / base;
    // The file crosses the link twice per pass, once out and once back, which makes 2097152 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kFile));
}
BENCHMARK(BM_ResourceSendAndReadBack1MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_RawUdpPingPong1024(benchmark::State& state)
{
    Env& e = TheEnv();
    if (!e.ok) {
        state.SkipWithError("network namespaces need root");
        return;
    }
    for (auto _ : state) {
        const double b = PingPongOnce(e);
        if (b < 0) {
            state.SkipWithError("echo lost");
            return;
        }
        state.SetIterationTime(b);
    }
    state.counters["round_trips"] = kRoundTrips;
    // 2048 datagrams of 1024 bytes, counted in one direction only, give the same 2 MB as the
    // transfer, so the two byte rates can be compared directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * kFile));
}
BENCHMARK(BM_RawUdpPingPong1024)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
