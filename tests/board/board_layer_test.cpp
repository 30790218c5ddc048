#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "app/trace.h"
#include "app/unit_settings.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

TEST(UnitPath, ResolvesAbsoluteUnitPathsUnderTheRoot)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(UnitPath("/mnt/nand1-2/io_data_table.csv"), r.root() + "/mnt/nand1-2/io_data_table.csv");
    EXPECT_EQ(UnitPath("relative/file"), "relative/file");
    EXPECT_TRUE(UnitRootIsHost());
    setenv("STATION_IFACE", "lo", 1);
    UnitPath_Reload();
    EXPECT_STREQ(UnitIfaceName("eth0"), "lo");
    EXPECT_STREQ(UnitIfaceName("wlan0"), "wlan0");
    unsetenv("STATION_IFACE");
    UnitPath_Reload();
    EXPECT_STREQ(UnitIfaceName("eth0"), "eth0");
}

TEST(UnitPath, WithoutARootPathsAreTheUnitsOwn)
{
    unsetenv("STATION_ROOT");
    UnitPath_Reload();
    EXPECT_EQ(UnitPath("/mnt/nand1-1/mfg_sn"), "/mnt/nand1-1/mfg_sn");
    EXPECT_FALSE(UnitRootIsHost());
}

TEST(ShellTool, ToolsResolveToTheStandInsOfTheRoot)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(ShellTool_Run({"reboot"}), 0);
    EXPECT_EQ(ShellTool_Run({"date", "-s", "2030-01-01 00:00:00"}), 0);
    EXPECT_EQ(ShellTool_Run({"hwclock", "-w"}), 0);
    auto calls = r.ToolCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "reboot ");
    EXPECT_EQ(calls[1], "date -s 2030-01-01 00:00:00");
    EXPECT_EQ(calls[2], "hwclock -w");
}

TEST(ShellTool, ArgumentsNeverReachAShell)
{
    UnitRoot_Fixture r;
    r.WriteFile("/tmp/a", "x");
    // a name with shell syntax is one argument of mkdir, not a second command
    std::string evil = r.Path("/tmp/b; rm ") + "a";
    EXPECT_EQ(ShellTool_Run({"mkdir", evil}), 0);
    EXPECT_TRUE(r.Exists("/tmp/a"));
    struct stat st;
    EXPECT_EQ(stat(evil.c_str(), &st), 0);
}

TEST(ShellTool, OutputAndExitStatusAreReturned)
{
    UnitRoot_Fixture r;
    r.WriteFile("/tmp/list/one", "1");
    std::string out;
    EXPECT_EQ(ShellTool_Run({"ls", r.Path("/tmp/list")}, &out), 0);
    EXPECT_EQ(out, "one\n");
    EXPECT_NE(ShellTool_Run({"grep", "-q", "absent", r.Path("/tmp/list/one")}), 0);
    EXPECT_EQ(ShellTool_Run({"no-such-tool"}), -1);
}

TEST(ShellTool, UnitScriptsAreRecordedNeverRun)
{
    UnitRoot_Fixture r;
    r.WriteFile("/mnt/nand1-1/route.sh", "#ip\n/sbin/ifconfig eth0 192.168.1.50\ntouch /tmp/ran\n");
    EXPECT_EQ(ShellTool_RunScript("/mnt/nand1-1/route.sh"), 0);
    EXPECT_EQ(ShellTool_Run({"/mnt/nand1-1/route.sh"}), 0);
    EXPECT_FALSE(r.Exists("/tmp/ran"));
    std::string log = r.ShellLog();
    EXPECT_NE(log.find("script /mnt/nand1-1/route.sh"), std::string::npos);
    EXPECT_NE(log.find("  | /sbin/ifconfig eth0 192.168.1.50"), std::string::npos);
    EXPECT_TRUE(r.ToolCalls().empty());  // its ifconfig line did not run either
    EXPECT_EQ(ShellTool_RunScript("/mnt/nand1-1/missing.sh"), -1);
}

TEST(Settings, DefaultsUnlessTheFileNamesAKey)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(Settings_Get("tarvisk_test_server"), "");
    r.WriteFile(Settings_FilePath(), "# test LAN\n  tarvisk_test_server =  192.0.2.7 \nbroken line\n");
    Settings_Reload();
    EXPECT_EQ(Settings_Get("tarvisk_test_server"), "192.0.2.7");
    EXPECT_EQ(Settings_GetInt("tarvisk_test_server", -5), -5);  // not a number
    TraceCapture cap;
    EXPECT_EQ(Settings_Get("no_such_key"), "");
    EXPECT_TRUE(cap.Contains("unknown setting no_such_key"));
}

TEST(Trace, LineFormHasTagFileAndFourDigitLine)
{
    TraceCapture cap;
    trace_line("E", "src/app/uart.cpp", 42, "open %s: %s", "/dev/ttyS0", "No such file");
    trace_line("V", "x.c", 7, "with newline\n");
    TRACE_PRINT("malloc err!\n");
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[E]-[uart]-[0042]-open /dev/ttyS0: No such file\n");
    EXPECT_EQ(lines[1], "[V]-[x]-[0007]-with newline\n");
    EXPECT_EQ(lines[2], "malloc err!\n");
}

}  // namespace
