// ctest: tsan
// Commands to the SIP user agent over the real Unix socket under a unit root, judged byte for
// byte by the stand-in agent, which reads the packages its own way.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/sip/kelpdrome_if.h"
#include "sip_agent/sip_agent.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sip_agent::SipAgent;

constexpr int kLong = 10000;
const char kPassword[] = "pw-Kq7!x";

// the package as the agent must see it, built here from its stated layout
Bytes Wire(uint8_t type, uint32_t value, const Bytes& data)
{
    Bytes b = {0xAA, 0x55, type, uint8_t(data.size()), uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
               uint8_t(value >> 24)};
    for (uint8_t x : data) b.push_back(x);
    return b;
}

Bytes Text(const std::string& s, bool zero = false)
{
    Bytes b(s.begin(), s.end());
    if (zero) b.push_back(0);
    return b;
}

// a text in the zero-filled 25-byte field
Bytes Field(const std::string& s)
{
    Bytes b = Text(s.substr(0, 25));
    b.resize(25, 0);
    return b;
}

class KelpdromeCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        KelpdromeIf_ResetForTest();
        ASSERT_EQ(0, init_kelpdrome_if_service());
        agent = std::make_unique<SipAgent>(
            sip_agent::SipAgentConfig{SipAgent::SocketPathFor(root.root()), SipAgent::LogPathFor(root.root()), 100, ""});
        agent->SetHeartbeat(sip_agent::HeartbeatMode::Silent);
        agent->SetRegister(sip_agent::RegisterMode::Silent);
        ASSERT_EQ(0, agent->Start());
        ASSERT_TRUE(agent->WaitConnections(1, kLong));
        ASSERT_TRUE(WaitUntil(kelpdrome_is_connected, kLong));
    }
    void TearDown() override
    {
        agent.reset();
        KelpdromeIf_ResetForTest();
        // no trace of any test holds the password
        for (const std::string& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.find(kPassword)) << l;
    }

    TraceCapture traces;
    UnitRoot_Fixture root;
    std::unique_ptr<SipAgent> agent;
};

TEST_F(KelpdromeCommands, EveryCommandGoesOutAsItsPackage)
{
    const std::string long_target(30, '7');
    const std::string reg = std::string("register sip:1001@sip.example sip.example ") + kPassword + " ";
    struct Case {
        const char* name;
        std::function<int()> send;
        std::vector<Bytes> wire;  // the packages that must arrive, in order
    };
    const Case cases[] = {
        {"invite_sip", [] { return API_kelpdrome_Invite("sip:1001@host"); }, {Wire(1, 0, Field("call sip:1001@host"))}},
        {"invite_bare", [] { return API_kelpdrome_Invite("1001"); }, {Wire(2, 0, Field("call 1001"))}},
        // "call " and 30 digits: cut to the field, no zero left
        {"invite_cut", [&] { return API_kelpdrome_Invite(long_target.c_str()); },
         {Wire(2, 0, Text("call " + long_target.substr(0, 20)))}},
        {"answer", [] { return API_kelpdrome_Answer(); }, {Wire(3, 0, Field("answer"))}},
        {"terminate", [] { return API_kelpdrome_Close(); }, {Wire(4, 0, Field("terminate"))}},
        {"terminate_monitor", [] { return CloseKelpdromeCall_ByMonlink(); }, {Wire(4, 0, Field("terminate"))}},
        {"quit", [] { return API_kelpdrome_quit(); }, {Wire(5, 0, Field("quit"))}},
        {"register", [] { return API_kelpdrome_Register_SipCurAccount("sip.example", "1001", kPassword); },
         {Wire(34, 0, Text(reg))}},
        {"heartbeat", [] { return API_kelpdrome_Apply_Heartbeat(); }, {Wire(48, 0, {})}},
        {"quantizer", [] { return API_kelpdrome_Set_VdQuant(28); }, {Wire(64, 28, {})}},
        {"vdout", [] { return API_kelpdrome_update_vdout_status(); },
         {Wire(65, 1, {}), Wire(112, 0, Text("(null) 0", true))}},
        {"press_to_talk", [] { return API_kelpdrome_apply_start_press_to_talk(1, nullptr, 0); },
         {Wire(112, 1, Text("(null) 0", true))}},
        {"press_to_talk_word", [] { return API_kelpdrome_apply_start_press_to_talk(0, "192.0.2.9", 7078); },
         {Wire(112, 0, Text("192.0.2.9 7078", true))}},
        {"audio_video", [] { return API_kelpdrome_apply_update_audio_video(3, 4); }, {Wire(128, 0, Text("3 4", true))}},
    };
    size_t want = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reg_case = std::string(c.name) == "register";
        if (reg_case) Set_SipAccount_State(1, 0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, c.send());
        // 112 is handed to the link only after the pause; arrival times at the agent
        // can bunch up on a loaded machine, so the sender's side is what is judged
        if (std::string(c.name) == "vdout") {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(KELPDROME_VDOUT_PAUSE_MS));
        }
        if (reg_case) {
            EXPECT_EQ(0, Get_SipAccount_State());  // the register command clears it
        }
        // one command at a time: the link's ring holds ten
        want += c.wire.size();
        ASSERT_TRUE(agent->WaitCommands(want, kLong));
        const auto got = agent->Commands();
        for (size_t i = 0; i < c.wire.size(); i++) EXPECT_EQ(c.wire[i], got[want - c.wire.size() + i].bytes);
    }
    const auto got = agent->Commands();
    ASSERT_EQ(want, got.size());
    EXPECT_EQ(0u, agent->SkippedBytes());

    // the register command is traced by type and length only; the agent's log masks the password
    EXPECT_TRUE(traces.Contains("agent command 34, value 0, " + std::to_string(reg.size()) + " data bytes"));
    const std::string log = root.ReadFile("/tmp/sip_agent.log");
    EXPECT_NE(std::string::npos, log.find("register sip:1001@sip.example sip.example *** "))
        << log;
    EXPECT_EQ(std::string::npos, log.find(kPassword));
}

TEST_F(KelpdromeCommands, APackageOfTheLargestSizeGoesOutWholeAndALargerOneIsRefused)
{
    // "register sip:" + account + "@" + server + " " + server + " " + password + " " = 17 + a + 2 s + p
    const std::string srv(50, 's'), pwd(50, 'p');
    const std::string acc_248(73, 'a');  // 240 data bytes: a package of 248
    API_kelpdrome_Register_SipCurAccount(srv.c_str(), acc_248.c_str(), pwd.c_str());
    ASSERT_TRUE(agent->WaitCommands(1, kLong));
    const std::string text = "register sip:" + acc_248 + "@" + srv + " " + srv + " " + pwd + " ";
    EXPECT_EQ(Wire(34, 0, Text(text)), agent->Commands()[0].bytes);

    // 240 data bytes of any command, then one more: refused, and nothing of it goes out
    const Bytes full(240, 0x5A);
    EXPECT_EQ(0, send_one_package(7, 0x01020304, full.data(), int(full.size())));
    traces.Clear();
    EXPECT_EQ(0, API_kelpdrome_Register_SipCurAccount(srv.c_str(), (acc_248 + "a").c_str(), pwd.c_str()));
    EXPECT_TRUE(traces.Contains("command 34: 241 data bytes do not fit a package: refused"));
    EXPECT_EQ(-1, send_one_package(7, 0, std::string(241, 'x').data(), 241));
    API_kelpdrome_Apply_Heartbeat();
    ASSERT_TRUE(agent->WaitCommands(3, kLong));
    const auto got = agent->Commands();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(Wire(7, 0x01020304, full), got[1].bytes);
    EXPECT_EQ(48, got[2].type);  // nothing of the refused ones came before it
    EXPECT_EQ(0u, agent->SkippedBytes());
    EXPECT_EQ(2u, KelpdromeIf_GetStats().commands_dropped);
}

TEST_F(KelpdromeCommands, ACommandWhileNoAgentIsConnectedIsDropped)
{
    agent->SetAway(true);
    ASSERT_TRUE(WaitUntil([] { return !kelpdrome_is_connected(); }, kLong));
    traces.Clear();
    EXPECT_EQ(0, API_kelpdrome_Invite("1001"));
    EXPECT_TRUE(traces.Contains("agent not connected: command 2 dropped"));

    // the next agent to connect gets nothing of it
    agent->SetAway(false);
    ASSERT_TRUE(agent->WaitConnections(2, kLong));
    ASSERT_TRUE(WaitUntil(kelpdrome_is_connected, kLong));
    API_kelpdrome_Apply_Heartbeat();
    ASSERT_TRUE(agent->WaitCommands(1, kLong));
    const auto got = agent->Commands();
    EXPECT_EQ(48, got[0].type);
    EXPECT_EQ(1u, got.size());
}

}  // namespace
