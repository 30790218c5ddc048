// The scaler driver's interface (/dev/vpe): its request numbers and the transform record in
// the board's 32-bit layout, packed and unpacked word by word.
//
// vpe_transform_t, 64 bytes, sixteen 32-bit little-endian words in this order:
//    0 src_addrPacY   4 src_addrU   8 src_addrV     physical addresses of the source planes
//   12 src_format    16 src_width  20 src_height
//   24 src_leftoffset  28 src_rightoffset           pixels before and after each source line
//   32 dest_addrPac  36 dest_format  40 dest_width  44 dest_height
//   48 dest_leftoffset  52 dest_rightoffset         pixels before and after each destination line
//   56 algorithm     60 rotation
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* VPE_DEVICE = "/dev/vpe";

constexpr uint32_t VPE_INIT = 0x6B82;              // no argument
constexpr uint32_t VPE_IO_SET = 0x40046B83;        // plain value (90)
constexpr uint32_t VPE_SET_FORMAT_TRANSFORM = 0x40046B86;  // vpe_transform_t
constexpr uint32_t VPE_WAIT_INTERRUPT = 0x6B87;    // no argument
constexpr uint32_t VPE_TRIGGER = 0x6B88;           // no argument
constexpr uint32_t VPE_SET_MMU_MODE = 0x40046B8B;  // plain value (0)

enum {
    VPE_SRC_PLANAR_YONLY = 0,
    VPE_SRC_PLANAR_YUV420 = 1,
    VPE_SRC_PLANAR_YUV411 = 2,
    VPE_SRC_PLANAR_YUV422 = 3,
    VPE_SRC_PLANAR_YUV422T = 5,
    VPE_SRC_PLANAR_YUV444 = 9,
    VPE_SRC_PACKET_YUV422 = 12,
    VPE_SRC_PACKET_RGB555 = 13,
    VPE_SRC_PACKET_RGB565 = 14,
    VPE_SRC_PACKET_RGB888 = 15,
};

enum {
    VPE_DST_PACKET_YUV422 = 0,
    VPE_DST_PACKET_RGB555 = 1,
    VPE_DST_PACKET_RGB565 = 2,
    VPE_DST_PACKET_RGB888 = 3,
};

enum { VPE_SCALE_DDA = 0, VPE_SCALE_BILINEAR = 2 };

enum E_VPE_CMD_OP {
    VPE_OP_NORMAL = 0,
    VPE_OP_RIGHT = 1,
    VPE_OP_LEFT = 2,
    VPE_OP_UPSIDEDOWN = 3,
    VPE_OP_FLIP = 4,
    VPE_OP_FLOP = 5,
};

struct vpe_transform_t {
    uint32_t src_addrPacY;
    uint32_t src_addrU;
    uint32_t src_addrV;
    uint32_t src_format;
    uint32_t src_width;
    uint32_t src_height;
    uint32_t src_leftoffset;
    uint32_t src_rightoffset;
    uint32_t dest_addrPac;
    uint32_t dest_format;
    uint32_t dest_width;
    uint32_t dest_height;
    uint32_t dest_leftoffset;
    uint32_t dest_rightoffset;
    uint32_t algorithm;
    uint32_t rotation;
};

constexpr size_t VPE_TRANSFORM_LEN = 64;

// each writes or reads the record's bytes; the record's length, or -1 when room is short
int VpeTransform_Pack(const vpe_transform_t& t, uint8_t* b, size_t room);
int VpeTransform_Unpack(const uint8_t* b, size_t len, vpe_transform_t* t);
