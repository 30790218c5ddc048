// The PC drivers of the unit's device files: one row per device path.
#include "board/dev_layer.h"

const DevDriverRow kDevDriverTable[] = {
    {.unit_path = nullptr, .driver = nullptr},
};
