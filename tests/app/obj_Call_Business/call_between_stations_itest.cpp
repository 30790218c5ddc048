// ctest: tsan
// Two real station processes, each in a network namespace of its own with its own unit root
// and simulated co-processor, call each other: a device on unit A's bus calls a device on unit
// B's bus, B's device answers, both talk, A's device hangs up. Talk audio goes through each
// unit root's ALSA file plugin: each unit captures known samples from its capture file, and
// the other unit's playback file must hold them (as G.711 mu-law carries them), so audio is
// seen to flow both ways end to end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coproc_sim/bus_calls.h"
#include "coproc_sim/coproc_sim.h"
#include "support/g711_ref.h"
#include "support/netns.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::BusCalls;
using coproc_sim::CoprocSim;
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<int16_t> ReadRaw(const std::string& path)
{
    const std::string b = ReadText(path);
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = int16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
    return s;
}

// pseudo-random speech-level samples: every window of 64 is unique
std::vector<int16_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<int16_t> s(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = int16_t(int((x >> 16) & 0x3FFF) - 0x2000);
    }
    return s;
}

void WriteRaw(const std::string& path, const std::vector<int16_t>& s)
{
    std::ofstream out(path, std::ios::binary);
    for (int16_t v : s) {
        out.put(char(uint16_t(v) & 0xFF));
        out.put(char(uint16_t(v) >> 8));
    }
}

// what the peer plays of these samples: each one through mu-law and back
std::vector<int16_t> ThroughMuLaw(const std::vector<int16_t>& s)
{
    std::vector<int16_t> out(s.size());
    for (size_t i = 0; i < s.size(); i++) out[i] = g711_ref::RefUlawExpand(g711_ref::RefUlawCompress(s[i]));
    return out;
}

// the longest run of played samples that equals the sent ones from some offset on
size_t LongestMatch(const std::vector<int16_t>& played, const std::vector<int16_t>& sent)
{
    size_t best = 0;
    if (played.size() < 64) return 0;
    for (size_t k = 0; k + 64 <= sent.size(); k++) {
        if (!std::equal(played.begin(), played.begin() + 64, sent.begin() + long(k))) continue;
        size_t n = 0;
        while (n < played.size() && k + n < sent.size() && played[n] == sent[k + n]) n++;
        best = std::max(best, n);
    }
    return best;
}

// One unit: its root, its co-processor with the call server's bus side, its station process.
struct Unit {
    Unit(const NetLan& lan, int host) : lan_(lan), host_(host) {}
    ~Unit() { Stop(); }

    void Prepare(uint16_t node_id, const std::vector<int16_t>& capture)
    {
        char mac[7] = {0x02, 0x00, char(0xc6), 0x33, 0x64, char(0x0a + host_), 0};
        char sn[64];
        snprintf(sn, sizeof sn, "#mfg_sn 0200c63364%02x\r\n#ip_node_id %u\n#dip_set_node_id 0\n", 0x0a + host_, node_id);
        root.WriteFile("/mnt/nand1-1/mfg_sn", sn);
        WriteRaw(root.Path("/tmp/sound/default1.in.raw"), capture);
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(0, sim->Open());
        sim->SetChipId(reinterpret_cast<const uint8_t*>(mac));
        calls = std::make_unique<BusCalls>(*sim);
        calls->Start();
    }

    void Start()
    {
        const std::string bin = std::string(STATION_BINARY_DIR) + "/bin/station";
        ASSERT_EQ(0, access(bin.c_str(), X_OK)) << bin << " is not built";
        const std::string out = root.Path("/tmp/station.out");
        const std::string env_root = "STATION_ROOT=" + root.root();
        const std::string env_home = "HOME=" + root.root() + "/";
        const std::string ns = lan_.Name(host_);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", "-u", "ALSA_CONFIG_PATH", env_root.c_str(),
                   env_home.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(WaitUntil([&] { return Traces().find("station: started") != std::string::npos; }, 20000))
            << Traces();
        // network management's start work has asked the co-processor: the unit is up
        ASSERT_TRUE(WaitUntil([&] { return sim->Network().chip_id_requests >= 1; }, 20000));
    }

    void Stop()
    {
        if (calls) calls->Stop();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    // the station process still runs (it did not end or crash during the call)
    bool Alive() const
    {
        int st = 0;
        return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
    }

    std::string Traces() const { return ReadText(root.Path("/tmp/station.out")); }
    std::vector<int16_t> Played() const { return ReadRaw(root.Path("/tmp/sound/default0.out.raw")); }

    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<BusCalls> calls;

private:
    const NetLan& lan_;
    int host_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(CallBetweenStations, ABusDeviceCallsAnotherUnitsDeviceAndBothTalk)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    const std::vector<int16_t> said_a = Pattern(8000 * 6, 1), said_b = Pattern(8000 * 6, 2);
    Unit a(lan, 0), b(lan, 1);
    a.Prepare(10, said_a);
    b.Prepare(11, said_b);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    b.sim->SetBusDeviceAnswers(1, true);  // B's device 0-1 is on its bus
    a.Start();
    b.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // A's device 0-4 calls device 0-1 behind gateway 11; the call server names only the gateway
    ASSERT_TRUE(a.calls->Place({.gatewayid = 0, .ip = 0, .rt = 0, .code = 4},
                               {.gatewayid = 11, .ip = 0, .rt = 0, .code = 1}));
    ASSERT_TRUE(b.calls->WaitEvent("incoming: gateway 10 device 0-4 calls device 0-1, ringing", 20000))
        << a.Traces() << b.Traces();
    ASSERT_TRUE(a.calls->WaitEvent("ringing: the far device rings", 10000)) << a.Traces();

    ASSERT_TRUE(b.calls->Answer());
    ASSERT_TRUE(a.calls->WaitEvent("answered", 10000)) << a.Traces() << b.Traces();
    // talk until a second of each side has arrived unchanged (a slow machine or a sanitizer
    // build starts the talk later, not shorter)
    const std::vector<int16_t> heard_by_b = ThroughMuLaw(said_a), heard_by_a = ThroughMuLaw(said_b);
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return LongestMatch(b.Played(), heard_by_b) >= 8000 && LongestMatch(a.Played(), heard_by_a) >= 8000;
        },
        60000));

    ASSERT_TRUE(a.calls->HangUp());
    ASSERT_TRUE(b.calls->WaitEvent("hang-up: the calling station hung up", 10000)) << b.Traces();
    ASSERT_TRUE(a.calls->WaitEvent("ended: the far side acknowledged the hang-up", 10000)) << a.Traces();
    EXPECT_TRUE(WaitUntil([&] { return a.calls->phase() == BusCalls::Phase::Idle; }, 5000));
    EXPECT_EQ(BusCalls::Phase::Idle, b.calls->phase());

    // both call tasks logged the call
    const std::string ta = a.Traces();
    EXPECT_NE(std::string::npos, ta.find("[Link](011,0001) OK")) << ta;
    EXPECT_NE(std::string::npos, ta.find("[Dail](011,0001) OK")) << ta;
    EXPECT_NE(std::string::npos, ta.find("[Talk](011,0001) OK")) << ta;

    EXPECT_TRUE(a.Alive()) << ta;
    EXPECT_TRUE(b.Alive()) << b.Traces();
    a.Stop();
    b.Stop();
    // at least one second of each side arrived unchanged and in order
    const size_t ab = LongestMatch(b.Played(), heard_by_b);
    const size_t ba = LongestMatch(a.Played(), heard_by_a);
    EXPECT_GE(ab, 8000u) << "A to B: B played " << b.Played().size() << " samples";
    EXPECT_GE(ba, 8000u) << "B to A: A played " << a.Played().size() << " samples";
    // and no more than real time: the capture side is paced
    EXPECT_LT(b.Played().size(), size_t(8000 * 20));
    EXPECT_LT(a.Played().size(), size_t(8000 * 20));
}
