// Drop traces of outside noise: the first of a burst whole, then one a second with the count
// of those held back.
#include <gtest/gtest.h>

#include "app/trace.h"
#include "os/os_q.h"
#include "support/trace_capture.h"

namespace {

TEST(TraceBurst, FirstWholeThenOneASecondWithTheCountHeldBack)
{
    TraceBurst b;
    TraceCapture traces;
    for (int i = 0; i < 1000; i++) TRACE_TAG_BURST(&b, "UDP", "datagram %d dropped", i);
    ASSERT_EQ(traces.Lines().size(), 1u);
    EXPECT_NE(traces.Lines()[0].find("datagram 0 dropped\n"), std::string::npos);
    EXPECT_EQ(b.held.load(), 999u);

    // a second later (the clock stands in for the wait) the next one carries the count
    b.last_ms.store(os_monotonic_ms() - TRACE_BURST_GAP_MS);
    TRACE_TAG_BURST(&b, "UDP", "datagram %d dropped", 1000);
    ASSERT_EQ(traces.Lines().size(), 2u);
    EXPECT_NE(traces.Lines()[1].find("datagram 1000 dropped (999 more like it not shown)"), std::string::npos);
    EXPECT_EQ(b.held.load(), 0u);

    // each kind has its own record
    TraceBurst other;
    TRACE_TAG_BURST(&other, "UDP", "short packet %d", 1);
    EXPECT_EQ(traces.Lines().size(), 3u);

    // a kind that repeats every second of itself takes a longer gap
    TraceBurst slow{.gap_ms = 60000};
    TRACE_TAG_BURST(&slow, "E", "connect %d failed", 1);
    slow.last_ms.store(os_monotonic_ms() - 2 * TRACE_BURST_GAP_MS);
    TRACE_TAG_BURST(&slow, "E", "connect %d failed", 2);
    EXPECT_EQ(traces.Lines().size(), 4u);
    slow.last_ms.store(os_monotonic_ms() - 60000);
    TRACE_TAG_BURST(&slow, "E", "connect %d failed", 3);
    ASSERT_EQ(traces.Lines().size(), 5u);
    EXPECT_NE(traces.Lines()[4].find("connect 3 failed (1 more like it not shown)"), std::string::npos);
}

}  // namespace
