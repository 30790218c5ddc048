// The show stage of an IP-camera view: each H.264 access unit of the pull is decoded in the
// hardware decoder, scaled onto the frame buffer (centred on the 640-pixel line), offered to
// a running AVI recording and to a pending snapshot. Nothing is shown, recorded or
// snapshotted before the stream's first sequence parameter set.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "app/video_service/media_obj.h"

enum {
    H264_SHOW_IDLE = 0,
    H264_SHOW_STARTING = 1,
    H264_SHOW_RUNNING = 2,
    H264_SHOW_STOPPING = 3,
};

constexpr int H264_SHOW_LINE = 640;    // the screen's line and height
constexpr int H264_SHOW_HEIGHT = 480;
constexpr int H264_SHOW_STOP_WAIT_MS = 200;

// state, sizes and frame count under lock; the handles belong to start, the hand-over and stop
struct h264_show_ins_t {
    std::mutex lock;
    int state = H264_SHOW_IDLE;
    int src_width = 0, src_height = 0;  // the camera's picture
    int out_width = 0, out_height = 0;  // on the screen
    int frame_count = 0;  // 0 waiting for a parameter set, 1 after one, then decoded frames
    DECODE_OBJ_t decoder, vpe, vpost;
    std::vector<uint8_t> snapshot;  // a 640 x 480 copy for the snapshot when the sizes differ
};
extern h264_show_ins_t h264_show_ins;

// resets an idle instance (state 0, frame count 0)
void api_h264_show_initial(void);
// opens frame buffer, scaler (source to output, centred) and decoder (source size); 0, or -1
// when not idle or a device would not open (what was opened is closed again)
int api_h264_show_start(int src_width, int src_height, int out_width, int out_height);
// stops a started stage: state 3, 200 ms for a hand-over under way, devices closed (the screen
// cleared), state 0
void api_h264_show_stop(void);
// one access unit: 0 shown, -1 dropped (not running, no parameter set yet, decode failed)
int api_h264_show_dump_buf(const uint8_t* buf, int len);
// 1 while running
int api_h264_show_just_running(void);
// 1 when the unit holds a sequence parameter set (NAL type 7 after any start code)
int H264Show_HasSps(const uint8_t* buf, int len);

// what the stage calls outside itself (tests wrap them to record the hand-offs)
struct H264ShowEnv {
    void (*record)(const uint8_t* frame, int len);                 // API_Recording
    int (*decode)(DECODE_OBJ_t* obj, const uint8_t* au, uint32_t len);  // DecodeH264
    int (*convert)(DECODE_OBJ_t* vpe, DECODE_OBJ_t* vpost, DECODE_OBJ_t* dec, uint32_t height);  // FormatConversion2
    int (*snapshot)(const uint8_t* frame, int kind);                // API_JpegCaptureing
    bool (*snapshot_armed)(void);
};
extern const H264ShowEnv H264_SHOW_UNIT_ENV;
// null: the unit's own
void H264Show_SetEnvForTest(const H264ShowEnv* env);
