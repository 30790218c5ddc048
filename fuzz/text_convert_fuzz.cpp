// Text conversion over any bytes: the first byte picks UTF-8 (0) or iconv with GB2312, GBK
// or Big5 (1-3); the rest is the text, in a buffer of exactly its size. Results stay inside
// the output, and a full output cuts the text without changing what was converted.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/trace.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "text_convert_fuzz: %s\n", what);
    abort();
}

void Quiet(const char*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Quiet);
    if (size < 1) return 0;
    const int pick = data[0] % 4;
    // the text in a buffer of exactly its size, so reading past it is caught
    std::vector<uint8_t> text(data + 1, data + size);
    const int len = int(text.size());
    const int cap = 64;
    std::vector<uint8_t> out(size_t(cap) * 2);
    int n;
    if (pick == 0) {
        n = utf82unicode(text.data(), len, out.data(), cap);
        // without a limit: one code unit for every byte at most
        std::vector<uint8_t> all(size_t(len) * 2 + 2);
        int m = utf82unicode(text.data(), len, all.data(), len + 1);
        if (m > len) Fail("more characters than bytes");
        if (m >= 0 && n != std::min(m, cap)) Fail("a full output changed the result");
        if (m < 0 && n != -1 && n != cap) Fail("a failed text converted before the output was full");
    } else {
        n = iconv2unicode(pick, reinterpret_cast<const char*>(text.data()), len, out.data(), cap);
        if (n > ICONV_OUT_BYTES) Fail("more characters than the iconv buffer holds");
    }
    if (n < -1 || n > cap) Fail("a result outside the output");
    return 0;
}
