// The address task's pieces without its thread: the helper request, the re-framing of the
// helper's messages, the link watchdog.
#include "app/task_net_manage/task_dhcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Dhcp, HelperRequests)
{
    uint8_t b[AUTOIP_REQUEST_LEN];
    AutoIpRequest_Pack(AUTOIP_OPEN, b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 14), (std::vector<uint8_t>{1, 'e', 't', 'h', '0', 0, 0, 0, 0, 0, 0, 10, 0x2C, 0x01}));
    AutoIpRequest_Pack(AUTOIP_CLOSE, b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 14), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0}));
}

TEST(Dhcp, HelperMessagesAreReframedAcrossReads)
{
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<uint8_t> messages;
    };
    const Case cases[] = {
        {"one", {{0x81, 0}}, {0x81, 0}},
        {"two_in_one_read", {{0x81, 0, 3, 2}}, {0x81, 0, 3, 2}},
        {"split_over_two", {{3}, {2}}, {3, 2}},
        {"split_and_merged", {{0x82}, {0, 3}, {1}}, {0x82, 0, 3, 1}},
        {"unknown_drops_the_rest", {{0x81, 0, 9, 3, 2}, {3, 2}}, {0x81, 0, 3, 2}},
        {"empty", {{}}, {}},
    };
    for (const auto& c : cases) {
        AutoIpFramer f;
        std::vector<uint8_t> out;
        for (const auto& r : c.reads) AutoIpFramer_Feed(&f, r.data(), int(r.size()), &out);
        EXPECT_EQ(out, c.messages) << c.name;
    }
}

TEST(Dhcp, LinkWatchdogRefreshesOnlyAfterTwelveSeconds)
{
    DHCP_ResetForTest();
    // 10 s down (five periods) in state 2: the returning link posts nothing
    for (int i = 0; i < 5; i++) EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 0), 0);
    EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 1), 0);
    // 12 s: one refresh when the link returns, then the count starts again
    for (int i = 0; i < 6; i++) EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 0), 0);
    EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 1), 1);
    EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 1), 0);
    // short losses never add up
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 3; i++) DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 0);
        EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 1), 0);
    }
    // in another state the count is cleared
    for (int i = 0; i < 6; i++) DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 0);
    DHCP_LinkWatchdog(1, 0);
    EXPECT_EQ(DHCP_LinkWatchdog(AUTOIP_STATE_WATCHED, 1), 0);
}

}  // namespace
