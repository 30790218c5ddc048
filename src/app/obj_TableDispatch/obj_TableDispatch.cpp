#include "app/obj_TableDispatch/obj_TableDispatch.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/task_io_server/obj_TableProcess_utf8.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"

namespace {

constexpr int kReplyRoom = 64;
constexpr int kAddrMax = 8;             // characters of ADDR read
constexpr int kGatewaySnMax = 20;       // characters of GATEWAY_SN read
constexpr int kDsNameMax8bit = 20;      // bytes of NAME read from an 8-bit list
constexpr int kDsNameMaxUtf8 = 80;      // bytes of NAME read from a UTF-8 list
constexpr int kDsNameMaxText = 40;      // bytes of NAME sent as 8-bit text (tarvisk)
constexpr int kFieldRoom = 81;

// how a list's fields are read: 8-bit tables cut at a byte count, UTF-8 tables never cut a
// character
enum class Enc { Plain, Utf8 };

int ColumnOf(const one_zaf_table* t, Enc e, const char* name)
{
    return e == Enc::Utf8 ? get_keyname_index_utf8(t, name) : get_keyname_index(t, name);
}

const one_zaf_dat* RowOf(one_zaf_table* t, Enc e, int n)
{
    return e == Enc::Utf8 ? get_one_zaf_record_without_keyvalue_utf8(t, n) : get_one_zaf_record_without_keyvalue(t, n);
}

// true and the field, at most max bytes
bool ReadField(const one_zaf_dat* rec, Enc e, int col, int max, std::string* out)
{
    if (!rec || max >= kFieldRoom) return false;
    char buf[kFieldRoom] = {};
    int len = max;
    const int rc = e == Enc::Utf8 ? get_one_record_string_utf8(rec, col, buf, &len)
                                  : get_one_record_string(rec, col, buf, &len);
    if (rc != 0 || len < 0 || len > max) return false;
    out->assign(buf, size_t(len));
    return true;
}

// true for a plain decimal number not above max
bool ParseDecimal(const std::string& s, uint32_t max, uint32_t* v)
{
    if (s.empty()) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
        if (n > max) return false;
    }
    *v = uint32_t(n);
    return true;
}

int Push(uint8_t option, uint16_t target, uint32_t ip, uint16_t addr, const char* input, const uint8_t* name)
{
    return API_TableDispatch_Common(option, target, ip, addr, input, name, name ? TABLE_DISPATCH_NAME_LEN : 0);
}

// the row of one table record, its message type left to the caller; false when the record
// has no readable fields or no logic address
using RowBuilder = bool (*)(const one_zaf_dat* rec, Enc e, const int* cols, TableDispatchMsg_Stru* m);

bool DsRow(const one_zaf_dat* rec, Enc e, const int* cols, TableDispatchMsg_Stru* m)
{
    std::string input, name, addr_text;
    uint32_t addr = 0;
    const bool plain = Variant().table_push_plain_names && e == Enc::Plain;
    if (!ReadField(rec, e, cols[0], TABLE_DISPATCH_INPUT_MAX, &input) ||
        !ReadField(rec, e, cols[1], e == Enc::Utf8 ? kDsNameMaxUtf8 : plain ? kDsNameMaxText : kDsNameMax8bit, &name) ||
        !ReadField(rec, e, cols[2], kAddrMax, &addr_text) || !ParseDecimal(addr_text, 0xFFFF, &addr))
        return false;
    m->device_addr = uint16_t(addr);
    memcpy(m->input, input.data(), input.size());
    if (plain) {
        memcpy(m->name, name.data(), name.size());  // 8-bit text, NUL-padded
        return true;
    }
    // the name as UTF-8, at most 20 characters in UCS-2; the rest of the field stays zero
    int chars = TABLE_DISPATCH_UCS2_CHARS;
    zaf_utf82unicode(reinterpret_cast<const unsigned char*>(name.data()), int(name.size()), m->name, &chars);
    return true;
}

bool ImRow(const one_zaf_dat* rec, Enc e, const int* cols, TableDispatchMsg_Stru* m)
{
    std::string name, addr_text;
    uint32_t addr = 0;
    if (!ReadField(rec, e, cols[0], TABLE_DISPATCH_IM_NAME_MAX, &name) || !ReadField(rec, e, cols[1], kAddrMax, &addr_text) ||
        !ParseDecimal(addr_text, 0xFFFF, &addr))
        return false;
    m->device_addr = uint16_t(addr);
    memcpy(m->name, name.data(), name.size());  // 8-bit text, NUL-padded
    return true;
}

bool GlMapRow(const one_zaf_dat* rec, Enc e, const int* cols, TableDispatchMsg_Stru* m)
{
    std::string gw_text, addr_text;
    uint32_t gw = 0, addr = 0;
    if (!ReadField(rec, e, cols[0], kGatewaySnMax, &gw_text) || !ReadField(rec, e, cols[1], kAddrMax, &addr_text) ||
        !ParseDecimal(gw_text, 0xFFFFFFFF, &gw) || !ParseDecimal(addr_text, 0xFFFF, &addr))
        return false;
    m->ip_addr = gw;
    m->device_addr = uint16_t(addr);
    return true;
}

// one kind of list: its columns and how a record becomes a row
struct ListKind {
    const char* what;  // for traces
    const char* cols[3];
    int col_count;
    RowBuilder build;
};
const ListKind kDsList = {.what = "door-station list", .cols = {"INPUT", "NAME", "ADDR"}, .col_count = 3, .build = DsRow};
const ListKind kImList = {.what = "indoor-monitor list", .cols = {"NAME", "ADDR"}, .col_count = 2, .build = ImRow};
const ListKind kGlMap = {.what = "guard map", .cols = {"GATEWAY_SN", "ADDR"}, .col_count = 2, .build = GlMapRow};

int BuildRows(const ListKind& kind, one_zaf_table* t, Enc e, uint8_t option, uint16_t target,
              std::vector<TableDispatchMsg_Stru>* rows)
{
    rows->clear();
    if (!t) {
        TRACE_E("%s: no table", kind.what);
        return -1;
    }
    if (t->record_cnt <= 0) return 0;
    int cols[3] = {-1, -1, -1};
    for (int c = 0; c < kind.col_count; c++) {
        cols[c] = ColumnOf(t, e, kind.cols[c]);
        if (cols[c] < 0) {
            TRACE_E("%s: no column %s", kind.what, kind.cols[c]);
            return -1;
        }
    }
    for (int n = 0; n < t->record_cnt; n++) {
        TableDispatchMsg_Stru m{};
        m.msg_head = {TABLE_DISPATCH_OBJECT_ID, 0, option, 0};
        m.dispatch_target = target;
        const one_zaf_dat* rec = RowOf(t, e, n);
        if (!rec || !kind.build(rec, e, cols, &m)) {
            TRACE_E("%s: row %d has no readable fields or no logic address: skipped", kind.what, n);
            continue;
        }
        rows->push_back(m);
    }
    return 0;
}

// the row with the sending task's id as source
int Push(const TableDispatchMsg_Stru& m)
{
    return API_TableDispatch_Common(m.msg_head.msg_type, m.dispatch_target, m.ip_addr, m.device_addr,
                                    reinterpret_cast<const char*>(m.input), m.name, TABLE_DISPATCH_NAME_LEN);
}

// A door-station list: clear, then one add per row. The rows are read before the clear, so a
// broken file (a column missing) does not wipe the names the bus shows.
int DsPush(one_zaf_table* t, Enc e, uint8_t clear_opt, uint8_t add_opt, uint16_t target)
{
    std::vector<TableDispatchMsg_Stru> rows;
    if (BuildRows(kDsList, t, e, add_opt, target, &rows) != 0) return -1;
    if (Push(clear_opt, target, 0, 0, nullptr, nullptr) != 0) {
        TRACE_E("door-station list for %u: clear refused, nothing pushed", target);
        return -1;
    }
    for (const TableDispatchMsg_Stru& m : rows) {
        if (Push(m) != 0) {
            TRACE_E("door-station list for %u: row of ADDR %u refused", target, m.device_addr);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int TableDispatchMsg_Pack(const TableDispatchMsg_Stru& m, uint8_t* out, int room)
{
    if (!out || room < TABLE_DISPATCH_MSG_LEN) return -1;
    VdpMsgHead_Pack(m.msg_head, out);
    PutLe16(out + 4, m.dispatch_target);
    PutLe32(out + 6, m.ip_addr);
    PutLe16(out + 10, m.device_addr);
    memcpy(out + 12, m.input, TABLE_DISPATCH_INPUT_LEN);
    memcpy(out + 30, m.name, TABLE_DISPATCH_NAME_LEN);
    return TABLE_DISPATCH_MSG_LEN;
}

int TableDispatchMsg_Unpack(const uint8_t* b, int len, TableDispatchMsg_Stru* m)
{
    if (!b || !m || len < TABLE_DISPATCH_MSG_LEN) return -1;
    VdpMsgHead_Unpack(b, len, &m->msg_head);
    m->dispatch_target = GetLe16(b + 4);
    m->ip_addr = GetLe32(b + 6);
    m->device_addr = GetLe16(b + 10);
    memcpy(m->input, b + 12, TABLE_DISPATCH_INPUT_LEN);
    memcpy(m->name, b + 30, TABLE_DISPATCH_NAME_LEN);
    return 0;
}

int TableDispatchRsp_Unpack(const uint8_t* b, int len, TableDispatchRspMsg_Stru* r)
{
    if (!b || !r || len < TABLE_DISPATCH_RSP_LEN) return -1;
    VdpMsgHead_Unpack(b, len, &r->msg_head);
    r->result = b[4];
    return 0;
}

int TableDispatch_ListRows(TableDispatch_List list, one_zaf_table* table, uint8_t option, uint16_t target,
                           std::vector<TableDispatchMsg_Stru>* rows)
{
    if (!rows) return -1;
    switch (list) {
    case TableDispatch_ListDs: return BuildRows(kDsList, table, Enc::Plain, option, target, rows);
    case TableDispatch_ListDsUtf8: return BuildRows(kDsList, table, Enc::Utf8, option, target, rows);
    case TableDispatch_ListIm: return BuildRows(kImList, table, Enc::Plain, option, target, rows);
    case TableDispatch_ListGlMap: return BuildRows(kGlMap, table, Enc::Plain, option, target, rows);
    }
    return -1;
}

int API_TableDispatch_Common(uint8_t option, uint16_t target, uint32_t ip_addr, uint16_t device_addr,
                             const char* input, const uint8_t* name, int name_len)
{
    // the answer comes back on the sender's reply queue: only a task can wait for it
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) {
        TRACE_E("table push %d: the calling thread is no task", option);
        return -1;
    }
    TableDispatchMsg_Stru m{};
    m.msg_head = {TABLE_DISPATCH_OBJECT_ID, uint8_t(task->task_id), option, 0};
    m.dispatch_target = target;
    m.ip_addr = ip_addr;
    m.device_addr = device_addr;
    if (input) memcpy(m.input, input, strnlen(input, TABLE_DISPATCH_INPUT_MAX));
    if (name && name_len > 0) memcpy(m.name, name, size_t(name_len < TABLE_DISPATCH_NAME_LEN ? name_len : TABLE_DISPATCH_NAME_LEN));
    uint8_t out[TABLE_DISPATCH_MSG_LEN];
    const int n = TableDispatchMsg_Pack(m, out, sizeof out);
    const bool traced = Variant().table_push_plain_names;
    if (traced) {
        char name_text[TABLE_DISPATCH_NAME_LEN + 1] = {};
        memcpy(name_text, m.name, TABLE_DISPATCH_NAME_LEN);
        TRACE_TAG("B", "table_dispatch ip=%08x,dev=%d,input=%.*s,name=%s", unsigned(ip_addr), device_addr,
                  TABLE_DISPATCH_INPUT_MAX, reinterpret_cast<const char*>(m.input), name_text);
    }

    DrainBusinessReplies(task->p_syc_buf);
    if (vdp_uart_send_data(out, n) != 0) {
        TRACE_E("table push %d: serial send queue refused the row", option);
        return -1;
    }
    uint8_t reply[kReplyRoom];
    int len = 0;
    if (!WaitForBusinessACK(task->p_syc_buf, option, reply, sizeof reply, &len, TABLE_DISPATCH_WAIT_MS)) {
        TRACE_E("table push %d: no answer from the table object within %d ms", option, TABLE_DISPATCH_WAIT_MS);
        return -1;
    }
    // the serial link hands answers over with their sum byte
    TableDispatchRspMsg_Stru rsp;
    if (TableDispatchRsp_Unpack(reply, len - 1, &rsp) != 0) {
        TRACE_E("table push %d: answer of %d bytes too short", option, len);
        return -1;
    }
    if (rsp.result != 0) {
        TRACE_E("table push %d: refused with result %d", option, rsp.result);
        return -1;
    }
    if (traced) TRACE_TAG("B", "table_dispatch ok");
    return 0;
}

int DsTable_UnicastDispatch(int ds, one_zaf_table* table)
{
    if (ds < 0 || ds > 3) {
        TRACE_E("door-station list: no door station %d", ds);
        return -1;
    }
    return DsPush(table, Enc::Plain, TableDispatch_ClearDsItemUnicast, TableDispatch_AddDsItemUnicast, uint16_t(ds));
}

int DsTable_Dispatch(one_zaf_table* table)
{
    return DsPush(table, Enc::Plain, TableDispatch_ClearDsItemBoardcast, TableDispatch_AddDsItemBoardcast, 0);
}

int DsTable_Dispatch_utf8(one_zaf_table* table)
{
    return DsPush(table, Enc::Utf8, TableDispatch_ClearDsItemBoardcast, TableDispatch_AddDsItemBoardcast, 0);
}

int ImTable_Dispatch(one_zaf_table* t)
{
    std::vector<TableDispatchMsg_Stru> rows;
    if (BuildRows(kImList, t, Enc::Plain, TableDispatch_AddImItemBoardcast, 0, &rows) != 0) return -1;
    if (t->record_cnt <= 0) return 0;  // the co-processor keeps the list it has
    Push(TableDispatch_StartImItemBoardcast, 0, 0, 0, nullptr, nullptr);  // its answer decides nothing
    int result = 0;
    for (const TableDispatchMsg_Stru& m : rows) {
        if (m.device_addr > TABLE_DISPATCH_IM_ADDR_MAX && !Variant().table_push_plain_names) continue;
        if (Push(m) != 0) {
            TRACE_E("indoor-monitor list: row of ADDR %u refused", m.device_addr);
            result = -1;
            break;
        }
    }
    // the end goes in every case, so the co-processor closes the list it was given
    Push(TableDispatch_EndImItemBoardcast, 0, 0, 0, nullptr, nullptr);
    return result;
}

int ImGlMapTable_Dispatch(one_zaf_table* t)
{
    std::vector<TableDispatchMsg_Stru> rows;
    // read before the clear, as the door-station lists
    if (BuildRows(kGlMap, t, Enc::Plain, TableDispatch_AddImGlMapItem, 0, &rows) != 0) return -1;
    Push(TableDispatch_ClearImGlMapItem, 0, 0, 0, nullptr, nullptr);  // its answer decides nothing
    for (const TableDispatchMsg_Stru& m : rows) {
        if (Push(m) != 0) {
            TRACE_E("guard map: row of gateway %u, ADDR %u refused", m.ip_addr, m.device_addr);
            return -1;
        }
    }
    return 0;
}

int VresTable_Dispatch(void)
{
    Push(TableDispatch_ClearVresMapItem, 0, 0, 0, nullptr, nullptr);
    for (int i = 0;; i++) {
        uint16_t res = 0, map_gw = 0, map_res = 0;
        if (Get_MonRes_MapEntryTb_Record(i, nullptr, &res, &map_gw, &map_res) != 0) break;
        // a refused entry does not hold up the others
        Push(TableDispatch_AddVresMapItem, map_res, map_gw, res, nullptr, nullptr);
    }
    return 0;
}
