// The show stage of an IP-camera view on the PC decoder, scaler and frame buffer, fed with
// the synthetic picture coded by the unit's encoder, every unit led by an access-unit
// delimiter as cameras send them: the parameter-set gate, its re-arm after a failed decode,
// the size rule, and the snapshot's 640 x 480 picture.
#include "app/onvif/onvif_h264_show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/onvif/onvif_view.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "board/pc_fb.h"
#include "board/pc_vpe.h"
#include "support/frame_code.h"
#include "support/h264_clip.h"
#include "support/jpegcodec_suite.h"
#include "support/screen_png.h"
#include "support/trace_capture.h"
#include "support/vpe_judge.h"

namespace {

using Unit = std::vector<uint8_t>;

// what reached the hand-offs, each passed on to the unit's own
struct HandOffs {
    int recorded = 0, decoded = 0, snapshots = 0;
    std::vector<int> snapshot_frames;  // the frame number read from each snapshot picture
};
HandOffs hand;

void Record(const uint8_t* f, int len)
{
    hand.recorded++;
    API_Recording(f, len);
}
int Decode(DECODE_OBJ_t* o, const uint8_t* au, uint32_t len)
{
    hand.decoded++;
    return DecodeH264(o, au, len);
}
int Snapshot(const uint8_t* frame, int kind)
{
    hand.snapshots++;
    hand.snapshot_frames.push_back(FrameCode_Read(frame, 640, 480));
    return API_JpegCaptureing(frame, kind);
}
bool Armed() { return JpegInfo_Get().state == CAPTURE_RUN; }
const H264ShowEnv kRecordingEnv = {
    .record = Record, .decode = Decode, .convert = FormatConversion2, .snapshot = Snapshot, .snapshot_armed = Armed};

// a delimiter before each unit, as cameras lead their access units
Unit WithAud(const Unit& u)
{
    static const uint8_t kAud[] = {0, 0, 0, 1, 0x09, 0xF0};
    Unit out(sizeof kAud + u.size());
    std::copy(kAud, kAud + sizeof kAud, out.begin());
    std::copy(u.begin(), u.end(), out.begin() + sizeof kAud);
    return out;
}

// the first unit from index from on that leads with a parameter set
int NextSps(const H264Clip& c, int from)
{
    for (size_t i = size_t(from); i < c.units.size(); i++)
        if (H264Clip_LeadsWithSps(c.units[i])) return int(i);
    return -1;
}

int DecodeIoctls()
{
    int n = 0;
    for (const DevCall& c : DevLayer_Calls(H264_DEC_DEVICE))
        n += c.op == DevOp::Ioctl && c.request == FAVC_IOCTL_DECODE_FRAME;
    return n;
}

class H264Show : public JpegCodecSuite {
protected:
    void SetUp() override
    {
        JpegCodecSuite::SetUp();
        hand = HandOffs{};
        H264Show_SetEnvForTest(&kRecordingEnv);
    }
    void TearDown() override
    {
        api_h264_show_stop();
        H264Show_SetEnvForTest(nullptr);
        JpegCodecSuite::TearDown();
    }
    void Start(int w, int h)
    {
        int ow, oh;
        OnvifView_OutputSize(w, h, &ow, &oh);
        api_h264_show_initial();
        ASSERT_EQ(api_h264_show_start(w, h, ow, oh), 0);
        ASSERT_EQ(api_h264_show_just_running(), 1);
    }
    // the frame number on the visible screen, and its PSNR against that frame scaled
    static double ScreenPsnr(const H264Clip& clip, int* frame)
    {
        const std::vector<uint16_t> s = PcFb_Screen();
        const std::vector<uint8_t> rgb = Judge_565ToRgb(s.data(), s.size());
        const std::vector<uint8_t> y = ScreenPng_Luma(rgb);
        *frame = FrameCode_Read(y.data(), 640, 480);
        if (*frame < 0 || *frame >= int(clip.pictures.size())) return 0;
        const std::vector<uint8_t> want = VpeJudge_Convert(clip.pictures[size_t(*frame)].bytes.data(), clip.w, clip.h,
                                                           640, 480, 2);
        const auto* px = reinterpret_cast<const uint16_t*>(want.data());
        const std::vector<uint8_t> want_rgb = Judge_565ToRgb(px, want.size() / 2);
        return Judge_Psnr(rgb.data(), want_rgb.data(), rgb.size());
    }
};

TEST_F(H264Show, NothingBeforeTheFirstParameterSetIsDecodedRecordedOrSnapshotted)
{
    // the view joins at frame 20, 20 frames before the next intra frame with parameter sets
    const H264Clip clip = H264Clip_Encode(640, 480, 60);
    ASSERT_EQ(clip.units.size(), 60u);
    const int k = NextSps(clip, 1);
    ASSERT_GT(k, 20);
    Start(640, 480);
    ASSERT_EQ(API_JpegCaptureStart(kRoom, "231122_171604.jpg", &JpegCodecSuite::Ended), 0);
    for (int i = 20; i < k; i++) {
        const Unit u = WithAud(clip.units[size_t(i)]);
        EXPECT_EQ(api_h264_show_dump_buf(u.data(), int(u.size())), -1) << i;
    }
    EXPECT_EQ(hand.recorded + hand.decoded + hand.snapshots, 0);
    EXPECT_EQ(DecodeIoctls(), 0);
    EXPECT_EQ(h264_show_ins.frame_count, 0);
    for (int i = k; i < 60; i++) {
        const Unit u = WithAud(clip.units[size_t(i)]);
        EXPECT_EQ(api_h264_show_dump_buf(u.data(), int(u.size())), 0) << i;
    }
    EXPECT_EQ(hand.recorded, 60 - k);
    EXPECT_EQ(hand.decoded, 60 - k);
    EXPECT_EQ(DecodeIoctls(), 60 - k);
    EXPECT_EQ(h264_show_ins.frame_count, 60 - k + 1);
    ASSERT_GE(hand.snapshots, 1);
    EXPECT_EQ(hand.snapshot_frames.front(), k) << "the first picture after the parameter set";
}

TEST_F(H264Show, AFailedDecodeRightAfterTheParameterSetWaitsForTheNextOne)
{
    const H264Clip clip = H264Clip_Encode(320, 240, 90);
    Start(320, 240);
    TraceCapture trace;
    // right after the parameter set: the gate closes again until frame 80
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME, EIO);
    auto feed = [&](int from, int to) {
        for (int i = from; i < to; i++) {
            const Unit u = WithAud(clip.units[size_t(i)]);
            api_h264_show_dump_buf(u.data(), int(u.size()));
        }
    };
    const int k = NextSps(clip, 1);
    feed(0, k);
    EXPECT_TRUE(trace.Contains("frame decode FAIL!"));
    EXPECT_EQ(hand.decoded, 1) << "the frames up to the next parameter set wait";
    EXPECT_EQ(hand.recorded, 1);
    EXPECT_EQ(h264_show_ins.frame_count, 0);
    feed(k, k + 10);
    EXPECT_EQ(hand.decoded, 11) << "the next parameter set opened the gate again";
    EXPECT_EQ(h264_show_ins.frame_count, 11);
}

TEST_F(H264Show, AFailureLaterOnIsOnlyTraced)
{
    const H264Clip clip = H264Clip_Encode(320, 240, 20);
    Start(320, 240);
    for (int i = 0; i < 5; i++) api_h264_show_dump_buf(clip.units[size_t(i)].data(), int(clip.units[size_t(i)].size()));
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME, EIO);
    TraceCapture trace;
    for (int i = 5; i < 20; i++) api_h264_show_dump_buf(clip.units[size_t(i)].data(), int(clip.units[size_t(i)].size()));
    EXPECT_TRUE(trace.Contains("frame decode FAIL!"));
    EXPECT_EQ(hand.decoded, 20) << "every unit after the failure still decoded";
    EXPECT_EQ(h264_show_ins.frame_count, 1 + 19);
}

TEST_F(H264Show, EveryCameraSizeFillsTheScreenAndNothingElse)
{
    struct Row {
        int w, h;
    };
    const Row rows[] = {{320, 240}, {640, 480}, {704, 576}, {1280, 720}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        DevLayer_ResetForTest();
        int ow = 0, oh = 0;
        OnvifView_OutputSize(r.w, r.h, &ow, &oh);
        EXPECT_EQ(ow, 640);
        EXPECT_EQ(oh, 480);
        const H264Clip clip = H264Clip_Encode(r.w, r.h, 6, true);
        DevLayer_ClearCalls();
        Start(r.w, r.h);
        for (const Unit& u : clip.units) ASSERT_EQ(api_h264_show_dump_buf(u.data(), int(u.size())), 0);
        const std::vector<PcVpeJob> jobs = PcVpe_Jobs();
        ASSERT_EQ(jobs.size(), clip.units.size());
        const vpe_transform_t& t = jobs.back().t;
        EXPECT_EQ(jobs.back().result, 0);
        EXPECT_EQ(t.src_width, uint32_t(r.w));
        EXPECT_EQ(t.src_height, uint32_t(r.h));
        EXPECT_EQ(t.dest_width, 640u);
        EXPECT_EQ(t.dest_height, 480u);
        EXPECT_EQ(t.dest_leftoffset, 0u);
        EXPECT_EQ(t.dest_rightoffset, 0u);
        int frame = -1;
        EXPECT_GE(ScreenPsnr(clip, &frame), 30.0);
        EXPECT_EQ(frame, 4) << "a picture is shown one conversion later";
        api_h264_show_stop();
        EXPECT_EQ(api_h264_show_just_running(), 0);
        for (uint16_t px : PcFb_Screen()) ASSERT_EQ(px, 0) << "the screen is cleared at stop";
    }
}

TEST_F(H264Show, ASnapshotOfALargerCameraIsTheScaledPicture)
{
    const H264Clip clip = H264Clip_Encode(704, 576, 3);
    Start(704, 576);
    ASSERT_EQ(API_JpegCaptureStart(kRoom, "231122_171605.jpg", &JpegCodecSuite::Ended), 0);
    for (const Unit& u : clip.units) api_h264_show_dump_buf(u.data(), int(u.size()));
    ASSERT_GE(hand.snapshots, 1);
    EXPECT_EQ(hand.snapshot_frames.front(), 0);
    const JudgedJpeg j = Judge_DecodeJpegFile(root_->Path(std::string(kRoom) + "/231122_171605.jpg"));
    ASSERT_TRUE(j.ok);
    EXPECT_EQ(j.w, 640);
    EXPECT_EQ(j.h, 480);
}

TEST_F(H264Show, StartIsRefusedUnlessIdleAndAFailedOpenLeavesNothingOpen)
{
    Start(640, 480);
    EXPECT_EQ(api_h264_show_start(640, 480, 640, 480), -1);
    api_h264_show_stop();
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Open, 0, ENODEV);
    EXPECT_EQ(api_h264_show_start(640, 480, 640, 480), -1);
    EXPECT_EQ(api_h264_show_just_running(), 0);
    int open = 0;
    for (const char* dev : {"/dev/fb0", VPE_DEVICE, H264_DEC_DEVICE})
        for (const DevCall& c : DevLayer_Calls(dev)) open += c.op == DevOp::Open && c.result >= 0 ? 1 : c.op == DevOp::Close ? -1 : 0;
    EXPECT_EQ(open, 0) << "every device opened is closed again";
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42};
    EXPECT_EQ(api_h264_show_dump_buf(sps, sizeof sps), -1) << "not running";
    EXPECT_EQ(hand.recorded, 0);
}

TEST(H264ShowGate, AParameterSetIsFoundAfterAnyStartCode)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> unit;
        int has;
    };
    const Row rows[] = {
        {"leading", {0, 0, 0, 1, 0x67, 1}, 1},
        {"after a delimiter", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x27, 1}, 1},
        {"three-byte code", {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x67}, 1},
        {"slices only", {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x67}, 0},
        {"code cut at the end", {0, 0, 0, 1, 0x41, 0, 0, 1}, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(H264Show_HasSps(r.unit.data(), int(r.unit.size())), r.has) << r.name;
}

}  // namespace
