// Queue throughput (put + get + purge) of OS_Q beside a mutex + deque<vector> queue, and the
// cost of one soft-timer tick with 50 registered timers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "app/variant.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"

namespace {

constexpr int kRingBytes = 4000;

struct DequeQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> q;
    size_t bytes = 0;
    int Put(const uint8_t* d, int len)
    {
        std::lock_guard<std::mutex> g(m);
        if (bytes + size_t(len) + 4 > size_t(kRingBytes)) return 1;  // same capacity rule as the ring
        q.emplace_back(d, d + len);
        bytes += size_t(len) + 4;
        cv.notify_one();
        return 0;
    }
    int Get(uint8_t* out)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return !q.empty(); });
        std::vector<uint8_t> v = std::move(q.front());
        q.pop_front();
        bytes -= v.size() + 4;
        g.unlock();
        memcpy(out, v.data(), v.size());
        return int(v.size());
    }
};

struct RingQueue {
    Loop_vdp_common_buffer q{};
    RingQueue() { init_vdp_common_queue(&q, kRingBytes, nullptr, nullptr); }
    ~RingQueue()
    {
        OS_Q_Delete(&q.embosQ);
        free(q.pQBuf);
    }
    int Put(const uint8_t* d, int len) { return push_vdp_common_queue(&q, d, len); }
    int Get(uint8_t* out)
    {
        uint8_t* p;
        int len = pop_vdp_common_queue(&q, &p, 0);
        memcpy(out, p, size_t(len));  // the handler reads the message in place; a copy stands for that read
        purge_vdp_common_queue(&q);
        return len;
    }
};

// producers each send per_producer messages of len bytes; one consumer takes them all
template <class Q>
void Pump(Q& q, int producers, int per_producer, int len)
{
    std::vector<std::thread> th;
    for (int p = 0; p < producers; p++) {
        th.emplace_back([&q, per_producer, len] {
            uint8_t msg[256] = {1, 2, 3, 4};
            for (int i = 0; i < per_producer; i++)
                while (q.Put(msg, len) != 0) std::this_thread::yield();
        });
    }
    uint8_t out[256];
    for (int i = 0; i < producers * per_producer; i++) benchmark::DoNotOptimize(q.Get(out));
    for (auto& t : th) t.join();
}

template <class Q>
void BM_Queue(benchmark::State& state)
{
    const int len = int(state.range(0));
    const int producers = int(state.range(1));
    const int per = 20000 / producers;
    Q q;
    for (auto _ : state) Pump(q, producers, per, len);
    state.SetItemsProcessed(int64_t(state.iterations()) * per * producers);
    state.SetBytesProcessed(int64_t(state.iterations()) * per * producers * len);
}

// both queues in one run, so the ratio compares like with like on this machine
void BM_RingVersusDeque(benchmark::State& state)
{
    const int len = int(state.range(0));
    const int producers = int(state.range(1));
    const int per = 20000 / producers;
    double ring_s = 0, deque_s = 0;
    for (auto _ : state) {
        {
            RingQueue q;
            auto t0 = std::chrono::steady_clock::now();
            Pump(q, producers, per, len);
            ring_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        {
            DequeQueue q;
            auto t0 = std::chrono::steady_clock::now();
            Pump(q, producers, per, len);
            deque_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
    }
    double msgs = double(state.iterations()) * per * producers;
    state.counters["ring_msg_per_s"] = msgs / ring_s;
    state.counters["deque_msg_per_s"] = msgs / deque_s;
    state.counters["ring_speedup"] = deque_s / ring_s;
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int len : {16, 240})
        for (int producers : {1, 4}) b->Args({len, producers});
    b->ArgNames({"bytes", "producers"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(BM_Queue, RingQueue)->Apply(Args);
BENCHMARK_TEMPLATE(BM_Queue, DequeQueue)->Apply(Args);
BENCHMARK(BM_RingVersusDeque)->Apply(Args);

OS_TIMER bench_timers[OS_TIMER_MAX_SLOTS];
void NoOp() {}

void BM_TimerTickWith50Timers(benchmark::State& state)
{
    Variant_Select(ProgramKind::Station);
    OS_TimerSetManualMode(true);
    OS_TimerResetForTest();
    init_mul_timer();
    for (auto& t : bench_timers) {
        OS_CreateTimer(&t, NoOp, 1 << 30);  // running, never due
        OS_StartTimer(&t);
    }
    for (auto _ : state) OS_TimerManualTick(1);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerTickWith50Timers);

}  // namespace
