// A tarvisk unit and a station unit, each in a network namespace of its own with its own unit
// root and simulated co-processor, call each other both ways and talk: tarvisk's single caller
// speaks the 6-byte call payloads, which station's analyzer takes with the sender's node id
// from the transport, and station's 10-byte invite reaches tarvisk's be-called task. Talk
// audio goes through each unit root's ALSA file plugin, as between two stations (tarvisk's
// file may hold its start-up tune before the talk).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "coproc_sim/bus_calls.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/station_unit.h"
#include "support/talk_judge.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::BusCalls;

// Both units' device tables: the two gateways in extend mode YQ_32, and one room row. Only in
// that mode does tarvisk answer a link query for its room with the call it holds; in every
// other mode its answer says the room is free, and a calling station ends the call at its
// first link check during the talk.
const char kRegistry[] =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n";
const char kRoomTable[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\nvalue=,10,1,0101,Room 1,0\r\n";
const char kGatewayTable[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,198.51.100.10,10,Gateway_JOV,YQ_32,Tarvisk,0010,0\r\n"
    "value=,198.51.100.11,11,Gateway_JOV,YQ_32,Station,0011,0\r\n";

void WriteTables(const UnitRoot_Fixture& root)
{
    root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
    root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
    root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGatewayTable);
}

// The callee's room 0-1 is free as its link answer tells a station (a unit that has just hung
// up keeps its call link until its talk audio has stopped)
bool LinkFree(const NetLan& lan, PeerStation& tool, int host)
{
    PeerPacket answer;
    IP_Call_Link_Run_Stru link{};
    return tool.SendRequest(lan.IpNet(host), 0x1001, {'0', 0, 0, 0, 0, 1}, &answer, 3000) == 0 &&
           CallLink_Unpack(answer.payload.data(), int(answer.payload.size()), &link) == 0 && link.Status == CLink_Idle;
}

// One call from caller's bus device 0-4 to callee's device 0-1, once the callee is free:
// ringing, answer, talk until a second of each side arrived unchanged, the caller's device
// hangs up.
void CallAndTalk(const NetLan& lan, PeerStation& tool, StationUnit& caller, uint16_t caller_gw,
                 StationUnit& callee, int callee_host, uint16_t callee_gw,
                 const std::vector<int16_t>& said_by_caller, const std::vector<int16_t>& said_by_callee)
{
    ASSERT_TRUE(WaitUntil([&] { return LinkFree(lan, tool, callee_host); }, 20000));
    const std::string incoming = "incoming: gateway " + std::to_string(caller_gw) + " device 0-4 calls device 0-1";
    ASSERT_TRUE(caller.calls->Place({.gatewayid = 0, .ip = 0, .rt = 0, .code = 4},
                                    {.gatewayid = callee_gw, .ip = 0, .rt = 0, .code = 1}));
    ASSERT_TRUE(callee.calls->WaitEvent(incoming, 20000)) << caller.Traces() << callee.Traces();
    ASSERT_TRUE(caller.calls->WaitEvent("ringing: the far device rings", 10000)) << caller.Traces();
    ASSERT_TRUE(callee.calls->Answer());
    ASSERT_TRUE(caller.calls->WaitEvent("answered", 10000)) << caller.Traces() << callee.Traces();

    const std::vector<int16_t> heard_by_callee = TalkJudge_ThroughMuLaw(said_by_caller),
                               heard_by_caller = TalkJudge_ThroughMuLaw(said_by_callee);
    size_t to_callee = 0, to_caller = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            to_callee = TalkJudge_LongestRun(callee.Played(), heard_by_callee);
            to_caller = TalkJudge_LongestRun(caller.Played(), heard_by_caller);
            return to_callee >= 8000 && to_caller >= 8000;
        },
        60000))
        << "to the called unit " << to_callee << ", to the calling unit " << to_caller << " samples";

    ASSERT_TRUE(caller.calls->HangUp());
    ASSERT_TRUE(callee.calls->WaitEvent("hang-up: the calling station hung up", 10000)) << callee.Traces();
    ASSERT_TRUE(caller.calls->WaitEvent("ended: the far side acknowledged the hang-up", 10000)) << caller.Traces();
    EXPECT_TRUE(WaitUntil([&] { return caller.calls->phase() == BusCalls::Phase::Idle; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return callee.calls->phase() == BusCalls::Phase::Idle; }, 5000));
    const std::string t = caller.Traces();
    const std::string at = "(" + std::string(callee_gw < 100 ? "0" : "") + std::to_string(callee_gw) + ",0001) OK";
    EXPECT_NE(std::string::npos, t.find("[Link]" + at)) << t;
    EXPECT_NE(std::string::npos, t.find("[Talk]" + at)) << t;
}

TEST(TarviskStationCall, BothProgramsCallEachOtherAndTalk)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(3);
    // node ids 10 and 11 at .10 and .11
    const std::vector<int16_t> said_t = TalkJudge_Pattern(8000 * 6, 3), said_s = TalkJudge_Pattern(8000 * 6, 4);
    StationUnit t(lan, 0, "tarvisk"), s(lan, 1);
    WriteTables(t.root);
    WriteTables(s.root);
    t.Prepare(10, said_t);
    s.Prepare(11, said_s);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.sim->SetBusDeviceAnswers(1, true);
    s.sim->SetBusDeviceAnswers(1, true);
    t.Start();
    s.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // a PC tool on the third host asks the callee's link before each call
    PeerStation tool;
    int rc = -1;
    lan.RunIn(2, [&] { rc = tool.Start(); });
    ASSERT_EQ(0, rc);

    {
        SCOPED_TRACE("tarvisk calls station");
        CallAndTalk(lan, tool, t, 10, s, 1, 11, said_t, said_s);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
        SCOPED_TRACE("station calls tarvisk");
        CallAndTalk(lan, tool, s, 11, t, 0, 10, said_s, said_t);
    }
    EXPECT_TRUE(t.Alive()) << t.Traces();
    EXPECT_TRUE(s.Alive()) << s.Traces();
}

}  // namespace
