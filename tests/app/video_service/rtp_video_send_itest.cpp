// ctest: tsan
// The RTP senders over real UDP: the unit in one namespace, receivers (plain sockets and
// ffmpeg reading an SDP file) in others.
#include "app/video_service/rtp_video_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a NAL unit of len bytes, header byte included, so len must be at least 1. Neighbouring
// body bytes differ by 7 modulo 256, so two zeros can't stand side by side and no start code can
// appear by chance inside the unit.
Bytes Nal(uint8_t head, size_t len)
{
    Bytes b(len);
    b[0] = head;
    for (size_t i = 1; i < len; i++) b[i] = uint8_t(i * 7 + head);
    return b;
}

// Joins the units into one Annex-B frame. Each unit costs four extra bytes for its start code, so
// a 600-byte unit makes a 604-byte frame.
Bytes Frame(const std::vector<Bytes>& nals)
{
    Bytes f;
    for (const Bytes& n : nals) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), n.begin(), n.end());
    }
    return f;
}

// One parsed packet, numbers in host byte order. The default pt of -1 lies outside the 7-bit
// range, so an unfilled value can't pass for a real payload type.
struct Rtp {
    int version = 0;
    int pt = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
    Bytes payload;
};

// Fills r from one datagram. A false return can leave r partly written, since the version is
// stored before the second check. On success the payload is replaced whole, so callers may reuse
// one Rtp for many packets.
bool ParseRtp(const Bytes& d, Rtp* r)
{
    if (d.size() < 12) return false;
    r->version = d[0] >> 6;
    if ((d[0] & 0x1F) != 0) return false;  // no CSRC list, no extension: the head is 12 bytes
    r->marker = d[1] & 0x80;
    r->pt = d[1] & 0x7F;
    r->seq = GetBe16(&d[2]);
    r->ts = GetBe32(&d[4]);
    r->ssrc = GetBe32(&d[8]);
    r->payload.assign(d.begin() + 12, d.end());
    return true;
}

// a UDP socket bound in a host's namespace, optionally joined to a group
class RtpReceiver {
public:
    RtpReceiver(const NetLan& lan, int host, uint16_t port, const char* group = nullptr)
    {
        // A socket belongs to the network namespace it was created in. Only the setup has to run
        // inside the host; poll and recv can later be called from the test's own namespace.
        lan.RunIn(host, [&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int big = 8 << 20;
            // The FORCE variant goes past the system's receive buffer limit, which takes
            // privilege. The room matters because tests read late: the start/stop test leaves up
            // to 804 packets (201 frames of 4) waiting before it reads, and UDP drops what doesn't
            // fit.
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            // Binding to the group address lets in only datagrams sent to that group. Without a
            // group the address stays zero, which accepts the port on every local address.
            if (group) inet_pton(AF_INET, group, &a.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << port;
            if (group) {
                ip_mreq m{};
                inet_pton(AF_INET, group, &m.imr_multiaddr);
                // Names the interface by the host's own address, so the join doesn't depend on a
                // route for the group.
                m.imr_interface.s_addr = lan.IpNet(host);
                if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) ADD_FAILURE() << "join";
            }
        });
    }
    ~RtpReceiver() { close(fd_); }

    // the next RTP packet within ms; false when none came
    bool Next(Rtp* r, int ms = 5000)
    {
        // Exactly 1 means data is ready. A timeout gives 0 and an error -1, and both are reported
        // as no packet.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        // One recv takes one datagram and would cut a longer one at 2048 bytes. The largest
        // fragment expected here is 1440 bytes of payload plus the 12-byte header, 1452 in all.
        Bytes b(2048);
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) return false;
        b.resize(size_t(n));
        return ParseRtp(b, r);
    }
    // Stops at the first wait that yields no packet, so the result can be shorter than n. Callers
    // check the size before they index into it. The 5 s limit applies to each packet, not to the
    // whole call.
    std::vector<Rtp> Take(size_t n)
    {
        std::vector<Rtp> out;
        Rtp r;
        while (out.size() < n && Next(&r)) out.push_back(r);
        return out;
    }
    // nothing waiting now
    bool Empty()
    {
        // A zero timeout looks without waiting, so the answer holds for this moment alone. It
        // means something only after a packet sent later, or in the same call, has already been
        // received.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int fd_ = -1;
};

// Host 0 of the LAN is the unit, hosts 1 and 2 are receivers. The senders are reached through free
// functions and their state outlives a test object, so it is reset on both sides of each test.
class RtpSend : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip here returns from SetUp with lan still null. The test body is then not run, but
        // TearDown is, so TearDown must not touch lan.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(3);
        RtpVideoSend_ResetForTest();
    }
    // Runs even when an ASSERT ended the test early, and before the fixture's members are
    // destroyed, so the senders are reset while the namespaces still exist.
    void TearDown() override { RtpVideoSend_ResetForTest(); }

    // senders create their sockets in the unit's namespace
    void InUnit(const std::function<void()>& fn) { lan->RunIn(0, fn); }

    std::unique_ptr<NetLan> lan;
};

// Covers the direct path: a non-zero millisecond time is turned into a 90 kHz timestamp, so 1000
// becomes 90000 and 1040 becomes 93600.
TEST_F(RtpSend, FramesGoOutAsH264RtpPackets)
{
    // The receiver is bound before the sender starts, because UDP keeps nothing for a port that
    // isn't open yet.
    RtpReceiver rx(*lan, 1, 28080);
    // An ASSERT inside a lambda leaves the lambda, not the test. After a failed start the test
    // goes on and fails again at the next check.
    InUnit([&] { ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28080), 0); });

    const Bytes p_nal = Nal(0x41, 996);
    const Bytes p = Frame({p_nal});
    ASSERT_EQ(rtp_sender_send_with_ts_wan(p.data(), int(p.size()), 1000), 0);
    const Bytes sps = Nal(0x67, 12), pps = Nal(0x68, 4), idr = Nal(0x65, 3000);
    const Bytes key = Frame({sps, pps, idr});
    ASSERT_EQ(rtp_sender_send_with_ts_wan(key.data(), int(key.size()), 1040), 0);
    // the 90 kHz timestamp wraps in 32 bits
    ASSERT_EQ(rtp_sender_send_with_ts_wan(p.data(), int(p.size()), 50000000), 0);

    // One packet for the P frame, five for the key frame (SPS, PPS, three fragments) and one for
    // the last P frame.
    std::vector<Rtp> got = rx.Take(7);
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].version, 2);
        EXPECT_EQ(got[i].pt, 96);
        EXPECT_EQ(got[i].ssrc, got[0].ssrc);
        // The cast back to 16 bits lets the run cross 65535 to 0, wherever the first sequence
        // number lies.
        EXPECT_EQ(got[i].seq, uint16_t(got[0].seq + i));
        EXPECT_LE(got[i].payload.size(), RTP_MAX_PAYLOAD);
    }
    // the P frame: one packet, marker set
    EXPECT_EQ(got[0].ts, 90000u);
    EXPECT_TRUE(got[0].marker);
    EXPECT_EQ(got[0].payload, p_nal);
    // the key frame: SPS, PPS, then the IDR in three fragments, one timestamp
    EXPECT_EQ(got[1].payload, sps);
    EXPECT_EQ(got[2].payload, pps);
    // The parts add up to 2999, not 3000: the IDR's header byte 0x65 isn't sent as data but is
    // split over the two leading bytes of each fragment.
    const size_t frag_data[] = {1437, 1438, 124};
    // The low five bits hold the slice type, 5. The first fragment adds the start bit 0x80, the
    // last one the end bit 0x40, the middle one neither.
    const uint8_t fu_head[] = {0x85, 0x05, 0x45};
    for (size_t k = 0; k < 3; k++) {
        const Rtp& f = got[3 + k];
        ASSERT_EQ(f.payload.size(), 2 + frag_data[k]);
        // 0x60 is the importance field taken over from 0x65, and 28 (0x1C) marks a fragment;
        // together they give 0x7C.
        EXPECT_EQ(f.payload[0], 0x7C);
        EXPECT_EQ(f.payload[1], fu_head[k]);
    }
    Bytes rebuilt{0x65};
    for (size_t k = 3; k < 6; k++) rebuilt.insert(rebuilt.end(), got[k].payload.begin() + 2, got[k].payload.end());
    EXPECT_EQ(rebuilt, idr);
    for (size_t k = 1; k < 6; k++) {
        EXPECT_EQ(got[k].ts, 93600u) << k;
        // The marker closes the access unit, so it belongs on the last fragment alone and not on
        // the SPS, the PPS or the earlier fragments.
        EXPECT_EQ(got[k].marker, k == 5) << k;
    }
    // 50000000 * 90 is 4500000000, which is past 2^32 and leaves 205032704.
    EXPECT_EQ(got[6].ts, uint32_t(50000000ull * 90));
    EXPECT_EQ(stop_video_rtp_sender_wan(), 0);
}

TEST_F(RtpSend, StoppedOrPausedSendersRefuseFrames)
{
    RtpReceiver rx(*lan, 1, 28080);
    const Bytes f = Frame({Nal(0x41, 200)});
    EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 40), -1);
    EXPECT_EQ(stop_video_rtp_sender_wan(), -1);
    InUnit([&] {
        // a name would be looked up by a resolver: only dotted IPv4 text starts a sender
        for (const char* bad : {"station.local", "198.51.100.300", "198.51.100.011111111111", ""}) {
            // Covers a host name, an octet above 255 and an overlong octet, besides the empty
            // text. Each must be refused without leaving a sender half started, which the send
            // after this block checks.
            EXPECT_EQ(start_video_rtp_sender_wan(bad, 28080), -1) << bad;
        }
        EXPECT_EQ(start_video_rtp_sender_wan(nullptr, 28080), -1);
        EXPECT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 0), -1);
    });
    EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 40), -1);

    uint32_t first_ssrc = 0;
    for (int round = 0; round < 2; round++) {  // a stopped sender starts again
        SCOPED_TRACE(round);
        InUnit([&] {
            ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28080), 0);
            // A second start is refused while one is running. The sends below show that the first
            // sender goes on working.
            EXPECT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28080), -1);
        });
        rtp_sender_pause_pkt_send_wan();
        EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 40), -1);
        EXPECT_EQ(rtp_sender_send_with_ts_wan(nullptr, 10, 40), -1);
        rtp_sender_start_pkt_send_wan();
        EXPECT_EQ(rtp_sender_send_with_ts_wan(nullptr, 10, 80), -1);
        EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), 0, 80), -1);
        EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 80), 0);
        Rtp r;
        ASSERT_TRUE(rx.Next(&r));
        // The refused frame was stamped 40, so 3600 here would mean it had been kept and sent on
        // resume. 7200 shows that the first packet out is the accepted one.
        EXPECT_EQ(r.ts, 80u * 90) << "the paused frame must not have gone out";
        if (round == 0) {
            first_ssrc = r.ssrc;
        } else {
            // Each start opens a new RTP session, so a receiver can tell the restarted stream,
            // with its new sequence numbers, from the old one.
            EXPECT_NE(r.ssrc, first_ssrc);
        }
        EXPECT_EQ(stop_video_rtp_sender_wan(), 0);
        EXPECT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 120), -1);
        EXPECT_EQ(stop_video_rtp_sender_wan(), -1);
    }
    EXPECT_TRUE(rx.Empty());
}

TEST_F(RtpSend, PacingThreadSendsQueuedFramesOnItsOwnClock)
{
    TraceCapture cap;
    RtpReceiver rx(*lan, 1, 28080);
    InUnit([&] { ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28080), 0); });
    const Bytes f = Frame({Nal(0x41, 600)});
    // A time of 0 hands the frame to the pacing thread, which stamps it from its own clock. The
    // call returns 0 once the frame is accepted, before it has to be on the wire.
    for (int i = 0; i < 3; i++) ASSERT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 0), 0);
    std::vector<Rtp> got = rx.Take(3);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].ts % RTP_PACE_TICK_TS, 0u) << i;  // 20 ms ticks of 1800
        EXPECT_TRUE(got[i].marker);
        if (i > 0) {
            EXPECT_GT(got[i].ts, got[i - 1].ts) << "one frame per tick";
        }
    }
    EXPECT_TRUE(cap.Contains("------rfc3984_pack_send[len=604][ts="));
    // the thread asked for real-time priority, whether or not this machine grants it
    EXPECT_TRUE(cap.Contains("priority set to SCHED_RR") || cap.Contains("priority increased to maximum.") ||
                cap.Contains("nevermind.") || cap.Contains("Set pthread_setschedparam failed"));

    // frames still queued at a stop are dropped with the queue; the stop does not wait for them
    for (int i = 0; i < 200; i++) ASSERT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 0), 0);
    // At one frame per 20 ms tick, 200 queued frames would need about 4 s to go out.
    EXPECT_EQ(stop_video_rtp_sender_wan(), 0);
    EXPECT_TRUE(cap.Contains("----------------stop_video_rtp_sender[198.51.100.11][28080]"));
}

// With its queue empty the pacing thread sleeps; its clock runs on meanwhile, so a frame queued
// after a pause carries the time that passed, on the 20 ms ticks.
TEST_F(RtpSend, PacingClockRunsOnWhileTheQueueIsEmpty)
{
    RtpReceiver rx(*lan, 1, 28080);
    InUnit([&] { ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28080), 0); });
    const Bytes f = Frame({Nal(0x41, 100)});
    ASSERT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 0), 0);
    // Waiting for the first packet makes sure the queue has been emptied before the pause is
    // timed.
    std::vector<Rtp> first = rx.Take(1);
    ASSERT_EQ(first.size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The pause is measured rather than taken as 300 ms, because a sleep may overrun on a busy
    // machine and the bound below has to grow with it.
    const auto pause_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(rtp_sender_send_with_ts_wan(f.data(), int(f.size()), 0), 0);
    std::vector<Rtp> second = rx.Take(1);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].ts % RTP_PACE_TICK_TS, 0u);
    // at least the pause, less the tick the first frame may have been sent late in
    EXPECT_GE(int64_t(second[0].ts) - int64_t(first[0].ts), int64_t(pause_ms.count()) * 90 - RTP_PACE_TICK_TS);
    EXPECT_EQ(stop_video_rtp_sender_wan(), 0);
}

TEST_F(RtpSend, UnicastSubscribersOnePerAddress)
{
    TraceCapture cap;
    // Two sockets on host 1 show which port its subscription really uses.
    RtpReceiver rx1(*lan, 1, 28080), rx1_other_port(*lan, 1, 28090), rx2(*lan, 2, 28080);
    InUnit([&] {
        EXPECT_EQ(rtp_sender_unicast_list_init(), 0);
        EXPECT_EQ(rtp_sender_unicast_subscribe(lan->Ip(1).c_str(), 28080), 0);
        EXPECT_EQ(rtp_sender_unicast_subscribe(lan->Ip(1).c_str(), 28090), 0);  // same address: kept as it is
        EXPECT_EQ(rtp_sender_unicast_count(), 1);
        EXPECT_EQ(rtp_sender_unicast_subscribe(lan->Ip(2).c_str(), 28080), 0);
        EXPECT_EQ(rtp_sender_unicast_subscribe("not-an-address", 28080), -1);
        EXPECT_EQ(rtp_sender_unicast_count(), 2);
    });
    EXPECT_TRUE(cap.Contains("rtp_sender_unicast_subscribe succ ip:198.51.100.12,port:28080"));

    const Bytes f = Frame({Nal(0x41, 300)});
    // The result is the number of subscribers the frame went to, not a 0 or -1 status. With an
    // empty list it is 0, as checked after the clear.
    EXPECT_EQ(rtp_sender_send_with_ts_uni(f.data(), int(f.size()), 2000), 2);
    EXPECT_TRUE(cap.Contains("rtp_sender_send_with_ts_uni 1"));
    Rtp a, b;
    ASSERT_TRUE(rx1.Next(&a));
    ASSERT_TRUE(rx2.Next(&b));
    EXPECT_EQ(a.ts, 180000u);
    EXPECT_EQ(b.ts, 180000u);
    EXPECT_NE(a.ssrc, b.ssrc);  // a session of its own per subscriber
    EXPECT_TRUE(rx1_other_port.Empty());

    EXPECT_EQ(rtp_sender_unicast_list_clear(), 0);
    EXPECT_EQ(rtp_sender_unicast_count(), 0);
    EXPECT_EQ(rtp_sender_send_with_ts_uni(f.data(), int(f.size()), 2040), 0);
    // a cleared address can subscribe again, with the port it now asks for
    InUnit([&] { EXPECT_EQ(rtp_sender_unicast_subscribe(lan->Ip(1).c_str(), 28090), 0); });
    EXPECT_EQ(rtp_sender_send_with_ts_uni(f.data(), int(f.size()), 2080), 1);
    ASSERT_TRUE(rx1_other_port.Next(&a));
    EXPECT_EQ(a.ts, 2080u * 90);
    EXPECT_TRUE(rx1.Empty());
}

TEST_F(RtpSend, MulticastSenderReachesTheGroup)
{
    RtpReceiver rx(*lan, 1, 28082, "236.6.9.1");
    InUnit([&] { ASSERT_EQ(start_video_rtp_sender_lan("236.6.9.1", 28082), 0); });
    // The 1999 bytes behind the header byte don't fit in one packet, so the frame takes two, and
    // the marker is on the second.
    const Bytes f = Frame({Nal(0x65, 2000)});
    EXPECT_EQ(rtp_sender_send_with_ts_lan(f.data(), int(f.size()), 400), 0);
    std::vector<Rtp> got = rx.Take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pt, 96);
    EXPECT_EQ(got[0].ts, 36000u);
    EXPECT_TRUE(got[1].marker);
    rtp_sender_pause_pkt_send_lan();
    EXPECT_EQ(rtp_sender_send_with_ts_lan(f.data(), int(f.size()), 440), -1);
    rtp_sender_start_pkt_send_lan();
    EXPECT_EQ(rtp_sender_send_with_ts_lan(f.data(), int(f.size()), 480), 0);
    EXPECT_EQ(stop_video_rtp_sender_lan(), 0);
}

// ---- an independent judge: ffmpeg decodes what the sender put on the wire ----

std::string TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rtp-send-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    return tmpl;
}

// access units of an Annex-B stream, rewritten as the unit's encoder hands them in:
// SPS, PPS and slices with four-byte start codes, no SEI; one slice per picture
std::vector<Bytes> AccessUnits(const Bytes& s)
{
    std::vector<std::pair<size_t, size_t>> nals;  // begin, end of each NAL unit
    for (size_t i = 0; i + 3 <= s.size(); i++) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (!nals.empty()) {
                size_t end = i;
                // For 00 00 00 01 the three-byte match starts at the second zero, so the first
                // would be counted to the unit before it. Dropping it loses no data, because a NAL
                // unit doesn't end in a zero byte.
                if (end > nals.back().first && s[end - 1] == 0) end--;  // four-byte code
                nals.back().second = end;
            }
            // The end is provisional: the next start code moves it back, and the last unit keeps
            // the end of the stream.
            nals.push_back({i + 3, s.size()});
            i += 2;
        }
    }
    std::vector<Bytes> aus;
    bool have_slice = false;
    for (auto [b, e] : nals) {
        uint8_t type = s[b] & 0x1F;
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        bool vcl = type == 1 || type == 5;
        // The first kept unit after a slice opens a new access unit. SPS, PPS, IDR, P, P thus
        // becomes three: the first with its parameter sets, then one for each P slice. With
        // several slices per picture this would split pictures.
        if (aus.empty() || have_slice) {
            aus.emplace_back();
            have_slice = false;
        }
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), s.begin() + long(b), s.begin() + long(e));
        have_slice = vcl;
    }
    return aus;
}

std::vector<std::string> Md5Column(const std::string& framemd5)
{
    std::vector<std::string> out;
    std::istringstream in(framemd5);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // Takes what follows the last comma or space, which is the hash. The timestamps before it
        // are left out because they differ between file and RTP input even when the pictures are
        // equal.
        out.push_back(line.substr(line.find_last_of(", ") + 1));
    }
    return out;
}

TEST_F(RtpSend, FfmpegDecodesEveryFrameThroughAnSdpFile)
{
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    const std::string h264 = dir + "/camera.h264", sdp = dir + "/camera.sdp";
    constexpr int kFrames = 12;
    // A key frame every 6 pictures puts two into the 12, no B-frames keeps decode order equal to
    // display order, and one thread keeps each picture in one slice, as AccessUnits needs.
    ASSERT_EQ(Test_RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(kFrames), "-c:v",
                               "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "6", "-bf", "0",
                               "-pix_fmt", "yuv420p", "-threads", "1", "-f", "h264", "-y", h264}),
              0);
    std::ifstream in(h264, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Bytes> aus = AccessUnits(stream);
    ASSERT_EQ(int(aus.size()), kFrames);
    ASSERT_EQ(aus[0][4] & 0x1F, 7) << "the stream starts with a key frame";

    // the reference: the same access units decoded from a file
    {
        // The block closes the file, and so flushes it, before ffmpeg opens it.
        std::ofstream ref(dir + "/ref.h264", std::ios::binary);
        for (const Bytes& au : aus) ref.write(reinterpret_cast<const char*>(au.data()), long(au.size()));
    }
    std::string ref_md5;
    ASSERT_EQ(Test_RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", dir + "/ref.h264", "-fps_mode",
                               "passthrough", "-f", "framemd5", "-"},
                              &ref_md5),
              0);
    ASSERT_EQ(Md5Column(ref_md5).size(), size_t(kFrames));

    const int port = 28084;
    {
        std::ofstream out(sdp);
        // Mode 1 tells the receiver to expect fragmented units. No parameter sets are given here,
        // so the decoder has to get SPS and PPS from the packets themselves.
        out << "v=0\no=- 0 0 IN IP4 " << lan->Ip(0) << "\ns=camera\nc=IN IP4 " << lan->Ip(0)
            << "\nt=0 0\nm=video " << port << " RTP/AVP 96\na=rtpmap:96 H264/90000\n"
            << "a=fmtp:96 packetization-mode=1\n";
    }
    std::string judged;
    // The judge thread writes this and the output text, and the test reads them only after the
    // join, so they need no lock.
    int judge_rc = -1;
    // ends by itself after 3 s without packets
    std::thread judge([&] {
        judge_rc = lan->Exec(1, {"ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-protocol_whitelist", "file,udp,rtp",
                                 "-listen_timeout", "3", "-i", sdp, "-fps_mode", "passthrough", "-f", "framemd5", "-"},
                             &judged);
    });
    // Packets sent before ffmpeg has bound its port would be lost, the first key frame among them.
    // ss prints no header here, so any output means the socket exists.
    bool listening = WaitUntil(
        [&] {
            std::string ss;
            lan->Exec(1, {"ss", "-Hlun", "sport = :" + std::to_string(port)}, &ss);
            return !ss.empty();
        },
        20000);
    if (listening) {
        InUnit([&] { ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), port), 0); });
        for (int i = 0; i < kFrames; i++) {
            const Bytes& au = aus[size_t(i)];
            // Steps of 40 ms match 25 pictures a second. The base of 5000 keeps the first time
            // away from 0, which would choose the pacing thread.
            EXPECT_EQ(rtp_sender_send_with_ts_wan(au.data(), int(au.size()), uint32_t(5000 + 40 * i)), 0);
        }
    }
    // The join comes before the ASSERT, because returning with a joinable std::thread would end
    // the process.
    judge.join();
    ASSERT_TRUE(listening) << "ffmpeg never bound port " << port;
    EXPECT_EQ(judge_rc, 0);
    EXPECT_EQ(Md5Column(judged), Md5Column(ref_md5)) << judged;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// ---- stops and clears racing the capture thread ----

TEST_F(RtpSend, FramesGoOutWholeWhileSendersStartAndStop)
{
    RtpReceiver wan_rx(*lan, 1, 28086), uni_rx(*lan, 2, 28086);
    InUnit([&] {
        ASSERT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28086), 0);
        ASSERT_EQ(rtp_sender_unicast_subscribe(lan->Ip(2).c_str(), 28086), 0);
    });
    const Bytes key = Frame({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 2000)});  // 4 packets
    constexpr int kFrames = 200;
    // Progress is shared while both threads run and so is atomic. The two counters below are
    // written by the capture thread alone and read after its join.
    std::atomic<int> handed{0};
    int wan_taken = 0, uni_taken = 0;
    std::thread capture([&] {
        for (int i = 0; i < kFrames; i++) {
            // Frames that arrive between a stop and the next start are refused and not counted.
            // Times begin at 40, as 0 would go to the pacing thread.
            if (rtp_sender_send_with_ts_wan(key.data(), int(key.size()), uint32_t(40 * (i + 1))) == 0) wan_taken++;
            uni_taken += rtp_sender_send_with_ts_uni(key.data(), int(key.size()), uint32_t(40 * (i + 1)));
            handed = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the camera's pace, roughly
        }
    });
    InUnit([&] {
        for (int k = 1; k <= 8; k++) {
            // The stops come after frames 20, 40 and so on up to 160, which leaves the last 40
            // frames undisturbed.
            WaitUntil([&] { return handed >= k * kFrames / 10; }, 20000);
            EXPECT_EQ(stop_video_rtp_sender_wan(), 0);
            EXPECT_EQ(rtp_sender_unicast_list_clear(), 0);
            EXPECT_EQ(start_video_rtp_sender_wan(lan->Ip(1).c_str(), 28086), 0);
            EXPECT_EQ(rtp_sender_unicast_subscribe(lan->Ip(2).c_str(), 28086), 0);
        }
    });
    capture.join();
    // a last frame behind everything else: once it is in, all before it are
    const uint32_t last_ms = 100000;
    ASSERT_EQ(rtp_sender_send_with_ts_wan(key.data(), int(key.size()), last_ms), 0);
    ASSERT_EQ(rtp_sender_send_with_ts_uni(key.data(), int(key.size()), last_ms), 1);

    for (auto [rx, taken] : {std::pair{&wan_rx, wan_taken}, std::pair{&uni_rx, uni_taken}}) {
        // Each time is used once per sender, so a key stands for one frame, and the SSRC keeps the
        // sessions on either side of a restart apart.
        std::map<std::pair<uint32_t, uint32_t>, std::vector<Rtp>> frames;  // by SSRC and timestamp
        Rtp r;
        while (rx->Next(&r)) {
            frames[{r.ssrc, r.ts}].push_back(r);
            if (r.ts == last_ms * 90 && r.marker) break;
        }
        // A timeout leaves r with the last packet parsed, so this tells a lost last frame from a
        // normal end of the loop.
        ASSERT_EQ(r.ts, last_ms * 90) << "the last frame never came";
        EXPECT_EQ(int(frames.size()), taken + 1) << "every frame taken is sent";
        for (const auto& [key_ts, pk] : frames) {
            // A stop in the middle of a frame would show as fewer than 4 packets: SPS, PPS and two
            // fragments.
            ASSERT_EQ(pk.size(), 4u) << "frame at " << key_ts.second << " cut short";
            for (size_t i = 0; i < pk.size(); i++) {
                EXPECT_EQ(pk[i].seq, uint16_t(pk[0].seq + i));
                EXPECT_EQ(pk[i].marker, i == 3);
            }
        }
    }
}

}  // namespace
