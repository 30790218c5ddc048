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

// ---- list runs: the co-processor checks a list of devices one by one (type 104), its
// results come back as the control task's message 104, each is reported to the peer that
// started the run (0x2003) ----
constexpr int DEVICE_LINKING_MAX_DEVICES = 32;
constexpr int DEVICE_LINKING_NEXT_TICKS = 4;       // 100 ms between one result and the next check
constexpr int DEVICE_LINKING_RESULT_TICKS = 120;   // 3 s: a device silent this long counts as not linked
constexpr uint8_t DEVICE_LINKING_RESULT_MSG = 104;  // the control task's message of one result
constexpr uint8_t LINK_RESULT_NOT_UNDER_TEST = 255;

struct LINK_PROPERTY {
    uint8_t CheckState;     // 1 while a list run is under way
    uint8_t CheckStopFlag;  // 1: the run is to end
    uint16_t deviceNum;
    uint16_t currentDevice;
    uint16_t* deviceAddr;   // the run's own copy of the addresses
};

struct LINK_RESULT {
    uint16_t device;
    uint8_t result;  // 0 linked, 1 not, 255 the address is not under test
};

// no run, stop flag set, and the run's soft timers registered; the control task's start work
void DeviceLinkingInit(void);
// 1 started (an empty list ends at once), 0 refused while a run is under way
int LinkingMultipleDevices(int count, const uint16_t* addresses);
// a result of the running list (control task's thread): state 1 from the co-processor means
// linked. The device under test is reported (0x2003, blocking until the peer answers) and the
// next one checked 100 ms later; another address gives result 255 and nothing is sent.
LINK_RESULT LinkingDeviceResponse(uint16_t logic_addr, uint8_t state);
// where the reports of a run go (the peer of the 0x2002 that started it, network order)
void DeviceLinking_SetReportIp(int32_t ip);
// the control task's row 104: {head, logic address u16 host order, state} (length as received)
void Survey_DeviceLinkResult(const uint8_t* msg, int len);
// 1 while a list run is under way
int DeviceLinking_Running(void);

// ends any run and forgets the timer registrations (tests only, after OS_TimerResetForTest)
void DeviceLinking_ResetForTest(void);
