#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/trace.h"
#include "app/unit_settings.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

constexpr int kMs = 10000;  // deadline of the runs that end by themselves

TEST(UnitPath, ResolvesAbsoluteUnitPathsUnderTheRoot)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(UnitPath("/mnt/nand1-2/io_data_table.csv"), r.root() + "/mnt/nand1-2/io_data_table.csv");
    EXPECT_EQ(UnitPath("relative/file"), "relative/file");
    EXPECT_TRUE(UnitRootIsHost());
    // The override replaces eth0 alone: with "lo" set, eth0 gives lo while wlan0 still gives
    // wlan0.
    setenv("STATION_IFACE", "lo", 1);
    UnitPath_Reload();
    EXPECT_STREQ(UnitIfaceName("eth0"), "lo");
    EXPECT_STREQ(UnitIfaceName("wlan0"), "wlan0");
    // The variable is process-wide, so it is removed and reloaded here or it would rename eth0 in
    // later tests.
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
    EXPECT_EQ(ShellTool_Run({"reboot"}, kMs), 0);
    EXPECT_EQ(ShellTool_Run({"date", "-s", "2030-01-01 00:00:00"}, kMs), 0);
    EXPECT_EQ(ShellTool_Run({"hwclock", "-w"}, kMs), 0);
    auto calls = r.ToolCalls();
    // An assert, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(calls.size(), 3u);
    // A record is the tool's name, a blank, then the arguments, so a call without arguments ends
    // in the blank.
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
    EXPECT_EQ(ShellTool_Run({"mkdir", evil}, kMs), 0);
    EXPECT_TRUE(r.Exists("/tmp/a"));
    struct stat st;
    // The directory exists under its whole odd name, "b; rm a". A shell would have made "b" and
    // run rm on "a".
    EXPECT_EQ(stat(evil.c_str(), &st), 0);
}

TEST(ShellTool, OutputAndExitStatusAreReturned)
{
    UnitRoot_Fixture r;
    r.WriteFile("/tmp/list/one", "1");
    std::string out;
    EXPECT_EQ(ShellTool_Run({"ls", r.Path("/tmp/list")}, kMs, &out), 0);
    EXPECT_EQ(out, "one\n");
    EXPECT_NE(ShellTool_Run({"grep", "-q", "absent", r.Path("/tmp/list/one")}, kMs), 0);
    // -1 means the tool could not be run at all, apart from the exit status of a tool that ran.
    EXPECT_EQ(ShellTool_Run({"no-such-tool"}, kMs), -1);
}

struct DeadlineCase {
    const char* name;
    const char* body;  // the stand-in's script after its first line
    bool output;       // its standard output is read
    int want;
    const char* want_output;
};
// In each hanging script $1 is the file that receives a process id: the background sleep's in the
// second case, the script's own in the third. The third closes its output early, so a runner that
// took end of output for the end of the tool would miss the deadline.
const DeadlineCase kDeadline[] = {
    {"ends_in_time", "echo done\n", true, 0, "done\n"},
    {"hangs_with_a_child_it_started", "sleep 30 &\necho $! > \"$1\"\nwait\n", false, SHELL_TOOL_TIMED_OUT, ""},
    {"hangs_after_closing_its_output", "echo $$ > \"$1\"\necho part\nexec >&-\nsleep 30\n", true,
     SHELL_TOOL_TIMED_OUT, "part\n"},
};

TEST(ShellTool, AToolStillRunningAtItsDeadlineIsKilledWithWhatItStarted)
{
    UnitRoot_Fixture r;
    // The expected trace below spells out 400, so both must change together.
    const int deadline_ms = 400;
    for (const auto& c : kDeadline) {
        SCOPED_TRACE(c.name);
        r.WriteFile("/bin/stuck", std::string("#!/bin/sh\n") + c.body);
        ASSERT_EQ(chmod(r.Path("/bin/stuck").c_str(), 0755), 0);
        const std::string pid_file = r.Path("/tmp/stuck.pid");
        // Without this a script that failed to write its id would be judged by the id of the case
        // before.
        unlink(pid_file.c_str());
        TraceCapture traces;
        std::string out;
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = ShellTool_Run({"stuck", pid_file}, deadline_ms, c.output ? &out : nullptr);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(out, c.want_output);
        if (c.want != SHELL_TOOL_TIMED_OUT) continue;
        EXPECT_GE(ms, deadline_ms);
        // The slack allows for a loaded machine yet stays far below the 30 seconds the scripts
        // sleep.
        EXPECT_LT(ms, deadline_ms + 3000);
        EXPECT_TRUE(traces.Contains("stuck " + pid_file + ": still running after 400 ms, killed"));
        const pid_t left = pid_t(atoi(r.ReadFile("/tmp/stuck.pid").c_str()));
        // atoi gives 0 for an empty file, which names no single process to wait for.
        ASSERT_GT(left, 1);
        EXPECT_TRUE(WaitUntil([&] { return Test_ProcessEnded(left); }, 5000));
    }
}

TEST(ShellTool, UnitScriptsAreRecordedNeverRun)
{
    UnitRoot_Fixture r;
    r.WriteFile("/mnt/nand1-1/route.sh", "#ip\n/sbin/ifconfig eth0 192.168.1.50\ntouch /tmp/ran\n");
    EXPECT_EQ(ShellTool_RunScript("/mnt/nand1-1/route.sh", kMs), 0);
    EXPECT_EQ(ShellTool_Run({"/mnt/nand1-1/route.sh"}, kMs), 0);
    EXPECT_FALSE(r.Exists("/tmp/ran"));
    std::string log = r.ShellLog();
    EXPECT_NE(log.find("script /mnt/nand1-1/route.sh"), std::string::npos);
    EXPECT_NE(log.find("  | /sbin/ifconfig eth0 192.168.1.50"), std::string::npos);
    EXPECT_TRUE(r.ToolCalls().empty());  // its ifconfig line did not run either
    EXPECT_EQ(ShellTool_RunScript("/mnt/nand1-1/missing.sh", kMs), -1);
}

TEST(Settings, DefaultsUnlessTheFileNamesAKey)
{
    UnitRoot_Fixture r;
    EXPECT_EQ(Settings_Get("tarvisk_test_server"), "");
    r.WriteFile(Settings_FilePath(), "# test LAN\n  tarvisk_test_server =  192.0.2.7 \nbroken line\n");
    Settings_Reload();
    EXPECT_EQ(Settings_Get("tarvisk_test_server"), "192.0.2.7");
    // The text begins with digits, so a parser that stopped at the first odd character would
    // return 192 instead of the fallback -5.
    EXPECT_EQ(Settings_GetInt("tarvisk_test_server", -5), -5);  // not a number
    TraceCapture cap;
    EXPECT_EQ(Settings_Get("no_such_key"), "");
    EXPECT_TRUE(cap.Contains("unknown setting no_such_key"));
}

TEST(Settings, ToolDeadlinesAreTheirDefaultsUnlessThePositiveNumberOfTheFile)
{
    UnitRoot_Fixture r;
    Settings_Reload();
    EXPECT_EQ(Settings_GetMs(SETTING_TOOL_MS_IFCONFIG), 3000);
    EXPECT_EQ(Settings_GetMs(SETTING_TOOL_MS_TFTP), 600000);
    // One value is usable, one is zero and one is not a number; the last two must leave the
    // defaults standing.
    r.WriteFile(Settings_FilePath(), "tool_ms_ifconfig = 1500\ntool_ms_ping = 0\ntool_ms_tftp = soon\n");
    Settings_Reload();
    TraceCapture cap;
    EXPECT_EQ(Settings_GetMs(SETTING_TOOL_MS_IFCONFIG), 1500);
    EXPECT_EQ(Settings_GetMs(SETTING_TOOL_MS_PING), 15000);  // a deadline of nothing would kill every run
    EXPECT_TRUE(cap.Contains("setting tool_ms_ping = 0 is no time: 15000 ms"));
    EXPECT_EQ(Settings_GetMs(SETTING_TOOL_MS_TFTP), 600000);
    // Emptied and reloaded so that 1500 does not stay in force for later tests.
    r.WriteFile(Settings_FilePath(), "");
    Settings_Reload();
}

TEST(Trace, LineFormHasTagFileAndFourDigitLine)
{
    TraceCapture cap;
    // The file is cut to its base name without extension, 42 is padded to 0042, and the missing
    // newline is added.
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
