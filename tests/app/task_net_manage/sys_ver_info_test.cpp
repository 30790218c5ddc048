/*
 * Checks how the program version is written as text and as a number. Fixed date and time stamps go
 * through the formatter first, then the library's own stamp. The selected program decides the code
 * version, and that choice outlives a test, so the last test sets Station again.
 */
#include "app/task_net_manage/sys_ver_info.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/variant.h"

namespace {

TEST(VersionText, BuildStampIsYymmddHhmmss)
{
    struct Case {
        const char* date;
        const char* time;
        const char* version;
    };
    const Case cases[] = {
        {"Nov 22 2021", "17:16:04", "V1.6.1.211122171604"},
        {"Jan  2 2030", "07:08:09", "V1.6.1.300102070809"},  // the compiler's own form pads the day with a blank
        {"Dec 02 2030", "23:59:59", "V1.6.1.301202235959"},
    };
    for (const auto& c : cases) {
        char out[60];
        ASSERT_EQ(SysVerInfo_FormatVersion("V1.6.1", c.date, c.time, out, sizeof out), 0) << c.date;
        EXPECT_STREQ(out, c.version);
    }
    char out[60];
    EXPECT_EQ(SysVerInfo_FormatVersion("V1.6.1", "Foo 22 2021", "17:16:04", out, sizeof out), -1);
    EXPECT_EQ(SysVerInfo_FormatVersion("V1.6.1", "Nov 22 2021", "17-16", out, sizeof out), -1);
    // The full text takes 19 characters and a terminator.
    EXPECT_EQ(SysVerInfo_FormatVersion("V1.6.1", "Nov 22 2021", "17:16:04", out, 10), -1);  // no room
}

TEST(VersionText, TheLibrarysOwnStampFormats)
{
    char out[60];
    ASSERT_EQ(SysVerInfo_FormatVersion(SysVerInfo_CodeVersion(), SysVerInfo_BuildDate(), SysVerInfo_BuildTime(), out,
                                       sizeof out),
              0);
    // Only the length can be checked, as the stamp changes with the build. It holds for Station;
    // Tarvisk's "V1.0.01" is one character longer.
    EXPECT_EQ(strlen(out), strlen("V1.6.1.") + 12);
}

TEST(VersionText, RevisionNumberOfProperty5)
{
    // The values fit major * 2048 + minor * 64 + patch: 2048 + 384 + 1 = 2433. A build stamp after
    // the third number is ignored, but the V and all three numbers are required.
    EXPECT_EQ(SysVerInfo_RevisionNumber("V1.6.1"), 2433);
    EXPECT_EQ(SysVerInfo_RevisionNumber("V1.7.0.211122171604"), 2496);
    EXPECT_EQ(SysVerInfo_RevisionNumber("1.6.1"), -1);
    EXPECT_EQ(SysVerInfo_RevisionNumber("V1.6"), -1);
}

TEST(VersionText, DeviceTypeAndCodeVersionByProgram)
{
    Variant_Select(ProgramKind::Station);
    EXPECT_STREQ(SysVerInfo_DeviceType(), "YQ-JOV");
    EXPECT_STREQ(SysVerInfo_CodeVersion(), "V1.6.1");
    Variant_Select(ProgramKind::Tarvisk);
    EXPECT_STREQ(SysVerInfo_DeviceType(), "YQ-JOV 1.0");
    EXPECT_STREQ(SysVerInfo_CodeVersion(), "V1.0.01");
    Variant_Select(ProgramKind::Station);
}

}  // namespace
