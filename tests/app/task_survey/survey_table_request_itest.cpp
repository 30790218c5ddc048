// ctest: tsan
// The co-processor's table request (message 109) through the serial link and the control
// task's own dispatch: the answer, the power-LED steps and the list pushed to the table
// object; and the debug-LED window that the control task's start registers.
#include "app/task_survey/survey_table_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_Led/obj_Led.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/task_io_server/io_table_fixture.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"
#include "unit_helpers/unit_helper.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1008,/mnt/nand1-2/rid1008_ds2.csv,100,0,0,0\r\n";
const std::string kDs2 =
    "[TABLE_KEY_NAME]\r\nkey=,INPUT,NAME,ADDR\r\nmax=,16,20,8\r\n[TABLE_KEY_VALUE]\r\nvalue=,0009,Second,385\r\n";

constexpr uint8_t kSource = 2;
const Bytes kLedLong = {OBJ_ID_LED, MSG_ID_SURVEY, 1, 0, LED_SBU_NORMAL, LED_STATUS_LongIrregularFlashing, LED_POWER, 0, 0};
const Bytes kLedOn = {OBJ_ID_LED, MSG_ID_SURVEY, 1, 0, LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0, 0};

class TableRequestMsg : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        MonRes_Table_Release();
        RsSync_Init();
        CallLink_ResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{60, "0x01"}}));  // time sync on
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/rid1008_ds2.csv", kDs2);
        ASSERT_EQ(0, API_Load_ResourceTable());
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(zaf_TaskInit_survey(), 0);
        // the start's own power LED is not the one a request ends with
        ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.bytes == kLedOn; }, 5000));
    }
    void TearDown() override
    {
        Survey_ResetForTest();
        Sntp_ResetForTest();
        if (helper) helper->Stop();
        IoServer_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        MonRes_Table_Release();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        RsSync_Init();
        IoProperty_ResetForTest();
        CallLink_ResetForTest();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        TaskTable_ResetForTest();
    }

    static Bytes AnswerOf(uint8_t sub) { return {kSource, MSG_ID_SURVEY, TABLE_REQUEST_RSP_TYPE, sub}; }
    // the messages since mark, as bytes
    std::vector<Bytes> Since(size_t mark) const
    {
        std::vector<Bytes> out;
        const auto all = sim->Messages();
        for (size_t i = mark; i < all.size(); i++) out.push_back(all[i].bytes);
        return out;
    }
    // sends the request; the messages from its answer to the power LED's return
    std::vector<Bytes> Request(uint8_t sub)
    {
        const size_t mark = sim->Messages().size();
        EXPECT_TRUE(sim->Send({MSG_ID_SURVEY, kSource, TABLE_REQUEST_MSG_TYPE, sub}));
        EXPECT_TRUE(sim->WaitMessages(
            [&](const std::vector<Received>& m) {
                for (size_t i = mark; i < m.size(); i++)
                    if (m[i].bytes == kLedOn) return true;
                return false;
            },
            10000));
        return Since(mark);
    }
    static bool IsPush(const Bytes& b) { return !b.empty() && b[0] == 117; }

    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<unit_helpers::UnitHelper> helper;
};

TEST_F(TableRequestMsg, AnswersBeforeThePushBetweenThePowerLedSteps)
{
    const std::vector<Bytes> got = Request(3);  // door station 2
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], AnswerOf(3));
    EXPECT_EQ(got[1], kLedLong);
    EXPECT_EQ(got.back(), kLedOn);
    for (size_t i = 2; i + 1 < got.size(); i++) EXPECT_TRUE(IsPush(got[i])) << i;
    ASSERT_EQ(1u, sim->TableListOf("ds1").rows.size());
    EXPECT_EQ(385, sim->TableListOf("ds1").rows[0].addr);

    // the list being received: nothing pushed, answered all the same
    ASSERT_EQ(0, RsSync_Write(1008));
    sim->ClearTables();
    EXPECT_EQ(Request(3), (std::vector<Bytes>{AnswerOf(3), kLedLong, kLedOn}));
    EXPECT_TRUE(sim->Tables().pushes.empty());
    EXPECT_EQ(0, RsSync_Write_Release(1008));

    // an unknown sub gets nothing: the answer to the request after it comes first
    const size_t mark = sim->Messages().size();
    ASSERT_TRUE(sim->Send({MSG_ID_SURVEY, kSource, TABLE_REQUEST_MSG_TYPE, 9}));
    Request(6);  // nothing registered for it
    EXPECT_EQ(Since(mark), (std::vector<Bytes>{AnswerOf(6), kLedLong, kLedOn}));
}

TEST_F(TableRequestMsg, ClockSubAsksTheTimeSyncHelper)
{
    helper = std::make_unique<unit_helpers::UnitHelper>(unit_helpers::Kind::TimeSync, root.Path(SNTP_SOCKET_PATH));
    helper->SetSilent(true);
    ASSERT_EQ(helper->Start(), 0);
    ASSERT_EQ(init_sntp_client(), 0);  // its start asks one sync through the control task
    ASSERT_TRUE(helper->WaitRequests(1, 10000));
    std::vector<Bytes> got = Request(7);
    // the clock the start-up's sync copies to the co-processor may come in between
    std::erase_if(got, [](const Bytes& b) { return b.size() > 2 && b[0] == MSG_ID_SURVEY && b[2] == RTC_MSG_TYPE; });
    EXPECT_EQ(got, (std::vector<Bytes>{AnswerOf(7), kLedLong, kLedOn}));
    ASSERT_TRUE(helper->WaitRequests(2, 10000));
}

TEST_F(TableRequestMsg, DebugLedWindowOfTheStartEndsOnItsTick)
{
    // the window's end comes from the timer thread: judged by what the LEDs were told
    auto led_step = [&](const Bytes& body) {
        return sim->WaitMessage(
            [&](const Received& m) {
                return m.bytes.size() == MSG_LED_LEN && m.bytes[0] == OBJ_ID_LED && Bytes(m.bytes.begin() + 4, m.bytes.end()) == body;
            },
            5000);
    };
    DebugLedStart(1);
    ASSERT_TRUE(led_step({LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15, 0}));
    OS_TimerManualTick(1000 / OS_TIMER_TICK_MS);
    EXPECT_TRUE(led_step({LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35, 0}));
}

}  // namespace
