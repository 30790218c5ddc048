/*
 * Turns datagrams taken from the port 25000 receive queue into messages for the control task, and
 * gives the rest of the program calls to send commands to a peer by address or by node id. The
 * receive handler runs K4Ipc_HandlePacket with the real environment; that decides by the packet's
 * type byte, and what is to be handed on goes through Post, which serialises it with UdpMsg_Pack.
 * UdpMsg_Unpack and UdpMsg_PayloadLen are the reading side of the same record. All sends, drop
 * traces and counters use one static instance, which must be initialised before sending.
 */
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"

namespace {

// The flag started tells the reset whether ins has anything to tear down.
struct K4IpcRun {
    std::mutex lock;  // start and reset
    k4_ipc_instance_t ins;
    bool started = false;
};
K4IpcRun one_k4_ipc_ins;

// the four address bytes in wire order as a network-order address
int32_t GetAddr(const uint8_t* b) { return int32_t(htonl(GetBe32(b))); }

void PutAddr(uint8_t* b, int32_t ip) { PutBe32(b, ntohl(uint32_t(ip))); }

// ---- peer addresses and node ids: the gateway table's maps ----
uint16_t PeerNodeId(int32_t ip) { return uint16_t(IpAddr_Trs2_GatewayId(uint32_t(ip))); }

// -1 when no address is known (a failed query on the LAN)
int32_t NodeIdToIp(uint16_t node_id) { return GatewayId_Trs2_IpAddr(node_id); }

// ---- the real environment of the handler ----
int RealOfferWaiter(uint16_t id, uint16_t cmd, const uint8_t* payload, int len)
{
    return udp_cmd_instance_offer_rsp(&one_k4_ipc_ins.ins, id, cmd, payload, len);
}

int RealPostToSurvey(const uint8_t* msg, int len) { return API_add_message_to_suvey_queue(msg, len); }

void RealSendDirect(int32_t ip, const uint8_t* bytes, int len)
{
    one_udp_comm_trs_direct(&one_k4_ipc_ins.ins.udp, ip, bytes, len);
}

// The handler calls these entries without a null check, so an environment must fill each one it
// can reach.
const K4IpcEnv kRealEnv = {
    .offer_waiter = RealOfferWaiter,
    .post_to_survey = RealPostToSurvey,
    .send_direct = RealSendDirect,
    .node_id_of = zaf_business_udp_stack_ipaddr_trs2_nodeid,
};

// Queues only the used part of the record, 24 + len bytes. A full queue loses the message without
// a retry; the loss is counted and traced on the real instance even when env is a fake.
int Post(const K4IpcEnv* env, const UDP_MSG_TYPE& m)
{
    uint8_t out[UDP_MSG_HEAD_BYTES + UDP_MSG_PBUF_BYTES];
    const int n = UdpMsg_Pack(m, out, sizeof out);
    if (n < 0) return K4IPC_DROPPED;
    if (env->post_to_survey(out, n) != 0) {
        udp_comm_rt* udp = &one_k4_ipc_ins.ins.udp;
        udp->task_queue_full.fetch_add(1);
        TRACE_TAG_BURST(&udp->drop_trace[UDP_DROP_TASK_QUEUE_FULL], "K4-IPC",
                        "control task queue full: cmd %04x id %d from %08x lost", unsigned(m.cmd), int(m.id),
                        unsigned(m.target_ip));
        return K4IPC_LOST;
    }
    return K4IPC_POSTED;
}

}  // namespace

// A payload of 10 bytes arrives with len 11 and gives 10. A len of 240 gives 239 even if the cut
// already removed the sum byte.
int UdpMsg_PayloadLen(const UDP_MSG_TYPE& m)
{
    if (m.head.msg_type != UDP_MSG_TYPE_DATA || m.len < 1) return 0;
    return m.len - 1;
}

int UdpMsg_Pack(const UDP_MSG_TYPE& m, uint8_t* out, int cap)
{
    if (!out || m.len < 0 || m.len > UDP_MSG_PBUF_BYTES) return -1;
    const int n = UDP_MSG_HEAD_BYTES + m.len;
    if (cap < n) return -1;
    VdpMsgHead_Pack(m.head, out);
    PutAddr(out + 4, m.target_ip);
    PutLe16(out + 8, m.node_id);
    // The caller's buffer may be uninitialised, as in Post, so the gap is written too.
    PutLe16(out + 10, 0);
    PutLe32(out + 12, uint32_t(m.cmd));
    PutLe32(out + 16, uint32_t(m.id));
    PutLe32(out + 20, uint32_t(m.len));
    if (m.len > 0) memcpy(out + UDP_MSG_HEAD_BYTES, m.pbuf, size_t(m.len));
    return n;
}

int UdpMsg_Unpack(const uint8_t* b, int n, UDP_MSG_TYPE* m)
{
    if (!b || !m || n < UDP_MSG_HEAD_BYTES) return -1;
    const int32_t len = int32_t(GetLe32(b + 20));
    // n is at least 24 here, so the subtraction cannot go negative: n = 30 admits a len up to 6,
    // and surplus bytes are ignored. Since *m is written only after this check, a refused message
    // leaves it untouched.
    if (len < 0 || len > UDP_MSG_PBUF_BYTES || len > n - UDP_MSG_HEAD_BYTES) return -1;
    VdpMsgHead_Unpack(b, n, &m->head);
    m->target_ip = GetAddr(b + 4);
    m->node_id = GetLe16(b + 8);
    m->cmd = int32_t(GetLe32(b + 12));
    m->id = int32_t(GetLe32(b + 16));
    m->len = len;
    if (len > 0) memcpy(m->pbuf, b + UDP_MSG_HEAD_BYTES, size_t(len));
    return 0;
}

int K4Ipc_HandlePacket(const K4IpcEnv* env, const uint8_t* dat, int len)
{
    if (!env || !dat || len < 2) return K4IPC_DROPPED;
    const uint8_t type = dat[1];
    // Zeroed, so that packets of other types carry 0 as address, node id, cmd and id.
    UDP_MSG_TYPE m{};
    m.head = VDP_MSG_HEAD{.msg_target_id = MSG_ID_SURVEY, .msg_source_id = MSG_ID_UDP_STACK, .msg_type = 0,
                          .msg_sub_type = 0};
    if (type == UDP_PACK_TYPE_DATA) {
        if (len < UDP_PACK_MIN_LEN) {
            TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "K4-IPC", "data packet of %d bytes too short, dropped",
                            len);
            return K4IPC_DROPPED;
        }
        UdpPackView v;
        UdpPack_QueuedView(dat, len, &v);
        // the sum byte travels along, as the handlers count on it
        const uint8_t* payload = dat + UDP_PACK_HEAD_LEN;
        const int payload_len = len - UDP_PACK_HEAD_LEN;
        // Asked before posting, so an answer somebody waits for does not also reach the control
        // task. The waiter is offered the whole payload; the cut to 240 bytes applies only to the
        // message.
        if (env->offer_waiter(v.target.id, v.target.cmd, payload, payload_len)) return K4IPC_TO_WAITER;
        m.head.msg_type = UDP_MSG_TYPE_DATA;
        m.head.msg_sub_type = UDP_MSG_TYPE_DATA;
        m.target_ip = v.target.ip;
        m.node_id = env->node_id_of(v.target.ip);
        m.cmd = v.target.cmd;
        m.id = v.target.id;
        // A payload of 300 bytes, sum byte included, is posted as its first 240.
        m.len = std::min(payload_len, UDP_MSG_PBUF_BYTES);
        memcpy(m.pbuf, payload, size_t(m.len));
        return Post(env, m);
    }
    if (type == UDP_PACK_TYPE_PROBE) {
        // Bytes 2 to 7 are read below, so a shorter probe must stop here.
        if (len < K4_IPC_PROBE_LEN) {
            TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "K4-IPC", "probe of %d bytes too short, dropped", len);
            return K4IPC_DROPPED;
        }
        // the answer carries the probe's length bytes and the prober's own address
        uint8_t answer[K4_IPC_PROBE_LEN] = {UDP_PACK_START, UDP_PACK_TYPE_PROBE_RSP, dat[2], dat[3],
                                            dat[4],         dat[5],                  dat[6], dat[7]};
        env->send_direct(GetAddr(dat + 4), answer, K4_IPC_PROBE_LEN);
        return K4IPC_PROBE_ANSWERED;
    }
    // Without this return a probe answer would be posted as a packet of another type.
    if (type == UDP_PACK_TYPE_PROBE_RSP) return K4IPC_IGNORED;
    m.head.msg_type = UDP_MSG_TYPE_OTHER;
    m.head.msg_sub_type = UDP_MSG_TYPE_OTHER;
    // The copy starts at the datagram's first byte, so start and type bytes are included; anything
    // past 240 bytes is cut.
    m.len = std::min(len, UDP_MSG_PBUF_BYTES);
    memcpy(m.pbuf, dat, size_t(m.len));
    return Post(env, m);
}

// The owner argument is not needed because kRealEnv is bound to the single instance. The result is
// discarded: losses show only in traces and counters.
void k4_ipc_udp_recv_anaylasis(void*, uint8_t* dat, int len) { K4Ipc_HandlePacket(&kRealEnv, dat, len); }

int init_k4_ipc_instance(void)
{
    std::lock_guard<std::mutex> g(one_k4_ipc_ins.lock);
    const udp_instance_cfg cfg = {
        .pname = "k4_ipc",
        .tag = "K4-IPC",
        .type = UDP_COMM_UNICAST,
        .rport = K4_IPC_PORT,
        .tport = K4_IPC_PORT,
        .target_pstr = nullptr,
        .rmsg_qsize = K4_IPC_RMSG_QSIZE,
        .tmsg_qsize = K4_IPC_TMSG_QSIZE,
        .process = k4_ipc_udp_recv_anaylasis,
        .owner = &one_k4_ipc_ins.ins,
        .raw = 0,
        // the gateway-list update request goes to 255.255.255.255
        .allow_broadcast = 1,
    };
    init_udp_cmd_instance(&one_k4_ipc_ins.ins, cfg);
    // Set under the lock after the initialisation, so a reset never tears down an instance that
    // was not set up.
    one_k4_ipc_ins.started = true;
    TRACE_TAG("K4-IPC", "init_one_k4_ipc ok!");
    return 0;
}

int api_udp_k4_ipc_send_data(int32_t ip, uint16_t cmd, const void* dat, int len)
{
    return udp_cmd_instance_send_data(&one_k4_ipc_ins.ins, ip, cmd, dat, len);
}

int api_udp_k4_ipc_send_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    return udp_cmd_instance_send_rsp(&one_k4_ipc_ins.ins, ip, cmd, id, dat, len);
}

int api_udp_k4_ipc_send_req(int32_t ip, uint16_t cmd, const void* dat, int len, void* rsp, uint32_t* rsp_len)
{
    return udp_cmd_instance_send_req(&one_k4_ipc_ins.ins, ip, cmd, dat, len, rsp, rsp_len);
}

int api_udp_k4_ipc_send_data_by_nodeid(uint16_t node_id, uint16_t cmd, const void* dat, int len)
{
    const int32_t ip = NodeIdToIp(node_id);
    if (ip == -1) return -1;
    return api_udp_k4_ipc_send_data(ip, cmd, dat, len);
}

int api_udp_k4_ipc_send_rsp_by_nodeid(uint16_t node_id, uint16_t cmd, uint16_t id, const void* dat, int len)
{
    const int32_t ip = NodeIdToIp(node_id);
    if (ip == -1) return -1;
    return api_udp_k4_ipc_send_rsp(ip, cmd, id, dat, len);
}

int api_udp_k4_ipc_send_req_by_nodeid(uint16_t node_id, uint16_t cmd, const void* dat, int len, void* rsp,
                                      uint32_t* rsp_len)
{
    const int32_t ip = NodeIdToIp(node_id);
    // On this path rsp and *rsp_len stay as the caller left them.
    if (ip == -1) return -1;
    return api_udp_k4_ipc_send_req(ip, cmd, dat, len, rsp, rsp_len);
}

uint16_t zaf_business_udp_stack_ipaddr_trs2_nodeid(int32_t ip) { return PeerNodeId(ip); }

k4_ipc_instance_t* K4Ipc_Instance(void) { return &one_k4_ipc_ins.ins; }

// kind indexes the array unchecked, so it must be a valid UDP_DROP_* value.
TraceBurst* K4Ipc_DropTrace(int kind) { return &one_k4_ipc_ins.ins.udp.drop_trace[kind]; }

void K4Ipc_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(one_k4_ipc_ins.lock);
    // Cleared before the started check, because handler runs on a fake environment write these
    // records without the instance ever being started.
    for (TraceBurst& b : one_k4_ipc_ins.ins.udp.drop_trace) TraceBurst_Reset(&b);
    if (!one_k4_ipc_ins.started) return;
    deinit_udp_cmd_instance(&one_k4_ipc_ins.ins);
    one_k4_ipc_ins.started = false;
}
