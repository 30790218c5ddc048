// Runs test code on a task's own thread: the thread is started as that task (so it finds its
// own task id and waits on the task's reply queue), runs the closures it is given one by one,
// and is stopped and joined when the runner goes. The task's queues must exist.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "os/vdp_task.h"

class TaskRunner {
public:
    explicit TaskRunner(vdp_task_t* task);
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // whether the thread started
    bool ok() const { return started_; }
    // runs fn on the task's thread and waits until it returned
    void Run(const std::function<void()>& fn);
    // queues fn for the task's thread and returns at once
    void Post(std::function<void()> fn);
    // waits until everything posted so far has run
    void Wait();

private:
    static void* Body(void* arg);
    void Loop();

    vdp_task_t* task_;
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int running_ = 0;
    bool stop_ = false;
};
