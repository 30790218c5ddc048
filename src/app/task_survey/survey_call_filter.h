// The control task's own handling of the call commands of port 25000, before the call-command
// analyzer sees them: the link query (0x1001), the unlink (0x1002) and the unlock (0xE003).
// Payloads that start with '4' belong to the monitor service.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

constexpr uint16_t SURVEY_CMD_CALL_LINK = 0x1001;
constexpr uint16_t SURVEY_CMD_CALL_UNLINK = 0x1002;
constexpr uint16_t SURVEY_CMD_CALL_UNLINK_RSP = 0x1082;
constexpr uint16_t SURVEY_CMD_UNLOCK = 0xE003;
constexpr uint8_t SURVEY_UNLINK_DONE = 1;
constexpr uint8_t SURVEY_UNLINK_FAILED = 2;
constexpr uint8_t IDLE_UNLOCK_MSG_TYPE = 113;
constexpr int IDLE_UNLOCK_MSG_LEN = 7;
constexpr int IDLE_UNLOCK_WAIT_MS = 3000;

// 0x1001: answers a call-link query with the call link record
void UdpSurvey_CallLinkQuery(const UDP_MSG_TYPE& msg);
// 0x1002: clears the unit's call at the call server (message 18); on success the link status
// becomes 0 and the answer 0x1082 {0, 1}, else {0, 2}
void UdpSurvey_CallUnlink(const UDP_MSG_TYPE& msg);
// 0xE003: logs who asked; while a call is linked the analyzer decides, else the unlock goes
// to the co-processor as an unlock outside a call
void UdpSurvey_Unlock(const UDP_MSG_TYPE& msg);

// the 7-byte unlock request {10, source, 113, 0, door station, lock, 0}; 7 or -1
int IdleUnlockReq_Pack(uint8_t source, uint8_t dsno, uint8_t lockno, uint8_t* out, int room);
// Unlock outside a call: door station = payload byte 5, lock = payload byte 3, sent to the
// co-processor; 0 when its answer (0xF1) came within 3000 ms with result 0, else -1
int Api_IdleUnlock_Req(const UDP_MSG_TYPE& msg);
