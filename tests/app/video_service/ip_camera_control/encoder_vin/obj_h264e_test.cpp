/*
 * Drives the H.264 encoder unit through the test device layer and judges it mainly by the calls
 * that layer recorded. A test opens an encoder with a profile, feeds it frames of a synthetic
 * picture, then unpacks the init and frame requests to see the quantiser, intra flag and plane
 * addresses the unit chose. The record outlives the encoder, so it can be read after the close.
 * The key-frame count also outlives it, which is why the fixture resets the unit before each test.
 * One test decodes the output with libavcodec to check the quantiser independently.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "board/dev_layer.h"
#include "board/favc_avc.h"
#include "board/unit_path.h"
#include "support/dev_driver_suite.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// the capture thread's profile, at a size of the test's choosing
ENCODE_PROFILE_t Profile(uint32_t w, uint32_t h, uint32_t rate = 800000)
{
    // gop_size and key_frame are separate periods: 31 goes into the init record as u32IPInterval,
    // while 40 is the distance at which the unit itself forces an intra frame. The rate is 15 / 1
    // frames per second.
    return ENCODE_PROFILE_t{.bit_rate = rate, .width = w, .height = h, .framerate = 15, .frame_rate_base = 1,
                            .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30, .key_frame = 40};
}

// encodes frames of the moving picture as the capture thread does: planes by address
class Encoder {
public:
    Encoder(int w, int h) : pic_(w, h) {}
    // Returns the coded bytes, or an empty vector when the unit reports 0 or less, so tests can
    // check for a refused frame with empty(). The buffer is exactly out_size long.
    std::vector<uint8_t> Encode(ENCODE_OBJ_t* obj, int t, uint32_t out_size = H264_ENC_FRAME_BUF_SIZE)
    {
        pic_.Draw(t);
        DevUserAddr addr(pic_.bytes.data(), pic_.bytes.size());
        const uint32_t ysize = uint32_t(pic_.w * pic_.h);
        // The planes lie one after another in 4:2:0 layout, with U after the full Y plane and V a
        // quarter of its size further on. For 160x120 the offsets are 0, 19200 and 24000.
        ENCODE_FRAME_t f{{addr.addr(), addr.addr() + ysize, addr.addr() + ysize * 5 / 4, 0}};
        std::vector<uint8_t> out(out_size);
        int n = EncodeH264(obj, out.data(), &f, out_size);
        out.resize(size_t(std::max(n, 0)));
        return out;
    }

private:
    SyntheticYuv pic_;
};

// the records of every encode request, as the unit passed them in
std::vector<FAVC_ENC_PARAM> FrameRecords(uint32_t request = FAVC_IOCTL_ENCODE_FRAME)
{
    std::vector<FAVC_ENC_PARAM> out;
    // Refused requests are recorded too, so the index in the result is the number of the encode
    // attempt, not of the coded frame.
    for (const DevCall& c : DevLayer_Calls(H264_ENC_DEVICE)) {
        if (c.op != DevOp::Ioctl || c.request != request) continue;
        FAVC_ENC_PARAM p;
        if (FavcEncParam_Unpack(c.block.data(), c.block.size(), &p) == 0) out.push_back(p);
    }
    return out;
}

class H264EncTest : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        // Without this the key-frame count of an earlier test would carry over and move the forced
        // frames that the tests expect at fixed numbers.
        H264Enc_ResetForTest();
    }
};

TEST_F(H264EncTest, InitRecordCarriesTheProfileAndNothingElse)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(640, 480)), 0);
    ASSERT_NE(obj.Data, nullptr);
    auto* info = static_cast<H264EncInfo*>(obj.Data);
    EXPECT_EQ(info->OutPutBuf.size, H264_ENC_BS_BUF_SIZE);
    EXPECT_GE(info->OutPutBuf.addr, 0x10000000u);
    EXPECT_NE(info->OutVirtBuffer, nullptr);

    auto init = FrameRecords(FAVC_IOCTL_ENCODE_INIT);
    ASSERT_EQ(init.size(), 1u);
    // Starts with every field zero, so any extra field the unit fills in makes the comparison
    // below fail.
    FAVC_ENC_PARAM want{};
    want.u32API_version = 0x10000;
    want.u32BitRate = 800000;
    want.u32FrameWidth = 640;
    want.u32FrameHeight = 480;
    want.fFrameRate = 15.0f;
    want.u32IPInterval = 31;
    want.u32MaxQuant = 40;
    want.u32MinQuant = 0;
    want.u32Quant = 30;
    want.ssp_output = 1;
    want.intra = 1;
    want.img_fmt = 2;
    uint8_t a[FAVC_ENC_PARAM_LEN], b[FAVC_ENC_PARAM_LEN];
    // Both records are packed before comparing, so that memcmp sees the wire bytes and not the
    // padding of the structs.
    FavcEncParam_Pack(init[0], a, sizeof a);
    FavcEncParam_Pack(want, b, sizeof b);
    EXPECT_EQ(0, memcmp(a, b, sizeof a)) << "every field not named is zero";

    Encoder enc(640, 480);
    EXPECT_GT(enc.Encode(&obj, 0).size(), 0u);
    auto frames = FrameRecords();
    ASSERT_EQ(frames.size(), 1u);
    // The interval of 31 belongs to the init record; frame requests carry 0.
    EXPECT_EQ(frames[0].u32IPInterval, 0u);
    EXPECT_EQ(frames[0].bitstream_size, 0u);
    EXPECT_EQ(frames[0].bROIEnable + frames[0].u32ROIX + frames[0].u32ROIWidth, 0u);
    EXPECT_NE(frames[0].bitstream, 0u);
    EXPECT_EQ(frames[0].pu8UFrameBaseAddr, frames[0].pu8YFrameBaseAddr + 640 * 480);
    EXPECT_EQ(frames[0].pu8VFrameBaseAddr, frames[0].pu8YFrameBaseAddr + 640 * 480 * 5 / 4);

    CloseH264Enc(&obj);
    EXPECT_EQ(obj.Data, nullptr);
    auto calls = DevLayer_Calls(H264_ENC_DEVICE);
    // The buffer is unmapped before the device is closed, and these are the last two calls.
    EXPECT_EQ(calls[calls.size() - 2].op, DevOp::Munmap);
    EXPECT_EQ(calls.back().op, DevOp::Close);
}

// Period 40 and no requests: frames 40 and 80 are forced intra, frame 1 is not. A request
// makes the very next frame intra and the period counts again from there. Forced frames are
// key frames in the driver's answer and carry the parameter sets.
TEST_F(H264EncTest, IntraFramesAtThePeriodAndOnRequest)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(160, 120)), 0);
    Encoder enc(160, 120);
    std::vector<bool> key;
    for (int t = 1; t <= 85; ++t) key.push_back(!enc.Encode(&obj, t).empty());
    // Falls between frames 85 and 86, so 86 is the next frame to be coded.
    trigger_send_key_frame();
    for (int t = 86; t <= 130; ++t) enc.Encode(&obj, t);
    CloseH264Enc(&obj);

    std::set<int> forced;
    auto recs = FrameRecords();
    ASSERT_EQ(recs.size(), 130u);
    auto answers = DevLayer_Calls(H264_ENC_DEVICE);
    for (size_t i = 0; i < recs.size(); ++i) {
        int frame = int(i) + 1;
        // The parameter sets are asked for together with the intra frame: both fields are 1 on a
        // forced frame and -1 on the others.
        EXPECT_EQ(recs[i].ssp_output, recs[i].intra) << "frame " << frame;
        if (recs[i].intra == 1) forced.insert(frame);
        else EXPECT_EQ(recs[i].intra, -1) << "frame " << frame;
    }
    // 40 and 80 come from the period, 86 from the request and 126 from 86 + 40. Had the request
    // not restarted the count, 120 would be here instead.
    EXPECT_EQ(forced, (std::set<int>{40, 80, 86, 126}));
}

// The driver's answers: every forced frame came back as a key frame.
TEST_F(H264EncTest, ForcedFramesComeBackAsKeyFrames)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(160, 120)), 0);
    auto* info = static_cast<H264EncInfo*>(obj.Data);
    Encoder enc(160, 120);
    // With the count reset in SetUp, frame 40 is the forced one, so the loop has to run past it.
    for (int t = 1; t <= 45; ++t) {
        std::vector<uint8_t> au = enc.Encode(&obj, t);
        ASSERT_GT(au.size(), 4u);
        // Param still holds the last frame's record after the call: intra as the unit requested it
        // and keyframe as the driver answered.
        bool forced = info->Param.intra == 1;
        if (forced) {
            EXPECT_EQ(info->Param.keyframe, 1) << "frame " << t;
            // Byte 4 follows the four-byte start code; its low five bits are the NAL unit type,
            // and 7 is a sequence parameter set.
            EXPECT_EQ(au[4] & 0x1F, 7) << "a forced frame starts with its SPS";
        }
    }
    CloseH264Enc(&obj);
}

// The key-frame counter belongs to the process, not to one encoder.
TEST_F(H264EncTest, KeyFrameCountGoesOnAcrossEncoders)
{
    Encoder enc(160, 120);
    ENCODE_OBJ_t a;
    ASSERT_EQ(InitH264Enc(&a, Profile(160, 120)), 0);
    for (int t = 1; t <= 30; ++t) enc.Encode(&a, t);
    CloseH264Enc(&a);
    // Drops the first encoder's 30 requests, so that index 0 below is the second encoder's first
    // frame.
    DevLayer_ClearCalls();
    ENCODE_OBJ_t b;
    ASSERT_EQ(InitH264Enc(&b, Profile(160, 120)), 0);
    for (int t = 1; t <= 12; ++t) enc.Encode(&b, t);
    CloseH264Enc(&b);
    auto recs = FrameRecords();
    ASSERT_EQ(recs.size(), 12u);
    // 30 frames went through the first encoder, so the tenth of the second is number 40 and is
    // forced.
    for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].intra, i == 9 ? 1 : -1) << "frame " << i + 1;
}

// An independent judge of the quantiser: libavcodec decodes the coded stream and reports
// the quantiser of every macroblock; each frame is coded at the one the unit chose.
TEST_F(H264EncTest, EachFrameIsCodedAtTheQuantiserTheUnitChose)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(320, 240, 300000)), 0);
    Encoder enc(320, 240);
    std::vector<std::vector<uint8_t>> units;
    for (int t = 0; t < 60; ++t) units.push_back(enc.Encode(&obj, t));
    CloseH264Enc(&obj);
    auto recs = FrameRecords();
    ASSERT_EQ(recs.size(), 60u);
    EXPECT_EQ(recs[0].u32Quant, 30u);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // The decoder attaches the quantiser data to its frames only when this flag is set; without it
    // the side data looked up below would be null.
    ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Frame threading would delay the output, but each packet must give its frame at once so that
    // frame i can be matched with request i.
    ctx->thread_count = 1;
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    std::set<uint32_t> seen;
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_FALSE(units[i].empty());
        // av_new_packet adds the zeroed padding the decoder needs after the data, which the vector
        // doesn't have.
        ASSERT_EQ(av_new_packet(pkt, int(units[i].size())), 0);
        memcpy(pkt->data, units[i].data(), units[i].size());
        ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        ASSERT_EQ(avcodec_receive_frame(ctx, fr), 0) << "frame " << i;
        AVFrameSideData* sd = av_frame_get_side_data(fr, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
        ASSERT_NE(sd, nullptr);
        auto* par = reinterpret_cast<AVVideoEncParams*>(sd->data);
        // A block's quantiser is the frame's base value plus its own delta. The most frequent sum
        // is taken as the frame's quantiser, so a few blocks that report another value don't
        // decide it; on a tie the lower one wins.
        std::map<int, int> votes;
        for (unsigned b = 0; b < par->nb_blocks; ++b) votes[par->qp + av_video_enc_params_block(par, b)->delta_qp]++;
        int qp = std::max_element(votes.begin(), votes.end(), [](auto& x, auto& y) { return x.second < y.second; })->first;
        uint32_t chosen = std::max(recs[i].u32Quant, 1u);   // the driver codes 0 as 1
        EXPECT_EQ(uint32_t(qp), chosen) << "frame " << i;
        seen.insert(recs[i].u32Quant);
        av_frame_unref(fr);
    }
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    EXPECT_GE(seen.size(), 3u) << "the rate control moved the quantiser";
}

// Each failing step of the set-up prints its line and leaves nothing open or mapped.
TEST_F(H264EncTest, OpenFailuresReleaseEverything)
{
    // The cases follow the order of the set-up, so each one fails with more already acquired than
    // the one before, or as much.
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        const char* trace;
    } const cases[] = {
        {"open", DevOp::Open, 0, "open H264 Enc device fail "},
        {"bitstream_info", DevOp::Ioctl, FAVC_IOCTL_ENCODE_GET_BSINFO, "Get avc Enc bitstream info fail"},
        {"map", DevOp::Mmap, 0, "Map ENC Bitstream Buffer Failed!"},
        {"init", DevOp::Ioctl, FAVC_IOCTL_ENCODE_INIT, "Handler_1 Error to set FAVC_IOCTL_ENCODE_INIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's calls, which would otherwise be added to the counts below.
        DevLayer_ResetForTest();
        DevLayer_Refuse(H264_ENC_DEVICE, c.op, c.request, EIO);
        TraceCapture tc;
        ENCODE_OBJ_t obj;
        obj.Data = &obj;   // must come back null
        EXPECT_EQ(InitH264Enc(&obj, Profile(640, 480)), -1);
        EXPECT_EQ(obj.Data, nullptr);
        EXPECT_TRUE(tc.Contains(c.trace));
        int opened = 0, closed = 0, mapped = 0, unmapped = 0;
        for (const DevCall& call : DevLayer_Calls(H264_ENC_DEVICE)) {
            // Failed opens and maps hold nothing, so they aren't counted. A refused map must give
            // one open, one close and no unmap; a refused init must give one of each.
            opened += call.op == DevOp::Open && call.result >= 0;
            closed += call.op == DevOp::Close;
            mapped += call.op == DevOp::Mmap && call.result == 0;
            unmapped += call.op == DevOp::Munmap;
        }
        EXPECT_EQ(opened, closed);
        EXPECT_EQ(mapped, unmapped);
    }
}

// A refused frame codes to length 0 and does not move the rate control.
TEST_F(H264EncTest, RefusedFrameCodesToNothing)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(160, 120)), 0);
    Encoder enc(160, 120);
    for (int t = 0; t < 5; ++t) enc.Encode(&obj, t);
    // The refusal is used up by one call: frame 6 is coded again without anything lifting it.
    DevLayer_Refuse(H264_ENC_DEVICE, DevOp::Ioctl, FAVC_IOCTL_ENCODE_FRAME, EIO);
    TraceCapture tc;
    EXPECT_TRUE(enc.Encode(&obj, 5).empty());
    EXPECT_TRUE(tc.Contains("Error to set FAVC_IOCTL_ENCODE_FRAME"));
    EXPECT_FALSE(enc.Encode(&obj, 6).empty());
    CloseH264Enc(&obj);
    auto recs = FrameRecords();
    ASSERT_EQ(recs.size(), 7u);
    // Index 5 is the refused attempt. Had it been fed to the rate control as a frame of size 0,
    // the next quantiser could have moved.
    EXPECT_EQ(recs[6].u32Quant, recs[5].u32Quant);
}

// A coded frame that does not fit the caller's buffer is refused; nothing is written past it.
TEST_F(H264EncTest, FrameLargerThanTheOutputBufferIsRefused)
{
    ENCODE_OBJ_t obj;
    ASSERT_EQ(InitH264Enc(&obj, Profile(160, 120)), 0);
    SyntheticYuv pic(160, 120);
    pic.Draw(0);
    DevUserAddr addr(pic.bytes.data(), pic.bytes.size());
    ENCODE_FRAME_t f{{addr.addr(), addr.addr() + 160 * 120, addr.addr() + 160 * 120 * 5 / 4, 0}};
    // The buffer is really 4160 bytes long but is first offered as 64, so an overrun would land in
    // the 0xEE fill and be seen. The Encoder helper can't show this, as its buffer ends at the
    // size it offers.
    std::vector<uint8_t> out(4096 + 64, 0xEE);
    TraceCapture tc;
    EXPECT_EQ(EncodeH264(&obj, out.data(), &f, 64), 0);
    EXPECT_TRUE(tc.Contains("Error to set FAVC_IOCTL_ENCODE_FRAME"));
    EXPECT_TRUE(std::all_of(out.begin() + 64, out.end(), [](uint8_t b) { return b == 0xEE; }));
    // The same picture fits once the real size is given, and its length above 64 confirms that the
    // first call was refused for lack of room.
    EXPECT_GT(EncodeH264(&obj, out.data(), &f, uint32_t(out.size())), 64);
    CloseH264Enc(&obj);
}

}  // namespace
