// ctest: tsan
// The control task's own system messages over the serial link, with the simulator and the
// real owners under a unit root: answers, the call-link record, log items, the factory resets,
// key windows on the debug-LED timer, remote debug, fish-eye between the co-processor and a
// peer station in another namespace, and the unlock outside a call.
#include "app/task_survey/survey_sundry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/memo/memo_storage.h"
#include "app/obj_Call_Business/call_business.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/sip/task_DivertCaller.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/analyze_receivers.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/key_control.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

// Drives the control task from its two outer ends, the simulated serial link and a peer station in
// a second network namespace, and reads the outcome from serial messages, LAN packets, traces,
// files and the state of the call and monitor objects. The fixture clears process-wide state,
// fills the unit root, starts the tasks and then the peer. Several tests must show that something
// did not happen: they send an echo or a query behind the message and wait for its answer, which
// relies on messages being served in the order they were sent. Message counts taken before a step
// keep older traffic out of its check.
constexpr uint8_t kSource = 2;  // a co-processor object that asks

// A registry with a single resource, 1012, whose file SetUp creates under the same path; the
// factory reset must remove both the registry and that file.
const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1012,/mnt/nand1-2/rid1012_im.csv,1,0,0,0\r\n";

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The + 1 keeps the terminating zero, which is what ends a string inside a log item. Str("") is
// therefore one zero byte, not the same as leaving the string out.
Bytes Str(const char* s) { return Bytes(s, s + strlen(s) + 1); }
// Lowest byte first: 200 becomes C8 00 00 00.
Bytes Le32(int32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class SurveySundry : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        // These objects live as long as the process, so they are cleared before the start and not
        // only in TearDown, in case an earlier test left them filled.
        ResourceTb_ResetForTest();
        CallLink_ResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        IpcMonRes_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));

        lan = std::make_unique<NetLan>(2);
        unit_ip = lan->IpNet(0);
        peer_ip = lan->IpNet(1);
        // The files have to be in place before the loads and task starts below, which work from
        // them.
        root.WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 10\n#dip_set_node_id 0\n");
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        // Differs from the default table in the name of record 1, so a restored default shows by
        // "Changed Name" being gone.
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{1, "Changed Name"}}));
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{1, "Changed Name"}}));
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/rid1012_im.csv", "a list\r\n");
        ASSERT_EQ(0, API_Load_ResourceTable());
        ASSERT_EQ(0, zaf_TaskInit_io_server());
        ASSERT_EQ(0, zaf_TaskInit_debug_sbu());
        ZafUnicastCmdAnalyze_Init();
        ZafUnicastCmdAnalyze_SetReceivers(&SURVEY_ANALYZE_RECEIVERS);
        // Linux ties a socket to the network namespace of the thread that opens it. The unit's LAN
        // side is therefore started inside namespace 0 and the peer's inside namespace 1.
        lan->RunIn(0, [] {
            init_k4_ipc_instance();
            zaf_TaskInit_survey();
        });
        peer = std::make_unique<PeerStation>();
        // Starts as a failure, so a peer start that never ran is not taken for a good one.
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
    }
    void TearDown() override
    {
        // TearDown runs after a skipped SetUp too; lan is still null then and there is nothing to
        // take down.
        if (!lan) return;
        // The control task goes first, while the serial link, the LAN and the other tasks it works
        // with still exist.
        Survey_ResetForTest();
        RsTrsServer_ResetForTest();  // the start work started the resource-update task
        K4Ipc_ResetForTest();
        ZafUnicastCmdAnalyze_SetReceivers(nullptr);
        SipTest_ResetForTest();
        // Null takes out the environment the SIP test installs, so that later tests do not run
        // with its replaced functions.
        DivertCaller_SetEnvForTest(nullptr);
        peer.reset();
        DebugSbu_ResetForTest();
        IoServer_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        {
            // The inner block gives the lock back before the resets that follow.
            std::lock_guard<std::mutex> g(MonitorObj_Lock);
            Monitor_Clear();
        }
        IpCaller_ResetForTest();
        BeCalled_ResetForTest();
        IpcMonRes_ResetForTest();
        ResourceTb_ResetForTest();
        IoProperty_ResetForTest();
        CallLink_ResetForTest();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        TaskTable_ResetForTest();
    }

    // sends a message to the control task; the first message from the unit that passes want
    // after it, or empty when none came within ms
    Bytes Ask(const Bytes& msg, const std::function<bool(const Bytes&)>& want, int ms = 5000)
    {
        // Counted before the send: an answer that arrives quickly still lies behind the mark, and
        // an older message that looks the same is not taken for it.
        const size_t mark = sim->Messages().size();
        EXPECT_TRUE(sim->Send(msg));
        Bytes got;
        // The predicate is run over the whole list, hence the start at mark. It leaves its find in
        // got, so the result of the wait itself is not needed: an empty got means the time ran
        // out.
        sim->WaitMessages(
            [&](const std::vector<Received>& m) {
                for (size_t i = mark; i < m.size(); i++)
                    if (want(m[i].bytes)) {
                        got = m[i].bytes;
                        return true;
                    }
                return false;
            },
            ms);
        return got;
    }
    // the answer [source, 10, type | 0x80, sub, ...] to msg
    Bytes AnswerTo(const Bytes& msg, int ms = 5000)
    {
        // The two object ids change places between request and answer: {10, 2, 121, 7} is answered
        // by {2, 10, 0xF9, 7}, as 121 is 0x79 and the top bit marks the answer. msg must have at
        // least four bytes.
        return Ask(msg, [&](const Bytes& b) {
            return b.size() >= 4 && b[0] == msg[1] && b[1] == MSG_ID_SURVEY && b[2] == (msg[2] | 0x80) &&
                   b[3] == msg[3];
        }, ms);
    }
    // a message the control task has certainly served after msg: an echo behind it
    void Served(const Bytes& msg)
    {
        // ASSERT leaves only this helper. The calling test goes on, with the failure recorded.
        ASSERT_TRUE(sim->Send(msg));
        ASSERT_EQ(AnswerTo({MSG_ID_SURVEY, kSource, SUNDRY_ECHO, 99}).size(), 4u);
    }
    // The length is compared first, so byte 2 is read only in a message of the full length.
    static bool IsFishEye(const Bytes& b) { return b.size() == FISHEYE_MSG_LEN && b[2] == SUNDRY_FISHEYE; }

    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    uint32_t unit_ip = 0, peer_ip = 0;
};

TEST_F(SurveySundry, AnswersCarryTheEchoTheAddressAndTheExtendMode)
{
    const Bytes ip = {uint8_t(unit_ip), uint8_t(unit_ip >> 8), uint8_t(unit_ip >> 16), uint8_t(unit_ip >> 24)};
    const struct {
        Bytes request, answer;
    } cases[] = {
        {{10, 2, 121, 7}, {2, 10, 0xF9, 7}},
        {{10, 5, SUNDRY_LOCAL_IP, 0}, Cat({5, 10, SUNDRY_LOCAL_IP | 0x80, 0}, ip)},
        {{10, 5, SUNDRY_EXTEND_MODE, 0}, {5, 10, SUNDRY_EXTEND_MODE | 0x80, 0, uint8_t(Get_SelfUnitExtendMode())}},
    };
    // A missing answer comes back as an empty vector and so fails the comparison; no separate
    // check for a timeout is needed.
    for (const auto& c : cases) EXPECT_EQ(AnswerTo(c.request), c.answer) << int(c.request[2]);
}

TEST_F(SurveySundry, TheCallLinkRecordIsSetAndReadAndAShortAddressIsDropped)
{
    // Sub-type 0 sets the status and 1 reads it back. 0xE4 is 100 with the answer bit, 0x64 |
    // 0x80. The set is answered by the bare four bytes, the read with the status behind them.
    EXPECT_EQ(AnswerTo({10, kSource, SUNDRY_CALL_LINK, 0, 1}), Bytes({kSource, 10, 0xE4, 0}));
    EXPECT_EQ(AnswerTo({10, kSource, SUNDRY_CALL_LINK, 1}), Bytes({kSource, 10, 0xE4, 1, 1}));
    EXPECT_EQ(Get_IPCallLink_Status(), 1);

    const Global_Addr_Stru want{.gatewayid = 12, .ip = int32_t(peer_ip), .rt = 3, .code = 4};
    Bytes addr(GLOBAL_ADDR_LEN);
    GlobalAddr_Pack(want, addr.data(), int(addr.size()));
    // The same address goes out under three sub-types and is then expected in three places, so
    // this shows that all three are filled, but not which sub-type fills which.
    for (uint8_t sub : {2, 3, 4}) EXPECT_EQ(AnswerTo(Cat({10, kSource, SUNDRY_CALL_LINK, sub}, addr)).size(), 4u);
    Global_Addr_Stru target{}, source{};
    Get_IPCallLink_Target_GlobalAddr(&target);
    Get_IPCallLink_Source_GlobalAddr(&source);
    const Global_Addr_Stru transferred = Get_IPCallLink_Run().Transferred_Data.Transferred_Device;
    for (const Global_Addr_Stru& got : {target, source, transferred}) {
        EXPECT_EQ(got.gatewayid, want.gatewayid);
        EXPECT_EQ(got.ip, want.ip);
        EXPECT_EQ(got.rt, want.rt);
        EXPECT_EQ(got.code, want.code);
    }

    // a sub-type it does not know is answered without data and changes nothing
    EXPECT_EQ(AnswerTo(Cat({10, kSource, SUNDRY_CALL_LINK, 9}, addr)), Bytes({kSource, 10, 0xE4, 9}));
    // Still the 1 set at the start: the unknown sub-type 9 came with a complete address and even
    // so left the status alone.
    EXPECT_EQ(Get_IPCallLink_Status(), 1);

    // seven bytes of an address: dropped, nothing answered, the record as it was
    TraceCapture traces;
    // One byte short of the packed address, to hit the length check at its edge.
    Bytes seven(addr.begin(), addr.begin() + 7);
    // Silence can only be shown by waiting the time out, so this step takes its full 1500 ms; the
    // limit is shorter than the usual 5000 for that reason.
    EXPECT_TRUE(AnswerTo(Cat({10, kSource, SUNDRY_CALL_LINK, 2}, seven), 1500).empty());
    EXPECT_TRUE(traces.Contains("message 100 sub 2 with 7 bytes of 8, dropped"));
    Get_IPCallLink_Target_GlobalAddr(&target);
    EXPECT_EQ(target.gatewayid, want.gatewayid);
}

TEST_F(SurveySundry, LogItemsWithAndWithoutDetailAndOneThatRunsPastItsBytes)
{
    // A log item is a four-byte number followed by zero-ended strings: the source, the text and,
    // if present, the detail.
    const Bytes head = Cat({10, kSource, SUNDRY_LOG_ITEM, 0}, Le32(200));
    const struct {
        Bytes strings;
        const char* line;  // what the business log must hold, null: nothing filed
    } cases[] = {
        {Cat(Str("S_SIP"), Str("first")), "S_SIP first 200  "},
        {Cat(Cat(Str("S_SIP"), Str("second")), Str("")), "S_SIP second 200  "},
        {Cat(Cat(Str("S_SIP"), Str("third")), Str("401")), "S_SIP third 200 401 "},
        {Cat(Cat(Str("S_SIP"), Str("fourth")), {'4', '0'}), nullptr},  // the detail has no end
        {Cat(Str("S_SIP"), {'f', 'i', 'f'}), nullptr},                 // nor the text
    };
    TraceCapture traces;
    // Each item is followed by an echo, so the control task is through with all five when the loop
    // ends, the two bad ones included.
    for (const auto& c : cases) Served(Cat(head, c.strings));
    // Filing happens after the control task has passed the item on, so the echo does not cover it
    // and the count has to be waited for.
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().filed >= 3; }));
    // Writes the filed items out; the log file is read right after it.
    LogFileAutoSave_Process();
    const std::string log = root.ReadFile("/mnt/nand1-2/business.log");
    // The detail is followed by a space even when it is missing or empty, so both of those lines
    // end in two spaces after 200, while the third reads "200 401 ".
    for (const auto& c : cases)
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << c.line << "\n" << log;
        }
    EXPECT_EQ(log.find("fourth"), std::string::npos);
    // Exactly three of five. This also covers the fifth item, whose cut-off text is not searched
    // for in the log.
    EXPECT_EQ(DebugSbu_GetStats().filed, 3u);
    EXPECT_TRUE(traces.Contains("log item whose detail runs past"));
    EXPECT_TRUE(traces.Contains("whose strings run past it, dropped"));
}

// message 116 and the keys' reset (9 five times over the serial link): the unit is cleared in
// the same way, only the keys delete the business log too
TEST_F(SurveySundry, FactoryResetClearsTheUnitAndThenAsksForTheRestart)
{
    const std::string photo = std::string(MEMO_NAND_BASE) + "/0101/20261217080000.jpg";
    const std::string gone[] = {RESOURCE_TABLE_FILE, "/mnt/nand1-2/rid1012_im.csv", SIPCFG_FILE,
                                DIVERTINFO_TABLE_FILE, photo, IPC_MONRES_TABLE_FILE};
    const std::string log = "/mnt/nand1-2/business.log";
    // The first pass deletes the files, so everything a reset must clear is made anew at the top
    // of each pass; without that the second would pass on files already gone.
    for (bool by_keys : {false, true}) {
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{1, "Changed Name"}}));
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/rid1012_im.csv", "a list\r\n");
        ASSERT_EQ(0, API_Load_ResourceTable());
        root.WriteFile(SIPCFG_FILE, "sip\n");
        root.WriteFile(DIVERTINFO_TABLE_FILE, "divert\r\n");
        root.WriteFile(photo, "jpeg");
        root.WriteFile(IPC_MONRES_TABLE_FILE, "cameras\r\n");
        // The counter runs on from pass to pass, so the wait below compares with its value here
        // and not with a fixed number.
        const uint64_t filed = DebugSbu_GetStats().filed;
        API_add_log_item(200, "S_SIP", "before the reset", nullptr);
        ASSERT_TRUE(WaitUntil([&] { return DebugSbu_GetStats().filed > filed; }));
        LogFileAutoSave_Process();
        // The log must really exist before the reset, or its absence after the keys' reset would
        // prove nothing.
        ASSERT_TRUE(root.Exists(log));
        // Any id other than the recovery one would do; it makes the change by the reset visible.
        API_SetLocalIpNodeId(10);

        const int restarts = sim->Network().restart_requests;
        if (by_keys)
            for (int i = 0; i < 5; i++) ASSERT_TRUE(sim->SendSundry(SUNDRY_KEY_EVENT, KEY_EV_RESET));
        else
            ASSERT_TRUE(sim->Send({10, kSource, SUNDRY_FACTORY_RESET, 0}));
        // The restart is asked for after the clearing, so once the request has arrived the checks
        // below need no waits of their own.
        ASSERT_TRUE(WaitUntil([&] { return sim->Network().restart_requests == restarts + 1; }, 20000)) << by_keys;
        EXPECT_EQ(API_GetLocalIpNodeId(), DEVICE_RECOVER_NODE_ID) << by_keys;
        EXPECT_EQ(root.ReadFile(IO_DATA_TABLE).find("Changed Name"), std::string::npos) << by_keys;
        for (const std::string& f : gone) EXPECT_FALSE(root.Exists(f)) << f << " " << by_keys;
        // The one difference between the two ways: message 116 leaves the business log, the keys
        // remove it.
        EXPECT_EQ(root.Exists(log), !by_keys);
    }
}

// key events over the serial link open the debug-LED window; its soft timer (on manual ticks)
// ends it with the LED end show and key control back at idle
TEST_F(SurveySundry, KeyWindowsEndOnTheDebugLedTimer)
{
    const struct {
        std::vector<uint8_t> events;
        int state;    // key control's state once they were served
        int seconds;  // the window they leave open
    } cases[] = {
        {{KEY_EV_KEY2_3S}, KEY_CTRL_KEY2_PRESS3S, 10},
        {{KEY_EV_KEY2_5S, KEY_EV_KEY2_RELEASE}, KEY_CTRL_KEY2_5S_RELEASE, 10},
        {{KEY_EV_KEY4_5S}, KEY_CTRL_KEY4_PRESS5S, 10},
        {{KEY_EV_RESET}, KEY_CTRL_RESTORE_DEFAULT, 10},
        {{KEY_EV_CAMERA_COUNT}, KEY_CTRL_IN_BUSINESS, 5},
    };
    // Counts the LED end show: nine bytes, of which the first four are the head and the last five
    // must be 3, 3, 15, 35, 0. Other LED messages of the key windows do not match.
    auto ends = [&] {
        int n = 0;
        for (const Received& m : sim->Messages())
            n += m.bytes.size() == 9 && m.bytes[0] == OBJ_ID_LED &&
                 Bytes(m.bytes.begin() + 4, m.bytes.end()) == Bytes({3, 3, 15, 35, 0});
        return n;
    };
    Served({10, kSource, SUNDRY_ECHO, 1});  // the start work (key control's start) is over
    for (const auto& c : cases) {
        // Each case has to start from idle, so a window that the case before left open is caught
        // here.
        ASSERT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE);
        for (uint8_t e : c.events) ASSERT_TRUE(sim->SendSundry(SUNDRY_KEY_EVENT, e));
        ASSERT_TRUE(WaitUntil([&] { return Key_Ctrl_Run.state.load() == c.state; })) << int(c.events[0]);
        Served({10, kSource, SUNDRY_ECHO, 1});  // and whatever they send after the state
        // Shows from earlier cases stay in the simulator's list, so the check is for one more than
        // now.
        const int before = ends();
        // Stops one tick before the end, to show that the window does not close early. If a tick
        // were 10 ms, a 10 s window would be 1000 ticks: 999 here and the last one below.
        OS_TimerManualTick(c.seconds * 1000 / OS_TIMER_TICK_MS - 1);
        EXPECT_EQ(Key_Ctrl_Run.state.load(), c.state) << int(c.events[0]);
        OS_TimerManualTick(1);
        // Read without a wait, since the timer's work is done within the manual tick; the LED
        // message still has to cross the serial link and is waited for.
        EXPECT_EQ(Key_Ctrl_Run.state.load(), KEY_CTRL_IDLE) << int(c.events[0]);
        EXPECT_TRUE(WaitUntil([&] { return ends() == before + 1; })) << int(c.events[0]);
    }
}

TEST_F(SurveySundry, RemoteDebugStartsOnMessage115)
{
    ASSERT_TRUE(sim->SendSundry(SUNDRY_REMOTE_DEBUG, 0));
    // Lines that reach the simulator show that the output really goes out over the link, which the
    // enable flag alone would not.
    ASSERT_TRUE(sim->WaitRemoteDebugLines(1, 5000));
    EXPECT_EQ(RemoteDebug_GetStats().enable, 1);
}

TEST_F(SurveySundry, FishEyeFollowsTheCallRoleAndTheMonitorState)
{
    enum Role { kNone, kCaller, kBeCalled, kCallerUnlinked, kRemote, kServer };
    // Control carries five bytes and a report two. The lengths tell the two apart and show the
    // zero filling, as a report of 7, 8 reaches the co-processor as 7, 8, 0, 0, 0.
    const Bytes ctrl = {1, 2, 3, 4, 5}, report = {7, 8};
    // In the expected ten bytes the fourth is the sub-type, 2 for control and 1 for a report, and
    // the fifth is 1 for a call and 2 for monitoring. The serving case also changes a payload
    // byte: the 4 from the LAN arrives as 3 + 51 = 54, while for a caller it stays 4.
    const struct {
        const char* name;
        Role role;
        bool from_lan;    // else from the co-processor
        uint8_t sub;      // FISHEYE_SUB_*
        Bytes at_coproc;  // the 10 bytes there, or empty
        bool at_peer;     // 0xE014 or 0xE013 with the bytes, at the peer
    } cases[] = {
        {"caller: LAN control", kCaller, true, FISHEYE_SUB_CTRL, {10, 10, 125, 2, 1, 1, 2, 3, 4, 5}, false},
        {"serving: LAN control", kServer, true, FISHEYE_SUB_CTRL, {10, 10, 125, 2, 2, 1, 2, 3, 3 + 51, 5}, false},
        {"be-called: LAN report", kBeCalled, true, FISHEYE_SUB_REPORT, {10, 10, 125, 1, 1, 7, 8, 0, 0, 0}, false},
        {"monitoring: LAN report", kRemote, true, FISHEYE_SUB_REPORT, {10, 10, 125, 1, 2, 7, 8, 0, 0, 0}, false},
        {"be-called: control to the source", kBeCalled, false, FISHEYE_SUB_CTRL, {}, true},
        {"monitoring: control to the peer", kRemote, false, FISHEYE_SUB_CTRL, {}, true},
        {"caller: report to the target", kCaller, false, FISHEYE_SUB_REPORT, {}, true},
        {"serving: report to the peer", kServer, false, FISHEYE_SUB_REPORT, {}, true},
        // the other role's direction, no link status, nobody: nothing either way
        {"caller: LAN report", kCaller, true, FISHEYE_SUB_REPORT, {}, false},
        {"be-called: LAN control", kBeCalled, true, FISHEYE_SUB_CTRL, {}, false},
        {"serving: LAN report", kServer, true, FISHEYE_SUB_REPORT, {}, false},
        {"monitoring: report", kRemote, false, FISHEYE_SUB_REPORT, {}, false},
        {"unlinked caller: LAN control", kCallerUnlinked, true, FISHEYE_SUB_CTRL, {}, false},
        {"unlinked caller: report", kCallerUnlinked, false, FISHEYE_SUB_REPORT, {}, false},
        {"nobody: LAN control", kNone, true, FISHEYE_SUB_CTRL, {}, false},
        {"nobody: control", kNone, false, FISHEYE_SUB_CTRL, {}, false},
    };
    // the call's partner is the peer (gateway id = its last octet)
    const Global_Addr_Stru partner{.gatewayid = uint16_t(peer_ip >> 24), .ip = int32_t(peer_ip), .rt = 3, .code = 4};
    // Both places get the peer, so the bytes reach it whether the role sends to the call's source
    // or to its target.
    Set_IPCallLink_Data(0, &partner);
    Set_IPCallLink_Data(1, &partner);
    for (const auto& c : cases) {
        // An unlinked caller gets status 0 here but the same caller state as a linked one below,
        // so those cases show that the state alone is not enough.
        Set_IPCallLink_Status(c.role == kCaller || c.role == kBeCalled ? 1 : 0);
        IpCaller_Obj.state.store(c.role == kCaller || c.role == kCallerUnlinked ? CALLER_STATE_ACK : CALLER_STATE_WAITING);
        BeCalled_Run.state.store(c.role == kBeCalled ? BECALLED_STATE_ACK : BECALLED_STATE_WAITING);
        {
            std::lock_guard<std::mutex> g(MonitorObj_Lock);
            one_monitor.state.store(c.role == kRemote ? MONITOR_REMOTE : c.role == kServer ? MONITOR_SERVER : MONITOR_IDLE);
            // Set for every role, idle too: the "nobody" cases then show that the state holds the
            // bytes back, not a missing address.
            one_monitor.target_ip.store(int32_t(peer_ip));
            one_monitor.device_id.store(3);
        }
        const uint16_t cmd = c.sub == FISHEYE_SUB_CTRL ? 0xE014 : 0xE013;
        const Bytes& bytes = c.sub == FISHEYE_SUB_CTRL ? ctrl : report;
        // Both marks are taken before the send, as the lists at the simulator and at the peer keep
        // the traffic of earlier cases.
        const size_t sim_mark = sim->Messages().size();
        const size_t peer_mark = peer->Mark();
        if (c.from_lan) {
            ASSERT_EQ(0, peer->SendData(unit_ip, cmd, bytes)) << c.name;
            // a query behind it on the same path: answered once the fish-eye was served
            PeerPacket answer;
            ASSERT_EQ(0, peer->SendRequest(unit_ip, 0x1001, {'0', 0, 0, 0, 0, 0, 0, 0, 0, 0}, &answer)) << c.name;
        } else {
            Served(Cat({10, kSource, SUNDRY_FISHEYE, c.sub}, bytes));
        }
        std::vector<Bytes> fisheye;
        // Rebuilds the list from the mark on every call, since a wait may run it many times;
        // without the clear the same message would be collected twice.
        auto fisheye_since = [&](const std::vector<Received>& all) {
            fisheye.clear();
            for (size_t i = sim_mark; i < all.size(); i++)
                if (IsFishEye(all[i].bytes)) fisheye.push_back(all[i].bytes);
            return !fisheye.empty();
        };
        // Where nothing is expected the time is 0: the list is looked at once, relying on the
        // query or echo above having been served behind the message.
        sim->WaitMessages(fisheye_since, c.at_coproc.empty() ? 0 : 5000);
        EXPECT_EQ(fisheye, c.at_coproc.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.at_coproc}) << c.name;
        // Accepts both commands, so that bytes sent under the wrong one are found and fail the cmd
        // check instead of ending in a timeout.
        auto is_out = [](const PeerPacket& p) { return p.cmd == 0xE013 || p.cmd == 0xE014; };
        if (c.at_peer) {
            PeerPacket got;
            ASSERT_TRUE(peer->WaitFor(is_out, 5000, &got, peer_mark)) << c.name;
            EXPECT_EQ(got.cmd, cmd) << c.name;
            EXPECT_EQ(got.payload, bytes) << c.name;
        } else {
            EXPECT_FALSE(peer->WaitFor(is_out, 0, nullptr, peer_mark)) << c.name;
        }
    }

    // short ones are dropped on both sides
    TraceCapture traces;
    // Each message is one byte short: four of five for a control from the LAN, and below it one of
    // two for a report from the co-processor.
    ASSERT_EQ(0, peer->SendData(unit_ip, 0xE014, {1, 2, 3, 4}));
    Served({10, kSource, SUNDRY_FISHEYE, FISHEYE_SUB_REPORT, 7});
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains("fish-eye control of 4 bytes from the network, dropped"); }));
    EXPECT_TRUE(traces.Contains("fish-eye report of 1 bytes from the co-processor, dropped"));
}

// the receivers station installs: an invite from a peer station during a SIP auto-test ends
// the test, its result line filed, before the invite goes on to the call server
TEST_F(SurveySundry, AnInviteFromAPeerEndsARunningSipTestFirst)
{
    // Static, so that it outlives the test body: the environment stays installed until TearDown
    // replaces it.
    static DivertEnv env;
    env = DivertCaller_Env();
    env.sip_link_status = [] { return 0; };  // registered
    // Jobs are dropped, so the auto-test runs without ever placing a call, which is why its result
    // line shows only zeros.
    env.post_job = [](void (*)(void)) {};    // the test places no call of its own here
    DivertCaller_SetEnvForTest(&env);
    start_sip_autotest_process();
    ASSERT_EQ(1, get_sip_test_state());

    const uint16_t node = uint16_t(peer_ip >> 24);
    // The peer's node id goes in low byte first, after the door data; the invite that reaches the
    // call server must carry the same number as its gateway id.
    ASSERT_EQ(0, peer->SendData(unit_ip, 0x1003, {'0', 1, 2, 0, 0, 5, uint8_t(node), uint8_t(node >> 8), 0, 0}));
    CALLSERVER_STRU invite{};
    ASSERT_TRUE(sim->WaitCallServerMessage(
        [](const CALLSERVER_STRU& m) { return m.msg_head.msg_type == CallServer_Msg_IpStartCall; }, 5000, &invite));
    EXPECT_EQ(invite.s_addr.gatewayid, node);
    // Checked once the invite has arrived, so a test ended only after the invite went on could
    // still be running here.
    EXPECT_EQ(0, get_sip_test_state());
    // on the serial line the test's end notice comes before the invite
    long stop_at = -1, invite_at = -1;
    const auto all = sim->Messages();
    for (size_t i = 0; i < all.size(); i++) {
        // The < 0 conditions keep the first position of each kind; a repeated message later on
        // does not move it.
        if (all[i].bytes == Bytes({10, 10, SIPTEST_NOTICE_TYPE, 0, 0}) && stop_at < 0) stop_at = long(i);
        if (all[i].has_head && all[i].head.msg_target_id == CALL_SERVER_OBJECT_ID &&
            all[i].head.msg_type == CallServer_Msg_IpStartCall && invite_at < 0)
            invite_at = long(i);
    }
    // Needed beside the comparison below: a notice that never came leaves -1, which is less than
    // any position and would pass as earlier.
    EXPECT_GE(stop_at, 0);
    EXPECT_LT(stop_at, invite_at);
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().filed >= 2; }));  // start and result lines
    LogFileAutoSave_Process();
    const std::string log = root.ReadFile("/mnt/nand1-2/business.log");
    EXPECT_NE(log.find("SIP_Test_Result:Call(0/0,0.0%,0.0%)Talk(0/0,0.0%,0.0%)"), std::string::npos) << log;
}

TEST_F(SurveySundry, UnlockOutsideACallAsksTheMainObjectAndTakesItsResult)
{
    const Bytes unlock = {0, 0, 0, 2, 0, 1};  // lock 2 of door station 1
    // Only a result of 0 counts as done; 1 and -1 must both end in "not done".
    for (int result : {0, 1, -1}) {
        TraceCapture traces;
        sim->SetIdleUnlockResult(result);
        const size_t mark = sim->Messages().size();
        ASSERT_EQ(0, peer->SendData(unit_ip, 0xE003, unlock));
        // Waits for the part that both outcomes share, so a wrong outcome fails at the check below
        // and not by running into the time limit.
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains("unlock outside a call: "); }, 8000)) << result;
        EXPECT_TRUE(traces.Contains(result == 0 ? "unlock outside a call: done" : "unlock outside a call: not done"));
        const auto all = sim->Messages();
        std::vector<Bytes> requests;
        for (size_t i = mark; i < all.size(); i++)
            if (all[i].bytes.size() >= 3 && all[i].bytes[2] == 113) requests.push_back(all[i].bytes);
        // Exactly one request for each unlock. The door station goes before the lock: 1, then 2,
        // though the LAN message carries them the other way round.
        EXPECT_EQ(requests, std::vector<Bytes>({{10, 10, 113, 0, 1, 2, 0}})) << result;
    }
    // an answer later than the wait is not taken: neither by its own request nor by the next
    sim->SetIdleUnlockResult(0);
    coproc_sim::ObjectScript late;
    // Longer than the control task waits for an answer, so the result of 0, which would otherwise
    // mean done, comes too late for its own request.
    late.answer_delay_ms = 3500;
    sim->Script(MSG_ID_SURVEY, late);
    {
        TraceCapture traces;
        ASSERT_EQ(0, peer->SendData(unit_ip, 0xE003, unlock));
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains("unlock outside a call: "); }, 8000));
        // The answer waited for next has type 241, which is 113 with the answer bit: 0x71 | 0x80 =
        // 0xF1.
        EXPECT_TRUE(traces.Contains("unlock outside a call: not done"));
        // the late answer is in the control task's reply queue before the next request drains it
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains("msg_t_id=10 ok,msg_s_id=10,msg_type=241"); }, 5000));
    }
    sim->ClearScripts();
    // The new result differs from the late one on purpose. If the old 0 were still taken from the
    // queue, this request would report done.
    sim->SetIdleUnlockResult(1);
    {
        TraceCapture traces;
        ASSERT_EQ(0, peer->SendData(unit_ip, 0xE003, unlock));
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains("unlock outside a call: "); }, 8000));
        EXPECT_TRUE(traces.Contains("unlock outside a call: not done"));
    }

    // during a call the line is logged and nothing more
    Set_IPCallLink_Status(1);
    TraceCapture traces;
    const int before = sim->CallServer().idle_unlocks;
    ASSERT_EQ(0, peer->SendData(unit_ip, 0xE003, unlock));
    Served({10, kSource, SUNDRY_ECHO, 1});
    // The simulator's count of unlock requests shows that the main object was not asked at all,
    // which the traces alone would not prove.
    EXPECT_EQ(sim->CallServer().idle_unlocks, before);
    EXPECT_FALSE(traces.Contains("unlock outside a call"));
}

}  // namespace
