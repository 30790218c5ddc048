// ctest: tsan
// The SIP auto-test over the divert caller on manual ticks: its parameters and their file, the
// calls it places and when, its test calls' own steps, the result line and its rates, and its
// stops (the last call, the co-processor, two threads at once).
#include "app/sip/sip_autotest.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "app/sip/divert_fixture.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"

namespace {

using namespace divert_fixture;

const std::string kTestAccount = "0200c6336400001";

class SipAutoTest : public DivertUnit {
protected:
    // the calls placed so far (SipTestCall to the call server)
    int Placed() const { return Count("cs 22 11/3 "); }
    // the call server's answer to each new SipTestCall: INVITE of call type 3 with the account;
    // the far end hangs up at once when end_at_once
    void ServeNewCalls(bool end_at_once)
    {
        while (served_ < Placed()) {
            served_++;
            Invite(kTestAccount, IpCallType_SipTest);
            if (end_at_once) Send(CALLER_MSG_BYE, IpCallType_SipTest);
        }
    }
    void StartWithFile(const std::string& text)
    {
        root_.WriteFile(SIPTEST_SD_FILE, text);
        g_fake.sd_card = 1;
        start_sip_autotest_process();
    }
    std::vector<std::vector<uint8_t>> Uart() const
    {
        std::lock_guard<std::mutex> lk(g_fake.mu);
        return g_fake.uart;
    }

    int served_ = 0;
    UnitRoot_Fixture root_;
};

TEST_F(SipAutoTest, StartFilesItsParametersAndPlacesTheFirstCall)
{
    StartWithFile("Test count: 3\r\nCall interval: 2\r\n");
    EXPECT_TRUE(Has("log 200 S_Tran T0000^SIP Test Start:Parameter(3,2,12,0)")) << Dump();
    EXPECT_LT(Find("camera on"), Find("cs 22 11/3 "));
    // the account with its zero, and nothing of the password
    EXPECT_TRUE(Has("cs 22 11/3 " + kTestAccount + "\\0"));
    EXPECT_EQ((std::vector<std::vector<uint8_t>>{{10, 10, 60, 0, 1}}), Uart());
    EXPECT_EQ(1, get_sip_test_state());
    EXPECT_EQ(1, get_sip_call_test_state());
    ServeNewCalls(false);
    EXPECT_EQ(1, get_sip_call_test_state());  // 1 of 3
}

TEST_F(SipAutoTest, NoTestWithoutRegisteredSipLink)
{
    g_fake.sip_link = 1;
    start_sip_autotest_process();
    EXPECT_EQ(0, get_sip_test_state());
    EXPECT_TRUE(Steps().empty()) << Dump();
    EXPECT_TRUE(Uart().empty());
}

// Monitor 1 diverts its calls to an account of its own, which the menu view shows in place of
// its default account: the test calls the default account all the same, and ends after it.
TEST_F(SipAutoTest, AMonitorThatDivertsToItsOwnAccountIsTestedOnItsDefaultAccount)
{
    // the unit's SIP accounts, made from its serial number, with monitor 1's record
    root_.WriteFile(MFG_SN_FILE, "#mfg_sn 0200c6336400\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
    ResourceTb_ResetForTest();
    ASSERT_EQ(0, API_Load_ResourceTable());
    SysVerInfo_ResetForTest();
    SysVerInfoInit(0);
    SipAccount_ResetForTest();
    ASSERT_EQ(0, api_load_divertinfo_register());
    DivertInfo_Stru own{};
    own.monitor_addr = SIPTEST_MONITOR;
    own.num = 1;
    strcpy(own.acc[0], "8001");
    ASSERT_EQ(0, Api_Set_OneMonitor_DivertInfo(&own));
    char acc[DIVERT_ACC_LEN] = {}, psw[DIVERT_ACC_LEN] = {};
    ASSERT_EQ(-1, Menu_GetDivertSipInfo(SIPTEST_MONITOR, acc, psw));
    ASSERT_STREQ("8001", acc);

    DivertEnv env = kFakeEnv;
    env.divert_sip_info = Menu_GetDivertSipInfo;
    env.monitor_default_acc = Get_Monitor_DefaultSipAcc;
    DivertCaller_SetEnvForTest(&env);
    StartWithFile("Test count: 1\n");
    EXPECT_EQ(1, Placed()) << Dump();
    EXPECT_TRUE(Has("cs 22 11/3 " + kTestAccount + "\\0")) << Dump();
    ServeNewCalls(true);
    EXPECT_EQ(1, Count("SIP Test Result:Call(0/1,0.0%,0.0%)")) << Dump();
    EXPECT_EQ(0, get_sip_test_state());
    DivertCaller_SetEnvForTest(&kFakeEnv);
    SipAccount_ResetForTest();
    ResourceTb_ResetForTest();
    SysVerInfo_ResetForTest();
}

TEST_F(SipAutoTest, ParameterLinesAndClamps)
{
    struct Case {
        const char* name;
        std::string text;
        SipTestParams want;
    };
    const std::string far_key = std::string(SIPTEST_LINE_MAX, ' ') + "Test count: 5\n";
    const Case cases[] = {
        {"count 0 is one call", "Test count: 0\n", {1, 2, 12, 0}},
        {"interval 15 is ten minutes", "Call interval: 15\n", {1, 10, 12, 0}},
        {"all four", "Test count:7\nCall interval:3\nRetry timing:15\nVideo quality:2\n", {7, 3, 15, 2}},
        {"above", "Test count: 250\nRetry timing: 25\nVideo quality: 7\n", {100, 2, 20, 3}},
        {"below", "Call interval: 1\nRetry timing: 5\nVideo quality: -1\n", {1, 2, 10, 0}},
        {"huge number", "Test count: 99999999999999999999999\n", {100, 2, 12, 0}},
        {"first key of the list wins", "Call interval: 5 Test count: 7\n", {7, 2, 12, 0}},
        {"no number", "Test count: many\n", {1, 2, 12, 0}},
        {"key beyond 99 characters", far_key, {1, 2, 12, 0}},
        {"empty", "", {1, 2, 12, 0}},
    };
    for (const Case& c : cases) {
        SipTestParams p;
        SipTest_ParseCfgText(c.text.data(), c.text.size(), &p);
        SipTest_ClampParams(&p);
        EXPECT_EQ(c.want.count, p.count) << c.name;
        EXPECT_EQ(c.want.interval, p.interval) << c.name;
        EXPECT_EQ(c.want.retry_time, p.retry_time) << c.name;
        EXPECT_EQ(c.want.video_quality, p.video_quality) << c.name;
    }
}

TEST_F(SipAutoTest, ParameterFileOnlyWithACard)
{
    root_.WriteFile(SIPTEST_NAND_FILE, "Test count: 4\n");
    g_fake.sd_card = 0;
    EXPECT_EQ(1, SipTest_LoadParams().count);  // no card: not even the NAND file
    g_fake.sd_card = 1;
    EXPECT_EQ(4, SipTest_LoadParams().count);  // the card has none: the NAND file
    root_.WriteFile(SIPTEST_SD_FILE, "Test count: 6\n");
    EXPECT_EQ(6, SipTest_LoadParams().count);  // the card's first
}

TEST_F(SipAutoTest, CallsEveryIntervalAndTheResultAfterTheLast)
{
    StartWithFile("Test count: 3\nCall interval: 2\n");
    std::vector<int> placed_at = {0};
    ServeNewCalls(true);
    EXPECT_TRUE(Has("led 0,3,1,0")) << Dump();  // not the last call: the in-use LED flashes
    EXPECT_FALSE(Has("SIP Test Result"));
    for (int s = 1; s <= 400; s++) {
        const int before = Placed();
        Seconds(1);
        if (Placed() > before) placed_at.push_back(s);
        ServeNewCalls(true);
    }
    EXPECT_EQ((std::vector<int>{0, 121, 242}), placed_at);
    EXPECT_EQ(3, Count("camera off"));
    EXPECT_EQ(1, Count("SIP Test Result:Call(0/3,0.0%,0.0%)Talk(0/0,0.0%,0.0%)")) << Dump();
    EXPECT_TRUE(Has("led 0,0,1,0"));
    EXPECT_FALSE(Has("cs 6 "));  // the divert caller was WAITING
    EXPECT_EQ(0, get_sip_test_state());
    EXPECT_EQ((std::vector<uint8_t>{10, 10, 60, 0, 0}), Uart().back());
    EXPECT_TRUE(Has("power off reset"));
}

TEST_F(SipAutoTest, TestCallHasItsOwnSteps)
{
    StartWithFile("Video quality: 2\n");
    size_t m = Mark();
    ServeNewCalls(false);
    EXPECT_EQ((std::vector<std::string>{"monlink req", "rps 1 0", "talk off", "sleep 1000",
                                        "agent invite " + kTestAccount, "sleep 10", "agent vdquant 2",
                                        "log 200 S_Tran T0001^Start:" + kTestAccount}),
              StepsFrom(m));
    Send(CALLER_MSG_RINGING, IpCallType_SipTest);
    Send(CALLER_MSG_ACK, IpCallType_SipTest);
    Set_Divert_Video_Flag();
    m = Mark();
    Send(CALLER_MSG_BYE, IpCallType_SipTest);
    const auto end = StepsFrom(m);
    EXPECT_NE(end.end(), std::find(end.begin(), end.end(), "camera off")) << Dump();
    EXPECT_FALSE(Has("push"));  // neither started nor stopped
    EXPECT_FALSE(Has("agent vdout"));
    // its only call: the test ends with it
    EXPECT_TRUE(Has("SIP Test Result:Call(1/1,100.0%,100.0%)Talk(1/1,100.0%,100.0%)", m)) << Dump();
}

TEST_F(SipAutoTest, InviteAttemptsTotalFortySeconds)
{
    struct Case {
        int retry;
        std::vector<int> invites_at;  // seconds of each invite from the first
    };
    const Case cases[] = {
        {10, {0, 10, 20}},
        {12, {0, 12, 24}},
        {13, {0, 13, 26}},
        {20, {0, 20}},
    };
    for (const Case& c : cases) {
        Fresh();
        served_ = 0;
        {
            std::lock_guard<std::mutex> lk(g_fake.mu);
            g_fake.steps.clear();
        }
        StartWithFile("Retry timing: " + std::to_string(c.retry) + "\n");
        ServeNewCalls(false);
        std::vector<int> invites = {0};
        int failed_at = -1;
        for (int s = 1; s <= 60 && failed_at < 0; s++) {
            const int before = Count("agent invite");
            Seconds(1);
            if (Count("agent invite") > before) invites.push_back(s);
            if (Has("cs 4 0/3 \\109")) failed_at = s;
        }
        EXPECT_EQ(c.invites_at, invites) << c.retry;
        EXPECT_EQ(SIPTEST_INVITE_BUDGET_S, failed_at) << c.retry << "\n" << Dump();
        EXPECT_EQ(int(c.invites_at.size()) - 1, Count("^ReInvite ")) << c.retry;
        EXPECT_TRUE(Has("T0001^Target Not found")) << c.retry;
        EXPECT_TRUE(Has("Result:T1,Call(F," + std::to_string(c.invites_at.size() - 1) + ")")) << c.retry;
        EXPECT_EQ(0, get_sip_test_state()) << c.retry;
    }
}

TEST_F(SipAutoTest, RatesCountFromTheStart)
{
    // a divert call before the test is not the test's
    CallToAck();
    Send(CALLER_MSG_BYE);
    StartWithFile("Test count: 2\n");
    ServeNewCalls(false);
    Send(CALLER_MSG_RINGING, IpCallType_SipTest);
    Send(CALLER_MSG_ACK, IpCallType_SipTest);
    Send(CALLER_MSG_BYE, IpCallType_SipTest);  // answered, no video
    EXPECT_EQ(1, get_sip_call_test_state());
    Seconds(121);
    ServeNewCalls(false);
    EXPECT_EQ(2, get_sip_call_test_state());
    Send(CALLER_MSG_BYE, IpCallType_SipTest);  // never rang
    EXPECT_TRUE(Has("SIP Test Result:Call(1/2,50.0%,50.0%)Talk(0/1,0.0%,0.0%)")) << Dump();
    EXPECT_EQ(0, get_sip_call_test_state());
}

TEST_F(SipAutoTest, ZeroRatesWithoutCalls)
{
    StartWithFile("Test count: 5\n");  // its first call is never answered by the call server
    stop_sip_autotest();
    EXPECT_TRUE(Has("SIP Test Result:Call(0/0,0.0%,0.0%)Talk(0/0,0.0%,0.0%)")) << Dump();
    EXPECT_EQ(0, get_sip_test_state());
    // a stop without a test files nothing, and still tells the co-processor
    const size_t m = Mark();
    stop_sip_autotest();
    EXPECT_TRUE(StepsFrom(m).empty());
    EXPECT_EQ((std::vector<uint8_t>{10, 10, 60, 0, 0}), Uart().back());
}

TEST_F(SipAutoTest, StopDuringACallCancelsIt)
{
    StartWithFile("Test count: 2\n");
    ServeNewCalls(false);
    stop_sip_autotest();
    EXPECT_TRUE(Has("cs 6 0/3 ")) << Dump();
    EXPECT_LT(Find("SIP Test Result"), Find("cs 6 0/3 "));
}

TEST_F(SipAutoTest, CoprocessorMessageStopsTheTest)
{
    StartWithFile("Test count: 2\n");
    const uint8_t keep[] = {10, 10, 60, 0, 1, 0x55};
    SipTest_SundryMsg(keep, sizeof keep);
    EXPECT_EQ(1, get_sip_test_state());
    const uint8_t shorty[] = {10, 10, 60, 0, 0};  // no room for the payload byte and the sum
    SipTest_SundryMsg(shorty, sizeof shorty);
    EXPECT_EQ(1, get_sip_test_state());
    EXPECT_TRUE(traces.Contains("too short"));
    const uint8_t stop[] = {10, 10, 60, 0, 0, 0x55};
    SipTest_SundryMsg(stop, sizeof stop);
    EXPECT_EQ(0, get_sip_test_state());
    EXPECT_EQ(1, Count("SIP Test Result"));
}

TEST_F(SipAutoTest, TwoStopsAtOnceFileOneResult)
{
    StartWithFile("Test count: 2\n");
    std::thread a([] { stop_sip_autotest(); });
    std::thread b([] { stop_sip_autotest(); });
    a.join();
    b.join();
    EXPECT_EQ(1, Count("SIP Test Result"));
    EXPECT_EQ(0, get_sip_test_state());
}

}  // namespace
