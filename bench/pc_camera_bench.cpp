// What the PC camera costs a streaming unit: one frame taken through the camera handle as
// the capture thread takes it (synthetic picture drawn, controls applied, packed sensor frame
// and the planar frame at the capture size), beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "board/dev_layer.h"
#include "board/pc_camera.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr size_t kFrameBytes = PC_CAMERA_SENSOR_LEN + size_t(kW) * kH * 3 / 2;

void Quiet(const char*, size_t) {}
void NoSleep(uint32_t) {}

// the camera open with its waiting and pacing off
class OpenCamera {
public:
    OpenCamera()
    {
        Trace_SetSink(Quiet);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        V4l_ResetForTest();
        V4l_SetSleepForTest(NoSleep);
        PcCamera_SetWaiting(false);
        ok_ = InitV4l(&cam_, kW, kH) == 0;
    }
    ~OpenCamera()
    {
        CloseV4LDevice(&cam_);
        V4l_ResetForTest();
        DevLayer_ResetForTest();
        Trace_SetSink(nullptr);
    }
    bool ok() const { return ok_; }
    bool Frame()
    {
        uint32_t addr = 0, ms = 0;
        return ReadV4LPicture(&cam_, &addr, &ms) == 0;
    }

private:
    ENCODE_OBJ_t cam_;
    bool ok_ = false;
};

void BM_CameraFrame(benchmark::State& state)
{
    UnitRoot_Fixture root;
    OpenCamera cam;
    if (!cam.ok()) {
        state.SkipWithError("camera did not open");
        return;
    }
    for (auto _ : state)
        if (!cam.Frame()) state.SkipWithError("no frame");
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

void BM_MemcpyOfAFrame(benchmark::State& state)
{
    std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kFrameBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}

// both in one run, so the ratio compares like with like on this machine
void BM_CameraVersusMemcpy(benchmark::State& state)
{
    UnitRoot_Fixture root;
    OpenCamera cam;
    if (!cam.ok()) {
        state.SkipWithError("camera did not open");
        return;
    }
    std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
    double camera_s = 0, copy_s = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!cam.Frame()) state.SkipWithError("no frame");
        auto t1 = std::chrono::steady_clock::now();
        memcpy(b.data(), a.data(), kFrameBytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        camera_s += std::chrono::duration<double>(t1 - t0).count();
        copy_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = double(state.iterations());
    state.counters["camera_ms_per_frame"] = 1000 * camera_s / n;
    state.counters["memcpy_ms_per_frame"] = 1000 * copy_s / n;
    state.counters["camera_over_memcpy"] = camera_s / copy_s;
}

BENCHMARK(BM_CameraFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOfAFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CameraVersusMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
