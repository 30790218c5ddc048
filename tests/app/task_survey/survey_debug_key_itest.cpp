// tarvisk's debug keys 12 (locate) and 10 (discovery) on a real LAN: the test program's unit in
// host 0 (this process, its co-processor simulated), a real station process in host 1. The
// station answers the locate and the search with a 0x9A02 that tarvisk traces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/obj_Led/obj_Led.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/survey_debug_key.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "os/os_timer.h"
#include "support/netns.h"
#include "support/station_unit.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

class TarviskDebugKeysOnALan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        station = std::make_unique<StationUnit>(*lan, 1);
        // a node id this high puts the station's first LAN heartbeat minutes away: tarvisk's
        // receipt line of that heartbeat would hold back the answer's line for a second
        station->Prepare(250);
        ASSERT_FALSE(HasFatalFailure());
        station->Start();
        ASSERT_FALSE(HasFatalFailure());

        // the test program's unit: its root made last, so that it is this process's
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        DebugLed_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(ProgramKind::Tarvisk));
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(*root));
        ASSERT_EQ(init_device_update_instance(), 0);
    }
    void TearDown() override
    {
        DeviceUpdate_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
        root.reset();
        if (station) station->Stop();
    }
    void Key(uint8_t key)
    {
        // each search datagram's receipt line is written at most once a second: the answer
        // looked for comes soon after other search traffic
        DeviceUpdate_ResetDropTracesForTest();
        const uint8_t msg[4] = {MSG_ID_SURVEY, MSG_ID_SURVEY, 114, key};
        SurveyDebugKey_Process(&SURVEY_DEBUG_UNIT_ENV, msg, sizeof msg);
    }
    // tarvisk's trace of a 0x9A02 the station sent
    std::string AnswerTrace() const
    {
        char t[64];
        snprintf(t, sizeof t, "receive ip=%08x,dat_len=76,cmd=9a02", lan->IpNet(1));
        return t;
    }
    // LED messages the station sent its co-processor
    size_t StationLeds() const
    {
        size_t n = 0;
        for (const auto& m : station->sim->Messages()) n += m.has_head && m.head.msg_target_id == OBJ_ID_LED;
        return n;
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<StationUnit> station;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
};

TEST_F(TarviskDebugKeysOnALan, TheStationAnswersTheLocateAndTheSearch)
{
    char own[16];
    snprintf(own, sizeof own, "%08x", lan->IpNet(0));
    {
        TraceCapture traces;
        const size_t leds = StationLeds();
        Key(DEBUG_KEY_LOCATE);
        EXPECT_TRUE(traces.Contains(std::string("RingRequest: ip=") + own + " node id=12"));
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains(AnswerTrace()); }, 10000)) << station->Traces();
        // written on the receive thread right after the line waited for
        EXPECT_TRUE(WaitUntil([&] { return traces.Contains("-------cmd = 39426, cmd = 68"); }, 10000));
        // the station shows it was located: its debug LED show
        EXPECT_TRUE(WaitUntil([&] { return StationLeds() > leds; }, 10000));
    }
    {
        TraceCapture traces;
        Key(DEBUG_KEY_DISCOVERY);
        EXPECT_TRUE(traces.Contains(std::string("DeviceManageDiscorvery: search from ") + own));
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains(AnswerTrace()); }, 10000)) << station->Traces();
    }
    EXPECT_TRUE(station->Alive());
}

}  // namespace
