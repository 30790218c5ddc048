// The PC camera's contract, driven through the device layer as the unit drives it.
#include "board/pc_camera.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "app/byte_order.h"
#include "board/videodev.h"
#include "support/dev_driver_suite.h"
#include "support/frame_code.h"
#include "support/synthetic_yuv.h"

namespace {

// a camera opened, mapped and capturing at w x h, as the unit starts it
class Camera {
public:
    // Opens the device, learns the layout of its buffers, maps them all, queues each one and
    // starts capture. A failed step returns early with ok_ still false, so a test must check ok()
    // before it uses the camera.
    Camera(int w, int h) : w_(w), h_(h)
    {
        fd_ = DevLayer_Open(V4L_DEVICE, O_RDWR);
        uint8_t b[VIDEO_MBUF_LEN];
        if (fd_ < 0 || DevLayer_Ioctl(fd_, VIDIOCGMBUF, b, sizeof b) != 0) return;
        VideoMbuf_Unpack(b, sizeof b, &mbuf_);
        void* m = DevLayer_Mmap(fd_, size_t(mbuf_.size), PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        if (m == MAP_FAILED) return;
        // Set only once the mapping is known to be good, because the destructor unmaps whatever
        // base_ holds.
        base_ = static_cast<uint8_t*>(m);
        // Queued in index order before capture starts, so that the first syncs find buffers to
        // fill.
        for (int i = 0; i < mbuf_.frames; ++i) Queue(i);
        // The argument 0 starts capture and 1 stops it.
        ok_ = Int(VIDIOCCAPTURE, 0) == 0;
    }
    ~Camera()
    {
        // Unmapped while the descriptor is still open, and each step is skipped if its counterpart
        // in the constructor did not succeed.
        if (base_) DevLayer_Munmap(base_, size_t(mbuf_.size));
        if (fd_ >= 0) DevLayer_Close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    const video_mbuf& mbuf() const { return mbuf_; }
    uint8_t* base() const { return base_; }
    // These requests take their number through a 4-byte record, not as a plain value; a plain
    // value is refused with EFAULT.
    int Int(uint32_t req, int32_t v)
    {
        uint8_t b[4];
        PutLe32(b, uint32_t(v));
        return DevLayer_Ioctl(fd_, req, b, sizeof b);
    }
    // A width or height of 0 stands for the camera's own size, so a call that passes only the
    // index repeats the size given at construction.
    int Queue(int i, int w = 0, int h = 0)
    {
        video_mmap m{.frame = uint32_t(i), .height = h ? h : h_, .width = w ? w : w_, .format = 50};
        uint8_t b[VIDEO_MMAP_LEN];
        VideoMmap_Pack(m, b, sizeof b);
        return DevLayer_Ioctl(fd_, VIDIOCMCAPTURE, b, sizeof b);
    }
    int Sync(int i) { return Int(VIDIOCSYNC, i); }
    // The buffer's index goes in as the first word and the whole record comes back in its place. A
    // failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    v4l2_frame_info Info(int i)
    {
        uint8_t b[V4L2_BUFFER_LEN] = {};
        PutLe32(b, uint32_t(i));
        v4l2_frame_info f{};
        EXPECT_EQ(DevLayer_Ioctl(fd_, VIDIOCGFRAMEINFO, b, sizeof b), 0);
        V4l2FrameInfo_Unpack(b, sizeof b, &f);
        return f;
    }
    // The value goes in and comes out through the record's second word, so the same helper serves
    // both setting and reading.
    int Control(uint32_t req, uint32_t id, int32_t* value)
    {
        uint8_t b[V4L2_CONTROL_LEN];
        V4l2Control_Pack(v4l2_control{id, *value}, b, sizeof b);
        int r = DevLayer_Ioctl(fd_, req, b, sizeof b);
        *value = int32_t(GetLe32(b + 4));
        return r;
    }
    // the planar frame of buffer i, through its physical address as the encoder reads it
    const uint8_t* Planar(int i, int w, int h)
    {
        // Asks for the whole frame, w * h luma bytes plus half as many for chroma, so the result
        // is null if any part lies outside a mapped region.
        return static_cast<const uint8_t*>(DevPhys_Ptr(Info(i).m, size_t(w) * h * 3 / 2));
    }
    // The packed 720 x 576 frame, in the same mapping as the planar buffers; later frames
    // overwrite it.
    const uint8_t* Sensor() const { return base_ + PC_CAMERA_SENSOR_OFFSET; }

private:
    int w_, h_;
    int fd_ = -1;
    video_mbuf mbuf_{};
    uint8_t* base_ = nullptr;
    bool ok_ = false;
};

// the packed sensor frame as planar 4:2:0 at w x h (libswscale, an independent converter)
std::vector<uint8_t> SensorAsPlanar(const uint8_t* yuyv, int w, int h)
{
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    SwsContext* s = sws_getContext(720, 576, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    const uint8_t* sp[1] = {yuyv};
    const int ss[1] = {720 * 2};
    // The planes follow each other in one block: at 320 x 240, Y starts at 0, U at 76800 and V at
    // 96000, with 115200 bytes in all.
    uint8_t* dp[3] = {out.data(), out.data() + size_t(w) * h, out.data() + size_t(w) * h * 5 / 4};
    const int ds[3] = {w, w / 2, w / 2};
    sws_scale(s, sp, ss, 0, 576, dp, ds);
    sws_freeContext(s);
    return out;
}

// n must not be 0, since it is the divisor.
double MeanOf(const uint8_t* p, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s / double(n);
}

class PcCameraTest : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        // Frames then come without waiting for real time. Tests that reset the device layer
        // themselves make this call again afterwards.
        PcCamera_SetWaiting(false);
    }
};

TEST_F(PcCameraTest, RecordsDescribeTheDeviceAndItsMapping)
{
    int fd = DevLayer_Open(V4L_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t cap[VIDEO_CAPABILITY_LEN];
    ASSERT_EQ(DevLayer_Ioctl(fd, VIDIOCGCAP, cap, sizeof cap), 0);
    video_capability c;
    ASSERT_EQ(VideoCapability_Unpack(cap, sizeof cap, &c), 0);
    EXPECT_STREQ(c.name, "pc-camera");
    EXPECT_EQ(c.type & VID_TYPE_CAPTURE, 1);
    // The largest width and height, read at their byte positions so that the layout is checked
    // independently of the unpacker.
    EXPECT_EQ(GetLe32(cap + 44), 720u);
    EXPECT_EQ(GetLe32(cap + 48), 576u);

    uint8_t mb[VIDEO_MBUF_LEN];
    ASSERT_EQ(DevLayer_Ioctl(fd, VIDIOCGMBUF, mb, sizeof mb), 0);
    video_mbuf m;
    VideoMbuf_Unpack(mb, sizeof mb, &m);
    EXPECT_EQ(m.frames, PC_CAMERA_FRAMES);
    // The sensor frame comes first in the mapping, and the first buffer must not begin inside it.
    EXPECT_GE(m.offsets[0], int32_t(PC_CAMERA_SENSOR_OFFSET + PC_CAMERA_SENSOR_LEN));
    // Each buffer has room for the largest frame, 720 * 576 * 3 / 2 = 622080 bytes, whatever size
    // is asked for.
    for (int i = 1; i < m.frames; ++i) EXPECT_GE(m.offsets[i] - m.offsets[i - 1], 720 * 576 * 3 / 2);
    EXPECT_GE(m.size, m.offsets[m.frames - 1] + 720 * 576 * 3 / 2);
    // Entries beyond the buffers in use stay zero.
    EXPECT_EQ(m.offsets[m.frames], 0);

    // a short record is refused, not overrun
    uint8_t small[8];
    EXPECT_EQ(DevLayer_Ioctl(fd, VIDIOCGCAP, small, sizeof small), -1);
    EXPECT_EQ(errno, EFAULT);
    // the picture record round-trips; the standard is set on a second descriptor of its own
    uint8_t pict[VIDEO_PICTURE_LEN];
    video_picture p{.brightness = 1, .hue = 2, .colour = 3, .contrast = 4, .whiteness = 5, .depth = 16, .palette = 7};
    VideoPicture_Pack(p, pict, sizeof pict);
    ASSERT_EQ(DevLayer_Ioctl(fd, VIDIOCSPICT, pict, sizeof pict), 0);
    int fd2 = DevLayer_Open(V4L_DEVICE, O_RDWR);
    // Cleared so that the 16 and 7 found below can only come from the device.
    memset(pict, 0, sizeof pict);
    ASSERT_EQ(DevLayer_Ioctl(fd2, VIDIOCGPICT, pict, sizeof pict), 0);
    EXPECT_EQ(GetLe16(pict + 10), 16);
    EXPECT_EQ(GetLe16(pict + 12), 7);
    DevLayer_Close(fd2);
    DevLayer_Close(fd);

    PcCamera_SetCaptureBit(false);
    fd = DevLayer_Open(V4L_DEVICE, O_RDWR);
    ASSERT_EQ(DevLayer_Ioctl(fd, VIDIOCGCAP, cap, sizeof cap), 0);
    // The type word sits at byte 32 and capture is its lowest bit.
    EXPECT_EQ(GetLe32(cap + 32) & 1, 0u);
    DevLayer_Close(fd);
}

// Frames carry consecutive numbers at the size asked for, at the physical address of their
// buffer; the sensor frame is the same picture; a filled buffer is not filled again until
// it is queued again; the latest size asked serves every buffer.
TEST_F(PcCameraTest, BuffersFillInTurnWithNumberedFrames)
{
    Camera cam(320, 240);
    ASSERT_TRUE(cam.ok());
    const int W = 320, H = 240;
    const size_t ylen = size_t(W) * H;
    // Each round syncs a buffer, checks its frame, syncs it again and queues it for a later round,
    // so round i must deliver frame number i.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const int buf = i % PC_CAMERA_FRAMES;
        ASSERT_EQ(cam.Sync(buf), 0);
        v4l2_frame_info f = cam.Info(buf);
        EXPECT_EQ(f.index, uint32_t(buf));
        EXPECT_EQ(f.sequence, uint32_t(i));
        EXPECT_EQ(f.bytesused, ylen * 3 / 2);
        // The physical address and the offset reported for the mapping must lead to the same byte.
        EXPECT_EQ(static_cast<const uint8_t*>(DevPhys_Ptr(f.m, 1)), cam.base() + cam.mbuf().offsets[buf]);
        const uint8_t* planar = cam.Planar(buf, W, H);
        ASSERT_NE(planar, nullptr);
        // The number is read from the picture itself, so a right sequence field over a stale
        // picture would still fail.
        EXPECT_EQ(FrameCode_Read(planar, W, H), i);
        std::vector<uint8_t> conv = SensorAsPlanar(cam.Sensor(), W, H);
        EXPECT_EQ(FrameCode_Read(conv.data(), W, H), i);
        // Some difference is allowed, because the planar frame and the converted sensor frame are
        // scaled by different code.
        EXPECT_GT(PlanePsnr(conv.data(), planar, ylen), 35.0);
        EXPECT_GT(PlanePsnr(conv.data() + ylen, planar + ylen, ylen / 2), 35.0);
        // syncing again gives the same frame until the buffer is queued again
        ASSERT_EQ(cam.Sync(buf), 0);
        EXPECT_EQ(cam.Info(buf).sequence, uint32_t(i));
        ASSERT_EQ(cam.Queue(buf), 0);
    }
    // Twelve syncs gave six frames: syncing a filled buffer does not make a new one.
    EXPECT_EQ(PcCamera_State().frames, 6u);

    // a new size serves the buffer it came with and those filled after it
    ASSERT_EQ(cam.Queue(2, 640, 480), 0);
    ASSERT_EQ(cam.Sync(2), 0);
    EXPECT_EQ(cam.Info(2).bytesused, 640u * 480 * 3 / 2);
    EXPECT_EQ(FrameCode_Read(cam.Planar(2, 640, 480), 640, 480), 6);
    // Buffer 3 was not queued at the new size itself, yet it is filled at 640 x 480, because the
    // size belongs to the device and not to the buffer.
    ASSERT_EQ(cam.Sync(3), 0);
    EXPECT_EQ(cam.Info(3).bytesused, 640u * 480 * 3 / 2);
    EXPECT_EQ(FrameCode_Read(cam.Planar(3, 640, 480), 640, 480), 7);
}

TEST_F(PcCameraTest, RefusesWhatTheStateOrTheRecordDoesNotAllow)
{
    Camera cam(640, 480);
    ASSERT_TRUE(cam.ok());
    int32_t v = 0;
    // Each entry breaks one rule: an index one past the last buffer, a width above 720, an odd
    // width, an argument outside the known ones, a plain value where a record is needed, or an
    // unknown request, which this driver answers with ENOTTY.
    struct Case {
        const char* name;
        std::function<int()> call;
        int err;
    } const cases[] = {
        {"sync_out_of_range", [&] { return cam.Sync(PC_CAMERA_FRAMES); }, EINVAL},
        {"queue_out_of_range", [&] { return cam.Queue(PC_CAMERA_FRAMES); }, EINVAL},
        {"queue_too_large", [&] { return cam.Queue(0, 736, 576); }, EINVAL},
        {"queue_odd", [&] { return cam.Queue(0, 641, 480); }, EINVAL},
        {"capture_2", [&] { return cam.Int(VIDIOCCAPTURE, 2); }, EINVAL},
        {"preview_7", [&] { return cam.Int(VIDIOCSPREVIEW, 7); }, EINVAL},
        {"control_5", [&] { return cam.Control(VIDIOC_S_CTRL, 5, &v); }, EINVAL},
        {"sync_plain_value", [&] { return DevLayer_IoctlValue(cam.fd(), VIDIOCSYNC, 0); }, EFAULT},
        {"unknown", [&] { return cam.Int(0x40047699, 0); }, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
    }
    uint8_t win[VIDEO_WINDOW_LEN];
    // 8 + 720 reaches column 728, beyond the 720 columns of the picture; the same window at x = 0
    // fits and is accepted.
    VideoWindow_Pack(video_window{.x = 8, .y = 0, .width = 720, .height = 576, .chromakey = 0, .flags = 0, .clips = 0, .clipcount = 0},
                     win, sizeof win);
    EXPECT_EQ(DevLayer_Ioctl(cam.fd(), VIDIOCSWIN, win, sizeof win), -1);
    VideoWindow_Pack(video_window{.x = 0, .y = 0, .width = 720, .height = 576, .chromakey = 0, .flags = 0, .clips = 0, .clipcount = 0},
                     win, sizeof win);
    EXPECT_EQ(DevLayer_Ioctl(cam.fd(), VIDIOCSWIN, win, sizeof win), 0);
    EXPECT_EQ(PcCamera_State().window.width, 720u);

    // capture off (1 stops): no frame to wait for
    ASSERT_EQ(cam.Int(VIDIOCCAPTURE, 1), 0);
    // An error at once is the point here: with capture stopped no frame would come to end a wait.
    EXPECT_EQ(cam.Sync(0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(PcCamera_State().capturing);
}

// A sync waits for the frame's time on the monotonic clock (lower bounds only: a loaded
// machine is late, never early); scripted stamps replace the clock's.
TEST_F(PcCameraTest, FramesComeEvery40MsOrAtTheScriptedTimes)
{
    // Waiting is what this test measures, so it is turned on before the camera starts.
    PcCamera_SetWaiting(true);
    Camera cam(160, 120);
    ASSERT_TRUE(cam.ok());
    ASSERT_EQ(cam.Sync(0), 0);
    ASSERT_EQ(cam.Sync(1), 0);
    ASSERT_EQ(cam.Sync(2), 0);
    // Widened before the multiplication, since seconds times a million soon outgrow 32 bits.
    const uint64_t t0 = uint64_t(cam.Info(0).ts_sec) * 1000000 + cam.Info(0).ts_usec;
    const uint64_t t2 = uint64_t(cam.Info(2).ts_sec) * 1000000 + cam.Info(2).ts_usec;
    // Frames 0 and 2 are two periods apart. An upper bound would fail on a busy machine.
    EXPECT_GE(t2 - t0, 2 * PC_CAMERA_FRAME_PERIOD_US);

    PcCamera_SetWaiting(false);
    PcCamera_ScriptTimeStamps({5000000, 5000001}, 40000);
    // The two scripted stamps come first, then each next one adds the step: 5000001 + 40000 =
    // 5040001, and 40000 more gives 5080001.
    const uint64_t want[] = {5000000, 5000001, 5040001, 5080001};
    for (int i = 0; i < 4; ++i) {
        // Queued again because a buffer that is already filled would return its old stamp.
        ASSERT_EQ(cam.Queue(i), 0);
        ASSERT_EQ(cam.Sync(i), 0);
        v4l2_frame_info f = cam.Info(i);
        EXPECT_EQ(uint64_t(f.ts_sec) * 1000000 + f.ts_usec, want[i]) << i;
    }
}

// Brightness offsets luma, contrast spreads it around mid grey, colour scales chroma; the
// frame number reads at every setting; the controls are the device's, seen by every open.
TEST_F(PcCameraTest, SensorControlsChangeThePicture)
{
    Camera cam(320, 240);
    ASSERT_TRUE(cam.ok());
    const int W = 320, H = 240;
    const size_t ylen = size_t(W) * H;
    // the code band is stamped after the controls: judge the rest of the picture
    const size_t scene = size_t(W) * (H / 3), scene_len = ylen - scene;
    struct Shot {
        // Mean luma, its standard deviation, and the mean distance of the chroma bytes from their
        // neutral 128.
        double luma, spread, chroma;
    };
    int n = 0;
    // Sets the three controls through a descriptor of its own and closes it, then takes one frame
    // on cam. The controls must be set before the sync, which fills the buffer; that they still
    // act after the close shows they belong to the device.
    auto take = [&](int32_t bri, int32_t con, int32_t col) {
        int fd2 = DevLayer_Open(V4L_DEVICE, O_RDWR);
        for (auto [id, v] : {std::pair{V4L_CID_BRIGHTNESS, bri}, {V4L_CID_CONTRAST, con}, {V4L_CID_COLOR, col}}) {
            uint8_t b[V4L2_CONTROL_LEN];
            V4l2Control_Pack(v4l2_control{id, v}, b, sizeof b);
            EXPECT_EQ(DevLayer_Ioctl(fd2, VIDIOC_S_CTRL, b, sizeof b), 0);
        }
        DevLayer_Close(fd2);
        const int buf = n % PC_CAMERA_FRAMES;
        EXPECT_EQ(cam.Queue(buf), 0);
        EXPECT_EQ(cam.Sync(buf), 0);
        const uint8_t* p = cam.Planar(buf, W, H);
        // n counts the frames taken so far, so it is both the number expected in the picture and
        // the choice of buffer.
        EXPECT_EQ(FrameCode_Read(p, W, H), n);
        ++n;
        double m = MeanOf(p + scene, scene_len), var = 0, cdev = 0;
        for (size_t i = scene; i < ylen; ++i) var += (p[i] - m) * (p[i] - m);
        for (size_t i = ylen; i < ylen * 3 / 2; ++i) cdev += std::abs(int(p[i]) - 128);
        return Shot{m, std::sqrt(var / double(scene_len)), cdev / double(ylen / 2)};
    };
    // The colour control holds two 16-bit halves, here 192 in each.
    Shot neutral = take(224, 128, 192 | 192 << 16);
    // The raw brightness numbers do not run in order of brightness: 37 is the bright setting and
    // 160 the dark one, with 224 neutral.
    Shot bright = take(37, 128, 192 | 192 << 16);        // level 9: +69
    Shot dark = take(160, 128, 192 | 192 << 16);         // level 1: -64
    Shot flat = take(224, 48, 192 | 192 << 16);
    Shot grey = take(224, 128, 0);
    Shot vivid = take(224, 128, 248 | 248 << 16);
    // The bounds are looser than the nominal +69 and -64, as pixels near the ends of the range
    // cannot move the full distance.
    EXPECT_GT(bright.luma, neutral.luma + 50);
    EXPECT_LT(dark.luma, neutral.luma - 40);
    // 48 against 128 is a factor of 0.375, well under the 0.6 allowed.
    EXPECT_LT(flat.spread, neutral.spread * 0.6);
    EXPECT_LT(grey.chroma, 1.0);
    // 248 against 192 is about 1.29 times the colour, of which a tenth more is asked for.
    EXPECT_GT(vivid.chroma, neutral.chroma * 1.1);

    int32_t v = 1;
    ASSERT_EQ(cam.Control(VIDIOC_S_CTRL, V4L_CID_STANDARD, &v), 0);
    // Overwritten so that the 1 read back must come from the device.
    v = -1;
    ASSERT_EQ(cam.Control(VIDIOC_G_CTRL, V4L_CID_STANDARD, &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(PcCamera_State().controls[1], 128);
}

// Frames of a raw I420 file, in a loop, at the size asked for.
TEST_F(PcCameraTest, FramesFromARawFile)
{
    const size_t frame = 720 * 576 * 3 / 2;
    std::vector<uint8_t> file(2 * frame);
    // Two flat pictures that cannot be confused: the first has luma 40 and chroma 100, the second
    // luma 200 and chroma 150.
    for (size_t i = 0; i < frame; ++i) {
        file[i] = uint8_t(i < 720 * 576 ? 40 : 100);
        file[frame + i] = uint8_t(i < 720 * 576 ? 200 : 150);
    }
    const std::string path = root_->Path("/tmp/camera.yuv");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    setenv("STATION_CAMERA_FILE", path.c_str(), 1);
    // The variable is set first and the reset follows, so that the camera starts again with the
    // file as its source.
    DevLayer_ResetForTest();
    PcCamera_SetWaiting(false);
    {
        // The inner block ends the camera before the reset below, so that its unmap and close
        // still find their handles.
        Camera cam(720, 576);
        ASSERT_TRUE(cam.ok());
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(cam.Sync(i), 0);
            // The file holds two frames, so the third sync must give the first picture again. At
            // the file's own size the bytes are passed on unchanged.
            EXPECT_EQ(0, memcmp(cam.Planar(i, 720, 576), file.data() + (i % 2) * frame, frame)) << i;
        }
        EXPECT_EQ(cam.Sensor()[0], 40);   // Y of the third frame, then U
        EXPECT_EQ(cam.Sensor()[1], 100);
        ASSERT_EQ(cam.Queue(3, 320, 240), 0);
        ASSERT_EQ(cam.Sync(3), 0);
        // The fourth frame is the second picture, and scaling a flat picture keeps its level of
        // 200 apart from rounding.
        EXPECT_NEAR(MeanOf(cam.Planar(3, 320, 240), 320 * 240), 200.0, 1.0);
    }
    // Removed and reset so that later tests do not get their frames from the file.
    unsetenv("STATION_CAMERA_FILE");
    DevLayer_ResetForTest();
}

TEST_F(PcCameraTest, ASensorThatStopsAnswersEagain)
{
    // The sensor delivers two frames and then stops.
    setenv("STATION_CAMERA_FRAMES", "2", 1);
    DevLayer_ResetForTest();
    PcCamera_SetWaiting(false);
    {
        Camera cam(320, 240);
        ASSERT_TRUE(cam.ok());
        ASSERT_EQ(cam.Sync(0), 0);
        ASSERT_EQ(cam.Sync(1), 0);
        EXPECT_EQ(cam.Sync(1), 0);  // a filled buffer still reads
        // Cleared so that the EAGAIN below is known to come from this sync.
        errno = 0;
        EXPECT_EQ(cam.Sync(2), -1);
        EXPECT_EQ(errno, EAGAIN);
        ASSERT_EQ(cam.Queue(0), 0);
        // Queueing is still accepted, but the buffer has lost its old frame and no new one comes
        // to fill it.
        EXPECT_EQ(cam.Sync(0), -1);
        EXPECT_EQ(PcCamera_State().frames, 2u);
    }
    // no frames at all, and a count that is no count leaves the camera running
    for (const char* v : {"0", "x"}) {
        SCOPED_TRACE(v);
        setenv("STATION_CAMERA_FRAMES", v, 1);
        // Each round needs its own reset for the new value to count. The camera of the round
        // before is already gone, as it lives inside the loop body.
        DevLayer_ResetForTest();
        PcCamera_SetWaiting(false);
        Camera cam(320, 240);
        ASSERT_TRUE(cam.ok());
        // "0" stops the sensor before its first frame, while "x" is ignored and frames come as
        // usual.
        EXPECT_EQ(cam.Sync(0), *v == '0' ? -1 : 0);
    }
    unsetenv("STATION_CAMERA_FRAMES");
    DevLayer_ResetForTest();
}

}  // namespace
