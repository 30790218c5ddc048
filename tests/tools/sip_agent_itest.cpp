// A real station process in a network namespace with the sip_agent program beside it: the
// stand-in connects to the unit's socket, and a notification typed on its command line reaches
// the co-processor simulator's call server as the message it stands for.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coproc_sim/coproc_sim.h"
#include "support/netns.h"
#include "support/station_process.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;

// a child process with its output in a file (and, for the agent, its standard input a pipe)
struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;
    ~Child() { Stop(); }
    void Stop()
    {
        if (stdin_fd >= 0) close(stdin_fd);
        stdin_fd = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st = 0;
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

bool Spawn(Child* c, const std::vector<std::string>& argv, const std::string& out, bool with_stdin)
{
    int in[2] = {-1, -1};
    if (with_stdin && pipe2(in, O_CLOEXEC) != 0) return false;
    c->pid = fork();
    if (c->pid < 0) return false;
    if (c->pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (with_stdin) dup2(in[0], 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (with_stdin) {
        close(in[0]);
        c->stdin_fd = in[1];
    }
    return true;
}

TEST(SipAgentWithStation, ANotificationTypedOnTheAgentReachesTheCallServer)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    const std::string agent_bin = std::string(STATION_BINARY_DIR) + "/bin/sip_agent";
    ASSERT_EQ(0, access(agent_bin.c_str(), X_OK)) << agent_bin << " is not built";
    NetLan lan(1);
    UnitRoot_Fixture root;
    CoprocSim sim(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    ASSERT_EQ(0, sim.Open());

    StationProcess unit(lan, 0, root);
    std::string why;
    ASSERT_TRUE(unit.Start(&why)) << why;
    auto traces = [&] { return unit.Traces(); };

    Child agent;
    ASSERT_TRUE(Spawn(&agent, {agent_bin, "--root", root.root()}, root.Path("/tmp/sip_agent.out"), true));
    // the agent's own line: the station's accept can come before the agent holds its end
    auto agent_log = [&] { return Test_ReadText(root.Path("/tmp/sip_agent.log")); };
    ASSERT_TRUE(WaitUntil([&] { return agent_log().find("connected to ") != std::string::npos; }, 10000))
        << traces();
    const std::string line = "event 9\n";
    ASSERT_EQ(ssize_t(line.size()), write(agent.stdin_fd, line.data(), line.size()));

    CALLSERVER_STRU m{};
    EXPECT_TRUE(sim.WaitCallServerMessage([](const CALLSERVER_STRU& c) { return c.msg_head.msg_type == 3; }, 10000, &m))
        << traces();
    EXPECT_EQ(0, m.msg_head.msg_source_id);
    // the agent logs a package after writing it, so the line may follow the message
    EXPECT_TRUE(WaitUntil(
        [&] { return agent_log().find("sent 16 event 9") != std::string::npos; }, 10000))
        << Test_ReadText(root.Path("/tmp/sip_agent.out"));
    agent.Stop();
    unit.Stop();
}

// The SIP configuration differs from what the agent keeps: 7 s after its start the station
// registers it, and the agent keeps it from then on; the co-processor's divert-account queries
// are answered meanwhile.
TEST(SipAgentWithStation, ADifferingAgentConfigIsRegisteredAfterTheStartPause)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    const std::string agent_bin = std::string(STATION_BINARY_DIR) + "/bin/sip_agent";
    ASSERT_EQ(0, access(agent_bin.c_str(), X_OK)) << agent_bin << " is not built";
    NetLan lan(1);
    UnitRoot_Fixture root;
    root.WriteFile("/mnt/nand1-1/mfg_sn", "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
    root.WriteFile("/mnt/nand1-2/sipcfg.cfg",
                   "# 1234646764444\r\n\r\nserver\t\t= sip.test\r\nport\t\t= 5060\r\naccount\t\t= 2002\r\n"
                   "password\t= Pw-7731\r\n");
    const std::string kept = "reg_proxy=<sip:sip.test>\nreg_identity=sip:2002@sip.test\nusername=2002\npasswd=Pw-7731\n";
    root.WriteFile("/mnt/nand1-2/config.zpt", "reg_proxy=<sip:old.test>\nreg_identity=sip:1@old.test\nusername=1\npasswd=x\n");
    CoprocSim sim(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    ASSERT_EQ(0, sim.Open());

    Child agent;
    ASSERT_TRUE(Spawn(&agent, {agent_bin, "--root", root.root(), "--register", "silent"},
                      root.Path("/tmp/sip_agent.out"), true));
    StationProcess unit(lan, 0, root);
    std::string why;
    ASSERT_TRUE(unit.Start(&why)) << why;
    auto traces = [&] { return unit.Traces(); };

    // 0x77 stores two accounts for monitor 100, 0x76 reads them back
    std::vector<uint8_t> set = {10, 100, 0x77, 0, 0, 100, 0, 2, 0};
    for (const char* a : {"8001", "8002"}) {
        std::vector<uint8_t> f(21, 0);
        memcpy(f.data(), a, 4);
        set.insert(set.end(), f.begin(), f.end());
    }
    auto answered = [&](uint8_t type, std::vector<uint8_t>* bytes) {
        coproc_sim::Received r;
        const bool ok = sim.WaitMessage([type](const coproc_sim::Received& m) { return m.bytes.size() > 2 && m.bytes[2] == type; },
                                        20000, &r);
        *bytes = r.bytes;
        return ok;
    };
    std::vector<uint8_t> a;
    // the divert table loads with the configuration, 7 s after task 100's start
    ASSERT_TRUE(WaitUntil([&] { return Test_ReadText(root.Path("/mnt/nand1-2/config.zpt")) == kept; }, 30000))
        << Test_ReadText(root.Path("/tmp/sip_agent.log")) << traces();
    EXPECT_NE(std::string::npos, Test_ReadText(root.Path("/tmp/sip_agent.log")).find("recv 34"));
    ASSERT_TRUE(sim.Send(set));
    ASSERT_TRUE(answered(0xF7, &a)) << traces();
    EXPECT_EQ(a, std::vector<uint8_t>({100, 10, 0xF7, 0, 0, 100, 0, 2, 0}));
    ASSERT_TRUE(sim.Send({10, 100, 0x76, 0, 0, 100, 0}));
    ASSERT_TRUE(answered(0xF6, &a)) << traces();
    ASSERT_EQ(a.size(), 76u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[9])), "8001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[30])), "8002");
    EXPECT_EQ(std::string::npos, traces().find("Pw-7731"));
    EXPECT_EQ(std::string::npos, Test_ReadText(root.Path("/tmp/sip_agent.log")).find("Pw-7731"));
    agent.Stop();
    unit.Stop();
}

}  // namespace
