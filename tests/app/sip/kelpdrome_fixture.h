// A unit for the SIP user-agent interface's tests: its runtime, the serial link to a fresh
// co-processor simulator, the debug task (the business log), the agent socket with the stand-in
// agent connected, and recording fakes in place of the hand-offs. Every trace is captured, and
// none may hold a password.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/sip/kelpdrome_if.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "sip_agent/sip_agent.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace kelpdrome_test {

constexpr int kLong = 10000;
constexpr const char* kPassword = "pw-Kq7!x";

// what the hand-offs were asked, and what they answer
struct Fakes {
    std::mutex lock;
    std::vector<std::pair<int, int>> repairs;
    std::atomic<int> register_local{0}, heart_acks{0}, video_answered{0};
    std::atomic<int> net_up{1}, sip_status{2}, divert_state{0}, log_index{0};
    std::atomic<int64_t> now_s{1000};

    void Reset()
    {
        std::lock_guard<std::mutex> g(lock);
        repairs.clear();
        register_local = heart_acks = video_answered = 0;
        net_up = 1;
        sip_status = 2;
        divert_state = 0;
        log_index = 0;
        now_s = 1000;
    }
    std::vector<std::pair<int, int>> Repairs()
    {
        std::lock_guard<std::mutex> g(lock);
        return repairs;
    }
};
inline Fakes fakes;

inline const KelpdromeHandoffs kFakeHandoffs = {
    .repair =
        [](int mode, int code) {
            std::lock_guard<std::mutex> g(fakes.lock);
            fakes.repairs.emplace_back(mode, code);
        },
    .register_local = [] { fakes.register_local++; },
    .heart_ack = [] { fakes.heart_acks++; },
    .net_link_up = [] { return fakes.net_up.load(); },
    .sip_link_status = [] { return fakes.sip_status.load(); },
    .divert_state = [] { return fakes.divert_state.load(); },
    .divert_log_index = [] { return fakes.log_index.load(); },
    .divert_video_answered = [] { fakes.video_answered++; },
};

class KelpdromeUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes.Reset();
        KelpdromeIf_ResetForTest();
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        ASSERT_EQ(0, zaf_TaskInit_debug_sbu());
        KelpdromeIf_SetHandoffsForTest(&kFakeHandoffs);
        KelpdromeIf_SetClockForTest([] { return fakes.now_s.load(); });
        ASSERT_EQ(0, init_kelpdrome_if_service());
        agent = std::make_unique<sip_agent::SipAgent>(sip_agent::SipAgentConfig{
            sip_agent::SipAgent::SocketPathFor(root.root()), sip_agent::SipAgent::LogPathFor(root.root()), 100, ""});
        agent->SetHeartbeat(sip_agent::HeartbeatMode::Silent);
        ASSERT_EQ(0, agent->Start());
        ASSERT_TRUE(agent->WaitConnections(1, kLong));
        ASSERT_TRUE(WaitUntil(kelpdrome_is_connected, kLong));
    }
    void TearDown() override
    {
        agent.reset();
        KelpdromeIf_ResetForTest();
        DebugSbu_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        for (const std::string& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.find(kPassword)) << l;
    }

    // waits until the interface has handled n notifications in all
    static bool Handled(uint64_t n) { return WaitUntil([n] { return KelpdromeIf_GetStats().notifications >= n; }, kLong); }
    // the call-server messages the simulator has, once there are at least n
    std::vector<CALLSERVER_STRU> CallServerMsgs(size_t n)
    {
        EXPECT_TRUE(WaitUntil([&] { return sim->CallServer().messages.size() >= n; }, kLong));
        return sim->CallServer().messages;
    }
    // the business log file once the items filed so far are written out (a log sync)
    std::string BusinessLog()
    {
        const uint64_t before = DebugSbu_GetStats().syncs;
        OS_TimerManualTick(LOG_SYNC_TICKS);
        EXPECT_TRUE(WaitUntil([before] { return DebugSbu_GetStats().syncs > before; }, kLong));
        return root.ReadFile("/mnt/nand1-2/business.log");
    }

    TraceCapture traces;
    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<sip_agent::SipAgent> agent;
};

}  // namespace kelpdrome_test
