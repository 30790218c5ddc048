#include "support/trace_capture.h"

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

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
}
