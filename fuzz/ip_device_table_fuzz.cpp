// The device-table and video-resource-map decoders on any table file a PC tool may send:
// they must not crash, every decoded text must stay within its field, packed rows must read
// back the same, and every address text that parses must print and parse back the same.
// The first byte selects the program (bit 0: tarvisk, with its 35-byte room row); the table
// file follows it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/trace.h"
#include "app/variant.h"

namespace {

void Quiet(const char*, size_t) {}

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "ip_device_table_fuzz: %s\n", what);
    abort();
}

void CheckText(const char* t, size_t size, const char* what)
{
    if (strnlen(t, size) >= size) Fail(what);
}

void CheckGateway(one_zaf_table* t, int n)
{
    ip_table_t r;
    if (get_ip_table_record_items(t, n, &r) != 0) Fail("gateway row missing");
    CheckText(r.ip_input, sizeof r.ip_input, "INPUT_PREFIX overruns");
    CheckText(r.name, sizeof r.name, "gateway NAME overruns");
    if (r.device_type > IPDevType_Unkown || r.extend_mode > JOV_Extend_Unkown) Fail("code out of range");
    uint8_t b[IP_TABLE_T_SIZE];
    ip_table_t back;
    if (IpTable_Pack(r, b, sizeof b) != IP_TABLE_T_SIZE || IpTable_Unpack(b, sizeof b, &back) != 0) Fail("gateway pack");
    if (back.ipnode_id != r.ipnode_id || back.ip_addr != r.ip_addr || strcmp(back.name, r.name) != 0 ||
        strcmp(back.ip_input, r.ip_input) != 0)
        Fail("gateway row packs differently");
}

void CheckRoom(one_zaf_table* t, int n)
{
    dev_table_t r;
    if (get_device_table_record_items(t, n, &r) != 0) Fail("room row missing");
    CheckText(r.ip_input, sizeof r.ip_input, "INPUT overruns");
    CheckText(r.name, sizeof r.name, "room NAME overruns");
    uint8_t b[DEV_TABLE_T_SIZE];
    dev_table_t back;
    const int size = DevTable_PackedSize();
    if (DevTable_Pack(r, b, sizeof b) != size || DevTable_Unpack(b, size, &back) != 0) Fail("room pack");
    // the short row keeps only the low byte of the node id and no button
    const bool whole = size == DEV_TABLE_T_SIZE;
    if (back.ipnode_id != r.ipnode_id || (whole && DevTable_NodeId(back) != DevTable_NodeId(r)) ||
        back.logic_addr != r.logic_addr || (whole && back.btn_num != r.btn_num) || strcmp(back.ip_input, r.ip_input) != 0)
        Fail("room row packs differently");
}

void CheckAddressTexts(const one_zaf_dat* rec, int columns)
{
    char field[64];
    for (int c = 0; c < columns; c++) {
        int len = int(sizeof field) - 1;
        if (get_one_record_string(rec, c, field, &len) != 0) continue;
        uint32_t a = IpDeviceTable_ParseIp(field);
        if (a == 0xFFFFFFFFu) continue;
        in_addr ia{a};
        if (IpDeviceTable_ParseIp(inet_ntoa(ia)) != a) Fail("address does not print back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // a table file is mostly rows the decoders refuse, each with its trace
    Trace_SetSink(Quiet);
    if (size < 1) return 0;
    Variant_Select((data[0] & 1) ? ProgramKind::Tarvisk : ProgramKind::Station);
    data++;
    size--;
    one_zaf_table* t = load_zaf_table_bytes(reinterpret_cast<const char*>(data), size);
    if (!t) return 0;
    for (int n = 0; n < t->record_cnt; n++) {
        CheckGateway(t, n);
        CheckRoom(t, n);
        CheckAddressTexts(get_one_zaf_record_without_keyvalue(t, n), t->keyname_cnt);
    }
    MonRes_Table_InitFromTable(t);
    for (int i = 0; i < Get_MonRes_ValidEntryTb_Num(); i++) {
        MonRes_ValidEntry_Stru e;
        if (Get_MonRes_ValidEntryTb_Record(i, &e) != 0) Fail("valid entry missing");
        CheckText(e.res_name, sizeof e.res_name, "resource name overruns");
        if (e.res_type > MonResType_Unkown) Fail("resource type out of range");
    }
    MonRes_Table_Release();
    free_zaf_table_file_buffer(t);
    return 0;
}
