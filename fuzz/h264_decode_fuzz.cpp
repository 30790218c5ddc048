// Access units from the network handed to the decoder (LAN video, camera streams, AVI
// memos). The input is a run of units, each behind a two-byte little-endian length; the
// first byte picks the decoder's picture size. Pictures of any size, broken units and sizes
// that change mid-stream must never write outside the decoder's planes; each picture then
// goes through the scaler into the frame buffer, as the display pipeline shows it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"

namespace {
void Quiet(const char*, size_t) {}

char fuzz_root[] = "/tmp/h264_fuzz_XXXXXX";
void RemoveRoot() { rmdir(fuzz_root); }

const uint32_t kSizes[][2] = {{160, 120}, {320, 240}, {640, 480}, {96, 64}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Quiet);
        // pictures go to the frame buffer's memory only
        PcFb_KeepScreenPicture(false);
        // the PC drivers answer only under a unit root; the decoder needs no files in it
        if (mkdtemp(fuzz_root)) {
            setenv("STATION_ROOT", fuzz_root, 1);
            atexit(RemoveRoot);
        }
        UnitPath_Reload();
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint32_t* wh = kSizes[data[0] % 4];
    DECODE_OBJ_t dec;
    if (InitH264Dec(&dec, wh[0], wh[1]) != 0) return 0;
    DECODE_OBJ_t fb, vpe;
    if (InitVpost(&fb) != 0) {
        CloseH264Dec(&dec);
        return 0;
    }
    if (InitVpe2(&vpe, &fb, wh[0], wh[1], wh[0], wh[1]) != 0) vpe.Data = nullptr;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t len = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (len > size - at) len = size - at;
        if (len > 0) {
            DecodeH264(&dec, data + at, uint32_t(len));
            FormatConversion(&vpe, &fb, &dec);
        }
        at += len;
    }
    CloseVpe(&vpe);
    CloseVpost(&fb);
    CloseH264Dec(&dec);
    // the device layer's record of this run's calls let go within the run: libFuzzer runs an
    // input once more to look for a leak whenever a run keeps more blocks than it frees
    DevLayer_ClearCalls();
    return 0;
}
