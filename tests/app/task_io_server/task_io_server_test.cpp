// ctest: tsan
#include "app/task_io_server/task_io_server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>

#include "app/fw_package/fw_package.h"
#include "app/fw_update/fw_update.h"
#include "app/task_io_server/io_para_sd_write.h"
#include "app/task_io_server/io_property.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "io_table_fixture.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/task_runner.h"

namespace {

using io_fixture::RowOf;
using io_fixture::TableText;

// runs fn on a thread that is task 10 and waits for it
void RunAsControlTask(const std::function<void()>& fn)
{
    // An ASSERT in here leaves this helper alone, not the test that called it; the test goes on
    // with its next statement.
    TaskRunner runner(&task_control);
    ASSERT_TRUE(runner.ok());
    runner.Run(fn);
}

// Gives each test fresh queues, a hand-driven timer and two equal table files, with the server not
// yet started. A test that needs other table contents rewrites the files before calling Start,
// because the server works from the table loaded at that point.
class IoServerTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        // Timer time now moves through OS_TimerManualTick, so the save delay can be checked to the
        // tick. Waits for the task itself still take real time.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        IoServer_ResetForTest();
        // Default and current table begin equal, so a differing row in a test comes from that
        // test.
        root.WriteFile(IO_DATA_DEFAULT_TABLE, TableText());
        root.WriteFile(IO_DATA_TABLE, TableText());
    }
    void TearDown() override
    {
        IoServer_ResetForTest();
        TaskTable_ResetForTest();
    }
    // Kept out of SetUp because some tests need the queues without a server, or a changed table
    // before it is read.
    void Start() { ASSERT_EQ(zaf_TaskInit_io_server(), 0); }

    UnitRoot_Fixture root;
};

TEST_F(IoServerTask, TasksReadAndWriteThroughTheServer)
{
    Start();
    // The reading and writing calls find their reply queue through the calling task, so they have
    // to run on a thread that is one.
    RunAsControlTask([] {
        uint16_t v = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 0, &v), 0);
        EXPECT_EQ(v, 55);
        const uint16_t w = 0x1234;
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 0, &w), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 0, &v), 0);
        EXPECT_EQ(v, 0x1234);

        const uint8_t twelve = 12;
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 31, &twelve), -2);  // range 0..9
        // Ids 65 and 70 are refused with the same -2 as a value out of range. The ids served in
        // these tests end at 64.
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 70, &twelve), -2);
        uint8_t b = 0xEE;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 65, &b), -2);

        char text[32];
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 61, "installer"), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 61, text), 0);
        EXPECT_STREQ(text, "installer");
        // A comma separates the fields of a row in the table file, so a text holding one could not
        // be read back as a single value.
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 61, "a,b"), -2);
        // a text is read with the property's size
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 1, "a name of 20 letters"), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 1, text), 0);
        // The write of 20 characters succeeds, yet 15 come back: a long text is shortened without
        // an error.
        EXPECT_STREQ(text, "a name of 20 le");

        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 53, "var-data"), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 53, text), 0);
        EXPECT_STREQ(text, "var-data");
    });
    // The writes so far have changed the values in memory; the flag says that the file is still
    // behind.
    EXPECT_EQ(IoProperty_MustSave(), 1);
    EXPECT_EQ(API_io_server_save_data_file(), 0);
    // the save runs on task 101; wait for the file to change
    for (int i = 0; i < 500 && RowOf(root.ReadFile(IO_DATA_TABLE), 0) != "0x1234"; i++) usleep(10000);
    // The loop above also ends after 500 rounds of 10 ms, so the value has to be checked once
    // more.
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_TABLE), 0), "0x1234");
    // This property is stored as two numbers and the text; the second number, 8, matches the
    // length of "var-data".
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_TABLE), 53), "0x0000 0x0008 var-data");
}

TEST_F(IoServerTask, AStaleReplyIsNotTakenForTheAnswer)
{
    Start();
    // a late answer for property 31 waits on task 10's reply queue
    IoRemote_S late{};
    late.head = {MSG_ID_SURVEY, MSG_ID_IO_SERVER, 0x81, 0};
    // The late answer looks usable, result 0 with one byte of data. Its property id, 31 where 0 is
    // asked for, is what tells it apart.
    late.msg_dat = {.property_id = 31, .len = 1, .startIndex = 0, .result = 0, .ptr_data = {7}};
    uint8_t b[IO_REMOTE_MAX_LEN];
    int n = IoRemote_Pack(late, b, sizeof b);
    // Two copies are queued, so a reader that drops a single stale reply and takes the next one
    // would still fail.
    ASSERT_EQ(push_vdp_common_queue(task_control.p_syc_buf, b, n), 0);
    ASSERT_EQ(push_vdp_common_queue(task_control.p_syc_buf, b, n), 0);
    RunAsControlTask([] {
        uint16_t v = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 0, &v), 0);
        EXPECT_EQ(v, 55);
        // The stale replies have to be taken off the queue, not put back, or the next request
        // would meet them again.
        EXPECT_EQ(task_control.p_syc_buf->embosQ.MsgCnt, 0u);
    });
}

TEST_F(IoServerTask, ThreadsThatAreNoTaskReadDirectlyAndCannotWrite)
{
    // task 101 does not even run: a direct read needs only the loaded table
    IoServerStateInit();
    ASSERT_EQ(load_io_data_table(), 0);
    uint16_t v = 0;
    // This runs on the test's own thread, which has no task and so no reply queue; the value comes
    // straight from the loaded table.
    EXPECT_EQ(API_io_server_read_local(0, 0, &v), 0);
    EXPECT_EQ(v, 55);
    const uint16_t w = 1;
    // A write has no direct way, so it is refused before anything is queued.
    EXPECT_EQ(API_io_server_write_local(0, 0, &w), -1);
    EXPECT_EQ(task_io_server.p_msg_buf->embosQ.MsgCnt, 0u);  // nothing posted
    EXPECT_EQ(API_io_server_UDP_to_invite_factoryDefault(0, -1, 0xFFFF), -1);
    // a number whose row is missing reads as zeros
    root.WriteFile(IO_DATA_TABLE, TableText({{9, "-drop-"}}));
    // With the default table gone as well, no file can supply row 9. The path is translated by
    // hand because std::remove knows nothing of the test root.
    std::remove(root.Path(IO_DATA_DEFAULT_TABLE).c_str());
    // The load reports 2 here where a complete table gave 0, and the table can still be read.
    ASSERT_EQ(load_io_data_table(), 2);
    // The preset value shows that a failing direct read clears the destination as well as
    // returning -2.
    v = 0xBEEF;
    EXPECT_EQ(API_io_server_read_local(0, 9, &v), -2);
    EXPECT_EQ(v, 0);
}

// tarvisk: ids 0-53 only, no direct read, and a refused read leaves the destination alone
TEST_F(IoServerTask, TarviskServesIdsToFiftyThreeWithoutADirectRead)
{
    // SetUp has chosen Station, so the switch has to come before Start for the server to come up
    // as the other variant.
    Variant_Select(ProgramKind::Tarvisk);
    root.WriteFile(IO_DATA_TABLE, TableText({{9, "-drop-"}}));
    std::remove(root.Path(IO_DATA_DEFAULT_TABLE).c_str());
    Start();
    RunAsControlTask([] {
        char text[32];
        EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 53, "var-data"), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 53, text), 0);
        EXPECT_STREQ(text, "var-data");
        // 54 to 64 exist in station only
        for (int id : {54, 58, 61, 64}) {
            uint8_t b[32];
            // The pattern would show a destination that was cleared or partly filled by a refused
            // read.
            memset(b, 0xEE, sizeof b);
            EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, id, b), -2) << id;
            EXPECT_EQ(b[0], 0xEE) << id;
            EXPECT_EQ(API_io_server_write_local(MSG_ID_SURVEY, id, "1"), -2) << id;
        }
        uint16_t v = 0xBEEF;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 9, &v), -2);  // no row for it
        // Through the server the refused read leaves the old value, unlike the direct read in
        // station, which sets it to zero.
        EXPECT_EQ(v, 0xBEEF);
    });
    uint16_t v = 0;
    // The same call succeeds in station. Here a thread without a task gets -1 and its variable is
    // left alone.
    EXPECT_EQ(API_io_server_read_local(0, 0, &v), -1);  // a thread that is no task
    EXPECT_EQ(v, 0);
    // Ids 0 to 53 make 54. The count follows the variant selected at the time of the call, as the
    // check after the switch back shows.
    EXPECT_EQ(IoProperty_Count(), 54);
    Variant_Select(ProgramKind::Station);
    EXPECT_EQ(IoProperty_Count(), IO_PROPERTY_COUNT);
}

TEST_F(IoServerTask, NoAnswerInTimeGivesMinusThree)
{
    // the queues exist but task 101 does not serve them
    RunAsControlTask([] {
        // Start is not called, so the request stays in the queue and the wait runs out. -3 keeps
        // this apart from -2, a refusal, and from -1, a caller that is no task.
        uint16_t v = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 0, &v), -3);
    });
}

TEST_F(IoServerTask, FactoryValuesOnRequestOfATask)
{
    // Current and default table now differ in row 31, 2 against 4, so the value read tells which
    // of them is in force.
    root.WriteFile(IO_DATA_TABLE, TableText({{31, "0x02"}}));
    Start();
    RunAsControlTask([] {
        // This request is refused and must change nothing: the read after it still gives 2. The
        // second request, with 0xFFFF, is the one that brings the default 4.
        EXPECT_EQ(API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, -1, 0x0102), -2);
        uint8_t v = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 31, &v), 0);
        EXPECT_EQ(v, 2);
        EXPECT_EQ(API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, -1, 0xFFFF), 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 31, &v), 0);
        EXPECT_EQ(v, 4);
    });
    // The backup holds the row from before the reset. It is read without polling, so it has to be
    // written by the time the calls above have returned.
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_BAK_TABLE), 31), "0x02");
}

TEST_F(IoServerTask, SaveTimerWritesTheFileOnTheTask)
{
    Start();
    const std::string before = root.ReadFile(IO_DATA_TABLE);
    RunAsControlTask([] {
        // The writes fall on ticks 0, 40 and 80, and the clock stands at 120 after the loop.
        for (uint8_t v = 1; v <= 3; v++) {
            ASSERT_EQ(API_io_server_write_local(MSG_ID_SURVEY, 34, &v), 0);
            OS_TimerManualTick(40);  // one second between writes
        }
    });
    // Adds 79 ticks to the 120 and so stops at 199 of 200. The delay counts from the first write;
    // if each write restarted it, the save would not be due at 200.
    OS_TimerManualTick(200 - 3 * 40 - 1);
    // Gives the task real time to make a save that came too early; without the pause the
    // comparison could pass before the file changed.
    usleep(100000);
    EXPECT_EQ(root.ReadFile(IO_DATA_TABLE), before);  // 4.975 s after the first write: not yet
    OS_TimerManualTick(1);
    // Waits for both the row and the flag, since the file can show the new value before the task
    // has cleared the flag.
    for (int i = 0; i < 500 && (RowOf(root.ReadFile(IO_DATA_TABLE), 34) != "0x03" || IoProperty_MustSave()); i++)
        usleep(10000);
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_TABLE), 34), "0x03");
    EXPECT_EQ(root.ReadFile(IO_DATA_BAK_TABLE), before);  // one save, from the file before the writes
    EXPECT_EQ(IoProperty_MustSave(), 0);
}

TEST_F(IoServerTask, ParameterFileOnTheSdCardSetsNamedProperties)
{
    Start();
    // No parameter file exists yet: the check answers 0 and the write that follows answers -1.
    EXPECT_EQ(CheckParaSdWriteTable(), 0);
    RunAsControlTask([] { EXPECT_EQ(IoParaWriteBySd(), -1); });
    // The lower-case name must not override the first line, so property 57 ends at 8 and not at 3.
    // The lines with a bad value or an unknown name are passed over, and the lines after them
    // still take effect.
    root.WriteFile(PARA_SD_WRITE_TABLE,
                   "[TABLE_KEY_NAME]\r\nkey=,NAME,VALUE\r\nmax=,40,40\r\n[TABLE_KEY_VALUE]\r\n"
                   "value=,TIME_ZONE,8\r\n"
                   "value=,time_zone,3\r\n"
                   "value=,NTP_ENABLE,0\r\n"
                   "value=,IPC_MONITOR_CHANNEL,30\r\n"
                   "value=,DATE_FORMAT,2x\r\n"
                   "value=,IPC_LOGIN_NAME,installer\r\n"
                   "value=,IPC_LOGIN_PWD,sd-secret-xyz\r\n"
                   "value=,UNKNOWN,1\r\n");
    EXPECT_EQ(CheckParaSdWriteTable(), 1);
    // Has to exist before the parameters are written, or the traces of that step would be missed.
    TraceCapture traces;
    RunAsControlTask([] {
        EXPECT_EQ(IoParaWriteBySd(), 0);
        uint8_t b = 0;
        char text[32];
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 57, &b), 0);
        EXPECT_EQ(b, 8);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 60, &b), 0);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 63, &b), 0);
        EXPECT_EQ(b, 1);  // 30 is outside 0..10
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 64, &b), 0);
        EXPECT_EQ(b, 0);  // "2x" is no number
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 61, text), 0);
        EXPECT_STREQ(text, "installer");
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 62, text), 0);
        EXPECT_STREQ(text, "sd-secret-xyz");
    });
    // The password has to reach its property but must not show up in any trace line.
    for (const std::string& line : traces.Lines()) EXPECT_EQ(line.find("sd-secret-xyz"), std::string::npos) << line;
}

// the SD-card update looks at the parameter file before anything else on the card: the
// named properties are written and the card's package is left for another time
TEST_F(IoServerTask, SdCardUpdateAppliesTheParameterFileFirstAndStopsThere)
{
    Start();
    FwPackage_SetPauseScaleForTest(1000);
    root.WriteFile(PARA_SD_WRITE_TABLE,
                   "[TABLE_KEY_NAME]\r\nkey=,NAME,VALUE\r\nmax=,40,40\r\n[TABLE_KEY_VALUE]\r\nvalue=,TIME_ZONE,5\r\n");
    // The card carries a package that would put t.bin into /mnt/nand1-2, so the missing file at
    // the end proves that the package was left alone.
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/upgrade.ini", "[FIRMWARE PARSER]\nt.bin = /mnt/nand1-2/t.bin\n");
    root.WriteFile("/mnt/sdcard/YQJOV_ProductionTest/firmware/t.bin", "test program");
    RunAsControlTask([] {
        EXPECT_EQ(Api_FwUpdate_UseSdCard(), 0);
        uint8_t b = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_SURVEY, 57, &b), 0);
        EXPECT_EQ(b, 5);
    });
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/t.bin"));
    // rfind with position 0 gives 0 just when the call begins with "reboot", so no recorded tool
    // call may start that way.
    for (const std::string& call : root.ToolCalls()) EXPECT_NE(call.rfind("reboot", 0), 0u) << call;
    FwPackage_SetPauseScaleForTest(-1);
}

TEST_F(IoServerTask, ShortMessagesAreDroppedWithATrace)
{
    Start();
    TraceCapture traces;
    // The bytes begin with receiver 101, sender 10 and the message type. They are pushed straight
    // into the queue because the API calls would build a complete message.
    const uint8_t short_read[10] = {101, 10, 1, 0};
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, short_read, sizeof short_read), 0);
    const uint8_t short_table[8] = {101, 10, 14, 0};
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, short_table, sizeof short_table), 0);
    // Waiting for the second trace is enough: the queue is served in order, so the first message
    // has been dealt with by then.
    for (int i = 0; i < 200 && !traces.Contains("table query of 8 bytes"); i++) usleep(10000);
    EXPECT_TRUE(traces.Contains("type 1 message of 10 bytes is too short"));
    EXPECT_TRUE(traces.Contains("table query of 8 bytes is too short"));
    EXPECT_EQ(task_control.p_syc_buf->embosQ.MsgCnt, 0u);  // nobody was answered
}

TEST_F(IoServerTask, TableQueriesWithoutTablesFindNothing)
{
    Start();
    // type 14 always searches by input
    uint8_t q[24] = {101, 10, 14, 0, 0, 3, 'A', 0};
    // The query names task 10 as sender, so the answer lands on that task's reply queue, and this
    // thread can take it from there without being task 10.
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, q, sizeof q), 0);
    uint8_t reply[128];
    int len = 0;
    ASSERT_EQ(WaitForBusinessACK(task_control.p_syc_buf, 14, reply, sizeof reply, &len, 2000), 1);
    ASSERT_EQ(len, 85);
    // The answer has the first two bytes of the query exchanged, so the sender becomes the
    // receiver.
    EXPECT_EQ(reply[0], 10);
    EXPECT_EQ(reply[1], 101);
    EXPECT_EQ(reply[4], 0);
    EXPECT_EQ(reply[5], 3);
    EXPECT_EQ(reply[6], 255);
    EXPECT_EQ(reply[7], 255);
}

}  // namespace
