// The SIP user agent's interface: the agent program connects to the Unix stream socket
// "/tmp/server_socket" that the unit serves. The unit drives it with small packages (call,
// answer, terminate, register, heartbeat, video settings) and learns from its notifications
// about registration, call progress, DTMF keys and its account; call progress goes straight on
// to the co-processor's call server, so a SIP party looks like an IP station there.
//
// Package, both directions, little-endian: magic 0x55AA (u16), type (u8), len (u8, at most
// 240), value (u32), len data bytes. The link carries at most 200 bytes per package from the
// unit; notifications are re-framed across reads by magic and len.
//
// Commands are fire-and-forget from any thread: nothing waits for an answer, and the pauses
// some of them make run on the caller's thread. A command while no agent is connected is
// dropped with a trace: the link would otherwise keep it for whichever agent connects next.
#pragma once

#include <cstdint>

#include "app/unix_socket.h"

constexpr uint16_t KELPDROME_MAGIC = 0x55AA;
constexpr int KELPDROME_HEAD_LEN = 8;
constexpr int KELPDROME_DATA_MAX = 240;
constexpr int KELPDROME_PACKAGE_MAX = KELPDROME_HEAD_LEN + KELPDROME_DATA_MAX;
constexpr int KELPDROME_FIELD_LEN = 25;  // the text field of call, answer, terminate and quit
constexpr const char* KELPDROME_SOCKET_PATH = "/tmp/server_socket";

constexpr int KELPDROME_INIT_PAUSE_MS = 100;
constexpr int KELPDROME_CLOSE_PAUSE_MS = 100;  // before and after terminate
constexpr int KELPDROME_QUIT_PAUSE_MS = 100;   // after quit
constexpr int KELPDROME_VDOUT_PAUSE_MS = 50;   // between 65 and its 112

// commands to the agent
enum KelpdromeCmd : uint8_t {
    KELPDROME_CMD_CALL_SIP = 1,  // a target that contains "sip:"
    KELPDROME_CMD_CALL = 2,      // any other target
    KELPDROME_CMD_ANSWER = 3,
    KELPDROME_CMD_TERMINATE = 4,
    KELPDROME_CMD_QUIT = 5,
    KELPDROME_CMD_REGISTER = 34,
    KELPDROME_CMD_HEARTBEAT = 48,
    KELPDROME_CMD_VD_QUANT = 64,
    KELPDROME_CMD_VDOUT = 65,
    KELPDROME_CMD_PRESS_TO_TALK = 112,
    KELPDROME_CMD_AUDIO_VIDEO = 128,
};

// notifications from the agent
enum KelpdromeNotify : uint8_t {
    KELPDROME_NOTIFY_EVENT = 16,    // data byte 0: the event
    KELPDROME_NOTIFY_DTMF = 17,     // data byte 0: one key
    KELPDROME_NOTIFY_ACCOUNT = 33,  // proxy, identity and password, each with its zero
    KELPDROME_NOTIFY_HEART_ACK = 49,
};

// events of notification 16
enum KelpdromeEvent : uint8_t {
    KELPDROME_EVENT_REGISTERED = 1,
    KELPDROME_EVENT_REG_FAILED = 2,   // data bytes 1 and 2: the error code, high byte first
    KELPDROME_EVENT_INVITE = 5,       // invite started
    KELPDROME_EVENT_RINGING = 9,      // the far end rings
    KELPDROME_EVENT_ANSWERED = 10,    // the far end answered
    KELPDROME_EVENT_ENDED = 14,       // 14, 16, 25: the call ended or was cancelled
    KELPDROME_EVENT_CANCELLED = 16,
    KELPDROME_EVENT_CLOSED = 25,
};
constexpr int KELPDROME_REG_REPAIR_CODE = 401;  // a refusal that starts the default-account repair
constexpr int KELPDROME_LOG_LEVEL = 200;        // of the "S_Tran" item every event files

// DTMF entries: the last four keys, each within 4 s of the one before; '#' ends an entry, and
// "1#", "2#" open lock 1 or 2 and "66#" asks the bus caller to call again. Keys act only while
// the divert call is answered (ACK); any other key clears the entry.
constexpr int KELPDROME_DTMF_DIGITS = 4;
constexpr int KELPDROME_DTMF_GAP_S = 4;
// heartbeat answers while the link is up and SIP is not registered: every sixth registers again
constexpr int KELPDROME_REREG_AFTER = 5;

// one package as the wire carries it
typedef struct KelpdromePackage {
    uint8_t type;
    uint8_t len;     // data bytes, 0 to 240
    uint32_t value;  // numeric argument of some commands, else 0
    uint8_t data[KELPDROME_DATA_MAX];
} KelpdromePackage;

// 8 + len bytes written, or -1 when len is above 240 or room too small
int KelpdromePackage_Pack(const KelpdromePackage& p, uint8_t* out, int room);
// 8 + len when a whole package starts at b; 0 when b holds only its beginning (or nothing);
// -1 when no package can start at b: no magic (a first byte other than 0xAA is enough), or a
// len above 240
int KelpdromePackage_Unpack(const uint8_t* b, int n, KelpdromePackage* p);

// Re-framing of a byte stream into packages: bytes before a magic are skipped, a package head
// with a len above 240 is no package (its magic is skipped and the search goes on), and a
// package that has not fully arrived waits for the next bytes. Every package is handed on once.
constexpr int KELPDROME_FRAMER_BYTES = 512;
typedef struct KelpdromeFramer {
    uint8_t buf[KELPDROME_FRAMER_BYTES];
    int have;                // bytes waiting in buf
    uint64_t skipped;        // bytes skipped as no package, so far
} KelpdromeFramer;
typedef void (*KelpdromePackageFn)(const KelpdromePackage& p, void* ctx);

void KelpdromeFramer_Reset(KelpdromeFramer* f);
// takes n bytes (any number) and calls fn for every package completed by them, in order
void KelpdromeFramer_Feed(KelpdromeFramer* f, const uint8_t* bytes, int n, KelpdromePackageFn fn, void* ctx);

// ---- commands (each returns 0; none waits for an answer) ----

// packs one package and queues it for the agent; 0 queued, -1 refused (traced): data over 240
// bytes, a package over the link's 200-byte buffer (never cut), no agent connected, ring full
int send_one_package(uint8_t type, uint32_t value, const void* data, int len);

// "call %s" in the 25-byte field, type 1 for a target that contains "sip:", else 2
int API_kelpdrome_Invite(const char* target);
// "answer" (3)
int API_kelpdrome_Answer(void);
// "terminate" (4), with a 100 ms pause before and after
int API_kelpdrome_Close(void);
// the monitor's way to end the SIP video use: the same as API_kelpdrome_Close
int CloseKelpdromeCall_ByMonlink(void);
// "quit" (5), then 100 ms
int API_kelpdrome_quit(void);
// clears the registration state, then 34 with "register sip:ACCOUNT@SERVER SERVER PASSWORD "
// (no zero); traced by type and length only
int API_kelpdrome_Register_SipCurAccount(const char* server, const char* account, const char* password);
// 48, no data (the agent answers 49)
int API_kelpdrome_Apply_Heartbeat(void);
// 64 with the quantizer as value
int API_kelpdrome_Set_VdQuant(int quantizer);
// 65 with value kelpdrome_vout_enable, then after 50 ms press-to-talk with the inverse
int API_kelpdrome_update_vdout_status(void);
// 112 with value and "%s %d" of word and number and its zero; no word gives "(null)"
int API_kelpdrome_apply_start_press_to_talk(int value, const char* word, int number);
// 128 with "%d %d" of a and b and its zero
int API_kelpdrome_apply_update_audio_video(int a, int b);

// ---- state ----

// the registration state (1 registered, 0 not) and the agent's last error code, set together
void Set_SipAccount_State(int state, int err_code);
int Get_SipAccount_State(void);
int Get_SipReg_ErrCode(void);
// both at once, as one reading (for pollers on other threads)
void Get_SipAccount_StateAndCode(int* state, int* err_code);

// whether the agent is to send video (1 at start)
void API_set_kelpdrome_vdout_enable(int enable);
int API_kelpdrome_is_vdout_enable(void);

// ---- hand-offs ----

// What notifications lead to in modules that stand beside this one: SIP accounts (repair,
// register_local), link polling (heart_ack, net_link_up, sip_link_status) and the divert caller
// (divert_state, divert_log_index, divert_video_answered). The unit's record is a const in the
// .cpp, where each owner fills its members; a null member skips its step: until filled the log
// index is 0, the divert caller is WAITING and nothing registers again. Members are called on
// the socket's receive thread and must return at once.
struct KelpdromeHandoffs {
    void (*repair)(int mode, int code);  // default-account repair (auto_reg_defaultacc_sipserver_process)
    void (*register_local)(void);        // registers the local account again (Register_LocalSipAccount)
    void (*heart_ack)(void);             // the agent answered a heartbeat (Recv_KelpdromeHeartAck)
    int (*net_link_up)(void);            // non-zero while eth0's link is up (Get_NetLinkStatus)
    int (*sip_link_status)(void);        // 0 up and registered, 1 refused with 401, 2 otherwise (Get_SipLinkStatus)
    int (*divert_state)(void);           // the divert caller's state, CALLER_STATE_* (Get_DivertCaller_State)
    int (*divert_log_index)(void);       // the divert call's log index (divert_log_index)
    void (*divert_video_answered)(void); // the answer brought the divert call's video (Set_Divert_Video_Flag)
};

// ---- the socket ----

// the server side of "/tmp/server_socket" with kelpdrome_server_socket_recv_data as its
// callback, started, then 100 ms; 0, or -1 when the socket could not be set up or started
int init_kelpdrome_if_service(void);
// the link's receive callback: re-frames the bytes of one read and handles each notification
void kelpdrome_server_socket_recv_data(const uint8_t* bytes, int count);
// true while an agent is connected
bool kelpdrome_is_connected(void);

// what the interface has done so far (tests and diagnostics)
struct KelpdromeIfStats {
    uint64_t commands_sent;     // packages queued for the agent
    uint64_t commands_dropped;  // refused by send_one_package
    uint64_t notifications;     // packages handled
    uint64_t short_dropped;     // notifications too short for their fields
    uint64_t bytes_skipped;     // received bytes that were no package
};
KelpdromeIfStats KelpdromeIf_GetStats(void);

// the clock of the DTMF rule, whole seconds (tests; null: the monotonic clock again)
void KelpdromeIf_SetClockForTest(int64_t (*now_s)(void));
// hand-offs in place of the unit's (tests; null: the unit's own again)
void KelpdromeIf_SetHandoffsForTest(const KelpdromeHandoffs* handoffs);
// stops the socket, forgets every state and counter and puts back the unit's hand-offs (tests)
void KelpdromeIf_ResetForTest(void);
