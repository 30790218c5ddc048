// A real station process in a network namespace: its start brings up the video service's two
// subscription ports at step 4, before the command port 25000, and a viewer on the LAN is
// answered at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "coproc_sim/coproc_sim.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;

// A file that cannot be opened reads as an empty string, so polling may begin before the child
// process has created it.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// a local port in the "local_address" column of /proc/net/udp ("0100007F:6D60")
bool Bound(const std::string& table, unsigned port)
{
    char hex[8];
    // Port 28000 becomes ":6D60 ". The colon and the blank keep the digits from matching inside a
    // longer hex field.
    snprintf(hex, sizeof hex, ":%04X ", port);
    return table.find(hex) != std::string::npos;
}

TEST(StationVideoStart, SubscriptionPortsComeUpBeforeTheCommandPort)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    const std::string station = std::string(STATION_BINARY_DIR) + "/bin/station";
    ASSERT_EQ(0, access(station.c_str(), X_OK)) << station << " is not built";
    // Namespace 0 holds the station, namespace 1 the viewer.
    NetLan lan(2);
    UnitRoot_Fixture root;
    CoprocSim sim(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
    // The simulator is opened before the fork, so its end of the link exists before the station
    // process does.
    ASSERT_EQ(0, sim.Open());

    const std::string out = root.Path("/tmp/station.out");
    const std::string ns = lan.Name(0), env_root = "STATION_ROOT=" + root.root(), home = "HOME=" + root.root() + "/";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Both output streams go to the one file that the parent polls for traces.
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // ip and env replace themselves with the command they are given, so pid ends up as the
        // station itself and the SIGTERM below reaches it directly.
        execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", "-u", "ALSA_CONFIG_PATH", env_root.c_str(), home.c_str(),
               station.c_str(), static_cast<char*>(nullptr));
        // Reached only when the exec fails. _exit ends the child without running the exit handlers
        // it inherited from the test process.
        _exit(127);
    }
    auto traces = [&] { return ReadText(out); };
    // The outcome is only recorded here. An ASSERT returns from the test at once, and before the
    // kill and waitpid below it would leave the station running.
    const bool started = WaitUntil([&] { return traces().find("station: started") != std::string::npos; }, 20000);

    std::string table;
    lan.Exec(0, {"cat", "/proc/net/udp"}, &table);
    PeerStation viewer(PeerStationConfig{.listen_port = 28000, .send_port = 28001});
    int rc = -1;
    lan.RunIn(1, [&] { rc = viewer.Start(); });
    PeerPacket answer;
    const std::vector<uint8_t> req = {0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0};
    const int answered = rc == 0 ? viewer.SendRequest(lan.IpNet(0), 0x0001, req, &answer) : -1;
    viewer.Stop();
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);

    ASSERT_TRUE(started) << traces();
    EXPECT_TRUE(Bound(table, 28000)) << table;
    EXPECT_TRUE(Bound(table, 28001)) << table;
    EXPECT_TRUE(Bound(table, 25000)) << table;
    const std::string t = traces();
    const size_t client = t.find("init_one_multicast_client ok!"), server = t.find("init_one_multicast_server ok!"),
                 k4 = t.find("init_one_k4_ipc ok!");
    // Each position is checked first because npos is the largest size_t: a missing later trace
    // would otherwise pass the less-than comparisons.
    ASSERT_NE(client, std::string::npos);
    ASSERT_NE(server, std::string::npos);
    ASSERT_NE(k4, std::string::npos);
    EXPECT_LT(client, server);
    EXPECT_LT(server, k4);
    ASSERT_EQ(answered, 0);
    ASSERT_GE(answer.payload.size(), 4u);
    EXPECT_EQ(answer.payload[0], 1);  // granted
}

}  // namespace
