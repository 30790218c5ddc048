// ctest: tsan
#include "os/os_q.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <random>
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

// The ring as the algorithm states it, one step at a time, for the random test below.
class ModelRing {
public:
    explicit ModelRing(uint32_t size) : size_(size), mem_(size, 0) {}
    int Put(const std::vector<uint8_t>& m)
    {
        const uint32_t len = uint32_t(m.size());
        if (len == 0) return 1;
        const uint32_t need = 4 + ((len + 3) & ~3u);
        uint32_t at;
        if (cnt == 0) {
            first = 0;
            if (need > size_) return 1;
            at = 0;
        } else {
            const uint32_t end = last + Span(last);
            if (end <= first) {
                if (need > first - end) return 1;
                at = end;
            } else if (need <= size_ - end) {
                at = end;
            } else {
                if (need > first) return 1;
                if (size_ - end > 4) SetWord(end, 0);
                at = 0;
            }
        }
        last = at;
        cnt++;
        SetWord(at, int32_t(len));
        std::copy(m.begin(), m.end(), mem_.begin() + at + 4);
        return 0;
    }
    // the oldest record, or empty
    std::vector<uint8_t> Peek() const
    {
        if (cnt == 0) return {};
        return std::vector<uint8_t>(mem_.begin() + first + 4, mem_.begin() + first + 4 + Word(first));
    }
    void Purge()
    {
        if (cnt == 0) return;
        first += Span(first);
        cnt--;
        if (size_ - first <= 4)
            first = 0;
        else if (cnt > 0 && Word(first) == 0)
            first = 0;
    }
    uint32_t first = 0, last = 0, cnt = 0;

private:
    int32_t Word(uint32_t off) const
    {
        int32_t v;
        memcpy(&v, mem_.data() + off, 4);
        return v;
    }
    void SetWord(uint32_t off, int32_t v) { memcpy(mem_.data() + off, &v, 4); }
    uint32_t Span(uint32_t off) const { return 4 + ((uint32_t(Word(off)) + 3) & ~3u); }
    uint32_t size_;
    std::vector<uint8_t> mem_;
};

// Random puts, takes, purges and timed waits on an empty ring, each checked against the model:
// results, offsets, counts and the bytes handed out.
TEST(OsQueue, RandomOperationsMatchTheModel)
{
    for (uint32_t size : {64u, 100u, 257u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> buf(size);
        OS_Q q;
        OS_Q_Create(&q, buf.data(), size);  // vector memory is aligned: Size is the whole buffer
        ModelRing model(q.Size);
        std::mt19937 rng(size);
        bool taken = false;
        for (int step = 0; step < 20000; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            const int op = int(rng() % 10);
            if (op < 5) {
                std::vector<uint8_t> m(rng() % (size / 2 + 6));
                for (auto& b : m) b = uint8_t(rng());
                ASSERT_EQ(OS_Q_Put(&q, m.data(), uint32_t(m.size())), model.Put(m));
            } else if (op < 8) {
                void* p = nullptr;
                int len = OS_Q_GetPtrTimed(&q, &p, model.cnt ? 1000 : 1);  // an empty ring times out
                std::vector<uint8_t> want = model.Peek();
                ASSERT_EQ(len, int(want.size()));
                if (len > 0) {
                    ASSERT_EQ(0, memcmp(p, want.data(), want.size()));
                    taken = true;
                }
            } else if (taken) {
                OS_Q_Purge(&q);
                model.Purge();
                taken = false;
            }
            ASSERT_EQ(uint32_t(q.MsgCnt), model.cnt);
            ASSERT_EQ(q.offFirst.load(), model.first);
            ASSERT_EQ(q.offLast.load(), model.last);
        }
        OS_Q_Delete(&q);
    }
}

// Four producers and one reader through a small ring, round after round, with time-outs while
// the ring runs dry and the reader stopped and started again between rounds (every other round
// the ring is deleted and made anew, as the video controllers flush theirs): per producer every
// message arrives once, in order, whole.
TEST(OsQueue, FourProducersOneReaderWithTimeOutsAndStops)
{
    constexpr int kProducers = 4, kPerRound = 3000, kRounds = 6;
    constexpr uint8_t kStop = 0x80, kWake = 0x40;
    std::vector<uint8_t> buf(300);
    OS_Q q;
    OS_Q_Create(&q, buf.data(), uint32_t(buf.size()));
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 2 == 1) {
            OS_Q_Delete(&q);
            OS_Q_Create(&q, buf.data(), uint32_t(buf.size()));
        }
        std::atomic<int> bad{0}, timeouts{0};
        std::atomic<bool> dry{false};
        // the reader of this round: ends on one stop message per producer; once the ring is
        // to run dry it waits only with a time-out
        std::thread reader([&] {
            int next[kProducers] = {};
            int stops = 0;
            for (int n = 0; stops < kProducers; n++) {
                void* p = nullptr;
                int len = n % 3 == 0 && !dry ? OS_Q_GetPtr(&q, &p) : OS_Q_GetPtrTimed(&q, &p, 1);
                if (len == 0) {
                    timeouts++;
                    continue;
                }
                const uint8_t* m = static_cast<const uint8_t*>(p);
                int id = m[0] & 0x3F;
                if (m[0] & kStop) {
                    stops++;
                } else if (m[0] & kWake) {
                    if (len != 1) bad++;
                } else {
                    int seq;
                    memcpy(&seq, m + 1, 4);
                    if (id >= kProducers || seq != next[id] || len != 5 + (seq * 13 + id) % 60) bad++;
                    for (int i = 5; i < len; i++)
                        if (m[i] != uint8_t(seq * 7 + i)) bad++;
                    if (id < kProducers) next[id] = seq + 1;
                }
                OS_Q_Purge(&q);
            }
            for (int id = 0; id < kProducers; id++)
                if (next[id] != kPerRound) bad++;
        });
        std::vector<std::thread> producers;
        for (int id = 0; id < kProducers; id++) {
            producers.emplace_back([&q, id] {
                uint8_t msg[70];
                for (int seq = 0; seq < kPerRound; seq++) {
                    int len = 5 + (seq * 13 + id) % 60;
                    msg[0] = uint8_t(id);
                    memcpy(msg + 1, &seq, 4);
                    for (int i = 5; i < len; i++) msg[i] = uint8_t(seq * 7 + i);
                    while (OS_Q_Put(&q, msg, uint32_t(len)) != 0) std::this_thread::yield();
                    if (seq % 500 == 499) std::this_thread::yield();
                }
            });
        }
        for (auto& t : producers) t.join();
        // the ring runs dry: a wake message takes the reader out of an untimed wait, then it
        // must time out before the stops come
        dry = true;
        const uint8_t wake = kWake;
        while (OS_Q_Put(&q, &wake, 1) != 0) std::this_thread::yield();
        while (timeouts.load() == 0) std::this_thread::yield();
        for (int id = 0; id < kProducers; id++) {
            const uint8_t stop = uint8_t(kStop | id);
            while (OS_Q_Put(&q, &stop, 1) != 0) std::this_thread::yield();
        }
        reader.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(uint32_t(q.MsgCnt), 0u);
        EXPECT_GT(timeouts.load(), 0);
    }
    OS_Q_Delete(&q);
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
