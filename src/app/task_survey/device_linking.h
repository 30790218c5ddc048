// Device linking: whether a device on the bus answers, checked by the co-processor's main
// object (10) by its logic address.
#pragma once

#include <cstdint>

constexpr uint8_t DEVICE_LINKING_LIST_CHECK = 104;  // a check within a list run
constexpr uint8_t DEVICE_LINKING_SYNC_CHECK = 105;  // a check whose answer the caller waits for
constexpr int DEVICE_LINKING_MSG_LEN = 10;
constexpr int DEVICE_SYNC_LINKING_WAIT_MS = 3000;

// the 10-byte check {10, source, type, 0, length 2 (i32 LE), logic address (u16 LE)}; 10 or -1
int DeviceLinking_PackCheck(uint8_t type, uint8_t source, uint16_t logic_addr, uint8_t* out, int room);

// 0 when the device at logic_addr answered, -1 otherwise (no answer within 3000 ms, a refusal,
// or a call from a thread that is no task). Discards stale replies first and takes only the
// answer for this address. Blocks the calling task for up to 3 s.
int Device_SyncLinking(uint16_t logic_addr);
