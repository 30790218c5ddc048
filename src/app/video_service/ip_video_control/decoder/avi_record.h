// The AVI memo writer: one H.264 stream at 20 frames a second and one 8 kHz 16-bit mono PCM
// stream of silence in an AVI 1.0 file. Whatever thread has video for the screen feeds it
// every frame; it writes only while a recording runs, starts at the first SPS, ends by
// itself when its frame budget is used, then writes the idx1 index and the final header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

// one idx1 entry, 16 bytes in the file
struct AVIIndexEntry {
    uint32_t dwChunkId;  // fourcc, as it stands in the file (little-endian word)
    uint32_t dwFlags;    // AVIIF_KEYFRAME for a key frame
    uint32_t dwOffset;   // chunk position minus the position of the "movi" fourcc
    uint32_t dwSize;     // chunk data bytes (padding included for video)
};

typedef enum {
    RECORD_IDLE = 0,
    RECORD_START = 1,  // file open, no frame yet
    RECORD_RUN = 2,
} RECORD_STATE_t;

using RecordCallBackFun = void (*)(void);

constexpr uint32_t AVIIF_KEYFRAME = 0x10;
constexpr uint32_t AVIF_HASINDEX = 0x10;
constexpr size_t AVI_MEMO_HEADER_LEN = 326;  // RIFF head, hdrl list and the movi list head
constexpr uint32_t AVI_MEMO_FPS = 20;
constexpr int AVI_MEMO_MAX_SECONDS = 60;
constexpr uint32_t AVI_MEMO_AUDIO_CHUNK = 128;  // bytes of silence per audio chunk
constexpr size_t AVI_FILE_NAME_MAX = 50;         // `fileName`, NUL included
constexpr size_t AVI_PATH_MAX = 160;             // folder + "/" + name, NUL included

constexpr uint32_t AviFourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// the recorder record, one for the system; `File` and the index arrays under `lock`
struct avi_t {
    FILE* File;
    std::mutex lock;
    float Fps;
    char Fcc[4];
    uint16_t Width, Height;
    int64_t Movi;     // position of the "movi" fourcc
    int64_t MoviEnd;  // where idx1 begins
    int64_t Riff;     // file length after the index
    int64_t Pos;      // where the next chunk goes (kept here: no seek per chunk)
    int TotalFrame;
    int AudioFrame, VideoFrame;
    std::vector<AVIIndexEntry> pVideoIndexMap, pAudioIndexMap;
    int IDR;
    char fileName[AVI_FILE_NAME_MAX];
    char path[AVI_PATH_MAX];  // unit path of the open file
    int AudioFlag;
    int TotalSec;  // frame budget
    int CurrSec;   // frames written
    RECORD_STATE_t State;
    RecordCallBackFun CallBack;
};

// 0 started, -1 refused: busy, less than 10 % free on the card (or none), a name or path that
// does not fit, a folder or file that cannot be created. seconds is kept to 1..60.
// The end callback runs under the recorder's lock and must not call the recorder.
int API_RecordStart(const char* folder, const char* name, int seconds, RecordCallBackFun cb);
// feeds one H.264 access unit (any thread); ignored unless a recording runs
void API_Recording(const uint8_t* frame, int len);
// 0 ended (or nothing running), -1 when a started recording had no frame: its file is removed
int API_RecordEnd(void);
// writes one audio chunk of len bytes while no real audio was written; 0, -1 not written
int API_WriteEmptyAudio(const uint8_t* data, int len);
RECORD_STATE_t API_RecordState(void);

// the decoder's picture size, 640 x 480: what the memo header carries and the player opens
// its scaler and decoder with
void AviMemo_VideoSize(uint16_t* width, uint16_t* height);

// closes any open file without ending it and makes the recorder idle (tests)
void AviRecord_ResetForTest(void);
