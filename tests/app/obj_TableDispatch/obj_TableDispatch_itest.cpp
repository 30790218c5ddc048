// ctest: tsan
// Table pushes over the real serial link to the co-processor simulator's table object (117):
// the rows byte for byte, names cut to their fields, refusals and silence, and the table
// requests that push what the resource registry names.
#include "app/obj_TableDispatch/obj_TableDispatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess_utf8.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::TableRow;
using Clock = std::chrono::steady_clock;

// The UTF-8 loader needs these three bytes in front of the table text. One test strips them again
// to make a UTF-8 list fail to load.
const std::string kBom = "\xEF\xBB\xBF";

// Deleter that hands a loaded table back to the table module's own release function, so a Table
// frees its buffer when a test ends or leaves early on a failed ASSERT.
struct TableFree {
    void operator()(one_zaf_table* t) const { free_zaf_table_file_buffer(t); }
};
using Table = std::unique_ptr<one_zaf_table, TableFree>;

// Builds table file text with one line of column names, one of column limits and one line per row.
// Each row string already holds its cells joined by commas, in the order of keys, so a cell cannot
// itself contain a comma. TableText("NAME,ADDR", "60,8", {"Flat 1,1"}) ends with the line
// "value=,Flat 1,1".
std::string TableText(const std::string& keys, const std::string& maxes, const std::vector<std::string>& rows)
{
    std::string s = "[TABLE_KEY_NAME]\r\nkey=," + keys + "\r\nmax=," + maxes + "\r\n[TABLE_KEY_VALUE]\r\n";
    for (const auto& r : rows) s += "value=," + r + "\r\n";
    return s;
}
// A text that does not load gives an empty Table, which is why the tests assert on the result
// before they use it.
Table Load8(const std::string& text) { return Table(load_zaf_table_bytes(text.data(), text.size())); }
Table LoadUtf8(const std::string& text) { return Table(load_zaf_table_bytes_utf8(text.data(), text.size())); }

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// a row exactly as it must travel
Bytes Row(uint8_t option, uint16_t target, uint32_t ip, uint16_t addr, const std::string& input, const Bytes& name)
{
    // Starting from zeros matters: byte 3, the unused tail of the input field and whatever follows
    // a short name are compared too, so stray bytes in a push would fail the test.
    Bytes b(TABLE_DISPATCH_MSG_LEN, 0);
    b[0] = 117;
    // Byte 1 is the id of the sending task. The control task sends most pushes here; a test that
    // pushes from another task overwrites this byte in its expected row.
    b[1] = MSG_ID_SURVEY;
    b[2] = option;
    b[4] = uint8_t(target);
    b[5] = uint8_t(target >> 8);
    // Numbers travel low byte first, so 0x01020304 becomes 04 03 02 01 in bytes 6 to 9. Target and
    // address follow the same order.
    for (int i = 0; i < 4; i++) b[size_t(6 + i)] = uint8_t(ip >> (8 * i));
    b[10] = uint8_t(addr);
    b[11] = uint8_t(addr >> 8);
    // Input starts at byte 12 and name at byte 30, with no length check here. Callers pass text
    // already cut to what should arrive: an input over 18 bytes would be overwritten by the name,
    // and an overlong name would run past the end of the vector.
    std::copy(input.begin(), input.end(), b.begin() + 12);
    std::copy(name.begin(), name.end(), b.begin() + 30);
    return b;
}
// Short form for messages that carry no item, such as the clear, start and end messages.
Bytes Row(uint8_t option, uint16_t target = 0) { return Row(option, target, 0, 0, "", {}); }

// ASCII text in UCS-2, high byte first
Bytes Ucs2(const std::string& ascii)
{
    Bytes b;
    for (char c : ascii) {
        // A zero high byte is right for ASCII only. Names with other characters are therefore
        // spelled out as byte lists in the tests, for example 00 E9 for the accented letter in the
        // third row of the first test.
        b.push_back(0);
        b.push_back(uint8_t(c));
    }
    return b;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture that runs the pushes on a real control task, over the serial driver, against a simulator
// that records what arrives and answers it. Tests can script a refusal or silence, then compare
// the return value, the recorded messages and the simulator's resulting lists.
class TablePush : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module state is process-wide, so it is reset before the runtime starts as well as in
        // TearDown; a test then does not depend on which one ran before it.
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        MonRes_Table_Release();
        RsSync_Init();
        ASSERT_TRUE(UnitRuntime_Start());
        // The assignment inside the assertion is intended: it stores the simulator and stops the
        // setup if none was opened. The control task comes after it, so the link has its far end
        // before anything can be pushed.
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
    }
    void TearDown() override
    {
        // The sending task goes first, then the link, then the simulator at its other end.
        // TearDown also runs after a failed SetUp, and reset() on an empty pointer does nothing,
        // so a half-built fixture is handled as well.
        control.reset();
        VdpUart_ResetForTest();
        sim.reset();
        MonRes_Table_Release();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        RsSync_Init();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }

    // runs fn on the control task's thread; its result
    int OnTask(const std::function<int()>& fn)
    {
        // -9 is a value that no test expects, so a function that did not run shows up as a
        // mismatch. Returning rc relies on Run coming back only after fn has finished.
        int rc = -9;
        control->Run([&] { rc = fn(); });
        return rc;
    }
    // the pushes the table object took, once there are count of them; exactly count
    std::vector<TableRow> Pushes(size_t count)
    {
        // The wait lasts up to 5 seconds for count pushes; the size check after it catches extra
        // ones that have already arrived. These are EXPECTs because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(sim->WaitTablePushes(count, 5000));
        auto p = sim->Tables().pushes;
        EXPECT_EQ(count, p.size());
        return p;
    }
    std::vector<Bytes> PushBytes(size_t count)
    {
        // Whole messages, for tests that check the layout byte for byte.
        std::vector<Bytes> out;
        for (const auto& p : Pushes(count)) out.push_back(p.bytes);
        return out;
    }
    std::vector<uint8_t> Options(size_t count)
    {
        // Option numbers alone, for tests about which messages go and in what order rather than
        // their contents.
        std::vector<uint8_t> out;
        for (const auto& p : Pushes(count)) out.push_back(p.option);
        return out;
    }
    std::vector<uint16_t> Addrs(const std::string& list)
    {
        // Reads the list the simulator has built, not the recorded pushes, and does not wait. Call
        // it once the dispatch has returned or after one of the waiting helpers.
        std::vector<uint16_t> out;
        for (const auto& r : sim->TableListOf(list).rows) out.push_back(r.addr);
        return out;
    }

    // Members are destroyed in reverse order, so the file root outlives both the simulator and the
    // task that were set up on top of it.
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<TaskRunner> control;
};

// ---- door-station lists ----

TEST_F(TablePush, DoorStationListTravelsRowByRow)
{
    // INPUT and NAME at their field limits; a name whose 20th byte cuts a character
    Table t = Load8(TableText("INPUT,NAME,ADDR", "20,40,8",
                              {"0101,Front door,320",
                               "0123456789ABCDEFXY,ABCDEFGHIJKLMNOPQRSTUVWXYZ,321",
                               "7,Caf\xC3\xA9 Ost,65535",
                               "8,1234567890123456789\xC3\xA9,384"}));
    ASSERT_TRUE(t);
    // The station number passed here travels as the target of every message, the clear included.
    EXPECT_EQ(0, OnTask([&] { return DsTable_UnicastDispatch(2, t.get()); }));
    // The INPUT limit of 20 lets all 18 characters through the loader, so the cut to 16 is made by
    // the push. The 26 letters become 20 characters, or 40 bytes. In the last row, 19 digits plus
    // a two-byte character make 21 bytes; cutting at 20 leaves half a character, so 19 characters
    // go.
    const std::vector<Bytes> want = {
        Row(TableDispatch_ClearDsItemUnicast, 2),
        Row(TableDispatch_AddDsItemUnicast, 2, 0, 320, "0101", Ucs2("Front door")),
        Row(TableDispatch_AddDsItemUnicast, 2, 0, 321, "0123456789ABCDEF", Ucs2("ABCDEFGHIJKLMNOPQRST")),
        Row(TableDispatch_AddDsItemUnicast, 2, 0, 65535, "7", {0, 'C', 0, 'a', 0, 'f', 0x00, 0xE9, 0, ' ', 0, 'O', 0, 's', 0, 't'}),
        // the lone lead byte left by the cut is not sent
        Row(TableDispatch_AddDsItemUnicast, 2, 0, 384, "8", Ucs2("1234567890123456789")),
    };
    EXPECT_EQ(want, PushBytes(want.size()));

    // the co-processor's copy: door station 2's list, names decoded back
    const auto rows = sim->TableListOf("ds2").rows;
    // Asserted rather than expected because the next checks index into rows.
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ("Caf\xC3\xA9 Ost", rows[2].name_text);
    EXPECT_EQ("0123456789ABCDEF", rows[1].input);

    // the list of all door stations goes with options 17 and 3 to target 0
    sim->ClearTables();
    // The same loaded table is pushed a second time, which also shows that the first dispatch did
    // not use it up.
    EXPECT_EQ(0, OnTask([&] { return DsTable_Dispatch(t.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{17, 3, 3, 3, 3}), Options(5));
    for (const auto& p : sim->Tables().pushes) EXPECT_EQ(0, p.target);
    EXPECT_EQ((std::vector<uint16_t>{320, 321, 65535, 384}), Addrs("ds"));
}

TEST_F(TablePush, Utf8NamesGoAsTheirFirstTwentyCharacters)
{
    const std::string han = "\xE4\xB8\xAD";  // U+4E2D
    // 25 of these characters take 75 bytes. A cut at 20 bytes, as for the 8-bit list, would leave
    // 6 whole characters, and one at 40 bytes would leave 13. The expected 20 show that characters
    // are counted.
    Table t = LoadUtf8(kBom + TableText("INPUT,NAME,ADDR", "16,40,8",
                                        {"0001,A,320", "0002," + Repeat(han, 25) + ",321",
                                         "0003," + Repeat(han, 19) + "\xC3\xA9,322"}));
    ASSERT_TRUE(t);
    EXPECT_EQ(0, OnTask([&] { return DsTable_Dispatch_utf8(t.get()); }));
    Bytes twenty_han;
    for (int i = 0; i < 20; i++) twenty_han.insert(twenty_han.end(), {0x4E, 0x2D});
    // The accented letter is the 20th character and must survive whole, although 19 three-byte
    // characters already put it at byte 58 of the text.
    Bytes nineteen_and_e = Bytes(twenty_han.begin(), twenty_han.end() - 2);
    nineteen_and_e.insert(nineteen_and_e.end(), {0x00, 0xE9});
    const std::vector<Bytes> want = {
        Row(TableDispatch_ClearDsItemBoardcast),
        Row(TableDispatch_AddDsItemBoardcast, 0, 0, 320, "0001", {0x00, 0x41}),
        Row(TableDispatch_AddDsItemBoardcast, 0, 0, 321, "0002", twenty_han),  // then the two zero bytes
        Row(TableDispatch_AddDsItemBoardcast, 0, 0, 322, "0003", nineteen_and_e),
    };
    EXPECT_EQ(want, PushBytes(want.size()));
    EXPECT_EQ(Repeat(han, 20), sim->TableListOf("ds").rows[1].name_text);
}

TEST_F(TablePush, DoorStationListStopsAtTheFirstRefusal)
{
    Table t = Load8(TableText("INPUT,NAME,ADDR", "20,20,8", {"1,a,1", "2,b,2", "3,c,3"}));
    Table no_addr = Load8(TableText("INPUT,NAME", "20,20", {"1,a"}));
    Table empty = Load8(TableText("INPUT,NAME,ADDR", "20,20,8", {}));
    ASSERT_TRUE(t && no_addr && empty);
    // One row of the case table. The table pointer is borrowed from the Table objects above, which
    // must outlive the loop.
    struct Case {
        const char* name;
        one_zaf_table* table;
        // Index of the push to refuse, counted from the clear as 0. With 2, the clear and the
        // first row are accepted, the second row is refused and the third is not sent, which gives
        // options 16, 2, 2.
        int refuse_push;  // -1 none
        int want;
        std::vector<uint8_t> options;
    };
    const Case cases[] = {
        {"all_accepted", t.get(), -1, 0, {16, 2, 2, 2}},
        {"clear_refused_sends_no_row", t.get(), 0, -1, {16}},
        {"second_row_refused", t.get(), 2, -1, {16, 2, 2}},
        {"last_row_refused", t.get(), 3, -1, {16, 2, 2, 2}},
        {"no_rows_only_clears", empty.get(), -1, 0, {16}},
        // refused before the clear: the co-processor keeps the names it has
        {"column_missing", no_addr.get(), -1, -1, {}},
        {"no_table", nullptr, -1, -1, {}},
    };
    for (const Case& c : cases) {
        // Starts each case with no recorded pushes, so the index in refuse_push counts from this
        // case's own clear.
        sim->ClearTables();
        // An answer of 1 is a refusal; without a scripted answer the simulator accepts.
        if (c.refuse_push >= 0) sim->SetTablePushAnswer(c.refuse_push, 1);
        EXPECT_EQ(c.want, OnTask([&] { return DsTable_UnicastDispatch(0, c.table); })) << c.name;
        EXPECT_EQ(c.options, Options(c.options.size())) << c.name;
    }
    EXPECT_EQ(-1, OnTask([&] { return DsTable_UnicastDispatch(4, t.get()); })) << "no door station 4";
}

TEST_F(TablePush, RowsWithoutALogicAddressAreSkipped)
{
    // Three ways for an address to be unusable: trailing text, an empty cell, and a number above
    // 65535. Cut to 16 bits, 70000 would turn into 4464 and name some other device, so that row
    // must be dropped and not wrapped.
    Table t = Load8(TableText("INPUT,NAME,ADDR", "20,20,8", {"1,a,12x", "2,b,", "3,c,70000", "4,d,5"}));
    ASSERT_TRUE(t);
    // Skipped rows are not failures: the result stays 0 and the one usable row still goes.
    EXPECT_EQ(0, OnTask([&] { return DsTable_Dispatch(t.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{17, 3}), Options(2));
    EXPECT_EQ((std::vector<uint16_t>{5}), Addrs("ds"));
}

// ---- the exchange itself ----

TEST_F(TablePush, ASilentCoprocessorCountsAsARefusal)
{
    Table t = Load8(TableText("INPUT,NAME,ADDR", "20,20,8", {"1,a,1"}));
    ASSERT_TRUE(t);
    // -1 makes the simulator record the push but send no answer.
    sim->SetTableOptionAnswer(TableDispatch_ClearDsItemBoardcast, -1);
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, OnTask([&] { return DsTable_Dispatch(t.get()); }));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Proves that the dispatch really waited for an answer instead of failing at once. The 100 ms
    // allow for timer tolerance; there is no upper bound, so a slow machine does not fail the
    // test.
    EXPECT_GE(ms, TABLE_DISPATCH_WAIT_MS - 100);
    // One message in total: the unanswered clear is not sent again, and no row follows it.
    EXPECT_EQ((std::vector<uint8_t>{17}), Options(1));

    // a late "accepted" of the earlier push waiting in the reply queue is drained, not taken
    Table empty = Load8(TableText("INPUT,NAME,ADDR", "20,20,8", {}));
    ASSERT_TRUE(empty);
    // Shaped like the simulator's answer to a clear: sender and receiver swapped, and option 17
    // with the top bit set, 0x91. It answers the same option as the next push, so the option
    // cannot tell it from the real answer.
    const Bytes stale = {MSG_ID_SURVEY, 117, 17 | 0x80, 0, 0, 0};
    ASSERT_EQ(0, push_vdp_common_queue(task_control.p_syc_buf, stale.data(), int(stale.size())));
    sim->ClearTables();
    sim->SetTableOptionAnswer(TableDispatch_ClearDsItemBoardcast, 1);
    // With an empty table the result hangs on the clear alone. Taking the stale acceptance would
    // give 0; waiting for the real answer, now a refusal, gives -1.
    EXPECT_EQ(-1, OnTask([&] { return DsTable_Dispatch(empty.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{17}), Options(1));
}

TEST_F(TablePush, OnlyATaskCanPush)
{
    const uint64_t queued = VdpUart_GetStats().frames_queued;
    int rc = -9;
    // A plain thread is not registered as a task, so there is no task id to send from and no queue
    // for the answer to come back to.
    std::thread plain([&] { rc = API_TableDispatch_Common(TableDispatch_ClearImGlMapItem, 0, 0, 0, nullptr, nullptr, 0); });
    plain.join();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(queued, VdpUart_GetStats().frames_queued);  // nothing was sent

    // from a task, the row goes with that task's id and the answer comes back to it
    TaskRunner io(&task_io_server);
    ASSERT_TRUE(io.ok());
    // Target, ip and address have different values in each byte or field, so a swapped field or
    // byte order would show. The null name with length 0 must arrive as zeros.
    io.Run([&] { rc = API_TableDispatch_Common(TableDispatch_AddImGlMapItem, 3, 0x01020304, 0x0506, "12", nullptr, 0); });
    EXPECT_EQ(0, rc);
    Bytes want = Row(TableDispatch_AddImGlMapItem, 3, 0x01020304, 0x0506, "12", {});
    want[1] = MSG_ID_IO_SERVER;
    EXPECT_EQ(std::vector<Bytes>{want}, PushBytes(1));
}

// ---- indoor-monitor list and guard map ----

TEST_F(TablePush, IndoorMonitorListSkipsAddressesAbove32AndAlwaysEnds)
{
    // 45 letters fit the column limit of 60, so the cut to 40 is the work of the push and not of
    // the loader.
    const std::string long_name = Repeat("n", 45);
    Table t = Load8(TableText("NAME,ADDR", "60,8", {"Flat 1,1", "Flat 33,33", long_name + ",32", "Flat 2,2"}));
    ASSERT_TRUE(t);
    EXPECT_EQ(0, OnTask([&] { return ImTable_Dispatch(t.get()); }));
    const std::vector<Bytes> want = {
        Row(TableDispatch_StartImItemBoardcast),
        Row(TableDispatch_AddImItemBoardcast, 0, 0, 1, "", Text("Flat 1")),
        Row(TableDispatch_AddImItemBoardcast, 0, 0, 32, "", Text(Repeat("n", 40))),  // 8-bit text, 40 kept
        Row(TableDispatch_AddImItemBoardcast, 0, 0, 2, "", Text("Flat 2")),
        Row(TableDispatch_EndImItemBoardcast),
    };
    EXPECT_EQ(want, PushBytes(want.size()));
    const auto im = sim->TableListOf("im");
    EXPECT_FALSE(im.open);
    EXPECT_EQ(1, im.ends);
    EXPECT_EQ((std::vector<uint16_t>{1, 32, 2}), Addrs("im"));

    // a refused row stops the rows, the end still goes; the start's answer decides nothing
    sim->ClearTables();
    // Push 0 is the start message and push 2 the second row sent, the one with address 32, because
    // address 33 was skipped. "Flat 2" is therefore missing from the options below, while the end
    // message 24 is there.
    sim->SetTablePushAnswer(0, 1);
    sim->SetTablePushAnswer(2, 1);
    EXPECT_EQ(-1, OnTask([&] { return ImTable_Dispatch(t.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{22, 5, 5, 24}), Options(4));

    // an empty list sends nothing at all
    Table empty = Load8(TableText("NAME,ADDR", "60,8", {}));
    ASSERT_TRUE(empty);
    // The frame counter covers everything queued for the link, so an unwanted start or end message
    // would show here too.
    const uint64_t queued = VdpUart_GetStats().frames_queued;
    EXPECT_EQ(0, OnTask([&] { return ImTable_Dispatch(empty.get()); }));
    EXPECT_EQ(queued, VdpUart_GetStats().frames_queued);
}

// tarvisk: door-station names as 8-bit text, every indoor monitor, each push traced
TEST_F(TablePush, TarviskSendsTextNamesEveryMonitorAndTracesEachPush)
{
    const std::string long_name = Repeat("d", 45);
    Table ds = Load8(TableText("INPUT,NAME,ADDR", "20,60,8", {"0101,Front door,320", "0102," + long_name + ",321"}));
    Table im = Load8(TableText("NAME,ADDR", "60,8", {"Flat 1,1", "Flat 33,33", "Flat 2,2"}));
    ASSERT_TRUE(ds && im);
    // This switch is global and has to be put back at the end of the test. The checks in between
    // are EXPECTs, so a failing one does not skip that line.
    Variant_Select(ProgramKind::Tarvisk);
    // Must exist before the dispatch, since it is the pushes below whose trace lines are looked
    // for.
    TraceCapture trace;
    EXPECT_EQ(0, OnTask([&] { return DsTable_UnicastDispatch(1, ds.get()); }));
    // The same name field now holds one byte per character, so 40 letters fit where UCS-2 has room
    // for 20.
    const std::vector<Bytes> want_ds = {
        Row(TableDispatch_ClearDsItemUnicast, 1),
        Row(TableDispatch_AddDsItemUnicast, 1, 0, 320, "0101", Text("Front door")),
        Row(TableDispatch_AddDsItemUnicast, 1, 0, 321, "0102", Text(Repeat("d", 40))),
    };
    EXPECT_EQ(want_ds, PushBytes(want_ds.size()));
    EXPECT_TRUE(trace.Contains("table_dispatch ip=00000000,dev=320,input=0101,name=Front door"));
    EXPECT_TRUE(trace.Contains("table_dispatch ok"));

    sim->ClearTables();
    EXPECT_EQ(0, OnTask([&] { return ImTable_Dispatch(im.get()); }));
    EXPECT_EQ((std::vector<uint16_t>{1, 33, 2}), Addrs("im"));

    // a refused row: the end message 24 at once, -1
    sim->ClearTables();
    // Push 2 is the row with address 33, which this program sends. The row after it is held back.
    sim->SetTablePushAnswer(2, 1);
    EXPECT_EQ(-1, OnTask([&] { return ImTable_Dispatch(im.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{22, 5, 5, 24}), Options(4));
    Variant_Select(ProgramKind::Station);
}

TEST_F(TablePush, GuardMapCarriesGatewayIds)
{
    // 4000000000 does not fit a signed 32-bit number, so the gateway id must be read as unsigned.
    // "x" is no number, and that row is skipped without failing the push.
    Table t = Load8(TableText("GATEWAY_SN,ADDR", "20,8", {"7,33", "4000000000,1", "x,2"}));
    ASSERT_TRUE(t);
    sim->SetTablePushAnswer(0, 1);  // the clear's answer decides nothing
    EXPECT_EQ(0, OnTask([&] { return ImGlMapTable_Dispatch(t.get()); }));
    const std::vector<Bytes> want = {
        Row(TableDispatch_ClearImGlMapItem),
        Row(TableDispatch_AddImGlMapItem, 0, 7, 33, "", {}),
        Row(TableDispatch_AddImGlMapItem, 0, 4000000000u, 1, "", {}),
    };
    EXPECT_EQ(want, PushBytes(want.size()));

    sim->ClearTables();
    // Push 2 is the last usable row, so the options look the same as in a full push and only the
    // result tells of the refusal. Unlike the monitor list, no end message follows.
    sim->SetTablePushAnswer(2, 1);
    EXPECT_EQ(-1, OnTask([&] { return ImGlMapTable_Dispatch(t.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{20, 6, 6}), Options(3));

    // an empty map still clears the co-processor's
    Table empty = Load8(TableText("GATEWAY_SN,ADDR", "20,8", {}));
    ASSERT_TRUE(empty);
    sim->ClearTables();
    EXPECT_EQ(0, OnTask([&] { return ImGlMapTable_Dispatch(empty.get()); }));
    EXPECT_EQ((std::vector<uint8_t>{20}), Options(1));
}

// ---- the resource registry and the table requests ----

std::atomic<uint32_t> unit_ip{0};
const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return unit_ip.load(); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = []() -> uint8_t { return 0; },
    .ip_by_node_via_net = [](uint16_t) { return -1; },
};

// Adds a resource registry on disk, so the request functions can be run from the lookup of a
// resource through the push to the recorded outcome.
class TableRequest : public TablePush {
protected:
    // registers the given resources (id, unit path, file text) and loads the registry
    void Register(const std::vector<std::tuple<int, std::string, std::string>>& files)
    {
        // Starts with the header alone; the loop appends a line per resource. Last update begins
        // at 0, so a recorded time other than 0 means that the resource was pushed.
        std::string reg = TableText("RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT", "40,80,40,40,40,40", {});
        for (const auto& [rid, path, text] : files) {
            root.WriteFile(path, text);
            reg += "value=," + std::to_string(rid) + "," + path + ",100,0,0,0\r\n";
        }
        // The registry file is replaced as a whole, so a second Register in one test drops
        // resources that it does not list again.
        root.WriteFile(RESOURCE_TABLE_FILE, reg);
        // A fixed time lets the tests compare the recorded update time exactly.
        ResourceTb_SetTimeForTest(5000);
        // A failure here leaves this helper only; the calling test carries on.
        ASSERT_EQ(0, API_Load_ResourceTable());
    }
    // the recorded {last update, result} of a resource; {-1, -1} without a row
    std::pair<long long, int> Recorded(int rid)
    {
        ResourceTb_OneRecord_Stru r{};
        if (API_ResourceTb_GetOneRecord(rid, &r) != 0) return {-1, -1};
        return {static_cast<long long>(r.last_update), r.update_result};
    }
};

const std::string kDsAll = TableText("INPUT,NAME,ADDR", "16,20,8", {"0001,All 1,320", "0002,All 2,321"});
const std::string kDs2 = TableText("INPUT,NAME,ADDR", "16,20,8", {"0009,Second,385"});

TEST_F(TableRequest, DoorStationRequestFallsBackToTheListOfAll)
{
    Register({{1011, "/mnt/nand1-2/rid1011_all.csv", kDsAll}, {1008, "/mnt/nand1-2/rid1008_ds2.csv", kDs2}});
    // door station 2 has its own list; door station 3 takes the list of all
    EXPECT_EQ(0, OnTask(ReqDs2Tb_Process));
    EXPECT_EQ(0, OnTask(ReqDs3Tb_Process));
    // Station 2 gets a clear and its one row, station 3 a clear and the two rows of the common
    // list. Both use the single-station options 16 and 2, even when the rows come from the list of
    // all.
    EXPECT_EQ((std::vector<uint8_t>{16, 2, 16, 2, 2}), Options(5));
    // Targets count from 0 while the request names count from 1, so the request for door station 2
    // fills "ds1" and the one for 3 fills "ds2".
    EXPECT_EQ((std::vector<uint16_t>{385}), Addrs("ds1"));
    EXPECT_EQ((std::vector<uint16_t>{320, 321}), Addrs("ds2"));
    EXPECT_EQ((std::pair<long long, int>{5000, 0}), Recorded(1008));
    EXPECT_EQ((std::pair<long long, int>{5000, 0}), Recorded(1011));
    // recorded in the file at once
    EXPECT_NE(std::string::npos, root.ReadFile(RESOURCE_TABLE_FILE).find("1008,/mnt/nand1-2/rid1008_ds2.csv,100,0,5000,0"));

    // a refused push is recorded as -1; a list being received makes the request give up
    sim->ClearTables();
    // Push 1 is the first row. The request still returns 0: the refusal is found in the recorded
    // result, not in the return value.
    sim->SetTablePushAnswer(1, 1);
    EXPECT_EQ(0, OnTask(ReqDs2Tb_Process));
    EXPECT_EQ((std::vector<uint8_t>{16, 2}), Options(2));
    EXPECT_EQ(-1, Recorded(1008).second);
    // Takes the write lock as a receiver of the list would, so the request cannot read it.
    ASSERT_EQ(0, RsSync_Write(1008));
    sim->ClearTables();
    EXPECT_EQ(-1, OnTask(ReqDs2Tb_Process));
    EXPECT_EQ(0, RsSync_Write_Release(1008));
    // Checked after the test has released its own lock, so an entry left now would be one that the
    // request forgot.
    EXPECT_EQ(0, RsSync_EntryCount()) << "the other lock was released";
    EXPECT_TRUE(sim->Tables().pushes.empty());
}

TEST_F(TableRequest, AllDoorStationsPreferTheUtf8List)
{
    const std::string utf8 = kBom + TableText("INPUT,NAME,ADDR", "16,20,8", {"0005,T\xC3\xBCr,330"});
    Register({{1011, "/mnt/nand1-2/rid1011_all.csv", kDsAll}, {2011, "/mnt/nand1-2/rid2011_all.csv", utf8}});
    EXPECT_EQ(0, OnTask(ReqDsAllTb_Process));
    EXPECT_EQ((std::vector<uint8_t>{17, 3}), Options(2));
    ASSERT_EQ(1u, sim->TableListOf("ds").rows.size());
    EXPECT_EQ("T\xC3\xBCr", sim->TableListOf("ds").rows[0].name_text);
    EXPECT_EQ(0, Recorded(2011).second);
    EXPECT_EQ(0, Recorded(1011).first) << "the 8-bit list was not pushed";

    // a UTF-8 list that does not load (no byte-order mark) gives way to the 8-bit one
    root.WriteFile("/mnt/nand1-2/rid2011_all.csv", utf8.substr(3));
    sim->ClearTables();
    EXPECT_EQ(0, OnTask(ReqDsAllTb_Process));
    EXPECT_EQ((std::vector<uint8_t>{17, 3, 3}), Options(3));
    EXPECT_EQ((std::vector<uint16_t>{320, 321}), Addrs("ds"));
    EXPECT_EQ(5000, Recorded(1011).first);

    // either list being received: -1 at once, nothing sent, no lock left behind
    for (int busy : {1011, 2011}) {
        ASSERT_EQ(0, RsSync_Write(busy));
        sim->ClearTables();
        EXPECT_EQ(-1, OnTask(ReqDsAllTb_Process)) << busy;
        EXPECT_EQ(0, RsSync_Write_Release(busy));
        EXPECT_EQ(0, RsSync_EntryCount()) << busy;
        EXPECT_TRUE(sim->Tables().pushes.empty()) << busy;
    }
}

TEST_F(TableRequest, IndoorMonitorRequestRecordsItsOutcome)
{
    // nothing registered: nothing pushed, nothing recorded
    Register({});
    EXPECT_EQ(0, OnTask(ReqImTb_Process));
    // The request must not create a registry row for a resource that was not registered.
    EXPECT_EQ(-1, Recorded(1012).first);

    Register({{1012, "/mnt/nand1-2/rid1012_im.csv", TableText("NAME,ADDR", "40,8", {"Flat 1,1", "Flat 2,2"})}});
    // Push 2 is the second row; the end message still follows, and the refusal is stored as -1 at
    // time 5000.
    sim->SetTablePushAnswer(2, 1);
    EXPECT_EQ(0, OnTask(ReqImTb_Process));
    EXPECT_EQ((std::vector<uint8_t>{22, 5, 5, 24}), Options(4));
    EXPECT_EQ((std::pair<long long, int>{5000, -1}), Recorded(1012));

    // a registered file that does not load is not pushed and its outcome not recorded
    root.WriteFile("/mnt/nand1-2/rid1012_im.csv", "not a table\r\n");
    // Moving the clock makes a wrongly written record visible: it would show 6000 instead of the
    // earlier 5000.
    ResourceTb_SetTimeForTest(6000);
    sim->ClearTables();
    EXPECT_EQ(0, OnTask(ReqImTb_Process));
    EXPECT_TRUE(sim->Tables().pushes.empty());
    EXPECT_EQ((std::pair<long long, int>{5000, -1}), Recorded(1012));
}

TEST_F(TableRequest, MapRequestPushesTheVideoMapThenTheGuardMap)
{
    const std::string gateways = TableText("IP_ADDR,GATEWAY_SN,DEVICE_TYPE", "20,20,20",
                                           {"198.51.100.10,7,Gateway_JOV", "198.51.100.20,20,Gateway_JOV"});
    const std::string rooms = TableText("GATEWAY_SN,ADDR,INPUT", "20,20,20", {"7,33,0101"});
    const std::string vres = TableText("LOCAL_GATEWAY_SN,LOCAL_VRES_ID,MAP_GATEWAY_SN,MAP_VRES_ID,TYPE,NAME",
                                       "20,20,20,20,20,30",
                                       {"7,1,,,Door Station,Front", "7,2,20,5,IP Camera,Mapped",
                                        "20,1,,,IP Camera,Other gateway", "7,3,20,6,IP Camera,Mapped too"});
    const std::string glmap = TableText("GATEWAY_SN,ADDR", "20,8", {"20,40"});
    // Makes this unit gateway 7 of the gateway table below. inet_addr already gives network byte
    // order.
    unit_ip = inet_addr("198.51.100.10");
    IpDeviceTable_SetEnvForTest(&kEnv);
    Register({{1001, "/mnt/nand1-2/rid1001_rooms.csv", rooms},
              {1002, "/mnt/nand1-2/rid1002_gw.csv", gateways},
              {1014, "/mnt/nand1-2/rid1014_vres.csv", vres}});
    // The device table has to be loaded before the video map is built, since the map holds only
    // entries of the unit's own gateway. Of the four resource rows, the one for gateway 20 drops
    // out, which leaves three.
    ASSERT_EQ(0, load_ip_device_table());
    MonRes_Table_Init();
    ASSERT_EQ(3, Get_MonRes_MapEntryTb_Num());

    // no guard map registered: the video map still goes, the request fails
    sim->SetTablePushAnswer(2, 1);  // a refused entry holds up nothing
    EXPECT_EQ(-1, OnTask(ReqImGlMapTb_Process));
    // An entry carries the mapped resource id as target, the mapped gateway as ip and the local
    // resource id as address. The row "7,2,20,5" thus becomes target 5, ip 20, address 2.
    const std::vector<Bytes> want = {
        Row(TableDispatch_ClearVresMapItem),
        Row(TableDispatch_AddVresMapItem, 0, 0, 1, "", {}),  // not mapped: zeros
        Row(TableDispatch_AddVresMapItem, 5, 20, 2, "", {}),
        Row(TableDispatch_AddVresMapItem, 6, 20, 3, "", {}),
    };
    EXPECT_EQ(want, PushBytes(want.size()));

    // The new registry has the guard map but no longer lists 1014. The three video entries still
    // go, because they come from the map already built in memory.
    Register({{1001, "/mnt/nand1-2/rid1001_rooms.csv", rooms},
              {1002, "/mnt/nand1-2/rid1002_gw.csv", gateways},
              {1013, "/mnt/nand1-2/rid1013_gl.csv", glmap}});
    sim->ClearTables();
    EXPECT_EQ(0, OnTask(ReqImGlMapTb_Process));
    EXPECT_EQ((std::vector<uint8_t>{27, 25, 25, 25, 20, 6}), Options(6));
    // The guard map row "20,40" carries its gateway id in the ip field.
    EXPECT_EQ(20u, sim->TableListOf("glmap").rows[0].ip);

    // the video map being received stops the request before anything is sent
    ASSERT_EQ(0, RsSync_Write(1014));
    sim->ClearTables();
    EXPECT_EQ(-1, OnTask(ReqImGlMapTb_Process));
    EXPECT_TRUE(sim->Tables().pushes.empty());
    EXPECT_EQ(0, RsSync_Write_Release(1014));
}

}  // namespace
