// Remote debug output: while it is switched on from the co-processor (two minutes at a time),
// log texts that start with one of the fourteen tags are shortened to a line of at most 64
// characters and sent to the co-processor, one line each 3 s for the first 12 s and each
// 200 ms afterwards. Conversion runs on the caller's thread, output on the soft-timer
// thread; the remote-debug queue hands the lines over.
#pragma once

#include <cstdint>
#include <string>

constexpr int REMOTE_DEBUG_LINE_MAX = 64;
constexpr int REMOTE_DEBUG_QSIZE = 680;
constexpr int REMOTE_DEBUG_ENABLE_TICKS = 40;  // one second
constexpr int REMOTE_DEBUG_SLOW_TICKS = 120;   // 3 s
constexpr int REMOTE_DEBUG_FAST_TICKS = 8;     // 200 ms
constexpr int REMOTE_DEBUG_ON_S = 120;
constexpr int REMOTE_DEBUG_TEXT_CHARS = 25;    // what a tagged text keeps
constexpr uint8_t MSG_TYPE_REMOTE_DEBUG = 115; // the line's message to the co-processor's main object

// the tags in order; index 0 "[about1]" and 1 "[about2]" stand for the unit's own lines
// (tarvisk knows the first 8)
extern const char* const PCTOOL_DEBUG_INFO_FLAG_TAB[14];
constexpr int PCTOOL_DEBUG_TAG_COUNT = 14;

// creates the remote-debug queue and the enable and polling timers (once); 0, or -1 when
// the queue cannot be made
int RemoteDebugInfoInit(void);
// switches remote debugging on for two minutes (not again within its first second)
void RemoteDebugInfoStart(int mode);
// while remote debugging is on and channel is 0: converts the text and queues its line
void API_LogToRemoteDebugInfo(const char* text, int channel);
// the index of the first tag that starts the text, or -1
int FilterPcToolDebugInfo(const char* text);
// builds the line of a tagged text and queues it {channel, line}; an untagged text is dropped
void ConvertLogToPcToolDebugInfo(const char* text, int channel);
// prints the line and sends [10, 10, 115, 0, n, text] to the co-processor, n <= 64
void OutputDebugInfoToPcTool(const char* text);

// the line of a tagged text: the unit's own line for tags 0 and 1, the first 25 characters
// otherwise; cut to 64 characters. Its length (out holds at least 65 bytes), 0 for none
int RemoteDebug_FormatLine(int tag, const char* text, char* out, int cap);
// "[about1]": "%3.3d-%3.3d.%3.3d.%3.3d.%3.3d %s" of node id, the address's bytes (network
// order) and "LINK" or "OFF"
std::string RemoteDebug_About1Line(uint16_t node_id, int32_t ip, bool link_up);
// "[about2]": "HW:1.01,FW:" and the version without its first character and its last six
// ("V1.6.1.211122171604" shows as "1.6.1.211122")
std::string RemoteDebug_About2Line(const std::string& version);
// tarvisk's own lines: "[about1]" without the link word, "[about2]" "H/W:1.01,F/W:1.01 "
// with "LINKED" or "UNLINK"
std::string RemoteDebug_BoardAbout1Line(uint16_t node_id, int32_t ip);
std::string RemoteDebug_BoardAbout2Line(bool link_up);

// the state and counts of remote debugging (tests and diagnostics)
struct RemoteDebugStats {
    int enable;
    int cnt;              // seconds since it was switched on
    int polling_period;   // ticks
    uint64_t queued;      // lines put into the queue
    uint64_t sent;        // lines sent to the co-processor
};
RemoteDebugStats RemoteDebug_GetStats(void);

// switched off, queue emptied and deleted, timers forgotten (tests only: reset the soft
// timers too before the next start)
void RemoteDebug_ResetForTest(void);
