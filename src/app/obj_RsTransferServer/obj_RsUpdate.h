// The resource-update side: applying a resource the transfer server registered (reloading a
// table, pushing a list to the co-processor, installing a firmware package). Resources 1001 and
// 1002 are applied at once on the caller's thread, all others one at a time by task 120, which
// keeps at most 10 pending. It keeps the peer of the last apply request (0x3011), who learns of
// a finished firmware update through 0x3013, and the one push lock that every list push holds
// for its whole list, so that two lists never interleave their rows on the co-processor.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

constexpr uint16_t RSTRS_CMD_FW_UPDATE_DONE = 0x3013;
constexpr int RSUPDATE_TASK_MAX = 10;

constexpr int RID_FIRMWARE = 0;
constexpr int RID_IO_PARA = 1000;
constexpr int RID_SIP_CONFIG = 1016;

// a resource waiting to be applied
struct RsUpdateTask_Stru {
    int rsid;
    time_t reg_time;
};

// a row of RsUpdateProcessTb: the resource and what applying it does (0 or -1)
struct RsUpdateProcessRow {
    int rid;
    int (*rs_update_process)(const char* file);
};
// the rows in search order (19; 16 with rsupdate_no_utf8_list); *count gets their number
const RsUpdateProcessRow* RsUpdate_ProcessTable(int* count);

// the push lock: held by every list push to the co-processor for its whole list
std::mutex& RsUpdate_PushLock(void);

// 0: nothing pending, task 120 started over its queues
int RsUpdate_Init(void);
// 0 applied or queued, 1 already pending or being applied, -1 ten are pending
int ReqOneRsUpdate(int id);
// true while id is pending or being applied
bool RsUpdate_InProgress(int id);
// 0x3011: remembers the peer, answers 0x3091 (1 when the id has no registry row or cannot be
// queued); 0
int RsUpdateReq_Process(int32_t peer, uint16_t id, uint16_t resid);

// the peer (IPv4 as stored in memory) and packet id of the last apply request; 0, 0 before any
void RsUpdate_LastApplyRequest(uint32_t* serverip, int* id);
void RsUpdate_SetLastApplyRequest(uint32_t serverip, int id);

// 0x3013 {resid 0, result} as a data command to the server; 0 acknowledged, -1 not sent (no
// server) or not acknowledged. id is the transfer's id, kept only for the trace.
int RsTrs_FwUpdateDoneReport(uint32_t server, int id, int result);

// the update functions (file: the registered file name); 0 or -1
int Rid0000Firmwire_Update(const char* file);
int Rid1000IoPara_Update(const char* file);
int Rid1001RoomTb_Update(const char* file);
int Rid1002GatewayTb_Update(const char* file);
int Rid1003Ds1Btnmap_Update(const char* file);
int Rid1004Ds2Btnmap_Update(const char* file);
int Rid1005Ds3Btnmap_Update(const char* file);
int Rid1006Ds4Btnmap_Update(const char* file);
int Rid1007Ds1Namelist_Update(const char* file);
int Rid1008Ds2Namelist_Update(const char* file);
int Rid1009Ds3Namelist_Update(const char* file);
int Rid1010Ds4Namelist_Update(const char* file);
int Rid1011DsANamelist_Update(const char* file);
int Rid1012ImNamelist_Update(const char* file);
int Rid1013ImGlMap_Update(const char* file);
int Rid2011DsANamelistUtf8_Update(const char* file);
int Rid1014MonVresTb_Update(const char* file);
int Rid1015IntercomTbRoom_Update(const char* file);
int RID1016SipConfig_Update(const char* file);

// ---- tests ----
// pending resources (in order) and the one being applied (-1 none)
int RsUpdate_PendingForTest(int* ids, int room, int* doing);
// stops task 120 and forgets what is pending and the last apply request
void RsUpdate_ResetForTest(void);
// the wait after a started resource-0 reboot, real unless shortened (ms; <0 restores)
void RsUpdate_SetRebootWaitForTest(int ms);
