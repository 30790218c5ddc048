// The runtime a test unit stands on, as the unit's start-up makes it: the program's variant,
// every task queue, the serial send queue and the soft timers (on manual ticks), from a clean
// state; and the serial link to a fresh co-processor simulator under the unit root.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "app/variant.h"
#include "coproc_sim/coproc_sim.h"
#include "support/unit_root.h"

// how the soft timers tick: by the test's hand, or on the real 25 ms tick thread (its test
// program blocks SIGALRM before it starts any thread; once started, the thread ticks for the
// rest of the program)
enum class UnitTicks { Manual, Real };

// start-up steps 2 and 3 in the given program's variant, after a reset of what earlier tests left
::testing::AssertionResult UnitRuntime_Start(ProgramKind kind = ProgramKind::Station, UnitTicks ticks = UnitTicks::Manual);
// the serial link (step 9) to a simulator on the root's pseudo-terminal, opened by the unit;
// null (with a test failure) when either side could not open it
std::unique_ptr<coproc_sim::CoprocSim> UnitRuntime_OpenSerial(const UnitRoot_Fixture& root);
