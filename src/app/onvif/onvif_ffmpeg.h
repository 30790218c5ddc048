// The RTSP pull of an IP-camera view on libavformat: the camera's H.264 access units, each
// with a four-byte start code, handed to the show stage one by one on the tiny task's thread.
// A unit is handed on when the next one arrives.
#pragma once

#include <atomic>
#include <cstdint>

#include "app/onvif/onvif_tiny_task.h"

struct AVFormatContext;

constexpr int FFMPEG4ONVIF_URL_MAX = 263;
constexpr int FFMPEG4ONVIF_BUF_SIZE = 102400;  // one access unit
constexpr int FFMPEG4ONVIF_PROBE_SIZE = 32;     // the least libavformat takes
constexpr int FFMPEG4ONVIF_READ_RETRY_MS = 2;
constexpr int64_t FFMPEG4ONVIF_SOCKET_TIMEOUT_US = 5000000;  // a camera that stops answering

// what the open is given about the stream
struct ffmpeg4onvif_params {
    int sample_rate;   // the rate argument
    int channels;      // the channel argument
    int width, height;
    int initial_pause; // off
    int video_codec;   // AV_CODEC_ID_H264
};

struct ffmpeg4onvif_dat_t {
    char url[FFMPEG4ONVIF_URL_MAX + 1];
    AVFormatContext* ctx = nullptr;
    ffmpeg4onvif_params params{};
    int video_index = -1;
    std::atomic<int> abort{0};  // the interrupt callback's: breaks a blocked open or read
};
extern ffmpeg4onvif_dat_t ffmpeg4onvif_dat;
extern std::atomic<int> ffmpeg4onvif_protect_flag;  // 1 while a pull is started
extern one_tiny_task_t task_ffmpeg4onvif;

// -1 when a pull is started already, else 0 (the thread may still fail to open the stream)
int api_start_ffmpeg4onvif(const char* url, int channel, int width, int height, int rate);
// ends the pull: a blocked open or read is interrupted and the thread joined; 0
int api_stop_ffmpeg4onvif(void);

// the tiny task's callbacks (user: the pull record)
int task_ffmpeg4onvif_init(void* user);
int task_ffmpeg4onvif_process(void* user);
void task_ffmpeg4onvif_exit(void* user);

// how a packet goes into the unit buffer: the bytes written (a 00 put before a three-byte
// start code), or -1 when it does not fit
int Ffmpeg4Onvif_PutUnit(const uint8_t* data, int len, uint8_t* buf, int room);

// what the pull has done since its start (tests and benchmarks)
struct Ffmpeg4OnvifCounts {
    uint64_t packets;       // video packets read
    uint64_t handed;        // units handed to the show stage (the out-of-band parameter sets too)
    uint64_t oversize;      // dropped: larger than the buffer
    uint64_t read_failures;
    int opened;             // 1 after a successful init, -1 after a failed one, 0 before
};
Ffmpeg4OnvifCounts Ffmpeg4Onvif_Counts(void);
