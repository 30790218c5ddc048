#include "app/task_io_server/io_property.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/task_io_server/obj_TableProcess.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

constexpr uint32_t U8 = 0xFF, U16 = 0xFFFF, U24 = 0xFFFFFF, U32 = 0xFFFFFFFFu;

#define IO_NUM(id_, name_, knx_, size_, level_, min_, max_)                                                   \
    {.id = id_, .name = name_, .knx_type = knx_, .kind = IoKind::Number, .address = IO_BUS_ADDRESS_BASE + id_, \
             .level = level_, .dpt = size_, .init_type = 2, .min = min_, .max = max_}
#define IO_TXT(id_, name_, knx_, size_, level_)                                                               \
    {.id = id_, .name = name_, .knx_type = knx_, .kind = IoKind::Text, .address = IO_BUS_ADDRESS_BASE + id_,   \
             .level = level_, .dpt = size_, .init_type = 2, .min = 0, .max = 0}

// EEPROM_ADDR with the ranges of the descriptor arrays, by property id. The image levels
// 54..56 take 0..10: the image code steps 0..9 and the factory value is 10.
constexpr INFO EEPROM_ADDR[IO_PROPERTY_COUNT] = {
    IO_NUM(0, "ID_0_DeviceAddr", "KNX_006_B2_USHORT", 2, 4, 0, U16),
    IO_TXT(1, "ID_1_DeviceName", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(2, "ID_2_DeviceModel", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(3, "ID_3_Description", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(4, "ID_4_FWRevision", "KNX_018_B14_STR14", 15, 0),
    IO_NUM(5, "ID_5_SWRevision", "KNX_009_B2_VERSION", 2, 0, 0, U16),
    IO_NUM(6, "ID_6_ProtocolVersion", "KNX_009_B2_VERSION", 2, 0, 0, U16),
    IO_NUM(7, "ID_7_SerialNumber", "KNX_015_B4_ACCESS", 4, 1, 0, U32),
    IO_NUM(8, "ID_8_MFgDate", "KNX_011_B3_DATE", 3, 1, 0, U24),
    IO_NUM(9, "ID_9_ControlCode", "KNX_006_B2_USHORT", 2, 1, 0, U16),
    IO_TXT(10, "ID_10_DeviceTypeID", "KNX_018_B14_STR14", 15, 0),
    IO_TXT(11, "ID_11_DisplayName", "KNX_018_B14_STR14", 15, 2),
    IO_TXT(12, "ID_12_DisplayMode", "KNX_018_B14_STR14", 15, 2),
    IO_TXT(13, "ID_13_Installation", "KNX_018_B14_STR14", 15, 3),
    IO_TXT(14, "ID_14_Location", "KNX_018_B14_STR14", 15, 3),
    IO_NUM(15, "ID_15_UpdateDate", "KNX_011_B3_DATE", 3, 3, 0, U24),
    IO_NUM(16, "ID_16_AccessPassword", "KNX_012_B4_UINT", 4, 3, 0, U32),
    IO_NUM(17, "ID_17_EventUpload", "KNX_001_B1_BIT0", 1, 3, 0, 1),
    IO_NUM(18, "ID_18_WaitVoltage", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    IO_NUM(19, "ID_19_WorkVoltage", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    IO_TXT(20, "ID_20_IPAddress", "KNX_020_B19_STR19", 16, 0),
    IO_TXT(21, "ID_21_MACAddress", "KNX_020_B19_STR19", 18, 0),
    IO_TXT(22, "ID_22_GWAddress", "KNX_020_B19_STR19", 16, 0),
    IO_TXT(23, "ID_23_Mask", "KNX_020_B19_STR19", 16, 0),
    IO_NUM(24, "ID_24_SCENE0_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(25, "ID_25_SCENE1_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(26, "ID_26_SCENE2_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(27, "ID_27_SCENE3_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(28, "ID_28_DS2_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(29, "ID_29_DS3_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(30, "ID_30_DS4_TUNE", "KNX_004_B1_UCHAR", 1, 0, 1, 20),
    IO_NUM(31, "ID_31_DAY_CALL_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(32, "ID_32_NIGHT_CALL_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(33, "ID_33_SCENE0_EXTEND", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(34, "ID_34_SCENE0_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(35, "ID_35_SCENE0_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(36, "ID_36_SCENE0_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(37, "ID_37_SCENE1_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(38, "ID_38_SCENE1_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(39, "ID_39_SCENE1_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(40, "ID_40_SCENE2_COUNT_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 1, U8),
    IO_NUM(41, "ID_41_SCENE2_TIME_LIMIT", "KNX_004_B1_UCHAR", 1, 0, 3, U8),
    IO_NUM(42, "ID_42_SCENE2_CONTROL_PRIORITY", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(43, "ID_43_RING_CRESCENDO", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(44, "ID_44_SCENE3_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(45, "ID_45_SCENE4_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(46, "ID_46_SCENE5_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(47, "ID_47_SCENE6_VOLUME", "KNX_004_B1_UCHAR", 1, 0, 0, 9),
    IO_NUM(48, "ID_48_RTC_SYNC_DISABLE", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(49, "ID_49_MONITOR_TIME_LIMIT", "KNX_006_B2_USHORT", 2, 0, 6, 600),
    IO_NUM(50, "ID_50_TIME_FORMAT", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(51, "ID_51_DATE_FORMAT", "KNX_004_B1_UCHAR", 1, 0, 0, 1),
    IO_NUM(52, "ID_52_DAY_NIGHIT_DELIMIT", "KNX_006_B2_USHORT", 2, 0, 0, U16),
    {.id = 53, .name = "ID_53", .knx_type = "KnxVar_S", .kind = IoKind::Var, .address = IO_BUS_ADDRESS_BASE + 53,
            .level = 0, .dpt = 255, .init_type = 2, .min = 0, .max = 0},
    IO_NUM(54, "ID_54", "number", 1, 0, 0, 10),
    IO_NUM(55, "ID_55", "number", 1, 0, 0, 10),
    IO_NUM(56, "ID_56", "number", 1, 0, 0, 10),
    IO_NUM(57, "ID_57_TIME_ZONE", "number", 1, 0, 0, 24),
    IO_NUM(58, "ID_58_DHCP_ENABLE", "number", 1, 0, 0, 1),
    IO_NUM(59, "ID_59_IPCDHCP_ENABLE", "number", 1, 0, 0, 1),
    IO_NUM(60, "ID_60_TIME_NTP_ENABLE", "number", 1, 0, 0, 1),
    IO_TXT(61, "ID_61_IPC_LOGIN_NAME", "text", 20, 0),
    IO_TXT(62, "ID_62_IPC_LOGIN_PWD", "text", 20, 0),
    IO_NUM(63, "ID_63_IPC_MONITOR_CHANNEL", "number", 1, 0, 0, 10),
    IO_NUM(64, "ID_64_DATE_FORMAT", "number", 1, 0, 0, 2),
};

#undef IO_NUM
#undef IO_TXT

// a row out of place would give a property another's range
constexpr bool RowsInIdOrder()
{
    for (int i = 0; i < IO_PROPERTY_COUNT; i++)
        if (EEPROM_ADDR[i].id != i || EEPROM_ADDR[i].address != IO_BUS_ADDRESS_BASE + uint32_t(i)) return false;
    return true;
}
static_assert(RowsInIdOrder(), "property rows must stand in id order");

}  // namespace

int IoProperty_Count(void)
{
    const int max = Variant().property_id_max;
    return max >= 0 && max < IO_PROPERTY_COUNT ? max + 1 : IO_PROPERTY_COUNT;
}

const INFO* IoProperty_Info(int property_id)
{
    if (property_id < 0 || property_id >= IoProperty_Count()) return nullptr;
    return &EEPROM_ADDR[property_id];
}

int IoProperty_Size(int property_id)
{
    const INFO* d = IoProperty_Info(property_id);
    if (!d) return 0;
    return d->kind == IoKind::Var ? KNX_VAR_LEN : d->dpt;
}

int IoProperty_ParseNumber(const char* text, uint32_t* value)
{
    if (!text) return -1;
    const char* hex = strstr(text, "0x");
    const char* p = hex ? hex + 2 : text;
    while (!hex && (*p == ' ' || *p == '\t')) p++;
    const int base = hex ? 16 : 10;
    // strtoul would take a sign or blanks: only digits of the base may start the number
    if (!(base == 16 ? isxdigit(uint8_t(*p)) : isdigit(uint8_t(*p)))) return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(p, &end, base);
    if (errno != 0 || v > 0xFFFFFFFFull) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
    if (*end != '\0') return -1;
    *value = uint32_t(v);
    return 0;
}

// ======================= the property table and its files =======================

namespace {

constexpr int IO_SAVE_TIMER_TICKS = 200;  // 5 s
constexpr int IO_SAVE_MSG_LEN = 37;
constexpr int IO_FIELD_MAX = 100;          // a value is read with this limit
constexpr mode_t IO_FILE_MODE = 0600;      // the table holds the access and camera passwords

// IO_STATE_S, with the lock every reader and writer of the table takes: the table is
// replaced whole by a reload or a factory reset while direct readers may be reading
struct IO_STATE_S {
    std::mutex lock;
    OS_TIMER saveTimer{};
    bool timer_registered = false;
    std::atomic<uint8_t> mustSaveFlag{0};
    one_zaf_table* pTable = nullptr;
};
IO_STATE_S ioProperty;

std::string AddrText(const INFO* d)
{
    char s[16];
    snprintf(s, sizeof s, "0x%08x", d->address);
    return s;
}

// a table the property code can use: the columns addr and value, in this order (rows are
// written as the address, a comma and the value)
bool UsableTable(one_zaf_table* t)
{
    return t && t->keyname_cnt == 2 && get_keyname_index(t, "addr") == 0 && get_keyname_index(t, "value") == 1;
}

one_zaf_table* LoadUsable(const char* path)
{
    one_zaf_table* t = load_zaf_table_file(path);
    if (t && !UsableTable(t)) {
        TRACE_E("property table %s: no addr and value columns", path);
        t = free_zaf_table_file_buffer(t);
    }
    return t;
}

// the row of a property, or -1
int FindRow(one_zaf_table* t, const INFO* d)
{
    if (!t) return -1;
    one_zaf_dat* r = get_one_zaf_record(t, "addr", AddrText(d).c_str(), 0);
    return r ? int(r - t->precord) : -1;
}

// field 1 of row n, at most 100 characters; false when the row has no such field
bool RowValue(one_zaf_table* t, int n, std::string* out)
{
    char buf[IO_FIELD_MAX + 1];
    int len = IO_FIELD_MAX;
    one_zaf_dat* r = get_one_zaf_record_without_keyvalue(t, n);
    if (!r || get_one_record_string(r, 1, buf, &len) != 0) return false;
    out->assign(buf, size_t(len));
    return true;
}

// a numeric row holds a number inside the property's range
bool NumberRowValid(one_zaf_table* t, int n, const INFO* d)
{
    std::string v;
    uint32_t x = 0;
    return RowValue(t, n, &v) && IoProperty_ParseNumber(v.c_str(), &x) == 0 && x >= d->min && x <= d->max;
}

bool ReplaceRow(one_zaf_table* t, int n, const std::string& text)
{
    one_zaf_dat rec{int(text.size()), const_cast<char*>(text.data())};
    return Modify_one_zaf_record(&rec, t, n) == 0;
}

bool AppendRow(one_zaf_table* t, const one_zaf_dat& src)
{
    one_zaf_dat rec{};
    if (one_zaf_dat_set(&rec, src.pdat, src.len) != 0) return false;
    if (add_one_zaf_record(t, &rec) == 0) return true;
    free(rec.pdat);
    return false;
}

// texts and variable data go into a table file: these characters cannot stand there
bool StorableText(const uint8_t* b, int n)
{
    for (int i = 0; i < n; i++)
        if (b[i] == ',' || b[i] == '\r' || b[i] == '\n' || b[i] == 0) return false;
    return true;
}

void MarkChanged()
{
    ioProperty.mustSaveFlag.store(1);
    // the file is written 5 s after the first write of a run: restarting the timer at each
    // write would put the save off for as long as writes keep coming
    if (ioProperty.timer_registered) OS_StartTimerIfStopped(&ioProperty.saveTimer);
}

// the check of a loaded table against the factory table, by property address: a numeric
// row that does not parse or lies outside its range, and a missing row, take the factory
// row. true when something changed.
bool CheckAgainstFactory(one_zaf_table* t, one_zaf_table* factory)
{
    bool changed = false;
    for (int id = 0; id < IoProperty_Count(); id++) {
        const INFO* d = &EEPROM_ADDR[id];
        const int n = FindRow(t, d);
        if (n >= 0 && (d->kind != IoKind::Number || NumberRowValid(t, n, d))) continue;
        const int f = FindRow(factory, d);
        one_zaf_dat* fr = f >= 0 ? get_one_zaf_record_without_keyvalue(factory, f) : nullptr;
        if (!fr) continue;
        const bool ok = n >= 0 ? Modify_one_zaf_record(fr, t, n) == 0 : AppendRow(t, *fr);
        if (ok) {
            TRACE_TAG("IO", "property %d: %s row taken from the factory file", id, n >= 0 ? "bad" : "missing");
            changed = true;
        }
    }
    return changed;
}

// the working file becomes the backup: 1 moved, 0 there was none, -1 failed
int MoveToBackup()
{
    const std::string bak = UnitPath(IO_DATA_BAK_TABLE);
    if (rename(UnitPath(IO_DATA_TABLE).c_str(), bak.c_str()) != 0) {
        if (errno == ENOENT) return 0;
        TRACE_E("rename %s: %s", IO_DATA_TABLE, strerror(errno));
        return -1;
    }
    // a working file that came with the unit may be readable by all: the backup holds passwords
    chmod(bak.c_str(), IO_FILE_MODE);
    return 1;
}

// writes the table; keep_backup: the file it replaces becomes io_data_bak_table.csv
int SaveLocked(bool keep_backup)
{
    if (!ioProperty.mustSaveFlag.load()) return 0;
    if (!ioProperty.pTable) return 2;
    if (keep_backup && MoveToBackup() < 0) return 1;
    // temporary file, flushed and renamed over: a cut leaves the old or the new file whole
    if (save_zaf_table_file_whole(ioProperty.pTable, IO_DATA_TABLE, IO_FILE_MODE) != ZAF_SAVE_OK) return 2;
    ioProperty.mustSaveFlag.store(0);
    if (ioProperty.timer_registered) OS_StopTimer(&ioProperty.saveTimer);
    return 0;
}

// A head that declares shorter fields than the factory file's would cut the values the
// table holds (and the factory rows it takes): such a file counts as damaged.
bool KeepsFactoryLengths(one_zaf_table* t, one_zaf_table* factory)
{
    if (!factory) return true;
    for (const char* column : {"addr", "value"}) {
        const int ti = get_keyname_index(t, column), fi = get_keyname_index(factory, column);
        if (t->pkeyname_len[ti] < factory->pkeyname_len[fi]) return false;
    }
    return true;
}

one_zaf_table* LoadWorking(const char* path, one_zaf_table* factory)
{
    one_zaf_table* t = LoadUsable(path);
    if (t && !KeepsFactoryLengths(t, factory)) {
        TRACE_E("property table %s: its fields are shorter than the factory file's", path);
        t = free_zaf_table_file_buffer(t);
    }
    return t;
}

int LoadLocked()
{
    ioProperty.pTable = free_zaf_table_file_buffer(ioProperty.pTable);
    one_zaf_table* factory = LoadUsable(IO_DATA_DEFAULT_TABLE);
    bool from_backup = false;
    one_zaf_table* t = LoadWorking(IO_DATA_TABLE, factory);
    if (!t) {
        t = LoadWorking(IO_DATA_BAK_TABLE, factory);
        from_backup = t != nullptr;
        if (t) TRACE_TAG("IO", "%s missing or damaged: the backup is loaded", IO_DATA_TABLE);
    }
    if (!t) {
        // no working table and no backup: start from the factory values, unchecked
        if (!factory) {
            TRACE_E("property table: neither %s nor %s could be loaded", IO_DATA_TABLE, IO_DATA_DEFAULT_TABLE);
            return 1;
        }
        const bool copied = save_zaf_table_file_whole(factory, IO_DATA_TABLE, IO_FILE_MODE) == ZAF_SAVE_OK;
        // values that could not be written still serve; the save stays due
        ioProperty.mustSaveFlag.store(copied ? 0 : 1);
        ioProperty.pTable = factory;
        return 0;
    }
    ioProperty.pTable = t;
    // the backup stands in for a working file that is missing or damaged: write it back
    // without letting the damaged file replace the good backup
    if (from_backup) ioProperty.mustSaveFlag.store(1);
    if (!factory) {
        TRACE_E("property table: %s does not load, values are not checked", IO_DATA_DEFAULT_TABLE);
        SaveLocked(!from_backup);
        return 2;
    }
    if (CheckAgainstFactory(t, factory)) ioProperty.mustSaveFlag.store(1);
    free_zaf_table_file_buffer(factory);
    SaveLocked(!from_backup);
    return 0;
}

// ---- reads and writes of one property, under the lock ----

int ReadVarLocked(IoRemote_S* msg, int n)
{
    IoServer_STRUCT& d = msg->msg_dat;
    std::string v;
    RowValue(ioProperty.pTable, n, &v);
    // "0x%04x 0x%04x <data>": type, data length, one word of data
    KnxVar_S var{};
    const char* p = v.c_str();
    char* end = nullptr;
    var.type = uint16_t(strtoul(p, &end, 16));
    p = end;
    var.len = uint16_t(strtoul(p, &end, 16));
    p = end;
    while (*p == ' ') p++;
    int dn = 0;
    while (p[dn] && p[dn] != ' ' && dn < IO_VAR_DATA_MAX) dn++;
    memcpy(var.data, p, size_t(dn));
    if (var.len > IO_VAR_DATA_MAX) var.len = IO_VAR_DATA_MAX;
    memset(d.ptr_data, 0, sizeof d.ptr_data);
    KnxVar_Pack(var, d.ptr_data);
    d.len = uint8_t(var.len + 4);
    d.result = 0;
    return 0;
}

int WriteVarLocked(IoRemote_S* msg, int n, int value_bytes)
{
    IoServer_STRUCT& d = msg->msg_dat;
    const int came = std::min<int>(d.len, value_bytes);
    KnxVar_S var;
    if (KnxVar_Unpack(d.ptr_data, came, &var) != 0) {
        var = KnxVar_S{};
    }
    // never more data than the value holds or than came
    const int dn = std::clamp(std::min<int>(var.len, came - 4), 0, IO_VAR_DATA_MAX);
    if (!StorableText(var.data, dn)) {
        d.result = 3;
        d.len = 0;
        return 3;
    }
    char head[40];
    snprintf(head, sizeof head, "0x%08x,0x%04x 0x%04x ", EEPROM_ADDR[IO_PROPERTY_VAR].address, var.type, dn);
    std::string row = head;
    row.append(reinterpret_cast<const char*>(var.data), size_t(dn));
    if (!ReplaceRow(ioProperty.pTable, n, row)) {
        d.result = 2;
        d.len = 0;
        return 2;
    }
    var.len = uint16_t(dn);
    memset(var.data + dn, 0, size_t(IO_VAR_DATA_MAX - dn));
    KnxVar_Pack(var, d.ptr_data);
    d.len = uint8_t(dn + 4);
    d.result = 0;
    MarkChanged();
    return 0;
}

int ReadLocked(IoRemote_S* msg)
{
    IoServer_STRUCT& d = msg->msg_dat;
    const INFO* info = IoProperty_Info(d.property_id);
    auto fail = [&](uint8_t r) {
        d.result = r;
        d.len = 0;
        return int(r);
    };
    if (!info) return fail(3);
    const int n = FindRow(ioProperty.pTable, info);
    if (n < 0) return fail(1);
    if (info->kind == IoKind::Var) return ReadVarLocked(msg, n);
    std::string v;
    if (!RowValue(ioProperty.pTable, n, &v)) return fail(1);
    memset(d.ptr_data, 0, sizeof d.ptr_data);
    if (info->kind == IoKind::Number) {
        uint32_t x = 0;
        if (IoProperty_ParseNumber(v.c_str(), &x) != 0 || x < info->min || x > info->max) return fail(2);
        for (int i = 0; i < info->dpt; i++) d.ptr_data[i] = uint8_t(x >> (8 * i));
        d.len = info->dpt;
    } else {
        const int len = std::min({int(d.len), int(v.size()), IO_VALUE_MAX});
        memcpy(d.ptr_data, v.data(), size_t(len));
        d.len = uint8_t(len);
    }
    d.result = 0;
    return 0;
}

int WriteLocked(IoRemote_S* msg, int value_bytes)
{
    IoServer_STRUCT& d = msg->msg_dat;
    const INFO* info = IoProperty_Info(d.property_id);
    auto fail = [&](uint8_t r) {
        d.result = r;
        d.len = 0;
        return int(r);
    };
    if (!info) return fail(3);
    const int n = FindRow(ioProperty.pTable, info);
    if (n < 0) return fail(2);
    if (info->kind == IoKind::Var) return WriteVarLocked(msg, n, value_bytes);
    const int came = std::clamp(std::min<int>(d.len, value_bytes), 0, IO_VALUE_MAX);
    std::string row = AddrText(info) + ",";
    if (info->kind == IoKind::Number) {
        // bytes beyond the property's size must be 0, or the value does not fit
        uint32_t x = 0;
        for (int i = 0; i < came; i++) {
            if (i < info->dpt)
                x |= uint32_t(d.ptr_data[i]) << (8 * i);
            else if (d.ptr_data[i] != 0)
                return fail(3);
        }
        if (x < info->min || x > info->max) return fail(3);
        char v[16];
        snprintf(v, sizeof v, "0x%.*x", 2 * info->dpt, x);
        row += v;
    } else {
        if (!StorableText(d.ptr_data, came)) return fail(3);
        row.append(reinterpret_cast<const char*>(d.ptr_data), size_t(came));
        d.len = uint8_t(came);
    }
    if (!ReplaceRow(ioProperty.pTable, n, row)) return fail(2);
    d.result = 0;
    MarkChanged();
    return 0;
}

}  // namespace

void IoServerStateInit(void)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    ioProperty.pTable = free_zaf_table_file_buffer(ioProperty.pTable);
    ioProperty.mustSaveFlag.store(0);
    if (!ioProperty.timer_registered) {
        ioProperty.timer_registered = OS_CreateTimer(&ioProperty.saveTimer, SaveIoDataTimerCallback,
                                                     IO_SAVE_TIMER_TICKS) > 0;
        if (!ioProperty.timer_registered) TRACE_E("property save timer: no timer slot");
    }
}

int load_io_data_table(void)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    return LoadLocked();
}

int InnerRead(IoRemote_S* msg)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    return ReadLocked(msg);
}

int InnerWrite(IoRemote_S* msg, int value_bytes)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    return WriteLocked(msg, value_bytes);
}

int InnerReadWriteVar(IoRemote_S* msg, int write, int value_bytes)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    msg->msg_dat.property_id = IO_PROPERTY_VAR;
    return write ? WriteLocked(msg, value_bytes) : ReadLocked(msg);
}

int SaveIoDataTable(void)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    return SaveLocked(true);
}

int FactoryDefaultProcess(IoRemote_S* msg)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    IoServer_STRUCT& d = msg->msg_dat;
    d.len = 0;
    d.result = 1;
    one_zaf_table* factory = LoadUsable(IO_DATA_DEFAULT_TABLE);
    if (!factory) {
        TRACE_E("factory reset: %s does not load", IO_DATA_DEFAULT_TABLE);
        return 1;
    }
    const std::string work = UnitPath(IO_DATA_TABLE), bak = UnitPath(IO_DATA_BAK_TABLE);
    const int moved = MoveToBackup();
    if (moved < 0) {
        free_zaf_table_file_buffer(factory);
        return 1;
    }
    if (save_zaf_table_file_whole(factory, IO_DATA_TABLE, IO_FILE_MODE) != ZAF_SAVE_OK) {
        // the working file comes back: a failed reset changes nothing
        if (moved) rename(bak.c_str(), work.c_str());
        free_zaf_table_file_buffer(factory);
        return 1;
    }
    ioProperty.mustSaveFlag.store(0);
    if (ioProperty.timer_registered) OS_StopTimer(&ioProperty.saveTimer);
    free_zaf_table_file_buffer(ioProperty.pTable);
    ioProperty.pTable = factory;
    d.result = 0;
    return 0;
}

void SaveIoDataTimerCallback(void)
{
    if (!ioProperty.mustSaveFlag.load()) {
        OS_StopTimer(&ioProperty.saveTimer);
        return;
    }
    // the file is written on task 101, never on the timer thread
    uint8_t msg[IO_SAVE_MSG_LEN] = {MSG_ID_IO_SERVER, MSG_ID_IO_SERVER, IO_MSG_SAVE, 0};
    push_vdp_common_queue(task_io_server.p_msg_buf, msg, sizeof msg);
    OS_RetriggerTimer(&ioProperty.saveTimer);
}

int IoProperty_MustSave(void) { return ioProperty.mustSaveFlag.load(); }

void IoProperty_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(ioProperty.lock);
    ioProperty.pTable = free_zaf_table_file_buffer(ioProperty.pTable);
    ioProperty.mustSaveFlag.store(0);
    ioProperty.timer_registered = false;
}
