// Task 101 as the co-processor and the other tasks see it: at its start it loads the registry,
// the property table, the gateway and room tables, the intercom table and the monitor map,
// then answers device-table queries from a local task (0x8E on that task's reply queue) and
// from the co-processor over the serial link (0x8F), out of those tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "io_table_fixture.h"
#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

// inet_addr returns the address in network byte order, the form the table rows are compared in
// below.
uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// Fixed identity for the unit: node 7 matches the first gateway row and the local side of the
// monitor map. The network query returns -1 for every node, so no address can come from the LAN.
const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return Ip("198.51.100.10"); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = []() -> uint8_t { return 0; },
    .ip_by_node_via_net = [](uint16_t) { return -1; },
};

// Each row ties a table id to its file: 1001 rooms, 1002 gateways, 1014 monitor map, 1015
// intercom. The fixture does not write gone.csv, so row 1016 has nothing behind it.
const char kRegistry[] =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n"
    "value=,1014,/mnt/nand1-2/vres.csv,1,0,0,0\r\n"
    "value=,1015,/mnt/nand1-2/intercom.csv,1,0,0,0\r\n"
    "value=,1016,/mnt/nand1-2/gone.csv,1,0,0,0\r\n";
// Row 7 is the unit itself and gives its extend mode. Row 300 owns the one room, the intercom
// entry and the map target. Row 40 has no room, which gives the case of a gateway found without a
// device.
const char kGateways[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,7,Gateway_JOV,YQ_128,Unit 7,0107,1\r\n"
    "value=,198.51.100.30,300,Gateway_JOV,NOEXTEND,Unit 300,0300,0\r\n"
    "value=,198.51.100.40,40,GuardUnit,NOEXTEND,Guard 40,9001,2\r\n";
const char kRooms[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE,BTN_NUM\r\n"
    "max=,20,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,300,65,030202,Room 202,1,4\r\n";
const char kIntercom[] =
    "[TABLE_KEY_NAME]\r\nkey=,INPUT,ADDR,GATEWAY_SN\r\nmax=,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,8801,97,300\r\n";
const char kMap[] =
    "[TABLE_KEY_NAME]\r\nkey=,LOCAL_GATEWAY_SN,LOCAL_VRES_ID,MAP_GATEWAY_SN,MAP_VRES_ID,TYPE,NAME\r\n"
    "max=,20,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\nvalue=,7,1,300,2,Door Station,Door\r\n";

// a query message: head {101, asker, type, 0} and the 20-byte query
Bytes Query(uint8_t asker, uint8_t type, uint8_t tab, uint8_t opt, const Bytes& body)
{
    // The buffer is made large enough for the whole body before the copy and cut to 24 bytes
    // afterwards, so a body longer than 18 bytes is shortened instead of written past the end.
    Bytes m(std::max<size_t>(24, 6 + body.size()), 0);
    const uint8_t head[6] = {101, asker, type, 0, tab, opt};
    std::copy(head, head + 6, m.begin());
    std::copy(body.begin(), body.end(), m.begin() + 6);
    m.resize(24);
    return m;
}
Bytes Input(const char* dev_input)
{
    // The input text sits at byte 9 of the 18-byte body. The zero fill ends the string, so up to 8
    // characters fit with their terminator.
    Bytes b(18, 0);
    memcpy(b.data() + 9, dev_input, strlen(dev_input));
    return b;
}

struct Rsp {
    uint8_t ip_state, dev_state;
    ip_table_t ip;
    dev_table_t dev;
};
// Takes the answer behind its 4-byte head: tab, option, two states, then the gateway row and the
// room row. It checks no length and expects the station's room row, so the shorter tarvisk answer
// has to be unpacked separately.
Rsp ParseRsp(const uint8_t* b)
{
    Rsp r{};
    r.ip_state = b[2];
    r.dev_state = b[3];
    IpTable_Unpack(b + 4, IP_TABLE_T_SIZE, &r.ip);
    DevTable_Unpack(b + 4 + IP_TABLE_T_SIZE, DEV_TABLE_T_SIZE, &r.dev);
    return r;
}

// Runs the real task 101 and serial link against a simulated co-processor and a private file root.
// Derived fixtures change the program kind by overriding SetUp and calling StartUnit with another
// one.
class IoServerTableQuery : public ::testing::Test {
protected:
    void SetUp() override { StartUnit(ProgramKind::Station); }
    void StartUnit(ProgramKind kind)
    {
        // The kind is set before anything else, since the start-up below depends on it.
        ASSERT_TRUE(UnitRuntime_Start(kind));
        IoServer_ResetForTest();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        // Has to follow the reset, which puts the unit's real providers back.
        IpDeviceTable_SetEnvForTest(&kEnv);
        MonRes_Table_Release();
        // All table files must be in place before the task starts, because it loads them during
        // its start.
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGateways);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRooms);
        root.WriteFile("/mnt/nand1-2/intercom.csv", kIntercom);
        root.WriteFile("/mnt/nand1-2/vres.csv", kMap);
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        // The simulator opens its end of the link before Init_vdp_uart, so the unit finds a device
        // to open.
        ASSERT_EQ(sim->Open(), 0);
        // task 101 and then the serial link, in the order of the unit's start-up
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(Init_vdp_uart(), 0);
        // The unit opens the link in the background; a query sent earlier could be lost.
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    void TearDown() override
    {
        // The server and the link are shut down first, then the tables they read are released.
        IoServer_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        TaskTable_ResetForTest();
        MonRes_Table_Release();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        // Also covers a tarvisk test that stopped at a failed assertion before it could put the
        // kind back.
        Variant_Select(ProgramKind::Station);
    }
    // a query of the co-processor's call server; its 0x8F answer
    bool AskOverSerial(uint8_t tab, uint8_t opt, const Bytes& body, Rsp* out)
    {
        // An answer left over from an earlier query would otherwise satisfy the wait below.
        sim->ClearLog();
        if (!sim->Send(Query(111, IO_MSG_TABLE_UART, tab, opt, body))) return false;
        Received r;
        if (!sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 0x8F; }, 5000, &r))
            return false;
        // 4 head bytes plus the 81-byte station answer. In the head the two ids are swapped
        // against the query: 111 asked and is now the target.
        EXPECT_EQ(r.bytes.size(), 85u);
        EXPECT_EQ(r.head.msg_target_id, 111);
        EXPECT_EQ(r.head.msg_source_id, 101);
        // The expectation on the size does not end the function, so this return keeps the reads
        // below inside the buffer.
        if (r.bytes.size() < 85) return false;
        // Tab and option are echoed, which ties the answer to this query and not to another one.
        EXPECT_EQ(r.bytes[4], tab);
        EXPECT_EQ(r.bytes[5], opt);
        *out = ParseRsp(r.bytes.data() + 4);
        return true;
    }

    // Declared before the simulator, so it is destroyed after it; the link path lies under this
    // root.
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
};

TEST_F(IoServerTableQuery, TheStartLoadsEveryTableInOrder)
{
    // the first answer comes once the start is over
    Rsp r;
    ASSERT_TRUE(AskOverSerial(0, 3, Input("030202"), &r));
    // the registry came first and dropped the row of a missing file at once
    EXPECT_EQ(root.ReadFile(RESOURCE_TABLE_FILE).find("gone.csv"), std::string::npos);
    uint16_t v = 0;
    EXPECT_EQ(API_io_server_read_local(0, 0, &v), 0) << "the property table";
    // Property 0 is "0x0037" in the fixture's rows, 3 * 16 + 7 = 55.
    EXPECT_EQ(v, 55);
    // Comes from the row of node 7, the unit's own, so it also proves that the gateway table is
    // loaded.
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128);
    char input[9];
    EXPECT_EQ(get_dev_intercom_input(300, 97, input), 0);
    // the map came after the gateway table: this unit's gateway id was known
    uint16_t map_gw = 0;
    EXPECT_EQ(Get_MonRes_MapEntryTb_Record(0, nullptr, nullptr, &map_gw, nullptr), 0);
    EXPECT_EQ(map_gw, 300);
}

// Replaces SetUp instead of extending it, so the unit is started once, as tarvisk from the
// beginning.
class TarviskIoServerStart : public IoServerTableQuery {
protected:
    void SetUp() override { StartUnit(ProgramKind::Tarvisk); }
};

// tarvisk has no intercom room table: the same start leaves it unloaded and loads the rest
TEST_F(TarviskIoServerStart, TheStartLoadsEveryTableButTheIntercomTable)
{
    // the first answer (82 bytes here) comes once the start is over
    ASSERT_TRUE(sim->Send(Query(111, IO_MSG_TABLE_UART, 0, 3, Input("9001"))));
    // Waits on the simulator directly, because AskOverSerial insists on the 85 bytes of a station
    // answer.
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 0x8F; }, 5000));
    EXPECT_EQ(Get_SelfUnitExtendMode(), JOV_Extend_Yq128);
    char input[9];
    // The intercom file and its registry row are there as in the station case; the program kind
    // alone makes the difference.
    EXPECT_EQ(get_dev_intercom_input(300, 97, input), -1);
    uint16_t map_gw = 0;
    EXPECT_EQ(Get_MonRes_MapEntryTb_Record(0, nullptr, nullptr, &map_gw, nullptr), 0);
    EXPECT_EQ(map_gw, 300);
}

TEST_F(IoServerTableQuery, TheCoprocessorsQueriesAreAnsweredFromTheTables)
{
    Rsp r;
    // Option 3 looks up by input. 030202 is in the room table, so both states are 1 and the
    // gateway row is that of the room's owner, 300.
    ASSERT_TRUE(AskOverSerial(0, 3, Input("030202"), &r));
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_EQ(r.dev_state, 1);
    EXPECT_EQ(r.ip.ipnode_id, 300);
    EXPECT_EQ(r.ip.ip_addr, Ip("198.51.100.30"));
    EXPECT_STREQ(r.ip.name, "Unit 300");
    EXPECT_STREQ(r.dev.ip_input, "030202");
    EXPECT_EQ(DevTable_NodeId(r.dev), 300);
    EXPECT_EQ(r.dev.logic_addr, 65);
    EXPECT_EQ(r.dev.btn_num, 4);

    // 9001 is the prefix of gateway 40, which has no room: the gateway state is 1 and the room
    // state 255, meaning not found.
    ASSERT_TRUE(AskOverSerial(0, 3, Input("9001"), &r));
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_EQ(r.dev_state, 255);
    EXPECT_EQ(r.ip.device_type, IPDevType_GuardUnit);

    ASSERT_TRUE(AskOverSerial(2, 4, {40, 0, 0, 0}, &r));
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_STREQ(r.ip.name, "Guard 40");

    // Ids travel low byte first: 0x2C, 0x01 is 0x012C = 300.
    ASSERT_TRUE(AskOverSerial(0, 5, {0x2C, 0x01, 0, 0}, &r));
    EXPECT_EQ(r.ip.ip_addr, Ip("198.51.100.30"));

    // Gateway 300 followed by device address 97 selects the intercom row, so the input returned is
    // 8801 and not the room's 030202.
    ASSERT_TRUE(AskOverSerial(0, 7, {0x2C, 0x01, 97, 0}, &r));
    EXPECT_EQ(r.dev_state, 1);
    EXPECT_STREQ(r.dev.ip_input, "8801");

    // The 4 equals BTN_NUM of the only room row, and the gateway that comes back is that row's
    // 300.
    ASSERT_TRUE(AskOverSerial(0, 8, {4, 0, 0, 0}, &r));
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_EQ(r.ip.ipnode_id, 300);

    // opt 4 for anything but tab 2 is not answered: the next answer is the next query's
    sim->ClearLog();
    ASSERT_TRUE(sim->Send(Query(111, IO_MSG_TABLE_UART, 0, 4, {40, 0, 0, 0})));
    // The address is sent as its four bytes in reading order, the same as s_addr in memory.
    // AskOverSerial also checks the echoed option, so an answer to the option 4 query would fail
    // here as 4 against 6.
    ASSERT_TRUE(AskOverSerial(0, 6, {198, 51, 100, 40}, &r));
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_EQ(r.ip.ipnode_id, 40);
    int answers = 0;
    for (const Received& m : sim->Messages()) answers += m.has_head && m.head.msg_type == 0x8F;
    EXPECT_EQ(answers, 1);
}

TEST_F(IoServerTableQuery, ALocalTasksQueryIsAnsweredOnItsReplyQueue)
{
    // The asker's id in the second head byte decides where the answer goes: here it arrives on
    // task_control's reply queue.
    Bytes q = Query(MSG_ID_SURVEY, IO_MSG_TABLE_LOCAL, 0, 3, Input("030202"));
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, q.data(), int(q.size())), 0);
    uint8_t reply[128];
    int len = 0;
    ASSERT_EQ(WaitForBusinessACK(task_control.p_syc_buf, IO_MSG_TABLE_LOCAL, reply, sizeof reply, &len, 5000), 1);
    // The same 85 bytes as over the serial link: 4 of head and 81 of answer.
    ASSERT_EQ(len, 85);
    EXPECT_EQ(reply[0], MSG_ID_SURVEY);
    EXPECT_EQ(reply[1], MSG_ID_IO_SERVER);
    Rsp r = ParseRsp(reply + 4);
    EXPECT_EQ(r.ip_state, 1);
    EXPECT_EQ(r.dev_state, 1);
    EXPECT_EQ(r.ip.ipnode_id, 300);
    EXPECT_STREQ(r.dev.ip_input, "030202");

    // every local query is one by input, whatever its option
    q = Query(MSG_ID_SURVEY, IO_MSG_TABLE_LOCAL, 2, 4, {40, 0, 0, 0});
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, q.data(), int(q.size())), 0);
    ASSERT_EQ(WaitForBusinessACK(task_control.p_syc_buf, IO_MSG_TABLE_LOCAL, reply, sizeof reply, &len, 5000), 1);
    r = ParseRsp(reply + 4);
    EXPECT_EQ(r.ip_state, 255);
    EXPECT_EQ(r.dev_state, 255);
}

// tarvisk: the room row packs to 35 bytes, the answer to 78 (82 with its head); each step traced
TEST_F(IoServerTableQuery, TarviskAnswersWithTheShortRoomRowAndTracesEachStep)
{
    // The unit was started as a station; switching the kind now is enough, since the answer's row
    // length follows the kind in force when it is built.
    Variant_Select(ProgramKind::Tarvisk);
    // Must exist before the query is queued, or the first trace lines would be missed.
    TraceCapture trace;
    Bytes q = Query(MSG_ID_SURVEY, IO_MSG_TABLE_LOCAL, 0, 3, Input("9001"));
    ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, q.data(), int(q.size())), 0);
    uint8_t reply[128];
    int len = 0;
    ASSERT_EQ(WaitForBusinessACK(task_control.p_syc_buf, IO_MSG_TABLE_LOCAL, reply, sizeof reply, &len, 5000), 1);
    ASSERT_EQ(len, 82);
    EXPECT_EQ(reply[4 + 2], 1);    // one gateway row by its own prefix
    EXPECT_EQ(reply[4 + 3], 255);  // and no room
    ip_table_t gw;
    // The gateway row starts at 8: 4 head bytes, tab, option and two states. Its length is the
    // same for both kinds, as only the room row behind it is shorter.
    ASSERT_EQ(IpTable_Unpack(reply + 8, IP_TABLE_T_SIZE, &gw), 0);
    EXPECT_STREQ(gw.name, "Guard 40");
    // The reply can reach the test before the server task has written its closing trace line, so
    // this one is waited for.
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("API_io_server_inner_table_cmd_rsp ok"); }, 5000));
    EXPECT_TRUE(trace.Contains("PROPERTY_VALUE_INNER_TABLE_OPERATE start"));
    EXPECT_TRUE(trace.Contains("PROPERTY_VALUE_INNER_TABLE_OPERATE ok"));

    sim->ClearLog();
    ASSERT_TRUE(sim->Send(Query(111, IO_MSG_TABLE_UART, 0, 3, Input("9001"))));
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_type == 0x8F; }, 5000, &r));
    ASSERT_EQ(r.bytes.size(), 82u);
    EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 4), Bytes({111, 101, 0x8F, 0}));
    // Apart from the head, both routes must give the same 78 bytes for the same query.
    EXPECT_EQ(Bytes(r.bytes.begin() + 4, r.bytes.begin() + 82), Bytes(reply + 4, reply + 82));
    EXPECT_TRUE(WaitUntil([&] { return trace.Contains("io_server_uart_table_cmd_rsp ok"); }, 5000));
    EXPECT_TRUE(trace.Contains("PROPERTY_VALUE_UART_TABLE_OPERATE ok"));
    Variant_Select(ProgramKind::Station);
}

}  // namespace
