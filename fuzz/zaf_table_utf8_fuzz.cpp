// The UTF-8 table loader and the UTF-8 to UCS-2 conversion on any bytes: no crash, every
// field is whole UTF-8 within its column's maximum in characters, and no read cuts a
// character in two.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/task_io_server/obj_TableProcess_utf8.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "zaf_table_utf8_fuzz: %s\n", what);
    abort();
}

// whole characters of one to four bytes, or -1
int CharCount(const char* s, int n)
{
    int chars = 0;
    for (int i = 0; i < n; chars++) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) return -1;
        for (int k = 1; k < len; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
        i += len;
    }
    return chars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // the conversion alone
    std::vector<unsigned char> ucs(2 * size + 2);
    int count = int(size);
    int used = zaf_utf82unicode(data, int(size), ucs.data(), &count);
    if (used < 0 || size_t(used) > size || count < 0 || count > used) Fail("conversion out of bounds");
    if (CharCount(reinterpret_cast<const char*>(data), used) != count) Fail("conversion miscounted");

    one_zaf_table* t = load_zaf_table_bytes_utf8(reinterpret_cast<const char*>(data), size);
    if (!t) return 0;
    if (t->record_cnt < 1) Fail("a UTF-8 table loaded without records");
    char field[1100];
    for (int r = 0; r < t->record_cnt; r++) {
        one_zaf_dat* rec = get_one_zaf_record_without_keyvalue_utf8(t, r);
        if (!rec) Fail("record missing");
        for (int c = 0; c < t->keyname_cnt; c++) {
            int len = int(sizeof field);
            if (get_one_record_string_utf8(rec, c, field, &len) != 0) break;  // a short record ends early
            int chars = CharCount(field, len);
            if (chars < 0) Fail("field is no whole UTF-8");
            if (chars > t->pkeyname_len[c]) Fail("field longer than its maximum");
            for (int limit = 0; limit < 5 && limit < len; limit++) {
                int cut = limit;
                get_one_record_string_utf8(rec, c, field, &cut);
                if (cut > limit || CharCount(field, cut) < 0) Fail("a byte limit cut a character");
            }
        }
    }
    free_zaf_table_file_buffer_utf8(t);
    return 0;
}
