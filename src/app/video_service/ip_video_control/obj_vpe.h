// The scaler (/dev/vpe) as the video pipeline uses it: decoded planar 4:2:0 pictures
// converted by physical address into the frame buffer's hidden screen, which the next
// conversion then shows (double buffering, one picture of delay).
#pragma once

#include <cstdint>

#include "app/video_service/ip_video_control/obj_vpost.h"
#include "app/video_service/media_obj.h"
#include "board/vpe_drv.h"

typedef struct _VpeInfo_ {
    int FD;
    char* Name;            // not used
    int BuffSwitch;        // set: the lower screen holds the picture to show next
    vpe_transform_t Setting;
} VpeInfo;

// the screen line the centring offsets are taken against
constexpr uint32_t VPE_LINE_WIDTH = 640;
constexpr uint32_t VPE_SCREEN_HEIGHT = 480;

// source and destination width x height; 0, or -1 with obj->Data left null
int InitVpe(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t width, uint32_t height);
// a narrower destination centred on the line; 0 or -1
int InitVpe2(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t src_width, uint32_t src_height,
             uint32_t dst_width, uint32_t dst_height);
// new sizes on an open scaler; the frame buffer filled with 16 twice, 50 ms apart
void update_vpe_resolution(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t src_width, uint32_t src_height,
                           uint32_t dst_width, uint32_t dst_height);
// shows the picture converted last, converts the decoder's picture into the other screen;
// 0, or -1 (the scaler is then closed, obj->Data null; a closed scaler gives -1 at once)
int FormatConversion(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, DECODE_OBJ_t* decoder);
// as FormatConversion, a picture of dst_height lines centred vertically
int FormatConversion2(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, DECODE_OBJ_t* decoder, uint32_t dst_height);
// closes the device and frees the handle (obj->Data null after)
void CloseVpe(DECODE_OBJ_t* obj);
