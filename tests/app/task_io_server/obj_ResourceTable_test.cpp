/*
 * Checks the registry that maps resource ids to file names, with the time of receipt and the
 * result of applying each file. Calls work on rows in memory, which exist only after a load; a
 * flush or the autosave timer later brings them to the file. Most tests write a registry file,
 * load it, change rows, flush, and compare the whole file text, because it matters whether rows
 * were appended or everything was rewritten. The clock is set by hand, so times in the expected
 * rows are exact.
 */
#include "app/task_io_server/obj_ResourceTable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// Byte for byte the head the registry writes for itself, including the column widths, so it serves
// both as input and as expected output.
const std::string kHead =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n";

std::string Line(const std::string& fields) { return "value=," + fields + "\r\n"; }

class ResourceTableTest : public ::testing::Test {
protected:
    // The queues must exist before a test ticks the timer, because the autosave posts a message to
    // a task's queue and doesn't write by itself. The clock starts at 1000, the receipt time in
    // most expected rows.
    void SetUp() override
    {
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        TaskTable_ResetForTest();
        TaskTable_CreateQueues();
        ResourceTb_ResetForTest();
        ResourceTb_SetTimeForTest(1000);
    }
    void TearDown() override
    {
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
    }
    // ticks the autosave timer, then serves what it posted to task 101 as the task would
    void AutosaveTicks(int n)
    {
        // Runs the timer by hand, so a test decides exactly when it fires.
        OS_TimerManualTick(n);
        uint8_t* msg = nullptr;
        // The loop ends when the queue gives length 0. The message is reached through a pointer,
        // so it is processed before it is purged.
        while (int len = pop_vdp_common_queue(task_io_server.p_msg_buf, &msg, 1)) {
            vdp_io_server_mesg_data_process(msg, len);
            purge_vdp_common_queue(task_io_server.p_msg_buf);
        }
    }
    // a registered file that exists
    void Resource(const std::string& unit_path) { root.WriteFile(unit_path, "x"); }
    std::string Registry() const { return root.ReadFile(RESOURCE_TABLE_FILE); }
    bool RegistryExists() const { return root.Exists(RESOURCE_TABLE_FILE); }

    UnitRoot_Fixture root;
    TraceCapture trace;
};

TEST_F(ResourceTableTest, NoFileStartsEmptyAndTheFirstAdditionCreatesIt)
{
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ResourceTb_OneRecord_Stru r{};
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1002, &r), -1);
    // The argument 1 asks for a write at once, but an unchanged registry has nothing to write and
    // still returns 0.
    EXPECT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_FALSE(RegistryExists()) << "nothing is written until something is added";

    // Filled with junk to show that the call clears it when the id had no earlier file. 81 bytes
    // hold the longest name of 80 characters and its terminator.
    char prev[81] = "junk";
    // The file isn't created in this test: its existence is checked when a registry is loaded, not
    // when a row is added.
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, "/mnt/nand1-2/ip_map_table.csv", prev), 0);
    EXPECT_STREQ(prev, "");
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), kHead + Line("1002,/mnt/nand1-2/ip_map_table.csv,1000,0,0,0"));

    ASSERT_EQ(API_ResourceTb_GetOneRecord(1002, &r), 0);
    EXPECT_EQ(r.rid, 1002);
    EXPECT_STREQ(r.filename, "/mnt/nand1-2/ip_map_table.csv");
    EXPECT_EQ(r.get_time, 1000);
    EXPECT_EQ(r.err_code, 0);
    EXPECT_EQ(r.last_update, 0);
    EXPECT_EQ(r.update_result, 0);
}

TEST_F(ResourceTableTest, AddingAnIdTwiceReplacesItsRowAndTheFlushRewritesTheWholeFile)
{
    Resource("/mnt/nand1-2/a.csv");
    // a line the engine never writes: it survives an append, not a rewrite
    root.WriteFile(RESOURCE_TABLE_FILE, kHead + "; by hand\r\n" + Line("1002,/mnt/nand1-2/a.csv,5,0,0,0"));
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    ResourceTb_SetTimeForTest(2000);
    char prev[81] = "";
    // The old name is handed back, so the caller learns which file the id no longer uses.
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 3, "/mnt/nand1-2/b.csv", prev), 0);
    EXPECT_STREQ(prev, "/mnt/nand1-2/a.csv");
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, "/mnt/nand1-2/c.csv", prev), 0);
    EXPECT_STREQ(prev, "/mnt/nand1-2/b.csv");

    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    // The hand-written line is gone, so the file was rewritten. The error code is 0 from the
    // second addition, not 3 from the first.
    EXPECT_EQ(Registry(), kHead + Line("1002,/mnt/nand1-2/c.csv,2000,0,0,0"));
}

TEST_F(ResourceTableTest, TwoNewIdsAreAppendedAsTwoLines)
{
    Resource("/mnt/nand1-2/a.csv");
    const std::string before = kHead + "; by hand\r\n" + Line("1001,/mnt/nand1-2/a.csv,5,0,0,0");
    root.WriteFile(RESOURCE_TABLE_FILE, before);
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    // A null pointer is accepted by callers that don't want the previous name.
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1014, 0, "/mnt/nand1-2/m.csv", nullptr), 0);
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1015, 2, "/mnt/nand1-2/i.csv", nullptr), 0);
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    // The hand-written line is still there, which shows that new ids were appended to the old
    // text.
    EXPECT_EQ(Registry(), before + Line("1014,/mnt/nand1-2/m.csv,1000,0,0,0") + Line("1015,/mnt/nand1-2/i.csv,1000,2,0,0"));

    // nothing left to write: a second flush leaves the file alone
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), before + Line("1014,/mnt/nand1-2/m.csv,1000,0,0,0") + Line("1015,/mnt/nand1-2/i.csv,1000,2,0,0"));
}

TEST_F(ResourceTableTest, RowsWhoseFileIsMissingAreDroppedAtLoadAndWrittenAtOnce)
{
    Resource("/mnt/nand1-2/gw.csv");
    std::filesystem::create_directories(root.Path("/mnt/nand1-2/adir"));
    // Row 1001 names a missing file and row 1003 has an empty name. Both are dropped, and only
    // 1002 stays.
    root.WriteFile(RESOURCE_TABLE_FILE, kHead + Line("1001,/mnt/nand1-2/gone.csv,5,0,0,0") +
                                            Line("1002,/mnt/nand1-2/gw.csv,6,0,0,0") + Line("1003,,7,0,0,0"));
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    ResourceTb_OneRecord_Stru r{};
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1001, &r), -1);
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1003, &r), -1);
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1002, &r), 0);
    EXPECT_EQ(r.get_time, 6);
    // No flush was called: the load itself wrote the shortened registry.
    EXPECT_EQ(Registry(), kHead + Line("1002,/mnt/nand1-2/gw.csv,6,0,0,0"));
    EXPECT_TRUE(trace.Contains("gone.csv"));

    // a later check finds the remaining file gone too
    std::filesystem::remove(root.Path("/mnt/nand1-2/gw.csv"));
    // Verify repeats the check on the rows in memory and writes the result too. With the last row
    // gone only the head remains.
    EXPECT_EQ(API_ResourceTb_Verify(), 0);
    EXPECT_EQ(Registry(), kHead);
}

TEST_F(ResourceTableTest, HaveUpdatedStampsTheApplicationAndKeepsTheReceipt)
{
    Resource("/mnt/nand1-2/im.csv");
    root.WriteFile(RESOURCE_TABLE_FILE, kHead + Line("1012,/mnt/nand1-2/im.csv,500,4,0,0"));
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    ResourceTb_SetTimeForTest(7777);
    ASSERT_EQ(API_Resource_HaveUpdated(1012, 0), 0);
    ResourceTb_OneRecord_Stru r{};
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1012, &r), 0);
    // Receipt time and receipt error keep the values from the file. Applying a resource touches
    // only the last two columns.
    EXPECT_EQ(r.get_time, 500);
    EXPECT_EQ(r.err_code, 4);
    EXPECT_EQ(r.last_update, 7777);
    EXPECT_EQ(r.update_result, 0);

    ASSERT_EQ(API_Resource_HaveUpdated(1012, -1), 0);
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), kHead + Line("1012,/mnt/nand1-2/im.csv,500,4,7777,-1"));

    // An unknown id gets no new row, unlike with an addition.
    EXPECT_EQ(API_Resource_HaveUpdated(1013, 0), -1) << "no row";
}

TEST_F(ResourceTableTest, DeleteGivesTheNameAndAnUnknownIdGivesAnEmptyOne)
{
    Resource("/mnt/nand1-2/a.csv");
    Resource("/mnt/nand1-2/b.csv");
    root.WriteFile(RESOURCE_TABLE_FILE,
                   kHead + Line("1011,/mnt/nand1-2/a.csv,5,0,0,0") + Line("2011,/mnt/nand1-2/b.csv,6,0,0,0"));
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    char name[81] = "junk";
    // Deleting an unknown id is no error. The empty name tells the caller that there is no file to
    // remove.
    EXPECT_EQ(API_ResourceTb_DelOneRecord(1016, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(API_ResourceTb_DelOneRecord(1011, name), 0);
    EXPECT_STREQ(name, "/mnt/nand1-2/a.csv");
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), kHead + Line("2011,/mnt/nand1-2/b.csv,6,0,0,0"));
}

TEST_F(ResourceTableTest, AutosaveWritesOnlyChangesOlderThan600Seconds)
{
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/r.csv", nullptr), 0);  // at 1000

    // The argument 0 writes only changes that are old enough, and this one was made at the current
    // second.
    EXPECT_EQ(API_ResourceTb_Flush_Process(0), 0);
    EXPECT_FALSE(RegistryExists());

    // the timer fires every 75 s and re-arms itself
    ResourceTb_SetTimeForTest(1075);
    AutosaveTicks(RESOURCE_AUTOSAVE_TICKS);
    EXPECT_FALSE(RegistryExists());
    ResourceTb_SetTimeForTest(1600);  // exactly 600 s: not yet
    // The change was made at 1000, so its age is exactly 600 s, and it has to be more than that.
    AutosaveTicks(RESOURCE_AUTOSAVE_TICKS);
    EXPECT_FALSE(RegistryExists());
    ResourceTb_SetTimeForTest(1601);
    // The age is now 601 s, but the timer is one tick short of firing. The single tick below
    // completes the period.
    AutosaveTicks(RESOURCE_AUTOSAVE_TICKS - 1);
    EXPECT_FALSE(RegistryExists());
    AutosaveTicks(1);
    ASSERT_TRUE(RegistryExists());
    EXPECT_EQ(Registry(), kHead + Line("1001,/mnt/nand1-2/r.csv,1000,0,0,0"));

    // a newer change restarts the age
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, "/mnt/nand1-2/g.csv", nullptr), 0);  // at 1601
    // 2100 - 1601 = 499 s, too young for the write.
    ResourceTb_SetTimeForTest(2100);
    AutosaveTicks(RESOURCE_AUTOSAVE_TICKS);
    EXPECT_EQ(Registry(), kHead + Line("1001,/mnt/nand1-2/r.csv,1000,0,0,0"));
    // 2202 - 1601 = 601 s, just past the limit.
    ResourceTb_SetTimeForTest(2202);
    AutosaveTicks(RESOURCE_AUTOSAVE_TICKS);
    EXPECT_EQ(Registry(), kHead + Line("1001,/mnt/nand1-2/r.csv,1000,0,0,0") + Line("1002,/mnt/nand1-2/g.csv,1601,0,0,0"));
}

TEST_F(ResourceTableTest, AFailedWriteKeepsTheChangesForTheNextFlush)
{
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/r.csv", nullptr), 0);
    // a folder where the file should be: the rename over it fails
    std::filesystem::create_directories(root.Path(RESOURCE_TABLE_FILE));
    EXPECT_EQ(API_ResourceTb_Flush_Process(1), -1);
    std::filesystem::remove(root.Path(RESOURCE_TABLE_FILE));
    // Nothing is added again here: the row comes from the change that was kept when the first
    // flush failed.
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), kHead + Line("1001,/mnt/nand1-2/r.csv,1000,0,0,0"));
}

TEST_F(ResourceTableTest, ADamagedFileIsReplacedWholeByTheFirstWrite)
{
    // The head has two columns, no widths and no value section, so it can't be appended to. The
    // load still succeeds with an empty registry.
    root.WriteFile(RESOURCE_TABLE_FILE, "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\n");  // no complete head
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/r.csv", nullptr), 0);
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    EXPECT_EQ(Registry(), kHead + Line("1001,/mnt/nand1-2/r.csv,1000,0,0,0"));
}

TEST_F(ResourceTableTest, NarrowColumnsOfADamagedHeadAreWidenedSoNewRowsSurvive)
{
    // a "max=" line cut short: FILENAME would keep 10 characters and the last columns none
    root.WriteFile(RESOURCE_TABLE_FILE,
                   "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
                   "max=,40,10\r\n[TABLE_KEY_VALUE]\r\n");
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    EXPECT_TRUE(trace.Contains("column FILENAME keeps 10 characters, widened to 80"));
    // The name has 29 characters and would have been cut at 10. The error code 3 checks one of the
    // columns that had no width.
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 3, "/mnt/nand1-2/ip_map_table.csv", nullptr), 0);
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    // written whole with the registry's own widths
    EXPECT_EQ(Registry(), kHead + Line("1002,/mnt/nand1-2/ip_map_table.csv,1000,3,0,0"));
    Resource("/mnt/nand1-2/ip_map_table.csv");
    // Drops the rows in memory, so the next check can only be met by what was written to the file.
    // The resource file is created before, or its row would be dropped.
    ResourceTb_ResetForTest();
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ResourceTb_OneRecord_Stru r{};
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1002, &r), 0);
    EXPECT_STREQ(r.filename, "/mnt/nand1-2/ip_map_table.csv");
    EXPECT_EQ(r.err_code, 3);
}

TEST_F(ResourceTableTest, ColumnsAreFoundByNameAndRowsKeepTheFilesOrder)
{
    Resource("/mnt/nand1-2/a.csv");
    // Column names differ in case and the last two columns are swapped, so 1 is the update result
    // and 44 the time of the last update.
    root.WriteFile(RESOURCE_TABLE_FILE,
                   "[TABLE_KEY_NAME]\r\nkey=,filename,rid,Get_Time,ERR_CODE,UPDATE_RESULT,LAST_UPDATE\r\n"
                   "max=,80,40,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\nvalue=,/mnt/nand1-2/a.csv,1013,9,0,1,44\r\n");
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    ResourceTb_OneRecord_Stru r{};
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1013, &r), 0);
    EXPECT_STREQ(r.filename, "/mnt/nand1-2/a.csv");
    EXPECT_EQ(r.last_update, 44);
    EXPECT_EQ(r.update_result, 1);
    ASSERT_EQ(API_Resource_HaveUpdated(1013, 0), 0);
    ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
    // The row is written in the file's own column order: the result 0 comes before the time 1000.
    EXPECT_NE(Registry().find("value=,/mnt/nand1-2/a.csv,1013,9,0,0,1000\r\n"), std::string::npos) << Registry();
}

TEST_F(ResourceTableTest, NamesATableFileCannotHoldAreRefused)
{
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    char prev[81] = "junk";
    // A comma separates fields, so a name containing one would shift the columns after it.
    EXPECT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/a,b.csv", prev), -1);
    EXPECT_STREQ(prev, "");
    // A line break in a name would add a forged row for id 1002 on the next load.
    EXPECT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/a\r\nvalue=,1002,x", nullptr), -1);
    // The folder prefix has 13 characters, so 68 more make 81, one over the column's 80. The next
    // line, with 67, fits exactly.
    EXPECT_EQ(API_ResourceTb_AddOneRecord(1001, 0, ("/mnt/nand1-2/" + std::string(68, 'x')).c_str(), nullptr), -1);
    EXPECT_EQ(API_ResourceTb_AddOneRecord(1001, 0, ("/mnt/nand1-2/" + std::string(67, 'x')).c_str(), nullptr), 0);
    ResourceTb_OneRecord_Stru r{};
    ASSERT_EQ(API_ResourceTb_GetOneRecord(1001, &r), 0);
    EXPECT_EQ(std::string(r.filename).size(), 80u);
}

TEST_F(ResourceTableTest, ClearWithFailDeletesEveryFileAndTheRegistry)
{
    Resource("/mnt/nand1-2/a.csv");
    Resource("/mnt/nand1-2/b.csv");
    root.WriteFile(RESOURCE_TABLE_FILE,
                   kHead + Line("1001,/mnt/nand1-2/a.csv,5,0,0,0") + Line("1002,/mnt/nand1-2/b.csv,6,0,0,0"));
    ASSERT_EQ(API_Load_ResourceTable(), 0);
    std::filesystem::remove(root.Path("/mnt/nand1-2/b.csv"));  // already gone: no failure

    // A file that is already gone doesn't count as a failure, so the result is 0.
    EXPECT_EQ(API_ResourceTb_ClearWithFail(), 0);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/a.csv"));
    EXPECT_FALSE(RegistryExists());
    ResourceTb_OneRecord_Stru r{};
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1001, &r), 0) << "the rows in memory stay until the next start";
}

// a stored row that names a file elsewhere never steers a deletion there
TEST_F(ResourceTableTest, RowsNamingFilesOutsideTheFolderDeleteNothing)
{
    // An absolute path elsewhere, a relative one, one that climbs out through "..", and a
    // subfolder: only files directly in /mnt/nand1-2 count as inside.
    const char* kOutside[] = {"/mnt/nand1-1/route.sh", "../x", "/mnt/nand1-2/../x", "/mnt/nand1-2/tftp/y"};
    Resource("/mnt/nand1-2/a.csv");
    Resource("/mnt/nand1-1/route.sh");
    Resource("/mnt/x");
    Resource("/mnt/nand1-2/tftp/y");
    // "../x" read from the registry's folder is /mnt/x
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Makes "../x" point at a real file below the test root, so a wrong deletion would be seen.
    std::filesystem::current_path(root.Path("/mnt/nand1-2"));
    std::string rows = Line("1001,/mnt/nand1-2/a.csv,5,0,0,0");
    for (int i = 0; i < 4; i++) rows += Line(std::to_string(2001 + i) + "," + kOutside[i] + ",5,0,0,0");
    root.WriteFile(RESOURCE_TABLE_FILE, kHead + rows);
    ASSERT_EQ(API_Load_ResourceTable(), 0);

    char name[81] = "junk";
    EXPECT_EQ(API_ResourceTb_DelOneRecord(2001, name), 0);
    EXPECT_STREQ(name, "") << "a caller would delete what it is given";
    EXPECT_TRUE(trace.Contains("\"/mnt/nand1-1/route.sh\" lies outside /mnt/nand1-2"));
    // Filled again, because the replaced row also names an outside file and its name must be held
    // back as well.
    strcpy(name, "junk");
    EXPECT_EQ(API_ResourceTb_AddOneRecord(2002, 0, "/mnt/nand1-2/new.csv", name), 0);
    EXPECT_STREQ(name, "");

    EXPECT_EQ(API_ResourceTb_ClearWithFail(), 0);
    // The working directory belongs to the whole process, so it is set back for the tests that
    // follow.
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/a.csv"));
    // Files outside survive even though clearing deletes the registered a.csv.
    EXPECT_TRUE(root.Exists("/mnt/nand1-1/route.sh"));
    EXPECT_TRUE(root.Exists("/mnt/x"));
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/tftp/y"));
    EXPECT_TRUE(trace.Contains("resource 2003: file \"/mnt/nand1-2/../x\" lies outside /mnt/nand1-2, its row is dropped"));
    ResourceTb_OneRecord_Stru r{};
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1001, &r), 0);
    for (int id : {2003, 2004}) EXPECT_EQ(API_ResourceTb_GetOneRecord(id, &r), -1) << id;
}

TEST_F(ResourceTableTest, EveryOperationFailsWithoutARegistry)
{
    // SetUp leaves the registry reset, and nothing is loaded here, so each call returns -1 instead
    // of starting an empty registry.
    ResourceTb_OneRecord_Stru r{};
    EXPECT_EQ(API_ResourceTb_GetOneRecord(1001, &r), -1);
    EXPECT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/a.csv", nullptr), -1);
    EXPECT_EQ(API_ResourceTb_DelOneRecord(1001, nullptr), -1);
    EXPECT_EQ(API_Resource_HaveUpdated(1001, 0), -1);
    EXPECT_EQ(API_ResourceTb_Flush_Process(1), -1);
    EXPECT_EQ(API_ResourceTb_Verify(), -1);
    EXPECT_EQ(API_ResourceTb_ClearWithFail(), -1);
}

}  // namespace
