// Camera frames through the H.264 encoder and decoder, as the capture thread hands them on
// and a receiving unit decodes them: planes by the camera's physical addresses.
#include <gtest/gtest.h>

#include <vector>

#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "board/favc_avc.h"
#include "board/pc_camera.h"
#include "support/dev_driver_suite.h"
#include "support/frame_code.h"

namespace {

void NoSleep(uint32_t) {}

// Both units keep state beyond one test, so each test starts from a reset encoder and camera. The
// camera is reset again before the base class tears down the device layer. Sleeps are replaced by
// a function that returns at once, so pacing costs no test time.
class CameraCodec : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        H264Enc_ResetForTest();
        V4l_ResetForTest();
        V4l_SetSleepForTest(NoSleep);
        PcCamera_SetWaiting(false);
    }
    void TearDown() override
    {
        V4l_ResetForTest();
        DevDriverSuite::TearDown();
    }
};

// a camera, an encoder held at quantiser 40 and a decoder, at one size
struct Chain {
    int w, h;
    ENCODE_OBJ_t cam, enc;
    DECODE_OBJ_t dec;
    std::vector<uint8_t> out = std::vector<uint8_t>(H264_ENC_FRAME_BUF_SIZE);
    bool ok = false;

    Chain(int width, int height) : w(width), h(height)
    {
        ENCODE_PROFILE_t p{.bit_rate = 800000, .width = uint32_t(w), .height = uint32_t(h), .framerate = 15,
                           .frame_rate_base = 1, .gop_size = 31, .qmax = 40, .qmin = 40, .quant = 40, .key_frame = 40};
        // The && chain stops at the first failing start, so a later unit is never started after an
        // earlier one failed. Tests check ok before they call Next.
        ok = InitV4l(&cam, w, h) == 0 && InitH264Enc(&enc, p) == 0 && InitH264Dec(&dec, uint32_t(w), uint32_t(h)) == 0;
    }
    ~Chain()
    {
        CloseH264Dec(&dec);
        CloseH264Enc(&enc);
        CloseV4LDevice(&cam);
    }
    // one frame: the number the camera stamped and the decoded luma plane
    const uint8_t* Next(int* camera_number)
    {
        uint32_t addr = 0, ms = 0;
        if (ReadV4LPicture(&cam, &addr, &ms) != 0) return nullptr;
        // The three planes lie back to back from one address: ys bytes of luma, then two chroma
        // planes of a quarter each. At 640x480 ys is 307200, so the second plane starts at +307200
        // and the third at +384000.
        const uint32_t ys = uint32_t(w * h);
        *camera_number = FrameCode_Read(static_cast<const uint8_t*>(DevPhys_Ptr(addr, ys)), w, h);
        ENCODE_FRAME_t f{{addr, addr + ys, addr + ys * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        // An encoder result of zero or less counts as a failure, and the decoder must return
        // exactly 1. Both cases reach the test as a null pointer.
        if (len <= 0 || DecodeH264(&dec, out.data(), uint32_t(len)) != 1) return nullptr;
        auto* info = static_cast<H264DecInfo*>(dec.Data);
        return static_cast<const uint8_t*>(DevPhys_Ptr(info->Profile.coded.data[0], ys));
    }
};

TEST_F(CameraCodec, FrameNumberSurvivesCodingAtQuantiser40)
{
    for (auto [w, h] : {std::pair{640, 480}, {320, 240}}) {
        SCOPED_TRACE(w);
        Chain c(w, h);
        ASSERT_TRUE(c.ok);
        // The camera's first number is not assumed; the later ones only have to follow it without
        // a gap.
        int first = -1;
        for (int i = 0; i < 12; ++i) {
            int n = -1;
            const uint8_t* y = c.Next(&n);
            ASSERT_NE(y, nullptr) << i;
            if (i == 0) first = n;
            EXPECT_EQ(n, first + i);
            EXPECT_EQ(FrameCode_Read(y, w, h), n) << i;
        }
        // The device log shows what reached the driver, so this proves that the quantiser of 40
        // was passed on with the frames and not just stored in the profile.
        for (const DevCall& call : DevLayer_Calls(H264_ENC_DEVICE)) {
            if (call.op != DevOp::Ioctl || call.request != FAVC_IOCTL_ENCODE_FRAME) continue;
            FAVC_ENC_PARAM p;
            ASSERT_EQ(FavcEncParam_Unpack(call.block.data(), call.block.size(), &p), 0);
            EXPECT_EQ(p.u32Quant, 40u);
        }
    }
}

TEST_F(CameraCodec, BrightnessStepUpRaisesTheDecodedLuma)
{
    const int w = 320, h = 240;
    Chain c(w, h);
    ASSERT_TRUE(c.ok);
    // the picture below the code band
    auto mean = [&](const uint8_t* y) {
        double s = 0;
        // Starts at a quarter of the height so that the stamped number cannot shift the average.
        // At 320x240 that is rows 60 to 239, 180 rows or 57600 samples, which matches the divisor.
        for (int r = h / 4; r < h; ++r)
            for (int x = 0; x < w; ++x) s += y[r * w + x];
        return s / double(w * (h - h / 4));
    };
    double at[2];
    for (int step = 0; step < 2; ++step) {
        // Uses the neighbouring table entries 5 and 6, one brightness step apart.
        ASSERT_EQ(SetSensorBrigness(&c.cam, BIRGHTNESS_STEP_TAB[5 + step]), 1);
        int n = -1;
        const uint8_t* y = nullptr;
        // Only the third frame is judged; n and y are overwritten together, so they belong to the
        // same frame.
        for (int i = 0; i < 3; ++i) y = c.Next(&n);   // past the frames coded before the step
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(FrameCode_Read(y, w, h), n);
        at[step] = mean(y);
    }
    // The margin of 20 luma levels keeps small coding differences from passing as a brightness
    // step.
    EXPECT_GT(at[1], at[0] + 20) << at[0] << " -> " << at[1];
}

}  // namespace
