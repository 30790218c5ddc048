/*
 * Brings up the task queues, send queue and soft timers inside the test process, then the serial
 * link to a simulator. UnitRuntime_Start resets the task table and serial state before it creates
 * their queues, and sets the timer mode before init_mul_timer. The caller owns the simulator that
 * UnitRuntime_OpenSerial returns.
 */
#include "support/unit_runtime.h"

#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "os/os_timer.h"
#include "support/wait_until.h"

::testing::AssertionResult UnitRuntime_Start(ProgramKind kind, UnitTicks ticks)
{
    Variant_Select(kind);
    TaskTable_ResetForTest();
    VdpUart_ResetForTest();
    if (TaskTable_CreateQueues() != 0) return ::testing::AssertionFailure() << "task queues not created";
    if (VdpUart_CreateSendQueue() != 0) return ::testing::AssertionFailure() << "serial send queue not created";
    OS_TimerSetManualMode(ticks == UnitTicks::Manual);
    OS_TimerResetForTest();
    init_mul_timer();
    return ::testing::AssertionSuccess();
}

std::unique_ptr<coproc_sim::CoprocSim> UnitRuntime_OpenSerial(const UnitRoot_Fixture& root)
{
    using coproc_sim::CoprocSim;
    auto sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    if (sim->Open() != 0) {
        ADD_FAILURE() << "the simulator could not open its side of the link";
        return nullptr;
    }
    // A zero return from Init_vdp_uart is not enough: the link counts as open once device_opens
    // reaches 1, polled for about 5 seconds.
    if (Init_vdp_uart() != 0 || !WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000)) {
        ADD_FAILURE() << "the unit did not open the serial device";
        return nullptr;
    }
    return sim;
}
