// A small worker thread with three callbacks: init, then process until it returns, then
// exit. The IP-camera pull runs on it. Stop asks it to end and waits until it has, so the
// next start never meets the last thread or what it still holds.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

struct one_tiny_task_t {
    std::atomic<int> running{0};  // 1 after a successful init, until stop (set under lock)
    std::atomic<int> stopping{0}; // stop asked; init and process may read it
    std::mutex lock;
    pthread_t thread{};
    pthread_attr_t attr{};
    bool have_thread = false;     // started and not joined yet (the starter's and stopper's)
    int (*init)(void* user) = nullptr;     // 0 or -1
    int (*process)(void* user) = nullptr;  // returns when it ends
    void (*exit)(void* user) = nullptr;    // runs last, whether init succeeded or not
    void* user = nullptr;
};

// 0, or -1 when the thread cannot be created ("create one_task_startd error! "); a thread
// that ended by itself is joined first
int one_tiny_task_start(one_tiny_task_t* task, int (*init)(void*), int (*process)(void*), void (*exit)(void*),
                        void* user);
// asks the thread to end (running 0) and joins it; nothing when none was started
void one_tiny_task_stop(one_tiny_task_t* task);
// 1 while running
int one_tiny_task_is_running(one_tiny_task_t* task);
