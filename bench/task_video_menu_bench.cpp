// Opening a menu of the demo set from another task through the menu task (post, switch, draw,
// ack, wake) beside drawing the same menu directly: the ratio is what the task hop costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/task_video_menu.h"
#include "app/task_table.h"
#include "board/dev_layer.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
// Mean time of one direct drawing in nanoseconds, left here by the direct benchmark for the task
// one to divide by. It stays 0 when the direct benchmark has not run earlier in the same process.
double ns_direct = 0;

double NsPerRun(Clock::duration d, benchmark::IterationCount n)
{
    // A run of zero iterations divides by 1 instead of 0.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n ? n : 1);
}

void Reset()
{
    VideoMenu_ResetForTest();
    GuiMenuRes_ResetForTest();
    GuiWidget_ResetForTest();
    GuiLanguage_ResetForTest();
    GuiFont_ResetForTest();
    GuiOsd_ResetForTest();
    DevLayer_ResetForTest();
}

void BM_DisplayOneMenuDirect(benchmark::State& state)
{
    UnitRoot_Fixture root;
    Reset();
    menu_resource_initial();
    // The loop is also timed by hand because the benchmark state does not hand its own measured
    // time back to this function.
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(DisplayOneMenu(8, 0));
    ns_direct = NsPerRun(Clock::now() - t0, state.iterations());
    Reset();
}
BENCHMARK(BM_DisplayOneMenuDirect)->Unit(benchmark::kMicrosecond);

void BM_StartInitOneMenuFromATask(benchmark::State& state)
{
    UnitRoot_Fixture root;
    Reset();
    if (!UnitRuntime_Start()) {
        state.SkipWithError("runtime");
        return;
    }
    Power_Down_Timer_Init();
    if (zaf_TaskInit_video_menu(0) != 0) {
        state.SkipWithError("task 11");
        return;
    }
    {
        TaskRunner caller(&task_ipcaller);
        caller.Run([] { CloseOneMenu(); });  // the task has loaded its resources
        Clock::duration spent{};
        // The whole timed loop runs inside the calling task, so handing the lambda to the runner
        // is paid once and stays outside the measured span.
        caller.Run([&] {
            const Clock::time_point t0 = Clock::now();
            for (auto _ : state)
                if (StartInitOneMenu(8, 0, 0) != 1) state.SkipWithError("no answer");
            spent = Clock::now() - t0;
        });
        // With 2000 ns direct and 3000 ns through the task this gives 1.5; without a direct figure
        // the counter is left out.
        if (ns_direct > 0) state.counters["vs_direct"] = NsPerRun(spent, state.iterations()) / ns_direct;
    }
    const uint8_t wake = 0;
    vdp_task_stop(&task_VideoMenu, &wake, 1);
    Reset();
}
// Wall time is used because the drawing happens on another thread, whose work the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_StartInitOneMenuFromATask)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
