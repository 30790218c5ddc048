// ctest: tsan
// Camera requests to the co-processor's camera object (116) over the real serial link, and the
// control task's video notices (LED and camera), against the co-processor simulator.
#include "app/task_monitor/camera_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_reply.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using coproc_sim::CoprocSim;
using coproc_sim::ObjectScript;
using coproc_sim::Received;
using coproc_sim::Reply;

// Runs the camera functions on the control task's thread and compares their results with the
// requests the simulator received. A test scripts the simulator's answer for the camera object,
// makes the call through control, and finds the request in the simulator's log by its position.
// The log is not cleared during a test, so requests are counted from the beginning. SetUp starts
// the runtime, then the serial link, then the task runner; TearDown begins with the runner and
// also clears the shared monitor state.
class CameraControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        VideoService_ResetForTest();
        Monitor_Clear();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
        enable_video_server();
    }
    void TearDown() override
    {
        control.reset();
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        VideoService_ResetForTest();
        Monitor_Clear();
        // Tests write these three fields directly and an on request carries them, so a value left
        // here would change the bytes of a later test.
        one_monitor.apply_type.store(0);
        one_monitor.limit_time.store(0);
        one_monitor.source_dev_addr.store(0);
    }
    // the camera requests the simulator got, as bytes
    std::vector<Bytes> CameraRequests() const
    {
        // Rebuilt from the whole log on each call, oldest first. has_head is tested before head is
        // read.
        std::vector<Bytes> out;
        for (const Received& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == OBJ_ID_CAMERA) out.push_back(m.bytes);
        return out;
    }
    bool WaitRequests(size_t n) const
    {
        // n is the total since the test began, not the number of new requests. The wait is needed
        // because a call that expects no answer can return before its request has crossed the
        // link.
        return WaitUntil([&] { return CameraRequests().size() >= n; }, 5000);
    }
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<TaskRunner> control;
};

TEST_F(CameraControl, EachRequestsNineBytesAndItsResult)
{
    // The 3 given here shows up as byte 4 of the on and off requests.
    ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 3), 0);
    one_monitor.apply_type.store(64);
    // Sent low byte first, as 0x30, 0x01. The SIP test rows expect 0x2C, 0x01 and address 0, so
    // they do not depend on these stores.
    one_monitor.limit_time.store(0x0130);
    one_monitor.source_dev_addr.store(0x0122);  // the low byte goes out
    struct Row {
        const char* name;
        std::function<int()> call;
        Bytes script;  // the answer's rsp
        // On turns the refusal 1 into -1, while the link request passes its code 2 through, which
        // keeps busy apart from a failed request.
        int result;
        Bytes bytes;
    };
    const Row rows[] = {
        {"on", API_Camera_On, {}, 0, {116, 10, 0, 0, 3, 64, 0x30, 0x01, 0x22}},
        {"on refused", API_Camera_On, {1}, -1, {116, 10, 0, 0, 3, 64, 0x30, 0x01, 0x22}},
        {"off", API_Camera_Off, {}, 0, {116, 10, 1, 0, 3, 0, 0, 0, 0}},
        {"link free", [] { return API_Camera_ReqLink(5, 32); }, {}, 0, {116, 10, 2, 0, 5, 32, 0, 0, 0}},
        {"link busy", [] { return API_Camera_ReqLink(5, 32); }, {2}, 2, {116, 10, 2, 0, 5, 32, 0, 0, 0}},
        {"sip test on", API_Camera_On_forsiptest, {}, 0, {116, 0, 0, 0, 1, 64, 0x2C, 0x01, 0}},
        {"sip test off", API_Camera_Off_forsiptest, {}, 0, {116, 0, 1, 0, 1, 0, 0, 0, 0}},
    };
    size_t n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sim->Script(OBJ_ID_CAMERA, ObjectScript{.payload = r.script});
        // No row expects -9, so a call that did not run would show.
        int rc = -9;
        control->Run([&] { rc = r.call(); });
        EXPECT_EQ(rc, r.result);
        ASSERT_TRUE(WaitRequests(++n));
        EXPECT_EQ(CameraRequests()[n - 1], r.bytes);
    }
}

TEST_F(CameraControl, StaleAnswerIsDrainedAndAnotherDevicesAnswerIgnored)
{
    ASSERT_EQ(api_video_s_service_start_apply(ip_camera_multicast, 0, 3), 0);
    // a refusal left over from an earlier request
    const uint8_t stale[] = {10, 116, 0x80, 0, 3, 1};
    // Byte 2 is request type 0 with the top bit set, byte 4 device 3 and byte 5 the refusal. It
    // matches the coming on request, so the call would return -1 if it did not empty its queue
    // first.
    ASSERT_EQ(API_PostTaskReply(10, stale, sizeof stale), 0);
    int rc = -9;
    control->Run([&] { rc = API_Camera_On(); });
    EXPECT_EQ(rc, 0);

    TraceCapture traces;
    // This payload names the device too: 9, with rsp 0. A grant for device 9 must not satisfy a
    // call made for device 3, so the call has to run into its time-out.
    sim->Script(OBJ_ID_CAMERA, ObjectScript{.reply = Reply::Answer, .payload = {9, 0}});
    const auto t0 = Clock::now();
    control->Run([&] { rc = API_Camera_On(); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(rc, -1);
    // The lower bound shows that the call kept waiting after the wrong answer, with 100 ms of
    // slack below two seconds.
    EXPECT_GE(ms, 1900);
    EXPECT_TRUE(traces.Contains("API_Camera_open fail"));
}

TEST_F(CameraControl, SilenceFailsAfterTwoSecondsAndNoTaskWaitsForNothing)
{
    sim->Script(OBJ_ID_CAMERA, ObjectScript{.reply = Reply::Silent, .payload = {}});
    TraceCapture traces;
    int rc = -9;
    const auto t0 = Clock::now();
    control->Run([&] { rc = API_Camera_Off(); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(rc, -1);
    EXPECT_GE(ms, 1900);
    EXPECT_TRUE(traces.Contains("API_Camera_Off fail"));
    control->Run([&] { rc = API_Camera_ReqLink(4, 64); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(traces.Contains("API_Camera_ReqLink fail"));

    const auto t1 = Clock::now();
    // A bare thread is not a task and has no queue for an answer to arrive in. The call sends its
    // request and returns 0 at once, although the simulator is still silent.
    std::thread plain([&] { rc = API_Camera_On(); });
    plain.join();
    EXPECT_EQ(rc, 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t1).count(), 1000);
    // Off, link and on make three; byte 1 is the sender, 10 from the control task and 0 from the
    // bare thread.
    ASSERT_TRUE(WaitRequests(3));
    EXPECT_EQ(CameraRequests()[2][1], 0);
}

TEST_F(CameraControl, VideoNoticesSwitchTheLedAndTheCamera)
{
    struct Row {
        uint8_t notice;
        int monitor_state;
        int led_pattern;
        int camera_type;  // -1: no camera request
    };
    // The rows share one LED and depend on their order: the pattern expected for 112 is the
    // flashing that 110 left.
    const Row rows[] = {
        {106, MONITOR_IDLE, LED_STATUS_LightON, 0},
        {107, MONITOR_IDLE, LED_STATUS_LightOFF, 1},
        {106, MONITOR_MEMO, LED_STATUS_NormalFlashing, 0},
        {111, MONITOR_IDLE, LED_STATUS_LightOFF, -1},
        {110, MONITOR_IDLE, LED_STATUS_NormalFlashing, -1},
        {112, MONITOR_IDLE, LED_STATUS_NormalFlashing, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.notice));
        one_monitor.state.store(r.monitor_state);
        // Both counts are taken before the notice is processed, so the waits below see only its
        // own effects.
        const size_t before = CameraRequests().size();
        const int updates = sim->Led(LED_VIDEO).updates;
        const uint8_t msg[] = {10, 10, r.notice, 0};
        control->Run([&] { Survey_SundryMsg_Process(msg, sizeof msg); });
        // No LED update is expected for 112, and waiting for one would fail after 5 seconds.
        if (r.notice != 112) {
            ASSERT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).updates > updates; }, 5000));
        }
        EXPECT_EQ(sim->Led(LED_VIDEO).pattern, r.led_pattern);
        if (r.camera_type >= 0) {
            ASSERT_TRUE(WaitRequests(before + 1));
            // before is also the index of the new request, whose byte 2 is 0 for on and 1 for off.
            EXPECT_EQ(CameraRequests()[before][2], r.camera_type);
        } else {
            EXPECT_EQ(CameraRequests().size(), before);
        }
    }
}

}  // namespace
