// The camera's capture driver interface (/dev/video0): a V4L (version 1) device with a few
// vendor requests. Request numbers and records in the board's 32-bit layouts, packed and
// unpacked byte by byte; every field is little-endian, pointers are 32-bit addresses.
//
// video_capability, 60 bytes (VIDIOCGCAP):
//    0 name[32]  32 type (bit 0: capture)  36 channels  40 audios
//   44 maxwidth  48 maxheight  52 minwidth  56 minheight
// video_picture, 14 bytes (VIDIOCGPICT / VIDIOCSPICT), 16-bit fields:
//    0 brightness  2 hue  4 colour  6 contrast  8 whiteness  10 depth  12 palette
// video_mbuf, 136 bytes (VIDIOCGMBUF):
//    0 size (bytes to map)  4 frames  8 offsets[32] (of each frame in the mapping)
// video_mmap, 16 bytes (VIDIOCMCAPTURE):
//    0 frame  4 height  8 width  12 format
// video_window, 32 bytes (VIDIOCSWIN):
//    0 x  4 y  8 width  12 height  16 chromakey  20 flags  24 clips (address)  28 clipcount
// v4l2_buffer, 68 bytes (frame information, 0x8044761E):
//    0 index  4 type  8 bytesused  12 flags  16 field  20 timestamp seconds  24 microseconds
//   28 timecode (16 bytes)  44 sequence  48 memory  52 m (address of the frame)  56 length
//   60 input  64 reserved
// v4l2_control, 8 bytes (VIDIOC_S_CTRL / VIDIOC_G_CTRL):
//    0 id  4 value
// VIDIOCSYNC, VIDIOCCAPTURE and the preview request take a pointer to a 32-bit int: a
// 4-byte block.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* V4L_DEVICE = "/dev/video0";

constexpr uint32_t VIDIOCGCAP = 0x803C7601;
constexpr uint32_t VIDIOCGPICT = 0x800E7606;
constexpr uint32_t VIDIOCSPICT = 0x400E7607;
constexpr uint32_t VIDIOCCAPTURE = 0x40047608;     // 0 starts, 1 stops
constexpr uint32_t VIDIOCSWIN = 0x4020760A;
constexpr uint32_t VIDIOCSYNC = 0x40047612;        // frame index
constexpr uint32_t VIDIOCMCAPTURE = 0x40107613;
constexpr uint32_t VIDIOCGMBUF = 0x80887614;
constexpr uint32_t VIDIOCGFRAMEINFO = 0x8044761E;  // vendor: a frame's time stamp and address
constexpr uint32_t VIDIOCSPREVIEW = 0x8004762B;    // vendor: 1 starts, 0 stops
constexpr uint32_t VIDIOC_G_CTRL = 0xC008561B;
constexpr uint32_t VIDIOC_S_CTRL = 0xC008561C;

constexpr int32_t VID_TYPE_CAPTURE = 1;
constexpr int VIDEO_MAX_FRAME = 32;
constexpr uint16_t VIDEO_PALETTE_YUV422 = 7;

// sensor controls
constexpr uint32_t V4L_CID_BRIGHTNESS = 1;
constexpr uint32_t V4L_CID_CONTRAST = 2;
constexpr uint32_t V4L_CID_COLOR = 3;      // V in the low 16 bits, U in the high 16 bits
constexpr uint32_t V4L_CID_STANDARD = 4;   // 0 PAL, 1 NTSC

constexpr size_t VIDEO_CAPABILITY_LEN = 60;
constexpr size_t VIDEO_PICTURE_LEN = 14;
constexpr size_t VIDEO_MBUF_LEN = 136;
constexpr size_t VIDEO_MMAP_LEN = 16;
constexpr size_t VIDEO_WINDOW_LEN = 32;
constexpr size_t V4L2_BUFFER_LEN = 68;
constexpr size_t V4L2_CONTROL_LEN = 8;
constexpr size_t V4L_INT_LEN = 4;

struct video_capability {
    char name[32];
    int32_t type;
    int32_t channels;
    int32_t audios;
    int32_t maxwidth;
    int32_t maxheight;
    int32_t minwidth;
    int32_t minheight;
};

struct video_picture {
    uint16_t brightness;
    uint16_t hue;
    uint16_t colour;
    uint16_t contrast;
    uint16_t whiteness;
    uint16_t depth;
    uint16_t palette;
};

struct video_mbuf {
    int32_t size;
    int32_t frames;
    int32_t offsets[VIDEO_MAX_FRAME];
};

struct video_mmap {
    uint32_t frame;
    int32_t height;
    int32_t width;
    uint32_t format;
};

struct video_window {
    uint32_t x, y;
    uint32_t width, height;
    uint32_t chromakey;
    uint32_t flags;
    uint32_t clips;      // address of the clip list (none: 0)
    int32_t clipcount;
};

// the fields of the V4L2 buffer record that the frame information carries (timecode left 0)
struct v4l2_frame_info {
    uint32_t index;
    uint32_t type;
    uint32_t bytesused;
    uint32_t flags;
    uint32_t field;
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t sequence;
    uint32_t memory;
    uint32_t m;          // physical address of the frame
    uint32_t length;
};

struct v4l2_control {
    uint32_t id;
    int32_t value;
};

// Each Pack writes the record into out (room bytes at least its length) and returns the
// length, or -1; each Unpack reads it from len bytes and returns 0, or -1 when too short.
int VideoCapability_Pack(const video_capability& r, uint8_t* out, size_t room);
int VideoCapability_Unpack(const uint8_t* in, size_t len, video_capability* r);
int VideoPicture_Pack(const video_picture& r, uint8_t* out, size_t room);
int VideoPicture_Unpack(const uint8_t* in, size_t len, video_picture* r);
int VideoMbuf_Pack(const video_mbuf& r, uint8_t* out, size_t room);
int VideoMbuf_Unpack(const uint8_t* in, size_t len, video_mbuf* r);
int VideoMmap_Pack(const video_mmap& r, uint8_t* out, size_t room);
int VideoMmap_Unpack(const uint8_t* in, size_t len, video_mmap* r);
int VideoWindow_Pack(const video_window& r, uint8_t* out, size_t room);
int VideoWindow_Unpack(const uint8_t* in, size_t len, video_window* r);
int V4l2FrameInfo_Pack(const v4l2_frame_info& r, uint8_t* out, size_t room);
int V4l2FrameInfo_Unpack(const uint8_t* in, size_t len, v4l2_frame_info* r);
int V4l2Control_Pack(const v4l2_control& r, uint8_t* out, size_t room);
int V4l2Control_Unpack(const uint8_t* in, size_t len, v4l2_control* r);
