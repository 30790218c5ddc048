// Byte layouts of the parameter server: its task message (also its serial form), the
// variable value of property 53, the property datagrams of port 25008 and the device-table
// queries. Structs are in-memory views; every layout is packed and unpacked byte by byte.
#pragma once

#include <cstdint>

#include "os/vdp_task.h"

constexpr int IO_VALUE_MAX = 28;          // value area of a message
constexpr int IO_VAR_DATA_MAX = 24;       // data bytes of a KnxVar_S
constexpr int IO_REMOTE_HEAD_LEN = 23;    // an IoRemote_S without its value
constexpr int IO_REMOTE_MAX_LEN = IO_REMOTE_HEAD_LEN + IO_VALUE_MAX;  // 51
constexpr uint16_t IO_ADDR_SELF = 0xFFFF;   // bus address meaning this unit
constexpr uint32_t IO_TARGET_SELF = 0xFFFFFFFFu;  // targetIp -1: this unit

// msg_type of IoRemote_S
enum IoServerMsgType : uint8_t {
    IO_MSG_READ_LOCAL = 1,
    IO_MSG_WRITE_LOCAL = 2,
    IO_MSG_READ_PEER = 3,
    IO_MSG_WRITE_PEER = 4,
    IO_MSG_READ_REMOTE = 5,
    IO_MSG_WRITE_REMOTE = 6,
    IO_MSG_SAVE = 9,
    IO_MSG_READ_BUS = 10,
    IO_MSG_WRITE_BUS = 11,
    IO_MSG_FACTORY_LOCAL = 12,
    IO_MSG_FACTORY_PEER = 13,
    IO_MSG_TABLE_LOCAL = 14,
    IO_MSG_TABLE_UART = 15,
    IO_MSG_COPROC_READ = 16,
    IO_MSG_BUS_READ_PIECE = 17,   // to the co-processor's property object
    IO_MSG_COPROC_WRITE = 18,
    IO_MSG_BUS_WRITE_PIECE = 19,  // to the co-processor's property object
    IO_MSG_RESOURCE_AUTOSAVE = 20,  // the registry's autosave timer: the flush runs on task 101
};

// the co-processor's property object
constexpr uint8_t IO_COPROC_OBJECT = 101;

// UDP commands of port 25008
constexpr uint16_t IO_CMD_READ = 0x1101;
constexpr uint16_t IO_CMD_WRITE = 0x1102;
constexpr uint16_t IO_CMD_FACTORY = 0x1103;

// The variable value (property 53): type, data length, data.
struct KnxVar_S {
    uint16_t type;
    uint16_t len;
    uint8_t data[IO_VAR_DATA_MAX];
};
constexpr int KNX_VAR_LEN = 28;

// packs into 28 bytes (little-endian head); returns 28
int KnxVar_Pack(const KnxVar_S& v, uint8_t* out);
// unpacks from avail bytes (missing bytes read as 0); 0, or -1 when fewer than 4 bytes
int KnxVar_Unpack(const uint8_t* b, int avail, KnxVar_S* v);

// The property body of every message.
struct IoServer_STRUCT {
    uint16_t property_id;
    uint8_t len;         // value bytes; in answers the length returned
    uint8_t startIndex;  // first element (bus devices)
    uint8_t result;
    uint8_t ptr_data[IO_VALUE_MAX];  // or a packed KnxVar_S for property 53
};

// The message of task 101's request queue, and the serial form to and from the
// co-processor's property object. targetIp is the IPv4 address in network byte order
// (as s_addr holds it), or IO_TARGET_SELF.
struct IoRemote_S {
    VDP_MSG_HEAD head;
    uint32_t targetIp;
    int32_t cmd;
    int32_t id;
    uint16_t addr;
    IoServer_STRUCT msg_dat;
};

// 23 + min(len, 28) bytes written (little-endian fields), or -1 when cap is too small
int IoRemote_Pack(const IoRemote_S& m, uint8_t* out, int cap);
// 0 unpacked (value bytes beyond the message are 0; *value_bytes = how many came), or -1
// when fewer than 23 bytes arrived
int IoRemote_Unpack(const uint8_t* b, int len, IoRemote_S* m, int* value_bytes = nullptr);

// ---- port 25008 payloads (numbers big-endian) ----

// A received property command (UDP_IO_CMD_t).
struct UDP_IO_CMD_t {
    uint8_t msg_type;
    uint16_t device_address;
    uint16_t property_id;
    uint8_t bytes;
    uint8_t start_index;
    uint8_t data[29];
    int data_len;  // data bytes that came
};
constexpr int UDP_IO_CMD_HEAD_LEN = 7;
constexpr int UDP_IO_CMD_MAX_LEN = 36;

// 0, or -1 when the payload is shorter than need (3 for a factory reset, 7 otherwise)
int UdpIoCmd_Unpack(const uint8_t* b, int len, int need, UDP_IO_CMD_t* c);

// Answer 0x1181 / 0x1182: [cmd low, addr, property, len, start, result, value]
struct IoUdpAnswer {
    uint8_t cmd_low;
    uint16_t addr;
    uint16_t property_id;
    uint8_t len;
    uint8_t startIndex;
    uint8_t result;
    uint8_t value[IO_VALUE_MAX];
};
constexpr int IO_UDP_ANSWER_HEAD_LEN = 8;
// 8 + min(len, 28) bytes, or -1 when cap is too small
int IoUdpAnswer_Pack(const IoUdpAnswer& a, uint8_t* out, int cap);
// 0 (len cut to the value bytes that came and to 28), or -1 when shorter than 8 bytes
int IoUdpAnswer_Unpack(const uint8_t* b, int len, IoUdpAnswer* a);

// Request 0x1101 (9 bytes: two value bytes that carry nothing) or 0x1102 (7 + len bytes).
// Bytes written, or -1 when cap is too small.
int IoUdpRequest_Pack(uint16_t cmd, uint16_t addr, uint16_t property_id, uint8_t len, uint8_t start,
                      const uint8_t* value, uint8_t* out, int cap);
// Request 0x1103: 0x03 and the bus address; 3 bytes
int IoUdpFactoryRequest_Pack(uint16_t addr, uint8_t* out);
// Answer 0x1183: 0x83, address, four zero bytes, result; 8 bytes
int IoUdpFactoryAnswer_Pack(uint16_t addr, uint8_t result, uint8_t* out);
// the result of an 0x1183 answer, or -1 when it is shorter than 8 bytes
int IoUdpFactoryAnswer_Result(const uint8_t* b, int len);

// ---- device-table queries (types 14 and 15) ----

constexpr int REMOTE_TABLE_CMD_REQ_LEN = 20;
constexpr int REMOTE_TABLE_CMD_RSP_LEN = 81;
constexpr int IP_TABLE_T_LEN = 39;
constexpr int DEV_TABLE_T_LEN = 38;

struct REMOTE_TABLE_CMD_REQ {
    uint8_t tab_type;
    uint8_t opt_cmd;
    uint8_t input[18];  // the union: ip_input[9] + dev_input[9], or gateway_id / ip_addr (i32)
};
// 0, or -1 when fewer than 20 bytes
int RemoteTableReq_Unpack(const uint8_t* b, int len, REMOTE_TABLE_CMD_REQ* q);
// the union read as the little-endian i32 gateway_id / ip_addr
int32_t RemoteTableReq_Int(const REMOTE_TABLE_CMD_REQ& q);

struct REMOTE_TABLE_CMD_RSP {
    uint8_t tab_type;
    uint8_t opt_cmd;
    uint8_t ip_state;   // 1 found, 255 not found, 254 gateway-id search failed, 0 not filled
    uint8_t dev_state;
    uint8_t ip_table_value[IP_TABLE_T_LEN];    // a packed ip_table_t
    uint8_t dev_table_value[DEV_TABLE_T_LEN];  // a packed dev_table_t
};
// the answer's length in the program in force: 81 (station), 78 (tarvisk's 35-byte room row)
int RemoteTableRsp_Len(void);
// RemoteTableRsp_Len() bytes, or -1 when cap is too small
int RemoteTableRsp_Pack(const REMOTE_TABLE_CMD_RSP& r, uint8_t* out, int cap);
