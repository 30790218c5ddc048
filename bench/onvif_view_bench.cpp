// An IP-camera view's start: from api_onvif_start_mointor_one_stream to the first picture the
// scaler puts on the frame buffer, beside libavformat's own open (default probing) and the
// first frame libavcodec decodes from the same stream, measured in the same run (x_baseline).
// The stand-in camera serves 640 x 480 over RTSP from a peer namespace.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <memory>
#include <thread>

#include "app/onvif/onvif_view.h"
#include "app/trace.h"
#include "board/dev_layer.h"
#include "board/pc_vpe.h"
#include "board/unit_path.h"
#include "ip_camera/ip_camera.h"
#include "support/netns.h"
#include "support/unit_root.h"

namespace {

using Clock = std::chrono::steady_clock;

void Quiet(const char*, size_t) {}

// Each failed step returns early and leaves ok false, which makes both benchmarks skip. Members
// are destroyed in reverse order, so the camera goes before the unit root, and the namespaces go
// last.
struct Lan {
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<ip_camera::IpCamera> cam;
    std::string url;
    bool ok = false;
    Lan()
    {
        if (!NetLan::Available()) return;
        Trace_SetSink(Quiet);
        lan = std::make_unique<NetLan>(2);
        if (lan->Enter(0) != 0) return;
        root = std::make_unique<UnitRoot_Fixture>();
        UnitPath_Reload();
        DevLayer_ResetForTest();
        ip_camera::CameraConfig c;
        c.ip = lan->Ip(1);
        c.profiles = {{"prof0", 640, 480, ""}};
        c.stream.on = true;
        cam = std::make_unique<ip_camera::IpCamera>(c);
        // Stays -1 unless the lambda stores Start's result, so ok needs a start that really
        // returned 0.
        int rc = -1;
        lan->RunIn(1, [&] { rc = cam->Start(); });
        url = cam->StreamUri(0);
        ok = rc == 0;
    }
};
Lan& TheLan()
{
    // Built on first use and shared by both benchmarks; a failed setup is remembered, not tried
    // again.
    static Lan l;
    return l;
}

// seconds from the open to libavcodec's first picture of the stream; < 0 failed
double BaselineOnce(const std::string& url)
{
    const auto t0 = Clock::now();
    AVFormatContext* ctx = nullptr;
    // On failure libavformat has already freed the context, so there is nothing to close on this
    // path.
    if (avformat_open_input(&ctx, url.c_str(), nullptr, nullptr) < 0) return -1;
    double took = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int vi = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, ctx->streams[vi]->codecpar);
        avcodec_open2(dec, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* fr = av_frame_alloc();
        // The decoder may take several packets before it gives a picture; until then receive_frame
        // fails and the loop reads on. If the stream ends first, took is still -1.
        while (took < 0 && av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == vi && avcodec_send_packet(dec, pkt) >= 0 && avcodec_receive_frame(dec, fr) == 0)
                took = std::chrono::duration<double>(Clock::now() - t0).count();
            // Needed for packets of other streams too, since av_read_frame hands over a new
            // reference each time.
            av_packet_unref(pkt);
        }
        av_frame_free(&fr);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
    }
    avformat_close_input(&ctx);
    return took;
}

// seconds from the view's start to the first conversion onto the frame buffer
double ViewOnce(const std::string& url)
{
    // Jobs from earlier views may still be in the list, so the first picture is recognised by
    // growth, not by a non-empty list: with 7 jobs before the start, the eighth ends the wait.
    const size_t jobs = PcVpe_Jobs().size();
    const auto t0 = Clock::now();
    api_onvif_start_mointor_one_stream(url.c_str(), 0, 640, 480, 0);
    double took = -1;
    // Gives up after 20 s with -1. The 1 ms sleep between looks bounds the resolution: a picture
    // can be noticed about a millisecond late, little beside a stream start.
    while (took < 0 && Clock::now() - t0 < std::chrono::seconds(20)) {
        if (PcVpe_Jobs().size() > jobs) took = std::chrono::duration<double>(Clock::now() - t0).count();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Runs after a timeout as well, so the next pass does not start over a running view. It comes
    // after took is fixed and is not part of the result.
    api_onvif_stop_mointor_one_stream();
    return took;
}

// A plain mean of n complete opens, each with its own connection and probing.
double BaselineMean(const std::string& url, int n)
{
    double sum = 0;
    for (int i = 0; i < n; i++) sum += BaselineOnce(url);
    return sum / n;
}

void BM_ViewStartToFirstPicture(benchmark::State& state)
{
    Lan& l = TheLan();
    if (!l.ok) {
        state.SkipWithError("no namespaces or no camera");
        return;
    }
    double sum = 0;
    for (auto _ : state) {
        const double t = ViewOnce(l.url);
        state.SetIterationTime(t);
        sum += t;
    }
    // The baseline is measured here instead of being taken from BM_AvformatOpenToFirstFrame, so
    // the ratio exists even when that one is filtered out. Means of 300 ms and 600 ms would give
    // 0.5.
    state.counters["x_baseline"] = sum / double(state.iterations()) / BaselineMean(l.url, 5);
}

void BM_AvformatOpenToFirstFrame(benchmark::State& state)
{
    Lan& l = TheLan();
    if (!l.ok) {
        state.SkipWithError("no namespaces or no camera");
        return;
    }
    for (auto _ : state) state.SetIterationTime(BaselineOnce(l.url));
}

}  // namespace

// Manual time reports only the seconds passed to SetIterationTime, which leaves out stopping the
// view. The fixed count of 10 keeps the library from repeating whole stream starts to fill its
// minimum time.
BENCHMARK(BM_ViewStartToFirstPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_AvformatOpenToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
