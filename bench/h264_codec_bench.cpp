// The H.264 codec path at the capture size, 640 x 480 at the capture thread's settings:
// encoding a moving picture, and encoding plus decoding it again as a receiving unit does.
// The board's hardware keeps 15 frames a second; on a PC the drivers run x264 and
// libavcodec, so this measures what a PC unit can keep up with.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "support/synthetic_yuv.h"
#include "support/unit_root.h"

namespace {

constexpr int kW = 640, kH = 480, kPictures = 30;

void Quiet(const char*, size_t) {}

void CodecLoop(benchmark::State& state, bool decode)
{
    Trace_SetSink(Quiet);
    UnitRoot_Fixture root;
    UnitPath_Reload();
    DevLayer_ResetForTest();
    std::vector<SyntheticYuv> pics(kPictures, SyntheticYuv(kW, kH));
    for (int i = 0; i < kPictures; ++i) pics[size_t(i)].Draw(i);
    // addresses made once, as the camera's buffers have theirs
    std::vector<uint32_t> addrs;
    for (auto& p : pics) addrs.push_back(DevPhys_Map(p.bytes.data(), p.bytes.size()));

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
    for (uint32_t a : addrs) DevPhys_Unmap(a);
    DevLayer_ResetForTest();
    Trace_SetSink(nullptr);
}

void BM_Encode640x480(benchmark::State& state) { CodecLoop(state, false); }
void BM_EncodeDecode640x480(benchmark::State& state) { CodecLoop(state, true); }

}  // namespace

BENCHMARK(BM_Encode640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDecode640x480)->Unit(benchmark::kMillisecond);
