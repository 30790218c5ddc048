// The ring control's run record, shared by its command, configuration and control files.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/task_sundry/obj_RingConfig.h"
#include "app/task_sundry/obj_RingControl.h"
#include "os/os_timer.h"

enum RingStepKind : uint8_t { RING_STEP_COUNT = 0, RING_STEP_TIME = 1, RING_STEP_CRESCENDO = 2, RING_STEP_KINDS = 3 };

struct Ring_Run {
    std::mutex lock;  // ringCfg and ringCtrl: changed on the sundry task's thread, read from any
    RingCfg_TypeDef ringCfg{};
    RingCtrl_TypeDef ringCtrl{};
    uint32_t starts = 0;  // rings started so far: a step belongs to the ring it was armed for
    // per timer: the ring it was last armed for, and the ring of an expiry not yet run (0 none)
    std::atomic<uint32_t> armed[RING_STEP_KINDS] = {};
    std::atomic<uint32_t> pending[RING_STEP_KINDS] = {};
    OS_TIMER timers[RING_STEP_KINDS] = {};
    bool timers_made = false;
    std::atomic<const RingPlayerEnv*> player{nullptr};
};
Ring_Run& RingRun(void);
