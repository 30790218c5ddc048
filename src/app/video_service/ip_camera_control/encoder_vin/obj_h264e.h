// The hardware H.264 encoder (/dev/w55fa92_264enc) behind an ENCODE_OBJ_t handle: key frames
// at a fixed period or on request, and the quantiser of each frame from the rate control.
#pragma once

#include <cstdint>

#include "app/video_service/ip_camera_control/encoder_vin/ratecontrol.h"
#include "app/video_service/media_obj.h"
#include "board/favc_avc.h"

struct ENCODE_PROFILE_t {
    uint32_t bit_rate;         // bits per second
    uint32_t width;
    uint32_t height;
    uint32_t framerate;        // frames per second
    uint32_t frame_rate_base;
    uint32_t gop_size;         // the encoder's own intra interval
    uint32_t qmax;
    uint32_t qmin;
    uint32_t quant;            // starting quantiser
    uint32_t key_frame;        // forced intra period in frames
};

// A planar 4:2:0 frame: 32-bit physical addresses of the Y, U and V planes (the camera hands
// them out; a frame in process memory gets them from DevUserAddr); the fourth is not used.
struct ENCODE_FRAME_t {
    uint32_t data[4];
};

typedef struct _H264EncInfo_ {
    int FD;
    char* Name;                // not used
    uint32_t key_frame;        // forced intra period
    uint8_t* OutVirtBuffer;    // the driver's bitstream buffer, mapped
    avc_workbuf_t OutPutBuf;
    FAVC_ENC_PARAM Param;
    H264RateControl Ratec;
} H264EncInfo;

// the coded-frame buffer of the capture thread: 640 x 480 x 3 / 2
constexpr uint32_t H264_ENC_FRAME_BUF_SIZE = 460800;

// 0, or -1 with obj->Data left null
int InitH264Enc(ENCODE_OBJ_t* obj, const ENCODE_PROFILE_t& profile);
// the coded length in bytes written to out (at most out_size), 0 when the driver refused it
int EncodeH264(ENCODE_OBJ_t* obj, uint8_t* out, const ENCODE_FRAME_t* frame,
               uint32_t out_size = H264_ENC_FRAME_BUF_SIZE);
// unmaps the bitstream buffer, closes the device, frees the handle (obj->Data null after)
void CloseH264Enc(ENCODE_OBJ_t* obj);
// makes the next encoded frame an intra frame (any thread)
void trigger_send_key_frame();

// the process-wide key-frame counter back to 0 (tests)
void H264Enc_ResetForTest();
