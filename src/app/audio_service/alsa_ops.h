// The alsa-lib calls the sound layer makes, as one table of operations, so that a paced
// stand-in can run the real layer above it in tests. The default table calls alsa-lib.
#pragma once

#include <alsa/asoundlib.h>

// Signatures follow alsa-lib closely enough for its functions to be entered directly; the mixer
// registration and the status query are simplified and need small adapters. Errors keep the
// library's form, a negative errno value.
struct AlsaLibOps {
    const char* name;
    // PCM
    int (*pcm_open)(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode);
    // Releases the handle, which must not be used afterwards.
    int (*pcm_close)(snd_pcm_t* pcm);
    int (*pcm_start)(snd_pcm_t* pcm);
    // Needed after an overrun or underrun before frames can move again. It leaves the stream
    // prepared, not running.
    int (*pcm_prepare)(snd_pcm_t* pcm);
    int (*pcm_drain)(snd_pcm_t* pcm);
    // Gives -EAGAIN while the device is still suspended, so callers repeat it. Where the hardware
    // cannot resume, the way back is pcm_prepare.
    int (*pcm_resume)(snd_pcm_t* pcm);
    // err is the negative result of the failed call. The result is 0 when the stream was
    // recovered; an error it does not handle comes back unchanged.
    int (*pcm_recover)(snd_pcm_t* pcm, int err, int silent);
    // Counts are frames, not bytes: 64 frames of 16-bit samples take 128 bytes in mono and 256 in
    // stereo.
    snd_pcm_sframes_t (*pcm_readi)(snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t frames);
    snd_pcm_sframes_t (*pcm_writei)(snd_pcm_t* pcm, const void* buf, snd_pcm_uframes_t frames);
    snd_pcm_sframes_t (*pcm_avail_update)(snd_pcm_t* pcm);
    snd_pcm_state_t (*pcm_state)(snd_pcm_t* pcm);
    int (*pcm_wait)(snd_pcm_t* pcm, int timeout_ms);
    // snd_pcm_status and the state it reports
    int (*pcm_status_state)(snd_pcm_t* pcm, snd_pcm_state_t* state);
    // hardware parameters
    int (*hw_params_malloc)(snd_pcm_hw_params_t** params);
    void (*hw_params_free)(snd_pcm_hw_params_t* params);
    // Must precede the setters: it fills params with everything the device can do, and each setter
    // then narrows that.
    int (*hw_params_any)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    int (*hw_params_set_access)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_access_t access);
    int (*hw_params_set_format)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, snd_pcm_format_t format);
    int (*hw_params_set_channels)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int channels);
    // *rate carries the wish in and the rate actually chosen out, so the caller has to read it
    // back. The other "near" setters work the same way.
    int (*hw_params_set_rate_near)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* rate, int* dir);
    int (*hw_params_set_period_size_near)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                          snd_pcm_uframes_t* frames, int* dir);
    int (*hw_params_set_periods_near)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned int* periods,
                                      int* dir);
    int (*hw_params_get_buffer_size)(const snd_pcm_hw_params_t* params, snd_pcm_uframes_t* frames);
    // Commits the choice to the device and leaves the stream prepared. Software parameters come
    // after this.
    int (*hw_params)(snd_pcm_t* pcm, snd_pcm_hw_params_t* params);
    // software parameters
    int (*sw_params_malloc)(snd_pcm_sw_params_t** params);
    void (*sw_params_free)(snd_pcm_sw_params_t* params);
    // Loads the present settings first, so that the setters change only what they name.
    int (*sw_params_current)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
    int (*sw_params_set_start_threshold)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t val);
    int (*sw_params_set_stop_threshold)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, snd_pcm_uframes_t val);
    int (*sw_params)(snd_pcm_t* pcm, snd_pcm_sw_params_t* params);
    // simple mixer
    int (*mixer_open)(snd_mixer_t** mixer, int mode);
    // A mixer is built in the order open, attach, register, load; elements exist only after the
    // load.
    int (*mixer_attach)(snd_mixer_t* mixer, const char* card);
    int (*mixer_selem_register)(snd_mixer_t* mixer);
    int (*mixer_load)(snd_mixer_t* mixer);
    int (*mixer_close)(snd_mixer_t* mixer);
    snd_mixer_elem_t* (*mixer_first_elem)(snd_mixer_t* mixer);
    // Null after the last element, which ends the walk.
    snd_mixer_elem_t* (*mixer_elem_next)(snd_mixer_elem_t* elem);
    const char* (*mixer_selem_get_name)(snd_mixer_elem_t* elem);
    int (*mixer_selem_has_capture_volume)(snd_mixer_elem_t* elem);
    int (*mixer_selem_has_playback_volume)(snd_mixer_elem_t* elem);
    // The range is the driver's own and need not start at 0, so a percentage has to be scaled
    // between min and max.
    int (*mixer_selem_get_capture_volume_range)(snd_mixer_elem_t* elem, long* min, long* max);
    int (*mixer_selem_get_playback_volume_range)(snd_mixer_elem_t* elem, long* min, long* max);
    int (*mixer_selem_set_capture_volume_all)(snd_mixer_elem_t* elem, long value);
    int (*mixer_selem_set_playback_volume_all)(snd_mixer_elem_t* elem, long value);
    int (*mixer_selem_has_capture_switch)(snd_mixer_elem_t* elem);
    int (*mixer_selem_has_playback_switch)(snd_mixer_elem_t* elem);
    int (*mixer_selem_set_capture_switch_all)(snd_mixer_elem_t* elem, int value);
    int (*mixer_selem_set_playback_switch_all)(snd_mixer_elem_t* elem, int value);
};

// the table in force (alsa-lib unless a test installed another)
const AlsaLibOps& AlsaOps(void);
// installs a table; nullptr restores alsa-lib. Only while no stream is open.
void AlsaOps_Use(const AlsaLibOps* ops);
// the alsa-lib table itself
const AlsaLibOps& AlsaOps_Lib(void);
