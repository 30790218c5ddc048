// The scaler /dev/vpe on a PC: libswscale converts planar 4:2:0 pictures, read by physical
// address (DevPhys_Ptr), into RGB565 little-endian (2 bytes a pixel) or 32-bit XRGB
// (RGB888 in 4 bytes, blue first in memory) at the destination's physical address.
// Requests: VPE_INIT, VPE_IO_SET and VPE_SET_MMU_MODE (plain values, kept), the transform
// record (checked: planar 4:2:0 source, RGB565 or RGB888 destination, sizes above zero,
// DDA or bilinear, rotation normal; else EINVAL), VPE_TRIGGER (runs the job at once; a plane
// or destination outside mapped memory is EFAULT) and VPE_WAIT_INTERRUPT (returns at once:
// the last job is done by then). A line is left offset + width + right offset pixels long,
// the picture starting after the left offset. Every trigger is kept as a job for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "board/dev_layer.h"
#include "board/vpe_drv.h"

extern const DevDriver kPcVpeDriver;

struct PcVpeJob {
    vpe_transform_t t;
    int result;   // 0, or -errno when the trigger was refused
};

// the triggers since the last reset, oldest first
std::vector<PcVpeJob> PcVpe_Jobs();
// the values last given to VPE_IO_SET and VPE_SET_MMU_MODE (-1 before any)
int64_t PcVpe_IoSet();
int64_t PcVpe_MmuMode();
