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
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"
#include "fuzz_unit_root.h"

namespace {
void NoSleep(int) {}

constexpr const char* kPicture = "/mnt/nand1-2/photo/fuzz.jpg";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzUnitRoot_SetUp("jpeg_playback_fuzz");
        // the picture is judged in the frame buffer's memory; no screen file is written
        PcFb_KeepScreenPicture(false);
        std::error_code ec;
        for (const char* d : {"/mnt/nand1-2/photo", "/sys/class/video4linux/video1", "/tmp"})
            std::filesystem::create_directories(UnitPath(d), ec);
        atexit(JpegCodec_ResetForTest);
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
    // the device layer's record of this run's calls let go within the run: libFuzzer runs an
    // input once more to look for a leak whenever a run keeps more blocks than it frees
    DevLayer_ClearCalls();
    return 0;
}
