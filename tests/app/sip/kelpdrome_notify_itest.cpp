// ctest: tsan
// Notifications of the SIP user agent over the real Unix socket: call progress to the
// co-processor's call server and into the business log, registration state and its repair,
// the account notification, and the re-framing of packages across reads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/sip/kelpdrome_if.h"
#include "app/sip/kelpdrome_fixture.h"
#include "app/trace.h"

namespace {

using namespace kelpdrome_test;
using Bytes = std::vector<uint8_t>;
using sip_agent::SipAgent;

TEST_F(KelpdromeUnit, CallProgressGoesToTheCallServerAndTheBusinessLog)
{
    struct Row {
        uint8_t event;
        uint8_t msg;  // the call-server message it gives
    };
    const Row rows[] = {{9, CallServer_Msg_InviteOk},
                        {10, CallServer_Msg_TargetOffhook},
                        {14, CallServer_Msg_TargetCancel},
                        {16, CallServer_Msg_TargetCancel},
                        {25, CallServer_Msg_TargetCancel}};
    size_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.event));
        ASSERT_TRUE(agent->SendEvent(r.event));
        const auto msgs = CallServerMsgs(++n);
        ASSERT_EQ(n, msgs.size());
        EXPECT_EQ(r.msg, msgs.back().msg_head.msg_type);
        EXPECT_EQ(0, msgs.back().msg_head.msg_source_id);  // the socket's thread is no task
    }
    // the divert caller was not in ACK: the answer brought no video
    EXPECT_EQ(0, fakes.video_answered.load());

    // an invite start is only traced and logged; the log index is the divert caller's
    fakes.log_index = 12;
    ASSERT_TRUE(agent->SendEvent(5));
    ASSERT_TRUE(Handled(6));
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().filed >= 6; }, kLong));
    const std::string log = BusinessLog();
    for (const Row& r : rows) {
        const std::string item = "S_Tran T0000^Recv_SIP_cmd[" + std::to_string(r.event) + "] 200 ";
        EXPECT_NE(std::string::npos, log.find(item)) << item << "\n" << log;
    }
    EXPECT_NE(std::string::npos, log.find("S_Tran T0012^Recv_SIP_cmd[5] 200 ")) << log;
    EXPECT_TRUE(traces.Contains("sip invite started"));

    // answered while the divert call is in ACK: the video came up
    fakes.divert_state = 3;
    ASSERT_TRUE(agent->SendEvent(10));
    EXPECT_EQ(CallServer_Msg_TargetOffhook, CallServerMsgs(6).back().msg_head.msg_type);
    ASSERT_TRUE(Handled(7));
    EXPECT_EQ(1, fakes.video_answered.load());
    // events of no meaning are logged and do nothing more
    ASSERT_TRUE(agent->SendEvent(77));
    ASSERT_TRUE(Handled(8));
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().filed >= 8; }, kLong));
    EXPECT_EQ(6u, sim->CallServer().messages.size());
}

TEST_F(KelpdromeUnit, RegistrationEventsSetTheStateAndStartTheRepair)
{
    using Repairs = std::vector<std::pair<int, int>>;
    struct Row {
        const char* name;
        Bytes data;  // event and its bytes
        int state, code;
        Repairs repairs;  // all so far
    };
    const Row rows[] = {
        {"registered", {1}, 1, 0, {{0, 0}}},
        {"refused_401", {2, 0x01, 0x91}, 0, 401, {{0, 0}, {0, 401}}},
        {"registered_again", {1}, 1, 0, {{0, 0}, {0, 401}, {0, 0}}},
        {"refused_403", {2, 0x01, 0x93}, 0, 403, {{0, 0}, {0, 401}, {0, 0}}},
        {"short_error", {2, 0x01}, 0, 403, {{0, 0}, {0, 401}, {0, 0}}},  // dropped: nothing changes
        {"no_event", {}, 0, 403, {{0, 0}, {0, 401}, {0, 0}}},
    };
    uint64_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(agent->SendPackage(KELPDROME_NOTIFY_EVENT, 0, r.data));
        ASSERT_TRUE(Handled(++n));
        int state = -1, code = -1;
        Get_SipAccount_StateAndCode(&state, &code);
        EXPECT_EQ(r.state, state);
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.state, Get_SipAccount_State());
        EXPECT_EQ(r.code, Get_SipReg_ErrCode());
        EXPECT_EQ(r.repairs, fakes.Repairs());
    }
    EXPECT_TRUE(traces.Contains("###############sip reg error ,error code =401"));
    EXPECT_TRUE(traces.Contains("a registration error needs 3 data bytes, 2 came: dropped"));
    EXPECT_EQ(2u, KelpdromeIf_GetStats().short_dropped);
    // only the four good events were logged
    ASSERT_TRUE(WaitUntil([] { return DebugSbu_GetStats().filed >= 4; }, kLong));
    EXPECT_EQ(4u, DebugSbu_GetStats().filed);

    // the round trip: the register command clears the state, the agent's refusal sets it
    agent->SetRegister(sip_agent::RegisterMode::Refuse, 401);
    Set_SipAccount_State(1, 0);
    API_kelpdrome_Register_SipCurAccount("sip.example", "1001", kPassword);
    ASSERT_TRUE(Handled(++n));
    EXPECT_EQ(0, Get_SipAccount_State());
    EXPECT_EQ(401, Get_SipReg_ErrCode());
    agent->SetRegister(sip_agent::RegisterMode::Accept);
    API_kelpdrome_Register_SipCurAccount("sip.example", "1001", kPassword);
    ASSERT_TRUE(Handled(++n));
    EXPECT_EQ(1, Get_SipAccount_State());
    EXPECT_EQ(0, Get_SipReg_ErrCode());
}

TEST_F(KelpdromeUnit, TheAccountNotificationIsTracedWithoutItsPassword)
{
    auto texts = [](std::vector<std::string> t, bool last_zero = true) {
        Bytes d;
        for (size_t i = 0; i < t.size(); i++) {
            d.insert(d.end(), t[i].begin(), t[i].end());
            if (i + 1 < t.size() || last_zero) d.push_back(0);
        }
        return d;
    };
    struct Row {
        const char* name;
        Bytes data;
        std::string trace;
    };
    const Row rows[] = {
        {"whole", texts({"sip:192.0.2.5", "sip:1001@192.0.2.5", kPassword}),
         "application: sip account proxy = sip:192.0.2.5, identity = sip:1001@192.0.2.5"},
        {"two_texts", texts({"sip:192.0.2.5", "sip:1001@192.0.2.5"}), "application: sip account err = 3"},
        {"password_without_zero", texts({"p", "i", kPassword}, false), "application: sip account err = 3"},
        {"one_text", texts({"sip:192.0.2.5"}), "application: sip account err = 2"},
        {"nothing", {}, "application: sip account err = 1"},
    };
    uint64_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        traces.Clear();
        ASSERT_TRUE(agent->SendPackage(KELPDROME_NOTIFY_ACCOUNT, 0, r.data));
        ASSERT_TRUE(Handled(++n));
        EXPECT_TRUE(traces.Contains(r.trace));
    }
    // the agent's own notification went out as it says
    ASSERT_TRUE(agent->SendAccount("sip:192.0.2.7", "sip:1002@192.0.2.7", kPassword));
    ASSERT_TRUE(Handled(++n));
    EXPECT_TRUE(traces.Contains("proxy = sip:192.0.2.7, identity = sip:1002@192.0.2.7"));
    EXPECT_EQ(std::string::npos, root.ReadFile("/tmp/sip_agent.log").find(kPassword));
}

TEST_F(KelpdromeUnit, PackagesAreReframedAcrossReadsAndHandledOnce)
{
    const Bytes ring = SipAgent::Package(16, 0, {9});
    const Bytes answered = SipAgent::Package(16, 0, {10});
    const Bytes ended = SipAgent::Package(16, 0, {14});

    // one package over three writes
    agent->SetSplit(3, 30);
    ASSERT_TRUE(agent->SendRaw(ring));
    agent->SetSplit(1, 0);
    ASSERT_TRUE(Handled(1));
    // three packages in one write
    ASSERT_TRUE(agent->SendMerged({ring, answered, ended}));
    ASSERT_TRUE(Handled(4));
    // garbage before a magic, and a head whose len no package has (its magic is skipped)
    const Bytes garbage = {0x01, 0x55, 0xAA, 0xAA};
    const Bytes bad_len = {0xAA, 0x55, 16, 250, 0, 0, 0, 0};
    ASSERT_TRUE(agent->SendMerged({garbage, ring, bad_len, answered}));
    ASSERT_TRUE(Handled(6));
    // a 248-byte package: more than one read of the link
    std::string proxy(100, 'p'), identity(100, 'i'), pwd = std::string(kPassword) + std::string(29, 'x');
    ASSERT_TRUE(agent->SendAccount(proxy, identity, pwd));
    ASSERT_TRUE(Handled(7));
    EXPECT_TRUE(traces.Contains("application: sip account proxy = " + proxy + ", identity = " + identity));
    // a last package to show nothing else was made of the bytes
    ASSERT_TRUE(agent->SendEvent(25));
    ASSERT_TRUE(Handled(8));

    const auto msgs = CallServerMsgs(7);
    std::vector<int> types;
    for (const auto& m : msgs) types.push_back(m.msg_head.msg_type);
    EXPECT_EQ((std::vector<int>{3, 3, 5, 6, 3, 5, 6}), types);
    EXPECT_EQ(8u, KelpdromeIf_GetStats().notifications);
    EXPECT_EQ(uint64_t(garbage.size() + bad_len.size()), KelpdromeIf_GetStats().bytes_skipped);
}

// A unit whose business log was left close to its budget: a flood on the agent socket must
// take it across
class KelpdromeFlood : public KelpdromeUnit {
protected:
    static constexpr int kOldLines = LOG_TRIM_AT_LINES - 50;
    void SetUp() override
    {
        std::string old;
        for (int i = 1; i <= kOldLines; i++) old += "old line " + std::to_string(i) + "\n";
        root.WriteFile("/mnt/nand1-2/business.log", old);
        KelpdromeUnit::SetUp();
    }
};

TEST_F(KelpdromeFlood, GarbageOnTheSocketKeepsTheLogWithinItsBudgetAndWritesFewTraceLines)
{
    ASSERT_EQ(kOldLines, DebugSbu_GetStats().lines);
    // noise (never a magic) between events that each file a line, short events and packages of
    // no known type: about a megabyte
    uint32_t seed = 12345;
    auto noise = [&seed](size_t n) {
        Bytes b(n);
        for (uint8_t& x : b) {
            seed = seed * 1103515245u + 12345u;
            x = uint8_t(seed >> 16);
            if (x == 0xAA) x = 0xAB;
        }
        return b;
    };
    Bytes flood;
    uint64_t packages = 0, skipped = 0;
    for (int i = 0; i < 30000; i++) {
        const Bytes n = noise(1 + i % 40);
        flood.insert(flood.end(), n.begin(), n.end());
        skipped += n.size();
        const Bytes p = i % 3 == 0   ? SipAgent::Package(16, 0, {77})
                        : i % 3 == 1 ? SipAgent::Package(16, 0, {})
                                     : SipAgent::Package(99, 0, noise(i % 50));
        flood.insert(flood.end(), p.begin(), p.end());
        packages++;
    }
    const auto t0 = std::chrono::steady_clock::now();
    traces.Clear();
    ASSERT_TRUE(agent->SendRaw(flood));
    ASSERT_TRUE(Handled(packages));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(skipped, KelpdromeIf_GetStats().bytes_skipped);

    // the queue to the debug task drops what it cannot hold; what was filed may not have taken
    // the file to its budget yet: single events do
    for (int i = 0; i < 100 && DebugSbu_GetStats().trims == 0; i++) {
        const uint64_t filed = DebugSbu_GetStats().filed;
        ASSERT_TRUE(agent->SendEvent(77));
        ASSERT_TRUE(WaitUntil([filed] { return DebugSbu_GetStats().filed > filed; }, kLong));
    }
    EXPECT_GE(DebugSbu_GetStats().trims, 1u);
    EXPECT_LE(DebugSbu_GetStats().lines, LOG_TRIM_AT_LINES);
    // the file once the timer's sync is served (when a trim was the last to write it, the sync
    // has nothing to do)
    const uint64_t served = DebugSbu_GetStats().messages;
    OS_TimerManualTick(LOG_SYNC_TICKS);
    ASSERT_TRUE(WaitUntil([served] { return DebugSbu_GetStats().messages > served; }, kLong));
    const std::string log = root.ReadFile("/mnt/nand1-2/business.log");
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    EXPECT_LE(lines, size_t(LOG_TRIM_AT_LINES));
    EXPECT_NE(std::string::npos, log.find("S_Tran T0000^Recv_SIP_cmd[77] 200 "));
    RecordProperty("flood_bytes", int(flood.size()));
    RecordProperty("log_bytes", int(log.size()));
    RecordProperty("log_lines", int(lines));
    printf("flood of %zu bytes (%llu packages) in %.1f s: %llu items filed, business log %zu lines, %zu bytes\n",
           flood.size(), static_cast<unsigned long long>(packages), secs,
           static_cast<unsigned long long>(DebugSbu_GetStats().filed), lines, log.size());

    // once the gap has passed, the next drop trace carries the count of those held back
    std::this_thread::sleep_for(std::chrono::milliseconds(TRACE_BURST_GAP_MS + 100));
    Bytes last = noise(5);
    const Bytes ev = SipAgent::Package(16, 0, {77});
    last.insert(last.end(), ev.begin(), ev.end());
    const uint64_t handled = KelpdromeIf_GetStats().notifications;
    ASSERT_TRUE(agent->SendRaw(last));
    ASSERT_TRUE(Handled(handled + 1));

    // each kind of drop trace at most once a second
    const int bound = 3 + int(secs + 0.5);
    int skipped_lines = 0, short_lines = 0, ignored_lines = 0, all = 0;
    std::string last_skipped;
    for (const std::string& l : traces.Lines()) {
        all++;
        if (l.find("bytes that are no package skipped") != std::string::npos) {
            skipped_lines++;
            last_skipped = l;
        }
        if (l.find("an event needs 1 data bytes, 0 came: dropped") != std::string::npos) short_lines++;
        if (l.find("agent notification 99 (") != std::string::npos) ignored_lines++;
    }
    EXPECT_GE(skipped_lines, 1);
    EXPECT_LE(skipped_lines, bound);
    EXPECT_GE(short_lines, 1);
    EXPECT_LE(short_lines, bound);
    EXPECT_GE(ignored_lines, 1);
    EXPECT_LE(ignored_lines, bound);
    EXPECT_NE(std::string::npos, last_skipped.find("5 bytes that are no package skipped (" +
                                                   std::to_string(skipped + 5) + " in all) ("))
        << last_skipped;
    EXPECT_NE(std::string::npos, last_skipped.find(" more like it not shown)")) << last_skipped;
    EXPECT_LE(all, 3 * bound + 200) << "trace lines for " << packages << " packages";
}

}  // namespace
