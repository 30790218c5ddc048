// The media proxy's control stream: any bytes, cut into reads at random, through the framer.
// Every message handed on has the length its command gives, 6 to 256 bytes; the buffer never
// overflows; and where the reads end changes neither the messages nor what is skipped.
// Input: one byte that seeds the cuts, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/trace.h"

namespace {

using Msgs = std::vector<std::vector<uint8_t>>;
struct Outcome {
    Msgs msgs;
    uint64_t dropped = 0, skipped = 0, oversize = 0;
    bool operator!=(const Outcome& o) const
    {
        return msgs != o.msgs || dropped != o.dropped || skipped != o.skipped || oversize != o.oversize;
    }
};

void Silent(const char*, size_t) {}

void Take(const uint8_t* m, int len, void* ctx)
{
    if (len < MEDIA_CTRL_HEAD_LEN || len > MEDIA_CTRL_DATA_MAX) abort();
    if (GetZafTcpCtrlCmdDataLen(m, len) != len) abort();
    static_cast<Outcome*>(ctx)->msgs.emplace_back(m, m + len);
}

// feeds the stream in reads of the sizes the seed gives (0: as much as there is room for)
void Run(const uint8_t* d, size_t n, uint32_t seed, Outcome* out)
{
    static ZafTcpFramer f;
    memset(&f, 0, sizeof f);
    ZafTcpFramer_Reset(&f);
    size_t at = 0;
    while (at < n) {
        const int room = ZafTcpFramer_Room(&f);
        if (room <= 0) abort();
        size_t take = seed ? 1 + (seed >> 8) % 97 : size_t(room);
        seed = seed * 1103515245u + 12345u;
        if (take > size_t(room)) take = size_t(room);
        if (take > n - at) take = n - at;
        memcpy(f.buf + f.len, d + at, take);
        ZafTcpFramer_Feed(&f, int(take), Take, out);
        if (f.len < 0 || f.len > MEDIA_READ_LEN) abort();
        at += take;
    }
    out->dropped = f.dropped;
    out->skipped = f.skipped;
    out->oversize = f.oversize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    if (size < 1) return 0;
    const uint32_t seed = data[0] | 0x100u;
    Outcome cut, whole;
    Run(data + 1, size - 1, seed, &cut);
    if (size - 1 > MEDIA_READ_LEN) return 0;
    Run(data + 1, size - 1, 0, &whole);
    if (cut != whole) abort();
    return 0;
}
