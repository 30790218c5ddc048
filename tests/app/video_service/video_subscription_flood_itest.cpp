// A neighbour floods a real station's video server (port 28001) with mutated subscription
// packets: subscribes, desubscribes and cancel answers with changed bytes, periods, video
// sources and ids, most with their sums made right again. Each granted subscription starts
// the camera stream and each last leave stops it, so a flood starts and stops the encoder
// over and over. Once the flood is over and its subscription ended, the station's memory is
// back at the level it had after one ordinary stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/video_service/video_multicast_msg.h"
#include "app/zaf_udp_stack/udp_pack.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/station_unit.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kCameraOn = 0, kCameraOff = 1;  // object 116's message types
constexpr int kFloods = 3;
constexpr int kFloodSeconds = 5;
// the memory a flood's streams left behind was 7 to 10 megabytes; the level moves by well
// under one (thread stacks, the allocator's own records)
constexpr long kMarginKb = 4 * 1024;

// the resident size of a process in kB, -1 when it cannot be read
long RssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

size_t CameraMessages(const StationUnit& u, uint8_t type)
{
    size_t n = 0;
    for (const auto& m : u.sim->Messages())
        if (m.has_head && m.head.msg_target_id == 116 && m.head.msg_type == type) n++;
    return n;
}

// one mutated subscription packet: a right one of the three the server takes, some of its
// bytes changed, and one in eight with a byte changed after its sum was made
Bytes Mutated(std::mt19937& rng, uint16_t id)
{
    static const uint16_t kCmds[] = {SUBSCRIBE_REQ, DESUBSCRIBE_REQ, CANCEL_RSP};
    const uint16_t cmd = kCmds[rng() % 3];
    Bytes payload(VD_SUBSCRIBE_REQ_LEN, 0);
    if (cmd == SUBSCRIBE_REQ) {
        payload[4] = uint8_t(rng() % 8);  // period, s
        payload[8] = uint8_t(rng() % 3);  // video source
    } else if (cmd == CANCEL_RSP) {
        payload[0] = 1;
    }
    payload.resize(size_t(rng() % 40));
    for (uint8_t& b : payload)
        if (rng() % 4 == 0) b = uint8_t(rng());
    Bytes b(UDP_PACK_MAX_LEN);
    b.resize(size_t(UdpPack_Pack(UDP_PACK_TYPE_DATA, 0, cmd, id, payload.data(), int(payload.size()), b.data(),
                                 int(b.size()))));
    if (rng() % 8 == 0) b[size_t(rng() % b.size())] ^= uint8_t(1 + rng() % 255);
    return b;
}

// Under AddressSanitizer the sanitizer's allocator serves the station instead of the C
// library's: without its quarantine of freed blocks, and with freed pages given back at once,
// the level shows what is live (the C library's arenas are judged in the plain build)
void LiveMemoryOnlyUnderTheSanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* had = getenv("ASAN_OPTIONS");
    std::string opts = had ? std::string(had) + ":" : std::string();
    opts += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:allocator_release_to_os_interval_ms=0";
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
#endif
}

}  // namespace

TEST(VideoSubscriptionFlood, MemoryIsBackAtItsLevelAfterEachFlood)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    LiveMemoryOnlyUnderTheSanitizer();  // the station process takes it over
    StationUnit unit(lan, 0);
    unit.Prepare(10);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    unit.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const pid_t pid = unit.station.pid();
    const uint32_t station = lan.IpNet(0);
    // the neighbour acknowledges what it gets and answers the server's cancels
    PeerStation peer(PeerStationConfig{.listen_port = VD_CLIENT_PORT, .send_port = VD_SERVER_PORT});
    lan.RunIn(1, [&] { ASSERT_EQ(peer.Start(), 0); });
    peer.SetAnswer(CANCEL_REQ, Bytes(VD_CANCEL_RSP_LEN, 0));
    // no stream runs: every start has had its stop, and every capture thread its end (the
    // capture controller's trace after it joined the thread and gave back its memory)
    auto count = [](const std::string& text, const char* what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    auto idle = [&] {
        if (CameraMessages(unit, kCameraOn) != CameraMessages(unit, kCameraOff)) return false;
        const std::string t = unit.Traces();
        return count(t, "-<EnableCapture>") == count(t, "-<DisableCapture>");
    };

    // one ordinary stream first: the encoder's code and tables are in memory from then on
    PeerPacket answer;
    ASSERT_EQ(peer.SendRequest(station, SUBSCRIBE_REQ, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, &answer), 0);
    ASSERT_GE(answer.payload.size(), 4u);
    ASSERT_EQ(answer.payload[0], VD_RESPONSE_RESULT_ENABLE);
    ASSERT_TRUE(WaitUntil([&] { return CameraMessages(unit, kCameraOn) == 1 && idle(); }, 30000)) << unit.Traces();
    const long level = RssKb(pid);
    ASSERT_GT(level, 0);

    std::mt19937 rng(7);
    std::vector<long> after;
    for (int flood = 0; flood < kFloods; flood++) {
        const size_t starts_before = CameraMessages(unit, kCameraOn);
        lan.RunIn(1, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(VD_SERVER_PORT);
            to.sin_addr.s_addr = station;
            const auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
            uint16_t id = 0;
            auto next = Clock::now();
            while (Clock::now() < end) {
                for (int i = 0; i < 10; i++) {  // ten every 10 ms
                    Bytes d = Mutated(rng, ++id);
                    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            close(fd);
        });
        // a subscription the flood left (its period may be any number) is ended by a right
        // desubscribe, taken once the queue has room again and served after all the flood
        // left there; its answer goes out before the stream stops
        uint16_t desub = 0;
        ASSERT_TRUE(WaitUntil(
            [&] { return peer.SendData(station, DESUBSCRIBE_REQ, Bytes(12, 0), 2000, &desub) == 0; }, 60000));
        ASSERT_TRUE(peer.WaitFor(
            [desub](const PeerPacket& p) { return p.type == UDP_PACK_TYPE_DATA && p.cmd == DESUBSCRIBE_RSP && p.id == desub; },
            60000));
        ASSERT_TRUE(WaitUntil(idle, 60000)) << unit.Traces();
        EXPECT_GT(CameraMessages(unit, kCameraOn), starts_before) << "the flood started no stream";
        after.push_back(RssKb(pid));
        RecordProperty("rss_after_flood_" + std::to_string(flood + 1) + "_kb", int(after.back()));
        }
    ASSERT_TRUE(unit.Alive());
    for (int i = 0; i < kFloods; i++) EXPECT_LT(after[size_t(i)], level + kMarginKb) << "after flood " << i + 1;
    RecordProperty("rss_level_kb", int(level));
}
