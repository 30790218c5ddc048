// The business log and the debug task (task 110). Operator-visible events become one-line
// items (API_add_log_item, any thread); the debug task files those of level 100 and above in
// HOME + "mnt/nand1-2/business.log", keeps the file within its line budget at each log sync,
// copies it to the SD card on request, and answers the co-processor's debug commands.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

constexpr int DEBUG_LOG_DOC_LEVEL = 100;   // items of this level and above are filed
constexpr int LOG_ITEM_MAX_CHARS = 249;    // an item line, its newline included
constexpr int LOG_TRIM_AT_LINES = 4000;    // the file's budget: at this many lines it is trimmed
constexpr int LOG_TRIM_KEEP_LINES = 2000;  // the newest lines a trim keeps, whatever the file held
constexpr int LOG_SYNC_TICKS = 600;        // 15 s
constexpr int DEBUG_SBU_REQ_QSIZE = 500;
constexpr int DEBUG_SBU_RSP_QSIZE = 200;

// debug-task message types (taken without the reply bit)
constexpr uint8_t DEBUG_MSG_CMD = 1;      // co-processor debug command: byte 4 cmd, byte 5 state
constexpr uint8_t DEBUG_MSG_LOG = 8;      // sub 8: byte 4 non-zero = an item (line from byte 5), 0 = sync
constexpr uint8_t DEBUG_MSG_SD_COPY = 9;  // copy the business log to the SD card
constexpr uint8_t DEBUG_MSG_CMD_RSP = 0x81;

constexpr const char* LOG_SOURCE_TRAN = "S_Tran";  // its items also go to the menu as inform 77
constexpr uint8_t MENU_INFORM_LOG_TRAN = 77;

// builds the item line "%s %s %s %d %s \n" (time, source, text, level, detail or " ") for the
// local time of now, cut to 249 characters with its newline kept; for "S_Tran" every space of
// the text is written as '_'. Its length (out holds at least 250 bytes).
int LogItem_Build(time_t now, int level, const char* source, const char* text, const char* detail, char* out,
                  int cap);

// one business-log item: to remote debug, filed from level 100, "S_Tran" also to the menu.
// The test program files nothing: the text and the line without its time stamp (cut to 50)
// go to remote debug, and items from level 100 to the co-processor (api_log_print_2_door_station)
void API_add_log_item(int level, const char* source, const char* text, const char* detail);

// the co-processor's log message (75 bytes): [10, 110, 102, 0, source (6 bytes), text (64 bytes),
// 0], NUL-padded; its length, or -1 when out has no room
constexpr int LOG_PRINT_MSG_LEN = 75;
constexpr int LOG_PRINT_SOURCE_LEN = 6;
constexpr int LOG_PRINT_TEXT_LEN = 64;
constexpr uint8_t LOG_PRINT_TARGET = 10;
constexpr uint8_t LOG_PRINT_MSG_TYPE = 102;
constexpr int LOG_REMOTE_LINE_MAX = 50;
int LogPrint_Pack(const char* source, const char* text, uint8_t* out, int cap);
// queues the log message for the co-processor; 0, or -1 when the serial queue refused it
int api_log_print_2_door_station(const char* source, const char* text);

// counts the log's lines (trimming a file over its budget), opens it, starts remote debug,
// task 110 and the 15 s log-sync timer; 0, or -1 when the task's queues are missing or its
// thread cannot start
int zaf_TaskInit_debug_sbu(void);
// the debug task's thread
void* vdp_debug_sbu_task(void* task);
// one message of the debug task's queue (length as received)
void vdp_debug_sbu_inner_data_process(uint8_t* msg, int len);

// closes the file if lines were filed since the last sync, trims it, opens it again. A filed
// line that brings the file to its budget runs one at once, so the file never holds more.
void LogFileAutoSave_Process(void);
// with an SD card: a log sync, then a copy to "/mnt/sdcard/SIPBusiness_yymmddhhmmss.log"
void SipLogSaveToSd_Process(void);
// closes and deletes the log file; nothing is filed until the unit starts again
void RemoveLogFile(void);

// HOME + "mnt/nand1-2/business.log"; an unset or relative HOME stands for the unit's "/",
// and a HOME without its closing slash gets one
std::string DebugSbu_LogFilePath(void);

// what the debug task has done so far (tests and diagnostics)
struct DebugSbuStats {
    uint64_t messages;    // messages served
    uint64_t filed;       // items written to the file
    uint64_t syncs;       // log syncs that closed and reopened the file
    uint64_t trims;       // trims that replaced the file
    uint64_t sd_copies;   // copies written to the SD card
    uint64_t debug_cmds;  // co-processor debug commands answered
    int lines;            // logfile_line
};
DebugSbuStats DebugSbu_GetStats(void);

// stops and joins task 110, closes the file, forgets state, timer and counters (tests only)
void DebugSbu_ResetForTest(void);
