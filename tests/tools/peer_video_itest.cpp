// The peer tool's video sender and receiver from the command line, across two namespaces:
// an .h264 file sent as fragments comes back whole, access unit by access unit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "peer_station/peer_video.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

const std::string kTool = std::string(STATION_BINARY_DIR) + "/bin/peer_station";

TEST(PeerVideoCli, FileSentAsFragmentsComesBackWhole)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    char dir_tmpl[] = "/tmp/peer-video-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl, in = dir + "/in.h264", out = dir + "/out.h264";
    // frames of several pieces each, parameter sets before the intra frames
    ASSERT_EQ(Test_RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=10",
                               "-frames:v", "12", "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-bf", "0",
                               "-threads", "1", "-f", "h264", "-y", in}),
              0);
    std::vector<uint8_t> sent;
    ASSERT_TRUE(PeerVideo_ReadFile(in, &sent));
    auto units = PeerVideo_SplitAccessUnits(sent);
    ASSERT_EQ(units.size(), 12u);
    size_t total = 0;
    for (const auto& u : units) total += u.size();
    EXPECT_EQ(total, sent.size());

    NetLan lan(2);
    std::string listing;
    int recv_rc = -1;
    std::thread rx([&] {
        recv_rc = lan.Exec(0, {kTool, "video-recv", "224.0.2.1", "28110", out, "8"}, &listing);
    });
    // the receiver has joined once the group shows on its interface
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::string m;
            lan.Exec(0, {"ip", "maddr", "show", "dev", "eth0"}, &m);
            return m.find("224.0.2.1") != std::string::npos;
        },
        20000));
    std::string said;
    EXPECT_EQ(lan.Exec(1, {kTool, "video-send", "224.0.2.1", "28110", in, "20"}, &said), 0) << said;
    rx.join();
    EXPECT_EQ(recv_rc, 0) << listing;
    std::vector<uint8_t> got;
    ASSERT_TRUE(PeerVideo_ReadFile(out, &got));
    EXPECT_EQ(got, sent);
    EXPECT_NE(listing.find("frame 12 "), std::string::npos) << listing;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
