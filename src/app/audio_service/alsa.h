// The unit's sound device layer: PCM streams in one fixed format (interleaved, signed 16-bit
// little-endian, mono unless stereo is asked), read and written with recovery from overruns,
// underruns and suspension, and mixer levels. The only module that touches sound hardware;
// it calls alsa-lib through the table of alsa_ops.h.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

// One PCM stream of one user thread.
struct AlsaCtrl {
    const char* pcmdev;    // "default:1" capture, "default:0" playback
    const char* pcmdev_r;  // not used
    const char* pcmdev_w;  // not used
    const char* mixdev;    // not used
    snd_pcm_t* handle;     // the open stream, null until opened
    snd_pcm_t* handle_r;   // not used
    snd_pcm_t* handle_w;   // not used
    int32_t rate;
    int32_t nchannels;     // 2 stereo, anything else mono
    uint64_t read_samples; // not used
    bool allocated;        // the record was allocated here, so uninit frees it
};
using AlsaCtrl_t = AlsaCtrl;

enum CardMixerElem { CARD_MASTER = 0, CARD_PLAYBACK = 1, CARD_CAPTURE = 2, CARD_RING = 3 };
enum MixerAction { CAPTURE = 0, PLAYBACK = 1, CAPTURE_SWITCH = 2, PLAYBACK_SWITCH = 3 };

// fills rec (or a new record when rec is null) for capture on "default:1"; the record, or
// null when it cannot be allocated. Opens nothing.
AlsaCtrl* alsa_read_init(AlsaCtrl* rec, int rate, int nchannels);
// the same for playback on "default:0"
AlsaCtrl* alsa_write_init(AlsaCtrl* rec, int rate, int nchannels);
// a capture stream, non-blocking and started; null when it cannot be opened within 3 s
snd_pcm_t* alsa_open_r(const char* dev, int bits, int stereo, int rate);
// a playback stream, blocking (started by its start threshold); null as above
snd_pcm_t* alsa_open_w(const char* dev, int bits, int stereo, int rate);
// frames read (up to count), or a negative alsa-lib error
int alsa_read(snd_pcm_t* handle, void* buf, int count);
// frames ready to be read, or a negative value after an error or an overrun
int alsa_can_read(snd_pcm_t* handle);
// frames written, or a negative alsa-lib error
int alsa_write(snd_pcm_t* handle, const void* buf, int count);
// 1 when the stream is ready (frames to read, room to write), 0 when ms passed first, or a
// negative alsa-lib error; lets a thread wait for its device and still watch its stop state
int alsa_wait(snd_pcm_t* handle, int ms);
// closes the record's stream when open and frees the record
void alsa_read_uninit(AlsaCtrl* rec);
void alsa_write_uninit(AlsaCtrl* rec);
// sets a mixer level, a percentage 0 to 100 (CARD_PLAYBACK: "hw:0", CARD_CAPTURE: "hw:1")
void alsa_card_set_level(int level, CardMixerElem elem);
