// The peer_station command line against the unit's transport, from another namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/zaf_udp_stack/udp_cmd_instance.h"
#include "support/netns.h"

namespace {

const std::string kTool = std::string(STATION_BINARY_DIR) + "/bin/peer_station";

struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint16_t> cmds;
};

// Packets that cannot be unpacked are dropped here, so cmds holds only well-formed ones. The mutex
// is released before the notify so that a woken waiter does not block on it at once.
void Record(void* owner, uint8_t* dat, int len)
{
    auto* s = static_cast<Seen*>(owner);
    UdpPackView v;
    if (UdpPack_QueuedView(dat, len, &v) != 0) return;
    {
        std::lock_guard<std::mutex> g(s->m);
        s->cmds.push_back(v.target.cmd);
    }
    s->cv.notify_all();
}

TEST(PeerStationCli, SendsListensAndReportsMissingAnswers)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    Seen seen;
    udp_cmd_instance_t ins;
    udp_instance_cfg cfg{.pname = "cli",
                         .tag = "CLI",
                         .type = UDP_COMM_UNICAST,
                         .rport = 25000,
                         .tport = 25000,
                         .target_pstr = nullptr,
                         .rmsg_qsize = 500,
                         .tmsg_qsize = 500,
                         .process = Record,
                         .owner = &seen,
                         .raw = 0,
                         .allow_broadcast = 0};
    // The instance is set up inside namespace 0, because a socket stays in the network namespace
    // where it was created.
    lan.RunIn(0, [&] { ASSERT_EQ(init_udp_cmd_instance(&ins, cfg), 0); });

    std::string out;
    EXPECT_EQ(lan.Exec(1, {kTool, "data", lan.Ip(0), "1234", "616263"}, &out), 0);
    EXPECT_NE(out.find("acknowledged"), std::string::npos);
    {
        std::unique_lock<std::mutex> g(seen.m);
        // The predicate is tested before sleeping, so a packet recorded before this line still
        // counts.
        ASSERT_TRUE(seen.cv.wait_for(g, std::chrono::seconds(2), [&] { return !seen.cmds.empty(); }));
        EXPECT_EQ(seen.cmds[0], 0x1234);
    }

    // nobody on the unit answers requests
    EXPECT_EQ(lan.Exec(1, {kTool, "--wait", "300", "request", lan.Ip(0), "1001", "30"}, &out), 1);
    EXPECT_NE(out.find("no answer"), std::string::npos);

    // what the unit sends, as the listener prints it
    std::string heard;
    // Exec returns only when the tool has ended, so the listener needs its own thread while the
    // unit sends.
    std::thread listener([&] { lan.Exec(1, {kTool, "listen", "5"}, &heard); });
    int rc = -1;
    for (int i = 0; i < 2 && rc != 0; i++)  // a send before the listener is up goes unacknowledged
        rc = udp_cmd_instance_send_data(&ins, int32_t(lan.IpNet(1)), 0x2003, "\x01\x02", 2);
    // heard is written by the listener thread and may be read only after this join.
    listener.join();
    EXPECT_EQ(rc, 0);
    // The tool prints numbers in hex without a prefix: the command 0x2003 sent above shows as 2003
    // and the two payload bytes as 01 02.
    EXPECT_NE(heard.find("type=f1 cmd=2003"), std::string::npos) << heard;
    EXPECT_NE(heard.find("len=2 sum=ok: 01 02"), std::string::npos) << heard;
    // The instance holds a pointer to seen through cfg.owner, so it is shut down while seen still
    // exists.
    deinit_udp_cmd_instance(&ins);
}

}  // namespace
