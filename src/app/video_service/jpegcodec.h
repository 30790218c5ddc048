// JPEG snapshots and JPEG playback on the SoC's JPEG engine.
//   Snapshot: the memo service arms one (a folder, a file name and a callback); the next frame
//   that a video thread hands to API_JpegCaptureing is encoded twice (a half-size thumbnail,
//   then the full picture), an EXIF block with the date and the thumbnail goes in front, the
//   file is written and registered as a NAND memo photo, and the snapshot ends.
//   Playback: a JPEG file is decoded by the engine straight into the visible screen, scaled
//   to fill 640 x 480.
// Codec states, under one mutex: JPEG_STATE_IDLE 0, JPEG_INIT 1 (engine open), CAPTURE_RUN 2
// (armed), PLAYBACK_RUN 4 (a picture is shown). Snapshot and playback exclude each other
// through the state; the engine and JpegInfo are one resource of the process.
#pragma once

#include <cstdint>

constexpr int JPEG_STATE_IDLE = 0;
constexpr int JPEG_INIT = 1;
constexpr int CAPTURE_RUN = 2;
constexpr int CAPTURE_STOP = 3;  // not used
constexpr int PLAYBACK_RUN = 4;

constexpr int JPEG_CAPTURE_KIND_SENSOR = 1;  // the camera's mapped capture buffer

constexpr int JPEG_NAME_LEN = 50;
constexpr uint32_t JPEG_SENSOR_OFFSET = 592;  // the sensor frame in the camera's mapping
constexpr int JPEG_SENSOR_WIDTH = 720;
constexpr int JPEG_SENSOR_HEIGHT = 576;
constexpr int JPEG_DECODED_WIDTH = 640;  // a decoded video frame
constexpr int JPEG_DECODED_HEIGHT = 480;
constexpr const char* JPEG_BACKGROUND = "/mnt/nand1-2/res/background.jpg";
// a playback waits this long at most for the engine to take the next bitstream block,
// looking again after each pause; past it the decode fails
constexpr int JPEG_ENGINE_READY_WAIT_MS = 2000;
constexpr int JPEG_ENGINE_READY_PAUSE_MS = 10;

// told the codec state when a snapshot ends, whether a photo was taken or not
using JpegCaptureCallBack = void (*)(int state);

typedef struct _JpegInfo_ {
    char FileName[JPEG_NAME_LEN];  // the photo's file name
    char DirName[JPEG_NAME_LEN];   // its folder (unit path)
    int state;
    int playbackstate;             // not used
    int fb_fd;                     // /dev/fb0 during playback, else -1
    int fd;                        // the engine, else -1
    uint32_t fb_paddress;          // physical address of the video plane
    int xres, yres;                // picture size in use
    uint32_t jpeg_buffer_size;
    uint32_t uVideoSize;           // bytes of the mapped frame buffer
    uint8_t* pJpegBuffer;          // the engine's buffer, mapped
    uint8_t* pVideoBuffer;         // the frame buffer, mapped
    uint8_t* backupVideoBuffer;    // not used
    uint8_t* pSRCbuffer;           // not used
    JpegCaptureCallBack CallBack;
} JPEG_INFO_T;

// 0 armed, -1 busy or failed, -2 not enough NAND space for a memo
int API_JpegCaptureStart(const char* folder, const char* file_name, JpegCaptureCallBack callback);
// the per-frame hook of every video thread: kind JPEG_CAPTURE_KIND_SENSOR is the camera's
// mapped base, any other kind a decoded 640 x 480 planar 4:2:0 frame; 0 when the photo was
// taken, -1 when none is armed or the encode failed (the snapshot then stays armed)
int API_JpegCaptureing(const uint8_t* frame, int kind);
// ends a snapshot (or whatever holds the engine) and calls the callback; -1 when the state is 0
int API_JpegCaputureStop(void);
// 0 shown; a positive value when a new picture replaced a shown one; -1 failed; while a
// snapshot holds the engine, its state
int API_JpegPlaybackStart(const char* file);
// -1 when nothing is shown, else 0
int API_jpegPlaybackStop(void);

// ---- internal steps ----
// 0 written and registered as a memo; -1 (the file is then removed)
int Write2File(const char* path, const uint8_t* data, uint32_t length);
// 0 and the size of a baseline picture from its SOF0; -1 when the bytes do not tell it
int ParsingJPEG(const uint8_t* data, uint32_t length, int* width, int* height);
// 0 when the file (or the background picture) was decoded onto the screen, else -1
int JpegDecode(const char* file);
// 0 when a photo of the sensor frame in the camera's mapping was written, else -1
int JpegEncode(const uint8_t* camera_base);
// 0 when a photo of a decoded planar 4:2:0 frame was written, else -1
int JpegEncode2(const uint8_t* frame, int kind, int width, int height, int primary_width, int primary_height);

// a copy of JpegInfo, taken under its lock
JPEG_INFO_T JpegInfo_Get(void);

// ---- tests ----
// the sleeps of the open retries, the arming pause, the engine-ready pauses and the playback
// stop (null: real sleeps)
void JpegCodec_SetSleepForTest(void (*sleep_ms)(int ms));
// ends whatever is open and returns the codec to state 0 without callbacks; real sleeps again
void JpegCodec_ResetForTest(void);
