// The media proxy's control stream: any bytes, cut into reads at random, through the framer.
// Every message handed on has the length its command gives, 6 to 256 bytes; the buffer never
// overflows; and while nothing is dropped, where the reads end does not change the messages.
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

void Silent(const char*, size_t) {}

void Take(const uint8_t* m, int len, void* ctx)
{
    if (len < MEDIA_CTRL_HEAD_LEN || len > MEDIA_CTRL_DATA_MAX) abort();
    if (GetZafTcpCtrlCmdDataLen(m, len) != len) abort();
    static_cast<Msgs*>(ctx)->emplace_back(m, m + len);
}

// feeds the stream in reads of the sizes next() gives; false when something was dropped
bool Run(const uint8_t* d, size_t n, uint32_t seed, Msgs* out)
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
    return f.dropped == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    if (size < 1) return 0;
    const uint32_t seed = data[0] | 0x100u;
    Msgs cut, whole;
    const bool a = Run(data + 1, size - 1, seed, &cut);
    const bool b = size - 1 <= MEDIA_READ_LEN && Run(data + 1, size - 1, 0, &whole);
    if (a && b && cut != whole) abort();
    return 0;
}
