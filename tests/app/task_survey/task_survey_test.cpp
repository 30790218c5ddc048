// ctest: tsan
// The control task's routing and dispatch, on its own thread over the unit's task queues.
#include "app/task_survey/task_survey.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// what the dispatch handed to the test's rows and analyzer
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> filtered;   // cmd
    std::vector<int> analyzed;   // cmd
    std::vector<int> analyzed_len;
    std::vector<Bytes> sundry;
    void Add(std::vector<int>& v, int x)
    {
        {
            std::lock_guard<std::mutex> g(m);
            v.push_back(x);
        }
        cv.notify_all();
    }
    template <class Pred>
    bool Wait(Pred pred, int ms = 5000)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
};
Seen seen;

void RecordFilter(const UDP_MSG_TYPE& msg) { seen.Add(seen.filtered, msg.cmd); }
void RecordAnalyzer(uint16_t, int32_t, int cmd, int, const uint8_t*, int len)
{
    {
        std::lock_guard<std::mutex> g(seen.m);
        seen.analyzed_len.push_back(len);
    }
    seen.Add(seen.analyzed, cmd);
}
void RecordSundry(const uint8_t* msg, int len)
{
    {
        std::lock_guard<std::mutex> g(seen.m);
        seen.sundry.emplace_back(msg, msg + len);
    }
    seen.cv.notify_all();
}

const UdpSurveyFilterRow kTestFilter[] = {
    {.cmd = 0x1004, .handler = RecordFilter},
    {.cmd = 0x1003, .handler = RecordFilter},
};
const SurveySundryRow kTestSundry[] = {
    {.msg_type = 121, .handler = RecordSundry},
};

Bytes Command(uint16_t cmd, const Bytes& payload_with_sum)
{
    UDP_MSG_TYPE m{};
    m.head = {MSG_ID_SURVEY, MSG_ID_UDP_STACK, 0, 0};
    m.target_ip = 0x0B6433C6;
    m.node_id = 11;
    m.cmd = cmd;
    m.id = 5;
    m.len = int32_t(payload_with_sum.size());
    memcpy(m.pbuf, payload_with_sum.data(), payload_with_sum.size());
    Bytes out(UDP_MSG_HEAD_BYTES + payload_with_sum.size());
    EXPECT_EQ(UdpMsg_Pack(m, out.data(), int(out.size())), int(out.size()));
    return out;
}

Bytes PopOne(p_Loop_vdp_common_buffer q, int ms)
{
    uint8_t* m = nullptr;
    int len = pop_vdp_common_queue(q, &m, ms);
    if (len <= 0) return {};
    Bytes b(m, m + len);
    purge_vdp_common_queue(q);
    return b;
}

class ControlTask : public testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        {
            std::lock_guard<std::mutex> g(seen.m);
            seen.filtered.clear();
            seen.analyzed.clear();
            seen.analyzed_len.clear();
            seen.sundry.clear();
        }
        Survey_UseRowsForTest(kTestFilter, 2, kTestSundry, 1);
        Survey_SetUnicastCmdAnalyzer(RecordAnalyzer);
        ASSERT_EQ(zaf_TaskInit_survey(), 0);
        // the start work (and its traces) is over once a first message went through
        const Bytes marker = {113, 10, 2, 0};
        Post(marker);
        ASSERT_EQ(PopOne(task_becalled.p_msg_buf, 5000), marker);
    }
    void TearDown() override
    {
        Survey_ResetForTest();
        TaskTable_ResetForTest();
    }
    void Post(const Bytes& m) { ASSERT_EQ(API_add_message_to_suvey_queue(m.data(), int(m.size())), 0); }

    UnitRoot_Fixture root;  // the start work writes the IP-camera table under it
};

TEST_F(ControlTask, ForwardsMessagesForOtherTasksUnchanged)
{
    // a reply bit changes nothing: requests and replies alike go to the request queue
    const Bytes for_113 = {113, 111, 0x81, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xC0};
    Post(for_113);
    EXPECT_EQ(PopOne(task_becalled.p_msg_buf, 5000), for_113);
    EXPECT_TRUE(PopOne(task_becalled.p_syc_buf, 1).empty());
}

TEST_F(ControlTask, DropsMessagesForIdsWithoutATask)
{
    TraceCapture tc;
    Post({123, 10, 1, 0, 9});  // media transfer: reached only through its own entry points
    Post({77, 10, 1, 0, 9});
    Post({1, 10, 1, 0});       // the serial acknowledgement's id is no task either
    const Bytes marker = {113, 10, 2, 0};
    Post(marker);
    // served in order: when the marker arrives, the others were dealt with
    EXPECT_EQ(PopOne(task_becalled.p_msg_buf, 5000), marker);
    EXPECT_TRUE(PopOne(task_becalled.p_msg_buf, 1).empty());
    EXPECT_TRUE(PopOne(task_ZafMediaTrans.p_msg_buf, 1).empty());
    EXPECT_TRUE(tc.Lines().empty());
}

TEST_F(ControlTask, NotAnalyzedCommandReachesOnlyTheFilter)
{
    Post(Command(0x1004, {'0', 0x55}));
    Post(Command(0x1003, {'0', 1, 2, 0, 3, 4, 7, 0, 9, 0, 0x30}));
    Post(Command(0x1005, {'0', 1, 0x31}));  // no row: the analyzer still sees it
    ASSERT_TRUE(seen.Wait([] { return seen.analyzed.size() >= 2; }));
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.filtered, (std::vector<int>{0x1004, 0x1003}));
    EXPECT_EQ(seen.analyzed, (std::vector<int>{0x1003, 0x1005}));
    // the analyzer gets len as the instance counted it: payload and its sum byte
    EXPECT_EQ(seen.analyzed_len, (std::vector<int>{11, 3}));
}

TEST_F(ControlTask, OtherSourcesGoToTheSundryRowsByType)
{
    Post({10, 2, 121, 7, 0x55});  // echo request from the co-processor, with its sum byte
    Post({10, 2, 99, 0});         // no row: ignored
    Post({10, 2, 121, 8});
    ASSERT_TRUE(seen.Wait([] { return seen.sundry.size() >= 2; }));
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.sundry[0], (Bytes{10, 2, 121, 7, 0x55}));
    EXPECT_EQ(seen.sundry[1], (Bytes{10, 2, 121, 8}));
}

TEST_F(ControlTask, MalformedCommandMessageIsDroppedWithATrace)
{
    TraceCapture tc;
    Post({10, 13, 0, 0, 1, 2, 3});          // no room for the command fields
    Bytes lying = Command(0x1003, {1, 2});
    lying[20] = 200;                        // announces more than it carries
    Post(lying);
    Post(Command(0x1005, {0x31}));
    ASSERT_TRUE(seen.Wait([] { return !seen.analyzed.empty(); }));
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.analyzed, (std::vector<int>{0x1005}));
    EXPECT_TRUE(seen.filtered.empty());
    EXPECT_TRUE(tc.Contains("command message of 7 bytes is malformed"));
    EXPECT_TRUE(tc.Contains("command message of 26 bytes is malformed"));
}

}  // namespace

namespace {

// The control task's own tables hold a row for every command and message type it acts on,
// except those whose owners are not built yet: they are listed here, and each owner takes its
// rows off the list when it comes (a row missing from both, or a listed row that appeared,
// fails).
TEST(ControlTaskTables, EveryCommandAndTypeHasItsRowOrIsListedAsStillMissing)
{
    const std::set<int> commands = {0x0010, 0x1001, 0x1002, 0x2001, 0x2002, 0x3001, 0x3002, 0x3003, 0x3004,
                                    0x3101, 0x3102, 0x3103, 0x3104, 0x8081, 0x9001, 0x9002, 0x9004, 0x9005,
                                    0xE001, 0xE002, 0xE003};
    const std::set<int> types = {60,  100, 101, 103, 104, 106, 107, 109, 110, 111, 112,
                                 114, 115, 116, 117, 118, 119, 120, 121, 123, 125};
    const std::set<int> commands_missing = {};
    const std::set<int> types_missing = {};

    Variant_Select(ProgramKind::Station);
    int n = 0;
    std::set<int> have_commands, have_types;
    const UdpSurveyFilterRow* f = Survey_FilterRows(&n);
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(have_commands.insert(f[i].cmd).second) << "two rows for " << std::hex << f[i].cmd;
        EXPECT_NE(f[i].handler, nullptr);
    }
    const SurveySundryRow* s = Survey_SundryRows(&n);
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(have_types.insert(s[i].msg_type).second) << "two rows for " << int(s[i].msg_type);
        EXPECT_NE(s[i].handler, nullptr);
    }
    for (int c : commands) EXPECT_NE(have_commands.count(c), commands_missing.count(c)) << std::hex << c;
    for (int c : have_commands) EXPECT_TRUE(commands.count(c)) << "a row for a command it does not serve: " << std::hex << c;
    for (int t : types) EXPECT_NE(have_types.count(t), types_missing.count(t)) << t;
    for (int t : have_types) EXPECT_TRUE(types.count(t)) << "a row for a type it does not serve: " << t;
}

}  // namespace
