// The device tables: the gateway table (resource 1002: the IP units of the installation), the
// room table (1001: the bus rooms behind each unit) and the intercom room table (1015), found
// through the resource registry; their rows decoded into fixed records, this unit's extend
// mode, and the maps between a unit's gateway id (its node id) and its IPv4 address.
// The tables are read from many threads and replaced whole by the resource update: one lock
// serialises every lookup and every replacement. The network query of the DHCP mode runs
// outside it; only the one-entry cache in front of it is read and written under it.
#pragma once

#include <cstdint>
#include <functional>

#include "app/task_io_server/obj_TableProcess.h"

constexpr int RID_ROOM_TABLE = 1001;
constexpr int RID_GATEWAY_TABLE = 1002;
constexpr int RID_INTERCOM_ROOM_TABLE = 1015;
// the intercom room table when the registry has no row for it
constexpr const char* INTERCOM_ROOM_TABLE_DEFAULT = "/mnt/nand1-2/rid1015_IntercomRoomTable.csv";
constexpr int NODE2IP_CACHE_S = 119;  // a remembered network answer is good this long

// DEVICE_TYPE codes; the words are compared exactly, with case
enum IPDevType : uint8_t {
    IPDevType_Gateway_JOV = 0,    // "Gateway_JOV": a unit like this one
    IPDevType_EntryUnit_JOV = 1,  // "EntryUnit_JOV"
    IPDevType_EntryUnit = 2,      // "EntryUnit"
    IPDevType_GuardUnit = 3,      // "GuardUnit"
    IPDevType_PCStation = 4,      // "PCStation"
    IPDevType_Unkown = 5,         // any other text
};

// EXTEND_MODE codes
enum JOV_ExtendMode_Enum : uint8_t {
    JOV_Extend_NoExtend = 0,  // "NOEXTEND"
    JOV_Extend_Yq32 = 1,      // "YQ_32"
    JOV_Extend_Yq128 = 2,     // "YQ_128"
    JOV_Extend_XbSys = 3,     // "XB_SYS"
    JOV_Extend_Unkown = 4,    // any other word
};

// A decoded gateway row (39 bytes when packed).
struct ip_table_t {
    int16_t ipnode_id;    // GATEWAY_SN
    uint8_t device_type;  // IPDevType
    uint8_t proterty;     // PROPERTY (handed on, not acted upon)
    uint32_t ip_addr;     // IP_ADDR, network byte order (as s_addr holds it)
    uint8_t extend_mode;  // JOV_ExtendMode_Enum
    char ip_input[9];     // INPUT_PREFIX, at most 8 characters
    char name[21];        // NAME, at most 20 characters
};
constexpr int IP_TABLE_T_SIZE = 39;

// A decoded room row (38 bytes when packed).
struct dev_table_t {
    uint8_t ipnode_id;       // low byte of GATEWAY_SN
    char ip_input[9];        // INPUT, at most 8 characters
    char name[21];           // NAME, at most 20 characters
    int16_t logic_addr;      // ADDR: rt * 32 + code
    int16_t virtual_device;  // VIRTUAL_DEVICE
    uint8_t ipnode_id_hi;    // high byte of GATEWAY_SN
    int16_t btn_num;         // BTN_NUM, 0 when the table has no such column
};
constexpr int DEV_TABLE_T_SIZE = 38;
constexpr int DEV_TABLE_T_SHORT_SIZE = 35;  // tarvisk's row: no high byte of the node id, no BTN_NUM
// the packed size of a room row in the program in force (38 / 35)
int DevTable_PackedSize(void);

// the 16-bit gateway id of a room row
inline uint16_t DevTable_NodeId(const dev_table_t& d) { return uint16_t(d.ipnode_id | d.ipnode_id_hi << 8); }

// Packed forms, in the unit's byte order (little-endian; ip_addr keeps its network order).
// bytes written (39 / DevTable_PackedSize()), or -1 when cap is too small
int IpTable_Pack(const ip_table_t& r, uint8_t* out, int cap);
int DevTable_Pack(const dev_table_t& r, uint8_t* out, int cap);
// 0 unpacked (texts NUL-terminated), or -1 when fewer bytes than the packed size
int IpTable_Unpack(const uint8_t* b, int len, ip_table_t* r);
int DevTable_Unpack(const uint8_t* b, int len, dev_table_t* r);

// the code of a DEVICE_TYPE word / EXTEND_MODE word
IPDevType IpDevType_FromText(const char* text);
JOV_ExtendMode_Enum JovExtendMode_FromText(const char* text);
// the network-order address of four decimal numbers 0-255 joined by '.' (leading zeros are
// decimal: "192.168.001.050"), or 0xFFFFFFFF for any other text
uint32_t IpDeviceTable_ParseIp(const char* text);

// Column positions of a table, by name (-1 for a column the table lacks).
struct GwTableCols {
    int ipaddr, nodeid, devicetype, extendmode, name, input, property;
};
struct RoomTableCols {
    int nodeid, logicaddr, input, name, virtualdev, btnnrb;
};
GwTableCols GetIpTable_Keyname_Index(const one_zaf_table* table);
RoomTableCols GetRoomTable_Keyname_Index(const one_zaf_table* table);
// decodes a gateway / room record with given column positions; a field the record lacks
// decodes as empty. 0, or -1 for a null record.
int IpTable_DecodeRecord(const one_zaf_dat* record, const GwTableCols& cols, ip_table_t* out);
int DevTable_DecodeRecord(const one_zaf_dat* record, const RoomTableCols& cols, dev_table_t* out);

// 0 and gateway row n of table (a gateway table or a view of one), or -1 (no row n)
int get_ip_table_record_items(one_zaf_table* table, int n, ip_table_t* record);
// 0 and room row n of table (a room or intercom table, or a view of one), or -1
int get_device_table_record_items(one_zaf_table* table, int n, dev_table_t* record);

// ---- the loaded tables ----
// 0: the gateway and room tables replaced by the files the registry names now (a file that
// does not load leaves its table NULL); -1 when the registry lacks the row of 1001 or 1002,
// and then both tables are NULL. Rebuilds the guard view and looks up the extend mode again.
int load_ip_device_table(void);
// 0: both tables and the guard view freed
int free_ip_device_table(void);
// 0: the intercom room table replaced by the registry's file for 1015 (or the default file);
// -1 when no file loads, and then the table is NULL
int load_intercom_room_table(void);
// 0: the intercom room table freed
int free_intercom_room_table(void);

// 0 and the room's INPUT text (dst holds 9 bytes), or -1 (no intercom room table, no such
// room). Gateway id 0xFFFF means this unit. A room matches on its 16-bit gateway id and ADDR.
int get_dev_intercom_input(uint16_t gateway_id, uint16_t logic_addr, char* dst);
// this unit's extend mode: of the first "Gateway_JOV" row at this unit's address, else 0;
// looked up again whenever the unit's address differs from the one last looked up
int Get_SelfUnitExtendMode(void);
// the gateway id of a unit's address (network order): with DHCP this unit's own id for its own
// address and 0 for any other; else the table's GATEWAY_SN, else the address's last octet
int IpAddr_Trs2_GatewayId(uint32_t ip_addr);
// the address (network order) of a gateway id: with DHCP this unit's own address for its own
// id, else the cached or asked network answer (-1 when the query fails); without DHCP the
// table's IP_ADDR, else this unit's address with the id's low byte as last octet
int GatewayId_Trs2_IpAddr(uint16_t gateway_id);
// the IP_ADDR of the first gateway row of the id, or 0
uint32_t GetIpFromTableByNodeId(uint16_t gateway_id);
// 0 and the GATEWAY_SN of the gateway row at this unit's own address, or -1 (no table, no row)
int IpDeviceTable_SelfGatewayId(uint16_t* gateway_id);

// The loaded tables as one read-only view: valid only inside IpDeviceTable_Read.
struct IpDeviceTables {
    one_zaf_table* gateway;   // pip_map_table
    one_zaf_table* room;      // pdevice_map_table
    one_zaf_table* intercom;  // pintercom_room_table
    one_zaf_table* guard;     // pzaf_gl_device_table: "GuardUnit" rows, then "PCStation" rows
    GwTableCols gw_cols;
    RoomTableCols room_cols;
    RoomTableCols intercom_cols;
};
// runs fn over the loaded tables under the table lock and returns its result. fn keeps no
// pointer past its return, changes no table and calls nothing of this module.
int IpDeviceTable_Read(const std::function<int(const IpDeviceTables&)>& fn);

// ---- what the tables need of the unit ----
struct IpDeviceTableEnv {
    uint32_t (*local_ip)(void);              // this unit's address (network order)
    uint16_t (*local_node_id)(void);         // this unit's node id (version record)
    uint8_t (*ip_method)(void);              // property 58 as the version record keeps it: 1 DHCP
    int (*ip_by_node_via_net)(uint16_t id);  // the LAN's answer for a node id, -1 none
};

// ---- tests ----
// null: the unit's real providers again
void IpDeviceTable_SetEnvForTest(const IpDeviceTableEnv* env);
// the cache's clock reads these seconds from now on
void IpDeviceTable_SetTimeForTest(long long seconds);
// frees every table, forgets the cache and the extend mode, real providers and clock again
void IpDeviceTable_ResetForTest(void);
