/*
 * Answers device-table queries by searching the gateway, room, intercom and guard tables and
 * copying decoded rows, with a state byte for each side, into one answer. One entry point handles
 * searches by input text alone; the other dispatches on opt_cmd and returns 1 when an answer is to
 * go out. Both start with Begin, which zeroes the answer, so whatever a handler leaves unset reads
 * as 0. Table searches run inside IpDeviceTable_Read, whose callback receives the tables, and
 * ByInputOfProgram picks between two different input searches there.
 */
#include "app/task_io_server/io_server_table_cmd.h"

#include <cstring>
#include <memory>
#include <string>

#include "app/trace.h"
#include "app/variant.h"

namespace {

// Lets unique_ptr give back a search result on each return path. The deleter is skipped for null,
// so a failed search needs no special care.
struct ViewRelease {
    void operator()(one_zaf_table* v) const { release_one_zaf_tabl(v); }
};
using View = std::unique_ptr<one_zaf_table, ViewRelease>;

View Search(one_zaf_table* t, const char* column, const std::string& value)
{
    return View(search_zaf_table_with_key_value(t, column, value.c_str(), 1));
}

// The nine bytes may be filled without a terminator, hence the bounded length.
std::string Text9(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 9)); }
std::string DevInput(const TableCmdQuery& q) { return Text9(q.body + 9); }
int32_t Int32(const TableCmdQuery& q)
{
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
    // sign of an int. Bytes 39 30 00 00 give 0x3039, or 12345.
    return int32_t(uint32_t(q.body[0]) | uint32_t(q.body[1]) << 8 | uint32_t(q.body[2]) << 16 |
                   uint32_t(q.body[3]) << 24);
}
uint16_t U16(const TableCmdQuery& q, int at) { return uint16_t(q.body[at] | q.body[at + 1] << 8); }

void Begin(const TableCmdQuery& q, TableCmdAnswer* a)
{
    memset(a, 0, sizeof *a);
    a->tab_type = q.tab_type;
    a->opt_cmd = q.opt_cmd;
}

void NotFound(TableCmdAnswer* a)
{
    a->ip_state = TABLE_STATE_NOT_FOUND;
    a->dev_state = TABLE_STATE_NOT_FOUND;
    memset(&a->ip_table_value, 0, sizeof a->ip_table_value);
    memset(&a->dev_table_value, 0, sizeof a->dev_table_value);
}

// 0 and the first gateway row of the node id (of any type when want_type < 0), or -1
int GatewayOfNode(const IpDeviceTables& t, uint16_t node, int want_type, ip_table_t* out)
{
    for (int n = 0; n < t.gateway->record_cnt; n++) {
        // out doubles as the scratch row, so after -1 it may hold a row that did not match. Rows
        // that do not decode are skipped.
        if (IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(t.gateway, n), t.gw_cols, out) != 0) continue;
        if (uint16_t(out->ipnode_id) == node && (want_type < 0 || out->device_type == want_type)) return 0;
    }
    return -1;
}

int ByInput(const IpDeviceTables& t, const TableCmdQuery& q, TableCmdAnswer* a)
{
    std::string input = DevInput(q);
    if (!t.gateway || !t.room || (q.tab_type != 0 && q.tab_type != 7) || q.opt_cmd != TABLE_OPT_BY_INPUT ||
        input.empty()) {
        NotFound(a);
        return 0;
    }
    // a guard unit is asked for by its own input prefix
    View guards = Search(t.gateway, "INPUT_PREFIX", input);
    // Exactly one row must match; a shared prefix, or a single row of another device type, falls
    // through to the room search.
    if (guards && guards->record_cnt == 1) {
        ip_table_t gw;
        if (IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(guards.get(), 0), t.gw_cols, &gw) == 0 &&
            gw.device_type == IPDevType_GuardUnit) {
            a->ip_state = TABLE_STATE_FOUND;
            a->dev_state = TABLE_STATE_NOT_FOUND;
            a->ip_table_value = gw;
            return 0;
        }
    }
    View rooms = Search(t.room, "INPUT", input);
    const RoomTableCols* cols = &t.room_cols;
    // Only tab_type 7 goes on to the intercom table, and only when the room table gave no single
    // match. cols must change together with rooms, as the row is decoded by those column
    // positions.
    if (!(rooms && rooms->record_cnt == 1) && q.tab_type == 7 && t.intercom) {
        rooms = Search(t.intercom, "INPUT", input);
        cols = &t.intercom_cols;
    }
    dev_table_t dev;
    ip_table_t gw;
    // Both rows are decoded into locals first, so the answer gets the pair only once the room is
    // unique and its gateway of the required type is found.
    if (rooms && rooms->record_cnt == 1 &&
        DevTable_DecodeRecord(get_one_zaf_record_without_keyvalue(rooms.get(), 0), *cols, &dev) == 0 &&
        GatewayOfNode(t, DevTable_NodeId(dev), IPDevType_Gateway_JOV, &gw) == 0) {
        a->ip_state = TABLE_STATE_FOUND;
        a->dev_state = TABLE_STATE_FOUND;
        a->ip_table_value = gw;
        a->dev_table_value = dev;
        return 0;
    }
    NotFound(a);
    return 0;
}

// 1 answer, 0 no answer
int ByGateway(const IpDeviceTables& t, const TableCmdQuery& q, TableCmdAnswer* a)
{
    if (q.tab_type != 2 || !t.guard) return 0;
    View rows = Search(t.guard, "GATEWAY_SN", std::to_string(Int32(q)));
    if (!rows) return 0;
    // ip_state carries the number of matching rows here, 0 included, while only the first row is
    // returned.
    a->ip_state = uint8_t(rows->record_cnt);
    if (rows->record_cnt > 0 &&
        IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(rows.get(), 0), GetIpTable_Keyname_Index(t.guard),
                             &a->ip_table_value) != 0)
        a->ip_state = TABLE_STATE_SEARCH_FAILED;
    return 1;
}

int ByButton(const IpDeviceTables& t, const TableCmdQuery& q, TableCmdAnswer* a)
{
    int32_t button = Int32(q);
    if (t.gateway && t.room && q.tab_type == 0) {
        for (int n = 0; n < t.room->record_cnt; n++) {
            dev_table_t dev;
            if (DevTable_DecodeRecord(get_one_zaf_record_without_keyvalue(t.room, n), t.room_cols, &dev) != 0 ||
                dev.btn_num != button)
                continue;
            ip_table_t gw;
            // The first room with the button decides: if its gateway is missing the search ends,
            // and later rooms with the same button are not tried.
            if (GatewayOfNode(t, DevTable_NodeId(dev), -1, &gw) != 0) break;
            a->ip_state = TABLE_STATE_FOUND;
            a->dev_state = TABLE_STATE_FOUND;
            a->ip_table_value = gw;
            a->dev_table_value = dev;
            return 0;
        }
    }
    NotFound(a);
    return 0;
}

View Search(one_zaf_table* t, const char* column, const std::string& value, int exact)
{
    return View(search_zaf_table_with_key_value(t, column, value.c_str(), exact));
}

constexpr int kContains = 0;
constexpr int kEquals = 1;

// tarvisk's matcher: a gateway side by ip_input, a room side by dev_input, then the pairing of
// the room rows with the gateway rows. States are signed (-1 none asked, -2 no view).
int InputMatcher(const IpDeviceTables& t, const TableCmdQuery& q, TableCmdAnswer* a)
{
    if (q.tab_type != 0 || q.opt_cmd != TABLE_OPT_BY_INPUT) return 0;
    const std::string ip_input = Text9(q.body);
    const std::string dev_input = DevInput(q);
    int ip = -1, dev = -1;
    View gateways;
    if (!ip_input.empty()) {
        gateways = Search(t.gateway, "INPUT_PREFIX", ip_input, kContains);
        if (!gateways) {
            ip = -2;
        } else {
            ip = gateways->record_cnt;
            // The first gateway is decoded at once, so a query without dev_input already has its
            // row; ip keeps the full count, such as 3.
            if (ip >= 1 && IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(gateways.get(), 0), t.gw_cols,
                                                &a->ip_table_value) != 0)
                ip = 0;
        }
    }
    View rooms;
    if (!dev_input.empty()) {
        rooms = Search(t.room, "INPUT", dev_input, kContains);
        if (!rooms) dev = -2;
    }
    if (rooms && rooms->record_cnt == 0) {
        if (ip == -1) {
            // no room of that input: perhaps a unit of the gateway table by its own prefix
            View own = Search(t.gateway, "INPUT_PREFIX", dev_input, kEquals);
            if (!own) {
                dev = -2;
            } else if (own->record_cnt == 0) {
                dev = 0;
            } else {
                // Back to -1, to show that the input named a unit of the gateway table and not a
                // room.
                dev = -1;
                ip = IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(own.get(), 0), t.gw_cols,
                                          &a->ip_table_value) == 0
                         ? own->record_cnt
                         : -2;
            }
        } else {
            dev = 0;
        }
    } else if (rooms) {
        dev = rooms->record_cnt;
        bool stopped = false;
        // Another room is tried only when gateways were found and none owned this one. With 3
        // rooms and 2 gateways up to 6 pairs are compared, and the first match sets both states to
        // 1.
        for (int n = 0; n < rooms->record_cnt && !stopped; n++) {
            const one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(rooms.get(), n);
            if (DevTable_DecodeRecord(rec, t.room_cols, &a->dev_table_value) != 0) {
                dev = -2;
                stopped = true;
            } else if (ip >= 1) {
                // the room row holds only the low byte of its gateway id
                for (int g = 0; g < gateways->record_cnt; g++) {
                    if (IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(gateways.get(), g), t.gw_cols,
                                             &a->ip_table_value) != 0) {
                        ip = -2;
                        stopped = true;
                        break;
                    }
                    if (a->ip_table_value.ipnode_id == int16_t(a->dev_table_value.ipnode_id)) {
                        dev = 1;
                        ip = 1;
                        stopped = true;
                        TRACE_TAG("B", "dev_value_items.ipnode_id == ip_value_items.ipnode_id,match=%d", g);
                        break;
                    }
                }
                if (!stopped) TRACE_TAG("B", "dev_value_items.ipnode_id == ip_value_items.ipnode_id,no match");
            } else if (ip == -1) {
                // Without ip_input the owner is looked up by the gateway number as text from the
                // room row, and only the first room is used. The array's extra byte leaves space
                // for a terminator after 20 characters.
                char sn[21] = {};
                int len = 20;
                if (get_one_record_string(rec, t.room_cols.nodeid, sn, &len) != 0) sn[0] = 0;
                View owners = Search(t.gateway, "GATEWAY_SN", sn, kEquals);
                stopped = true;
                if (!owners || owners->record_cnt == 0) {
                    dev = -2;
                } else {
                    ip = IpTable_DecodeRecord(get_one_zaf_record_without_keyvalue(owners.get(), 0), t.gw_cols,
                                              &a->ip_table_value) == 0
                             ? 1
                             : -2;
                    dev = 1;
                }
            } else {
                stopped = true;  // ip 0 or -2: nothing to pair with
            }
        }
        // Rooms and gateways were found but no pair belongs together, so both counts become 0. The
        // rows decoded last stay in the answer, so a reader must go by the states.
        if (!stopped) dev = ip = 0;
    }
    // Negative states travel as bytes: -1 goes out as 255 and -2 as 254.
    a->ip_state = uint8_t(int8_t(ip));
    a->dev_state = uint8_t(int8_t(dev));
    TRACE_TAG("D", "io_server_table_cmd_process: ip_match_state = %d, dev_match_state=%d", ip, dev);
    return 0;
}

int ByInputOfProgram(const IpDeviceTables& t, const TableCmdQuery& q, TableCmdAnswer* a)
{
    return Variant().table_query_matcher ? InputMatcher(t, q, a) : ByInput(t, q, a);
}

}  // namespace

void io_server_table_cmd_process(const TableCmdQuery& q, TableCmdAnswer* a)
{
    if (!a) return;
    Begin(q, a);
    IpDeviceTable_Read([&](const IpDeviceTables& t) { return ByInputOfProgram(t, q, a); });
}

int io_server_uart_table_cmd_process(const TableCmdQuery& q, TableCmdAnswer* a)
{
    if (!a) return 0;
    Begin(q, a);
    // tarvisk knows opts 3 to 6; any other is answered all zero
    if (Variant().table_query_matcher && (q.opt_cmd < TABLE_OPT_BY_INPUT || q.opt_cmd > TABLE_OPT_IP_TO_ID)) {
        // This also wipes the tab_type and opt_cmd that Begin echoed; the return of 1 still calls
        // for an answer.
        memset(a, 0, sizeof *a);
        return 1;
    }
    switch (q.opt_cmd) {
    case TABLE_OPT_BY_INPUT:
        IpDeviceTable_Read([&](const IpDeviceTables& t) { return ByInputOfProgram(t, q, a); });
        return 1;
    case TABLE_OPT_BY_GATEWAY:
        // ByGateway can withhold the answer: it returns 0 for another tab_type, a missing guard
        // table or a failed search.
        return IpDeviceTable_Read([&](const IpDeviceTables& t) { return ByGateway(t, q, a); });
    case TABLE_OPT_ID_TO_IP:
        // may ask the network: outside the table lock
        a->ip_state = TABLE_STATE_FOUND;
        a->ip_table_value.ip_addr = uint32_t(GatewayId_Trs2_IpAddr(uint16_t(Int32(q))));
        return 1;
    case TABLE_OPT_IP_TO_ID:
        a->ip_state = TABLE_STATE_FOUND;
        a->ip_table_value.ipnode_id = int16_t(IpAddr_Trs2_GatewayId(uint32_t(Int32(q))));
        return 1;
    case TABLE_OPT_INTERCOM:
        // Two 16-bit little-endian numbers at bytes 0 and 2 form the key. On failure dev_state
        // stays 0 from Begin instead of taking the not-found state.
        if (get_dev_intercom_input(U16(q, 0), U16(q, 2), a->dev_table_value.ip_input) == 0)
            a->dev_state = TABLE_STATE_FOUND;
        return 1;
    case TABLE_OPT_BY_BUTTON:
        IpDeviceTable_Read([&](const IpDeviceTables& t) { return ByButton(t, q, a); });
        return 1;
    default:
        return 1;
    }
}
