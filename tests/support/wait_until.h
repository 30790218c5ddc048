// Waiting in tests for something another thread or process does, with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// true as soon as pred holds, false when it still does not after ms milliseconds
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
