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
#include "support/netns.h"
#include "support/station_process.h"
#include "support/station_unit.h"
#include "support/talk_judge.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::BusCalls;
using coproc_sim::CoprocSim;
using Unit = StationUnit;

}  // namespace

TEST(CallBetweenStations, ABusDeviceCallsAnotherUnitsDeviceAndBothTalk)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    const std::vector<int16_t> said_a = TalkJudge_Pattern(8000 * 6, 1);
    const std::vector<int16_t> said_b = TalkJudge_Pattern(8000 * 6, 2);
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
    // talk until a second of each side has arrived unchanged
    const std::vector<int16_t> heard_by_b = TalkJudge_ThroughMuLaw(said_a);
    const std::vector<int16_t> heard_by_a = TalkJudge_ThroughMuLaw(said_b);
    EXPECT_TRUE(TalkJudge_WaitBothWays(a, heard_by_a, b, heard_by_b, 8000, 60000));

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
    const size_t ab = TalkJudge_LongestMatch(b.Played(), heard_by_b);
    const size_t ba = TalkJudge_LongestMatch(a.Played(), heard_by_a);
    EXPECT_GE(ab, 8000u) << "A to B: B played " << b.Played().size() << " samples";
    EXPECT_GE(ba, 8000u) << "B to A: A played " << a.Played().size() << " samples";
    // and no more than real time: the capture side is paced
    EXPECT_LT(b.Played().size(), size_t(8000 * 20));
    EXPECT_LT(a.Played().size(), size_t(8000 * 20));
}
