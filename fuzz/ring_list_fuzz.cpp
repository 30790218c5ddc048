// The ring list as it stands on NAND: any bytes. The first byte sets how much a read hands
// out at most (1 to 40: the file, or a source that gives less). The list is read 40 bytes at
// a time; every entry read has both names terminated within their fields, a display name of
// at most 12 characters and a file name that is one token (no blank, bracket or quote); the
// reading ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/audio_service/obj_PlayList.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t max_read;
};

ssize_t Read(void* ctx, uint8_t* buf, size_t len)
{
    auto* s = static_cast<Source*>(ctx);
    if (len != size_t(PLAYLIST_BLOCK_LEN)) abort();
    size_t n = std::min({len, s->max_read, s->size - s->at});
    memcpy(buf, s->data + s->at, n);
    s->at += n;
    return ssize_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    Source src{data + 1, size - 1, 0, size_t(data[0] % PLAYLIST_BLOCK_LEN) + 1};
    PlayListReader r;
    PlayListReader_Init(&r, Read, &src);
    PlayList_Cfg_t c;
    size_t entries = 0;
    while (parseOneCfg(&r, &c) == PLAYLIST_OK) {
        // an entry takes at least "<0\"\"\"\"0>": the reading cannot go on for ever
        if (++entries > size) abort();
        const void* fend = memchr(c.FileName, 0, sizeof c.FileName);
        const void* dend = memchr(c.DispName, 0, sizeof c.DispName);
        if (!fend || !dend || strlen(c.DispName) > 12) abort();
        for (const char* p = c.FileName; *p; p++)
            if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '<' || *p == '>' || *p == '"') abort();
    }
    return 0;
}
