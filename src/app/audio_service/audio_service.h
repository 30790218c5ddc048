// Talk-audio datagrams on UDP port 25003: the 26-byte "SWITCH" head and 64 G.711 mu-law
// bytes (8 ms at 8000 Hz), built and sent by the capture thread and played by the playback
// thread.
#pragma once

#include <netinet/in.h>

#include <alsa/asoundlib.h>

#include <cstddef>
#include <cstdint>

#include "app/video_service/udp_fragment_opt.h"

constexpr int TALK_AUDIO_PORT = 25003;
constexpr int AUDIO_FRAME_SAMPLES = 64;
constexpr size_t AUDIO_DATAGRAM_LEN = MEDIA_HEAD_LEN + AUDIO_FRAME_SAMPLES;  // 90
constexpr size_t AUDIO_RECEIVE_MAX = 1024;
constexpr uint16_t AUDIO_FRAME_NO_LAST = 0xFFFE;  // then 1 again: 0 and 0xFFFF never go out

// The running head of sent datagrams (in memory; packed by MediaHead_Pack).
struct AUDIO_HEAD {
    char magic[MEDIA_MAGIC_LEN];
    AVPackHead head;
};

// resets the running head: "SWITCH", DataType 1, frame number 1
void InitialAudioPackHead(AUDIO_HEAD* head);
// writes one datagram of 64 samples under the running head into out and advances the frame
// number; 90, or -1 when room is below 90
int AudioDatagram_Build(AUDIO_HEAD* head, const int16_t* samples, uint8_t* out, size_t room);
// builds one datagram and sends it to the peer; bytes sent, or -1
int SendAudioData(AUDIO_HEAD* head, int sd, const struct sockaddr_in* to, const int16_t* samples);
// plays one received datagram (at most 64 payload bytes, decoded as mu-law); frames written,
// 0 when there was nothing to play or no room in time, or a negative alsa-lib error
int ReceiveAudioData(snd_pcm_t* handle, const uint8_t* data, int len);
