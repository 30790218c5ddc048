// The AVI memo writer and reader beside their plain-file baselines:
// - a 10 s memo (200 real 640 x 480 frames) through API_Recording, against fwrite of the same
//   chunk bytes into a file (both end with the file flushed to the disk);
// - parseAviFile of a 60 s memo, against reading the same file whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "support/h264_clip.h"
#include "support/unit_root.h"

namespace {

void Quiet(const char*, size_t) {}
// Reports 500 of 1000 kB free and success whatever the path, so the host disk's fill level never
// enters the runs.
int Roomy(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000;
    *free_kb = 500;
    return 0;
}

const std::string kFolder = "/mnt/sdcard/video/B";

// Shared by the benchmarks through B(). The constructor mutes the trace, resets the path, device
// and recorder state, encodes the clip and leaves long.avi in the unit root for the parse and read
// benchmarks.
struct Bench {
    UnitRoot_Fixture root;
    H264Clip clip;
    Bench()
    {
        Trace_SetSink(Quiet);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        MemoStorage_SetStatfsForTest(Roomy);
        clip = H264Clip_Encode(640, 480, 200);
        AviRecord_ResetForTest();
        // the 60 s memo: the clip over and over
        API_RecordStart(kFolder.c_str(), "long.avi", 60, nullptr);
        // No frame count is kept: the recorder goes idle by itself when the memo is full, and that
        // ends the loop. The modulo wraps the clip, so i = 200 feeds unit 0 again.
        for (int i = 0; API_RecordState() != RECORD_IDLE; ++i) {
            const auto& u = clip.units[size_t(i) % clip.units.size()];
            API_Recording(u.data(), int(u.size()));
        }
    }
};
Bench& B()
{
    // Built on the first call and kept until exit. The benchmarks call B() ahead of their timed
    // loops, so encoding the clip and recording the long memo are not timed.
    static Bench b;
    return b;
}

void BM_RecordMemo200Frames(benchmark::State& state)
{
    Bench& b = B();
    size_t bytes = 0;
    for (auto _ : state) {
        if (API_RecordStart(kFolder.c_str(), "rec.avi", 10, nullptr) != 0) {
            state.SkipWithError("start refused");
            return;
        }
        for (const auto& u : b.clip.units) API_Recording(u.data(), int(u.size()));
        // The 200 units must fill the 10 s memo exactly far enough for the recorder to stop
        // itself; still busy here means the run did not cover a whole memo.
        if (API_RecordState() != RECORD_IDLE) state.SkipWithError("memo did not end");
    }
    for (const auto& u : b.clip.units) bytes += u.size();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// the same chunks (heads, frames, padding, silent audio) with fwrite, then flushed to the disk
void BM_FwriteSameChunks(benchmark::State& state)
{
    Bench& b = B();
    // fopen needs the host's path, so the unit path is mapped through the fixture's root; the
    // recorder calls take the unit path as it is.
    const std::string path = b.root.Path(kFolder + "/plain.bin");
    static const uint8_t silence[128] = {};
    size_t bytes = 0;
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "w+");
        uint8_t head[326] = {};
        fwrite(head, 1, sizeof head, f);
        int n = 0;
        for (const auto& u : b.clip.units) {
            uint8_t h[8] = {'0', '0', 'd', 'c'};
            // The length is rounded up to even, and the fputc below supplies the extra byte: a
            // unit of 1001 bytes is announced and written as 1002.
            PutLe32(h + 4, uint32_t(u.size() + (u.size() & 1)));
            fwrite(h, 1, 8, f);
            fwrite(u.data(), 1, u.size(), f);
            if (u.size() & 1) fputc(0, f);
            // Every 20 frames carry 11 + 19 * 6 = 125 audio chunks of 128 bytes, 16000 bytes in
            // all.
            for (int k = 0; k < (n % 20 == 0 ? 11 : 6); ++k) {
                uint8_t a[8] = {'0', '1', 'w', 'b', 128, 0, 0, 0};
                fwrite(a, 1, 8, f);
                fwrite(silence, 1, sizeof silence, f);
            }
            fflush(f);
            n++;
        }
        // One 16-byte entry per chunk behind an 8-byte head: 200 frames and 200 / 20 * 125 = 1250
        // audio chunks make 1450.
        std::vector<uint8_t> idx(8 + 1450 * 16);
        fwrite(idx.data(), 1, idx.size(), f);
        fseek(f, 0, SEEK_SET);
        fwrite(head, 1, sizeof head, f);
        fflush(f);
        // fsync only covers what the kernel already holds, so the fflush before it must first
        // empty the stdio buffer.
        fsync(fileno(f));
        fclose(f);
    }
    // Only the coded video is counted, not heads or audio, as in BM_RecordMemo200Frames, so the
    // two rates compare directly.
    for (const auto& u : b.clip.units) bytes += u.size();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ParseMemo60s(benchmark::State& state)
{
    // Called for its side effect: the first call records the long.avi parsed below.
    B();
    const std::string memo = kFolder + "/long.avi";
    for (auto _ : state) {
        if (parseAviFile(memo.c_str()) != AVI_PARSE_OK) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(AviParset().maxFrameSize);
        CloseAviFile();
    }
}

void BM_ReadMemo60sWhole(benchmark::State& state)
{
    Bench& b = B();
    const std::string path = b.root.Path(kFolder + "/long.avi");
    std::vector<uint8_t> buf;
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "rb");
        fseek(f, 0, SEEK_END);
        // Only the first pass has to allocate; later ones find the buffer at the right size. That
        // size also gives the byte count after the loop.
        buf.resize(size_t(ftell(f)));
        fseek(f, 0, SEEK_SET);
        benchmark::DoNotOptimize(fread(buf.data(), 1, buf.size(), f));
        fclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}

}  // namespace

BENCHMARK(BM_RecordMemo200Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FwriteSameChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseMemo60s)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadMemo60sWhole)->Unit(benchmark::kMicrosecond);
