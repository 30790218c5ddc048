// Trace lines: "[TAG]-[file]-[0042]-text" on standard output, through a sink tests can capture.
#pragma once

#include <cstddef>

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
