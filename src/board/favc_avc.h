// The H.264 codec driver's interface: /dev/w55fa92_264enc and /dev/w55fa92_264dec, their
// request numbers and their records in the board's 32-bit layouts, packed and unpacked byte by
// byte. Every field is a 32-bit little-endian word; "addresses" are 32-bit physical addresses
// (DevPhys_Map / DevUserAddr on a PC). A field the unit does not use is written as 0.
//
// avc_workbuf_t, 12 bytes:
//    0 addr    physical address of the buffer
//    4 size    bytes
//    8 offset  mmap offset of the buffer on the device
//
// FAVC_ENC_PARAM, 92 bytes:
//    0 u32API_version      0x10000 (any other version is refused)
//    4 u32BitRate          bits per second
//    8 u32FrameWidth      12 u32FrameHeight     even, at most H264_DRV_MAX_WIDTH x HEIGHT
//   16 fFrameRate          IEEE-754 single: frames per second
//   20 u32IPInterval       init: frames from one intra frame to the next automatic one (0 none);
//                          per frame: 0 keeps the interval set at init
//   24 u32MaxQuant        28 u32MinQuant        kept as given; not enforced by the driver
//   32 u32Quant            quantiser of this frame (the driver clips it to 1..51)
//   36 ssp_output          signed: 1 puts the parameter sets before this frame
//                          (every intra frame carries them)
//   40 intra               signed: 1 makes this frame an intra (IDR) frame; -1 lets the interval
//                          decide; init: 1 (the first frame is always intra)
//   44 bROIEnable         48 u32ROIX  52 u32ROIY  56 u32ROIWidth  60 u32ROIHeight  (0: no ROI)
//   64 pu8YFrameBaseAddr  68 pu8UFrameBaseAddr  72 pu8VFrameBaseAddr   planes of the frame
//   76 bitstream           address where the coded frame is written
//   80 bitstream_size      out: bytes of the coded frame (Annex B, start codes of 4 bytes)
//   84 keyframe            out: 1 when the frame is an intra (IDR) frame
//   88 img_fmt             2 = planar Y, U, V 4:2:0 (the only format taken)
//
// FAVC_DEC_PARAM, 68 bytes:
//    0 u32API_version      0x10000
//    4 u32MaxWidth         8 u32MaxHeight        largest picture the stream may carry
//   12 u32FrameBufferWidth 16 u32FrameBufferHeight  size of the output planes
//                          (these four are read at init; a frame's record leaves them 0)
//   20 u32Pkt_size         bytes of the access unit
//   24 pu8Pkt_buf          address of the access unit
//   28 pu8Display_addr[3]  addresses of the Y, U, V output planes (U, V a quarter of Y each)
//   40 got_picture         out: 1 when a picture was written to the planes
//   44 u32OutputFmt        0 = planar Y, U, V 4:2:0 (the only format given)
//   48 crop_x  52 crop_y   0
//   56 tResult.isDisplayOut  out: 1 when the picture is for display
//   60 tResult.u32Width  64 tResult.u32Height   out: the coded picture's size
// A picture whose size differs from the frame buffer's is scaled to it; a unit that holds
// parameter sets only is taken and gives no picture.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* H264_ENC_DEVICE = "/dev/w55fa92_264enc";
constexpr const char* H264_DEC_DEVICE = "/dev/w55fa92_264dec";

constexpr uint32_t FAVC_IOCTL_ENCODE_GET_BSINFO = 0x4185;   // avc_workbuf_t out
constexpr uint32_t FAVC_IOCTL_ENCODE_INIT = 0x4173;         // FAVC_ENC_PARAM
constexpr uint32_t FAVC_IOCTL_ENCODE_FRAME = 0x4175;        // FAVC_ENC_PARAM
constexpr uint32_t FAVC_IOCTL_DECODE_GET_BSSIZE = 0x4186;   // 32-bit int out
constexpr uint32_t FAVC_IOCTL_DECODE_GET_OUTPUT_INFO = 0x4188;  // avc_workbuf_t out
constexpr uint32_t FAVC_IOCTL_DECODE_INIT = 0x4170;         // FAVC_DEC_PARAM
constexpr uint32_t FAVC_IOCTL_DECODE_FRAME = 0x4172;        // FAVC_DEC_PARAM

constexpr uint32_t FAVC_API_VERSION = 0x10000;
constexpr uint32_t FAVC_IMG_FMT_YUV420P = 2;
constexpr uint32_t FAVC_OUTPUT_FMT_YUV420P = 0;

// what the PC drivers take and hand out
constexpr uint32_t H264_DRV_MAX_WIDTH = 1920;
constexpr uint32_t H264_DRV_MAX_HEIGHT = 1088;
constexpr uint32_t H264_ENC_BS_BUF_SIZE = 0x100000;   // encoder bitstream buffer
constexpr uint32_t H264_DEC_BS_SIZE = 0x100000;       // largest access unit the decoder takes
constexpr uint32_t H264_DEC_OUT_BUF_SIZE = H264_DRV_MAX_WIDTH * H264_DRV_MAX_HEIGHT * 3 / 2;

constexpr size_t AVC_WORKBUF_LEN = 12;
constexpr size_t FAVC_ENC_PARAM_LEN = 92;
constexpr size_t FAVC_DEC_PARAM_LEN = 68;

struct avc_workbuf_t {
    uint32_t addr;
    uint32_t size;
    uint32_t offset;
};

struct FAVC_ENC_PARAM {
    uint32_t u32API_version;
    uint32_t u32BitRate;
    uint32_t u32FrameWidth;
    uint32_t u32FrameHeight;
    float fFrameRate;
    uint32_t u32IPInterval;
    uint32_t u32MaxQuant;
    uint32_t u32MinQuant;
    uint32_t u32Quant;
    int32_t ssp_output;
    int32_t intra;
    uint32_t bROIEnable;
    uint32_t u32ROIX;
    uint32_t u32ROIY;
    uint32_t u32ROIWidth;
    uint32_t u32ROIHeight;
    uint32_t pu8YFrameBaseAddr;
    uint32_t pu8UFrameBaseAddr;
    uint32_t pu8VFrameBaseAddr;
    uint32_t bitstream;
    uint32_t bitstream_size;
    int32_t keyframe;
    uint32_t img_fmt;
};

struct FAVC_DEC_RESULT {
    uint32_t isDisplayOut;
    uint32_t u32Width;
    uint32_t u32Height;
};

struct FAVC_DEC_PARAM {
    uint32_t u32API_version;
    uint32_t u32MaxWidth;
    uint32_t u32MaxHeight;
    uint32_t u32FrameBufferWidth;
    uint32_t u32FrameBufferHeight;
    uint32_t u32Pkt_size;
    uint32_t pu8Pkt_buf;
    uint32_t pu8Display_addr[3];
    uint32_t got_picture;
    uint32_t u32OutputFmt;
    uint32_t crop_x;
    uint32_t crop_y;
    FAVC_DEC_RESULT tResult;
};

// each writes the record's bytes; the record's length, or -1 when room is short
int AvcWorkbuf_Pack(const avc_workbuf_t& r, uint8_t* out, size_t room);
int FavcEncParam_Pack(const FAVC_ENC_PARAM& r, uint8_t* out, size_t room);
int FavcDecParam_Pack(const FAVC_DEC_PARAM& r, uint8_t* out, size_t room);
// each reads the record; 0, or -1 when len is short of the record
int AvcWorkbuf_Unpack(const uint8_t* in, size_t len, avc_workbuf_t* r);
int FavcEncParam_Unpack(const uint8_t* in, size_t len, FAVC_ENC_PARAM* r);
int FavcDecParam_Unpack(const uint8_t* in, size_t len, FAVC_DEC_PARAM* r);
