// ctest: tsan
// Two real station processes, each in a network namespace of its own with its own unit root
// and simulated co-processor, call each other: a device on unit A's bus calls a device on unit
// B's bus, B's device answers, both talk, A's device hangs up. Talk audio goes through each
// unit root's ALSA file plugin: each unit captures known samples from its capture file, and
// the other unit's playback file must hold them (as G.711 mu-law carries them), so audio is
// seen to flow both ways end to end. While a call rings, the two units also carry each other's
// redial and transfer requests between their call servers.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/obj_Call_Business/caller_state_machine.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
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

namespace {

// the frame of sim from index from on that matches, waited for up to ms
bool WaitFrame(const CoprocSim& sim, size_t from, const std::function<bool(const coproc_sim::Received&)>& match,
               int ms, coproc_sim::Received* out = nullptr)
{
    return sim.WaitMessages(
        [&](const std::vector<coproc_sim::Received>& all) {
            for (size_t i = from; i < all.size(); i++)
                if (all[i].has_head && match(all[i])) {
                    if (out) *out = all[i];
                    return true;
                }
            return false;
        },
        ms);
}

// a call-server message of this number from the unit
std::function<bool(const coproc_sim::Received&)> CallServerMsg(uint8_t msg)
{
    return [msg](const coproc_sim::Received& r) {
        return r.head.msg_target_id == CALL_SERVER_OBJECT_ID && r.head.msg_type == msg && r.bytes.size() >= 26;
    };
}

// the business answer of task to a call message of this type: its result byte
std::function<bool(const coproc_sim::Received&)> Answer(uint8_t task, uint8_t type)
{
    return [task, type](const coproc_sim::Received& r) {
        return r.head.msg_target_id == CALL_SERVER_OBJECT_ID && r.head.msg_source_id == task &&
               r.head.msg_type == uint8_t(type | VDP_REPLY_BIT) && r.bytes.size() >= 26;
    };
}

CALLER_STRUCT CallMessage(uint8_t type, const Global_Addr_Stru& s, const Global_Addr_Stru& t,
                          const std::vector<uint8_t>& ext = {})
{
    CALLER_STRUCT m{};
    m.msg_head.msg_type = type;
    m.call_type = IpCallType_ZafUnicast;
    m.s_addr = s;
    m.t_addr = t;
    m.ext_len = int(ext.size());
    std::copy(ext.begin(), ext.end(), m.ext_buf);
    return m;
}

}  // namespace

// While B's device rings, each unit's call server asks something of the other station: A's a
// redial (A sends 0xE011, B's call server hears 24), B's a transfer (B asks A with 0xE012, A's
// call server hears 25 and decides; its decision goes back as 0xE092 with the request's id,
// and B's call server hears it as the result of its TRANSFER). A transfer that A refuses
// leaves both ringing; one that A agrees to ends A's part of the call.
TEST(CallBetweenStations, RedialAndTransferRequestsCrossBetweenTheUnits)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    Unit a(lan, 0), b(lan, 1);
    a.Prepare(10);
    b.Prepare(11);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    b.sim->SetBusDeviceAnswers(1, true);
    a.Start();
    b.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const Global_Addr_Stru a_src = {.gatewayid = 0, .ip = 0, .rt = 0, .code = 4};
    const Global_Addr_Stru a_dst = {.gatewayid = 11, .ip = 0, .rt = 0, .code = 1};
    ASSERT_TRUE(a.calls->Place(a_src, a_dst));
    ASSERT_TRUE(b.calls->WaitEvent("incoming: gateway 10 device 0-4 calls device 0-1, ringing", 20000))
        << a.Traces() << b.Traces();
    ASSERT_TRUE(a.calls->WaitEvent("ringing: the far device rings", 10000)) << a.Traces();
    // the call as B's call server knows it
    const std::vector<CALLSERVER_STRU> started = b.sim->CallServer().messages;
    const auto start = std::find_if(started.begin(), started.end(), [](const CALLSERVER_STRU& m) {
        return m.msg_head.msg_type == CallServer_Msg_IpStartCall;
    });
    ASSERT_NE(started.end(), start);
    const Global_Addr_Stru b_src = start->s_addr, b_dst = start->t_addr;

    // A's call server: the far device should call again
    size_t from_a = a.sim->Messages().size(), from_b = b.sim->Messages().size();
    ASSERT_TRUE(a.sim->SendCallMessage(MSG_ID_IP_CALLER, CallMessage(CALLER_MSG_REDIAL, a_src, a_dst)));
    coproc_sim::Received r;
    ASSERT_TRUE(WaitFrame(*a.sim, from_a, Answer(MSG_ID_IP_CALLER, CALLER_MSG_REDIAL), 10000, &r)) << a.Traces();
    EXPECT_EQ(CALL_RSP_ACCEPTED, r.bytes[25]);
    ASSERT_TRUE(WaitFrame(*b.sim, from_b, CallServerMsg(CallServer_Msg_SourceRedialReq), 10000)) << b.Traces();

    struct Case {
        const char* name;
        uint8_t decision;  // A's call server: 0 transferred, 1 refused
        uint8_t a_state;   // A's caller afterwards
    };
    const Case cases[] = {
        {"refused", 1, CALLER_STATE_RINGING},
        {"transferred", 0, CALLER_STATE_WAITING},
    };
    const std::vector<uint8_t> wish = {0x30, 0x02, 0x05, 0x11};  // B's call server's own bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        from_a = a.sim->Messages().size();
        from_b = b.sim->Messages().size();
        ASSERT_TRUE(b.sim->SendCallMessage(MSG_ID_IP_BECALLED, CallMessage(CALLER_MSG_TRANSFER, b_src, b_dst, wish)));
        // A's call server hears what B's wished, unchanged, and decides while B waits
        ASSERT_TRUE(WaitFrame(*a.sim, from_a, CallServerMsg(CallServer_Msg_TransferReq), 10000, &r)) << a.Traces();
        CALLSERVER_STRU asked{};
        ASSERT_EQ(0, CallServerMsg_Unpack(r.bytes.data(), int(r.bytes.size()), &asked));
        EXPECT_EQ(IpCallType_Sip, asked.ipcall_type);
        EXPECT_EQ(wish, std::vector<uint8_t>(asked.ext_buf, asked.ext_buf + asked.ext_len));
        ASSERT_TRUE(a.sim->SendCallMessage(MSG_ID_IP_CALLER,
                                           CallMessage(CALLER_MSG_TRANSFER, a_src, a_dst, {c.decision})));
        ASSERT_TRUE(WaitFrame(*a.sim, from_a, Answer(MSG_ID_IP_CALLER, CALLER_MSG_TRANSFER), 10000, &r));
        EXPECT_EQ(CALL_RSP_ACCEPTED, r.bytes[25]);
        // B's TRANSFER is answered with A's decision: the 0xE092 came back with B's request id
        ASSERT_TRUE(WaitFrame(*b.sim, from_b, Answer(MSG_ID_IP_BECALLED, CALLER_MSG_TRANSFER), 15000, &r))
            << b.Traces();
        EXPECT_EQ(c.decision == 0 ? CALL_RSP_ACCEPTED : CALL_RSP_REFUSED, r.bytes[25]) << b.Traces();
        // each task's state, by GETSTATE
        const size_t mark_a = a.sim->Messages().size(), mark_b = b.sim->Messages().size();
        ASSERT_TRUE(a.sim->SendCallMessage(MSG_ID_IP_CALLER, CallMessage(CALLER_MSG_GETSTATE, a_src, a_dst)));
        ASSERT_TRUE(b.sim->SendCallMessage(MSG_ID_IP_BECALLED, CallMessage(CALLER_MSG_GETSTATE, b_src, b_dst)));
        ASSERT_TRUE(WaitFrame(*a.sim, mark_a, Answer(MSG_ID_IP_CALLER, CALLER_MSG_GETSTATE), 10000, &r));
        EXPECT_EQ(c.a_state, r.bytes[25]);
        ASSERT_TRUE(WaitFrame(*b.sim, mark_b, Answer(MSG_ID_IP_BECALLED, CALLER_MSG_GETSTATE), 10000, &r));
        EXPECT_EQ(BECALLED_STATE_RINGING, r.bytes[25]);  // the transfer is B's call server's to carry out
    }
    EXPECT_TRUE(a.Alive()) << a.Traces();
    EXPECT_TRUE(b.Alive()) << b.Traces();
}
