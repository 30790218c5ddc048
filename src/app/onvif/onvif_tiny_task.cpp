/*
 * Runs one worker thread through init, process and exit, and joins it before its record is used
 * again. The lock settles the race between an init that ends and a stop: whichever takes it first
 * decides whether process is entered, and exit runs either way.
 */
#include "app/onvif/onvif_tiny_task.h"

#include "app/trace.h"

namespace {

void* tiny_task_process(void* arg)
{
    auto* t = static_cast<one_tiny_task_t*>(arg);
    // init runs without the lock: a stop must be able to flag it while it blocks
    const int rc = t->init ? t->init(t->user) : 0;
    bool run = false;
    {
        std::lock_guard<std::mutex> g(t->lock);
        // Tested under the lock, so a stop that came during init cannot have its running 0
        // overwritten with 1.
        if (rc == 0 && !t->stopping.load()) {
            t->running.store(1);
            run = true;
        }
    }
    if (run && t->process) t->process(t->user);
    if (t->exit) t->exit(t->user);
    return nullptr;
}

}  // namespace

int one_tiny_task_start(one_tiny_task_t* task, int (*init)(void*), int (*process)(void*), void (*exit)(void*),
                        void* user)
{
    if (!task) return -1;
    // Joined before the fields below are rewritten, as the old thread reads them until it ends; if
    // it is still working, this waits.
    if (task->have_thread) {
        pthread_join(task->thread, nullptr);
        task->have_thread = false;
    }
    task->init = init;
    task->process = process;
    task->exit = exit;
    task->user = user;
    task->running.store(0);
    task->stopping.store(0);
    pthread_attr_init(&task->attr);
    const int rc = pthread_create(&task->thread, &task->attr, tiny_task_process, task);
    pthread_attr_destroy(&task->attr);
    if (rc != 0) {
        TRACE_PRINT("create one_task_startd error! ");
        return -1;
    }
    task->have_thread = true;
    return 0;
}

void one_tiny_task_stop(one_tiny_task_t* task)
{
    if (!task) return;
    {
        std::lock_guard<std::mutex> g(task->lock);
        task->stopping.store(1);
        task->running.store(0);
    }
    if (task->have_thread) {
        // The lock is released by now: the thread takes it after init, so joining while holding it
        // would deadlock.
        pthread_join(task->thread, nullptr);
        task->have_thread = false;
    }
}

int one_tiny_task_is_running(one_tiny_task_t* task)
{
    return task && task->running.load() ? 1 : 0;
}
