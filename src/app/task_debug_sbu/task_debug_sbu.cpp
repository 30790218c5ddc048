/*
 * Collects log items from the program's threads into one numbered log file and keeps that file
 * within a line budget. API_add_log_item builds the line on the caller's thread and posts it; the
 * debug task receives it in vdp_debug_sbu_inner_data_process and appends it. A soft timer posts
 * sync messages to the same task, which closes, trims and reopens the file. file_lock guards the
 * file and its line counts, since other threads may sync or copy it. The task also serves debug
 * commands from the co-processor; a variant with log_to_coprocessor files nothing and sends the
 * items over the serial link.
 */
#include "app/task_debug_sbu/task_debug_sbu.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/fw_update/fw_update.h"
#include "app/memo/memo_storage.h"
#include "app/menu/task_video_menu.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_reply.h"
#include "app/task_survey/survey_sundry.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"
#include "os/os_timer.h"

namespace {

constexpr int LOG_MSG_HEAD = 5;  // head and the item marker

struct DebugSbuRun {
    // the file is written by the debug task and copied by key control on the control task
    std::mutex file_lock;
    FILE* logfile = nullptr;
    std::string logfile_name;
    // Lines in the file by the program's own count; the next item is numbered one higher. A trim
    // sets it to 2000, so numbering goes on at 2001 behind a line that may carry 4000.
    int logfile_line = 0;
    // logfile_line at the last sync; when both are equal nothing was added and a sync has nothing
    // to do.
    int logfile_line_save = 0;
    int debug_log_doc_level = DEBUG_LOG_DOC_LEVEL;

    OS_TIMER sync_timer{};
    bool sync_timer_made = false;

    std::atomic<uint64_t> messages{0}, filed{0}, syncs{0}, trims{0}, sd_copies{0}, debug_cmds{0};
};
DebugSbuRun debug_sbu_run;

bool EndsWithNewline(const std::string& path, long size)
{
    // An empty file or one that cannot be opened counts as ended, so no blank line is put at its
    // start.
    if (size <= 0) return true;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return true;
    bool nl = fseek(f, -1, SEEK_END) == 0 && fgetc(f) == '\n';
    fclose(f);
    return nl;
}

// lines of an open stream from where it stands, counted by newline; a last line without one
// counts too
int CountLines(FILE* f)
{
    char buf[8192];
    int lines = 0;
    // Starting with a newline makes an empty file count 0 lines; "a\nb" has one newline and an
    // open last line and counts 2.
    char last = '\n';
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        for (const char* p = buf; (p = static_cast<const char*>(memchr(p, '\n', size_t(buf + n - p)))); p++) lines++;
        last = buf[n - 1];
    }
    if (last != '\n') lines++;
    return lines;
}

int CountNewlines(const char* s)
{
    int n = 0;
    for (; *s; s++)
        if (*s == '\n') n++;
    return n;
}

// the open file is written in whole lines; a line cut short by a power loss is closed first
void OpenLogLocked()
{
    DebugSbuRun& r = debug_sbu_run;
    r.logfile = fopen(r.logfile_name.c_str(), "a");
    if (!r.logfile) {
        TRACE_E("open %s: %s", r.logfile_name.c_str(), strerror(errno));
        return;
    }
    long size = ftell(r.logfile);
    // The count stays as it is: CountLines has already counted the unfinished line as one.
    if (!EndsWithNewline(r.logfile_name, size)) fputc('\n', r.logfile);
}

void CloseLogLocked()
{
    DebugSbuRun& r = debug_sbu_run;
    if (!r.logfile) return;
    // fflush hands the buffered text to the system, fsync brings it to the storage; fclose alone
    // would do just the first.
    fflush(r.logfile);
    fsync(fileno(r.logfile));
    fclose(r.logfile);
    r.logfile = nullptr;
}

// At 4000 lines or more only the newest 2000 stay, however many the file held; a fresh
// temporary file then replaces the log, so a failure leaves the old one whole.
void JustifyLogFileLength()
{
    // Runs under file_lock with the log closed: a stream left open across the rename below would
    // go on writing to the replaced file.
    DebugSbuRun& r = debug_sbu_run;
    if (r.logfile_line < LOG_TRIM_AT_LINES) return;
    FILE* in = fopen(r.logfile_name.c_str(), "r");
    if (!in) {
        TRACE_E("open logfile error:%s", strerror(errno));
        return;
    }
    // the file's own count: the lines to skip are those before the newest 2000
    const int lines = CountLines(in);
    if (lines <= LOG_TRIM_KEEP_LINES) {
        fclose(in);
        r.logfile_line = lines;
        return;
    }
    rewind(in);
    const std::string tmp = r.logfile_name + ".tmp";
    FILE* out = fopen(tmp.c_str(), "w");
    if (!out) {
        TRACE_E("open logfile temp error:%s", strerror(errno));
        fclose(in);
        return;
    }
    // With 4300 lines, 2300 are skipped. A line that runs over the buffer's end is skipped on in
    // the next read, because skip goes down only at its newline.
    int skip = lines - LOG_TRIM_KEEP_LINES;
    char buf[8192];
    char last = '\n';
    bool ok = true;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        const char* p = buf;
        const char* end = buf + n;
        while (skip > 0 && p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
            if (!nl) {
                p = end;
                break;
            }
            p = nl + 1;
            skip--;
        }
        if (p < end) {
            if (fwrite(p, 1, size_t(end - p), out) != size_t(end - p)) ok = false;
            last = end[-1];
        }
    }
    if (ferror(in)) ok = false;
    if (last != '\n') fputc('\n', out);  // the last line kept, closed
    fclose(in);
    // The data has to be on the storage before the rename, or a power loss could leave the log's
    // name on an incomplete file.
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        TRACE_E("write %s: %s", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    if (rename(tmp.c_str(), r.logfile_name.c_str()) != 0) {
        TRACE_PRINT("rename error !\n");
        unlink(tmp.c_str());
        return;
    }
    sync();
    r.logfile_line = LOG_TRIM_KEEP_LINES;
    r.trims++;
}

void LogSyncLocked()
{
    // Close, trim, reopen, in this order: the trim replaces the file and needs it closed, and the
    // items that follow need it open again. The caller holds file_lock.
    DebugSbuRun& r = debug_sbu_run;
    if (r.logfile_line == r.logfile_line_save) return;
    CloseLogLocked();
    sync();
    JustifyLogFileLength();
    OpenLogLocked();
    // Saved after a failed trim too: at 4000 both counts are then 4000, and write_rec_to_log_doc
    // by itself syncs again at 6000. A timed sync tries earlier.
    r.logfile_line_save = r.logfile_line;
    r.syncs++;
}

void write_rec_to_log_doc(const char* line)
{
    DebugSbuRun& r = debug_sbu_run;
    std::lock_guard<std::mutex> g(r.file_lock);
    if (!r.logfile) return;
    const size_t n = strlen(line);
    const bool has_nl = n > 0 && line[n - 1] == '\n';
    // With 41 lines in the file the item starts with "0042 ". An item with line breaks inside has
    // just its first line numbered, but each of its lines counts: "a\nb" adds 2, and the next
    // number is 0044.
    fprintf(r.logfile, "%04d %s%s", r.logfile_line + 1, line, has_nl ? "" : "\n");
    r.logfile_line += CountNewlines(line) + (has_nl ? 0 : 1);
    r.filed++;
    // a flood of items between two syncs must not take the file past its budget (after a
    // failed trim, the next try waits for as many lines as a trim would drop)
    if (r.logfile_line >= LOG_TRIM_AT_LINES &&
        (r.logfile_line_save < LOG_TRIM_AT_LINES || r.logfile_line - r.logfile_line_save >= LOG_TRIM_KEEP_LINES))
        LogSyncLocked();
}

bool TimerRunning(OS_TIMER* t)
{
    pthread_mutex_lock(&t->timer.lock);
    const bool running = t->timer.state != 0;
    pthread_mutex_unlock(&t->timer.lock);
    return running;
}

// The marker 0 in the fifth byte makes ServeMessage sync instead of filing a line. Posting leaves
// the file work to the debug task, so the timer thread does not wait for the storage.
void PostSync()
{
    const uint8_t msg[LOG_MSG_HEAD] = {MSG_ID_DEBUG_SBU, MSG_ID_DEBUG_SBU, DEBUG_MSG_LOG, DEBUG_MSG_LOG, 0};
    API_PostTaskRequest(MSG_ID_DEBUG_SBU, msg, LOG_MSG_HEAD);
}

void LogSyncTimerCallback()
{
    PostSync();
    OS_RetriggerTimer(&debug_sbu_run.sync_timer);
}

// copies in process, through a temporary file, so a card pulled mid-copy leaves no half log
bool CopyFile(const std::string& from, const std::string& to)
{
    FILE* in = fopen(from.c_str(), "rb");
    if (!in) {
        TRACE_E("open %s: %s", from.c_str(), strerror(errno));
        return false;
    }
    // The temporary name lies in the target's folder, so the rename stays on one file system.
    const std::string tmp = to + ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out) {
        TRACE_E("open %s: %s", tmp.c_str(), strerror(errno));
        fclose(in);
        return false;
    }
    char buf[4096];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) ok = false;
    if (ferror(in)) ok = false;
    fclose(in);
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
    if (!ok) {
        TRACE_E("copy %s to %s: %s", from.c_str(), to.c_str(), strerror(errno));
        unlink(tmp.c_str());
    }
    return ok;
}

// inform 77: hhmmss, a space, the text from its seventh character on, a NUL; a text shorter
// than six characters has nothing after the space
void InformTran(const struct tm& t, const char* text)
{
    const size_t n = strlen(text);
    // Six characters are skipped: a text of 10 leaves 4, and with the 7 of the time and the NUL
    // the inform has 12 bytes.
    const char* tail = n > 6 ? text + 6 : "";
    uint8_t data[MENU_INFORM_MAX_BYTES];
    const size_t tail_len = strlen(tail);
    if (tail_len + 8 > sizeof data) {
        TRACE_V("inform %d of %zu bytes too long for the menu, not sent", MENU_INFORM_LOG_TRAN, tail_len + 8);
        return;
    }
    char hms[32];
    snprintf(hms, sizeof hms, "%02d%02d%02d ", t.tm_hour, t.tm_min, t.tm_sec);
    memcpy(data, hms, 7);
    memcpy(data + 7, tail, tail_len + 1);
    API_add_Inform_with_data_to_VideoMenu_queue(MENU_INFORM_LOG_TRAN, data, int(tail_len + 8));
}

void DebugCommand(const uint8_t* msg, int len)
{
    // the co-processor's message carries its sum byte: cmd and state must come before it
    if (len - 1 < 6) {
        TRACE_E("debug command of %d bytes too short, dropped", len);
        return;
    }
    const uint8_t cmd = msg[4], state = msg[5];
    // The answer goes out before the command runs and repeats cmd and state, so it says that the
    // message arrived, not how the command ended; a cmd without a case below is answered too.
    const uint8_t answer[6] = {MSG_ID_DEBUG_SBU, MSG_ID_DEBUG_SBU, DEBUG_MSG_CMD_RSP, 0, cmd, state};
    vdp_uart_send_data(answer, sizeof answer);
    debug_sbu_run.debug_cmds++;
    const bool test_program = Variant().log_to_coprocessor;
    if (test_program && (cmd == 1 || cmd == 4 || cmd == 7 || cmd == 10)) TRACE_TAG("B", "get one ph key = %d", cmd);
    switch (cmd) {
    case 1:
        if (test_program) {
            const int rc = API_VIDEO_C_SERVICE_TURN_ON_MULTICAST();
            TRACE_TAG("B", "send_ip_mon_link_req: result=%d,ip=0x%08x,devid=%d", rc, 0u, 0);
        }
        break;
    case 4:
        API_VIDEO_C_SERVICE_TURN_OFF_MULTICAST();
        TRACE_V("debug command 4: video client service off");
        break;
    case 10: {
        // firmware-link request {device type 1, firmware version 2} to the test station
        const std::string station = Settings_Get(test_program ? "tarvisk_test_server" : "debug_test_station");
        in_addr a{};
        // inet_pton takes a dotted IPv4 address alone; a host name ends the command here just as
        // an empty setting does.
        if (station.empty() || inet_pton(AF_INET, station.c_str(), &a) != 1) {
            TRACE_V("debug command 10: no test station set (\"%s\"), no link request", station.c_str());
            break;
        }
        const uint8_t link[2] = {1, 2};
        const int rc = api_fireware_upgrade_apply(int32_t(a.s_addr), link);
        TRACE_V("debug command 10: link request to %s: %d", station.c_str(), rc);
        break;
    }
    default:
        break;
    }
}

}  // namespace

namespace {

// The top bit of the type is masked off, so a type sent with 0x80 set is served like the plain
// one.
void ServeMessage(const uint8_t* msg, int len)
{
    DebugSbuRun& r = debug_sbu_run;
    // the test program's debug task files nothing: key messages only
    if (Variant().log_to_coprocessor && (msg[2] & 0x7F) != DEBUG_MSG_CMD) return;
    switch (msg[2] & 0x7F) {
    case DEBUG_MSG_LOG: {
        if (len < LOG_MSG_HEAD) {
            TRACE_E("log message of %d bytes too short, dropped", len);
            return;
        }
        if (msg[4] == 0) {
            LogFileAutoSave_Process();
            return;
        }
        // the line ends at its NUL, or at the message's end
        std::string line(reinterpret_cast<const char*>(msg + LOG_MSG_HEAD),
                         strnlen(reinterpret_cast<const char*>(msg + LOG_MSG_HEAD), size_t(len - LOG_MSG_HEAD)));
        write_rec_to_log_doc(line.c_str());
        // a running timer is left alone: a steady stream of items must not postpone the flush
        if (r.sync_timer_made && !TimerRunning(&r.sync_timer)) OS_RetriggerTimer(&r.sync_timer);
        return;
    }
    case DEBUG_MSG_SD_COPY:
        SipLogSaveToSd_Process();
        return;
    case DEBUG_MSG_CMD:
        DebugCommand(msg, len);
        return;
    default:
        return;
    }
}

}  // namespace

namespace {

// the item to the debug task, which files it (station) or ignores it (tarvisk)
void PostItem(int, const char* text, const char* line, int n)
{
    uint8_t msg[LOG_MSG_HEAD + LOG_ITEM_MAX_CHARS + 1];
    msg[0] = MSG_ID_DEBUG_SBU;
    msg[1] = uint8_t(GetCurrentTaskId());
    msg[2] = DEBUG_MSG_LOG;
    msg[3] = DEBUG_MSG_LOG;
    // a zero marker means a sync: an item never carries one
    const uint8_t marker = uint8_t(strlen(text));
    // The length is cut to one byte: a text of 256 characters gives 0, which would read as a sync,
    // and is sent as 1.
    msg[4] = marker ? marker : 1;
    memcpy(msg + LOG_MSG_HEAD, line, size_t(n) + 1);
    API_PostTaskRequest(MSG_ID_DEBUG_SBU, msg, LOG_MSG_HEAD + n + 1);
}

}  // namespace

// Gives the line's length, newline included, or -1 for a buffer too small for the longest line.
// The fields are stamp, source, text, level and detail, separated by spaces.
int LogItem_Build(time_t now, int level, const char* source, const char* text, const char* detail, char* out,
                  int cap)
{
    if (!out || cap < LOG_ITEM_MAX_CHARS + 1) return -1;
    if (!source) source = "";
    if (!text) text = "";
    if (!detail) detail = " ";
    struct tm t;
    localtime_r(&now, &t);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d:%02d:%02d", (t.tm_year + 1900 - 2000) % 100, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string shown = text;
    // In this source's texts spaces become underscores, so the text stays one field of the line.
    if (strcmp(source, LOG_SOURCE_TRAN) == 0)
        for (char& c : shown)
            if (c == ' ') c = '_';
    int n = snprintf(out, size_t(LOG_ITEM_MAX_CHARS + 1), "%s %s %s %d %s \n", stamp, source, shown.c_str(), level,
                     detail);
    if (n < 0) return -1;
    // snprintf returns the length the whole line would have needed, so a value above the maximum
    // is the sign that out was cut.
    if (n > LOG_ITEM_MAX_CHARS) {
        // cut short, but still one whole line
        n = LOG_ITEM_MAX_CHARS;
        out[n - 1] = '\n';
        out[n] = 0;
    }
    return n;
}

int LogPrint_Pack(const char* source, const char* text, uint8_t* out, int cap)
{
    if (!out || cap < LOG_PRINT_MSG_LEN) return -1;
    memset(out, 0, LOG_PRINT_MSG_LEN);
    out[0] = LOG_PRINT_TARGET;
    out[1] = MSG_ID_DEBUG_SBU;
    out[2] = LOG_PRINT_MSG_TYPE;
    out[3] = 0;
    if (source) memcpy(out + 4, source, strnlen(source, LOG_PRINT_SOURCE_LEN));
    if (text) memcpy(out + 4 + LOG_PRINT_SOURCE_LEN, text, strnlen(text, LOG_PRINT_TEXT_LEN));
    return LOG_PRINT_MSG_LEN;
}

int api_log_print_2_door_station(const char* source, const char* text)
{
    uint8_t msg[LOG_PRINT_MSG_LEN];
    const int n = LogPrint_Pack(source, text, msg, sizeof msg);
    if (n < 0 || vdp_uart_send_data(msg, n) != 0) {
        TRACE_E("log item for the co-processor not queued");
        return -1;
    }
    return 0;
}

void API_add_log_item(int level, const char* source, const char* text, const char* detail)
{
    // Needed here besides LogItem_Build, because strcmp below and strlen in PostItem take these
    // pointers themselves.
    if (!source) source = "";
    if (!text) text = "";
    const time_t now = time(nullptr);
    char line[LOG_ITEM_MAX_CHARS + 1];
    const int n = LogItem_Build(now, level, source, text, detail, line, sizeof line);
    if (n < 0) return;

    API_LogToRemoteDebugInfo(text, 0);

    if (Variant().log_to_coprocessor) {
        // the line without its time stamp, cut to 50 characters
        const char* after_stamp = strchr(line, ' ');
        char shown[LOG_REMOTE_LINE_MAX + 1];
        // The stamp has no space in it, so the first one ends it and the line shown begins with
        // the source; it is queued when that start is a known tag.
        const char* from = after_stamp ? after_stamp + 1 : line;
        const size_t k = strnlen(from, LOG_REMOTE_LINE_MAX);
        memcpy(shown, from, k);
        shown[k] = 0;
        API_LogToRemoteDebugInfo(shown, 0);
        if (level >= debug_sbu_run.debug_log_doc_level) {
            PostItem(level, text, line, n);
            api_log_print_2_door_station(source, text);
        }
        return;
    }

    if (level >= debug_sbu_run.debug_log_doc_level) PostItem(level, text, line, n);

    // The menu is told whatever the level, with the same now as the line's stamp.
    if (strcmp(source, LOG_SOURCE_TRAN) == 0) {
        struct tm t;
        localtime_r(&now, &t);
        InformTran(t, text);
    }
}

std::string DebugSbu_LogFilePath(void)
{
    const char* home = getenv("HOME");
    // An absolute HOME puts the log below it, "/root" giving "/root/mnt/nand1-2/business.log";
    // otherwise the unit path is used.
    if (!home || home[0] != '/') return UnitPath("/mnt/nand1-2/business.log");
    std::string path = home;
    if (path.back() != '/') path += '/';
    return path + "mnt/nand1-2/business.log";
}

int zaf_TaskInit_debug_sbu(void)
{
    // The file is counted, trimmed and opened before the task starts, so the first item served
    // finds it open and gets the right number.
    DebugSbuRun& r = debug_sbu_run;
    const bool test_program = Variant().log_to_coprocessor;
    {
        std::lock_guard<std::mutex> g(r.file_lock);
        r.logfile_name = DebugSbu_LogFilePath();
        FILE* f = fopen(r.logfile_name.c_str(), "r");
        if (!f) {
            TRACE_E("parse error:%s", strerror(errno));
            r.logfile_line = 0;
        } else {
            r.logfile_line = CountLines(f);
            fclose(f);
        }
        TRACE_PRINT("log file lines = %d\n", r.logfile_line);
        // the test program counts the lines but keeps the file closed; the station's file goes
        // back within its budget before anything is added
        if (!test_program) {
            JustifyLogFileLength();
            OpenLogLocked();
        }
        r.logfile_line_save = r.logfile_line;
    }
    RemoteDebugInfoInit();
    if (!task_debug_sbu.p_msg_buf || !task_debug_sbu.p_msg_buf->pQBuf) {
        TRACE_E("debug task: its queues were not created");
        return -1;
    }
    if (TaskTable_StartTask(&task_debug_sbu, vdp_debug_sbu_task, vdp_debug_sbu_inner_data_process) != 0) return -1;
    if (test_program) {
        TRACE_TAG("D", "vdp_debug_sbu_task starting............");
        return 0;
    }
    // Without a timer the task still files items; syncs then come, for example, from the line
    // budget or a copy to the card.
    if (!r.sync_timer_made) {
        if (OS_CreateTimer(&r.sync_timer, LogSyncTimerCallback, LOG_SYNC_TICKS) < 0)
            TRACE_E("log sync timer: no timer free");
        else
            r.sync_timer_made = true;
    }
    if (r.sync_timer_made) OS_RetriggerTimer(&r.sync_timer);
    return 0;
}

void* vdp_debug_sbu_task(void* task)
{
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void vdp_debug_sbu_inner_data_process(uint8_t* msg, int len)
{
    // ServeMessage reads the type from the head, so a shorter message is dropped uncounted.
    if (!msg || len < VDP_MSG_HEAD_LEN) return;
    ServeMessage(msg, len);
    // counted once served, so whoever waits for the count sees its effect
    debug_sbu_run.messages++;
}

void LogFileAutoSave_Process(void)
{
    std::lock_guard<std::mutex> g(debug_sbu_run.file_lock);
    LogSyncLocked();
}

void SipLogSaveToSd_Process(void)
{
    if (!Judge_SdCardLink()) return;
    DebugSbuRun& r = debug_sbu_run;
    std::lock_guard<std::mutex> g(r.file_lock);
    // The sync stores the pending items and trims the log first. The lock is kept through the
    // copy, so the file cannot change under it; filing waits meanwhile, while posting goes on.
    LogSyncLocked();
    if (r.logfile) fflush(r.logfile);
    const time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char name[96];
    snprintf(name, sizeof name, "/mnt/sdcard/SIPBusiness_%02d%02d%02d%02d%02d%02d.log", (t.tm_year + 1900 - 2000) % 100,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (CopyFile(r.logfile_name, UnitPath(name))) r.sd_copies++;
}

void RemoveLogFile(void)
{
    DebugSbuRun& r = debug_sbu_run;
    std::lock_guard<std::mutex> g(r.file_lock);
    // The log stays closed afterwards, and with both counts at 0 a sync returns without reopening
    // it; items are dropped until zaf_TaskInit_debug_sbu opens it again.
    CloseLogLocked();
    if (!r.logfile_name.empty() && unlink(r.logfile_name.c_str()) != 0 && errno != ENOENT)
        TRACE_E("unlink %s: %s", r.logfile_name.c_str(), strerror(errno));
    sync();
    // the counter counts the lines in the file: none now
    r.logfile_line = 0;
    r.logfile_line_save = 0;
}

DebugSbuStats DebugSbu_GetStats(void)
{
    DebugSbuRun& r = debug_sbu_run;
    DebugSbuStats s{};
    s.messages = r.messages.load();
    s.filed = r.filed.load();
    s.syncs = r.syncs.load();
    s.trims = r.trims.load();
    s.sd_copies = r.sd_copies.load();
    s.debug_cmds = r.debug_cmds.load();
    // Only the line count needs the lock, so this call waits while a sync or a copy runs.
    std::lock_guard<std::mutex> g(r.file_lock);
    s.lines = r.logfile_line;
    return s;
}

void DebugSbu_ResetForTest(void)
{
    DebugSbuRun& r = debug_sbu_run;
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {MSG_ID_DEBUG_SBU, 0, 0, 0};  // of no type it knows
    // Stopped before file_lock is taken, since the task may need that lock to finish the message
    // it is serving.
    vdp_task_stop(&task_debug_sbu, wake, sizeof wake);
    RemoteDebug_ResetForTest();
    std::lock_guard<std::mutex> g(r.file_lock);
    if (r.logfile) fclose(r.logfile);
    r.logfile = nullptr;
    r.logfile_name.clear();
    r.logfile_line = 0;
    r.logfile_line_save = 0;
    r.sync_timer_made = false;
    r.messages = 0;
    r.filed = 0;
    r.syncs = 0;
    r.trims = 0;
    r.sd_copies = 0;
    r.debug_cmds = 0;
}
