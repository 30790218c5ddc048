/*
 * Turns the rows of a loaded text table into two vectors, one of resources without a mapping and
 * one of this gateway's own rows, and serves them by index. A load builds its lists locally and
 * moves them in under MonResApi_Lock, so a getter sees either the old lists or the new ones. A
 * count and a later record call lock separately, so a reload may fall between them and the record
 * call can then return -1. The door-station lookup at the end works from fixed runs and touches
 * neither the lists nor the lock.
 */
#include "app/task_monitor/obj_MonResTable.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/obj_TableProcess.h"
#include "app/trace.h"
#include "app/variant.h"

namespace {

constexpr int kFieldMax = 20;

struct TypeText {
    const char* text;
    MonRes_Type type;
};
// The tabs are part of the texts: the comparison is byte for byte, so "Unit Camera" with a plain
// blank alone gives MonResType_Unkown.
const TypeText kTypeTexts[] = {
    {.text = "Door Station", .type = MonResType_UnitDs},
    {.text = "Unit\t Camera", .type = MonResType_UnitCmr},
    {.text = "Unit\t QuardCamera", .type = MonResType_UnitQsw},
    {.text = "VIDEORECORD", .type = MonResType_VideoRecord},
    {.text = "IP Camera", .type = MonResType_IpCmr},
};

// door-station logic addresses and the video resource of the first of each run
struct DoorRun {
    int first_addr;
    int count;
    uint8_t first_vres;
};
constexpr int kDoorRunCount = 3;
// by ProgramKind: the test program numbers the door stations of a run from 0
const DoorRun kDoorRuns[][kDoorRunCount] = {
    {{.first_addr = 320, .count = 4, .first_vres = 1},
     {.first_addr = 384, .count = 4, .first_vres = 1},
     {.first_addr = 512, .count = 1, .first_vres = 1}},
    {{.first_addr = 320, .count = 4, .first_vres = 0},
     {.first_addr = 384, .count = 4, .first_vres = 0},
     {.first_addr = 512, .count = 1, .first_vres = 1}},
};

// These values index kColNames and also the col and f arrays in Fill, so a new column goes in at
// the same place in both lists, before ColCount.
enum Col { ColLocalGw, ColLocalRes, ColMapGw, ColMapRes, ColType, ColName, ColCount };
const char* const kColNames[ColCount] = {"LOCAL_GATEWAY_SN", "LOCAL_VRES_ID", "MAP_GATEWAY_SN",
                                         "MAP_VRES_ID",      "TYPE",          "NAME"};

struct MonRes_Run {
    std::mutex MonResApi_Lock;
    std::vector<MonRes_ValidEntry_Stru> MonRes_ValidEntryTb;
    std::vector<MonRes_MapEntry_Stru> MonRes_MapEntryTb;
};
MonRes_Run Run;

// a number only when the text starts with a digit, else 0 (not mapped)
uint16_t DigitNumber(const char* s) { return (*s >= '0' && *s <= '9') ? uint16_t(strtol(s, nullptr, 10)) : 0; }

struct Lists {
    std::vector<MonRes_ValidEntry_Stru> valid;
    std::vector<MonRes_MapEntry_Stru> map;
};

// All columns are looked up before the first row is read, so a table that lacks one leaves both
// lists empty. A row can enter both lists: with self_gw 1, a row of gateway 1, resource 5 and no
// mapping becomes a valid entry and also the map entry 1, 5, 0, 0.
void Fill(one_zaf_table* t, bool have_self, uint16_t self_gw, Lists* out)
{
    int col[ColCount];
    for (int c = 0; c < ColCount; c++) {
        col[c] = get_keyname_index(t, kColNames[c]);
        if (col[c] < 0) {
            TRACE_E("monitor video-resource map: no column %s", kColNames[c]);
            return;
        }
    }
    for (int n = 0; n < t->record_cnt; n++) {
        const one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(t, n);
        char f[ColCount][kFieldMax + 1];
        bool readable = rec != nullptr;
        for (int c = 0; readable && c < ColCount; c++) {
            // Passed by address, so the limit is set anew for each field; the buffer has one byte
            // more for the terminator.
            int len = kFieldMax;
            readable = get_one_record_string(rec, col[c], f[c], &len) == 0;
        }
        // One unreadable field drops the whole row, and the rows after it are still read.
        if (!readable) continue;
        uint16_t gw = uint16_t(strtol(f[ColLocalGw], nullptr, 10));
        uint16_t res = uint16_t(strtol(f[ColLocalRes], nullptr, 10));
        uint16_t map_gw = DigitNumber(f[ColMapGw]);
        uint16_t map_res = DigitNumber(f[ColMapRes]);
        if (map_gw == 0) {
            MonRes_ValidEntry_Stru v{.gw_id = gw, .res_id = res, .res_type = MonRes_TypeFromText(f[ColType]), .res_name = {}};
            // Source and target are both kFieldMax + 1 = 21 bytes; if either size changes, the
            // other must follow or this copy runs past an end.
            memcpy(v.res_name, f[ColName], sizeof v.res_name);
            out->valid.push_back(v);
        }
        // Without a known own gateway id the map list stays empty, while the valid list is still
        // filled.
        if (have_self && gw == self_gw)
            out->map.push_back({.gw_id = gw, .res_id = res, .map_gw_id = map_gw, .map_res_id = map_res});
    }
}

}  // namespace

MonRes_Type MonRes_TypeFromText(const char* text)
{
    for (const auto& row : kTypeTexts)
        if (text && strcmp(row.text, text) == 0) return row.type;
    return MonResType_Unkown;
}

void MonRes_Table_InitFromTable(one_zaf_table* table)
{
    // The rows are parsed before the lock is taken, so getters wait only for the two moves. A null
    // table skips the parsing and so empties both lists.
    Lists lists;
    if (table) {
        uint16_t self_gw = 0;
        bool have_self = IpDeviceTable_SelfGatewayId(&self_gw) == 0;
        Fill(table, have_self, self_gw, &lists);
    }
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    Run.MonRes_ValidEntryTb = std::move(lists.valid);
    Run.MonRes_MapEntryTb = std::move(lists.map);
}

void MonRes_Table_Init(void)
{
    ResourceTb_OneRecord_Stru row{};
    one_zaf_table* t = nullptr;
    if (API_ResourceTb_GetOneRecord(RID_MON_VRES_TABLE, &row) == 0) t = load_zaf_table_file(row.filename);
    MonRes_Table_InitFromTable(t);
    // The entries hold numbers and their own copy of the name, nothing that points into the table,
    // so it can be freed here.
    free_zaf_table_file_buffer(t);
}

void MonRes_Table_Release(void)
{
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    Run.MonRes_ValidEntryTb.clear();
    // clear() alone keeps the capacity; this asks the vector to give the memory back.
    Run.MonRes_ValidEntryTb.shrink_to_fit();
    Run.MonRes_MapEntryTb.clear();
    Run.MonRes_MapEntryTb.shrink_to_fit();
}

int Get_MonRes_MapEntryTb_Num(void)
{
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    return int(Run.MonRes_MapEntryTb.size());
}

int Get_MonRes_MapEntryTb_Record(int index, uint16_t* gw_id, uint16_t* res_id, uint16_t* map_gw_id,
                                 uint16_t* map_res_id)
{
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    // The negative test comes first because the cast would turn -1 into a huge index.
    if (index < 0 || size_t(index) >= Run.MonRes_MapEntryTb.size()) return -1;
    const MonRes_MapEntry_Stru& e = Run.MonRes_MapEntryTb[size_t(index)];
    if (gw_id) *gw_id = e.gw_id;
    if (res_id) *res_id = e.res_id;
    if (map_gw_id) *map_gw_id = e.map_gw_id;
    if (map_res_id) *map_res_id = e.map_res_id;
    return 0;
}

int Get_MonRes_ValidEntryTb_Num(void)
{
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    return int(Run.MonRes_ValidEntryTb.size());
}

int Get_MonRes_ValidEntryTb_Record(int index, MonRes_ValidEntry_Stru* entry)
{
    std::lock_guard<std::mutex> g(Run.MonResApi_Lock);
    if (!entry || index < 0 || size_t(index) >= Run.MonRes_ValidEntryTb.size()) return -1;
    *entry = Run.MonRes_ValidEntryTb[size_t(index)];
    return 0;
}

int DevLogicAddrTrs2VresId(int logic_addr, uint8_t* vres_id)
{
    // The program kind picks the row, so each kind value needs one in kDoorRuns.
    for (const auto& run : kDoorRuns[int(Variant().kind)]) {
        if (logic_addr >= run.first_addr && logic_addr < run.first_addr + run.count) {
            // In the first row 322 gives 1 + (322 - 320) = 3, in the second 2. Ids repeat between
            // runs, 321 and 385 giving the same one, so an id cannot be turned back into an
            // address. 324 lies in no run and leaves vres_id untouched.
            if (vres_id) *vres_id = uint8_t(run.first_vres + (logic_addr - run.first_addr));
            return 0;
        }
    }
    return -1;
}
