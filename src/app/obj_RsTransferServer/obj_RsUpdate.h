// The resource-update side's record lock. Applying resources and the table requests hold it,
// so that two pushes of lists never interleave their rows on the co-processor.
// It also keeps the peer of the last apply request (0x3011), who learns of a finished firmware
// update through 0x3013.
#pragma once

#include <cstdint>
#include <mutex>

constexpr uint16_t RSTRS_CMD_FW_UPDATE_DONE = 0x3013;

// the lock of the resource-update record (RsUpdate_Run.lock)
std::mutex& RsUpdate_Lock(void);

// the peer (IPv4 as stored in memory) and packet id of the last apply request; 0, 0 before any
void RsUpdate_LastApplyRequest(uint32_t* serverip, int* id);
void RsUpdate_SetLastApplyRequest(uint32_t serverip, int id);

// 0x3013 {resid 0, result} as a data command to the server; 0 acknowledged, -1 not sent (no
// server) or not acknowledged. id is the transfer's id, kept only for the trace.
int RsTrs_FwUpdateDoneReport(uint32_t server, int id, int result);
