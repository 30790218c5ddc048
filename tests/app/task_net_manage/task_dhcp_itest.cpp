// The address task with its helper stand-in on the real Unix socket, the parameter server on
// the unit root's property file, and the network script recorded by the tool runner.
#include "app/task_net_manage/task_dhcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "os/os_timer.h"
#include "support/net_status_polls.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"
#include "unit_helpers/unit_helper.h"

namespace {

using unit_helpers::Kind;
using unit_helpers::UnitHelper;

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

class DhcpTask : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(1);
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        root->WriteFile(MFG_SN_FILE, "#mfg_sn 0200c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        root->WriteFile(ROUTE_SH_FILE, Golden("route.sh"));
        ASSERT_TRUE(UnitRuntime_Start());
        SysVerInfo_ResetForTest();
        IoServer_ResetForTest();
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        helper = std::make_unique<UnitHelper>(Kind::Address, root->Path(AUTOIP_SOCKET_PATH));
        helper->SetStateAfterOpen(2);
        ASSERT_EQ(helper->Start(), 0);
        ASSERT_EQ(zaf_TaskInit_DHCP(), 0);
        ASSERT_TRUE(helper->WaitConnections(1, 10000));
    }
    void TearDown() override
    {
        DHCP_ResetForTest();
        HeartBeat_ResetForTest();
        if (helper) helper->Stop();
        IoServer_ResetForTest();
        TaskTable_ResetForTest();
    }
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<UnitHelper> helper;
};

TEST_F(DhcpTask, SwitchingOffClosesTheHelperThenRunsTheScriptOnce)
{
    ASSERT_EQ(API_DHCP_SaveEnable(0), 0);
    ASSERT_TRUE(helper->WaitRequests(1, 10000));
    const auto t_close = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return ScriptRuns(*root) == 1; }, 10000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_close).count();
    EXPECT_GE(ms, 1900);  // the task waits 2 s after the close
    auto reqs = helper->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].bytes[0], AUTOIP_CLOSE);
    EXPECT_EQ(DHCP_State(), 0);
    uint8_t v = 9;
    ASSERT_EQ(API_io_server_read_local(0, 58, &v), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(DhcpTask, SwitchingOnRestartsTheHelperAndTakesItsState)
{
    TraceCapture cap;
    const double called_ms = helper->NowMs();
    ASSERT_EQ(API_DHCP_SaveEnable(1), 0);
    ASSERT_TRUE(helper->WaitRequests(2, 15000));
    auto reqs = helper->Requests();
    EXPECT_EQ(reqs[0].bytes[0], AUTOIP_CLOSE);
    EXPECT_EQ(reqs[1].bytes[0], AUTOIP_OPEN);
    // the pause between the two: the close's own arrival can be late, so it bounds nothing
    EXPECT_GE(reqs[1].t_ms - called_ms, DHCP_HELPER_PAUSE_MS);
    ASSERT_TRUE(WaitUntil([] { return DHCP_IpActionType() == AUTOIP_STATE_WATCHED; }, 10000));
    EXPECT_EQ(DHCP_State(), 1);
    EXPECT_TRUE(cap.Contains("S2C_AUTOIP_OPEN_RSP : 0"));
    EXPECT_EQ(ScriptRuns(*root), 0);

    // two messages in one write and one split over two writes: each handled once
    cap.Clear();
    helper->SetDelivery(unit_helpers::Delivery::Split);
    ASSERT_EQ(helper->Send({3, 1, 3, 2}), 0);
    ASSERT_TRUE(WaitUntil([&] { return cap.Contains("S2C_AUTOIP_STATE_UPDATE : 2"); }, 5000));
    ASSERT_EQ(helper->Send({3}), 0);
    ASSERT_EQ(helper->Send({5}), 0);
    ASSERT_TRUE(WaitUntil([&] { return cap.Contains("S2C_AUTOIP_STATE_UPDATE : 5"); }, 5000));
    int updates = 0;
    for (const auto& l : cap.Lines()) updates += l.find("S2C_AUTOIP_STATE_UPDATE") != std::string::npos;
    EXPECT_EQ(updates, 3);
}

TEST_F(DhcpTask, OnlyALossOfMoreThanTenSecondsRestartsTheHelperWhenTheLinkReturns)
{
    ASSERT_EQ(API_DHCP_SaveEnable(1), 0);
    ASSERT_TRUE(WaitUntil([] { return DHCP_IpActionType() == AUTOIP_STATE_WATCHED; }, 15000));
    ASSERT_TRUE(helper->WaitRequests(2, 10000));  // the close and open of switching on
    // the real poll of eth0 and the address task's timer, on manual ticks
    ASSERT_EQ(NetworkStatus_Polling_Init(), 0);
    auto lose_link_for = [&](int periods) {
        lan->SetLink(0, false);
        ASSERT_TRUE(WaitUntil([] { return NetStatus_ReadLink() == 0; }, 5000));
        ASSERT_TRUE(PolledSteps(DHCP_TIMER_TICKS / NET_STATUS_POLL_TICKS * periods));
        lan->SetLink(0, true);
        ASSERT_TRUE(WaitUntil([] { return NetStatus_ReadLink() == 1; }, 5000));  // the veth pair is up again
        ASSERT_TRUE(PolledSteps(DHCP_TIMER_TICKS / NET_STATUS_POLL_TICKS));
    };
    const size_t before = helper->Requests().size();
    lose_link_for(DHCP_LOSS_PERIODS);  // 10 s
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Get_NetLinkStatus(), 1);
    lose_link_for(DHCP_LOSS_PERIODS + 1);  // 12 s
    ASSERT_FALSE(HasFatalFailure());
    // one refresh: the helper is closed and opened again; the 10 s loss asked nothing
    ASSERT_TRUE(helper->WaitRequests(before + 2, 15000));
    const auto reqs = helper->Requests();
    EXPECT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].bytes[0], AUTOIP_CLOSE);
    EXPECT_EQ(reqs[before + 1].bytes[0], AUTOIP_OPEN);
}

}  // namespace
