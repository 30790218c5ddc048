// The camera handle on the PC camera: start sequence, refusals, frames and their pacing,
// the close path, in both programs' forms.
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "app/byte_order.h"
#include "app/variant.h"
#include "board/pc_camera.h"
#include "board/pc_fb.h"
#include "support/dev_driver_suite.h"
#include "support/frame_code.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"

namespace {

constexpr const char* kFb = "/dev/fb0";
constexpr uint32_t kDisplayMode = 0x40047632;

// Collects the microseconds passed to the sleep hook. The lock lets the hook and the test run on
// different threads.
struct Sleeps {
    std::mutex lock;
    std::vector<uint32_t> asked;
} sleeps;

void RecordSleep(uint32_t us)
{
    std::lock_guard<std::mutex> g(sleeps.lock);
    sleeps.asked.push_back(us);
}

// Swaps the list out, so each call returns only the sleeps since the previous call and leaves the
// record empty. Calling it for its side effect discards old entries.
std::vector<uint32_t> Asked()
{
    std::lock_guard<std::mutex> g(sleeps.lock);
    std::vector<uint32_t> a;
    a.swap(sleeps.asked);
    return a;
}

// the ioctls the unit made on a device, in order
std::vector<DevCall> Ioctls(const char* path, uint32_t request = 0)
{
    // A request of 0 acts as a wildcard and collects the ioctls of every kind.
    std::vector<DevCall> out;
    for (const DevCall& c : DevLayer_Calls(path))
        if (c.op == DevOp::Ioctl && (request == 0 || c.request == request)) out.push_back(c);
    return out;
}

// descriptors and mappings the unit still holds on a device
struct Held {
    int open = 0, mapped = 0;
};
// Balances the log: successful opens against closes, successful mappings against unmappings.
// Refused calls do not count. The log starts at the last clear or reset, so the result is only
// meaningful if the handle's whole life lies after that point.
Held HeldOn(const char* path)
{
    Held h;
    for (const DevCall& c : DevLayer_Calls(path)) {
        if (c.op == DevOp::Open && c.result >= 0) ++h.open;
        if (c.op == DevOp::Close) --h.open;
        if (c.op == DevOp::Mmap && c.result == 0) ++h.mapped;
        if (c.op == DevOp::Munmap) --h.mapped;
    }
    return h;
}

// The position is a byte offset into the ioctl's argument block, not a word index: 12 reads the
// fourth 32-bit field.
uint32_t Word(const DevCall& c, size_t at) { return GetLe32(c.block.data() + at); }

class V4lTest : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        Variant_Select(ProgramKind::Station);
        V4l_ResetForTest();
        V4l_SetSleepForTest(RecordSleep);
        // Throws away sleeps left over from an earlier test, since the record is a global.
        Asked();
        PcCamera_SetWaiting(false);
    }
    void TearDown() override
    {
        V4l_ResetForTest();
        // The selected program outlives the test, so tests that switch to Tarvisk must not leave
        // it set for the next one.
        Variant_Select(ProgramKind::Station);
        DevDriverSuite::TearDown();
    }
};

TEST_F(V4lTest, StartSequenceThenClosePath)
{
    TraceCapture tc;
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 640, 480), 0);
    ASSERT_NE(obj.Data, nullptr);
    auto* info = static_cast<V4lInfo*>(obj.Data);
    EXPECT_GT(info->FD, 0);
    EXPECT_EQ(info->UseMMap, 1);
    EXPECT_EQ(info->FrameSize, 640 * 480 * 2);
    EXPECT_EQ(info->Frame, 0);
    EXPECT_EQ(info->FrameFmt, 50);
    EXPECT_NE(info->pu8VidBuf, nullptr);
    EXPECT_EQ(info->MBufs.frames, PC_CAMERA_FRAMES);
    EXPECT_TRUE(tc.Contains("set_sensor_vd_format: before=0"));
    EXPECT_TRUE(tc.Contains("set_sensor_vd_format: after=0"));
    EXPECT_TRUE(tc.Contains("User Packet View Win Width , Height = 720, 576"));
    EXPECT_TRUE(tc.Contains("User Packet View Win Position X , Y = 0, 0"));

    // the standard on a descriptor of its own, then the handle's sequence
    std::vector<DevCall> calls = DevLayer_Calls(V4L_DEVICE);
    std::vector<std::pair<DevOp, uint32_t>> seq;
    // Calls other than ioctls get request 0, so that the whole sequence can be compared as plain
    // pairs.
    for (const DevCall& c : calls) seq.push_back({c.op, c.op == DevOp::Ioctl ? c.request : 0});
    const std::vector<std::pair<DevOp, uint32_t>> want = {
        {DevOp::Open, 0},  {DevOp::Ioctl, VIDIOC_S_CTRL},  {DevOp::Ioctl, VIDIOC_G_CTRL}, {DevOp::Close, 0},
        {DevOp::Open, 0},  {DevOp::Ioctl, VIDIOCGCAP},     {DevOp::Ioctl, VIDIOCGPICT},   {DevOp::Ioctl, VIDIOCSPICT},
        {DevOp::Ioctl, VIDIOCGMBUF}, {DevOp::Mmap, 0},     {DevOp::Ioctl, VIDIOCMCAPTURE}, {DevOp::Ioctl, VIDIOCSPREVIEW},
        {DevOp::Ioctl, VIDIOCMCAPTURE}, {DevOp::Ioctl, VIDIOCSWIN}, {DevOp::Ioctl, VIDIOCCAPTURE},
    };
    // This has to be an assertion that stops the test, because the checks below index calls by
    // their position in this sequence, up to calls[14].
    ASSERT_EQ(seq, want);
    EXPECT_EQ(Word(calls[1], 0), 4u);                    // control 4, PAL
    EXPECT_EQ(Word(calls[1], 4), 0u);
    EXPECT_EQ(calls[7].block.size(), VIDEO_PICTURE_LEN);
    EXPECT_EQ(GetLe16(calls[7].block.data() + 10), 16);  // depth
    EXPECT_EQ(GetLe16(calls[7].block.data() + 12), 7);   // palette
    // The mapping covers the full size reported by the device for all its buffers, not the size of
    // one frame.
    EXPECT_EQ(calls[9].len, size_t(info->MBufs.size));
    // The fields are little-endian 32-bit words: 0xE0 + 1 * 256 = 480 for the height, which comes
    // before the width, 0x80 + 2 * 256 = 640.
    const uint8_t first[] = {0, 0, 0, 0, 0xE0, 1, 0, 0, 0x80, 2, 0, 0, 0, 0, 0, 0};  // frame 0, 480, 640, format 0
    EXPECT_EQ(calls[10].block, std::vector<uint8_t>(first, first + 16));
    EXPECT_EQ(Word(calls[11], 0), 1u);                   // preview on
    EXPECT_EQ(Word(calls[12], 12), 50u);                 // format 50
    // 0xD0 + 2 * 256 = 720 and 0x40 + 2 * 256 = 576. The initialiser leaves the remaining bytes at
    // zero, so the comparison also proves that the unit sends no stray values in the rest of the
    // block.
    const uint8_t win[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 2, 0, 0, 0x40, 2, 0, 0};  // 0, 0, 720, 576, rest 0
    EXPECT_EQ(calls[13].block, std::vector<uint8_t>(win, win + 32));
    EXPECT_EQ(Word(calls[14], 0), 0u);                   // 0 starts capture
    auto fb = Ioctls(kFb);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].request, kDisplayMode);
    // The display mode travels as the ioctl argument itself and not through a pointer, so the log
    // has a value but no block.
    EXPECT_TRUE(fb[0].block.empty());
    EXPECT_EQ(fb[0].value, 5u);
    EXPECT_EQ(PcFb_DisplayMode(), 5u);
    PcCameraState st = PcCamera_State();
    EXPECT_TRUE(st.capturing);
    EXPECT_TRUE(st.previewing);

    // Empties the log so that the close path can be checked by index from 0.
    DevLayer_ClearCalls();
    CloseV4LDevice(&obj);
    EXPECT_EQ(obj.Data, nullptr);
    calls = DevLayer_Calls(V4L_DEVICE);
    // Exactly four calls, in this order: preview off, capture stopped, buffers unmapped,
    // descriptor closed. The device is quiet before its memory is let go.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].request, VIDIOCSPREVIEW);
    EXPECT_EQ(Word(calls[0], 0), 0u);
    EXPECT_EQ(calls[1].request, VIDIOCCAPTURE);
    EXPECT_EQ(Word(calls[1], 0), 1u);                    // 1 stops
    EXPECT_EQ(calls[2].op, DevOp::Munmap);
    EXPECT_EQ(calls[3].op, DevOp::Close);
    fb = Ioctls(kFb);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].value, 1u);
    EXPECT_EQ(DevLayer_Calls(kFb).back().op, DevOp::Close);
    EXPECT_EQ(PcFb_DisplayMode(), 1u);
    EXPECT_FALSE(PcCamera_State().capturing);
    EXPECT_FALSE(PcCamera_State().previewing);

    // the standard is set once per process
    DevLayer_ClearCalls();
    ASSERT_EQ(InitV4l(&obj, 320, 240), 0);
    // The second start in the same process must skip the control ioctl, although the first handle
    // has been closed and the size is different.
    EXPECT_TRUE(Ioctls(V4L_DEVICE, VIDIOC_S_CTRL).empty());
    CloseV4LDevice(&obj);
    // The log was cleared before the second start, so these balances cover that handle from open
    // to close.
    EXPECT_EQ(HeldOn(V4L_DEVICE).open, 0);
    EXPECT_EQ(HeldOn(kFb).open, 0);
}

// The Tarvisk form leaves out the preview ioctl but still switches the display mode to 5, as the
// Station form does.
TEST_F(V4lTest, TestProgramStartsWithoutPreview)
{
    Variant_Select(ProgramKind::Tarvisk);
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 640, 480), 0);
    EXPECT_TRUE(Ioctls(V4L_DEVICE, VIDIOCSPREVIEW).empty());
    EXPECT_FALSE(PcCamera_State().previewing);
    EXPECT_EQ(PcFb_DisplayMode(), 5u);
    CloseV4LDevice(&obj);
}

// Whatever went wrong with the standard, it is not tried again, and the start goes on.
TEST_F(V4lTest, StandardIsSetOncePerProcessAlsoAfterAFailure)
{
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        const char* trace;
    } const cases[] = {
        {"open", DevOp::Open, 0, "Can not open video device "},
        {"set", DevOp::Ioctl, VIDIOC_S_CTRL, "set_sensor_vd_format VIDIOC_G_CTRL fail"},
        {"read_back", DevOp::Ioctl, VIDIOC_G_CTRL, "get_sensor_vd_format VIDIOC_G_CTRL fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLayer_ResetForTest();
        // Without this reset the first case would mark the standard as done, and the later cases
        // would never reach the call they refuse.
        V4l_ResetForTest();
        V4l_SetSleepForTest(RecordSleep);
        DevLayer_Refuse(V4L_DEVICE, c.op, c.request, EIO);
        TraceCapture tc;
        ENCODE_OBJ_t obj;
        EXPECT_EQ(InitV4l(&obj, 640, 480), 0);
        EXPECT_TRUE(tc.Contains(c.trace));
        // The line with the value read back must be missing in all three cases, because each of
        // them fails before the read-back completes.
        EXPECT_FALSE(tc.Contains("set_sensor_vd_format: after="));
        CloseV4LDevice(&obj);
        EXPECT_EQ(HeldOn(V4L_DEVICE).open, 0);
        // Drops the first start's calls, so any control ioctl found below can only come from the
        // second start.
        DevLayer_ClearCalls();
        ASSERT_EQ(InitV4l(&obj, 640, 480), 0);
        EXPECT_TRUE(Ioctls(V4L_DEVICE, VIDIOC_S_CTRL).empty());
        EXPECT_TRUE(Ioctls(V4L_DEVICE, VIDIOC_G_CTRL).empty());
        CloseV4LDevice(&obj);
    }
}

// Each failed start: -1, its line, a null handle, and nothing open or mapped on either
// device; a failure after the mapping runs the whole close path.
TEST_F(V4lTest, RefusedStartsLeaveNothingBehind)
{
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        // How many matching calls are refused. Two for the mapping, because the unit tries a
        // second map after the first is refused; 0 arms no refusal and leaves the failure to
        // capture_bit.
        int times;
        bool capture_bit;
        const char* trace;
        // True when the failure comes after the mapping, so the unit has to stop the device and
        // restore the display as a normal close does.
        bool close_path;
    } const cases[] = {
        // the standard's own open comes first
        {"open", DevOp::Open, 0, 2, true, "Can not open video device ", false},
        {"no_capture_bit", DevOp::Open, 0, 0, false, "Fatal: grab device does not handle capture", false},
        {"both_maps", DevOp::Mmap, 0, 2, true, " mmap error ", false},
        {"window", DevOp::Ioctl, VIDIOCSWIN, 1, true, "User VIDIOCSWIN error", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLayer_ResetForTest();
        PcCamera_SetWaiting(false);
        PcCamera_SetCaptureBit(c.capture_bit);
        if (c.times) DevLayer_Refuse(V4L_DEVICE, c.op, c.request, ENODEV, c.times);
        TraceCapture tc;
        ENCODE_OBJ_t obj;
        obj.Data = &obj;   // must come back null
        EXPECT_EQ(InitV4l(&obj, 640, 480), -1);
        EXPECT_EQ(obj.Data, nullptr);
        EXPECT_TRUE(tc.Contains(c.trace));
        EXPECT_EQ(HeldOn(V4L_DEVICE).open, 0);
        EXPECT_EQ(HeldOn(V4L_DEVICE).mapped, 0);
        EXPECT_EQ(HeldOn(kFb).open, 0);
        PcCameraState st = PcCamera_State();
        EXPECT_FALSE(st.capturing);
        EXPECT_FALSE(st.previewing);
        // The close path sets mode 1, whereas an earlier failure never touches the display and
        // leaves the 0 that follows the device reset.
        EXPECT_EQ(PcFb_DisplayMode(), c.close_path ? 1u : 0u);
        // The window is set before capture starts, so the one capture ioctl in the window case is
        // the stop sent by the close path.
        EXPECT_EQ(Ioctls(V4L_DEVICE, VIDIOCCAPTURE).size(), c.close_path ? 1u : 0u);
    }

    // a refused shared map falls back to a private one
    DevLayer_ResetForTest();
    PcCamera_SetWaiting(false);
    // One refusal only: it uses up the shared attempt and lets the private one through.
    DevLayer_Refuse(V4L_DEVICE, DevOp::Mmap, 0, ENODEV, 1);
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 640, 480), 0);
    int maps = 0;
    for (const DevCall& call : DevLayer_Calls(V4L_DEVICE)) maps += call.op == DevOp::Mmap;
    // The log also holds the refused attempt, so two are seen here although only one mapping
    // exists to be undone.
    EXPECT_EQ(maps, 2);
    uint32_t addr = 0, ms = 0;
    EXPECT_EQ(ReadV4LPicture(&obj, &addr, &ms), 0);
    CloseV4LDevice(&obj);
    EXPECT_EQ(HeldOn(V4L_DEVICE).mapped, 0);
}

// Frames by their physical addresses with consecutive numbers, buffers in turn, the sensor
// frame of the same picture, and the pacing of 100 ms between time stamps.
TEST_F(V4lTest, ReadsHandOutNumberedFramesPacedTo100Ms)
{
    const int W = 320, H = 240;
    const size_t ylen = size_t(W) * H;
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, W, H), 0);
    auto* info = static_cast<V4lInfo*>(obj.Data);
    // 40 ms apart; an earlier one; 600 ms later; 99.999 ms later; then 40 ms steps
    PcCamera_ScriptTimeStamps({1000000, 1040000, 900000, 1500000, 1599999}, 40000);
    // The pause is what is missing to 100000 us since the previous stamp: 1040000 - 1000000 =
    // 40000, so 60000 is asked for; 1599999 - 1500000 = 99999, so 1. The first frame, a stamp that
    // goes backwards and a gap of 600000 ask for none.
    const std::vector<uint32_t> want_sleep[] = {{}, {60000}, {}, {}, {1}, {60000}, {60000}};
    // Stamps are cut to whole milliseconds, not rounded: 1599999 us gives 1599.
    const uint32_t want_ms[] = {1000, 1040, 900, 1500, 1599, 1639, 1679};
    int first = -1;
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        uint32_t addr = 0, ms = 0;
        DevLayer_ClearCalls();
        ASSERT_EQ(ReadV4LPicture(&obj, &addr, &ms), 0);
        // Each call drains the record, so only the sleeps of this one read are compared.
        EXPECT_EQ(Asked(), want_sleep[i]);
        EXPECT_EQ(ms, want_ms[i]);
        // the buffer waited for, then queued again, and the next one's turn
        auto sync = Ioctls(V4L_DEVICE, VIDIOCSYNC);
        ASSERT_EQ(sync.size(), 1u);
        // The index wraps at the number of buffers, and the same buffer is queued again within the
        // read. The handle's Frame then already points to the next one.
        EXPECT_EQ(Word(sync[0], 0), uint32_t(i % PC_CAMERA_FRAMES));
        auto q = Ioctls(V4L_DEVICE, VIDIOCMCAPTURE);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(Word(q[0], 0), uint32_t(i % PC_CAMERA_FRAMES));
        EXPECT_EQ(Word(q[0], 12), 50u);
        EXPECT_EQ(info->Frame, (i + 1) % PC_CAMERA_FRAMES);

        const uint8_t* y = static_cast<const uint8_t*>(DevPhys_Ptr(addr, ylen));
        const uint8_t* u = static_cast<const uint8_t*>(DevPhys_Ptr(addr + ylen, ylen / 4));
        const uint8_t* v = static_cast<const uint8_t*>(DevPhys_Ptr(addr + ylen * 5 / 4, ylen / 4));
        ASSERT_TRUE(y && u && v);
        int n = FrameCode_Read(y, W, H);
        if (i == 0) first = n;
        EXPECT_EQ(n, first + i);
        // the sensor frame of the same moment at + 592, judged after conversion
        std::vector<uint8_t> conv(ylen * 3 / 2);
        // The sensor picture is packed YUYV at full 720x576, while the planes are W x H. It has to
        // be scaled and converted before the two can be compared.
        SwsContext* s = sws_getContext(720, 576, AV_PIX_FMT_YUYV422, W, H, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
        const uint8_t* sp[1] = {info->pu8VidBuf + 592};
        // Packed YUYV takes two bytes per pixel, so a row of 720 pixels is 1440 bytes.
        const int ss[1] = {1440};
        uint8_t* dp[3] = {conv.data(), conv.data() + ylen, conv.data() + ylen * 5 / 4};
        const int ds[3] = {W, W / 2, W / 2};
        sws_scale(s, sp, ss, 0, 576, dp, ds);
        sws_freeContext(s);
        // A threshold of 35 dB instead of equality allows for differences in scaling and rounding;
        // a picture of another moment or a wrong offset should fall below it.
        EXPECT_GT(PlanePsnr(conv.data(), y, ylen), 35.0);
        EXPECT_GT(PlanePsnr(conv.data() + ylen, u, ylen / 4), 35.0);
        EXPECT_GT(PlanePsnr(conv.data() + ylen * 5 / 4, v, ylen / 4), 35.0);
    }
    // The handle keeps the stamp in full microseconds for the next gap: 1599999 plus two steps of
    // 40000.
    EXPECT_EQ(info->TimeStamp, 1679999u);
    CloseV4LDevice(&obj);
}

// EINTR and EAGAIN are asked again 100 ms apart, ten times at most; another error takes the
// frame as it is.
TEST_F(V4lTest, SyncRetriesThenFails)
{
    struct Case {
        const char* name;
        int err;
        int times;
        int result;
        // One fewer than the tries made: after nine refusals the tenth try succeeds, and after ten
        // the unit gives up without a last pause.
        size_t sleeps;
    } const cases[] = {
        {"nine_eagain", EAGAIN, 9, 0, 9},
        {"ten_eagain", EAGAIN, 10, -1, 9},
        {"nine_eintr", EINTR, 9, 0, 9},
        {"ten_eintr", EINTR, 10, -1, 9},
        {"other_error", EIO, 1, 0, 0},
    };
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 320, 240), 0);
    // Steps of 200000 us exceed the 100000 us pacing, so every sleep recorded below comes from a
    // retry.
    PcCamera_ScriptTimeStamps({}, 200000);   // frames far enough apart to need no pacing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusals match the tries exactly, so each case uses up its own and none spill over
        // into the next.
        DevLayer_Refuse(V4L_DEVICE, DevOp::Ioctl, VIDIOCSYNC, c.err, c.times);
        TraceCapture tc;
        uint32_t addr = 0, ms = 0;
        EXPECT_EQ(ReadV4LPicture(&obj, &addr, &ms), c.result);
        EXPECT_EQ(Asked(), std::vector<uint32_t>(c.sleeps, 100000));
        EXPECT_EQ(tc.Contains(" V4L fail"), c.result == -1);
        if (c.result == 0) {
            // Even after EIO, which is neither retried nor reported as a failure, the caller gets
            // a usable address.
            EXPECT_NE(addr, 0u);
        }
    }
    CloseV4LDevice(&obj);
}

// The test program: 100 tries 10 ms apart, no pacing (a gap over 300 ms is reported), the
// address only, and the buffer queued again by TriggerV4LNextFrame.
TEST_F(V4lTest, TestProgramFormReadsWithoutPacingAndRequeuesApart)
{
    Variant_Select(ProgramKind::Tarvisk);
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 320, 240), 0);
    auto* info = static_cast<V4lInfo*>(obj.Data);
    PcCamera_ScriptTimeStamps({1000000, 1010000, 1400000});
    // An arbitrary starting value, which shows below whether the read writes to ms at all.
    uint32_t addr = 0, ms = 12345;
    // 99 refusals leave just the hundredth try to succeed, which is the last one allowed in this
    // form.
    DevLayer_Refuse(V4L_DEVICE, DevOp::Ioctl, VIDIOCSYNC, EAGAIN, 99);
    ASSERT_EQ(ReadV4LPicture(&obj, &addr, &ms), 0);
    std::vector<uint32_t> a = Asked();
    EXPECT_EQ(a, std::vector<uint32_t>(99, 10000));
    EXPECT_EQ(ms, 12345u) << "the time is not handed out";
    // Reading alone does not advance the turn; that happens in TriggerV4LNextFrame, which also
    // queues the buffer.
    EXPECT_EQ(info->Frame, 0);
    // The log has not been cleared since the start, so its two capture ioctls are the full count
    // and the read has added none.
    EXPECT_TRUE(Ioctls(V4L_DEVICE, VIDIOCMCAPTURE).size() == 2u) << "only the start's two";
    const int n0 = FrameCode_Read(static_cast<const uint8_t*>(DevPhys_Ptr(addr, 320 * 240)), 320, 240);

    ASSERT_EQ(TriggerV4LNextFrame(&obj), 0);
    EXPECT_EQ(info->Frame, 1);
    TraceCapture tc;
    // The Station form would pause 90 ms for this gap.
    ASSERT_EQ(ReadV4LPicture(&obj, &addr, &ms), 0);   // 10 ms after: no sleep
    EXPECT_TRUE(Asked().empty());
    EXPECT_EQ(FrameCode_Read(static_cast<const uint8_t*>(DevPhys_Ptr(addr, 320 * 240)), 320, 240), n0 + 1);
    ASSERT_EQ(TriggerV4LNextFrame(&obj), 0);
    // 1400000 - 1010000 = 390000 us, above the 300000 us limit, so the gap is traced but still not
    // slept away.
    ASSERT_EQ(ReadV4LPicture(&obj, &addr, &ms), 0);   // 390 ms after
    EXPECT_TRUE(Asked().empty());
    EXPECT_TRUE(tc.Contains("V4L get raw picture over 390000 us"));
    // The 10 ms gap of the read before is under the limit and must not be reported.
    EXPECT_FALSE(tc.Contains("over 10000 us"));

    // Here the refusals hit the trigger, which waits on the buffer itself before it queues it. A
    // hundred of them use up every try, with 99 pauses in between.
    DevLayer_Refuse(V4L_DEVICE, DevOp::Ioctl, VIDIOCSYNC, EINTR, 100);
    EXPECT_EQ(TriggerV4LNextFrame(&obj), -1);
    EXPECT_TRUE(tc.Contains("TriggerV4LNextFrame: V4L fail"));
    EXPECT_EQ(Asked().size(), 99u);
    CloseV4LDevice(&obj);
}

TEST_F(V4lTest, SensorControlsReachTheDevice)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitV4l(&obj, 320, 240), 0);
    EXPECT_EQ(SetSensorBrigness(&obj, 5), 1);
    EXPECT_EQ(SetSensorContrast(&obj, 96), 1);
    // The shift binds tighter than the or, so this puts 136 in both the low and the high 16 bits:
    // 136 + 136 * 65536 = 8913032.
    EXPECT_EQ(SetSensorColor(&obj, 136 | 136 << 16), 1);
    PcCameraState st = PcCamera_State();
    EXPECT_EQ(st.controls[0], 5);
    EXPECT_EQ(st.controls[1], 96);
    EXPECT_EQ(st.controls[2], 136 | 136 << 16);
    TraceCapture tc;
    DevLayer_Refuse(V4L_DEVICE, DevOp::Ioctl, VIDIOC_S_CTRL, EIO);
    EXPECT_EQ(SetSensorContrast(&obj, 48), -1);
    EXPECT_TRUE(tc.Contains("VIDIOC_S_CTRL fail"));
    // A refused write leaves the earlier 96 in the device.
    EXPECT_EQ(PcCamera_State().controls[1], 96);
    // the open camera is reachable until it closes
    int seen = 0;
    // The callback adds 1 only if it is given this very handle, so seen checks both that it ran
    // and which camera it got.
    EXPECT_EQ(V4l_WithOpenCamera([&](ENCODE_OBJ_t* cam) { seen += cam->Data == obj.Data; }), 0);
    EXPECT_EQ(seen, 1);
    CloseV4LDevice(&obj);
    // With no camera open the result is -1 and the callback does not run, which is why seen stays
    // at 1.
    EXPECT_EQ(V4l_WithOpenCamera([&](ENCODE_OBJ_t*) { ++seen; }), -1);
    EXPECT_EQ(seen, 1);
    // Closing has set the handle's Data to null, and a control call on it then reports -1.
    EXPECT_EQ(SetSensorBrigness(&obj, 5), -1);
}

}  // namespace
