// ctest: tsan
// Task 100's start work and identity start-up against the co-processor simulator over a real
// pseudo-terminal, on a namespace's eth0.
#include "app/task_net_manage/task_dhcp.h"
#include "app/task_net_manage/task_net_manage.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_reply.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using coproc_sim::Received;

// A file that cannot be opened gives an empty string, not an error.
std::string Golden(const char* name)
{
    std::ifstream in(std::string(STATION_SOURCE_DIR) + "/tests/app/task_survey/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts whole script lines in the shell log. at++ steps past the start of a match, so the same
// run is not found twice.
int ScriptRuns(const UnitRoot_Fixture& r)
{
    std::string log = r.ShellLog();
    int n = 0;
    for (size_t at = 0; (at = log.find("script /mnt/nand1-1/route.sh\n", at)) != std::string::npos; at++) n++;
    return n;
}

const uint8_t kNsMac[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};  // eth0 of host 0
// Differs from eth0's address, which forces the mismatch path.
const uint8_t kOtherChip[6] = {0x02, 0xc0, 0x5e, 0x12, 0x34, 0x56};

class NetManageStart : public ::testing::Test {
protected:
    // the program whose task rows get queues: chosen before the serial link starts reading them
    virtual ProgramKind Kind() const { return ProgramKind::Station; }
    // The simulator opens its end before the serial link starts, and the wait for the first device
    // open keeps a test from sending before the link is up. The serial written here equals neither
    // chip id, so a stored one shows as a change.
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(1);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 000000000001\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        root->WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
        Variant_Select(Kind());
        TaskTable_ResetForTest();
        VdpUart_ResetForTest();
        SysVerInfo_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        ASSERT_EQ(VdpUart_CreateSendQueue(), 0);
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root->root()), CoprocSim::LogPathFor(root->root()));
        ASSERT_EQ(sim->Open(), 0);
        ASSERT_EQ(Init_vdp_uart(), 0);
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    // GoogleTest calls this after a skipped or failed SetUp too, so each step may meet something
    // that was never started. The tasks and the serial link stop before the simulator and the
    // queues they use go away.
    void TearDown() override
    {
        NetManage_ResetForTest();
        // task 100's start work starts task 21, which reads the unit root's paths
        DHCP_ResetForTest();
        IoServer_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
    }
    // identity start-up on task 100's thread, as its start work runs it
    void RunIdentityStartUp()
    {
        // The chip id request returns 0 on a thread that is no task, so GetPhMFGSnInit() cannot
        // simply be called from the test body.
        ASSERT_EQ(TaskTable_StartTask(
                      &task_net_manange,
                      [](void*) -> void* {
                          GetPhMFGSnInit();
                          return nullptr;
                      },
                      nullptr),
                  0);
        pthread_join(task_net_manange.task_pid.load(), nullptr);
        // A joined thread's id must not be used again; zero marks the row as having no thread. The
        // join also means that file changes made on that thread are finished when the test looks
        // at them.
        task_net_manange.task_pid.store(0);
    }
    // What the simulator received for object 100 with one message type, in order of arrival.
    // has_head is tested first, as the other two conditions read the head.
    std::vector<Received> ToNetwork(uint8_t type) const
    {
        std::vector<Received> out;
        for (const auto& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == 100 && m.head.msg_type == type) out.push_back(m);
        return out;
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<CoprocSim> sim;
};

// The chip id equals eth0's address, so the script has nothing to correct; only the serial in the
// identity file is replaced.
TEST_F(NetManageStart, MatchingMacKeepsTheScriptAndStoresTheSerial)
{
    sim->SetChipId(kNsMac);
    RunIdentityStartUp();
    auto asks = ToNetwork(60);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].bytes, (std::vector<uint8_t>{100, 100, 60, 0}));
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), "#mfg_sn 0200c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    EXPECT_EQ(ScriptRuns(*root), 0);
}

TEST_F(NetManageStart, MismatchedMacRewritesTheMacLineAndRunsTheScriptOnce)
{
    sim->SetChipId(kOtherChip);
    RunIdentityStartUp();
    std::string script = root->ReadFile(ROUTE_SH_FILE);
    EXPECT_NE(script.find("/sbin/ifconfig eth0 hw ether 02:c0:5e:12:34:56 #mac\n"), std::string::npos);
    // The expected script starts from the golden file of a gateway change, because a rewritten
    // script differs from route.sh in more than the changed line. Its gateway is put back and the
    // new MAC goes in; 17 is the length of a MAC written with colons.
    std::string expect = Golden("route_gateway.sh");
    expect.replace(expect.find("198.51.100.254"), strlen("198.51.100.254"), "198.51.100.1");
    expect.replace(expect.find("02:00:c6:33:64:0a"), 17, "02:c0:5e:12:34:56");
    EXPECT_EQ(script, expect);
    EXPECT_EQ(ScriptRuns(*root), 1);
    uint8_t sn[6];
    ASSERT_EQ(API_GetLocalSn(sn), 0);
    EXPECT_EQ(0, memcmp(sn, kOtherChip, 6));
}

TEST_F(NetManageStart, SilentCoprocessorChangesNothing)
{
    // The simulator still records what it receives for object 100 but does not answer, which is
    // how both attempts can be counted below.
    coproc_sim::ObjectScript silent;
    silent.reply = coproc_sim::Reply::Silent;
    sim->Script(100, silent);
    auto t0 = std::chrono::steady_clock::now();
    RunIdentityStartUp();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 9900);  // two attempts of 5000 ms
    EXPECT_EQ(ToNetwork(60).size(), 2u);
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), "#mfg_sn 000000000001\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
    EXPECT_EQ(ScriptRuns(*root), 0);
}

TEST_F(NetManageStart, StartWorkAsksRequest80ThenBuildsIdentityAndTheRecord)
{
    sim->SetChipId(kNsMac);
    // as main starts them: the parameter server before network management
    OS_TimerSetManualMode(true);
    // The timers are reset and set up before the parameter server starts, and in manual mode they
    // do not advance by themselves during the test.
    OS_TimerResetForTest();
    init_mul_timer();
    IoServer_ResetForTest();
    ASSERT_EQ(zaf_TaskInit_io_server(), 0);
    TraceCapture cap;
    ASSERT_EQ(zaf_TaskInit_net_manang(), 0);
    // a message is served only once the start work is done
    const uint8_t probe[5] = {100, 10, 0x7E, 0, 0};  // with its sum byte, as the serial link hands it on
    // The probe's type 126 has no handler, so the "not served" trace marks the moment the queue is
    // first read. Waiting for it shows that the start work is over, and the capture is already in
    // place before the task starts.
    ASSERT_EQ(API_PostTaskRequest(MSG_ID_NET_MANAGE, probe, 5), 0);
    ASSERT_TRUE(WaitUntil([&] { return cap.Contains("net manage: message type 126 from 10 not served"); }, 15000));

    std::vector<Received> all = sim->Messages();
    ASSERT_GE(all.size(), 2u);
    // Only the first two messages and their order are fixed: request 80, then the chip id request
    // 60. Further ones may follow.
    EXPECT_EQ(all[0].bytes, (std::vector<uint8_t>{100, 100, 80, 0, 1}));
    EXPECT_EQ(all[1].bytes, (std::vector<uint8_t>{100, 100, 60, 0}));
    EXPECT_EQ(sim->Network().start_requests, 1);

    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.sn, "0200c633640a");  // the chip id, stored before the record was built
    EXPECT_STREQ(r.ip, "198.051.100.010");
    EXPECT_EQ(r.ip_node_id, 12);
    EXPECT_FALSE(cap.Contains("version: property"));  // properties 58, 2 and 5 were read
}

// tarvisk: no start work at all; the first message is served at once and nothing reached the
// co-processor, the identity file or the address task before it
class NetManageStartTarvisk : public NetManageStart {
protected:
    // SetUp runs after construction, so its call of Kind() reaches this override and the queues
    // are created for Tarvisk.
    ProgramKind Kind() const override { return ProgramKind::Tarvisk; }
};

TEST_F(NetManageStartTarvisk, TarviskServesItsQueueWithoutStartWork)
{
    // With a chip id unlike both eth0 and the stored serial, identity start-up would leave its
    // mark in the identity file had it run.
    sim->SetChipId(kOtherChip);
    TraceCapture cap;
    ASSERT_EQ(zaf_TaskInit_net_manang(), 0);
    const uint8_t probe[5] = {100, 10, 0x7E, 0, 0};
    ASSERT_EQ(API_PostTaskRequest(MSG_ID_NET_MANAGE, probe, 5), 0);
    ASSERT_TRUE(WaitUntil([&] { return cap.Contains("net manage: message type 126 from 10 not served"); }, 15000));
    EXPECT_TRUE(sim->Messages().empty());
    EXPECT_EQ(sim->Network().start_requests, 0);
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), "#mfg_sn 000000000001\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
    EXPECT_EQ(task_DHCP.task_pid.load(), pthread_t{});
    EXPECT_FALSE(cap.Contains("SysVerInfoInit"));
    // TearDown makes both of these calls again, so the reset must bear being called twice.
    NetManage_ResetForTest();
    Variant_Select(ProgramKind::Station);
}

// tarvisk's DIP message from the co-processor on the real identity file and network script:
// 0 rewrites the DIP line and answers 2, nothing else; 7 without a gateway row takes x.y.z.7
TEST_F(NetManageStartTarvisk, TarviskDipMessagesOnTheIdentityFileAndTheScript)
{
    ASSERT_EQ(zaf_TaskInit_net_manang(), 0);
    // Returns the n-th DIP answer, counted from 1 over the whole test. The predicate is handed the
    // full message list each time, so out is cleared first or earlier answers would be counted
    // twice. After 5 s without enough answers the result is empty, hence the size assertions
    // before r is indexed.
    auto dip_reply = [&](size_t n) {
        std::vector<Received> out;
        EXPECT_TRUE(sim->WaitMessages(
            [&](const std::vector<Received>& all) {
                out.clear();
                for (const auto& m : all)
                    if (m.has_head && m.head.msg_source_id == 100 && m.head.msg_type == 128) out.push_back(m);
                return out.size() >= n;
            },
            5000));
        return out.size() >= n ? out[n - 1].bytes : std::vector<uint8_t>{};
    };
    const std::string identity = root->ReadFile(MFG_SN_FILE);
    // The text stays the same, so the inode number is the evidence of a write: a new file put in
    // place of the old one has another inode.
    struct stat before{}, after{};
    ASSERT_EQ(stat(root->Path(MFG_SN_FILE).c_str(), &before), 0);
    ASSERT_TRUE(sim->Send({100, 10, 0, 0, 0}));
    std::vector<uint8_t> r = dip_reply(1);
    ASSERT_EQ(r.size(), size_t(NET_MANAGE_PARA_LEN));
    EXPECT_EQ(r[0], 10);
    EXPECT_EQ(r[4], DIP_RESULT_ZERO);
    ASSERT_EQ(stat(root->Path(MFG_SN_FILE).c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // the unchanged DIP line written again
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), identity);
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    EXPECT_EQ(ScriptRuns(*root), 0);

    // The last byte is the DIP value. With 7, both the node id and the DIP line of the identity
    // file become 7, where 0 left the node id at 12.
    ASSERT_TRUE(sim->Send({100, 10, 0, 0, 7}));
    r = dip_reply(2);
    ASSERT_EQ(r.size(), size_t(NET_MANAGE_PARA_LEN));
    EXPECT_EQ(r[4], DIP_RESULT_APPLIED);
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), "#mfg_sn 000000000001\r\n#ip_node_id 7\n#dip_set_node_id 7\n");
    // the script written whole, with the new address only
    std::string script = Golden("route_gateway.sh");
    script.replace(script.find("198.51.100.254"), strlen("198.51.100.254"), "198.51.100.1");
    // Searching with " up" picks the address on the interface line; the replaced length leaves "
    // up" out, so it stays in the script.
    script.replace(script.find("198.51.100.10 up"), strlen("198.51.100.10"), "198.51.100.7");
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), script);
    EXPECT_EQ(ScriptRuns(*root), 1);
    NetManage_ResetForTest();
    Variant_Select(ProgramKind::Station);
}

// Needs no fixture: the test's own thread is no task, and both requests return 0 without a
// simulator or queues set up here.
TEST(NetManageRequest, NeedsATaskThread)
{
    EXPECT_EQ(NetManageRequestFromN329ToStm32(80), 0);
    uint8_t id[6];
    EXPECT_EQ(RequestChipIdFromN329ToStm32(id), 0);
}

}  // namespace
