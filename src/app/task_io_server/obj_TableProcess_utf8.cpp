/*
 * Turns a UTF-8 table file, or the same bytes in memory, into a one_zaf_table. Both loaders open a
 * FILE and hand it to LoadStream, which reads lines through zaf_utf8_fgets, lets HeadParser decide
 * what each line is and appends value lines as records. zaf_utf82unicode does the character
 * counting there, so column maxima hold for characters and not bytes. Row access and freeing pass
 * on to the general table functions, except for get_one_record_string_utf8, which cuts fields at
 * character boundaries itself.
 */
#include "app/task_io_server/obj_TableProcess_utf8.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_io_server/zaf_table_text.h"
#include "app/trace.h"
#include "board/unit_path.h"

const unsigned char Utf_8_FileHead[3] = {0xEF, 0xBB, 0xBF};

namespace {

using zaf_text::HeadParser;

// Closes the file on each return path of the functions that hold a FilePtr. unique_ptr does not
// call its deleter for NULL, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// bytes of a character from its lead byte, 0 for a byte that cannot lead
int LeadLength(unsigned char b)
{
    if (b < 0x80) return 1;
    // The count of leading one bits gives the length: 0xE4 & 0xF0 is 0xE0, so three bytes. A
    // following byte such as 0xB8 matches none of the tests and gives 0.
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

bool IsBom(const unsigned char* ch, int n) { return n == 3 && memcmp(ch, Utf_8_FileHead, 3) == 0; }

// One pass after the byte-order mark: the head's lines through its state machine, then each
// value line checked and stored as its record (fields trimmed, cut to their column's maximum
// in characters) as it is read. A read error, or a head without a record, gives NULL.
one_zaf_table* LoadStream(FILE* f)
{
    unsigned char bom[3];
    if (fread(bom, 1, 3, f) != 3 || memcmp(bom, Utf_8_FileHead, 3) != 0) return nullptr;
    HeadParser head{true};
    one_zaf_table* t = nullptr;
    std::vector<std::string_view> fields;  // one view per column, for every line
    int count = 0;
    // Captures t by reference because the table does not exist yet; it is created before
    // FeedRecord first uses this. chars goes in as the column's maximum, and the bytes used come
    // back: with a maximum of 2, a field of a two-byte, a three-byte and a one-byte character
    // keeps 5 of its 6 bytes. The field also ends at a character that zaf_utf82unicode refuses,
    // such as one of four bytes.
    auto cut = [&t](int column, std::string_view field) {
        int chars = t->pkeyname_len[column];
        int used = zaf_utf82unicode(reinterpret_cast<const unsigned char*>(field.data()), int(field.size()), nullptr,
                                    &chars);
        return field.substr(0, size_t(used));
    };
    char buf[ZAF_TABLE_LINE_MAX + 1];
    for (;;) {
        int rc = zaf_utf8_fgets(buf, int(sizeof buf), f);
        if (rc == 0) break;
        // A negative result has two causes, and only a real read error gives up the table; an
        // invalid character does not set ferror.
        if (rc < 0 && ferror(f)) return free_zaf_table_file_buffer(t);
        // an invalid character ends a line early: what came before it counts as a line
        std::string_view line(buf);
        if (!t) {
            head.Feed(line);
            // The line that moves the parser into the values still belongs to the head. The table
            // is built on it and the loop goes on to the next line, so it is never stored as a
            // record.
            if (!head.InValues()) continue;
            if (head.keyname_cnt() <= 0) return nullptr;  // no columns: nothing can be held
            t = zaf_text::NewTable(head.names(), head.maxes());
            if (!t) return nullptr;
            // FeedRecord writes through a bare pointer, so there must be a slot for each column
            // before the first value line arrives.
            fields.resize(size_t(t->keyname_cnt));
            continue;
        }
        HeadParser::Line kind = head.FeedRecord(line, fields.data(), &count, cut);
        if (kind == HeadParser::End) break;
        if (kind == HeadParser::Value && !zaf_text::AppendRecordFields(t, fields.data(), count))
            return free_zaf_table_file_buffer(t);
    }
    // Reached both at the end of the file and at the parser's End line, so a file that stops too
    // early is turned down here and its partly filled table is freed.
    if (!head.Complete()) return free_zaf_table_file_buffer(t);
    return t;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// the table

one_zaf_table* load_zaf_table_file_utf8(const char* path)
{
    if (!path) return nullptr;
    FilePtr f(fopen(UnitPath(path).c_str(), "rb"));
    if (!f) {
        TRACE_V("load_zaf_table_file_utf8: open %s: %s", path, strerror(errno));
        return nullptr;
    }
    one_zaf_table* t = LoadStream(f.get());
    if (!t) TRACE_E("load_zaf_table_file_utf8: %s is no UTF-8 table with records", path);
    return t;
}

one_zaf_table* load_zaf_table_bytes_utf8(const char* bytes, size_t len)
{
    if (!bytes || len < 3) return nullptr;
    // The stream is opened for reading only, so the bytes behind the const_cast are not written.
    // They must stay valid until LoadStream returns.
    FilePtr f(fmemopen(const_cast<char*>(bytes), len, "rb"));
    if (!f) return nullptr;
    return LoadStream(f.get());
}

one_zaf_dat* get_one_zaf_record_without_keyvalue_utf8(one_zaf_table* table, int n)
{
    return get_one_zaf_record_without_keyvalue(table, n);
}

one_zaf_table* free_zaf_table_file_buffer_utf8(one_zaf_table* table) { return free_zaf_table_file_buffer(table); }

int get_keyname_index_utf8(const one_zaf_table* table, const char* name) { return get_keyname_index(table, name); }

int get_one_record_string_utf8(const one_zaf_dat* record, int column, char* dst, int* len)
{
    if (!record || !dst || !len || column < 0) return -1;
    std::string_view rec = (record->pdat && record->len > 0) ? std::string_view(record->pdat, size_t(record->len))
                                                             : std::string_view();
    size_t start = 0;
    // Skips one comma per column. In "a,,c" column 1 starts and ends at offset 2 and reads as
    // empty with result 0, while column 3 finds no third comma and gives -1, leaving *len as the
    // caller set it.
    for (int i = 0; i < column; i++) {
        size_t comma = rec.find(',', start);
        if (comma == std::string_view::npos) return -1;
        start = comma + 1;
    }
    size_t end = rec.find(',', start);
    std::string_view f = rec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t n = f.size();
    size_t want = *len < 0 ? 0 : size_t(*len);
    // f[n] is the first byte left out; if it continues a character, that character began inside
    // the cut and has to go as well. For E4 B8 AD with room for 2 bytes, n falls from 2 to 0.
    if (n > want) {
        n = want;
        // never hand out half a character
        while (n > 0 && (static_cast<unsigned char>(f[n]) & 0xC0) == 0x80) n--;
    }
    if (n) memcpy(dst, f.data(), n);
    *len = int(n);
    return 0;
}

int GetStringDelimCnt_utf8(const char* text, char c) { return GetStringDelimCnt(text, c); }

// ---------------------------------------------------------------------------------------
// UTF-8 helpers

int zaf_utf82unicode(const unsigned char* text, int byte_len, unsigned char* dst, int* count)
{
    if (!count) return 0;
    // *count is both limit and result, so the limit is saved before the early returns, which must
    // report 0. A dst that is not NULL needs two bytes for each character of the limit.
    int want = *count;
    *count = 0;
    if (!text || byte_len <= 0 || want <= 0) return 0;
    int i = 0, done = 0;
    while (i < byte_len && done < want) {
        int n = LeadLength(text[i]);
        if (n == 0 || n == 4) break;  // no lead byte, or a character beyond UCS-2
        if (i + n > byte_len) break;  // cut by the byte length
        unsigned cp;
        if (n == 1) {
            cp = text[i];
        } else if (n == 2) {
            if ((text[i + 1] & 0xC0) != 0x80) break;
            cp = (unsigned(text[i] & 0x1F) << 6) | (text[i + 1] & 0x3F);
        } else {
            if ((text[i + 1] & 0xC0) != 0x80 || (text[i + 2] & 0xC0) != 0x80) break;
            // Four, six and six payload bits are joined: E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D =
            // 0x4E2D, stored as 4E 2D.
            cp = (unsigned(text[i] & 0x0F) << 12) | (unsigned(text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        }
        if (dst) {
            dst[2 * done] = static_cast<unsigned char>(cp >> 8);
            dst[2 * done + 1] = static_cast<unsigned char>(cp & 0xFF);
        }
        done++;
        i += n;
    }
    *count = done;
    return i;
}

int zaf_Utf8StrMemLen(const char* text) { return text ? int(strlen(text)) : 0; }

const char* zaf_Utf8StrUtf8Str(const char* text, const char* pattern)
{
    if (!text || !pattern) return nullptr;
    return strstr(text, pattern);
}

char* zaf_Utf8StrCpy(char* dst, const char* src)
{
    if (!dst || !src) return dst;
    memmove(dst, src, strlen(src) + 1);
    return dst;
}

char* zaf_Utf8StrnCpy(char* dst, const char* src, int n)
{
    if (!dst || !src || n <= 0) return dst;
    size_t len = strlen(src) + 1;
    // The NUL is copied only when it lies within the n bytes: "abcdef" with n = 3 gives "abc"
    // without one, and the caller has to terminate it.
    memmove(dst, src, len < size_t(n) ? len : size_t(n));
    return dst;
}

const char* zaf_Utf8StrToKeyCpy(const char* src, const char* key, char* dst)
{
    if (!src || !dst) return src;
    // The key is searched before anything is copied, as the copy may overlap src. For "name=5" and
    // "=" dst becomes "name", and the result points at "=5", still at the key and not behind it.
    const char* at = key ? strstr(src, key) : nullptr;
    if (!at) at = src + strlen(src);
    size_t n = size_t(at - src);
    memmove(dst, src, n);
    dst[n] = '\0';
    return at;
}

int Judge_TheFileIsUtf8Format(const char* path)
{
    if (!path) return -1;
    FilePtr f(fopen(UnitPath(path).c_str(), "rb"));
    if (!f) return -1;
    unsigned char head[3];
    if (fread(head, 1, 3, f.get()) != 3) return -1;
    return memcmp(head, Utf_8_FileHead, 3) == 0 ? 0 : -1;
}

int zaf_utf8_fgetc(FILE* file, unsigned char* dst)
{
    if (!file || !dst) return -1;
    int c = getc(file);
    if (c == EOF) return ferror(file) ? -1 : 0;
    int n = LeadLength(static_cast<unsigned char>(c));
    if (n == 0) return -1;
    dst[0] = static_cast<unsigned char>(c);
    for (int i = 1; i < n; i++) {
        c = getc(file);
        // A character cut by the end of the file is invalid here; the next call then reports the
        // end with 0.
        if (c == EOF) return -1;
        if ((c & 0xC0) != 0x80) {
            // the byte may start the next character (or end the line): leave it there
            ungetc(c, file);
            return -1;
        }
        dst[i] = static_cast<unsigned char>(c);
    }
    return n;
}

int zaf_utf8_fgets(char* buf, int size, FILE* file)
{
    if (!buf || size <= 0 || !file) return -1;
    int len = 0;
    buf[0] = '\0';
    for (;;) {
        unsigned char ch[4];
        int n = zaf_utf8_fgetc(file, ch);
        if (n == 0) {
            buf[len] = '\0';
            return len > 0 ? 1 : 0;
        }
        // The rest of the broken line stays in the file, so the next call returns it as a line of
        // its own.
        if (n < 0) {
            buf[len] = '\0';
            return -1;
        }
        if (IsBom(ch, n)) continue;
        if (n == 1 && (ch[0] == '\r' || ch[0] == '\n')) {
            // This is what makes "\r\n" one line end: the '\r' returns the line, and the next call
            // meets the '\n' with nothing gathered and skips it.
            if (len == 0) continue;  // the end of the previous line, or an empty line
            buf[len] = '\0';
            return 1;
        }
        // One byte is kept for the NUL. With size 5, "ab" and a three-byte character would need 5
        // of the 4 usable bytes, so "ab" is returned; what follows the dropped character comes
        // back as the next line.
        if (len + n > size - 1) {
            buf[len] = '\0';
            return 1;
        }
        memcpy(buf + len, ch, size_t(n));
        len += n;
    }
}
