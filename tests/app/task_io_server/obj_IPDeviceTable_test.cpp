/*
 * Checks how gateway, room and intercom tables are read from CSV files and then used to map ids to
 * addresses, find the unit's extend mode and answer table queries. The path is the same in nearly
 * all tests: SetUp writes the CSV files, the resource registry is loaded with rows naming them,
 * and the load calls look the files up by resource id 1001, 1002 or 1015. The registry must
 * therefore be loaded before the tables. Address, node id, address method, network answer and
 * clock come from fakes, so a test changes one value and sees its effect at once. Tables, registry
 * and fakes are process-wide state, which SetUp puts back before each test.
 */
#include "app/task_io_server/obj_IPDeviceTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "app/task_io_server/io_server_table_cmd.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// inet_addr gives network byte order, which is also how the decoded rows hold ip_addr. It returns
// 0xFFFFFFFF both for text it can't parse and for 255.255.255.255.
uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// the unit as the tables see it
struct FakeUnit {
    std::atomic<uint32_t> ip{0};
    std::atomic<uint16_t> node_id{7};
    std::atomic<uint8_t> method{0};
    // Holds an address in network byte order as an int, or -1 for a query that failed.
    std::atomic<int> answer{-1};
    // The count is what tells a cached answer from a fresh query, since both return the same
    // address.
    std::atomic<int> queries{0};
    std::atomic<int> last_query{-1};
};
// A global, so the lambdas in kFakeEnv can reach it without capturing anything.
FakeUnit unit;

// Each entry reads the fake at call time, so a test can change the unit's address or method after
// the load and the next lookup sees it.
const IpDeviceTableEnv kFakeEnv = {
    .local_ip = [] { return unit.ip.load(); },
    .local_node_id = [] { return unit.node_id.load(); },
    .ip_method = [] { return unit.method.load(); },
    .ip_by_node_via_net =
        [](uint16_t id) {
            unit.queries++;
            unit.last_query = id;
            return unit.answer.load();
        },
};

// Tests refer to these rows by index from 0. Row 0 is the unit itself. Id 300 needs more than one
// byte, and id 40 stands on two rows of different types. The later rows carry a lower-case type,
// padded octets, fields longer than the record keeps, unknown words and a bad address. The max=
// widths exceed the long fields, so any cut seen in a test comes from decoding the row and not
// from reading the file.
const char kGatewayTable[] =
    "[TABLE_KEY_NAME]\r\n"
    "key=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,30,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,7,Gateway_JOV,YQ_128,Unit 7,0107,1\r\n"
    "value=,198.51.100.20,20,Gateway_JOV,NOEXTEND,Unit 20,0120,0\r\n"
    "value=,198.51.100.30,300,Gateway_JOV,YQ_32,Unit 300,0300,0\r\n"
    "value=,198.51.100.40,40,GuardUnit,NOEXTEND,Guard 40,9001,2\r\n"
    "value=,198.51.100.41,40,PCStation,NOEXTEND,PC 41,9002,0\r\n"
    "value=,198.51.100.50,50,gateway_jov,YQ_32,Lower case,,0\r\n"
    "value=,198.051.100.060,60,EntryUnit_JOV,XB_SYS,A name of twenty-five ch,123456789012,0\r\n"
    "value=,198.51.100.70,70,EntryUnit,yq_32,Bad words,0170,0\r\n"
    "value=,not an address,80,PCStation,NOEXTEND,PC 80,0180,0\r\n";

// BTN_NUM stands first: a column at index 0 is a column
const char kRoomTable[] =
    "[TABLE_KEY_NAME]\r\n"
    "key=,BTN_NUM,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\n"
    "max=,20,20,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n"
    "value=,3,7,33,010101,Room 101,0\r\n"
    "value=,4,300,65,030202,Room 202,1\r\n"
    "value=,,20,34,012345678901,Long input,0\r\n"
    "value=,5,90,35,090101,No unit,0\r\n"
    "value=,6,40,36,040101,Behind a guard,0\r\n";

// the intercom table lists its columns in an order of its own
const char kIntercomTable[] =
    "[TABLE_KEY_NAME]\r\n"
    "key=,NAME,INPUT,ADDR,GATEWAY_SN\r\n"
    "max=,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n"
    "value=,IC 1,8801,97,300\r\n"
    "value=,IC 2,8802,98,7\r\n";

// Ends right after the value heading, so rows can be appended as plain text. Each needs six fields
// in this column order.
const std::string kRegistryHead =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n";

class IpDeviceTableTest : public ::testing::Test {
protected:
    // Resets run before the fake environment and the clock are set, and the CSV files are written
    // last. No registry is written here: a test chooses which files are registered, so it can also
    // leave some out.
    void SetUp() override
    {
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        IpDeviceTable_SetEnvForTest(&kFakeEnv);
        // Start of the fake clock in seconds. The times in the DHCP test are counted from it.
        IpDeviceTable_SetTimeForTest(5000);
        unit.ip = Ip("198.51.100.10");
        unit.node_id = 7;
        unit.method = 0;
        unit.answer = -1;
        unit.queries = 0;
        unit.last_query = -1;
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGatewayTable);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
        root.WriteFile("/mnt/nand1-2/rid1015_ic.csv", kIntercomTable);
    }
    void TearDown() override
    {
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
    }
    // Writes a complete registry and loads it, replacing the file from an earlier call. ASSERT_
    // macros need a void function, and a failure leaves only this helper, not the test that called
    // it.
    void Registry(const std::string& rows)
    {
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistryHead + rows);
        ASSERT_EQ(API_Load_ResourceTable(), 0);
    }
    // Registers and loads all three tables. The CSV files must exist by now, because loading the
    // registry drops rows whose file is missing. One call loads gateways and rooms together; the
    // intercom table has a load of its own.
    void LoadAll()
    {
        Registry("value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
                 "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n"
                 "value=,1015,/mnt/nand1-2/rid1015_ic.csv,1,0,0,0\r\n");
        ASSERT_EQ(load_ip_device_table(), 0);
        ASSERT_EQ(load_intercom_room_table(), 0);
    }
    // Decodes row n, counted from 0, inside the callback of IpDeviceTable_Read, whose return value
    // is the callback's own. The function returns a value, so it can only use EXPECT_: a failed
    // read is recorded and the test goes on with the record it has.
    ip_table_t GatewayRow(int n)
    {
        ip_table_t r{};
        EXPECT_EQ(IpDeviceTable_Read([&](const IpDeviceTables& t) { return get_ip_table_record_items(t.gateway, n, &r); }), 0);
        return r;
    }
    // The same path as GatewayRow, but over the room table.
    dev_table_t RoomRow(int n)
    {
        dev_table_t r{};
        EXPECT_EQ(IpDeviceTable_Read([&](const IpDeviceTables& t) { return get_device_table_record_items(t.room, n, &r); }), 0);
        return r;
    }

    // gtest makes a new fixture object for each test, so both members are constructed anew before
    // SetUp writes its files.
    UnitRoot_Fixture root;
    TraceCapture trace;
};

TEST_F(IpDeviceTableTest, GatewayRowsDecode)
{
    LoadAll();
    EXPECT_TRUE(trace.Contains("load table from \"/mnt/nand1-2/ip_map_table.csv\"."));
    EXPECT_TRUE(trace.Contains("load table from \"/mnt/nand1-2/device_map_table.csv\"."));
    struct Case {
        int row;
        int16_t node;
        uint8_t type, prop, ext;
        const char* ip;
        const char* input;
        const char* name;
    };
    const Case cases[] = {
        {0, 7, IPDevType_Gateway_JOV, 1, JOV_Extend_Yq128, "198.51.100.10", "0107", "Unit 7"},
        {3, 40, IPDevType_GuardUnit, 2, JOV_Extend_NoExtend, "198.51.100.40", "9001", "Guard 40"},
        {4, 40, IPDevType_PCStation, 0, JOV_Extend_NoExtend, "198.51.100.41", "9002", "PC 41"},
        // device-type words keep their case; an empty field decodes empty
        {5, 50, IPDevType_Unkown, 0, JOV_Extend_Yq32, "198.51.100.50", "", "Lower case"},
        // leading zeros are decimal; INPUT_PREFIX keeps 8 characters, NAME 20
        {6, 60, IPDevType_EntryUnit_JOV, 0, JOV_Extend_XbSys, "198.51.100.60", "12345678", "A name of twenty-fiv"},
        {7, 70, IPDevType_EntryUnit, 0, JOV_Extend_Unkown, "198.51.100.70", "0170", "Bad words"},
        {8, 80, IPDevType_PCStation, 0, JOV_Extend_NoExtend, "255.255.255.255", "0180", "PC 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ip_table_t r = GatewayRow(c.row);
        EXPECT_EQ(r.ipnode_id, c.node);
        EXPECT_EQ(r.device_type, c.type);
        EXPECT_EQ(r.proterty, c.prop);
        EXPECT_EQ(r.extend_mode, c.ext);
        EXPECT_EQ(r.ip_addr, Ip(c.ip));
        EXPECT_STREQ(r.ip_input, c.input);
        EXPECT_STREQ(r.name, c.name);
    }
    ip_table_t r;
    // The table has nine rows, 0 to 8, so index 9 is the first one past the end.
    EXPECT_EQ(IpDeviceTable_Read([&](const IpDeviceTables& t) { return get_ip_table_record_items(t.gateway, 9, &r); }), -1);
}

TEST_F(IpDeviceTableTest, RoomRowsDecode)
{
    LoadAll();
    dev_table_t r = RoomRow(0);
    EXPECT_EQ(r.btn_num, 3) << "BTN_NUM in the first column";
    // A room row stores the gateway id in two bytes, and DevTable_NodeId joins them.
    EXPECT_EQ(DevTable_NodeId(r), 7);
    EXPECT_EQ(r.logic_addr, 33);
    EXPECT_STREQ(r.ip_input, "010101");
    EXPECT_STREQ(r.name, "Room 101");

    r = RoomRow(1);
    // 300 is 0x012C: the low byte is 0x2C (44) and the high byte 1. Code that compares only
    // ipnode_id sees 44 for this room.
    EXPECT_EQ(r.ipnode_id, 300 & 0xFF);
    EXPECT_EQ(r.ipnode_id_hi, 300 >> 8);
    EXPECT_EQ(r.virtual_device, 1);

    r = RoomRow(2);
    EXPECT_STREQ(r.ip_input, "01234567") << "INPUT keeps 8 characters";
    EXPECT_EQ(r.btn_num, 0) << "an empty field";

    // a room table without BTN_NUM
    root.WriteFile("/mnt/nand1-2/rooms2.csv",
                   "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
                   "[TABLE_KEY_VALUE]\r\nvalue=,9,40,0901,R,2\r\n");
    // Loaded directly from its path, past registry and shared tables, so the test owns the buffer
    // and frees it below.
    one_zaf_table* t = load_zaf_table_file("/mnt/nand1-2/rooms2.csv");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(get_device_table_record_items(t, 0, &r), 0);
    EXPECT_EQ(r.btn_num, 0);
    EXPECT_EQ(r.logic_addr, 40);
    EXPECT_EQ(r.virtual_device, 2);
    free_zaf_table_file_buffer(t);
}

// With address method 0 the gateway table decides, and the fallbacks are pure arithmetic on the
// last octet or the low id byte.
TEST_F(IpDeviceTableTest, WithStaticAddressesIdsAndAddressesMapBothWaysWithFallbacks)
{
    LoadAll();
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.20")), 20);
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.30")), 300);
    // Both rows of id 40 map back to it from their own address, although the id maps forward only
    // to the first of them.
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.41")), 40);
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.60")), 60) << "a padded address in the table";
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("10.1.2.99")), 99) << "no row: the last octet";

    // Cast before comparing, because the same call also answers -1 for a failed network query.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(20)), Ip("198.51.100.20"));
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(300)), Ip("198.51.100.30"));
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(40)), Ip("198.51.100.40")) << "the first row of the id";
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(9)), Ip("198.51.100.9")) << "no row: own /24 and the id";
    // 556 - 2 * 256 = 44, placed in the unit's own network 198.51.100.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(556)), Ip("198.51.100.44")) << "no row: the id's low byte";
    EXPECT_EQ(GetIpFromTableByNodeId(300), Ip("198.51.100.30"));
    // This lookup has no fallback: an id without a row gives 0, where GatewayId_Trs2_IpAddr would
    // make up an address.
    EXPECT_EQ(GetIpFromTableByNodeId(9), 0u);
    EXPECT_EQ(unit.queries.load(), 0);

    // without tables every lookup falls back
    ASSERT_EQ(free_ip_device_table(), 0);
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.20")), 20);
    // 30 instead of 300 shows that the last octet was taken. The line above can't show it, as id
    // and octet are both 20.
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.30")), 30);
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(300)), Ip("198.51.100.44"));
    EXPECT_EQ(GetIpFromTableByNodeId(300), 0u);
}

TEST_F(IpDeviceTableTest, WithDhcpTheNetworkIsAskedAndItsAnswerKeptFor119Seconds)
{
    LoadAll();
    // Any id but the unit's own now goes to the network query, with a single cached answer in
    // front of it.
    unit.method = 1;
    unit.answer = int(Ip("198.51.100.99"));

    // The unit's own id and address are answered from the environment, which is why the query
    // count is still 0 below.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(7)), Ip("198.51.100.10")) << "own id: own address";
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.10")), 7);
    // An address other than the unit's own gives 0, though the table has a row for it with id 20.
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.20")), 0) << "the table is not used";
    EXPECT_EQ(unit.queries.load(), 0);

    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(20)), Ip("198.51.100.99"));  // at 5000
    EXPECT_EQ(unit.queries.load(), 1);
    EXPECT_EQ(unit.last_query.load(), 20);
    // 119 s after the query: the last second in which the entry still holds.
    IpDeviceTable_SetTimeForTest(5119);
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(20)), Ip("198.51.100.99"));
    EXPECT_EQ(unit.queries.load(), 1) << "a hit, which counts as a use";
    // 238 s after the query but 119 s after the last hit. It only holds because a hit renews the
    // entry.
    IpDeviceTable_SetTimeForTest(5238);
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(20)), Ip("198.51.100.99"));
    EXPECT_EQ(unit.queries.load(), 1);
    IpDeviceTable_SetTimeForTest(5358);  // 120 s after the last use
    // A different address is set, so a renewed answer can't be mistaken for the cached one.
    unit.answer = int(Ip("198.51.100.98"));
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(20)), Ip("198.51.100.98"));
    EXPECT_EQ(unit.queries.load(), 2);

    // one entry: another id asks and replaces it
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(21)), Ip("198.51.100.98"));
    EXPECT_EQ(unit.queries.load(), 3);
    // a failed query is passed on and leaves the cache alone
    unit.answer = -1;
    EXPECT_EQ(GatewayId_Trs2_IpAddr(22), -1);
    EXPECT_EQ(unit.queries.load(), 4);
    // Still answered while the network fails, so the failed query for 22 neither replaced nor
    // cleared the entry for 21.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(21)), Ip("198.51.100.98"));
    EXPECT_EQ(unit.queries.load(), 4);
    // a clock that stepped back keeps the entry within 119 s as well
    IpDeviceTable_SetTimeForTest(5250);
    // The last use was at 5358, so the clock is 108 s behind it and the distance is within 119 s.
    // This hit moves the last use to 5250.
    EXPECT_EQ(uint32_t(GatewayId_Trs2_IpAddr(21)), Ip("198.51.100.98"));
    EXPECT_EQ(unit.queries.load(), 4);
    // Now 250 s before the last use, so the network is asked again. Its answer is still -1, and
    // the stale address is not returned in its place.
    IpDeviceTable_SetTimeForTest(5000);
    EXPECT_EQ(GatewayId_Trs2_IpAddr(21), -1);
    EXPECT_EQ(unit.queries.load(), 5);
}

TEST_F(IpDeviceTableTest, ExtendModeComesFromTheUnitsOwnRow)
{
    LoadAll();
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128);
    // No reload is made here: the mode follows the unit's current address.
    unit.ip = Ip("198.51.100.30");
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq32);
    unit.ip = Ip("198.51.100.99");  // no row
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_NoExtend);
    // This row says YQ_32, so NoExtend can only come from its type, which decoded as unknown
    // because of the lower-case word.
    unit.ip = Ip("198.51.100.50");  // a row, but not of type Gateway_JOV
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_NoExtend);
    // Same rule with a valid type: the row's XB_SYS is ignored, as only Gateway_JOV rows count.
    unit.ip = Ip("198.51.100.60");  // EntryUnit_JOV
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_NoExtend);
    unit.ip = Ip("198.51.100.10");
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128);
    ASSERT_EQ(free_ip_device_table(), 0);
    ASSERT_EQ(load_ip_device_table(), 0);
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128) << "looked up again at load";
}

// tarvisk: the extend mode follows a load only when the room table came with it
TEST_F(IpDeviceTableTest, TarviskLooksTheExtendModeUpOnlyWithARoomTable)
{
    // Both program kinds run the same steps, so each expectation that differs is written as a
    // comparison with the kind.
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        SCOPED_TRACE(int(kind));
        Variant_Select(kind);
        // The end of this loop changes both files, so the second pass has to restore them before
        // loading.
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGatewayTable);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
        // Without this the trace of the first pass could satisfy the checks of the second.
        trace.Clear();
        LoadAll();
        EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128);
        // ADDR is the third column of the room table, index 2 after BTN_NUM and GATEWAY_SN. Only
        // Tarvisk traces column offsets and decoded inputs.
        EXPECT_EQ(trace.Contains("LOGIC_ADDR offset=2"), kind == ProgramKind::Tarvisk);
        dev_table_t room = RoomRow(0);
        EXPECT_EQ(trace.Contains("dev-input_str=010101"), kind == ProgramKind::Tarvisk);
        EXPECT_EQ(room.ipnode_id, 7);

        std::string gw = kGatewayTable;
        // find stops at the first YQ_128, which is in row 0, the unit's own row. The six
        // characters of the old word are replaced.
        gw.replace(gw.find("YQ_128"), 6, "YQ_32");
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", gw);
        // The file still exists, so registry row 1001 stays valid, but the file yields no room
        // table.
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", "no table here\r\n");
        // The load succeeds with the gateway table alone.
        ASSERT_EQ(load_ip_device_table(), 0);
        // Station takes the new YQ_32 at once. Tarvisk keeps the mode from the load before, since
        // no room table came with this one.
        EXPECT_EQ(Get_SelfUnitExtendMode(), kind == ProgramKind::Tarvisk ? JOV_Extend_Yq128 : JOV_Extend_Yq32);
    }
    // TearDown doesn't touch the program kind, so the test puts Station back for those that
    // follow.
    Variant_Select(ProgramKind::Station);
}

TEST_F(IpDeviceTableTest, IntercomInputsByGatewayIdAndAddress)
{
    LoadAll();
    // Room for the eight characters an input keeps and the terminating zero.
    char input[9] = "";
    ASSERT_EQ(get_dev_intercom_input(300, 97, input), 0) << "a gateway id above 255";
    EXPECT_STREQ(input, "8801");
    // 0xFFFF stands for the unit itself and is replaced by the local node id 7, which gives the
    // row of IC 2.
    ASSERT_EQ(get_dev_intercom_input(0xFFFF, 98, input), 0) << "this unit's node id 7";
    EXPECT_STREQ(input, "8802");
    // Gateway id 300 and address 98 both occur in the table, but on different rows. Both must
    // match on the same one.
    EXPECT_EQ(get_dev_intercom_input(300, 98, input), -1);
    EXPECT_EQ(get_dev_intercom_input(44, 97, input), -1) << "300's low byte alone is no match";
    ASSERT_EQ(free_intercom_room_table(), 0);
    EXPECT_EQ(get_dev_intercom_input(300, 97, input), -1);
}

TEST_F(IpDeviceTableTest, WithoutRegistryRowsNothingIsLoaded)
{
    // Written before anything is loaded, but only the intercom load at the end of the test reads
    // it.
    root.WriteFile(INTERCOM_ROOM_TABLE_DEFAULT, kIntercomTable);
    Registry("value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n");
    // Id 1001 isn't registered, so the load fails. The gateway file isn't kept either: the address
    // ending in 30 maps to 30, not to the 300 of its row.
    EXPECT_EQ(load_ip_device_table(), -1);
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.30")), 30);
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_NoExtend);
    TableCmdQuery q{.tab_type = 0, .opt_cmd = TABLE_OPT_BY_INPUT, .body = {}};
    // The body holds two nine-byte text fields: a gateway prefix at offset 0 and the room input at
    // offset 9. The rest is zero, so the text is terminated.
    memcpy(q.body + 9, "010101", 6);
    TableCmdAnswer a;
    io_server_table_cmd_process(q, &a);
    EXPECT_EQ(a.ip_state, TABLE_STATE_NOT_FOUND);
    EXPECT_EQ(a.dev_state, TABLE_STATE_NOT_FOUND);

    // without a row for 1015 the intercom table is the default file
    ASSERT_EQ(load_intercom_room_table(), 0);
    char input[9];
    ASSERT_EQ(get_dev_intercom_input(300, 97, input), 0);
    EXPECT_STREQ(input, "8801");
}

TEST_F(IpDeviceTableTest, AReloadReplacesTheTables)
{
    LoadAll();
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.20")), 20);
    // Has neither NAME, INPUT_PREFIX nor PROPERTY, and gives the address of gateway 20 the id 21,
    // so old and new table can be told apart.
    root.WriteFile("/mnt/nand1-2/ip2.csv",
                   "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE\r\nmax=,20,20,20,20\r\n"
                   "[TABLE_KEY_VALUE]\r\nvalue=,198.51.100.20,21,Gateway_JOV,XB_SYS\r\n"
                   "value=,198.51.100.10,7,Gateway_JOV,YQ_32\r\n");
    char prev[81];
    // Registering 1002 again points it at the new file. The load below takes the name from the
    // registry in memory, with no flush between.
    ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, "/mnt/nand1-2/ip2.csv", prev), 0);
    // Called without freeing the old tables first, as the load replaces them itself.
    ASSERT_EQ(load_ip_device_table(), 0);
    EXPECT_EQ(IpAddr_Trs2_GatewayId(Ip("198.51.100.20")), 21);
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq32);
    ip_table_t r = GatewayRow(0);
    EXPECT_STREQ(r.name, "") << "a column the new table lacks";
}

// ---- table queries ----

TableCmdQuery ByInput(uint8_t tab, const char* input, uint8_t opt = TABLE_OPT_BY_INPUT)
{
    TableCmdQuery q{.tab_type = tab, .opt_cmd = opt, .body = {}};
    // At most nine bytes are copied into the input field, and a shorter text is followed by the
    // zeros of the empty body.
    memcpy(q.body + 9, input, strnlen(input, 9));
    return q;
}
TableCmdQuery ByNumber(uint8_t tab, uint8_t opt, uint32_t v)
{
    TableCmdQuery q{.tab_type = tab, .opt_cmd = opt, .body = {}};
    // Low byte first: 300 becomes 0x2C 0x01 0 0. On a little-endian host a value from Ip()
    // therefore lands with its octets in reading order.
    for (int i = 0; i < 4; i++) q.body[i] = uint8_t(v >> (8 * i));
    return q;
}

TEST_F(IpDeviceTableTest, QueriesByInput)
{
    LoadAll();
    struct Case {
        const char* name;
        uint8_t tab;
        const char* input;
        uint8_t ip_state, dev_state;
        int16_t gw_node;        // of the answer's gateway row
        const char* dev_input;  // of the answer's room row
    };
    // A room counts only together with a unit: input 090101 has a room row, but gateway 90 has
    // none, so both states are 255. Without a room the input is tried as a guard unit's prefix,
    // which gives a gateway row and no room row. Tab 7 searches the plain rooms first and then the
    // intercom table.
    const Case cases[] = {
        {"room_of_a_unit", 0, "010101", 1, 1, 7, "010101"},
        {"room_of_a_gateway_above_255", 0, "030202", 1, 1, 300, "030202"},
        {"guard_unit_by_its_prefix", 0, "9001", 1, 255, 40, ""},
        {"pc_station_prefix_is_no_guard", 0, "9002", 255, 255, 0, ""},
        {"room_without_unit", 0, "090101", 255, 255, 0, ""},
        {"room_behind_a_guard_only", 0, "040101", 255, 255, 0, ""},
        {"no_such_input", 0, "777", 255, 255, 0, ""},
        {"empty_input", 0, "", 255, 255, 0, ""},
        {"wrong_tab_type", 1, "010101", 255, 255, 0, ""},
        {"intercom_needs_tab_7", 0, "8801", 255, 255, 0, ""},
        {"intercom_room_with_tab_7", 7, "8801", 1, 1, 300, "8801"},
        {"tab_7_finds_plain_rooms_first", 7, "010101", 1, 1, 7, "010101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TableCmdAnswer a;
        io_server_table_cmd_process(ByInput(c.tab, c.input), &a);
        EXPECT_EQ(a.tab_type, c.tab);
        EXPECT_EQ(a.opt_cmd, TABLE_OPT_BY_INPUT);
        EXPECT_EQ(a.ip_state, c.ip_state);
        EXPECT_EQ(a.dev_state, c.dev_state);
        EXPECT_EQ(a.ip_table_value.ipnode_id, c.gw_node);
        EXPECT_STREQ(a.dev_table_value.ip_input, c.dev_input);
        // the serial form of opt 3 answers the same
        TableCmdAnswer b;
        ASSERT_EQ(io_server_uart_table_cmd_process(ByInput(c.tab, c.input), &b), 1);
        EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    }
    // a local query is always one by input
    TableCmdAnswer a;
    // The input alone would find a room, but the option isn't by input, so the local call finds
    // nothing.
    io_server_table_cmd_process(ByInput(0, "010101", TABLE_OPT_BY_GATEWAY), &a);
    EXPECT_EQ(a.ip_state, TABLE_STATE_NOT_FOUND);
}

TableCmdQuery Match(const char* ip_input, const char* dev_input, uint8_t opt = TABLE_OPT_BY_INPUT)
{
    // Fills both text fields of the body, where ByInput leaves the gateway prefix empty.
    TableCmdQuery q{.tab_type = 0, .opt_cmd = opt, .body = {}};
    memcpy(q.body, ip_input, strnlen(ip_input, 9));
    memcpy(q.body + 9, dev_input, strnlen(dev_input, 9));
    return q;
}

// tarvisk's input matcher, as one table of queries over the same gateway and room tables
TEST_F(IpDeviceTableTest, TarviskInputMatcher)
{
    Variant_Select(ProgramKind::Tarvisk);
    struct Case {
        const char* name;
        bool loaded;
        const char* ip_input;
        const char* dev_input;
        uint8_t opt;
        uint8_t ip_state, dev_state;
        int16_t gw_node;
        const char* dev_in;
    };
    // State 1 means a match. 255 marks a side that wasn't asked or gave nothing, 0 a search that
    // failed, and 254 a room whose gateway is missing or tables that aren't loaded. Rows may be
    // filled in without a match: prefix 0300 and room 030202 are both found, yet their states are
    // 0, because the room's id byte is 44 (300 & 0xFF) and the gateway row says 300.
    const Case cases[] = {
        {"nothing_asked", true, "", "", 3, 255, 255, 0, ""},
        {"one_gateway_prefix_and_no_room", true, "", "9001", 3, 1, 255, 40, ""},
        {"no_room_and_no_gateway_prefix", true, "", "777", 3, 255, 0, 0, ""},
        {"room_pairs_through_its_gateway_sn", true, "", "010101", 3, 1, 1, 7, "010101"},
        {"room_whose_gateway_is_missing", true, "", "090101", 3, 255, 254, 0, "090101"},
        {"prefix_and_room_pair_by_node_byte", true, "0107", "010101", 3, 1, 1, 7, "010101"},
        {"gateway_sn_300_never_pairs", true, "0300", "030202", 3, 0, 0, 300, "030202"},
        {"prefix_without_a_room", true, "0107", "777", 3, 1, 0, 7, ""},
        {"prefix_of_no_gateway", true, "555", "", 3, 0, 255, 0, ""},
        {"prefix_of_no_gateway_stops_the_rooms", true, "555", "010101", 3, 0, 1, 0, "010101"},
        {"other_option_answers_nothing", true, "", "9001", 4, 0, 0, 0, ""},
        {"no_tables_no_views", false, "0107", "010101", 3, 254, 254, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.loaded) {
            // Loaded anew for each case, so the cases don't depend on their order. The last one
            // frees the tables, and they are loaded again after the loop.
            LoadAll();
        } else {
            free_ip_device_table();
        }
        TableCmdAnswer a;
        io_server_table_cmd_process(Match(c.ip_input, c.dev_input, c.opt), &a);
        EXPECT_EQ(a.ip_state, c.ip_state);
        EXPECT_EQ(a.dev_state, c.dev_state);
        EXPECT_EQ(a.ip_table_value.ipnode_id, c.gw_node);
        EXPECT_STREQ(a.dev_table_value.ip_input, c.dev_in);
    }
    EXPECT_TRUE(trace.Contains("io_server_table_cmd_process: ip_match_state = 0, dev_match_state=0"));
    EXPECT_TRUE(trace.Contains("dev_value_items.ipnode_id == ip_value_items.ipnode_id,no match"));
    EXPECT_TRUE(trace.Contains("dev_value_items.ipnode_id == ip_value_items.ipnode_id,match=0"));

    // the serial query: opt 3 is the matcher, opts 7 and 8 (and any other) answer all zero
    LoadAll();
    TableCmdAnswer a, b;
    io_server_table_cmd_process(Match("", "9001"), &a);
    ASSERT_EQ(io_server_uart_table_cmd_process(Match("", "9001"), &b), 1);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    for (uint8_t opt : {0, 7, 8, 9}) {
        TableCmdQuery q = ByNumber(0, opt, 40);
        ASSERT_EQ(io_server_uart_table_cmd_process(q, &b), 1) << int(opt);
        // Not even tab type and option are echoed, unlike Station's answer to an unknown option.
        const TableCmdAnswer zero{};
        EXPECT_EQ(memcmp(&b, &zero, sizeof b), 0) << int(opt);
    }
    // Mapping an address to its id isn't part of the matcher and still answers under Tarvisk.
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_IP_TO_ID, Ip("198.51.100.20")), &b), 1);
    EXPECT_EQ(b.ip_table_value.ipnode_id, 20);
    Variant_Select(ProgramKind::Station);
}

TEST_F(IpDeviceTableTest, QueriesByOption)
{
    LoadAll();
    TableCmdAnswer a;

    // opt 4: guard units and PC stations of a gateway id, from the guard view
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(2, TABLE_OPT_BY_GATEWAY, 40), &a), 1);
    EXPECT_EQ(a.ip_state, 2);
    EXPECT_EQ(a.ip_table_value.device_type, IPDevType_GuardUnit);
    EXPECT_EQ(a.ip_table_value.ip_addr, Ip("198.51.100.40"));
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(2, TABLE_OPT_BY_GATEWAY, 80), &a), 1);
    EXPECT_EQ(a.ip_state, 1) << "a PC station";
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(2, TABLE_OPT_BY_GATEWAY, 7), &a), 1);
    EXPECT_EQ(a.ip_state, 0) << "a unit is no guard";
    // The return value 0 means there is no answer to send. That differs from an answer whose state
    // says nothing was found.
    EXPECT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_BY_GATEWAY, 40), &a), 0) << "tab 2 only";

    // opts 5 and 6: the maps of gateway ids and addresses
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_ID_TO_IP, 300), &a), 1);
    EXPECT_EQ(a.ip_state, 1);
    EXPECT_EQ(a.ip_table_value.ip_addr, Ip("198.51.100.30"));
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_IP_TO_ID, Ip("198.51.100.20")), &a), 1);
    EXPECT_EQ(a.ip_state, 1);
    EXPECT_EQ(a.ip_table_value.ipnode_id, 20);

    // opt 7: an intercom room's input by gateway id and logic address
    TableCmdQuery q{.tab_type = 0, .opt_cmd = TABLE_OPT_INTERCOM, .body = {0x2C, 0x01, 97, 0}};
    ASSERT_EQ(io_server_uart_table_cmd_process(q, &a), 1);
    EXPECT_EQ(a.dev_state, 1);
    EXPECT_STREQ(a.dev_table_value.ip_input, "8801");
    q.body[2] = 99;
    ASSERT_EQ(io_server_uart_table_cmd_process(q, &a), 1);
    EXPECT_EQ(a.dev_state, 0);

    // opt 8: a room by its button and its unit of any type
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_BY_BUTTON, 4), &a), 1);
    EXPECT_EQ(a.ip_state, 1);
    EXPECT_EQ(a.dev_state, 1);
    EXPECT_STREQ(a.dev_table_value.ip_input, "030202");
    EXPECT_EQ(a.ip_table_value.ipnode_id, 300);
    // The room behind button 6 has gateway id 40. By input this room isn't found, because a guard
    // unit doesn't count as its unit there.
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_BY_BUTTON, 6), &a), 1);
    EXPECT_EQ(a.ip_table_value.device_type, IPDevType_GuardUnit) << "any type";
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_BY_BUTTON, 5), &a), 1);
    EXPECT_EQ(a.ip_state, 255) << "no unit for the room";
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(0, TABLE_OPT_BY_BUTTON, 99), &a), 1);
    EXPECT_EQ(a.dev_state, 255);
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(1, TABLE_OPT_BY_BUTTON, 4), &a), 1);
    EXPECT_EQ(a.dev_state, 255) << "tab 0 only";

    // any other option: only the echo
    ASSERT_EQ(io_server_uart_table_cmd_process(ByNumber(9, 42, 0x01010101), &a), 1);
    TableCmdAnswer echo{};
    echo.tab_type = 9;
    echo.opt_cmd = 42;
    EXPECT_EQ(memcmp(&a, &echo, sizeof a), 0);

    // without the tables the guard view is missing too: no answer to opt 4
    ASSERT_EQ(free_ip_device_table(), 0);
    EXPECT_EQ(io_server_uart_table_cmd_process(ByNumber(2, TABLE_OPT_BY_GATEWAY, 40), &a), 0);
}

TEST_F(IpDeviceTableTest, PackedRowsLayOutFieldByField)
{
    ip_table_t ip{.ipnode_id = 300, .device_type = 3, .proterty = 9, .ip_addr = Ip("198.51.100.30"),
                  .extend_mode = 2, .ip_input = "12345678", .name = "Guard"};
    uint8_t b[IP_TABLE_T_SIZE];
    // One byte too few is refused, so a caller must check for -1 before sending the buffer.
    ASSERT_EQ(IpTable_Pack(ip, b, sizeof b - 1), -1);
    ASSERT_EQ(IpTable_Pack(ip, b, sizeof b), IP_TABLE_T_SIZE);
    // Bytes 0 and 1 are the id, low byte first, then type, property, four address octets in
    // network order and the extend mode. The input takes nine bytes from offset 9, so the name
    // starts at 18.
    const uint8_t head[] = {0x2C, 0x01, 3, 9, 198, 51, 100, 30, 2, '1', '2', '3', '4', '5', '6', '7', '8', 0, 'G'};
    EXPECT_EQ(memcmp(b, head, sizeof head), 0);
    ip_table_t back;
    ASSERT_EQ(IpTable_Unpack(b, sizeof b, &back), 0);
    EXPECT_EQ(back.ipnode_id, 300);
    EXPECT_EQ(back.ip_addr, ip.ip_addr);
    EXPECT_STREQ(back.name, "Guard");

    // The id is 300 split into 0x2C and 0x01. The logic address and the button number have two
    // different bytes each, so a swapped byte order would show.
    dev_table_t d{.ipnode_id = 0x2C, .ip_input = "0101", .name = "Room", .logic_addr = 0x0141,
                  .virtual_device = 2, .ipnode_id_hi = 0x01, .btn_num = 0x0203};
    uint8_t e[DEV_TABLE_T_SIZE];
    ASSERT_EQ(DevTable_Pack(d, e, sizeof e), DEV_TABLE_T_SIZE);
    EXPECT_EQ(e[0], 0x2C);
    // The input fills nine bytes and is padded with zeros. The name follows at offset 10, and the
    // logic address at 31.
    EXPECT_EQ(memcmp(e + 1, "0101\0\0\0\0\0", 9), 0);
    EXPECT_EQ(memcmp(e + 10, "Room", 5), 0);
    EXPECT_EQ(e[31], 0x41);
    EXPECT_EQ(e[32], 0x01);
    EXPECT_EQ(e[33], 2);
    // The high id byte sits at offset 35, far from the low one at offset 0, and the button number
    // follows low byte first.
    EXPECT_EQ(e[35], 0x01);
    EXPECT_EQ(e[36], 0x03);
    EXPECT_EQ(e[37], 0x02);
    dev_table_t dback;
    ASSERT_EQ(DevTable_Unpack(e, sizeof e, &dback), 0);
    EXPECT_EQ(DevTable_NodeId(dback), 300);
    EXPECT_EQ(dback.btn_num, 0x0203);
    EXPECT_EQ(DevTable_Unpack(e, sizeof e - 1, &dback), -1);
}

TEST_F(IpDeviceTableTest, AddressTexts)
{
    struct Case {
        const char* text;
        const char* ip;  // null: no address
    };
    const Case cases[] = {
        {"192.168.1.50", "192.168.1.50"}, {"192.168.001.050", "192.168.1.50"}, {"010.008.009.255", "10.8.9.255"},
        {"0.0.0.0", "0.0.0.0"},           {"256.1.1.1", nullptr},              {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},           {"1.2.3.4 ", nullptr},               {"0x1.2.3.4", nullptr},
        {"1..3.4", nullptr},              {"0001.2.3.4", nullptr},             {"", nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IpDeviceTable_ParseIp(c.text), c.ip ? Ip(c.ip) : 0xFFFFFFFFu) << c.text;
}

}  // namespace
