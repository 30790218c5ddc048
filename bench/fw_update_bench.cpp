// Placing a 16 MiB program file: the in-process copy and the in-place overwrite in 512-byte
// blocks, beside cp of the same file in the same run; the 0x9004 byte sum beside a plain read
// loop over the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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

void BM_InProcessCopy(benchmark::State& state)
{
    R();
    for (auto _ : state)
        if (!FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-1/app.bin")) state.SkipWithError("copy");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_InProcessCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InPlaceOverwrite512(benchmark::State& state)
{
    R();
    FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-1/lib_romfs.bin");
    for (auto _ : state) {
        state.PauseTiming();
        FwFile_Copy("/mnt/nand1-2/tftp/app.bin", "/mnt/nand1-2/tftp/src.bin");  // the source goes once placed
        state.ResumeTiming();
        if (FwUpadte_FileCopy("/mnt/nand1-2/tftp/src.bin", "/mnt/nand1-1/lib_romfs.bin") != 0) state.SkipWithError("place");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_InPlaceOverwrite512)->Unit(benchmark::kMillisecond)->UseRealTime();

// baseline: the system's cp of the same file
void BM_Baseline_Cp(benchmark::State& state)
{
    const std::string from = R().path + "/mnt/nand1-2/tftp/app.bin", to = R().path + "/mnt/nand1-1/cp.bin";
    for (auto _ : state)
        if (Test_RunProgram({"cp", from, to}) != 0) state.SkipWithError("cp");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Baseline_Cp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ByteSum(benchmark::State& state)
{
    R();
    for (auto _ : state) {
        int32_t len = 0;
        uint32_t sum = 0;
        FwUpdate_FileSum("/mnt/nand1-2/tftp/app.bin", &len, &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ByteSum)->Unit(benchmark::kMillisecond)->UseRealTime();

// baseline: reading the same file in the same block size, nothing summed
void BM_Baseline_ReadLoop(benchmark::State& state)
{
    const std::string path = R().path + "/mnt/nand1-2/tftp/app.bin";
    std::vector<unsigned char> buf(65536);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        ssize_t n, total = 0;
        while ((n = read(fd, buf.data(), buf.size())) > 0) total += n;
        close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Baseline_ReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
