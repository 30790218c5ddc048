/*
 * Keeps the gateway, room and intercom room tables in memory and answers lookups on them, above
 * all the mapping between gateway ids and IPv4 addresses. A load reads the files first, builds the
 * guard copy, then swaps pointers and column positions in Run under its lock and frees the old
 * tables afterwards. Lookups take the same lock, walk the rows from the first and decode each one
 * afresh; of the decoded data only this unit's extend mode is remembered. Functions ending in
 * Locked expect the caller to hold the lock, which is not recursive. Values from the unit's
 * providers are fetched before it is taken.
 */
#include "app/task_io_server/obj_IPDeviceTable.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/ip_device_env.h"
#include "app/trace.h"
#include "app/variant.h"

namespace {

// Both limits exclude the terminator and must stay one below the arrays they fill: 20 for name[21]
// and the scratch buffers, 8 for ip_input[9].
constexpr int kFieldMax = 20;  // characters read from a field
constexpr int kInputMax = 8;   // characters of INPUT and INPUT_PREFIX

struct WordCode {
    const char* word;
    uint8_t code;
};
const WordCode kDevTypeWords[] = {
    {.word = "Gateway_JOV", .code = IPDevType_Gateway_JOV},
    {.word = "EntryUnit_JOV", .code = IPDevType_EntryUnit_JOV},
    {.word = "EntryUnit", .code = IPDevType_EntryUnit},
    {.word = "GuardUnit", .code = IPDevType_GuardUnit},
    {.word = "PCStation", .code = IPDevType_PCStation},
};
const WordCode kExtendWords[] = {
    {.word = "NOEXTEND", .code = JOV_Extend_NoExtend},
    {.word = "YQ_32", .code = JOV_Extend_Yq32},
    {.word = "YQ_128", .code = JOV_Extend_Yq128},
    {.word = "XB_SYS", .code = JOV_Extend_XbSys},
};

// the one remembered network answer of the DHCP mode
struct Node2IpCache {
    bool valid = false;
    uint16_t node_id = 0;
    int ip = 0;
    long long time = 0;  // seconds of the cache clock when stored or last used
};

// The pointers and the column positions belong together: positions are read from one table's head,
// so both change in the same locked section. Otherwise a lookup could read a new table with the
// old table's columns.
struct IpDeviceTable_Run {
    std::mutex lock;  // every lookup, every replacement, the cache
    one_zaf_table* pip_map_table = nullptr;
    one_zaf_table* pdevice_map_table = nullptr;
    one_zaf_table* pintercom_room_table = nullptr;
    one_zaf_table* pzaf_gl_device_table = nullptr;
    GwTableCols gw_cols{-1, -1, -1, -1, -1, -1, -1};
    RoomTableCols room_cols{-1, -1, -1, -1, -1, -1};
    RoomTableCols intercom_cols{-1, -1, -1, -1, -1, -1};
    // Separate flag because 0 in SelfUnit_IpAddr cannot tell "never looked up" from a unit whose
    // address is still 0.
    bool self_looked_up = false;
    uint32_t SelfUnit_IpAddr = 0;
    uint8_t SelfUnitExtendMode = JOV_Extend_NoExtend;
    Node2IpCache Node2Ip_Cache;

    // These three are atomics because they are read without the table lock. Only the pointer is
    // stored, so a test's provider table has to outlive its use here.
    std::atomic<const IpDeviceTableEnv*> test_env{nullptr};
    std::atomic<bool> fake_clock{false};
    std::atomic<long long> fake_now{0};
};
IpDeviceTable_Run Run;

const IpDeviceTableEnv& Env()
{
    const IpDeviceTableEnv* e = Run.test_env.load();
    return e ? *e : IpDeviceEnv_Unit();
}

// the cache ages on the monotonic clock: the unit steps its wall clock
long long CacheNow()
{
    if (Run.fake_clock.load()) return Run.fake_now.load();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec;
}

// the field of a column cut to max characters, "" when the record lacks it
void Field(const one_zaf_dat* rec, int col, int max, char* dst)
{
    // len goes in as the limit, and dst needs max + 1 bytes. A missing column and a failed read
    // both end as an empty string, so the decoders need no error path per field.
    int len = max;
    if (col < 0 || get_one_record_string(rec, col, dst, &len) != 0) dst[0] = '\0';
}

// Base 10 is fixed so that leading zeros do not turn a number octal: "010" is 10. Empty or
// non-numeric text gives 0, which is how an absent numeric column decodes.
long Decimal(const char* s) { return strtol(s, nullptr, 10); }

uint8_t CodeOf(const WordCode* rows, size_t n, const char* text, uint8_t other)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(rows[i].word, text) == 0) return rows[i].code;
    return other;
}

void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void PutText(uint8_t* p, const char* text, size_t size)
{
    // Clearing the whole field first keeps stale bytes out of the packed form and guarantees a
    // terminator, since at most size - 1 characters are copied. "101" in a 9-byte field becomes
    // three characters and six zeros.
    memset(p, 0, size);
    size_t n = strnlen(text, size - 1);
    memcpy(p, text, n);
}
void GetText(const uint8_t* p, size_t size, char* out)
{
    memcpy(out, p, size);
    // Packed input may lack a terminator, so the last byte is overwritten; a completely filled
    // 9-byte field keeps its first 8 characters.
    out[size - 1] = '\0';
}

// A copy of the gateway rows whose DEVICE_TYPE contains "GuardUnit", then of those that
// contain "PCStation"; a table of its own, so it never outlives rows it borrowed.
one_zaf_table* BuildGuardTable(one_zaf_table* gw)
{
    one_zaf_table* guard = search_zaf_table_with_key_value(gw, "DEVICE_TYPE", "GuardUnit", 0);
    one_zaf_table* pc = search_zaf_table_with_key_value(gw, "DEVICE_TYPE", "PCStation", 0);
    one_zaf_table* copy = nullptr;
    // With neither search giving a table there is nothing to copy, and null is returned without an
    // error trace.
    if (guard || pc) {
        int cnt = gw->keyname_cnt;
        // calloc leaves the entries not yet reached with null pointers, so the clean-up below can
        // free every entry even when the copying stopped halfway.
        auto* names = static_cast<one_zaf_dat*>(calloc(size_t(cnt), sizeof(one_zaf_dat)));
        auto* maxes = static_cast<int*>(calloc(size_t(cnt), sizeof(int)));
        bool ok = names && maxes;
        for (int i = 0; ok && i < cnt; i++) {
            ok = one_zaf_dat_set(&names[i], gw->pkeyname[i].pdat, gw->pkeyname[i].len) == 0;
            maxes[i] = gw->pkeyname_len[i];
        }
        copy = ok ? create_one_zaf_table(cnt, names, maxes) : nullptr;
        // Once the table is created it owns names and maxes; only when creation failed or was
        // never tried must they be freed here.
        if (!copy) {
            for (int i = 0; names && i < cnt; i++) free(names[i].pdat);
            free(names);
            free(maxes);
        }
        for (one_zaf_table* v : {guard, pc}) {
            for (int i = 0; copy && v && i < v->record_cnt; i++) {
                one_zaf_dat rec{0, nullptr};
                if (one_zaf_dat_set(&rec, v->precord[i].pdat, v->precord[i].len) != 0 ||
                    add_one_zaf_record(copy, &rec) != 0) {
                    // A record that was not added still belongs to this function, while added ones
                    // go with the table. The partial copy is dropped too: the caller gets a
                    // complete view or none.
                    free(rec.pdat);
                    copy = free_zaf_table_file_buffer(copy);
                }
            }
        }
        if (!copy) TRACE_E("the guard view could not be built");
    }
    release_one_zaf_tabl(guard);
    release_one_zaf_tabl(pc);
    return copy;
}

void ReloadSelfExtendModeLocked(uint32_t self_ip)
{
    // The result is remembered even when there is no table or no matching row, so a failed search
    // is not repeated at each query, only after a reload or an address change.
    Run.self_looked_up = true;
    Run.SelfUnit_IpAddr = self_ip;
    Run.SelfUnitExtendMode = JOV_Extend_NoExtend;
    one_zaf_table* gw = Run.pip_map_table;
    for (int n = 0; gw && n < gw->record_cnt; n++) {
        ip_table_t r;
        if (IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(gw, n), Run.gw_cols, &r) != 0) continue;
        if (r.ip_addr == self_ip && r.device_type == IPDevType_Gateway_JOV) {
            Run.SelfUnitExtendMode = r.extend_mode;
            return;
        }
    }
}

// 0 and the first gateway row for which match is true, or -1
template <typename Match>
int FindGatewayLocked(Match match, ip_table_t* out)
{
    // The first match wins when rows are duplicated. Rows are decoded straight into out, so after
    // -1 it may hold the last row that did not match; callers read it only after 0.
    one_zaf_table* gw = Run.pip_map_table;
    for (int n = 0; gw && n < gw->record_cnt; n++) {
        if (IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(gw, n), Run.gw_cols, out) != 0) continue;
        if (match(*out)) return 0;
    }
    return -1;
}

one_zaf_table* LoadNamed(const char* path)
{
    one_zaf_table* t = load_zaf_table_file(path);
    if (t) TRACE_PRINT("load table from \"%s\".\n", path);
    return t;
}

uint32_t WithLastOctet(uint32_t ip, uint8_t octet)
{
    // The mask is applied in host order so that it hits the last octet whatever the byte order of
    // the processor. An address ending in 50 with octet 7 becomes the same network ending in 7.
    return htonl((ntohl(ip) & 0xFFFFFF00u) | octet);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// packed forms

int IpTable_Pack(const ip_table_t& r, uint8_t* out, int cap)
{
    // Fields are written one by one at fixed offsets because the struct in memory is padded: the
    // text fields end at byte 39, but its 4-byte alignment makes it 40 bytes long.
    if (!out || cap < IP_TABLE_T_SIZE) return -1;
    PutLe16(out, uint16_t(r.ipnode_id));
    out[2] = r.device_type;
    out[3] = r.proterty;
    memcpy(out + 4, &r.ip_addr, 4);  // already in network order
    out[8] = r.extend_mode;
    PutText(out + 9, r.ip_input, sizeof r.ip_input);
    PutText(out + 18, r.name, sizeof r.name);
    return IP_TABLE_T_SIZE;
}

int IpTable_Unpack(const uint8_t* b, int len, ip_table_t* r)
{
    if (!b || !r || len < IP_TABLE_T_SIZE) return -1;
    r->ipnode_id = int16_t(GetLe16(b));
    r->device_type = b[2];
    r->proterty = b[3];
    memcpy(&r->ip_addr, b + 4, 4);
    r->extend_mode = b[8];
    GetText(b + 9, sizeof r->ip_input, r->ip_input);
    GetText(b + 18, sizeof r->name, r->name);
    return 0;
}

int DevTable_PackedSize(void) { return Variant().dev_table_short ? DEV_TABLE_T_SHORT_SIZE : DEV_TABLE_T_SIZE; }

int DevTable_Pack(const dev_table_t& r, uint8_t* out, int cap)
{
    // The size follows the variant in force at the call, not the record. The short form is a plain
    // prefix of the long one: bytes 0 to 34 are laid out alike, and the long form adds the high id
    // byte and the button number.
    const int size = DevTable_PackedSize();
    if (!out || cap < size) return -1;
    out[0] = r.ipnode_id;
    PutText(out + 1, r.ip_input, sizeof r.ip_input);
    PutText(out + 10, r.name, sizeof r.name);
    PutLe16(out + 31, uint16_t(r.logic_addr));
    PutLe16(out + 33, uint16_t(r.virtual_device));
    if (size == DEV_TABLE_T_SHORT_SIZE) return size;
    out[35] = r.ipnode_id_hi;
    PutLe16(out + 36, uint16_t(r.btn_num));
    return DEV_TABLE_T_SIZE;
}

int DevTable_Unpack(const uint8_t* b, int len, dev_table_t* r)
{
    const int size = DevTable_PackedSize();
    if (!b || !r || len < size) return -1;
    r->ipnode_id = b[0];
    GetText(b + 1, sizeof r->ip_input, r->ip_input);
    GetText(b + 10, sizeof r->name, r->name);
    r->logic_addr = int16_t(GetLe16(b + 31));
    r->virtual_device = int16_t(GetLe16(b + 33));
    // The short form cannot carry these two, so they are set to 0 rather than left undefined.
    // Gateway id 300 (0x012C) therefore comes back as 44 after a short round trip.
    r->ipnode_id_hi = size == DEV_TABLE_T_SHORT_SIZE ? 0 : b[35];
    r->btn_num = size == DEV_TABLE_T_SHORT_SIZE ? 0 : int16_t(GetLe16(b + 36));
    return 0;
}

// ---------------------------------------------------------------------------------------
// decoding

IPDevType IpDevType_FromText(const char* text)
{
    if (!text) return IPDevType_Unkown;
    return IPDevType(CodeOf(kDevTypeWords, std::size(kDevTypeWords), text, IPDevType_Unkown));
}

JOV_ExtendMode_Enum JovExtendMode_FromText(const char* text)
{
    if (!text) return JOV_Extend_Unkown;
    return JOV_ExtendMode_Enum(CodeOf(kExtendWords, std::size(kExtendWords), text, JOV_Extend_Unkown));
}

uint32_t IpDeviceTable_ParseIp(const char* text)
{
    if (!text) return 0xFFFFFFFFu;
    uint32_t host = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        // The dot is checked before each part but the first. Text that ends early stops here,
        // since its terminator is not a dot, and nothing beyond it is read.
        if (part > 0 && *p++ != '.') return 0xFFFFFFFFu;
        int digits = 0, v = 0;
        // Up to four digits are taken so that a part that is too long is noticed by its count
        // below, while v cannot pass 9999.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255) return 0xFFFFFFFFu;
        host = host << 8 | uint32_t(v);
    }
    // Anything left after the fourth part, even a space, rejects the whole text.
    return *p ? 0xFFFFFFFFu : htonl(host);
}

GwTableCols GetIpTable_Keyname_Index(const one_zaf_table* t)
{
    return {
        .ipaddr = get_keyname_index(t, "IP_ADDR"),
        .nodeid = get_keyname_index(t, "GATEWAY_SN"),
        .devicetype = get_keyname_index(t, "DEVICE_TYPE"),
        .extendmode = get_keyname_index(t, "EXTEND_MODE"),
        .name = get_keyname_index(t, "NAME"),
        .input = get_keyname_index(t, "INPUT_PREFIX"),
        .property = get_keyname_index(t, "PROPERTY"),
    };
}

RoomTableCols GetRoomTable_Keyname_Index(const one_zaf_table* t)
{
    return {
        .nodeid = get_keyname_index(t, "GATEWAY_SN"),
        .logicaddr = get_keyname_index(t, "ADDR"),
        .input = get_keyname_index(t, "INPUT"),
        .name = get_keyname_index(t, "NAME"),
        .virtualdev = get_keyname_index(t, "VIRTUAL_DEVICE"),
        .btnnrb = get_keyname_index(t, "BTN_NUM"),
    };
}

int IpTable_DecodeRecord(const one_zaf_dat* rec, const GwTableCols& c, ip_table_t* out)
{
    if (!rec || !out) return -1;
    char f[kFieldMax + 1];
    // Missing fields do not reject a row. It then has id 0, property 0, address 0xFFFFFFFF and the
    // Unkown codes for type and extend mode, the latter being different from NoExtend.
    memset(out, 0, sizeof *out);
    Field(rec, c.nodeid, kFieldMax, f);
    // Ids above 32767 turn negative in this signed field: 40000 is stored as -25536. Lookups cast
    // back to uint16_t before comparing or returning, which restores 40000.
    out->ipnode_id = int16_t(Decimal(f));
    Field(rec, c.devicetype, kFieldMax, f);
    out->device_type = IpDevType_FromText(f);
    Field(rec, c.property, kFieldMax, f);
    out->proterty = uint8_t(Decimal(f));
    Field(rec, c.ipaddr, kFieldMax, f);
    out->ip_addr = IpDeviceTable_ParseIp(f);
    Field(rec, c.extendmode, kFieldMax, f);
    out->extend_mode = JovExtendMode_FromText(f);
    Field(rec, c.input, kInputMax, out->ip_input);
    Field(rec, c.name, kFieldMax, out->name);
    return 0;
}

int DevTable_DecodeRecord(const one_zaf_dat* rec, const RoomTableCols& c, dev_table_t* out)
{
    if (!rec || !out) return -1;
    char f[kFieldMax + 1];
    memset(out, 0, sizeof *out);
    Field(rec, c.nodeid, kFieldMax, f);
    // The id is split over two bytes that do not lie side by side in the record: 300 gives low
    // byte 44 and high byte 1, and DevTable_NodeId joins them as 1 * 256 + 44.
    uint16_t node = uint16_t(Decimal(f));
    out->ipnode_id = uint8_t(node);
    out->ipnode_id_hi = uint8_t(node >> 8);
    Field(rec, c.input, kInputMax, out->ip_input);
    Field(rec, c.name, kFieldMax, out->name);
    Field(rec, c.logicaddr, kFieldMax, f);
    out->logic_addr = int16_t(Decimal(f));
    Field(rec, c.virtualdev, kFieldMax, f);
    out->virtual_device = int16_t(Decimal(f));
    // a BTN_NUM in the first column is a column like any other
    Field(rec, c.btnnrb, kFieldMax, f);
    out->btn_num = int16_t(Decimal(f));
    if (Variant().device_table_traces) TRACE_TAG("D", "dev-input_str=%s", out->ip_input);
    return 0;
}

int get_ip_table_record_items(one_zaf_table* table, int n, ip_table_t* record)
{
    one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(table, n);
    if (!rec) return -1;
    // The columns are looked up in this table's own head at each call, so views and copies work as
    // well as the loaded tables. No lock is taken: the caller must keep the table alive.
    return IpTable_DecodeRecord(rec, GetIpTable_Keyname_Index(table), record);
}

int get_device_table_record_items(one_zaf_table* table, int n, dev_table_t* record)
{
    one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(table, n);
    if (!rec) return -1;
    // As for gateway rows, the positions come from the table passed in and no lock is taken. Loops
    // over a loaded table use the stored positions instead and spare this search by name.
    return DevTable_DecodeRecord(rec, GetRoomTable_Keyname_Index(table), record);
}

// ---------------------------------------------------------------------------------------
// loading

int load_ip_device_table(void)
{
    ResourceTb_OneRecord_Stru room_row{}, gw_row{};
    one_zaf_table* gw = nullptr;
    one_zaf_table* room = nullptr;
    int result = 0;
    // Both rows are required before either file is read. On failure gw and room stay null, and the
    // swap below still runs, so the old tables are dropped and not kept as a fallback.
    if (API_ResourceTb_GetOneRecord(RID_ROOM_TABLE, &room_row) != 0 ||
        API_ResourceTb_GetOneRecord(RID_GATEWAY_TABLE, &gw_row) != 0) {
        TRACE_E("load_ip_device_table: the registry has no room or gateway table");
        result = -1;
    } else {
        // files are read before the lock is taken; readers see the old tables or the new ones
        gw = LoadNamed(gw_row.filename);
        room = LoadNamed(room_row.filename);
    }
    // The view needs only gateway rows but is built only when both files loaded. gw is still
    // private to this call, so it can be searched without the lock.
    one_zaf_table* guard = (gw && room) ? BuildGuardTable(gw) : nullptr;
    uint32_t self_ip = Env().local_ip();

    one_zaf_table *old_gw, *old_room, *old_guard;
    {
        std::lock_guard<std::mutex> g(Run.lock);
        // Only pointers move inside the lock. The old ones are saved for freeing after it, which
        // keeps the time lookups have to wait short.
        old_gw = Run.pip_map_table;
        old_room = Run.pdevice_map_table;
        old_guard = Run.pzaf_gl_device_table;
        Run.pip_map_table = gw;
        Run.pdevice_map_table = room;
        Run.pzaf_gl_device_table = guard;
        Run.gw_cols = GetIpTable_Keyname_Index(gw);
        Run.room_cols = GetRoomTable_Keyname_Index(room);
        // tarvisk looks its extend mode up again only along with a room table
        if (!Variant().device_table_traces) {
            // Must follow the assignment of the new table and gw_cols, because the search reads
            // both from Run. With a null gateway table the mode becomes NoExtend.
            ReloadSelfExtendModeLocked(self_ip);
        } else if (room) {
            // When this branch is skipped for want of a room table, the earlier mode and address
            // stay remembered and Get_SelfUnitExtendMode goes on answering with them until the
            // address changes.
            ReloadSelfExtendModeLocked(self_ip);
            TRACE_TAG("D", "LOGIC_ADDR offset=%d", int(Run.SelfUnitExtendMode));
        }
    }
    // no reader can hold the old tables any more
    free_zaf_table_file_buffer(old_guard);
    free_zaf_table_file_buffer(old_gw);
    free_zaf_table_file_buffer(old_room);
    if (guard) printf_one_table(guard);
    return result;
}

int free_ip_device_table(void)
{
    one_zaf_table *gw, *room, *guard;
    {
        std::lock_guard<std::mutex> g(Run.lock);
        gw = Run.pip_map_table;
        room = Run.pdevice_map_table;
        guard = Run.pzaf_gl_device_table;
        // The pointers are cleared under the lock and the memory is freed after it, so a lookup
        // finds either a whole table or null. The remembered extend mode and the network answer
        // are not touched.
        Run.pip_map_table = nullptr;
        Run.pdevice_map_table = nullptr;
        Run.pzaf_gl_device_table = nullptr;
        Run.gw_cols = GetIpTable_Keyname_Index(nullptr);
        Run.room_cols = GetRoomTable_Keyname_Index(nullptr);
    }
    free_zaf_table_file_buffer(guard);
    free_zaf_table_file_buffer(gw);
    free_zaf_table_file_buffer(room);
    return 0;
}

int load_intercom_room_table(void)
{
    ResourceTb_OneRecord_Stru row{};
    std::string path = INTERCOM_ROOM_TABLE_DEFAULT;
    // The default path serves only when the registry has no row. If the registry names a file that
    // does not load, the default is not tried.
    if (API_ResourceTb_GetOneRecord(RID_INTERCOM_ROOM_TABLE, &row) == 0) path = row.filename;
    one_zaf_table* t = load_zaf_table_file(path.c_str());
    one_zaf_table* old;
    {
        std::lock_guard<std::mutex> g(Run.lock);
        old = Run.pintercom_room_table;
        // A null t is stored as well, so a failed load also removes the previous intercom table.
        Run.pintercom_room_table = t;
        // the intercom table's own head says where its columns stand
        Run.intercom_cols = GetRoomTable_Keyname_Index(t);
    }
    free_zaf_table_file_buffer(old);
    return t ? 0 : -1;
}

int free_intercom_room_table(void)
{
    one_zaf_table* old;
    {
        std::lock_guard<std::mutex> g(Run.lock);
        old = Run.pintercom_room_table;
        Run.pintercom_room_table = nullptr;
        Run.intercom_cols = GetRoomTable_Keyname_Index(nullptr);
    }
    free_zaf_table_file_buffer(old);
    return 0;
}

// ---------------------------------------------------------------------------------------
// lookups

int get_dev_intercom_input(uint16_t gateway_id, uint16_t logic_addr, char* dst)
{
    if (!dst) return -1;
    // The id for "this unit" is resolved before the lock is taken, so the provider never runs
    // under it.
    if (gateway_id == 0xFFFF) gateway_id = Env().local_node_id();
    std::lock_guard<std::mutex> g(Run.lock);
    one_zaf_table* t = Run.pintercom_room_table;
    for (int n = 0; t && n < t->record_cnt; n++) {
        dev_table_t d;
        if (DevTable_DecodeRecord(get_one_zaf_record_without_keyvalue(t, n), Run.intercom_cols, &d) != 0) continue;
        // logic_addr is stored signed, so it is cast back before comparing; an ADDR of 40000 would
        // otherwise never equal the unsigned argument.
        if (DevTable_NodeId(d) == gateway_id && uint16_t(d.logic_addr) == logic_addr) {
            // Copies all 9 bytes, terminator included. On -1 dst is left as it was, so the caller
            // must not read it without checking the result.
            memcpy(dst, d.ip_input, sizeof d.ip_input);
            return 0;
        }
    }
    return -1;
}

int Get_SelfUnitExtendMode(void)
{
    uint32_t self_ip = Env().local_ip();
    std::lock_guard<std::mutex> g(Run.lock);
    // The table is searched only on the first call or when the address has changed; otherwise the
    // answer comes from memory. Loading new tables refreshes it separately.
    if (!Run.self_looked_up || self_ip != Run.SelfUnit_IpAddr) ReloadSelfExtendModeLocked(self_ip);
    return Run.SelfUnitExtendMode;
}

int IpAddr_Trs2_GatewayId(uint32_t ip_addr)
{
    const IpDeviceTableEnv& env = Env();
    // With DHCP the table is not consulted at all, even when it has a row for the address.
    if (env.ip_method() == 1) return ip_addr == env.local_ip() ? env.local_node_id() : 0;
    {
        std::lock_guard<std::mutex> g(Run.lock);
        ip_table_t r;
        if (FindGatewayLocked([&](const ip_table_t& x) { return x.ip_addr == ip_addr; }, &r) == 0)
            return uint16_t(r.ipnode_id);
    }
    // Without a matching row the id is taken from the address itself, so one ending in 50 gives
    // 50. WithLastOctet is the reverse step in GatewayId_Trs2_IpAddr, and the pair agrees only for
    // ids up to 255 in this unit's own network.
    return int(ntohl(ip_addr) & 0xFF);
}

int GatewayId_Trs2_IpAddr(uint16_t gateway_id)
{
    const IpDeviceTableEnv& env = Env();
    if (env.ip_method() == 1) {
        if (gateway_id == env.local_node_id()) return int(env.local_ip());
        {
            std::lock_guard<std::mutex> g(Run.lock);
            Node2IpCache& c = Run.Node2Ip_Cache;
            long long now = CacheNow();
            // The age limit is inclusive: an answer stored at second 100 still serves at 219 but
            // not at 220. llabs also lets an entry expire when the clock reads far below the
            // stored time.
            if (c.valid && c.node_id == gateway_id && llabs(now - c.time) <= NODE2IP_CACHE_S) {
                // A hit restarts the age, so an id asked for at least every 119 seconds keeps its
                // answer without a new query.
                c.time = now;
                return c.ip;
            }
        }
        // the query waits up to 1.6 s: never under the table lock
        int ip = env.ip_by_node_via_net(gateway_id);
        // A failed query is not remembered: the next call asks again, and the entry already there
        // stays. A good answer replaces the single entry whatever id it held, and its age counts
        // from after the wait.
        if (ip != -1) {
            std::lock_guard<std::mutex> g(Run.lock);
            Run.Node2Ip_Cache = {.valid = true, .node_id = gateway_id, .ip = ip, .time = CacheNow()};
        }
        return ip;
    }
    {
        std::lock_guard<std::mutex> g(Run.lock);
        ip_table_t r;
        // A row whose IP_ADDR cannot be parsed still matches by id. Its 0xFFFFFFFF then becomes -1
        // as an int, the same value as a failed network query.
        if (FindGatewayLocked([&](const ip_table_t& x) { return uint16_t(x.ipnode_id) == gateway_id; }, &r) == 0)
            return int(r.ip_addr);
    }
    // Only the low byte of the id fits the octet: id 300 gives 44.
    return int(WithLastOctet(env.local_ip(), uint8_t(gateway_id)));
}

uint32_t GetIpFromTableByNodeId(uint16_t gateway_id)
{
    // Looks in the table alone, whatever the IP method, with neither the network query nor the
    // derived address. 0 therefore tells the caller that no row has this id.
    std::lock_guard<std::mutex> g(Run.lock);
    ip_table_t r;
    if (FindGatewayLocked([&](const ip_table_t& x) { return uint16_t(x.ipnode_id) == gateway_id; }, &r) == 0)
        return r.ip_addr;
    return 0;
}

int IpDeviceTable_SelfGatewayId(uint16_t* gateway_id)
{
    uint32_t self_ip = Env().local_ip();
    std::lock_guard<std::mutex> g(Run.lock);
    ip_table_t r;
    if (FindGatewayLocked([&](const ip_table_t& x) { return x.ip_addr == self_ip; }, &r) != 0) return -1;
    // A null pointer is allowed, for callers that only want to know whether this unit has a row.
    if (gateway_id) *gateway_id = uint16_t(r.ipnode_id);
    return 0;
}

int IpDeviceTable_Read(const std::function<int(const IpDeviceTables&)>& fn)
{
    // The lock is held while fn runs, so a slow fn stalls every lookup and load. Calling back into
    // a function here that locks would block on the mutex this thread already holds.
    std::lock_guard<std::mutex> g(Run.lock);
    const IpDeviceTables t = {
        .gateway = Run.pip_map_table,
        .room = Run.pdevice_map_table,
        .intercom = Run.pintercom_room_table,
        .guard = Run.pzaf_gl_device_table,
        .gw_cols = Run.gw_cols,
        .room_cols = Run.room_cols,
        .intercom_cols = Run.intercom_cols,
    };
    return fn(t);
}

// ---------------------------------------------------------------------------------------
// tests

void IpDeviceTable_SetEnvForTest(const IpDeviceTableEnv* env) { Run.test_env.store(env); }

void IpDeviceTable_SetTimeForTest(long long seconds)
{
    // The time is stored before the switch, so a thread that sees the fake clock on cannot read
    // the seconds from before this call.
    Run.fake_now.store(seconds);
    Run.fake_clock.store(true);
}

void IpDeviceTable_ResetForTest(void)
{
    // Both calls take the lock themselves, so they must come before the locked block below and not
    // inside it.
    free_ip_device_table();
    free_intercom_room_table();
    {
        std::lock_guard<std::mutex> g(Run.lock);
        Run.self_looked_up = false;
        Run.SelfUnit_IpAddr = 0;
        Run.SelfUnitExtendMode = JOV_Extend_NoExtend;
        Run.Node2Ip_Cache = {};
    }
    Run.test_env.store(nullptr);
    Run.fake_clock.store(false);
    Run.fake_now.store(0);
}
