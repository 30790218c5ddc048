// Task 100, network management: its start work brings up the unit's identity and version
// record; it answers the co-processor's and peers' network questions.
#pragma once

#include <cstdint>
#include <string>

#include "app/task_net_manage/sys_ver_info.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "os/vdp_task.h"

// the co-processor's network object
constexpr uint8_t OBJ_ID_NET_MANAGE = 100;
constexpr uint8_t NET_MANAGE_REQ_START = 80;   // sent once at start
constexpr uint8_t NET_MANAGE_REQ_REBOOT = 81;  // the co-processor restarts the unit
constexpr int NET_MANAGE_ANSWER_WAIT_MS = 5000;

// starts task 100 over the queues main created; 0, or -1 when its thread cannot start
int zaf_TaskInit_net_manang(void);
// the task's thread: start work (none in tarvisk: 30 ms only), then its queue
void* vdp_net_manange_task(void* task);
// handler of task 100's request queue
void vdp_net_manange_mesg_data_process(uint8_t* msg, int len);

// 1 when the co-processor answered request type, otherwise <= 0 (0 also from a thread that is no task)
int NetManageRequestFromN329ToStm32(int type);

// ---- the records (all numbers host order, addresses network order, texts NUL-padded) ----
enum NetManageType : uint8_t {
    NET_MANAGE_DIP = 0,
    NET_MANAGE_NET_TEST = 1,
    NET_MANAGE_LIST_UPDATE = 101,
    NET_MANAGE_LIST_READ = 102,
    NET_MANAGE_ONLINE_CHECK = 103,
    NET_MANAGE_REPEAT_CHECK = 104,
    NET_MANAGE_LIST_REPORT = 111,
    NET_MANAGE_PEER_ONLINE = 113,
    NET_MANAGE_PEER_REPEAT = 114,
};
constexpr uint8_t NET_MANAGE_REPLY = 0x80;
constexpr int NET_MANAGE_PARA_LEN = 22;       // type 0 and its reply
constexpr int NET_MANAGE_NET_TEST_LEN = 5;
constexpr int NET_MANAGE_CHECK_LEN = 9;       // list update, online and repeat checks
constexpr int NET_MANAGE_LIST_READ_LEN = 182;
constexpr int NET_MANAGE_LIST_READ_HEAD = 7;  // head, list_max, list_off, list_cnt
constexpr int NET_MANAGE_REPORT_LEN = 42;
constexpr int JOV_LIST_NODE_LEN = 35;
constexpr int JOV_LIST_NODES = 100;
constexpr int JOV_LIST_READ_MAX = 5;          // entries per read reply
constexpr uint16_t NET_MANAGE_UDP_CMD = 0x8081;
constexpr uint16_t NET_MANAGE_UDP_RSP = 0x8101;
constexpr uint16_t NET_MANAGE_UDP_UPDATE = 0x8001;
constexpr uint8_t DIP_RESULT_APPLIED = 0;
constexpr uint8_t DIP_RESULT_ZERO = 2;
constexpr int NET_QUALITY_LINE_MAX = 99;

// one gateway of the list
struct jov_list_node {
    uint8_t attr;   // 0 unique, 1 same address other MAC, 2 same MAC other address, 3 identical
    char ip[16];
    char mac[18];
};
enum JovListAttr : uint8_t { JOV_ATTR_UNIQUE = 0, JOV_ATTR_SAME_IP = 1, JOV_ATTR_SAME_MAC = 2, JOV_ATTR_SAME = 3 };
void JovListNode_Pack(const jov_list_node& n, uint8_t* out);  // 35 bytes
void JovListNode_Unpack(const uint8_t* b, jov_list_node* n);

// the 9-byte check record {head, address, state}: types 101, 103/231, 104/232, 113/241, 114/242
struct NetManange_jov_check {
    VDP_MSG_HEAD head;
    uint32_t ip;    // network order: the four address bytes as they stand
    uint8_t state;
};
void NetManageCheck_Pack(const NetManange_jov_check& c, uint8_t* out);
// 0, or -1 when len < 8 (a missing state byte reads 0)
int NetManageCheck_Unpack(const uint8_t* b, int len, NetManange_jov_check* c);

// the 42-byte report of type 111 / 239
struct NetManange_jov_list_report {
    VDP_MSG_HEAD head;
    uint32_t asker;
    char ip[16];
    char mac[18];
};
void NetManageReport_Pack(const NetManange_jov_list_report& r, uint8_t* out);
// 0, or -1 when len < 42; the texts always end in NUL
int NetManageReport_Unpack(const uint8_t* b, int len, NetManange_jov_list_report* r);

// ---- the gateway list (task 100's thread only) ----
// entries in the list
int API_JOV_List_Report_Max_Number(void);
// copies up to count entries from first (at most to the end); the number copied, -1 when
// first is at or beyond the end
int API_JOV_List_Report_Data(int first, int count, jov_list_node* out);
// adds a reported gateway by the attr rules; the index written, -1 when it matched an entry whole
int JovList_Add(const char* ip, const char* mac);
// the list with this unit as its only entry, and no update started (tests, fuzz)
void JovList_Reset(const char* own_ip, const char* own_mac);

// ---- network quality ----
constexpr int NET_QUALITY_LOST = -1;
// what a ping run's output says: NET_QUALITY_LOST when all were lost, the average round trip
// in whole ms (at most 255; a sub-millisecond one is 0), or 1 when it has neither line
int NetQuality_ParsePing(const std::string& output);
// 1 for a dotted IPv4 address: four decimal numbers 0..255 joined by '.'
bool NetQuality_IsDottedIp(const char* text);
// property 22's address pinged twice with 1400 bytes: mode 0 the round trip (ms, 0 on loss or
// when no test runs), mode 1 the grade 1 (<= 50 ms), 2 (<= 100), 3 (above), 0 lost or no test
int NetworkQualityTest(int mode);
// the same for the address given
int NetQuality_Run(const char* addr, int mode);
// the grade of a round trip as NetworkQualityTest(1) gives it: 0 for NET_QUALITY_LOST
int NetQuality_Grade(int round_trip);

// ---- the handler on its outside world ----
// What the handler needs of the unit. The task uses the real modules; tests and the fuzz
// target run the same handler on fakes.
struct NetManageEnv {
    int (*uart_send)(int target, int source, int cmd_type, const void* data, int len);
    int (*udp_send)(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len);  // send-data on 25000
    // send-request on 25000: 0 and the answer (at most *rsp_len bytes, then copied) or -1
    int (*udp_request)(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len, uint8_t* rsp,
                       uint32_t* rsp_len);
    uint32_t (*own_ip)(void);                          // eth0's address, network order
    void (*get_record)(SysVerInfo_Stru* out);
    int (*apply_record)(const SysVerInfo_Stru* rec);   // SetSysVerInfo: 0, -1 network values refused
    uint32_t (*gateway_row)(uint16_t node_id);         // GetIpFromTableByNodeId, 0 none
    void (*dip_set)(uint16_t node_id);                 // API_SetDipSetIpNodeId
    void (*vdout_enable)(int on);                      // API_set_kelpdrome_vdout_enable
    void (*debug_show)(int pattern);                   // DebugLedStart(3), net LED in debug mode
    void (*dhcp_save)(int on);                         // API_DHCP_SaveEnable
    void (*dhcp_load)(void);                           // LoadDHCP_Enable
    int (*quality)(int mode);                          // NetworkQualityTest
    int (*ip_repeat)(uint32_t addr);                   // check_ip_repeat: 1 another host answered
    void (*pause_ms)(int ms);
};
extern const NetManageEnv NET_MANAGE_UNIT_ENV;
// one message of task 100's queue (length with the trailing sum byte) handled with env
void NetManage_Process(const NetManageEnv* env, const uint8_t* msg, int len);

// ---- the reply builders (serial: to the co-processor; Udp: peer messages on 25000) ----
// each 0 sent or queued, -1 not
int API_net_manange_Uart_Net_Test_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint8_t grade);
int API_net_manange_Uart_JOV_Repeat_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint32_t target_ip,
                                          uint8_t state);
int API_net_manange_Uart_OnLine_Check_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint32_t target_ip,
                                            uint8_t state);
// the 22-byte reply of a DIP message: the request with the reply head and the result first
int net_manange_Uart_Dip_Set_IP_Reply(const NetManageEnv* env, const uint8_t* req, int len, uint8_t result);
// the list-read reply: 7 + 35 x entries bytes
int API_net_manange_Uart_JOV_List_Read_Reply(const NetManageEnv* env, const uint8_t* req, int len);
// asks a peer whether it is online: the answer byte, or -1
int API_net_manange_Udp_OnLine_Check_Request(const NetManageEnv* env, uint32_t peer_ip, uint8_t target_id);
// the 9-byte answer {source, 100, 241, 0, own address, 1} of a peer's online check
void NetManage_OnlineAnswer(uint32_t own_ip, uint8_t source, uint8_t out[NET_MANAGE_CHECK_LEN]);
// answers a peer's online check to address
int API_net_manange_Udp_OnLine_Check_Reply(const NetManageEnv* env, uint32_t address, uint8_t source);
// answers a peer's repeat check: {source, 100, 242, 0, own address, 1} to address
int API_net_manange_Udp_JOV_Repeat_Reply(const NetManageEnv* env, uint32_t address, uint8_t source);

// ---- the 0x8081 entry of the control task ----
constexpr int NET_MANAGE_LOG_LEVEL = 100;
constexpr const char* NET_MANAGE_LOG_SOURCE = "S_NET";
// a peer's network-management message: what may reach task 100 is posted unchanged (and a
// peer's online check answered by response 0x8101 too); anything else is refused and logged
void UdpSurvey_NetManage(const UDP_MSG_TYPE& msg);
// 1 when a message of type (reply bit included) and payload length (without the sum byte)
// may reach task 100 from the LAN
bool NetManage_LanMessageAllowed(const uint8_t* payload, int len);

// ends task 100's thread, so a test can start it afresh (tests only; the unit never stops it)
void NetManage_ResetForTest(void);
