// ctest: tsan
// The subscriber list's own expiry thread (the other tests drive passes by hand): it sleeps
// while nobody is listed, so it must wake for the first subscriber and for the stop.
#include "app/video_service/ip_camera_control/subscriber_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/video_service/ip_camera_control/video_multicast_server.h"

namespace {

std::atomic<int> stream_stops{0};
int NoStart(uint32_t, uint16_t) { return 0; }
int CountStop()
{
    stream_stops++;
    return 0;
}

// true once the list is empty; the expiry of a 1 s subscriber takes ten passes
bool WaitForEmptyList()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (get_total_subscriber_list() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(SubscriberListThread, WakesForTheFirstSubscriberAfterAnEmptySpellAndForTheStop)
{
    SubscriberList_ResetForTest();
    SubscriberList_ManualPassesForTest(false);
    VideoMulticastServer_SetStreamForTest(NoStart, CountStop);
    stream_stops = 0;
    ASSERT_EQ(init_subscriber_list(), 0);
    // twice: after the first expiry the thread is asleep on the emptied list again
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(activate_subscriber_list(SUBSCRIBER_LOCAL, 1), 1);
        ASSERT_TRUE(WaitForEmptyList()) << "the subscriber never expired";
        // ten passes of 100 ms, not a burst of them
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
        EXPECT_EQ(stream_stops.load(), round);
    }
    // the thread sleeps without a time-out: only the stop can end it
    SubscriberList_ResetForTest();
    VideoMulticastServer_SetStreamForTest(nullptr, nullptr);
}

}  // namespace
