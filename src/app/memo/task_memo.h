// The memo task (121): records, lists, plays back and deletes memos on the co-processor's
// request, answering each with the room's unread and total counts; and the two waiting entry
// points through which the monitor service ends a recording or a playback.
#pragma once

#include <cstdint>
#include <ctime>

// request types (byte 2)
enum MemoMsgType : uint8_t {
    M_R_PARA = 1,
    M_W_PARA = 2,
    M_R_STATUS = 3,
    M_C_RECORD = 4,
    M_C_SD_CARD = 5,
    M_C_PLAYBACK = 6,
    M_C_ALBUM = 7,
    M_PLAYBACK_TICK = 8,  // posted by the player's tick, never from the serial line
};

constexpr int MEMO_RSP_LEN = 9;
constexpr int MEMO_TASK_RSP_LEN = 5;
constexpr int MEMO_START_GUARD_MS = 5000;
constexpr int MEMO_VIDEO_SECONDS = 10;
constexpr int MEMO_SERVER_PERIOD_VIDEO = 12;
constexpr int MEMO_SERVER_PERIOD_PHOTO = 3;
constexpr int MEMO_CLOSE_PLAYBACK_WAIT_MS = 2000;
constexpr int MEMO_CLOSE_RECORD_WAIT_MS = 2800;
constexpr int MEMO_DATE_FORMAT_PROPERTY = 64;
constexpr uint32_t MEMO_INFO_COLOUR = 0xFFFF;

// playback record states
enum { MEMO_PLAY_IDLE = 0, MEMO_PLAY_AVI = 1, MEMO_PLAY_AVI_PAUSED = 2, MEMO_PLAY_JPEG = 3 };

// one request as the task reads it: the head, and the data within the bytes received
struct MemoRequest {
    uint8_t target;
    uint8_t sender;
    uint8_t type;
    uint8_t sub;
    const uint8_t* data;
    int data_len;
};
// 0, or -1 when the request is shorter than its head or than its type and sub-request need
// (a room name must end with its NUL within the data); len is without the sum byte
int MemoRequest_Unpack(const uint8_t* b, int len, MemoRequest* r);
// [121, 121, type | 0x80, sub, result, unread LE16, total LE16]; MEMO_RSP_LEN
int MemoRsp_Pack(uint8_t type, uint8_t sub, uint8_t result, int unread, int total, uint8_t* out);

// run record of the recording
struct Memo_Run_t {
    uint32_t recording;    // 1 while a memo is being recorded
    uint8_t remote;        // 1: the monitor's remote video; 0: the local server was started
    uint8_t reserved[3];
    uint32_t start_time;   // s, wall clock
    int64_t start_mono_ms; // the guard between two starts is measured here
};

// playback record (under its own mutex: the player's thread ticks it)
struct one_vd_playback_t {
    int state;              // MEMO_PLAY_*
    char filename[100];
    int length;             // s
    int elapsed;            // s
    int value;
};

// the queues main made, then the task's thread; 0, or -1 when the queues are missing or the
// thread cannot start
int init_vdp_memo_task(void);
// clears the memo record, the playback record and the run record
void zaf_TaskInit_Memo(void);
// one request of len bytes (the sum byte included) from the task's queue
void memo_mesg_data_process(uint8_t* msg, int len);

// the 9-byte answer to the co-processor
void send_memo_rsp_msg(uint8_t type, uint8_t sub, uint8_t result, int unread, int total);
// the 5-byte answer [task, 121, type | 0x80, sub, 1] into a task's reply queue
void send_memo_n329rsp_msg(uint8_t task_id, uint8_t type, uint8_t sub);

// 0 recording (state 1 video, 2 photo), -1 failed (the file name then starts with '-')
int memo_video_record_start(int value);
// 0 playing, -1 failed or not a memo name
int memo_video_playback_start(const char* name, int value);
void memo_vd_playback_stop(void);
// 1 paused, 0 nothing to pause
int memo_video_playback_pause(void);
// 1 continued, 0 nothing paused
int memo_video_playback_continue(void);
// the player's one-second tick (player thread)
void memo_vd_playback_second_step(void);

// the information lines of the memo shown: room, "[n/count]    name" and the time line;
// keep_time keeps the elapsed time shown so far
void Memo_Playback_Info_Display(int keep_time);
void DisplayPlaybackTiming(int sec_cnt);
void Memo_Playback_Info_Clear(void);

// 0 answered, -1 queue full or no answer; a caller that is no task only posts (0)
int ClosePlayback_ByMonlink(void);
int CloseMemo_ByMonlink(void);

// 1 while a memo records the monitor's remote video (flag 1); any thread
int Memo_RecordingRemote(void);
// the video client ended: a memo recording its video is ended ([121, 10, 4, 'E'] posted)
void Memo_ClientVideoOff(void);

// the task's view of its state (tests, the demo)
struct MemoTaskView {
    Memo_Run_t run;
    one_vd_playback_t playback;
    int current_index;
    int cur_room_total;
    int cur_room_unread;
    int cur_room_readed;
    int info_state;
    struct tm start_time;
};
MemoTaskView MemoTask_View(void);

// ---- the modules the task drives, as one record (tests pass their own) ----
struct MemoEnv {
    int (*record_start)(const char* folder, const char* name, int seconds, void (*end)(void));
    int (*record_end)(void);
    int (*capture_start)(const char* folder, const char* name, void (*done)(int state));
    int (*capture_stop)(void);
    int (*playback_start)(const char* path, int* seconds, void (*tick)(void));
    int (*playback_pause)(void);
    int (*playback_continue)(void);
    int (*playback_close)(void);
    int (*jpeg_show)(const char* path);
    int (*jpeg_stop)(void);
    int (*server_start)(int dev_id, int period);
    int (*server_stop)(void);
    // 0 when the monitor shows remote video by multicast (req_remotememo_monlink)
    int (*remote_link)(void);
    // property 64: 1 day/month/year, 2 month/day/year, else year/month/day
    int (*date_format)(void);
    void (*osd_text)(int x, int y, const char* text);
    void (*osd_clear)(int x, int y, int w, int h);
    void (*wait_ms)(int ms);
    int64_t (*mono_ms)(void);
    time_t (*wall)(void);
};
// null: the real modules
void MemoTask_SetEnvForTest(const MemoEnv* env);
// stops the task's thread and clears every record (tests)
void MemoTask_ResetForTest(void);
