// Talk audio's public entry points: talk on and off with one peer, the audio service state
// shared with the ring player, the talk record, and the talk levels.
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
