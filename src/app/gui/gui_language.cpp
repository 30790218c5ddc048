/*
 * Holds the menu's translations: it reads which language is current and which pack file belongs to
 * it, loads that pack into a list of source and translated strings, and answers lookups from the
 * list. load_language_ini has to run before load_menu_unicode_resource, which takes the id and the
 * file name from the ini data. Strings are kept as 16-bit units, low byte first, whatever the
 * pack's encoding, so a search can compare bytes. A message number is looked up in the list by the
 * message's name, with the message table's own text as the fallback. Pointers given out by the
 * lookups point into the list and end with the next pack load.
 */
#include "app/gui/gui_language.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/trace.h"
#include "app/utility.h"
#include "board/unit_path.h"

// Each head is exactly ten characters, the kHeadLen that the parser compares and skips; a new head
// must have the same length.
const UNICODE_HEAD UNICODE_HEAD_TYPE_TAB[3] = {
    {.type = UNICODE_HEAD_ICON_TEXT, .head = "ICON_TEXT_"},
    {.type = UNICODE_HEAD_LABE_TEXT, .head = "LABE_TEXT_"},
    {.type = UNICODE_HEAD_MESG_TEXT, .head = "MESG_TEXT_"},
};

namespace {

constexpr const char* kIniPath = "/mnt/nand1-2/res/language.ini";
constexpr const char* kResFolder = "/mnt/nand1-2/res/";
constexpr const char* kMesgPrefix = "MESG_TEXT_";
// line reads of language.ini: up to 199 characters
constexpr int kIniLine = 200;
constexpr int kHeadLen = 10;
constexpr int kTextNumberDigits = 3;
constexpr uint16_t kComma = ',', kCr = '\r', kLf = '\n', kSpace = ' ';

// Adding to a std::list does not move the nodes already in it, so pointers into earlier strings
// survive further parsing until the list is cleared.
struct GuiLanguageRun {
    lanIni ini{};
    std::list<UNICODE_STR_NODE> nodes;
};
GuiLanguageRun lang_run;

bool IsTidyMark(char c) { return c == '[' || c == '=' || c == ']'; }

// white space dropped at both ends and around every '[', '=' and ']'
void TidyLine(char* s)
{
    // The result is built apart and copied back over the line; as characters are only dropped, it
    // fits. " [ language flag ] " becomes "[language flag]": the inner space stays, and IniLine's
    // search for the heading needs it.
    std::string out;
    const size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        // The cast is needed because isspace is undefined for negative values, which bytes from
        // 0x80 up have where char is signed.
        if (!isspace(uint8_t(s[i]))) {
            out += s[i++];
            continue;
        }
        size_t j = i;
        while (j < n && isspace(uint8_t(s[j]))) ++j;
        const bool at_edge = out.empty() || j == n;
        // The left neighbour is the last character kept, the right one the first after the run of
        // white space.
        const bool by_mark = (!out.empty() && IsTidyMark(out.back())) || (j < n && IsTidyMark(s[j]));
        if (!at_edge && !by_mark) out.append(s + i, j - i);
        i = j;
    }
    memcpy(s, out.c_str(), out.size() + 1);
}

void CopyId(char* dst, const char* after_eq)
{
    // At most LANG_ID_BYTES - 1 characters are taken and a zero is put after them, so a longer
    // value is cut.
    size_t k = 0;
    while (k < LANG_ID_BYTES - 1 && after_eq[k]) {
        dst[k] = after_eq[k];
        ++k;
    }
    dst[k] = 0;
}

// a line longer than its field is cut to it
void CopyLine(char* dst, size_t cap, const char* line) { CopyTextField(dst, cap, line); }

// The states follow the order the file must have, and there is no way back. A "cur" line that
// comes before "total" is passed over, and the reader then waits for another one.
enum IniState { WaitFlag, WaitDef, WaitTotal, WaitCur, Enables, Names, Files };

// one tidied line of language.ini; false when the reading stops
bool IniLine(lanIni* ini, IniState* st, const char* line)
{
    // Keys are matched anywhere in the line, so "default=" also counts as "def". A wanted key
    // without its equals sign, or an entry for a full list, ends the reading; what was stored
    // until then stays.
    const char* eq = strchr(line, '=');
    switch (*st) {
    case WaitFlag:
        if (strstr(line, "[language flag]")) *st = WaitDef;
        return true;
    case WaitDef:
        if (!strstr(line, "def")) return true;
        if (!eq) return false;
        CopyId(ini->def, eq + 1);
        *st = WaitTotal;
        return true;
    case WaitTotal:
        if (!strstr(line, "total")) return true;
        if (!eq) return false;
        // strtol gives 0 without digits and the limit of long on overflow; the clamp brings the
        // value into a range that fits an int.
        ini->total = int(std::clamp(strtol(eq + 1, nullptr, 10), -100000L, 100000L));
        *st = WaitCur;
        return true;
    case WaitCur:
        if (!strstr(line, "cur")) return true;
        if (!eq) return false;
        CopyId(ini->cur, eq + 1);
        *st = Enables;
        return true;
    case Enables:
        if (strstr(line, "[language name]")) {
            *st = Names;
            return true;
        }
        if (!strstr(line, "enable")) return true;
        if (!eq || ini->enable_count == LANG_LIST_MAX) return false;
        CopyId(ini->enable[ini->enable_count++], eq + 1);
        return true;
    case Names:
        if (strstr(line, "[language file]")) {
            *st = Files;
            return true;
        }
        if (!eq) return true;
        if (ini->name_count == LANG_LIST_MAX) return false;
        CopyLine(ini->name[ini->name_count++], LANG_NAME_LINE_BYTES, line);
        return true;
    case Files:
        if (!eq) return true;
        if (ini->file_count == LANG_LIST_MAX) return false;
        // The line is stored whole, id and equals sign included; get_one_language_pack_file takes
        // the name out of it later.
        CopyLine(ini->file[ini->file_count++], LANG_FILE_LINE_BYTES, line);
        return true;
    }
    return false;
}

uint16_t At(const uint8_t* line, int i) { return GetLe16(line + 2 * i); }

// the first unit c at or after from, or -1
int Find(const uint8_t* line, int n, int from, uint16_t c)
{
    for (int i = from; i < n; ++i)
        if (At(line, i) == c) return i;
    return -1;
}

// units [from, to) with trailing spaces dropped
std::vector<uint8_t> Text(const uint8_t* line, int from, int to)
{
    while (to > from && At(line, to - 1) == kSpace) --to;
    // A copy, since the line buffer is reused for the next line. Leading spaces are kept, and a
    // field of nothing but spaces becomes empty.
    return std::vector<uint8_t>(line + 2 * from, line + 2 * to);
}

enum PackMark { MarkLe, MarkBe, MarkUtf8 };

// One pack line into the list. Lines end on the code unit U+000A (a byte 0x0A inside a code
// unit such as U+4E0A is no line end); a line longer than the buffer is skipped whole.
class PackReader {
public:
    // The file stays the caller's: it must stand just after the byte order mark, and the caller
    // closes it.
    PackReader(FILE* f, PackMark mark) : f_(f), mark_(mark) {}
    // false at the end of the file
    bool Next()
    {
        len_ = 0;
        bool over = false;
        for (;;) {
            uint8_t unit[2];
            const size_t want = mark_ == MarkUtf8 ? 1 : 2;
            // A last line without a line end is still parsed here. In a 16-bit pack a single
            // leftover byte counts as the end of the file.
            if (fread(unit, 1, want, f_) != want) {
                if (len_ > 0 && !over) Parse();
                return false;
            }
            // The test uses the unit as read, before any swapping: 0A 00 ends a little-endian
            // line, 00 0A a big-endian one.
            const bool lf = mark_ == MarkUtf8 ? unit[0] == kLf
                                              : (mark_ == MarkLe ? GetLe16(unit) : GetBe16(unit)) == kLf;
            // Storing stops but reading goes on to the line end, so the next call starts at the
            // beginning of a line. The line end itself counts towards the limit.
            if (len_ + int(want) > LANG_PACK_LINE_BYTES) {
                over = true;
            } else if (!over) {
                // big-endian units are stored swapped: the buffer is always little-endian
                buf_[len_] = mark_ == MarkBe ? unit[1] : unit[0];
                if (want == 2) buf_[len_ + 1] = mark_ == MarkBe ? unit[0] : unit[1];
                len_ += int(want);
            }
            if (lf) break;
        }
        if (!over) Parse();
        return true;
    }

private:
    void Parse()
    {
        if (mark_ != MarkUtf8) {
            api_get_node_data_from_raw_buffer(buf_, len_ & ~1);
            return;
        }
        // Each UTF-8 byte gives at most one unit of two bytes, so twice the line buffer holds any
        // converted line.
        uint8_t units[LANG_PACK_LINE_BYTES * 2];
        int n = utf82unicode(buf_, len_, units, LANG_PACK_LINE_BYTES);
        // A malformed line gives -1 and is dropped; the lines after it are still read.
        if (n > 0) api_get_node_data_from_raw_buffer(units, 2 * n);
    }
    FILE* f_;
    PackMark mark_;
    uint8_t buf_[LANG_PACK_LINE_BYTES];
    int len_ = 0;
};

}  // namespace

// ---- language.ini ----

int load_language_ini()
{
    // The old settings go first, so without the file the current id is empty and loading a pack
    // fails too.
    lang_run.ini = lanIni{};
    FILE* f = fopen(UnitPath(kIniPath).c_str(), "rb");
    if (!f) return -1;
    char line[kIniLine];
    IniState st = WaitFlag;
    while (fgets(line, sizeof line, f)) {
        TidyLine(line);
        TRACE_PRINT("%s\n", line);
        // Stopping early is not reported: the function returns 0 whenever the file could be
        // opened.
        if (!IniLine(&lang_run.ini, &st, line)) break;
    }
    fclose(f);
    return 0;
}

const lanIni* get_language_ini() { return &lang_run.ini; }

void get_cur_language_id(char* out)
{
    // LANG_ID_BYTES bytes are copied whatever the id's length, so out needs that much room.
    if (out) memcpy(out, lang_run.ini.cur, LANG_ID_BYTES);
}

int get_one_language_pack_file(const char* id, char* out, size_t cap)
{
    // An empty id has to be refused, since strstr would find it in the first line.
    if (!id || !id[0] || !out || cap == 0) return -1;
    const lanIni& ini = lang_run.ini;
    for (int i = 0; i < ini.file_count; ++i) {
        // The id may match anywhere in the line, file name included, and the first matching line
        // wins.
        if (!strstr(ini.file[i], id)) continue;
        // after the three-character id and the equals sign
        const char* name = strlen(ini.file[i]) > 4 ? ini.file[i] + 4 : "";
        // "chs=menu.txt" gives "menu.txt". A name longer than cap - 1 characters is cut.
        snprintf(out, cap, "%s", name);
        return 0;
    }
    return -1;
}

// ---- the pack ----

int load_menu_unicode_resource()
{
    // Cleared before anything can fail, so after a result of -1 the list is empty and strings
    // handed out earlier are gone.
    lang_run.nodes.clear();
    char id[LANG_ID_BYTES];
    get_cur_language_id(id);
    char name[LANG_FILE_LINE_BYTES] = {};
    const bool found = get_one_language_pack_file(id, name, sizeof name) == 0;
    const std::string path = std::string(kResFolder) + name;
    // the name comes from a file on NAND: one component inside the resource folder
    FILE* f = found && IsSafeNameComponent(name) ? fopen(UnitPath(path).c_str(), "rb") : nullptr;
    if (!f) {
        TRACE_PRINT("open menu language locale:%s failed...\n", path.c_str());
        return -1;
    }
    uint8_t mark[3] = {};
    // Just two bytes are read, the length of a 16-bit mark. The third is fetched only after EF BB,
    // so in a 16-bit pack the reader starts exactly on the first unit.
    const size_t got = fread(mark, 1, 2, f);
    PackMark kind;
    if (got == 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
        TRACE_PRINT("unicode little endian file format\n");
        kind = MarkLe;
    } else if (got == 2 && mark[0] == 0xFE && mark[1] == 0xFF) {
        TRACE_PRINT("unicode big endian file format\n");
        kind = MarkBe;
    } else if (got == 2 && mark[0] == 0xEF && mark[1] == 0xBB && fread(mark + 2, 1, 1, f) == 1 && mark[2] == 0xBF) {
        TRACE_PRINT("unicode utf8 file format\n");
        kind = MarkUtf8;
    } else {
        TRACE_PRINT("unknow file format\n");
        fclose(f);
        return -1;
    }
    PackReader reader(f, kind);
    // Lines the parser refuses are passed over, so 0 at the end means that the pack was read, not
    // that it held any strings.
    while (reader.Next()) {
    }
    fclose(f);
    TRACE_PRINT("over!\n");
    return 0;
}

// Parses "ICON_TEXT_042,source,translation" or "MESG_TEXT_source,translation", closed by a
// carriage return, and appends a node. The result is 1 for a node added, 0 for a LABE_TEXT_ line,
// which is recognised but not stored, and -1 for anything else.
int api_get_node_data_from_raw_buffer(const uint8_t* line, int byte_len)
{
    // The minimum is 28 bytes or 14 units, so the head (units 0 to 9) and the three digits (10 to
    // 12) can be read without further tests.
    if (!line || byte_len < kHeadLen * 2 + 8) return -1;
    const int n = byte_len / 2;
    const UNICODE_HEAD* head = nullptr;
    for (const UNICODE_HEAD& h : UNICODE_HEAD_TYPE_TAB) {
        int k = 0;
        while (k < kHeadLen && uint8_t(At(line, k)) == uint8_t(h.head[k])) ++k;
        if (k == kHeadLen) head = &h;
    }
    if (!head) return -1;
    if (head->type == UNICODE_HEAD_LABE_TEXT) return 0;

    UNICODE_STR_NODE node{.type = head->type, .id = 0, .src = {}, .tra = {}};
    int src_from = kHeadLen, src_to, tra_from;
    if (head->type == UNICODE_HEAD_ICON_TEXT) {
        for (int k = 0; k < kTextNumberDigits; ++k) {
            uint16_t d = At(line, kHeadLen + k);
            if (d < '0' || d > '9') return -1;
            // "042" runs through 0, 4 and 42. Message nodes have no number and keep id 0.
            node.id = node.id * 10 + (d - '0');
        }
        int c1 = Find(line, n, kHeadLen + kTextNumberDigits, kComma);
        if (c1 < 0) return -1;
        src_from = c1 + 1;
        src_to = Find(line, n, src_from, kComma);
    } else {
        src_to = Find(line, n, kHeadLen, kComma);
    }
    if (src_to < 0) return -1;
    // Only the comma before the translation separates, so the translation may contain commas
    // itself; the source may not.
    tra_from = src_to + 1;
    int cr = Find(line, n, tra_from, kCr);
    // the first carriage return must close the translation
    int first_cr = Find(line, n, 0, kCr);
    // A line without a carriage return is refused, so a pack whose lines end in a bare line feed
    // loads no strings.
    if (cr < 0 || first_cr != cr) return -1;
    node.src = Text(line, src_from, src_to);
    node.tra = Text(line, tra_from, cr);
    lang_run.nodes.push_back(std::move(node));
    return 1;
}

const std::list<UNICODE_STR_NODE>& unicode_str_list() { return lang_run.nodes; }

// Returns 1 and the first node with this type and id, or 0. The lengths are in bytes, the strings
// have no closing zero, and an output the caller does not need may be null. Message nodes share id
// 0, so they are told apart by source text through api_get_one_unicode_str.
int api_get_one_unicode_both_str(int type, int id, const uint8_t** src, int* src_len, const uint8_t** tra,
                                 int* tra_len)
{
    for (const UNICODE_STR_NODE& node : lang_run.nodes) {
        if (node.type != type || node.id != id) continue;
        if (src) *src = node.src.data();
        if (src_len) *src_len = int(node.src.size());
        if (tra) *tra = node.tra.data();
        if (tra_len) *tra_len = int(node.tra.size());
        return 1;
    }
    return 0;
}

// Finds a translation by exact source bytes. Icon and message nodes are searched alike, so if both
// hold the same source, the one earlier in the pack answers.
int api_get_one_unicode_str(const uint8_t* src, int len, const uint8_t** tra, int* tra_len)
{
    if (len < 0 || (!src && len > 0)) return 0;
    for (const UNICODE_STR_NODE& node : lang_run.nodes) {
        if (int(node.src.size()) != len || (len > 0 && memcmp(node.src.data(), src, size_t(len)) != 0)) continue;
        if (tra) *tra = node.tra.data();
        if (tra_len) *tra_len = int(node.tra.size());
        return 1;
    }
    return 0;
}

// ---- messages ----

namespace {

const MESG_TEXT_ROW* MesgRow(int id)
{
    if (id < 1 || id > GLOBAL_MESG_TEXT_COUNT) return nullptr;
    // Ids start at 1, so id 1 is row 0.
    return &global_mesg_text_tab[id - 1];
}

}  // namespace

const char* get_global_mesg_org_with_id(int id)
{
    const MESG_TEXT_ROW* row = MesgRow(id);
    // The prefix is skipped without a check, so each key in the table must begin with it. What
    // follows is the source text that a pack's MESG_TEXT_ line carries.
    return row ? row->key + strlen(kMesgPrefix) : nullptr;
}

const char* get_global_mesg_tra_with_id(int id)
{
    const MESG_TEXT_ROW* row = MesgRow(id);
    return row ? row->text : nullptr;
}

int api_ascii_to_unicode(const char* text, int len, uint8_t* out)
{
    if (!text || !out || len <= 0) return 0;
    // The cast widens bytes from 0x80 up to 0x0080..0x00FF instead of extending their sign. out
    // needs two bytes a character, and no closing zero is written.
    for (int i = 0; i < len; ++i) PutLe16(out + 2 * i, uint8_t(text[i]));
    return len;
}

// Writes the message as 16-bit units, from the pack if it has the name, else from the table, and
// returns the bytes written or -1. Text that does not fit is cut, and no zero is added.
int get_global_mesg_text_with_id(int id, uint8_t* out, int cap)
{
    const char* name = get_global_mesg_org_with_id(id);
    if (!name || !out || cap < 0) return -1;
    const int name_len = int(strlen(name));
    std::vector<uint8_t> key(size_t(name_len) * 2);
    // The name is widened to 16-bit units because the list's sources are stored that way and are
    // compared byte for byte.
    api_ascii_to_unicode(name, name_len, key.data());
    const uint8_t* tra = nullptr;
    int tra_len = 0;
    if (api_get_one_unicode_str(key.data(), int(key.size()), &tra, &tra_len)) {
        // an empty translation has no bytes to copy (and no data pointer)
        const int n = std::min(tra_len, cap & ~1);
        if (n > 0) memcpy(out, tra, size_t(n));
        return n;
    }
    const char* text = get_global_mesg_tra_with_id(id);
    // Both branches cut at a whole unit: a cap of 7 leaves room for 3 characters, 6 bytes.
    const int n = std::min(int(strlen(text)), cap / 2);
    return 2 * api_ascii_to_unicode(text, n, out);
}

int GetCurLanguage() { return 0; }

void GuiLanguage_ResetForTest()
{
    lang_run.ini = lanIni{};
    lang_run.nodes.clear();
}
