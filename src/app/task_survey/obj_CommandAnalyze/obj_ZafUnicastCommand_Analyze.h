// The call commands between stations on UDP port 25000: their 10-byte payload, the functions
// that send them to a partner by its gateway id, and the analyzer that turns the commands
// received from the partner into call-server messages for the co-processor. The control task
// hands every received command (but 0x1004) to the analyzer on its own thread.
#pragma once

#include <cstdint>

#include "app/obj_Call_Business/call_business.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"

// first payload byte: the service a command belongs to
constexpr uint8_t ZAF_SERVICE_CALL = '0';
constexpr uint8_t ZAF_SERVICE_MONITOR = '4';  // monitor links own these

enum ZafUnicastCmd : uint16_t {
    ZAF_CMD_LINK_1001 = 0x1001,
    ZAF_CMD_LINK_RSP_1081 = 0x1081,
    ZAF_CMD_UNLINK_1002 = 0x1002,
    ZAF_CMD_UNLINK_RSP_1082 = 0x1082,
    ZAF_CMD_INVITE_1003 = 0x1003,
    ZAF_CMD_INVITE_RSP_1083 = 0x1083,
    ZAF_CMD_STATE_1005 = 0x1005,
    ZAF_CMD_STATE_REP_1085 = 0x1085,
    ZAF_CMD_UNLOCK_E003 = 0xE003,
    ZAF_CMD_REDAIL_E011 = 0xE011,
    ZAF_CMD_TRSREQ_E012 = 0xE012,
    ZAF_CMD_TRSRSP_E092 = 0xE092,
    ZAF_CMD_FISHEYE_REPORT_E013 = 0xE013,
    ZAF_CMD_FISHEYE_CTRL_E014 = 0xE014,
};

// new states of a state notice
constexpr uint8_t ZAF_STATE_ANSWERED = 0;
constexpr uint8_t ZAF_STATE_ENDED = 1;

// roles towards the partner
enum ZafAnalyzeRole : uint8_t {
    ZAF_ROLE_CALLER = 0,  // this unit's IP caller invited the partner
    ZAF_ROLE_CALLED = 1,  // the partner invited this unit's bus device
};

// The call-command payload; bytes a command does not name are 0.
struct ZafUnicastCmd_Stru {
    uint8_t call_type;         // service selector, '0' for calls
    uint8_t source_idh;        // source rt; the result byte (rspstate) in answers
    uint8_t source_idl;        // source code
    uint8_t call_code;         // new state of a notice, lock number of an unlock
    uint8_t target_idh;        // target rt
    uint8_t target_idl;        // target code
    uint16_t source_nodeid;    // invite only: the sender's own node id
    uint16_t target_gatewayid; // invite only: the target's gateway id
};
constexpr int ZAF_UNICAST_CMD_LEN = 10;

// the payload's length in the program in force: 10, or 6 in tarvisk (no node-id bytes)
int ZafUnicastCmd_Len(void);
// ZafUnicastCmd_Len() bytes written (node ids little-endian), or -1 when room is smaller
int ZafUnicastCmd_Pack(const ZafUnicastCmd_Stru& c, uint8_t* out, int room);
// the fields of the bytes there are (len may be short: missing bytes read 0; bytes beyond
// ZafUnicastCmd_Len() are not read); 0, or -1 when len < 0 or b is null with len > 0
int ZafUnicastCmd_Unpack(const uint8_t* b, int len, ZafUnicastCmd_Stru* c);

// ---- the analyzer's run record ----

typedef struct ZAFUNICASTCMD_ANALYZE_RUN_STRU {
    uint8_t state;    // ZafAnalyzeRole; 0 at start, kept when a call ends
    int32_t save_sn;  // id of the last accepted invite, state notice or transfer request
} ZAFUNICASTCMD_ANALYZE_RUN_STRU;

// sets the role (the caller task when its invite went out, the be-called task when ringing)
void Set_ZafUnicastCmdAnalyze_State(uint8_t state);
// the role
uint8_t Get_ZafUnicastCmdAnalyze_State(void);
// the id the answers 0x1083, 0x1085 and 0xE092 carry
int32_t Get_ZafUnicastCmdAnalyze_SaveSn(void);
// role 0, save_sn 0 (tests only)
void ZafUnicastCmdAnalyze_ResetForTest(void);

// ---- deciding on one command ----

// What the analyzer looks at besides the command itself.
struct ZafAnalyze_View {
    uint8_t role;                  // ZafAnalyzeRole
    Global_Addr_Stru caller_target;   // IpCaller_Obj's target: the partner in the caller role
    Global_Addr_Stru becalled_source; // BeCalled_Run's source: the partner in the called role
    uint8_t link_status;           // the call link status; not 0 = a call is linked
    uint8_t ip_method;             // 1: addresses by DHCP
    int extend_mode;               // this unit's extend mode
    int32_t own_ip;                // this unit's address (network order)
    bool single_caller;            // tarvisk's rules (ProgramVariant::single_caller)
};

enum ZafAnalyze_ActionKind : uint8_t {
    ZAF_ACT_NONE = 0,            // dropped (why says why) or nothing to do
    ZAF_ACT_CALLSERVER = 1,      // send call-server message msg
    ZAF_ACT_FISHEYE_REPORT = 2,  // hand ext to the fish-eye report relay
    ZAF_ACT_FISHEYE_CTRL = 3,    // hand ext to the fish-eye control relay
};

constexpr int ZAF_ANALYZE_EXT_MAX = 240;

// What to do about one command.
struct ZafAnalyze_Action {
    ZafAnalyze_ActionKind kind;
    int result;              // what the analyzer returns
    uint8_t msg;             // CallServer_Msg_*
    uint8_t yqcall_type;
    uint8_t ipcall_type;
    bool with_addrs;         // s_addr and t_addr go with the message
    Global_Addr_Stru s_addr;
    Global_Addr_Stru t_addr;
    uint8_t ext[ZAF_ANALYZE_EXT_MAX];
    int ext_len;
    bool save_sn;            // the command's id becomes save_sn
    bool stop_sip_test;      // an active SIP auto-test is stopped first
    bool log_unlock;         // "[Unlock](%03d,%04d) OK" for the caller's target
    bool trace_1085;         // the test program's two lines of a notice acknowledgement
    const char* why;         // a dropped command's reason, or null
    bool why_short;          // the reason is the command's length (else its sender or the call's state)
};

// Decides on one received command: node_id and ip are the sender's, len the handed length
// (the payload and its sum byte). Fills act and returns act->result. Reads nothing else.
int ZafUnicastCmd_Decide(const ZafAnalyze_View& view, uint16_t node_id, int32_t ip, int cmd, const uint8_t* pbuf,
                         int len, ZafAnalyze_Action* act);

// ---- the analyzer ----

// Acts on one command from the partner (control task's thread): node id and address of the
// sender, command, id, payload and its handed length (payload and sum byte). 0 for an
// accepted or bounds-refused invite and for a state notice, invite acknowledgement or notice
// acknowledgement that matched; -1 for everything else (also for 0xE003 to 0xE014 once acted on).
int API_ZafUnicastCmd_Analyzer(uint16_t node_id, int32_t ip, int cmd, int id, const uint8_t* pbuf, int len);

// Services built elsewhere that the analyzer hands to; a null member skips that step.
struct ZafAnalyze_Receivers {
    void (*fisheye_report)(const uint8_t* bytes, int len);  // Net_Recv_FishEye_Report
    void (*fisheye_ctrl)(const uint8_t* bytes, int len);    // Net_Recv_FishEye_Ctrl
    void (*stop_sip_test)(void);                            // stops an active SIP auto-test
};
// installs them (null: none); any thread
void ZafUnicastCmdAnalyze_SetReceivers(const ZafAnalyze_Receivers* receivers);

// gives the analyzer to the control task; 0
int ZafUnicastCmdAnalyze_Init(void);

// ---- senders (call type '0' at every call site; destination by gateway id) ----

// 0x1003 to the target's gateway id: 0 sent and acknowledged, -1 not
int Send_ZafUnicastCmd_Invite(uint8_t call_type, const Global_Addr_Stru* s_addr, const Global_Addr_Stru* t_addr);
// 0x1083 with result and save_sn to the address's gateway id: 0 or -1
int Send_ZafUnicastCmd_InviteAck(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t result);
// 0x1005 with the new state, to the target (caller role) or the source (called role): 0 or -1
int Send_ZafUnicastCmd_StateNotice(uint8_t call_type, const Global_Addr_Stru* s_addr, const Global_Addr_Stru* t_addr,
                                   uint8_t new_state);
// the same to the gateway id named, whatever the analyzer's role: 0 or -1
int Send_ZafUnicastCmd_StateNotice_To(uint16_t node, uint8_t call_type, const Global_Addr_Stru* s_addr,
                                      const Global_Addr_Stru* t_addr, uint8_t new_state);
// 0x1085 with result and save_sn: 0 or -1
int Send_ZafUnicastCmd_StateNoticeAck(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t result);
// 0xE003 with the lock number (0 first, 1 second): 0 or -1
int Send_ZafUnicastCmd_TargetUnlockReq(uint8_t call_type, const Global_Addr_Stru* addr, uint8_t lock_no);
// 0xE011 to the target's gateway id: 0 or -1
int Send_ZafUnicastCmd_SourceRedailReq(uint8_t call_type, const Global_Addr_Stru* s_addr,
                                       const Global_Addr_Stru* t_addr);
// 0xE012 request with the call server's extra data: 0 when answered with first byte 0, else -1
int Send_ZafUnicastCmd_TransferReq(const Global_Addr_Stru* addr, const void* data, int len);
// 0xE092, one result byte, with save_sn: 0 or -1
int Send_ZafUnicastCmd_TransferRsp(const Global_Addr_Stru* addr, uint8_t result);
// 0x1001 request naming the address's rt and code: 0 and the partner's 25-byte record in out,
// or -1 (no answer in time, or an answer too short for the record)
int API_Get_Partner_Calllink_NewCmd(uint8_t call_type, const Global_Addr_Stru* addr, IP_Call_Link_Run_Stru* out);
// Frees a busy partner: unlinks the target and, by the partner's link record, the other
// parties of its call. 0 when every unlink was carried out (answered with result 1), -1
// otherwise and at once for a partner record with status 0.
int Send_UnlinkCmd(uint8_t call_type, const Global_Addr_Stru* t_addr, const IP_Call_Link_Run_Stru* link);
// fish-eye commands to a gateway id or an address: 0 or -1
int Send_ZafUnicastCmd_FishEye_Ctrl(const Global_Addr_Stru* addr, const void* data, int len);
int Send_ZafUnicastCmd_FishEye_Report(const Global_Addr_Stru* addr, const void* data, int len);
int Send_ZafUnicastCmd_FishEye_Ctrl_ByIp(int32_t ip, const void* data, int len);
int Send_ZafUnicastCmd_FishEye_Report_ByIp(int32_t ip, const void* data, int len);
