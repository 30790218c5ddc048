// Helpers of the tests that run the network status poll: what the net LED did, and manual ticks.
// Manual ticks: The timer only posts the poll; the
// polling thread runs it. These ticks go in steps of one poll period from the poll timer's
// start and wait after each step until its poll has ended, so that a timer reading the polled
// link state later in the ticks sees it as on the unit.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/wait_until.h"

// polls steps of period ticks each (the poll timer's period in force by default)
inline ::testing::AssertionResult PolledSteps(int polls, int period = NET_STATUS_POLL_TICKS)
{
    for (int i = 0; i < polls; i++) {
        const int before = NetStatus_PollsDone();
        OS_TimerManualTick(period);
        if (!WaitUntil([&] { return NetStatus_PollsDone() > before; }, 10000))
            return ::testing::AssertionFailure() << "poll " << i + 1 << " of " << polls << " did not end";
    }
    return ::testing::AssertionSuccess();
}

// the net LED patterns among what the co-processor received, in order
inline std::vector<int> NetLedsOf(const std::vector<coproc_sim::Received>& msgs)
{
    std::vector<int> out;
    for (const auto& m : msgs)
        if (m.has_head && m.head.msg_target_id == OBJ_ID_LED && m.bytes.size() >= 7 && m.bytes[6] == LED_NET)
            out.push_back(m.bytes[5]);
    return out;
}
