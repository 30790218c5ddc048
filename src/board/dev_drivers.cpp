// The PC drivers of the unit's device files: one row per device path.
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/h264_codec_drv.h"
#include "board/pc_camera.h"
#include "board/pc_fb.h"
#include "board/pc_jpeg.h"
#include "board/pc_key.h"
#include "board/pc_vpe.h"

// FindDriverLocked scans from the top until it meets a null unit_path, so the closing row must
// stay last and new rows go above it. DevLayer_ResetForTest walks the same rows and calls reset
// where a driver has one.
const DevDriverRow kDevDriverTable[] = {
    {.unit_path = "/dev/fb0", .driver = &kPcFbDriver},
    {.unit_path = H264_ENC_DEVICE, .driver = &kH264EncDriver},
    {.unit_path = H264_DEC_DEVICE, .driver = &kH264DecDriver},
    {.unit_path = "/dev/video0", .driver = &kPcCameraDriver},
    {.unit_path = "/dev/video1", .driver = &kPcJpegDriver},
    {.unit_path = VPE_DEVICE, .driver = &kPcVpeDriver},
    {.unit_path = KEY_DEVICE, .driver = &kPcKeyDriver},
    {.unit_path = nullptr, .driver = nullptr},
};
