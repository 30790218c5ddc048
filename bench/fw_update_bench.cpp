// Placing a 16 MiB program file: the in-process copy and the in-place overwrite in 512-byte
// blocks, beside cp of the same file in the same run; the 0x9004 byte sum beside a plain read
// loop over the same file. Each measured run times its baseline in the same loop, alternating,
// so both see the same machine load; the counter x_<baseline> is their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/fw_update/fw_update.h"
#include "app/trace.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

constexpr size_t kBytes = 16u << 20;

void Quiet(const char*, size_t) {}

// a unit root under /dev/shm when it can (file system speed is not what is measured)
struct Root {
    Root()
    {
        Trace_SetSink(Quiet);
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(base) + "/fw_update_bench." + std::to_string(getpid());
        std::filesystem::create_directories(path + "/mnt/nand1-1");
        std::filesystem::create_directories(path + "/mnt/nand1-2/tftp");
        setenv("STATION_ROOT", path.c_str(), 1);
        UnitPath_Reload();
        std::vector<char> data(kBytes);
        for (size_t i = 0; i < kBytes; i++) data[i] = char(i * 2654435761u >> 24);
        FILE* f = fopen((path + "/mnt/nand1-2/tftp/app.bin").c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    ~Root()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

Root& R()
{
    static Root r;
    return r;
}

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// the system's cp of the same file; seconds, <0 failed
double CpOnce()
{
    const std::string from = R().path + "/mnt/nand1-2/tftp/app.bin", to = R().path + "/mnt/nand1-1/cp.bin";
    const auto t0 = Clock::now();
    return Test_RunProgram({"cp", from, to}) == 0 ? Since(t0) : -1;
}

// reading the same file in the same block size, nothing summed; seconds
double ReadLoopOnce()
{
    static std::vector<unsigned char> buf(65536);
    const auto t0 = Clock::now();
    const int fd = open((R().path + "/mnt/nand1-2/tftp/app.bin").c_str(), O_RDONLY);
    ssize_t n, total = 0;
    while ((n = read(fd, buf.data(), buf.size())) > 0) total += n;
    close(fd);
    benchmark::DoNotOptimize(total);
    return Since(t0);
}

// one timed run of what is measured (seconds, <0 failed), beside one of its baseline
void Beside(benchmark::State& state, const char* counter, double (*measured)(), double (*baseline)())
{
    R();
    double sum = 0, base = 0;
    for (auto _ : state) {
        const double t = measured();
        const double b = baseline();
        if (t < 0 || b < 0) {
            state.SkipWithError("failed");
            return;
        }
        state.SetIterationTime(t);
        sum += t;
        base += b;
    }
    if (base > 0) state.counters[counter] = sum / base;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

double CopyOnce()
{
    const auto t0 = Clock::now();
    return FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-1/app.bin") ? Since(t0) : -1;
}

double OverwriteOnce()
{
    FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-2/tftp/src.bin");  // the source goes once placed
    const auto t0 = Clock::now();
    return FwUpadte_FileCopy("/mnt/nand1-2/tftp/src.bin", "/mnt/nand1-1/lib_romfs.bin") == 0 ? Since(t0) : -1;
}

double SumOnce()
{
    int32_t len = 0;
    uint32_t sum = 0;
    const auto t0 = Clock::now();
    if (FwUpdate_FileSum("/mnt/nand1-2/tftp/app.bin", &len, &sum) != 0) return -1;
    benchmark::DoNotOptimize(sum);
    return Since(t0);
}

// a baseline alone, for its own figures
void Plain(benchmark::State& state, double (*baseline)())
{
    R();
    for (auto _ : state) {
        const double b = baseline();
        if (b < 0) {
            state.SkipWithError("failed");
            return;
        }
        state.SetIterationTime(b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_InProcessCopy(benchmark::State& state) { Beside(state, "x_cp", CopyOnce, CpOnce); }
BENCHMARK(BM_InProcessCopy)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_InPlaceOverwrite512(benchmark::State& state)
{
    R();
    FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-1/lib_romfs.bin");
    Beside(state, "x_cp", OverwriteOnce, CpOnce);
}
BENCHMARK(BM_InPlaceOverwrite512)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Baseline_Cp(benchmark::State& state) { Plain(state, CpOnce); }
BENCHMARK(BM_Baseline_Cp)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ByteSum(benchmark::State& state) { Beside(state, "x_read_loop", SumOnce, ReadLoopOnce); }
BENCHMARK(BM_ByteSum)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Baseline_ReadLoop(benchmark::State& state) { Plain(state, ReadLoopOnce); }
BENCHMARK(BM_Baseline_ReadLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
