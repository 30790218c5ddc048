// Per frame, 640 x 480: the receive side of the display pipeline (the frame's fragments
// offered to the store, DecodeH264, FormatConversion on the PC scaler into the frame buffer)
// beside libavcodec + sws_scale called directly; the send side (EncodeH264 and the fragments
// to a socket) beside x264 + sendto; and the time from the camera's time stamp to the pan
// that shows the frame. Each unit benchmark also reports its ratio to its baseline
// (x_baseline), measured in the same run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <x264.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "app/video_service/udp_fragment_opt.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "os/os_q.h"
#include "support/synthetic_yuv.h"
#include "support/unit_root.h"

namespace {

// The plane offsets in this file follow from these numbers: at 640 x 480 the luma plane is 307200
// bytes and each chroma plane 76800, so width and height must stay even. kPictures is the length
// of the clip, which the benchmarks repeat when they need more frames.
constexpr int kW = 640, kH = 480, kPictures = 30;
using Clock = std::chrono::steady_clock;

void Quiet(const char*, size_t) {}

// The quant of 30 is the same number that SendBaseline gives x264 as its constant QP. Change the
// two together, or x_baseline no longer compares like with like.
ENCODE_PROFILE_t Profile()
{
    return ENCODE_PROFILE_t{.bit_rate = 800000, .width = kW, .height = kH, .framerate = 15, .frame_rate_base = 1,
                            .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30, .key_frame = 40};
}

// Sets up the fake unit for one benchmark and holds the clip as pictures and as device addresses.
// The unit root is declared first, so it is there before the pictures are made and goes last.
struct Env {
    UnitRoot_Fixture root;
    std::vector<SyntheticYuv> pics;
    std::vector<uint32_t> addrs;
    Env() : pics(kPictures, SyntheticYuv(kW, kH))
    {
        Trace_SetSink(Quiet);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        for (int i = 0; i < kPictures; ++i) pics[size_t(i)].Draw(i);
        // The mapping takes the address of each picture's bytes, so pics must not grow or be
        // reassigned while addrs is in use.
        for (auto& p : pics) addrs.push_back(DevPhys_Map(p.bytes.data(), p.bytes.size()));
    }
    ~Env()
    {
        // This body runs before the members are destroyed, so each mapping is removed while the
        // picture behind it still exists.
        for (uint32_t a : addrs) DevPhys_Unmap(a);
        DevLayer_ResetForTest();
        Trace_SetSink(nullptr);
    }
    // the clip coded by the unit's encoder
    std::vector<std::vector<uint8_t>> Code()
    {
        std::vector<std::vector<uint8_t>> units;
        ENCODE_OBJ_t enc;
        // An encoder that does not open gives an empty clip. BM_ReceiveSide tells this from a good
        // run by comparing the number of units with kPictures.
        if (InitH264Enc(&enc, Profile()) != 0) return units;
        std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
        for (uint32_t a : addrs) {
            // The three planes lie one after another in a single mapping: Y at a, U at a + 307200
            // and V at a + 384000, which is 640 * 480 * 5 / 4.
            ENCODE_FRAME_t f{{a, a + kW * kH, a + kW * kH * 5 / 4, 0}};
            int len = EncodeH264(&enc, out.data(), &f);
            // A negative length is stored as an empty unit, so unit k still belongs to picture k
            // and the count stays at 30.
            units.emplace_back(out.begin(), out.begin() + std::max(len, 0));
        }
        CloseH264Enc(&enc);
        return units;
    }
};

// Cuts one coded unit into the datagrams that the send side would put on the wire, each with its
// head of MEDIA_HEAD_LEN bytes. The loop tests for the end after the pull, so even an empty unit
// gives one datagram.
std::vector<std::vector<uint8_t>> Fragments(const std::vector<uint8_t>& unit)
{
    std::vector<std::vector<uint8_t>> out;
    udp_fragment_t d;
    init_send_fragment_head(&d);
    start_send_fragment_head(&d, uint32_t(unit.size()));
    for (;;) {
        int n = pull_send_fragment_data(&d, unit.data());
        // d.bytes is filled again for the next fragment, so each datagram is copied out before the
        // head moves on.
        out.emplace_back(d.bytes, d.bytes + MEDIA_HEAD_LEN + size_t(n));
        if (prepare_for_next_fragment(&d) != 0) break;
    }
    return out;
}

// libavcodec + sws_scale on the same units: seconds per frame
double ReceiveBaseline(const std::vector<std::vector<uint8_t>>& units, int frames)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Low delay and a single thread let a picture come out right after its own packet. Frame
    // threads would hold pictures back and spread the work over several cores.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* fr = av_frame_alloc();
    // Source and target have the same size, so the scaler has only the colour conversion to do.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB565LE, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    std::vector<uint8_t> screen(size_t(kW) * kH * 2);
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto& u = units[size_t(i) % units.size()];
        // When the clip starts again, at i = 30 for 30 units, the decoder drops its reference
        // pictures, so that unit 0 is not decoded against the end of the clip.
        if (i > 0 && i % int(units.size()) == 0) avcodec_flush_buffers(ctx);
        // av_new_packet adds the zeroed padding that libavcodec may read past the end of the data.
        // The vector holding the unit has no such padding.
        av_new_packet(pkt, int(u.size()));
        memcpy(pkt->data, u.data(), u.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        // A packet that yields no picture skips the conversion but still counts in the division by
        // frames.
        if (avcodec_receive_frame(ctx, fr) == 0) {
            uint8_t* dst[4] = {screen.data(), nullptr, nullptr, nullptr};
            const int ds[4] = {kW * 2, 0, 0, 0};
            sws_scale(sws, fr->data, fr->linesize, 0, kH, dst, ds);
            av_frame_unref(fr);
        }
    }
    // Only the loop is timed; opening and freeing the codec and the scaler stay outside the
    // result.
    double s = std::chrono::duration<double>(Clock::now() - t0).count() / frames;
    sws_freeContext(sws);
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return s;
}

// Returns the sending socket, which the caller closes, and puts the address of a fresh receiving
// socket in to.
int LoopbackSocket(sockaddr_in* to)
{
    int sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // a bound sink that nobody reads: the kernel drops what its buffer cannot hold
    int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one, and getsockname then reads which one
    // it was.
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof *to;
    getsockname(sink, reinterpret_cast<sockaddr*>(to), &len);
    static std::vector<int> sinks;
    // The receiving socket stays open after the return, because its port must remain bound while
    // the caller sends.
    sinks.push_back(sink);
    return sd;
}

// x264 + sendto on the same pictures: seconds per frame
double SendBaseline(Env& env, int frames)
{
    x264_param_t p;
    // With zerolatency x264 has no lookahead and no B-frames, so the bytes of a picture come back
    // from the call that took it in.
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = kW;
    p.i_height = kH;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.i_log_level = X264_LOG_NONE;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 30;
    x264_t* enc = x264_encoder_open(&p);
    x264_picture_t in, out;
    // This call allocates no planes. They are pointed at the pictures in env below, so there is
    // nothing to clean up for x264 afterwards.
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    sockaddr_in to{};
    int sd = LoopbackSocket(&to);
    std::vector<uint8_t> au;
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        SyntheticYuv& pic = env.pics[size_t(i) % env.pics.size()];
        in.img.plane[0] = pic.y();
        in.img.plane[1] = pic.u();
        in.img.plane[2] = pic.v();
        in.img.i_stride[0] = kW;
        in.img.i_stride[1] = in.img.i_stride[2] = kW / 2;
        // The time stamp comes from the running count and not from the picture index, because it
        // must keep rising when the clip repeats.
        in.i_pts = i;
        x264_nal_t* nals = nullptr;
        int n = 0;
        int bytes = x264_encoder_encode(enc, &nals, &n, &in, &out);
        if (bytes <= 0) continue;
        // x264 lays the payloads of all NAL units of one call end to end, so the first pointer and
        // the total length cover the whole picture. An output of 3000 bytes leaves as 1200, 1200
        // and 600.
        for (int off = 0; off < bytes; off += 1200)
            sendto(sd, nals[0].p_payload + off, size_t(std::min(1200, bytes - off)), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count() / frames;
    x264_encoder_close(enc);
    close(sd);
    return s;
}

void BM_ReceiveSide(benchmark::State& state)
{
    Env env;
    auto units = env.Code();
    std::vector<std::vector<std::vector<uint8_t>>> frags;
    // The units are cut up ahead of the loop, so the cost of making fragments does not count
    // towards the receive side.
    for (const auto& u : units) frags.push_back(Fragments(u));
    DECODE_OBJ_t fb, vpe, dec;
    // The checks run from left to right, and the order matters: InitVpe is given the frame buffer
    // that InitVpost opened.
    if (units.size() != size_t(kPictures) || InitVpost(&fb) != 0 || InitVpe(&vpe, &fb, kW, kH) != 0 ||
        InitH264Dec(&dec, kW, kH) != 0) {
        state.SkipWithError("devices did not open");
        return;
    }
    CVideoPackProcessor_InitNode();
    std::vector<uint8_t> frame(H264_ENC_FRAME_BUF_SIZE);
    size_t i = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        for (const auto& d : frags[i++ % frags.size()]) CVideoPackProcessor_ProcPack(d.data(), int(d.size()));
        ReleaseSemaphore();
        CVideoPackProcessor_LockNode();
        AVPackNode* node = CVideoPackProcessor_PickPack();
        uint32_t len = node ? node->pack.Len : 0;
        if (node) {
            // The data is copied before the node goes back to the store and is not read from the
            // node afterwards, so decoding can run outside the lock.
            memcpy(frame.data(), node->pack.Buffer, len);
            CVideoPackProcessor_ReturnNode(node);
        }
        CVideoPackProcessor_UnLockNode();
        // If no node was ready, len is 0 and the decoder is called with no data, whatever frame
        // still holds from the last pass.
        DecodeH264(&dec, frame.data(), len);
        FormatConversion(&vpe, &fb, &dec);
    }
    const double unit = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    // The baseline runs after the timed loop, over 60 frames, which is the clip twice. Both values
    // are seconds per frame, so 2.0 means that the unit's path took twice as long.
    state.counters["x_baseline"] = unit / ReceiveBaseline(units, 60);
    CVideoPackProcessor_ClearNode();
    CloseH264Dec(&dec);
    CloseVpe(&vpe);
    CloseVpost(&fb);
}

void BM_ReceiveBaseline(benchmark::State& state)
{
    Env env;
    auto units = env.Code();
    // One iteration is the whole clip, and its reported time includes opening and closing the
    // codec. Compare this benchmark with BM_ReceiveSide by items per second, not by time per
    // iteration.
    for (auto _ : state) benchmark::DoNotOptimize(ReceiveBaseline(units, int(units.size())));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(units.size()));
}

void BM_SendSide(benchmark::State& state)
{
    Env env;
    ENCODE_OBJ_t enc;
    if (InitH264Enc(&enc, Profile()) != 0) {
        state.SkipWithError("encoder did not open");
        return;
    }
    sockaddr_in to{};
    int sd = LoopbackSocket(&to);
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    udp_fragment_t d;
    // The head is initialised once and then restarted for each frame, whereas Fragments
    // initialises a new one for every unit.
    init_send_fragment_head(&d);
    size_t i = 0;
    auto t0 = Clock::now();
    for (auto _ : state) {
        uint32_t a = env.addrs[i++ % env.addrs.size()];
        ENCODE_FRAME_t f{{a, a + kW * kH, a + kW * kH * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        // A picture without output sends nothing, but its iteration still counts in the time per
        // frame.
        if (len <= 0) continue;
        start_send_fragment_head(&d, uint32_t(len));
        for (;;) {
            int n = pull_send_fragment_data(&d, out.data());
            sendto(sd, d.bytes, MEDIA_HEAD_LEN + size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (prepare_for_next_fragment(&d) != 0) break;
        }
    }
    const double unit = std::chrono::duration<double>(Clock::now() - t0).count() / double(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["x_baseline"] = unit / SendBaseline(env, 60);
    CloseH264Enc(&enc);
    close(sd);
}

void BM_SendBaseline(benchmark::State& state)
{
    Env env;
    for (auto _ : state) benchmark::DoNotOptimize(SendBaseline(env, kPictures));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPictures);
}

// camera frame read, coded, cut, put back together, decoded and converted; the pan that
// shows frame k comes with the conversion of frame k + 1
void BM_CameraToPan(benchmark::State& state)
{
    Env env;
    ENCODE_OBJ_t cam, enc;
    DECODE_OBJ_t fb, vpe, dec;
    if (InitV4l(&cam, kW, kH) != 0 || InitH264Enc(&enc, Profile()) != 0 || InitVpost(&fb) != 0 ||
        InitVpe(&vpe, &fb, kW, kH) != 0 || InitH264Dec(&dec, kW, kH) != 0) {
        state.SkipWithError("devices did not open");
        return;
    }
    CVideoPackProcessor_InitNode();
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE), frame(H264_ENC_FRAME_BUF_SIZE);
    double total_ms = 0;
    int64_t shown = 0;
    uint32_t pending_ts = 0;
    for (auto _ : state) {
        uint32_t addr = 0, ts = 0;
        // A failed read leaves pending_ts alone, so the next conversion is still matched with the
        // last frame that went through.
        if (ReadV4LPicture(&cam, &addr, &ts) != 0) continue;
        ENCODE_FRAME_t f{{addr, addr + kW * kH, addr + kW * kH * 5 / 4, 0}};
        int len = EncodeH264(&enc, out.data(), &f);
        if (len <= 0) continue;
        for (const auto& d : Fragments(std::vector<uint8_t>(out.begin(), out.begin() + len)))
            CVideoPackProcessor_ProcPack(d.data(), int(d.size()));
        ReleaseSemaphore();
        CVideoPackProcessor_LockNode();
        AVPackNode* node = CVideoPackProcessor_PickPack();
        uint32_t n = node ? node->pack.Len : 0;
        if (node) {
            memcpy(frame.data(), node->pack.Buffer, n);
            CVideoPackProcessor_ReturnNode(node);
        }
        CVideoPackProcessor_UnLockNode();
        DecodeH264(&dec, frame.data(), n);
        FormatConversion(&vpe, &fb, &dec);
        // this conversion's pan showed the previous frame
        if (pending_ts) {
            // The subtraction is done in 32 bits, so it survives a wrap of the millisecond count:
            // a stamp of 4294967290 and a present time of 5 give 11.
            total_ms += double(uint32_t(os_monotonic_ms()) - pending_ts);
            ++shown;
        }
        // The stamp is stored only after the conversion, because this frame is shown by the next
        // one. Zero means that no frame is waiting.
        pending_ts = ts;
    }
    state.counters["camera_to_pan_ms"] = shown ? total_ms / double(shown) : 0;
    CVideoPackProcessor_ClearNode();
    CloseH264Dec(&dec);
    CloseVpe(&vpe);
    CloseVpost(&fb);
    CloseH264Enc(&enc);
    CloseV4LDevice(&cam);
}

}  // namespace

BENCHMARK(BM_ReceiveSide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendSide)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendBaseline)->Unit(benchmark::kMillisecond);
// With 40 iterations at most 39 pans are measured, since the first frame only leaves its stamp
// behind.
BENCHMARK(BM_CameraToPan)->Unit(benchmark::kMillisecond)->Iterations(40);
