// What the ring control asks of the wave player, recorded by tick, and the tarvisk runtime
// it runs on (task queues, soft timers on manual ticks).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/task_sundry/obj_RingControl.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "support/unit_runtime.h"

// "120 stop", "0 play 7", "0 level 8"
class RingRecorder {
public:
    RingRecorder() { Use(); }
    ~RingRecorder()
    {
        RingCtrl_UsePlayer(nullptr);
        current_ = nullptr;
    }
    // makes the ring control drive this recorder (again, after its reset)
    void Use()
    {
        current_ = this;
        RingCtrl_UsePlayer(&kEnv);
    }

    // the play lengths the ring list gives (a tune without one is not listed)
    void SetLength(int tune, int ms)
    {
        std::lock_guard<std::mutex> g(lock_);
        lengths_[tune] = ms;
    }
    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }
    std::atomic<int> tick{0};

private:
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(std::to_string(tick.load()) + " " + what);
    }
    static int Play(int tune)
    {
        current_->Add("play " + std::to_string(tune));
        return 0;
    }
    static int Stop()
    {
        current_->Add("stop");
        return 0;
    }
    static int Level(int level)
    {
        current_->Add("level " + std::to_string(level));
        return 0;
    }
    static int Length(int tune, int* len)
    {
        std::lock_guard<std::mutex> g(current_->lock_);
        auto it = current_->lengths_.find(tune);
        *len = it == current_->lengths_.end() ? -5 : it->second;
        return *len;
    }
    static constexpr RingPlayerEnv kEnv = {.play = Play, .stop = Stop, .set_volume = Level, .length_ms = Length};
    static inline RingRecorder* current_ = nullptr;
    mutable std::mutex lock_;
    std::map<int, int> lengths_;
    std::vector<std::string> calls_;
};

// the runtime as tarvisk's start-up makes it, timers on manual ticks
inline ::testing::AssertionResult TarviskRuntime_Start()
{
    if (auto r = UnitRuntime_Start(); !r) return r;
    Variant_Select(ProgramKind::Tarvisk);
    TaskTable_ResetForTest();
    if (TaskTable_CreateQueues() != 0) return ::testing::AssertionFailure() << "tarvisk's task queues not created";
    return ::testing::AssertionSuccess();
}
