/*
 * Runs queued closures one at a time on the thread that TaskTable_StartTask starts for a task. The
 * constructor enters the runner in a map before that start, because Body is static and finds its
 * runner by the task pointer. Post fills the queue under mu_, Loop empties it, and one condition
 * variable wakes both Loop and Wait.
 */
#include "support/task_runner.h"

#include <map>

#include "app/task_table.h"

namespace {

// the runner each task record's thread serves
std::mutex g_runners_mu;
std::map<vdp_task_t*, TaskRunner*> g_runners;

}  // namespace

TaskRunner::TaskRunner(vdp_task_t* task) : task_(task)
{
    {
        std::lock_guard<std::mutex> g(g_runners_mu);
        g_runners[task] = this;
    }
    started_ = TaskTable_StartTask(task, Body, nullptr) == 0;
}

TaskRunner::~TaskRunner()
{
    if (started_) {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        pthread_join(task_->task_pid.load(), nullptr);
        task_->task_pid.store(0);
    }
    std::lock_guard<std::mutex> g(g_runners_mu);
    g_runners.erase(task_);
}

void* TaskRunner::Body(void* arg)
{
    TaskRunner* self = nullptr;
    {
        std::lock_guard<std::mutex> g(g_runners_mu);
        self = g_runners[static_cast<vdp_task_t*>(arg)];
    }
    if (self) self->Loop();
    return nullptr;
}

void TaskRunner::Loop()
{
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
        cv_.wait(g, [&] { return stop_ || !jobs_.empty(); });
        // Reached only once stop_ is set, so closures still queued at destruction run before the
        // thread ends.
        if (jobs_.empty()) return;  // stopped with nothing left
        std::function<void()> fn = std::move(jobs_.front());
        jobs_.pop_front();
        // Counts the closure already taken off the queue, so Wait does not return while it still
        // runs.
        running_++;
        g.unlock();
        fn();
        g.lock();
        running_--;
        cv_.notify_all();
    }
}

void TaskRunner::Post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> g(mu_);
        jobs_.push_back(std::move(fn));
    }
    cv_.notify_all();
}

void TaskRunner::Wait()
{
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return jobs_.empty() && running_ == 0; });
}

void TaskRunner::Run(const std::function<void()>& fn)
{
    Post(fn);
    Wait();
}
