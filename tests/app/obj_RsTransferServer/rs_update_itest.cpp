// Applying resources: task 120's queue, the update functions over the real serial link to the
// co-processor simulator's table object, the apply request 0x3011 and the firmware report
// 0x3013 from and to a PC tool in a peer namespace, and the push lock between task 120 and the
// table requests of the control task.
#include "app/obj_RsTransferServer/obj_RsUpdate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/fw_package/fw_package.h"
#include "app/fw_update/fw_update.h"
#include "app/md5.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsSync.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_resource.h"
#include "peer_station/peer_station.h"
#include "../task_io_server/io_table_fixture.h"
#include "support/netns.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a table in the unit's CSV form. Keys, maxima and rows each follow a leading comma, so the
// first column is empty and named fields start at the second. Without rows the result is a table
// with a header only.
std::string TableText(const std::string& keys, const std::string& maxes, const std::vector<std::string>& rows)
{
    std::string s = "[TABLE_KEY_NAME]\r\nkey=," + keys + "\r\nmax=," + maxes + "\r\n[TABLE_KEY_VALUE]\r\n";
    for (const auto& r : rows) s += "value=," + r + "\r\n";
    return s;
}

// Two rows each in this list and in kDsAll, one in the map between them. The expected pushes in
// the tests depend on these row counts.
const std::string kIm = TableText("NAME,ADDR", "40,8", {"Flat 1,1", "Flat 2,2"});
const std::string kGlMap = TableText("GATEWAY_SN,ADDR", "20,8", {"20,40"});
const std::string kDsAll = TableText("INPUT,NAME,ADDR", "16,20,8", {"0001,Gate,320", "0002,Back,321"});

// Atomic because the test thread sets it while other threads may read it through kEnv.
std::atomic<uint32_t> unit_ip{0};
// An environment in which this unit is node 7 with the address in unit_ip, and asking the network
// for another node's address fails. Addresses of other nodes can then come only from the gateway
// table. The lambdas capture nothing, as plain function pointers require.
const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return unit_ip.load(); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = []() -> uint8_t { return 0; },
    .ip_by_node_via_net = [](uint16_t) { return -1; },
};

// One registry row and the contents of the file it names, as Register writes them.
struct Row {
    int rid;
    std::string file;
    std::string text;
};

// Runs the unit in network namespace 0 and a PC tool in namespace 1, with the co-processor
// simulator on the serial link. Tests queue resources directly or through the tool, wait until
// task 120 is idle, then compare the pushes the simulator recorded.
class RsUpdateLan : public ::testing::Test {
protected:
    virtual ProgramKind Kind() const { return ProgramKind::Station; }
    void SetUp() override
    {
        // A skip leaves SetUp before lan exists, but TearDown still runs. That is why TearDown
        // looks at lan first.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        ResourceTb_ResetForTest();
        SipAccount_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start(Kind()));
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        lan = std::make_unique<NetLan>(2);
        // An empty registry on disk and in memory, so a test has only the resources it registers
        // itself.
        Register({});
        // A socket belongs to the network namespace it was created in, so the server has to be
        // started inside namespace 0.
        lan->RunIn(0, [] { init_udp_io_server_instance(); });
        ASSERT_EQ(0, RsTrsServer_Init());
        PeerStationConfig cfg;
        // Both sides use the unit's port number. They do not clash because each has its own
        // namespace.
        cfg.listen_port = cfg.send_port = UDP_IO_SERVER_PORT;
        peer = std::make_unique<PeerStation>(cfg);
        int rc = -1;
        // The result is checked outside the lambda, since a failing ASSERT inside it would leave
        // only the lambda and not SetUp.
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
        tool = std::make_unique<PeerResourceClient>(*peer, lan->IpNet(0));
    }
    void TearDown() override
    {
        if (!lan) return;
        IoServer_ResetForTest();
        udp_io_server_ResetForTest();
        RsTrsServer_ResetForTest();
        // The tool holds a reference to the peer, so it goes first.
        tool.reset();
        peer.reset();
        // The unit's end of the serial link is reset before the simulator at the other end is
        // destroyed.
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        IpDeviceTable_ResetForTest();
        MonRes_Table_Release();
        FwPackage_SetPauseScaleForTest(-1);
        FwUpdate_ResetForTest();
        SipAccount_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
    }

    // Replaces the whole registry with the given rows and writes their files. The last three
    // columns, LAST_UPDATE among them, are 0, so a value other than 0 later shows that an update
    // has recorded its outcome.
    void Register(const std::vector<Row>& rows)
    {
        std::string reg = TableText("RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT", "40,80,40,40,40,40", {});
        for (const auto& r : rows) {
            root.WriteFile(r.file, r.text);
            reg += "value=," + std::to_string(r.rid) + "," + r.file + ",1,0,0,0\r\n";
        }
        root.WriteFile(RESOURCE_TABLE_FILE, reg);
        ResourceTb_ResetForTest();
        ASSERT_EQ(0, API_Load_ResourceTable());
    }
    // Waits until task 120 is working on this resource. The start value -2 is neither a resource
    // id nor the -1 that stands for no work.
    bool Doing(int rid)
    {
        return WaitUntil([&] {
            int doing = -2;
            RsUpdate_PendingForTest(nullptr, 0, &doing);
            return doing == rid;
        });
    }
    ::testing::AssertionResult Idle()
    {
        // Idle needs three things at once: nothing pending, nothing being applied and no resource
        // locked. An empty queue alone would also be seen while the last resource is still being
        // pushed.
        if (WaitUntil([] {
                int doing = 0;
                return RsUpdate_PendingForTest(nullptr, 0, &doing) == 0 && doing == -1 && RsSync_EntryCount() == 0;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "task 120 still busy";
    }
    // The waiting ids in queue order. The resource being applied is not among them.
    std::vector<int> Pending()
    {
        int ids[RSUPDATE_TASK_MAX];
        const int n = RsUpdate_PendingForTest(ids, RSUPDATE_TASK_MAX, nullptr);
        return std::vector<int>(ids, ids + n);
    }
    // The option byte of each push the simulator received, in order. Lists show up as one opening
    // option followed by one push per row, for example 17, 3, 3 for a list of two rows.
    std::vector<uint8_t> Options()
    {
        std::vector<uint8_t> o;
        for (const auto& r : sim->Tables().pushes) o.push_back(r.option);
        return o;
    }
    // power-LED patterns the co-processor was sent, in order
    std::vector<int> PowerPatterns()
    {
        std::vector<int> p;
        // Filters the log for LED messages that address the power LED. The length is checked
        // before byte 6, the LED bits, and byte 5, the pattern, are read.
        for (const auto& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == OBJ_ID_LED && m.bytes.size() >= MSG_LED_LEN &&
                (m.bytes[6] & LED_POWER))
                p.push_back(m.bytes[5]);
        return p;
    }

    // Members are destroyed from the last to the first, so the tool goes before the peer it refers
    // to, even where TearDown has returned early.
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    std::unique_ptr<PeerResourceClient> tool;
};

TEST_F(RsUpdateLan, AResourceQueuedWhileAnotherIsPushedRunsOnce)
{
    Register({{1012, "/mnt/nand1-2/rid1012_im.csv", kIm}, {1013, "/mnt/nand1-2/rid1013_gl.csv", kGlMap}});
    {
        // the push lock held here keeps task 120 inside the push of 1012
        std::unique_lock<std::mutex> hold(RsUpdate_PushLock());
        ASSERT_EQ(0, ReqOneRsUpdate(1012));
        // Without this wait the second request for 1012 could still find it in the queue, and the
        // answer would not be the one for a resource being applied.
        ASSERT_TRUE(Doing(1012));
        EXPECT_EQ(1, ReqOneRsUpdate(1012)) << "being applied";
        EXPECT_EQ(0, ReqOneRsUpdate(1013));
        EXPECT_EQ(0, tool->Apply(1013)) << "already pending: answered 0";
        // Asking twice, once directly and once from the tool, has left a single entry.
        EXPECT_EQ(std::vector<int>{1013}, Pending());
        EXPECT_EQ(1, tool->Apply(1999)) << "not registered";
    }
    // The push lock was released at the end of the block above. Waiting inside the block would
    // never succeed.
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(sim->WaitTablePushes(6, 5000));
    // 22 and two pushes of 5 belong to the list of two rows, the remaining three to the guard map.
    // A second run of the map would add to them.
    EXPECT_EQ((std::vector<uint8_t>{22, 5, 5, 24, 20, 6}), Options()) << "the list, then the guard map once";
}

TEST_F(RsUpdateLan, TenPendingRefuseTheEleventh)
{
    // 1015 is registered, so its refusal below can come only from the full queue and not from a
    // missing row.
    Register({{1012, "/mnt/nand1-2/rid1012_im.csv", kIm}, {1015, "/mnt/nand1-2/rid1015_ic.csv", "x"}});
    {
        std::unique_lock<std::mutex> hold(RsUpdate_PushLock());
        ASSERT_EQ(0, ReqOneRsUpdate(1012));
        ASSERT_TRUE(Doing(1012));
        // 1012 is already being applied and takes no place, so these ten fill the queue. None of
        // them is registered: a direct request is queued without looking at the registry.
        for (int rid : {1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1013}) ASSERT_EQ(0, ReqOneRsUpdate(rid));
        // A direct caller gets -1 for a full queue, while the tool gets result 1 in the next line.
        EXPECT_EQ(-1, ReqOneRsUpdate(1014));
        EXPECT_EQ(1, tool->Apply(1015));
        EXPECT_EQ(10u, Pending().size());
    }
    EXPECT_TRUE(Idle());
}

// Applying 2011 removes 1011 and the other way round: the row, the file and the line in the
// registry on disk. Both orders are run, and the list that was applied must stay.
TEST_F(RsUpdateLan, TheTwoAllStationListsRemoveEachOther)
{
    const struct {
        int applied, removed;
    } cases[] = {{2011, 1011}, {1011, 2011}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.applied);
        const std::string applied = "/mnt/nand1-2/rid" + std::to_string(c.applied) + "_ds.csv";
        const std::string removed = "/mnt/nand1-2/rid" + std::to_string(c.removed) + "_ds.csv";
        // the UTF-8 list carries its byte-order mark
        auto text = [](int rid) { return rid == 2011 ? "\xEF\xBB\xBF" + kDsAll : kDsAll; };
        Register({{c.applied, applied, text(c.applied)}, {c.removed, removed, text(c.removed)}});
        // The simulator keeps its record between rounds, so the pushes of the first case would
        // count in the second.
        sim->ClearTables();
        ASSERT_EQ(0, ReqOneRsUpdate(c.applied));
        ASSERT_TRUE(Idle());
        ResourceTb_OneRecord_Stru row{};
        EXPECT_NE(0, API_ResourceTb_GetOneRecord(c.removed, &row));
        EXPECT_FALSE(root.Exists(removed));
        EXPECT_TRUE(root.Exists(applied));
        // Looks at the registry on disk, since a removal in memory alone would be undone by the
        // next start.
        EXPECT_EQ(std::string::npos, root.ReadFile(RESOURCE_TABLE_FILE).find(removed)) << "registry written";
        EXPECT_EQ((std::vector<uint8_t>{17, 3, 3}), Options());
        ASSERT_EQ(0, API_ResourceTb_GetOneRecord(c.applied, &row));
        EXPECT_NE(0, row.last_update) << "outcome recorded";
    }
}

TEST_F(RsUpdateLan, AButtonMapFlashesThePowerLed)
{
    Register({{1003, "/mnt/nand1-2/rid1003_btn.bin", "map"}});
    // Drops LED messages sent since the start, so only patterns caused by this update are
    // compared.
    sim->ClearLog();
    ASSERT_EQ(0, ReqOneRsUpdate(1003));
    ASSERT_TRUE(Idle());
    // The messages cross the serial link and may reach the simulator after task 120 is idle.
    ASSERT_TRUE(WaitUntil([&] { return PowerPatterns().size() >= 2; }));
    EXPECT_EQ((std::vector<int>{LED_STATUS_LongIrregularFlashing, LED_STATUS_LightON}), PowerPatterns());
    EXPECT_TRUE(sim->Tables().pushes.empty());
}

Bytes Md5Of(const std::string& s)
{
    Bytes d(16);
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<const unsigned char*>(s.data()), unsigned(s.size()));
    MD5Final(&c, d.data());
    return d;
}
// Lower-case digits, high half first: byte 0x1F gives "1f". The marker file holds the MD5 as text
// in this form.
std::string Hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
    return s;
}
// Looks at the command only in packets that carry a frame.
bool IsFwDone(const PeerPacket& p) { return p.framed && p.cmd == RSTRS_CMD_FW_UPDATE_DONE; }
// the 0x3012 answer: resid 0, result 0, the version in 18 bytes, the length, the MD5
Bytes VersionAnswer(const std::string& ver, uint32_t length, const Bytes& md5)
{
    Bytes b = {0, 0, 0};
    Bytes v(18, 0);
    // Copies the version over zeros, so the rest of the field stays 0. The text must not be longer
    // than 18 bytes.
    memcpy(v.data(), ver.data(), ver.size());
    b.insert(b.end(), v.begin(), v.end());
    // High byte first: length 3 becomes 00 00 00 03.
    for (int shift : {24, 16, 8, 0}) b.push_back(uint8_t(length >> shift));
    b.insert(b.end(), md5.begin(), md5.end());
    return b;
}

// a firmware package sent as resource 0 and applied without reset: reported at once, and
// again at the next start from the marker, whose version record then answers 0x3012
TEST_F(RsUpdateLan, AResourceZeroPackageIsReportedNowAndAtTheNextStart)
{
    FwPackage_SetPauseScaleForTest(1000);
    FwUpdate_ResetForTest();
    // The package names its version and maps note.txt to the place where the unit is to put it.
    // Finding that file afterwards shows that the package was really applied.
    root.WriteFile("/tmp/pkgsrc/rsfw/upgrade.ini", "[FIRMWARE VER]\nV1.7.2\n[FIRMWARE PARSER]\nnote.txt=/mnt/nand1-2/note.txt\n");
    root.WriteFile("/tmp/pkgsrc/rsfw/firmware/note.txt", "placed by the package");
    // The -C option makes rsfw the top folder in the archive, without the path of the test's own
    // folders.
    ASSERT_EQ(0, Test_RunProgram({"tar", "czf", root.Path("/tmp/fw.tar.gz"), "-C", root.Path("/tmp/pkgsrc"), "rsfw"}));
    const std::string package = root.ReadFile("/tmp/fw.tar.gz");
    ASSERT_EQ(0, tool->SendResource(0, Bytes(package.begin(), package.end()), "fw.tar.gz", 1024));

    // Marks the place in the peer's log before the request, so a report that arrives quickly is
    // still found and an older one is not taken for it.
    size_t mark = peer->Mark();
    ASSERT_EQ(0, tool->Apply(0));
    PeerPacket done;
    ASSERT_TRUE(peer->WaitFor(IsFwDone, 10000, &done, mark));
    EXPECT_EQ((Bytes{0, 0, 0}), done.payload);
    EXPECT_EQ("placed by the package", root.ReadFile("/mnt/nand1-2/note.txt"));
    ASSERT_TRUE(Idle());
    FwNewRsMarker m{};
    const std::string marker = root.ReadFile(FW_HAVE_UPDATED_NEWRS_FILE);
    // The marker left by the update holds the tool's address, the version, the digest as text and
    // the package length. The next start needs the address to know where to report.
    ASSERT_EQ(1, FwUpdate_ParseNewRsMarker(marker.data(), marker.size(), &m)) << marker;
    EXPECT_EQ(lan->Ip(1), m.address);
    EXPECT_STREQ("V1.7.2", m.fw_ver);
    EXPECT_EQ(Hex(Md5Of(package)), m.md5);
    EXPECT_EQ(int(package.size()), m.length);

    // A new mark, or the wait below would be satisfied by the report already received.
    mark = peer->Mark();
    // Called by hand to play the check at the next start. It reports from the marker, without a
    // new request from the tool.
    ASSERT_EQ(0, IsHaveUpdateNewRs());
    ASSERT_TRUE(peer->WaitFor(IsFwDone, 5000, &done, mark));
    EXPECT_EQ((Bytes{0, 0, 0}), done.payload);
    Bytes ver;
    ASSERT_EQ(0, tool->Request(RSTRS_CMD_GET_FW_VER, {0, 0}, &ver));
    EXPECT_EQ(VersionAnswer("V1.7.2", uint32_t(package.size()), Md5Of(package)), ver);
}

// a marker of the older form has no digest: the package registered as resource 0 gives it
TEST_F(RsUpdateLan, AnOlderMarkerIsReportedWithTheDigestOfResourceZero)
{
    FwPackage_SetPauseScaleForTest(1000);
    FwUpdate_ResetForTest();
    Register({{0, "/mnt/nand1-2/rid0000_fw.zip", "abc"}});
    // Address, one number and version, without digest or length. The address is the tool's, so the
    // report comes back to this peer.
    root.WriteFile(FW_HAVE_UPDATED_NEWRS_FILE, lan->Ip(1) + "\n5\nV1.6.9\n");
    const size_t mark = peer->Mark();
    ASSERT_EQ(0, IsHaveUpdateNewRs());
    PeerPacket done;
    ASSERT_TRUE(peer->WaitFor(IsFwDone, 5000, &done, mark));
    EXPECT_EQ((Bytes{0, 0, 0}), done.payload);
    // The package is removed with the report, yet the version answer below still gives its length
    // 3 and its digest. Both must have been taken before the removal.
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/rid0000_fw.zip"));
    Bytes ver;
    ASSERT_EQ(0, tool->Request(RSTRS_CMD_GET_FW_VER, {0, 0}, &ver));
    EXPECT_EQ(VersionAnswer("V1.6.9", 3, Md5Of("abc")), ver);
}

// the firmware report reaches the PC tool that asked for the update
TEST_F(RsUpdateLan, ARefusedFirmwarePackageIsReportedToTheLastApplier)
{
    FwPackage_SetPauseScaleForTest(100);
    Register({{0, "/mnt/nand1-2/rid0_fw.tar.gz", "not a package"}});
    const size_t mark = peer->Mark();
    // The answer 0 only says that the request was accepted. That the package is unusable shows in
    // the separate report, whose result byte is 1.
    EXPECT_EQ(0, tool->Apply(0));
    PeerPacket done;
    ASSERT_TRUE(peer->WaitFor([](const PeerPacket& p) { return p.framed && p.cmd == RSTRS_CMD_FW_UPDATE_DONE; }, 10000,
                              &done, mark));
    EXPECT_EQ((Bytes{0, 0, 1}), done.payload);
    EXPECT_TRUE(Idle());
    FwPackage_SetPauseScaleForTest(-1);
}

TEST_F(RsUpdateLan, VideoMapIntercomRoomsAndSipConfigReload)
{
    // Node 7 is this unit, as kEnv says, and node 20 is another gateway. In the video table below
    // the second entry points to resource 5 of node 20.
    const std::string gateways = TableText("IP_ADDR,GATEWAY_SN,DEVICE_TYPE", "20,20,20",
                                           {"198.51.100.10,7,Gateway_JOV", "198.51.100.20,20,Gateway_JOV"});
    const std::string rooms = TableText("GATEWAY_SN,ADDR,INPUT", "20,20,20", {"7,33,0101"});
    const std::string vres = TableText("LOCAL_GATEWAY_SN,LOCAL_VRES_ID,MAP_GATEWAY_SN,MAP_VRES_ID,TYPE,NAME",
                                       "20,20,20,20,20,30", {"7,1,,,Door Station,Front", "7,2,20,5,IP Camera,Mapped"});
    const std::string intercom = TableText("INPUT,GATEWAY_SN,ADDR", "20,20,20", {"8801,300,97"});
    // Set before the tables are loaded, since kEnv hands out this value as the unit's own address.
    unit_ip = inet_addr("198.51.100.10");
    IpDeviceTable_SetEnvForTest(&kEnv);
    Register({{1001, "/mnt/nand1-2/rid1001_rooms.csv", rooms},
              {1002, "/mnt/nand1-2/rid1002_gw.csv", gateways},
              {1014, "/mnt/nand1-2/rid1014_vres.csv", vres},
              {1015, "/mnt/nand1-2/rid1015_ic.csv", intercom},
              {1016, "/mnt/nand1-2/rid1016_sip.csv", "sip"}});
    ASSERT_EQ(0, ReqOneRsUpdate(1001)) << "1001 and 1002 at once, on this thread";
    // Checked without waiting for task 120: under this program kind the tables 1001 and 1002 are
    // applied inside the call and not queued.
    EXPECT_NE(0u, GetIpFromTableByNodeId(20));
    ASSERT_EQ(0, ReqOneRsUpdate(1014));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(2, Get_MonRes_MapEntryTb_Num());
    ASSERT_TRUE(sim->WaitTablePushes(3, 5000));
    EXPECT_EQ((std::vector<uint8_t>{27, 25, 25}), Options());

    // Eight characters and the closing zero.
    char input[9] = {};
    // The lookup fails before 1015 is applied, so the success below is due to the update and not
    // to an earlier load.
    EXPECT_NE(0, get_dev_intercom_input(300, 97, input));
    ASSERT_EQ(0, ReqOneRsUpdate(1015));
    ASSERT_TRUE(Idle());
    ASSERT_EQ(0, get_dev_intercom_input(300, 97, input));
    EXPECT_STREQ("8801", input);

    EXPECT_EQ(0, Get_SipConfig_InitFlag());
    ASSERT_EQ(0, ReqOneRsUpdate(1016));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(1, Get_SipConfig_InitFlag());
}

// task 120 applying the list of all door stations while the co-processor asks for it again
// (table request 1 on the control task): each list goes whole
TEST_F(RsUpdateLan, TwoPushesOfListsNeverInterleave)
{
    // Six rows of the form "0000,Door 0,320", enough pushes for the second request to arrive while
    // the first list is under way.
    std::vector<std::string> rows;
    for (int i = 0; i < 6; i++) rows.push_back("000" + std::to_string(i) + ",Door " + std::to_string(i) + "," + std::to_string(320 + i));
    Register({{1011, "/mnt/nand1-2/rid1011_ds.csv", TableText("INPUT,NAME,ADDR", "16,20,8", rows)}});
    TaskRunner control(&task_control);
    ASSERT_TRUE(control.ok());
    ASSERT_EQ(0, ReqOneRsUpdate(1011));
    // With the first push recorded, task 120 is already sending when the control task is asked for
    // the same list.
    ASSERT_TRUE(WaitUntil([&] { return !sim->Tables().pushes.empty(); }));
    // Posted, not run to its end, and only then waited for. The request may have to wait for the
    // push lock.
    control.Post([] { ReqDsAllTb_Process(); });
    control.Wait();
    ASSERT_TRUE(Idle());
    const std::vector<uint8_t> one = {17, 3, 3, 3, 3, 3, 3};
    std::vector<uint8_t> both = one;
    both.insert(both.end(), one.begin(), one.end());
    // One complete list after the other. If the two mixed, a second 17 would appear before the
    // first six pushes of 3 were through.
    EXPECT_EQ(both, Options());
}

// port 25008's processing thread never waits behind a push: a property read is answered while
// task 120 waits on a row the co-processor leaves unanswered
TEST_F(RsUpdateLan, APropertyReadIsAnsweredWhileTask120Pushes)
{
    std::vector<std::string> rows;
    for (int i = 1; i <= 100; i++) rows.push_back("Flat " + std::to_string(i) + "," + std::to_string(i));
    Register({{1012, "/mnt/nand1-2/rid1012_im.csv", TableText("NAME,ADDR", "40,8", rows)}});
    // The property tables must be on disk before the server task is started, and the old state is
    // dropped before that.
    IoServer_ResetForTest();
    root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
    root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());
    ASSERT_EQ(0, zaf_TaskInit_io_server());
    sim->SetTablePushAnswer(3, -1);  // the third row waits out its 3500 ms
    ASSERT_EQ(0, ReqOneRsUpdate(1012));
    // The opening push counts as well, so the third row is the fourth push. From here on task 120
    // is waiting for the answer that does not come.
    ASSERT_TRUE(sim->WaitTablePushes(4, 5000));
    // property 0 of this unit: {cmd low byte, device 0xFFFF, property 0, 2 bytes, start 0, 0, 0}
    PeerPacket p;
    // The limit of 3000 ms is shorter than the 3500 ms the row waits. An answer held back behind
    // the push would come too late.
    ASSERT_EQ(0, peer->SendRequest(lan->IpNet(0), 0x1101, {0x01, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0}, &p, 3000));
    EXPECT_EQ(0x1181, p.cmd);
    int doing = 0;
    RsUpdate_PendingForTest(nullptr, 0, &doing);
    // Shows that the read really overlapped with the push and did not just come after it.
    EXPECT_EQ(1012, doing) << "answered while the list was still being pushed";
    EXPECT_TRUE(Idle());
}

// The same set-up for the Tarvisk program kind, where tables are queued as well and the request
// for the door-station lists also covers the lists of single stations.
class RsUpdateLanTarvisk : public RsUpdateLan {
protected:
    ProgramKind Kind() const override { return ProgramKind::Tarvisk; }
};

// the request for all door-station lists: the list of all, then each door station's own
TEST_F(RsUpdateLanTarvisk, AllDoorStationListsGoToEachStationUnlessOneIsBeingReceived)
{
    const std::string ds1 = TableText("INPUT,NAME,ADDR", "16,20,8", {"0101,One,330"});
    const std::string ds3 = TableText("INPUT,NAME,ADDR", "16,20,8", {"0301,Three,350"});
    // 1007 and 1009 are the lists of door stations 0 and 2. 1008 is left out, so target 1 must not
    // appear among the pushes.
    Register({{1011, "/mnt/nand1-2/ds.csv", kDsAll}, {1007, "/mnt/nand1-2/ds1.csv", ds1},
              {1009, "/mnt/nand1-2/ds3.csv", ds3}, {2011, "/mnt/nand1-2/ds8.csv", "\xEF\xBB\xBF" + kDsAll}});
    TaskRunner control(&task_control);
    ASSERT_TRUE(control.ok());
    // A value the request does not return in this test, so an untouched rc would be noticed.
    int rc = 99;
    control.Run([&] { rc = ReqDsAllTb_Process(); });
    EXPECT_EQ(0, rc);
    std::vector<std::pair<int, int>> pushed;  // option, target
    // The target is compared too, as options 16 and 2 are the same for both stations and only the
    // target tells them apart.
    for (const auto& r : sim->Tables().pushes) pushed.emplace_back(r.option, r.target);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{17, 0}, {3, 0}, {3, 0}, {16, 0}, {2, 0}, {16, 2}, {2, 2}}), pushed)
        << "the 8-bit list of all, then door stations 0 and 2; no UTF-8 list";
    for (int rid : {1011, 1007, 1009}) {
        ResourceTb_OneRecord_Stru row{};
        ASSERT_EQ(0, API_ResourceTb_GetOneRecord(rid, &row));
        EXPECT_NE(0, row.last_update) << rid << ": outcome recorded";
    }
    EXPECT_EQ(0, RsSync_EntryCount());

    // a list being received refuses the request before anything is pushed
    sim->ClearTables();
    // The digest may be zeros because this transfer is never ended and no file is checked.
    const Bytes md5(16, 0);
    // An accepted send request is enough to hold the write lock of 1009; no pack has to follow.
    ASSERT_EQ(0, tool->SendReq(1009, 100, 100, md5.data(), "ds3b.csv"));
    control.Run([&] { rc = ReqDsAllTb_Process(); });
    EXPECT_EQ(-1, rc);
    // The lock on the last of the three lists stops the whole request. 1011 and 1007 are free, but
    // they are not pushed either.
    EXPECT_TRUE(sim->Tables().pushes.empty());
    EXPECT_EQ(1, RsSync_EntryCount()) << "only the writer's lock is left";
    // The cancel ends the transfer that was opened only to hold the lock.
    EXPECT_EQ(0, tool->SendCancel(1009));
}

// every resource goes through task 120, the tables too; there is no row for 2011, and the list
// of all door stations leaves a UTF-8 list alone
TEST_F(RsUpdateLanTarvisk, EveryResourceIsQueuedAndThereIsNoUtf8List)
{
    const std::string gateways = TableText("IP_ADDR,GATEWAY_SN,DEVICE_TYPE", "20,20,20", {"198.51.100.20,20,Gateway_JOV"});
    unit_ip = inet_addr("198.51.100.10");
    IpDeviceTable_SetEnvForTest(&kEnv);
    const std::string rooms = TableText("GATEWAY_SN,ADDR,INPUT", "20,20,20", {"20,33,0101"});
    Register({{1012, "/mnt/nand1-2/im.csv", kIm}, {1002, "/mnt/nand1-2/gw.csv", gateways},
              {1001, "/mnt/nand1-2/rooms.csv", rooms},
              {1011, "/mnt/nand1-2/ds.csv", kDsAll}, {2011, "/mnt/nand1-2/ds8.csv", "\xEF\xBB\xBF" + kDsAll}});
    int rows = 0;
    RsUpdate_ProcessTable(&rows);
    // The number of rows in the update table of this program kind. It changes when an update
    // function is added or removed.
    EXPECT_EQ(16, rows);
    {
        std::unique_lock<std::mutex> hold(RsUpdate_PushLock());
        ASSERT_EQ(0, ReqOneRsUpdate(1012));
        ASSERT_TRUE(Doing(1012));
        ASSERT_EQ(0, ReqOneRsUpdate(1002));
        // With the push lock held, 1002 has to wait behind 1012. Under the Station kind the same
        // request is carried out on the calling thread.
        EXPECT_EQ(std::vector<int>{1002}, Pending()) << "queued, not applied on this thread";
        EXPECT_EQ(0u, GetIpFromTableByNodeId(20));
    }
    ASSERT_TRUE(Idle());
    EXPECT_NE(0u, GetIpFromTableByNodeId(20));

    sim->ClearTables();
    // The request is accepted with 0 and passes through the queue although there is nothing to
    // carry out for 2011.
    ASSERT_EQ(0, ReqOneRsUpdate(2011));
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(sim->Tables().pushes.empty()) << "no update function for 2011";
    ASSERT_EQ(0, ReqOneRsUpdate(1011));
    ASSERT_TRUE(Idle());
    EXPECT_EQ((std::vector<uint8_t>{17, 3, 3}), Options());
    ResourceTb_OneRecord_Stru row{};
    // The row and the file of 2011 are still there. Under the Station kind, applying 1011 would
    // have removed both.
    EXPECT_EQ(0, API_ResourceTb_GetOneRecord(2011, &row));
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/ds8.csv"));
}

}  // namespace
