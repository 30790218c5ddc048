/*
 * Reads, changes and writes tables kept as text, with a head of column names and widths followed
 * by one line per record. Loading cuts the bytes into lines with PieceReader, feeds the head
 * through HeadParser and stores each accepted value line as one comma-joined string. Lookups find
 * a column by name and then count commas in that string. Changes are refused when the result would
 * not load again, and saving appends, replaces the file through a temporary one, or overwrites
 * lines of equal length. The table's mutex is taken by the public functions, and internal helpers
 * expect it held.
 */
#include "app/task_io_server/obj_TableProcess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/task_io_server/zaf_table_text.h"
#include "app/trace.h"
#include "app/variant.h"
#include "board/unit_path.h"

// ---------------------------------------------------------------------------------------
// line rules shared with the UTF-8 loader

namespace zaf_text {

// A text with n commas gives n + 1 pieces: "a,,b" becomes "a", "" and "b", and an empty text gives
// one empty piece. The pieces are views into s and last no longer than its bytes.
std::vector<std::string_view> SplitCommas(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(',', start);
        if (comma == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, comma - start));
        start = comma + 1;
    }
}

namespace {

// Applied to the key and max lines before they are split, so spacing around names and numbers does
// not become part of them.
std::string RemoveBlanks(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!IsBlank(c)) out.push_back(c);
    return out;
}

// leading decimal digits; anything else reads as 0, and a huge number as INT_MAX
int LeadingNumber(std::string_view s)
{
    // "40abc" gives 40, and "-5" gives 0 because the sign already ends the loop. Checking against
    // INT_MAX after each digit also keeps v far from overflowing itself.
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return int(v);
}

}  // namespace

// Position just behind the comma that precedes the first field, or npos. In "key=,RID" both rules
// give 5. They differ for a line without "=": the UTF-8 rule finds no start there, the other takes
// the first comma.
size_t HeadParser::FieldStart(std::string_view from_word) const
{
    if (utf8_) {
        size_t p = from_word.find("=,");
        return p == std::string_view::npos ? p : p + 2;
    }
    size_t p = from_word.find(',');
    return p == std::string_view::npos ? p : p + 1;
}

// Takes one line and moves at most one state on: 0 waits for the name marker, 1 for the key line,
// 2 for the max line, 3 for the value marker, 4 and 5 accept value lines, and 6 is the end. Lines
// that do not fit the current state are skipped, so comments between them do no harm. Other tells
// the caller that there is nothing to store.
HeadParser::Line HeadParser::Feed(std::string_view line)
{
    switch (state_) {
    case 0:
        if (line.find("[TABLE_KEY_NAME]") != std::string_view::npos) state_ = 1;
        return Other;
    case 1: {
        // The word may stand anywhere in the line; whatever precedes it is ignored.
        size_t at = line.find("key");
        if (at == std::string_view::npos) return Other;
        std::string s = RemoveBlanks(line.substr(at));
        size_t start = FieldStart(s);
        if (utf8_ && start == std::string::npos) return Other;  // waits for a key line with "=,"
        // The column count is the number of commas, since one stands before each name:
        // "key=,RID,FILENAME" has two commas and two columns. This number later decides which
        // value lines are accepted.
        keyname_cnt_ = CountChar(s, ',');
        names_.assign(size_t(keyname_cnt_), std::string());
        if (keyname_cnt_ > 0 && start != std::string::npos) {
            std::vector<std::string_view> pieces = SplitCommas(std::string_view(s).substr(start));
            for (size_t i = 0; i < pieces.size() && i < names_.size(); i++) names_[i] = std::string(pieces[i]);
        }
        state_ = 2;
        return Other;
    }
    case 2: {
        size_t at = line.find("max");
        if (at == std::string_view::npos) return Other;
        std::string s = RemoveBlanks(line.substr(at));
        size_t start = FieldStart(s);
        if (utf8_ && start == std::string::npos) return Other;
        // Missing widths stay 0 and surplus ones are ignored, so the widths always match the names
        // in number.
        maxes_.assign(size_t(keyname_cnt_), 0);
        if (start != std::string::npos) {
            std::vector<std::string_view> pieces = SplitCommas(std::string_view(s).substr(start));
            for (size_t i = 0; i < pieces.size() && i < maxes_.size(); i++) maxes_[i] = LeadingNumber(pieces[i]);
        }
        state_ = 3;
        return Other;
    }
    case 3:
        if (line.find("[TABLE_KEY_VALUE]") != std::string_view::npos) state_ = 4;
        return Other;
    case 4:
    case 5: {
        size_t at = line.find("value");
        if (at != std::string_view::npos) {
            std::string_view from = line.substr(at);
            // The comma count has to match exactly. With two columns "value=,7,a.bin" passes,
            // while a line with a field too few or too many is skipped and does not end the table.
            if (CountChar(from, ',') != keyname_cnt_) return Other;
            if (utf8_ && FieldStart(from) == std::string_view::npos) return Other;
            state_ = 5;
            value_cnt_++;
            return Value;
        }
        // Tested only for lines without "value", so a value line whose text happens to contain the
        // marker does not end the table.
        if (line.find("[TABLE_END]") != std::string_view::npos) {
            state_ = 6;
            return End;
        }
        return Other;
    }
    default:
        // State 6 is final: further lines keep returning End.
        return End;
    }
}

bool HeadParser::Complete() const
{
    // The UTF-8 rules also require at least one accepted value line, while the others are content
    // once the value marker was seen.
    if (keyname_cnt_ <= 0) return false;  // a table without columns can hold nothing
    if (utf8_) return state_ >= 5 && value_cnt_ > 0;
    return state_ >= 4;
}

// Builds an empty table from copies of names and widths, or returns null with nothing left
// allocated.
one_zaf_table* NewTable(const std::vector<std::string>& names, const std::vector<int>& maxes)
{
    int cnt = int(names.size());
    if (cnt <= 0 || maxes.size() != names.size()) return nullptr;
    // calloc leaves the name pointers null, so the clean-up below can free all entries even if
    // copying stopped halfway.
    auto* dats = static_cast<one_zaf_dat*>(calloc(size_t(cnt), sizeof(one_zaf_dat)));
    auto* lens = static_cast<int*>(calloc(size_t(cnt), sizeof(int)));
    bool ok = dats && lens;
    for (int i = 0; ok && i < cnt; i++) {
        ok = one_zaf_dat_set(&dats[i], names[size_t(i)].data(), int(names[size_t(i)].size())) == 0;
        lens[i] = maxes[size_t(i)];
    }
    one_zaf_table* t = ok ? new (std::nothrow) one_zaf_table{} : nullptr;
    if (!t) {
        for (int i = 0; dats && i < cnt; i++) free(dats[i].pdat);
        free(dats);
        free(lens);
        return nullptr;
    }
    t->keyname_cnt = cnt;
    t->pkeyname = dats;
    t->pkeyname_len = lens;
    return t;
}

namespace {

// Room starts at 8 and doubles, so a need of 9 gives 16. Growing may move the array, after which
// record pointers handed out earlier are stale. On failure the table stays as it was.
bool Reserve(one_zaf_table* t, int need)
{
    if (need <= t->record_room) return true;
    int room = t->record_room ? t->record_room : 8;
    while (room < need) {
        // Stops before the doubling would overflow an int.
        if (room > INT_MAX / 2) return false;
        room *= 2;
    }
    void* p = realloc(t->precord, size_t(room) * sizeof(one_zaf_dat));
    if (!p) return false;
    t->precord = static_cast<one_zaf_dat*>(p);
    t->record_room = room;
    return true;
}

}  // namespace

bool AppendRecordFields(one_zaf_table* t, const std::string_view* fields, int count)
{
    // Room is secured before the record's bytes are allocated, so a failure here has nothing to
    // free.
    if (!Reserve(t, t->record_cnt + 1)) return false;
    // One comma between neighbours plus the field lengths. Fields of 2, 4 and 0 characters need 2
    // + 6 = 8, as in "ab,cdef,".
    size_t len = count > 0 ? size_t(count - 1) : 0;
    for (int i = 0; i < count; i++) len += fields[i].size();
    char* p = static_cast<char*>(malloc(len + 1));
    if (!p) return false;
    // fields that nothing trimmed or cut lie one comma apart in the line: one copy serves
    bool contiguous = count > 0;
    // Compares addresses: each field has to begin one byte after the end of the one before it. The
    // byte between them is then the comma of the source line and can be copied along.
    for (int i = 1; i < count && contiguous; i++)
        contiguous = fields[i].data() == fields[i - 1].data() + fields[i - 1].size() + 1;
    if (contiguous) {
        memcpy(p, fields[0].data(), len);
        p[len] = '\0';
    } else {
        char* w = p;
        for (int i = 0; i < count; i++) {
            if (i) *w++ = ',';
            memcpy(w, fields[i].data(), fields[i].size());
            w += fields[i].size();
        }
        *w = '\0';
    }
    // The table owns p from here on, and FreeOwned or a deletion releases it.
    t->precord[t->record_cnt++] = one_zaf_dat{int(len), p};
    return true;
}

}  // namespace zaf_text

// ---------------------------------------------------------------------------------------

namespace {

using zaf_text::HeadParser;

// Folds the letters a to z and nothing else, independent of the locale.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// from the end: the values searched for (addresses, numbers) differ in their last characters,
// and a lookup compares a value with every row
bool EqualNoCase(std::string_view a, std::string_view b)
{
    // Different lengths can never match, which also lets one index serve both strings.
    if (a.size() != b.size()) return false;
    for (size_t i = a.size(); i-- > 0;)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool ContainsNoCase(std::string_view hay, std::string_view needle)
{
    // An empty needle matches every field, an empty one included.
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (EqualNoCase(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

std::string_view View(const one_zaf_dat& d)
{
    // A null pointer or a length of 0 or less becomes an empty view, so callers need no check of
    // their own.
    return (d.pdat && d.len > 0) ? std::string_view(d.pdat, size_t(d.len)) : std::string_view();
}

// field number column of a record, every comma counting
bool FieldAt(std::string_view rec, int column, std::string_view* out)
{
    // Columns count from 0. In "7,a.bin,,0" column 2 is found and empty, while column 4 gives
    // false, because a missing field is not the same as an empty one.
    if (column < 0) return false;
    size_t start = 0;
    for (int i = 0; i < column; i++) {
        size_t comma = rec.find(',', start);
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
    // The last field has no comma behind it and runs to the end of the record.
    size_t end = rec.find(',', start);
    *out = rec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return true;
}

// a record that a later load would read back as it is: one line of no more fields than
// columns, short enough to be read whole
bool RecordStorable(const one_zaf_table* t, std::string_view rec)
{
    for (char c : rec)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    // Fewer fields than columns are allowed because AppendRecordLine pads them. As many commas as
    // columns would mean one field too many.
    int commas = zaf_text::CountChar(rec, ',');
    if (commas >= t->keyname_cnt) return false;
    // "value=," + the record + the padding commas + CR LF
    return 7 + rec.size() + size_t(t->keyname_cnt - 1 - commas) + 2 <= size_t(ZAF_TABLE_LINE_MAX);
}

bool NameStorable(std::string_view name)
{
    // A comma would split the name into two columns, and blanks are removed on loading, so such a
    // name would come back changed.
    for (char c : name)
        if (c == ',' || c == '\0' || zaf_text::IsBlank(c)) return false;
    return true;
}

// "[TABLE_KEY_NAME]" ... "[TABLE_KEY_VALUE]", each line ended by CR LF; false when a head
// line would not read back
bool AppendHead(const one_zaf_table* t, std::string* out)
{
    // Both lines are built aside and joined to out only after the checks, so a refusal leaves out
    // untouched.
    std::string key = "key=,", max = "max=,";
    for (int i = 0; i < t->keyname_cnt; i++) {
        std::string_view name = View(t->pkeyname[i]);
        if (!NameStorable(name)) return false;
        if (i) {
            key += ',';
            max += ',';
        }
        key += name;
        // A negative width is written as 0, since a sign would read back as 0 anyway.
        max += std::to_string(t->pkeyname_len[i] < 0 ? 0 : t->pkeyname_len[i]);
    }
    key += "\r\n";
    max += "\r\n";
    // PieceReader cuts longer lines in pieces, and the columns behind the cut would be lost.
    if (key.size() > size_t(ZAF_TABLE_LINE_MAX) || max.size() > size_t(ZAF_TABLE_LINE_MAX)) return false;
    *out += "[TABLE_KEY_NAME]\r\n";
    *out += key;
    *out += max;
    *out += "[TABLE_KEY_VALUE]\r\n";
    return true;
}

// "value=," + the record, padded with empty fields to the column count, + CR LF; false when
// the line would not read back as this record
bool AppendRecordLine(const one_zaf_table* t, const one_zaf_dat& r, std::string* out)
{
    std::string_view rec = View(r);
    // The commas tell how many empty fields are missing. With 6 columns the record "5,x" has 1
    // comma and gets 4 more, giving "value=,5,x,,,,". That makes 6 commas in the line, the number
    // HeadParser asks for.
    int commas = 0;
    for (char c : rec) {
        if (c == '\n' || c == '\0') return false;
        commas += c == ',';
    }
    if (commas > t->keyname_cnt - 1) return false;
    // 7 bytes for "value=,", then the record, the padding and 2 for CR LF: the example comes to 7
    // + 3 + 4 + 2 = 16.
    size_t len = 7 + rec.size() + size_t(t->keyname_cnt - 1 - commas) + 2;
    if (len > size_t(ZAF_TABLE_LINE_MAX)) return false;
    *out += "value=,";
    *out += rec;
    out->append(size_t(t->keyname_cnt - 1 - commas), ',');
    *out += "\r\n";
    return true;
}

// Closes its descriptor when it goes out of scope, so the early returns in the load and save
// functions leak none. Copying is forbidden because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Gives the descriptor away, for places that close it themselves to see the result or to close
    // it early.
    int Release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // A signal that interrupts the call before a byte is written is no error. A write may also
        // accept just a part, and then the loop continues with the rest.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Like WriteAll but at a fixed position. It needs a descriptor opened without O_APPEND, because
// Linux ignores the offset with that flag.
bool PwriteAll(int fd, const char* p, size_t n, off_t off)
{
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
        off += w;
    }
    return true;
}

// The whole file into a buffer of its size (growing should the file have grown meanwhile),
// never cleared first: each byte is read once.
bool ReadAllRaw(int fd, std::unique_ptr<char[]>* out, size_t* size)
{
    struct stat st;
    // The spare byte leaves room for the final read that reports the end, so a file of unchanged
    // size never makes the buffer grow. A size of 0 or a failed fstat starts with 16384 bytes.
    size_t cap = fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 16384;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[cap]);
    size_t got = 0;
    for (;;) {
        if (!buf) return false;
        ssize_t n = read(fd, buf.get() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += size_t(n);
        // A full buffer has to grow before the next read: asking for 0 bytes returns 0, which
        // would look like the end of the file.
        if (got == cap) {
            std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap * 2]);
            if (bigger) memcpy(bigger.get(), buf.get(), got);
            // If the larger buffer could not be allocated, buf becomes null here and the check at
            // the top of the loop returns false.
            buf = std::move(bigger);
            cap *= 2;
        }
    }
    *out = std::move(buf);
    *size = got;
    return true;
}

// Same as ReadAllRaw, for callers that keep the bytes as a string to parse and compare them.
bool ReadAll(int fd, std::string* out)
{
    std::unique_ptr<char[]> buf;
    size_t size = 0;
    if (!ReadAllRaw(fd, &buf, &size)) return false;
    out->assign(buf.get(), size);
    return true;
}

// One piece of a line as the loader reads it: at most ZAF_TABLE_LINE_MAX bytes, up to and
// including the line's LF. Its text stops at a NUL, as a C string would.
struct Piece {
    // Byte position in the file. With len it lets modify_zaf_table_file_buffer overwrite exactly
    // this line.
    size_t off;
    // Counts the line end and anything behind a NUL, so it can exceed the size of text.
    size_t len;
    bool whole;  // the piece is a whole line of the file
    std::string_view text;
};

// Walks over bytes it does not own; the pieces it hands out point into them too. A line longer
// than the limit comes out as several pieces, none of them marked whole.
class PieceReader {
public:
    explicit PieceReader(std::string_view bytes) : b_(bytes) { nul_ = NulFrom(0); }
    bool Next(Piece* p)
    {
        if (pos_ >= b_.size()) return false;
        size_t room = b_.size() - pos_;
        if (room > size_t(ZAF_TABLE_LINE_MAX)) room = size_t(ZAF_TABLE_LINE_MAX);
        const char* start = b_.data() + pos_;
        const char* nl = static_cast<const char*>(memchr(start, '\n', room));
        // Without an LF in reach the piece takes all the room, which is either the limit or the
        // rest of the file.
        size_t len = nl ? size_t(nl - start) + 1 : room;
        p->off = pos_;
        p->len = len;
        // Whole means it began at a line start and ended at an LF or at the end of the file. A
        // last line without its LF therefore still counts.
        p->whole = line_start_ && (nl || pos_ + len == b_.size());
        // The search is repeated only once the reader has passed the NUL it knew of, so a file
        // without any is scanned a single time.
        if (nul_ < pos_) nul_ = NulFrom(pos_);
        p->text = std::string_view(start, nul_ < pos_ + len ? nul_ - pos_ : len);
        // A piece cut at the limit ends without an LF, so the following one is known to be a
        // continuation.
        line_start_ = nl != nullptr;
        pos_ += len;
        return true;
    }

private:
    // the next NUL at or after from (the end when there is none): found once for a whole
    // file without one
    size_t NulFrom(size_t from) const
    {
        const void* z = memchr(b_.data() + from, '\0', b_.size() - from);
        return z ? size_t(static_cast<const char*>(z) - b_.data()) : b_.size();
    }
    std::string_view b_;
    size_t pos_ = 0;
    size_t nul_ = 0;
    bool line_start_ = true;
};

// The pieces are views into the bytes that were parsed, which have to stay alive and unmoved as
// long as this is used.
struct ParsedFile {
    HeadParser head{false};
    std::vector<Piece> values;  // the value lines the head accepted, in file order
};

// the head and the accepted value lines of a whole file
void LoadZafTableFileProperty(std::string_view bytes, ParsedFile* pf)
{
    PieceReader r(bytes);
    Piece p;
    while (r.Next(&p)) {
        HeadParser::Line kind = pf->head.Feed(p.text);
        // What the head does not accept is left out, so values[i] is the line that loads as record
        // i.
        if (kind == HeadParser::Value) pf->values.push_back(p);
        else if (kind == HeadParser::End) break;
    }
}

// Ignores case and returns the first match when names repeat. It takes no lock, so it can be
// called with the table's mutex held.
int KeyIndex(const one_zaf_table* t, const char* name)
{
    if (!t || !name || !*name || !t->pkeyname) return -1;
    std::string_view want(name);
    for (int i = 0; i < t->keyname_cnt; i++)
        if (EqualNoCase(View(t->pkeyname[i]), want)) return i;
    return -1;
}

bool FieldMatches(const one_zaf_dat& r, int column, std::string_view value, bool exact)
{
    std::string_view f;
    // Such a record never matches, not even an empty value.
    if (!FieldAt(View(r), column, &f)) return false;  // a record that lacks the column
    return exact ? EqualNoCase(f, value) : ContainsNoCase(f, value);
}

// Frees names, widths and records but not the table object. Must not be used on a view, whose
// names and record bytes belong to another table. The counts go to 0 with the pointers so that
// nothing indexes freed arrays.
void FreeOwned(one_zaf_table* t)
{
    for (int i = 0; t->pkeyname && i < t->keyname_cnt; i++) free(t->pkeyname[i].pdat);
    for (int i = 0; t->precord && i < t->record_cnt; i++) free(t->precord[i].pdat);
    free(t->pkeyname);
    free(t->pkeyname_len);
    free(t->precord);
    t->pkeyname = nullptr;
    t->pkeyname_len = nullptr;
    t->precord = nullptr;
    t->keyname_cnt = t->record_cnt = t->record_room = 0;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory.
std::string DirOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// loading and freeing

// One pass over the file: the head's lines through its state machine, then each value line
// checked, split and stored as its record (fields trimmed and cut to their column's maximum)
// as it is read.
one_zaf_table* load_zaf_table_bytes(const char* bytes, size_t len)
{
    // Null bytes are accepted with a length of 0 and read as an empty file, which yields no table.
    if (!bytes && len) return nullptr;
    PieceReader r(std::string_view(bytes ? bytes : "", len));
    HeadParser head(false);
    one_zaf_table* t = nullptr;
    std::vector<std::string_view> fields;  // one view per column, for every line
    int count = 0;
    // Shortens a field to its column's width without copying. A width of 0 leaves nothing of the
    // field.
    auto cut = [&t](int column, std::string_view f) {
        const size_t max = size_t(t->pkeyname_len[column]);
        return f.size() > max ? f.substr(0, max) : f;
    };
    Piece p;
    while (r.Next(&p)) {
        // The table cannot exist before the head is through, because its names and widths come
        // from there. The line that completes the head holds no record, hence the continue.
        if (!t) {
            head.Feed(p.text);
            if (!head.InValues()) continue;
            if (!head.Complete()) return nullptr;  // no columns: nothing can be held
            t = zaf_text::NewTable(head.names(), head.maxes());
            if (!t) return nullptr;
            // Sized once and reused, so splitting a line allocates nothing per record.
            fields.resize(size_t(t->keyname_cnt));
            continue;
        }
        HeadParser::Line kind = head.FeedRecord(p.text, fields.data(), &count, cut);
        if (kind == HeadParser::End) break;
        if (kind == HeadParser::Value && !zaf_text::AppendRecordFields(t, fields.data(), count))
            return free_zaf_table_file_buffer(t);
    }
    // a head without one good value line is no table to this program: its owners treat it as missing
    if (t && t->record_cnt == 0 && Variant().table_needs_value_line) return free_zaf_table_file_buffer(t);
    // Still null when the lines ran out before the head was complete.
    return t;
}

one_zaf_table* load_zaf_table_file(const char* path)
{
    if (!path) return nullptr;
    Fd fd(open(UnitPath(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        // A missing file is an ordinary case for callers that then start empty, so it is traced at
        // a lower level than the failures below.
        TRACE_V("load_zaf_table_file: open %s: %s", path, strerror(errno));
        return nullptr;
    }
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!ReadAllRaw(fd.fd, &bytes, &size)) {
        TRACE_E("load_zaf_table_file: read %s: %s", path, strerror(errno));
        return nullptr;
    }
    // The table holds its own copies, so the buffer may go when this function returns.
    one_zaf_table* t = load_zaf_table_bytes(bytes.get(), size);
    if (!t) TRACE_E("load_zaf_table_file: %s has no complete table head", path);
    return t;
}

// Copies the names, so the caller keeps its arrays and may pass constants.
one_zaf_table* create_zaf_table_with_columns(int keyname_cnt, const char* const* names, const int* maxes)
{
    if (keyname_cnt <= 0 || !names || !maxes) return nullptr;
    auto* keys = static_cast<one_zaf_dat*>(calloc(size_t(keyname_cnt), sizeof(one_zaf_dat)));
    auto* lens = static_cast<int*>(calloc(size_t(keyname_cnt), sizeof(int)));
    bool ok = keys && lens;
    for (int i = 0; ok && i < keyname_cnt; i++) {
        ok = names[i] && one_zaf_dat_set(&keys[i], names[i], int(strlen(names[i]))) == 0;
        lens[i] = maxes[i];
    }
    one_zaf_table* t = ok ? create_one_zaf_table(keyname_cnt, keys, lens) : nullptr;
    // create_one_zaf_table takes nothing over when it returns null, so names and widths are still
    // ours to free.
    if (!t) {
        for (int i = 0; keys && i < keyname_cnt; i++) free(keys[i].pdat);
        free(keys);
        free(lens);
    }
    return t;
}

// On success the table takes over both arrays and the name bytes, which have to come from malloc
// or calloc because FreeOwned passes them to free. On null they stay with the caller.
one_zaf_table* create_one_zaf_table(int keyname_cnt, one_zaf_dat* pkeyname, int* pkeyname_len)
{
    if (keyname_cnt <= 0 || !pkeyname || !pkeyname_len) return nullptr;
    for (int i = 0; i < keyname_cnt; i++) {
        if (pkeyname[i].len < 0 || (pkeyname[i].len > 0 && !pkeyname[i].pdat) || pkeyname_len[i] < 0 ||
            !NameStorable(View(pkeyname[i]))) {
            TRACE_E("create_one_zaf_table: column %d cannot be written", i);
            return nullptr;
        }
    }
    auto* t = new (std::nothrow) one_zaf_table{};
    if (!t) return nullptr;
    t->keyname_cnt = keyname_cnt;
    t->pkeyname = pkeyname;
    t->pkeyname_len = pkeyname_len;
    return t;
}

// Always returns null, so callers can write table = free_zaf_table_file_buffer(table) and keep no
// dangling pointer.
one_zaf_table* free_zaf_table_file_buffer(one_zaf_table* table)
{
    if (!table) return nullptr;
    if (table->is_view) {
        // a view owns none of the bytes it shows
        release_one_zaf_tabl(table);
        return nullptr;
    }
    {
        // The guard sits in its own block so that the mutex is unlocked before the delete destroys
        // it.
        std::lock_guard<std::mutex> g(table->lock);
        FreeOwned(table);
    }
    delete table;
    return nullptr;
}

// Always returns 0, for null as well. It and free_zaf_table_file_buffer pass a table to each other
// according to is_view, so either can be called for both kinds.
int release_one_zaf_tabl(one_zaf_table* view)
{
    if (!view) return 0;
    if (!view->is_view) {
        // a real table handed here would leak everything it owns
        free_zaf_table_file_buffer(view);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(view->lock);
        // Just the array of records goes; the bytes they point to belong to the table that was
        // searched.
        free(view->precord);
        view->precord = nullptr;
        view->record_cnt = 0;
    }
    delete view;
    return 0;
}

// ---------------------------------------------------------------------------------------
// reading

one_zaf_dat* get_one_zaf_record_without_keyvalue(one_zaf_table* table, int n)
{
    // The pointer outlives the lock. It holds until a record is added or deleted or the table is
    // freed, so callers need their own lock around its use, as the resource registry has.
    if (!table) return nullptr;
    std::lock_guard<std::mutex> g(table->lock);
    if (table->keyname_cnt <= 0 || n < 0 || n >= table->record_cnt) return nullptr;
    return &table->precord[n];
}

int get_keyname_index(const one_zaf_table* table, const char* name)
{
    const int i = KeyIndex(table, name);
    if (i < 0 && Variant().table_keyname_trace) {
        const int n = table && table->pkeyname ? table->keyname_cnt : 0;
        // The trace names the last column, or an empty text when there is none, which shows how
        // far the head was read.
        const std::string last = n > 0 ? std::string(View(table->pkeyname[n - 1])) : std::string();
        TRACE_TAG("B", "get_keyname_index err,num=%d,str1=%s,str2=%s", n, last.c_str(), name ? name : "");
    }
    return i;
}

int get_one_record_string(const one_zaf_dat* record, int column, char* dst, int* len)
{
    // len goes in as the most characters to copy and comes back as the number copied, so dst needs
    // one byte more for the NUL. The field "12345" with a limit of 3 gives "123" and 3. On -1
    // neither dst nor len is changed.
    if (!record || !dst || !len) return -1;
    std::string_view f;
    if (!FieldAt(View(*record), column, &f)) return -1;
    int want = *len < 0 ? 0 : *len;
    int n = int(f.size()) < want ? int(f.size()) : want;
    if (n > 0) memcpy(dst, f.data(), size_t(n));
    dst[n] = '\0';
    *len = n;
    return 0;
}

// The code tells what was missing: -2 for a table without columns or records, -3 for an unknown
// column name, and -1 for a null table, a row out of range or a record that lacks the field.
int get_one_table_record_string(one_zaf_table* table, int n, const char* keyname, char* dst, int* len)
{
    if (!table) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    if (table->keyname_cnt <= 0 || table->record_cnt <= 0) return -2;
    int col = KeyIndex(table, keyname);
    if (col < 0) return -3;
    if (n < 0 || n >= table->record_cnt) return -1;
    return get_one_record_string(&table->precord[n], col, dst, len);
}

// Finds the n-th record, counted from 0, whose field contains value, ignoring case. Searching "12"
// thus also finds "3127"; use search_zaf_table_with_key_value with exact set for whole fields.
one_zaf_dat* get_one_zaf_record(one_zaf_table* table, const char* keyname, const char* value, int n)
{
    if (!table || !value || n < 0) return nullptr;
    std::lock_guard<std::mutex> g(table->lock);
    int col = KeyIndex(table, keyname);
    if (col < 0) return nullptr;
    for (int i = 0; i < table->record_cnt; i++)
        if (FieldMatches(table->precord[i], col, value, false) && n-- == 0) return &table->precord[i];
    return nullptr;
}

one_zaf_table* search_zaf_table_with_key_value(one_zaf_table* table, const char* keyname, const char* value,
                                               int exact)
{
    // The result is a view that shares names, widths and record bytes with table. It has to be
    // released before table is changed or freed. No match gives a view with 0 records, while null
    // means bad arguments, an empty table, an unknown column or no memory.
    if (!table || !value) return nullptr;
    std::lock_guard<std::mutex> g(table->lock);
    if (table->record_cnt <= 0) return nullptr;
    int col = KeyIndex(table, keyname);
    if (col < 0) return nullptr;
    auto* view = new (std::nothrow) one_zaf_table{};
    if (!view) return nullptr;
    view->is_view = true;
    view->keyname_cnt = table->keyname_cnt;
    view->pkeyname = table->pkeyname;
    view->pkeyname_len = table->pkeyname_len;
    for (int i = 0; i < table->record_cnt; i++) {
        if (!FieldMatches(table->precord[i], col, value, exact != 0)) continue;
        if (!zaf_text::Reserve(view, view->record_cnt + 1)) {
            // Frees the view's own array alone; FreeOwned would take the source table's names and
            // records with it.
            free(view->precord);
            delete view;
            return nullptr;
        }
        // Copies the length and the pointer, not the text.
        view->precord[view->record_cnt++] = table->precord[i];
    }
    return view;
}

int printf_one_table(const one_zaf_table* table)
{
    if (!table) {
        TRACE_E("null table can not to print");
        return -1;
    }
    if (Variant().table_quiet_print) return 0;
    TRACE_PRINT("table keyname numbers = %d\n", table->keyname_cnt);
    for (int i = 0; i < table->keyname_cnt; i++) {
        std::string_view k = View(table->pkeyname[i]);
        // The text is printed by its length, so a null pointer behind an empty view is never read.
        TRACE_PRINT("keyname[%d].dat=%.*s,len=%d,max=%d\n", i, int(k.size()), k.data(), table->pkeyname[i].len,
                    table->pkeyname_len[i]);
    }
    TRACE_PRINT("table record numbers = %d\n", table->record_cnt);
    for (int i = 0; i < table->record_cnt; i++) {
        std::string_view r = View(table->precord[i]);
        TRACE_PRINT("record[%d].dat=%.*s,len=%d\n", i, int(r.size()), r.data(), table->precord[i].len);
    }
    TRACE_PRINT("\n");
    return 0;
}

// ---------------------------------------------------------------------------------------
// changing the table in memory

int add_one_zaf_record(one_zaf_table* table, one_zaf_dat* record)
{
    // On success the table takes over record->pdat and the caller must not free it. On -1 it stays
    // with the caller.
    if (!table || !record || record->len < 0 || (record->len > 0 && !record->pdat)) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    // A view cannot grow: it would own one record among borrowed ones and never free it.
    if (table->is_view || table->keyname_cnt <= 0) return -1;
    if (!RecordStorable(table, View(*record))) {
        TRACE_E("add_one_zaf_record: refused, the record would not read back");
        return -1;
    }
    if (!zaf_text::Reserve(table, table->record_cnt + 1)) return -1;
    table->precord[table->record_cnt++] = *record;
    return 0;
}

// Stores a copy, so the caller keeps and frees record, unlike with add_one_zaf_record.
int Modify_one_zaf_record(const one_zaf_dat* record, one_zaf_table* table, int n)
{
    if (!table || !record || record->len < 0 || (record->len > 0 && !record->pdat)) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    if (table->is_view || n < 0 || n >= table->record_cnt) return -1;
    if (!RecordStorable(table, View(*record))) {
        TRACE_E("Modify_one_zaf_record: refused, the record would not read back");
        return -1;
    }
    one_zaf_dat copy;
    // The copy is made before the old bytes are freed, so running out of memory leaves the row
    // intact.
    if (one_zaf_dat_set(&copy, record->pdat, record->len) != 0) return -1;
    free(table->precord[n].pdat);
    table->precord[n] = copy;
    return 0;
}

// The order of the other records is kept and those behind n move down by one, so a loop that
// deletes must not advance its index.
int delete_one_zaf_record(one_zaf_table* table, int n)
{
    if (!table) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    if (table->is_view || n < 0 || n >= table->record_cnt) return -1;
    free(table->precord[n].pdat);
    // Of 5 records, deleting n = 1 moves 3. For the last record the size is 0 and nothing moves.
    memmove(&table->precord[n], &table->precord[n + 1], size_t(table->record_cnt - n - 1) * sizeof(one_zaf_dat));
    table->record_cnt--;
    return 0;
}

// These four characters separate fields or end a line or a text. An empty field is fine.
int zaf_table_field_ok(std::string_view text)
{
    for (char c : text)
        if (c == ',' || c == '\r' || c == '\n' || c == '\0') return 0;
    return 1;
}

int build_one_zaf_record(const one_zaf_table* table, const std::string_view* fields, int field_cnt,
                         one_zaf_dat* record)
{
    // Fewer fields than columns are accepted and stay unpadded until the record is written. -1
    // means bad arguments or no memory, -2 a field that zaf_table_field_ok refuses.
    if (!table || !record || field_cnt <= 0 || !fields || field_cnt > table->keyname_cnt) return -1;
    std::string rec;
    for (int i = 0; i < field_cnt; i++) {
        if (!zaf_table_field_ok(fields[i])) return -2;
        if (i) rec += ',';
        rec += fields[i];
    }
    // Gives record its own bytes, which the caller frees or passes on to a table.
    return one_zaf_dat_set(record, rec.data(), int(rec.size()));
}

// Overwrites d without freeing what it held, so d may be uninitialised and an old value has to be
// freed by the caller.
int one_zaf_dat_set(one_zaf_dat* d, const char* bytes, int len)
{
    if (!d || len < 0 || (len > 0 && !bytes)) return -1;
    // never a null pointer, even for an empty string
    char* p = static_cast<char*>(malloc(size_t(len) + 1));
    if (!p) return -1;
    if (len) memcpy(p, bytes, size_t(len));
    p[len] = '\0';
    d->pdat = p;
    d->len = len;
    return 0;
}

// ---------------------------------------------------------------------------------------
// writing files

namespace {
// Declared early because the appending save falls back to it while already holding the lock. The
// public version would lock the same mutex again and hang.
int SaveWholeLocked(one_zaf_table* table, const char* path, mode_t mode);
}  // namespace

// Appends count records starting at first and creates the file with its head when there is none.
// The caller has to know that the file already holds the records before first.
int save_zaf_table_file_buffer(one_zaf_table* table, int first, int count, const char* path, mode_t mode)
{
    if (!table) return ZAF_SAVE_NO_TABLE;
    if (!path) return ZAF_SAVE_OPEN;
    std::lock_guard<std::mutex> g(table->lock);
    // The sum is formed in 64 bits, so large arguments cannot wrap around and pass.
    if (first < 0 || count < 0 || int64_t(first) + count > table->record_cnt) return ZAF_SAVE_RANGE;
    // All text is built before the file is opened, so a record that cannot be written leaves the
    // file untouched.
    std::string head, records;
    if (!AppendHead(table, &head)) {
        TRACE_E("save_zaf_table_file_buffer: %s: the column names cannot be written", path);
        return ZAF_SAVE_UNWRITABLE;
    }
    for (int i = first; i < first + count; i++) {
        if (!AppendRecordLine(table, table->precord[i], &records)) {
            TRACE_E("save_zaf_table_file_buffer: %s: record %d would not read back", path, i);
            return ZAF_SAVE_UNWRITABLE;
        }
    }

    std::string host = UnitPath(path);
    bool created = true;
    // O_EXCL makes the open itself decide whether the file is new. A later failure may delete a
    // file created here, but has to preserve one that existed.
    Fd fd(open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd.fd < 0 && errno == EEXIST) {
        created = false;
        // Opened for reading too, because the present content is checked before anything is added
        // to it.
        fd.fd = open(host.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd.fd < 0) {
        TRACE_E("open %s error. %s", path, strerror(errno));
        return ZAF_SAVE_OPEN;
    }
    std::string text;
    off_t old_size = 0;
    if (!created) {
        struct stat st;
        if (fstat(fd.fd, &st) != 0) return ZAF_SAVE_OPEN;
        // Remembered as the length to cut back to should the append fail.
        old_size = st.st_size;
        if (old_size > 0) {
            // lines after an end marker, or after a head that is not this table's, are never
            // read again: such a file is replaced whole instead
            std::string bytes;
            if (!ReadAll(fd.fd, &bytes)) return ZAF_SAVE_OPEN;
            ParsedFile pf;
            LoadZafTableFileProperty(bytes, &pf);
            if (!pf.head.InValues() || !pf.head.Complete() || pf.head.keyname_cnt() != table->keyname_cnt) {
                TRACE_E("save_zaf_table_file_buffer: %s would not read appended records back, written whole", path);
                // Closed first, since the whole writer puts another file in this one's place.
                close(fd.Release());
                return SaveWholeLocked(table, path, mode);
            }
        }
        // The preset stands for an empty file, which has no last line to finish.
        char last = '\n';
        // a last line without its end would swallow the first appended record
        if (old_size > 0 && pread(fd.fd, &last, 1, old_size - 1) != 1) return ZAF_SAVE_OPEN;
        if (last != '\n') text = "\r\n";
    }
    // an empty file (left by a cut creation) needs its head as much as a new one
    if (created || old_size == 0) text = head;
    text += records;
    // Head and records go out in one run and are synced before success is reported, so callers may
    // clear their change counters on ZAF_SAVE_OK.
    if (!WriteAll(fd.fd, text.data(), text.size()) || fsync(fd.fd) != 0) {
        TRACE_E("save_zaf_table_file_buffer: write %s: %s", path, strerror(errno));
        // Undoes a partial write: a new file is removed, an old one is cut back to its former
        // length, so a retry does not append the same records twice.
        if (created) {
            unlink(host.c_str());
        } else if (ftruncate(fd.fd, old_size) != 0) {
            TRACE_E("save_zaf_table_file_buffer: %s keeps a partial record", path);
        }
        return ZAF_SAVE_OPEN;
    }
    return ZAF_SAVE_OK;
}

namespace {

// the whole writer, table->lock held
int SaveWholeLocked(one_zaf_table* table, const char* path, mode_t mode)
{
    // Everything is put together in memory first, so an unwritable name or record stops before any
    // file is touched.
    std::string text;
    if (!AppendHead(table, &text)) {
        TRACE_E("save_zaf_table_file_whole: %s: the column names cannot be written", path);
        return ZAF_SAVE_UNWRITABLE;
    }
    for (int i = 0; i < table->record_cnt; i++) {
        if (!AppendRecordLine(table, table->precord[i], &text)) {
            TRACE_E("save_zaf_table_file_whole: %s: record %d would not read back", path, i);
            return ZAF_SAVE_UNWRITABLE;
        }
    }

    std::string host = UnitPath(path);
    // Next to the target, and so in the same file system, where rename replaces the old file in
    // one step. A reader finds either the old table or the new one.
    std::string temp = host + ".temp";
    // O_NOFOLLOW refuses a symbolic link under the temporary name, so the write cannot land in the
    // file it points to.
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.fd < 0) {
        TRACE_E("open %s.temp error. %s", path, strerror(errno));
        return ZAF_SAVE_OPEN;
    }
    // a temporary file left by an earlier run keeps its old mode through O_TRUNC
    bool ok = fchmod(fd.fd, mode) == 0 && WriteAll(fd.fd, text.data(), text.size()) && fsync(fd.fd) == 0;
    // Saved for the trace, because the close below may change errno.
    int err = errno;
    // The close stands first so that it runs even after a failed write. Its own error counts as
    // well, and the rename happens only if all steps worked.
    ok = close(fd.Release()) == 0 && ok;
    if (ok && rename(temp.c_str(), host.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        TRACE_E("save_zaf_table_file_whole: write %s: %s", path, strerror(err));
        // The target has not been touched on this path, so the former table stays in use.
        unlink(temp.c_str());
        return ZAF_SAVE_OPEN;
    }
    // the rename itself must survive a power cut
    Fd dir(open(DirOf(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Best effort: the new file is already in place, so a failure here is not reported.
    if (dir.fd >= 0) fsync(dir.fd);
    return ZAF_SAVE_OK;
}

}  // namespace

int save_zaf_table_file_whole(one_zaf_table* table, const char* path, mode_t mode)
{
    if (!table) return ZAF_SAVE_NO_TABLE;
    if (!path) return ZAF_SAVE_OPEN;
    std::lock_guard<std::mutex> g(table->lock);
    return SaveWholeLocked(table, path, mode);
}

// Overwrites the lines of count records in place and leaves the rest of the file alone. It works
// only if each new line is exactly as long as the one it replaces; otherwise it returns -1 and the
// file keeps its content.
int modify_zaf_table_file_buffer(one_zaf_table* table, int first, int count, const char* path)
{
    if (!table || !path) return -1;
    std::lock_guard<std::mutex> g(table->lock);
    if (first < 0 || count < 0 || int64_t(first) + count > table->record_cnt) return -1;
    Fd fd(open(UnitPath(path).c_str(), O_RDWR | O_CLOEXEC));
    if (fd.fd < 0) {
        TRACE_E("open %s error. %s", path, strerror(errno));
        return -1;
    }
    std::string bytes;
    if (!ReadAll(fd.fd, &bytes)) return -1;
    ParsedFile pf;
    LoadZafTableFileProperty(bytes, &pf);
    // With another column count the padded lines would not fit the head that the file keeps.
    if (!pf.head.Complete() || pf.head.keyname_cnt() != table->keyname_cnt) {
        TRACE_E("modify_zaf_table_file_buffer: %s does not hold a table of %d columns", path, table->keyname_cnt);
        return -1;
    }
    // Record numbers are matched to accepted value lines by position, so the file needs at least
    // first + count of them.
    if (size_t(first) + size_t(count) > pf.values.size()) {
        TRACE_E("modify_zaf_table_file_buffer: %s holds %zu records, not %d", path, pf.values.size(), first + count);
        return -1;
    }
    // every line is checked before the first byte is written
    std::vector<std::string> lines(static_cast<size_t>(count));
    for (int k = 0; k < count; k++) {
        const Piece& old = pf.values[size_t(first + k)];
        // A piece that is not whole belongs to an overlong line, and writing there would mix two
        // records.
        if (!AppendRecordLine(table, table->precord[first + k], &lines[size_t(k)]) || !old.whole ||
            lines[size_t(k)].size() != old.len) {
            TRACE_E("modify_zaf_table_file_buffer: %s: record %d differs in length from its line", path, first + k);
            return -1;
        }
    }
    for (int k = 0; k < count; k++) {
        const Piece& old = pf.values[size_t(first + k)];
        if (!PwriteAll(fd.fd, lines[size_t(k)].data(), old.len, off_t(old.off))) {
            TRACE_E("modify_zaf_table_file_buffer: write %s: %s", path, strerror(errno));
            // put back what was written so far
            for (int j = 0; j <= k; j++) {
                // j runs up to and including k, because the failing line may have been written in
                // part. The original bytes come from the copy read at the start.
                const Piece& o = pf.values[size_t(first + j)];
                PwriteAll(fd.fd, bytes.data() + o.off, o.len, off_t(o.off));
            }
            return -1;
        }
    }
    // A failed sync gives -1 although the new lines are already in the file.
    if (fsync(fd.fd) != 0) return -1;
    return 0;
}

// ---------------------------------------------------------------------------------------
// helpers

int GetStringDelimCnt(const char* text, char c)
{
    // A null text counts as one without the character.
    if (!text) return 0;
    return zaf_text::CountChar(text, c);
}

// Decimal digits without the sign: 0 gives 1 and -120 gives 3. The value is widened before it is
// negated, since the negative of INT_MIN does not fit an int.
int getNumberCount(int n)
{
    long long v = n < 0 ? -(long long)n : n;
    int digits = 1;
    while (v >= 10) {
        v /= 10;
        digits++;
    }
    return digits;
}
