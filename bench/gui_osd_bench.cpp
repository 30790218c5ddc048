// Screen updates of the OSD: a whole menu (full update) and a string or sprite (region
// update), composed at the CPU with the chroma key, through the PC frame buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "support/unit_root.h"

namespace {

// every layer busy, so each composition step does its full work
void FillLayers()
{
    for (int l = 0; l < OSD_LAYER_NUM; ++l) SetOneOsdLayerRectColor(l, 0, 0, 640, 480 - 60 * l, uint32_t(0x1000 + l));
}

using Clock = std::chrono::steady_clock;
double ns_plain_copy = 0;  // the baseline's time per screen

double NsPerRun(Clock::duration d, benchmark::IterationCount n)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n ? n : 1);
}

// the floor of a full update: one screen of RGB565 copied once
void BM_PlainScreenCopy(benchmark::State& state)
{
    std::vector<uint8_t> src(640 * 480 * 2, 0x5A), dst(src.size());
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    ns_plain_copy = NsPerRun(Clock::now() - t0, state.iterations());
}
BENCHMARK(BM_PlainScreenCopy)->Unit(benchmark::kMicrosecond);

void BM_FullUpdate(benchmark::State& state)
{
    UnitRoot_Fixture root;
    DevLayer_ResetForTest();
    osd_Initial();
    FillLayers();
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) UpdateOsdLayerBuf();
    if (ns_plain_copy > 0) state.counters["vs_plain_copy"] = NsPerRun(Clock::now() - t0, state.iterations()) / ns_plain_copy;
    GuiOsd_ResetForTest();
    DevLayer_ResetForTest();
}
BENCHMARK(BM_FullUpdate)->Unit(benchmark::kMicrosecond);

void BM_RegionUpdate(benchmark::State& state)
{
    UnitRoot_Fixture root;
    DevLayer_ResetForTest();
    osd_Initial();
    FillLayers();
    // one 16 x 24 character cell row of 20 characters
    for (auto _ : state) UpdateOsdLayerBuf2(100, 200, 320, 24);
    GuiOsd_ResetForTest();
    DevLayer_ResetForTest();
}
BENCHMARK(BM_RegionUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
