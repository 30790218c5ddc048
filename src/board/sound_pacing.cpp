/*
 * Holds capture streams under a unit root to their sample rate by counting frames against the
 * monotonic clock. SoundPacing_Start puts a stream's clock into a map guarded by one lock; the
 * availability, read and wait calls look it up through Due and go straight to alsa-lib when the
 * stream has no entry. Successful reads advance the count that Due subtracts. Streams must be
 * started and closed through these functions, or the map won't match the open handles.
 */
#include "board/sound_pacing.h"

#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "board/sound_config.h"
#include "os/os_q.h"

namespace {

constexpr snd_pcm_sframes_t kWakeFrames = 64;  // the talk loop's read size

struct PacedStream {
    int64_t t0_ms = 0;
    unsigned rate = 8000;
    snd_pcm_sframes_t taken = 0;
};

struct SoundPacing_Run {
    std::mutex lock;
    std::map<snd_pcm_t*, PacedStream> streams;  // paced capture streams
};
SoundPacing_Run sound_pacing_run;

// frames real time has delivered and not yet been taken; -1 for a stream that is not paced
snd_pcm_sframes_t Due(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(sound_pacing_run.lock);
    auto it = sound_pacing_run.streams.find(pcm);
    if (it == sound_pacing_run.streams.end()) return -1;
    const PacedStream& s = it->second;
    // Multiplied before dividing, so part seconds count: 20 ms at 8000 Hz gives 20 * 8000 / 1000 =
    // 160 frames.
    const int64_t delivered = (os_monotonic_ms() - s.t0_ms) * int64_t(s.rate) / 1000;
    // Clamped at 0 because a negative result means "not paced" to the callers.
    return std::max<snd_pcm_sframes_t>(0, snd_pcm_sframes_t(delivered) - s.taken);
}

unsigned RateOf(snd_pcm_t* pcm)
{
    snd_pcm_hw_params_t* p = nullptr;
    snd_pcm_hw_params_alloca(&p);
    unsigned rate = 0;
    int dir = 0;
    // The fallback also keeps the rate non-zero, as SoundPacing_Wait divides by it.
    if (snd_pcm_hw_params_current(pcm, p) < 0 || snd_pcm_hw_params_get_rate(p, &rate, &dir) < 0 || rate == 0)
        return 8000;
    return rate;
}

}  // namespace

int SoundPacing_Start(snd_pcm_t* pcm)
{
    const int rc = snd_pcm_start(pcm);
    if (rc < 0 || SoundConfig_Path().empty() || snd_pcm_stream(pcm) != SND_PCM_STREAM_CAPTURE) return rc;
    PacedStream s;
    s.t0_ms = os_monotonic_ms();
    s.rate = RateOf(pcm);
    std::lock_guard<std::mutex> g(sound_pacing_run.lock);
    // Starting the same handle again replaces its entry, so the clock and the taken count begin
    // afresh.
    sound_pacing_run.streams[pcm] = s;
    return rc;
}

snd_pcm_sframes_t SoundPacing_AvailUpdate(snd_pcm_t* pcm)
{
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
    const snd_pcm_sframes_t due = Due(pcm);
    // An alsa-lib error is returned as it is, ahead of any pacing.
    if (avail < 0 || due < 0) return avail;
    return std::min(avail, due);
}

snd_pcm_sframes_t SoundPacing_Readi(snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t frames)
{
    const snd_pcm_sframes_t due = Due(pcm);
    if (due < 0) return snd_pcm_readi(pcm, buf, frames);
    if (due == 0) return -EAGAIN;  // a non-blocking stream with nothing yet
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buf, std::min<snd_pcm_uframes_t>(frames, snd_pcm_uframes_t(due)));
    if (n > 0) {
        std::lock_guard<std::mutex> g(sound_pacing_run.lock);
        // Looked up again because the lock is not held during the read, and the entry may have
        // gone meanwhile.
        auto it = sound_pacing_run.streams.find(pcm);
        if (it != sound_pacing_run.streams.end()) it->second.taken += n;
    }
    return n;
}

int SoundPacing_Wait(snd_pcm_t* pcm, int timeout_ms)
{
    const snd_pcm_sframes_t due = Due(pcm);
    if (due < 0) return snd_pcm_wait(pcm, timeout_ms);
    if (due >= kWakeFrames) return 1;
    // one sleep until real time has delivered the next read's frames (the first millisecond in
    // which Due counts them), or until the time-out
    int64_t ready_ms;
    {
        std::lock_guard<std::mutex> g(sound_pacing_run.lock);
        auto it = sound_pacing_run.streams.find(pcm);
        if (it == sound_pacing_run.streams.end()) return snd_pcm_wait(pcm, timeout_ms);
        const PacedStream& s = it->second;
        const int64_t frames = s.taken + kWakeFrames;
        // Rounded up, since Due rounds down: at 44100 Hz 64 frames need 1.45 ms, so the wake is at
        // 2 ms; at 1 ms Due would count only 44.
        ready_ms = s.t0_ms + (frames * 1000 + s.rate - 1) / int64_t(s.rate);
    }
    const int64_t now = os_monotonic_ms();
    // A negative time-out sets no limit, as with snd_pcm_wait.
    if (timeout_ms >= 0 && ready_ms > now + timeout_ms) ready_ms = now + timeout_ms;
    if (ready_ms > now) {
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        const int64_t ns = (ready_ms - now) * 1000000LL;
        at.tv_sec += time_t(ns / 1000000000LL);
        at.tv_nsec += long(ns % 1000000000LL);
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec++;
            at.tv_nsec -= 1000000000L;
        }
        // The deadline is absolute, so resuming after a signal does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    // After a time-out, even fewer than kWakeFrames frames count as ready.
    return Due(pcm) > 0 ? 1 : 0;
}

int SoundPacing_Close(snd_pcm_t* pcm)
{
    {
        // Forgotten before the close: once the handle is freed, a new stream may get the same
        // address and must not inherit this clock.
        std::lock_guard<std::mutex> g(sound_pacing_run.lock);
        sound_pacing_run.streams.erase(pcm);
    }
    return snd_pcm_close(pcm);
}
