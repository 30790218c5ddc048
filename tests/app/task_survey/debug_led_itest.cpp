// ctest: tsan
// The debug LED show against the co-processor simulator's LED model, on manual timer ticks.
#include "app/task_survey/debug_led.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/obj_Led/obj_Led.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using coproc_sim::Received;
using Bytes = std::vector<uint8_t>;

class DebugLedShow : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugLed_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
    }
    // The serial side is shut down before the simulator object at its other end is destroyed, and
    // the timers are cleared before the LED state and task table they may still refer to.
    void TearDown() override
    {
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        TaskTable_ResetForTest();
    }
    // Counts the messages the simulator has received so far that carry exactly this body. A match
    // is 9 bytes long: OBJ_ID_LED first, three more head bytes that are not compared, then the 5
    // body bytes.
    int LedMessages(const Bytes& body) const
    {
        int n = 0;
        for (const auto& m : sim->Messages())
            if (m.bytes.size() == 9 && m.bytes[0] == OBJ_ID_LED && Bytes(m.bytes.begin() + 4, m.bytes.end()) == body)
                n++;
        return n;
    }
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
};

const Bytes kStart = {1, 2, 15, 15, 0};  // all LEDs fast flashing, debug start
const Bytes kEnd = {3, 3, 15, 35, 0};    // all LEDs normal flashing, debug end

TEST_F(DebugLedShow, WindowEndsAfterItsSecondsAndRestartsOnEachCall)
{
    DebugLedStart(5);
    ASSERT_TRUE(WaitUntil([&] { return LedMessages(kStart) == 1; }, 5000));
    OS_TimerManualTick(150);
    // Five seconds are 200 ticks here. The first window has 50 ticks left, so without the restart
    // its end would come within the 199 ticks below.
    DebugLedStart(5);  // the full window again
    ASSERT_TRUE(WaitUntil([&] { return LedMessages(kStart) == 2; }, 5000));
    OS_TimerManualTick(199);
    // A message that must not come cannot be waited for, so the other threads get 100 ms of real
    // time to deliver a wrong one before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LedMessages(kEnd), 0);
    OS_TimerManualTick(1);
    ASSERT_TRUE(WaitUntil([&] { return LedMessages(kEnd) == 1; }, 5000));
    OS_TimerManualTick(400);  // stopped: no second end
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LedMessages(kEnd), 1);
    EXPECT_EQ(sim->Led(LED_POWER).mode, 3);
    EXPECT_EQ(sim->Led(LED_POWER).pattern, 3);
}

}  // namespace
