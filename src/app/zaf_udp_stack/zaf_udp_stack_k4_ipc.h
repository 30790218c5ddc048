// The command instance "k4_ipc" on UDP port 25000: station-to-station commands. Probes are
// answered at once, answers go to the requests waiting for them, and every other packet is
// handed to the control task as a UDP_MSG_TYPE message.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/udp_cmd_instance.h"
#include "os/vdp_task.h"

constexpr unsigned short K4_IPC_PORT = 25000;
constexpr int K4_IPC_RMSG_QSIZE = 500;
constexpr int K4_IPC_TMSG_QSIZE = 500;
constexpr int K4_IPC_PROBE_LEN = 8;  // the probe answer, and the least a probe must carry

// A received command as the control task gets it. On the wire of the task queue:
//   0..3 head | 4..7 target_ip (address bytes in order) | 8..9 node_id little-endian |
//   10..11 zero | 12..15 cmd | 16..19 id | 20..23 len (each i32 little-endian) | 24.. pbuf
constexpr int UDP_MSG_HEAD_BYTES = 24;
constexpr int UDP_MSG_PBUF_BYTES = 240;
constexpr uint8_t UDP_MSG_TYPE_DATA = 0;   // head type and sub-type of a data packet
constexpr uint8_t UDP_MSG_TYPE_OTHER = 1;  // of a packet of another type (carried whole)

struct UDP_MSG_TYPE {
    VDP_MSG_HEAD head;   // {10, 13, 0, 0} data packet, {10, 13, 1, 1} other packet types
    int32_t target_ip;   // the peer (network order); 0 for other packet types
    uint16_t node_id;    // the peer's node id; 0 for other packet types
    int32_t cmd;         // host order; 0 for other packet types
    int32_t id;          // packet id of the request; 0 for other packet types
    int32_t len;         // bytes in pbuf: for data packets the payload and its sum byte
    uint8_t pbuf[UDP_MSG_PBUF_BYTES];
};

// the payload bytes a handler may read as fields: a data packet's len without its sum byte
// (a cut payload counts as 239), 0 for other packet types
int UdpMsg_PayloadLen(const UDP_MSG_TYPE& m);

// writes the first 24 + len bytes of the record; that length, or -1 when len is outside
// 0..240 or out has no room
int UdpMsg_Pack(const UDP_MSG_TYPE& m, uint8_t* out, int cap);
// reads a message of length n; 0, or -1 when it is shorter than its head or than the len it
// announces, or announces more than 240 bytes
int UdpMsg_Unpack(const uint8_t* b, int n, UDP_MSG_TYPE* m);

// What the packet handler needs of the unit: the instance gives the real ones, tests and the
// fuzz target fakes.
struct K4IpcEnv {
    // 1 when a request waiting for (id, cmd) took the payload
    int (*offer_waiter)(uint16_t id, uint16_t cmd, const uint8_t* payload, int len);
    // posts a message to the control task: 0 stored, 1 full
    int (*post_to_survey)(const uint8_t* msg, int len);
    // sends bytes as they stand to ip (network order) at port 25000, at once
    void (*send_direct)(int32_t ip, const uint8_t* bytes, int len);
    // the node id of a peer address
    uint16_t (*node_id_of)(int32_t ip);
};

// results of K4Ipc_HandlePacket
enum K4IpcResult : int {
    K4IPC_POSTED = 0,          // handed to the control task
    K4IPC_TO_WAITER = 1,       // taken by a waiting request
    K4IPC_PROBE_ANSWERED = 2,
    K4IPC_IGNORED = 3,         // a probe answer
    K4IPC_DROPPED = -1,        // too short for its type
    K4IPC_LOST = -2,           // the control task's queue was full
};

// handles one datagram as the receive queue holds it (sender's address in bytes 4..7, a data
// packet's cmd in host order); a K4IpcResult
int K4Ipc_HandlePacket(const K4IpcEnv* env, const uint8_t* dat, int len);

typedef udp_cmd_instance_t k4_ipc_instance_t;

// starts "k4_ipc": queues, transport (unicast, 25000 / 25000, limited broadcast allowed),
// waiter table and ticker; 0 (start failures are traced)
int init_k4_ipc_instance(void);
// handler of the instance's receive queue, on its processing thread
void k4_ipc_udp_recv_anaylasis(void* owner, uint8_t* dat, int len);

// data packet with a new id, acknowledged within UDP_SEND_ACK_WAIT_MS: 0, or -1
int api_udp_k4_ipc_send_data(int32_t ip, uint16_t cmd, const void* dat, int len);
// response with the request's id, acknowledged within UDP_SEND_ACK_WAIT_MS: 0, or -1
int api_udp_k4_ipc_send_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len);
// request answered by cmd + 0x80 (acknowledgement wait, then 5100 ms), answer copied into rsp (capacity
// *rsp_len, then the copied length): 0, or -1
int api_udp_k4_ipc_send_req(int32_t ip, uint16_t cmd, const void* dat, int len, void* rsp, uint32_t* rsp_len);
// the same with the peer given by node id: -1 also when no address is known for it
int api_udp_k4_ipc_send_data_by_nodeid(uint16_t node_id, uint16_t cmd, const void* dat, int len);
int api_udp_k4_ipc_send_rsp_by_nodeid(uint16_t node_id, uint16_t cmd, uint16_t id, const void* dat, int len);
int api_udp_k4_ipc_send_req_by_nodeid(uint16_t node_id, uint16_t cmd, const void* dat, int len, void* rsp,
                                      uint32_t* rsp_len);
// the drop-trace record of a kind (UDP_DROP_*) of port 25000's packets, shared by the handlers
// of the control task that judge them
TraceBurst* K4Ipc_DropTrace(int kind);

// the node id (16 bits of the gateway id) of a peer address
uint16_t zaf_business_udp_stack_ipaddr_trs2_nodeid(int32_t ip);

// the instance record (tests and diagnostics)
k4_ipc_instance_t* K4Ipc_Instance(void);
// stops the instance so that it can be started again (tests only)
void K4Ipc_ResetForTest(void);
