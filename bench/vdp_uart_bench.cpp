// Frame encode and decode throughput, and the acknowledged round trip over a real
// pseudo-terminal against the co-processor simulator in both directions.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <memory>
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

// unit -> co-processor -> acknowledgement back to the unit's sender
void BM_AckedRoundTrip_UnitToCoproc(benchmark::State& state)
{
    LinkEnv& env = Env();
    if (!env.ok) {
        state.SkipWithError("link not up");
        return;
    }
    const uint8_t msg[] = {118, 0, 1, 0, 0, 1, 8, 0, 0};
    for (auto _ : state) {
        uint64_t done = VdpUart_GetStats().messages_acked;
        vdp_uart_send_data(msg, int(sizeof msg));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (VdpUart_GetStats().messages_acked == done) {
            if (std::chrono::steady_clock::now() > end) {
                state.SkipWithError("no acknowledgement");
                return;
            }
            sched_yield();
        }
    }
    env.sim->ClearLog();
}
BENCHMARK(BM_AckedRoundTrip_UnitToCoproc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// co-processor -> unit (decoded, checked, acknowledged, routed) -> acknowledgement back
void BM_AckedRoundTrip_CoprocToUnit(benchmark::State& state)
{
    LinkEnv& env = Env();
    if (!env.ok) {
        state.SkipWithError("link not up");
        return;
    }
    const std::vector<uint8_t> msg = {101, 116, 0x0E, 0x00, 1, 2, 3, 4};
    for (auto _ : state) {
        if (!env.sim->SendAndWaitAck(msg, 5000)) {
            state.SkipWithError("no acknowledgement");
            return;
        }
        uint8_t* m = nullptr;
        if (pop_vdp_common_queue(task_io_server.p_msg_buf, &m, 5000) > 0) purge_vdp_common_queue(task_io_server.p_msg_buf);
    }
    env.sim->ClearLog();
}
BENCHMARK(BM_AckedRoundTrip_CoprocToUnit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
