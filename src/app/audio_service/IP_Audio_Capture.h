// The capture side of talk audio: a thread that reads the microphone 64 frames at a time and
// sends each block to the peer as one 90-byte datagram.
#pragma once

enum TO_AUDIO_STATE_t { TO_AUDIO_IDLE = 0, TO_AUDIO_START = 1, TO_AUDIO_RUN = 2, TO_AUDIO_STOP = 3 };

struct AUDIO_SEND_t {
    int Sd;    // the sending socket, -1 when none
    int addr;  // peer IPv4, network order
    int Port;  // peer port, network order
};

// sets the capture state IDLE (start-up, before any talk)
void audio_to_process_state_init(void);
// starts the capture side towards ip:port (both network order) unless it is already
// starting or running; 0 started or left running, -1 when the socket or thread failed
int api_audio_capture_handle(int ip, int port);
// stops a starting or running capture side and waits for its thread; 0
int api_audio_capture_cancel(void);
// the capture state
TO_AUDIO_STATE_t api_audio_capture_state(void);
// the microphone level of talk: 8 of 10
void LoadAudioCaptureVol(void);
