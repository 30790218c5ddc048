/*
 * Plays one tune at a time on a thread of its own: the tune number becomes a file name, the header
 * gives the format, and blocks go from file to device until the file ends or a stop is asked for.
 * The mutex orders starts and stops, while the thread itself looks only at the atomic stop flag
 * and its wave record. A tune that runs out leaves the state at RUN, so api_WavePlayer_Stop must
 * be called before another tune can start.
 */
#include "app/audio_service/IP_Audio_Ring.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/alsa.h"
#include "app/audio_service/obj_PlayList.h"
#include "app/byte_order.h"
#include "app/trace.h"
#include "app/variant.h"
#include "board/unit_path.h"

namespace {

struct AudioRing_Run {
    std::mutex lock;  // state and thread, between the entry points
    AUDIO_RING_STATE_t state = AUDIO_RING_IDLE;
    int tune = 0;
    pthread_t thread = {};
    // A pthread_t has no value meaning none, so this flag tells whether there is a handle to join.
    bool thread_live = false;  // started and not joined yet
    // Atomic because the thread polls it without the lock. Taking the lock there would deadlock
    // with a stop, which holds it while joining.
    std::atomic<bool> stop{false};
    // the player thread's own; one thread at a time, joined before the next starts
    WAVE_DATA wave = {-1, 0, 0, 0, 0, 0};
};
AudioRing_Run ring_run;

// len bytes unless the file ends or fails first; the count read
int ReadAll(int fd, uint8_t* buf, int len)
{
    int got = 0;
    while (got < len) {
        // One read may return less than asked, hence the loop. An error and the end of the file
        // both show up as a short count.
        ssize_t n = read(fd, buf + got, size_t(len - got));
        if (n <= 0) break;
        got += int(n);
    }
    return got;
}

// the header walk; true with fmt filled when the file is a WAV file to play from here
bool WalkHeader(int fd, format_t* fmt)
{
    // Sized for the longest of the three records, 24 bytes, so it also serves the 12-byte and
    // 8-byte ones.
    uint8_t b[WAVE_FORMAT_LEN];
    riff_t riff;
    if (ReadAll(fd, b, WAVE_RIFF_LEN) != WAVE_RIFF_LEN || WaveRiff_Unpack(b, WAVE_RIFF_LEN, &riff) != 0 ||
        memcmp(riff.riff, "RIFF", 4) != 0 || memcmp(riff.wave, "WAVE", 4) != 0)
        return false;
    if (ReadAll(fd, b, WAVE_FORMAT_LEN) != WAVE_FORMAT_LEN) {
        TRACE_PRINT("Wrong wav header: cannot read file\n");
        return false;
    }
    WaveFormat_Unpack(b, WAVE_FORMAT_LEN, fmt);
    // The 24 bytes read hold the 8-byte chunk head and 16 bytes of format. A longer chunk, say len
    // 18, has 2 more bytes to pass before the next head.
    if (fmt->len > 16 && lseek(fd, off_t(fmt->len - 16), SEEK_CUR) < 0) {
        TRACE_PRINT("Wrong wav header: cannot read file\n");
        return false;
    }
    for (int skipped = 0; skipped < RING_MAX_SKIPPED_CHUNKS; skipped++) {
        data_t chunk;
        if (ReadAll(fd, b, WAVE_CHUNK_HEAD_LEN) != WAVE_CHUNK_HEAD_LEN) {
            TRACE_PRINT("Wrong wav header: cannot read file\n");
            return false;
        }
        WaveChunk_Unpack(b, WAVE_CHUNK_HEAD_LEN, &chunk);
        if (memcmp(chunk.data, "data", 4) == 0) break;
        TRACE_PRINT("skipping chunk=%.4s len=%i\n", chunk.data, int(chunk.len));
        // Seeking beyond the end of a file succeeds, so a chunk length that is too large is caught
        // by the next head read coming up short.
        if (lseek(fd, off_t(chunk.len), SEEK_CUR) < 0) {
            TRACE_PRINT("Wrong wav header: cannot read file\n");
            return false;
        }
    }
    // after the last chunk skipped, playing starts where reading stopped
    return fmt->channel != 0;
}

void AudioRingCleanup(AlsaCtrl* rec)
{
    TRACE_PRINT(" AudioRingCleanup \n ");
    alsa_write_uninit(rec);
}

// waits for room in the device, at most RING_ROOM_WAIT_MS at a time; false once stopped
bool WaitRoom(snd_pcm_t* pcm)
{
    while (!ring_run.stop.load()) {
        // A time-out returns 0 and goes round again, so a stop is noticed even while the device
        // makes no room.
        if (alsa_wait(pcm, RING_ROOM_WAIT_MS) != 0) return true;  // room, or an error the write repairs
    }
    return false;
}

void PlayBlocks(const WAVE_DATA& d, snd_pcm_t* pcm)
{
    uint8_t buf[RING_BLOCK_LEN];
    // The device is opened for 16-bit samples, so a frame is 2 bytes per channel: a 512-byte block
    // is 256 mono or 128 stereo frames.
    const int frame_bytes = 2 * d.nchannels;
    while (!ring_run.stop.load()) {
        ssize_t n = read(d.fd, buf, sizeof buf);
        if (n <= 0) return;
        if (!WaitRoom(pcm)) return;
        // A tail shorter than one frame gives a count of 0, which alsa_write refuses, and that
        // ends the tune too.
        if (alsa_write(pcm, buf, int(n) / frame_bytes) < 0) return;
    }
}

void* zaf_TaskProcessEvent_Ring(void* arg)
{
    const int tune = int(intptr_t(arg));
    WAVE_DATA& d = ring_run.wave;
    char name[PLAYLIST_NAME_LEN];
    if (PlayList_GetFileName(name, tune) != PLAYLIST_OK) {
        TRACE_E("ring tune %d: not in the ring list", tune);
        return nullptr;
    }
    d.fd = open(UnitPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (d.fd < 0) {
        TRACE_PRINT("Failed to open %s\n", name);
        return nullptr;
    }
    // Must come before the device is opened, since it settles the rate and channels used there and
    // leaves the file where PlayBlocks starts reading.
    WaveHeader_Read(&d, name);
    TRACE_PRINT("%s opened: rate=%i,channel=%i,d->samplesize=%i\n", name, d.rate, d.nchannels, d.samplesize);
    AlsaCtrl* rec = alsa_write_init(nullptr, d.rate, d.nchannels);
    if (rec) rec->handle = alsa_open_w(rec->pcmdev, 16, rec->nchannels == 2, rec->rate);
    if (!rec || !rec->handle) {
        // Reached with or without a record: a null one is accepted, and one from alsa_write_init
        // is freed.
        alsa_write_uninit(rec);
        close(d.fd);
        d.fd = -1;
        return nullptr;
    }
    // tarvisk rings at its own level once file and device are open, whatever was set before
    if (Variant().ring_start_level >= 0) api_ring_volume_set(Variant().ring_start_level);
    PlayBlocks(d, rec->handle);
    AudioRingCleanup(rec);
    close(d.fd);
    d.fd = -1;
    return nullptr;
}

// joins a thread that has ended or was told to stop (the caller holds the lock)
void JoinLocked()
{
    if (!ring_run.thread_live) return;
    pthread_join(ring_run.thread, nullptr);
    ring_run.thread_live = false;
}

}  // namespace

int WaveRiff_Unpack(const uint8_t* b, int len, riff_t* r)
{
    // The records are decoded field by field from fixed offsets, so struct padding and the
    // alignment of the buffer do not matter.
    if (!b || !r || len < WAVE_RIFF_LEN) return -1;
    memcpy(r->riff, b, 4);
    r->len = GetLe32(b + 4);
    memcpy(r->wave, b + 8, 4);
    return 0;
}

int WaveFormat_Unpack(const uint8_t* b, int len, format_t* f)
{
    if (!b || !f || len < WAVE_FORMAT_LEN) return -1;
    memcpy(f->fmt, b, 4);
    f->len = GetLe32(b + 4);
    f->type = GetLe16(b + 8);
    f->channel = GetLe16(b + 10);
    f->rate = GetLe32(b + 12);
    f->bps = GetLe32(b + 16);
    f->blockalign = GetLe16(b + 20);
    f->bitpspl = GetLe16(b + 22);
    return 0;
}

int WaveChunk_Unpack(const uint8_t* b, int len, data_t* d)
{
    if (!b || !d || len < WAVE_CHUNK_HEAD_LEN) return -1;
    memcpy(d->data, b, 4);
    d->len = GetLe32(b + 4);
    return 0;
}

void WaveHeader_Read(WAVE_DATA* d, const char* name)
{
    format_t fmt = {};
    if (WalkHeader(d->fd, &fmt)) {
        d->is_raw = 0;
        d->nchannels = fmt.channel;
        d->rate = int(fmt.rate);
        // WalkHeader refuses 0 channels, so the division is defined: block align 4 with 2 channels
        // gives 2 bytes per sample.
        d->samplesize = fmt.blockalign / fmt.channel;
        off_t at = lseek(d->fd, 0, SEEK_CUR);
        // A position that is unknown or too large for an int is recorded as 0; playing is
        // unaffected because it goes on from the file offset.
        d->hsize = at < 0 || at > INT32_MAX ? 0 : int(at);
        return;
    }
    d->is_raw = 1;
    d->hsize = 0;
    // The header walk has already consumed bytes, which in a raw file are samples, so reading goes
    // back to the start.
    lseek(d->fd, 0, SEEK_SET);
    if (name && strstr(name, ".wav")) TRACE_PRINT("File %s has .wav extension but wav header could be found.\n", name);
    if (d->rate <= 0 || d->nchannels <= 0) {
        d->rate = RING_RAW_RATE;
        d->nchannels = RING_RAW_CHANNELS;
    }
    if (d->samplesize <= 0) d->samplesize = 2;
}

int api_RingPlay(int tune)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    if (ring_run.state == AUDIO_RING_RUN) return 0;
    JoinLocked();
    ring_run.tune = tune;
    // Cleared before the thread exists; otherwise it would see the previous stop and end at once.
    ring_run.stop.store(false);
    if (pthread_create(&ring_run.thread, nullptr, zaf_TaskProcessEvent_Ring, reinterpret_cast<void*>(intptr_t(tune))) !=
        0) {
        TRACE_PRINT("Create task_Audio_dec pthread error! ");
        return -1;
    }
    ring_run.thread_live = true;
    // Set only once the thread exists, so a failed start leaves the player idle and the next call
    // can try again.
    ring_run.state = AUDIO_RING_RUN;
    return 0;
}

void api_WavePlayer_Stop(void)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    if (ring_run.state != AUDIO_RING_RUN) return;
    // The flag has to be up before the join, or the join would last until the tune ends.
    ring_run.stop.store(true);
    JoinLocked();
    ring_run.state = AUDIO_RING_IDLE;
}

AUDIO_RING_STATE_t api_RingState(void)
{
    std::lock_guard<std::mutex> g(ring_run.lock);
    return ring_run.state;
}

void AudioRing_ResetForTest(void)
{
    // Called before the lock is taken, since it locks the same non-recursive mutex. After its join
    // no thread uses the wave record.
    api_WavePlayer_Stop();
    std::lock_guard<std::mutex> g(ring_run.lock);
    ring_run.wave = WAVE_DATA{-1, 0, 0, 0, 0, 0};
}
