// The clock message, BCD both ways, the helper request and the re-framing of its answers.
#include "app/task_sntp/task_sntp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the byte formats of the time sync without any task or socket: packing and unpacking the
// BCD clock message, rejecting bad ones, packing the helper request and cutting the helper's
// answers into messages. The packed clock message is compared with a fixed byte string, so a moved
// field shows up at once. SntpFramer keeps the bytes of an unfinished answer between calls, so
// answers may be split or joined across reads.
TEST(Sntp, ClockMessageGolden)
{
    struct tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 30;
    t.tm_wday = 4;  // a Thursday
    uint8_t m[RTC_MSG_LEN];
    RtcMsg_Pack(RTC_SUB_BROADCAST, t, 13, m);
    // Date and time are BCD, but the last byte is the plain number 13, which is 0x0D and not 0x13.
    EXPECT_EQ(std::vector<uint8_t>(m, m + 12),
              (std::vector<uint8_t>{10, 10, 120, 1, 0x04, 0x03, 0x07, 0x24, 0x09, 0x05, 0x30, 13}));
    RtcDateTime d;
    // Eleven bytes are enough, since the twelfth holds no part of the date or time.
    ASSERT_EQ(RtcMsg_Unpack(m, 11, &d), RTC_OK);
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 3);
    EXPECT_EQ(d.day, 7);
    EXPECT_EQ(d.hour, 9);
    EXPECT_EQ(d.minute, 5);
    EXPECT_EQ(d.second, 30);
    EXPECT_EQ(Rtc_ToBcd(59), 0x59);
    EXPECT_EQ(Rtc_ToBcd(123), 0x93);  // the tens digit stops at 9
    EXPECT_EQ(Rtc_FromBcd(0x47), 47);
}

TEST(Sntp, BadClockMessagesSetNothing)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> msg;
        int rc;
    };
    // 0xFF also has digits above 9 yet gives RTC_UNSET, so an unset year takes precedence over bad
    // digits. 0x13 and 0x24 are valid BCD for 13 and 24 and fail on their range instead.
    const Case cases[] = {
        {"year_0", {10, 10, 248, 5, 4, 3, 7, 0x00, 9, 5, 0x30}, RTC_UNSET},
        {"year_ff", {10, 10, 248, 5, 4, 3, 7, 0xFF, 9, 5, 0x30}, RTC_UNSET},
        {"nibble_above_9", {10, 10, 248, 5, 4, 3, 7, 0x24, 0x0A, 5, 0x30}, RTC_BAD_FIELD},
        {"month_0", {10, 10, 248, 5, 4, 0, 7, 0x24, 9, 5, 0x30}, RTC_BAD_FIELD},
        {"month_13", {10, 10, 248, 5, 4, 0x13, 7, 0x24, 9, 5, 0x30}, RTC_BAD_FIELD},
        {"hour_24", {10, 10, 248, 5, 4, 3, 7, 0x24, 0x24, 5, 0x30}, RTC_BAD_FIELD},
        {"short", {10, 10, 248, 5, 4, 3, 7, 0x24, 9, 5}, RTC_SHORT},
        {"good", {10, 10, 248, 5, 4, 0x12, 0x31, 0x99, 0x23, 0x59, 0x59}, RTC_OK},
    };
    for (const auto& c : cases) {
        RtcDateTime d{};
        EXPECT_EQ(RtcMsg_Unpack(c.msg.data(), int(c.msg.size()), &d), c.rc) << c.name;
    }
}

TEST(Sntp, HelperRequestAndAnswers)
{
    uint8_t r[SNTP_REQUEST_LEN];
    // The second argument lands in word 1 and the first in word 2, behind the constant 1.
    SntpRequest_Pack(-4, 0, r);
    int32_t v[3];
    memcpy(v, r, 12);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], -4);
    EXPECT_EQ(std::vector<uint8_t>(r + 12, r + 20), std::vector<uint8_t>(8, 0));

    auto code = [](int32_t c) {
        std::vector<uint8_t> b(4);
        memcpy(b.data(), &c, 4);
        return b;
    };
    // Code 17 is complete in 4 bytes, 129 needs 4 address bytes more, and 55 is unknown. Cut after
    // 6 of its 8 bytes, the failure answer can come out only with the second read.
    std::vector<uint8_t> set = code(17), failed = code(129), junk = code(55);
    failed.insert(failed.end(), {198, 51, 100, 1});
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> reads;
        std::vector<int32_t> codes;
    };
    std::vector<uint8_t> both = set;
    both.insert(both.end(), failed.begin(), failed.end());
    const Case cases[] = {
        {"one", {set}, {17}},
        {"two_in_one_read", {both}, {17, 129}},
        {"split", {{set[0], set[1]}, {set[2], set[3]}}, {17}},
        {"failed_split_in_its_address", {std::vector<uint8_t>(failed.begin(), failed.begin() + 6),
                                         std::vector<uint8_t>(failed.begin() + 6, failed.end())}, {129}},
        {"unknown_drops_the_read", {junk, set}, {17}},
    };
    for (const auto& c : cases) {
        SntpFramer f;
        std::vector<SntpAnswerMsg> out;
        for (const auto& rd : c.reads) SntpFramer_Feed(&f, rd.data(), int(rd.size()), &out);
        std::vector<int32_t> got;
        for (const auto& m : out) got.push_back(m.code);
        EXPECT_EQ(got, c.codes) << c.name;
    }
}

}  // namespace
