// ctest: tsan
// The control task's start work as the co-processor sees it, over a real pseudo-terminal.
#include "app/task_survey/task_survey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "support/unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

TEST(ControlTaskStart, SwitchesThePowerLedOnBeforeServingItsQueue)
{
    UnitRoot_Fixture root;
    Variant_Select(ProgramKind::Station);
    TaskTable_ResetForTest();
    VdpUart_ResetForTest();
    ASSERT_EQ(TaskTable_CreateQueues(), 0);
    ASSERT_EQ(VdpUart_CreateSendQueue(), 0);
    CoprocSim sim(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    ASSERT_EQ(sim.Open(), 0);
    // a message posted during start-up waits in the queue and is served after the start work
    const Bytes early = {113, 10, 5, 0, 1};
    ASSERT_EQ(API_add_message_to_suvey_queue(early.data(), int(early.size())), 0);
    ASSERT_EQ(zaf_TaskInit_survey(), 0);
    // the link opens later, as it does in main: the command waits in the link's queue
    ASSERT_EQ(Init_vdp_uart(), 0);
    Received r;
    ASSERT_TRUE(sim.WaitMessage([](const Received& m) { return m.has_head && m.head.msg_target_id == 118; }, 5000, &r));
    EXPECT_EQ(r.bytes, (Bytes{118, 10, 1, 0, 0, 1, 8, 0, 0}));
    EXPECT_TRUE(r.acked);
    EXPECT_EQ(sim.Led(LED_POWER).pattern, LED_STATUS_LightON);
    uint8_t* m = nullptr;
    int len = pop_vdp_common_queue(task_becalled.p_msg_buf, &m, 5000);
    ASSERT_EQ(len, int(early.size()));
    EXPECT_EQ(Bytes(m, m + len), early);
    purge_vdp_common_queue(task_becalled.p_msg_buf);

    Survey_ResetForTest();
    VdpUart_ResetForTest();
    TaskTable_ResetForTest();
}

}  // namespace
