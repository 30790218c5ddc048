// The AVI memo player: a video thread decodes the file's H.264 chunks and shows them through
// the scaler on the frame buffer, paced by the file's frame period, and calls back once a
// second of video; an audio thread reads the audio chunks and drops them. The memo task
// starts, pauses, continues and closes it.
#pragma once

#include <cstdint>

typedef enum {
    RECORD_PLAYBACK_IDLE = 0,
    RECORD_PLAYBACK_START = 1,
    RECORD_PLAYBACK_RUN = 2,
    RECORD_PLAYBACK_STOP = 3,
    RECORD_PLAYBACK_PAUSE = 4,
} RECORD_PLAYBACK_STATE_t;

// called on the video thread after every 20 frames
using PlaybackCallBackFun = void (*)(void);

constexpr uint32_t AVI_PLAYBACK_CALLBACK_FRAMES = 20;

// 0 playing (seconds, when given, gets the memo's length), -1 refused: a playback is not
// idle, the file cannot be parsed or a thread cannot start
int API_PlaybackStart(const char* path, int* seconds, PlaybackCallBackFun cb);
// run -> pause; 0
int API_PlaybackPause(void);
// pause -> run; 0
int API_PlaybackContinue(void);
// stops the playback and joins both threads (the file is closed, the state idle); 0
int API_PlaybackClose(void);
RECORD_PLAYBACK_STATE_t GetPlaybackState(void);
void SetPlaybackState(RECORD_PLAYBACK_STATE_t state);

// the player's clock: monotonic microseconds, and a wait until a deadline that a state
// change other than run may cut short
struct AviPlaybackClock {
    int64_t (*now_us)(void);
    void (*wait_until_us)(int64_t deadline_us);
};
// null: the real clock
void AviPlayback_SetClockForTest(const AviPlaybackClock* clock);
