// ctest: tsan
// The business log: items, filing by the debug task, log sync and trim, SD copy, inform 77.
#include "app/task_debug_sbu/task_debug_sbu.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "board/unit_path.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kLog = "/mnt/nand1-2/business.log";

// the debug task's counters have no event of their own
std::vector<std::string> Lines(const std::string& text)
{
    // A last line without its newline still counts as a line, while a final newline adds no empty
    // one: "a\nb" gives two lines and "a\n" gives one.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Items are filed on the debug task's own thread, so the tests queue something and then poll the
// task's counters before they look at the log. Start() is kept out of SetUp() because a test may
// first have to write an old log, which the task counts and trims as it starts.
class BusinessLog : public testing::Test {
protected:
    void SetUp() override
    {
        // The program kind is shared by the whole process and decides whether items are filed at
        // all, so it is set before each test.
        Variant_Select(ProgramKind::Station);
        DebugSbu_ResetForTest();
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        // Time moves only through OS_TimerManualTick, so no sync comes unless a test ticks for it.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
    }
    void TearDown() override
    {
        DebugSbu_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
    }
    void Start() { ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0); }
    // n is the total since the reset in SetUp(), not the number since the last call.
    void Filed(uint64_t n) { ASSERT_TRUE(WaitUntil([n] { return DebugSbu_GetStats().filed >= n; })); }
    // the 15 s timer posts a sync; wait until the task has served it
    void SyncByTimer()
    {
        // Read before the tick, or a quickly served sync could be missed. The counter rises for
        // every kind of message, also for a sync that finds nothing to write, so call Filed()
        // first: an item still in the queue would end this wait too early.
        const uint64_t before = DebugSbu_GetStats().messages;
        OS_TimerManualTick(LOG_SYNC_TICKS);
        ASSERT_TRUE(WaitUntil([before] { return DebugSbu_GetStats().messages > before; }));
    }
    // With wait set, this returns once the task has taken the message, even one it drops, so a
    // test can then check that nothing else changed.
    void Post(const Bytes& m, bool wait = true)
    {
        const uint64_t before = DebugSbu_GetStats().messages;
        ASSERT_EQ(API_PostTaskRequest(MSG_ID_DEBUG_SBU, m.data(), int(m.size())), 0);
        if (wait) {
            ASSERT_TRUE(WaitUntil([before] { return DebugSbu_GetStats().messages > before; }));
        }
    }
    std::string Log() const { return root.ReadFile(kLog); }

    UnitRoot_Fixture root;
};

TEST(LogItemLine, HoldsTimeSourceTextLevelAndDetail)
{
    // The instant is fixed and the expected stamp is also made in local time, so the result does
    // not depend on the machine's time zone.
    const time_t now = 1637601364;
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%y%m%d_%H:%M:%S", &t);
    char line[LOG_ITEM_MAX_CHARS + 1];
    struct Case {
        const char* name;
        int level;
        const char* source;
        const char* text;
        const char* detail;
        std::string want;  // after the time stamp
    };
    // A null detail is written as one space between its two separators, which gives the three
    // spaces after the level. Only the source S_Tran has the spaces of its text turned into
    // underscores.
    const Case cases[] = {
        {"no detail", 0, "S_CSER", "[Link](001,0033) OK", nullptr, " S_CSER [Link](001,0033) OK 0   \n"},
        {"detail", 100, "S_VSRV", "[Mon](001,02)", "busy", " S_VSRV [Mon](001,02) 100 busy \n"},
        {"S_Tran spaces", 200, "S_Tran", "T0001^ divert to 801", nullptr, " S_Tran T0001^_divert_to_801 200   \n"},
        {"other sources keep spaces", 200, "S_X", "a b", nullptr, " S_X a b 200   \n"},
    };
    for (const Case& c : cases) {
        int n = LogItem_Build(now, c.level, c.source, c.text, c.detail, line, sizeof line);
        EXPECT_EQ(std::string(line, size_t(n)), stamp + c.want) << c.name;
    }
    // cut to 249 characters, still one whole line
    const std::string long_text(400, 'x');
    int n = LogItem_Build(now, 200, "S_X", long_text.c_str(), nullptr, line, sizeof line);
    ASSERT_EQ(n, LOG_ITEM_MAX_CHARS);
    EXPECT_EQ(line[n - 1], '\n');
    // The first newline is also the last character. If the cut took it away, the next item would
    // run into this line and the line count would be wrong.
    EXPECT_EQ(strchr(line, '\n'), line + n - 1);
}

TEST_F(BusinessLog, FilesFromLevel100AndNumbersTheLines)
{
    Start();
    // Level 0 is below the filing limit and uses up no line number: the S_Tran item after it
    // becomes 0001.
    API_add_log_item(0, "S_CSER", "[Link](001,0033) OK", nullptr);
    API_add_log_item(200, "S_Tran", "T0001^ divert to 801", nullptr);
    API_add_log_item(100, "S_SIP", "register ok", "401");
    Filed(2);
    SyncByTimer();
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(0001 \d{6}_\d\d:\d\d:\d\d S_Tran T0001\^_divert_to_801 200   )")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(0002 \d{6}_\d\d:\d\d:\d\d S_SIP register ok 100 401 )")))
        << lines[1];
    EXPECT_EQ(DebugSbu_GetStats().lines, 2);
}

// The lengths 0 and 256 have the same low byte, 0, so a length held in one byte could not tell
// these two items from each other or from a message without text. No timer is ticked here, so any
// sync counted would be an item taken for one.
TEST_F(BusinessLog, ItemsWithEmptyOr256CharacterTextsAreFiledNotTakenForASync)
{
    Start();
    API_add_log_item(200, "S_X", "", nullptr);
    API_add_log_item(200, "S_X", std::string(256, 'y').c_str(), nullptr);
    Filed(2);
    EXPECT_EQ(DebugSbu_GetStats().syncs, 0u);
}

TEST_F(BusinessLog, TranItemsGoToTheMenuAsInform77)
{
    Start();
    API_add_log_item(200, "S_Tran", "T0001^divert to 801", nullptr);
    API_add_log_item(200, "S_Tran", "T01", nullptr);  // shorter than the six characters it skips
    Filed(2);
    SyncByTimer();
    // The time is taken from the filed line and not from the clock, which may have moved on a
    // second. In "0001 yymmdd_HH:MM:SS" the hours start at index 12, the minutes at 15 and the
    // seconds at 18.
    const std::string filed = Lines(Log())[0];
    const std::string hms = filed.substr(12, 2) + filed.substr(15, 2) + filed.substr(18, 2);
    std::vector<Bytes> informs;
    uint8_t* m = nullptr;
    int len;
    // Each message is copied before the purge gives up its place in the queue; the loop ends at
    // the first pop that brings nothing.
    while ((len = pop_vdp_common_queue(task_VideoMenu.p_msg_buf, &m, 100)) > 0) {
        informs.emplace_back(m, m + len);
        purge_vdp_common_queue(task_VideoMenu.p_msg_buf);
    }
    ASSERT_EQ(informs.size(), 2u);
    // the text keeps its spaces, from its seventh character on
    std::string data = hms + " divert to 801";
    Bytes want = {10, 2, 3, 77};
    want.insert(want.end(), data.begin(), data.end());
    want.push_back(0);
    EXPECT_EQ(informs[0], want);
    // The six skipped characters are replaced by six digits of time, and a space and a closing
    // zero are added: 4 + 19 + 2 = 25 bytes.
    EXPECT_EQ(informs[0].size(), 4 + strlen("T0001^divert to 801") + 2);
    // Nothing is left of "T01" after the skip, so the data is six digits, the space and the zero:
    // 8 bytes.
    EXPECT_EQ(informs[1].size(), 4u + 8u);
    EXPECT_EQ(informs[1][4 + 6], ' ');
    EXPECT_EQ(informs[1].back(), 0);

    // other sources send nothing to the menu
    API_add_log_item(200, "S_CSER", "T0002^ x", nullptr);
    EXPECT_LE(pop_vdp_common_queue(task_VideoMenu.p_msg_buf, &m, 50), 0);
}

TEST_F(BusinessLog, SyncAtExactly4000LinesKeepsTheNewest2000)
{
    std::string old;
    for (int i = 1; i <= 3999; i++) old += "old line " + std::to_string(i) + "\n";
    root.WriteFile(kLog, old);
    Start();
    EXPECT_EQ(DebugSbu_GetStats().lines, 3999);
    API_add_log_item(200, "S_X", "line four thousand", nullptr);
    Filed(1);
    SyncByTimer();
    EXPECT_EQ(DebugSbu_GetStats().trims, 1u);
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front(), "old line 2001");
    EXPECT_TRUE(lines.back().find("4000 ") == 0 && lines.back().find("line four thousand") != std::string::npos);
    EXPECT_FALSE(root.Exists(std::string(kLog) + ".tmp"));

    API_add_log_item(200, "S_X", "after the trim", nullptr);
    Filed(2);
    SyncByTimer();
    lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2001u);
    // A line's number is the line count at the time it is filed, and a trim does not renumber what
    // it keeps. The line before this one still says 4000, and this one says 2001.
    EXPECT_EQ(lines.back().substr(0, 5), "2001 ");
}

TEST_F(BusinessLog, AFileFarOverItsBudgetIsCutBackToTheNewest2000AtTheStart)
{
    // as an earlier unit left it after a flood: far over the budget, the last line unterminated
    std::string old;
    for (int i = 1; i <= 60000; i++) old += "old line " + std::to_string(i) + "\n";
    old += "old line 60001";
    root.WriteFile(kLog, old);
    Start();
    // Checked without waiting: counting and trimming the old log are done before the task's init
    // returns.
    EXPECT_EQ(DebugSbu_GetStats().trims, 1u);
    EXPECT_EQ(DebugSbu_GetStats().lines, LOG_TRIM_KEEP_LINES);
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2000u);
    // The unterminated line counts as the 60001st, so the 2000 lines kept are 58002 to 60001.
    EXPECT_EQ(lines.front(), "old line 58002");
    EXPECT_EQ(lines.back(), "old line 60001");
    EXPECT_FALSE(root.Exists(std::string(kLog) + ".tmp"));

    API_add_log_item(200, "S_X", "after the start", nullptr);
    Filed(1);
    SyncByTimer();
    lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2001u);
    // The trim must also close the last line, or the new item would be appended to it.
    EXPECT_EQ(lines[1999], "old line 60001");
    EXPECT_EQ(lines.back().substr(0, 5), "2001 ");
}

TEST_F(BusinessLog, ItemsBetweenTwoSyncsNeverTakeTheFilePastItsBudget)
{
    std::string old;
    for (int i = 1; i <= 3995; i++) old += "old line " + std::to_string(i) + "\n";
    root.WriteFile(kLog, old);
    Start();
    EXPECT_EQ(DebugSbu_GetStats().trims, 0u);
    // no timer tick: the line that reaches 4000 trims at once
    for (int i = 1; i <= 10; i++) {
        API_add_log_item(200, "S_X", ("flood " + std::to_string(i)).c_str(), nullptr);
        Filed(uint64_t(i));
        EXPECT_LE(DebugSbu_GetStats().lines, LOG_TRIM_AT_LINES) << i;
        // 3995 old lines and four items make 3999; the fifth makes 4000 and trims to 2000, and the
        // last five bring it to 2005. Waiting for each item keeps the counters in step with i.
        EXPECT_EQ(DebugSbu_GetStats().trims, i < 5 ? 0u : 1u) << i;
    }
    EXPECT_EQ(DebugSbu_GetStats().lines, 2005);
    SyncByTimer();
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 2005u);
    EXPECT_EQ(lines.front(), "old line 2001");
    EXPECT_NE(lines[1999].find("flood 5"), std::string::npos);
    EXPECT_EQ(lines.back().substr(0, 5), "2005 ");
    EXPECT_NE(lines.back().find("flood 10"), std::string::npos);
}

TEST_F(BusinessLog, SteadyItemsDoNotPostponeTheSync)
{
    Start();
    API_add_log_item(200, "S_X", "first", nullptr);
    Filed(1);
    // an item just before the timer is due leaves it due
    OS_TimerManualTick(LOG_SYNC_TICKS - 10);
    API_add_log_item(200, "S_X", "second", nullptr);
    Filed(2);
    // The first item started the timer, and these ticks complete its period. If the second item
    // had restarted it, only 10 ticks would have passed and no sync would come.
    OS_TimerManualTick(10);
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().syncs == 1; }));
    EXPECT_EQ(Lines(Log()).size(), 2u);
    // nothing filed since: the next sync leaves the file alone
    SyncByTimer();
    EXPECT_EQ(DebugSbu_GetStats().syncs, 1u);
}

TEST_F(BusinessLog, CountsAnUnterminatedLastLineAndClosesIt)
{
    // There is one newline but there are two lines. Counting newlines alone would give the next
    // item the number 0002 a second time.
    root.WriteFile(kLog, "0001 a\n0002 b");
    Start();
    EXPECT_EQ(DebugSbu_GetStats().lines, 2);
    API_add_log_item(200, "S_X", "c", nullptr);
    Filed(1);
    SyncByTimer();
    auto lines = Lines(Log());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "0002 b");
    EXPECT_EQ(lines[2].substr(0, 5), "0003 ");
}

TEST_F(BusinessLog, CopiesToTheSdCardOnlyWhenOneIsMounted)
{
    Start();
    API_add_log_item(200, "S_X", "to the card", nullptr);
    Filed(1);
    const Bytes copy = {MSG_ID_DEBUG_SBU, MSG_ID_SURVEY, DEBUG_MSG_SD_COPY, 0};
    Post(copy);
    EXPECT_EQ(DebugSbu_GetStats().sd_copies, 0u);
    // The folder's existence is what counts as a mounted card here, so a refused copy must not
    // create it.
    EXPECT_FALSE(root.Exists("/mnt/sdcard"));

    ASSERT_EQ(mkdir(root.Path("/mnt/sdcard").c_str(), 0755), 0);
    Post(copy);
    ASSERT_EQ(DebugSbu_GetStats().sd_copies, 1u);
    // the copy is made after a sync: the whole log, under its time-stamped name
    std::vector<std::string> names;
    DIR* d = opendir(root.Path("/mnt/sdcard").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(SIPBusiness_\d{12}\.log)"))) << names[0];
    // No timer was ticked, so the item can only be in the copy because the copy makes its own sync
    // first.
    EXPECT_EQ(root.ReadFile("/mnt/sdcard/" + names[0]), Log());
    EXPECT_NE(Log().find("to the card"), std::string::npos);

    // key control calls it directly, on another thread
    SipLogSaveToSd_Process();
    // No wait is needed, since the direct call does the copy before it returns.
    EXPECT_EQ(DebugSbu_GetStats().sd_copies, 2u);
}

TEST_F(BusinessLog, RemovedLogTakesNoItemsUntilTheNextStart)
{
    Start();
    API_add_log_item(200, "S_X", "before", nullptr);
    Filed(1);
    RemoveLogFile();
    EXPECT_FALSE(root.Exists(kLog));
    API_add_log_item(200, "S_X", "after", nullptr);
    // The second item still reaches the task but is not filed, so only the message counter can
    // show that it was handled.
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().messages >= 2; }));
    // The sync must not bring the removed file back either.
    SyncByTimer();
    EXPECT_FALSE(root.Exists(kLog));
    EXPECT_EQ(DebugSbu_GetStats().filed, 1u);
}

TEST_F(BusinessLog, ShortOrUnknownMessagesAreDropped)
{
    TraceCapture tc;
    Start();
    Post({MSG_ID_DEBUG_SBU, 10, DEBUG_MSG_LOG, 8});     // no marker byte
    Post({MSG_ID_DEBUG_SBU, 10, DEBUG_MSG_CMD, 0, 4});  // no state (and no sum byte)
    // A type the task does not know; only the unchanged counters are checked for it.
    Post({MSG_ID_DEBUG_SBU, 10, 42, 0, 1, 2, 3});
    EXPECT_TRUE(tc.Contains("log message of 4 bytes too short"));
    EXPECT_TRUE(tc.Contains("debug command of 5 bytes too short"));
    EXPECT_EQ(DebugSbu_GetStats().filed, 0u);
    EXPECT_EQ(DebugSbu_GetStats().debug_cmds, 0u);
}

TEST(BusinessLogPath, FollowsHomeWithOrWithoutItsSlash)
{
    UnitRoot_Fixture root;
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string saved = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/data/home/", 1);
    // Exactly one slash joins the two parts, whether or not HOME ends in one.
    EXPECT_EQ(DebugSbu_LogFilePath(), "/data/home/mnt/nand1-2/business.log");
    setenv("HOME", "/data/home", 1);
    EXPECT_EQ(DebugSbu_LogFilePath(), "/data/home/mnt/nand1-2/business.log");
    // unset or relative: the unit's own folder
    setenv("HOME", "home", 1);
    EXPECT_EQ(DebugSbu_LogFilePath(), UnitPath("/mnt/nand1-2/business.log"));
    unsetenv("HOME");
    EXPECT_EQ(DebugSbu_LogFilePath(), UnitPath("/mnt/nand1-2/business.log"));
    setenv("HOME", saved.c_str(), 1);
}

}  // namespace
