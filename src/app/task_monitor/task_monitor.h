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
