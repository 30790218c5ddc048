/*
 * Binds each operation of the table to its real function and keeps the pointer to the table in
 * force. Many entries are alsa-lib functions taken as they are. Opening a PCM and attaching a
 * mixer first run SoundConfig_Prepare, and some stream calls go through SoundPacing instead. The
 * sound layer asks AlsaOps() for the table and calls through it, so a table installed by
 * AlsaOps_Use is seen from the next AlsaOps() call on.
 */
#include "app/audio_service/alsa_ops.h"

#include <atomic>

#include "board/sound_config.h"
#include "board/sound_pacing.h"

namespace {

// SoundConfig_Prepare has to come first because alsa-lib resolves the device name through its
// configuration during the open. It hands nothing back here, so the caller sees only the result of
// snd_pcm_open.
int LibPcmOpen(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    SoundConfig_Prepare();
    return snd_pcm_open(pcm, name, stream, mode);
}

// Turns alsa-lib's two steps, status query and state getter, into one call. *state is written only
// on success, so a caller must look at the return value before using it.
int LibStatusState(snd_pcm_t* pcm, snd_pcm_state_t* state)
{
    snd_pcm_status_t* st;
    // The status type is opaque and its size is known only to the library. The macro takes the
    // space from this function's stack frame, so neither return path has anything to free.
    snd_pcm_status_alloca(&st);
    int rc = snd_pcm_status(pcm, st);
    if (rc < 0) return rc;
    *state = snd_pcm_status_get_state(st);
    return 0;
}

// A card name is resolved through the same configuration as a PCM name, hence the same
// preparation. A mixer may be attached before any stream has been opened.
int LibMixerAttach(snd_mixer_t* mixer, const char* card)
{
    SoundConfig_Prepare();
    return snd_mixer_attach(mixer, card);
}

// The two nulls mean no registration options and no mixer class handed back, which leaves the
// table entry with just the mixer argument.
int LibSelemRegister(snd_mixer_t* mixer) { return snd_mixer_selem_register(mixer, nullptr, nullptr); }

// Entries must stand in the order in which AlsaLibOps declares them, as C++ requires of designated
// initializers. An operation left out here would be a null pointer and crash at its first call.
// The entries for prepare, resume, recover and writei go straight to alsa-lib, so SoundPacing is
// not told of them through this table.
const AlsaLibOps kAlsaLib = {
    .name = "alsa-lib",
    .pcm_open = LibPcmOpen,
    .pcm_close = SoundPacing_Close,
    .pcm_start = SoundPacing_Start,
    .pcm_prepare = snd_pcm_prepare,
    .pcm_drain = snd_pcm_drain,
    .pcm_resume = snd_pcm_resume,
    .pcm_recover = snd_pcm_recover,
    .pcm_readi = SoundPacing_Readi,
    .pcm_writei = snd_pcm_writei,
    .pcm_avail_update = SoundPacing_AvailUpdate,
    .pcm_state = snd_pcm_state,
    .pcm_wait = SoundPacing_Wait,
    .pcm_status_state = LibStatusState,
    .hw_params_malloc = snd_pcm_hw_params_malloc,
    .hw_params_free = snd_pcm_hw_params_free,
    .hw_params_any = snd_pcm_hw_params_any,
    .hw_params_set_access = snd_pcm_hw_params_set_access,
    .hw_params_set_format = snd_pcm_hw_params_set_format,
    .hw_params_set_channels = snd_pcm_hw_params_set_channels,
    .hw_params_set_rate_near = snd_pcm_hw_params_set_rate_near,
    .hw_params_set_period_size_near = snd_pcm_hw_params_set_period_size_near,
    .hw_params_set_periods_near = snd_pcm_hw_params_set_periods_near,
    .hw_params_get_buffer_size = snd_pcm_hw_params_get_buffer_size,
    .hw_params = snd_pcm_hw_params,
    .sw_params_malloc = snd_pcm_sw_params_malloc,
    .sw_params_free = snd_pcm_sw_params_free,
    .sw_params_current = snd_pcm_sw_params_current,
    .sw_params_set_start_threshold = snd_pcm_sw_params_set_start_threshold,
    .sw_params_set_stop_threshold = snd_pcm_sw_params_set_stop_threshold,
    .sw_params = snd_pcm_sw_params,
    .mixer_open = snd_mixer_open,
    .mixer_attach = LibMixerAttach,
    .mixer_selem_register = LibSelemRegister,
    .mixer_load = snd_mixer_load,
    .mixer_close = snd_mixer_close,
    .mixer_first_elem = snd_mixer_first_elem,
    .mixer_elem_next = snd_mixer_elem_next,
    .mixer_selem_get_name = snd_mixer_selem_get_name,
    .mixer_selem_has_capture_volume = snd_mixer_selem_has_capture_volume,
    .mixer_selem_has_playback_volume = snd_mixer_selem_has_playback_volume,
    .mixer_selem_get_capture_volume_range = snd_mixer_selem_get_capture_volume_range,
    .mixer_selem_get_playback_volume_range = snd_mixer_selem_get_playback_volume_range,
    .mixer_selem_set_capture_volume_all = snd_mixer_selem_set_capture_volume_all,
    .mixer_selem_set_playback_volume_all = snd_mixer_selem_set_playback_volume_all,
    .mixer_selem_has_capture_switch = snd_mixer_selem_has_capture_switch,
    .mixer_selem_has_playback_switch = snd_mixer_selem_has_playback_switch,
    .mixer_selem_set_capture_switch_all = snd_mixer_selem_set_capture_switch_all,
    .mixer_selem_set_playback_switch_all = snd_mixer_selem_set_playback_switch_all,
};

// Holds a valid table from program start and is never null, since AlsaOps_Use replaces null with
// the default. The atomic makes the pointer swap whole, but it does not tie an open stream to the
// table that opened it.
std::atomic<const AlsaLibOps*> alsa_ops_in_force{&kAlsaLib};

}  // namespace

const AlsaLibOps& AlsaOps(void) { return *alsa_ops_in_force.load(); }

// Only the address is kept, so an installed table must live for as long as it is in force or a
// reference from AlsaOps() is in use.
void AlsaOps_Use(const AlsaLibOps* ops) { alsa_ops_in_force.store(ops ? ops : &kAlsaLib); }

const AlsaLibOps& AlsaOps_Lib(void) { return kAlsaLib; }
