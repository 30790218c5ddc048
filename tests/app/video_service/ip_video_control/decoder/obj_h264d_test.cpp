/*
 * Runs the H.264 decoder handle on streams that the unit's own encoder makes from a synthetic
 * moving picture, so no recorded clip is needed. Clips are encoded to a list of units, one a
 * frame, and the tests then follow the order init, decode unit by unit, close. The decode result
 * steers the checks: 1 means a picture is in the output planes, 0 means the unit was taken but
 * gave none, and -1 means failure. Failures come from the device layer, which can refuse a chosen
 * call and also logs the calls that the release checks count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/unit_path.h"
#include "support/dev_driver_suite.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// At 15 frames a second, 800000 bits a second leave 800000 / 8 / 15 = 6666.67 bytes a frame, the
// figure the round trip test measures against. Its key frame expectations rest on gop_size and
// key_frame, so changing either moves them.
ENCODE_PROFILE_t Profile(uint32_t w, uint32_t h)
{
    return ENCODE_PROFILE_t{.bit_rate = 800000, .width = w, .height = h, .framerate = 15, .frame_rate_base = 1,
                            .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30, .key_frame = 40};
}

// The vectors run in step: units[t] codes frame t, and pictures[t], when kept, is its source.
struct Coded {
    std::vector<std::vector<uint8_t>> units;
    std::vector<int> forced;    // frame indexes (from 0) the unit forced intra
    std::vector<SyntheticYuv> pictures;
};

// encodes n frames of the moving picture with the unit's encoder
Coded EncodeClip(int w, int h, int n, bool texture = true, bool keep_pictures = false)
{
    // When the encoder can't be set up this comes back empty, so callers see the failure as a
    // wrong number of units.
    Coded c;
    ENCODE_OBJ_t enc;
    if (InitH264Enc(&enc, Profile(uint32_t(w), uint32_t(h))) != 0) return c;
    auto* info = static_cast<H264EncInfo*>(enc.Data);
    SyntheticYuv pic(w, h);
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    for (int t = 0; t < n; ++t) {
        pic.Draw(t, texture);
        // The device address lives for one pass of the loop, which covers the encode call that
        // reads through it.
        DevUserAddr a(pic.bytes.data(), pic.bytes.size());
        const uint32_t ys = uint32_t(w * h);
        // Planar 4:2:0 in one block: for 640 x 480, Y starts at 0, U at 307200 and V at 384000.
        ENCODE_FRAME_t f{{a.addr(), a.addr() + ys, a.addr() + ys * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        // A negative length becomes an empty unit, not a missing one, which keeps unit indexes
        // equal to frame indexes.
        c.units.emplace_back(out.begin(), out.begin() + std::max(len, 0));
        // Read straight after the encode call, because the flag belongs to the frame just coded.
        if (info->Param.intra == 1) c.forced.push_back(t);
        if (keep_pictures) c.pictures.push_back(pic);
    }
    CloseH264Enc(&enc);
    return c;
}

class H264DecTest : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        H264Enc_ResetForTest();
    }
};

// Gives the start of output plane i (0 is Y, 1 is U, 2 is V) by turning its device address into a
// pointer. The lookup asks for a single byte, so the caller has to know how far the plane reaches.
const uint8_t* Plane(DECODE_OBJ_t* obj, int i)
{
    auto* info = static_cast<H264DecInfo*>(obj->Data);
    return static_cast<const uint8_t*>(DevPhys_Ptr(info->Profile.coded.data[i], 1));
}

// Encode a moving picture at the capture thread's settings and decode it again; ffprobe,
// reading the coded stream from a file, judges frame count, size and key frames.
TEST_F(H264DecTest, MovingPictureSurvivesTheRoundTrip)
{
    const int W = 640, H = 480, N = 90;
    Coded clip = EncodeClip(W, H, N, true, true);
    ASSERT_EQ(clip.units.size(), size_t(N));
    // With key_frame at 40, every 40th frame is forced; counted from 0 those are 39 and 79.
    EXPECT_EQ(clip.forced, (std::vector<int>{39, 79}));

    DECODE_OBJ_t dec;
    ASSERT_EQ(InitH264Dec(&dec, W, H), 0);
    auto* info = static_cast<H264DecInfo*>(dec.Data);
    EXPECT_EQ(info->Profile.coded.data[0], info->OutPutBuf.addr);
    EXPECT_EQ(info->Profile.coded.data[1], info->OutPutBuf.addr + W * H);
    EXPECT_EQ(info->Profile.coded.data[2], info->OutPutBuf.addr + W * H * 5 / 4);
    // The device address and the mapped pointer lead to the same memory, so reading through Plane
    // sees what the decoder wrote.
    EXPECT_EQ(Plane(&dec, 0), info->OutPutVirBuf);

    std::string file = root_->Path("/tmp/clip.h264");
    std::ofstream os(file, std::ios::binary);
    size_t total = 0, late = 0;
    // Starts far above the limit checked later, so the first real value replaces it.
    double worst = 99;
    for (int i = 0; i < N; ++i) {
        const auto& au = clip.units[size_t(i)];
        ASSERT_FALSE(au.empty()) << "frame " << i;
        os.write(reinterpret_cast<const char*>(au.data()), std::streamsize(au.size()));
        total += au.size();
        // The first 30 frames, two seconds, are left out of the rate figure to give the rate
        // control time to settle.
        if (i >= 30) late += au.size();
        // Exactly one picture for each unit, with no delay, is what allows decoded frame i to be
        // compared with source frame i.
        ASSERT_EQ(DecodeH264(&dec, au.data(), uint32_t(au.size())), 1) << "frame " << i;
        SyntheticYuv& src = clip.pictures[size_t(i)];
        worst = std::min(worst, PlanePsnr(src.y(), Plane(&dec, 0), size_t(W) * H));
        worst = std::min(worst, PlanePsnr(src.u(), Plane(&dec, 1), size_t(W) * H / 4));
    }
    // Closing flushes the stream's buffer; ffprobe would otherwise read a file with its end cut
    // off.
    os.close();
    CloseH264Dec(&dec);
    EXPECT_GT(worst, 30.0) << "PSNR of the worst plane, dB";
    // the rate control holds the stream near 800 kbit/s at 15 frames a second
    double per_frame = double(late) / (N - 30);
    // Half to one and a half times the target: about 3333 to 10000 bytes a frame.
    EXPECT_GT(per_frame, 6666.67 * 0.5);
    EXPECT_LT(per_frame, 6666.67 * 1.5);

    std::string out;
    ASSERT_EQ(Test_RunProgram({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                               "frame=key_frame,width,height", "-of", "compact=p=0", file},
                              &out),
              0)
        << out;
    std::istringstream lines(out);
    std::string line;
    std::vector<int> keys;
    int frames = 0;
    while (std::getline(lines, line)) {
        if (line.find("width=") == std::string::npos) continue;
        EXPECT_NE(line.find("width=640"), std::string::npos) << line;
        EXPECT_NE(line.find("height=480"), std::string::npos) << line;
        // The index is stored before the counter moves on, so key frames count from 0 like the
        // forced list.
        if (line.find("key_frame=1") != std::string::npos) keys.push_back(frames);
        ++frames;
    }
    EXPECT_EQ(frames, N);
    // the first frame, the encoder's own every 31 frames after an intra frame, and the forced ones
    EXPECT_EQ(keys, (std::vector<int>{0, 31, 39, 70, 79}));
    std::ifstream is(file, std::ios::binary | std::ios::ate);
    EXPECT_EQ(size_t(is.tellg()), total);
}

// The parameter sets alone give no picture; the slice after them does.
TEST_F(H264DecTest, PictureOnlyWhenTheUnitCarriesOne)
{
    Coded clip = EncodeClip(160, 120, 2);
    ASSERT_EQ(clip.units.size(), 2u);
    const auto& first = clip.units[0];
    // cut the first unit before its third start code: SPS, PPS | slice
    size_t cut = 0;
    int codes = 0;
    // A four-byte window looks for 00 00 00 01, and the counter goes up only on a full match. With
    // fewer than three codes, cut stays 0 and the assertion after the loop stops the test.
    for (size_t i = 0; i + 4 <= first.size(); ++i)
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 0 && first[i + 3] == 1 && ++codes == 3) {
            cut = i;
            break;
        }
    ASSERT_GT(cut, 0u);
    // The low five bits of the byte after a start code are the NAL unit type; 7 is a sequence
    // parameter set.
    ASSERT_EQ(first[4] & 0x1F, 7);
    DECODE_OBJ_t dec;
    ASSERT_EQ(InitH264Dec(&dec, 160, 120), 0);
    EXPECT_EQ(DecodeH264(&dec, first.data(), uint32_t(cut)), 0);
    // This piece holds no parameter sets, so it decodes only if the decoder kept those from the
    // call before.
    EXPECT_EQ(DecodeH264(&dec, first.data() + cut, uint32_t(first.size() - cut)), 1);
    EXPECT_EQ(DecodeH264(&dec, clip.units[1].data(), uint32_t(clip.units[1].size())), 1);
    CloseH264Dec(&dec);
}

// A stream smaller than the decoder's frame buffer fills it (the encoder's small RTP size
// shown on the 640 x 480 display); one larger than the decoder's maximum is refused.
TEST_F(H264DecTest, PictureSizeAgainstTheDecodersSize)
{
    Coded small = EncodeClip(320, 240, 3, false, true);
    ASSERT_EQ(small.units.size(), 3u);
    DECODE_OBJ_t dec;
    ASSERT_EQ(InitH264Dec(&dec, 640, 480), 0);
    for (const auto& au : small.units) ASSERT_EQ(DecodeH264(&dec, au.data(), uint32_t(au.size())), 1);
    // every other pixel of every other line against the source
    std::vector<uint8_t> down(320 * 240);
    const uint8_t* y = Plane(&dec, 0);
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 320; ++c) down[size_t(r) * 320 + c] = y[size_t(2 * r) * 640 + 2 * c];
    EXPECT_GT(PlanePsnr(small.pictures.back().y(), down.data(), down.size()), 25.0);
    CloseH264Dec(&dec);

    ASSERT_EQ(InitH264Dec(&dec, 160, 120), 0);
    const uint8_t* y160 = Plane(&dec, 0);
    // Copy of all three planes, 160 x 120 x 3 / 2 = 28800 bytes, taken before the refused unit so
    // that any write shows.
    std::vector<uint8_t> before(y160, y160 + 160 * 120 * 3 / 2);
    TraceCapture tc;
    EXPECT_EQ(DecodeH264(&dec, small.units[0].data(), uint32_t(small.units[0].size())), -1);
    EXPECT_TRUE(tc.Contains("FAVC_IOCTL_DECODE_FRAME: Failed.ret=ffffffff"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), y160)) << "nothing written";
    CloseH264Dec(&dec);
}

TEST_F(H264DecTest, RefusedUnitDecodesToFailure)
{
    Coded clip = EncodeClip(160, 120, 2);
    DECODE_OBJ_t dec;
    ASSERT_EQ(InitH264Dec(&dec, 160, 120), 0);
    // The refusal is used up by one call, which is why the same unit decodes when it is sent again
    // below.
    DevLayer_Refuse(H264_DEC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_DECODE_FRAME, EIO);
    TraceCapture tc;
    EXPECT_EQ(DecodeH264(&dec, clip.units[0].data(), uint32_t(clip.units[0].size())), -1);
    EXPECT_TRUE(tc.Contains("FAVC_IOCTL_DECODE_FRAME: Failed.ret="));
    // the next unit goes on as usual
    EXPECT_EQ(DecodeH264(&dec, clip.units[0].data(), uint32_t(clip.units[0].size())), 1);
    CloseH264Dec(&dec);
    EXPECT_EQ(dec.Data, nullptr);
}

// Each failing step of the set-up prints its line and leaves nothing open or mapped.
TEST_F(H264DecTest, OpenFailuresReleaseEverything)
{
    // Listed from the opening of the device to the decoder's init. Open and mmap carry no request
    // code, hence the 0.
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        const char* trace;
    } const cases[] = {
        {"open", DevOp::Open, 0, "open H264 dec device fail "},
        {"bitstream_size", DevOp::Ioctl, FAVC_IOCTL_DECODE_GET_BSSIZE, "Get vde bitstream size fail"},
        {"output_info", DevOp::Ioctl, FAVC_IOCTL_DECODE_GET_OUTPUT_INFO, "Get output buffer size fail"},
        {"map", DevOp::Mmap, 0, "Map Output Buffer Failed!"},
        {"init", DevOp::Ioctl, FAVC_IOCTL_DECODE_INIT, "FAVC_IOCTL_DECODE_INIT: memory allocation failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with a fresh call log, so the counts below belong to this case alone.
        DevLayer_ResetForTest();
        DevLayer_Refuse(H264_DEC_DEVICE, c.op, c.request, EIO);
        TraceCapture tc;
        DECODE_OBJ_t obj;
        // Any non-null pointer will do: the null check below then proves that the failing init
        // cleared the field itself.
        obj.Data = &obj;
        EXPECT_EQ(InitH264Dec(&obj, 640, 480), -1);
        EXPECT_EQ(obj.Data, nullptr);
        EXPECT_TRUE(tc.Contains(c.trace));
        int opened = 0, closed = 0, mapped = 0, unmapped = 0;
        for (const DevCall& call : DevLayer_Calls(H264_DEC_DEVICE)) {
            // Only successful opens and maps count, as a refused one leaves nothing to release. In
            // the "map" case that means one open, one close, and no map or unmap.
            opened += call.op == DevOp::Open && call.result >= 0;
            closed += call.op == DevOp::Close;
            mapped += call.op == DevOp::Mmap && call.result == 0;
            unmapped += call.op == DevOp::Munmap;
        }
        EXPECT_EQ(opened, closed);
        EXPECT_EQ(mapped, unmapped);
    }
}

}  // namespace
