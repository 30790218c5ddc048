// The receive, decode and display pipeline: another unit's LAN video group joined, its
// "SWITCH" fragments put back together into H.264 frames, decoded, converted by the scaler
// into the frame buffer (double buffered) and handed to the recorder and the snapshot hook.
#pragma once

#include <cstdint>

#include "app/video_service/media_obj.h"

enum VIDEO_DISPLAY_STATE_t {
    VIDEO_DISPLAY_IDLE = 0,
    VIDEO_DISPLAY_START = 1,
    VIDEO_DISPLAY_RUN = 2,
    VIDEO_DISPLAY_STOP = 3,
};

struct H264_RECEIVE_t {
    int Sd;
    uint32_t addr;   // the group, network byte order
    uint16_t Port;   // host byte order
};

struct H264_DEC_VIDEO_PARA {
    uint32_t width;
    uint32_t height;
};

// the decoder's picture size: 640 x 480 (this pipeline, the AVI player and the AVI writer)
H264_DEC_VIDEO_PARA GetH264DecVideo(void);

// starts the display of the group (network byte order) at port, on the caller's thread; 0 or -1
int API_FromMulticastJoin(uint16_t port, uint32_t group);
// stops it; 0
int API_FromMulticastLeave(uint16_t port, uint32_t group);
// 0 (also when not IDLE: nothing done), or -1 when the start failed
int EnableVideoDisplay(int multicast, uint16_t port, uint32_t group);
// 0; a display still starting is let finish its start and stopped, IDLE does nothing
int DisableVideoDisplay(int multicast, uint16_t port, uint32_t group);

// the display state under its mutex
VIDEO_DISPLAY_STATE_t GetVideoDisplayState(void);
void SetVideoDisplayState(VIDEO_DISPLAY_STATE_t s);

// what the pipeline has done since the last start (tests and benchmarks)
struct VideoProcessCounts {
    uint64_t frames_taken;      // complete frames taken out of the store
    uint64_t frames_dropped;    // taken before the first frame that begins with an SPS
    uint64_t frames_shown;      // handed to decode and convert
    uint64_t decode_failures;
    uint64_t conversions;       // FormatConversion calls that returned 0
    uint64_t datagrams;         // received on the socket
    uint64_t datagrams_offered; // offered to the store (the state RUN)
};
VideoProcessCounts VideoProcess_Counts(void);
// both threads joined, the pipeline IDLE, the counts cleared (tests)
void VideoProcess_ResetForTest(void);
