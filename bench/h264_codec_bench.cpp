// The H.264 codec path at the capture size, 640 x 480 at the capture thread's settings:
// encoding a moving picture, and encoding plus decoding it again as a receiving unit does.
// The board's hardware keeps 15 frames a second; on a PC the drivers run x264 and
// libavcodec, so this measures what a PC unit can keep up with. The last benchmark
// alternates the unit's path with x264 and libavcodec called directly at the same
// settings, frame by frame, and prints the ratio: what the device layer and the
// drivers' records cost on top of the coders.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "board/x264_settings.h"
#include "support/synthetic_yuv.h"
#include "support/unit_root.h"

namespace {

constexpr int kW = 640, kH = 480, kPictures = 30;

void Quiet(const char*, size_t) {}

// a unit root and the moving pictures the benchmarks code, each with its physical address
// made once, as the camera's buffers have theirs
struct CameraPictures {
    UnitRoot_Fixture root;
    std::vector<SyntheticYuv> pics;
    std::vector<uint32_t> addrs;

    CameraPictures()
    {
        Trace_SetSink(Quiet);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        pics.assign(kPictures, SyntheticYuv(kW, kH));
        for (int i = 0; i < kPictures; ++i) pics[size_t(i)].Draw(i);
        for (auto& p : pics) addrs.push_back(DevPhys_Map(p.bytes.data(), p.bytes.size()));
    }
    ~CameraPictures()
    {
        for (uint32_t a : addrs) DevPhys_Unmap(a);
        DevLayer_ResetForTest();
        Trace_SetSink(nullptr);
    }
};

void CodecLoop(benchmark::State& state, bool decode)
{
    CameraPictures cam;
    const std::vector<uint32_t>& addrs = cam.addrs;

    ENCODE_OBJ_t enc;
    ENCODE_PROFILE_t prof{.bit_rate = 800000, .width = kW, .height = kH, .framerate = 15, .frame_rate_base = 1,
                          .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30, .key_frame = 40};
    DECODE_OBJ_t dec;
    if (InitH264Enc(&enc, prof) != 0 || (decode && InitH264Dec(&dec, kW, kH) != 0)) {
        state.SkipWithError("codec did not open");
        return;
    }
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        uint32_t a = addrs[i++ % addrs.size()];
        ENCODE_FRAME_t f{{a, a + kW * kH, a + kW * kH * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        bytes += size_t(len);
        if (decode) benchmark::DoNotOptimize(DecodeH264(&dec, out.data(), uint32_t(len)));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["coded_bytes_per_frame"] = double(bytes) / double(state.iterations());
    CloseH264Enc(&enc);
    if (decode) CloseH264Dec(&dec);
}

void BM_Encode640x480(benchmark::State& state) { CodecLoop(state, false); }
void BM_EncodeDecode640x480(benchmark::State& state) { CodecLoop(state, true); }

// x264 and libavcodec at the drivers' settings, without the device layer.
struct DirectCodec {
    x264_t* enc = nullptr;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    int64_t pts = 0;

    bool Open()
    {
        x264_param_t xp;
        if (!X264Settings_Apply(&xp, kW, kH, 15) || !(enc = x264_encoder_open(&xp))) return false;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec || !(ctx = avcodec_alloc_context3(codec))) return false;
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        return pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0;
    }
    ~DirectCodec()
    {
        if (enc) x264_encoder_close(enc);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    // one picture coded at the capture's quantiser and decoded again; the coded length
    size_t Frame(uint8_t* yuv, int gop)
    {
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = yuv;
        in.img.plane[1] = yuv + kW * kH;
        in.img.plane[2] = yuv + kW * kH * 5 / 4;
        in.img.i_stride[0] = kW;
        in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
        in.i_type = pts % gop == 0 ? X264_TYPE_IDR : X264_TYPE_P;
        in.i_qpplus1 = 30 + 1;
        in.i_pts = pts++;
        x264_nal_t* nal = nullptr;
        int nnal = 0;
        int len = x264_encoder_encode(enc, &nal, &nnal, &in, &out);
        if (len <= 0) return 0;
        // x264 lays its units out one after another: the first payload holds them all
        pkt->data = nal[0].p_payload;
        pkt->size = len;
        if (avcodec_send_packet(ctx, pkt) == 0) benchmark::DoNotOptimize(avcodec_receive_frame(ctx, frame));
        return size_t(len);
    }
};

void BM_EncodeDecode640x480_VsDirect(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    CameraPictures cam;
    std::vector<SyntheticYuv>& pics = cam.pics;
    const std::vector<uint32_t>& addrs = cam.addrs;

    ENCODE_OBJ_t enc;
    // the quantiser held at 30 (qmin = qmax), so both sides code every frame alike
    ENCODE_PROFILE_t prof{.bit_rate = 800000, .width = kW, .height = kH, .framerate = 15, .frame_rate_base = 1,
                          .gop_size = 31, .qmax = 30, .qmin = 30, .quant = 30, .key_frame = 40};
    DECODE_OBJ_t dec;
    DirectCodec direct;
    if (InitH264Enc(&enc, prof) != 0 || InitH264Dec(&dec, kW, kH) != 0 || !direct.Open()) {
        state.SkipWithError("codec did not open");
        return;
    }
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    Clock::duration unit_t{}, direct_t{};
    size_t i = 0, unit_bytes = 0, direct_bytes = 0;
    for (auto _ : state) {
        size_t k = i++ % addrs.size();
        uint32_t a = addrs[k];
        ENCODE_FRAME_t f{{a, a + kW * kH, a + kW * kH * 5 / 4, 0}};
        auto t0 = Clock::now();
        int len = EncodeH264(&enc, out.data(), &f);
        benchmark::DoNotOptimize(DecodeH264(&dec, out.data(), uint32_t(len)));
        auto t1 = Clock::now();
        direct_bytes += direct.Frame(pics[k].bytes.data(), int(prof.gop_size));
        auto t2 = Clock::now();
        unit_t += t1 - t0;
        direct_t += t2 - t1;
        unit_bytes += size_t(len);
    }
    const double n = double(state.iterations());
    state.counters["unit_ms"] = std::chrono::duration<double, std::milli>(unit_t).count() / n;
    state.counters["direct_ms"] = std::chrono::duration<double, std::milli>(direct_t).count() / n;
    state.counters["unit_vs_direct"] =
        direct_t.count() > 0 ? double(unit_t.count()) / double(direct_t.count()) : 0.0;
    state.counters["unit_bytes_per_frame"] = double(unit_bytes) / n;
    state.counters["direct_bytes_per_frame"] = double(direct_bytes) / n;
    CloseH264Enc(&enc);
    CloseH264Dec(&dec);
}

}  // namespace

BENCHMARK(BM_Encode640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDecode640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDecode640x480_VsDirect)->Unit(benchmark::kMillisecond);
