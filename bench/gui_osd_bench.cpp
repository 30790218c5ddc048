// Screen updates of the OSD: a whole menu (full update) and a string or sprite (region
// update), composed at the CPU with the chroma key, through the PC frame buffer.
#include <benchmark/benchmark.h>

#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "support/unit_root.h"

namespace {

// every layer busy, so each composition step does its full work
void FillLayers()
{
    for (int l = 0; l < OSD_LAYER_NUM; ++l) SetOneOsdLayerRectColor(l, 0, 0, 640, 480 - 60 * l, uint32_t(0x1000 + l));
}

void BM_FullUpdate(benchmark::State& state)
{
    UnitRoot_Fixture root;
    DevLayer_ResetForTest();
    osd_Initial();
    FillLayers();
    for (auto _ : state) UpdateOsdLayerBuf();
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
