// The frame buffer (/dev/fb0) as the video pipeline uses it: two screens one above the other,
// mapped whole, drawn by the scaler by physical address and shown by panning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/video_service/media_obj.h"

constexpr size_t FB_VAR_INFO_LEN = 160;   // the variable screen record, 40 words
constexpr size_t FB_VAR_XOFFSET = 16;
constexpr size_t FB_VAR_YOFFSET = 20;

constexpr uint32_t FBIOGET_VSCREENINFO = 0x4600;
constexpr uint32_t FBIOPAN_DISPLAY = 0x4606;
constexpr uint32_t IOCTL_LCD_GET_DMA_BASE = 0x80047620;
constexpr uint32_t IOCTL_LCD_VIDEO_ENABLE = 0x40047633;   // a plain value
constexpr uint32_t IOCTL_LCD_DISPLAY_MODE = 0x40047632;   // a plain value

// the fields of the variable screen record the pipeline reads; raw is the whole record as
// read, the base of every pan
struct fb_var_screeninfo_t {
    uint32_t xres;
    uint32_t yres;
    uint32_t bits_per_pixel;
    uint8_t raw[FB_VAR_INFO_LEN];
};

typedef struct _VpostInfo_ {
    int FD;
    fb_var_screeninfo_t Var;
    uint32_t FBAddr;          // physical address of the upper screen
    char* Name;               // not used
    uint8_t* VideoBuffer;     // both screens, mapped
    uint32_t BufferSize;      // bytes a pixel x width x height x 2
} VpostInfo;

// 0, or -1 with obj->Data left null and nothing left open or mapped
int InitVpost(DECODE_OBJ_t* obj);
// shows the upper screen again, clears and unmaps both, closes the device, frees the handle
// (obj->Data null after); nothing when it is not open
void CloseVpost(DECODE_OBJ_t* obj);
// opens and closes /dev/fb0, nothing more
void InitVpost4ClearScreen(void);
// shows the screen whose first line is y (0 or the screen height); 0 or -1
int Vpost_Pan(VpostInfo* info, uint32_t y);
