// The playback side of talk audio: a thread that receives the peer's datagrams on a local
// UDP port and plays them on the speaker.
#pragma once

enum FROM_AUDIO_STATE_t { FROM_AUDIO_IDLE = 0, FROM_AUDIO_START = 1, FROM_AUDIO_RUN = 2, FROM_AUDIO_STOP = 3 };

struct Audio_RECEIVE_t {
    int Sd;    // the bound socket, -1 when none
    int addr;  // the peer whose audio is played, IPv4 network order
    int Port;  // local port, network order
};

// sets the playback state IDLE (start-up, before any talk)
void audio_fm_process_state_init(void);
// starts the playback side on the local port (network order) for the peer ip unless it is
// already starting or running; 0 started or left running, -1 socket, bind or thread failed
int api_audio_playback_handle(int ip, int port);
// stops a starting or running playback side and waits for its thread; 0, -1 when it was idle
int api_audio_playback_cancel(void);
// the playback state
FROM_AUDIO_STATE_t api_audio_playback_state(void);
// the speaker level of talk: 6 of 10
void LoadAudioPlaybackVol(void);
