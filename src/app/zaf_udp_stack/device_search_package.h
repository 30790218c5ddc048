// The "SWITCH" datagrams of the device-search group 236.6.6.1:25007 and their payloads.
// Addresses are IPv4 in network order (as a socket address holds them: first octet first on
// the wire); node ids are big-endian; texts are NUL-padded. Packed and unpacked byte by byte.
#pragma once

#include <cstdint>

constexpr const char* DEVICE_SEARCH_GROUP = "236.6.6.1";
constexpr uint16_t DEVICE_SEARCH_PORT = 25007;
constexpr const char* DEVICE_SEARCH_MAGIC = "SWITCH";
constexpr int DEVICE_SEARCH_HEAD_LEN = 8;  // "SWITCH" and the two command bytes
constexpr const char* DEVICE_SEARCH_DEVICE_TYPE = "YQ-JOV";

// command = byte 6 << 8 | byte 7
enum DeviceSearchCmd : uint16_t {
    DEVICE_SEARCH_RING_REQ = 0x9A00,
    DEVICE_SEARCH_READ_REQ = 0x9A01,
    DEVICE_SEARCH_READ_RSP = 0x9A02,
    DEVICE_SEARCH_WRITE_REQ = 0x9B01,
    DEVICE_SEARCH_WRITE_RSP = 0x9B02,
    DEVICE_SEARCH_NODE_ID_WRITE_REQ = 0x9C02,
    DEVICE_SEARCH_NODE_ID_WRITE_RSP = 0x9C03,
    DEVICE_SEARCH_TIP = 0x9D01,
    DEVICE_SEARCH_HEARTBEAT = 0x9F01,
    DEVICE_SEARCH_MULCTRL_REQ = 0x8888,
    DEVICE_SEARCH_MULCTRL_RSP = 0x8988,  // 35208
};

// payload sizes
constexpr int RING_REQ_LEN = 44;
constexpr int DEVICE_SEARCH_READ_REQ_LEN = 52;
constexpr int DEVICE_SEARCH_READ_RSP_LEN = 68;
constexpr int DEVICE_SEARCH_WRITE_REQ_LEN = 54;
constexpr int DEVICE_SEARCH_WRITE_RSP_LEN = 54;
constexpr int WRITE_NODE_ID_REQ_LEN = 50;
constexpr int WRITE_NODE_ID_RSP_LEN = 51;
constexpr int TIP_REQ_LEN = 50;

// a received datagram: the command and a view of its payload
struct device_search_package {
    uint16_t cmd;
    const uint8_t* buf;
    int len;  // payload bytes
};

struct device_search_read_req {
    uint8_t req_source_zero[6];
    uint32_t req_source_ip;
    uint8_t req_target_zero[6];
    uint32_t req_target_ip_seg;
    uint8_t mfgSn[12];
    uint16_t ipNodeId;
    uint8_t ipDeviceType[18];
};

struct device_search_read_rsp {
    uint8_t req_source_zero[6];
    uint32_t req_source_ip;
    uint8_t req_target_zero[6];
    uint32_t rsp_target_ip;
    uint32_t rsp_target_mask;
    uint32_t rsp_target_gateway;
    uint8_t rsp_target_mac[6];
    uint8_t mfgSn[12];
    uint16_t ipNodeId;
    uint8_t ipDeviceType[18];
    uint8_t version;
    uint8_t ipCfgLimit;
};

// the write request; the answer has the same layout (rsp_ fields)
struct device_search_write_req {
    uint32_t req_target_old_ip;
    uint32_t req_target_new_ip;
    uint32_t req_target_new_mask;
    uint32_t req_target_new_gateway;
    uint8_t req_target_new_mac[6];
    uint8_t mfgSn[12];
    uint16_t ipNodeId;
    uint8_t ipDeviceType[18];
};
using device_search_write_rsp = device_search_write_req;

struct WRITE_NODE_ID_REQ_T {
    uint8_t requestFlag[8];
    uint8_t mfgSn[12];
    uint16_t ipNodeId;
    uint8_t ipDeviceType[18];
    uint8_t mac[6];
    uint8_t upgradedTime[4];  // echoed as received
};

struct WRITE_NODE_ID_RSP_T {
    WRITE_NODE_ID_REQ_T req;
    uint8_t result;  // 0 node id set, 1 the DIP switches set it
};

struct RING_REQ_T {
    uint8_t reserve1[6];
    uint32_t myIp;
    uint8_t reserve2[6];
    uint32_t myGateway;
    uint8_t sn[12];
    uint16_t ipNodeId;
    uint32_t ip;
    uint8_t mac[6];
};

struct TIP_REQ_T {
    uint32_t ip;
    uint32_t mask;
    uint32_t gateway;
    uint8_t mac[6];
    uint8_t sn[12];
    uint16_t ipNodeId;
    uint8_t ipDeviceType[18];
};

// 0 and the view when the datagram starts with "SWITCH" and has its two command bytes, else -1
int DeviceSearch_Unpack(const uint8_t* b, int len, device_search_package* p);
// the datagram "SWITCH", command, payload in out; its length, or -1 when out has no room
int DeviceSearch_Pack(uint16_t cmd, const uint8_t* payload, int payload_len, uint8_t* out, int cap);

// Each payload: Unpack 0, or -1 when fewer bytes than the layout needs; Pack the bytes
// written, or -1 when the room is too small.
int ReadReq_Unpack(const uint8_t* b, int len, device_search_read_req* r);
int ReadReq_Pack(const device_search_read_req& r, uint8_t* b, int cap);
int ReadRsp_Unpack(const uint8_t* b, int len, device_search_read_rsp* r);
int ReadRsp_Pack(const device_search_read_rsp& r, uint8_t* b, int cap);
int WriteReq_Unpack(const uint8_t* b, int len, device_search_write_req* r);
int WriteReq_Pack(const device_search_write_req& r, uint8_t* b, int cap);
int NodeIdReq_Unpack(const uint8_t* b, int len, WRITE_NODE_ID_REQ_T* r);
int NodeIdReq_Pack(const WRITE_NODE_ID_REQ_T& r, uint8_t* b, int cap);
int NodeIdRsp_Unpack(const uint8_t* b, int len, WRITE_NODE_ID_RSP_T* r);
int NodeIdRsp_Pack(const WRITE_NODE_ID_RSP_T& r, uint8_t* b, int cap);
int RingReq_Unpack(const uint8_t* b, int len, RING_REQ_T* r);
int RingReq_Pack(const RING_REQ_T& r, uint8_t* b, int cap);
int TipReq_Unpack(const uint8_t* b, int len, TIP_REQ_T* r);
int TipReq_Pack(const TIP_REQ_T& r, uint8_t* b, int cap);
