// ctest: tsan
// Remote debug output and the debug task's commands against the co-processor simulator over
// a real pseudo-terminal, with the soft timers ticked by hand.
#include "app/task_debug_sbu/remote_debug_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/net_helpers.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

uint64_t Sent() { return RemoteDebug_GetStats().sent; }
uint64_t Queued() { return RemoteDebug_GetStats().queued; }

class RemoteDebug : public testing::Test {
protected:
    void SetUp() override
    {
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
    }
    void TearDown() override
    {
        DebugSbu_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
    }
    // lines reach the simulator one message at a time; wait before the link's queue fills
    void Arrived(size_t lines) { ASSERT_TRUE(sim->WaitRemoteDebugLines(lines, 5000)) << lines; }

    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
};

TEST_F(RemoteDebug, TaggedLinesReachTheCoprocessorOnTheTimersOwnRhythm)
{
    root.WriteFile("/mnt/nand1-1/mfg_sn", "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 37\r\n");
    // off: nothing is even converted
    API_add_log_item(0, "S_CSER", "[Link](001,0033) OK", nullptr);
    EXPECT_EQ(Queued(), 0u);

    RemoteDebugInfoStart(0);
    EXPECT_EQ(Queued(), 4u);  // the unit's two own lines and the SIP and storage lines
    EXPECT_EQ(Sent(), 1u);    // and the first goes at once
    RemoteDebugInfoStart(0);  // again within its first second: not restarted
    EXPECT_EQ(Queued(), 4u);

    API_add_log_item(0, "S_CSER", "[Link](001,0033) OK to the gateway far away", nullptr);
    API_add_log_item(0, "S_CSER", "no tag, no line", nullptr);
    API_LogToRemoteDebugInfo("[Talk] channel 1", 1);
    for (int i = 0; i < 10; i++) API_LogToRemoteDebugInfo(("[Talk] line " + std::to_string(i)).c_str(), 0);
    ASSERT_EQ(Queued(), 15u);

    // every 3 s while it has been on for 12 s or less
    OS_TimerManualTick(119);
    EXPECT_EQ(Sent(), 1u);
    OS_TimerManualTick(1);
    EXPECT_EQ(Sent(), 2u);
    Arrived(2);
    OS_TimerManualTick(360);  // 12 s
    EXPECT_EQ(Sent(), 5u);
    EXPECT_EQ(RemoteDebug_GetStats().polling_period, REMOTE_DEBUG_SLOW_TICKS);
    Arrived(5);
    // past 12 s: every 200 ms
    OS_TimerManualTick(120);
    EXPECT_EQ(Sent(), 6u);
    EXPECT_EQ(RemoteDebug_GetStats().polling_period, REMOTE_DEBUG_FAST_TICKS);
    OS_TimerManualTick(7);
    EXPECT_EQ(Sent(), 6u);
    OS_TimerManualTick(1);
    EXPECT_EQ(Sent(), 7u);
    Arrived(7);
    for (int i = 0; i < 8; i++) {
        OS_TimerManualTick(REMOTE_DEBUG_FAST_TICKS);
        Arrived(size_t(8 + i));
    }
    EXPECT_EQ(Sent(), 15u);

    // two minutes after the start it is off again
    OS_TimerManualTick(REMOTE_DEBUG_ON_S * 40 - 672 - 1);
    EXPECT_EQ(RemoteDebug_GetStats().enable, 1);
    OS_TimerManualTick(1);
    EXPECT_EQ(RemoteDebug_GetStats().enable, 0);
    EXPECT_EQ(RemoteDebug_GetStats().cnt, REMOTE_DEBUG_ON_S);
    API_add_log_item(0, "S_CSER", "[Link] after the end", nullptr);
    OS_TimerManualTick(400);
    EXPECT_EQ(Queued(), 15u);
    EXPECT_EQ(Sent(), 15u);

    const std::vector<std::string> lines = sim->RemoteDebugLines();
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], RemoteDebug_About1Line(37, GetLocalIp(), true));
    EXPECT_TRUE(lines[0].rfind("037-", 0) == 0 && lines[0].size() == 24) << lines[0];
    // the firmware version without its 'V' and without the build time
    char version[60];
    ASSERT_EQ(SysVerInfo_FormatVersion(SysVerInfo_CodeVersion(), SysVerInfo_BuildDate(), SysVerInfo_BuildTime(),
                                       version, sizeof version), 0);
    EXPECT_EQ(lines[1], RemoteDebug_About2Line(version));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(HW:1\.01,FW:1\.6\.1\.\d{6})"))) << lines[1];
    EXPECT_EQ(lines[2], "[SipErr]reed info error");  // no config.zpt in this root
    EXPECT_EQ(lines[3].rfind("[Memo]Flash:", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "[Link](001,0033) OK to th");  // its first 25 characters
    EXPECT_EQ(lines[5], "[Talk] line 0");
    EXPECT_EQ(lines[14], "[Talk] line 9");
    // each as [10, 10, 115, 0, n, text] to the main object
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 115; }, 1000, &r));
    Bytes want = {10, 10, 115, 0, uint8_t(lines[0].size())};
    want.insert(want.end(), lines[0].begin(), lines[0].end());
    EXPECT_EQ(r.bytes, want);
    EXPECT_TRUE(r.acked);
}

TEST_F(RemoteDebug, OtherModesStartWithoutTheUnitsOwnLines)
{
    RemoteDebugInfoStart(1);
    EXPECT_EQ(RemoteDebug_GetStats().enable, 1);
    EXPECT_EQ(Queued(), 0u);
    API_LogToRemoteDebugInfo("[Memo] recorded", 0);
    OS_TimerManualTick(REMOTE_DEBUG_SLOW_TICKS);
    Arrived(1);
    EXPECT_EQ(sim->RemoteDebugLines()[0], "[Memo] recorded");
}

TEST_F(RemoteDebug, DebugCommandsAreAnsweredWithCommandAndState)
{
    TraceCapture tc;
    ASSERT_TRUE(sim->SendDebugCommand(1, 0));
    ASSERT_TRUE(sim->SendDebugCommand(4, 1));
    ASSERT_TRUE(sim->SendDebugCommand(10, 2));
    ASSERT_TRUE(sim->WaitMessages([](const std::vector<Received>& m) {
        int n = 0;
        for (const Received& r : m) n += r.has_head && r.head.msg_type == 0x81;
        return n >= 3;
    }, 5000));
    auto answers = sim->DebugAnswers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].cmd, 1);
    EXPECT_EQ(answers[1].cmd, 4);
    EXPECT_EQ(answers[1].state, 1);
    EXPECT_EQ(answers[2].cmd, 10);
    EXPECT_EQ(answers[2].state, 2);
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 0x81; }, 1000, &r));
    EXPECT_EQ(r.bytes, (Bytes{110, 110, 0x81, 0, 1, 0}));
    // command 4 turns the video client off (nothing was on); without a test station
    // command 10 only says so
    ASSERT_TRUE(WaitUntil([&] { return tc.Contains("debug command 10"); }));
    EXPECT_TRUE(tc.Contains("debug command 4: video client service off"));
    EXPECT_EQ(api_get_video_cs_service_state(), VIDEO_CS_IDLE);
    EXPECT_TRUE(tc.Contains("debug command 10: no test station set")) << [&] {
        std::string all;
        for (const std::string& l : tc.Lines()) all += l + "\n";
        return all;
    }();
}

// the test program's debug task and log: nothing filed, items of level 100 and above to the
// co-processor as 75-byte messages, key messages traced
class TarviskDebug : public RemoteDebug {
protected:
    void SetUp() override
    {
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(ProgramKind::Tarvisk));
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
    }
    void TearDown() override
    {
        RemoteDebug::TearDown();
        Variant_Select(ProgramKind::Station);
    }
};

TEST_F(TarviskDebug, LogItemsFromLevel100GoToTheCoprocessorAndNoFile)
{
    API_add_log_item(50, "S_LOW", "not sent", nullptr);
    API_add_log_item(200, "S_CSER", "[Link](001,0033) OK", nullptr);
    API_add_log_item(100, "S_LONG_SOURCE", std::string(70, 't').c_str(), nullptr);
    ASSERT_TRUE(sim->WaitLogItems(2, 5000));
    const auto items = sim->LogItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].length, 75u);
    EXPECT_EQ(items[0].source, "S_CSER");
    EXPECT_EQ(items[0].text, "[Link](001,0033) OK");
    EXPECT_EQ(items[1].source, "S_LONG");         // 6 bytes
    EXPECT_EQ(items[1].text, std::string(64, 't'));  // 64 bytes
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 102; }, 1000, &r));
    Bytes want(75, 0);
    const std::string text = "[Link](001,0033) OK";
    want[0] = 10, want[1] = 110, want[2] = 102;
    memcpy(&want[4], "S_CSER", 6);
    memcpy(&want[10], text.data(), text.size());
    EXPECT_EQ(r.bytes, want);

    // the item posted to the debug task is ignored: no business log appears
    const uint8_t item[] = {MSG_ID_DEBUG_SBU, MSG_ID_SURVEY, DEBUG_MSG_LOG, DEBUG_MSG_LOG, 3, 'a', 'b', 'c', 0};
    ASSERT_EQ(API_PostTaskRequest(MSG_ID_DEBUG_SBU, item, sizeof item), 0);
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().messages >= 3; }));
    EXPECT_EQ(DebugSbu_GetStats().filed, 0u);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/business.log"));
}

TEST_F(TarviskDebug, KeyMessagesAreAnsweredAndTraced)
{
    // key 10 asks tarvisk's own test server, not the station's test station
    root.WriteFile(Settings_FilePath(), "tarvisk_test_server = 192.0.2.77\ndebug_test_station = 192.0.2.88\n");
    Settings_Reload();
    TraceCapture tc;
    ASSERT_TRUE(sim->SendDebugCommand(1, 0));
    ASSERT_TRUE(sim->SendDebugCommand(7, 5));
    ASSERT_TRUE(sim->SendDebugCommand(3, 0));
    ASSERT_TRUE(sim->SendDebugCommand(10, 0));
    ASSERT_TRUE(WaitUntil([&] { return sim->DebugAnswers().size() >= 4; }));
    EXPECT_EQ(sim->DebugAnswers()[1].state, 5);
    ASSERT_TRUE(WaitUntil([&] { return tc.Contains("debug command 10: link request to"); }));
    EXPECT_TRUE(tc.Contains("debug command 10: link request to 192.0.2.77"));
    EXPECT_TRUE(tc.Contains("get one ph key = 7"));
    EXPECT_TRUE(tc.Contains("get one ph key = 10"));
    EXPECT_TRUE(tc.Contains("get one ph key = 1"));
    EXPECT_TRUE(tc.Contains("send_ip_mon_link_req: result=0,ip=0x00000000,devid=0"));
    EXPECT_FALSE(tc.Contains("get one ph key = 3"));
    root.WriteFile(Settings_FilePath(), "");
    Settings_Reload();
}

// tarvisk: eight tags, its own two lines, no SIP lines, slow only for the first 5 s; a tagged
// item gives one line (the line without its time stamp starts with the source: no tag)
TEST_F(TarviskDebug, RemoteDebugKeepsEightTagsAndTheBoardsOwnLines)
{
    root.WriteFile("/mnt/nand1-1/mfg_sn", "#mfg_sn 0a1b2c3d4e5f\r\n#ip_node_id 37\r\n");
    RemoteDebugInfoStart(0);
    EXPECT_EQ(Queued(), 2u);
    API_add_log_item(0, "S_CSER", "[Link](001,0033) OK to the gateway far away", nullptr);
    EXPECT_EQ(Queued(), 3u);
    for (const char* dropped : {"[SipErr]reed info error", "[Memo] recorded", "[Divert] T1"})
        API_LogToRemoteDebugInfo(dropped, 0);
    API_LogToRemoteDebugInfo("[Unlock] door 1", 0);
    EXPECT_EQ(Queued(), 4u);

    OS_TimerManualTick(REMOTE_DEBUG_SLOW_TICKS);  // 3 s: still slow
    EXPECT_EQ(RemoteDebug_GetStats().polling_period, REMOTE_DEBUG_SLOW_TICKS);
    Arrived(2);
    OS_TimerManualTick(2 * REMOTE_DEBUG_SLOW_TICKS);  // 9 s: fast since the 6th second
    EXPECT_EQ(RemoteDebug_GetStats().polling_period, REMOTE_DEBUG_FAST_TICKS);
    Arrived(4);
    const std::vector<std::string> lines = sim->RemoteDebugLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], RemoteDebug_BoardAbout1Line(37, GetLocalIp()));
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(037-\d{3}\.\d{3}\.\d{3}\.\d{3})"))) << lines[0];
    EXPECT_EQ(lines[1], "H/W:1.01,F/W:1.01 LINKED");  // no poll yet: counts as up
    EXPECT_EQ(lines[2], "[Link](001,0033) OK to th");
    EXPECT_EQ(lines[3], "[Unlock] door 1");
}

TEST(RemoteDebugLines, TagsAndTheUnitsOwnLines)
{
    struct Case {
        const char* text;
        int tag;
    };
    const Case cases[] = {
        {"[about1]", 0},   {"[about2]x", 1}, {"[Link](1)", 2}, {"[Divert] T1", 13},
        {"[link]", -1},    {" [Link]", -1},  {"", -1},          {"[Sip", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(FilterPcToolDebugInfo(c.text), c.tag) << c.text;

    in_addr_t ip = htonl(0xC6336409);  // 198.51.100.9
    EXPECT_EQ(RemoteDebug_About1Line(7, int32_t(ip), true), "007-198.051.100.009 LINK");
    EXPECT_EQ(RemoteDebug_About1Line(300, int32_t(ip), false), "300-198.051.100.009 OFF");
    EXPECT_EQ(RemoteDebug_About2Line("V1.6.1.211122171604"), "HW:1.01,FW:1.6.1.211122");
    EXPECT_EQ(RemoteDebug_About2Line("V1"), "HW:1.01,FW:");
    EXPECT_EQ(RemoteDebug_BoardAbout1Line(300, int32_t(ip)), "300-198.051.100.009");
    EXPECT_EQ(RemoteDebug_BoardAbout2Line(true), "H/W:1.01,F/W:1.01 LINKED");
    EXPECT_EQ(RemoteDebug_BoardAbout2Line(false), "H/W:1.01,F/W:1.01 UNLINK");

    char out[REMOTE_DEBUG_LINE_MAX + 1];
    EXPECT_EQ(RemoteDebug_FormatLine(4, "[Talk]", out, sizeof out), 6);
    EXPECT_EQ(RemoteDebug_FormatLine(4, "[Talk] 0123456789012345678901234", out, sizeof out), 25);
}

}  // namespace
