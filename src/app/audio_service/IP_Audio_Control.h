// Talk audio's public entry points: talk on and off with one peer, the audio service state
// shared with the ring player, the talk record, and the talk levels; and the wave player's
// entry points, which play one tune of the ring list while no other sound plays.
#pragma once

#include <cstdint>

enum AUDIO_STATE_t { AUDIO_CONTROL_IDLE = 0, AUDIO_CONTROL_TALK = 1, AUDIO_CONTROL_RING = 2 };
enum AUDIO_TYPE_t { AUDIO_IDLE = 0, AUDIO_UNICAST = 1, AUDIO_MULTICAST = 2 };

// The talk as last requested.
struct AUDIO_DATA_t {
    AUDIO_TYPE_t type;           // not filled
    int32_t source_ip_address;   // not filled
    int32_t target_ip_address;   // the peer, network order
    int32_t source_port;         // local port, network order
    int32_t target_port;         // the peer's port, network order
};

// starts talk with target_ip (network order): the peer's audio is received on client_port,
// ours is sent to its server_port (host order); a side already running is left as it is. 0
int API_talk_on_by_unicast(int target_ip, int client_port, int server_port);
// ends talk: both sides stopped and their threads joined
void API_talk_off(void);

// the audio service state
AUDIO_STATE_t API_GetAudioState(void);
void API_SetAudioState(AUDIO_STATE_t state);

// the talk record, copied whole
void SetAudioType(const AUDIO_DATA_t* data);
void GetAudioType(AUDIO_DATA_t* data);

// microphone and speaker levels on the scale 0 to 10 (level x 10 percent at the mixer)
void api_mic_volume_set(int level);
void api_spk_volume_set(int level);

// ---- wave player ----
// 1 when another sound plays (talk, or a tune not yet stopped) or the player cannot start;
// else the state becomes RING, the tune starts and 0. A tune that ends by itself keeps RING
// until the stop.
int API_WavePlayer_Play(int tune);
// 1 when the state is not RING; else IDLE, the player stopped and joined, 200 ms later 0
int API_WavePlayer_Stop(void);
// playback level (0 to 10, level x 10 percent at the mixer), 100 ms later 0
int API_WavePlayer_SetVolume(int level);
// the ring level on the scale 0 to 10: the talk speaker's mixer element (no mixer has a ring one)
void api_ring_volume_set(int level);
