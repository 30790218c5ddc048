// What the unit tells the co-processor's call server (object 111), and the record of the IP
// call this unit is part of (the call link), which other stations read before they call it.
#pragma once

#include <cstdint>

#include "app/obj_Call_Business/call_business.h"

// ---- call-server messages ----

constexpr uint8_t CALL_SERVER_OBJECT_ID = 111;

enum CallServer_Msg : uint8_t {
    CallServer_Msg_YqStartCall = 0,
    CallServer_Msg_IpStartCall = 1,
    CallServer_Msg_JovForceStartCall = 2,
    CallServer_Msg_InviteOk = 3,
    CallServer_Msg_InviteFail = 4,
    CallServer_Msg_TargetOffhook = 5,
    CallServer_Msg_TargetCancel = 6,
    CallServer_Msg_SourceCancel = 7,
    CallServer_Msg_YqStateNoticeAckOk = 8,
    CallServer_Msg_YqStateNoticeAckFail = 9,
    CallServer_Msg_IpStateNoticeAckOk = 10,
    CallServer_Msg_IpStateNoticeAckFail = 11,
    CallServer_Msg_YqCallerQuit = 12,
    CallServer_Msg_IpCallerQuit = 13,
    CallServer_Msg_YqBeCalledQuit = 14,
    CallServer_Msg_IpBeCalledQuit = 15,
    CallServer_Msg_GetCallLink = 16,
    CallServer_Msg_GetMonLink = 17,
    CallServer_Msg_Unlink = 18,
    CallServer_Msg_UnitLinkClear = 19,
    CallServer_Msg_TargetUnlockReq = 20,
    CallServer_Msg_SipTestCall = 22,
    CallServer_Msg_SourceRedialReq = 24,
    CallServer_Msg_TransferReq = 25,
};

constexpr int CALLSERVER_FIXED_LEN = 26;  // head to ext_len; ext_len bytes of ext_buf follow
constexpr int CALLSERVER_MAX_LEN = 46;
constexpr int CALLSERVER_EXT_MAX = 20;
constexpr int CALLSERVER_UNLINK_WAIT_MS = 2000;

// one call-server message
typedef struct CALLSERVER_STRU {
    VDP_MSG_HEAD msg_head;  // 111, sending task, message number, 0
    uint8_t yqcall_type;
    uint8_t ipcall_type;
    Global_Addr_Stru s_addr;
    Global_Addr_Stru t_addr;
    int32_t ext_len;        // 0 to 20
    uint8_t ext_buf[CALLSERVER_EXT_MAX];
} CALLSERVER_STRU;

// 26 + ext_len bytes written (ext_len clamped to 0..20), or -1 when room is too small
int CallServerMsg_Pack(const CALLSERVER_STRU& m, uint8_t* out, int room);
// 0, or -1 when len < 26; ext_len is clamped to the ext bytes that came (at most 20)
int CallServerMsg_Unpack(const uint8_t* b, int len, CALLSERVER_STRU* m);

// Sends call-server message msg from the calling thread's task: s_addr, t_addr and ext may be
// null (zero bytes then); each address is completed (gateway id only: its IP filled in; IP
// only: its gateway id); ext_len is clamped to 0..20. 0 when the message was queued for the
// co-processor, -1 when the serial link refused it. Message 18 (unlink) waits up to 2000 ms on
// the task's reply queue and gives 0 only when its answer came with extra byte 0.
int API_CallServer_Common(uint8_t msg, uint8_t yqcall_type, uint8_t ipcall_type, const Global_Addr_Stru* s_addr,
                          const Global_Addr_Stru* t_addr, const void* ext, int ext_len);

// ---- the call link ----

enum CallLinkStatus : uint8_t {
    CLink_Idle = 0,
    CLink_AsCallServer = 1,
    CLink_AsBeCalled = 2,
    CLink_AsCaller = 3,
    CLink_Transferred = 4,
    CLink_HaveLocalCall = 5,
};
constexpr uint8_t CLINK_NO_DEVICE_BIT = 0x80;  // in an answer: the wanted bus device does not answer

typedef struct BeCalled_Data_Stru {
    Global_Addr_Stru Call_Source;
} BeCalled_Data_Stru;
typedef struct Caller_Data_Stru {
    Global_Addr_Stru Call_Target;
} Caller_Data_Stru;
typedef struct Transferred_Data_Stru {
    Global_Addr_Stru Transferred_Device;
} Transferred_Data_Stru;

// the unit's current IP call; the same 25 bytes answer a link query
typedef struct _IP_Call_Link_Run_Stru {
    uint8_t Status;  // CLink_*
    BeCalled_Data_Stru BeCalled_Data;
    Caller_Data_Stru Caller_Data;
    Transferred_Data_Stru Transferred_Data;
} IP_Call_Link_Run_Stru;
constexpr int IP_CALL_LINK_LEN = 25;

// 25 written, or -1 when room < 25
int CallLink_Pack(const IP_Call_Link_Run_Stru& r, uint8_t* out, int room);
// 0, or -1 when len < 25
int CallLink_Unpack(const uint8_t* b, int len, IP_Call_Link_Run_Stru* r);

// Set_IPCallLink_Data kinds
enum CallLinkDataType : int {
    CLINK_DATA_TARGET = 0,       // Caller_Data
    CLINK_DATA_SOURCE = 1,       // BeCalled_Data
    CLINK_DATA_TRANSFERRED = 2,  // Transferred_Data
};

void Set_IPCallLink_Status(uint8_t newstatus);
// the stored status
uint8_t Get_IPCallLink_Status(void);
// stores addr as the target (0), source (1) or transferred device (2); other kinds are ignored
void Set_IPCallLink_Data(int data_type, const Global_Addr_Stru* addr);
// copies the stored target
void Get_IPCallLink_Target_GlobalAddr(Global_Addr_Stru* out);
// copies the stored source
void Get_IPCallLink_Source_GlobalAddr(Global_Addr_Stru* out);
// a copy of the whole record
IP_Call_Link_Run_Stru Get_IPCallLink_Run(void);

// The status byte a link query is answered with: stored as it stands when rt and code are both
// 0; otherwise in extend mode 2 bit 7 cleared, in every other mode bit 7 set when
// sync_linking(rt * 32 + code) is not 0 (the device does not answer) and cleared when it is 0.
uint8_t CallLink_AnswerStatus(uint8_t stored, uint8_t rt, uint8_t code, int extend_mode,
                              int (*sync_linking)(uint16_t logic_addr));
// tarvisk's form: a query naming a room gets in extend mode 1 the stored byte with bit 7 set
// when sync_linking fails (never cleared), and 0 in every other mode
uint8_t CallLink_AnswerStatus_SingleCaller(uint8_t stored, uint8_t rt, uint8_t code, int extend_mode,
                                           int (*sync_linking)(uint16_t logic_addr));

struct UDP_MSG_TYPE;
constexpr uint16_t CALL_LINK_QUERY_CMD = 0x1001;
constexpr uint16_t CALL_LINK_RSP_CMD = 0x1081;

// Answers a link query (0x1001 whose payload does not start with '4'; the control task routes
// it here) with the record, its status byte as CallLink_AnswerStatus gives it for the device the
// query names (payload bytes 4-5), as 0x1081 with the query's id. 0 sent, -1 when sending failed
// or the query is too short to name a device.
int Get_Call_Link_Respones(const UDP_MSG_TYPE& req);

// clears the call link record (tests only)
void CallLink_ResetForTest(void);
