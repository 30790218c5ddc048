/*
 * Passes the time between the system clock, a co-processor on the serial line and a helper on a
 * unix socket. RtcService_Timer_Callback counts minutes and watches the link, then posts a
 * message; Survey_RtcMessage does the reading, asking and broadcasting when that message is
 * handled. The helper's answers enter through sntp_client_socket_recv_data, which re-frames them,
 * wakes a waiting sync_time_from_sntp_server and copies the new time to the co-processor. Sntp_Run
 * holds what these threads share, with answer_lock covering the answer count and code.
 * init_sntp_client has to run first, as it opens the link and starts the timer.
 */
#include "app/task_sntp/task_sntp.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_reply.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/unix_socket.h"
#include "app/vdp_uart.h"
#include "board/shell_tool.h"
#include "board/wall_clock.h"
#include "os/os_timer.h"

namespace {

constexpr int PROP_TIME_ZONE = 57;
constexpr int PROP_NTP_ENABLE = 60;
constexpr uint8_t OBJ_ID_MAIN = 10;
constexpr int SNTP_SYNC_PAUSE_MS = 1000;
constexpr int RTC_BUS_BROADCAST_PAUSE_MS = 200;
// Bounds the drain loop in Get_Rtc_FromStm32, so that replies which keep arriving cannot hold the
// task there.
constexpr int DRAIN_MAX = 10000;

struct Sntp_Run_Stru {
    unix_socket_t socket;
    bool socket_started = false;
    OS_TIMER timer_RtcService{};
    bool timer_registered = false;
    std::atomic<int> rtc_sync_timer{0};  // timer thread and control task
    int last_link = 1;                    // timer thread only
    // Wall-clock second of the last request made by Rtc_Sync_Request; the receive handler measures
    // the clock's jump against it.
    std::atomic<long long> sync_ser_start{0};
    std::atomic<uint32_t> sync_time_serverip{0};
    // the receive thread's own
    SntpFramer framer;
    // Connection number the bytes in framer belong to.
    uint32_t framer_gen = 0;
    // answers for a waiting sync_time_from_sntp_server
    std::mutex answer_lock;
    std::condition_variable answer_cv;
    // A running count rather than a flag: a waiter compares it with the value it saw before
    // asking, so nothing has to be reset between requests. Guarded by answer_lock together with
    // last_code.
    uint64_t answers = 0;
    int32_t last_code = 0;
};
Sntp_Run_Stru Sntp_Run;

void Pause(int ms) { usleep(useconds_t(ms) * 1000); }

int ReadByte(int prop, uint8_t fallback)
{
    uint8_t v = fallback;
    // Returns fallback and not v, since the failed read may have written to v.
    if (API_io_server_read_local(GetCurrentTaskId(), prop, &v) != 0) return fallback;
    return v;
}

void SendClock(uint8_t sub, uint8_t zone)
{
    const struct tm now = WallClock_LocalNow();
    uint8_t m[RTC_MSG_LEN];
    RtcMsg_Pack(sub, now, zone, m);
    if (vdp_uart_send_data(m, sizeof m) != 0) TRACE_E("clock message %d: serial queue refused it", sub);
}

int SetClockFrom(const RtcDateTime& d)
{
    return set_system_date_time(d.year, d.month, d.day, d.hour, d.minute, d.second);
}

// Both halves must be decimal digits; without this test 0x1A would convert to 1 * 10 + 10 = 20 and
// pass as a valid hour.
bool NibblesOk(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

}  // namespace

// Tens go in the high nibble, ones in the low: 45 becomes 0x45. Negative values become 0, and the
// tens digit stops at 9 so that it fits its nibble: 123 gives 0x93.
uint8_t Rtc_ToBcd(int v)
{
    if (v < 0) v = 0;
    int tens = v / 10;
    if (tens > 9) tens = 9;
    return uint8_t((tens << 4) + v % 10);
}

int Rtc_FromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

void RtcMsg_Pack(uint8_t sub, const struct tm& t, uint8_t zone, uint8_t out[RTC_MSG_LEN])
{
    out[0] = OBJ_ID_MAIN;
    out[1] = MSG_ID_SURVEY;
    out[2] = RTC_MSG_TYPE;
    out[3] = sub;
    out[4] = Rtc_ToBcd(t.tm_wday);
    out[5] = Rtc_ToBcd(t.tm_mon + 1);
    out[6] = Rtc_ToBcd(t.tm_mday);
    // Two-digit year counted from 2000, so 2024 is sent as 0x24. A clock at 2000 or earlier gives
    // 0, which RtcMsg_Unpack reports as RTC_UNSET.
    out[7] = Rtc_ToBcd(t.tm_year + 1900 - 2000);
    out[8] = Rtc_ToBcd(t.tm_hour);
    out[9] = Rtc_ToBcd(t.tm_min);
    out[10] = Rtc_ToBcd(t.tm_sec);
    out[11] = zone;
}

int RtcMsg_Unpack(const uint8_t* b, int len, RtcDateTime* out)
{
    // Bytes 0 to 10 are enough; the zone byte at index 11 is not read, so a message without it is
    // accepted.
    if (!b || len < 11) return RTC_SHORT;
    // Has to come before the nibble test, which would report a year byte of 0xFF as RTC_BAD_FIELD
    // instead of RTC_UNSET.
    if (b[7] == 0 || b[7] == 0xFF) return RTC_UNSET;
    for (int i = 4; i <= 10; i++)
        if (!NibblesOk(b[i])) return RTC_BAD_FIELD;
    // Filled locally and copied out after the range test, so *out is untouched on every failure.
    RtcDateTime d{};
    d.weekday = Rtc_FromBcd(b[4]);
    d.month = Rtc_FromBcd(b[5]);
    d.day = Rtc_FromBcd(b[6]);
    d.year = 2000 + Rtc_FromBcd(b[7]);
    d.hour = Rtc_FromBcd(b[8]);
    d.minute = Rtc_FromBcd(b[9]);
    d.second = Rtc_FromBcd(b[10]);
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31 || d.hour > 23 || d.minute > 59 || d.second > 59)
        return RTC_BAD_FIELD;
    *out = d;
    return RTC_OK;
}

void SntpRequest_Pack(int32_t zone_offset, int32_t server, uint8_t out[SNTP_REQUEST_LEN])
{
    // The fields take up the first 12 bytes; the remaining 8 go out as zeros.
    memset(out, 0, SNTP_REQUEST_LEN);
    const int32_t cmd = SNTP_CMD_SYNC;
    memcpy(out, &cmd, 4);  // host order: the helper runs on the same board
    memcpy(out + 4, &server, 4);
    memcpy(out + 8, &zone_offset, 4);
}

// Works a byte at a time, so an answer may be split anywhere between reads: with 6 bytes of a
// failure answer in one call and 2 in the next, have stays at 6 in between and the message is
// completed by the second call. One read may also hold several answers, which are appended to out
// in order.
void SntpFramer_Feed(SntpFramer* f, const uint8_t* bytes, int count, std::vector<SntpAnswerMsg>* out)
{
    for (int i = 0; i < count; i++) {
        // Cannot run past the 8-byte buffer: have returns to 0 at 4 bytes for a success or unknown
        // code and at 8 for a failure.
        f->buf[f->have++] = bytes[i];
        if (f->have < 4) continue;
        int32_t code;
        memcpy(&code, f->buf, 4);
        if (code != SNTP_ANSWER_SET && code != SNTP_ANSWER_FAILED) {
            // The rest of this read is dropped along with the buffer, because after an unknown
            // code there is no telling where the next answer starts. The figure traced is the
            // unread bytes plus the buffered ones.
            TRACE_E("time sync helper: unknown answer %d, %d bytes dropped", code, count - i - 1 + f->have);
            f->have = 0;
            return;
        }
        const int need = code == SNTP_ANSWER_FAILED ? 8 : 4;
        if (f->have < need) continue;
        SntpAnswerMsg m{code, 0};
        if (need == 8) memcpy(&m.server, f->buf + 4, 4);
        out->push_back(m);
        f->have = 0;
    }
}

// Sets the system time first, then WallClock, then the hardware clock, since hwclock -w copies the
// system time and must run after date. A -1 from the second tool therefore leaves the system time
// already changed.
int set_system_date_time(int year, int month, int day, int hour, int minute, int second)
{
    char when[64];
    snprintf(when, sizeof when, "%d-%d-%d %d:%d:%d", year, month, day, hour, minute, second);
    const int ms = Settings_GetMs(SETTING_TOOL_MS_DEFAULT);
    if (ShellTool_Run({"date", "-s", when}, ms) < 0) {
        TRACE_E("date -s %s: failed", when);
        return -1;
    }
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    WallClock_SetLocal(t);
    if (ShellTool_Run({"hwclock", "-w"}, ms) < 0) {
        TRACE_E("hwclock -w: failed");
        return -1;
    }
    return 0;
}

// The zone byte sent is the property plus 1, so the fallback of 12 goes out as 13.
void RtcService_Broacast(void) { SendClock(RTC_SUB_BROADCAST, uint8_t(ReadByte(PROP_TIME_ZONE, 12) + 1)); }

void Set_Rtc_ToStm32(void) { SendClock(RTC_SUB_SET, 0); }

int Get_Rtc_FromStm32(void)
{
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) return -1;
    // Empties out replies left from earlier requests, so that a late one is not taken for the
    // answer to the read sent below.
    for (int i = 0; i < DRAIN_MAX && DrainBusinessReplies(task->p_syc_buf) > 0; i++) {
    }
    const uint8_t req[4] = {OBJ_ID_MAIN, uint8_t(task->task_id), RTC_MSG_TYPE, RTC_SUB_READ};
    uint8_t ans[64];
    int len = 0;
    if (vdp_uart_send_data(req, sizeof req) != 0 ||
        WaitForBusinessACK(task->p_syc_buf, RTC_MSG_TYPE, ans, sizeof ans, &len, RTC_READ_WAIT_MS) != 1) {
        TRACE_PRINT("!!!!!!!!!!Get_Rtc_FromStm32 fail\n");
        return -1;
    }
    RtcDateTime d;
    // Strips the trailing sum byte when at least 11 bytes remain without it: a 13-byte answer is
    // parsed as 12 bytes, a 12-byte one as 11. An answer of exactly 11 is parsed whole.
    const int rc = RtcMsg_Unpack(ans, len - 1 >= 11 ? len - 1 : len, &d);
    if (rc != RTC_OK) {
        if (len >= 11)
            TRACE_PRINT("!!!!!!!!!!!!!!Get_Rtc_RebootSaveTime read fail %02x%02x%02x-%02x:%02x:%02x\n", ans[7], ans[5],
                        ans[6], ans[8], ans[9], ans[10]);
        return -2;
    }
    TRACE_PRINT("!!!!!!!!!!!!!!Get_Rtc_FromStm32 ok %02x%02x%02x-%02x:%02x:%02x\n", ans[7], ans[5], ans[6], ans[8],
                ans[9], ans[10]);
    SetClockFrom(d);
    return 0;
}

void Rtc_Sync_Request(void)
{
    Sntp_Run_Stru& r = Sntp_Run;
    if (Get_IPCallLink_Status() != CLink_Idle) {
        // Presets the minute counter to 28, so the second timer expiry from now brings it to
        // RTC_SYNC_MINUTES and asks again.
        r.rtc_sync_timer.store(RTC_SYNC_IN_CALL);
        TRACE_V("time sync: a call is linked, the sync follows in 2 minutes");
        return;
    }
    if (ReadByte(PROP_NTP_ENABLE, 0) == 1) {
        // Stored before the request is sent, as the answer may be handled on the receive thread
        // straight away and needs this value.
        r.sync_ser_start.store(static_cast<long long>(WallClock_Now()));
        r.sync_time_serverip.store(0);
        uint8_t req[SNTP_REQUEST_LEN];
        // The property holds the zone offset plus 12: a stored 20 asks for offset 8, and the
        // fallback of 12 asks for 0.
        SntpRequest_Pack(ReadByte(PROP_TIME_ZONE, 12) - 12, 0, req);
        if (!unix_socket_send_data(&r.socket, req, sizeof req)) TRACE_E("time sync: request not queued");
        // Gives the helper a second to set the clock, so the broadcast below can carry the new
        // time. If the answer comes later, the receive handler broadcasts again when the clock
        // moved far enough.
        Pause(SNTP_SYNC_PAUSE_MS);
    }
    RtcService_Broacast();
}

void Set_RtcService_ByDt(const uint8_t* msg, int len)
{
    RtcDateTime d;
    const int rc = RtcMsg_Unpack(msg, len, &d);
    if (rc != RTC_OK) {
        TRACE_E("bus time: %s, nothing set", rc == RTC_SHORT ? "message too short" : "no valid date");
        return;
    }
    SetClockFrom(d);
    // Switches the helper sync off so that a later one does not replace the time set on the bus;
    // Rtc_Sync_Request then does no more than broadcast.
    const uint8_t off = 0;
    const int w = API_io_server_write_local(GetCurrentTaskId(), PROP_NTP_ENABLE, &off);
    if (w != 0) TRACE_E("bus time: property %d not written (%d)", PROP_NTP_ENABLE, w);
    Set_Rtc_ToStm32();
    Pause(RTC_BUS_BROADCAST_PAUSE_MS);
    RtcService_Broacast();
}

void sntp_client_socket_recv_data(const uint8_t* bytes, int count)
{
    Sntp_Run_Stru& r = Sntp_Run;
    const uint32_t gen = unix_socket_connection_gen(&r.socket);
    // A new connection starts with an empty framer; otherwise half an answer from the old one
    // would be joined to the first bytes of the new one.
    if (gen != r.framer_gen) {
        r.framer = SntpFramer{};
        r.framer_gen = gen;
    }
    std::vector<SntpAnswerMsg> msgs;
    SntpFramer_Feed(&r.framer, bytes, count, &msgs);
    for (const auto& m : msgs) {
        {
            // The lock ends before the notify and the serial work, so a woken waiter can take it
            // at once.
            std::lock_guard<std::mutex> g(r.answer_lock);
            r.answers++;
            r.last_code = m.code;
        }
        r.answer_cv.notify_all();
        if (m.code == SNTP_ANSWER_FAILED) {
            TRACE_V("time sync: failed with server %08x", m.server);
            continue;
        }
        // With the sync property off, the answer still counts for a waiter but is not passed to
        // the co-processor.
        if (ReadByte(PROP_NTP_ENABLE, 0) != 1) continue;
        Set_Rtc_ToStm32();
        // Includes the time spent waiting for the answer: an answer 3 s after the request on a
        // clock that was right gives 3 and no broadcast, while a clock put an hour ahead gives
        // about 3603 and is broadcast.
        const long long moved = static_cast<long long>(WallClock_Now()) - r.sync_ser_start.load();
        if (llabs(moved) > RTC_MOVE_BROADCAST_S) RtcService_Broacast();
    }
}

void RtcService_Timer_Callback(void)
{
    Sntp_Run_Stru& r = Sntp_Run;
    if (r.timer_registered) OS_RetriggerTimer(&r.timer_RtcService);
    const int link = NetLinkIsUp() ? 1 : 0;
    // True on the one expiry that first sees the link back. last_link starts at 1, so a link
    // already up at start-up does not count as a return.
    const bool came_up = link == 1 && r.last_link == 0;
    r.last_link = link;
    bool ask = false;
    // The minute is counted in the condition itself, so it advances whichever branch is taken.
    if (r.rtc_sync_timer.fetch_add(1) + 1 >= RTC_SYNC_MINUTES) {
        ask = true;
    } else if (came_up && WallClock_LocalNow().tm_year + 1900 <= RTC_UNSET_YEAR) {
        ask = true;
    }
    if (!ask) return;
    // Cleared before the message is posted: the control task may answer it at once by storing
    // RTC_SYNC_IN_CALL, and a later clear would wipe out that 2-minute retry.
    r.rtc_sync_timer.store(0);
    if (API_one_message_to_suvey_queue(RTC_MSG_TYPE, RTC_SUB_SYNC) != 0) TRACE_E("time sync: control queue full");
}

void Survey_RtcMessage(const uint8_t* msg, int len)
{
    if (!msg || len < 4) return;
    switch (msg[3]) {
    case RTC_SUB_SYNC:
        // The co-processor is read first, so the board has a usable time even when the helper is
        // switched off or silent.
        Get_Rtc_FromStm32();
        Rtc_Sync_Request();
        break;
    case RTC_SUB_BUS_SET:
        Set_RtcService_ByDt(msg, len - 1);  // without the sum byte
        break;
    case RTC_SUB_BROADCAST_NOW:
        RtcService_Broacast();
        break;
    default:
        break;
    }
}

int init_sntp_client(void)
{
    Sntp_Run_Stru& r = Sntp_Run;
    // A failed link is traced and start-up goes on: the timer and the co-processor's clock work
    // without the helper.
    if (init_unix_socket(&r.socket, 0, SNTP_SOCKET_PATH, sntp_client_socket_recv_data) == 0 &&
        create_unix_socket_create(&r.socket) == 0)
        r.socket_started = true;
    else
        TRACE_E("time sync: helper link %s not started", SNTP_SOCKET_PATH);
    // Keeps a second call from creating another timer; it only restarts the existing one.
    if (!r.timer_registered) {
        if (OS_CreateTimer(&r.timer_RtcService, RtcService_Timer_Callback, RTC_TIMER_TICKS) < 0)
            TRACE_E("time sync: no timer free");
        else
            r.timer_registered = true;
    }
    if (r.timer_registered) OS_RetriggerTimer(&r.timer_RtcService);
    // Blocks the caller for the whole pause before the first sync is asked for.
    sleep(SNTP_START_PAUSE_S);
    API_one_message_to_suvey_queue(RTC_MSG_TYPE, RTC_SUB_SYNC);
    return 0;
}

// Must not be called on the thread that runs sntp_client_socket_recv_data, as that thread has to
// count the answer waited for here. Any answer that arrives ends the wait, including one to a
// request from Rtc_Sync_Request.
int sync_time_from_sntp_server(uint32_t server)
{
    Sntp_Run_Stru& r = Sntp_Run;
    // Held from the count's snapshot through the send, until wait_for releases it: an answer
    // arriving early has to wait for the lock and is counted after the snapshot, so it cannot be
    // missed.
    std::unique_lock<std::mutex> lk(r.answer_lock);
    const uint64_t before = r.answers;
    if (r.socket_started) {
        uint8_t req[SNTP_REQUEST_LEN];
        SntpRequest_Pack(0, int32_t(server), req);
        if (!unix_socket_send_data(&r.socket, req, sizeof req)) TRACE_E("time sync: request not queued");
    } else {
        TRACE_V("time sync: no helper link, the request to %08x is not sent", unsigned(server));
    }
    // The predicate ignores spurious wake-ups, and wait_for holds the lock again on return, so
    // last_code is read under it.
    const bool answered = r.answer_cv.wait_for(lk, std::chrono::milliseconds(SNTP_SYNC_ANSWER_WAIT_MS),
                                               [&] { return r.answers != before; });
    return answered && r.last_code == SNTP_ANSWER_SET ? 0 : -1;
}

void Sntp_ResetForTest(void)
{
    Sntp_Run_Stru& r = Sntp_Run;
    if (r.socket_started) deinit_unix_socket(&r.socket);
    r.socket_started = false;
    r.timer_registered = false;
    r.rtc_sync_timer.store(0);
    r.last_link = 1;
    r.sync_ser_start.store(0);
    r.framer = SntpFramer{};
    r.framer_gen = 0;
    std::lock_guard<std::mutex> g(r.answer_lock);
    r.answers = 0;
    r.last_code = 0;
}

