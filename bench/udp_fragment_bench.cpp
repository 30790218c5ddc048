// Reassembly throughput of the video receive store: frames of 50 KB in 1200-byte pieces,
// offered in order and shuffled, each frame taken out again as the frame thread does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "app/trace.h"
#include "app/video_service/udp_fragment_opt.h"

namespace {

constexpr uint32_t kFrameLen = 50 * 1024;

void Quiet(const char*, size_t) {}

// the datagrams of one frame, as the sender cuts it
std::vector<std::vector<uint8_t>> CutFrame(const std::vector<uint8_t>& frame)
{
    std::vector<std::vector<uint8_t>> out;
    udp_fragment_t d;
    init_send_fragment_head(&d);
    start_send_fragment_head(&d, uint32_t(frame.size()));
    do {
        int n = pull_send_fragment_data(&d, frame.data());
        out.emplace_back(d.bytes, d.bytes + MEDIA_HEAD_LEN + size_t(n));
    } while (prepare_for_next_fragment(&d) == 0);
    return out;
}

void Reassemble(benchmark::State& state, bool shuffled)
{
    Trace_SetSink(Quiet);
    CVideoPackProcessor_InitNode();
    std::vector<uint8_t> frame(kFrameLen);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7);
    std::vector<uint8_t> out(AV_PACK_MAX_FRAME);
    // a few frames with their own numbers, so that each offered frame is a new one
    std::vector<std::vector<std::vector<uint8_t>>> frames;
    std::mt19937 rng(11);
    for (int i = 0; i < 64; i++) {
        frames.push_back(CutFrame(frame));
        if (shuffled) std::shuffle(frames.back().begin(), frames.back().end(), rng);
    }
    size_t next = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        // renumber so that a frame number is not found among taken frames
        for (auto& d : frames[next]) {
            d[8] = uint8_t(state.iterations());
            d[9] = uint8_t(state.iterations() >> 8);
            CVideoPackProcessor_ProcPack(d.data(), int(d.size()));
        }
        ReleaseSemaphore();
        CVideoPackProcessor_LockNode();
        AVPackNode* n = CVideoPackProcessor_PickPack();
        memcpy(out.data(), n->pack.Buffer, n->pack.Len);
        bytes += n->pack.Len;
        CVideoPackProcessor_ReturnNode(n);
        CVideoPackProcessor_UnLockNode();
        next = (next + 1) % frames.size();
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(int64_t(state.iterations()));
    CVideoPackProcessor_ClearNode();
    Trace_SetSink(nullptr);
}

void BM_Reassemble_InOrder(benchmark::State& state) { Reassemble(state, false); }
void BM_Reassemble_Shuffled(benchmark::State& state) { Reassemble(state, true); }

}  // namespace

BENCHMARK(BM_Reassemble_InOrder);
BENCHMARK(BM_Reassemble_Shuffled);
