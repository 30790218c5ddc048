// Monitor links between units (request 0x1001 and answer 0x1081 with payloads that start with
// '4', talk 0x1005 and unlock 0xE003 of a watching peer), and every user's request for the
// video path record one_monitor. The record is changed only under MonitorObj_Lock, which stays
// held across the waits and outgoing link requests of one decision.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

constexpr uint8_t MON_LINK_TYPE = '4';
constexpr uint16_t MON_CMD_LINK_REQ = 0x1001;
constexpr uint16_t MON_CMD_LINK_RSP = 0x1081;
constexpr uint16_t MON_CMD_TALK = 0x1005;
constexpr uint16_t MON_CMD_UNLOCK = 0xE003;
constexpr int MON_LINK_REQ_LEN = 8;
constexpr int MON_LINK_REQ_MIN_LEN = 4;
constexpr int MON_LINK_RSP_LEN = 19;
constexpr int MON_YQ_CMD_LEN = 10;
constexpr int MON_TALK_PORT = 25003;
constexpr int MON_SWITCH_WAIT_MS = 1200;
constexpr uint16_t MON_DEFAULT_LIMIT = 30;
constexpr uint16_t MON_APPLY_SIP_VIDEO = 32;
constexpr uint16_t MON_APPLY_MONITOR = 64;
constexpr uint16_t MON_APPLY_MEMO = 96;
constexpr uint16_t MON_APPLY_PLAYBACK = 97;
// bus logic address of door station 1 less one: resource r is device 319 + r
constexpr uint16_t MON_DS_LOGIC_BASE = 319;

enum mon_link_rsp_state { MON_SERVICE_ON = 0, MON_SERVICE_NG = 1, MON_SERVICE_PROXY = 2 };
enum mon_link_rsp_ng_reason {
    MON_LINK_NG_NONE = 0,
    MON_LINK_NG_GATEWAY_BUSY = 1,
    MON_LINK_NG_TARGET_BUSY = 2,
    MON_LINK_NG_NO_TARGET = 3,
};
enum { VRES_FREE = 0, VRES_BUSY = 1, VRES_ABSENT = 2 };

struct mon_link_request {
    uint8_t mon_type;
    uint8_t vres_id;
    uint16_t apply_type;
    uint16_t limit_time;  // s
    uint16_t source_addr;
};
struct mon_link_rsp_result {
    int32_t state;
    int32_t reason;
    uint32_t ipaddr;   // network order
    uint32_t gateway;
    uint8_t vres_id;
};
struct mon_link_response {
    uint8_t mon_type;
    uint8_t vres_id;
    mon_link_rsp_result result;
};

// 8; little-endian
int MonLinkRequest_Pack(const mon_link_request& m, uint8_t* out);
// 0 all 8 bytes, 1 only the first 4 (limit 30, source 0), -1 shorter than 4
int MonLinkRequest_Unpack(const uint8_t* b, int len, mon_link_request* m);
// 19
int MonLinkResponse_Pack(const mon_link_response& m, uint8_t* out);
// 0, or -1 when shorter than 19
int MonLinkResponse_Unpack(const uint8_t* b, int len, mon_link_response* m);

// ---- server: another unit watches this unit's camera (control task's thread) ----
// VRES_FREE, VRES_BUSY or VRES_ABSENT
int get_vres_status(int vres_id, uint8_t apply_type);
// arbitrates a 0x1001 '4' request and answers 0x1081 with its id
void recv_ip_mon_link_req(const UDP_MSG_TYPE& msg);
// 0x1005 with byte 3 = 0 from the served peer: talk notice and talk on
void Monitor_IpTalkReq_Deal(const UDP_MSG_TYPE& msg);
// 0xE003 '4' from the served peer: unlock notice 8 (byte 3 = 0) or 9
void Monitor_IpUnlockReq_Deal(const UDP_MSG_TYPE& msg);
// a port-25000 command with a '4' payload that has no handler of its own
void ip_mon_command_process(const UDP_MSG_TYPE& msg);

// ---- client: this unit watches another unit's camera ----
// 0 video on (or the still picture for apply type 32), 1 unanswered, 2 refused, 3 the video
// client would not start, -1 the current user was not displaced
int open_monitor_client_remote(int32_t ip, uint16_t gw_id, uint16_t apply_type, uint8_t vres_id, int period,
                               uint16_t source_addr, int32_t* out_ip = nullptr, uint8_t* out_vres = nullptr);
// the link request with one proxy hop: 0 granted (*out_ip, *out_vres), 2 refused, -1 failed
int send_ip_mon_link_req(int32_t ip, uint16_t apply_type, uint8_t vres_id, uint16_t limit, uint16_t source,
                         int32_t* out_ip, uint8_t* out_vres);
void close_monitor_client(void);
// 0 closed, 1 not (another peer or resource, or no client)
int close_monitor_clientappoint(int32_t ip, uint16_t gw_id, uint8_t vres_id);
void Monitor_YqTalkReq_Deal(void);
void Monitor_YqUnlockReq_Deal(void);
void Monitor_YqUnlock2Req_Deal(void);
void Monitor_YqSrClear_Deal(void);

// ---- video-service notices (control task) ----
void Monitor_ClientOpenNotify_Deal(void);
void Monitor_ServerCloseNotify_Deal(void);
void Monitor_ClientCloseNotify_Deal(void);

// ---- other users of the record; 0 taken, -1 refused ----
int req_memo_monlink(uint8_t vres_id);
void close_memo_monlink(void);
int req_playback_monlink(void);
void close_playback_monlink(void);
int req_remotememo_monlink(void);
int req_kelpdrome_monlink(void);
void close_kelpdrome_monlink(void);
int req_ipc_monlink(void);
void close_ipc_monlink(void);

// notice {119, 119, type, 0, zeros, byte 6 = device id} to the co-processor's monitor object
constexpr int MONITOR_NOTICE_LEN = 15;
enum {
    MON_NOTICE_CLIENT_CLOSED = 7,
    MON_NOTICE_UNLOCK1 = 8,
    MON_NOTICE_UNLOCK2 = 9,
    MON_NOTICE_TALK = 10,
    MON_NOTICE_CLIENT_OPEN = 11,
};
int MonitorNotice_Pack(uint8_t type, uint8_t device_id, uint8_t* out);
void Monitor_SendNotice(uint8_t type);

// ---- tests ----
// the waits of the hand-offs go here instead of sleeping (null: sleep)
void MonitorLink_SetWaitForTest(void (*wait_ms)(int ms));
// the service ended for monitor states 4-7 (null: the built-in slot)
void MonitorLink_SetHandOffForTest(int state, void (*end)(void));
