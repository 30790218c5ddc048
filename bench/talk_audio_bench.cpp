// What talking costs: the unit's talk (capture thread, playback thread and the sound layer,
// talking to itself over the loopback) beside a minimal loop doing the same work — 64-sample
// frames every 8 ms captured, G.711 coded, sent, received, decoded and played — on the same
// paced sound stand-in. The two run in turns of a second each within one benchmark, and the
// process CPU time of each turn is compared.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/audio_service/alsa.h"
#include "app/audio_service/audio_service.h"
#include "app/audio_service/g711core.h"
#include "app/trace.h"
#include "support/alsa_paced.h"

namespace {

constexpr int kTurnMs = 1000;
constexpr int kUnitPort = 26003, kLoopPort = 26004;

void Quiet(const char*, size_t) {}

double CpuSeconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// capture, code, send; receive, decode, play: one blocking wait per step, nothing else
class MinimalTalk {
public:
    void Start()
    {
        stop_ = false;
        rx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(kLoopPort);
        a.sin_addr.s_addr = Loopback();
        bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        capture_ = std::thread([this, a] {
            AlsaCtrl* rec = alsa_read_init(nullptr, 8000, 1);
            snd_pcm_t* h = rec ? (rec->handle = alsa_open_r(rec->pcmdev, 16, 0, rec->rate)) : nullptr;
            int16_t s[AUDIO_FRAME_SAMPLES];
            uint8_t d[AUDIO_DATAGRAM_LEN] = {};
            while (h && !stop_) {
                if (alsa_wait(h, 100) <= 0) continue;
                if (alsa_read(h, s, AUDIO_FRAME_SAMPLES) < 1) continue;
                G711Encoder2(s, d + MEDIA_HEAD_LEN, AUDIO_FRAME_SAMPLES, 1);
                sendto(tx_, d, sizeof d, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            }
            alsa_read_uninit(rec);
        });
        playback_ = std::thread([this] {
            AlsaCtrl* rec = alsa_write_init(nullptr, 8000, 1);
            snd_pcm_t* h = rec ? (rec->handle = alsa_open_w(rec->pcmdev, 16, 0, rec->rate)) : nullptr;
            uint8_t d[AUDIO_RECEIVE_MAX];
            int16_t s[AUDIO_FRAME_SAMPLES];
            while (h && !stop_) {
                ssize_t n = recv(rx_, d, sizeof d, 0);
                if (n <= ssize_t(MEDIA_HEAD_LEN)) continue;
                G711Decoder2(s, d + MEDIA_HEAD_LEN, int(n) - int(MEDIA_HEAD_LEN), 1);
                alsa_write(h, s, int(n) - int(MEDIA_HEAD_LEN));
            }
            alsa_write_uninit(rec);
        });
    }
    void Stop()
    {
        stop_ = true;
        shutdown(rx_, SHUT_RDWR);
        capture_.join();
        playback_.join();
        close(rx_);
        close(tx_);
    }

private:
    std::atomic<bool> stop_{false};
    int rx_ = -1, tx_ = -1;
    std::thread capture_, playback_;
};

void BM_TalkCpuVersusMinimalLoop(benchmark::State& state)
{
    Trace_SetSink(Quiet);
    AlsaPaced paced;
    audio_to_process_state_init();
    audio_fm_process_state_init();
    double unit_s = 0, loop_s = 0;
    size_t unit_samples = 0, loop_samples = 0;
    for (auto _ : state) {
        size_t before = paced.SinkSamples().size();
        double c0 = CpuSeconds();
        API_talk_on_by_unicast(int(Loopback()), kUnitPort, kUnitPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
        API_talk_off();
        double c1 = CpuSeconds();
        size_t mid = paced.SinkSamples().size();
        MinimalTalk loop;
        loop.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(kTurnMs));
        loop.Stop();
        double c2 = CpuSeconds();
        unit_s += c1 - c0;
        loop_s += c2 - c1;
        unit_samples += mid - before;
        loop_samples += paced.SinkSamples().size() - mid;
    }
    const double turns = double(state.iterations());
    state.counters["unit_cpu_ms_per_s"] = unit_s * 1000 / turns;
    state.counters["loop_cpu_ms_per_s"] = loop_s * 1000 / turns;
    state.counters["unit_vs_loop"] = loop_s > 0 ? unit_s / loop_s : 0.0;
    // both must have played what they captured, or the figures compare nothing
    state.counters["unit_played_per_s"] = double(unit_samples) / turns;
    state.counters["loop_played_per_s"] = double(loop_samples) / turns;
    Trace_SetSink(nullptr);
}

}  // namespace

BENCHMARK(BM_TalkCpuVersusMinimalLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
