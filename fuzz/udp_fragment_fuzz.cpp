// Received video datagrams offered to the reassembly store. The input is a run of
// datagrams, each behind a two-byte little-endian length; complete frames are taken and
// read whole, so a frame handed out longer than its buffer shows up.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/trace.h"
#include "app/video_service/udp_fragment_opt.h"

namespace {
void Quiet(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        Trace_SetSink(Quiet);
        return true;
    }();
    (void)once;
    CVideoPackProcessor_InitNode();
    size_t at = 0;
    while (at + 2 <= size) {
        size_t len = size_t(data[at] | data[at + 1] << 8);
        at += 2;
        if (len > size - at) len = size - at;
        CVideoPackProcessor_ProcPack(data + at, int(len));
        at += len;
        while (CVideoPackProcessor_Info().complete > 0 && ReleaseSemaphore_Timed(1) == 0) {
            CVideoPackProcessor_LockNode();
            AVPackNode* n = CVideoPackProcessor_PickPack();
            if (n) {
                if (n->pack.Len > AV_PACK_MAX_FRAME) __builtin_trap();
                volatile uint8_t sum = 0;
                for (uint32_t i = 0; i < n->pack.Len; i += 97) sum = uint8_t(sum + n->pack.Buffer[i]);
                if (n->pack.Len) sum = uint8_t(sum + n->pack.Buffer[n->pack.Len - 1]);
                CVideoPackProcessor_ReturnNode(n);
            }
            CVideoPackProcessor_UnLockNode();
        }
    }
    CVideoPackProcessor_ClearNode();
    return 0;
}
