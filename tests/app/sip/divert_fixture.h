// The divert caller (task 122) on the test's thread, on manual ticks, over an environment that
// records every step outside the module in one ordered list and whose answers the test sets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/sip/task_DivertCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace divert_fixture {

// Drives the divert caller's state machine synchronously and lets a test read back what it did.
// Send packs a call message and passes it straight to the module's message handler; the handler's
// calls to the outside land in kFakeEnv, which writes them as text into g_fake. Time moves only
// through Seconds, whose ticks post messages that Drain feeds to the same handler. Tests then
// search the recorded steps by substring and position. The environment has to be installed before
// the object is initialised, and the queues must exist before a tick can post.
constexpr const char* kPassword = "Pw-8kQz";  // must never reach a trace
constexpr const char* kTestPassword = "Mon1-pw";

// what the environment answers, and what it saw
struct Fake {
    // Guards steps and uart. Add takes it itself and it is not recursive, so nothing may call Add
    // while holding it.
    std::mutex mu;
    std::vector<std::string> steps;
    int sip_link = 0;
    int monlink = 0;
    int sd_card = 0;
    int sleeps_ms = 0;
    // One entry for each uart_send, kept apart from steps, so the order between the two is not
    // recorded.
    std::vector<std::vector<uint8_t>> uart;
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lk(mu);
        steps.push_back(s);
    }
};
inline Fake g_fake;

// Makes a message's extension readable in a step. A single byte is taken as a code and printed as
// a number even if printable, so 65 gives "\65"; in longer data printable bytes stay as they are
// and others become numbers, so 'A', 'B', 0 gives "AB\0". Length 0 gives an empty text.
inline std::string Ext(const void* ext, int len)
{
    std::string s;
    if (len == 1) return "\\" + std::to_string(*static_cast<const uint8_t*>(ext));  // a code
    const auto* b = static_cast<const uint8_t*>(ext);
    for (int i = 0; i < len; i++) s += b[i] >= 32 && b[i] < 127 ? std::string(1, char(b[i])) : "\\" + std::to_string(b[i]);
    return s;
}

// The lambdas capture nothing, so what they record and answer has to live in the global g_fake.
// Plain queries such as sip_link_status and sd_card leave no step; a test sets their answers in
// g_fake beforehand.
inline const DivertEnv kFakeEnv = {
    .sleep_ms = [](int ms) { g_fake.Add("sleep " + std::to_string(ms)); g_fake.sleeps_ms += ms; },
    .log_item = [](int level, const char* source, const char* text) {
        g_fake.Add("log " + std::to_string(level) + " " + source + " " + text);
    },
    .sip_link_status = [] { return g_fake.sip_link; },
    .req_monlink = [] { g_fake.Add("monlink req"); return g_fake.monlink; },
    .close_monlink = [] { g_fake.Add("monlink close"); },
    .close_menu = [] { g_fake.Add("menu close"); return 0; },
    .led = [](int a, int b, int c, int d) {
        g_fake.Add("led " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
                   std::to_string(d));
        return 0;
    },
    .push_start = [](int sub, const char* server, const char* account, const char* password, const char* target) {
        // The password goes into the step in clear, so a test can check which one was passed on.
        // Steps are not traces, so the password check in TearDown does not trip over it.
        g_fake.Add("push start " + std::to_string(sub) + " " + server + " " + account + " " + password + " " + target);
        return 0;
    },
    .push_stop = [] { g_fake.Add("push stop"); return 0; },
    .get_sip_config = [](SipCfg_Stru* cfg) {
        memset(cfg, 0, sizeof *cfg);
        strcpy(cfg->server, "sip.example");
        strcpy(cfg->account, "0200c6336400");
        strcpy(cfg->password, kPassword);
    },
    .agent_invite = [](const char* t) { g_fake.Add(std::string("agent invite ") + t); return 0; },
    .agent_answer = [] { g_fake.Add("agent answer"); return 0; },
    .agent_close = [] { g_fake.Add("agent close"); return 0; },
    .agent_vdout = [] { g_fake.Add("agent vdout"); return 0; },
    .agent_vdquant = [](int q) { g_fake.Add("agent vdquant " + std::to_string(q)); return 0; },
    .talk_off = [] { g_fake.Add("talk off"); },
    .load_audio_levels = [] { g_fake.Add("audio levels"); },
    .set_link_status = [](uint8_t s) { g_fake.Add("link status " + std::to_string(s)); },
    .call_server = [](uint8_t msg, uint8_t yq, uint8_t ip, const void* ext, int len) {
        // Reads "cs type yq/ip ext"; a one-byte extension of 109 therefore ends the step with
        // "\109".
        g_fake.Add("cs " + std::to_string(msg) + " " + std::to_string(yq) + "/" + std::to_string(ip) + " " +
                   Ext(ext, len));
        return 0;
    },
    .business_rps = [](const CALLER_STRUCT* m, uint8_t result) {
        g_fake.Add("rps " + std::to_string(m->msg_head.msg_type) + " " + std::to_string(result));
        return 0;
    },
    .state_rsp = [](const CALLER_STRUCT*, uint8_t state) {
        g_fake.Add("state " + std::to_string(state));
        return 0;
    },
    .camera_on = [] { g_fake.Add("camera on"); return 0; },
    .camera_off = [] { g_fake.Add("camera off"); return 0; },
    .sd_card = [] { return g_fake.sd_card; },
    .divert_sip_info = [](int monitor, char* account, char* password) {
        // Only monitor 1 has an account. For others the buffers stay unwritten, so the result must
        // be looked at before they are used.
        if (monitor != 1) return -1;
        strcpy(account, "0200c6336400001");
        strcpy(password, kTestPassword);
        return 0;
    },
    .monitor_default_acc = [](int monitor, char* account, char* password) {
        if (monitor != 1) return -1;
        strcpy(account, "0200c6336400001");
        // Same account as divert_sip_info but a different password, which shows which of the two
        // sources a recorded password came from.
        strcpy(password, "41302");
        return 0;
    },
    .post_job = [](void (*job)(void)) { job(); },
    .power_off_reset = [] { g_fake.Add("power off reset"); },
    .uart_send = [](const void* msg, int len) {
        const auto* b = static_cast<const uint8_t*>(msg);
        std::lock_guard<std::mutex> lk(g_fake.mu);
        g_fake.uart.emplace_back(b, b + len);
        return 0;
    },
};

class DivertUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        // With manual ticks no real time passes: a timeout of many seconds is reached by calling
        // Seconds, without waiting.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        TaskTable_ResetForTest();
        ASSERT_EQ(0, TaskTable_CreateQueues());
        DivertCaller_ResetForTest();
        SipTest_ResetForTest();
        {
            std::lock_guard<std::mutex> lk(g_fake.mu);
            g_fake.steps.clear();
            g_fake.uart.clear();
            g_fake.sip_link = 0;
            g_fake.monlink = 0;
            g_fake.sd_card = 0;
            g_fake.sleeps_ms = 0;
        }
        // Set after the steps were cleared and before the init, so anything the init does outside
        // the module is recorded too and stays in the list when the test begins.
        DivertCaller_SetEnvForTest(&kFakeEnv);
        ASSERT_EQ(0, DivertCaller_Obj_Init());
    }
    void TearDown() override
    {
        // Comes first, while the object, the queue and the fake environment are still in place to
        // serve leftover messages.
        Drain();
        SipTest_ResetForTest();
        DivertCaller_ResetForTest();
        DivertCaller_SetEnvForTest(nullptr);
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        // Checked after the resets, so traces written during the teardown count as well.
        for (const std::string& l : traces.Lines()) {
            EXPECT_EQ(std::string::npos, l.find(kPassword)) << l;
            EXPECT_EQ(std::string::npos, l.find(kTestPassword)) << l;
        }
    }

    // a call message from the call server, as the serial link hands it (with its sum byte)
    void Send(uint8_t type, uint8_t call_type = IpCallType_Sip, const std::string& ext = "", uint8_t sub = 0)
    {
        CALLER_STRUCT m{};
        m.msg_head = {MSG_ID_DIVERT_CALLER, CALL_SERVER_OBJECT_ID, type, sub};
        m.call_type = call_type;
        // Keeps the full length even when the copy below is cut to CALL_EXT_BUF_LEN, so an
        // overlong ext claims more bytes than the buffer holds. A shorter one is followed by
        // zeros, as m starts zeroed.
        m.ext_len = int(ext.size());
        memcpy(m.ext_buf, ext.data(), ext.size() < CALL_EXT_BUF_LEN ? ext.size() : CALL_EXT_BUF_LEN);
        // One byte more than the packed message, for the sum byte; it stays 0, no sum is worked
        // out here.
        uint8_t b[CALLER_STRUCT_LEN + 1] = {};
        // A failed ASSERT leaves only this helper: the message is not delivered, but the calling
        // test goes on.
        ASSERT_EQ(CALLER_STRUCT_LEN, CallMsg_Pack(m, b, CALLER_STRUCT_LEN));
        divertcaller_mesg_data_process(b, sizeof b);
    }
    void Invite(const std::string& target = "sip:8001@far.example", uint8_t call_type = IpCallType_Sip)
    {
        Send(CALLER_MSG_INVITE, call_type, target);
    }
    // serves what the timer posted into task 122's queue
    void Drain()
    {
        uint8_t* p = nullptr;
        int n;
        // The queue pointer can be null here, because gtest runs TearDown even when SetUp failed
        // before the queues were made. The loop also serves messages that the handler itself posts
        // meanwhile.
        while (task_divertcaller.p_msg_buf && (n = pop_vdp_common_queue(task_divertcaller.p_msg_buf, &p, 1)) > 0) {
            // Copied before the purge, since p refers to the message in the queue and must not be
            // used once the entry is given up.
            std::vector<uint8_t> copy(p, p + n);
            purge_vdp_common_queue(task_divertcaller.p_msg_buf);
            divertcaller_mesg_data_process(copy.data(), int(copy.size()));
        }
    }
    // seconds of the machine's time, each served at once
    void Seconds(int s)
    {
        // Ticks one period at a time, so the machine has handled one second's message before the
        // next is posted; Seconds(3) is three ticks with a drain after each.
        for (int i = 0; i < s; i++) {
            OS_TimerManualTick(DIVERTCALLER_TIMER_PERIOD);
            Drain();
        }
    }
    // a new object, as after a restart of the task (its timer registered again)
    void Fresh()
    {
        // The old timers go before the init registers its own again. Queues, environment and
        // recorded steps are kept, so take a Mark to tell new steps from old.
        OS_TimerResetForTest();
        init_mul_timer();
        SipTest_ResetForTest();
        DivertCaller_ResetForTest();
        ASSERT_EQ(0, DivertCaller_Obj_Init());
    }
    int State() const { return Get_DivertCaller_State(); }

    std::vector<std::string> Steps() const
    {
        std::lock_guard<std::mutex> lk(g_fake.mu);
        return g_fake.steps;
    }
    // Take it before an action and pass it as from, to look only at the steps that follow.
    size_t Mark() const { return Steps().size(); }
    std::vector<std::string> StepsFrom(size_t from) const
    {
        // A from beyond the end is cut to the size and gives an empty list instead of an invalid
        // iterator.
        auto all = Steps();
        return std::vector<std::string>(all.begin() + long(from < all.size() ? from : all.size()), all.end());
    }
    int Count(const std::string& text, size_t from = 0) const
    {
        int n = 0;
        // Counts steps, not occurrences, and matches any part of the text: "cs 1" also finds "cs
        // 10 ...".
        for (const std::string& s : StepsFrom(from)) n += s.find(text) != std::string::npos;
        return n;
    }
    bool Has(const std::string& text, size_t from = 0) const { return Count(text, from) > 0; }
    // position of the first step containing text from index from, -1 when none
    long Find(const std::string& text, size_t from = 0) const
    {
        // The result is an index into the whole list, not relative to from: a match at 7 searched
        // from 5 returns 7. Two results can thus be compared to check order.
        auto all = Steps();
        for (size_t i = from; i < all.size(); i++)
            if (all[i].find(text) != std::string::npos) return long(i);
        return -1;
    }
    std::string Dump() const
    {
        std::string s;
        // The skipped steps still count for Find and Mark, so line positions in the dump can
        // differ from their indexes.
        for (const std::string& l : Steps())
            if (l != "power off reset") s += l + "\n";
        return s;
    }

    // a type-2 call brought to ACK (answer notification 1: the call server's ACK)
    void CallToAck(uint8_t call_type = IpCallType_Sip)
    {
        // The test plays the call server throughout: invite, ringing, then ACK, all with the same
        // call type.
        Invite("sip:8001@far.example", call_type);
        Send(CALLER_MSG_RINGING, call_type);
        Send(CALLER_MSG_ACK, call_type);
        ASSERT_EQ(CALLER_STATE_ACK, State()) << Dump();
    }

    // As a member it exists before SetUp and until after TearDown, so it covers both.
    TraceCapture traces;
};

}  // namespace divert_fixture
