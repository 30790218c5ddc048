// Captures trace lines for the life of the object (one capture at a time), those of the
// debug level included.
#pragma once

#include <cstdint>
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
    // the lines of a burst-limited trace that contain text, and the events they stand for: each
    // line itself and the count it gives of those held back before it
    struct Burst {
        int lines = 0;
        uint64_t events = 0;
    };
    Burst CountBurst(const std::string& text) const;
    void Clear();

private:
    static void Sink(const char* line, size_t len);
    bool debug_was_;
};
