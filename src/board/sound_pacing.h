// Real time for the capture device of a unit root on a PC. There "default:1" is alsa-lib's file
// plugin over the null device, which hands out frames as fast as they are read: a talk would
// flood the LAN with audio datagrams and the peer's playback file would grow without end. Under
// a unit root a capture stream is held to its sample rate from its start, as a sound card
// would deliver it; on the board (no unit root) and for playback nothing changes.
#pragma once

#include <alsa/asoundlib.h>

// starts a stream (snd_pcm_start), and for a paced capture stream its clock
int SoundPacing_Start(snd_pcm_t* pcm);
// the frames that can be read now: avail_update, for a paced stream no more than real time
// has delivered since its start
snd_pcm_sframes_t SoundPacing_AvailUpdate(snd_pcm_t* pcm);
// reads at most what real time has delivered
snd_pcm_sframes_t SoundPacing_Readi(snd_pcm_t* pcm, void* buf, snd_pcm_uframes_t frames);
// waits up to ms for frames: for a paced stream until real time delivers its next period
int SoundPacing_Wait(snd_pcm_t* pcm, int timeout_ms);
// closes the stream and forgets its clock
int SoundPacing_Close(snd_pcm_t* pcm);
