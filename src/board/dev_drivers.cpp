// The PC drivers of the unit's device files: one row per device path.
#include "board/dev_layer.h"
#include "board/pc_fb.h"

const DevDriverRow kDevDriverTable[] = {
    {.unit_path = "/dev/fb0", .driver = &kPcFbDriver},
    {.unit_path = nullptr, .driver = nullptr},
};
