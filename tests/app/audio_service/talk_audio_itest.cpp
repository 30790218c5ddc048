// ctest: tsan
// Talk audio between the unit (host 0) and a peer (host 1) over real UDP in network
// namespaces, with a third host (2) as a stranger, on the paced sound stand-in.
#include "app/audio_service/IP_Audio_Control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/audio_service/audio_service.h"
#include "support/alsa_paced.h"
#include "support/g711_ref.h"
#include "support/netns.h"
#include "support/trace_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gives the microphone's sample number i. 2731 is odd, so 65536 samples in a row all differ, and a
// sample lost, repeated or moved shows up in the comparison. The sum wraps at 16 bits: sample 24
// is 65561 - 65536 = 25.
int16_t Source(uint64_t i) { return int16_t(uint16_t(i * 2731 + 17)); }

// from holds the sender's address in network byte order, to be compared with NetLan::IpNet. at is
// the time just after the receive, good for rates but not for the moment of sending.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t from = 0;
    Clock::time_point at;
};

// a UDP socket made inside a host's namespace (it stays there whichever thread uses it)
class HostSocket {
public:
    HostSocket(const NetLan& lan, int host, int port) : lan_(lan)
    {
        lan.RunIn(host, [&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Port 0 leaves the socket unbound, which is enough for a sender. A failed bind only
            // leaves bound() false; the test decides what that means.
            if (port > 0) {
                struct sockaddr_in a = {};
                a.sin_family = AF_INET;
                a.sin_port = htons(uint16_t(port));
                bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            }
        });
    }
    ~HostSocket()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }

    void SendTo(int host, int port, const std::vector<uint8_t>& d) const
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = lan_.IpNet(host);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // the next datagram within ms, or false
    bool Recv(Datagram* d, int ms) const
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        uint8_t buf[2048];
        struct sockaddr_in from = {};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        d->bytes.assign(buf, buf + n);
        d->from = from.sin_addr.s_addr;
        d->at = Clock::now();
        return true;
    }

    // Empties the queue without waiting, so that a later Recv sees only what arrives from then on.
    void Drain() const
    {
        Datagram d;
        while (Recv(&d, 0)) {
        }
    }

private:
    const NetLan& lan_;
    int fd_ = -1;
    bool bound_ = false;
};

std::vector<uint8_t> TalkDatagram(uint16_t no, const std::vector<uint8_t>& codes)
{
    AVPackHead h{MEDIA_TYPE_AUDIO, no, 0, 64, 1, 1, uint16_t(codes.size()), 1200};
    std::vector<uint8_t> d(MEDIA_HEAD_LEN + codes.size());
    MediaHead_Pack(h, d.data(), d.size());
    memcpy(d.data() + MEDIA_HEAD_LEN, codes.data(), codes.size());
    return d;
}

std::vector<uint8_t> Codes(int k)
{
    std::vector<uint8_t> c(64);
    // Within a datagram no code repeats, as 5 is odd and 64 is less than 256. Datagrams next to
    // each other start 64 apart (1, 65, 129, 193), but k and k + 4 give the same codes.
    for (int i = 0; i < 64; i++) c[size_t(i)] = uint8_t(k * 64 + i * 5 + 1);
    return c;
}

template <typename Pred>
bool WaitUntil(int ms, Pred pred)
{
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested again after each sleep before the time is, so it counts even when it
    // comes true right at the end.
    while (!pred()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs both directions of talk in one process: the capture side reads Source through dev and sends
// to the peer host, the playback side receives on the talk port and writes to dev. TearDown ends
// the talk while dev still exists, since the talk's threads use it.
class TalkAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "needs network namespaces (root)";
        lan = std::make_unique<NetLan>(3);
        audio_to_process_state_init();
        audio_fm_process_state_init();
        dev.SetCaptureSource(Source);
    }
    void TearDown() override
    {
        // TearDown runs after a skip too, and then there is no lan and no talk to end.
        if (lan) API_talk_off();
    }
    // talk on as the unit's call task does: from a thread of the unit (host 0)
    void TalkOn(int peer_host)
    {
        // Sockets and threads made in the call belong to host 0's network namespace, as a new
        // thread inherits that of its creator.
        lan->RunIn(0, [&] { API_talk_on_by_unicast(int(lan->IpNet(peer_host)), TALK_AUDIO_PORT, TALK_AUDIO_PORT); });
    }
    // Tests that send to the unit wait for this; a datagram that comes before the port is open is
    // lost.
    bool PlaybackRunning(int ms)
    {
        return WaitUntil(ms, [] { return api_audio_playback_state() == FROM_AUDIO_RUN; });
    }

    AlsaPaced dev;
    TraceCapture trace;
    std::unique_ptr<NetLan> lan;
};

}  // namespace

TEST_F(TalkAudio, CaptureSendsNumberedMuLawDatagramsAbout125ASecond)
{
    // Bound before the talk begins, so that datagram 1 is caught and the numbers can be checked
    // from the start.
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    ASSERT_TRUE(peer.bound());
    TalkOn(1);
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_TALK);
    constexpr int kCount = 250;  // two seconds of sound
    std::vector<Datagram> got;
    Datagram d;
    while (int(got.size()) < kCount && peer.Recv(&d, 3000)) got.push_back(d);
    ASSERT_EQ(int(got.size()), kCount);
    for (int k = 0; k < kCount; k++) {
        const Datagram& g = got[size_t(k)];
        ASSERT_EQ(g.bytes.size(), 90u) << k;
        EXPECT_EQ(g.from, lan->IpNet(0));
        AVPackHead h{};
        ASSERT_EQ(MediaHead_Unpack(g.bytes.data(), g.bytes.size(), &h), 0) << k;
        ASSERT_EQ(h.FrameNo, k + 1);
        EXPECT_EQ(h.DataType, 1);
        EXPECT_EQ(h.Timestamp, 0u);
        EXPECT_EQ(h.Framelen, 64u);
        EXPECT_EQ(h.TotalPackage, 1);
        EXPECT_EQ(h.CurrPackage, 1);
        EXPECT_EQ(h.Datalen, 64);
        EXPECT_EQ(h.PackLen, 1200);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(g.bytes[26 + size_t(i)], g711_ref::RefUlawCompress(Source(uint64_t(k) * 64 + uint64_t(i))))
                << "datagram " << k << " sample " << i;
    }
    double secs = std::chrono::duration<double>(got.back().at - got.front().at).count();
    // 250 arrivals have 249 gaps between them. 8000 samples a second in datagrams of 64 make 125;
    // the wide bounds allow for uneven scheduling.
    double rate = (kCount - 1) / secs;
    EXPECT_GT(rate, 80.0);
    EXPECT_LT(rate, 160.0);
    // both levels of talk were set
    EXPECT_TRUE(dev.Called("mixer_attach hw:1"));
    EXPECT_TRUE(dev.Called("mixer_attach hw:0"));
    EXPECT_TRUE(trace.Contains("s90\n"));
}

TEST_F(TalkAudio, ThePeersAudioIsPlayedAndNobodyElsesIs)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    HostSocket stranger(*lan, 2, TALK_AUDIO_PORT);
    // A socket on the unit's own host: its datagrams carry the unit's own address and must not be
    // played either.
    HostSocket self(*lan, 0, 0);
    TalkOn(1);
    ASSERT_TRUE(PlaybackRunning(5000));
    std::vector<int16_t> want;
    constexpr int kCount = 60;
    for (int k = 0; k < kCount; k++) {
        std::vector<uint8_t> c = Codes(k);
        peer.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(uint16_t(k + 1), c));
        for (uint8_t code : c) want.push_back(g711_ref::RefUlawExpand(code));
        // The stranger's numbers equal the peer's, so the head gives no hint and the sender's
        // address has to tell them apart.
        stranger.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(uint16_t(k + 1), std::vector<uint8_t>(64, 0x00)));
        if (k % 20 == 0) self.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(1, std::vector<uint8_t>(64, 0x80)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // the last one comes after every stranger's: once it is played, all of theirs were seen
    std::vector<uint8_t> last = Codes(kCount);
    peer.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(kCount + 1, last));
    for (uint8_t code : last) want.push_back(g711_ref::RefUlawExpand(code));
    ASSERT_TRUE(dev.WaitSinkSamples(want.size(), 5000)) << dev.SinkSamples().size();
    EXPECT_EQ(dev.SinkSamples(), want);
    EXPECT_TRUE(trace.Contains("...rec local pack..."));
    EXPECT_TRUE(trace.Contains("talk audio from " + lan->Ip(2) + " dropped: the peer is " + lan->Ip(1)));
    EXPECT_TRUE(trace.Contains("r90\n"));
}

TEST_F(TalkAudio, TheStopsWakeUpIsNoDatagramFromAStranger)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        TalkOn(1);
        ASSERT_TRUE(PlaybackRunning(5000));
        if (i % 2) {
            // a talk that heard its peer, too
            peer.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(1, Codes(i)));
            // The sink gathers over the rounds: round 1 waits for 64 samples, round 3 for 128,
            // round 9 for 320.
            ASSERT_TRUE(dev.WaitSinkSamples(64 * size_t(i / 2 + 1), 5000));
        }
        API_talk_off();
        EXPECT_EQ(api_audio_playback_state(), FROM_AUDIO_IDLE);
    }
    // The trace holds all ten rounds, so one wake-up taken for a stranger's datagram in any of
    // them fails here.
    for (const std::string& l : trace.Lines()) EXPECT_EQ(l.find("dropped: the peer is"), std::string::npos) << l;
}

TEST_F(TalkAudio, ASecondTalkOnWhileRunningKeepsTheFirstPeer)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    HostSocket other(*lan, 2, TALK_AUDIO_PORT);
    TalkOn(1);
    Datagram d;
    ASSERT_TRUE(peer.Recv(&d, 5000));
    ASSERT_TRUE(PlaybackRunning(5000));
    TalkOn(2);
    // the first peer's numbering goes on; the second hears nothing
    AVPackHead h{};
    uint16_t last = 0;
    for (int i = 0; i < 60; i++) {
        ASSERT_TRUE(peer.Recv(&d, 3000));
        MediaHead_Unpack(d.bytes.data(), d.bytes.size(), &h);
        // Had the second talk-on restarted the capture, the numbers would begin at 1 again.
        EXPECT_GT(h.FrameNo, last);
        last = h.FrameNo;
    }
    EXPECT_FALSE(other.Recv(&d, 200));
    // and only the first peer is played
    other.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(1, Codes(1)));
    std::vector<uint8_t> c = Codes(2);
    // Gives the other host's datagram time to arrive first. If it were played, the sink would
    // start with code 65 of Codes(1) instead of 129 of Codes(2).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(1, c));
    ASSERT_TRUE(dev.WaitSinkSamples(64, 5000));
    std::vector<int16_t> got = dev.SinkSamples();
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[0], g711_ref::RefUlawExpand(c[0]));
}

TEST_F(TalkAudio, TalkOffEndsBothSidesInBoundedTimeWhenTheDeviceStalls)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    TalkOn(1);
    Datagram d;
    ASSERT_TRUE(peer.Recv(&d, 5000));
    ASSERT_TRUE(PlaybackRunning(5000));
    // The sender goes on through the stop, so the talk-off is tried with datagrams still coming
    // in.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (uint16_t k = 1; sending; k++) {
            peer.SendTo(0, TALK_AUDIO_PORT, TalkDatagram(k, Codes(k)));
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
    ASSERT_TRUE(dev.WaitSinkSamples(640, 5000));
    dev.StallCapture(true);
    dev.StallPlayback(true);
    // Sound captured before the stall gets time to arrive and is then drained; anything received
    // later would be new.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Drain();
    EXPECT_FALSE(peer.Recv(&d, 100));  // the stalled microphone sends nothing

    auto t0 = Clock::now();
    API_talk_off();
    auto took = Clock::now() - t0;
    sending = false;
    sender.join();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(api_audio_capture_state(), TO_AUDIO_IDLE);
    EXPECT_EQ(api_audio_playback_state(), FROM_AUDIO_IDLE);
    EXPECT_EQ(API_GetAudioState(), AUDIO_CONTROL_IDLE);
    EXPECT_EQ(dev.OpenStreams(), 0);
    EXPECT_TRUE(trace.Contains("api_talk_turn_off"));
    EXPECT_TRUE(trace.Contains("AudioEncCleanup"));
    EXPECT_TRUE(trace.Contains("AudioDecCleanup"));
    // the local port was given back
    HostSocket again(*lan, 0, TALK_AUDIO_PORT);
    // This bind fails while the playback side still holds its socket.
    EXPECT_TRUE(again.bound());
}

TEST_F(TalkAudio, TalkOffWhileTheDeviceIsStillOpeningStopsThatSide)
{
    dev.Fail(AlsaPacedOp::HwParams, -EINVAL, 1000);  // every open retries for 3 s
    TalkOn(1);
    // Neither side is at RUN yet, so the stop has to end threads that are busy retrying the open.
    // The 6 s bound is twice the retry time, once for each side.
    EXPECT_EQ(api_audio_capture_state(), TO_AUDIO_START);
    EXPECT_EQ(api_audio_playback_state(), FROM_AUDIO_START);
    auto t0 = Clock::now();
    API_talk_off();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(api_audio_capture_state(), TO_AUDIO_IDLE);
    EXPECT_EQ(api_audio_playback_state(), FROM_AUDIO_IDLE);
    EXPECT_EQ(dev.OpenStreams(), 0);
}

TEST_F(TalkAudio, ATakenLocalPortLeavesPlaybackIdleWhileCaptureStillSends)
{
    HostSocket squatter(*lan, 0, TALK_AUDIO_PORT);
    ASSERT_TRUE(squatter.bound());
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    TalkOn(1);
    // No wait before this check: the bind is done within the talk-on call itself, not later in a
    // thread.
    EXPECT_TRUE(trace.Contains("________bind: Address already in use\n"));
    EXPECT_EQ(api_audio_playback_state(), FROM_AUDIO_IDLE);
    Datagram d;
    EXPECT_TRUE(peer.Recv(&d, 5000));
    EXPECT_EQ(api_audio_playback_cancel(), -1);
}

TEST_F(TalkAudio, SidesWhoseDeviceCannotOpenEndThemselvesAndTheNextTalkWorks)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    // Two failures, one for each side's open, so that the next talk finds a working device.
    dev.Fail(AlsaPacedOp::Open, -ENOENT, 2);
    TalkOn(1);
    ASSERT_TRUE(WaitUntil(5000, [] {
        return api_audio_capture_state() == TO_AUDIO_IDLE && api_audio_playback_state() == FROM_AUDIO_IDLE;
    }));
    Datagram d;
    EXPECT_FALSE(peer.Recv(&d, 100));
    API_talk_off();
    TalkOn(1);
    ASSERT_TRUE(peer.Recv(&d, 5000));
    AVPackHead h{};
    MediaHead_Unpack(d.bytes.data(), d.bytes.size(), &h);
    EXPECT_EQ(h.FrameNo, 1);
    EXPECT_TRUE(PlaybackRunning(5000));
}

TEST_F(TalkAudio, ACaptureReadFailureEndsItsThreadUntilTalkOff)
{
    HostSocket peer(*lan, 1, TALK_AUDIO_PORT);
    // A single failure, so a second capture started by the next talk-on would read well and its
    // datagrams would reach the peer. The failing read is the first, so none comes from before it
    // either.
    dev.Fail(AlsaPacedOp::Readi, -EIO, 1);
    TalkOn(1);
    ASSERT_TRUE(WaitUntil(5000, [&] { return trace.Contains("Fail to read samples"); }));
    ASSERT_TRUE(WaitUntil(5000, [&] { return trace.Contains("AudioEncCleanup"); }));
    // A device that cannot open, by contrast, returns the side to idle by itself.
    EXPECT_EQ(api_audio_capture_state(), TO_AUDIO_RUN);  // stays until talk-off
    TalkOn(1);                                           // starts no second capture
    Datagram d;
    EXPECT_FALSE(peer.Recv(&d, 300));
    API_talk_off();
    EXPECT_EQ(api_audio_capture_state(), TO_AUDIO_IDLE);
    TalkOn(1);
    EXPECT_TRUE(peer.Recv(&d, 5000));
}
