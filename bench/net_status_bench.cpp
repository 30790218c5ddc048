// How long one link poll holds the soft-timer thread every 0.5 s: the runner starting
// "ifconfig eth0" (the stand-in of a unit root) and scanning its output for "RUNNING",
// beside the SIOCGIFFLAGS ioctl that reads the same flag, in the same run. The poll's
// "x_ioctl" counter is the ratio of the two.
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/task_net_manage/heartbeat_service.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

double ioctl_ns = 0;  // mean of the ioctl run, for the ratio

int RunningByIoctl(int fd)
{
    ifreq r{};
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) return -1;
    return (r.ifr_flags & IFF_RUNNING) ? 1 : 0;
}

void BM_LinkFlagBySiocgifflags(benchmark::State& state)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunningByIoctl(fd));
        n++;
    }
    ioctl_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
    close(fd);
}
BENCHMARK(BM_LinkFlagBySiocgifflags);

void BM_LinkPollThroughTheRunner(benchmark::State& state)
{
    setenv("STATION_IFACE", "lo", 1);
    UnitRoot_Fixture root;
    UnitPath_Reload();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NetStatus_ReadLink());
        n++;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
    state.counters["ms_held_per_poll"] = ns / 1e6;
    if (ioctl_ns > 0) state.counters["x_ioctl"] = ns / ioctl_ns;
    unsetenv("STATION_IFACE");
    UnitPath_Reload();
}
BENCHMARK(BM_LinkPollThroughTheRunner)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
