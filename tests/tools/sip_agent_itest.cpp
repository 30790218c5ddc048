// A real station process in a network namespace with the sip_agent program beside it: the
// stand-in connects to the unit's socket, and a notification typed on its command line reaches
// the co-processor simulator's call server as the message it stands for.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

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
    ASSERT_TRUE(WaitUntil([&] { return traces().find("accept one client ok!") != std::string::npos; }, 10000))
        << traces();
    const std::string line = "event 9\n";
    ASSERT_EQ(ssize_t(line.size()), write(agent.stdin_fd, line.data(), line.size()));

    CALLSERVER_STRU m{};
    EXPECT_TRUE(sim.WaitCallServerMessage([](const CALLSERVER_STRU& c) { return c.msg_head.msg_type == 3; }, 10000, &m))
        << traces();
    EXPECT_EQ(0, m.msg_head.msg_source_id);
    // the agent logs a package after writing it, so the line may follow the message
    EXPECT_TRUE(WaitUntil(
        [&] { return Test_ReadText(root.Path("/tmp/sip_agent.log")).find("sent 16 event 9") != std::string::npos; }, 10000));
    agent.Stop();
    unit.Stop();
}

}  // namespace
