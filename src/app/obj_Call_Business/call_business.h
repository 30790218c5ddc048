// The vocabulary of the call dialogue between the co-processor's call server (object 111) and
// the call tasks 112, 113 and 122: device addresses, the 45-byte call message, its message types
// and sub types, error codes, call types, the two 26-byte answers, and the per-call-type
// callback rows through which every call state machine reaches its behaviour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/vdp_task.h"

// ---- device address ----

// A device: the unit that serves it (gateway id and IPv4) and its place on the bus. 8 bytes on
// the wire in the unit's (little-endian) host order; ip holds a network-order address as the
// socket layer gives it, so its four bytes go out as the address octets in order.
typedef struct _Global_Addr_Stru {
    uint16_t gatewayid;  // 0: not given
    int32_t ip;          // network order; 0: not given
    uint8_t rt;          // device group on the bus
    uint8_t code;        // device number within the group
} Global_Addr_Stru;
constexpr int GLOBAL_ADDR_LEN = 8;

// 8 written, or -1 when room < 8
int GlobalAddr_Pack(const Global_Addr_Stru& a, uint8_t* out, int room);
// 0, or -1 when len < 8
int GlobalAddr_Unpack(const uint8_t* b, int len, Global_Addr_Stru* a);
// the device's bus logic address rt * 32 + code
inline int GlobalAddr_LogicAddr(const Global_Addr_Stru& a) { return a.rt * 32 + a.code; }
inline bool GlobalAddr_Equal(const Global_Addr_Stru& a, const Global_Addr_Stru& b)
{
    return a.gatewayid == b.gatewayid && a.ip == b.ip && a.rt == b.rt && a.code == b.code;
}

// ---- the call message ----

constexpr int CALL_EXT_BUF_LEN = 20;

// One call message, to tasks 112 and 122 (CALLER_STRUCT) or 113 (BECALLED_STRUCT).
typedef struct CALLER_STRUCT {
    VDP_MSG_HEAD msg_head;  // target task, source (111 from the call server), type, sub type
    uint8_t call_type;      // IpCallType_*
    Global_Addr_Stru s_addr;
    Global_Addr_Stru t_addr;
    int32_t ext_len;        // valid bytes of ext_buf, 0 to 20 once unpacked
    uint8_t ext_buf[CALL_EXT_BUF_LEN];
} CALLER_STRUCT;
typedef CALLER_STRUCT BECALLED_STRUCT;

constexpr int CALLER_STRUCT_LEN = 45;    // the whole message
constexpr int CALL_MSG_FIXED_LEN = 25;   // head to ext_len: the be-called timer's TIMEOUT
constexpr int CALL_MSG_EXT_OFFSET = 25;

// 45 written (ext_len as given, all 20 ext bytes), or -1 when room < 45
int CallMsg_Pack(const CALLER_STRUCT& m, uint8_t* out, int room);
// 0, or -1 when len < 25. len may include the serial link's sum byte. ext bytes the message
// lacks read 0, and ext_len is clamped to the ext bytes that came (never beyond 20), so a
// consumer that copies ext_len bytes reads only what arrived.
int CallMsg_Unpack(const uint8_t* b, int len, CALLER_STRUCT* m);

// A call message as a call task's request queue holds it. Those from the call server (source
// 111) came over the serial link with its sum byte, which is no part of the message; the call
// tasks' own TIMEOUT messages carry none. 0, or -1 when too short for a call message.
int CallMsg_UnpackTaskMessage(const uint8_t* b, int len, CALLER_STRUCT* m);

// message types (the be-called task's BECALLED_MSG_* have the same values)
enum CallMsgType : uint8_t {
    CALLER_MSG_INVITE = 1,
    CALLER_MSG_RINGING = 2,
    CALLER_MSG_ACK = 3,
    CALLER_MSG_CANCEL = 4,
    CALLER_MSG_BYE = 5,
    CALLER_MSG_TRANSFER = 6,
    CALLER_MSG_ERROR = 7,  // error code in ext_buf[0]
    CALLER_MSG_REDIAL = 8,
    CALLER_MSG_UNLOCK1 = 9,
    CALLER_MSG_UNLOCK2 = 10,
    CALLER_MSG_TIMEOUT = 11,  // sub type CALLER_TOUT_*
    CALLER_MSG_GETSTATE = 12,
    CALLER_MSG_FORCECLOSE = 13,
};
enum BeCalledMsgType : uint8_t {
    BECALLED_MSG_INVITE = CALLER_MSG_INVITE,
    BECALLED_MSG_RINGING = CALLER_MSG_RINGING,
    BECALLED_MSG_ACK = CALLER_MSG_ACK,
    BECALLED_MSG_CANCEL = CALLER_MSG_CANCEL,
    BECALLED_MSG_BYE = CALLER_MSG_BYE,
    BECALLED_MSG_TRANSFER = CALLER_MSG_TRANSFER,
    BECALLED_MSG_ERROR = CALLER_MSG_ERROR,
    BECALLED_MSG_REDIAL = CALLER_MSG_REDIAL,
    BECALLED_MSG_UNLOCK1 = CALLER_MSG_UNLOCK1,
    BECALLED_MSG_UNLOCK2 = CALLER_MSG_UNLOCK2,
    BECALLED_MSG_TIMEOUT = CALLER_MSG_TIMEOUT,
    BECALLED_MSG_GETSTATE = CALLER_MSG_GETSTATE,
    BECALLED_MSG_FORCECLOSE = CALLER_MSG_FORCECLOSE,
};

// sub types of TIMEOUT
enum CallTimeoutSub : uint8_t {
    CALLER_TOUT_TIMEOVER = 0,   // a state's time limit ran out
    CALLER_TOUT_CHECKLINK = 1,  // time to check the partner's call link
};

// error codes of ERROR (the be-called BECALLED_ERROR_* have the same values)
enum CallErrorCode : uint8_t {
    CALLER_ERROR_INVITEFAIL = 1,
    CALLER_ERROR_YQCALLER_QUIT = 2,    // the bus caller left
    CALLER_ERROR_YQBECALLED_QUIT = 3,  // the bus callee left
    CALLER_ERROR_UINTLINK_CLEAR = 4,   // the unit's link was cleared
};
enum BeCalledErrorCode : uint8_t {
    BECALLED_ERROR_INVITEFAIL = CALLER_ERROR_INVITEFAIL,
    BECALLED_ERROR_YQCALLER_QUIT = CALLER_ERROR_YQCALLER_QUIT,
    BECALLED_ERROR_YQBECALLED_QUIT = CALLER_ERROR_YQBECALLED_QUIT,
    BECALLED_ERROR_UINTLINK_CLEAR = CALLER_ERROR_UINTLINK_CLEAR,
};

// IP call types (call_type of call messages, ipcall_type of call-server messages)
enum IpCallType : uint8_t {
    IpCallType_ZafUnicast = 0,    // another IP station, unicast commands on port 25000
    IpCallType_ZafMulticast = 1,  // declared; no object serves it
    IpCallType_Sip = 2,           // diverted to a SIP account
    IpCallType_SipTest = 3,       // the SIP auto-test's call
};

// bus call types (yqcall_type of call-server messages)
enum YqCallType : uint8_t {
    YqCallType_CdsVsipCall = 0,
    YqCallType_CallIM = 1,
    YqCallType_ForceCallDs = 2,
    YqCallType_ImIntercomCall = 3,
    YqCallType_DsMainCall = 4,
    YqCallType_CallIM_Yq128 = 5,
};
// the two bus call types the program sends that the call server's list has no name for
constexpr uint8_t YQCALL_TYPE_FROM_LOW_RT = 10;  // invites from a source rt 0 to 3
constexpr uint8_t YQCALL_TYPE_SIP_TEST = 11;     // the SIP auto-test's call

// ---- the two answers to the call server ----

constexpr int CALL_BUSINESS_RSP_LEN = 26;
constexpr uint8_t CALL_RSP_ACCEPTED = 0;
constexpr uint8_t CALL_RSP_REFUSED = 1;
constexpr uint8_t CALL_STATE_RSP_TYPE = CALLER_MSG_GETSTATE | VDP_REPLY_BIT;  // 0x8C

// the business answer to req: [source, target, type | 0x80, sub type, call type and both
// addresses, ext_len 1, result]; 26 written, or -1 when room < 26
int CallMsg_PackBusinessRsp(const CALLER_STRUCT& req, uint8_t result, uint8_t* out, int room);
// the answer to GETSTATE: [source, target, 0x8C, 0, 17 zero bytes, ext_len 1, state]; 26 or -1
int CallMsg_PackStateRsp(const CALLER_STRUCT& req, uint8_t state, uint8_t* out, int room);
// sends the business answer over the serial link; 0 queued, 1 dropped
int API_CallBusiness_Rps(const CALLER_STRUCT* req, uint8_t result);
// sends the GETSTATE answer over the serial link; 0 queued, 1 dropped
int API_CallBusiness_StateRsp(const CALLER_STRUCT* req, uint8_t state);

// ---- callback rows ----

// the behaviour of one transition for one call type; gets the message that caused it
typedef void (*CallTypeCallback)(CALLER_STRUCT* msg);

// {call type, callback}
struct CallBackRow {
    uint8_t call_type;
    CallTypeCallback callback;
};
typedef CallBackRow STRUCT_IPCALLER_CALLTYPE_CALLBACK;
typedef CallBackRow STRUCT_IPBECALLED_CALLTYPE_CALLBACK;

// A transition's table: its rows and their number. {nullptr, 0} is an absent table.
struct CallBackTable {
    const CallBackRow* rows;
    uint8_t numbers;
};
template <size_t N>
constexpr CallBackTable CallBack_TableOf(const CallBackRow (&rows)[N])
{
    static_assert(N > 0 && N < 256, "a callback table has 1 to 255 rows");
    return CallBackTable{rows, uint8_t(N)};
}
constexpr CallBackTable CALLBACK_TABLE_ABSENT = {nullptr, 0};

// The eleven transition tables of one call object, in the state machines' order. Each object
// (IP caller, divert caller, be-called, the test program's single-instance caller) is one
// constant of this kind; a transition it does not have is CALLBACK_TABLE_ABSENT.
struct CallBackSet {
    CallBackTable ToInvite;
    CallBackTable ToRinging;
    CallBackTable ToAck;
    CallBackTable ToBye;
    CallBackTable ToWaiting;
    CallBackTable ToUnlock;
    CallBackTable ToError;
    CallBackTable ToTimeout;
    CallBackTable ToForceClose;
    CallBackTable ToRedial;
    CallBackTable ToTransfer;
};

// index of the first row whose call type matches, -1 when none (absent table, 0 rows)
int Get_Caller_ByType_CallbackID(const CallBackRow* table, int numbers, uint8_t call_type);
// the same as a 1-based position, 0 when none (the test program's form)
int Get_Caller_ByType_CallbackID_Common(const CallBackRow* table, int numbers, uint8_t call_type);

// Runs the callback of call_type's row with msg; true when a row ran. A transition whose table
// has no row for the type still happens: the machine changes state, count and timer itself,
// and a TIMEOVER without a row still returns the machine to WAITING, so no call task can stay
// busy for ever.
bool CallBack_Run(const CallBackTable& table, uint8_t call_type, CALLER_STRUCT* msg);

// ---- call logs ----

// "%s(%03d,%04d)%s": what, the address's gateway id and logic address, then the result text
// ("[Unlock]", a, " OK" gives "[Unlock](007,0033) OK"); the length written
int CallLog_Format(char* out, size_t size, const char* what, const Global_Addr_Stru& a, const char* result);
