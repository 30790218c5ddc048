// JPEG snapshots and playback on the PC engine, each beside libjpeg-turbo doing the bare work:
//   - a sensor snapshot (720 x 576 Y U Y V: thumbnail and primary jobs, the EXIF block, the
//     file written and registered) beside one compression of the same frame at the same size;
//   - showing a 640 x 480 picture (file read, size parse, engine decode into the screen)
//     beside decoding the same file to RGB565.
// Each pair's second reports vs_libjpeg: its time per run over the first's.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "app/memo/memo_storage.h"
#include "app/trace.h"
#include "app/video_service/jpegcodec.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "support/sensor_frame.h"
#include "support/unit_root.h"

namespace {

void Quiet(const char*, size_t) {}
void NoSleep(int) {}

using Clock = std::chrono::steady_clock;
// Both stay zero until their libjpeg benchmark has run in this process. The engine benchmarks test
// for that and leave out vs_libjpeg, so a filtered run that skips a baseline does not divide by
// zero.
double ns_compress = 0, ns_decode = 0;  // the baselines' time per run

double NsPerRun(Clock::duration d, benchmark::IterationCount n)
{
    // A run that ended before its first iteration has n = 0; it is divided by 1 instead.
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / double(n ? n : 1);
}

// pub must stay the first member: libjpeg knows only the jpeg_error_mgr pointer, and Exit casts
// that same address back to Err to reach jump.
struct Err {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// libjpeg requires error_exit not to return, and its default one ends the process. Jumping back to
// the setjmp lets Compress and DecodeTo565 report failure as a return value.
[[noreturn]] void Exit(j_common_ptr c) { longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); }

// the sensor frame as libjpeg takes it: interleaved Y Cb Cr lines, 4:2:2 out, quality 85
unsigned long Compress(const uint8_t* yuyv, std::vector<uint8_t>* line, unsigned char** out, unsigned long* len)
{
    jpeg_compress_struct ci;
    Err err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    // Armed before jpeg_create_compress, because any libjpeg call from there on may fail and land
    // here. A failed frame counts as 0 bytes.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&ci);
        return 0;
    }
    jpeg_create_compress(&ci);
    // With *out null, libjpeg allocates the output with malloc and may replace it as it grows.
    // Both *out and *len are final only after jpeg_finish_compress, and the caller frees the
    // buffer.
    jpeg_mem_dest(&ci, out, len);
    ci.image_width = kSensorW;
    ci.image_height = kSensorH;
    ci.input_components = 3;
    ci.in_color_space = JCS_YCbCr;
    // The defaults are derived from in_color_space, so it has to be set before this call, and the
    // quality and sampling changes have to come after it.
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, 85, TRUE);
    // The default luma sampling is 2 x 2, which is 4:2:0. Factors of 2 across and 1 down keep a
    // chroma sample for each line, as the sensor frame has.
    ci.comp_info[0].h_samp_factor = 2;
    ci.comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        const uint8_t* s = yuyv + size_t(ci.next_scanline) * kSensorW * 2;
        for (int x = 0; x < kSensorW; x += 2, s += 4) {
            // Four bytes Y0 U Y1 V become two full pixels sharing one chroma pair: 10 20 30 40
            // turns into 10 20 40, 30 20 40. The line buffer therefore needs kSensorW * 3 bytes.
            uint8_t* d = line->data() + size_t(x) * 3;
            d[0] = s[0], d[1] = s[1], d[2] = s[3];
            d[3] = s[2], d[4] = s[1], d[5] = s[3];
        }
        JSAMPROW row = line->data();
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return *len;
}

// out is not resized here: it must already hold width * height * 2 bytes, 614400 for a 640 x 480
// picture. An empty file, which is what ReadAll gives for a missing one, makes libjpeg raise an
// error and ends as false.
bool DecodeTo565(const std::vector<uint8_t>& file, std::vector<uint8_t>* out)
{
    jpeg_decompress_struct ci;
    Err err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        return false;
    }
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&ci, TRUE);
    ci.out_color_space = JCS_RGB565;
    // The default mode would dither the 565 output, which is extra work per pixel; this keeps the
    // baseline to a plain conversion.
    ci.dither_mode = JDITHER_NONE;
    jpeg_start_decompress(&ci);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = out->data() + size_t(ci.output_scanline) * ci.output_width * 2;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    return true;
}

// root is a member, so the unit root exists before the constructor body reloads the paths. The
// destructor resets the layers in the opposite order, codec first and devices last, and only then
// restores the trace sink.
struct Unit {
    UnitRoot_Fixture root;
    Unit()
    {
        Trace_SetSink(Quiet);
        UnitPath_Reload();
        DevLayer_ResetForTest();
        MemoStorage_ResetForTest();
        JpegCodec_ResetForTest();
        JpegCodec_SetSleepForTest(NoSleep);
    }
    ~Unit()
    {
        JpegCodec_ResetForTest();
        MemoStorage_ResetForTest();
        DevLayer_ResetForTest();
        Trace_SetSink(nullptr);
    }
};

// one unit root for the binary: making one takes a while
Unit& TheUnit()
{
    static Unit unit;
    return unit;
}

void BM_SensorFrameLibjpeg(benchmark::State& state)
{
    SensorBuffer cam;
    cam.Draw(5);
    std::vector<uint8_t> line(size_t(kSensorW) * 3);
    size_t bytes = 0;
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        // Starts null on each pass so that libjpeg allocates afresh; free then takes whatever came
        // back, including null.
        unsigned char* out = nullptr;
        unsigned long len = 0;
        bytes += Compress(cam.data() + kSensorOffset, &line, &out, &len);
        free(out);
    }
    // The library may call this function several times with growing iteration counts, so the value
    // left for BM_SensorSnapshot is that of the last call.
    ns_compress = NsPerRun(Clock::now() - t0, state.iterations());
    state.counters["bytes"] = double(bytes) / double(state.iterations());
}

void BM_SensorSnapshot(benchmark::State& state)
{
    TheUnit();
    SensorBuffer cam;
    cam.Draw(5);
    Clock::duration spent{};
    for (auto _ : state) {
        // Arming is kept out of both clocks: PauseTiming covers the library's own, while spent is
        // summed by hand around the capture call alone.
        state.PauseTiming();
        if (API_JpegCaptureStart("/mnt/nand1-2/photo/bench", "231122_171604.jpg", nullptr) != 0) {
            state.SkipWithError("arming failed");
            break;
        }
        state.ResumeTiming();
        const Clock::time_point t0 = Clock::now();
        if (API_JpegCaptureing(cam.data(), JPEG_CAPTURE_KIND_SENSOR) != 0) {
            state.SkipWithError("no photo");
            break;
        }
        spent += Clock::now() - t0;
    }
    if (ns_compress > 0) state.counters["vs_libjpeg"] = NsPerRun(spent, state.iterations()) / ns_compress;
}

std::vector<uint8_t> ReadAll(const std::string& host_path)
{
    std::ifstream in(host_path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void BM_PictureLibjpeg(benchmark::State& state)
{
    const std::string path = TheUnit().root.Path("/mnt/nand1-2/res/background.jpg");
    std::vector<uint8_t> rgb565(640 * 480 * 2);
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        // Read again on each pass, because playback also reads the file each time.
        std::vector<uint8_t> file = ReadAll(path);
        if (!DecodeTo565(file, &rgb565)) {
            state.SkipWithError("the test card did not decode");
            break;
        }
    }
    ns_decode = NsPerRun(Clock::now() - t0, state.iterations());
}

void BM_Playback(benchmark::State& state)
{
    TheUnit();
    const char* file = "/mnt/nand1-2/res/background.jpg";
    // The first start must return 0, while a start over a shown picture must return more than 0;
    // inside the loop a 0 therefore counts as a failure.
    if (API_JpegPlaybackStart(file) != 0) {
        state.SkipWithError("playback did not start");
        return;
    }
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        // a new picture over the shown one: read, parse, decode into the screen
        if (API_JpegPlaybackStart(file) <= 0) {
            state.SkipWithError("not shown");
            break;
        }
    }
    const double ns = NsPerRun(Clock::now() - t0, state.iterations());
    API_jpegPlaybackStop();
    if (ns_decode > 0) state.counters["vs_libjpeg"] = ns / ns_decode;
}

}  // namespace

// Benchmarks run in the order they are registered, so each baseline must stay ahead of the engine
// benchmark that divides by it.
BENCHMARK(BM_SensorFrameLibjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SensorSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureLibjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Playback)->Unit(benchmark::kMillisecond);
