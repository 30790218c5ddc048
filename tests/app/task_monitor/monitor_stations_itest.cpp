// Two real station processes, each in a namespace of its own with its own co-processor: unit
// A's monitor object asks task 119 to watch a door camera behind unit B (gateway 11). B grants
// the link, switches its camera on and serves it; A's screen shows B's camera (the PC camera
// stamps its frame numbers into the picture). A's talk request reaches B's monitor object and
// talk flows both ways (each unit's capture file heard in the other's playback file), and a
// stop from A's monitor object ends the video on both units.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_table.h"
#include "board/pc_fb.h"
#include "support/frame_code.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/station_unit.h"
#include "support/talk_judge.h"
#include "support/wait_until.h"

namespace {

constexpr uint8_t kCameraOn = 0, kCameraOff = 1;  // object 116's message types
constexpr uint8_t kDoorRes = 1;                   // door station 10-0, bus device 320

// the frame number in a unit's screen picture, -1 when none can be read
int ScreenFrame(const StationUnit& u)
{
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    if (!ScreenPng_Read(u.root.Path(PcFb_ScreenPath()), &rgb, &w, &h) || w != 640 || h != 480) return -1;
    const std::vector<uint8_t> y = ScreenPng_Luma(rgb);
    return FrameCode_Read(y.data(), w, h);
}

// camera messages of a given type that a unit sent its co-processor
size_t CameraMessages(const StationUnit& u, uint8_t type)
{
    size_t n = 0;
    for (const auto& m : u.sim->Messages())
        if (m.has_head && m.head.msg_target_id == 116 && m.head.msg_type == type) n++;
    return n;
}

// answers of task 119 to the monitor object's requests of this type
std::vector<uint8_t> MonitorAnswers(const StationUnit& u, uint8_t type)
{
    std::vector<uint8_t> results;
    for (const auto& m : u.sim->Messages())
        if (m.has_head && m.head.msg_target_id == MSG_ID_MONITOR && m.head.msg_type == (type | 0x80) &&
            m.bytes.size() >= 5)
            results.push_back(m.bytes[4]);
    return results;
}

// notices of this type that task 119 sent a unit's monitor object
int MonitorNotices(const StationUnit& u, uint8_t type)
{
    int n = 0;
    for (const auto& m : u.sim->Messages())
        n += m.has_head && m.head.msg_target_id == MSG_ID_MONITOR && m.bytes.size() == MONITOR_NOTICE_LEN &&
             m.bytes[2] == type;
    return n;
}

}  // namespace

TEST(MonitorBetweenStations, AWatchesTheDoorCameraBehindBTalksWithItAndAStopEndsItOnBoth)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    NetLan lan(2);
    const std::vector<int16_t> said_a = TalkJudge_Pattern(8000 * 6, 3);
    const std::vector<int16_t> said_b = TalkJudge_Pattern(8000 * 6, 4);
    StationUnit a(lan, 0), b(lan, 1);
    a.Prepare(10, said_a);
    b.Prepare(11, said_b);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    b.sim->SetBusDeviceAnswers(319 + kDoorRes, true);  // B's door station answers its linking check
    a.Start();
    b.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // A's monitor object: watch resource 1 behind gateway 11 for 60 s, as a monitor (apply 64)
    ASSERT_TRUE(a.sim->SendMonitorRequest(MonMsgType_YqReqCleint, 11, kDoorRes, MON_APPLY_MONITOR, 60, 0));
    ASSERT_TRUE(WaitUntil([&] { return !MonitorAnswers(a, MonMsgType_YqReqCleint).empty(); }, 20000)) << a.Traces();
    EXPECT_EQ(0, MonitorAnswers(a, MonMsgType_YqReqCleint).front()) << a.Traces() << b.Traces();

    // B serves its camera: camera on at its co-processor, the video LED lit
    EXPECT_TRUE(WaitUntil([&] { return CameraMessages(b, kCameraOn) >= 1; }, 10000)) << b.Traces();
    EXPECT_TRUE(WaitUntil([&] { return b.sim->Led(4).pattern > 0; }, 10000)) << b.Traces();
    // A shows B's camera: frame numbers that rise in A's screen picture
    int first = -1, later = -1;
    ASSERT_TRUE(WaitUntil([&] { return (first = ScreenFrame(a)) >= 0; }, 30000)) << a.Traces();
    EXPECT_TRUE(WaitUntil([&] { return (later = ScreenFrame(a)) > first; }, 30000)) << first << " " << later;

    // A's monitor object asks to talk: B's monitor object hears of it, and both talk
    ASSERT_TRUE(a.sim->SendMonitorRequest(MonMsgType_YqTalk));
    EXPECT_TRUE(WaitUntil([&] { return MonitorNotices(b, MON_NOTICE_TALK) == 1; }, 10000)) << b.Traces();
    const std::vector<int16_t> heard_by_b = TalkJudge_ThroughMuLaw(said_a);
    const std::vector<int16_t> heard_by_a = TalkJudge_ThroughMuLaw(said_b);
    EXPECT_TRUE(TalkJudge_WaitBothWays(a, heard_by_a, b, heard_by_b, 8000, 60000))
        << "A to B " << TalkJudge_LongestMatch(b.Played(), heard_by_b) << ", B to A "
        << TalkJudge_LongestMatch(a.Played(), heard_by_a);

    // the stop: A's client ends, B's server follows with camera off and LED off
    const size_t off_before = CameraMessages(b, kCameraOff);
    ASSERT_TRUE(a.sim->SendMonitorRequest(MonMsgType_YqReqCleintClose));
    EXPECT_TRUE(WaitUntil([&] { return !MonitorAnswers(a, MonMsgType_YqReqCleintClose).empty(); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return CameraMessages(b, kCameraOff) > off_before; }, 20000)) << b.Traces();
    EXPECT_TRUE(WaitUntil([&] { return b.sim->Led(4).pattern == 0; }, 10000)) << b.Traces();
    // and A reports idle again to its monitor object
    EXPECT_TRUE(WaitUntil(
        [&] {
            a.sim->SendMonitorRequest(MonMsgType_Query);
            const std::vector<uint8_t> s = MonitorAnswers(a, MonMsgType_Query);
            return !s.empty() && s.back() == MONITOR_IDLE;
        },
        10000));
    EXPECT_TRUE(a.Alive()) << a.Traces();
    EXPECT_TRUE(b.Alive()) << b.Traces();
}
