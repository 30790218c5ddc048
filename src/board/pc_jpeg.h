// The JPEG engine /dev/video1 on a PC, on libjpeg-turbo (coding) and libswscale (scaling and
// pixel formats), speaking the records of jpeg_engine.h. One engine for the process, opened
// by one holder at a time (a second open fails with EBUSY, as a busy engine does).
//   - buffer: PC_JPEG_BUFFER_SIZE bytes (request 0x80047681, mmap at offset 0) with a 32-bit
//     physical address; it lives until the device is reset;
//   - encode (`encode` 1): the source at the buffer's start, packed Y U Y V 4:2:2 or planar
//     4:2:0, at encode_width x encode_height, scaled to scaled_width x scaled_height when
//     `scale` is 1; the output at offset src_bufsize: FF D8, FF E0, the big-endian length
//     reserved + 2, the reserved bytes (request 0x40047682) left untouched, then the JPEG from
//     its first table on; `image_size` counts every byte from that FF D8 through the EOI.
//     Baseline, quality PC_JPEG_QUALITY; qadjust and qscaling are taken and not used.
//     JPEG_ENCODED_IMAGE, JPEG_MEM_SHORTAGE when the output does not fit dst_bufsize, or
//     JPEG_ENCODE_PARAM_ERROR for parameters outside the buffer or the formats;
//   - decode (`encode` 0): the bitstream at the buffer's start (src_bufsize bytes) to RGB565
//     at the physical address paddr_dst, lines dec_stride pixels apart, scaled as above;
//     JPEG_DECODED_IMAGE, JPEG_DECODE_ERROR for a corrupt stream, JPEG_DECODE_PARAM_ERROR for
//     parameters it cannot meet or a picture that is not baseline (only SOF0 is decoded);
//   - a job runs within the trigger request (0x40747678); `read` then gives the 28-byte
//     jpeg_info_t of the last job (JPEG_IDLE before the first); the descriptor is ready for
//     writing (select) unless the engine is stalled, and a read never waits.
// Refusals: -EFAULT for a missing or short record, -EINVAL for a trigger before parameters,
// a reservation beyond a marker's 16-bit length or an encode option other than 0.
#pragma once

#include <cstdint>

#include "board/dev_layer.h"

extern const DevDriver kPcJpegDriver;

constexpr uint32_t PC_JPEG_BUFFER_SIZE = 0x200000;
constexpr int PC_JPEG_QUALITY = 85;
constexpr uint32_t PC_JPEG_MAX_SIDE = 4096;

// tests: the buffer size the engine has from its next open on (0: PC_JPEG_BUFFER_SIZE)
void PcJpeg_SetBufferSizeForTest(uint32_t bytes);
// tests: a wedged engine whose descriptor (open now or later) never reports ready for writing
// while set; a reset clears it
void PcJpeg_SetStallForTest(bool stalled);
