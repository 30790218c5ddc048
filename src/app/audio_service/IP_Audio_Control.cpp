/*
 * Lets talk and tunes share the speaker through one atomic state. A talk takes the state without
 * asking, writes the peer into the talk record and then has both sides started from that record. A
 * tune gets in only by swapping IDLE for RING, and gives up the state only if it still reads RING.
 * Talk and tune calls have separate locks, so only the atomic swaps settle a clash between them.
 * Level calls bypass state and locks and go straight to the mixer.
 */
#include "app/audio_service/IP_Audio_Control.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/audio_service/IP_Audio_Ring.h"
#include "app/audio_service/IP_Talk_Servi.h"
#include "app/audio_service/alsa.h"

namespace {

struct AudioControl_Run {
    std::mutex talk_lock;  // one task at a time starts or stops a talk
    std::mutex ring_lock;  // one caller at a time starts or stops a tune
    std::atomic<int> audio_state{AUDIO_CONTROL_IDLE};
    std::mutex data_lock;
    AUDIO_DATA_t data = {};
};
AudioControl_Run audio_control_run;

constexpr int kWaveStopPauseMs = 200;
constexpr int kWaveLevelPauseMs = 100;
constexpr int kLevelMax = 10;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int API_talk_on_by_unicast(int target_ip, int client_port, int server_port)
{
    std::lock_guard<std::mutex> g(audio_control_run.talk_lock);
    API_SetAudioState(AUDIO_CONTROL_TALK);
    AUDIO_DATA_t d;
    // Reading the record first keeps the fields not set below; api_talk_turn_on then reads the
    // result back, so it must be stored before that call.
    GetAudioType(&d);
    d.target_ip_address = target_ip;
    // The swapped 16 bits sit in a 32-bit field: on a little-endian machine 9000 (0x2328) is
    // stored as 0x2823, and the sockets' side narrows it back to 16 bits.
    d.source_port = int32_t(htons(uint16_t(client_port)));
    d.target_port = int32_t(htons(uint16_t(server_port)));
    SetAudioType(&d);
    api_talk_turn_on();
    return 0;
}

void API_talk_off(void)
{
    std::lock_guard<std::mutex> g(audio_control_run.talk_lock);
    API_SetAudioState(AUDIO_CONTROL_IDLE);
    api_talk_turn_off();
}

AUDIO_STATE_t API_GetAudioState(void) { return AUDIO_STATE_t(audio_control_run.audio_state.load()); }

void API_SetAudioState(AUDIO_STATE_t state) { audio_control_run.audio_state.store(state); }

void SetAudioType(const AUDIO_DATA_t* data)
{
    if (!data) return;
    std::lock_guard<std::mutex> g(audio_control_run.data_lock);
    audio_control_run.data = *data;
}

void GetAudioType(AUDIO_DATA_t* data)
{
    if (!data) return;
    std::lock_guard<std::mutex> g(audio_control_run.data_lock);
    *data = audio_control_run.data;
}

void api_mic_volume_set(int level) { alsa_card_set_level(level * 10, CARD_CAPTURE); }

void api_spk_volume_set(int level) { alsa_card_set_level(level * 10, CARD_PLAYBACK); }

int API_WavePlayer_Play(int tune)
{
    std::lock_guard<std::mutex> g(audio_control_run.ring_lock);
    // one test-and-set: a talk turned on meanwhile keeps its state
    int idle = AUDIO_CONTROL_IDLE;
    if (!audio_control_run.audio_state.compare_exchange_strong(idle, AUDIO_CONTROL_RING)) return 1;
    if (api_RingPlay(tune) != 0) {
        int ring = AUDIO_CONTROL_RING;
        // A talk may have taken the state since the swap above, so only a state still RING goes
        // back to IDLE.
        audio_control_run.audio_state.compare_exchange_strong(ring, AUDIO_CONTROL_IDLE);
        return 1;
    }
    return 0;
}

int API_WavePlayer_Stop(void)
{
    {
        std::lock_guard<std::mutex> g(audio_control_run.ring_lock);
        int ring = AUDIO_CONTROL_RING;
        // IDLE is visible before the player is joined, but a new tune still waits on ring_lock
        // until the old thread is gone.
        if (!audio_control_run.audio_state.compare_exchange_strong(ring, AUDIO_CONTROL_IDLE)) return 1;
        api_WavePlayer_Stop();
    }
    // The pause runs after the lock is released, so it holds up this caller alone.
    SleepMs(kWaveStopPauseMs);
    return 0;
}

int API_WavePlayer_SetVolume(int level)
{
    if (level < 0) level = 0;
    if (level > kLevelMax) level = kLevelMax;
    alsa_card_set_level(level * 10, CARD_PLAYBACK);
    SleepMs(kWaveLevelPauseMs);
    return 0;
}

void api_ring_volume_set(int level) { alsa_card_set_level(level * 10, CARD_PLAYBACK); }
