/*
 * Takes property commands that arrive as UDP packets and passes them to the parameter server's
 * queue. A queued datagram enters at udp_io_server_udp_recv_anaylasis, which first offers it to
 * callers waiting for an answer; the rest goes to api_udp_io_serverc_recv_callback, which sends
 * resource transfers to their own processor and repacks property commands as IoRemote_S messages.
 * The room a peer takes in that queue is counted in io_task_share, so a message the server has
 * finished must be reported through api_udp_io_server_peer_done. The api_ send functions are thin
 * calls on the one static instance.
 */
#include "app/zaf_udp_stack/udp_io_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/udp_cmd_instance.h"

namespace {

constexpr const char* TAG = "udp_io_server";

udp_cmd_instance_t one_udp_io_server_ins;
// what each peer's property commands hold of the parameter server's queue: one peer may take
// half of it, so that a flood of slow commands (reads of bus devices) leaves room for others
UdpSenderShare io_task_share;

bool IsResourceTransfer(uint16_t cmd)
{
    // The gaps matter: 0x3005 or 0x3013 is no transfer command and goes on to the property path,
    // where it is dropped as unserved.
    return (cmd >= 0x3001 && cmd <= 0x3004) || cmd == 0x3011 || cmd == 0x3012 || (cmd >= 0x3101 && cmd <= 0x3105);
}

bool IsPropertyCommand(uint16_t cmd) { return cmd == IO_CMD_READ || cmd == IO_CMD_WRITE || cmd == IO_CMD_FACTORY; }

// "xx " for each of n bytes after the at characters of line, as far as it has room
void AppendBytes(char* line, int cap, int at, const uint8_t* p, int n)
{
    line[at] = 0;
    // A byte takes three characters and snprintf adds a terminator, so a byte is written only
    // while more than four characters are left; a long line is cut after a whole byte.
    for (int i = 0; i < n && at < cap - 4; i++) at += snprintf(line + at, size_t(cap - at), "%02x ", p[i]);
}

// a command nobody serves: "-------cmd = %d, id = %d" and its bytes; one a second at most,
// like the other lines a datagram from the LAN can cause
void TraceDropped(uint16_t cmd, uint16_t id, const uint8_t* p, int n)
{
    uint32_t held = 0;
    if (!TraceBurst_Pass(&one_udp_io_server_ins.udp.drop_trace[UDP_DROP_UNSERVED], &held)) return;
    if (held) TRACE_TAG("D", "(%u more like it not shown)", held);
    TRACE_TAG("D", "-------cmd = %d, id = %d", cmd, id);
    char line[8 + 3 * UDP_IO_CMD_MAX_LEN];
    AppendBytes(line, int(sizeof line), 0, p, n);
    TRACE_PRINT("%s\n", line);
}

// "len = %d pbuf = xx ..."; the data of a write of the access or camera password is left out.
// One a second at most: every datagram from the LAN would write one.
void TraceReceived(uint16_t cmd, const uint8_t* p, int n)
{
    uint32_t held = 0;
    if (!TraceBurst_Pass(&one_udp_io_server_ins.udp.drop_trace[UDP_DROP_RECEIPT], &held)) return;
    int shown = n;
    if (cmd == IO_CMD_WRITE) {
        // The property id is big-endian in bytes 3 and 4: 00 3E gives 62. A write too short to
        // hold an id yields -1 and is cut to its head as well, since its property cannot be told.
        const int property_id = n >= 5 ? (p[3] << 8 | p[4]) : -1;
        if (property_id < 0 || property_id == 16 || property_id == 62) shown = std::min(n, UDP_IO_CMD_HEAD_LEN);
    }
    char line[32 + 3 * UDP_IO_CMD_MAX_LEN];
    int at = snprintf(line, sizeof line, "len = %d pbuf = ", n);
    AppendBytes(line, int(sizeof line), at, p, shown);
    if (held)
        TRACE_PRINT("%s(%u more like it not shown)\n", line, held);
    else
        TRACE_PRINT("%s\n", line);
}

}  // namespace

int init_udp_io_server_instance(void)
{
    const udp_instance_cfg cfg = {
        .pname = "udp_io_server",
        .tag = TAG,
        .type = UDP_COMM_UNICAST,
        .rport = UDP_IO_SERVER_PORT,
        .tport = UDP_IO_SERVER_PORT,
        .target_pstr = nullptr,
        .rmsg_qsize = UDP_IO_SERVER_QSIZE,
        .tmsg_qsize = UDP_IO_SERVER_QSIZE,
        .process = udp_io_server_udp_recv_anaylasis,
        .owner = &one_udp_io_server_ins,
        .raw = 0,
        .allow_broadcast = 0,
        .answers_to_handler = 0,
        .share_rcv_queue = 1,
    };
    // Without a queue the size counts as 0, and a cap of 0 makes the share follow nobody, so the
    // parameter server's queue has to exist before this runs for the limit to take effect. A queue
    // of 3000 would give each peer 1500.
    const int task_queue = task_io_server.p_msg_buf ? task_io_server.p_msg_buf->QSize : 0;
    // Set before the instance starts, because its handler takes from the share once datagrams come
    // in.
    UdpShare_Reset(&io_task_share, task_queue / 2);
    init_udp_cmd_instance(&one_udp_io_server_ins, cfg);
    TRACE_TAG(TAG, "init_one_device_update ok!");
    return 0;
}

int api_udp_io_server_send_data(int32_t ip, uint16_t cmd, const void* dat, int len)
{
    return udp_cmd_instance_send_data(&one_udp_io_server_ins, ip, cmd, dat, len);
}

int api_udp_io_server_send_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    return udp_cmd_instance_send_rsp(&one_udp_io_server_ins, ip, cmd, id, dat, len);
}

int api_udp_io_server_post_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    return udp_cmd_instance_post_rsp(&one_udp_io_server_ins, ip, cmd, id, dat, len);
}

int api_udp_io_server_send_req(int32_t ip, uint16_t cmd, const void* dat, int len, void* rsp, uint32_t* rsp_len)
{
    return udp_cmd_instance_send_req(&one_udp_io_server_ins, ip, cmd, dat, len, rsp, rsp_len);
}

void udp_io_server_udp_recv_anaylasis(void* owner, uint8_t* dat, int len)
{
    auto* ins = static_cast<udp_cmd_instance_t*>(owner ? owner : &one_udp_io_server_ins);
    UdpPackView v;
    if (UdpPack_QueuedView(dat, len, &v) != 0) {
        TRACE_TAG_BURST(&ins->udp.drop_trace[UDP_DROP_HANDLER_SHORT], TAG, "datagram of %d bytes dropped: too short", len);
        return;
    }
    // the payload and its sum byte
    const uint8_t* payload = dat + UDP_PACK_HEAD_LEN;
    // One more than the payload proper: the sum byte stays on the end, and both the waiters and
    // the callback are given it.
    const int plen = len - UDP_PACK_HEAD_LEN;
    // Waiters come first, matched by id and command, so that the answer to a request of ours is
    // not taken for a new command.
    if (udp_cmd_instance_offer_rsp(ins, v.target.id, v.target.cmd, payload, plen)) return;
    api_udp_io_serverc_recv_callback(v.target.ip, v.target.cmd, v.target.id, payload, plen);
}

void api_udp_io_serverc_recv_callback(int32_t peer_ip, uint16_t cmd, uint16_t id, const uint8_t* payload, int len)
{
    // Transfers leave before the sum byte is stripped, so RsTrsCmd_Process gets a len that still
    // counts it.
    if (IsResourceTransfer(cmd)) {
        // a peer that sends resources is alive
        if (Variant().heartbeat_service) ReceiveHeartBeat();
        RsTrsCmd_Process(peer_ip, cmd, id, payload, len);
        return;
    }
    // An empty payload gives 0 instead of -1, and whatever lies beyond UDP_IO_CMD_MAX_LEN is cut
    // off, which is also what the line buffers of the traces are sized for.
    const int n = std::clamp(len - 1, 0, UDP_IO_CMD_MAX_LEN);  // without the sum byte
    // With the variant flag off, an unknown command gets the receipt line instead and ends in the
    // default case below; it is not answered either way.
    if (!IsPropertyCommand(cmd) && Variant().io_udp_cmd_trace) {
        TraceDropped(cmd, id, payload, n);
        return;
    }
    TraceReceived(cmd, payload, n);

    IoRemote_S m{};
    m.targetIp = uint32_t(peer_ip);
    m.cmd = cmd;
    m.id = id;
    m.msg_dat.result = 1;
    UDP_IO_CMD_t c;
    // Doubles as the success mark: it stays 0 when unpacking fails, while a good command sets at
    // least the length of the message head.
    int post_len = 0;
    switch (cmd) {
    case IO_CMD_READ:
        if (UdpIoCmd_Unpack(payload, n, UDP_IO_CMD_HEAD_LEN, &c) != 0) break;
        m.head = {MSG_ID_IO_SERVER, MSG_ID_IO_SERVER, IO_MSG_READ_PEER, 0};
        m.msg_dat.property_id = c.property_id;
        // A read brings no value, so len is the number of bytes wanted and the message has a fixed
        // size: the head plus two data bytes.
        m.msg_dat.len = std::min<uint8_t>(c.bytes, IO_VALUE_MAX);
        m.msg_dat.startIndex = c.start_index;
        memcpy(m.msg_dat.ptr_data, c.data, 2);
        post_len = IO_REMOTE_HEAD_LEN + 2;
        break;
    case IO_CMD_WRITE:
        if (UdpIoCmd_Unpack(payload, n, UDP_IO_CMD_HEAD_LEN, &c) != 0) break;
        m.head = {MSG_ID_IO_SERVER, MSG_ID_IO_SERVER, IO_MSG_WRITE_PEER, 0};
        m.msg_dat.property_id = c.property_id;
        // never more value than came
        m.msg_dat.len = uint8_t(std::min({int(c.bytes), IO_VALUE_MAX, c.data_len}));
        m.msg_dat.startIndex = c.start_index;
        // If the head announces 20 bytes and 8 came, len is at most 8, so the copy and post_len
        // stay within what was received.
        memcpy(m.msg_dat.ptr_data, c.data, m.msg_dat.len);
        post_len = IO_REMOTE_HEAD_LEN + m.msg_dat.len;
        break;
    case IO_CMD_FACTORY:
        // Accepted from 3 bytes on, as this command passes no property, index or value along.
        if (UdpIoCmd_Unpack(payload, n, 3, &c) != 0) break;
        m.head = {MSG_ID_IO_SERVER, MSG_ID_IO_SERVER, IO_MSG_FACTORY_PEER, 0};
        post_len = IO_REMOTE_HEAD_LEN;
        break;
    default:
        return;  // not a property command
    }
    if (post_len == 0) {
        TRACE_TAG_BURST(&one_udp_io_server_ins.udp.drop_trace[UDP_DROP_HANDLER_SHORT], TAG,
                        "command %04x of %d bytes dropped: too short", cmd, n);
        return;
    }
    // c is filled by a successful unpack, so its address is read only after the check on post_len.
    m.addr = c.device_address;
    uint8_t msg[IO_REMOTE_MAX_LEN];
    if (IoRemote_Pack(m, msg, sizeof msg) < 0) return;
    udp_comm_rt* udp = &one_udp_io_server_ins.udp;
    // What counts is the room in the ring, not the bare message: a post_len of 50 takes 4 + 52 =
    // 56. It is taken before the push because the server may finish the message and give the room
    // back at once.
    if (!UdpShare_Take(&io_task_share, peer_ip, UdpShare_RecordRoom(post_len))) {
        udp->task_queue_full.fetch_add(1);
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_TASK_SHARE_TAKEN], TAG,
                        "command %04x from %08x lost: its sender holds its share of the parameter server queue", cmd,
                        unsigned(peer_ip));
        return;
    }
    if (push_vdp_common_queue(task_io_server.p_msg_buf, msg, post_len) != 0) {
        // The message never reached the queue, so the server will not report it done; without this
        // the peer would stay charged for it.
        UdpShare_Give(&io_task_share, peer_ip, UdpShare_RecordRoom(post_len));
        udp->task_queue_full.fetch_add(1);
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_TASK_QUEUE_FULL], TAG, "command %04x lost: parameter server queue full",
                        cmd);
    }
}

// len has to be the length that was pushed, since the room is worked out again from it: 45 gives 4
// + 48 = 52. A smaller figure would leave the peer charged for room it no longer holds.
void api_udp_io_server_peer_done(int32_t peer_ip, int len) { UdpShare_Give(&io_task_share, peer_ip, UdpShare_RecordRoom(len)); }

void udp_io_server_ResetForTest(void)
{
    deinit_udp_cmd_instance(&one_udp_io_server_ins);
    // With a cap of 0 no sender is followed until init_udp_io_server_instance sets the share
    // again.
    UdpShare_Reset(&io_task_share, 0);
}
