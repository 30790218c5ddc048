// Captures trace lines for the life of the object (one capture at a time), those of the
// debug level included.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    std::vector<std::string> Lines() const;
    // true when some line contains text
    bool Contains(const std::string& text) const;
    void Clear();

private:
    static void Sink(const char* line, size_t len);
    bool debug_was_;
};
