// Queue throughput (put + get + purge) of OS_Q beside a mutex + deque<vector> + condition
// variable queue, the hand-off latency of OS_Q beside an eventfd ping-pong, and the cost of one
// soft-timer tick with 50 registered timers.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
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
BENCHMARK(BM_RingVersusDeque)->Apply(Args)->MinTime(3.0);

// One message handed to another thread and one handed back, through two rings, beside the
// same ping-pong over two eventfds: what a task's request and its answer cost in waiting
// alone. Interleaved in short runs so that both meet the same load.
// Where the threads run decides most of a hand-off's cost (a wake on the same core, or one
// that must reach another core): the placements are chosen from the cores the process may use.
enum Placement { kAnywhere = 0, kSameCore = 1, kTwoCores = 2 };

std::vector<int> AllowedCores()
{
    cpu_set_t set;
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

void PinTo(int core)
{
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// the cores of the caller and of the peers for a placement (-1: not pinned)
std::pair<int, int> PlacementCores(Placement p)
{
    const std::vector<int> cores = AllowedCores();
    if (p == kSameCore && !cores.empty()) return {cores[0], cores[0]};
    if (p == kTwoCores && cores.size() >= 2) return {cores[0], cores[1]};
    return {-1, -1};
}

struct RingPingPong {
    RingQueue there, back;
    std::thread peer;
    explicit RingPingPong(int core = -1)
    {
        peer = std::thread([this, core] {
            PinTo(core);
            uint8_t m[16];
            for (;;) {
                int len = there.Get(m);
                if (m[0] == 0xFF) return;
                back.Put(m, len);
            }
        });
    }
    ~RingPingPong()
    {
        const uint8_t stop[16] = {0xFF};
        there.Put(stop, 16);
        peer.join();
    }
    void RoundTrip()
    {
        const uint8_t m[16] = {1};
        uint8_t got[16];
        there.Put(m, 16);
        back.Get(got);
    }
};

struct EventfdPingPong {
    int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    std::thread peer;
    explicit EventfdPingPong(int core = -1)
    {
        peer = std::thread([this, core] {
            PinTo(core);
            uint64_t v;
            for (;;) {
                if (read(there, &v, sizeof v) != ssize_t(sizeof v) || v > 1) return;
                v = 1;
                if (write(back, &v, sizeof v) != ssize_t(sizeof v)) return;
            }
        });
    }
    ~EventfdPingPong()
    {
        uint64_t stop = 2;
        if (write(there, &stop, sizeof stop) == ssize_t(sizeof stop)) peer.join();
        close(there);
        close(back);
    }
    void RoundTrip()
    {
        uint64_t v = 1;
        if (write(there, &v, sizeof v) != ssize_t(sizeof v) || read(back, &v, sizeof v) != ssize_t(sizeof v))
            abort();
    }
};

void BM_HandOffVersusEventfd(benchmark::State& state)
{
    constexpr int kRun = 200;
    const auto [own, peers] = PlacementCores(Placement(state.range(0)));
    if (state.range(0) != kAnywhere && own < 0) {
        state.SkipWithError("too few cores for this placement");
        return;
    }
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    PinTo(own);
    RingPingPong ring(peers);
    EventfdPingPong efd(peers);
    using Clock = std::chrono::steady_clock;
    double ring_s = 0, efd_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRun; i++) ring.RoundTrip();
        auto t1 = Clock::now();
        for (int i = 0; i < kRun; i++) efd.RoundTrip();
        auto t2 = Clock::now();
        ring_s += std::chrono::duration<double>(t1 - t0).count();
        efd_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations()) * kRun * 2;  // hand-offs: there and back
    state.counters["ring_handoff_us"] = 1e6 * ring_s / n;
    state.counters["eventfd_handoff_us"] = 1e6 * efd_s / n;
    state.counters["ring_vs_eventfd"] = ring_s / efd_s;
    pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}
BENCHMARK(BM_HandOffVersusEventfd)
    ->ArgName("placement")  // 0 anywhere, 1 all on one core, 2 the caller on one and the peers on another
    ->Arg(kAnywhere)
    ->Arg(kSameCore)
    ->Arg(kTwoCores)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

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
