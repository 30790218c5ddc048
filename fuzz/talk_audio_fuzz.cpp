// One received talk datagram played, for any bytes: the sound layer runs on a stand-in table of
// alsa-lib calls that records what would be written. At most one 64-sample frame is played,
// and exactly what follows the 26-byte head up to that; nothing at all of a datagram that is
// only a head or less.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/audio_service/alsa_ops.h"
#include "app/audio_service/audio_service.h"
#include "app/trace.h"

namespace {

snd_pcm_uframes_t g_written = 0;
int g_writes = 0;

AlsaLibOps MakeOps()
{
    AlsaLibOps ops = AlsaOps_Lib();
    ops.name = "talk_audio_fuzz";
    ops.pcm_wait = [](snd_pcm_t*, int) { return 1; };
    ops.pcm_prepare = [](snd_pcm_t*) { return 0; };
    ops.pcm_writei = [](snd_pcm_t*, const void*, snd_pcm_uframes_t frames) -> snd_pcm_sframes_t {
        g_written += frames;
        g_writes++;
        return snd_pcm_sframes_t(frames);
    };
    return ops;
}

void Quiet(const char*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const AlsaLibOps ops = MakeOps();
    static bool once = [] {
        Trace_SetSink(Quiet);
        AlsaOps_Use(&ops);
        return true;
    }();
    (void)once;
    if (size > AUDIO_RECEIVE_MAX) return 0;
    // a stand-in handle: the table above never looks at it
    static uint8_t fake_pcm;
    g_written = 0;
    g_writes = 0;
    const int rc = ReceiveAudioData(reinterpret_cast<snd_pcm_t*>(&fake_pcm), data, int(size));
    const size_t payload = size > MEDIA_HEAD_LEN ? size - MEDIA_HEAD_LEN : 0;
    const size_t want = payload > size_t(AUDIO_FRAME_SAMPLES) ? size_t(AUDIO_FRAME_SAMPLES) : payload;
    if (want == 0 && (rc != 0 || g_writes != 0)) abort();
    if (want > 0 && (rc != int(want) || g_writes != 1 || g_written != want)) abort();
    return 0;
}
