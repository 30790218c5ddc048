// Trace lines: "[TAG]-[file]-[0042]-text" on standard output, through a sink tests can capture.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// the sink gets one whole line, newline included; nullptr restores standard output
using TraceSink = void (*)(const char* line, size_t len);
void Trace_SetSink(TraceSink sink);

// writes one trace line; file is __FILE__ (shown without folder and extension)
void trace_line(const char* tag, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// plain output without the line form, for the texts the unit prints as they stand
void trace_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Traces of every single event of a stream (one per talk datagram and the like) are written
// only at the debug level, which is off unless the setting "trace_debug" turns it on.
void Trace_SetDebug(bool on);
bool Trace_Debug(void);
#define TRACE_DEBUG_PRINT(...)                     \
    do {                                           \
        if (Trace_Debug()) trace_print(__VA_ARGS__); \
    } while (0)

#define TRACE_TAG(tag, ...) trace_line(tag, __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_E(...) trace_line("E", __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_V(...) trace_line("V", __FILE__, __LINE__, __VA_ARGS__)
#define TRACE_PRINT(...) trace_print(__VA_ARGS__)

// A drop trace that outside noise may repeat without end (bad datagrams, full queues, foreign
// senders, short packets): the first of a burst is written whole, then at most one a second,
// each with the count of those held back since the last one written. One record per kind; a
// kind that repeats on a timer of its own (a retry every second) takes a longer gap.
constexpr int TRACE_BURST_GAP_MS = 1000;
struct TraceBurst {
    std::atomic<int64_t> last_ms{-1};  // monotonic ms of the last one written, -1 none yet
    std::atomic<uint32_t> held{0};
    int gap_ms = TRACE_BURST_GAP_MS;
};
// true when this one is to be written; *held then has the count held back before it
bool TraceBurst_Pass(TraceBurst* b, uint32_t* held);
// forgets the burst: the next one is written whole
void TraceBurst_Reset(TraceBurst* b);
#define TRACE_TAG_BURST(burst, tag, fmt, ...)                                                          \
    do {                                                                                              \
        uint32_t held_;                                                                               \
        if (!TraceBurst_Pass(burst, &held_)) break;                                                   \
        if (held_)                                                                                    \
            trace_line(tag, __FILE__, __LINE__, fmt " (%u more like it not shown)", __VA_ARGS__, held_); \
        else                                                                                          \
            trace_line(tag, __FILE__, __LINE__, fmt, __VA_ARGS__);                                    \
    } while (0)
