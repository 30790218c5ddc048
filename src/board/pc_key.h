// The key device /dev/JOV_GPIO on a PC: the FIFO <root>/dev/JOV_GPIO, passed through. A test
// or a person holds a key by writing a 4-byte record into it (keyType, keyData, keyStatus,
// keyStatus2) before the unit starts. Reads never block (EAGAIN while nothing was written);
// poll and select see the FIFO itself. No FIFO: the open fails as a missing device does.
#pragma once

#include "board/dev_layer.h"

constexpr char KEY_DEVICE[] = "/dev/JOV_GPIO";

extern const DevDriver kPcKeyDriver;
