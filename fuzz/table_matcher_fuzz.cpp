// A device-table query as the co-processor or a task sends it, over fixed gateway and room
// tables: every option in either program must answer without a crash, with its texts inside
// their fields, and pack to the program's answer length. The first byte selects the program
// (bit 0: tarvisk, whose opt 3 runs the input matcher); the 20-byte query follows it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/task_io_server/io_server_msg.h"
#include "app/task_io_server/io_server_table_cmd.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/variant.h"
#include "fuzz_unit_root.h"
#include "os/os_timer.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "table_matcher_fuzz: %s\n", what);
    abort();
}

const char kRegistry[] =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n";
const char kGateways[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,7,Gateway_JOV,YQ_128,Unit 7,0107,1\r\n"
    "value=,198.51.100.30,300,Gateway_JOV,YQ_32,Unit 300,0300,0\r\n"
    "value=,198.51.100.40,40,GuardUnit,NOEXTEND,Guard 40,9001,2\r\n"
    "value=,198.51.100.41,,PCStation,NOEXTEND,,9002,0\r\n";
const char kRooms[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE,BTN_NUM\r\n"
    "max=,20,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,7,33,010101,Room 101,0,3\r\n"
    "value=,300,65,030202,Room 202,1,4\r\n"
    "value=,90,35,090101,No unit,0,5\r\n"
    "value=,,36,0101,Without a gateway,0,\r\n";

void LoadTablesOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    FuzzUnitRoot_SetUp("table_matcher_fuzz");
    OS_TimerSetManualMode(true);
    init_mul_timer();
    FuzzUnitRoot_Write(RESOURCE_TABLE_FILE, kRegistry, sizeof kRegistry - 1);
    FuzzUnitRoot_Write("/mnt/nand1-2/ip_map_table.csv", kGateways, sizeof kGateways - 1);
    FuzzUnitRoot_Write("/mnt/nand1-2/device_map_table.csv", kRooms, sizeof kRooms - 1);
    if (API_Load_ResourceTable() != 0 || load_ip_device_table() != 0) Fail("tables not loaded");
}

void CheckAnswer(const TableCmdAnswer& a)
{
    if (strnlen(a.ip_table_value.ip_input, sizeof a.ip_table_value.ip_input) >= sizeof a.ip_table_value.ip_input ||
        strnlen(a.ip_table_value.name, sizeof a.ip_table_value.name) >= sizeof a.ip_table_value.name ||
        strnlen(a.dev_table_value.ip_input, sizeof a.dev_table_value.ip_input) >= sizeof a.dev_table_value.ip_input ||
        strnlen(a.dev_table_value.name, sizeof a.dev_table_value.name) >= sizeof a.dev_table_value.name)
        Fail("a text overruns its field");
    REMOTE_TABLE_CMD_RSP r{};
    if (IpTable_Pack(a.ip_table_value, r.ip_table_value, sizeof r.ip_table_value) != IP_TABLE_T_SIZE ||
        DevTable_Pack(a.dev_table_value, r.dev_table_value, sizeof r.dev_table_value) != DevTable_PackedSize())
        Fail("row pack");
    uint8_t out[REMOTE_TABLE_CMD_RSP_LEN];
    if (RemoteTableRsp_Pack(r, out, sizeof out) != RemoteTableRsp_Len()) Fail("answer length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    LoadTablesOnce();
    if (size < 1) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    REMOTE_TABLE_CMD_REQ q;
    if (RemoteTableReq_Unpack(data + 1, int(size - 1), &q) != 0) return 0;
    TableCmdQuery query{.tab_type = q.tab_type, .opt_cmd = q.opt_cmd, .body = {}};
    memcpy(query.body, q.input, sizeof query.body);
    TableCmdAnswer a;
    io_server_table_cmd_process(query, &a);
    CheckAnswer(a);
    // the serial form asks the network for nothing here: options 5 and 6 read the table only
    if (io_server_uart_table_cmd_process(query, &a) == 1) CheckAnswer(a);
    return 0;
}
