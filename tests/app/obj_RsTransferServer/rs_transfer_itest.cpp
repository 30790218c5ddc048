// ctest: tsan
// Resource transfer over real UDP: the unit (port-25008 instance, port-25000 instance with the
// control task, serial link to the co-processor simulator) in one namespace, PC tools in others,
// speaking through the peer tool's resource client.
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/md5.h"
#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsUpdate.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_resource.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/trace_capture.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reproducible test content from a xorshift generator. The same size and seed give the same bytes,
// and another seed gives other bytes, which lets two files of equal length differ in content and
// MD5. The start value cannot wrap to 0 for a uint8_t seed, a state the generator would never
// leave.
Bytes Data(size_t n, uint8_t seed)
{
    Bytes b(n);
    uint32_t x = 2463534242u + seed;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x);
    }
    return b;
}

Bytes Md5(const Bytes& b)
{
    MD5_CTX ctx;
    Bytes d(16);
    MD5Init(&ctx);
    // An empty vector may return a null data(), so the update is skipped; the digest is then that
    // of no input.
    if (!b.empty()) MD5Update(&ctx, b.data(), unsigned(b.size()));
    MD5Final(&ctx, d.data());
    return d;
}

// The end is cut to the size of b, which makes the last pack short: at 9216 in 10000 bytes, n =
// 1024 yields 784 bytes. The start must not lie beyond the end of b.
Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(std::min(b.size(), at + n))); }

// A registry with column names and widths but no rows, so a test starts without registered
// resources.
std::string Registry()
{
    return "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
           "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n";
}

// Builds the whole setup for each test: namespace 0 runs the unit, and namespaces 1 and 2 each run
// a PC tool, reached through tool and other. Tests send commands through these two clients and
// then look at the answers, the files below root, the registry and the lock counts. Derived
// fixtures change the program kind or hold back the control task by overriding the two virtual
// functions, which SetUp() calls.
class RsTransferLan : public ::testing::Test {
protected:
    virtual ProgramKind Kind() const { return ProgramKind::Station; }
    virtual bool StartsControlTask() const { return true; }
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        ResourceTb_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(Kind()));
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        lan = std::make_unique<NetLan>(3);
        unit_ip = lan->IpNet(0);
        // The registry file must exist before the load that follows it.
        root.WriteFile(RESOURCE_TABLE_FILE, Registry());
        ASSERT_EQ(0, API_Load_ResourceTable());
        // Sockets belong to the namespace they are created in, so the unit's ports are opened from
        // inside namespace 0.
        lan->RunIn(0, [&] {
            init_udp_io_server_instance();
            init_k4_ipc_instance();
            if (StartsControlTask()) zaf_TaskInit_survey();  // its start work starts the transfer server
        });
        for (int h = 1; h <= 2; h++) {
            PeerStationConfig cfg;
            cfg.listen_port = cfg.send_port = UDP_IO_SERVER_PORT;
            peers[h] = std::make_unique<PeerStation>(cfg);
            // The result is carried out of the lambda because an ASSERT inside would leave only
            // the lambda, not SetUp().
            int rc = -1;
            lan->RunIn(h, [&] { rc = peers[h]->Start(); });
            ASSERT_EQ(0, rc);
        }
        tool = std::make_unique<PeerResourceClient>(*peers[1], unit_ip);
        other = std::make_unique<PeerResourceClient>(*peers[2], unit_ip);
        // port 25008 serves the commands from the start (a cancel is always answered 0), but the
        // server stands only once the control task's start work is past it
        const bool started = StartsControlTask();
        // Without the control task the first condition holds at once, and only the answered cancel
        // is waited for.
        ASSERT_TRUE(WaitUntil([&] { return (!started || RsTrsServer_ReadyForTest()) && tool->SendCancel(1) == 0; }));
    }
    void TearDown() override
    {
        // gtest runs TearDown() even after a skip or a fatal failure in SetUp(); lan is null if
        // that came before the namespaces were made.
        if (!lan) return;
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        udp_io_server_ResetForTest();
        RsTrsServer_ResetForTest();
        // The clients were built on the peer stations, so they go first.
        tool.reset();
        other.reset();
        for (auto& p : peers) p.reset();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        MonRes_Table_Release();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        // A derived fixture may have selected Tarvisk; the next test must not inherit that.
        Variant_Select(ProgramKind::Station);
    }

    // the writer lock and the receiving transfer are gone; task 120 may still hold a reader
    // lock of a resource it applies, so wait for it to finish
    ::testing::AssertionResult Idle()
    {
        const bool ok = WaitUntil([] {
            // Both start values fail the condition below, so a value that was never filled in
            // cannot pass for idle.
            int wr = -1, doing = 0;
            RsTrsServer_CountsForTest(&wr, nullptr);
            RsUpdate_PendingForTest(nullptr, 0, &doing);
            return wr == 0 && doing == -1 && RsSync_EntryCount() == 0;
        });
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << RsSync_EntryCount() << " locks held";
    }
    // a whole send; task 120 applies the resource only after the end's answer, and holds its
    // reader lock meanwhile, so this waits for the apply before the next command
    int SendApplied(uint16_t rid, const Bytes& data, const std::string& name)
    {
        // An earlier send of the same rid left the same "applied" line, as with 1004, which one
        // test sends three times. Without the clear, the wait below could end on that old line.
        traces.Clear();
        const int rc = tool->SendResource(rid, data, name, 1024);
        // Returns -2 when the apply is not seen in time and -3 when the unit does not become idle;
        // otherwise the client's own result is passed on. A send that failed is not waited on for
        // an apply, but the unit must still become idle.
        if (rc == 0 && !WaitUntil([&] { return traces.Contains("resource " + std::to_string(rid) + " applied"); }))
            return -2;
        return Idle() ? rc : -3;
    }
    std::string Registered(int rid)
    {
        // An empty string stands for a rid without a record, so a comparison with an expected path
        // fails plainly.
        ResourceTb_OneRecord_Stru row{};
        if (API_ResourceTb_GetOneRecord(rid, &row) != 0) return "";
        return row.filename;
    }
    Bytes FileBytes(const std::string& unit_path)
    {
        const std::string s = root.ReadFile(unit_path);
        return Bytes(s.begin(), s.end());
    }
    std::string Temp(const std::string& name) const { return std::string(RSTRS_WR_TEMP_DIR) + name; }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    // The index is the namespace number; slot 0 stays empty because the unit lives there.
    std::unique_ptr<PeerStation> peers[3];
    std::unique_ptr<PeerResourceClient> tool, other;
    uint32_t unit_ip = 0;
    TraceCapture traces;
};

// 10000 bytes in packs of 1024 make ten packs, numbered 0 to 9: nine full ones carry 9216 bytes
// and the last one carries 784. The test goes through them in order and slips in a repeat, two
// gaps, a second request and a pack too many.
TEST_F(RsTransferLan, PacksInOrderRepeatsResumeAndLanding)
{
    const Bytes file = Data(10000, 1);
    const Bytes md5 = Md5(file);
    ASSERT_EQ(0, tool->SendReq(1015, 10000, 1024, md5.data(), "rooms.csv"));
    for (uint16_t p = 0; p <= 3; p++) ASSERT_EQ(0, tool->SendPack(1015, p, Slice(file, p * 1024u, 1024))) << p;
    EXPECT_EQ(0, tool->SendPack(1015, 3, Slice(file, 3 * 1024u, 1024))) << "a repeat is taken again";
    // Pack 4 is the one expected here. The refusal must not move the position, since pack 4 is
    // taken right after it.
    EXPECT_EQ(1, tool->SendPack(1015, 5, Slice(file, 5 * 1024u, 1024))) << "out of order";
    ASSERT_EQ(0, tool->SendPack(1015, 4, Slice(file, 4 * 1024u, 1024)));
    // the same MD5 again resumes where the unit stands
    ASSERT_EQ(0, tool->SendReq(1015, 10000, 1024, md5.data(), "rooms.csv"));
    // Pack 6 is refused and pack 5 then accepted, so the repeated request left the position at 5
    // and neither skipped ahead nor went back to 0.
    EXPECT_EQ(1, tool->SendPack(1015, 6, Slice(file, 6 * 1024u, 1024)));
    for (uint16_t p = 5; p <= 8; p++) ASSERT_EQ(0, tool->SendPack(1015, p, Slice(file, p * 1024u, 1024))) << p;
    const Bytes last = Slice(file, 9 * 1024u, 1024);
    ASSERT_EQ(784u, last.size());
    ASSERT_EQ(0, tool->SendPack(1015, 9, last));
    EXPECT_EQ(1, tool->SendPack(1015, 10, {})) << "beyond the last pack";
    ASSERT_EQ(0, tool->SendEnd(1015));

    // The landed name is the rid and the sent name joined, here rid1015_ and rooms.csv, and the
    // registry holds the full path.
    EXPECT_EQ("/mnt/nand1-2/rid1015_rooms.csv", Registered(1015));
    EXPECT_EQ(file, FileBytes("/mnt/nand1-2/rid1015_rooms.csv")) << "pack 3 written once";
    EXPECT_FALSE(root.Exists(Temp("rooms.csv")));
    EXPECT_NE(std::string::npos, root.ReadFile(RESOURCE_TABLE_FILE).find("rid1015_rooms.csv")) << "registry written";
    EXPECT_TRUE(Idle());
}

TEST_F(RsTransferLan, AnotherMd5StartsOver)
{
    const Bytes a = Data(3000, 2), b = Data(3000, 3);
    ASSERT_EQ(0, tool->SendResource(1012, a, "im.csv", 1024, 0, 1));
    ASSERT_EQ(0, tool->SendReq(1012, 3000, 1024, Md5(b).data(), "im.csv"));
    // Pack 2 would be next for a transfer that had already taken packs 0 and 1. The request with
    // b's MD5 discards that progress, although rid, size and name are the same, so the pack is out
    // of order.
    EXPECT_EQ(1, tool->SendPack(1012, 2, Slice(b, 2048, 1024))) << "starts at pack 0 again";
    ASSERT_EQ(0, tool->SendResource(1012, b, "im.csv", 1024));
    EXPECT_EQ(b, FileBytes("/mnt/nand1-2/rid1012_im.csv"));
}

// A good file is landed and applied first; then each case must be answered with 1 and leave the
// record, the file and the registry text exactly as they were.
TEST_F(RsTransferLan, FailuresAnswerOneAndLeaveTheRegisteredResource)
{
    const Bytes good = Data(2500, 4);
    ASSERT_EQ(0, SendApplied(1003, good, "map.bin"));
    const std::string before = root.ReadFile(RESOURCE_TABLE_FILE);

    struct Case {
        const char* name;
        // A case returns -2 when a preparing step fails, so a refusal that comes too early is not
        // mistaken for the expected one.
        std::function<int(PeerResourceClient&)> run;  // the answer that must be 1
    };
    const Bytes other_data = Data(2500, 5);
    const Case cases[] = {
        {"md5_mismatch",
         [&](PeerResourceClient& t) {
             // announces the good file's MD5, sends other bytes
             if (t.SendReq(1003, 2500, 1024, Md5(good).data(), "map2.bin") != 0) return -2;
             // The three packs (1024, 1024 and 452 bytes) are all accepted; the mismatch shows
             // only at the end, when the MD5 of everything received can be compared.
             for (uint16_t p = 0; p < 3; p++)
                 if (t.SendPack(1003, p, Slice(other_data, p * 1024u, 1024)) != 0) return -2;
             return t.SendEnd(1003);
         }},
        {"dot_dot", [&](PeerResourceClient& t) { return t.SendReq(1003, 10, 10, Md5(good).data(), "../x"); }},
        {"hidden", [&](PeerResourceClient& t) { return t.SendReq(1003, 10, 10, Md5(good).data(), ".a"); }},
        {"space", [&](PeerResourceClient& t) { return t.SendReq(1003, 10, 10, Md5(good).data(), "a b"); }},
        {"pack_length_zero", [&](PeerResourceClient& t) { return t.SendReq(1003, 10, 0, Md5(good).data(), "z"); }},
        {"pack_beyond_bytes",
         [&](PeerResourceClient& t) {
             if (t.SendReq(1003, 2500, 1024, Md5(good).data(), "short.bin") != 0) return -2;
             // says 1024 bytes, carries 100
             const int rc = t.SendPack(1003, 0, Slice(good, 0, 100), 1024);
             // The request was accepted, so the transfer is closed here; Idle() waits for the
             // writer to be gone before the next case.
             t.SendCancel(1003);
             return rc;
         }},
        {"end_without_transfer", [&](PeerResourceClient& t) { return t.SendEnd(1003); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(1, c.run(*tool));
        EXPECT_TRUE(Idle());
        EXPECT_EQ("/mnt/nand1-2/rid1003_map.bin", Registered(1003));
        EXPECT_EQ(good, FileBytes("/mnt/nand1-2/rid1003_map.bin"));
        EXPECT_EQ(before, root.ReadFile(RESOURCE_TABLE_FILE));
        EXPECT_FALSE(root.Exists("/x"));
        EXPECT_FALSE(root.Exists(Temp(".a")));
        EXPECT_FALSE(root.Exists(Temp("a b")));
        EXPECT_FALSE(root.Exists(Temp("map2.bin")));
    }
}

// The path is built from rid and name. With the same name, old and new path are equal, and
// removing the replaced file must not delete the one just landed. With another name the paths
// differ, and the old file has to go.
TEST_F(RsTransferLan, TheSameNameAgainKeepsTheNewFileAnotherNameDropsTheOld)
{
    const Bytes a = Data(1500, 6), b = Data(1700, 7), c = Data(900, 8);
    ASSERT_EQ(0, SendApplied(1004, a, "btn.bin"));
    ASSERT_EQ(0, SendApplied(1004, b, "btn.bin"));
    EXPECT_EQ(b, FileBytes("/mnt/nand1-2/rid1004_btn.bin"));
    ASSERT_EQ(0, SendApplied(1004, c, "btn2.bin"));
    EXPECT_EQ("/mnt/nand1-2/rid1004_btn2.bin", Registered(1004));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid1004_btn.bin"));
}

TEST_F(RsTransferLan, SendAndReadExcludeEachOtherAndOneReaderAtATime)
{
    // the video-resource map, which the monitor task reads while it runs
    const Bytes map = Data(3000, 9);
    ASSERT_EQ(0, SendApplied(1014, map, "vres.csv"));
    PeerResourceReadInfo info;
    // a read blocks sends of the same resource, and a second reader
    ASSERT_EQ(0, tool->ReadReq(1014, &info));
    EXPECT_EQ(1, other->SendReq(1014, 10, 10, Md5(map).data(), "x"));
    EXPECT_EQ(1, other->ReadReq(1014, &info));
    // The second request from the same tool adds no second reader: the single ReadEnd below is
    // enough for the other tool's send to get the resource.
    EXPECT_EQ(0, tool->ReadReq(1014, &info)) << "the owner asks again";
    EXPECT_EQ(0, tool->ReadEnd(1014));
    // a send blocks reads of it
    ASSERT_EQ(0, other->SendReq(1014, 3000, 1024, Md5(map).data(), "vres.csv"));
    EXPECT_EQ(1, tool->ReadReq(1014, &info));
    // Nobody holds 1004, so this refusal comes from the transfer of 1014 that is still open.
    EXPECT_EQ(1, other->SendReq(1004, 10, 10, Md5(map).data(), "y")) << "one receiving transfer at a time";
    EXPECT_EQ(0, other->SendCancel(1014));
    // The cancel gives the resource up again, and a read is accepted at once.
    EXPECT_EQ(0, tool->ReadReq(1014, &info));
    EXPECT_EQ(0, tool->ReadCancel(1014));
    EXPECT_TRUE(Idle());
}

TEST_F(RsTransferLan, ReadBackMatchesOnBothPorts)
{
    const Bytes file = Data(5000, 10);
    ASSERT_EQ(0, SendApplied(1005, file, "ds3.bin"));
    Bytes back;
    PeerResourceReadInfo info;
    ASSERT_EQ(0, tool->ReadResource(1005, &back, &info));
    EXPECT_EQ(file, back);
    EXPECT_EQ(Md5(file), Bytes(info.file_md5, info.file_md5 + 16));
    EXPECT_EQ("rid1005_ds3.bin", info.file_name);
    EXPECT_EQ(1024, info.pack_length);
    ASSERT_EQ(0, tool->ReadReq(1005, &info));
    std::vector<uint8_t> none;
    // 5000 bytes make packs 0 to 4, the last with 904 bytes, so 5 is the first number that does
    // not exist.
    EXPECT_EQ(1, tool->ReadPack(1005, 5, &none)) << "no such pack";
    EXPECT_EQ(0, tool->ReadCancel(1005));
    // port 25000 takes the read commands too; the answers leave through 25008
    peers[2].reset();
    PeerStationConfig cfg;
    cfg.listen_port = UDP_IO_SERVER_PORT;
    cfg.send_port = K4_IPC_PORT;
    cfg.ack_port = UDP_IO_SERVER_PORT;
    auto via25000 = std::make_unique<PeerStation>(cfg);
    int rc = -1;
    lan->RunIn(2, [&] { rc = via25000->Start(); });
    ASSERT_EQ(0, rc);
    PeerResourceClient k4(*via25000, unit_ip);
    Bytes small = Data(200, 11);
    ASSERT_EQ(0, SendApplied(1006, small, "ds4.bin"));
    Bytes back2;
    ASSERT_EQ(0, k4.ReadResource(1006, &back2, &info));
    EXPECT_EQ(small, back2);
    EXPECT_TRUE(Idle());
}

// The transfer is left open without an end, and the periods are advanced by hand instead of waited
// for: after five it must still be held, after the sixth it must be gone.
TEST_F(RsTransferLan, AQuietTransferIsDroppedAfterSixWatchdogPeriods)
{
    const Bytes file = Data(3000, 12);
    ASSERT_EQ(0, tool->SendResource(1012, file, "im.csv", 1024, 0, 0));
    int wr = 0;
    OS_TimerManualTick(5 * RSTRS_WATCHDOG_TICKS);
    RsTrsServer_CountsForTest(&wr, nullptr);
    EXPECT_EQ(1, wr);
    // This refused request from the other tool must not restart the count, because one more period
    // is enough to drop the transfer.
    EXPECT_EQ(1, other->SendReq(1012, 3000, 1024, Md5(file).data(), "im.csv")) << "still held";
    OS_TimerManualTick(RSTRS_WATCHDOG_TICKS);
    RsTrsServer_CountsForTest(&wr, nullptr);
    EXPECT_EQ(0, wr);
    // Dropping also frees the lock and removes the partial file, so another tool can send the same
    // resource from the beginning.
    EXPECT_EQ(0, RsSync_EntryCount());
    EXPECT_FALSE(root.Exists(Temp("im.csv")));
    ASSERT_EQ(0, other->SendResource(1012, file, "im.csv", 1024));
    EXPECT_EQ(file, FileBytes("/mnt/nand1-2/rid1012_im.csv"));
}

class RsTransferLanTarvisk : public RsTransferLan {
protected:
    ProgramKind Kind() const override { return ProgramKind::Tarvisk; }
};

// port 25008 is bound a step before the control task starts: a PC tool that begins then is
// refused, and nothing of it is kept for the server's start to forget
class RsTransferLanEarly : public RsTransferLan {
protected:
    // SetUp() then opens both ports but leaves out zaf_TaskInit_survey(), which the test calls
    // itself later.
    bool StartsControlTask() const override { return false; }

    // The shared body for both program kinds: each kind of command is refused first, then the
    // absence of any trace is checked, and only then is the control task started and a full
    // transfer run.
    void RefusedUntilTheServerStands()
    {
        // registered resources a read, an apply or the test program's version query would take
        char prev[RESOURCE_FILENAME_MAX + 1];
        const Bytes im = Data(2000, 13), pkg = Data(500, 14);
        // The files and records are put in place directly, since the server does not take a
        // transfer yet.
        root.WriteFile("/mnt/nand1-2/im.csv", std::string(im.begin(), im.end()));
        root.WriteFile("/mnt/nand1-2/fw.tar.gz", std::string(pkg.begin(), pkg.end()));
        ASSERT_EQ(0, API_ResourceTb_AddOneRecord(1012, 0, "/mnt/nand1-2/im.csv", prev));
        ASSERT_EQ(0, API_ResourceTb_AddOneRecord(0, 0, "/mnt/nand1-2/fw.tar.gz", prev));

        const Bytes file = Data(3000, 15);
        const Bytes md5 = Md5(file);
        EXPECT_EQ(1, tool->SendReq(1015, 3000, 1024, md5.data(), "rooms.csv"));
        EXPECT_EQ(1, tool->SendEnd(1015));
        PeerResourceReadInfo info;
        EXPECT_EQ(1, tool->ReadReq(1012, &info));
        EXPECT_EQ(1, tool->Apply(1012));
        Bytes answer;
        ASSERT_EQ(0, tool->Request(RSTRS_CMD_GET_FW_VER, {0, 0}, &answer));
        Bytes refused(RSTRS_FW_VER_RSP_LEN, 0);
        // The query is answered at full length even when refused: byte 2 carries the 1 and
        // everything else is zero.
        refused[2] = 1;
        EXPECT_EQ(refused, answer);

        int wr = -1, rd = -1, doing = 0;
        RsTrsServer_CountsForTest(&wr, &rd);
        EXPECT_EQ(0, wr);
        EXPECT_EQ(0, rd);
        EXPECT_EQ(0, RsSync_EntryCount());
        EXPECT_EQ(0, RsUpdate_PendingForTest(nullptr, 0, &doing));
        // Starts at 1, so the 0 expected below must have been written by the call and shows that
        // no apply request was noted.
        uint32_t applier = 1;
        RsUpdate_LastApplyRequest(&applier, nullptr);
        EXPECT_EQ(0u, applier);
        EXPECT_FALSE(root.Exists(Temp("rooms.csv")));
        EXPECT_FALSE(root.Exists(std::string(RSTRS_RD_TEMP_DIR) + "im.csv"));
        // A version query that is served deletes the registered package, so the intact file shows
        // that the refused one stopped before that.
        EXPECT_EQ(pkg, FileBytes("/mnt/nand1-2/fw.tar.gz"));

        // the tool tries again while the control task starts: the first request taken is the
        // start of a transfer that lives on to its end
        lan->RunIn(0, [] { zaf_TaskInit_survey(); });
        int refusals = 0;
        ASSERT_TRUE(WaitUntil([&] {
            const int rc = tool->SendReq(1015, 3000, 1024, md5.data(), "rooms.csv");
            // Only an answer of 1 counts as a refusal; any other nonzero result just leads to
            // another try. The total appears in the message of the last check.
            refusals += rc == 1;
            return rc == 0;
        }, 10000));
        // The request is not repeated. If the rest of the start wiped the accepted transfer, these
        // packs or the end would be refused.
        for (uint16_t p = 0; p < 3; p++) ASSERT_EQ(0, tool->SendPack(1015, p, Slice(file, p * 1024u, 1024))) << p;
        ASSERT_EQ(0, tool->SendEnd(1015));
        const std::string landed = Registered(1015);
        EXPECT_EQ(file, FileBytes(landed)) << landed;
        // The same record that was refused before the start can now be read, so the early refusal
        // left nothing blocking it.
        EXPECT_EQ(0, tool->ReadReq(1012, &info));
        EXPECT_EQ(0, tool->ReadEnd(1012));
        EXPECT_TRUE(Idle()) << refusals << " refused while starting";
    }
};

class RsTransferLanEarlyTarvisk : public RsTransferLanEarly {
protected:
    ProgramKind Kind() const override { return ProgramKind::Tarvisk; }
};

TEST_F(RsTransferLanEarly, CommandsBeforeTheStartAreRefusedAndNothingIsKept) { RefusedUntilTheServerStands(); }

// the test program's start also empties the temporary folders, and its version query deletes the
// registered package
TEST_F(RsTransferLanEarlyTarvisk, CommandsBeforeTheStartAreRefusedAndNothingIsKept) { RefusedUntilTheServerStands(); }

// a firmware package through the whole path of the test program: sent, applied, installed by
// in-process copies with its three-line marker and the reboot stand-in; the next start reports
// it and keeps the marker, which the version query reads and deletes with the package
TEST_F(RsTransferLanTarvisk, AResourceZeroPackageIsReportedAtTheNextStartAndQueriedOnce)
{
    RsUpdate_SetRebootWaitForTest(0);
    root.WriteFile("/tmp/pkgsrc/rsfw/upgrade.ini",
                   "[FIRMWARE VER]\nV1.0.02\n[FIRMWARE PARSER]\napp=/mnt/nand1-1/app\n[FIRMWARE RESET]\nENABLE 1\n");
    root.WriteFile("/tmp/pkgsrc/rsfw/firmware/app", "new app");
    // The -C option makes rsfw the top folder in the archive instead of the full path leading to
    // it.
    ASSERT_EQ(0, Test_RunProgram({"tar", "czf", root.Path("/tmp/fw.tar.gz"), "-C", root.Path("/tmp/pkgsrc"), "rsfw"}));
    const Bytes pkg = FileBytes("/tmp/fw.tar.gz");
    ASSERT_EQ(0, tool->SendResource(0, pkg, "fw.tar.gz", 1024));
    // Resource 0 keeps its sent name, without the rid prefix the other resources get.
    EXPECT_EQ("/mnt/nand1-2/fw.tar.gz", Registered(0));
    ASSERT_EQ(0, tool->Apply(0));
    // The answer to Apply() comes before the installation is done, so the test waits for the
    // recorded reboot call. The entry has a trailing space and must match exactly.
    ASSERT_TRUE(WaitUntil([&] {
        const auto calls = root.ToolCalls();
        return std::find(calls.begin(), calls.end(), "reboot ") != calls.end();
    }));
    ASSERT_TRUE(Idle());
    EXPECT_EQ("new app", root.ReadFile("/mnt/nand1-1/app"));
    const std::string marker = root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE);
    // The marker begins with the address of the tool that asked for the apply; the version stands
    // on a line of its own after it.
    EXPECT_EQ(0u, marker.find(lan->Ip(1) + "\n")) << marker;
    EXPECT_EQ(3, std::count(marker.begin(), marker.end(), '\n')) << marker;
    EXPECT_NE(std::string::npos, marker.find("\nV1.0.02\n")) << marker;
    EXPECT_EQ(pkg, FileBytes("/mnt/nand1-2/fw.tar.gz")) << "the package stays";

    // the next start
    const size_t mark = peers[1]->Mark();
    // The restart is played within the process: only the control task is reset and started again,
    // while the files below root stay as the installation left them.
    Survey_ResetForTest();
    lan->RunIn(0, [] { zaf_TaskInit_survey(); });
    PeerPacket done;
    ASSERT_TRUE(peers[1]->WaitFor([](const PeerPacket& q) { return q.framed && q.cmd == RSTRS_CMD_FW_UPDATE_DONE; },
                                  10000, &done, mark));
    EXPECT_EQ((Bytes{0, 0, 0}), done.payload);
    EXPECT_EQ(marker, root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE)) << "kept";

    Bytes answer;
    ASSERT_EQ(0, tool->Request(RSTRS_CMD_GET_FW_VER, {0, 0}, &answer));
    // Expected answer: three leading bytes with the result in byte 2, the version padded with
    // zeros to RSTRS_FW_VER_LEN, the package size in four bytes with the highest first, then the
    // 16 MD5 bytes. A package of 500 bytes would give 0, 0, 1, 0xF4 for the size.
    Bytes want = {0, 0, 0, 'V', '1', '.', '0', '.', '0', '2'};
    want.resize(3 + RSTRS_FW_VER_LEN, 0);
    const uint32_t n = uint32_t(pkg.size());
    for (uint8_t b : {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}) want.push_back(b);
    const Bytes md5 = Md5(pkg);
    want.insert(want.end(), md5.begin(), md5.end());
    EXPECT_EQ(want, answer);
    EXPECT_FALSE(root.Exists(FW_HAVE_UPDATED_NEWRS_FILE));
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/fw.tar.gz"));
    // The first query deleted marker and package, so the second still gets an answer of full
    // length, but with 255 as its result.
    ASSERT_EQ(0, tool->Request(RSTRS_CMD_GET_FW_VER, {0, 0}, &answer));
    ASSERT_EQ(size_t(RSTRS_FW_VER_RSP_LEN), answer.size());
    EXPECT_EQ(255, answer[2]) << "the package is gone";
    RsUpdate_SetRebootWaitForTest(-1);
}

}  // namespace
