// Memo storage: where memos lie (one folder per room: videos on the SD card, photos on NAND),
// their date-and-time names, the per-room counter file "racord.dat", the in-memory list of
// NAND photos with its limit and expiry, the record list used for playback, and the space
// control that deletes old memos. Runs on the memo task's thread except where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

constexpr int MEMO_KIND_NAND = 0;  // JPEG photos below MEMO_NAND_BASE
constexpr int MEMO_KIND_SD = 1;    // AVI videos below MEMO_SD_BASE
constexpr const char* MEMO_SD_MOUNT = "/mnt/sdcard";
constexpr const char* MEMO_SD_BASE = "/mnt/sdcard/video";
constexpr const char* MEMO_NAND_BASE = "/mnt/nand1-2/photo";
constexpr const char* MEMO_NAND_MOUNT = "/mnt/nand1-2";
constexpr const char* MEMO_COUNTER_FILE = "racord.dat";

constexpr int MEMO_PATH_MAX = 100;     // room folder and file name fields of the memo record
constexpr int MEMO_NAME_LEN = 17;      // "yymmdd_hhmmss.ext"
constexpr int MEMO_RECORD_NAME_MAX = 19;
constexpr int MEMO_COUNTER_MAX = 9999;  // four digits in the counter file
constexpr int Max_LocalMemo_Nums = 320;
constexpr int MEMO_ROOM_MAX_FILES = 200;
constexpr long MEMO_EXPIRE_SECONDS = 30L * 24 * 3600;  // 2,592,000 s
constexpr uint64_t MEMO_NAND_MIN_FREE_KB = 5000;
constexpr int MEMO_CLOCK_SET_AFTER_YEAR = 2014;  // a clock at or before it was never set

// memo record states
constexpr int MEMO_STATE_IDLE = 0;
constexpr int MEMO_STATE_VIDEO = 1;
constexpr int MEMO_STATE_PHOTO = 2;

// ---- storage kind, folders, names ----
// 1 when the folder /mnt/sdcard can be opened (a card is mounted), else 0; any thread
int Judge_SdCardLink(void);

// the memo record: one for the system, reached by the memo task, the recorder's and the
// capture's threads, so every access goes through the two calls below
struct one_vd_record_t {
    int state;                      // MEMO_STATE_*
    char filename[MEMO_PATH_MAX];   // current file name
    char filedir[MEMO_PATH_MAX];    // current room folder (unit path), "" when none
    int value;                      // the value given at start
    int recording;                  // recording flag
    int kind;                       // storage kind of the current request
};
// a copy of the memo record, taken under its lock
one_vd_record_t MemoRecord_Get(void);
// runs fn on the memo record under its lock (fn calls nothing of this module)
void MemoRecord_Update(const std::function<void(one_vd_record_t&)>& fn);

// sets the current room folder (base of kind, '/', room) and kind in the memo record; 0, or -1
// when the room name is refused (not one safe name component, or too long): the current
// folder then becomes "" so that nothing is stored for a refused room
int create_video_record_filedir(const char* room, int kind);
// the same folder into out (cap bytes); 0, or -1 refused (out becomes "")
int create_video_record_filedir2(const char* room, int kind, char* out, size_t cap);
// the memo file name for now and the current kind ("211122_171604.avi") into out; 0, or -1
// when out holds fewer than MEMO_NAME_LEN + 1 bytes
int create_video_record_filename(char* out, size_t cap);
// 0 and the date and time (and extension "avi"/"jpg" when ext is given, 4 bytes) of a memo
// file name; -1 when the name is not of the memo form or its date or time is out of range
int memo_name_parse(const char* name, struct tm* when, char* ext);
// 0, or -1 when a mkdir failed: creates every missing folder of the unit path up to its last
// '/' with rwxr-x---; any thread
int create_multi_dir(const char* path);

// ---- space ----
// 0 and the free and total KB of the file system holding the unit path; -1 statfs failed
int getSdcardSize(const char* path, uint64_t* free_kb, uint64_t* total_kb);
// getSdcardSize of /mnt/sdcard
int API_GetSDCardSize(uint64_t* free_kb, uint64_t* total_kb);
// 0 when the card has at least 10 % free, -2 when less, -1 when it cannot be measured
int getSdcardSpace(void);
// 0 when /mnt/nand1-2 has 5000 KB free or more, -2 when less, -1 when it cannot be measured
int JudgeLocalNandForMemo(void);

// ---- counter file ----
// the bytes of a counter file: "unread:%04d\n" "total:%04d\n"; values kept to 0..9999
struct MemoCounterText {
    int unread;
    int total;
    size_t unread_at;  // where the four digits of each line stand in the text
    size_t total_at;
};
// the length of the file text for the two values written into out, -1 when cap is too small
int MemoCounter_Pack(int unread, int total, char* out, size_t cap);
// 0 and the values, -1 when either line is missing or malformed
int MemoCounter_Unpack(const char* text, size_t len, MemoCounterText* out);

// 0 and both counts of the room folder (each raised by 1 first when increment is set); a
// missing file is created with 0/0 (1/1 with increment); -1 when the file is damaged (it is
// deleted, the next access creates it anew) or cannot be read or written
int get_memo_data_byroomid(const char* folder, int* unread, int* total, int increment);
// 0, or -1 when the file is missing, damaged (then deleted) or cannot be written
int set_memo_total_byroomid(const char* folder, int total);
int set_memo_unread_byroomid(const char* folder, int unread);

// ---- record list (memo task's thread) ----
struct MemoRecordEntry {
    char name[MEMO_RECORD_NAME_MAX + 1];
    time_t mtime;
};
// 0 and the memos of the folder in precord_list, newest first; -1 when the folder cannot be
// opened or holds no memo (the list is then released)
int memo_get_recordlist(const char* folder);
// drops the record list
void memo_release_recordlist(void);
// precord_list: null while no list exists; total_record entries
const MemoRecordEntry* memo_recordlist(void);
int memo_recordlist_total(void);

// ---- NAND photo list (memo task and JPEG capture threads) ----
struct LocalMemoEntry {
    time_t mtime;
    std::string folder;  // unit path of the room folder
    std::string name;
};
// rebuilds the list from every room folder inside /mnt/nand1-2/photo
void MemoLocalNandListInit(void);
// 0, or -1 when the oldest photos could not be deleted to make room or the new file cannot
// be read; registers a photo the capture has written (JPEG capture thread)
int AddMemoToLocalNand(const char* folder, const char* name);
// with a name: drops the first entry of that folder and name; without: every entry of the folder
void DelMemoToLocalNandEntry(const char* folder, const char* name);
// deletes every photo (file and entry) more than 30 days away from now, once the clock is set
void DelLocalNandMemoOldFile2(void);
// a copy of the list, newest first
std::vector<LocalMemoEntry> LocalMemoList_Get(void);
// Local_Memo_List_Num
int LocalMemoList_Num(void);

// ---- space control ----
// deletes expired memos of the current room folder and keeps at most 200; fixes its counters
void MemoSdRoomSpaceControl(void);
// 0, or -1 when the card cannot be measured: above 90 % use, deletes old videos of every
// room until the use is 60 % or less (counter files are left as they are)
int MemoSdSpaceControl(void);

// ---- whole-store operations ----
// 0 formatted (umount, mkfs.vfat of /dev/mmcblk0p1), -1 no card, -2 mkfs.vfat failed
int memo_format_sdcard(void);
// removes every photo and, with a card, every video (key control, control task)
void Api_ClearAllMemo(void);
// 0 copied, -1 no card or a copy failed: the photo folder copied onto the card (key control)
int API_MemoPic_CopyToSdCard(void);
// removes every photo (key control and factory reset, control task)
void LocalNandMemo_RestoreToDefault(void);
// removes the current room folder with every memo in it
void memo_vd_playback_delete_all(void);
// 0, or -1 when the name is refused or the file cannot be removed: one memo of the current
// room folder
int memo_vd_playback_delete(const char* name);

// ---- tests ----
// the wall clock the module reads (null: the real one)
void MemoStorage_SetClockForTest(time_t (*now)(void));
// the file-system measurement (null: statfs); path is the unit path
void MemoStorage_SetStatfsForTest(int (*measure)(const char* path, uint64_t* free_kb, uint64_t* total_kb));
// empties the memo record, the record list and the NAND list; real clock and statfs again
void MemoStorage_ResetForTest(void);
