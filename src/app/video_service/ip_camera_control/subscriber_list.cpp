/*
 * Tracks multicast subscribers and drops those that do not renew in time. Each entry has an age
 * that a monitor pass raises, a repeated registration sets back to 0, and expiry compares with the
 * entry's period. Live entries fill the front of the array in no fixed order, because a removal
 * moves the last one into the gap. Expiry and delete_all_userlist stop the stream when they empty
 * the list; deactivate_subscriber_list only returns the count. The mutex stays held during cancel
 * requests and the stream stop, so neither may call back into this list.
 */
#include "app/video_service/ip_camera_control/subscriber_list.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/trace.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/video_multicast_msg.h"

namespace {

struct subscriber_data {
    int32_t reg_ip;
    struct timeval reg_tv;
    int32_t reg_period;  // s
    int64_t reg_timer;   // ms: period x 1000 leaves 32 bits beyond some 24.8 days
};

struct subscriber_list {
    subscriber_data dat[SUBSCRIBER_LIST_MAX];
    int counter = 0;
    std::mutex lock;
    std::condition_variable cv;  // a first subscriber or the stop
    std::atomic<bool> run{false};
    std::thread thread;
    // Set by tests: init then starts no thread, and passes are run by hand.
    bool manual = false;
};
subscriber_list server_userlist;

void StopStream()
{
    uint32_t group = 0;
    uint16_t port = 0;
    get_server_multicast_addr_port(&group, &port);
    api_disable_video_server_multicast(group, port);
}

// one expiry pass, under the list lock
void PassLocked()
{
    subscriber_list& l = server_userlist;
    for (int i = 0; i < l.counter; ++i) {
        subscriber_data& d = l.dat[i];
        // Age is counted in passes, not read from a clock: at 100 ms a pass, a 3 s period ends on
        // the 30th pass after the last renewal. A period of 0 or less ends on the first.
        d.reg_timer += SUBSCRIBER_PASS_MS;
        if (d.reg_timer < int64_t(d.reg_period) * 1000) continue;
        const int32_t ip = d.reg_ip;
        TRACE_PRINT("server_userlist_monitor_process deactivate one client ip = 0x%08x\n", unsigned(ip));
        api_one_video_server_cancel_req(ip);
        // the entry moved in is looked at on the next pass
        l.dat[i] = l.dat[l.counter - 1];
        --l.counter;
        if (l.counter == 0) StopStream();
    }
}

// Passes every 100 ms while anyone is listed; with nobody listed there is nothing to age, and
// the thread sleeps until the first subscriber comes or the stop.
void MonitorProcess()
{
    subscriber_list& l = server_userlist;
    std::unique_lock<std::mutex> g(l.lock);
    while (l.run.load()) {
        if (l.counter == 0) {
            l.cv.wait(g, [&l] { return !l.run.load() || l.counter > 0; });
            // The wake may have been the stop, so the loop condition is tested again.
            continue;
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(SUBSCRIBER_PASS_MS);
        // The condition looks at run alone, so a new subscriber's notify does not bring the pass
        // forward. The lock is free during the wait, which lets the list operations in.
        if (l.cv.wait_until(g, due, [&l] { return !l.run.load(); })) break;
        PassLocked();
    }
}

}  // namespace

int init_subscriber_list(void)
{
    subscriber_list& l = server_userlist;
    {
        std::lock_guard<std::mutex> g(l.lock);
        // Entries are forgotten without cancel requests or a stream stop.
        l.counter = 0;
    }
    // A running thread is kept, so a repeated init only empties the list.
    if (l.manual || l.run.load()) return 0;
    // Set before the thread exists; otherwise the monitor could find it false and end at once.
    l.run.store(true);
    try {
        l.thread = std::thread(MonitorProcess);
    } catch (const std::system_error& e) {
        l.run.store(false);
        TRACE_E("subscriber list: expiry thread not started, %s", e.what());
        return -1;
    }
    return 0;
}

int activate_subscriber_list(int32_t ip, int period)
{
    subscriber_list& l = server_userlist;
    std::lock_guard<std::mutex> g(l.lock);
    if (l.counter >= SUBSCRIBER_LIST_MAX) return -1;
    for (int i = 0; i < l.counter; ++i) {
        if (l.dat[i].reg_ip == ip) {
            // Only the age restarts: the period from the first registration stays, and -1 says
            // that no entry was added.
            l.dat[i].reg_timer = 0;
            return -1;
        }
    }
    subscriber_data& d = l.dat[l.counter];
    d.reg_ip = ip;
    gettimeofday(&d.reg_tv, nullptr);
    d.reg_period = period;
    d.reg_timer = 0;
    // Only the step from 0 to 1 needs a wake, since the monitor sleeps without a time limit only
    // on an empty list.
    if (++l.counter == 1) l.cv.notify_all();
    return l.counter;
}

int deactivate_subscriber_list(int32_t ip, bool* removed)
{
    subscriber_list& l = server_userlist;
    std::lock_guard<std::mutex> g(l.lock);
    if (removed) *removed = false;
    for (int i = 0; i < l.counter; ++i) {
        if (l.dat[i].reg_ip != ip) continue;
        // An address is listed once at most, so the search can end here. If the entry is the last
        // one, it is copied onto itself.
        l.dat[i] = l.dat[l.counter - 1];
        --l.counter;
        if (removed) *removed = true;
        break;
    }
    return l.counter;
}

int get_total_subscriber_list(void)
{
    std::lock_guard<std::mutex> g(server_userlist.lock);
    return server_userlist.counter;
}

void delete_all_userlist(void)
{
    subscriber_list& l = server_userlist;
    // held across the cancels and the stop, as the other list operations must wait for them
    std::lock_guard<std::mutex> g(l.lock);
    if (l.counter <= 0) return;
    for (int i = 0; i < l.counter; ++i) api_one_video_server_cancel_req(l.dat[i].reg_ip);
    l.counter = 0;
    StopStream();
}

void server_userlist_monitor_pass(void)
{
    std::lock_guard<std::mutex> g(server_userlist.lock);
    PassLocked();
}

// Read by init only, so it must be set before that; a thread already running goes on.
void SubscriberList_ManualPassesForTest(bool on) { server_userlist.manual = on; }

void SubscriberList_ResetForTest(void)
{
    subscriber_list& l = server_userlist;
    {
        std::lock_guard<std::mutex> g(l.lock);
        // Changed under the lock so that the monitor cannot test the old value and then miss the
        // notify below.
        l.run.store(false);
    }
    l.cv.notify_all();
    // Joined with the lock released, because the monitor needs it to come out of its wait; holding
    // it here would deadlock.
    if (l.thread.joinable()) l.thread.join();
    std::lock_guard<std::mutex> g(l.lock);
    l.counter = 0;
}
