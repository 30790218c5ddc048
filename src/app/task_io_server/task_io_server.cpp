/*
 * Serves reads, writes and factory resets of properties, along with device-table queries, on one
 * task thread. vdp_io_server_mesg_data_process takes each message from the queue, picks the work
 * by its type byte and answers by the way the request came: a task's reply queue, the serial link
 * or UDP. A property is reached in the unit's own table, on a bus device through the co-processor,
 * or in another unit over UDP. The API functions at the end mostly run on other tasks' threads:
 * they post a request and wait for its answer. On the server's own thread they do the work
 * directly, because it would otherwise wait for itself.
 */
#include "app/task_io_server/task_io_server.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_server_table_cmd.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"

namespace {

constexpr int IO_SAVE_MSG_LEN = 37;
constexpr int REPLY_BUF = 512;  // holds the longest message a 500-byte reply queue accepts

// The value bytes of these never appear in a trace: the access and camera passwords.
bool IsSecret(int property_id) { return property_id == 16 || property_id == 62; }

bool OnIoServerThread()
{
    // The thread id is 0 while no server thread is known, and then no caller counts as the server.
    pthread_t p = task_io_server.task_pid.load();
    return p != 0 && pthread_equal(p, pthread_self());
}

std::string IpText(uint32_t ip)
{
    char s[INET_ADDRSTRLEN] = "?";
    struct in_addr a;
    // The address goes in unchanged, so ip must already be in network byte order. If the
    // conversion fails, the text stays "?".
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, s, sizeof s);
    return s;
}

// "len = %d pbuf = xx xx ..." of a UDP answer; value bytes of secrets left out
void TraceUdpAnswer(const uint8_t* p, int n, int property_id)
{
    char line[8 + 3 * 64 + 32];
    int at = snprintf(line, sizeof line, "len = %d pbuf = ", n);
    // For a secret the trace ends with the answer's head, which lies before the value bytes.
    const int shown = IsSecret(property_id) ? std::min(n, IO_UDP_ANSWER_HEAD_LEN) : n;
    // Each byte needs three characters and the final NUL must fit too, so a long answer is cut in
    // the trace instead of running past the buffer.
    for (int i = 0; i < shown && at < int(sizeof line) - 4; i++)
        at += snprintf(line + at, sizeof line - at, "%02x ", p[i]);
    TRACE_PRINT("%s\n", line);
}

// writes, reads and resets from the LAN carry no authentication: say who asked
void LogLanAccess(const char* what, const IoRemote_S& m)
{
    TRACE_TAG("IO_SERVER", "%s from %s: device 0x%04x, property %d, result %d", what, IpText(m.targetIp).c_str(),
              m.addr, m.msg_dat.property_id, m.msg_dat.result);
}

void ReverseBytes(uint8_t* b, int n) { std::reverse(b, b + n); }

bool IsNumber(int property_id)
{
    // A property without an entry counts as no number, so its bytes are not turned round for UDP.
    const INFO* d = IoProperty_Info(property_id);
    return d && d->kind == IoKind::Number;
}

// ---- replies ----

struct ReplyKey {
    uint16_t property_id;
    uint16_t addr;
    // Set for factory requests only: they all carry property 0, so the device address is what
    // tells their answers apart.
    bool check_addr;
};

// a reply answers this request only when it names the same property (and device)
bool MatchReply(const uint8_t* reply, int len, const void* ctx)
{
    const auto* k = static_cast<const ReplyKey*>(ctx);
    // Bytes 16 to 19 are read below, address first and then property, each low byte first: 2B 01
    // is 0x012B.
    if (len < 20) return false;
    if (k->check_addr && uint16_t(reply[16] | reply[17] << 8) != k->addr) return false;
    return uint16_t(reply[18] | reply[19] << 8) == k->property_id;
}

// the local answer: the request's layout, target and source exchanged, type | 0x80
void ReplyLocal(IoRemote_S m)
{
    // Saved first, because the next line overwrites the head it comes from. m is a copy, so the
    // caller's request keeps its own head.
    const uint8_t asker = m.head.msg_source_id;
    m.head = {asker, MSG_ID_IO_SERVER, uint8_t(m.head.msg_type | VDP_REPLY_BIT), 0};
    uint8_t out[IO_REMOTE_MAX_LEN];
    int n = IoRemote_Pack(m, out, sizeof out);
    vdp_task_t* t = GetTaskAccordingMsgID(asker);
    // A lost answer is only traced; the asking task finds out when its wait in AskIoServer runs
    // out.
    if (!t || push_vdp_common_queue(t->p_syc_buf, out, n) != 0)
        TRACE_E("io server: answer %d for task %d lost", m.head.msg_type, asker);
}

// the answer to the co-processor's own request, over the serial link
void ReplyUart(IoRemote_S m, uint8_t type)
{
    m.head = {IO_COPROC_OBJECT, MSG_ID_IO_SERVER, type, 0};
    uint8_t out[IO_REMOTE_MAX_LEN];
    int n = IoRemote_Pack(m, out, sizeof out);
    vdp_uart_send_data(out, n);
}

void ReplyUdp(const IoRemote_S& m, uint8_t cmd_low)
{
    IoUdpAnswer a{};
    a.cmd_low = cmd_low;
    a.addr = m.addr;
    a.property_id = m.msg_dat.property_id;
    // The length is limited before it serves as the copy count, so an overlong one cannot run past
    // the value arrays.
    a.len = std::min<uint8_t>(m.msg_dat.len, IO_VALUE_MAX);
    a.startIndex = m.msg_dat.startIndex;
    a.result = m.msg_dat.result;
    memcpy(a.value, m.msg_dat.ptr_data, a.len);
    uint8_t out[IO_UDP_ANSWER_HEAD_LEN + IO_VALUE_MAX];
    int n = IoUdpAnswer_Pack(a, out, sizeof out);
    TraceUdpAnswer(out, n, m.msg_dat.property_id);
    // nobody here waits for the peer's acknowledgement: one that never acknowledges would
    // hold every other access for the whole resend time
    api_udp_io_server_post_rsp(int32_t(m.targetIp), uint16_t(m.cmd + 0x80), uint16_t(m.id), out, n);
}

// ---- bus devices, through the co-processor's property object ----

enum PieceResult { PIECE_OK = 0, PIECE_REFUSED = 1, PIECE_SILENT = 2 };

// one request to the co-processor and its answer; the answer's value bytes into out
PieceResult ToReadToWriteStm32(const IoRemote_S& m, bool write, uint8_t start, uint8_t len, const uint8_t* value,
                     uint8_t* out, int* got)
{
    *got = 0;
    // Built anew from the caller's request, so that one request can be split into several pieces
    // while m stays as it is. Without value bytes a write sends zeros.
    IoRemote_S p{};
    p.head = {IO_COPROC_OBJECT, MSG_ID_IO_SERVER, write ? IO_MSG_BUS_WRITE_PIECE : IO_MSG_BUS_READ_PIECE, 0};
    p.targetIp = m.targetIp;
    p.addr = m.addr;
    p.msg_dat.property_id = m.msg_dat.property_id;
    p.msg_dat.len = len;
    p.msg_dat.startIndex = start;
    p.msg_dat.result = m.msg_dat.result;
    if (write && value) memcpy(p.msg_dat.ptr_data, value, std::min<int>(len, IO_VALUE_MAX));
    uint8_t req[IO_REMOTE_MAX_LEN];
    int n = IoRemote_Pack(p, req, sizeof req);
    p_Loop_vdp_common_buffer rq = task_io_server.p_syc_buf;
    // All pieces of one value carry the same property number, so a late answer to an earlier piece
    // would match this one. The queue must therefore be emptied before sending, not after, or the
    // new answer could be thrown away.
    DrainBusinessReplies(rq);
    // A request that could not be sent counts as silence, just like one that got no answer in
    // time; PIECE_REFUSED means that an answer came but was too short or carried an error.
    if (vdp_uart_send_data(req, n) != 0) return PIECE_SILENT;
    ReplyKey key{.property_id = m.msg_dat.property_id, .addr = m.addr, .check_addr = false};
    uint8_t reply[REPLY_BUF];
    int rlen = 0;
    if (!WaitForBusinessACK_Match(rq, p.head.msg_type, MatchReply, &key, reply, sizeof reply, &rlen,
                                  IO_SERVER_REPLY_WAIT_MS))
        return PIECE_SILENT;
    IoRemote_S a;
    int vb = 0;
    // a serial message carries its sum byte behind the message
    if (IoRemote_Unpack(reply, rlen - 1, &a, &vb) != 0 || a.msg_dat.result != 0) return PIECE_REFUSED;
    *got = std::min<int>({a.msg_dat.len, vb, IO_VALUE_MAX});
    memcpy(out, a.msg_dat.ptr_data, size_t(*got));
    return PIECE_OK;
}

// a value of up to 4 bytes goes in one piece, a longer one in pieces of
// 10 bytes behind its length element 0
void ToReadToWriteStm32All(IoRemote_S* m, bool write)
{
    IoServer_STRUCT& d = m->msg_dat;
    uint8_t buf[IO_VALUE_MAX];
    int got = 0;
    // Element 0 holds the length, so the data of a long value begins at element 1 when the caller
    // names no start.
    const uint8_t start = d.startIndex ? d.startIndex : 1;
    // A short value uses the caller's start index unchanged and passes on the piece result: 1 for
    // refused, 2 for silent. The long paths below report 1 for either.
    if (d.len <= 4) {
        PieceResult r = ToReadToWriteStm32(*m, write, d.startIndex, d.len, d.ptr_data, buf, &got);
        d.result = uint8_t(r);
        if (r != PIECE_OK) {
            d.len = 0;
        } else if (!write) {
            // The length now tells what the device delivered, not what was asked for.
            d.len = uint8_t(got);
            memcpy(d.ptr_data, buf, size_t(got));
        }
        return;
    }
    if (!write) {
        // The device itself says how long the value is; the length in the request matters only for
        // the fallback below.
        PieceResult r = ToReadToWriteStm32(*m, false, 0, 1, nullptr, buf, &got);
        if (r != PIECE_OK || got < 1) {
            // the length element cannot be read: one plain request instead
            r = ToReadToWriteStm32(*m, false, d.startIndex, d.len, nullptr, buf, &got);
            d.result = r == PIECE_OK ? 0 : 1;
            d.len = r == PIECE_OK ? uint8_t(got) : 0;
            if (r == PIECE_OK) memcpy(d.ptr_data, buf, size_t(got));
            return;
        }
        // The device's length byte is not taken as it stands, because value has room for
        // IO_VALUE_MAX bytes only.
        const int total = std::min<int>(buf[0], IO_VALUE_MAX);
        uint8_t value[IO_VALUE_MAX] = {};
        int gathered = 0;
        // With a start of 1 and a length of 12, this reads ten bytes from element 1 and two from
        // element 11. One failed piece fails the whole read, so a partly read value is not passed
        // on.
        for (int off = 0; off < total; off += IO_BUS_PIECE_MAX) {
            const int piece = std::min(IO_BUS_PIECE_MAX, total - off);
            if (ToReadToWriteStm32(*m, false, uint8_t(start + off), uint8_t(piece), nullptr, buf, &got) != PIECE_OK) {
                d.result = 1;
                d.len = 0;
                return;
            }
            // An answer may hold more than was asked for. Cutting it to the piece keeps gathered
            // within total, and so within the array.
            got = std::min(got, piece);
            memcpy(value + gathered, buf, size_t(got));
            gathered += got;
        }
        // Copies the whole array, so the bytes behind the gathered ones are zero and nothing of
        // the request remains there.
        memcpy(d.ptr_data, value, sizeof value);
        d.len = uint8_t(gathered);
        d.result = 0;
        return;
    }
    const uint8_t new_len = uint8_t(d.len + d.startIndex);
    // The length element goes first; if the device does not take it, no data piece is sent.
    if (ToReadToWriteStm32(*m, true, 0, 1, &new_len, buf, &got) != PIECE_OK) {
        d.result = 1;
        d.len = 0;
        return;
    }
    // Cut as in the read: 12 bytes from start 1 go out as ten to element 1 and two to element 11.
    // On success the length stays as the caller gave it.
    for (int off = 0; off < d.len; off += IO_BUS_PIECE_MAX) {
        const int piece = std::min(IO_BUS_PIECE_MAX, d.len - off);
        const uint8_t at = uint8_t(start + off);
        if (ToReadToWriteStm32(*m, true, at, uint8_t(piece), d.ptr_data + off, buf, &got) != PIECE_OK) {
            d.result = 1;
            d.len = 0;
            return;
        }
    }
    d.result = 0;
}

// ---- remote units over port 25008 ----

// types 5 and 6: a property of another unit
void RemoteAccess(IoRemote_S* m, bool write)
{
    IoServer_STRUCT& d = m->msg_dat;
    const uint16_t cmd = write ? IO_CMD_WRITE : IO_CMD_READ;
    uint8_t req[UDP_IO_CMD_HEAD_LEN + IO_VALUE_MAX];
    int n = IoUdpRequest_Pack(cmd, m->addr, d.property_id, d.len, d.startIndex, d.ptr_data, req, sizeof req);
    uint8_t rsp[64];
    uint32_t cap = sizeof rsp;
    // Runs on the server thread, so other messages wait until this call returns. Result 1 means
    // that no answer was obtained, 2 that the answer was unreadable or reported an error.
    if (api_udp_io_server_send_req(int32_t(m->targetIp), cmd, req, n, rsp, &cap) != 0) {
        d.result = 1;
        d.len = 0;
        return;
    }
    IoUdpAnswer a;
    if (IoUdpAnswer_Unpack(rsp, int(cap), &a) != 0 || a.result != 0) {
        d.result = 2;
        d.len = 0;
        return;
    }
    d.result = 0;
    d.len = a.len;
    // The array still holds the request's value; it is cleared so that a shorter answer leaves
    // none of it behind.
    memset(d.ptr_data, 0, sizeof d.ptr_data);
    memcpy(d.ptr_data, a.value, a.len);
}

// type 12: factory values for this unit, or an 0x1103 to another unit
void FactoryForTask(IoRemote_S* m)
{
    IoServer_STRUCT& d = m->msg_dat;
    d.len = 0;
    // This unit resets only itself: with its own target address, any other device address gives
    // result 1.
    if (m->targetIp == IO_TARGET_SELF) {
        if (m->addr == IO_ADDR_SELF)
            FactoryDefaultProcess(m);
        else
            d.result = 1;
        return;
    }
    uint8_t req[3];
    IoUdpFactoryRequest_Pack(m->addr, req);
    uint8_t rsp[32];
    uint32_t cap = sizeof rsp;
    // For another unit, 2 stands for no answer and 3 for an answer that reports no success, so the
    // two can be told apart from the local refusal, 1.
    if (api_udp_io_server_send_req(int32_t(m->targetIp), IO_CMD_FACTORY, req, 3, rsp, &cap) != 0) {
        d.result = 2;
        return;
    }
    d.result = IoUdpFactoryAnswer_Result(rsp, int(cap)) == 0 ? 0 : 3;
}

// ---- device-table queries ----

static_assert(IP_TABLE_T_LEN == IP_TABLE_T_SIZE && DEV_TABLE_T_LEN == DEV_TABLE_T_SIZE,
              "the answer carries the packed rows whole");

// Answers a query out of the gateway, room and intercom tables; 1 when an answer is due.
// A local query (type 14) is always one by input.
int AnswerTableQuery(const REMOTE_TABLE_CMD_REQ& q, bool any_as_input, REMOTE_TABLE_CMD_RSP* r)
{
    TableCmdQuery query{.tab_type = q.tab_type, .opt_cmd = q.opt_cmd, .body = {}};
    static_assert(sizeof query.body == sizeof q.input);
    memcpy(query.body, q.input, sizeof query.body);
    TableCmdAnswer a;
    if (any_as_input) {
        io_server_table_cmd_process(query, &a);
    } else if (!io_server_uart_table_cmd_process(query, &a)) {
        // A query from the serial link may need no answer. The caller then sends nothing, and *r
        // is left unset.
        return 0;
    }
    *r = REMOTE_TABLE_CMD_RSP{};
    r->tab_type = a.tab_type;
    r->opt_cmd = a.opt_cmd;
    r->ip_state = a.ip_state;
    r->dev_state = a.dev_state;
    IpTable_Pack(a.ip_table_value, r->ip_table_value, sizeof r->ip_table_value);
    DevTable_Pack(a.dev_table_value, r->dev_table_value, sizeof r->dev_table_value);
    return 1;
}

void ServeTableQuery(const uint8_t* msg, int len, bool from_uart)
{
    // The sum byte must not count as part of the query, or a serial message one byte short would
    // pass the length check.
    const int body = from_uart ? len - 1 : len;
    REMOTE_TABLE_CMD_REQ q;
    if (body < VDP_MSG_HEAD_LEN + REMOTE_TABLE_CMD_REQ_LEN ||
        RemoteTableReq_Unpack(msg + VDP_MSG_HEAD_LEN, body - VDP_MSG_HEAD_LEN, &q) != 0) {
        TRACE_E("io server: table query of %d bytes is too short", len);
        return;
    }
    const bool traced = Variant().table_query_matcher;
    // The head is read directly here, as table queries have their own layout and do not go through
    // IoRemote_Unpack. The handler has already made sure that three bytes are there.
    const uint8_t asker = msg[1];
    if (traced && !from_uart) TRACE_TAG("D", "PROPERTY_VALUE_INNER_TABLE_OPERATE start");
    REMOTE_TABLE_CMD_RSP r;
    const bool answer = AnswerTableQuery(q, !from_uart, &r) != 0;
    if (traced && (!from_uart || q.opt_cmd == TABLE_OPT_BY_INPUT)) {
        // "er": the tables the query needs are not loaded
        const bool loaded = IpDeviceTable_Read([](const IpDeviceTables& t) { return t.gateway && t.room ? 1 : 0; });
        TRACE_TAG("D", "%s %s", from_uart ? "PROPERTY_VALUE_UART_TABLE_OPERATE" : "PROPERTY_VALUE_INNER_TABLE_OPERATE",
                  loaded ? "ok" : "er");
    }
    // Comes after the trace, so a serial query by input is traced even when no answer is due.
    if (!answer) return;
    uint8_t out[VDP_MSG_HEAD_LEN + REMOTE_TABLE_CMD_RSP_LEN];
    const int n = VDP_MSG_HEAD_LEN + RemoteTableRsp_Len();
    // The asker becomes the target and this task the source, and the top bit of the type marks the
    // answer: the same exchange as in ReplyLocal.
    VdpMsgHead_Pack({asker, MSG_ID_IO_SERVER, uint8_t((from_uart ? IO_MSG_TABLE_UART : IO_MSG_TABLE_LOCAL) | 0x80), 0},
                    out);
    RemoteTableRsp_Pack(r, out + VDP_MSG_HEAD_LEN, n - VDP_MSG_HEAD_LEN);
    if (from_uart) {
        vdp_uart_send_data(out, n);
        if (traced) TRACE_TAG("D", "io_server_uart_table_cmd_rsp ok");
        return;
    }
    vdp_task_t* t = GetTaskAccordingMsgID(asker);
    if (!t || push_vdp_common_queue(t->p_syc_buf, out, n) != 0) {
        TRACE_E("io server: table answer for task %d lost", asker);
        return;
    }
    if (traced) TRACE_TAG("D", "API_io_server_inner_table_cmd_rsp ok");
}

// ---- the local API ----

// posts a request from src_task and waits for its answer on that task's reply queue;
// 0 answered (into *m), -3 not in time or not posted
int AskIoServer(vdp_task_t* t, IoRemote_S* m, bool check_addr)
{
    uint8_t req[IO_REMOTE_MAX_LEN];
    int n = IoRemote_Pack(*m, req, sizeof req);
    // a late answer to an earlier request must not be taken for this one
    DrainBusinessReplies(t->p_syc_buf);
    // Must follow the emptying of the reply queue: the server may answer at once, and a later
    // clean-up would discard that answer.
    if (push_vdp_common_queue(task_io_server.p_msg_buf, req, n) != 0) return -3;
    ReplyKey key{.property_id = m->msg_dat.property_id, .addr = m->addr, .check_addr = check_addr};
    uint8_t reply[REPLY_BUF];
    int rlen = 0;
    if (!WaitForBusinessACK_Match(t->p_syc_buf, m->head.msg_type, MatchReply, &key, reply, sizeof reply, &rlen,
                                  IO_SERVER_REPLY_WAIT_MS))
        return -3;
    // The answer overwrites the whole request, head included, so the caller reads result and value
    // from the same m.
    if (IoRemote_Unpack(reply, rlen, m) != 0) return -3;
    return 0;
}

IoRemote_S LocalRequest(int src_task, uint8_t type, int prop_id)
{
    IoRemote_S m{};
    m.head = {MSG_ID_IO_SERVER, uint8_t(src_task), type, 0};
    m.targetIp = IO_TARGET_SELF;
    m.addr = IO_ADDR_SELF;
    // A number outside 16 bits becomes 0xFFFF instead of wrapping; otherwise 65537 would reach
    // property 1.
    m.msg_dat.property_id = uint16_t(prop_id < 0 || prop_id > 0xFFFF ? 0xFFFF : prop_id);
    // The result starts as failed, so success has to be set by whoever serves the request.
    m.msg_dat.result = 1;
    return m;
}

struct IoServerRun {
    // Makes zaf_TaskInit_io_server set up the shared state once, however often the task is
    // started; IoServer_ResetForTest clears it.
    bool state_ready = false;
};
IoServerRun io_server_run;

}  // namespace

// ---- the handler ----

void vdp_io_server_mesg_data_process(uint8_t* msg_data, int len)
{
    // Three bytes are the least that hold the type. This also drops the one-byte wake-up message
    // that IoServer_ResetForTest gives to the stop call.
    if (!msg_data || len < 3) {
        TRACE_E("io server: message of %d bytes dropped", len);
        return;
    }
    const uint8_t type = msg_data[2];
    // Table queries, saves and autosaves are handled before the unpacking below, because they do
    // not carry the property layout. The two save types get no answer.
    if (type == IO_MSG_TABLE_LOCAL || type == IO_MSG_TABLE_UART) {
        ServeTableQuery(msg_data, len, type == IO_MSG_TABLE_UART);
        return;
    }
    if (type == IO_MSG_SAVE) {
        SaveIoDataTable();
        return;
    }
    if (type == IO_MSG_RESOURCE_AUTOSAVE) {
        API_ResourceTb_Flush_Process(0);
        return;
    }
    // the co-processor's messages carry their sum byte behind the message
    const bool from_uart = type == IO_MSG_COPROC_READ || type == IO_MSG_COPROC_WRITE;
    const int body = std::min(from_uart ? len - 1 : len, IO_REMOTE_MAX_LEN);
    IoRemote_S m;
    // Receives the number of value bytes really present, as opposed to the length the sender
    // states in the message. Writes are held to it.
    int vb = 0;
    if (IoRemote_Unpack(msg_data, body, &m, &vb) != 0) {
        TRACE_E("io server: type %d message of %d bytes is too short", type, len);
        return;
    }
    IoServer_STRUCT& d = m.msg_dat;
    // a peer's command leaves its sender's share of this queue once it is served
    struct PeerDone {
        // Address and length are copied before the work starts, as the handlers may change m. The
        // destructor runs when the function is left, which puts the release after the answer was
        // posted.
        int32_t ip;
        int len;
        bool on;
        ~PeerDone()
        {
            if (on) api_udp_io_server_peer_done(ip, len);
        }
    } peer_done{int32_t(m.targetIp), len,
                type == IO_MSG_READ_PEER || type == IO_MSG_WRITE_PEER || type == IO_MSG_FACTORY_PEER};
    switch (type) {
    case IO_MSG_READ_LOCAL:
        InnerRead(&m);
        ReplyLocal(m);
        break;
    case IO_MSG_WRITE_LOCAL:
        InnerWrite(&m, vb);
        ReplyLocal(m);
        break;
    case IO_MSG_READ_PEER:
        if (m.addr == IO_ADDR_SELF) {
            InnerRead(&m);
            // Only a successful read of a number is turned round. Text keeps its order, and values
            // from bus devices are passed on as they came.
            if (d.result == 0 && IsNumber(d.property_id)) ReverseBytes(d.ptr_data, d.len);  // big-endian on UDP
        } else {
            ToReadToWriteStm32All(&m, false);
        }
        ReplyUdp(m, 0x81);
        break;
    case IO_MSG_WRITE_PEER:
        // The stated length is cut to the bytes that arrived before anything uses it; the reversal
        // below would otherwise mix bytes that were never sent into the number.
        d.len = uint8_t(std::min<int>(d.len, vb));
        if (m.addr == IO_ADDR_SELF) {
            // Back from network order before the table sees it: 01 2C, which is 300, becomes 2C
            // 01.
            if (IsNumber(d.property_id)) ReverseBytes(d.ptr_data, d.len);
            InnerWrite(&m, d.len);
        } else {
            ToReadToWriteStm32All(&m, true);
        }
        LogLanAccess("property write", m);
        ReplyUdp(m, 0x82);
        break;
    case IO_MSG_READ_REMOTE:
    case IO_MSG_WRITE_REMOTE:
        // The length comes from the message as one byte and later serves as a copy count, so it is
        // limited to the array here, and likewise for the bus types below.
        d.len = uint8_t(std::min<int>(d.len, IO_VALUE_MAX));
        RemoteAccess(&m, type == IO_MSG_WRITE_REMOTE);
        ReplyLocal(m);
        break;
    case IO_MSG_READ_BUS:
    case IO_MSG_WRITE_BUS:
        d.len = uint8_t(std::min<int>(d.len, IO_VALUE_MAX));
        ToReadToWriteStm32All(&m, type == IO_MSG_WRITE_BUS);
        ReplyLocal(m);
        break;
    case IO_MSG_FACTORY_LOCAL:
        FactoryForTask(&m);
        ReplyLocal(m);
        break;
    case IO_MSG_FACTORY_PEER: {
        // A peer can reset this unit only, not a device behind it. Either way the outcome is
        // logged and the answer is sent.
        if (m.addr == IO_ADDR_SELF)
            FactoryDefaultProcess(&m);
        else
            d.result = 1;
        LogLanAccess("factory reset", m);
        uint8_t out[8];
        IoUdpFactoryAnswer_Pack(m.addr, d.result, out);
        api_udp_io_server_post_rsp(int32_t(m.targetIp), uint16_t(m.cmd + 0x80), uint16_t(m.id), out, 8);
        break;
    }
    case IO_MSG_COPROC_READ:
        // The co-processor is served from this unit's own properties only. A request for another
        // unit or device gets result 1 and no value.
        if (m.targetIp == IO_TARGET_SELF && m.addr == IO_ADDR_SELF) {
            InnerRead(&m);
        } else {
            d.result = 1;
            d.len = 0;
        }
        ReplyUart(m, IO_MSG_COPROC_READ | 0x80);
        break;
    case IO_MSG_COPROC_WRITE:
        if (m.targetIp == IO_TARGET_SELF && m.addr == IO_ADDR_SELF) {
            InnerWrite(&m, vb);
        } else {
            d.result = 1;
            d.len = 0;
        }
        ReplyUart(m, IO_MSG_COPROC_WRITE | 0x80);
        break;
    default:
        // An unknown type is dropped without an answer, so a task waiting for one runs into its
        // timeout.
        break;
    }
}

// ---- the task ----

void* vdp_io_server_task(void* arg)
{
    auto* task = static_cast<vdp_task_t*>(arg);
    // every table the other tasks ask for is loaded before the first message is served
    API_Load_ResourceTable();
    int rc = load_io_data_table();
    // A failed load is not fatal: the task goes on and serves its queue, so the other tasks still
    // get answers.
    if (rc != 0) TRACE_E("io server: property table load gave %d", rc);
    load_ip_device_table();
    if (Variant().intercom_room_table) load_intercom_room_table();
    MonRes_Table_Init();
    vdp_task_serve(task);
    return nullptr;
}

int zaf_TaskInit_io_server(void)
{
    // Must come before the start below, because the new thread works with this state from its
    // first load on.
    if (!io_server_run.state_ready) {
        IoServerStateInit();
        io_server_run.state_ready = true;
    }
    task_io_server.task_name = const_cast<char*>("task_io_server");
    return TaskTable_StartTask(&task_io_server, vdp_io_server_task, vdp_io_server_mesg_data_process);
}

void IoServer_ResetForTest(void)
{
    const uint8_t wake = 0;
    // The thread is stopped first, so that it no longer works on the property state while that is
    // being reset. Clearing the run flag last makes the next start set everything up again.
    vdp_task_stop(&task_io_server, &wake, 1);
    IoProperty_ResetForTest();
    io_server_run = IoServerRun{};
}

// ---- the API ----

int API_io_server_read_local(int src_task, int prop_id, void* dst)
{
    // The caller must provide enough room for the property's kind: its size in bytes for a number,
    // IO_VALUE_MAX + 1 for text and IO_VAR_DATA_MAX + 1 for a variable value, the extra byte being
    // the NUL. Returns 0, -1 for a thread that may not read, -2 for a failed read and -3 when no
    // answer came.
    if (!dst) return -2;
    IoRemote_S m = LocalRequest(src_task, IO_MSG_READ_LOCAL, prop_id);
    const INFO* info = IoProperty_Info(prop_id);
    m.msg_dat.len = uint8_t(std::min(IoProperty_Size(prop_id), IO_VALUE_MAX));
    vdp_task_t* t = GetTaskAccordingMsgID(src_task);
    // tarvisk has no direct read for a thread that is no task
    if (!t && !Variant().io_direct_read) return -1;
    if (!t || OnIoServerThread()) {
        // a thread that is no task (or task 101 itself) reads the table directly
        InnerRead(&m);
    } else {
        int rc = AskIoServer(t, &m, false);
        if (rc != 0) return rc;
    }
    const IoServer_STRUCT& d = m.msg_dat;
    if (d.result != 0) {
        // station clears a number that has no row; tarvisk leaves the destination as it was
        if (d.result == 1 && info && info->kind == IoKind::Number && Variant().io_direct_read)
            memset(dst, 0, info->dpt);
        return -2;
    }
    auto* out = static_cast<uint8_t*>(dst);
    if (!info) return -2;
    switch (info->kind) {
    case IoKind::Number:
        // Clearing first fills up a number that came shorter than its size: 2C 01 read into four
        // bytes gives 2C 01 00 00, still 300.
        memset(out, 0, info->dpt);
        memcpy(out, d.ptr_data, std::min<size_t>(d.len, info->dpt));
        break;
    case IoKind::Text: {
        const int n = std::min<int>(d.len, IO_VALUE_MAX);
        memcpy(out, d.ptr_data, size_t(n));
        out[n] = 0;
        break;
    }
    case IoKind::Var: {
        KnxVar_S v;
        // The stored form has a head with type and length before the data; the caller gets the
        // data alone, terminated as text.
        KnxVar_Unpack(d.ptr_data, IO_VALUE_MAX, &v);
        const int n = std::min<int>(v.len, IO_VAR_DATA_MAX);
        memcpy(out, v.data, size_t(n));
        out[n] = 0;
        break;
    }
    }
    return 0;
}

int API_io_server_write_local(int src_task, int prop_id, const void* value)
{
    vdp_task_t* t = GetTaskAccordingMsgID(src_task);
    // Stricter than reading: a thread that is no task is refused in all variants, as there is no
    // direct write for it.
    if (!t) return -1;
    IoRemote_S m = LocalRequest(src_task, IO_MSG_WRITE_LOCAL, prop_id);
    const INFO* info = IoProperty_Info(prop_id);
    IoServer_STRUCT& d = m.msg_dat;
    const auto* in = static_cast<const uint8_t*>(value);
    // For an unknown property or a null value the request still goes out, with length 0, and the
    // server's result decides what the caller gets.
    if (info && in) {
        switch (info->kind) {
        case IoKind::Number:
            d.len = info->dpt;
            memcpy(d.ptr_data, in, info->dpt);
            break;
        case IoKind::Text:
            // The NUL is not sent, and longer text is cut to IO_VALUE_MAX bytes. strnlen also
            // keeps the scan from running on when no NUL comes within that range.
            d.len = uint8_t(strnlen(reinterpret_cast<const char*>(in), IO_VALUE_MAX));
            memcpy(d.ptr_data, in, d.len);
            break;
        case IoKind::Var: {
            KnxVar_S v{};
            v.type = 0;
            v.len = uint16_t(strnlen(reinterpret_cast<const char*>(in), IO_VAR_DATA_MAX));
            memcpy(v.data, in, v.len);
            KnxVar_Pack(v, d.ptr_data);
            // Four head bytes stand before the data, so "abc" is sent with length 7.
            d.len = uint8_t(4 + v.len);
            break;
        }
        }
    }
    // t is known to be a task here, but if it is the server itself, posting would leave it waiting
    // for a message that only it can take.
    if (OnIoServerThread()) {
        InnerWrite(&m, d.len);
    } else {
        int rc = AskIoServer(t, &m, false);
        if (rc != 0) return rc;
    }
    return m.msg_dat.result == 0 ? 0 : -2;
}

int API_io_server_UDP_to_invite_factoryDefault(int src_task, int32_t target_ip, uint16_t addr)
{
    vdp_task_t* t = GetTaskAccordingMsgID(src_task);
    if (!t) return -1;
    IoRemote_S m = LocalRequest(src_task, IO_MSG_FACTORY_LOCAL, 0);
    m.targetIp = uint32_t(target_ip);
    // The address is also what AskIoServer compares in the answer, so a late reply about another
    // device is not taken for this one.
    m.addr = addr;
    m.msg_dat.len = 0;
    if (OnIoServerThread()) {
        FactoryForTask(&m);
    } else {
        int rc = AskIoServer(t, &m, true);
        if (rc != 0) return rc;
    }
    return m.msg_dat.result == 0 ? 0 : -2;
}

int API_io_server_save_data_file(void)
{
    uint8_t msg[IO_SAVE_MSG_LEN] = {MSG_ID_IO_SERVER, uint8_t(GetCurrentTaskId()), IO_MSG_SAVE, 0};
    // Only asks for the save: the handler calls SaveIoDataTable when it reaches the message, so a
    // return of 0 does not mean that the file has been written.
    push_vdp_common_queue(task_io_server.p_msg_buf, msg, sizeof msg);
    return 0;
}
