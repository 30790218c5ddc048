/*
 * Wraps ALSA streams and mixer levels for 16-bit interleaved audio, with the library reached
 * through the AlsaOps table. A caller gets a record from an init call, opens a stream with its
 * device and rate, stores the handle in the record, and ends with the uninit call, which closes
 * the stream and frees a record allocated here. Opening keeps trying to set the format for about
 * three seconds. Read and write repair an overrun or underrun once by themselves and otherwise
 * return the error. Level changes open and close the mixer on each call and need no stream.
 */
#include "app/audio_service/alsa.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "app/audio_service/alsa_ops.h"
#include "app/trace.h"

namespace {

// The card numbers go with those in alsa_card_set_level: 1 records and 0 plays.
constexpr const char* kCaptureDev = "default:1";
constexpr const char* kPlaybackDev = "default:0";
// With 200 ms between tries, this allows about 16 tries when each one fails quickly.
constexpr int64_t kOpenRetryMicros = 3000000;
constexpr int kOpenRetrySleepMs = 200;
constexpr unsigned kPeriods = 8;

// Overwrites the whole record, so one that is reused must have had its stream closed first or the
// handle is lost. The allocated flag remembers who owns the memory.
AlsaCtrl* InitRecord(AlsaCtrl* rec, const char* dev, int rate, int nchannels)
{
    bool allocated = false;
    if (!rec) {
        rec = new (std::nothrow) AlsaCtrl;
        if (!rec) return nullptr;
        allocated = true;
    }
    *rec = AlsaCtrl{};
    rec->pcmdev = dev;
    rec->rate = rate;
    rec->nchannels = nchannels;
    rec->allocated = allocated;
    return rec;
}

void Uninit(AlsaCtrl* rec)
{
    if (!rec) return;
    if (rec->handle) {
        AlsaOps().pcm_close(rec->handle);
        // Cleared so that a second uninit of a caller's own record does not close the stream
        // twice.
        rec->handle = nullptr;
    }
    // Only a record allocated by InitRecord is deleted; the caller's pointer to it is dead
    // afterwards.
    if (rec->allocated) delete rec;
}

// microseconds of the monotonic clock: the unit sets its wall clock while running
bool NowMicros(int64_t* us)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *us = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    return true;
}

void SleepMs(int ms)
{
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a sleep broken by a signal goes on with the
    // remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Frees the parameter block on every return path of alsa_set_params; p stays null when nothing was
// allocated.
struct HwParams {
    snd_pcm_hw_params_t* p = nullptr;
    ~HwParams()
    {
        if (p) AlsaOps().hw_params_free(p);
    }
};

struct SwParams {
    snd_pcm_sw_params_t* p = nullptr;
    ~SwParams()
    {
        if (p) AlsaOps().sw_params_free(p);
    }
};

// hardware (and for playback software) parameters of the fixed format; 0 or -1
int alsa_set_params(snd_pcm_t* pcm, int rw, int bits, int stereo, int rate)
{
    (void)bits;  // always signed 16-bit
    // The set calls below only narrow the choices held in hw.p. Nothing reaches the device until
    // the hw_params call commits them, and each retry starts afresh with a new block.
    const AlsaLibOps& a = AlsaOps();
    HwParams hw;
    if (a.hw_params_malloc(&hw.p) < 0 || a.hw_params_any(pcm, hw.p) < 0) {
        TRACE_PRINT("alsa_set_params: Cannot configure this PCM device.\n");
        return -1;
    }
    if (a.hw_params_set_access(pcm, hw.p, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
        TRACE_PRINT("alsa_set_params: Error setting access.\n");
        return -1;
    }
    if (a.hw_params_set_format(pcm, hw.p, SND_PCM_FORMAT_S16_LE) < 0) {
        TRACE_PRINT("alsa_set_params: Error setting format.\n");
        return -1;
    }
    if (a.hw_params_set_channels(pcm, hw.p, stereo ? 2 : 1) < 0) {
        TRACE_PRINT("alsa_set_params: Error setting channels.\n");
        return -1;
    }
    unsigned exact_rate = unsigned(rate);
    int dir = 0;
    // The call writes the rate it can give into exact_rate. A different rate is traced and
    // accepted, not treated as a failure.
    int err = a.hw_params_set_rate_near(pcm, hw.p, &exact_rate, &dir);
    if (err < 0) {
        TRACE_PRINT("alsa_set_params: Error setting rate to %i:%s\n", rate, snd_strerror(err));
        return -1;
    }
    if (exact_rate != unsigned(rate))
        TRACE_PRINT("alsa_set_params: The rate %d Hz is not supported by your hardware. ==> Using %d Hz instead.\n",
                    rate, int(exact_rate));

    // The division comes first and drops the remainder: 8000 Hz asks for 1024 frames, 16000 for
    // 2048, and 44100 for 5 x 1024 = 5120. That keeps a period near an eighth of a second at these
    // rates.
    snd_pcm_uframes_t period_asked = snd_pcm_uframes_t(rate / 8000) * 1024;
    snd_pcm_uframes_t period = period_asked;
    dir = 0;
    if (a.hw_params_set_period_size_near(pcm, hw.p, &period, &dir) < 0) {
        TRACE_PRINT("alsa_set_params: Error setting period size.\n");
        return -1;
    }
    if (period != period_asked)
        TRACE_PRINT("alsa_set_params: The period size %d is not supported by your hardware. ==> Using %d instead.\n",
                    int(period_asked), int(period));
    TRACE_PRINT("alsa_set_params: periodsize:%d Using %d\n", int(period_asked), int(period));

    // Eight periods of 1024 frames make a buffer of 8192 frames, about one second at 8000 Hz.
    unsigned periods = kPeriods;
    dir = 0;
    if (a.hw_params_set_periods_near(pcm, hw.p, &periods, &dir) < 0) {
        TRACE_PRINT("alsa_set_params: Error setting periods.\n");
        return -1;
    }
    TRACE_PRINT("alsa_set_params: period:%d Using %d\n", int(kPeriods), int(periods));
    if (periods != kPeriods)
        TRACE_PRINT("alsa_set_params: The number of periods %d is not supported by your hardware. ==> Using %d instead.\n",
                    int(kPeriods), int(periods));

    snd_pcm_uframes_t buffer_size = 0;
    if (a.hw_params_get_buffer_size(hw.p, &buffer_size) < 0)
        TRACE_PRINT("alsa_set_params: could not obtain hw buffer size.\n");

    err = a.hw_params(pcm, hw.p);
    if (err < 0) {
        TRACE_PRINT("alsa_set_params: Error setting HW params:%s\n", snd_strerror(err));
        return -1;
    }
    // Capture stops here: the thresholds below are set for playback only, and OpenStream starts
    // capture explicitly.
    if (rw == 0) return 0;

    SwParams sw;
    err = a.sw_params_malloc(&sw.p);
    // Starts from the values in force, so only the two thresholds set below change.
    if (err >= 0) err = a.sw_params_current(pcm, sw.p);
    if (err < 0) {
        TRACE_PRINT("alsa_set_params: Error setting SW params:%s\n", snd_strerror(err));
        return -1;
    }
    // Playback starts by itself once two periods are queued: with a period of 1024 frames at 8000
    // Hz that is 2048 frames, or 256 ms of sound in hand. If a threshold cannot be set, the open
    // still goes on.
    err = a.sw_params_set_start_threshold(pcm, sw.p, period * 2);
    if (err < 0) TRACE_PRINT("alsa_set_params: Error setting start threshold:%s\n", snd_strerror(err));
    // period size times itself, far above the buffer: a short underrun does not stop the stream
    err = a.sw_params_set_stop_threshold(pcm, sw.p, period * period);
    if (err < 0) TRACE_PRINT("alsa_set_params: Error setting stop threshold:%s\n", snd_strerror(err));
    err = a.sw_params(pcm, sw.p);
    if (err < 0) {
        TRACE_PRINT("alsa_set_params: Error setting SW params:%s\n", snd_strerror(err));
        return -1;
    }
    return 0;
}

// resumes a suspended stream
void alsa_resume(snd_pcm_t* pcm)
{
    const AlsaLibOps& a = AlsaOps();
    snd_pcm_state_t state;
    int err = a.pcm_status_state(pcm, &state);
    if (err < 0) {
        TRACE_PRINT("snd_pcm_status() failed: %s\n", snd_strerror(err));
        return;
    }
    if (state == SND_PCM_STATE_SUSPENDED) {
        TRACE_PRINT("Maybe suspended, trying resume\n");
        // -EAGAIN means the device is still waking up. It is not waited for here; a later call
        // finds the stream still suspended and tries again.
        err = a.pcm_resume(pcm);
        if (err < 0 && err != -EAGAIN) TRACE_PRINT("snd_pcm_resume() failed: %s\n", snd_strerror(err));
    }
}

// These texts are used as format strings, so their placeholders must match the arguments in
// OpenStream: opening takes device, rate, bits and stereo in that order, open_error one string,
// and params_retry one int.
struct OpenTexts {
    const char* opening;
    const char* open_error;
    const char* params_set;
    const char* params_retry;
    const char* params_give_up;
};

const OpenTexts kOpenR = {
    .opening = "alsa_open_r: opening %s at %iHz, bits=%i, stereo=%i\n",
    .open_error = "alsa_open_r: Error opening PCM device %s\n",
    .params_set = "alsa_open_r: Audio params set\n",
    .params_retry = "alsa_open_r: Error setting params (for %d micros)\n",
    .params_give_up = "alsa_open_r: Error setting params for more than 3 seconds\n",
};

const OpenTexts kOpenW = {
    .opening = "alsa_open_w: opening %s at %iHz, bits=%i, stereo=%i\n",
    .open_error = "alsa_open_w: Error opening PCM device %s\n",
    .params_set = "alsa_open_w: Audio params set\n",
    .params_retry = "alsa_open_w: Error setting params (for %d micros)\n",
    .params_give_up = "alsa_open_w: Error setting params for more than 3 seconds\n",
};

// Returns a stream that the caller must close, or null with nothing left open. Putting it in the
// record's handle leaves the closing to the uninit call.
snd_pcm_t* OpenStream(bool playback, const char* dev, int bits, int stereo, int rate)
{
    const OpenTexts& t = playback ? kOpenW : kOpenR;
    const AlsaLibOps& a = AlsaOps();
    TRACE_PRINT(t.opening, dev ? dev : "(null)", rate, bits, stereo);
    if (!dev) {
        TRACE_PRINT(t.open_error, "(null)");
        return nullptr;
    }
    snd_pcm_t* pcm = nullptr;
    // Playback blocks, so a write waits for room in the buffer. Capture does not, so a read with
    // no frames ready returns -EAGAIN at once.
    int err = a.pcm_open(&pcm, dev, playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                         playback ? 0 : SND_PCM_NONBLOCK);
    if (err < 0 || !pcm) {
        TRACE_PRINT(t.open_error, dev);
        return nullptr;
    }
    if (playback) alsa_resume(pcm);
    int64_t first = 0;
    // The clock is the only thing that ends the retry loop, so if it cannot be read the first
    // failed setup gives up at once.
    bool clock_ok = NowMicros(&first);
    for (;;) {
        if (alsa_set_params(pcm, playback ? 1 : 0, bits, stereo, rate) == 0) {
            TRACE_PRINT("%s", t.params_set);
            if (!playback) {
                // Capture has to run before frames pile up for alsa_can_read to count; playback
                // waits for its start threshold instead. A failed start is traced and the stream
                // still returned.
                err = a.pcm_start(pcm);
                if (err < 0) TRACE_PRINT("snd_pcm_start() failed: %s\n", snd_strerror(err));
            }
            return pcm;
        }
        int64_t now = 0;
        if (!clock_ok || !NowMicros(&now) || now - first > kOpenRetryMicros) {
            TRACE_PRINT("%s", t.params_give_up);
            a.pcm_close(pcm);
            return nullptr;
        }
        TRACE_PRINT(t.params_retry, int(now - first));
        SleepMs(kOpenRetrySleepMs);
    }
}

// Closes the mixer when it goes out of scope, whichever way the function using it returns.
struct Mixer {
    snd_mixer_t* m = nullptr;
    ~Mixer()
    {
        if (m) AlsaOps().mixer_close(m);  // alsa_mixer_close
    }
};

// opens the simple mixer of a card; false (and nothing left open) on failure
bool alsa_mixer_open(Mixer* mixer, const char* card)
{
    const AlsaLibOps& a = AlsaOps();
    int err = a.mixer_open(&mixer->m, 0);
    if (err < 0) {
        TRACE_PRINT("Could not open alsa mixer: %s\n", snd_strerror(err));
        mixer->m = nullptr;
        return false;
    }
    // From here on a failure returns with m still set, and the caller's Mixer object closes it.
    if ((err = a.mixer_attach(mixer->m, card)) < 0) {
        TRACE_PRINT("Could not attach mixer to card: %s\n", snd_strerror(err));
        return false;
    }
    if ((err = a.mixer_selem_register(mixer->m)) < 0) {
        TRACE_PRINT("snd_mixer_selem_register: %s\n", snd_strerror(err));
        return false;
    }
    if ((err = a.mixer_load(mixer->m)) < 0) {
        TRACE_PRINT("snd_mixer_load: %s\n", snd_strerror(err));
        return false;
    }
    return true;
}

// Walks the card's elements looking for an exact name. The volume actions end at the first match
// that has such a volume, and a match without one is passed over. The switch actions go on through
// all elements of that name, because their break leaves only the switch statement.
void set_mixer_element(snd_mixer_t* mixer, const char* name, int level, MixerAction action)
{
    const AlsaLibOps& a = AlsaOps();
    for (snd_mixer_elem_t* e = a.mixer_first_elem(mixer); e; e = a.mixer_elem_next(e)) {
        const char* ename = a.mixer_selem_get_name(e);
        if (!ename) ename = "";
        TRACE_PRINT("Found alsa mixer element %s.      is %s\n", ename, name);
        if (strcmp(ename, name) != 0) continue;
        long min = 0, max = 0;
        switch (action) {
        case CAPTURE:
            if (!a.mixer_selem_has_capture_volume(e)) continue;
            a.mixer_selem_get_capture_volume_range(e, &min, &max);
            // Maps percent onto the element's own range, multiplying before dividing to keep
            // precision: level 80 on a range of 0 to 63 gives 5040 / 100 = 50.
            a.mixer_selem_set_capture_volume_all(e, min + level * (max - min) / 100);
            TRACE_PRINT("Successfully set capture level for %s. \n", name);
            return;
        case PLAYBACK:
            if (!a.mixer_selem_has_playback_volume(e)) continue;
            a.mixer_selem_get_playback_volume_range(e, &min, &max);
            a.mixer_selem_set_playback_volume_all(e, min + level * (max - min) / 100);
            return;
        case CAPTURE_SWITCH:
            // Here level is not a percentage but on or off, with 0 as off.
            if (a.mixer_selem_has_capture_switch(e)) a.mixer_selem_set_capture_switch_all(e, level);
            break;
        case PLAYBACK_SWITCH:
            if (a.mixer_selem_has_playback_switch(e)) a.mixer_selem_set_playback_switch_all(e, level);
            break;
        }
    }
}

}  // namespace

AlsaCtrl* alsa_read_init(AlsaCtrl* rec, int rate, int nchannels)
{
    return InitRecord(rec, kCaptureDev, rate, nchannels);
}

AlsaCtrl* alsa_write_init(AlsaCtrl* rec, int rate, int nchannels)
{
    return InitRecord(rec, kPlaybackDev, rate, nchannels);
}

snd_pcm_t* alsa_open_r(const char* dev, int bits, int stereo, int rate)
{
    return OpenStream(false, dev, bits, stereo, rate);
}

snd_pcm_t* alsa_open_w(const char* dev, int bits, int stereo, int rate)
{
    return OpenStream(true, dev, bits, stereo, rate);
}

int alsa_read(snd_pcm_t* handle, void* buf, int count)
{
    // count is in frames, so buf needs count x 2 bytes per channel: 64 mono frames take 128 bytes.
    if (!handle || !buf || count <= 0) return -EINVAL;
    const AlsaLibOps& a = AlsaOps();
    snd_pcm_sframes_t err = a.pcm_readi(handle, buf, snd_pcm_uframes_t(count));
    if (err < 0) {
        TRACE_PRINT("alsa_read: snd_pcm_readi() returned %i \n", int(err));
        // An overrun leaves the stream stopped until it is prepared again. The read is then
        // repeated once, and that second result is what the caller gets.
        if (err == -EPIPE) {
            a.pcm_prepare(handle);
            err = a.pcm_readi(handle, buf, snd_pcm_uframes_t(count));
            if (err < 0) TRACE_PRINT("alsa_read: snd_pcm_readi() failed:%s.\n", snd_strerror(int(err)));
        } else if (err == -ESTRPIPE) {
            // The stream is resumed but not read again: -ESTRPIPE still goes back, and the
            // caller's next read gets the frames.
            alsa_resume(handle);
        } else if (err != -EAGAIN) {
            TRACE_PRINT("alsa_read: snd_pcm_readi() failed:%s.\n", snd_strerror(int(err)));
        }
    } else if (err == 0) {
        TRACE_PRINT("alsa_read: snd_pcm_readi() returned 0\n");
    }
    return int(err);
}

// Returns the number of frames ready to read. A negative result means none can be counted on now:
// -1 when recovery failed, otherwise the original error even though the stream is running again.
int alsa_can_read(snd_pcm_t* handle)
{
    if (!handle) return -EINVAL;
    const AlsaLibOps& a = AlsaOps();
    alsa_resume(handle);
    snd_pcm_sframes_t avail = a.pcm_avail_update(handle);
    int err = 0;
    // The count alone is not enough, since a stream in overrun can still report frames; its state
    // is checked as well.
    if (avail < 0) err = int(avail);
    else if (a.pcm_state(handle) == SND_PCM_STATE_XRUN) err = -EPIPE;
    if (err == 0) return int(avail);

    TRACE_PRINT("snd_pcm_avail_update: %s\n", snd_strerror(err));
    TRACE_PRINT("*** alsa_can_read fixup, trying to recover\n");
    a.pcm_drain(handle);
    // Recovery handles an overrun, a suspend or an interrupted call. Other errors come back
    // unchanged in rc and end in the -1 below.
    int rc = a.pcm_recover(handle, err, 0);
    if (rc < 0) {
        TRACE_PRINT("snd_pcm_recover() failed with err %d: %s\n", rc, snd_strerror(rc));
        return -1;
    }
    // Recovery from an overrun leaves the stream prepared but not running, and without a start no
    // new frames would arrive.
    rc = a.pcm_start(handle);
    if (rc < 0) {
        TRACE_PRINT("snd_pcm_start() failed with err %d: %s\n", rc, snd_strerror(rc));
        return -1;
    }
    TRACE_PRINT("Recovery done\n");
    return err;
}

int alsa_write(snd_pcm_t* handle, const void* buf, int count)
{
    if (!handle || !buf || count <= 0) return -EINVAL;
    const AlsaLibOps& a = AlsaOps();
    snd_pcm_sframes_t err = a.pcm_writei(handle, buf, snd_pcm_uframes_t(count));
    if (err < 0) {
        if (err == -EPIPE) {
            // As in alsa_read, an underrun is cured by preparing the stream and offering the same
            // frames once more; a suspended stream is resumed, but its frames are not resent.
            a.pcm_prepare(handle);
            err = a.pcm_writei(handle, buf, snd_pcm_uframes_t(count));
            if (err < 0)
                TRACE_PRINT("alsa_card_write: Error writing sound buffer (nsamples=%i):%s\n", count,
                            snd_strerror(int(err)));
        } else if (err == -ESTRPIPE) {
            alsa_resume(handle);
        } else if (err != -EAGAIN) {
            TRACE_PRINT("alsa_card_write: snd_pcm_writei() failed:%s.\n", snd_strerror(int(err)));
        }
    } else if (err < count) {
        TRACE_PRINT("Only %i samples written instead of %i\n", int(err), count);
    }
    return int(err);
}

int alsa_wait(snd_pcm_t* handle, int ms)
{
    if (!handle) return -EINVAL;
    // 1 when the stream is ready, 0 when ms ran out, negative on an error. WaitRoom relies on 0
    // meaning only the time-out.
    return AlsaOps().pcm_wait(handle, ms);
}

void alsa_read_uninit(AlsaCtrl* rec) { Uninit(rec); }

void alsa_write_uninit(AlsaCtrl* rec) { Uninit(rec); }

// level is a percentage, already scaled by the callers from their 0 to 10. Failures are traced but
// not returned, so a caller cannot tell whether the level changed.
void alsa_card_set_level(int level, CardMixerElem elem)
{
    const char* card;
    MixerAction action;
    switch (elem) {
    case CARD_PLAYBACK:
        card = "hw:0";
        action = PLAYBACK;
        break;
    case CARD_CAPTURE:
        card = "hw:1";
        action = CAPTURE;
        break;
    default:
        TRACE_PRINT("alsa_card_set_level: unsupported command.\n");
        // Leaves before card and action are used, as neither has been set on this path.
        return;
    }
    Mixer mixer;
    if (!alsa_mixer_open(&mixer, card)) return;
    // Both cards are expected to name their element PCM; if none matches, the level stays as it
    // was.
    set_mixer_element(mixer.m, "PCM", level, action);
}
