/*
 * Runs the memo task, which records, plays back and deletes video or photo memos on request
 * messages from its queue. memo_mesg_data_process unpacks each message and hands it to a handler
 * by type, and the handlers reach the recorder, player, screen and clock through the replaceable
 * table behind Env(). The recording and playback state lies in memo_run, written by the task,
 * while the player's thread only counts seconds and posts a tick back. A room must be set with '&'
 * before a memo can start, and playback must be opened with 'a' before the commands that need a
 * record list are obeyed. Other tasks end a memo or a playback by posting to this queue and
 * waiting for the matching answer.
 */
#include "app/memo/task_memo.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/memo/memo_storage.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Led/obj_Led.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_reply.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/decoder/avi_playback.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/jpegcodec.h"
#include "os/os_q.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr int kExtAt = 14;  // "yymmdd_hhmmss.ext"
constexpr int kNoTask = 101;  // the tick's sender as the player posts it

// The end callbacks do nothing, so a recording that finishes by itself leaves the run record set
// until a 'B' or 'E' request ends it or a new memo replaces it.
void RecordEnded(void) {}
void CaptureEnded(int) {}

// A failed read gives 0, which DisplayPlaybackTiming shows in its default year-first layout.
int RealDateFormat(void)
{
    uint8_t v[32] = {};
    if (API_io_server_read_local(MSG_ID_MEMO, MEMO_DATE_FORMAT_PROPERTY, v) != 0) return 0;
    return v[0];
}

void RealOsdText(int x, int y, const char* text)
{
    API_OsdStringDisplayExt(x, y, MEMO_INFO_COLOUR, text, int(strlen(text)), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
}

// Blocks the calling thread. On the memo task no other request is served during the wait.
void RealWait(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

time_t RealWall(void) { return time(nullptr); }

// The table in normal use. Code in this file that drives the recorder, player, memo server or
// screen text goes through it, so a test can replace them all by swapping one pointer.
const MemoEnv kRealEnv = {
    .record_start = API_RecordStart,
    .record_end = API_RecordEnd,
    .capture_start = API_JpegCaptureStart,
    .capture_stop = API_JpegCaputureStop,
    .playback_start = API_PlaybackStart,
    .playback_pause = API_PlaybackPause,
    .playback_continue = API_PlaybackContinue,
    .playback_close = API_PlaybackClose,
    .jpeg_show = API_JpegPlaybackStart,
    .jpeg_stop = API_jpegPlaybackStop,
    .server_start = Api_LocalMemo_VideoServer_Start,
    .server_stop = Api_LocalMemo_VideoServer_Stop,
    .remote_link = req_remotememo_monlink,
    .date_format = RealDateFormat,
    .osd_text = RealOsdText,
    .osd_clear = API_OsdStringClearExt,
    .wait_ms = RealWait,
    .mono_ms = os_monotonic_ms,
    .wall = RealWall,
};

// The whole state of the task. The task itself reads its fields without a lock because no other
// thread writes them while it runs, but it writes those copied by MemoTask_View under view_lock.
// No function here takes view_lock while holding playback_lock or the other way round, and that
// must stay so, or two threads could block each other.
struct MemoTaskRun {
    std::atomic<const MemoEnv*> env{&kRealEnv};
    // the task's thread only
    Memo_Run_t run{};
    char room[MEMO_PATH_MAX] = {};  // the room of the last '&', made into a folder at each start
    int current_index = 0;
    int cur_room_total = 0;
    int cur_room_unread = 0;
    int cur_room_readed = 0;
    std::atomic<int> info_state{0};
    struct tm start_time {};
    int shown_sec = 0;
    // read by other threads (sundry 111)
    std::atomic<int> recording_remote{0};
    // the playback record: the player's thread ticks it
    std::mutex playback_lock;
    // Touched by the memo task and by the player's thread, so each access takes playback_lock.
    one_vd_playback_t playback{};
    std::mutex view_lock;  // the fields above that MemoTask_View copies for other threads
};
MemoTaskRun memo_run;

// Loaded anew at each call, so a table swapped in by a test takes effect from the next call on.
const MemoEnv& Env() { return *memo_run.env.load(); }

void Answer(const MemoRequest& rq, uint8_t result, int unread = 0, int total = 0)
{
    send_memo_rsp_msg(rq.type, rq.sub, result, unread, total);
}

// the counts answered during a playback
void AnswerPlayback(const MemoRequest& rq, uint8_t result = 0)
{
    // Unread is what was unread at opening less what has been read since: 3 unread with 3 read
    // answers 0.
    Answer(rq, result, memo_run.cur_room_unread - memo_run.cur_room_readed, memo_run.cur_room_total);
}

// Keeps a count within the four digits of the counter file: -1 becomes 0 and 12000 becomes 9999.
int Clamp(int v) { return v < 0 ? 0 : v > MEMO_COUNTER_MAX ? MEMO_COUNTER_MAX : v; }

// Returns a copy, so the caller's string stays valid when the current folder is changed later. It
// is empty when no room folder is set.
std::string Folder() { return MemoRecord_Get().filedir; }

// ---------- recording ----------

void SetRecording(uint32_t recording, uint8_t remote, uint32_t start, int64_t mono)
{
    // recording_remote mirrors two of these fields in an atomic, so that Memo_RecordingRemote can
    // be asked from any thread without this lock. It is 1 only while a memo runs and that memo is
    // remote.
    Lock g(memo_run.view_lock);
    memo_run.run.recording = recording;
    memo_run.run.remote = remote;
    memo_run.run.start_time = start;
    memo_run.run.start_mono_ms = mono;
    memo_run.recording_remote.store(recording && remote ? 1 : 0);
}

// 0 started and counted, 1 refused or failed
uint8_t StartMemo(const MemoRequest& rq)
{
    // Both clocks are read before the one-second wait below, so the guard time counts from the
    // request and not from the moment the recorder started. The monotonic clock serves the guard
    // because setting the date must not lengthen or shorten it.
    const time_t now = Env().wall();
    const int64_t mono = Env().mono_ms();
    const int kind = Judge_SdCardLink();
    // A second start soon after the first is refused. Once the guard time has passed, a new start
    // is accepted even while a memo runs, and memo_video_record_start ends the old video first.
    if (memo_run.run.recording && mono - memo_run.run.start_mono_ms <= MEMO_START_GUARD_MS) {
        TRACE_TAG("MEMO", "a memo started %lld ms ago: refused", (long long)(mono - memo_run.run.start_mono_ms));
        return 1;
    }
    // the room's folder of the storage that is there now (a card may have come or gone)
    if (create_video_record_filedir(memo_run.room, kind) != 0 || !memo_run.room[0]) {
        TRACE_TAG("MEMO", "no room folder for a memo: refused");
        return 1;
    }
    uint8_t mode = rq.data[0];
    if (Get_IPCallLink_Status() == 1 && mode != 1) {
        TRACE_TAG("MEMO", "call link busy: only a remote memo, mode %u refused", mode);
        return 1;
    }
    uint8_t remote = 0;
    if (mode == 0) {
        // Mode 0 needs the monitor link first, then the video server, then the recorder. Each
        // failure below undoes the steps already taken in reverse, since a link left held would
        // keep the monitor occupied.
        if (req_memo_monlink(0) == 0) {
            const int period = kind == MEMO_KIND_SD ? MEMO_SERVER_PERIOD_VIDEO : MEMO_SERVER_PERIOD_PHOTO;
            if (Env().server_start(0, period) != 0) {
                TRACE_PRINT("!!!!!!!!!!Api_LocalMemo_VideoServer_Start Err!!!!!!!!!!!\n");
                close_memo_monlink();
                return 1;
            }
            Memo_Playback_Info_Clear();
            Env().wait_ms(1000);
            if (memo_video_record_start(0) != 0) {
                Env().server_stop();
                MemoSdSpaceControl();
                TRACE_PRINT("!!!!!!!!!!memo_video_record_start Err!!!!!!!!!!!\n");
                close_memo_monlink();
                return 1;
            }
        } else {
            mode = 1;  // the monitor is in use: only its remote video can be recorded
        }
    }
    // Deliberately not an else of the block above: a mode 0 request that could not get the monitor
    // arrives here as mode 1. Any mode other than 0 or 1 is refused.
    if (mode == 1) {
        if (Env().remote_link() != 0) return 1;
        Memo_Playback_Info_Clear();
        if (memo_video_record_start(0) != 0) return 1;
        remote = 1;
    } else if (mode != 0) {
        return 1;
    }
    // The counters are raised only now that the recorder has started, so a refused memo is never
    // counted.
    int unread = 0, total = 0;
    get_memo_data_byroomid(Folder().c_str(), &unread, &total, 1);
    // the run record first: whoever reads it after the answer sees this memo
    SetRecording(1, remote, uint32_t(now), mono);
    Answer(rq, 0, unread, total);
    return 0;
}

// ends a running memo; link: the memo monitor link is released too ('B'; for 'E' the
// requester holds the monitor and handles the link)
void EndMemo(bool link)
{
    // Makes a repeated end harmless: with no memo running nothing is stopped, yet StopMemo still
    // answers the requester.
    if (!memo_run.run.recording) return;
    // The flag is cleared while the start times and the remote mark are kept. The remote mark is
    // still needed below to decide whether the server was started for this memo.
    SetRecording(0, memo_run.run.remote, memo_run.run.start_time, memo_run.run.start_mono_ms);
    // The copy is taken before the state goes back to idle, because the state tells whether the
    // video recorder or the photo capture has to be stopped.
    const one_vd_record_t rec = MemoRecord_Get();
    if (rec.state == MEMO_STATE_VIDEO)
        Env().record_end();
    else if (rec.state == MEMO_STATE_PHOTO)
        Env().capture_stop();
    MemoRecord_Update([](one_vd_record_t& r) { r.state = MEMO_STATE_IDLE; });
    // A remote memo started neither the video server nor the memo monitor link, so there is
    // nothing of either to release.
    if (memo_run.run.remote == 0) {
        Env().server_stop();
        if (link) close_memo_monlink();
    }
    if (rec.kind == MEMO_KIND_SD) {
        MemoSdRoomSpaceControl();
        MemoSdSpaceControl();
    }
}

void StopMemo(const MemoRequest& rq)
{
    // 'B' comes over the serial line and is answered there. 'E' comes from a task that waits in
    // CloseByMonlink, so its answer must go to that task's queue, and only after the memo has
    // really ended.
    EndMemo(rq.sub == 'B');
    if (rq.sub == 'E')
        send_memo_n329rsp_msg(rq.sender, rq.type, rq.sub);
    else
        Answer(rq, 0);
}

// ---------- playback ----------

void LoseList()
{
    memo_release_recordlist();
}

// Guards the uses of memo_recordlist()[index], as the list is null while none exists.
bool HasList() { return memo_recordlist() != nullptr && memo_recordlist_total() > 0; }

void PlayAt(int index)
{
    // An index outside the list plays nothing, so callers need not check it again.
    if (!HasList() || index < 0 || index >= memo_recordlist_total()) return;
    memo_video_playback_start(memo_recordlist()[index].name, 0);
}

void VideoLed(int pattern) { API_LedControl(LED_SBU_NORMAL, pattern, LED_VIDEO, 0); }

void SetPosition(int index, int total, int unread, int readed)
{
    // The four values change together under the lock, so another thread never sees a new index
    // with old counts.
    Lock g(memo_run.view_lock);
    memo_run.current_index = index;
    memo_run.cur_room_total = Clamp(total);
    memo_run.cur_room_unread = Clamp(unread);
    memo_run.cur_room_readed = readed < 0 ? 0 : readed;
}

void PlaybackOpen(const MemoRequest& rq)
{
    const int kind = Judge_SdCardLink();
    if (create_video_record_filedir(reinterpret_cast<const char*>(rq.data), kind) != 0) {
        Answer(rq, 1);
        return;
    }
    const std::string folder = Folder();
    // Expired photos go before the list is read, otherwise the list would name files that are
    // about to vanish.
    if (kind == MEMO_KIND_NAND) DelLocalNandMemoOldFile2();
    // The list is read before the monitor link is requested, so a room without memos is refused
    // without disturbing the monitor. If the link is then refused, the list has to be dropped
    // again.
    if (memo_get_recordlist(folder.c_str()) != 0) {
        Answer(rq, 1);
        return;
    }
    if (req_playback_monlink() != 0) {
        LoseList();
        Answer(rq, 1);
        return;
    }
    memo_vd_playback_stop();
    const int count = memo_recordlist_total();
    int unread = 0, total = 0;
    if (get_memo_data_byroomid(folder.c_str(), &unread, &total, 0) != 0) unread = total = 0;
    // The files found decide, not the counter file. With a counter of 12 total and 11 unread but
    // only 10 files in the folder, both become 10 and are written back.
    if (total != count) {
        total = count;
        set_memo_total_byroomid(folder.c_str(), total);
    }
    if (unread > total) {
        unread = total;
        set_memo_unread_byroomid(folder.c_str(), unread);
    }
    SetPosition(0, total, unread, 0);
    Answer(rq, 0, unread, total);
    PlayAt(0);
    API_Camera_On();
    memo_run.info_state = 1;
    Memo_Playback_Info_Display(0);
    // Opening counts all memos as read. The answer above still carried the number, say 3, while
    // the file now gets 0, and read equals unread so that later answers give 3 - 3 = 0.
    if (unread > 0) {
        SetPosition(0, total, unread, unread);
        set_memo_unread_byroomid(folder.c_str(), 0);
    }
    VideoLed(LED_STATUS_NormalFlashing);
}

// 'g' and 'i': the playback ends; link: the playback link is released too
void PlaybackOff(bool link)
{
    // The position returns to the first memo while the counts stay. Once the list is released
    // below, playback commands other than 'a', 'g' and 'i' are ignored until the next opening.
    SetPosition(0, memo_run.cur_room_total, memo_run.cur_room_unread, memo_run.cur_room_readed);
    memo_vd_playback_stop();
    LoseList();
    Memo_Playback_Info_Clear();
    if (link) close_playback_monlink();
    API_Camera_Off();
    VideoLed(LED_STATUS_LightOFF);
}

void PlaybackDelete(const MemoRequest& rq)
{
    const std::string folder = Folder();
    int index = memo_run.current_index;
    int total = memo_run.cur_room_total > 0 ? memo_run.cur_room_total - 1 : 0;
    int readed = memo_run.cur_room_readed;
    int unread = memo_run.cur_room_unread;
    set_memo_total_byroomid(folder.c_str(), total);
    // The newest memos come first, so those with an index below the unread count were the unread
    // ones. Deleting index 1 of 5 with 2 unread and 2 read gives total 4 and 1 for both, and the
    // file gets 1 - 1 = 0.
    if (index < readed && readed > 0) readed--;
    if (index < unread && unread > 0) unread--;
    set_memo_unread_byroomid(folder.c_str(), unread - readed > 0 ? unread - readed : 0);
    SetPosition(index, total, unread, readed);
    memo_vd_playback_stop();
    Env().wait_ms(200);
    const std::string name = memo_recordlist()[index].name;
    memo_vd_playback_delete(name.c_str());
    // The list is rebuilt because each entry behind the deleted one moves up by one. When no memo
    // is left this fails, and the playback ends with result 1.
    if (memo_get_recordlist(folder.c_str()) != 0) {
        Answer(rq, 1);
        close_playback_monlink();
        API_Camera_Off();
        return;
    }
    AnswerPlayback(rq);
    // The same index now names the memo after the deleted one. Deleting the last, index 4 of 5,
    // leaves 4 entries, so it goes on with the first.
    if (index >= memo_recordlist_total()) index = 0;
    SetPosition(index, total, unread, readed);
    PlayAt(index);
    Memo_Playback_Info_Display(0);
}

void Playback(const MemoRequest& rq)
{
    // 'a' creates the list and so cannot need one. 'g' and 'i' pass as well, because a requester
    // waiting for their answer would otherwise run into its timeout.
    if (rq.sub != 'a' && rq.sub != 'g' && rq.sub != 'i' && !HasList()) {
        TRACE_TAG("MEMO", "playback '%c' without a record list: ignored", rq.sub);
        return;
    }
    const std::string folder = Folder();
    switch (rq.sub) {
    case 'a': PlaybackOpen(rq); break;
    case 'b':
        memo_video_playback_pause();
        AnswerPlayback(rq);
        break;
    case 'c':
        memo_video_playback_continue();
        AnswerPlayback(rq);
        break;
    case 'd': {
        int index = memo_run.current_index + 1;
        int readed = memo_run.cur_room_readed;
        // Next wraps round: after the last memo the first is played again.
        if (index >= memo_recordlist_total()) {
            index = 0;
        } else if (readed < memo_run.cur_room_unread && index >= readed) {
            readed++;
            set_memo_unread_byroomid(folder.c_str(), memo_run.cur_room_unread - readed);
        }
        SetPosition(index, memo_run.cur_room_total, memo_run.cur_room_unread, readed);
        AnswerPlayback(rq);
        memo_vd_playback_stop();
        PlayAt(index);
        Memo_Playback_Info_Display(0);
        break;
    }
    case 'e': {
        int index = memo_run.current_index - 1;
        // Previous wraps the other way: from index 0 of 5 it goes to index 4.
        if (index < 0) index = memo_recordlist_total() - 1;
        SetPosition(index, memo_run.cur_room_total, memo_run.cur_room_unread, memo_run.cur_room_readed);
        AnswerPlayback(rq);
        memo_vd_playback_stop();
        PlayAt(index);
        Memo_Playback_Info_Display(0);
        break;
    }
    case 'f': PlaybackDelete(rq); break;
    case 'g':
        AnswerPlayback(rq);
        PlaybackOff(true);
        break;
    case 'i':
        // No playback link is released here, since the requester of 'i' deals with it itself. The
        // answer goes out last, so when the requester gets it the player is already stopped.
        PlaybackOff(false);
        send_memo_n329rsp_msg(rq.sender, rq.type, rq.sub);
        break;
    case 'j':
        memo_vd_playback_stop();
        Env().wait_ms(200);
        memo_vd_playback_delete_all();
        LoseList();
        Memo_Playback_Info_Clear();
        close_playback_monlink();
        API_Camera_Off();
        VideoLed(LED_STATUS_LightOFF);
        // Result 1 with both counts 0, the same answer as when a single deletion has removed the
        // last memo.
        Answer(rq, 1);
        break;
    case 'k':
        // Only the text is hidden. Playback runs on and the ticks still update shown_sec, so that
        // 'l' can bring back the right time.
        memo_run.info_state = 0;
        Memo_Playback_Info_Clear();
        AnswerPlayback(rq);
        break;
    case 'l':
        memo_run.info_state = 1;
        Memo_Playback_Info_Display(1);
        AnswerPlayback(rq);
        break;
    default: TRACE_TAG("MEMO", "playback '%c': not known", rq.sub); break;
    }
}

// ---------- the other requests ----------

void SdCard(const MemoRequest& rq)
{
    if (rq.sub == 'U') {
        TRACE_PRINT("----M_C_SD_CARD_FORMAT----\r");
        if (!Judge_SdCardLink()) {
            Answer(rq, 0);
            return;
        }
        Answer(rq, memo_format_sdcard() == 0 ? 0 : 1);
        return;
    }
    if (rq.sub == 'S') {
        const std::string folder = Folder();
        const char* text = reinterpret_cast<const char*>(rq.data);
        if (!folder.empty() && folder.find(text) != std::string::npos) {
            memo_vd_playback_delete_all();
            Answer(rq, 0);
        }
    }
}

void WritePara(const MemoRequest& rq)
{
    if (rq.sub != '&') return;
    const char* room = reinterpret_cast<const char*>(rq.data);
    const int kind = Judge_SdCardLink();
    if (create_video_record_filedir(room, kind) != 0) {
        TRACE_TAG("MEMO", "room name refused");
        // An empty room makes StartMemo refuse each memo until a valid name has been set.
        memo_run.room[0] = '\0';
        Answer(rq, 1);
        return;
    }
    // The bare room name is kept, not the folder, because StartMemo builds the folder again for
    // whichever storage is present at that time.
    snprintf(memo_run.room, sizeof memo_run.room, "%s", room);
    Answer(rq, 0);
}

const char* TypeName(uint8_t type)
{
    switch (type) {
    case M_R_PARA: return "M_R_PARA";
    case M_W_PARA: return "M_W_PARA";
    case M_R_STATUS: return "M_R_STATUS";
    case M_C_RECORD: return "M_C_RECORD";
    case M_C_SD_CARD: return "M_C_SD_CARD";
    case M_C_PLAYBACK: return "M_C_PLAYBACK";
    case M_C_ALBUM: return "M_C_ALBUM";
    case M_PLAYBACK_TICK: return "M_PLAYBACK_TICK";
    default: return "unknown";
    }
}

// Names the requests whose data is used as a C string. Their data must contain a terminating zero,
// or the handlers would read past the message.
bool NeedsText(uint8_t type, uint8_t sub)
{
    return (type == M_W_PARA && sub == '&') || (type == M_C_SD_CARD && sub == 'S') ||
           (type == M_C_PLAYBACK && sub == 'a');
}

void* memo_task(void* task)
{
    // The photo list is built on the task's own thread before the first request is served, so that
    // no handler finds it unfilled.
    MemoLocalNandListInit();
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

// posts [121, own id, type, sub] with a pad byte where the line puts its sum, then awaits
// [own id, 121, type | 0x80, sub]
struct MemoAnswerKey {
    uint8_t task;
    uint8_t sub;
};

// The subcommand is compared too, so a late answer to a playback end ('i') is not taken for the
// answer to a memo end ('E').
bool IsMemoAnswer(const uint8_t* reply, int len, const void* ctx)
{
    const auto* k = static_cast<const MemoAnswerKey*>(ctx);
    return len >= VDP_MSG_HEAD_LEN && reply[0] == k->task && reply[1] == MSG_ID_MEMO && reply[3] == k->sub;
}

// Ends a playback or memo on behalf of another task. It returns 0 when the answer arrived and -1
// when the message could not be posted or no answer came within ms. A caller without a reply queue
// gets 0 as soon as the message is posted, which does not mean that the end has been carried out.
int CloseByMonlink(uint8_t type, uint8_t sub, int ms)
{
    vdp_task_t* task = GetCurrentTask();
    const uint8_t id = task ? uint8_t(task->task_id) : 0;
    if (id == MSG_ID_MEMO) {
        // the memo task itself: it would wait for its own answer
        if (type == M_C_PLAYBACK)
            memo_vd_playback_stop();
        else
            EndMemo(false);
        return 0;
    }
    const uint8_t msg[VDP_MSG_HEAD_LEN + 1] = {MSG_ID_MEMO, id, type, sub, 0};
    const bool waits = task && task->p_syc_buf && task->p_syc_buf->pQBuf;
    // Answers left over from an earlier wait are thrown away first. This must come before the
    // post, or the answer to this very request could be lost.
    if (waits) DrainBusinessReplies(task->p_syc_buf);
    if (API_PostTaskRequest(MSG_ID_MEMO, msg, sizeof msg) != 0) {
        TRACE_PRINT("-----------API_MenuDisplay:push_vdp_common_queue just full-----------\n");
        return -1;
    }
    if (!waits) return 0;
    const MemoAnswerKey key = {id, sub};
    uint8_t reply[32];
    int len = 0;
    return WaitForBusinessACK_Match(task->p_syc_buf, type, IsMemoAnswer, &key, reply, sizeof reply, &len, ms) ? 0
                                                                                                            : -1;
}

}  // namespace

// Data is not copied: r->data points into b and is valid only as long as that buffer. A record
// start and a tick need at least one data byte, since their handlers read data[0] unchecked.
int MemoRequest_Unpack(const uint8_t* b, int len, MemoRequest* r)
{
    if (!b || !r || len < VDP_MSG_HEAD_LEN) return -1;
    *r = {b[0], b[1], b[2], b[3], b + VDP_MSG_HEAD_LEN, len - VDP_MSG_HEAD_LEN};
    if ((r->type == M_C_RECORD && r->sub == 'A') || r->type == M_PLAYBACK_TICK) return r->data_len >= 1 ? 0 : -1;
    if (NeedsText(r->type, r->sub)) return memchr(r->data, '\0', size_t(r->data_len)) ? 0 : -1;
    return 0;
}

int MemoRsp_Pack(uint8_t type, uint8_t sub, uint8_t result, int unread, int total, uint8_t* out)
{
    out[0] = MSG_ID_MEMO;
    out[1] = MSG_ID_MEMO;
    out[2] = uint8_t(type | VDP_REPLY_BIT);
    out[3] = sub;
    out[4] = result;
    // Both counts go out low byte first, so 300 is sent as 2C 01.
    PutLe16(out + 5, uint16_t(Clamp(unread)));
    PutLe16(out + 7, uint16_t(Clamp(total)));
    return MEMO_RSP_LEN;
}

void send_memo_rsp_msg(uint8_t type, uint8_t sub, uint8_t result, int unread, int total)
{
    uint8_t out[MEMO_RSP_LEN];
    MemoRsp_Pack(type, sub, result, unread, total, out);
    TRACE_PRINT("-----------send_memo_rsp_msg ----unread = %04d,total =%04d\n", Clamp(unread), Clamp(total));
    vdp_uart_send_data(out, sizeof out);
}

void send_memo_n329rsp_msg(uint8_t task_id, uint8_t type, uint8_t sub)
{
    const uint8_t out[MEMO_TASK_RSP_LEN] = {task_id, MSG_ID_MEMO, uint8_t(type | VDP_REPLY_BIT), sub, 1};
    if (API_PostTaskReply(task_id, out, sizeof out) != 0) TRACE_TAG("MEMO", "no answer to task %u", task_id);
}

void memo_mesg_data_process(uint8_t* msg, int len)
{
    TRACE_PRINT("-----memo_mesg_data_process----\r");
    MemoRequest rq{};
    // the serial line hands its sum byte on; the unit's own posts carry a pad byte in its place
    if (MemoRequest_Unpack(msg, len - 1, &rq) != 0) {
        TRACE_TAG("MEMO", "memo request of %d bytes (type %d) too short, dropped", len - 1,
                  msg && len >= 3 ? msg[2] : -1);
        return;
    }
    TRACE_PRINT("----%s '%c'----\r", TypeName(rq.type), rq.sub >= 0x20 && rq.sub < 0x7F ? rq.sub : '?');
    switch (rq.type) {
    case M_W_PARA: WritePara(rq); break;
    case M_C_RECORD:
        // StartMemo answers a success itself, as it holds the new counts. Only a refusal is
        // answered here, so the requester gets exactly one answer.
        if (rq.sub == 'A')
            StartMemo(rq) == 0 ? void() : Answer(rq, 1);
        else if (rq.sub == 'B' || rq.sub == 'E')
            StopMemo(rq);
        break;
    case M_C_SD_CARD: SdCard(rq); break;
    case M_C_PLAYBACK: Playback(rq); break;
    case M_PLAYBACK_TICK: DisplayPlaybackTiming(rq.data[0]); break;
    default: break;  // M_R_PARA, M_R_STATUS, M_C_ALBUM: nothing to do
    }
}

// Works on the folder and kind set before by create_video_record_filedir. The recorder is started
// between the two record updates and outside the record's lock, with the copy in rec, so its
// threads can reach the record meanwhile. Without a folder nothing is started and -1 is returned.
int memo_video_record_start(int value)
{
    if (API_RecordState() != RECORD_IDLE) Env().record_end();
    // the name follows the record's kind; the update may call nothing of the storage module
    char name[MEMO_PATH_MAX] = {};
    create_video_record_filename(name, sizeof name);
    one_vd_record_t rec{};
    MemoRecord_Update([&](one_vd_record_t& r) {
        r.value = value;
        memcpy(r.filename, name, sizeof r.filename);
        rec = r;
    });
    TRACE_PRINT("-------filename:%s------\r\n", rec.filename);
    int rc = -1;
    if (rec.filedir[0]) {
        rc = rec.kind == MEMO_KIND_SD ? Env().record_start(rec.filedir, rec.filename, MEMO_VIDEO_SECONDS, RecordEnded)
                                      : Env().capture_start(rec.filedir, rec.filename, CaptureEnded);
    }
    MemoRecord_Update([&](one_vd_record_t& r) {
        if (rc == 0) {
            r.state = r.kind == MEMO_KIND_SD ? MEMO_STATE_VIDEO : MEMO_STATE_PHOTO;
            r.recording = 1;
        } else {
            // Marks the name as one for which no file is being written. The state is left as it
            // was.
            r.filename[0] = '-';
        }
    });
    return rc == 0 ? 0 : -1;
}

int memo_video_playback_start(const char* name, int value)
{
    if (!name || strnlen(name, MEMO_NAME_LEN + 1) != size_t(MEMO_NAME_LEN)) {
        TRACE_TAG("MEMO", "not a memo name: not played");
        return -1;
    }
    const std::string path = Folder() + "/" + name;
    // Held until elapsed is set to 0 below, so a tick from the player's thread waits and cannot
    // count on the previous memo's seconds.
    Lock g(memo_run.playback_lock);
    char format[4] = {};
    memcpy(format, name + kExtAt, 3);
    TRACE_PRINT("---filename:%s----format:%s---\r\n", name, format);
    one_vd_playback_t& p = memo_run.playback;
    p.value = value;
    snprintf(p.filename, sizeof p.filename, "%s", name);
    // Compares from the dot on: in "211122_171604.avi" the dot is at index 13 and the extension
    // starts at 14. The length check above makes these positions readable.
    if (strcmp(name + kExtAt - 1, ".avi") == 0) {
        int seconds = 0;
        if (Env().playback_start(path.c_str(), &seconds, memo_vd_playback_second_step) != 0) return -1;
        p.state = MEMO_PLAY_AVI;
        p.length = seconds;
    } else if (strcmp(name + kExtAt - 1, ".jpg") == 0) {
        if (Env().jpeg_show(path.c_str()) < 0) return -1;
        p.state = MEMO_PLAY_JPEG;
        p.length = 0;
    } else {
        return -1;
    }
    p.elapsed = 0;
    return 0;
}

// Does nothing when idle, so callers use it before each new memo without asking first. A paused
// video is closed like a running one, and a photo has its own stop call.
void memo_vd_playback_stop(void)
{
    Lock g(memo_run.playback_lock);
    one_vd_playback_t& p = memo_run.playback;
    if (p.state == MEMO_PLAY_AVI || p.state == MEMO_PLAY_AVI_PAUSED) {
        p.state = MEMO_PLAY_IDLE;
        Env().playback_close();
    } else if (p.state == MEMO_PLAY_JPEG) {
        p.state = MEMO_PLAY_IDLE;
        Env().jpeg_stop();
    }
}

// Returns 1 only when a running video was paused. Photos, idle and an already paused video give 0
// and leave the player alone.
int memo_video_playback_pause(void)
{
    Lock g(memo_run.playback_lock);
    if (memo_run.playback.state != MEMO_PLAY_AVI) return 0;
    memo_run.playback.state = MEMO_PLAY_AVI_PAUSED;
    Env().playback_pause();
    return 1;
}

int memo_video_playback_continue(void)
{
    Lock g(memo_run.playback_lock);
    if (memo_run.playback.state != MEMO_PLAY_AVI_PAUSED) return 0;
    memo_run.playback.state = MEMO_PLAY_AVI;
    Env().playback_continue();
    return 1;
}

// Called on the player's thread once per step. It only counts and posts, which leaves the drawing
// and start_time to the memo task.
void memo_vd_playback_second_step(void)
{
    uint8_t msg[7] = {MSG_ID_MEMO, kNoTask, M_PLAYBACK_TICK, 0, 0, 0, 0};
    {
        Lock g(memo_run.playback_lock);
        one_vd_playback_t& p = memo_run.playback;
        p.elapsed++;
        // One byte carries the seconds, so from 255 on the shown time stands still instead of
        // jumping back to 0.
        msg[4] = uint8_t(p.elapsed > 255 ? 255 : p.elapsed);
        msg[5] = uint8_t(p.length > 255 ? 255 : p.length);
    }
    API_PostTaskRequest(MSG_ID_MEMO, msg, sizeof msg);
}

// Draws the room name and a line such as "[1/5]    211122_171604.avi", then the time. With
// keep_time 0 the clock starts at the memo's own time, otherwise it continues from the last tick,
// as needed when the text is switched on again in mid-play.
void Memo_Playback_Info_Display(int keep_time)
{
    Env().osd_clear(80, 10, 600, 40);
    if (memo_run.info_state != 1) return;
    const std::string folder = Folder();
    const size_t slash = folder.rfind('/');
    const std::string room = slash == std::string::npos ? folder : folder.substr(slash + 1);
    Env().osd_text(80, 10, room.c_str());
    const int index = memo_run.current_index;
    const char* name = HasList() && index < memo_recordlist_total() ? memo_recordlist()[index].name : "";
    char line[64];
    snprintf(line, sizeof line, "[%d/%d]    %s", index + 1, memo_recordlist_total(), name);
    Env().osd_text(180, 10, line);
    struct tm when {};
    if (memo_name_parse(name, &when, nullptr) == 0) {
        Lock g(memo_run.view_lock);
        memo_run.start_time = when;
    }
    DisplayPlaybackTiming(keep_time ? memo_run.shown_sec : 0);
}

// sec_cnt is the time since the memo's start, not a step, so a lost tick corrects itself with the
// next one.
void DisplayPlaybackTiming(int sec_cnt)
{
    memo_run.shown_sec = sec_cnt;
    struct tm t = memo_run.start_time;
    // The seconds may exceed 59 here and mktime carries them over: 17:16:55 plus 10 becomes
    // 17:17:05, across midnight and month ends too. The -1 lets it find out by itself whether
    // summer time applies.
    t.tm_sec += sec_cnt;
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    struct tm s {};
    localtime_r(&at, &s);
    // tm_year counts from 1900, so 2021 is 121 and gives 21. The first two layouts put "20" in
    // front of it.
    const int year = s.tm_year % 100;
    char text[48];
    switch (Env().date_format()) {
    case 1:
        snprintf(text, sizeof text, "%02d/%02d/20%02d %02d:%02d:%02d", s.tm_mday, s.tm_mon + 1, year, s.tm_hour,
                 s.tm_min, s.tm_sec);
        break;
    case 2:
        snprintf(text, sizeof text, "%02d/%02d/20%02d %02d:%02d:%02d", s.tm_mon + 1, s.tm_mday, year, s.tm_hour,
                 s.tm_min, s.tm_sec);
        break;
    default:
        snprintf(text, sizeof text, "%02d/%02d/%02d %02d:%02d:%02d", year, s.tm_mon + 1, s.tm_mday, s.tm_hour,
                 s.tm_min, s.tm_sec);
        break;
    }
    TRACE_PRINT("DisplayPlaybackTiming %s sec_cnt = %d\n", text, sec_cnt);
    // Checked only after shown_sec has been stored, so the time is kept up while the text is
    // hidden.
    if (memo_run.info_state != 1) return;
    Env().osd_clear(80, 50, 640, 45);
    Env().osd_text(80, 50, text);
}

void Memo_Playback_Info_Clear(void)
{
    Env().osd_clear(80, 10, 640, 45);
    Env().osd_clear(80, 50, 640, 45);
}

int ClosePlayback_ByMonlink(void) { return CloseByMonlink(M_C_PLAYBACK, 'i', MEMO_CLOSE_PLAYBACK_WAIT_MS); }

int CloseMemo_ByMonlink(void) { return CloseByMonlink(M_C_RECORD, 'E', MEMO_CLOSE_RECORD_WAIT_MS); }

int Memo_RecordingRemote(void) { return memo_run.recording_remote.load(); }

// Posts the end of a remote memo and does not wait. If the memo ends before the message is served,
// EndMemo finds nothing to do.
void Memo_ClientVideoOff(void)
{
    if (!Memo_RecordingRemote()) return;
    const uint8_t msg[VDP_MSG_HEAD_LEN + 1] = {MSG_ID_MEMO, uint8_t(GetCurrentTaskId()), M_C_RECORD, 'E', 0};
    if (API_PostTaskRequest(MSG_ID_MEMO, msg, sizeof msg) != 0) TRACE_TAG("MEMO", "memo end not posted");
}

// The two parts are copied under separate locks, one after the other, so the playback part may be
// slightly newer than the rest.
MemoTaskView MemoTask_View(void)
{
    MemoTaskView v{};
    {
        Lock g(memo_run.view_lock);
        v.run = memo_run.run;
        v.current_index = memo_run.current_index;
        v.cur_room_total = memo_run.cur_room_total;
        v.cur_room_unread = memo_run.cur_room_unread;
        v.cur_room_readed = memo_run.cur_room_readed;
        v.start_time = memo_run.start_time;
    }
    v.info_state = memo_run.info_state.load();
    Lock g(memo_run.playback_lock);
    v.playback = memo_run.playback;
    return v;
}

// Clears the run, position and playback state, the room and the memo record, so no memo can start
// until '&' sets a room again. The Env() table and the record list are not touched.
void zaf_TaskInit_Memo(void)
{
    MemoRecord_Update([](one_vd_record_t& r) { r = one_vd_record_t{}; });
    {
        Lock g(memo_run.playback_lock);
        memo_run.playback = one_vd_playback_t{};
    }
    Lock g(memo_run.view_lock);
    memo_run.run = Memo_Run_t{};
    memo_run.recording_remote.store(0);
    memo_run.room[0] = '\0';
    memo_run.current_index = memo_run.cur_room_total = memo_run.cur_room_unread = memo_run.cur_room_readed = 0;
    memo_run.info_state.store(0);
    memo_run.start_time = {};
    memo_run.shown_sec = 0;
}

int init_vdp_memo_task(void)
{
    if (!task_memo.p_msg_buf || !task_memo.p_msg_buf->pQBuf) {
        TRACE_E("task 121: its queues were not created");
        return -1;
    }
    // Must come before the task starts, as room and shown_sec are written without a lock that the
    // task would respect.
    zaf_TaskInit_Memo();
    return TaskTable_StartTask(&task_memo, memo_task, memo_mesg_data_process);
}

void MemoTask_SetEnvForTest(const MemoEnv* env) { memo_run.env.store(env ? env : &kRealEnv); }

void MemoTask_ResetForTest(void)
{
    // a type the handler ignores, with its pad byte
    const uint8_t wake[VDP_MSG_HEAD_LEN + 1] = {MSG_ID_MEMO, 0, M_R_PARA, 0, 0};
    // The task is stopped first, because the record list belongs to its thread and may be released
    // from here only when that thread no longer runs.
    vdp_task_stop(&task_memo, wake, sizeof wake);
    memo_release_recordlist();
    zaf_TaskInit_Memo();
}
