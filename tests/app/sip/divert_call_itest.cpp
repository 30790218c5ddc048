// ctest: tsan
// A divert call end to end: the simulator's call server diverts a bus call to task 122, the
// stand-in agent's far end rings and answers over the real agent socket, the agent's
// notifications go back to the call server over the serial link, and the business log file
// shows the call's lines. Only the waits of the callbacks are cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/sip/kelpdrome_fixture.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/sip/task_DivertCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "coproc_sim/bus_calls.h"

namespace {

using namespace kelpdrome_test;
using coproc_sim::Received;

std::mutex g_mu;
std::vector<std::string> g_pushes;
std::vector<std::string> g_items;  // business-log items as they were handed on

DivertEnv g_env;  // the unit's own, but for the waits, the link status and the push record

void Record(const std::string& s)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_pushes.push_back(s);
}

class DivertCallUnit : public KelpdromeUnit {
protected:
    void SetUp() override
    {
        KelpdromeUnit::SetUp();
        if (HasFatalFailure()) return;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_pushes.clear();
            g_items.clear();
        }
        DivertCaller_ResetForTest();
        SipTest_ResetForTest();
        DivertCaller_SetEnvForTest(nullptr);
        g_env = DivertCaller_Env();
        g_env.sleep_ms = [](int) {};
        g_env.log_item = [](int level, const char* source, const char* text) {
            API_add_log_item(level, source, text, nullptr);  // queued for the file first
            std::lock_guard<std::mutex> lk(g_mu);
            g_items.push_back(text);
        };
        g_env.sip_link_status = [] { return 0; };
        g_env.get_sip_config = [](SipCfg_Stru* cfg) {
            *cfg = SipCfg_Stru{};
            snprintf(cfg->server, sizeof cfg->server, "sip.example");
            snprintf(cfg->account, sizeof cfg->account, "0200c6336400");
            snprintf(cfg->password, sizeof cfg->password, "%s", kPassword);
        };
        g_env.push_start = [](int sub, const char* server, const char* account, const char* password,
                              const char* target) {
            Record(std::string("start ") + std::to_string(sub) + " " + server + " " + account + " " +
                   (strcmp(password, kPassword) == 0 ? "(password)" : "?") + " " + target);
            return API_ZafMediaTrans_StartJpgPush(sub, server, account, password, target);
        };
        g_env.push_stop = [] {
            Record("stop");
            return API_ZafMediaTrans_StopJpgPush();
        };
        // monitor 1's default account, as the SIP accounts would make it from the serial number
        g_env.divert_sip_info = [](int monitor, char* account, char* password) {
            if (monitor != 1) return -1;
            snprintf(account, DIVERT_ACC_LEN, "0200c6336400001");
            snprintf(password, DIVERT_ACC_LEN, "%s", kPassword);
            return 0;
        };
        DivertCaller_SetEnvForTest(&g_env);
        // the divert caller's own hand-offs, the rest as the fixture fakes them
        handoffs_ = kFakeHandoffs;
        handoffs_.divert_state = Get_DivertCaller_State;
        handoffs_.divert_log_index = Get_Divert_LogIndex;
        handoffs_.divert_video_answered = Set_Divert_Video_Flag;
        KelpdromeIf_SetHandoffsForTest(&handoffs_);
        // (what comes before the task has built its object waits in its queue)
        ASSERT_EQ(0, init_vdp_divertcaller_task());
        bus = std::make_unique<coproc_sim::BusCalls>(*sim);
        bus->Start();
    }
    void TearDown() override
    {
        if (bus) bus->Stop();
        SipAccount_ResetForTest();
        SipTest_ResetForTest();
        DivertCaller_ResetForTest();
        DivertCaller_SetEnvForTest(nullptr);
        close_kelpdrome_monlink();
        {
            std::lock_guard<std::mutex> g(MonitorObj_Lock);
            Monitor_Clear();
        }
        MonitorTask_ResetForTest();
        KelpdromeUnit::TearDown();
    }
    // the agent's commands of a type so far
    int AgentGot(uint8_t type) const
    {
        int n = 0;
        for (const auto& c : agent->Commands()) n += c.type == type;
        return n;
    }
    bool WaitAgent(uint8_t type, int n) const
    {
        return WaitUntil([&] { return AgentGot(type) >= n; }, kLong);
    }
    // a business-log item handed on (the caller files some after its state has changed)
    static bool WaitItem(const char* text)
    {
        return WaitUntil(
            [text] {
                std::lock_guard<std::mutex> lk(g_mu);
                for (const std::string& l : g_items)
                    if (l.find(text) != std::string::npos) return true;
                return false;
            },
            kLong);
    }
    std::string Events() const
    {
        std::string s;
        for (const std::string& e : bus->Events()) s += e + "\n";
        return s;
    }
    std::vector<std::string> Pushes() const
    {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_pushes;
    }

    KelpdromeHandoffs handoffs_{};
    std::unique_ptr<coproc_sim::BusCalls> bus;
};

const Global_Addr_Stru kBusDevice = {.gatewayid = 0, .ip = 0, .rt = 10, .code = 1};

TEST_F(DivertCallUnit, AnsweredWithVideoAtOnce)
{
    sip_agent::FarEnd far;
    far.on = true;
    far.ring_ms = 50;
    far.answer_ms = 150;
    agent->SetFarEnd(far);
    ASSERT_TRUE(bus->Divert(kBusDevice, "sip:8001@far.example"));
    ASSERT_TRUE(bus->WaitEvent("answered", kLong)) << Events();
    // the unit answers the far end once it is in ACK; the agent's next "answered" is the video
    ASSERT_TRUE(WaitAgent(3, 1));
    // (the unit files "Target Answer" after its answer command: wait for it)
    ASSERT_TRUE(WaitItem("Target Answer"));
    ASSERT_TRUE(agent->SendEvent(10));
    ASSERT_TRUE(WaitUntil([] { return Divert_GetStats().video_ok == 1; }, kLong));
    EXPECT_EQ(CALLER_STATE_ACK, Get_DivertCaller_State());

    // the far end hangs up
    ASSERT_TRUE(agent->SendEvent(14));
    ASSERT_TRUE(bus->WaitEvent("the far device hung up", kLong));
    ASSERT_TRUE(WaitUntil([this] { return Pushes().size() == 2; }, kLong));
    ASSERT_TRUE(WaitUntil([] { return Get_DivertCaller_State() == CALLER_STATE_WAITING; }, kLong));
    EXPECT_EQ((std::vector<std::string>{"start 0 sip.example 0200c6336400 (password) sip:8001@far.example", "stop"}),
              Pushes());
    // the video path is free again
    EXPECT_EQ(0, req_kelpdrome_monlink());

    const std::string log = BusinessLog();
    for (const char* line : {"S_Tran T0001^Start:sip:8001@far.example", "S_Tran T0001^Target_Ring",
                             "S_Tran T0001^Target_Answer", "S_Tran T0001^Video_connected",
                             "S_Tran T0001^Target_Cancel", "S_Tran T0001^Result:T1,Call(S,0),Talk(S,0) 200"})
        EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
    EXPECT_LT(log.find("Target_Answer"), log.find("Video_connected"));
    EXPECT_EQ(std::string::npos, log.find(kPassword));
}

TEST_F(DivertCallUnit, FarEndThatNeverRings)
{
    ASSERT_TRUE(bus->Divert(kBusDevice, "sip:8002@far.example"));
    ASSERT_TRUE(WaitAgent(1, 1));
    ASSERT_TRUE(WaitUntil([] { return Get_DivertCaller_State() == CALLER_STATE_INVITE; }, kLong));
    OS_TimerManualTick(DIVERTCALLER_TIMER_PERIOD * DIVERT_LIMIT_INVITE);
    ASSERT_TRUE(bus->WaitEvent("invite failed: code 109", kLong)) << Events();
    ASSERT_TRUE(WaitUntil([this] { return Pushes().size() == 2; }, kLong));
    // the lines are filed after the call server is told and the agent closed
    ASSERT_TRUE(WaitItem("Target Not found"));
    ASSERT_TRUE(WaitItem("Result:"));
    const std::string log = BusinessLog();
    EXPECT_NE(std::string::npos, log.find("T0001^Target_Not_found")) << log;
    EXPECT_NE(std::string::npos, log.find("T0001^Result:T1,Call(F,0) 200")) << log;
}

// the monitor task watching a peer (state 2) keeps the video path: the call is refused
TEST_F(DivertCallUnit, RefusedWhileTheMonitorWatchesAPeer)
{
    {
        std::lock_guard<std::mutex> g(MonitorObj_Lock);
        one_monitor.state.store(MONITOR_REMOTE);
    }
    ASSERT_TRUE(bus->Divert(kBusDevice, "sip:8004@far.example"));
    Received answer;
    ASSERT_TRUE(sim->WaitMessage(
        [](const Received& r) {
            return r.has_head && r.head.msg_target_id == CALL_SERVER_OBJECT_ID &&
                   r.head.msg_source_id == MSG_ID_DIVERT_CALLER && r.head.msg_type == (CALLER_MSG_INVITE | VDP_REPLY_BIT);
        },
        kLong, &answer));
    ASSERT_GT(answer.bytes.size(), 25u);
    EXPECT_EQ(answer.bytes[25], 1);  // refused
    EXPECT_EQ(CALLER_STATE_WAITING, Get_DivertCaller_State());
    EXPECT_EQ(MONITOR_REMOTE, Get_Monitor_State());
    EXPECT_EQ(0, AgentGot(1) + AgentGot(2));  // no SIP invite
    {
        std::lock_guard<std::mutex> lk(g_mu);
        std::string all;
        for (const std::string& l : g_items) all += l + "\n";
        EXPECT_NE(std::string::npos, all.find("[Divert]T0001^System Busy")) << all;
    }
    EXPECT_TRUE(Pushes().empty());
}

TEST_F(DivertCallUnit, RedialWhileTalkingInvitesAgain)
{
    sip_agent::FarEnd far;
    far.on = true;
    far.ring_ms = 20;
    far.answer_ms = 60;
    agent->SetFarEnd(far);
    ASSERT_TRUE(bus->Divert(kBusDevice, "sip:8003@far.example"));
    ASSERT_TRUE(WaitAgent(3, 1));
    // the far end's DTMF "66#" asks the bus caller to call again
    ASSERT_TRUE(agent->SendDtmf('6'));
    ASSERT_TRUE(agent->SendDtmf('6'));
    ASSERT_TRUE(agent->SendDtmf('#'));
    // terminate, then a new invite; the stand-in reports no end of the call the unit ended
    ASSERT_TRUE(WaitAgent(1, 2)) << Events();
    EXPECT_EQ(2, agent->FarEndCalls());
    // the new call rings and is answered again, not counted again
    ASSERT_TRUE(WaitAgent(3, 2)) << Events();
    EXPECT_EQ(1, Divert_GetStats().ring);
    EXPECT_EQ(1, Divert_GetStats().hook);
    EXPECT_FALSE(bus->WaitEvent("the far device hung up", 0));
    bus->HangUp();
    ASSERT_TRUE(WaitUntil([] { return Get_DivertCaller_State() == CALLER_STATE_WAITING; }, kLong));
    // "Source Cancel" is filed after the caller is back in WAITING
    ASSERT_TRUE(WaitItem("Source Cancel"));
    const std::string log = BusinessLog();
    EXPECT_NE(std::string::npos, log.find("T0001^Target_Req_Redial")) << log;
    EXPECT_NE(std::string::npos, log.find("T0001^Source_Cancel")) << log;
}

TEST_F(DivertCallUnit, SipAutoTestCallThroughTheCallServer)
{
    sip_agent::FarEnd far;
    far.on = true;
    far.ring_ms = 50;
    far.answer_ms = 150;
    far.answers = 2;
    far.answer_gap_ms = 300;
    far.hangup_ms = 1500;
    agent->SetFarEnd(far);
    start_sip_autotest_process();  // as the control task would
    EXPECT_EQ(1, get_sip_test_state());
    ASSERT_TRUE(bus->WaitEvent("sip test call to 0200c6336400001", kLong)) << Events();
    // the test ends with its only call
    ASSERT_TRUE(WaitUntil([] { return get_sip_test_state() == 0; }, kLong)) << Events();
    {
        std::lock_guard<std::mutex> lk(g_mu);
        std::string all;
        for (const std::string& l : g_items) all += l + "\n";
        EXPECT_NE(std::string::npos, all.find("T0000^SIP Test Start:Parameter(1,2,12,0)")) << all;
        EXPECT_NE(std::string::npos, all.find("T0001^Start:0200c6336400001")) << all;
        EXPECT_NE(std::string::npos, all.find("T0001^Result:T1,Call(S,0),Talk(S,0)")) << all;
        EXPECT_NE(std::string::npos, all.find("SIP Test Result:Call(1/1,100.0%,100.0%)Talk(1/1,100.0%,100.0%)"))
            << all;
    }
    EXPECT_TRUE(Pushes().empty());  // a test call pushes no pictures
    // the co-processor heard of the test's start and end, and of camera 1 on and off
    std::vector<int> notices;
    int camera = 0;
    auto heard = [&] {
        notices.clear();
        camera = 0;
        for (const auto& r : sim->Messages()) {
            if (!r.has_head) continue;
            if (r.head.msg_target_id == 10 && r.head.msg_type == SIPTEST_NOTICE_TYPE && r.bytes.size() > 4)
                notices.push_back(r.bytes[4]);
            if (r.head.msg_target_id == 116) camera++;
        }
        return notices.size() >= 2 && camera >= 2;
    };
    EXPECT_TRUE(WaitUntil(heard, kLong));
    EXPECT_EQ((std::vector<int>{1, 0}), notices);
    // the quantizer followed the invite
    int invite_at = -1, quant_at = -1, i = 0;
    for (const auto& c : agent->Commands()) {
        if ((c.type == 1 || c.type == 2) && invite_at < 0) invite_at = i;  // 2: a target without "sip:"
        if (c.type == 64 && quant_at < 0) quant_at = i;
        i++;
    }
    EXPECT_GE(invite_at, 0);
    EXPECT_GT(quant_at, invite_at);
    EXPECT_EQ(0, AgentGot(65));  // no video-out setting
}

}  // namespace
