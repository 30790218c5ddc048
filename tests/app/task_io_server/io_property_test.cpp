// ctest: tsan
#include "app/task_io_server/io_property.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "app/task_table.h"
#include "app/variant.h"
#include "io_table_fixture.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using io_fixture::RowOf;
using io_fixture::TableText;

// Drives the property table directly through load, read, write, save and factory restore, with
// files under a test root and a timer ticked by hand. SetUp writes the factory file; a test then
// writes its working file and calls load_io_data_table, because reads and writes act on the table
// that the load builds in memory. A write marks a save as due and SaveIoDataTable brings it to
// disk, so tests compare ReadNumber or ReadText with Working() to tell the two states apart. The
// table outlives the fixture, so it is reset before and after a test.
class IoPropertyTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        IoProperty_ResetForTest();
        IoServerStateInit();
        root.WriteFile(IO_DATA_DEFAULT_TABLE, TableText());
    }
    void TearDown() override { IoProperty_ResetForTest(); }

    // Builds a request for this unit's own properties. len is what the message claims and value is
    // what it carries, so a test can make the two differ. The result starts at 1, so a 0 seen
    // later was put there by the code under test.
    static IoRemote_S Msg(int id, int len = 0, const std::string& value = "")
    {
        IoRemote_S m{};
        m.head = {101, 10, 1, 0};
        m.targetIp = IO_TARGET_SELF;
        m.addr = IO_ADDR_SELF;
        m.msg_dat.property_id = uint16_t(id);
        m.msg_dat.len = uint8_t(len);
        m.msg_dat.result = 1;
        memcpy(m.msg_dat.ptr_data, value.data(), std::min<size_t>(value.size(), IO_VALUE_MAX));
        return m;
    }
    // Passes the length both in the message and as the count of bytes that came. The result is 0
    // for a value taken, 2 when the table has no row for the id and 3 when the id or the value is
    // refused.
    static int Write(int id, const std::string& bytes)
    {
        IoRemote_S m = Msg(id, int(bytes.size()), bytes);
        return InnerWrite(&m, int(bytes.size()));
    }
    // Asks for 4 bytes and joins what came low byte first, so 34 12 gives 0x1234. It suits numbers
    // of at most 4 bytes, as the shift must stay below 32. In result, 1 means no row, 2 a stored
    // value out of range and 3 an unknown id.
    static uint32_t ReadNumber(int id, int* result = nullptr)
    {
        IoRemote_S m = Msg(id, 4);
        int r = InnerRead(&m);
        if (result) *result = r;
        uint32_t v = 0;
        for (int i = 0; i < m.msg_dat.len; i++) v |= uint32_t(m.msg_dat.ptr_data[i]) << (8 * i);
        return v;
    }
    // The length in the answer, not a NUL, ends the text. EXPECT is used because ASSERT cannot
    // return from a function that yields a string.
    static std::string ReadText(int id, int len = IO_VALUE_MAX)
    {
        IoRemote_S m = Msg(id, len);
        EXPECT_EQ(InnerRead(&m), 0);
        return std::string(reinterpret_cast<char*>(m.msg_dat.ptr_data), m.msg_dat.len);
    }
    std::string Working() const { return root.ReadFile(IO_DATA_TABLE); }

    UnitRoot_Fixture root;
};

TEST_F(IoPropertyTable, NumberWrittenIsStoredAsHexRowAndReadsBackLittleEndian)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    // The given file is set to 0644, so the 0600 found later on both files must come from the
    // unit.
    chmod(root.Path(IO_DATA_TABLE).c_str(), 0644);
    ASSERT_EQ(load_io_data_table(), 0);
    ASSERT_EQ(Write(0, std::string("\x34\x12", 2)), 0);
    EXPECT_EQ(IoProperty_MustSave(), 1);
    IoRemote_S m = Msg(0, 2);
    ASSERT_EQ(InnerRead(&m), 0);
    EXPECT_EQ(m.msg_dat.len, 2);
    EXPECT_EQ(m.msg_dat.ptr_data[0], 0x34);
    EXPECT_EQ(m.msg_dat.ptr_data[1], 0x12);

    ASSERT_EQ(SaveIoDataTable(), 0);
    EXPECT_EQ(IoProperty_MustSave(), 0);
    const std::string text = Working();
    EXPECT_NE(text.find("value=,0x00808001,0x1234\r\n"), std::string::npos) << text;
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_BAK_TABLE), 0), "0x0037");  // the file before the save
    struct stat st;
    ASSERT_EQ(stat(root.Path(IO_DATA_TABLE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(root.Path(IO_DATA_BAK_TABLE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file given was readable by all
    EXPECT_EQ(SaveIoDataTable(), 0);  // nothing to save: the backup stays
    // A second save that really ran would have put 0x1234 in the backup.
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_BAK_TABLE), 0), "0x0037");
}

TEST_F(IoPropertyTable, WritesAreCheckedAgainstTheRanges)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    struct Case {
        const char* what;
        int id;
        std::string bytes;
        int result;
    };
    const Case cases[] = {
        {"tune above 20", 24, std::string("\x15", 1), 3},
        {"tune 20", 24, std::string("\x14", 1), 0},
        {"tune 0 below 1", 24, std::string("\x00", 1), 3},
        {"day volume 12", 31, std::string("\x0c", 1), 3},
        {"time limit 601", 49, std::string("\x59\x02", 2), 3},
        {"time limit 600", 49, std::string("\x58\x02", 2), 0},
        {"image level 10", 54, std::string("\x0a", 1), 0},
        {"image level 11", 56, std::string("\x0b", 1), 3},
        {"a high byte beyond the size", 0, std::string("\x37\x00\x01", 3), 3},
        {"zero bytes beyond the size", 0, std::string("\x37\x00\x00\x00", 4), 0},
        {"shorter than the size zero-fills", 9, std::string("\x05", 1), 0},
        {"id 65", 65, std::string("\x01", 1), 3},
        {"text with a comma", 1, "a,b", 3},
        {"text with a line end", 1, "a\nb", 3},
        {"text with a NUL", 1, std::string("a\0b", 3), 3},
    };
    // The cases share one table and run in order, so an accepted value stands until the next
    // accepted write to the same id. Bytes are low first: 59 02 is 0x0259, or 601, and 58 02 is
    // 600.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Write(c.id, c.bytes), c.result);
    }
    EXPECT_EQ(ReadNumber(24), 20u);
    EXPECT_EQ(ReadNumber(31), 4u);  // refused writes changed nothing
    EXPECT_EQ(ReadNumber(49), 600u);
    EXPECT_EQ(ReadNumber(0), 0x37u);
    EXPECT_EQ(ReadNumber(9), 5u);
    EXPECT_EQ(ReadText(1), "YQ JOV");
    int r = 0;
    ReadNumber(65, &r);
    EXPECT_EQ(r, 3);
}

TEST_F(IoPropertyTable, TextsAreCutTo28AndToTheLengthAsked)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    const std::string thirty(30, 'x');
    IoRemote_S m = Msg(1, 30, thirty);
    m.msg_dat.len = 30;
    memcpy(m.msg_dat.ptr_data, thirty.data(), IO_VALUE_MAX);
    // The message claims 30 bytes; the write stores 28 and puts 28 back in the message, so the
    // caller learns how much was kept.
    ASSERT_EQ(InnerWrite(&m, IO_VALUE_MAX), 0);
    EXPECT_EQ(m.msg_dat.len, 28);
    EXPECT_EQ(ReadText(1), std::string(28, 'x'));
    EXPECT_EQ(ReadText(1, 15), std::string(15, 'x'));
    EXPECT_EQ(ReadText(2, 28), "YQ-JOV");
}

TEST_F(IoPropertyTable, StoredValuesOutsideTheirRangeAreNotReturned)
{
    // rows the unit never wrote: a decimal number, and a value the factory file has no row for
    std::string text = TableText({{31, "7"}, {32, "0x0c"}});
    root.WriteFile(IO_DATA_TABLE, text);
    // With no factory row for 32, the load has nothing to put in place of 0x0c, which is 12 and
    // out of range. The decimal 7 in 31 is valid and is read as it stands.
    root.WriteFile(IO_DATA_DEFAULT_TABLE, TableText({{32, "-drop-"}}));
    ASSERT_EQ(load_io_data_table(), 0);
    int r = -1;
    EXPECT_EQ(ReadNumber(31, &r), 7u);
    EXPECT_EQ(r, 0);
    ReadNumber(32, &r);
    EXPECT_EQ(r, 2);  // kept, since the factory file could not replace it, but not served
}

TEST_F(IoPropertyTable, LoadReplacesBadRowsFromTheFactoryFileAndKeepsTheOldFileAsBackup)
{
    // A number can be bad in three ways here: 0x0c is 12 where 31 allows 0 to 9, zz is no number,
    // and 35 is empty. The text in property 1 must survive beside them.
    const std::string old = TableText({{31, "0x0c"}, {24, "zz"}, {35, ""}, {1, "my unit"}});
    root.WriteFile(IO_DATA_TABLE, old);
    TraceCapture traces;
    ASSERT_EQ(load_io_data_table(), 0);
    EXPECT_EQ(ReadNumber(31), 4u);
    EXPECT_EQ(ReadNumber(24), 19u);
    EXPECT_EQ(ReadNumber(35), 10u);
    EXPECT_EQ(ReadText(1), "my unit");  // texts are not checked
    EXPECT_EQ(IoProperty_MustSave(), 0);  // written back at once
    EXPECT_EQ(RowOf(Working(), 31), "0x04");
    EXPECT_EQ(RowOf(Working(), 1), "my unit");
    // The backup is the damaged file byte for byte, so what the repair replaced can still be
    // found.
    EXPECT_EQ(root.ReadFile(IO_DATA_BAK_TABLE), old);
    EXPECT_TRUE(traces.Contains("property 31: bad row taken from the factory file"));
}

TEST_F(IoPropertyTable, MissingRowsAreFilledFromTheFactoryFile)
{
    // Property 0 holds 1 where the factory has 0x37, which shows that gaps are filled row by row
    // and the other rows are kept.
    root.WriteFile(IO_DATA_TABLE, TableText({{60, "-drop-"}, {61, "-drop-"}, {0, "0x0001"}}));
    ASSERT_EQ(load_io_data_table(), 0);
    EXPECT_EQ(ReadNumber(60), 1u);
    EXPECT_EQ(ReadText(61), "camuser");
    EXPECT_EQ(ReadNumber(0), 1u);
    EXPECT_EQ(RowOf(Working(), 61), "camuser");
}

TEST_F(IoPropertyTable, WorkingFileMissingOrDamagedFallsBackToBackupThenFactory)
{
    struct Case {
        const char* what;
        const char* working;  // nullptr: no file
        const char* backup;
        // Tells which source won: 2 is the backup and 0x37 the factory file. 0x99 would mean that
        // a working file with the wrong layout was used.
        uint32_t prop0;
        bool backup_after;  // the backup file is still the one given
    };
    const std::string good_backup = TableText({{0, "0x0002"}});
    const Case cases[] = {
        {"missing, backup good", nullptr, "good", 2, true},
        {"damaged, backup good", "[TABLE_KEY_NAME]\r\nkey=,addr", "good", 2, true},
        {"no such columns, backup good", "[TABLE_KEY_NAME]\r\nkey=,a,b\r\nmax=,1,1\r\n[TABLE_KEY_VALUE]\r\n", "good",
         2, true},
        {"columns in another order, backup good",
         "[TABLE_KEY_NAME]\r\nkey=,value,addr\r\nmax=,40,10\r\n[TABLE_KEY_VALUE]\r\nvalue=,0x0099,0x00808001\r\n",
         "good", 2, true},
        {"fields shorter than the factory's, backup good",
         "[TABLE_KEY_NAME]\r\nkey=,addr,value\r\nmax=,10,4\r\n[TABLE_KEY_VALUE]\r\nvalue=,0x00808001,0x0099\r\n",
         "good", 2, true},
        {"missing, backup damaged", nullptr, "bad", 0x37, false},
        {"missing, no backup", nullptr, nullptr, 0x37, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A load writes files too, so both are removed to keep one case from feeding the next.
        std::remove(root.Path(IO_DATA_TABLE).c_str());
        std::remove(root.Path(IO_DATA_BAK_TABLE).c_str());
        if (c.working) root.WriteFile(IO_DATA_TABLE, c.working);
        if (c.backup) root.WriteFile(IO_DATA_BAK_TABLE, std::string(c.backup) == "good" ? good_backup : "garbage");
        ASSERT_EQ(load_io_data_table(), 0);
        EXPECT_EQ(ReadNumber(0), c.prop0);
        EXPECT_EQ(RowOf(Working(), 0), c.prop0 == 2 ? "0x0002" : "0x0037");  // written back whole
        if (c.backup_after) {
            // A load that recovers from the backup must leave it alone; moving the rejected
            // working file over it would destroy the good copy.
            EXPECT_EQ(root.ReadFile(IO_DATA_BAK_TABLE), good_backup);
        }
        struct stat st;
        ASSERT_EQ(stat(root.Path(IO_DATA_TABLE).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(IoPropertyTable, LoadResultsWhenFilesAreMissing)
{
    // Without a factory file the load gives 1 when no table is left and 2 for a working table it
    // could not check. With no table a read gives 1 but a write gives 2, so the codes of the two
    // calls differ.
    std::remove(root.Path(IO_DATA_DEFAULT_TABLE).c_str());
    EXPECT_EQ(load_io_data_table(), 1);  // nothing at all
    int r = 0;
    ReadNumber(0, &r);
    EXPECT_EQ(r, 1);  // no row
    EXPECT_EQ(Write(0, std::string("\x01\x00", 2)), 2);

    root.WriteFile(IO_DATA_TABLE, TableText({{31, "0x0c"}}));
    EXPECT_EQ(load_io_data_table(), 2);  // working table, untested
    ReadNumber(31, &r);
    EXPECT_EQ(r, 2);
}

TEST_F(IoPropertyTable, FactoryRestoreReplacesValuesAndKeepsTheOldFile)
{
    root.WriteFile(IO_DATA_TABLE, TableText({{0, "0x0099"}}));
    ASSERT_EQ(load_io_data_table(), 0);
    ASSERT_EQ(Write(31, std::string("\x02", 1)), 0);  // a write not yet saved is dropped
    IoRemote_S m = Msg(0);
    ASSERT_EQ(FactoryDefaultProcess(&m), 0);
    EXPECT_EQ(m.msg_dat.result, 0);
    EXPECT_EQ(IoProperty_MustSave(), 0);
    EXPECT_EQ(ReadNumber(0), 0x37u);
    EXPECT_EQ(ReadNumber(31), 4u);
    EXPECT_EQ(RowOf(Working(), 0), "0x0037");
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_BAK_TABLE), 0), "0x0099");

    // without a factory file nothing changes and the answer is 1
    ASSERT_EQ(Write(0, std::string("\x05\x00", 2)), 0);
    std::remove(root.Path(IO_DATA_DEFAULT_TABLE).c_str());
    m = Msg(0);
    EXPECT_EQ(FactoryDefaultProcess(&m), 1);
    EXPECT_EQ(m.msg_dat.result, 1);
    EXPECT_EQ(ReadNumber(0), 5u);
    // A failed restore must keep both the written value and its pending save: memory has 5 while
    // the file still has 0x37.
    EXPECT_EQ(IoProperty_MustSave(), 1);
    EXPECT_EQ(RowOf(Working(), 0), "0x0037");
}

TEST_F(IoPropertyTable, VariableValueKeepsTypeLengthAndData)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    IoRemote_S m = Msg(53);
    EXPECT_EQ(InnerRead(&m), 0);
    EXPECT_EQ(m.msg_dat.len, 4);  // factory: type 0, no data

    // 30 data bytes claimed, 10 came: clamped to what came
    uint8_t v[KNX_VAR_LEN] = {0x02, 0x01, 30, 0};
    memcpy(v + 4, "abcdefghij", 10);
    // Type 0x0102 and length 30 are stored low byte first. Of the 14 bytes passed, 4 are the head,
    // so 14 - 4 = 10 data bytes remain and the stored length becomes 0x000a.
    m = Msg(53, 14);
    memcpy(m.msg_dat.ptr_data, v, sizeof v);
    ASSERT_EQ(InnerReadWriteVar(&m, 1, 14), 0);
    EXPECT_EQ(m.msg_dat.len, 14);
    ASSERT_EQ(SaveIoDataTable(), 0);
    EXPECT_EQ(RowOf(Working(), 53), "0x0102 0x000a abcdefghij");

    m = Msg(53);
    ASSERT_EQ(InnerRead(&m), 0);
    KnxVar_S back;
    KnxVar_Unpack(m.msg_dat.ptr_data, IO_VALUE_MAX, &back);
    EXPECT_EQ(back.type, 0x0102);
    EXPECT_EQ(back.len, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data), 10), "abcdefghij");
    EXPECT_EQ(m.msg_dat.len, 14);

    memcpy(v + 4, "a,b", 3);  // data a table file cannot hold
    // Three data bytes after the 4-byte head make the 7 passed below. The length is right, so the
    // comma is what gets refused.
    v[2] = 3;
    m = Msg(53, 7);
    memcpy(m.msg_dat.ptr_data, v, sizeof v);
    EXPECT_EQ(InnerWrite(&m, 7), 3);
}

TEST_F(IoPropertyTable, SaveTimerPostsTheSaveFiveSecondsAfterTheFirstWriteOfARun)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    p_Loop_vdp_common_buffer q = task_io_server.p_msg_buf;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Write(31, std::string(1, char(i + 1))), 0);
        OS_TimerManualTick(40);  // 1 s between writes
    }
    EXPECT_EQ(q->embosQ.MsgCnt, 0u);
    // 3 * 40 = 120 ticks have passed since the first write, and 79 more make 199, one short of the
    // 200 that are 5 s. The later writes must not restart the count.
    OS_TimerManualTick(200 - 3 * 40 - 1);
    EXPECT_EQ(q->embosQ.MsgCnt, 0u);
    OS_TimerManualTick(1);
    ASSERT_EQ(q->embosQ.MsgCnt, 1u);
    uint8_t* msg = nullptr;
    ASSERT_EQ(pop_vdp_common_queue(q, &msg, 10), 37);
    EXPECT_EQ(msg[0], 101);
    EXPECT_EQ(msg[2], 9);
    // The queue must be emptied before the next period, or the count of 1 below could be the old
    // request.
    purge_vdp_common_queue(q);
    // while the save is due the timer keeps asking, every 5 s
    OS_TimerManualTick(200);
    EXPECT_EQ(q->embosQ.MsgCnt, 1u);
    pop_vdp_common_queue(q, &msg, 10);
    purge_vdp_common_queue(q);
    ASSERT_EQ(SaveIoDataTable(), 0);
    OS_TimerManualTick(400);
    EXPECT_EQ(q->embosQ.MsgCnt, 0u);
}

// writes that keep coming less than 5 s apart must not put the save off: each value reaches
// the file within 5 s of its write
TEST_F(IoPropertyTable, WritesEveryTwoSecondsAreSavedWithinFiveSecondsEach)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    p_Loop_vdp_common_buffer q = task_io_server.p_msg_buf;
    const std::string before = RowOf(Working(), 0);
    int saves = 0, unsaved_since = -1, longest = 0;
    // Ten writes fall on ticks 0 to 720, and the 200 ticks after the 20 s leave room for the last
    // save. With a save 200 ticks after the first unsaved write, runs start at ticks 0, 240, 480
    // and 720, which gives the four saves expected below.
    for (int tick = 0; tick < 20 * 40 + 200; tick++) {
        if (tick % 80 == 0 && tick < 20 * 40) {  // every 2 s for 20 s
            const int v = tick / 80 + 1;
            // Two bytes, low first. The value differs with each write, so a save must change the
            // row.
            ASSERT_EQ(Write(0, std::string{char(v), 0}), 0);
            if (unsaved_since < 0) unsaved_since = tick;
        }
        OS_TimerManualTick(1);
        uint8_t* msg = nullptr;
        while (q->embosQ.MsgCnt > 0) {  // what task 101 does with the request
            ASSERT_GT(pop_vdp_common_queue(q, &msg, 10), 0);
            purge_vdp_common_queue(q);
            const std::string old = RowOf(Working(), 0);
            ASSERT_EQ(SaveIoDataTable(), 0);
            // the file itself is the judge: it now holds the last value written
            const std::string row = RowOf(Working(), 0);
            EXPECT_NE(row, old) << "tick " << tick;
            char want[8];
            snprintf(want, sizeof want, "0x%04x", unsigned(ReadNumber(0)));
            EXPECT_EQ(row, want);
            saves++;
            // The tick just made has already passed, hence the + 1: a write at tick 0 that is
            // saved in round 199 waited 200 ticks.
            longest = std::max(longest, tick + 1 - unsaved_since);
            unsaved_since = -1;
        }
    }
    EXPECT_EQ(IoProperty_MustSave(), 0);
    EXPECT_EQ(unsaved_since, -1);
    EXPECT_NE(RowOf(Working(), 0), before);
    EXPECT_LE(longest, 200) << "a write waited longer than 5 s for its save";
    EXPECT_GE(saves, 4);
}

TEST_F(IoPropertyTable, DirectReadersNeverSeeATableBeingReplaced)
{
    root.WriteFile(IO_DATA_TABLE, TableText());
    ASSERT_EQ(load_io_data_table(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int r = 0;
            uint32_t v = ReadNumber(0, &r);
            if (r != 0 || v != 0x37) bad++;
        }
    });
    // Both files hold 0x37 for property 0, so another value or a failed read can come only from a
    // table caught halfway through a restore or a load.
    for (int i = 0; i < 20; i++) {
        IoRemote_S m = Msg(0);
        ASSERT_EQ(FactoryDefaultProcess(&m), 0);
        ASSERT_EQ(load_io_data_table(), 0);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// the factory file a unit root carries: every value valid, so a first start takes it whole
TEST(IoPropertyFactoryFile, UnitRootFactoryValuesAllPassTheLoadCheck)
{
    // Repeats the preparation of the fixture above, because that fixture writes its own factory
    // file over the one tested here.
    Variant_Select(ProgramKind::Station);
    TaskTable_ResetForTest();
    ASSERT_EQ(TaskTable_CreateQueues(), 0);
    OS_TimerSetManualMode(true);
    OS_TimerResetForTest();
    init_mul_timer();
    IoProperty_ResetForTest();
    IoServerStateInit();
    UnitRoot_Fixture root;
    // The working file is an exact copy, so a factory value that fails the check would be traced
    // as a replaced row.
    root.WriteFile(IO_DATA_TABLE, root.ReadFile(IO_DATA_DEFAULT_TABLE));
    TraceCapture traces;
    ASSERT_EQ(load_io_data_table(), 0);
    EXPECT_FALSE(traces.Contains("taken from the factory file"));
    EXPECT_EQ(IoProperty_MustSave(), 0);
    for (int id = 0; id < IO_PROPERTY_COUNT; id++) {
        IoRemote_S m{};
        m.msg_dat.property_id = uint16_t(id);
        m.msg_dat.len = IO_VALUE_MAX;
        EXPECT_EQ(InnerRead(&m), 0) << "property " << id;
    }
    IoRemote_S m{};
    m.msg_dat.property_id = 57;
    m.msg_dat.len = 1;
    ASSERT_EQ(InnerRead(&m), 0);
    EXPECT_EQ(m.msg_dat.ptr_data[0], 20);  // time zone: hour offset + 12
    // No fixture clears up here, so the shared table is reset by hand while root still exists.
    IoProperty_ResetForTest();
}

}  // namespace
