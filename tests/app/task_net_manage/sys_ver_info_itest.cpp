// The version record on a namespace's eth0 with a real identity file and network script.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <pthread.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/task_runner.h"

namespace {

std::string Golden(const char* name)
{
    std::ifstream in(std::string(STATION_SOURCE_DIR) + "/tests/app/task_survey/golden/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int ScriptRuns(const UnitRoot_Fixture& r)
{
    std::string log = r.ShellLog();
    int n = 0;
    for (size_t at = 0; (at = log.find("script /mnt/nand1-1/route.sh\n", at)) != std::string::npos; at++) n++;
    return n;
}

// runs fn on a thread that is task 100, as network management runs the version start-up
void RunAsNetManage(const std::function<void()>& fn)
{
    TaskRunner runner(&task_net_manange);
    ASSERT_TRUE(runner.ok());
    runner.Run(fn);
}

class SysVerInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(1);
        // the unit of this test sits at 198.51.100.5, in the subnet of its script's gateway
        lan->Exec(0, {"ip", "addr", "flush", "dev", "eth0"});
        lan->Exec(0, {"ip", "addr", "add", "198.51.100.5/24", "dev", "eth0"});
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 0200c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        root->WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
        SysVerInfo_ResetForTest();
    }
    void TearDown() override
    {
        Variant_Select(ProgramKind::Station);
        IoServer_ResetForTest();
        TaskTable_ResetForTest();
    }
    // the parameter server over the unit root's factory property file
    void StartParameterServer()
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        IoServer_ResetForTest();
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
    }
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
};

TEST_F(SysVerInfo, RecordShowsPaddedAddressesAndTheBuildStamp)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.type, "YQ-JOV");
    char version[60];
    ASSERT_EQ(SysVerInfo_FormatVersion("V1.6.1", SysVerInfo_BuildDate(), SysVerInfo_BuildTime(), version,
                                       sizeof version),
              0);
    EXPECT_STREQ(r.version, version);
    EXPECT_EQ(strncmp(r.version, "V1.6.1.", 7), 0);
    EXPECT_STREQ(r.ip, "198.051.100.005");
    EXPECT_STREQ(r.mask, "255.255.255.000");
    EXPECT_STREQ(r.gateway, "198.051.100.001");  // from the network script
    EXPECT_STREQ(r.mac, lan->Mac(0).c_str());
    EXPECT_STREQ(r.sn, "0200c633640a");
    EXPECT_EQ(r.ip_node_id, 12);
    EXPECT_EQ(GetSysVerInfo_IP_NODE_ID(), 12);
}

TEST_F(SysVerInfo, GatewayOnlyChangeRewritesItsLineAndRunsTheScriptOnce)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    snprintf(r.gateway, sizeof r.gateway, "198.051.100.254");
    SetSysVerInfo(&r);
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route_gateway.sh"));
    EXPECT_EQ(ScriptRuns(*root), 1);
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.gateway, "198.051.100.254");
    EXPECT_STREQ(r.ip, "198.051.100.005");  // read again from eth0, which a PC's script run leaves alone
}

TEST_F(SysVerInfo, MaskOnlyChangeRewritesOnlyTheMaskLine)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    snprintf(r.mask, sizeof r.mask, "255.255.000.000");
    SetSysVerInfo(&r);
    std::string expect = Golden("route_gateway.sh");
    expect.replace(expect.find("198.51.100.254"), strlen("198.51.100.254"), "198.51.100.1");
    expect.replace(expect.find("netmask 255.255.255.0"), strlen("netmask 255.255.255.0"), "netmask 255.255.0.0");
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), expect);
    EXPECT_EQ(ScriptRuns(*root), 1);
}

TEST_F(SysVerInfo, SameValuesChangeNothingAndRestartNothing)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    std::string sn_before = root->ReadFile(MFG_SN_FILE);
    SetSysVerInfo(&r);
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), sn_before);
    EXPECT_EQ(ScriptRuns(*root), 0);
    EXPECT_FALSE(root->Exists(MFG_SN_BAK_FILE));
}

// every writer of the unit's address comes through here: values it cannot run with are refused
// together, before any line of the script is written; node id and serial still go their way
TEST_F(SysVerInfo, NetworkValuesTheUnitCannotRunWithAreRefusedWhole)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    TraceCapture cap;
    SysVerInfo_Stru bad = r;
    snprintf(bad.gateway, sizeof bad.gateway, "198.051.100.254");  // fine on its own
    snprintf(bad.mask, sizeof bad.mask, "255.000.255.000");
    bad.ip_node_id = 33;
    EXPECT_EQ(SetSysVerInfo(&bad), -1);
    EXPECT_TRUE(cap.Contains("SetSysVerInfo: network values refused, netmask not contiguous"));
    snprintf(bad.mask, sizeof bad.mask, "%s", r.mask);
    snprintf(bad.ip, sizeof bad.ip, "198.051.100.5x");
    EXPECT_EQ(SetSysVerInfo(&bad), -1);
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route.sh"));
    EXPECT_EQ(ScriptRuns(*root), 0);
    EXPECT_EQ(GetSysVerInfo_IP_NODE_ID(), 33);
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.gateway, "198.051.100.001");
    EXPECT_STREQ(r.ip, "198.051.100.005");
}

TEST_F(SysVerInfo, NodeIdAndSerialGoToTheIdentityFile)
{
    SysVerInfoInit(0);
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    r.ip_node_id = 33;
    snprintf(r.sn, sizeof r.sn, "0200C633640B");
    SetSysVerInfo(&r);
    EXPECT_EQ(root->ReadFile(MFG_SN_FILE), "#mfg_sn 0200c633640b\r\n#ip_node_id 33\n#dip_set_node_id 0\n");
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.sn, "0200c633640b");
    EXPECT_EQ(GetSysVerInfo_IP_NODE_ID(), 33);
    EXPECT_EQ(ScriptRuns(*root), 0);

    snprintf(r.sn, sizeof r.sn, "not-a-serial");  // refused, nothing written
    SetSysVerInfo(&r);
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.sn, "0200c633640b");
}

TEST_F(SysVerInfo, PropertiesFollowTheSoftwareAndTheIpMethodComesFromProperty58)
{
    StartParameterServer();
    RunAsNetManage([] {
        const uint8_t dhcp = 1;
        EXPECT_EQ(API_io_server_write_local(MSG_ID_NET_MANAGE, 58, &dhcp), 0);
        EXPECT_EQ(API_io_server_write_local(MSG_ID_NET_MANAGE, 2, "OTHER"), 0);
        SysVerInfoInit(1);
        uint16_t revision = 0;
        EXPECT_EQ(API_io_server_read_local(MSG_ID_NET_MANAGE, 5, &revision), 0);
        EXPECT_EQ(revision, 2433);  // V1.6.1
        char model[32] = {};
        EXPECT_EQ(API_io_server_read_local(MSG_ID_NET_MANAGE, 2, model), 0);
        EXPECT_STREQ(model, "YQ-JOV");
    });
    EXPECT_EQ(GetSysVerInfo_IP_Method(), 1);
    SysVerInfo_Stru r;
    EXPECT_EQ(GetSysVerInfo(&r)->ip_method, 1);

    // once in step, a start writes nothing: no save becomes due
    API_io_server_save_data_file();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (IoProperty_MustSave() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(IoProperty_MustSave(), 0);
    RunAsNetManage([] { SysVerInfoInit(1); });
    EXPECT_EQ(IoProperty_MustSave(), 0);
}

// tarvisk keeps no record: every reader sees the identity file and eth0 as they are now
TEST_F(SysVerInfo, WithoutARecordReadersFollowIdentityAndEth0)
{
    Variant_Select(ProgramKind::Tarvisk);
    SysVerInfoInit(1);  // builds nothing and asks the parameter server nothing
    SysVerInfo_Stru r;
    GetSysVerInfo(&r);
    EXPECT_STREQ(r.type, "YQ-JOV");
    EXPECT_EQ(strncmp(r.version, "V1.0.01.", 8), 0);
    EXPECT_STREQ(r.ip, "198.051.100.005");
    EXPECT_STREQ(r.mask, "255.255.255.000");
    EXPECT_STREQ(r.mac, lan->Mac(0).c_str());
    EXPECT_STREQ(r.sn, "0200c633640a");
    EXPECT_EQ(r.ip_node_id, 12);
    EXPECT_EQ(r.ip_method, 0);
    EXPECT_EQ(GetSysVerInfo_IP_Method(), 0);

    // a node id written behind the record's back shows at once
    ASSERT_EQ(API_SetLocalIpNodeId(40), 0);
    EXPECT_EQ(GetSysVerInfo_IP_NODE_ID(), 40);
    EXPECT_EQ(GetSysVerInfo(&r)->ip_node_id, 40);

    // applying the same values changes nothing; a new gateway goes to the script
    SetSysVerInfo(&r);
    EXPECT_EQ(ScriptRuns(*root), 0);
    snprintf(r.gateway, sizeof r.gateway, "198.051.100.254");
    SetSysVerInfo(&r);
    EXPECT_EQ(root->ReadFile(ROUTE_SH_FILE), Golden("route_gateway.sh"));
    EXPECT_EQ(ScriptRuns(*root), 1);
}

}  // namespace
