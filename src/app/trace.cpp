/*
 * Formats trace text into a 1024-byte stack buffer and hands it to Emit, which passes it to the
 * sink or else writes it to stdout. Sink and debug flag are shared between threads as atomics. The
 * burst functions write nothing: they decide from the caller's record whether the caller should
 * trace.
 */
#include "app/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "os/os_q.h"

namespace {

struct TraceRun {
    std::atomic<TraceSink> sink{nullptr};
    std::atomic<bool> debug{false};
    std::mutex out_lock;  // one whole line at a time on stdout
};
TraceRun trace_run;

void Emit(const char* line, size_t len)
{
    // Loaded once, so a sink cleared by another thread after the test is not called as null. Sinks
    // run outside out_lock.
    TraceSink sink = trace_run.sink.load();
    if (sink) {
        sink(line, len);
        return;
    }
    std::lock_guard<std::mutex> g(trace_run.out_lock);
    fwrite(line, 1, len, stdout);
    fflush(stdout);
}

// "src/app/uart.cpp" -> "uart"
std::string_view ShortName(const char* file)
{
    std::string_view f(file ? file : "");
    size_t slash = f.find_last_of('/');
    if (slash != std::string_view::npos) f.remove_prefix(slash + 1);
    size_t dot = f.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0) f = f.substr(0, dot);
    return f;
}

}  // namespace

void Trace_SetSink(TraceSink sink) { trace_run.sink.store(sink); }

void Trace_SetDebug(bool on) { trace_run.debug.store(on, std::memory_order_relaxed); }

bool Trace_Debug(void) { return trace_run.debug.load(std::memory_order_relaxed); }

void trace_line(const char* tag, const char* file, int line, const char* fmt, ...)
{
    char buf[1024];
    std::string_view name = ShortName(file);
    int n = snprintf(buf, sizeof buf, "[%s]-[%.*s]-[%04d]-", tag, int(name.size()), name.data(), line);
    if (n < 0) return;
    if (size_t(n) >= sizeof buf - 2) n = sizeof buf - 2;
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
    va_end(ap);
    if (m < 0) m = 0;
    // vsnprintf returns the length it wanted, not what fit; the cap of 1022 bytes in total leaves
    // room for the newline.
    size_t len = size_t(n) + std::min(size_t(m), sizeof buf - n - 2);
    // texts are written with or without their own newline: end every line with exactly one
    if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
    Emit(buf, len);
}

void trace_print(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (m <= 0) return;
    Emit(buf, std::min(size_t(m), sizeof buf - 1));
}

void TraceBurst_Reset(TraceBurst* b)
{
    b->last_ms.store(-1);
    b->held.store(0);
}

bool TraceBurst_Pass(TraceBurst* b, uint32_t* held)
{
    const int64_t now = os_monotonic_ms();
    int64_t last = b->last_ms.load();
    // With a gap of 1000, a pass at 5000 holds back calls at 5200 and 5900; one at 6000 passes
    // with *held = 2. A thread that loses the exchange to another counts as held.
    if ((last >= 0 && now - last < b->gap_ms) || !b->last_ms.compare_exchange_strong(last, now)) {
        b->held.fetch_add(1);
        return false;
    }
    *held = b->held.exchange(0);
    return true;
}
