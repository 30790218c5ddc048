// The counter file of a room folder, as found on a card or on NAND: any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/memo/memo_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    MemoCounterText c{};
    if (MemoCounter_Unpack(text, size, &c) != 0) return 0;
    // what was accepted must be what a rewrite patches in place
    if (c.unread < 0 || c.unread > MEMO_COUNTER_MAX || c.total < 0 || c.total > MEMO_COUNTER_MAX) abort();
    if (c.unread_at + 5 > size || c.total_at + 5 > size || c.total_at <= c.unread_at) abort();
    if (text[c.unread_at + 4] != '\n' || text[c.total_at + 4] != '\n') abort();
    char packed[32];
    const int n = MemoCounter_Pack(c.unread, c.total, packed, sizeof packed);
    MemoCounterText back{};
    if (n < 0 || MemoCounter_Unpack(packed, size_t(n), &back) != 0) abort();
    if (back.unread != c.unread || back.total != c.total) abort();
    return 0;
}
