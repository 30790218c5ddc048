// The monitor's IP-camera use (monitor state 7): starting and ending a camera view for the
// co-processor's monitor object, "CAMERA ERROR" for a camera that does not answer, the view
// time, and the periodic online check that follows cameras whose address changed.
#pragma once

#include <cstdint>

enum {
    MonMsgType_IpcCheck = 13,
    MonMsgType_IpcStart = 14,
    MonMsgType_IpcStop = 15,
    MonMsgType_IpcTimeOut = 16,    // internal: timer_ipc ran out
    MonMsgType_IpcCheckOnline = 17,  // internal: timer_ipc_discover
};

constexpr int IPC_VIEW_TICKS = 12000;        // 300 s of view
constexpr int IPC_ERROR_TICKS = 1200;        // 30 s of "CAMERA ERROR"
constexpr int IPC_DISCOVER_TICKS = 2400;     // 60 s
constexpr int IPC_DISCOVER_FIRST_COUNT = 2;  // ticks that only count before the first check
constexpr int IPC_DISCOVER_COUNT = 9;        // then one check when the count passes this
constexpr const char* IPC_ERROR_TEXT = "CAMERA ERROR";

// 1 for an index past the cameras or a refused monitor link (or no stream address); 0 when
// the view started or the error text is shown
int Monitor_Start_Ipc(int index);
// ends the use: link closed, stream stopped, view timer stopped, LED off, error text cleared
void Monitor_Close_Ipc(void);
// the view time ran out: notice 7 and the record cleared when the camera still has it, then
// as Monitor_Close_Ipc
void Monitor_IpcTimeOut_Deal(void);
// another user takes the video path (the lock is held): stream stopped, error text cleared
void CloseIpc_ByMonlink(void);
// the periodic online check (cameras present, link up, monitor idle), under IpcProcess_Lock
void IpcMonRes_CheckOnline_Process(void);

// task 119's requests 13-17; true when the type is one of them
bool MonitorIpc_Request(uint8_t type, const uint8_t* msg, int len, uint8_t* result, bool* answer);
// the bytes each request type reads (0 for others)
int MonitorIpc_NeededLen(uint8_t type);
// creates timer_ipc (not started) and timer_ipc_discover (started); at task start
void MonitorIpc_InitTimers(void);
void timer_ipc(void);
void timer_ipc_discover(void);

// ---- tests ----
// whether an online check has run since the start, and the discover counter
bool MonitorIpc_Checked(void);
int MonitorIpc_DiscoverCount(void);
// timer ticks left before timer_ipc runs out (-1 when stopped)
int MonitorIpc_TimerLeft(void);
void MonitorIpc_ResetForTest(void);
