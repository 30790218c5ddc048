// The media-transfer task (123): during a divert call it registers with the SIP service's
// media proxy over TCP 8850, pushes the camera as RTP to the proxy's video port when the SIP
// user agent sends no video, and serves the proxy's unlock, key-frame and channel commands,
// which a control thread reads off the connection and queues to the task.
#pragma once

#include <cstdint>

constexpr int MEDIA_PROXY_PORT = 8850;
constexpr int MEDIA_TEXT_LEN = 21;             // saved texts: 20 characters and the zero
constexpr int MEDIA_START_MSG_LEN = 88;        // head, server, account, password, target
constexpr int MEDIA_CTRL_DATA_MAX = 256;       // one proxy message in a control-data message
constexpr int MEDIA_REG_REQ_LEN = 84;
constexpr int MEDIA_REG_RSP_LEN = 90;
constexpr int MEDIA_CTRL_HEAD_LEN = 6;         // command, 0, type
constexpr int MEDIA_READ_LEN = 1200;           // the most one read takes, and the framer holds
constexpr int MEDIA_CONNECT_TRIES = 4;
constexpr int MEDIA_CONNECT_SECONDS = 5;
constexpr int MEDIA_ANSWER_WAIT_MS = 3000;
constexpr int MEDIA_RETRY_GAP_MS = 1000;       // after a failed round of connects and register
constexpr int MEDIA_PUSH_SUBSCRIBE_S = 120;    // the camera's RTP pseudo-subscriber

enum ZafMediaTransMsg : uint8_t {
    ZafMediaTrans_StartPush = 0,
    ZafMediaTrans_StopPush = 1,
    ZafMediaTrans_CtrlData = 6,
    ZafMediaTrans_Disconnect = 7,
};
enum ZafMediaStartSub : uint8_t {
    ZafMediaStart_Divert = 0,
    ZafMediaStart_Retry = 2,
};

enum ZafTcpCmd : uint16_t {
    ZAF_TCP_REGISTER_REQ = 0x1002,
    ZAF_TCP_REGISTER_RSP = 0x1003,
    ZAF_TCP_CTRL_REQ = 0x1010,
    ZAF_TCP_CTRL_RSP = 0x1011,
    ZAF_TCP_KEY_FRAME = 0x2000,
    ZAF_TCP_CHANNEL_REQ = 0x4000,
    ZAF_TCP_CHANNEL_RSP = 0x4001,
};
constexpr uint16_t ZAF_CHANNEL_KIND_AV = 6;    // the kind of channel command the unit acts on
constexpr uint16_t ZAF_CHANNEL_RSP_KIND = 8;

// ---- the task ----

// starts task 123 over its queues (made in main's step 2); 0, or -1
int zaf_TaskInit_ZafMediaTrans(void);
void* vdp_ZafMediaTrans_task(void* task);
void vdp_ZafMediaTrans_mesg_data_process(uint8_t* msg, int len);

// queue the task's messages; the result of the queue push (0 queued, 1 refused). Texts are cut
// to 20 characters, control data to 256 bytes.
int API_ZafMediaTrans_StartJpgPush(int sub, const char* server, const char* account, const char* password,
                                   const char* target);
int API_ZafMediaTrans_StopJpgPush(void);
int API_ZafMediaTrans_TcpCtrl(const uint8_t* data, int len);
int API_ZafMediaTrans_TcpDisconnect(void);

// ---- the proxy connection ----

// connects (4 tries of 5 s, 1 s apart) to server:8850 and registers; the blocking socket with
// the proxy's audio and video ports, or -1
int Api_media_transfer_cennect_req2(const char* server, const char* account, const char* password,
                                    const char* target, uint16_t* audio_port, uint16_t* video_port);
// closes the socket unless it is -1
void Api_media_transfer_discennect(int sock);

// the 84-byte register request (texts cut to 31, 15 and 31 characters)
void ZafMediaRegister_Pack(const char* account, const char* password, const char* target,
                           uint8_t out[MEDIA_REG_REQ_LEN]);

// the register answer of len bytes: 0 and the proxy's ports when it is whole, command 0x1003
// and result 0 (registered); -1 otherwise, traced
int ZafMediaRegister_Unpack(const uint8_t* rsp, int len, uint16_t* audio_port, uint16_t* video_port);

// the channel request 0x4000 {6, own_video, 0, 0} on the proxy socket; 0, or -1
int RTP_ChannelChangeReq(int own_video);
// the 6-byte head and the data in one send; 0, or -1
int send_ZafTcpReq(int sock, uint16_t cmd, uint16_t type, const uint8_t* data, int len);
int send_ZafTcpCtrlRsp(int sock, uint16_t type, const uint8_t* data, int len);
// a 0x1010 request of this type (data from the head on): type 1 unlocks and is answered
void zafTcpControlReq_Process(uint16_t type, const uint8_t* msg, int len);

// The length of the whole message at msg by its command (avail bytes there, at least 6): the
// length (at least 7, and never short of the count a length is built from), ZAF_TCP_LEN_UNKNOWN
// for an unknown command, ZAF_TCP_LEN_MORE when more bytes are needed to tell, or
// ZAF_TCP_LEN_BAD_COUNT when the count the length is built from is below zero.
constexpr int ZAF_TCP_LEN_UNKNOWN = 0;
constexpr int ZAF_TCP_LEN_MORE = -1;
constexpr int ZAF_TCP_LEN_BAD_COUNT = -2;
int GetZafTcpCtrlCmdDataLen(const uint8_t* msg, int avail);

// ---- the control stream ----

// Re-frames the proxy's stream across reads. A head that starts no message (an unknown
// command, a count below zero, a length over the buffer) is dropped, and the bytes behind it are
// searched for the next message's start: the next known command with the head's zero field, so
// one bad message does not take the messages behind it along, whichever read they came in.
struct ZafTcpFramer {
    uint8_t buf[MEDIA_READ_LEN];
    int len;
    int searching;      // a bad head was met and no message taken since
    uint64_t dropped;   // bad heads met (a search counts once, however many bytes it skips)
    uint64_t skipped;   // bytes skipped searching
    uint64_t oversize;  // whole messages over 256 bytes, consumed unqueued
    uint16_t bad_cmd;   // the last bad head's command, and its length or length code
    int bad_len;
};
typedef void (*ZafTcpMsgFn)(const uint8_t* msg, int len, void* ctx);
void ZafTcpFramer_Reset(ZafTcpFramer* f);
// room for the next read (never 0 after Feed)
int ZafTcpFramer_Room(const ZafTcpFramer* f);
// takes n bytes just read into buf + len and hands every whole message of at most 256 bytes to fn
void ZafTcpFramer_Feed(ZafTcpFramer* f, int n, ZafTcpMsgFn fn, void* ctx);

// the control thread: started when not running, stopped (flag, shutdown, join) when running
void* vdp_ZafMediaTcpCtrl_task(void* arg);
int StartZafMediaTcpCtrl(void);
int StopZafMediaTcpCtrl(void);
// one read of the proxy socket, its whole messages queued; -1 when the proxy closed
int RecvTry_ZafTcpCtrlReq(int sock);

// ---- observation (tests, demo) ----

struct ZafMediaTransStatus {
    int state;
    int sock;
    int retry;
    uint16_t audio_port, video_port;
    int ctrl_running;
    uint64_t ctrl_handled;  // control-data messages handled
    uint64_t disconnects;   // disconnect notices handled
    uint64_t pushes;        // successful registers
};
ZafMediaTransStatus ZafMediaTrans_GetStatus(void);

// stops the task's thread and the control thread, closes the socket, clears the record
void ZafMediaTrans_ResetForTest(void);
