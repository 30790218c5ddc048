// Device management over port 25000: a PC tool or another unit asks whether bus devices
// behind this unit answer (one device, or a list reported device by device), restarts the unit
// or restores its factory state. Every request names the unit it is meant for by IpAddr; a
// request for another unit is ignored. Numbers are big-endian, IpAddr network order.
#pragma once

#include <cstdint>

#include "app/task_survey/device_linking.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

constexpr uint16_t DEVICE_CMD_SINGLE_LINKING = 0x2001;
constexpr uint16_t DEVICE_CMD_SINGLE_LINKING_RSP = 0x2081;
constexpr uint16_t DEVICE_CMD_MULTIPLE_LINKING = 0x2002;
constexpr uint16_t DEVICE_CMD_MULTIPLE_LINKING_RSP = 0x2082;
constexpr uint16_t DEVICE_CMD_LINKING_REPORT = 0x2003;
constexpr uint16_t DEVICE_CMD_LINKING_REPORT_RSP = 0x2083;
constexpr uint16_t DEVICE_CMD_REBOOT = 0xE001;
constexpr uint16_t DEVICE_CMD_REBOOT_RSP = 0xE081;
constexpr uint16_t DEVICE_CMD_RECOVER = 0xE002;
constexpr uint16_t DEVICE_CMD_RECOVER_RSP = 0xE082;

constexpr int DEVICE_SINGLE_LINKING_LEN = 7;
constexpr int DEVICE_MULTIPLE_LINKING_HEAD = 5;  // IpAddr and subAddrNum before the addresses
constexpr int DEVICE_MULTIPLE_LINKING_MAX_LEN = DEVICE_MULTIPLE_LINKING_HEAD + 2 * DEVICE_LINKING_MAX_DEVICES;
constexpr int DEVICE_LINKING_REPORT_LEN = 101;
constexpr int DEVICE_REBOOT_REQ_LEN = 6;
constexpr int DEVICE_REBOOT_RSP_LEN = 9;
constexpr int DEVICE_RECOVER_REQ_LEN = 7;
constexpr int DEVICE_RECOVER_RSP_LEN = 8;

constexpr uint8_t DEVICE_LINKED = 0;
constexpr uint8_t DEVICE_NOT_LINKED = 1;
constexpr uint8_t DEVICE_MANAGE_ACCEPTED = 0;
constexpr uint8_t DEVICE_MANAGE_REFUSED = 1;
constexpr uint16_t DEVICE_REBOOT_SECONDS = 30;
constexpr uint16_t DEVICE_REBOOT_REFUSED_TIME = 0xFFFF;
constexpr uint16_t DEVICE_RECOVER_NODE_ID = 199;
// who asked for a reboot or a recovery is filed, as the LAN's address and node-id writes are
constexpr int DEVICE_MANAGE_LOG_LEVEL = 100;
constexpr const char* DEVICE_MANAGE_LOG_SOURCE = "S_DEV";

// ---- the records ----
struct DEVICE_SINGLE_LINKING_REQ_T {
    uint32_t IpAddr;
    uint16_t subAddr;
    uint8_t checkType;
};
struct DEVICE_SINGLE_LINKING_RSP_T {
    uint32_t IpAddr;
    uint16_t subAddr;
    uint8_t result;
};
struct DEVICE_MULTIPLE_LINKING_START_REQ_T {
    uint32_t IpAddr;
    uint8_t subAddrNum;
    uint16_t subAddr[DEVICE_LINKING_MAX_DEVICES];
};
struct DEVICE_MULTIPLE_LINKING_START_RSP_T {
    uint8_t result;
};
struct DEVICE_LINKING_RESULT_T {
    uint16_t addr;
    uint8_t result;
};
struct DEVICE_MULTIPLE_LINKING_REPORT_REQ_T {
    uint32_t IpAddr;
    uint8_t subAddrNum;
    DEVICE_LINKING_RESULT_T subDevice[DEVICE_LINKING_MAX_DEVICES];
};
struct DEVICE_MULTIPLE_LINKING_REPORT_RSP_T {
    uint8_t result;
};
struct DEVICE_REBOOT_REQ_T {
    uint32_t IpAddr;
    uint16_t subAddr;
};
struct DEVICE_REBOOT_RSP_T {
    uint32_t IpAddr;
    uint16_t subAddr;
    uint8_t result;
    uint16_t time;
};
struct DEVICE_RECOVER_REQ_T {
    uint32_t IpAddr;
    uint16_t subAddr;
    uint8_t level;
};
struct DEVICE_RECOVER_RSP_T {
    uint32_t IpAddr;
    uint16_t subAddr;
    uint8_t level;
    uint8_t result;
};

// Each pack writes the record's bytes and returns their number, or -1 when out has no room.
// Each unpack returns 0, or -1 when len (without the sum byte) is short of the record.
int DeviceSingleLinkingReq_Pack(const DEVICE_SINGLE_LINKING_REQ_T& r, uint8_t* out, int room);
int DeviceSingleLinkingReq_Unpack(const uint8_t* b, int len, DEVICE_SINGLE_LINKING_REQ_T* r);
int DeviceSingleLinkingRsp_Pack(const DEVICE_SINGLE_LINKING_RSP_T& r, uint8_t* out, int room);
int DeviceSingleLinkingRsp_Unpack(const uint8_t* b, int len, DEVICE_SINGLE_LINKING_RSP_T* r);
// the addresses written are subAddrNum, at most 32
int DeviceMultipleLinkingReq_Pack(const DEVICE_MULTIPLE_LINKING_START_REQ_T& r, uint8_t* out, int room);
// needs the 5-byte head; takes the addresses that arrived, at most subAddrNum and 32, and
// leaves subAddrNum at that number
int DeviceMultipleLinkingReq_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_START_REQ_T* r);
int DeviceMultipleLinkingRsp_Pack(const DEVICE_MULTIPLE_LINKING_START_RSP_T& r, uint8_t* out, int room);
int DeviceMultipleLinkingRsp_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_START_RSP_T* r);
// always 101 bytes: the entries beyond subAddrNum (at most 32) are zero
int DeviceLinkingReport_Pack(const DEVICE_MULTIPLE_LINKING_REPORT_REQ_T& r, uint8_t* out, int room);
int DeviceLinkingReport_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_REPORT_REQ_T* r);
int DeviceLinkingReportRsp_Pack(const DEVICE_MULTIPLE_LINKING_REPORT_RSP_T& r, uint8_t* out, int room);
int DeviceLinkingReportRsp_Unpack(const uint8_t* b, int len, DEVICE_MULTIPLE_LINKING_REPORT_RSP_T* r);
int DeviceRebootReq_Pack(const DEVICE_REBOOT_REQ_T& r, uint8_t* out, int room);
int DeviceRebootReq_Unpack(const uint8_t* b, int len, DEVICE_REBOOT_REQ_T* r);
int DeviceRebootRsp_Pack(const DEVICE_REBOOT_RSP_T& r, uint8_t* out, int room);
int DeviceRebootRsp_Unpack(const uint8_t* b, int len, DEVICE_REBOOT_RSP_T* r);
int DeviceRecoverReq_Pack(const DEVICE_RECOVER_REQ_T& r, uint8_t* out, int room);
int DeviceRecoverReq_Unpack(const uint8_t* b, int len, DEVICE_RECOVER_REQ_T* r);
int DeviceRecoverRsp_Pack(const DEVICE_RECOVER_RSP_T& r, uint8_t* out, int room);
int DeviceRecoverRsp_Unpack(const uint8_t* b, int len, DEVICE_RECOVER_RSP_T* r);

// ---- the handlers on their outside world ----
// What the command handlers call outside themselves: the unit's modules, or a test's fakes.
struct DeviceManageEnv {
    int32_t (*own_ip)(void);                       // this unit's address, network order
    int (*sync_linking)(uint16_t logic_addr);      // Device_SyncLinking
    int (*start_run)(int count, const uint16_t* addresses);  // LinkingMultipleDevices
    void (*set_report_ip)(int32_t ip);
    int (*send_rsp)(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len);
    int (*net_request)(int type);                  // NetManageRequestFromN329ToStm32
    int (*set_node_id)(uint16_t node_id);          // API_SetLocalIpNodeId
    int (*factory_default)(void);                  // this unit's properties to their factory values
    int (*resource_clear)(void);                   // API_ResourceTb_ClearWithFail
    void (*log)(const char* text);                 // a business-log item that is filed
};
extern const DeviceManageEnv DEVICE_MANAGE_UNIT_ENV;

// one command of the four above (by msg.cmd) handled with env; other commands are ignored
void DeviceManage_Process(const DeviceManageEnv* env, const UDP_MSG_TYPE& msg);

// the control task's rows (unit env)
// 0x2001: subAddr 0 is this unit (linked); otherwise the co-processor checks it
void DeviceManageSingleLinkingRsp(const UDP_MSG_TYPE& msg);
// 0x2002: starts a list run; 0x2082 {0} started, {1} a run is under way
void DeviceManageMultipleLinkingStart(const UDP_MSG_TYPE& msg);
// 0xE001: subAddr 0 restarts this unit (answer first, then request 81); a bus device is refused
void DeviceManageReboot(const UDP_MSG_TYPE& msg);
// 0xE002: subAddr 0 restores this unit's factory state, answers, then restarts it
void DeviceManageRecover(const UDP_MSG_TYPE& msg);

// registers the discovery timer (never started here) and the debug-LED timer; the control
// task's start work
void DeviceManageInit(void);
// forgets the discovery timer registration (tests only, after OS_TimerResetForTest)
void DeviceManage_ResetForTest(void);
