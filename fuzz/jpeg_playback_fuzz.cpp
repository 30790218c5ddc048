// JPEG files the unit shows come from outside: memo photos on NAND and pictures sent to the
// unit. The picture-size parser walks any bytes, then the file is played through the PC
// engine into the frame buffer: no read or write may leave the engine's window, the file's
// bytes or the screen.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/trace.h"
#include "app/video_service/jpegcodec.h"
#include "board/unit_path.h"

namespace {
void Quiet(const char*, size_t) {}
void NoSleep(int) {}

char fuzz_root[] = "/tmp/jpeg_fuzz_XXXXXX";
void RemoveRoot()
{
    JpegCodec_ResetForTest();
    std::error_code ec;
    std::filesystem::remove_all(fuzz_root, ec);
}

constexpr const char* kPicture = "/mnt/nand1-2/photo/fuzz.jpg";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Quiet);
        if (mkdtemp(fuzz_root)) {
            const std::string r = fuzz_root;
            std::error_code ec;
            std::filesystem::create_directories(r + "/mnt/nand1-2/photo", ec);
            std::filesystem::create_directories(r + "/sys/class/video4linux/video1", ec);
            std::filesystem::create_directories(r + "/tmp", ec);
            setenv("STATION_ROOT", fuzz_root, 1);
            atexit(RemoveRoot);
        }
        UnitPath_Reload();
        JpegCodec_SetSleepForTest(NoSleep);
        return true;
    }();
    (void)once;

    int w = 0, h = 0;
    ParsingJPEG(data, uint32_t(size), &w, &h);

    FILE* f = fopen(UnitPath(kPicture).c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    API_JpegPlaybackStart(kPicture);
    API_jpegPlaybackStop();
    return 0;
}
