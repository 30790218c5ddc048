// ctest: tsan
#include "os/os_q.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "os/vdp_task.h"

namespace {

// A ring whose usable size is exactly 64 bytes, so offsets in the cases are easy to follow.
struct SmallRing {
    alignas(4) uint8_t buf[64];
    OS_Q q;
    SmallRing() { OS_Q_Create(&q, buf, sizeof buf); }
    ~SmallRing() { OS_Q_Delete(&q); }
};

struct Step {
    char op;       // 'P' put len bytes, 'G' get + purge (expects len), 'Z' put of length 0
    int len;
    int result;    // put: 0 stored / 1 refused; get: length returned
    uint32_t first, last, cnt;  // offFirst, offLast, MsgCnt after the step
};

struct LayoutCase {
    const char* name;
    std::vector<Step> steps;
};

const LayoutCase kLayout[] = {
    {"need_equal_to_size_fits_at_0", {{'P', 60, 0, 0, 0, 1}}},
    {"one_byte_more_than_size_refused", {{'P', 61, 1, 0, 0, 0}}},
    {"length_zero_refused", {{'Z', 0, 1, 0, 0, 0}}},
    {"wrap_with_marker_when_more_than_4_bytes_remain",
     {{'P', 20, 0, 0, 0, 1},
      {'P', 20, 0, 0, 24, 2},
      {'G', 20, 20, 24, 24, 1},
      // end is 48: 16 bytes left, not enough for 24, but 24 fit before offFirst
      {'P', 20, 0, 24, 0, 2},
      {'G', 20, 20, 0, 0, 1},  // the reader jumps from the marker at 48 to 0
      {'G', 20, 20, 24, 0, 0}}},
    {"wrap_without_marker_when_4_bytes_remain",
     {{'P', 28, 0, 0, 0, 1},
      {'P', 24, 0, 0, 32, 2},  // ends at 60: 4 bytes remain
      {'G', 28, 28, 32, 32, 1},
      {'P', 8, 0, 32, 0, 2},
      {'G', 24, 24, 0, 0, 1},
      {'G', 8, 8, 12, 0, 0}}},
    {"empty_ring_starts_again_at_0",
     {{'P', 20, 0, 0, 0, 1}, {'G', 20, 20, 24, 0, 0}, {'P', 8, 0, 0, 0, 1}}},
    {"wrapped_ring_refuses_what_exceeds_the_gap",
     {{'P', 20, 0, 0, 0, 1},
      {'P', 20, 0, 0, 24, 2},
      {'G', 20, 20, 24, 24, 1},
      {'P', 20, 0, 24, 0, 2},
      {'P', 1, 1, 24, 0, 2}}},
    {"odd_lengths_round_up_to_4",
     {{'P', 1, 0, 0, 0, 1}, {'P', 5, 0, 0, 8, 2}, {'P', 3, 0, 0, 20, 3}, {'G', 1, 1, 8, 20, 2}}},
};

TEST(OsQueue, LayoutCases)
{
    for (const auto& c : kLayout) {
        SCOPED_TRACE(c.name);
        SmallRing r;
        uint8_t fill = 1;
        std::vector<std::vector<uint8_t>> expected;  // FIFO of what was stored
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.op == 'P' || s.op == 'Z') {
                std::vector<uint8_t> msg(size_t(s.len), fill++);
                uint8_t dummy = 0;
                int rc = OS_Q_Put(&r.q, s.len ? msg.data() : &dummy, uint32_t(s.len));
                EXPECT_EQ(rc, s.result);
                if (rc == 0) expected.push_back(msg);
            } else {
                void* p = nullptr;
                int len = OS_Q_GetPtrTimed(&r.q, &p, 10);
                ASSERT_EQ(len, s.result);
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(0, memcmp(p, expected.front().data(), size_t(len)));
                expected.erase(expected.begin());
                OS_Q_Purge(&r.q);
            }
            EXPECT_EQ(r.q.offFirst, s.first);
            EXPECT_EQ(r.q.offLast, s.last);
            EXPECT_EQ(r.q.MsgCnt, s.cnt);
        }
    }
}

TEST(OsQueue, MarkerIsAZeroLengthWord)
{
    SmallRing r;
    uint8_t m[20] = {};
    OS_Q_Put(&r.q, m, 20);
    OS_Q_Put(&r.q, m, 20);
    void* p;
    OS_Q_GetPtr(&r.q, &p);
    OS_Q_Purge(&r.q);
    OS_Q_Put(&r.q, m, 20);  // wraps: marker at 48
    int32_t word;
    memcpy(&word, r.q.pData + 48, 4);
    EXPECT_EQ(word, 0);
}

TEST(OsQueue, UnalignedBufferIsRoundedUp)
{
    alignas(4) uint8_t buf[68];
    OS_Q q;
    OS_Q_Create(&q, buf + 1, 66);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q.pData) % 4, 0u);
    EXPECT_EQ(q.pData, buf + 4);
    EXPECT_EQ(q.Size, 63u);
    OS_Q_Delete(&q);
}

TEST(OsQueue, TimedPopOnEmptyQueueReturnsZeroAfterTheTimeOut)
{
    SmallRing r;
    void* p = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(OS_Q_GetPtrTimed(&r.q, &p, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(OsQueue, UntimedPopBlocksUntilARecordArrives)
{
    Loop_vdp_common_buffer q{};
    ASSERT_EQ(init_vdp_common_queue(&q, 128, nullptr, nullptr), 0);
    std::atomic<bool> pushed{false};
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pushed = true;
        const char msg[] = "late";
        push_vdp_common_queue(&q, msg, 5);
    });
    uint8_t* p = nullptr;
    int len = pop_vdp_common_queue(&q, &p, 0);
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(reinterpret_cast<char*>(p), "late");
    purge_vdp_common_queue(&q);
    writer.join();
    OS_Q_Delete(&q.embosQ);
    free(q.pQBuf);
}

TEST(OsQueue, PushToAQueueNeverCreatedIsRefused)
{
    Loop_vdp_common_buffer q{};
    uint8_t m[4] = {1, 2, 3, 4};
    EXPECT_EQ(push_vdp_common_queue(&q, m, 4), 1);
    EXPECT_EQ(push_vdp_common_queue(nullptr, m, 4), 1);
}

// Four producers with messages of varied length through a small ring: per producer, every
// message arrives once, in order, with its content intact.
TEST(OsQueue, ManyProducersKeepOrderAndContentPerProducer)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    Loop_vdp_common_buffer q{};
    ASSERT_EQ(init_vdp_common_queue(&q, 500, nullptr, nullptr), 0);
    std::vector<std::thread> producers;
    for (int id = 0; id < kProducers; id++) {
        producers.emplace_back([&q, id] {
            uint8_t msg[64];
            for (int seq = 0; seq < kPerProducer; seq++) {
                int len = 6 + (seq * 7 + id) % 50;
                msg[0] = uint8_t(id);
                memcpy(msg + 1, &seq, 4);
                for (int i = 5; i < len; i++) msg[i] = uint8_t(seq + i + id);
                while (push_vdp_common_queue(&q, msg, len) != 0) std::this_thread::yield();
            }
        });
    }
    int next[kProducers] = {};
    int bad = 0;
    for (int n = 0; n < kProducers * kPerProducer; n++) {
        uint8_t* p = nullptr;
        int len = pop_vdp_common_queue(&q, &p, 0);
        int id = p[0];
        int seq;
        memcpy(&seq, p + 1, 4);
        if (id >= kProducers || seq != next[id] || len != 6 + (seq * 7 + id) % 50) bad++;
        for (int i = 5; i < len; i++)
            if (p[i] != uint8_t(seq + i + id)) bad++;
        if (id < kProducers) next[id] = seq + 1;
        purge_vdp_common_queue(&q);
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(bad, 0);
    for (int id = 0; id < kProducers; id++) EXPECT_EQ(next[id], kPerProducer);
    EXPECT_EQ(q.embosQ.MsgCnt, 0u);
    OS_Q_Delete(&q.embosQ);
    free(q.pQBuf);
}

TEST(OsEvent, SignalWithoutWaiterOnlyStores)
{
    OS_E e;
    OS_E_Create(&e);
    OS_SignalEvent(0x05, &e);
    EXPECT_EQ(e.Events, 0x05);
    OS_SignalEvent(0x02, &e);
    EXPECT_EQ(e.Events, 0x02);  // replaced, not ORed
    EXPECT_EQ(OS_WaitSingleEventTimed(0x02, 10, &e), 0x02);
    EXPECT_EQ(e.Events, 0);
}

TEST(OsEvent, WaiterWakesOnASharedBit)
{
    OS_E e;
    OS_E_Create(&e);
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        OS_SignalEvent(0x03, &e);
    });
    EXPECT_EQ(OS_WaitEvent(0x01, &e), 0x03);  // all set bits, then all cleared
    EXPECT_EQ(e.Events, 0);
    t.join();
}

TEST(OsEvent, TimedWaitWithoutTimeDoesNotWait)
{
    OS_E e;
    OS_E_Create(&e);
    EXPECT_EQ(OS_WaitSingleEventTimed(0x01, 0, &e), 0);
    EXPECT_EQ(e.Estat, 0u);
    EXPECT_EQ(OS_WaitSingleEventTimed(0x01, 20, &e), 0);
    EXPECT_EQ(e.Estat, 1u);
}

TEST(SemWait, TimedWaitsTellPostAndTimeOutApartOnlyInEx2)
{
    sem_t s;
    sem_init(&s, 0, 0);
    EXPECT_EQ(sem_wait_ex(&s, 20), 0);    // time ran out: still 0
    EXPECT_EQ(sem_wait_ex2(&s, 20), -1);  // time-out told apart
    sem_post(&s);
    EXPECT_EQ(sem_wait_ex(&s, 20), 0);
    sem_post(&s);
    EXPECT_EQ(sem_wait_ex2(&s, 20), 0);
    sem_post(&s);
    EXPECT_EQ(sem_wait_ex2(&s, 0), 0);    // no limit, already posted
    sem_destroy(&s);
}

}  // namespace
