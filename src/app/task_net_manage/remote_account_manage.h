// SIP account management at the SIP server hosts' account service, TCP port 8848: one request,
// one answer per connection. Also the name lookup with a time limit and the TCP connect with a
// time limit that the media-proxy client shares.
//
// Every call blocks its thread for up to 3 s of name lookup, 3 s of connect and 3 s of receive:
// call it from a task thread, never from the soft-timer thread or a socket receive thread.
// Passwords never appear in traces.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int REMOTE_ACCOUNT_PORT = 8848;

// commands of the account service
enum RemoteAccountCmd : int {
    RemoteAcct_Cmd1 = 1,               // short form
    RemoteAcct_Cmd2 = 2,               // checksummed form, no trace of its own
    RemoteAcct_ChangePassword = 3,
    RemoteAcct_DeleteAccount = 4,      // short form: removes the default account on the cloud hosts
    RemoteAcct_ClearLocations = 5,
    RemoteAcct_RestoreDefaultPsw = 6,
};

// record lengths: short form, checksummed form, checksummed form with a new password (command 3)
constexpr int REMOTE_ACCT_SHORT_LEN = 28;
constexpr int REMOTE_ACCT_CHECKED_LEN = 48;
constexpr int REMOTE_ACCT_NEWPSW_LEN = 64;

// field widths (NUL-padded, not terminated when full)
constexpr int REMOTE_ACCT_SHORT_ACCOUNT = 16;
constexpr int REMOTE_ACCT_ACCOUNT = 20;
constexpr int REMOTE_ACCT_PASSWORD = 16;

// results of connect_send_to_server
enum ConnectSendResult : int {
    ConnectSend_Ok = 0,
    ConnectSend_NoConnection = 1,
    ConnectSend_SendFailed = 2,
    ConnectSend_RecvFailed = 3,
    ConnectSend_FlagsFailed = -1,
};

// the command's result (server state >= 0 or -1..-4; -5 no exchange, -6 bad answer checksum for
// the checksummed commands; 1/0/-1 for the short forms); -1 at once for commands outside 1..6
int remote_account_manage(int cmd, const char* server, const char* account, const char* password,
                          const char* new_password);

// 0 and the first IPv4 address of name (network order, and dotted into dotted[16]) when it
// resolves within 3 s; -1 otherwise (also for names longer than 64 characters)
int parse_remote_server(const char* name, uint32_t* addr, char* dotted);

// 0 and a connected TCP socket in *sock (non-blocking) within seconds; -1 (socket closed) otherwise
int connect_with_timeout(const char* ip, int port, int seconds, int* sock);

// one request/answer exchange: ConnectSend_* result; when answer is given, *capacity bytes at most
// are read (re-framed across reads, until full, the peer closes or 3 s pass) and *capacity is set
// to the number received
int connect_send_to_server(const char* ip, int port, const uint8_t* request, int len, uint8_t* answer,
                           int* capacity);

// ---- the records, for the exchange above and its tests ----
// the checksum factor in force (setting "acct_manage_checksum_factor")
uint32_t RemoteAcct_ChecksumFactor();
// the 32-bit sum of the bytes as unsigned values, times factor (mod 2^32)
uint32_t RemoteAcct_Checksum(const uint8_t* bytes, size_t n, uint32_t factor);
// the request/answer length of a command, 0 for commands outside 1..6
int RemoteAcct_RecordLen(int cmd);
// the decimal password text as the short form's number (leading digits, wrapping at 2^32)
uint32_t RemoteAcct_PasswordNumber(const char* password);
// packs the request of cmd into out; its length, or -1 (bad command, no room)
int RemoteAcct_PackRequest(int cmd, const char* account, const char* password, const char* new_password,
                           uint32_t factor, uint8_t* out, size_t room);
// the state of an answer: 0 and *state; -1 shorter than the command's record; -2 checksum wrong
// (checksummed forms only); -3 bad command
int RemoteAcct_UnpackAnswer(int cmd, const uint8_t* answer, size_t len, uint32_t factor, int32_t* state);
// the result of an exchange as remote_account_manage gives it (exchange_rc: ConnectSend_*, len
// bytes of answer received), with the command's trace line
int RemoteAcct_AnswerResult(int cmd, const char* host, const char* account, int exchange_rc, const uint8_t* answer,
                            int len, uint32_t factor);

// ---- tests ----
// the host lookup that the lookup thread runs: 0 and the address (network order), or -1
using RemoteAcctLookupFn = int (*)(const char* name, uint32_t* addr);
// replaces the standard host lookup (nullptr restores it)
void RemoteAcct_SetLookupForTest(RemoteAcctLookupFn fn);
// a fresh module: standard lookup, connect count 0
void RemoteAcct_ResetForTest();
