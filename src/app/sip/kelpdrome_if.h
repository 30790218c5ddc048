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
// -1 when b starts with no magic or with a len above 240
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

// stops the socket and forgets every state and counter (tests only)
void KelpdromeIf_ResetForTest(void);
