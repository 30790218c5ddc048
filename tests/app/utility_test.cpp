/*
 * Checks small text helpers: trimming spaces, stripping line ends, recognising blank lines and
 * printing an IPv4 address. The two that shorten text work in place and return the new length, so
 * their cases are copied into a writable buffer and both results are compared.
 */
#include "app/utility.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utility, TrimHeadAndTailSpaces)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Only the space character is trimmed: " \ta\t " loses its outer spaces and keeps both tabs,
    // giving length 3.
    const Case cases[] = {
        {"  abcdef ", "abcdef"}, {"   ", ""}, {"", ""}, {"a b", "a b"}, {" \ta\t ", "\ta\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(Delete_StrHeadTailSpace(buf), int(strlen(c.out)));
        EXPECT_STREQ(buf, c.out);
    }
    EXPECT_EQ(Delete_StrHeadTailSpace(nullptr), 0);
}

TEST(Utility, DeleteLinebreakRemovesTrailingCrLfOnly)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Stripping works back from the end and stops at the first other character: "ver\n\r\n" loses
    // three, "a\r\nb" none.
    const Case cases[] = {
        {"ver=1.2\r\n", "ver=1.2"}, {"ver\n\r\n", "ver"}, {"a\r\nb", "a\r\nb"}, {"\r\n", ""}, {"plain", "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[32];
        snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(Delete_Linebreak(buf, int(strlen(buf))), int(strlen(c.out)));
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(Utility, SpaceLine)
{
    EXPECT_EQ(Judge_IsSpaceLine(""), 1);
    EXPECT_EQ(Judge_IsSpaceLine("  \r\n"), 1);
    EXPECT_EQ(Judge_IsSpaceLine(" x \r\n"), 0);
    EXPECT_EQ(Judge_IsSpaceLine("\t"), 0);  // only spaces, CR and LF count as blank
}

TEST(Utility, AddressAsDottedText)
{
    char text[16];
    EXPECT_EQ(ConvertIpInt2IpStr(inet_addr("192.168.1.50"), text), 0);
    EXPECT_STREQ(text, "192.168.1.50");
    // inet_addr returns the same value for this address as for an error, yet it must still print
    // as an address.
    ConvertIpInt2IpStr(inet_addr("255.255.255.255"), text);
    EXPECT_STREQ(text, "255.255.255.255");  // the longest text fills the 16 characters exactly
    ConvertIpInt2IpStr(0, text);
    EXPECT_STREQ(text, "0.0.0.0");
}

}  // namespace
