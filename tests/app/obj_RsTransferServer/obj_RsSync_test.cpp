// ctest: tsan
#include "app/obj_RsTransferServer/obj_RsSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class RsSync : public ::testing::Test {
protected:
    // Each test needs an empty lock list. The first one ends with 1012 still write-locked, and the
    // exact entry counts further down would be off if that lock survived in the same process.
    void SetUp() override { ASSERT_EQ(0, RsSync_Init()); }
};

TEST_F(RsSync, WriterAndReadersExcludeEachOther)
{
    EXPECT_EQ(0, RsSync_Write(1012));
    EXPECT_EQ(-1, RsSync_Write(1012));
    EXPECT_EQ(-1, RsSync_Read(1012));
    EXPECT_EQ(-1, RsSync_Read_Release(1012));  // the writer holds it, not a reader
    EXPECT_EQ(0, RsSync_Write_Release(1012));
    EXPECT_EQ(-1, RsSync_Write_Release(1012));

    EXPECT_EQ(0, RsSync_Read(1012));
    EXPECT_EQ(0, RsSync_Read(1012));
    EXPECT_EQ(-1, RsSync_Write(1012));
    EXPECT_EQ(-1, RsSync_Write_Release(1012));
    EXPECT_EQ(0, RsSync_Read_Release(1012));
    EXPECT_EQ(-1, RsSync_Write(1012));  // one reader still holds it
    EXPECT_EQ(0, RsSync_Read_Release(1012));
    EXPECT_EQ(-1, RsSync_Read_Release(1012));
    EXPECT_EQ(0, RsSync_Write(1012));
}

TEST_F(RsSync, ReleasingOneLockLeavesTheOthersHeld)
{
    ASSERT_EQ(0, RsSync_Write(1011));
    ASSERT_EQ(0, RsSync_Read(1013));
    ASSERT_EQ(0, RsSync_Write(1014));
    // Each id has its own entry, whether it is held for writing or reading. Once the newest is
    // released, 1011 must still refuse a reader and 1013 a writer, while 1014 can be taken again.
    ASSERT_EQ(3, RsSync_EntryCount());
    EXPECT_EQ(0, RsSync_Write_Release(1014));  // the newest
    EXPECT_EQ(2, RsSync_EntryCount());
    EXPECT_EQ(-1, RsSync_Read(1011));
    EXPECT_EQ(-1, RsSync_Write(1013));
    EXPECT_EQ(0, RsSync_Write(1014));
}

TEST_F(RsSync, ReadGuardReleasesOnlyWhatItTook)
{
    ASSERT_EQ(0, RsSync_Write(2011));
    {
        // The writer already holds 2011, so busy gets nothing and its destructor must not release
        // anything there; free_one takes a reader on 1011 and gives it back at the closing brace.
        RsSyncReadGuard busy(2011), free_one(1011);
        EXPECT_FALSE(busy.ok());
        EXPECT_TRUE(free_one.ok());
    }
    EXPECT_EQ(0, RsSync_Write(1011));           // the guard's reader is gone
    EXPECT_EQ(0, RsSync_Write_Release(2011));   // the writer was never touched
}

// tasks take and release locks on a few ids at once: a writer never shares its id with a
// reader or another writer, and the list ends empty
TEST_F(RsSync, LocksTakenFromSeveralThreadsStayExclusive)
{
    constexpr int kIds = 3, kThreads = 6, kRounds = 2000;
    std::atomic<int> readers[kIds] = {}, writers[kIds] = {};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const int k = (t + i) % kIds, id = 1011 + k;
                if ((t + i) % 3 == 0) {
                    // A refusal is normal while another thread holds the id; the round is skipped
                    // and does not count as broken.
                    if (RsSync_Write(id) != 0) continue;
                    // fetch_add returns the count before the addition, so anything but 0 means a
                    // second writer is inside.
                    if (writers[k].fetch_add(1) != 0 || readers[k].load() != 0) broken++;
                    // The count drops before the lock does. The other way round, the next writer
                    // could get the lock and still see the old 1.
                    writers[k].fetch_sub(1);
                    if (RsSync_Write_Release(id) != 0) broken++;
                } else {
                    if (RsSync_Read(id) != 0) continue;
                    readers[k].fetch_add(1);
                    if (writers[k].load() != 0) broken++;
                    readers[k].fetch_sub(1);
                    if (RsSync_Read_Release(id) != 0) broken++;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(broken.load(), 0);
    // Every lock taken in a round is released in that round, so after the joins no entry may
    // remain.
    EXPECT_EQ(RsSync_EntryCount(), 0);
}

}  // namespace
