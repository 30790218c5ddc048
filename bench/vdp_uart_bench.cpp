// Frame encode and decode throughput, and the acknowledged round trip over a real
// pseudo-terminal against the co-processor simulator in both directions, beside a raw
// pseudo-terminal echo of the same frame.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/slip_frame.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "support/unit_root.h"

namespace {

std::vector<uint8_t> Message(bool all_escaped)
{
    std::vector<uint8_t> m(SLIP_MSG_MAX);
    if (all_escaped) {
        for (size_t i = 0; i < m.size(); i++) m[i] = i < 184 ? 0xC0 : 0xDB;
    } else {
        for (size_t i = 0; i < m.size(); i++) m[i] = uint8_t(i % 0xC0);
    }
    return m;
}

void BM_FrameEncode(benchmark::State& state)
{
    std::vector<uint8_t> msg = Message(state.range(0) != 0);
    uint8_t wire[SLIP_FRAME_BYTES];
    for (auto _ : state) {
        int n = UartFrameEncode(wire, int(sizeof wire), msg.data(), int(msg.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
    state.SetLabel(state.range(0) ? "every byte escaped" : "no byte escaped");
}
BENCHMARK(BM_FrameEncode)->Arg(0)->Arg(1);

// the frame check is part of taking a frame in
void CountFrame(const uint8_t* frame, int len, void* ctx)
{
    if (UartFrameCheck(frame, len) >= 0) *static_cast<int64_t*>(ctx) += len;
}

void BM_FrameDecode(benchmark::State& state)
{
    std::vector<uint8_t> msg = Message(state.range(0) != 0);
    std::vector<uint8_t> wire(SLIP_FRAME_BYTES);
    wire.resize(size_t(UartFrameEncode(wire.data(), int(wire.size()), msg.data(), int(msg.size()))));
    // as many whole frames as one read of the line holds at most, several times over
    std::vector<uint8_t> line;
    while (line.size() + wire.size() <= 1800) line.insert(line.end(), wire.begin(), wire.end());
    auto* s = new Slip_Frame_Info;
    slip_frame_process_init(s);
    int64_t decoded = 0;
    for (auto _ : state) {
        slip_push_fifo(s, line.data(), int(line.size()));
        SlipRecFrameProcess(s, CountFrame, &decoded);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
    state.counters["messages_per_s"] =
        benchmark::Counter(double(decoded) / double(msg.size() + 1), benchmark::Counter::kIsRate);
    slip_frame_process_destroy(s);
    delete s;
}
BENCHMARK(BM_FrameDecode)->Arg(0)->Arg(1);

// the link and the simulator, once for the whole run
struct LinkEnv {
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    bool ok = false;
    LinkEnv()
    {
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
        TaskTable_CreateQueues();
        VdpUart_CreateSendQueue();
        sim = std::make_unique<coproc_sim::CoprocSim>(coproc_sim::CoprocSim::LinkPathFor(root.root()), "");
        if (sim->Open() != 0 || Init_vdp_uart() != 0) return;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (VdpUart_GetStats().device_opens < 1 && std::chrono::steady_clock::now() < end) sched_yield();
        ok = VdpUart_GetStats().device_opens >= 1;
    }
    ~LinkEnv()
    {
        VdpUart_ResetForTest();
        sim.reset();
        TaskTable_ResetForTest();
    }
};

LinkEnv& Env()
{
    static LinkEnv env;
    return env;
}

// A pseudo-terminal whose master side answers every frame with the acknowledgement at once:
// the least a serial round trip on this machine can take.
struct RawEcho {
    int master = -1, slave = -1, stop_fd = -1;
    std::thread echo;
    RawEcho()
    {
        struct termios t;
        cfmakeraw(&t);
        if (openpty(&master, &slave, nullptr, &t, nullptr) != 0) return;
        stop_fd = eventfd(0, EFD_CLOEXEC);
        echo = std::thread([this] {
            static const uint8_t ack[] = {0xC0, 0x01, 0x01, 0x02, 0xC0};
            uint8_t buf[512];
            int in_frame = 0;
            for (;;) {
                struct pollfd p[2] = {{master, POLLIN, 0}, {stop_fd, POLLIN, 0}};
                if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
                ssize_t n = read(master, buf, sizeof buf);
                for (ssize_t i = 0; i < n; i++) {
                    // a frame ends at the END byte after its body
                    if (buf[i] != 0xC0) {
                        in_frame = 1;
                    } else if (in_frame) {
                        in_frame = 0;
                        if (write(master, ack, sizeof ack) != ssize_t(sizeof ack)) return;
                    }
                }
            }
        });
    }
    ~RawEcho()
    {
        uint64_t one = 1;
        if (stop_fd >= 0 && write(stop_fd, &one, sizeof one) == ssize_t(sizeof one)) echo.join();
        for (int fd : {master, slave, stop_fd})
            if (fd >= 0) close(fd);
    }
    // one frame out and its acknowledgement back, as the link's sender waits for it
    bool RoundTrip(const std::vector<uint8_t>& frame)
    {
        if (write(slave, frame.data(), frame.size()) != ssize_t(frame.size()) || tcdrain(slave) != 0) return false;
        uint8_t buf[16];
        size_t got = 0;
        while (got < 5) {
            struct pollfd p = {slave, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return false;
            ssize_t n = read(slave, buf, sizeof buf);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
};

// Both directions of the link beside the raw echo, interleaved message by message so that all
// three meet the same load on this machine; each message is acknowledged before the next goes
// (the link's stop and wait).
void BM_AckedRoundTripVersusRawEcho(benchmark::State& state)
{
    constexpr size_t kBatch = 16;
    LinkEnv& env = Env();
    RawEcho raw;
    if (!env.ok || raw.slave < 0) {
        state.SkipWithError("link not up");
        return;
    }
    const uint8_t to_coproc[] = {118, 0, 1, 0, 0, 1, 8, 0, 0};
    const std::vector<uint8_t> to_unit = {101, 116, 0x0E, 0x00, 1, 2, 3, 4};
    std::vector<uint8_t> frame(SLIP_FRAME_BYTES);
    frame.resize(size_t(UartFrameEncode(frame.data(), int(frame.size()), to_coproc, int(sizeof to_coproc))));
    using Clock = std::chrono::steady_clock;
    double unit_out_s = 0, unit_in_s = 0, raw_s = 0;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            // unit -> co-processor: two messages queued at once; the second leaves when the
            // acknowledgement of the first is back, so the simulator sees them one acknowledged
            // round trip apart (its clock, from taking the first to taking the second)
            env.sim->ClearLog();
            vdp_uart_send_data(to_coproc, int(sizeof to_coproc));
            vdp_uart_send_data(to_coproc, int(sizeof to_coproc));
            if (!env.sim->WaitMessages([](const std::vector<coproc_sim::Received>& m) { return m.size() >= 2; },
                                       5000)) {
                state.SkipWithError("the co-processor did not get the messages");
                return;
            }
            std::vector<coproc_sim::Received> got = env.sim->Messages();
            unit_out_s += (got[1].t_ms - got[0].t_ms) / 1000.0;
            auto t1 = Clock::now();
            if (!raw.RoundTrip(frame)) {
                state.SkipWithError("raw echo failed");
                return;
            }
            auto t2 = Clock::now();
            // co-processor -> unit -> acknowledgement
            if (!env.sim->SendAndWaitAck(to_unit, 5000)) {
                state.SkipWithError("no acknowledgement from the unit");
                return;
            }
            auto t3 = Clock::now();
            raw_s += seconds(t1, t2);
            unit_in_s += seconds(t2, t3);
        }
        uint8_t* m = nullptr;
        while (pop_vdp_common_queue(task_io_server.p_msg_buf, &m, 1) > 0) purge_vdp_common_queue(task_io_server.p_msg_buf);
    }
    const double n = double(state.iterations()) * kBatch;
    state.counters["unit_to_coproc_us"] = 1e6 * unit_out_s / n;
    state.counters["coproc_to_unit_us"] = 1e6 * unit_in_s / n;
    state.counters["raw_echo_us"] = 1e6 * raw_s / n;
    state.counters["unit_to_coproc_ratio"] = unit_out_s / raw_s;
    state.counters["coproc_to_unit_ratio"] = unit_in_s / raw_s;
    env.sim->ClearLog();
}
BENCHMARK(BM_AckedRoundTripVersusRawEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
