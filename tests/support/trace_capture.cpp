/*
 * Collects trace lines in a file-level list, since the sink is a static function with no object to
 * store into. The constructor empties the list before it installs the sink; the destructor removes
 * the sink and restores the earlier debug setting. One lock guards the list for the sink and the
 * readers.
 */
#include "support/trace_capture.h"

#include <cstdlib>

#include "app/trace.h"

namespace {
std::mutex capture_lock;
std::vector<std::string> captured;
}  // namespace

TraceCapture::TraceCapture() : debug_was_(Trace_Debug())
{
    Clear();
    // a capture sees the debug level's lines too
    Trace_SetDebug(true);
    Trace_SetSink(&TraceCapture::Sink);
}

TraceCapture::~TraceCapture()
{
    Trace_SetSink(nullptr);
    Trace_SetDebug(debug_was_);
}

void TraceCapture::Sink(const char* line, size_t len)
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.emplace_back(line, len);
}

std::vector<std::string> TraceCapture::Lines() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return captured;
}

bool TraceCapture::Contains(const std::string& text) const
{
    std::lock_guard<std::mutex> g(capture_lock);
    for (const auto& l : captured)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TraceCapture::Burst TraceCapture::CountBurst(const std::string& text) const
{
    static const std::string kHeld = " more like it not shown)";
    Burst b;
    std::lock_guard<std::mutex> g(capture_lock);
    for (const auto& l : captured) {
        if (l.find(text) == std::string::npos) continue;
        b.lines++;
        b.events++;
        // For "(12 more like it not shown)" the search goes back from the fixed text to the
        // bracket and reads 12, so the line adds 13 events; without that text it adds 1.
        const size_t end = l.rfind(kHeld);
        const size_t open = end == std::string::npos ? end : l.rfind('(', end);
        if (open != std::string::npos) b.events += strtoull(l.c_str() + open + 1, nullptr, 10);
    }
    return b;
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
}
