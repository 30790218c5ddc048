// Drawing a menu of 39 entries from the resource files (each image read from res.dat at its
// offset, into its layer, then one full update) beside plain reads of the same image bytes
// and one full update: the cost of the page logic and the per-image opens over the floor.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "res_builder/res_builder.h"
#include "support/unit_root.h"

namespace {

using Clock = std::chrono::steady_clock;
double ns_plain = 0;

double NsPerRun(Clock::duration d, benchmark::IterationCount n)
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n ? n : 1);
}

// 39 icons of 60 x 40 with a text image each, on a full background
std::string Manifest()
{
    std::string m = "image bkgd 1 w=640 h=480 colour=2124\n";
    for (int i = 1; i <= 39; ++i) {
        m += "image icon " + std::to_string(i) + " w=60 h=40 colour=041F sel=FD20\n";
        m += "image text " + std::to_string(i) + " w=60 h=12 colour=FFFF\n";
    }
    m += "menu 1 bkgd=1\n";
    for (int i = 0; i < 39; ++i)
        m += "entry tab=" + std::to_string(i + 1) + " icon=" + std::to_string(i + 1) + " x=" + std::to_string(i % 10 * 64) +
             " y=" + std::to_string(i / 10 * 110) + " ty=" + std::to_string(i / 10 * 110 + 42) + "\n";
    return m;
}

struct Set {
    UnitRoot_Fixture root;
    std::vector<std::pair<uint32_t, size_t>> images;  // offset and bytes of every image the page reads
    Set()
    {
        ResSetSpec set;
        std::vector<ResFile> files;
        std::string error;
        ResBuilder_ParseMenu(Manifest(), &set, &error);
        ResBuilder_MenuFiles(set, "", RES_DEFAULT_CAPTION_TTF, &files, &error);
        ResBuilder_WriteFiles(files, root.Path("/mnt/nand1-2/res"), &error);
        DevLayer_ResetForTest();
        GuiMenuRes_ResetForTest();
        menu_resource_load();
        osd_Initial();
        for (const ResFile& f : files) {
            if (f.name != "icon.idx" && f.name != "text.idx" && f.name != "bkgd.idx") continue;
            for (size_t i = 16; i + 16 <= f.bytes.size(); i += 16) {
                const ResIdxRecord r = ResIdx_Unpack(&f.bytes[i]);
                images.push_back({r.offset, size_t(r.w) * r.h * 2});
            }
        }
    }
    ~Set()
    {
        GuiMenuRes_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
};

void BM_PlainReadsAndOneUpdate(benchmark::State& state)
{
    Set s;
    std::vector<uint8_t> buf(640 * 480 * 2);
    const int fd = open(UnitPath("/mnt/nand1-2/res/res.dat").c_str(), O_RDONLY);
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        for (const auto& [off, len] : s.images) benchmark::DoNotOptimize(pread(fd, buf.data(), len, off_t(off)));
        UpdateOsdLayerBuf();
    }
    ns_plain = NsPerRun(Clock::now() - t0, state.iterations());
    close(fd);
    state.counters["images"] = double(s.images.size());
}
BENCHMARK(BM_PlainReadsAndOneUpdate)->Unit(benchmark::kMicrosecond);

void BM_DisplayOneMenu39(benchmark::State& state)
{
    Set s;
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(DisplayOneMenu(1, 0));
    if (ns_plain > 0) state.counters["vs_plain_reads"] = NsPerRun(Clock::now() - t0, state.iterations()) / ns_plain;
}
BENCHMARK(BM_DisplayOneMenu39)->Unit(benchmark::kMicrosecond);

}  // namespace
