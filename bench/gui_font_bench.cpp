// A string of 50 characters through display_ext_string (conversion, layout, glyph copies,
// painting in layer 2 and the region update) in both faces, beside a plain FreeType loop that
// loads and renders the same characters in monochrome; "vs_freetype" is the ratio.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <string>

#include "app/gui/gui_font.h"
#include "app/gui/gui_osd.h"
#include "app/trace.h"
#include "board/dev_layer.h"
#include "support/unit_root.h"

namespace {

using Clock = std::chrono::steady_clock;
// An entry stays zero until BM_PlainFreeTypeMono has run for that face, and BM_DisplayExtString
// then leaves its ratio out.
double ns_plain[2] = {0, 0};  // the baseline's time per string, small and big face

double NsPerRun(Clock::duration d, benchmark::IterationCount n)
{
    // A count of zero is replaced by 1 to keep the division defined.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n ? n : 1);
}

void Quiet(const char*, size_t) {}

const std::string kText = "Wireless setting: 0123456789 abcdefghij KLMNOPQRST";  // 50 characters

// Argument 0 picks the small face and 1 the big one, and also indexes ns_plain. The library may
// call this several times with growing iteration counts; each call overwrites the entry, so the
// last one stands.
void BM_PlainFreeTypeMono(benchmark::State& state)
{
    const int big = int(state.range(0));
    UnitRoot_Fixture root;
    FT_Library lib;
    FT_Face face;
    FT_Init_FreeType(&lib);
    if (FT_New_Face(lib, root.Path("/mnt/nand1-2/res/unicode_font1.ttf").c_str(), 0, &face) != 0) {
        state.SkipWithError("no TrueType font in the unit root");
        FT_Done_FreeType(lib);
        return;
    }
    FT_Set_Pixel_Sizes(face, big ? 30 : 16, big ? 34 : 16);
    // A separate clock is read because the result has to outlive this benchmark for the other one
    // to divide by. Opening the font stays outside it.
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        for (char c : kText) {
            FT_Load_Glyph(face, FT_Get_Char_Index(face, FT_ULong(c)), FT_LOAD_DEFAULT);
            // Loading fills the face's single glyph slot and rendering turns it into a 1-bit
            // bitmap there. The next character replaces it, so nothing is cached between
            // characters.
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO);
            benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
        }
    }
    ns_plain[big] = NsPerRun(Clock::now() - t0, state.iterations());
    // The face belongs to the library object and is released before it.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}
BENCHMARK(BM_PlainFreeTypeMono)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DisplayExtString(benchmark::State& state)
{
    const int big = int(state.range(0));
    UnitRoot_Fixture root;
    Trace_SetSink(Quiet);
    DevLayer_ResetForTest();
    osd_Initial();
    if (init_ext_font() != 0) {
        state.SkipWithError("no TrueType font in the unit root");
        return;
    }
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state)
        display_ext_string(10, 100, 0xFFFF, 1, kText.data(), int(kText.size()), big ? FONT_SIZE_BIG : FONT_SIZE_SMALL,
                           TEXT_ENC_UTF8, 0);
    const double ns = NsPerRun(Clock::now() - t0, state.iterations());
    // Above 1 means slower than plain FreeType: 300 ns against 100 ns gives 3.
    if (ns_plain[big] > 0) state.counters["vs_freetype"] = ns / ns_plain[big];
    GuiFont_ResetForTest();
    GuiOsd_ResetForTest();
    DevLayer_ResetForTest();
    Trace_SetSink(nullptr);
}
// Registered after the baseline because benchmarks run in registration order by default, and the
// ratio needs ns_plain already filled.
BENCHMARK(BM_DisplayExtString)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
