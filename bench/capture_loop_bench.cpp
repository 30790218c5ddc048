// Per frame, in tarvisk's form: the CPU time of the capture and encode thread (the camera
// frame read, EncodeH264, the recorder and snapshot hooks, the 50 ms pacing's wake-ups, the
// fragments sent, the camera buffer queued again) beside EncodeH264 alone on the same camera
// frames. The loop reports its ratio to that baseline (x_baseline), measured in the same run,
// beside the CPU time the PC camera itself spends delivering a frame (camera_ms).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/trace.h"
#include "app/variant.h"
#include "app/video_service/ip_camera_control/capture_procsee.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "board/dev_layer.h"
#include "board/pc_camera.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

constexpr int kFrames = 30;

void Quiet(const char*, size_t) {}

double CpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// tarvisk's variant on a fresh unit root, the camera delivering at once, traces muted
struct Env {
    UnitRoot_Fixture root;
    Env()
    {
        Trace_SetSink(Quiet);
        Variant_Select(ProgramKind::Tarvisk);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        V4l_ResetForTest();
        PcCamera_SetWaiting(false);
    }
    ~Env()
    {
        DevLayer_ResetForTest();
        Variant_Select(ProgramKind::Station);
        Trace_SetSink(nullptr);
    }
};

// kFrames camera frames as the capture loop reads them, copied into memory the encoder reads
struct CameraFrames {
    std::vector<std::vector<uint8_t>> pics;
    std::vector<uint32_t> addrs;
    double read_s = 0;  // CPU seconds per frame of the read and the requeue (the PC camera
                        // draws, packs and scales each frame on the reading thread)
    explicit CameraFrames(const ENCODE_PROFILE_t& p)
    {
        ENCODE_OBJ_t cam;
        if (InitV4l(&cam, int(p.width), int(p.height)) != 0) return;
        const size_t len = size_t(p.width) * p.height * 3 / 2;
        for (int i = 0; i < kFrames; ++i) {
            uint32_t frame = 0, ms = 0;
            const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            if (ReadV4LPicture(&cam, &frame, &ms) != 0) break;
            const uint8_t* px = static_cast<const uint8_t*>(DevPhys_Ptr(frame, len));
            if (!px) break;
            pics.emplace_back(px, px + len);
            TriggerV4LNextFrame(&cam);
            read_s += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        }
        if (!pics.empty()) read_s /= double(pics.size());
        CloseV4LDevice(&cam);
        for (auto& pic : pics) addrs.push_back(DevPhys_Map(pic.data(), pic.size()));
    }
    ~CameraFrames()
    {
        for (uint32_t a : addrs) DevPhys_Unmap(a);
    }
};

// EncodeH264 alone over the frames, `rounds` times: CPU seconds per frame
double EncodeBaseline(const ENCODE_PROFILE_t& p, const CameraFrames& f, int rounds)
{
    ENCODE_OBJ_t enc;
    if (f.addrs.empty() || InitH264Enc(&enc, p) != 0) return 0;
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    const uint32_t ys = p.width * p.height;
    const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    int n = 0;
    for (int r = 0; r < rounds; ++r)
        for (uint32_t a : f.addrs) {
            const ENCODE_FRAME_t planes{{a, a + ys, a + ys * 5 / 4, 0}};
            benchmark::DoNotOptimize(EncodeH264(&enc, out.data(), &planes));
            ++n;
        }
    const double s = (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0) / n;
    CloseH264Enc(&enc);
    return s;
}

void BM_EncodeH264Alone(benchmark::State& state)
{
    Env env;
    const ENCODE_PROFILE_t p = GetH264EncVideoPara(false);
    CameraFrames frames(p);
    if (frames.addrs.size() != size_t(kFrames)) {
        state.SkipWithError("the camera gave no frames");
        return;
    }
    for (auto _ : state) state.SetIterationTime(EncodeBaseline(p, frames, 1));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// one iteration: half a second of the running loop; its time is the process's CPU time per
// frame in that while (the controller waits on its queue, this thread sleeps)
void BM_CaptureLoop(benchmark::State& state)
{
    Env env;
    const ENCODE_PROFILE_t p = GetH264EncVideoPara(false);
    double baseline = 0, camera = 0;
    {
        CameraFrames frames(p);
        baseline = EncodeBaseline(p, frames, 2);
        camera = frames.read_s;
    }
    if (baseline <= 0) {
        state.SkipWithError("the encoder or the camera did not open");
        return;
    }
    // the fragments go to a bound socket on loopback that nobody reads
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &alen);
    EnableCapture(a.sin_addr.s_addr, ntohs(a.sin_port));
    for (int i = 0; i < 2000 && GetCaptureState() != CAPUTRE_RUN; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (GetCaptureState() != CAPUTRE_RUN) {
        state.SkipWithError("the capture loop did not run");
        DisableCapture();
        close(sink);
        return;
    }
    double cpu = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        const uint64_t f0 = PcCamera_State().frames;
        const double c0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double dc = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
        const uint64_t df = PcCamera_State().frames - f0;
        cpu += dc;
        frames += df;
        state.SetIterationTime(df ? dc / double(df) : dc);
    }
    DisableCapture();
    close(sink);
    state.SetItemsProcessed(int64_t(frames));
    state.counters["frames_per_s"] = double(frames) / (0.5 * double(state.iterations()));
    const double per_frame = frames ? cpu / double(frames) : 0;
    state.counters["x_baseline"] = per_frame / baseline;
    // the PC camera's own work of delivering a frame, part of the loop's time here (a sensor
    // does it on the board), and the baseline's, for reading the ratio
    state.counters["camera_ms"] = camera * 1e3;
    state.counters["encode_ms"] = baseline * 1e3;
}

}  // namespace

BENCHMARK(BM_CaptureLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_EncodeH264Alone)->UseManualTime()->Unit(benchmark::kMillisecond);
