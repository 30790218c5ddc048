// ctest: tsan
#include "app/task_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/task_table.h"
#include "app/variant.h"

namespace {

// Checks how a task waits for, skips, drains and posts replies on the queues the task table
// creates. Each test starts from a reset table with fresh queues; the wait tests push raw bytes
// into task_io_server.p_syc_buf and then wait on that same queue. A reply is recognised by its
// byte 2, which holds the awaited type with the top bit set, so a wait for 5 accepts 0x85.
// Pending() reads the queue's message count to show whether a message was consumed.
class BusinessReply : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        q = task_io_server.p_syc_buf;
    }
    p_Loop_vdp_common_buffer q = nullptr;
    int Pending() const { return int(q->embosQ.MsgCnt); }
};

TEST_F(BusinessReply, MatchingTypeIsCopied)
{
    const uint8_t reply[7] = {101, 10, 0x85, 3, 1, 2, 3};
    ASSERT_EQ(push_vdp_common_queue(q, reply, 7), 0);
    uint8_t buf[64] = {};
    int len = 0;
    EXPECT_EQ(WaitForBusinessACK(q, 5, buf, sizeof buf, &len, 100), 1);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(0, memcmp(buf, reply, 7));
    EXPECT_EQ(Pending(), 0);
}

TEST_F(BusinessReply, ForeignTypeFailsAtOnceAndIsRemoved)
{
    const uint8_t stale[4] = {101, 10, 0x86, 0};
    const uint8_t good[4] = {101, 10, 0x85, 0};
    push_vdp_common_queue(q, stale, 4);
    push_vdp_common_queue(q, good, 4);
    uint8_t buf[64];
    int len = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForBusinessACK(q, 5, buf, sizeof buf, &len, 5000), 0);
    // The 4 s bound only has to stay below the 5 s wait, which leaves room for a slow run.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));  // "at once", not the time-out
    EXPECT_EQ(Pending(), 1);  // only the stale one was taken
    EXPECT_EQ(WaitForBusinessACK(q, 5, buf, sizeof buf, &len, 100), 1);
}

TEST_F(BusinessReply, NothingInTimeGivesZero)
{
    uint8_t buf[8];
    // The -1 is a marker that must survive: a wait that runs out leaves the length untouched.
    int len = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForBusinessACK(q, 5, buf, sizeof buf, &len, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    EXPECT_EQ(len, -1);
}

TEST_F(BusinessReply, ReplyLongerThanTheBufferIsAFailedWait)
{
    uint8_t reply[40] = {101, 10, 0x85, 0};
    push_vdp_common_queue(q, reply, 40);
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    int len = 0;
    EXPECT_EQ(WaitForBusinessACK(q, 5, buf, sizeof buf, &len, 100), 0);
    EXPECT_EQ(buf[0], 0xEE);  // nothing written past or into the small buffer
    // The 40-byte reply did not fit the 16-byte buffer, yet it was taken off the queue and cannot
    // meet a later wait.
    EXPECT_EQ(Pending(), 0);
}

TEST_F(BusinessReply, LateAnswerArrivesWhileWaiting)
{
    std::thread answer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint8_t reply[4] = {101, 10, 0x91, 0};
        push_vdp_common_queue(q, reply, 4);
    });
    uint8_t buf[8];
    int len = 0;
    EXPECT_EQ(WaitForBusinessACK(q, 0x11, buf, sizeof buf, &len, 2000), 1);
    // Destroying a joinable std::thread ends the program, so the wait above is checked with
    // EXPECT, which lets the test go on to this join.
    answer.join();
}

bool SameProperty(const uint8_t* reply, int len, const void* ctx)
{
    // The length test comes first, as byte 4 exists only in replies of five bytes or more.
    return len >= 5 && reply[4] == *static_cast<const uint8_t*>(ctx);
}

TEST_F(BusinessReply, MatchSkipsStaleRepliesUntilItsOwn)
{
    const uint8_t wrong_type[5] = {101, 10, 0x86, 0, 7};
    const uint8_t other_prop[5] = {101, 10, 0x85, 0, 6};
    const uint8_t mine[5] = {101, 10, 0x85, 0, 7};
    push_vdp_common_queue(q, wrong_type, 5);
    push_vdp_common_queue(q, other_prop, 5);
    push_vdp_common_queue(q, mine, 5);
    uint8_t want = 7;
    uint8_t buf[8];
    int len = 0;
    EXPECT_EQ(WaitForBusinessACK_Match(q, 5, SameProperty, &want, buf, sizeof buf, &len, 200), 1);
    EXPECT_EQ(buf[4], 7);
    // All three replies are gone: 0x86 had the wrong type, property 6 was not 7, and the third was
    // returned, so this wait runs out.
    EXPECT_EQ(WaitForBusinessACK_Match(q, 5, SameProperty, &want, buf, sizeof buf, &len, 30), 0);
}

TEST_F(BusinessReply, DrainEmptiesTheReplyQueue)
{
    const uint8_t r[4] = {101, 10, 0x85, 0};
    for (int i = 0; i < 3; i++) push_vdp_common_queue(q, r, 4);
    EXPECT_EQ(DrainBusinessReplies(q), 3);
    EXPECT_EQ(Pending(), 0);
}

TEST_F(BusinessReply, PostHelpersReachTheirQueues)
{
    EXPECT_EQ(API_one_message_to_suvey_queue(106, 0), 0);
    uint8_t* p = nullptr;
    ASSERT_EQ(pop_vdp_common_queue(task_control.p_msg_buf, &p, 10), 4);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 10);
    EXPECT_EQ(p[2], 106);
    EXPECT_EQ(p[3], 0);
    // p points at the popped message, so it is purged only after its bytes have been checked.
    purge_vdp_common_queue(task_control.p_msg_buf);

    const uint8_t m[5] = {113, 10, 1, 2, 3};
    EXPECT_EQ(API_PostTaskRequest(113, m, 5), 0);
    EXPECT_EQ(API_PostTaskReply(113, m, 5), 0);
    EXPECT_EQ(API_PostTaskRequest(123, m, 5), -1);  // no task in the map
    EXPECT_EQ(task_becalled.p_msg_buf->embosQ.MsgCnt, 1u);
    EXPECT_EQ(task_becalled.p_syc_buf->embosQ.MsgCnt, 1u);
}

}  // namespace
