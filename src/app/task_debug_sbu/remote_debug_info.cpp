/*
 * Turns log texts that begin with a known tag into short lines and hands them to the serial link
 * at a limited pace. The thread that logs filters, formats and queues a line behind its channel
 * number; the polling step, run by a soft timer, takes at most one entry per turn and sends it.
 * RemoteDebugInfoInit makes the queue and timers that a start relies on. The enable timer counts
 * seconds in cnt, which picks the polling pace and ends the run; the next polling step then stops
 * its own timer.
 */
#include "app/task_debug_sbu/remote_debug_info.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/byte_order.h"
#include "app/net_helpers.h"
#include "app/sip/sip_account.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_comm_rt.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"

// The position is the tag number: TAG_ABOUT1 and TAG_ABOUT2 index into the table, and a variant
// with fewer tags uses just the first ones, so the order has to stay.
const char* const PCTOOL_DEBUG_INFO_FLAG_TAB[PCTOOL_DEBUG_TAG_COUNT] = {
    "[about1]", "[about2]", "[Link]",   "[Dail]",   "[Talk]",   "[Mon]",  "[Video]",
    "[Unlock]", "[SipSer]", "[SipAcc]", "[SipPwd]", "[SipErr]", "[Memo]", "[Divert]",
};

namespace {

constexpr int TAG_ABOUT1 = 0;
constexpr int TAG_ABOUT2 = 1;
constexpr int ENTRY_HEAD = 4;  // i32 channel, little-endian
constexpr int VERSION_TAIL_CHARS = 6;
constexpr int REMOTE_DEBUG_STATUS_LINES = 6;  // transport lines at most

struct RemoteDebugInfoRun_T {
    OS_TIMER enableTimer{};
    OS_TIMER pollingTimer{};
    bool timers_made = false;
    std::atomic<int> enable{0};
    std::atomic<int> cnt{0};
    std::atomic<int> polling_period{REMOTE_DEBUG_SLOW_TICKS};
    // the queue has one reader at a time: the polling step, or a start emptying it
    std::mutex reader_lock;
    Loop_vdp_common_buffer vdp_debug_remote_queue{};
    std::atomic<uint64_t> queued{0}, sent{0};
};
RemoteDebugInfoRun_T remoteDebugInfoRun;

// ---- what the unit's own lines report ----
uint16_t UnitNodeId() { return API_GetLocalIpNodeId(); }
// the version record's text; before the record is built, the same text from the build
std::string UnitFirmwareVersion()
{
    SysVerInfo_Stru rec;
    GetSysVerInfo(&rec);
    rec.version[sizeof rec.version - 1] = 0;
    if (rec.version[0]) return rec.version;
    char v[sizeof rec.version];
    if (SysVerInfo_FormatVersion(SysVerInfo_CodeVersion(), SysVerInfo_BuildDate(), SysVerInfo_BuildTime(), v,
                                 int(sizeof v)) != 0)
        return SysVerInfo_CodeVersion();
    return v;
}
// eth0's address (network order), -1 without one
int32_t UnitIp() { return GetLocalIp(); }
// the polled link state; up before the first poll
bool UnitNetLinkUp() { return Get_NetLinkStatus() != 0; }

void PushLine(int channel, const char* line, int n)
{
    // The caller has to keep n within REMOTE_DEBUG_LINE_MAX, as both callers do by cutting the
    // line first. The text is stored without a NUL; its length follows from the entry's size.
    uint8_t entry[ENTRY_HEAD + REMOTE_DEBUG_LINE_MAX];
    PutLe32(entry, uint32_t(channel));
    memcpy(entry + ENTRY_HEAD, line, size_t(n));
    // a full queue drops the line
    if (push_vdp_common_queue(&remoteDebugInfoRun.vdp_debug_remote_queue, entry, ENTRY_HEAD + n) == 0)
        remoteDebugInfoRun.queued++;
}

void EmptyQueueLocked()
{
    Loop_vdp_common_buffer* q = &remoteDebugInfoRun.vdp_debug_remote_queue;
    if (!q->pQBuf) return;
    uint8_t* m = nullptr;
    while (pop_vdp_common_queue(q, &m, 1) > 0) purge_vdp_common_queue(q);
}

void PollingStep()
{
    RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    std::lock_guard<std::mutex> g(r.reader_lock);
    // Lines still queued when the run ends stay there; the next RemoteDebugInfoStart discards them
    // before it switches on.
    if (!r.enable.load()) {
        OS_StopTimer(&r.pollingTimer);
        return;
    }
    // The comparison is strict: with a limit of 12, a cnt of 12 still polls each 120 ticks and 13
    // is the first to poll each 8.
    const int period = r.cnt.load() > Variant().remote_debug_slow_s ? REMOTE_DEBUG_FAST_TICKS : REMOTE_DEBUG_SLOW_TICKS;
    r.polling_period.store(period);
    // The timer is armed again before the queue is looked at, so an empty queue, which returns
    // below, does not end the polling.
    OS_SetTimerPeriod(&r.pollingTimer, period);
    OS_RetriggerTimer(&r.pollingTimer);
    Loop_vdp_common_buffer* q = &r.vdp_debug_remote_queue;
    if (!q->pQBuf) return;
    uint8_t* m = nullptr;
    const int len = pop_vdp_common_queue(q, &m, 1);
    if (len <= 0) return;
    if (len > ENTRY_HEAD) {
        const int32_t channel = int32_t(GetLe32(m));
        char line[REMOTE_DEBUG_LINE_MAX + 1];
        const int n = len - ENTRY_HEAD > REMOTE_DEBUG_LINE_MAX ? REMOTE_DEBUG_LINE_MAX : len - ENTRY_HEAD;
        memcpy(line, m + ENTRY_HEAD, size_t(n));
        line[n] = 0;
        purge_vdp_common_queue(q);
        if (channel == 0) OutputDebugInfoToPcTool(line);
        return;
    }
    purge_vdp_common_queue(q);
}

void EnableTimerCallback()
{
    RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    // cnt goes up by one each second; 119 arms the timer again and 120 clears enable. The polling
    // timer is left for PollingStep to stop.
    const int cnt = r.cnt.fetch_add(1) + 1;
    if (cnt >= REMOTE_DEBUG_ON_S) {
        OS_StopTimer(&r.enableTimer);
        r.enable.store(0);
    } else {
        OS_RetriggerTimer(&r.enableTimer);
    }
}

}  // namespace

int RemoteDebugInfoInit(void)
{
    RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    int rc = 0;
    {
        std::lock_guard<std::mutex> g(r.reader_lock);
        if (!r.vdp_debug_remote_queue.pQBuf &&
            init_vdp_common_queue(&r.vdp_debug_remote_queue, REMOTE_DEBUG_QSIZE, nullptr, nullptr) != 0)
            rc = -1;
    }
    if (!r.timers_made) {
        if (OS_CreateTimer(&r.enableTimer, EnableTimerCallback, REMOTE_DEBUG_ENABLE_TICKS) < 0 ||
            OS_CreateTimer(&r.pollingTimer, PollingStep, REMOTE_DEBUG_SLOW_TICKS) < 0)
            TRACE_E("remote debug: no timer free");
        r.timers_made = true;
    }
    return rc;
}

void RemoteDebugInfoStart(int mode)
{
    RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    // switched on again within its first second: not restarted
    if (r.enable.load() && r.cnt.load() == 0) return;
    {
        // The lock is released before PollingStep is called below, since that locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> g(r.reader_lock);
        EmptyQueueLocked();
    }
    r.cnt.store(0);
    // enable has to be set before the lines below are logged, because API_LogToRemoteDebugInfo
    // drops a text while it is 0. A start during a run gets here too once cnt is above 0, and so
    // begins a new full period.
    r.enable.store(1);
    OS_RetriggerTimer(&r.enableTimer);
    // mode serves as the channel: with a value other than 0 these two lines are dropped.
    API_LogToRemoteDebugInfo(PCTOOL_DEBUG_INFO_FLAG_TAB[TAG_ABOUT1], mode);
    API_LogToRemoteDebugInfo(PCTOOL_DEBUG_INFO_FLAG_TAB[TAG_ABOUT2], mode);
    // what the LAN transports dropped, one line each
    if (mode == 0) {
        char lines[REMOTE_DEBUG_STATUS_LINES][UDP_STATUS_LINE_CAP];
        const int n = udp_comm_rt_status_lines(lines, REMOTE_DEBUG_STATUS_LINES);
        for (int i = 0; i < n; i++) PushLine(0, lines[i], int(strnlen(lines[i], REMOTE_DEBUG_LINE_MAX)));
    }
    if (!Variant().remote_debug_board_lines) DisplaySipInfoToRemote(mode);
    // The first step runs at once on the calling thread: it sends the first queued line and arms
    // the polling timer.
    PollingStep();
}

void API_LogToRemoteDebugInfo(const char* text, int channel)
{
    if (!text || channel != 0 || !remoteDebugInfoRun.enable.load()) return;
    ConvertLogToPcToolDebugInfo(text, channel);
}

int FilterPcToolDebugInfo(const char* text)
{
    if (!text) return -1;
    const int tags = std::min(Variant().remote_debug_tags, PCTOOL_DEBUG_TAG_COUNT);
    for (int i = 0; i < tags; i++) {
        const char* tag = PCTOOL_DEBUG_INFO_FLAG_TAB[i];
        if (strncmp(text, tag, strlen(tag)) == 0) return i;
    }
    return -1;
}

int RemoteDebug_FormatLine(int tag, const char* text, char* out, int cap)
{
    // The buffer must take a full line and its NUL, 65 bytes, however short the text is; a smaller
    // one gives 0 and is left untouched.
    if (!out || cap < REMOTE_DEBUG_LINE_MAX + 1 || !text) return 0;
    // An ordinary text keeps its tag, which counts towards the 25 characters: "[SipAcc]" takes 8
    // and leaves 17.
    std::string line;
    const bool board = Variant().remote_debug_board_lines;
    if (tag == TAG_ABOUT1)
        line = board ? RemoteDebug_BoardAbout1Line(UnitNodeId(), UnitIp())
                     : RemoteDebug_About1Line(UnitNodeId(), UnitIp(), UnitNetLinkUp());
    else if (tag == TAG_ABOUT2)
        line = board ? RemoteDebug_BoardAbout2Line(UnitNetLinkUp()) : RemoteDebug_About2Line(UnitFirmwareVersion());
    else
        line.assign(text, strnlen(text, REMOTE_DEBUG_TEXT_CHARS));
    int n = int(line.size());
    if (n > REMOTE_DEBUG_LINE_MAX) n = REMOTE_DEBUG_LINE_MAX;
    memcpy(out, line.data(), size_t(n));
    out[n] = 0;
    return n;
}

std::string RemoteDebug_About1Line(uint16_t node_id, int32_t ip, bool link_up)
{
    // The address comes in network order; after ntohl its first byte is the top one. Numbers are
    // padded to three digits, so 20 shows as 020 and node 7 as 007; -1, no address, shows as 255
    // four times.
    const uint32_t h = ntohl(uint32_t(ip));
    char line[64];
    snprintf(line, sizeof line, "%3.3d-%3.3d.%3.3d.%3.3d.%3.3d %s", int(node_id), int(h >> 24), int((h >> 16) & 0xFF),
             int((h >> 8) & 0xFF), int(h & 0xFF), link_up ? "LINK" : "OFF");
    return line;
}

std::string RemoteDebug_BoardAbout1Line(uint16_t node_id, int32_t ip)
{
    const std::string line = RemoteDebug_About1Line(node_id, ip, false);
    // The first space stands before the link word, so the cut there removes it and the false
    // passed above has no effect.
    return line.substr(0, line.find(' '));
}

std::string RemoteDebug_BoardAbout2Line(bool link_up)
{
    return std::string("H/W:1.01,F/W:1.01 ") + (link_up ? "LINKED" : "UNLINK");
}

std::string RemoteDebug_About2Line(const std::string& version)
{
    // A 19-character version gives 12 characters from index 1; one of 7 or fewer has nothing
    // between the two cuts and shows as empty.
    const std::string shown =
        version.size() > 1 + VERSION_TAIL_CHARS ? version.substr(1, version.size() - 1 - VERSION_TAIL_CHARS) : "";
    return "HW:1.01,FW:" + shown;
}

void ConvertLogToPcToolDebugInfo(const char* text, int channel)
{
    const int tag = FilterPcToolDebugInfo(text);
    if (tag < 0) return;
    char line[REMOTE_DEBUG_LINE_MAX + 1];
    const int n = RemoteDebug_FormatLine(tag, text, line, sizeof line);
    if (n <= 0) return;
    PushLine(channel, line, n);
}

void OutputDebugInfoToPcTool(const char* text)
{
    if (!text) return;
    TRACE_PRINT("----------%s\n", text);
    const size_t len = strlen(text);
    const int n = len > size_t(REMOTE_DEBUG_LINE_MAX) ? REMOTE_DEBUG_LINE_MAX : int(len);
    // The text goes out without a NUL; byte 4 carries its length instead, at most 64.
    uint8_t msg[5 + REMOTE_DEBUG_LINE_MAX] = {MSG_ID_SURVEY, MSG_ID_SURVEY, MSG_TYPE_REMOTE_DEBUG, 0, uint8_t(n)};
    memcpy(msg + 5, text, size_t(n));
    if (vdp_uart_send_data(msg, 5 + n) == 0) remoteDebugInfoRun.sent++;
}

RemoteDebugStats RemoteDebug_GetStats(void)
{
    const RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    return RemoteDebugStats{.enable = r.enable.load(),
                            .cnt = r.cnt.load(),
                            .polling_period = r.polling_period.load(),
                            .queued = r.queued.load(),
                            .sent = r.sent.load()};
}

void RemoteDebug_ResetForTest(void)
{
    RemoteDebugInfoRun_T& r = remoteDebugInfoRun;
    std::lock_guard<std::mutex> g(r.reader_lock);
    r.enable.store(0);
    r.cnt.store(0);
    r.polling_period.store(REMOTE_DEBUG_SLOW_TICKS);
    r.timers_made = false;
    r.queued = 0;
    r.sent = 0;
    Loop_vdp_common_buffer* q = &r.vdp_debug_remote_queue;
    if (q->pQBuf) {
        // The queue is deleted while its buffer still exists; the zeroing afterwards leaves pQBuf
        // null, which makes the next RemoteDebugInfoInit create it anew.
        OS_Q_Delete(&q->embosQ);
        free(q->pQBuf);
    }
    memset(static_cast<void*>(q), 0, sizeof *q);
}
