// Received video datagrams offered to the reassembly store. The input is a run of
// datagrams, each behind a two-byte little-endian length; complete frames are taken and
// read whole, so a frame handed out longer than its buffer shows up. Each input starts from an
// empty store: all nodes free, none collecting, no frame signalled.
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
    // the store and its ten 240 KB buffers are built once: building them was most of a run
    static bool once = [] {
        Trace_SetSink(Quiet);
        CVideoPackProcessor_InitNode();
        atexit(CVideoPackProcessor_ClearNode);
        return true;
    }();
    (void)once;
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
    // the frames still collecting are given up, as the reader does with frames older than a
    // complete one: every node is free again and nothing is left counted or signalled
    CVideoPackProcessor_LockNode();
    if (CVideoPackProcessor_PickPack()) __builtin_trap();  // complete frames were all taken
    CVideoPackProcessor_UnLockNode();
    const AVPackStoreInfo left = CVideoPackProcessor_Info();
    if (left.collecting != 0 || left.complete != 0 || left.free_nodes != left.nodes) __builtin_trap();
    return 0;
}
