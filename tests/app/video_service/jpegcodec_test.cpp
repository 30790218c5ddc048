// JPEG snapshots and playback on the PC engine, frame buffer and memo storage, judged by
// exiftool, libjpeg-turbo and libswscale.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/video_service/jpegcodec.h"
#include "board/dev_layer.h"
#include "board/jpeg_engine.h"
#include "support/jpeg_judge.h"
#include "support/jpegcodec_suite.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"

namespace {

class JpegCodecTest : public JpegCodecSuite {
protected:
    // a decoded video frame: planar 4:2:0, 640 x 480
    SyntheticYuv decoded_{640, 480};

    int ArmPhoto(const char* name, JpegCaptureCallBack cb = &JpegCodecSuite::Ended)
    {
        return API_JpegCaptureStart(kRoom, name, cb);
    }
    int DecodedFrame(int t)
    {
        decoded_.Draw(t);
        return API_JpegCaptureing(decoded_.bytes.data(), 0);
    }
    std::string PhotoPath(const char* name) { return root_->Path(std::string(kRoom) + "/" + name); }
    int EngineOpens()
    {
        int n = 0;
        for (const DevCall& c : DevLayer_Calls(JPEG_DEVICE_ENGINE)) n += c.op == DevOp::Open && c.result >= 0;
        return n;
    }
};

// A photo of a decoded frame: the EXIF head, exiftool's dates and a 320 x 240 thumbnail, the
// 640 x 480 photo close to the frame it was taken from, registered as a NAND photo.
TEST_F(JpegCodecTest, DecodedFrameSnapshot)
{
    TraceCapture trace;
    ASSERT_EQ(ArmPhoto("231122_171604.jpg"), 0);
    EXPECT_EQ(Sleeps(), std::vector<int>{500}) << "the arming pause";
    ASSERT_EQ(DecodedFrame(7), 0);
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(callback_state_, CAPTURE_RUN);
    EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    EXPECT_EQ(JpegInfo_Get().fd, -1);
    EXPECT_TRUE(trace.Contains("Get JPEG Encode information2..."));
    EXPECT_TRUE(trace.Contains("---------JPG Capture Success!--------"));
    EXPECT_TRUE(trace.Contains("Please check /mnt/nand1-2/photo/231122_171604.jpg"));

    PhotoVerdict v = JudgePhoto(PhotoPath("231122_171604.jpg"));
    ASSERT_GT(v.bytes.size(), 200u);
    EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin(), v.bytes.begin() + 4), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xE1}));
    EXPECT_EQ(0, memcmp(v.bytes.data() + 6, "Exif\0\0II", 8));
    EXPECT_EQ(GetBe16(v.bytes.data() + 4) % 4, 2u) << "the reserved area is a multiple of 4";
    EXPECT_LE(SecondsFromNow(v.date_time), 60) << v.date_time;
    EXPECT_LE(SecondsFromNow(v.date_time_original), 60) << v.date_time_original;
    ASSERT_TRUE(v.thumbnail.ok);
    EXPECT_EQ(v.thumbnail.w, 320);
    EXPECT_EQ(v.thumbnail.h, 240);
    ASSERT_TRUE(v.photo.ok);
    EXPECT_EQ(v.photo.w, 640);
    EXPECT_EQ(v.photo.h, 480);
    EXPECT_EQ(v.photo.luma_v, 2) << "4:2:0";
    std::vector<uint8_t> y = Judge_Channel(v.photo.px, 0);
    const double same = Judge_Psnr(y.data(), decoded_.y(), y.size());
    EXPECT_GE(same, 30.0);
    SyntheticYuv other(640, 480);
    other.Draw(10);
    EXPECT_GT(same, Judge_Psnr(y.data(), other.y(), y.size()) + 3) << "the frame it was taken from";
    EXPECT_TRUE(Registered(kRoom, "231122_171604.jpg"));
}

enum class Act { Arm, ArmNull, ArmNandShort, Frame, Stop, Show, ShowStop };

struct Step {
    Act act;
    int result;
    int state_after;
};

struct StateCase {
    const char* name;
    std::vector<Step> steps;
    int callbacks;
    int engine_opens;
};

// State 0 idle, 2 armed, 4 shown; each arming ends with one callback, told 2.
const StateCase kStates[] = {
    {"arm_twice", {{Act::Arm, 0, 2}, {Act::Arm, -1, 2}, {Act::Stop, 0, 0}}, 1, 1},
    {"nand_short", {{Act::ArmNandShort, -2, 0}}, 0, 0},
    {"arm_while_shown", {{Act::Show, 0, 4}, {Act::Arm, -1, 4}, {Act::ShowStop, 0, 0}}, 0, 1},
    {"show_while_armed", {{Act::Arm, 0, 2}, {Act::Show, 2, 2}, {Act::Stop, 0, 0}}, 1, 1},
    {"show_over_shown", {{Act::Show, 0, 4}, {Act::Show, 1, 4}, {Act::ShowStop, 0, 0}}, 0, 1},
    {"stop_with_nothing", {{Act::Stop, -1, 0}, {Act::ShowStop, -1, 0}}, 0, 0},
    {"photo_ends_the_snapshot",
     {{Act::Arm, 0, 2}, {Act::Frame, 0, 0}, {Act::Frame, -1, 0}, {Act::Stop, -1, 0}}, 1, 1},
    {"cancelled_without_a_photo", {{Act::Arm, 0, 2}, {Act::Stop, 0, 0}, {Act::Frame, -1, 0}}, 1, 1},
    {"null_callback", {{Act::ArmNull, 0, 2}, {Act::Frame, 0, 0}}, 0, 1},
    {"armed_again_after_a_photo", {{Act::Arm, 0, 2}, {Act::Frame, 0, 0}, {Act::Arm, 0, 2}, {Act::Stop, 0, 0}}, 2, 2},
};

int ShortNand(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *free_kb = 4000;
    *total_kb = 100000;
    return 0;
}

TEST_F(JpegCodecTest, StatesAsOneTable)
{
    const std::string shown = "/mnt/nand1-2/photo/shown.jpg";
    std::vector<uint8_t> rgb = Judge_TestPicture(320, 240);
    std::vector<uint8_t> j = Judge_EncodeJpeg(rgb.data(), 320, 240);
    root_->WriteFile(shown, std::string(j.begin(), j.end()));
    for (const StateCase& c : kStates) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        int n = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(n++);
            int r = 0;
            switch (s.act) {
            case Act::Arm: r = ArmPhoto(("23112" + std::to_string(n) + "_171604.jpg").c_str()); break;
            case Act::ArmNull: r = ArmPhoto("231122_171605.jpg", nullptr); break;
            case Act::ArmNandShort:
                MemoStorage_SetStatfsForTest(ShortNand);
                r = ArmPhoto("231122_171606.jpg");
                break;
            case Act::Frame: r = DecodedFrame(n); break;
            case Act::Stop: r = API_JpegCaputureStop(); break;
            case Act::Show: r = API_JpegPlaybackStart(shown.c_str()); break;
            case Act::ShowStop: r = API_jpegPlaybackStop(); break;
            }
            EXPECT_EQ(r, s.result);
            EXPECT_EQ(JpegInfo_Get().state, s.state_after);
        }
        EXPECT_EQ(callbacks_, c.callbacks);
        if (c.callbacks) {
            EXPECT_EQ(callback_state_, CAPTURE_RUN);
        }
        EXPECT_EQ(EngineOpens(), c.engine_opens);
    }
}

}  // namespace
