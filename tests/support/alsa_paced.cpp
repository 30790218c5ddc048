/*
 * Simulates sound hardware by arithmetic on a steady clock: no thread runs, and each query works
 * out how many 64-frame granules have passed since the stream was last looked at. The functions in
 * kPaced stand where alsa-lib calls would, and they work on the PacedRun that the global paced
 * points to, under its one mutex. Captured samples come from a source function, and written ones
 * go to a sink that tests read back through AlsaPaced. Tests also inject errors, stalls and states
 * there, and the condition variable wakes blocked callers when something changes. A stream must be
 * opened, given hardware parameters and thereby prepared before it can be started.
 */
#include "support/alsa_paced.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "app/audio_service/alsa_ops.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr snd_pcm_uframes_t kGranule = 64;  // frames delivered or drained at a time

int64_t NowUs(Clock::time_point base)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - base).count();
}

// The defaults agree with those in PacedPcm: 8 periods of 1024 frames make its buffer of 8192, and
// 64 frames at 8000 Hz make its granule of 8000 µs. Change them together.
struct PacedHwParams {
    unsigned rate = 8000;
    unsigned channels = 1;
    snd_pcm_uframes_t period = 1024;
    unsigned periods = 8;
};

struct PacedSwParams {
    snd_pcm_uframes_t start_threshold = 1;
    snd_pcm_uframes_t stop_threshold = 0;
};

// One open stream, owned by PacedRun::pcms; the snd_pcm_t* a caller holds is its address. The
// counters are only as fresh as the last Advance, so read them through Avail or after calling
// Advance.
struct PacedPcm {
    std::string dev;
    bool capture = false;
    bool nonblock = false;
    snd_pcm_state_t state = SND_PCM_STATE_OPEN;
    PacedHwParams hw;
    snd_pcm_uframes_t buffer = 8192;
    PacedSwParams sw;
    int64_t granule_us = 8000;
    int64_t t_ref = 0;      // start of the granule being delivered or drained
    // Both counters run on from the last Restart; their difference is the number of frames waiting
    // to be read.
    uint64_t produced = 0;  // capture
    uint64_t consumed = 0;
    uint64_t queued = 0;    // playback: frames in the buffer
};

// A mixer element that also serves as its own snd_mixer_elem_t handle. The next pointer lets
// ElemNext walk the card without knowing which list the element is in.
struct PacedElem {
    AlsaPacedMixerElem e;
    PacedElem* next = nullptr;
};

struct PacedMixer {
    std::string card;
    bool loaded = false;
};

// Everything one AlsaPaced object holds. The lock guards all the fields, but not the global
// pointer to the run, so objects must not be made or destroyed while other threads are in these
// calls.
struct PacedRun {
    std::mutex lock;
    std::condition_variable changed;
    Clock::time_point base = Clock::now();
    std::function<int16_t(uint64_t)> source;
    // Indexed by AlsaPacedOp, which is why Count has to stay the last enumerator.
    int fail_err[int(AlsaPacedOp::Count)] = {};
    int fail_times[int(AlsaPacedOp::Count)] = {};
    AlsaPacedHw hw;
    bool stall_capture = false;
    bool stall_playback = false;
    int playback_waiters = 0;  // threads inside Wait on a playback stream
    std::list<std::unique_ptr<PacedPcm>> pcms;
    std::map<std::string, std::list<PacedElem>> cards;
    std::vector<AlsaPacedWrite> sink;
    // Running total over the sink, so that WaitSinkSamples need not add up the writes at each
    // wake-up.
    size_t sink_samples = 0;
    // Frames read over all capture streams. Unlike a stream's own counters, it survives Restart
    // and Close.
    uint64_t captured = 0;
    std::vector<std::string> calls;
};
PacedRun* paced = nullptr;

// The alsa handle types are opaque, so each handle is simply one of our own objects under another
// pointer type. These casts hold only for handles that this table gave out.
PacedPcm* P(snd_pcm_t* pcm) { return reinterpret_cast<PacedPcm*>(pcm); }
PacedHwParams* H(snd_pcm_hw_params_t* p) { return reinterpret_cast<PacedHwParams*>(p); }
const PacedHwParams* H(const snd_pcm_hw_params_t* p) { return reinterpret_cast<const PacedHwParams*>(p); }
PacedSwParams* S(snd_pcm_sw_params_t* p) { return reinterpret_cast<PacedSwParams*>(p); }
PacedMixer* M(snd_mixer_t* m) { return reinterpret_cast<PacedMixer*>(m); }
PacedElem* E(snd_mixer_elem_t* e) { return reinterpret_cast<PacedElem*>(e); }

// 0, or the error injected for this call
int Injected(AlsaPacedOp op)
{
    int i = int(op);
    // The count goes down only when a call gets this far. An injected error of 0 uses up a count,
    // yet the caller takes it as no error.
    if (paced->fail_times[i] <= 0) return 0;
    paced->fail_times[i]--;
    return paced->fail_err[i];
}

// The caller holds the lock. Callers log before they ask Injected, so a call that was made to fail
// still shows up in the list.
void Log(const std::string& s) { paced->calls.push_back(s); }

// brings a running stream's counters up to now
void Advance(PacedPcm* p)
{
    int64_t now = NowUs(paced->base);
    if (p->state != SND_PCM_STATE_RUNNING) {
        // Time spent outside RUNNING is thrown away, so it does not turn into frames later.
        p->t_ref = now;
        return;
    }
    int64_t g = (now - p->t_ref) / p->granule_us;
    if (g <= 0) return;
    // Moves on by whole granules and not to now, so the remainder counts next time: with 8000 µs
    // granules, 20000 µs gives two granules and leaves 4000 µs. It comes before the stall checks
    // so that stalled time is dropped and does not arrive as a burst when the stall ends.
    p->t_ref += g * p->granule_us;
    if (p->capture) {
        if (paced->stall_capture) return;
        p->produced += uint64_t(g) * kGranule;
        // A buffer that is exactly full is still fine. With 8192 frames at 8000 Hz, 128 granules
        // fill it and the 129th, after 1032 ms without a read, is an overrun.
        if (p->produced - p->consumed > p->buffer) p->state = SND_PCM_STATE_XRUN;
    } else {
        if (paced->stall_playback) return;
        uint64_t drain = uint64_t(g) * kGranule;
        // Draining the last queued frame is not yet an underrun: with 64 frames queued, one
        // granule leaves 0 and the stream runs on; the next granule finds too little.
        if (drain > p->queued) {
            p->queued = 0;
            // an underrun stops the stream only when the stop threshold lies within the buffer
            if (p->sw.stop_threshold <= p->buffer) p->state = SND_PCM_STATE_XRUN;
        } else {
            p->queued -= drain;
        }
    }
}

// Frames ready to read for capture, or free room for playback. The caller holds the lock.
snd_pcm_sframes_t Avail(PacedPcm* p)
{
    Advance(p);
    if (p->capture) return snd_pcm_sframes_t(p->produced - p->consumed);
    if (paced->stall_playback) return 0;  // a frozen device has no room
    return snd_pcm_sframes_t(p->buffer - p->queued);
}

// Turns the two broken states into the codes alsa-lib uses for them; OPEN, SETUP and the rest
// count as no error here.
int StateError(PacedPcm* p)
{
    if (p->state == SND_PCM_STATE_XRUN) return -EPIPE;
    if (p->state == SND_PCM_STATE_SUSPENDED) return -ESTRPIPE;
    return 0;
}

// Enters a state with an empty buffer and the clock starting now. Since the capture counters go
// back to 0, the source function sees frame 0 again after a recovery.
void Restart(PacedPcm* p, snd_pcm_state_t state)
{
    p->state = state;
    p->produced = p->consumed = 0;
    p->queued = 0;
    p->t_ref = NowUs(paced->base);
}

// ---- PCM ----

int Open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    std::lock_guard<std::mutex> g(paced->lock);
    bool capture = stream == SND_PCM_STREAM_CAPTURE;
    Log(std::string("open ") + (name ? name : "") + (capture ? " capture" : " playback") +
        ((mode & SND_PCM_NONBLOCK) ? " nonblock" : " block"));
    if (int e = Injected(AlsaPacedOp::Open)) return e;
    auto p = std::make_unique<PacedPcm>();
    p->dev = name ? name : "";
    p->capture = capture;
    p->nonblock = (mode & SND_PCM_NONBLOCK) != 0;
    *pcm = reinterpret_cast<snd_pcm_t*>(p.get());
    // Moving the unique_ptr into the list leaves the object where it is, so the handle just given
    // out stays good until Close.
    paced->pcms.push_back(std::move(p));
    paced->changed.notify_all();
    return 0;
}

int Close(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("close " + P(pcm)->dev);
    paced->pcms.remove_if([pcm](const std::unique_ptr<PacedPcm>& p) { return p.get() == P(pcm); });
    // Wakes a writer blocked in Writei, which then finds its stream gone and returns -EBADFD.
    paced->changed.notify_all();
    return 0;
}

int Start(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("start " + P(pcm)->dev);
    if (int e = Injected(AlsaPacedOp::Start)) return e;
    // A stream that is already running, or has no hardware parameters yet, is refused.
    if (P(pcm)->state != SND_PCM_STATE_PREPARED) return -EBADFD;
    Restart(P(pcm), SND_PCM_STATE_RUNNING);
    return 0;
}

int Prepare(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("prepare " + P(pcm)->dev);
    if (int e = Injected(AlsaPacedOp::Prepare)) return e;
    Restart(P(pcm), SND_PCM_STATE_PREPARED);
    return 0;
}

int Drain(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("drain " + P(pcm)->dev);
    if (int e = Injected(AlsaPacedOp::Drain)) return e;
    // Does not wait for the queue to play out: the queued frames are dropped at once. The sink has
    // them already, as Writei records samples when it accepts them.
    Restart(P(pcm), SND_PCM_STATE_SETUP);
    return 0;
}

int Resume(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("resume " + P(pcm)->dev);
    if (int e = Injected(AlsaPacedOp::Resume)) return e;
    // Leaves the counters alone, unlike Recover, so buffered frames are still there after a
    // suspend. In other states it does nothing and reports success.
    if (P(pcm)->state == SND_PCM_STATE_SUSPENDED) P(pcm)->state = SND_PCM_STATE_RUNNING;
    return 0;
}

int Recover(snd_pcm_t* pcm, int err, int silent)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("recover " + P(pcm)->dev + " " + std::to_string(err) + (silent ? " silent" : ""));
    if (int e = Injected(AlsaPacedOp::Recover)) return e;
    // As with snd_pcm_recover, only an xrun or a suspend can be repaired, and the stream is then
    // prepared but not running. Other codes are handed back unchanged.
    if (err == -EPIPE || err == -ESTRPIPE) {
        Restart(P(pcm), SND_PCM_STATE_PREPARED);
        return 0;
    }
    return err;
}

// Does not block in either open mode: when nothing is there it returns -EAGAIN. Otherwise it
// returns what is ready, up to the frames asked for.
snd_pcm_sframes_t Readi(snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t frames)
{
    std::lock_guard<std::mutex> g(paced->lock);
    PacedPcm* p = P(pcm);
    if (int e = Injected(AlsaPacedOp::Readi)) return e;
    // The first read starts a prepared stream. Its clock starts at this moment, so that read
    // normally finds nothing and the first 64 frames come a granule later.
    if (p->state == SND_PCM_STATE_PREPARED) Restart(p, SND_PCM_STATE_RUNNING);
    snd_pcm_sframes_t avail = Avail(p);
    // Must follow Avail, since it is Avail that notices an overrun.
    if (int e = StateError(p)) return e;
    if (avail <= 0) return -EAGAIN;
    snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>(snd_pcm_uframes_t(avail), frames);
    int16_t* out = static_cast<int16_t*>(buf);
    for (snd_pcm_uframes_t i = 0; i < n; i++) {
        // The source runs with the lock held, so it must not call back into AlsaPaced. The default
        // ramp goes up by 8 a frame and wraps: frame 4095 gives 32760, frame 4096 gives -32768,
        // and frame 8192 is 0 again.
        int16_t s = paced->source ? paced->source(p->consumed + i) : int16_t((p->consumed + i) * 8);
        for (unsigned c = 0; c < p->hw.channels; c++) out[i * p->hw.channels + c] = s;
    }
    p->consumed += n;
    paced->captured += n;
    paced->changed.notify_all();
    return snd_pcm_sframes_t(n);
}

// A blocking write waits until all its frames fit; a nonblocking one takes what fits. With 8100 of
// 8192 frames queued there is room for 92, so a write of 160 is cut to 92 when nonblocking, and
// otherwise waits for two more granules (92 + 128 = 220).
snd_pcm_sframes_t Writei(snd_pcm_t* pcm, const void* buf, snd_pcm_uframes_t frames)
{
    std::unique_lock<std::mutex> g(paced->lock);
    PacedPcm* p = P(pcm);
    if (int e = Injected(AlsaPacedOp::Writei)) return e;
    // Also the way out for a blocking write larger than the buffer, which can't ever fit: it ends
    // with -EIO.
    auto give_up = Clock::now() + std::chrono::seconds(30);  // a stalled test must not hang for ever
    for (;;) {
        bool still_open = false;
        // The wait below lets go of the lock, so another thread may have closed and freed the
        // stream. Its address is looked up in the list before p is touched again.
        for (auto& q : paced->pcms) still_open = still_open || q.get() == p;
        if (!still_open) return -EBADFD;
        if (int e = StateError(p)) return e;
        snd_pcm_sframes_t room = Avail(p);
        if (room >= snd_pcm_sframes_t(frames) || (p->nonblock && room > 0)) break;
        if (p->nonblock) return -EAGAIN;
        // Playback drains by the clock and nobody signals it, so the wait is cut into 2 ms slices
        // to look again.
        if (paced->changed.wait_until(g, std::min(give_up, Clock::now() + std::chrono::milliseconds(2))) ==
                std::cv_status::timeout &&
            Clock::now() >= give_up)
            return -EIO;
    }
    snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>(frames, snd_pcm_uframes_t(Avail(p)));
    const int16_t* in = static_cast<const int16_t*>(buf);
    AlsaPacedWrite w{NowUs(paced->base), p->dev, {}};
    // Keeps the first channel only, so one sink sample stands for one frame whatever the channel
    // count.
    for (snd_pcm_uframes_t i = 0; i < n; i++) w.samples.push_back(in[i * p->hw.channels]);
    paced->sink_samples += w.samples.size();
    paced->sink.push_back(std::move(w));
    p->queued += n;
    // Playback starts by itself once enough is queued: with a threshold of 320, the second write
    // of 160 starts it. The clock is set here so that the first granule drains a full granule
    // later.
    if (p->state == SND_PCM_STATE_PREPARED && p->queued >= p->sw.start_threshold) {
        p->state = SND_PCM_STATE_RUNNING;
        p->t_ref = NowUs(paced->base);
    }
    paced->changed.notify_all();
    return snd_pcm_sframes_t(n);
}

snd_pcm_sframes_t AvailUpdate(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    if (int e = Injected(AlsaPacedOp::AvailUpdate)) return e;
    snd_pcm_sframes_t a = Avail(P(pcm));
    if (int e = StateError(P(pcm))) return e;
    return a;
}

// Brings the stream up to date first, so an xrun that came about since the last call is seen.
// Errors can't be injected here; StatusState is the variant that allows it.
snd_pcm_state_t State(snd_pcm_t* pcm)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Advance(P(pcm));
    return P(pcm)->state;
}

// Returns 1 when a period is ready, 0 on timeout and a negative code for a broken stream. A
// timeout of 0 still checks once, and a negative one stands for an hour.
int Wait(snd_pcm_t* pcm, int timeout_ms)
{
    std::unique_lock<std::mutex> g(paced->lock);
    PacedPcm* p = P(pcm);
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 3600000 : timeout_ms);
    // Counts this thread as a playback waiter for StallPlaybackInWait, on each way out of the
    // function. It is declared after the lock guard, so its destructor runs while the lock is
    // still held.
    struct Waiter {
        PacedPcm* p;
        explicit Waiter(PacedPcm* pcm) : p(pcm)
        {
            if (p->capture) return;
            paced->playback_waiters++;
            paced->changed.notify_all();
        }
        ~Waiter()
        {
            if (!p->capture) paced->playback_waiters--;
        }
    } waiter(p);
    for (;;) {
        snd_pcm_sframes_t a = Avail(p);
        if (int e = StateError(p)) return e;
        // ready once a period is there, as alsa-lib's default minimum
        if (a >= snd_pcm_sframes_t(p->hw.period)) return 1;
        if (Clock::now() >= until) return 0;
        paced->changed.wait_until(g, std::min(until, Clock::now() + std::chrono::milliseconds(1)));
    }
}

int StatusState(snd_pcm_t* pcm, snd_pcm_state_t* state)
{
    std::lock_guard<std::mutex> g(paced->lock);
    if (int e = Injected(AlsaPacedOp::Status)) return e;
    Advance(P(pcm));
    *state = P(pcm)->state;
    return 0;
}

// ---- hardware and software parameters ----

int HwMalloc(snd_pcm_hw_params_t** p)
{
    *p = reinterpret_cast<snd_pcm_hw_params_t*>(new PacedHwParams);
    return 0;
}

void HwFree(snd_pcm_hw_params_t* p) { delete H(p); }

int HwAny(snd_pcm_t* pcm, snd_pcm_hw_params_t* p)
{
    std::lock_guard<std::mutex> g(paced->lock);
    (void)pcm;
    *H(p) = PacedHwParams{};
    return Injected(AlsaPacedOp::HwParamsAny);
}

int HwAccess(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_access_t access)
{
    std::lock_guard<std::mutex> g(paced->lock);
    // The access mode and format are logged but not stored; Readi and Writei treat the buffer as
    // interleaved 16-bit samples regardless.
    Log("access " + std::string(snd_pcm_access_name(access)));
    return Injected(AlsaPacedOp::SetAccess);
}

int HwFormat(snd_pcm_t*, snd_pcm_hw_params_t*, snd_pcm_format_t format)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("format " + std::string(snd_pcm_format_name(format)));
    return Injected(AlsaPacedOp::SetFormat);
}

int HwChannels(snd_pcm_t*, snd_pcm_hw_params_t* p, unsigned int channels)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("channels " + std::to_string(channels));
    if (int e = Injected(AlsaPacedOp::SetChannels)) return e;
    H(p)->channels = channels;
    return 0;
}

int HwRate(snd_pcm_t*, snd_pcm_hw_params_t* p, unsigned int* rate, int*)
{
    std::lock_guard<std::mutex> g(paced->lock);
    // Logs what was asked for, before the granted value replaces it. HwPeriod and HwPeriods do the
    // same.
    Log("rate_near " + std::to_string(*rate));
    if (int e = Injected(AlsaPacedOp::SetRate)) return e;
    // The granted value goes back through the pointer, as the real "near" calls do, so a caller
    // that asks for 8000 and is granted 48000 must read it back.
    if (paced->hw.rate) *rate = paced->hw.rate;
    H(p)->rate = *rate;
    return 0;
}

int HwPeriod(snd_pcm_t*, snd_pcm_hw_params_t* p, snd_pcm_uframes_t* frames, int*)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("period_size_near " + std::to_string(*frames));
    if (int e = Injected(AlsaPacedOp::SetPeriodSize)) return e;
    if (paced->hw.period) *frames = paced->hw.period;
    H(p)->period = *frames;
    return 0;
}

int HwPeriods(snd_pcm_t*, snd_pcm_hw_params_t* p, unsigned int* periods, int*)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("periods_near " + std::to_string(*periods));
    if (int e = Injected(AlsaPacedOp::SetPeriods)) return e;
    if (paced->hw.periods) *periods = paced->hw.periods;
    H(p)->periods = *periods;
    return 0;
}

int HwBufferSize(const snd_pcm_hw_params_t* p, snd_pcm_uframes_t* frames)
{
    std::lock_guard<std::mutex> g(paced->lock);
    if (int e = Injected(AlsaPacedOp::GetBufferSize)) return e;
    *frames = H(p)->period * H(p)->periods;
    return 0;
}

// Copies the chosen parameters into the stream, works out its pace and prepares it, so no separate
// Prepare is needed before the first read or write.
int HwInstall(snd_pcm_t* pcm, snd_pcm_hw_params_t* p)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("hw_params");
    if (int e = Injected(AlsaPacedOp::HwParams)) return e;
    PacedPcm* s = P(pcm);
    s->hw = *H(p);
    s->buffer = s->hw.period * s->hw.periods;
    // 64 frames take 8000 µs at 8000 Hz and 1333 µs at 48000 Hz, rounded down. A rate of 0 falls
    // back to 8000 to avoid dividing by zero.
    s->granule_us = int64_t(kGranule) * 1000000 / (s->hw.rate ? s->hw.rate : 8000);
    // Software parameters start afresh with each hardware setup, so SwInstall has to come after
    // this call. A stop threshold equal to the buffer makes an underrun stop the stream; a larger
    // one lets it run on.
    s->sw = PacedSwParams{1, s->buffer};
    Restart(s, SND_PCM_STATE_PREPARED);
    return 0;
}

int SwMalloc(snd_pcm_sw_params_t** p)
{
    *p = reinterpret_cast<snd_pcm_sw_params_t*>(new PacedSwParams);
    return 0;
}

void SwFree(snd_pcm_sw_params_t* p) { delete S(p); }

// Gives the caller a copy to edit; SwStart and SwStop change only that copy, and nothing reaches
// the stream until SwInstall.
int SwCurrent(snd_pcm_t* pcm, snd_pcm_sw_params_t* p)
{
    std::lock_guard<std::mutex> g(paced->lock);
    if (int e = Injected(AlsaPacedOp::SwParamsCurrent)) return e;
    *S(p) = P(pcm)->sw;
    return 0;
}

int SwStart(snd_pcm_t*, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("start_threshold " + std::to_string(v));
    if (int e = Injected(AlsaPacedOp::SetStartThreshold)) return e;
    S(p)->start_threshold = v;
    return 0;
}

int SwStop(snd_pcm_t*, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("stop_threshold " + std::to_string(v));
    if (int e = Injected(AlsaPacedOp::SetStopThreshold)) return e;
    S(p)->stop_threshold = v;
    return 0;
}

int SwInstall(snd_pcm_t* pcm, snd_pcm_sw_params_t* p)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("sw_params");
    if (int e = Injected(AlsaPacedOp::SwParams)) return e;
    P(pcm)->sw = *S(p);
    return 0;
}

// ---- mixer ----

int MixerOpen(snd_mixer_t** m, int)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("mixer_open");
    if (int e = Injected(AlsaPacedOp::MixerOpen)) return e;
    *m = reinterpret_cast<snd_mixer_t*>(new PacedMixer);
    return 0;
}

int MixerAttach(snd_mixer_t* m, const char* card)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log(std::string("mixer_attach ") + (card ? card : ""));
    if (int e = Injected(AlsaPacedOp::MixerAttach)) return e;
    // A card exists once AddMixerElem has named it.
    if (!card || !paced->cards.count(card)) return -ENOENT;
    M(m)->card = card;
    return 0;
}

int MixerRegister(snd_mixer_t*)
{
    std::lock_guard<std::mutex> g(paced->lock);
    return Injected(AlsaPacedOp::MixerRegister);
}

int MixerLoad(snd_mixer_t* m)
{
    std::lock_guard<std::mutex> g(paced->lock);
    if (int e = Injected(AlsaPacedOp::MixerLoad)) return e;
    M(m)->loaded = true;
    return 0;
}

int MixerClose(snd_mixer_t* m)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("mixer_close");
    // Frees only the mixer handle. The elements belong to the run, so the values set on them can
    // still be read through MixerElem.
    delete M(m);
    return 0;
}

snd_mixer_elem_t* MixerFirst(snd_mixer_t* m)
{
    std::lock_guard<std::mutex> g(paced->lock);
    auto it = paced->cards.find(M(m)->card);
    // Without a MixerLoad the card looks empty, even when it has elements.
    if (!M(m)->loaded || it == paced->cards.end() || it->second.empty()) return nullptr;
    return reinterpret_cast<snd_mixer_elem_t*>(&it->second.front());
}

// The walk ends with null, as the last element's next pointer stays unset. These plain readers
// take no lock, so cards should be filled before the code under test uses them.
snd_mixer_elem_t* ElemNext(snd_mixer_elem_t* e) { return reinterpret_cast<snd_mixer_elem_t*>(E(e)->next); }
const char* ElemName(snd_mixer_elem_t* e) { return E(e)->e.name.c_str(); }
int HasCapVol(snd_mixer_elem_t* e) { return E(e)->e.capture_volume; }
int HasPbVol(snd_mixer_elem_t* e) { return E(e)->e.playback_volume; }
int HasCapSw(snd_mixer_elem_t* e) { return E(e)->e.capture_switch; }
int HasPbSw(snd_mixer_elem_t* e) { return E(e)->e.playback_switch; }

int CapRange(snd_mixer_elem_t* e, long* min, long* max)
{
    *min = E(e)->e.capture_min;
    *max = E(e)->e.capture_max;
    return 0;
}

int PbRange(snd_mixer_elem_t* e, long* min, long* max)
{
    *min = E(e)->e.playback_min;
    *max = E(e)->e.playback_max;
    return 0;
}

// Stores the value as given, without holding it to the element's range, so a test sees exactly
// what was asked for.
int SetCapVol(snd_mixer_elem_t* e, long v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("capture_volume " + E(e)->e.name + " " + std::to_string(v));
    E(e)->e.capture_value = v;
    return 0;
}

int SetPbVol(snd_mixer_elem_t* e, long v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    Log("playback_volume " + E(e)->e.name + " " + std::to_string(v));
    E(e)->e.playback_value = v;
    return 0;
}

int SetCapSw(snd_mixer_elem_t* e, int v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    E(e)->e.capture_switch_value = v;
    return 0;
}

int SetPbSw(snd_mixer_elem_t* e, int v)
{
    std::lock_guard<std::mutex> g(paced->lock);
    E(e)->e.playback_switch_value = v;
    return 0;
}

// Designated initialisers must follow the order in which AlsaLibOps declares its fields, so a new
// entry goes in at its place there and not simply at the end.
const AlsaLibOps kPaced = {
    .name = "paced stand-in",
    .pcm_open = Open,
    .pcm_close = Close,
    .pcm_start = Start,
    .pcm_prepare = Prepare,
    .pcm_drain = Drain,
    .pcm_resume = Resume,
    .pcm_recover = Recover,
    .pcm_readi = Readi,
    .pcm_writei = Writei,
    .pcm_avail_update = AvailUpdate,
    .pcm_state = State,
    .pcm_wait = Wait,
    .pcm_status_state = StatusState,
    .hw_params_malloc = HwMalloc,
    .hw_params_free = HwFree,
    .hw_params_any = HwAny,
    .hw_params_set_access = HwAccess,
    .hw_params_set_format = HwFormat,
    .hw_params_set_channels = HwChannels,
    .hw_params_set_rate_near = HwRate,
    .hw_params_set_period_size_near = HwPeriod,
    .hw_params_set_periods_near = HwPeriods,
    .hw_params_get_buffer_size = HwBufferSize,
    .hw_params = HwInstall,
    .sw_params_malloc = SwMalloc,
    .sw_params_free = SwFree,
    .sw_params_current = SwCurrent,
    .sw_params_set_start_threshold = SwStart,
    .sw_params_set_stop_threshold = SwStop,
    .sw_params = SwInstall,
    .mixer_open = MixerOpen,
    .mixer_attach = MixerAttach,
    .mixer_selem_register = MixerRegister,
    .mixer_load = MixerLoad,
    .mixer_close = MixerClose,
    .mixer_first_elem = MixerFirst,
    .mixer_elem_next = ElemNext,
    .mixer_selem_get_name = ElemName,
    .mixer_selem_has_capture_volume = HasCapVol,
    .mixer_selem_has_playback_volume = HasPbVol,
    .mixer_selem_get_capture_volume_range = CapRange,
    .mixer_selem_get_playback_volume_range = PbRange,
    .mixer_selem_set_capture_volume_all = SetCapVol,
    .mixer_selem_set_playback_volume_all = SetPbVol,
    .mixer_selem_has_capture_switch = HasCapSw,
    .mixer_selem_has_playback_switch = HasPbSw,
    .mixer_selem_set_capture_switch_all = SetCapSw,
    .mixer_selem_set_playback_switch_all = SetPbSw,
};

// The predicate runs with the lock held and is tried again at each notify, so it may read the
// run's fields but must not call AlsaPaced methods. On timeout the result is whatever the
// predicate says then.
template <typename Pred>
bool WaitFor(int ms, Pred pred)
{
    std::unique_lock<std::mutex> g(paced->lock);
    return paced->changed.wait_for(g, std::chrono::milliseconds(ms), pred);
}

}  // namespace

// The previous run is saved before the body replaces it, which lets objects nest. Handles from the
// outer object must not be used while the inner one is in force, since calls would look for them
// in the wrong run.
AlsaPaced::AlsaPaced() : prev_(paced)
{
    paced = new PacedRun;
    AlsaOps_Use(&kPaced);
}

// Frees streams still open as well, so threads using them must have ended. Nested objects have to
// go in the reverse order of their making, or paced would be set to the wrong run.
AlsaPaced::~AlsaPaced()
{
    delete paced;
    paced = static_cast<PacedRun*>(prev_);
    AlsaOps_Use(paced ? &kPaced : nullptr);
}

void AlsaPaced::SetCaptureSource(std::function<int16_t(uint64_t)> source)
{
    std::lock_guard<std::mutex> g(paced->lock);
    paced->source = std::move(source);
}

// Replaces what was still pending for the same op; times of 0 cancels it.
void AlsaPaced::Fail(AlsaPacedOp op, int err, int times)
{
    std::lock_guard<std::mutex> g(paced->lock);
    paced->fail_err[int(op)] = err;
    paced->fail_times[int(op)] = times;
}

// Read when parameters are negotiated, so a stream already set up keeps what it has.
void AlsaPaced::SetHw(const AlsaPacedHw& hw)
{
    std::lock_guard<std::mutex> g(paced->lock);
    paced->hw = hw;
}

void AlsaPaced::StallCapture(bool on)
{
    std::lock_guard<std::mutex> g(paced->lock);
    // Settles the time up to now under the old setting: frames due before a stall are still
    // delivered, and time spent in the stall is dropped when it ends.
    for (auto& p : paced->pcms)
        if (p->capture) Advance(p.get());
    paced->stall_capture = on;
    paced->changed.notify_all();
}

namespace {

// the caller holds the lock
void StallPlaybackLocked(bool on)
{
    for (auto& p : paced->pcms)
        if (!p->capture) Advance(p.get());
    paced->stall_playback = on;
    paced->changed.notify_all();
}

}  // namespace

void AlsaPaced::StallPlayback(bool on)
{
    std::lock_guard<std::mutex> g(paced->lock);
    StallPlaybackLocked(on);
}

bool AlsaPaced::StallPlaybackInWait(int ms)
{
    std::unique_lock<std::mutex> g(paced->lock);
    // Wait holds the lock except while it sleeps, so a count above 0 seen here means a writer is
    // asleep after finding too little room. The lock is kept until the stall is set, so the writer
    // can't slip out in between.
    if (!paced->changed.wait_for(g, std::chrono::milliseconds(ms), [] { return paced->playback_waiters > 0; }))
        return false;
    StallPlaybackLocked(true);
    return true;
}

void AlsaPaced::ForceState(snd_pcm_stream_t stream, snd_pcm_state_t state)
{
    std::lock_guard<std::mutex> g(paced->lock);
    // Changes the state only and keeps the counters. Streams opened later are not affected.
    for (auto& p : paced->pcms)
        if (p->capture == (stream == SND_PCM_STREAM_CAPTURE)) p->state = state;
    paced->changed.notify_all();
}

void AlsaPaced::AddMixerElem(const std::string& card, const AlsaPacedMixerElem& elem)
{
    std::lock_guard<std::mutex> g(paced->lock);
    auto& l = paced->cards[card];
    l.push_back(PacedElem{elem, nullptr});
    // Links the former last element to the new one. List nodes don't move, so handles and next
    // pointers stay good as more are added.
    if (l.size() > 1) std::prev(l.end(), 2)->next = &l.back();
}

AlsaPacedMixerElem AlsaPaced::MixerElem(const std::string& card, const std::string& name) const
{
    std::lock_guard<std::mutex> g(paced->lock);
    auto it = paced->cards.find(card);
    if (it != paced->cards.end())
        for (auto& e : it->second)
            if (e.e.name == name) return e.e;
    return AlsaPacedMixerElem{};
}

std::vector<AlsaPacedWrite> AlsaPaced::Sink() const
{
    std::lock_guard<std::mutex> g(paced->lock);
    return paced->sink;
}

std::vector<int16_t> AlsaPaced::SinkSamples() const
{
    std::lock_guard<std::mutex> g(paced->lock);
    std::vector<int16_t> all;
    // Joins the writes in the order they were accepted, across all playback streams; use Sink to
    // tell devices apart.
    for (auto& w : paced->sink) all.insert(all.end(), w.samples.begin(), w.samples.end());
    return all;
}

std::vector<std::string> AlsaPaced::Calls() const
{
    std::lock_guard<std::mutex> g(paced->lock);
    return paced->calls;
}

// Matches the start of a line only, so "start" is also found in "start_threshold 160"; add the
// space and the device name to mean the start call.
bool AlsaPaced::Called(const std::string& prefix) const
{
    std::lock_guard<std::mutex> g(paced->lock);
    for (auto& c : paced->calls)
        if (c.rfind(prefix, 0) == 0) return true;
    return false;
}

int AlsaPaced::OpenStreams() const
{
    std::lock_guard<std::mutex> g(paced->lock);
    return int(paced->pcms.size());
}

uint64_t AlsaPaced::CapturedFrames() const
{
    std::lock_guard<std::mutex> g(paced->lock);
    return paced->captured;
}

bool AlsaPaced::WaitSinkSamples(size_t n, int ms) const
{
    return WaitFor(ms, [n] { return paced->sink_samples >= n; });
}

bool AlsaPaced::WaitCapturedFrames(uint64_t n, int ms) const
{
    return WaitFor(ms, [n] { return paced->captured >= n; });
}

bool AlsaPaced::WaitOpenStreams(int n, int ms) const
{
    // Waits for exactly n, so it serves both for streams to open and, with 0, for all of them to
    // close.
    return WaitFor(ms, [n] { return int(paced->pcms.size()) == n; });
}
