// The ring player: a thread that plays one tune of the ring list (a WAV file, or raw samples
// when it has no usable header) on the speaker. Started and stopped through the wave-player
// entry points of IP_Audio_Control.h, which keep the audio service state.
#pragma once

#include <cstdint>

// the tune being played; rate and nchannels keep their values from one tune to the next
struct WAVE_DATA {
    int fd;
    int rate;
    int nchannels;
    int hsize;       // bytes before the first sample
    int samplesize;  // block align / channels
    int is_raw;      // 1: no usable WAV header, played from byte 0
};

// the RIFF layout, little-endian in the file
struct riff_t {
    char riff[4];  // "RIFF"
    uint32_t len;
    char wave[4];  // "WAVE"
};
struct format_t {
    char fmt[4];  // "fmt "
    uint32_t len;
    uint16_t type;
    uint16_t channel;
    uint32_t rate;
    uint32_t bps;
    uint16_t blockalign;
    uint16_t bitpspl;
};
struct data_t {
    char data[4];
    uint32_t len;
};
struct wave_header_t {
    riff_t riff_chunk;
    format_t format_chunk;
    data_t data_chunk;
};
constexpr int WAVE_RIFF_LEN = 12;
constexpr int WAVE_FORMAT_LEN = 24;
constexpr int WAVE_CHUNK_HEAD_LEN = 8;

enum AUDIO_RING_STATE_t { AUDIO_RING_IDLE = 0, AUDIO_RING_RUN = 1 };

constexpr int RING_BLOCK_LEN = 512;          // bytes read and written at a time
constexpr int RING_MAX_SKIPPED_CHUNKS = 30;  // chunks passed over before "data"
constexpr int RING_ROOM_WAIT_MS = 100;       // longest wait for the device before the stop is looked at
// the format of a raw tune played before any WAV file told one
constexpr int RING_RAW_RATE = 8000;
constexpr int RING_RAW_CHANNELS = 1;

// 0, or -1 when len is shorter than the record
int WaveRiff_Unpack(const uint8_t* b, int len, riff_t* r);
int WaveFormat_Unpack(const uint8_t* b, int len, format_t* f);
int WaveChunk_Unpack(const uint8_t* b, int len, data_t* d);

// Reads the header of the file open at d->fd (name only for the traces). A good header
// leaves the file at the first sample with rate, nchannels, samplesize and hsize taken from
// it; otherwise the file is raw: is_raw = 1, back at byte 0, the format of the last WAV file.
void WaveHeader_Read(WAVE_DATA* d, const char* name);

// starts the player thread for the tune unless it runs; 0, or -1 when the thread cannot start
int api_RingPlay(int tune);
// stops a running player (it ends at its next block) and waits for its thread; then idle
void api_WavePlayer_Stop(void);
// the player state
AUDIO_RING_STATE_t api_RingState(void);

// stops the player and forgets the format of the last tune (tests)
void AudioRing_ResetForTest(void);
