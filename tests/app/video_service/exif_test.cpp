#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ctime>
#include <string>
#include <vector>

#include "app/video_service/exif.h"

namespace {

time_t FixedClock()
{
    struct tm tm {};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 10;  // November
    tm.tm_mday = 22;
    tm.tm_hour = 17;
    tm.tm_min = 16;
    tm.tm_sec = 4;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

class ExifTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Exif_SetClockForTest(nullptr);
        Exif_SetMotorolaOrder(0);
    }
};

// The whole block, byte for byte: the thumbnail's TIFF offset and length are what the caller
// gives, the date is the local time cut to 19 characters and a zero byte.
TEST_F(ExifTest, BlockByteForByte)
{
    Exif_SetClockForTest(FixedClock);
    Exif_SetMotorolaOrder(1);  // the block sets its own order
    std::vector<uint8_t> b(EXIF_BLOCK_LEN + 4, 0xEE);
    ASSERT_EQ(create_simple_EXIF(b.data(), 128, 0x1234), EXIF_BLOCK_LEN);
    EXPECT_EQ(Exif_MotorolaOrder(), 0);
    const char date[20] = "2023:11:22 17:16:04";
    std::vector<uint8_t> want(EXIF_BLOCK_LEN, 0xCC);
    auto at = [&](size_t off, std::initializer_list<uint8_t> bytes) { std::copy(bytes.begin(), bytes.end(), want.begin() + off); };
    at(0, {'E', 'x', 'i', 'f', 0, 0});
    at(6, {'I', 'I', 42, 0, 8, 0, 0, 0});                          // TIFF header, IFD0 at 8
    at(14, {2, 0});                                                // IFD0
    at(16, {0x32, 0x01, 2, 0, 20, 0, 0, 0, 38, 0, 0, 0});          // DateTime
    at(28, {0x69, 0x87, 4, 0, 1, 0, 0, 0, 58, 0, 0, 0});           // Exif IFD
    at(40, {96, 0, 0, 0});                                         // IFD1
    memcpy(want.data() + 44, date, 20);
    at(64, {1, 0});                                                // Exif IFD
    at(66, {0x03, 0x90, 2, 0, 20, 0, 0, 0, 76, 0, 0, 0});          // DateTimeOriginal
    at(78, {0, 0, 0, 0});
    memcpy(want.data() + 82, date, 20);
    at(102, {2, 0});                                               // IFD1
    at(104, {0x01, 0x02, 4, 0, 1, 0, 0, 0, 128, 0, 0, 0});         // JPEGInterchangeFormat
    at(116, {0x02, 0x02, 4, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0});     // JPEGInterchangeFormatLength
    at(128, {0, 0, 0, 0});
    ASSERT_EQ(want.size(), size_t(EXIF_BLOCK_LEN));
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + EXIF_BLOCK_LEN), want);
    EXPECT_EQ(b[EXIF_BLOCK_LEN], 0xEE) << "nothing past the block";
}

TEST_F(ExifTest, WritersFollowTheByteOrder)
{
    uint8_t b[6] = {};
    Exif_SetMotorolaOrder(1);
    Put16u(b, 0x0132);
    Put32u(b + 2, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0x01, 0x32, 1, 2, 3, 4}));
    Exif_SetMotorolaOrder(0);
    Put16u(b, 0x0132);
    Put32u(b + 2, 0x01020304);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0x32, 0x01, 4, 3, 2, 1}));
}

}  // namespace
