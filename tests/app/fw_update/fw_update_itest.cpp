// The firmware commands end to end: the unit (port-25000 instance, control task, serial link to
// the co-processor simulator) in one namespace; the ordering peer and a TFTP server (tftpd-hpa)
// in another. Downloads go through the unit root's tftp, busybox's client.
#include "app/fw_update/fw_update.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_survey/task_survey.h"
#include "app/unit_settings.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/trace_capture.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Shifting and casting gives the lowest byte first whatever the host's byte order: 1007 is 0x3ef
// and becomes ef 03 00 00.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested, as Download does.
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The loop variable is unsigned char, so a byte above 0x7f adds 128 to 255 and never a negative
// amount. The total is kept modulo 2^32.
uint32_t ByteSum(const std::string& s)
{
    uint32_t sum = 0;
    for (unsigned char c : s) sum += c;
    return sum;
}
// Builds the text of a table file: the column names, their widths, then one value line per row.
// The helper adds the comma after each equals sign, so callers pass "16,20,8" without it. With no
// rows the result is a valid header alone, which SetUp uses for an empty registry.
std::string Table(const std::string& keys, const std::string& maxes, const std::vector<std::string>& rows)
{
    std::string s = "[TABLE_KEY_NAME]\r\nkey=," + keys + "\r\nmax=," + maxes + "\r\n[TABLE_KEY_VALUE]\r\n";
    for (const auto& r : rows) s += "value=," + r + "\r\n";
    return s;
}

// Both lists are served over TFTP and later compared byte for byte with the unit's copies. Their
// addresses, 385 here and 1 and 2 below, are what the simulator must hold after the update.
const std::string kDs1 = Table("INPUT,NAME,ADDR", "16,20,8", {"0009,Gate,385"});
const std::string kIm = Table("NAME,ADDR", "40,8", {"Flat 1,1", "Flat 2,2"});

// Fixture with two network namespaces: index 0 holds the unit, index 1 the TFTP server and the
// ordering peer, so commands and transfers cross a real network path. Tests act through the peer
// and then look at the unit's files, its shell log and the simulator.
class FwUpdateLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before lan is made; TearDown takes a null lan as the sign that
        // nothing was started.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        FwUpdate_ResetForTest();
        FwPackage_SetPauseScaleForTest(100);
        ResourceTb_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        lan = std::make_unique<NetLan>(2);
        unit_ip = lan->IpNet(0);
        // The registry starts with columns and no rows, so a record found after an update can only
        // have been added by that update.
        root.WriteFile(RESOURCE_TABLE_FILE, Table("RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT",
                                                  "40,80,40,40,40,40", {}));
        ASSERT_EQ(0, API_Load_ResourceTable());
        // the TFTP server's files
        root.WriteFile("/srv/rid1007_ds1.csv", kDs1);
        root.WriteFile("/srv/rid1012_im.csv", kIm);
        // The server is confined to /srv, so clients ask for bare names such as rid1007_ds1.csv.
        // It puts itself in the background; its pid file serves both the wait below and the kill
        // in TearDown.
        ASSERT_EQ(0, lan->Exec(1, {"in.tftpd", "-l", "-u", "root", "-s", root.Path("/srv"), "-a", lan->Ip(1) + ":69",
                                   "-P", root.Path("/tmp/tftpd.pid")}));
        // The return of Exec does not prove that the background server is up, so the pid file is
        // awaited before a test can order a download.
        ASSERT_TRUE(WaitUntil([&] { return root.Exists("/tmp/tftpd.pid"); }));
        StartUnit();
        peer = std::make_unique<PeerStation>();
        int rc = -1;
        // A Linux socket stays in the namespace it was created in, so the peer has to be started
        // inside namespace 1. The result travels out through rc because the assertion stands
        // outside the lambda.
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
    }
    void TearDown() override
    {
        if (!lan) return;
        // A missing or empty pid file makes atoi return 0. The test for more than 1 matters
        // because kill with 0 would signal the test's own process group.
        const int pid = atoi(root.ReadFile("/tmp/tftpd.pid").c_str());
        if (pid > 1) kill(pid, SIGTERM);
        // Users are stopped before what they use: the control task goes first, the simulator is
        // freed after the serial side is reset, and the namespaces go after the peer. Keep this
        // order when adding a part.
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        peer.reset();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        FwPackage_SetPauseScaleForTest(-1);
        FwUpdate_ResetForTest();
    }
    // Runs in namespace 0 and starts the network instance before the control task. The restart
    // tests repeat just the second call, so the instance stays up across their simulated restart.
    void StartUnit()
    {
        lan->RunIn(0, [] {
            init_k4_ipc_instance();
            zaf_TaskInit_survey();
        });
    }

    // a command as the ordering station sends it, and the unit's answer of cmd + 0x80
    Bytes Command(uint16_t cmd, const Bytes& payload)
    {
        // The mark is taken before sending. An answer that arrives before WaitFor begins still
        // counts, while an older answer to the same command does not.
        const size_t mark = peer->Mark();
        EXPECT_EQ(0, peer->SendData(unit_ip, cmd, payload));
        PeerPacket p;
        // The answer's code is the request's plus 0x80, for example 0x9081 for 0x9001.
        const uint16_t want = uint16_t(cmd + 0x80);
        // After 10 seconds without an answer the result is an empty vector, which fails the
        // caller's comparison with the expected payload.
        if (!peer->WaitFor([&](const PeerPacket& q) { return q.framed && q.cmd == want; }, 10000, &p, mark)) return {};
        return p.payload;
    }
    // Lays out the 48-byte request: four address bytes, four bytes of resource id, and a 40-byte
    // name field padded with zeros.
    Bytes Download(uint32_t rid, const std::string& name) const
    {
        Bytes file(40, 0);
        // At most 40 characters are copied and no terminator is added. A name of exactly 40
        // therefore leaves the field without a zero, a case the first test sends on purpose.
        memcpy(file.data(), name.data(), std::min<size_t>(name.size(), 40));
        const uint32_t server = lan->IpNet(1);
        Bytes b = {uint8_t(server), uint8_t(server >> 8), uint8_t(server >> 16), uint8_t(server >> 24)};
        return Cat(Cat(b, Le32(rid)), file);
    }
    // Counts the client's starts in the shell log since the fixture was made. Searching on from at
    // + 1 steps past the match just found, so the loop ends.
    int TftpRuns() const
    {
        const std::string log = root.ShellLog();
        int n = 0;
        for (size_t at = log.find("run tftp "); at != std::string::npos; at = log.find("run tftp ", at + 1)) n++;
        return n;
    }
    // Sends the length and byte sum of the expected text. A delta alters the sum alone, so the
    // length still fits and the sum check is what must refuse. The tests expect 0 for a match and
    // 1 otherwise.
    Bytes Verify(const std::string& text, uint32_t delta = 0)
    {
        return Command(FW_CMD_VERIFY_REQ, Cat(Le32(uint32_t(text.size())), Le32(ByteSum(text) + delta)));
    }

    // Declared first and so destroyed last: the members below may still use files under this root
    // while they are torn down.
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    uint32_t unit_ip = 0;
};

TEST_F(FwUpdateLan, LinkDownloadVerifyAndUpdateOfTwoLists)
{
    // Planted to show that the link request clears the download folder; it must be gone once the
    // downloads have been made.
    root.WriteFile("/mnt/nand1-2/tftp/stale", "x");
    EXPECT_EQ(Verify("anything"), Le32(1));  // before any download

    // The 42 bytes are two single-byte fields and two zero-padded texts of 20 bytes, at offsets 2
    // and 22.
    const Bytes link = Command(FW_CMD_LINK_REQ, {1, 2});
    ASSERT_EQ(link.size(), 42u);
    EXPECT_EQ(link[0], 1);
    EXPECT_EQ(link[1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&link[2])), "YQ-JOV");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&link[22])), "V1.6.1");

    // Neither download is waited for. The checks below rely on the unit serving commands in order,
    // so the answer to Verify shows that both transfers are over.
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(1007, "rid1007_ds1.csv")));
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(1012, "rid1012_im.csv")));
    EXPECT_EQ(Verify(kIm), Le32(0));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/stale"));  // the link request emptied the folder
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/tftp/rid1007_ds1.csv"), kDs1);
    EXPECT_EQ(sim->Led(LED_POWER).pattern, LED_STATUS_LongIrregularFlashing);
    // A good check leaves the power LED flashing, while a refused one puts it back to steady
    // light. The LED change is polled because it need not have reached the simulator when the
    // answer arrives.
    EXPECT_EQ(Verify(kIm, 1), Le32(1));  // one byte off
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_POWER).pattern == LED_STATUS_LightON; }));

    // names that must not become files start no transfer; a short payload is dropped
    const int runs = TftpRuns();
    EXPECT_EQ(runs, 2);
    Bytes short_payload = Download(1012, "ok.csv");
    // One byte less than the 48 that a download request needs.
    short_payload.resize(47);
    // The cases are a path upwards, a hidden name, a blank, a name without its terminating zero,
    // and the short payload. Each names resource 1012, so a request wrongly accepted would disturb
    // the check of kIm below.
    for (const Bytes& b : {Download(1012, "../x"), Download(1012, ".a"), Download(1012, "a b"),
                           Download(1012, std::string(40, 'a')), short_payload})
        ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, b));
    EXPECT_EQ(Verify(kIm), Le32(0));  // the last download is still the list
    // Compared after the answer to Verify, when the five refused requests have been dealt with;
    // earlier, an unchanged count would prove nothing.
    EXPECT_EQ(TftpRuns(), runs);
    EXPECT_EQ(FwUpdate_RunForTest().configfile_cnt, 2);

    // The first four bytes of the answer are the result as a little-endian 32-bit number, so 84
    // zeros mean success.
    const Bytes done = Command(FW_CMD_UPDATE_REQ, Bytes(84, 0));
    ASSERT_EQ(done.size(), 84u);
    EXPECT_EQ(done, Bytes(84, 0));
    std::vector<uint16_t> ds, im;
    for (const auto& r : sim->TableListOf("ds0").rows) ds.push_back(r.addr);
    for (const auto& r : sim->TableListOf("im").rows) im.push_back(r.addr);
    EXPECT_EQ(ds, (std::vector<uint16_t>{385}));
    EXPECT_EQ(im, (std::vector<uint16_t>{1, 2}));
    // Resource 1007 fills the list ds0 and must leave ds alone.
    EXPECT_TRUE(sim->TableListOf("ds").rows.empty());
    ResourceTb_OneRecord_Stru row{};
    ASSERT_EQ(0, API_ResourceTb_GetOneRecord(1012, &row));
    EXPECT_STREQ(row.filename, "/mnt/nand1-2/rid1012_im.csv");
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/rid1012_im.csv"), kIm);
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the call
    // begins with reboot.
    for (const auto& call : root.ToolCalls()) EXPECT_NE(call.rfind("reboot", 0), 0u) << call;
}

TEST_F(FwUpdateLan, TarviskLinkAnswerCarriesItsOwnTexts)
{
    // The selected variant outlives the test and is put back at the end. The comparison uses
    // EXPECT, which does not leave the test, so a mismatch still reaches that line.
    Variant_Select(ProgramKind::Tarvisk);
    Bytes want(42, 0);
    want[0] = want[1] = 1;
    // The texts are copied without their terminators; the zero-filled vector provides them and the
    // padding.
    memcpy(&want[2], "YQ-JOV 1.0", 10);
    memcpy(&want[22], "V1.0.01", 7);
    EXPECT_EQ(Command(FW_CMD_LINK_REQ, {1, 2}), want);
    Variant_Select(ProgramKind::Station);
}

TEST_F(FwUpdateLan, ResetPackageRebootsAndTheNextStartReports)
{
    // The reset switch is written with a blank here, as ENABLE 1, while the SD-card test writes
    // ENABLE=1; a reboot is expected from both forms.
    root.WriteFile("/tmp/pkgsrc/fw1/upgrade.ini", "[FIRMWARE PARSER]\napp.bin=/mnt/nand1-2/app.bin\n[FIRMWARE RESET]\nENABLE 1\n");
    root.WriteFile("/tmp/pkgsrc/fw1/firmware/app.bin", "new app");
    // The -C option makes the stored paths start at fw1, so the archive holds fw1/upgrade.ini and
    // fw1/firmware/app.bin.
    ASSERT_EQ(0, Test_RunProgram({"tar", "czf", root.Path("/srv/fw1.gz"), "-C", root.Path("/tmp/pkgsrc"), "fw1"}));
    Command(FW_CMD_LINK_REQ, {1, 2});
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(0, "fw1.gz")));
    // One mark serves both waits: no update answer may arrive before the restart, and one must
    // arrive after it.
    const size_t mark = peer->Mark();
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_UPDATE_REQ, Bytes(84, 0)));
    ASSERT_TRUE(WaitUntil([&] {
        const auto calls = root.ToolCalls();
        return std::find(calls.begin(), calls.end(), "reboot ") != calls.end();
    }));
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/app.bin"), "new app");
    const uint32_t peer_ip = lan->IpNet(1);
    // The marker is the peer's address as four raw bytes, which tells the next start where to send
    // its report.
    EXPECT_EQ(root.ReadFile(FW_HAVE_UPDATED_FILE), std::string(reinterpret_cast<const char*>(&peer_ip), 4));
    EXPECT_FALSE(peer->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_UPDATE_RSP; }, 300, nullptr, mark));

    // the station starts again: its control task reports the update as done
    Survey_ResetForTest();
    lan->RunIn(0, [] { zaf_TaskInit_survey(); });
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_UPDATE_RSP; }, 10000, &p, mark));
    EXPECT_EQ(p.payload, Bytes(84, 0));
    // The marker is used up by the report, so a further start has nothing to announce.
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_FILE));
}

TEST_F(FwUpdateLan, CoprocessorPackageUpdatesTheSimulatorAndReportsAfterTheRestart)
{
    const std::string image(300, '\x5a');
    root.WriteFile("/tmp/pkgsrc/fw2/upgrade.ini", "[STM32]\nfw = stm32.bin\nupdate=enable\n");
    root.WriteFile("/tmp/pkgsrc/fw2/firmware/stm32.bin", image);
    ASSERT_EQ(0, Test_RunProgram({"tar", "czf", root.Path("/srv/fw2.gz"), "-C", root.Path("/tmp/pkgsrc"), "fw2"}));
    Command(FW_CMD_LINK_REQ, {1, 2});
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(0, "fw2.gz")));
    const size_t mark = peer->Mark();
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_UPDATE_REQ, Bytes(84, 0)));
    // Waiting for the simulator's application start, not for an answer, because this kind of
    // update sends none until the unit restarts. The limit is twice that of the other waits.
    ASSERT_TRUE(WaitUntil([&] { return sim->Firmware().app_starts == 1; }, 20000));
    const auto fw = sim->Firmware();
    // Only the first 300 bytes, the length of the image, are compared; the installed area may be
    // longer.
    EXPECT_EQ(std::vector<uint8_t>(fw.installed.begin(), fw.installed.begin() + 300), Bytes(image.begin(), image.end()));
    EXPECT_TRUE(WaitUntil([&] { return !root.Exists("/mnt/nand1-2/fw2.gz"); }));
    // no reboot and no answer now: the marker makes the next start report
    EXPECT_TRUE(root.Exists(FW_HAVE_UPDATED_FILE));
    EXPECT_FALSE(peer->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_UPDATE_RSP; }, 300, nullptr, mark));
    for (const auto& call : root.ToolCalls()) EXPECT_NE(call.rfind("reboot", 0), 0u) << call;
    Survey_ResetForTest();
    lan->RunIn(0, [] { zaf_TaskInit_survey(); });
    PeerPacket p;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_UPDATE_RSP; }, 10000, &p, mark));
    EXPECT_EQ(p.payload, Bytes(84, 0));
}

// the transfer fails (the server has no such file), yet it counts as a download: the check
// tells, and the update fails
TEST_F(FwUpdateLan, AFailedTransferIsRecordedAndTheUpdateFails)
{
    Command(FW_CMD_LINK_REQ, {1, 2});
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(1012, "rid1012_none.csv")));
    EXPECT_EQ(Verify(kIm), Le32(1));
    EXPECT_EQ(TftpRuns(), 1);
    // The failed transfer is still counted as a file to install, unlike the timed-out one in the
    // next test, which leaves the count at 0.
    EXPECT_EQ(FwUpdate_RunForTest().configfile_cnt, 1);
    EXPECT_EQ(std::string(FwUpdate_LocalFileForTest()), "/mnt/nand1-2/tftp/rid1012_none.csv");
    // A result of -1 is ff ff ff ff in the first four bytes; the other 80 stay zero.
    Bytes failed(84, 0);
    failed[0] = failed[1] = failed[2] = failed[3] = 0xff;
    EXPECT_EQ(Command(FW_CMD_UPDATE_REQ, Bytes(84, 0)), failed);
    ResourceTb_OneRecord_Stru row{};
    EXPECT_NE(0, API_ResourceTb_GetOneRecord(1012, &row));
    EXPECT_TRUE(sim->TableListOf("im").rows.empty());
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_POWER).pattern == LED_STATUS_LightON; }));
}

// a TFTP client that never ends (a server that went quiet mid-transfer): the download fails at
// its deadline with the tool killed and its part of the file gone, no record is kept, and the
// control task goes on with the next commands
TEST_F(FwUpdateLan, ADownloadThatNeverEndsFailsAtItsDeadlineAndTheNextCommandsAreServed)
{
    // The real client is kept so that the second half of the test can put it back and make a
    // download that ends.
    const std::string busybox_tftp = root.ReadFile("/bin/tftp");
    ASSERT_FALSE(busybox_tftp.empty());
    root.WriteFile("/bin/tftp", "#!/bin/sh\n"
                                "printf part > " + root.Path("/mnt/nand1-2/tftp/rid1007_ds1.csv") + "\n"
                                "sleep 600 &\n"
                                "echo $! > " + root.Path("/tmp/tftp-sleep.pid") + "\n"
                                "wait\n");
    root.WriteFile(Settings_FilePath(), "tool_ms_tftp = 1500\n");
    Settings_Reload();
    ASSERT_EQ(Command(FW_CMD_LINK_REQ, {1, 2}).size(), 42u);

    TraceCapture traces;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(1007, "rid1007_ds1.csv")));
    ASSERT_TRUE(WaitUntil([&] { return traces.Contains("start_tftp_download error:Connection timed out"); }, 10000));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows the download was not given up before its 1500 ms; the upper one allows
    // 5 seconds for killing and reporting.
    EXPECT_GE(s, 1.5);
    EXPECT_LT(s, 6.5);
    EXPECT_TRUE(traces.Contains("still running after 1500 ms, killed"));
    EXPECT_TRUE(traces.Contains("tftp -g -r rid1007_ds1.csv -l "));
    const int sleeper = atoi(root.ReadFile("/tmp/tftp-sleep.pid").c_str());
    ASSERT_GT(sleeper, 1);
    EXPECT_TRUE(WaitUntil([&] { return Test_ProcessEnded(sleeper); }));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/tftp/rid1007_ds1.csv"));
    EXPECT_EQ(FwUpdate_RunForTest().configfile_cnt, 0);
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_POWER).pattern == LED_STATUS_LightON; }));

    // the next commands: the check finds nothing, a download that ends is kept and installed alone
    EXPECT_EQ(Verify(kDs1), Le32(1));
    root.WriteFile("/bin/tftp", busybox_tftp);
    ASSERT_EQ(0, peer->SendData(unit_ip, FW_CMD_DOWNLOAD_REQ, Download(1012, "rid1012_im.csv")));
    EXPECT_EQ(Verify(kIm), Le32(0));
    EXPECT_EQ(Command(FW_CMD_UPDATE_REQ, Bytes(84, 0)), Bytes(84, 0));
    ResourceTb_OneRecord_Stru row{};
    EXPECT_EQ(0, API_ResourceTb_GetOneRecord(1012, &row));
    // The timed-out download of 1007 must not be registered along with the good one.
    EXPECT_NE(0, API_ResourceTb_GetOneRecord(1007, &row));
    // An emptied settings file is reloaded so that the short limit does not carry over to later
    // tests.
    root.WriteFile(Settings_FilePath(), "");
    Settings_Reload();
}

TEST_F(FwUpdateLan, DebugCommandTenSendsTheLinkRequestToTheTestStation)
{
    // no test station set: a trace, nothing sent
    root.WriteFile(Settings_FilePath(), "");
    Settings_Reload();
    DebugSbu_ResetForTest();
    int rc = -1;
    lan->RunIn(0, [&] { rc = zaf_TaskInit_debug_sbu(); });
    ASSERT_EQ(rc, 0);
    {
        // The inner block ends this capture before the second half of the test sends the command
        // again.
        TraceCapture traces;
        ASSERT_TRUE(sim->SendDebugCommand(10, 0));
        ASSERT_TRUE(WaitUntil([&] { return traces.Contains("debug command 10: no test station set"); }));
    }
    // The trace has been seen by now, so the command has been handled and a count of zero is
    // meaningful.
    EXPECT_EQ(0, peer->Count([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_LINK_REQ; }));

    root.WriteFile(Settings_FilePath(), "debug_test_station = " + lan->Ip(1) + "\n");
    Settings_Reload();
    // Gives the peer an answer of 42 bytes, the length of a link answer, to return to the unit's
    // request.
    peer->SetAnswer(FW_CMD_LINK_REQ, Bytes(42, 0));
    ASSERT_TRUE(sim->SendDebugCommand(10, 0));
    PeerPacket p;
    // No mark is needed, since the count above showed that no link request had come before.
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == FW_CMD_LINK_REQ; }, 10000, &p));
    EXPECT_EQ(p.payload, (Bytes{1, 2}));
    DebugSbu_ResetForTest();
}

}  // namespace
