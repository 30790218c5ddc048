/*
 * Runs the monitor's IP camera views and keeps the cameras' stream addresses current.
 * MonitorIpc_Request carries out the monitor task's messages: it starts or ends the ONVIF stream
 * together with the view timer, the video LED and the error text, or checks which cameras are
 * online. The timer callbacks only post such messages, so the slow network work stays out of them.
 * The state they share is in ipc_run, and its timers must be made by MonitorIpc_InitTimers before
 * a view can be timed.
 */
#include "app/task_monitor/monitor_ipc.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Led/obj_Led.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_view.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"

namespace {

// ipc_timer serves both a running view and the error text, with a different period for each.
// timers_made is set only when both timers exist; until then starting and stopping the view timer
// does nothing.
struct MonitorIpcRun {
    OS_TIMER ipc_timer{};
    OS_TIMER discover_timer{};
    bool timers_made = false;
    std::atomic<bool> error_shown{false};
    std::atomic<bool> checked{false};  // an online check has run
    std::atomic<int> discover_count{0};
};
MonitorIpcRun ipc_run;

void Post(uint8_t type)
{
    const uint8_t m[VDP_MSG_HEAD_LEN] = {MSG_ID_MONITOR, MSG_ID_MONITOR, type, 0};
    if (API_PostTaskRequest(MSG_ID_MONITOR, m, sizeof m) != 0) TRACE_TAG("MON", "message %u to task 119 lost", type);
}

void VideoLed(uint8_t pattern) { API_LedControl(LED_SBU_NORMAL, pattern, LED_VIDEO, 0); }

void ClearErrorText()
{
    // The exchange lets one caller clear the text once; later calls find false and leave the
    // screen alone.
    if (ipc_run.error_shown.exchange(false)) API_OsdStringClearExt(200, 260, 500, 34);
}

void StartIpcTimer(int ticks)
{
    if (!ipc_run.timers_made) return;
    OS_SetTimerPeriod(&ipc_run.ipc_timer, ticks);
    OS_RetriggerTimer(&ipc_run.ipc_timer);
}

void StopIpcTimer()
{
    if (ipc_run.timers_made) OS_StopTimer(&ipc_run.ipc_timer);
}

// the row's info entry again when the camera's device URL is no longer the one the entry
// was fetched for
void RefetchIfMoved(int row)
{
    ipc_monres_record rec;
    if (Get_IPC_MonRes_Record(row, &rec) != 0) return;
    ipc_info_entry e{};
    if (Get_OneIpcInfoTb_Entry(row, &e) != 0) return;
    if (strcmp(e.device_url, rec.DEVICE_URL) == 0) return;
    TRACE_TAG("MON", "IP camera %d moved, its stream address fetched again", row);
    // The old entry is blanked before the fetch. If the fetch fails, the row keeps an empty stream
    // address instead of the outdated one, and the next Monitor_Start_Ipc asks the camera again.
    e = ipc_info_entry{};
    Set_OneIpcInfoTb_Entry(row, &e);
    if (onvif_get_rtsp_rul_by_deviceUrl(rec.DEVICE_URL, rec.USER_NAME, rec.USER_PWD, rec.CHANNEL, &e) == 0)
        Set_OneIpcInfoTb_Entry(row, &e);
}

}  // namespace

// Returns 0 when the stream or the offline text is up, 1 when nothing was started. The monitor
// link is taken before the camera is looked up, so each failure after that has to give it back.
int Monitor_Start_Ipc(int index)
{
    if (index < 0 || index >= Get_IPC_MonRes_Num()) return 1;
    if (req_ipc_monlink() != 0) return 1;
    ipc_monres_record rec;
    if (Get_IPC_MonRes_Record(index, &rec) != 0) {
        close_ipc_monlink();
        return 1;
    }
    // An offline camera still counts as a started view: the link stays held and the timer runs for
    // the shorter or longer error period set by IPC_ERROR_TICKS, after which the normal time-out
    // path removes the text.
    if (onvif_check_online(rec.DEVICE_URL, rec.IPC_ID) != 0) {
        API_OsdStringDisplayExt(250, 260, 0xffff, IPC_ERROR_TEXT, 12, 1, 4, 0);
        ipc_run.error_shown.store(true);
        StartIpcTimer(IPC_ERROR_TICKS);
        VideoLed(LED_STATUS_FastFlashing);
        return 0;
    }
    API_OsdStringClearExt(200, 260, 500, 34);
    ipc_run.error_shown.store(false);
    if (Get_IpcInfoTb_Num() == 0) Create_Ipc_InfoTb();
    // a copy: a rebuild of the info table meanwhile frees nothing we hold
    ipc_info_entry e{};
    Get_OneIpcInfoTb_Entry(index, &e);
    // The address is fetched only while the entry has none, then stored, so the next start of this
    // camera needs no request.
    if (e.rtsp_url[0] == '\0' &&
        onvif_get_rtsp_rul_by_deviceUrl(rec.DEVICE_URL, rec.USER_NAME, rec.USER_PWD, rec.CHANNEL, &e) == 0)
        Set_OneIpcInfoTb_Entry(index, &e);
    if (e.rtsp_url[0] == '\0') {
        TRACE_TAG("MON", "IP camera %d: no stream address", index);
        close_ipc_monlink();
        return 1;
    }
    api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0);
    StartIpcTimer(IPC_VIEW_TICKS);
    VideoLed(LED_STATUS_FastFlashing);
    return 0;
}

void Monitor_Close_Ipc(void)
{
    close_ipc_monlink();
    api_onvif_stop_mointor_one_stream();
    StopIpcTimer();
    VideoLed(LED_STATUS_LightOFF);
    ClearErrorText();
}

// The end of the view time, for a stream and for the error text alike. Unlike Monitor_Close_Ipc it
// also sends the closing notice and clears the monitor record.
void Monitor_IpcTimeOut_Deal(void)
{
    {
        // The state test and the clear share one lock, so a monitor session that has replaced the
        // camera view is not cleared by a late expiry. The lock is released before the stream is
        // stopped.
        std::lock_guard<std::mutex> g(MonitorObj_Lock);
        if (Get_Monitor_State() == MONITOR_IP_CAMERA) {
            Monitor_SendNotice(MON_NOTICE_CLIENT_CLOSED);
            Monitor_Clear();
        }
    }
    api_onvif_stop_mointor_one_stream();
    StopIpcTimer();
    VideoLed(LED_STATUS_LightOFF);
    ClearErrorText();
}

// Ends the view for a new user of the link, so it touches neither the link nor the LED.
void CloseIpc_ByMonlink(void)
{
    api_onvif_stop_mointor_one_stream();
    // the camera's view time ends with it: a late expiry would turn the new user's LED off
    StopIpcTimer();
    ClearErrorText();
}

void IpcMonRes_CheckOnline_Process(void)
{
    const int rows = Get_IPC_MonRes_Num();
    // Leaving here keeps checked false, so before the first completed check timer_ipc_discover
    // goes on asking at each tick.
    if (rows <= 0 || !NetLinkIsUp() || Get_Monitor_State() != MONITOR_IDLE) return;
    std::lock_guard<std::mutex> g(IpcProcess_Lock());
    ipc_run.checked.store(true);
    bool discovered = false;
    for (int i = 0; i < rows; i++) {
        ipc_monres_record rec;
        if (Get_IPC_MonRes_Record(i, &rec) != 0) continue;
        if (onvif_check_online(rec.DEVICE_URL, rec.IPC_ID) != 0) {
            // Discovery runs at most once per pass, at the first offline camera. With row 0
            // online, row 1 offline and row 2 online, it runs at row 1, and rows 1 and 2 are then
            // compared with their records, which RefetchIfMoved reads afresh.
            if (!discovered) onvif_device_discovery();
            discovered = true;
            RefetchIfMoved(i);
        } else if (discovered) {
            RefetchIfMoved(i);
        }
    }
}

// The least length for a message type, or 0 for a type not handled here. Check and start need 6:
// the head and a two-byte camera index.
int MonitorIpc_NeededLen(uint8_t type)
{
    switch (type) {
    case MonMsgType_IpcCheck:
    case MonMsgType_IpcStart: return 6;
    case MonMsgType_IpcStop:
    case MonMsgType_IpcTimeOut:
    case MonMsgType_IpcCheckOnline: return VDP_MSG_HEAD_LEN;
    default: return 0;
    }
}

// Sets *answer when the sender is owed a reply, and only then fills *result. Returns false for a
// type that belongs elsewhere.
bool MonitorIpc_Request(uint8_t type, const uint8_t* msg, int len, uint8_t* result, bool* answer)
{
    *answer = false;
    // A message too short for an index reads as camera 0, so the length should be held against
    // MonitorIpc_NeededLen first.
    const int index = len >= 6 ? GetLe16(msg + 4) : 0;
    switch (type) {
    case MonMsgType_IpcCheck:
        *answer = true;
        *result = index >= Get_IPC_MonRes_Num() ? 1 : 0;
        return true;
    case MonMsgType_IpcStart:
        *answer = true;
        *result = uint8_t(Monitor_Start_Ipc(index));
        return true;
    case MonMsgType_IpcStop:
        Monitor_Close_Ipc();
        *answer = true;
        *result = 0;
        return true;
    case MonMsgType_IpcTimeOut: Monitor_IpcTimeOut_Deal(); return true;
    case MonMsgType_IpcCheckOnline: IpcMonRes_CheckOnline_Process(); return true;
    default: return false;
    }
}

void timer_ipc(void) { Post(MonMsgType_IpcTimeOut); }

void timer_ipc_discover(void)
{
    // Re-armed before the early return, so the ticks go on while there are no cameras or DHCP is
    // off.
    OS_RetriggerTimer(&ipc_run.discover_timer);
    if (Get_IPC_MonRes_Num() <= 0 || Get_ipcDhcpEnable() == 0) {
        ipc_run.discover_count.store(0);
        return;
    }
    const int n = ++ipc_run.discover_count;
    if (!ipc_run.checked.load()) {
        // The count is not reset here, so the request repeats at each tick until a check has
        // really run. After that, one goes out each time the count passes IPC_DISCOVER_COUNT and
        // starts again from 0.
        if (n > IPC_DISCOVER_FIRST_COUNT) Post(MonMsgType_IpcCheckOnline);
    } else if (n > IPC_DISCOVER_COUNT) {
        ipc_run.discover_count.store(0);
        Post(MonMsgType_IpcCheckOnline);
    }
}

void MonitorIpc_InitTimers(void)
{
    // A repeated call must not create the timers again.
    if (ipc_run.timers_made) return;
    if (OS_CreateTimer(&ipc_run.ipc_timer, timer_ipc, IPC_VIEW_TICKS) < 0 ||
        OS_CreateTimer(&ipc_run.discover_timer, timer_ipc_discover, IPC_DISCOVER_TICKS) < 0) {
        TRACE_E("timer_ipc: no timer free");
        return;
    }
    ipc_run.timers_made = true;
    OS_RetriggerTimer(&ipc_run.discover_timer);
}

bool MonitorIpc_Checked(void) { return ipc_run.checked.load(); }

int MonitorIpc_DiscoverCount(void) { return ipc_run.discover_count.load(); }

// Ticks left of the view or error time, -1 when the timer is stopped or was not made. With an
// interval of 10 and a counter of 3 it gives 7; the timer's lock keeps the two values consistent.
int MonitorIpc_TimerLeft(void)
{
    if (!ipc_run.timers_made) return -1;
    timer_info_t& t = ipc_run.ipc_timer.timer;
    pthread_mutex_lock(&t.lock);
    const int left = t.state ? t.interval - t.counter : -1;
    pthread_mutex_unlock(&t.lock);
    return left;
}

void MonitorIpc_ResetForTest(void)
{
    api_onvif_stop_mointor_one_stream();
    // Lets the next MonitorIpc_InitTimers create the timers anew.
    ipc_run.timers_made = false;
    ipc_run.error_shown.store(false);
    ipc_run.checked.store(false);
    ipc_run.discover_count.store(0);
    ipc_run.ipc_timer = OS_TIMER{};
    ipc_run.discover_timer = OS_TIMER{};
}
