// The JPEG engine's driver interface: its device names, request numbers, job states and its
// two records in the board's 32-bit layouts, packed and unpacked byte by byte (every field a
// little-endian word unless noted). The unit (jpegcodec) and the PC engine (pc_jpeg) share it.
//
// jpeg_param_t, 116 bytes (set with JPEG_IOCTL_SET_PARAM):
//    0 vaddr_src               4 decopw_vaddr            8 decopw_en
//   12 decopw_TargetBuffersize 16 vaddr_dst              20 paddr_src
//   24 paddr_dst     decode: physical address the RGB565 picture is written to
//   28 src_bufsize   encode: bytes of the source at the buffer's start, the output follows
//                    at this offset; decode: bytes of the bitstream at the buffer's start
//   32 dst_bufsize   encode: room for the output
//   36 dec_stride    decode: output line stride in pixels
//   40 windec_en  44 windec_mcux_start  48 windec_mcux_end  52 windec_mcuy_start
//   56 windec_mcuy_end  60 windec_stride     (window decoding: 0, not offered)
//   64 decode_output_format   JPEG_DEC_RGB565 (the only one offered)
//   68 encode        1 encode, 0 decode
//   72 scale         1: the output is scaled_width x scaled_height
//   76 scaled_width  80 scaled_height
//   84 decInWait_buffer_size
//   88 encode_width  92 encode_height       size of the encode source
//   96 qadjust (16 bits)  98 qscaling (16 bits): two small quantiser knobs share one word,
//                    which is how 30 fields fit 116 bytes
//  100 encode_source_format   JPEG_SRC_YUYV422 packed Y U Y V, JPEG_SRC_YUV420P planar
//  104 encode_image_format    JPEG_IMG_YUV420 or JPEG_IMG_YUV422 sampling of the output
//  108 buffersize   112 buffercount
//
// jpeg_info_t, 28 bytes (read from the device after a job):
//    0 yuvformat   4 width   8 height   12 dec_stride   16 bufferend   20 state
//   24 image_size  (the first of the driver's sizes: bytes of the coded picture)
#pragma once

#include <cstddef>
#include <cstdint>

// the engine's name, and the camera's when the second video device is missing
constexpr const char* JPEG_DEVICE_CAMERA = "/dev/video0";
constexpr const char* JPEG_DEVICE_ENGINE = "/dev/video1";
constexpr const char* JPEG_DEVICE_SECOND_CLASS = "/sys/class/video4linux/video1/";

constexpr uint32_t JPEG_IOCTL_GET_BUFFER_SIZE = 0x80047681;   // int out (block of 4 bytes)
constexpr uint32_t JPEG_IOCTL_ENCODE_RESERVED = 0x40047682;   // int value: bytes kept free
constexpr uint32_t JPEG_IOCTL_ENCODE_OPTION = 0x4004768B;     // int value 0, before each encode
constexpr uint32_t JPEG_IOCTL_SET_PARAM = 0x40747679;         // jpeg_param_t
constexpr uint32_t JPEG_IOCTL_TRIGGER = 0x40747678;           // no argument

constexpr size_t JPEG_PARAM_LEN = 116;
constexpr size_t JPEG_INFO_LEN = 28;

// the engine writes SOI and an APP0 marker with its length in front of the reserved area
constexpr size_t JPEG_ENCODE_HEAD_LEN = 6;

constexpr uint32_t JPEG_DEC_RGB565 = 0x6021;
constexpr uint32_t JPEG_SRC_YUV420P = 0;
constexpr uint32_t JPEG_SRC_YUYV422 = 1;
constexpr uint32_t JPEG_IMG_YUV420 = 160;
constexpr uint32_t JPEG_IMG_YUV422 = 168;

enum jpeg_state : uint32_t {
    JPEG_IDLE = 1,
    JPEG_ENCODING = 2,
    JPEG_ENCODED_IMAGE = 3,
    JPEG_DECODING = 9,
    JPEG_DECODED_HEADER = 10,
    JPEG_DECODED_IMAGE = 11,
    JPEG_DECODE_ERROR = 12,
    JPEG_DECODE_PARAM_ERROR = 13,
    JPEG_ENCODE_PARAM_ERROR = 14,
    JPEG_MEM_SHORTAGE = 15,
    JPEG_CLOSED = 20,
};

struct jpeg_param_t {
    uint32_t vaddr_src;
    uint32_t decopw_vaddr;
    uint32_t decopw_en;
    uint32_t decopw_TargetBuffersize;
    uint32_t vaddr_dst;
    uint32_t paddr_src;
    uint32_t paddr_dst;
    uint32_t src_bufsize;
    uint32_t dst_bufsize;
    uint32_t dec_stride;
    uint32_t windec_en;
    uint32_t windec_mcux_start;
    uint32_t windec_mcux_end;
    uint32_t windec_mcuy_start;
    uint32_t windec_mcuy_end;
    uint32_t windec_stride;
    uint32_t decode_output_format;
    uint32_t encode;
    uint32_t scale;
    uint32_t scaled_width;
    uint32_t scaled_height;
    uint32_t decInWait_buffer_size;
    uint32_t encode_width;
    uint32_t encode_height;
    uint16_t qadjust;
    uint16_t qscaling;
    uint32_t encode_source_format;
    uint32_t encode_image_format;
    uint32_t buffersize;
    uint32_t buffercount;
};

struct jpeg_info_t {
    uint32_t yuvformat;
    uint32_t width;
    uint32_t height;
    uint32_t dec_stride;
    uint32_t bufferend;
    uint32_t state;
    uint32_t image_size;
};

// 0, or -1 when room is shorter than the record
int JpegParam_Pack(const jpeg_param_t& p, uint8_t* out, size_t room);
int JpegParam_Unpack(const uint8_t* in, size_t len, jpeg_param_t* p);
int JpegJobInfo_Pack(const jpeg_info_t& i, uint8_t* out, size_t room);
int JpegJobInfo_Unpack(const uint8_t* in, size_t len, jpeg_info_t* i);
