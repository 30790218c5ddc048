// The PC drivers behind /dev/w55fa92_264enc (x264) and /dev/w55fa92_264dec (libavcodec's
// h264), speaking the records of favc_avc.h. Each open has its own coder and buffers:
//   - encoder: a bitstream buffer of H264_ENC_BS_BUF_SIZE bytes (request 0x4185, mmap at
//     offset 0) that holds the last coded frame, which is also copied to `bitstream`; the
//     quantiser of each frame is the record's u32Quant (clipped to 1..51: 0 would be lossless
//     coding, which the hardware has not), adaptive quantisation off, no B frames, one slice;
//     an intra frame is an IDR frame and carries SPS and PPS; no SEI is written;
//   - decoder: an output buffer of H264_DEC_OUT_BUF_SIZE bytes (request 0x4188, mmap at
//     offset 0) and a largest access unit of H264_DEC_BS_SIZE bytes (request 0x4186); each
//     access unit gives its picture at once (no reordering delay).
// Buffers stay valid while the open or a mapping of them lives. A refusal is -EINVAL for a
// bad record or a request before init, -EFAULT for an address no buffer answers to, -EFBIG
// for a frame that does not fit, -EIO when the coder fails.
#pragma once

#include "board/dev_layer.h"

extern const DevDriver kH264EncDriver;
extern const DevDriver kH264DecDriver;
