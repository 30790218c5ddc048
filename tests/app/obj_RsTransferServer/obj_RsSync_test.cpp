#include "app/obj_RsTransferServer/obj_RsSync.h"

#include <gtest/gtest.h>

namespace {

class RsSync : public ::testing::Test {
protected:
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
        RsSyncReadGuard busy(2011), free_one(1011);
        EXPECT_FALSE(busy.ok());
        EXPECT_TRUE(free_one.ok());
    }
    EXPECT_EQ(0, RsSync_Write(1011));           // the guard's reader is gone
    EXPECT_EQ(0, RsSync_Write_Release(2011));   // the writer was never touched
}

}  // namespace
