// Resource transfer: PC tools send resource files to the unit in numbered packs and read them
// back (commands 0x3001-0x3004, 0x3101-0x3105, the apply request 0x3011 and the firmware
// version query 0x3012). The server keeps one receiving and one reading transfer at a time,
// checks a received file's MD5 and moves it into the resource registry; the per-resource
// lock list keeps a resource from being written while it is read, and read while written.
// Payload numbers are big-endian; every answer leaves through port 25008 with the request's id.
#pragma once

#include <cstdint>

constexpr uint16_t RSTRS_CMD_SEND_REQ = 0x3001;
constexpr uint16_t RSTRS_CMD_SEND_PACK = 0x3002;
constexpr uint16_t RSTRS_CMD_SEND_END = 0x3003;
constexpr uint16_t RSTRS_CMD_SEND_CANCEL = 0x3004;
constexpr uint16_t RSTRS_CMD_UPDATE_REQ = 0x3011;
constexpr uint16_t RSTRS_CMD_GET_FW_VER = 0x3012;
constexpr uint16_t RSTRS_CMD_READ_REQ = 0x3101;
constexpr uint16_t RSTRS_CMD_READ_PACK = 0x3102;
constexpr uint16_t RSTRS_CMD_READ_END = 0x3103;
constexpr uint16_t RSTRS_CMD_READ_CANCEL = 0x3104;
constexpr uint16_t RSTRS_CMD_FILE_CHECK = 0x3105;
constexpr uint16_t RSTRS_RSP_BIT = 0x80;  // an answer's cmd is the request's + 0x80

constexpr int RSTRS_SEND_REQ_HEAD_LEN = 24;    // resid, length, pack length, MD5
constexpr int RSTRS_NAME_MAX = 44;             // file-name bytes of a send request or read answer
constexpr int RSTRS_TEMP_NAME_MAX = 80;        // file_name of a transfer
constexpr int RSTRS_PACK_HEAD_LEN = 6;         // resid, pack_no, pack_length
constexpr int RSTRS_READ_PACK_LEN = 1024;      // packs of a read-back
constexpr int RSTRS_READ_RSP_REFUSED_LEN = 25; // resid, agree 1 and zeros
constexpr int RSTRS_FW_VER_LEN = 18;
constexpr int RSTRS_FW_VER_RSP_LEN = 41;
constexpr int RSTRS_FILECHK_ENTRY_OK = 23;     // resid, result, MD5, time
constexpr int RSTRS_FILECHK_ENTRY_FAIL = 3;    // resid, result
constexpr int RSTRS_FILECHK_MAX = 65;          // entries of one answer: 1 + 65 x 23 = 1496 bytes
constexpr int RSTRS_WATCHDOG_TICKS = 200;      // 5 s (the variant's rstrs_watchdog_ticks)
constexpr int RSTRS_WATCHDOG_LIMIT = 5;        // periods a transfer may go quiet

constexpr const char* RSTRS_WR_TEMP_DIR = "/mnt/nand1-2/rswr_temp/";
constexpr const char* RSTRS_RD_TEMP_DIR = "/mnt/nand1-2/rsrd_temp/";
constexpr const char* RSTRS_RESOURCE_DIR = "/mnt/nand1-2/";

// ---- payloads (in-memory views; the functions below write and read the wire bytes) ----
struct RsTrsCmd_Head_Stru {
    uint16_t resid;
};
struct RsTrsCmd_SendReq_Stru {
    uint16_t resid;
    uint32_t file_length;
    uint16_t pack_length;
    uint8_t file_md5[16];
    char file_name[RSTRS_NAME_MAX + 1];  // the bytes that came (cut to 44), up to a NUL
};
struct RsTrsCmd_SendReqRsp_Stru {
    uint16_t resid;
    uint8_t result;
    uint16_t pack_len;
};
struct RsTrsCmd_SendOnePack_Stru {
    uint16_t resid;
    uint16_t pack_no;
    uint16_t pack_length;
    const uint8_t* data;  // into the payload
    uint32_t data_len;    // bytes that arrived after the head
};
struct RsTrsCmd_SendRsp_Stru {
    uint16_t resid;
    uint8_t result;
};
using RsTrsCmd_FwUpdateRsp = RsTrsCmd_SendRsp_Stru;
using RsTrsCmd_ReadCancelRsp_Stru = RsTrsCmd_SendRsp_Stru;
using RsTrsCmd_ReadEndRsp_Stru = RsTrsCmd_Head_Stru;
struct RsTrsCmd_GetFwVerRsp_Stru {
    uint16_t resid;
    uint8_t result;
    char ver[RSTRS_FW_VER_LEN];
    uint32_t file_length;
    uint8_t file_md5[16];
};
struct RsTrsCmd_ReadRsp_Stru {
    uint16_t resid;
    uint8_t agree;  // 0 agreed
    uint32_t file_length;
    uint16_t pack_length;
    uint8_t file_md5[16];
    char file_name[RSTRS_NAME_MAX + 1];
};
struct RsTrsCmd_ReadOnePackReq_Stru {
    uint16_t resid;
    uint16_t pack_no;
};
struct RsTrsCmd_ReadOnePackRsp_Stru {
    uint16_t resid;
    uint8_t result;
    uint16_t pack_no;
    uint16_t pack_length;
    const uint8_t* data;
};
struct RsTrsCmd_FileChkReq_Stru {
    uint8_t req_num;
    int ids;               // ids that arrived (at most req_num)
    uint16_t resid[255];
};
struct RsTrsCmd_FileChkRspResult_Stru {
    uint16_t resid;
    uint8_t result;
    uint8_t file_md5[16];
    uint32_t upgraded_time;
};

// Each Pack writes the wire bytes and returns their count, or -1 when room is short; each
// Unpack reads n payload bytes (without the sum byte) and returns 0, or -1 when too short.
int RsTrsCmd_Head_Unpack(const uint8_t* b, int n, RsTrsCmd_Head_Stru* h);
int RsTrsCmd_SendReq_Pack(const RsTrsCmd_SendReq_Stru& r, uint8_t* out, int room);
int RsTrsCmd_SendReq_Unpack(const uint8_t* b, int n, RsTrsCmd_SendReq_Stru* r);
int RsTrsCmd_SendReqRsp_Pack(const RsTrsCmd_SendReqRsp_Stru& r, uint8_t* out, int room);
int RsTrsCmd_SendReqRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_SendReqRsp_Stru* r);
int RsTrsCmd_SendOnePack_Pack(const RsTrsCmd_SendOnePack_Stru& r, uint8_t* out, int room);
int RsTrsCmd_SendOnePack_Unpack(const uint8_t* b, int n, RsTrsCmd_SendOnePack_Stru* r);
int RsTrsCmd_SendRsp_Pack(const RsTrsCmd_SendRsp_Stru& r, uint8_t* out, int room);
int RsTrsCmd_SendRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_SendRsp_Stru* r);
int RsTrsCmd_GetFwVerRsp_Pack(const RsTrsCmd_GetFwVerRsp_Stru& r, uint8_t* out, int room);
int RsTrsCmd_GetFwVerRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_GetFwVerRsp_Stru* r);
// 25 bytes when refused (agree 1), else 24 + the name
int RsTrsCmd_ReadRsp_Pack(const RsTrsCmd_ReadRsp_Stru& r, uint8_t* out, int room);
int RsTrsCmd_ReadRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadRsp_Stru* r);
int RsTrsCmd_ReadOnePackReq_Pack(const RsTrsCmd_ReadOnePackReq_Stru& r, uint8_t* out, int room);
int RsTrsCmd_ReadOnePackReq_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadOnePackReq_Stru* r);
int RsTrsCmd_ReadOnePackRsp_Pack(const RsTrsCmd_ReadOnePackRsp_Stru& r, uint8_t* out, int room);
// also -1 when fewer data bytes came than pack_length announces
int RsTrsCmd_ReadOnePackRsp_Unpack(const uint8_t* b, int n, RsTrsCmd_ReadOnePackRsp_Stru* r);
int RsTrsCmd_FileChkReq_Pack(const RsTrsCmd_FileChkReq_Stru& r, uint8_t* out, int room);
int RsTrsCmd_FileChkReq_Unpack(const uint8_t* b, int n, RsTrsCmd_FileChkReq_Stru* r);
// one entry: 23 bytes when result is 0, else 3
int RsTrsCmd_FileChkRspResult_Pack(const RsTrsCmd_FileChkRspResult_Stru& r, uint8_t* out, int room);
// the entry's length, or -1 when too short
int RsTrsCmd_FileChkRspResult_Unpack(const uint8_t* b, int n, RsTrsCmd_FileChkRspResult_Stru* r);

// ---- dispatch ----
// 0: decodes one command and hands it to the server or the resource-update side. peer is the
// sender's address as stored in memory; len counts the payload and its sum byte. A payload too
// short for its fields gets a trace and no answer.
int RsTrsCmd_Process(int32_t peer, uint16_t cmd, uint16_t id, const uint8_t* payload, int len);

// ---- answers (through port 25008): 0 acknowledged, -1 not ----
int RsTrs_SendReqRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result, uint16_t pack_len);
// any {resid, result} answer: 0x3082, 0x3083, 0x3084
int RsTrs_SendRsp_Common(int32_t peer, uint16_t cmd, uint16_t id, uint16_t resid, uint8_t result);
int RsTrs_ReadRsp(int32_t peer, uint16_t id, const RsTrsCmd_ReadRsp_Stru& rsp);
int RsTrs_ReadOnePackRsp(int32_t peer, uint16_t id, const RsTrsCmd_ReadOnePackRsp_Stru& rsp);
int RsTrs_ReadEndRsp(int32_t peer, uint16_t id, uint16_t resid);
int RsTrs_ReadCancelRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result);
int RsTrs_FwUpdateRsp(int32_t peer, uint16_t id, uint16_t resid, uint8_t result);
int RsTrs_GetFwVerRsp(int32_t peer, uint16_t id, const RsTrsCmd_GetFwVerRsp_Stru& rsp);
// 0x3012: the version record of the last resource-0 update (result 1 and zeros without one)
int GetFwVerReq_Process(int32_t peer, uint16_t id, uint16_t resid);

// ---- the server ----
// 0: both lists empty, the watchdog started, the lock list and the resource-update task ready;
// with rstrs_plain_names both temporary folders are emptied and made again first. Until it has
// returned, send, read and apply requests and the version query are refused (result 1) and
// nothing is kept.
int RsTrsServer_Init(void);
// result sent (0 or 1). name: null or "" for "RESID%04d_Resource"
int RsTrsCtrl_SendReq(int32_t peer, uint16_t id, uint16_t resid, const char* name, const uint8_t md5[16],
                      uint32_t file_length, uint16_t pack_length);
// result sent (0 or 1), or -1 when no receiving transfer of resid exists (nothing sent).
// data_len: the bytes that arrived for the pack
int RsTrsCtrl_SendOnePack(int32_t peer, uint16_t id, uint16_t resid, uint16_t pack_no, uint16_t pack_length,
                          const uint8_t* data, uint32_t data_len);
// 0 the file checked, placed and registered; -1 otherwise (answered 1)
int RsTrsCtrl_SendEnd(int32_t peer, uint16_t id, uint16_t resid);
// 0 (always answered 0)
int RsTrsCtrl_SendCancel(int32_t peer, uint16_t id, uint16_t resid);
// 0 agreed, 1 refused
int RsTrsCtrl_ReadReq(int32_t peer, uint16_t id, uint16_t resid);
// result sent (0 or 1), or -1 when no reading transfer of resid exists (nothing sent)
int RsTrsCtrl_ReadOnePack(int32_t peer, uint16_t id, uint16_t resid, uint16_t pack_no);
// 0
int RsTrsCtrl_ReadEnd(int32_t peer, uint16_t id, uint16_t resid);
int RsTrsCtrl_ReadCancel(int32_t peer, uint16_t id, uint16_t resid);
// 0: answers 0x3185 for at most 65 of the ids that arrived
int RsTrsCtrl_Filecheck(int32_t peer, uint16_t id, const RsTrsCmd_FileChkReq_Stru& req);
// the watchdog (timer thread): counts a period for each transfer, drops the quiet ones, re-arms
void RsTrsCtrl_Timer_Callback(void);

// 0 when the file's (unit path) MD5 equals md5, else -1 (both digests traced on a mismatch)
int FileMd5_Check(const char* path, const uint8_t md5[16]);
// 0 and the file's MD5, or -1 when it cannot be read
int GetFileMd5_Check(const char* path, uint8_t md5[16]);

// ---- tests ----
// What the server calls outside itself: the answer channel (port 25008's send-response).
struct RsTrsEnv {
    int (*send_rsp)(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len);
};
// env null: the real one
void RsTrsServer_SetEnvForTest(const RsTrsEnv* env);
// called at each step boundary of a send end, without the server lock: 0 before the MD5 check,
// 1 after the move, 2 after registering, 3 after the registry write (null: none)
void RsTrsServer_SetSendEndHookForTest(void (*hook)(int step));
// forgets both lists (closing their files) and the watchdog's registration (after
// OS_TimerResetForTest); the resource-update task is stopped
void RsTrsServer_ResetForTest(void);
// transfers alive: receiving, reading
void RsTrsServer_CountsForTest(int* wr, int* rd);
// true once RsTrsServer_Init has returned (until RsTrsServer_ResetForTest)
bool RsTrsServer_ReadyForTest(void);
