// The video subscription messages between a viewer (client, port 28000) and a camera unit
// (server, port 28001): the six payloads after the command packet's head, packed byte by
// byte (numbers little-endian, addresses in network order as they stand), and the group and
// port on which this unit's camera goes out.
#pragma once

#include <cstdint>

constexpr unsigned short VD_CLIENT_PORT = 28000;
constexpr unsigned short VD_SERVER_PORT = 28001;
constexpr const char* VD_MULTICAST_GROUP = "224.0.2.1";
constexpr int VD_MULTICAST_PORT_BASE = 28100;

enum vd_command : uint16_t {
    COM_ACK = 0,
    SUBSCRIBE_REQ = 0x0001,
    SUBSCRIBE_RSP = 0x0081,
    DESUBSCRIBE_REQ = 0x0002,
    DESUBSCRIBE_RSP = 0x0082,
    CANCEL_REQ = 0x0003,
    CANCEL_RSP = 0x0083,
};

enum vd_response_result : uint32_t {
    VD_RESPONSE_RESULT_NONE = 0,
    VD_RESPONSE_RESULT_ENABLE = 1,
    VD_RESPONSE_RESULT_DISABLE = 2,
    VD_RESPONSE_RESULT_TO_PROXY = 3,
};

constexpr int VD_SUBSCRIBE_REQ_LEN = 12;
constexpr int VD_SUBSCRIBE_RSP_LEN = 16;
constexpr int VD_DESUBSCRIBE_REQ_LEN = 12;
constexpr int VD_DESUBSCRIBE_RSP_LEN = 4;
constexpr int VD_CANCEL_REQ_LEN = 4;
constexpr int VD_CANCEL_RSP_LEN = 12;

struct vd_subscribe_req_pack {
    uint32_t result;
    uint32_t vd_multicast_time;  // seconds
    uint32_t dev_id;
};
struct vd_subscribe_rsp_pack {
    uint32_t result;             // vd_response_result
    uint32_t vd_multicast_time;
    uint16_t vd_multicast_port;
    uint32_t vd_multicast_ip;    // the group, or the proxy with TO_PROXY; network order
};
// the other four carry only a result word (the rest of their bytes is reserved, 0)
struct vd_result_pack {
    uint32_t result;
};

// each packs into out (room for its length) and returns that length; each unpack returns 0,
// or -1 when the payload is shorter than its record
int VdSubscribeReq_Pack(const vd_subscribe_req_pack& m, uint8_t* out);
int VdSubscribeReq_Unpack(const uint8_t* b, int len, vd_subscribe_req_pack* m);
int VdSubscribeRsp_Pack(const vd_subscribe_rsp_pack& m, uint8_t* out);
int VdSubscribeRsp_Unpack(const uint8_t* b, int len, vd_subscribe_rsp_pack* m);
// a result record of total length n (4 or 12)
int VdResult_Pack(uint32_t result, int n, uint8_t* out);
int VdResult_Unpack(const uint8_t* b, int len, int n, vd_result_pack* m);

// the camera's LAN port for a node id in the program in force
uint16_t VideoServerPortOf(uint16_t node_id);
// group (network order) and port of this unit's camera stream; 0 always
int get_server_multicast_addr_port(uint32_t* group, uint16_t* port);
