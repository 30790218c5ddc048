// The gateway, room and intercom room tables as the unit loads them at start: the files the
// registry names for 1001, 1002 and 1015 (or the intercom table's default file). Loading must
// not crash, every row must decode within its fields, the lookups by address, gateway id and
// room must answer from the first matching row as a fresh decoding of the file finds it, the
// guard view must hold only guard and PC rows, and a second load must give the same answers.
// Byte 0: bit 0 tarvisk, bit 1 the intercom table at its default path; bytes 1-2 and 3-4 the
// lengths (little-endian) of the gateway and the room file; then those files and the intercom
// file.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/variant.h"
#include "fuzz_unit_root.h"
#include "os/os_timer.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "device_tables_fuzz: %s\n", what);
    abort();
}

constexpr const char* kGatewayFile = "/mnt/nand1-2/rid1002_gw.csv";
constexpr const char* kRoomFile = "/mnt/nand1-2/rid1001_room.csv";
constexpr const char* kIntercomFile = "/mnt/nand1-2/rid1015_ic.csv";

const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return uint32_t(inet_addr("192.168.1.10")); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = []() -> uint8_t { return 0; },
    .ip_by_node_via_net = [](uint16_t) { return -1; },
};

void CheckText(const char* t, size_t size, const char* what)
{
    if (strnlen(t, size) >= size) Fail(what);
}

// the rows as a fresh load of the file decodes them
struct Rows {
    std::vector<ip_table_t> gateway;
    std::vector<dev_table_t> room, intercom;
    bool have_gateway = false, have_room = false, have_intercom = false;
};

std::vector<dev_table_t> RoomRows(one_zaf_table* t)
{
    std::vector<dev_table_t> out;
    for (int n = 0; t && n < t->record_cnt; n++) {
        dev_table_t r;
        if (get_device_table_record_items(t, n, &r) != 0) Fail("room row missing");
        CheckText(r.ip_input, sizeof r.ip_input, "INPUT overruns");
        CheckText(r.name, sizeof r.name, "room NAME overruns");
        out.push_back(r);
    }
    return out;
}

Rows Decode(bool default_intercom)
{
    Rows rows;
    if (one_zaf_table* t = load_zaf_table_file(kGatewayFile)) {
        rows.have_gateway = true;
        for (int n = 0; n < t->record_cnt; n++) {
            ip_table_t r;
            if (get_ip_table_record_items(t, n, &r) != 0) Fail("gateway row missing");
            CheckText(r.ip_input, sizeof r.ip_input, "INPUT_PREFIX overruns");
            CheckText(r.name, sizeof r.name, "gateway NAME overruns");
            if (r.extend_mode > JOV_Extend_Unkown) Fail("extend mode out of range");
            rows.gateway.push_back(r);
        }
        free_zaf_table_file_buffer(t);
    }
    if (one_zaf_table* t = load_zaf_table_file(kRoomFile)) {
        rows.have_room = true;
        rows.room = RoomRows(t);
        free_zaf_table_file_buffer(t);
    }
    if (one_zaf_table* t = load_zaf_table_file(default_intercom ? INTERCOM_ROOM_TABLE_DEFAULT : kIntercomFile)) {
        rows.have_intercom = true;
        rows.intercom = RoomRows(t);
        free_zaf_table_file_buffer(t);
    }
    return rows;
}

int Matching(one_zaf_table* gw, const char* type)
{
    one_zaf_table* v = search_zaf_table_with_key_value(gw, "DEVICE_TYPE", type, 0);
    const int n = v ? v->record_cnt : 0;
    release_one_zaf_tabl(v);
    return n;
}

bool IsRowOf(const one_zaf_dat& rec, const one_zaf_table* t)
{
    for (int i = 0; i < t->record_cnt; i++)
        if (t->precord[i].len == rec.len && memcmp(t->precord[i].pdat, rec.pdat, size_t(rec.len)) == 0) return true;
    return false;
}

// what the loaded tables answer against what the fresh decoding finds
void CheckLoaded(const Rows& rows)
{
    IpDeviceTable_Read([&](const IpDeviceTables& t) {
        if ((t.gateway != nullptr) != rows.have_gateway || (t.room != nullptr) != rows.have_room ||
            (t.intercom != nullptr) != rows.have_intercom)
            Fail("a table loaded that its file does not, or the reverse");
        if (t.guard && !(t.gateway && t.room)) Fail("a guard view without both tables");
        if (!t.guard) return 0;
        // copies of the guard rows, then of the PC rows
        if (t.guard->record_cnt != Matching(t.gateway, "GuardUnit") + Matching(t.gateway, "PCStation"))
            Fail("the guard view misses rows or has more");
        for (int n = 0; n < t.guard->record_cnt; n++)
            if (!IsRowOf(t.guard->precord[n], t.gateway)) Fail("a guard row that is no gateway row");
        return 0;
    });
    const uint32_t own = kEnv.local_ip();
    int mode = JOV_Extend_NoExtend;
    for (const ip_table_t& r : rows.gateway)
        if (r.ip_addr == own && r.device_type == IPDevType_Gateway_JOV) {
            mode = r.extend_mode;
            break;
        }
    if (Get_SelfUnitExtendMode() != mode) Fail("the extend mode is not the own row's");
    for (const ip_table_t& r : rows.gateway) {
        const ip_table_t* by_ip = nullptr;
        const ip_table_t* by_id = nullptr;
        for (const ip_table_t& x : rows.gateway) {
            if (!by_ip && x.ip_addr == r.ip_addr) by_ip = &x;
            if (!by_id && uint16_t(x.ipnode_id) == uint16_t(r.ipnode_id)) by_id = &x;
        }
        if (IpAddr_Trs2_GatewayId(r.ip_addr) != uint16_t(by_ip->ipnode_id)) Fail("an address maps to another row's id");
        if (GetIpFromTableByNodeId(uint16_t(r.ipnode_id)) != by_id->ip_addr) Fail("an id maps to another row's address");
        if (uint32_t(GatewayId_Trs2_IpAddr(uint16_t(r.ipnode_id))) != by_id->ip_addr) Fail("an id converts differently");
    }
    for (const dev_table_t& r : rows.intercom) {
        const dev_table_t* first = nullptr;
        for (const dev_table_t& x : rows.intercom)
            if (DevTable_NodeId(x) == DevTable_NodeId(r) && x.logic_addr == r.logic_addr) {
                first = &x;
                break;
            }
        char input[sizeof r.ip_input];
        // 0xFFFF asks for this unit, whose id is not a row's own
        if (DevTable_NodeId(r) == 0xFFFF) continue;
        if (get_dev_intercom_input(DevTable_NodeId(r), uint16_t(r.logic_addr), input) != 0) Fail("a room is not found");
        if (strcmp(input, first->ip_input) != 0) Fail("a room's input is another row's");
    }
}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    FuzzUnitRoot_SetUp("device_tables_fuzz");
    OS_TimerSetManualMode(true);
}

void WriteRegistry(bool default_intercom)
{
    std::string text =
        "[TABLE_KEY_NAME]\r\n"
        "key=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
        "max=,40,80,40,40,40,40\r\n"
        "[TABLE_KEY_VALUE]\r\n";
    text += std::string("value=,1001,") + kRoomFile + ",1700000000,0,0,0\r\n";
    text += std::string("value=,1002,") + kGatewayFile + ",1700000000,0,0,0\r\n";
    if (!default_intercom) text += std::string("value=,1015,") + kIntercomFile + ",1700000000,0,0,0\r\n";
    FuzzUnitRoot_Write(RESOURCE_TABLE_FILE, text.data(), text.size());
    OS_TimerResetForTest();
    ResourceTb_ResetForTest();
    if (API_Load_ResourceTable() != 0) Fail("the registry did not load");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (size < 5 || size > 16384) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    const bool default_intercom = data[0] & 2;
    const uint8_t* p = data + 5;
    size_t left = size - 5;
    const size_t gw_len = std::min<size_t>(left, size_t(data[1] | data[2] << 8));
    const size_t room_len = std::min<size_t>(left - gw_len, size_t(data[3] | data[4] << 8));
    FuzzUnitRoot_Write(kGatewayFile, p, gw_len);
    FuzzUnitRoot_Write(kRoomFile, p + gw_len, room_len);
    std::filesystem::remove(UnitPath(INTERCOM_ROOM_TABLE_DEFAULT));
    FuzzUnitRoot_Write(default_intercom ? INTERCOM_ROOM_TABLE_DEFAULT : kIntercomFile, p + gw_len + room_len,
                       left - gw_len - room_len);
    WriteRegistry(default_intercom);

    IpDeviceTable_ResetForTest();
    IpDeviceTable_SetEnvForTest(&kEnv);
    const Rows rows = Decode(default_intercom);
    for (int round = 0; round < 2; round++) {
        // the second round replaces the tables it loaded first
        if (load_ip_device_table() != 0) Fail("the registry's tables were not looked up");
        load_intercom_room_table();
        CheckLoaded(rows);
    }
    IpDeviceTable_ResetForTest();
    Variant_Select(ProgramKind::Station);
    return 0;
}
