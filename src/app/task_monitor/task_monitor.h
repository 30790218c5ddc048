// The one current user of the video path (one_monitor) under its lock. So far the record and
// its getters; the monitor task and its links build on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

enum MONITOR_STATE {
    MONITOR_IDLE = 0,
    MONITOR_LOCAL = 1,
    MONITOR_REMOTE = 2,
    MONITOR_SERVER = 3,
    MONITOR_MEMO = 4,
    MONITOR_PLAYBACK = 5,
    MONITOR_SIP_VIDEO = 6,
    MONITOR_IP_CAMERA = 7,
};

// changed under MonitorObj_Lock; the getters read single fields without it
struct monitor_sbu {
    std::atomic<int32_t> state{MONITOR_IDLE};
    std::atomic<int32_t> target_ip{0};
    std::atomic<int32_t> device_id{0};
    std::atomic<int32_t> period{0};
    std::atomic<uint16_t> apply_type{0};
    std::atomic<uint16_t> limit_time{0};
    std::atomic<uint16_t> source_dev_addr{0};
};

extern monitor_sbu one_monitor;
extern std::mutex MonitorObj_Lock;

int Get_Monitor_State(void);
int Get_Monitor_DevId(void);
int32_t Get_Monitor_TargetIp(void);
// state, target, device and period to 0 (the caller holds the lock)
void Monitor_Clear(void);

// ---- task 119: the co-processor's monitor object (119) and the state report ----
constexpr int MONITOR_STRUCT_LEN = 15;
constexpr int MONITOR_RSP_LEN = 5;
constexpr int MONLINK_TIMER_TICKS = 40;  // 1 s
constexpr int MONLINK_REPORT_COUNT = 30;
enum {
    MonMsgType_Query = 0,
    MonMsgType_YqReqCleint = 2,
    MonMsgType_YqReqCleintClose = 3,
    MonMsgType_YqSrClear = 5,
    MonMsgType_YqUnlock = 8,
    MonMsgType_YqUnlock2 = 9,
    MonMsgType_YqTalk = 10,
    MonMsgType_YqCloseAppoint = 12,
    MonMsgType_StateReport = 18,
};

// 15 bytes little-endian: head, gw_id u16, vres_id u8, apply_type u16, mon_time i32, source_addr u16
struct MONITOR_STRUCT {
    uint8_t target;
    uint8_t source;
    uint8_t msg_type;
    uint8_t msg_sub_type;
    uint16_t gw_id;
    uint8_t vres_id;
    uint16_t apply_type;
    int32_t mon_time;
    uint16_t source_addr;
};
int MonitorStruct_Pack(const MONITOR_STRUCT& m, uint8_t* out);
// the fields that len holds (the rest 0); the number of bytes read (at most 15)
int MonitorStruct_Unpack(const uint8_t* b, int len, MONITOR_STRUCT* m);

// the timer, then task 119 over its queues; 0 or -1
int init_vdp_monitor_task(void);
// one request to task 119 (its thread)
void monitor_mesg_data_process(uint8_t* msg, int len);
// the timer's tick (tests on manual ticks reach it through the soft timers)
void timer_monlink(void);
// stops the task and forgets the timer (tests, after OS_TimerResetForTest)
void MonitorTask_ResetForTest(void);
