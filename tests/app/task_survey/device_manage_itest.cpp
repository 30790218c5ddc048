// ctest: tsan
// Device management over real UDP: the unit (port-25000 instance, control task, property task,
// serial link to the co-processor simulator) in one network namespace, a managing peer in
// another. List runs go on manual timer ticks.
#include "app/task_survey/device_manage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"
#include "app/task_io_server/io_table_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;
using Clock = std::chrono::steady_clock;

// Bus addresses with fixed roles. SetUp tells the simulator to link the first and to stay silent
// for kSilent; kRefusing gets no setting, and the tests expect the simulator to answer not linked
// for it.
constexpr uint16_t kAnswering = 0x21;
constexpr uint16_t kRefusing = 0x23;
constexpr uint16_t kSilent = 0x22;

// Both listed files are created in SetUp, so that the recovery test can see them disappear
// together with this registry.
const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1012,/mnt/nand1-2/rid1012_im.csv,1,0,0,0\r\n";

// Writes the lowest byte first, so 0x0A6433C6 becomes C6 33 64 0A, the octets in reading order.
// Be16 below goes the other way and puts the high byte first: 0x21 becomes 00 21.
Bytes Addr(uint32_t ip) { return {uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16), uint8_t(ip >> 24)}; }
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// The tests send requests from the peer and then look at the unit from outside: at the packets the
// peer received, at the checks and messages the simulator recorded, and at the files under root.
// Work runs on other threads, so effects are waited for before they are checked.
class DeviceManageLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        ResourceTb_ResetForTest();
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        sim->SetBusDeviceAnswers(kAnswering, true);
        sim->SetBusDeviceSilent(kSilent, true);

        lan = std::make_unique<NetLan>(2);
        unit_ip = lan->IpNet(0);
        root.WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 10\n#dip_set_node_id 0\n");
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        // The working table differs from the default in one name, which makes a restored default
        // visible.
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{1, "Changed Name"}}));
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", "a map\r\n");
        root.WriteFile("/mnt/nand1-2/rid1012_im.csv", "a list\r\n");
        ASSERT_EQ(0, API_Load_ResourceTable());
        ASSERT_EQ(0, zaf_TaskInit_io_server());
        ASSERT_EQ(0, zaf_TaskInit_debug_sbu());
        // On Linux a socket belongs to the network namespace of the thread that creates it, so the
        // unit's network side has to be started inside namespace 0 and the peer inside namespace
        // 1.
        lan->RunIn(0, [] {
            init_k4_ipc_instance();
            zaf_TaskInit_survey();
        });
        peer = std::make_unique<PeerStation>();
        // The result is carried out of the lambda and checked afterwards, because an ASSERT inside
        // would leave only the lambda and SetUp would go on.
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
        // The peer answers each linking report with 0. A list run counts a report as taken through
        // this answer.
        peer->SetAnswer(DEVICE_CMD_LINKING_REPORT, {0});
    }
    void TearDown() override
    {
        // TearDown also runs after SetUp has skipped the test. Nothing was started then, and the
        // missing lan shows it.
        if (!lan) return;
        // The order matters: the survey task and the UDP stack stop before the peer and the
        // namespaces go, and the serial side stops before the simulator it talks to. Timers and
        // the task table are cleared after the tasks that use them.
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        peer.reset();
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        ResourceTb_ResetForTest();
        IoProperty_ResetForTest();
        OS_TimerResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        TaskTable_ResetForTest();
    }

    // a request and its answer's payload; empty when none came
    Bytes Request(uint16_t cmd, const Bytes& payload, int wait_ms = 7100)
    {
        PeerPacket p;
        // A failed request and an answer without payload look the same to the caller, so the tests
        // compare with payloads that are not empty.
        if (peer->SendRequest(unit_ip, cmd, payload, &p, wait_ms) != 0) return {};
        return p.payload;
    }
    static bool IsReport(const PeerPacket& p) { return p.framed && p.cmd == DEVICE_CMD_LINKING_REPORT; }
    std::vector<PeerPacket> Reports() const { return peer->Received(IsReport); }
    // The body is the unit's address, the announced number of devices and then the addresses
    // really sent; the two counts may differ. The answer is one byte, 0 for a started run and 1
    // for a refused one.
    Bytes ListStart(uint8_t announced, const std::vector<uint16_t>& addrs)
    {
        Bytes b = Cat(Addr(unit_ip), {announced});
        for (uint16_t a : addrs) b = Cat(b, Be16(a));
        return Request(DEVICE_CMD_MULTIPLE_LINKING, b);
    }
    // the business log once `items` lines are filed
    std::string BusinessLog(uint64_t items) const
    {
        // Filing happens on another thread, so the count is awaited first. The save is then called
        // directly, which puts the filed lines into the file at once. On a timeout the result is
        // empty and the caller's search fails.
        if (!WaitUntil([&] { return DebugSbu_GetStats().filed >= items; })) return {};
        LogFileAutoSave_Process();
        return root.ReadFile("/mnt/nand1-2/business.log");
    }
    size_t ListChecks() const { return sim->LinkingListChecks().size(); }
    // the 101-byte report of one device: this unit, one entry, the rest zero
    Bytes ReportOf(uint16_t addr, uint8_t result) const
    {
        // Four address bytes, a count of 1 and a three-byte entry make 8 bytes; the resize adds
        // the remaining 93 zeros.
        Bytes b = Cat(Addr(unit_ip), {1});
        b = Cat(b, Cat(Be16(addr), {result}));
        b.resize(DEVICE_LINKING_REPORT_LEN, 0);
        return b;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    uint32_t unit_ip = 0;
};

TEST_F(DeviceManageLan, SingleCheckAnswersPerDeviceAndIgnoresForeignOrShortRequests)
{
    struct Case {
        const char* name;
        uint16_t sub;
        uint8_t result;
    };
    const Case cases[] = {
        {"this_unit", 0, 0},
        {"answering_device", kAnswering, 0},
        {"refusing_device", kRefusing, 1},
        {"silent_device", kSilent, 1},
    };
    for (const Case& c : cases) {
        const auto t0 = Clock::now();
        const Bytes tail = Cat(Be16(c.sub), {1});
        EXPECT_EQ(Request(DEVICE_CMD_SINGLE_LINKING, Cat(Addr(unit_ip), tail)), Cat(Addr(unit_ip), Cat(Be16(c.sub), {c.result})))
            << c.name;
        // A refusing and a silent device both give result 1. Only the time taken shows that the
        // unit waited for the silent one; the 100 ms are slack for the clock.
        if (c.sub == kSilent) {
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(DEVICE_SYNC_LINKING_WAIT_MS - 100)) << c.name;
        }
    }
    // this unit itself is answered without asking the co-processor
    EXPECT_EQ(sim->LinkingChecks(), (std::vector<uint16_t>{kAnswering, kRefusing, kSilent}));

    // a request for another unit and a short one only get the transport's acknowledgement;
    // the control task takes commands in order, so the answer to the next request proves it
    uint16_t foreign_id = 0, short_id = 0;
    ASSERT_EQ(0, peer->SendData(unit_ip, DEVICE_CMD_SINGLE_LINKING, Cat(Addr(lan->IpNet(1)), {0, 0, 1}), 2000, &foreign_id));
    ASSERT_EQ(0, peer->SendData(unit_ip, DEVICE_CMD_SINGLE_LINKING, Cat(Addr(unit_ip), {0, 0}), 2000, &short_id));
    EXPECT_FALSE(Request(DEVICE_CMD_SINGLE_LINKING, Cat(Addr(unit_ip), {0, 0, 1})).empty());
    // An answer carries the id of its request, so the valid request just answered is not counted
    // here.
    EXPECT_EQ(0, peer->Count([&](const PeerPacket& p) {
        return p.framed && p.cmd == DEVICE_CMD_SINGLE_LINKING_RSP && (p.id == foreign_id || p.id == short_id);
    }));
}

TEST_F(DeviceManageLan, ListRunReportsEachDeviceInOrderAndRefusesASecondStart)
{
    // 40 announced, 3 sent: 3 checks
    ASSERT_EQ(ListStart(40, {kAnswering, kRefusing, 0x24}), Bytes{0});
    // The first check needs no timer: its report arrives before any tick is given.
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
    EXPECT_EQ(sim->LinkingListChecks(), (std::vector<uint16_t>{kAnswering}));

    // a second start is refused and changes nothing of the run
    EXPECT_EQ(ListStart(1, {0x40}), Bytes{1});

    for (size_t n = 1; n < 3; n++) {
        // the next check waits 100 ms (4 ticks) after a result
        OS_TimerManualTick(DEVICE_LINKING_NEXT_TICKS - 1);
        EXPECT_EQ(ListChecks(), n);
        OS_TimerManualTick(1);
        ASSERT_TRUE(WaitUntil([&] { return Reports().size() == n + 1; })) << n;
    }
    EXPECT_EQ(sim->LinkingListChecks(), (std::vector<uint16_t>{kAnswering, kRefusing, 0x24}));
    const std::vector<PeerPacket> r = Reports();
    ASSERT_EQ(r.size(), 3u);
    // Results read 0 for linked and 1 for not linked. Device 0x24 has no setting in the simulator
    // and is reported like the refusing one.
    EXPECT_EQ(r[0].payload, ReportOf(kAnswering, 0));
    EXPECT_EQ(r[1].payload, ReportOf(kRefusing, 1));
    EXPECT_EQ(r[2].payload, ReportOf(0x24, 1));
    // each report was taken by the peer's answer: the run is over and a new one starts
    OS_TimerManualTick(DEVICE_LINKING_NEXT_TICKS);
    EXPECT_EQ(ListChecks(), 3u);
    // Being accepted is the proof that the run has ended, since a start during a run gets 1.
    EXPECT_EQ(ListStart(1, {kAnswering}), Bytes{0});
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 4; }));
}

TEST_F(DeviceManageLan, SilentDeviceIsReportedNotLinkedAfterThreeSecondsAndTheRunGoesOn)
{
    ASSERT_EQ(ListStart(2, {kSilent, kAnswering}), Bytes{0});
    ASSERT_TRUE(WaitUntil([&] { return ListChecks() == 1; }));
    // Stops one tick short of the limit, so the single tick further down is the one that has to
    // bring the report.
    OS_TimerManualTick(DEVICE_LINKING_RESULT_TICKS - 1);
    // an answer the control task gives after the tick proves the silent device is not yet reported
    EXPECT_EQ(ListStart(1, {0x40}), Bytes{1});
    EXPECT_TRUE(Reports().empty());
    OS_TimerManualTick(1);
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
    EXPECT_EQ(Reports()[0].payload, ReportOf(kSilent, 1));

    // its late result changes nothing
    ASSERT_TRUE(sim->Send({MSG_ID_SURVEY, MSG_ID_SURVEY, DEVICE_LINKING_RESULT_MSG, 0, uint8_t(kSilent), 0, 1}));
    // Had the late result been taken as the answer for the device now due, the second report or
    // the list of checks would differ from what is expected below.
    OS_TimerManualTick(DEVICE_LINKING_NEXT_TICKS);
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; }));
    EXPECT_EQ(Reports()[1].payload, ReportOf(kAnswering, 0));
    EXPECT_EQ(sim->LinkingListChecks(), (std::vector<uint16_t>{kSilent, kAnswering}));
}

TEST_F(DeviceManageLan, RebootRestartsOnlyThisUnitAfterItsAnswer)
{
    // The answer repeats the device number, then gives the result and a 16-bit value. Device 5 is
    // refused with 1 and FF FF; number 0 stands for this unit and is accepted with 0 and 30. The
    // refused request goes first, so a restart it caused would raise the count checked below.
    EXPECT_EQ(Request(DEVICE_CMD_REBOOT, Cat(Addr(unit_ip), Be16(5))), Cat(Addr(unit_ip), {0, 5, 1, 0xFF, 0xFF}));
    EXPECT_EQ(Request(DEVICE_CMD_REBOOT, Cat(Addr(unit_ip), Be16(0))), Cat(Addr(unit_ip), {0, 0, 0, 0, 30}));
    ASSERT_TRUE(WaitUntil([&] { return sim->Network().restart_requests == 1; }));
    EXPECT_EQ(sim->Network().restart_requests, 1) << "the bus device's reboot asked nothing";
    // who asked is filed, the refused request too
    const std::string log = BusinessLog(2);
    const std::string by = " requested by " + lan->Ip(1) + " 100   \n";
    EXPECT_NE(log.find("S_DEV reboot of device 5" + by), std::string::npos) << log;
    EXPECT_NE(log.find("S_DEV reboot of device 0" + by), std::string::npos) << log;
}

TEST_F(DeviceManageLan, RecoveryRestoresTheFactoryStateAnswersAndThenRestarts)
{
    // a bus device is refused and nothing changes
    EXPECT_EQ(Request(DEVICE_CMD_RECOVER, Cat(Addr(unit_ip), {0, 7, 2})), Cat(Addr(unit_ip), {0, 7, 2, 1}));
    EXPECT_EQ(API_GetLocalIpNodeId(), 10);
    EXPECT_TRUE(root.Exists(RESOURCE_TABLE_FILE));

    // Sent without waiting for the answer, because the test has to catch the moment the restart is
    // asked for. The answer is counted right after that message without another wait, so it must
    // already have gone out by then.
    ASSERT_EQ(0, peer->SendData(unit_ip, DEVICE_CMD_RECOVER, Cat(Addr(unit_ip), {0, 0, 2})));
    ASSERT_TRUE(sim->WaitMessage(
        [](const Received& m) { return m.has_head && m.head.msg_target_id == 100 && m.head.msg_type == 81; }, 15000));
    // the moment the restart is asked: answered, and the factory state in the files
    EXPECT_EQ(1, peer->Count([&](const PeerPacket& p) {
        return p.framed && p.cmd == DEVICE_CMD_RECOVER_RSP && p.payload == Cat(Addr(unit_ip), {0, 0, 2, 0});
    }));
    EXPECT_EQ(API_GetLocalIpNodeId(), DEVICE_RECOVER_NODE_ID);
    // The changed name is gone and a text from the default table is back, so the file was restored
    // and not just emptied.
    const std::string props = root.ReadFile(IO_DATA_TABLE);
    EXPECT_EQ(props.find("Changed Name"), std::string::npos);
    EXPECT_NE(props.find("YQ-JOV"), std::string::npos);
    EXPECT_FALSE(root.Exists(RESOURCE_TABLE_FILE));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/device_map_table.csv"));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid1012_im.csv"));
    // Two lines are awaited because the refused request for device 7 is filed as well as the one
    // that was carried out.
    const std::string log = BusinessLog(2);
    const std::string by = " requested by " + lan->Ip(1) + " 100   \n";
    EXPECT_NE(log.find("S_DEV recovery of device 7" + by), std::string::npos) << log;
    EXPECT_NE(log.find("S_DEV recovery of device 0" + by), std::string::npos) << log;
}

}  // namespace
