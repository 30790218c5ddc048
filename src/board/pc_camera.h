// The camera /dev/video0 on a PC, speaking the records of videodev.h. Several opens share
// the one device (the capture thread and the video-standard set-up open it apart).
//
// The mapping (VIDIOCGMBUF size, mmap at offset 0):
//   0    592 bytes not used
//   592  the latest frame as the sensor took it: 720 x 576 packed 4:2:2, Y U Y V (829,440
//        bytes), which the snapshot reads
//   then PC_CAMERA_FRAMES buffers at the offsets VIDIOCGMBUF gives, each holding its frame
//   planar 4:2:0 (Y, U, V) at the size the latest VIDIOCMCAPTURE asked for (the scaler's
//   output serves every buffer; at most 720 x 576, 720 x 576 before any request); the
//   frame information's `m` is the physical address of that planar frame.
// The whole mapping has one physical address range (DevPhys_Map): the encoder reads the
// planes by address.
//
// The picture: the synthetic moving picture of board/synthetic_yuv.h at 720 x 576 with the
// frame number stamped in, or the frames of a raw 720 x 576 I420 file named by the PC
// setting STATION_CAMERA_FILE (read at the first open after a reset, played in a loop; unset,
// unreadable or shorter than a frame: the synthetic picture). The PC setting
// STATION_CAMERA_FRAMES N (read at the same open) makes a sensor that stops after N frames:
// from then on VIDIOCSYNC on an empty buffer fails at once with EAGAIN. The planar frame is the sensor
// frame scaled to the asked size, so both forms show the same picture. Frame numbers count
// the frames delivered since the reset: consecutive reads see n, n + 1, ...
//
// Time: once capture runs (VIDIOCCAPTURE 0), a frame is due every 40 ms of the monotonic
// clock. VIDIOCSYNC on a buffer that holds no undelivered frame waits for the next one due
// (frames due while nobody waited are dropped, as a sensor drops them), fills that buffer
// and returns; on a buffer already filled and not queued again it returns at once.
// VIDIOCMCAPTURE hands a buffer back to be filled. Time stamps are the monotonic clock at
// delivery unless a test scripts them.
//
// Sensor controls (VIDIOC_S_CTRL) act on the picture, relative to the sensor's neutral
// values 224 / 128 / 192 (level 5 of the unit's PAL tables), which are also their power-on
// values:
//   1 brightness: a signed offset on luma, int8(value) - int8(224);
//   2 contrast: a luma gain value / 128 around mid grey;
//   3 colour: chroma gains around 128, V by the low 16 bits / 192, U by the high 16 bits / 192;
//   4 video standard: kept and read back.
// The frame number code is stamped after the controls, so it reads at every level.
//
// Refusals: -EINVAL for a record out of range or a request the state does not allow (sync
// with capture off), -EFAULT for a missing or short record, -ENOTTY for an unknown request.
#pragma once

#include <cstdint>
#include <vector>

#include "board/dev_layer.h"
#include "board/videodev.h"

extern const DevDriver kPcCameraDriver;

constexpr int PC_CAMERA_SENSOR_WIDTH = 720;
constexpr int PC_CAMERA_SENSOR_HEIGHT = 576;
constexpr uint32_t PC_CAMERA_SENSOR_OFFSET = 592;
constexpr uint32_t PC_CAMERA_SENSOR_LEN = 720 * 576 * 2;
constexpr int PC_CAMERA_FRAMES = 4;
constexpr uint32_t PC_CAMERA_FRAME_PERIOD_US = 40000;
constexpr int32_t PC_CAMERA_NEUTRAL_BRIGHTNESS = 224;
constexpr int32_t PC_CAMERA_NEUTRAL_CONTRAST = 128;
constexpr int32_t PC_CAMERA_NEUTRAL_COLOR = 192 | 192 << 16;

// what the device holds now (tests)
struct PcCameraState {
    bool capturing;
    bool previewing;
    int32_t controls[4];       // ids 1 to 4: brightness, contrast, colour, standard
    video_picture picture;
    video_window window;
    uint64_t frames;           // frames delivered since the reset
};
PcCameraState PcCamera_State();

// Test settings, until the next reset:
// the next frames take these time stamps (microseconds), then each one step_us after the
// one before (step 0: the clock again)
void PcCamera_ScriptTimeStamps(const std::vector<uint64_t>& stamps_us, uint64_t step_us = 0);
// off: VIDIOCSYNC delivers at once instead of waiting for the frame's time
void PcCamera_SetWaiting(bool on);
// off: the capabilities lack the capture bit
void PcCamera_SetCaptureBit(bool on);
