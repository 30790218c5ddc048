/*
 * Checks the UTF-8 table loader, the UCS-2 converter, the stream readers and the string helpers
 * against inputs written out byte by byte. Most table tests build a text in memory, load it into
 * an owning pointer and then read fields back by record and column. One test takes the same route
 * through files under a test root. Lengths passed by pointer work both ways: they go in as a limit
 * and come back as the amount delivered, so a test sets them again before the next call.
 */
#include "app/task_io_server/obj_TableProcess_utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/unit_root.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Strings = std::vector<std::string>;

// A text without these three bytes in front is refused by the loader, so NameList starts with them
// and the file test cuts them off to get a refused file.
const std::string kBom = "\xEF\xBB\xBF";

// Releases the table even when a failing ASSERT leaves the test early. A unique_ptr does not call
// its deleter for null, so a refused load needs no special care.
struct TableFree {
    void operator()(one_zaf_table* t) const { free_zaf_table_file_buffer_utf8(t); }
};
using Table = std::unique_ptr<one_zaf_table, TableFree>;

Table Load(const std::string& text) { return Table(load_zaf_table_bytes_utf8(text.data(), text.size())); }

// Builds each string from pointer and length, because the length is what bounds a record. The
// table must not be null, so callers check the load first.
Strings Records(const one_zaf_table* t)
{
    Strings out;
    for (int i = 0; i < t->record_cnt; i++) out.emplace_back(t->precord[i].pdat, size_t(t->precord[i].len));
    return out;
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// the number of whole characters, or -1 when the bytes are no valid UTF-8
int CharCount(const std::string& s)
{
    int n = 0;
    for (size_t i = 0; i < s.size(); n++) {
        unsigned char b = s[i];
        // The masks read the sequence length from the lead byte: 0xC3 & 0xE0 is 0xC0, so 2; 0xE4 &
        // 0xF0 is 0xE0, so 3. A continuation byte such as 0x80 matches none and gives 0.
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        // Must come before the loop below: it guarantees that s[i + k] stays inside the string
        // when a sequence is cut at the end.
        if (len == 0 || i + len > s.size()) return -1;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return -1;
        i += len;
    }
    return n;
}

// a door-station name list as the PC tool writes it
std::string NameList(const std::vector<std::string>& rows, int name_max = 20)
{
    // name_max sets the limit of the middle column alone; the outer two keep 16 and 8. The limits
    // count characters, not bytes.
    std::string s = kBom + "[TABLE_KEY_NAME]\r\nkey=,INPUT,NAME,ADDR\r\nmax=,16," + std::to_string(name_max) +
                    ",8\r\n[TABLE_KEY_VALUE]\r\n";
    // A row has to bring exactly two commas, as many as separate the three key names; the loader
    // skips a row with another count.
    for (const auto& r : rows) s += "value=," + r + "\r\n";
    return s;
}

TEST(Utf8Convert, Cases)
{
    struct Case {
        const char* name;
        Bytes in;
        int count;     // characters asked for
        int consumed;  // bytes
        Bytes out;     // UCS-2, high byte first
    };
    // Conversion ends at the first sequence it cannot turn into two bytes and still reports what
    // came before: 'A' followed by F0 gives one byte consumed and one character. E4 B8 AD carries
    // the bits 4, 38 and 2D, which join to 4E2D.
    const Case cases[] = {
        {"two_byte_e_acute", {0xC3, 0xA9}, 10, 2, {0x00, 0xE9}},
        {"ascii_letter", {'A'}, 10, 1, {0x00, 0x41}},
        {"three_byte_cjk", {0xE4, 0xB8, 0xAD}, 10, 3, {0x4E, 0x2D}},
        {"four_byte_converts_nothing", {0xF0, 0x9F, 0x98, 0x80}, 10, 0, {}},
        {"stops_before_four_byte", {'A', 0xF0, 0x9F, 0x98, 0x80, 'B'}, 10, 1, {0x00, 0x41}},
        {"continuation_in_lead_position", {0x80, 'A'}, 10, 0, {}},
        {"sequence_cut_by_length", {'A', 0xE4, 0xB8}, 10, 1, {0x00, 0x41}},
        {"bad_following_byte", {0xC3, 'A'}, 10, 0, {}},
        {"count_limits", {'A', 'B', 'C'}, 2, 2, {0x00, 0x41, 0x00, 0x42}},
        {"count_zero", {'A'}, 0, 0, {}},
        {"empty_text", {}, 5, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char dst[32] = {};
        // The call overwrites the count with the number converted, so the counting call further
        // down gets its own copy of the limit.
        int count = c.count;
        EXPECT_EQ(zaf_utf82unicode(c.in.data(), int(c.in.size()), dst, &count), c.consumed);
        EXPECT_EQ(count, int(c.out.size() / 2));
        EXPECT_EQ(Bytes(dst, dst + c.out.size()), c.out);
        // counting only gives the same
        int count2 = c.count;
        EXPECT_EQ(zaf_utf82unicode(c.in.data(), int(c.in.size()), nullptr, &count2), c.consumed);
        EXPECT_EQ(count2, count);
    }
}

TEST(Utf8Table, NamesCutByCharactersNeverSplitASequence)
{
    const std::string zhong = "\xE4\xB8\xAD";  // three bytes
    const std::string e_acute = "\xC3\xA9";    // two bytes
    struct Case {
        const char* name;
        std::string field;
        int max;
        std::string kept;
    };
    // With a maximum of 3, the field a, é, 中, x, 中 keeps its first three characters, which are 1 +
    // 2 + 3 = 6 bytes. In the last case the cut at 2 leaves 中 and a blank, and the blank is then
    // trimmed.
    const Case cases[] = {
        {"25_cjk_under_20", Repeat(zhong, 25), 20, Repeat(zhong, 20)},
        {"exactly_the_maximum", Repeat(zhong, 20), 20, Repeat(zhong, 20)},
        {"mixed_widths", "a" + e_acute + zhong + "x" + zhong, 3, "a" + e_acute + zhong},
        {"mixed_widths_two", "a" + e_acute + zhong, 2, "a" + e_acute},
        {"two_byte_run", Repeat(e_acute, 30), 20, Repeat(e_acute, 20)},
        {"blank_at_the_cut_goes", zhong + " " + zhong, 2, zhong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = Load(NameList({"0001," + c.field + ",12"}, c.max));
        ASSERT_TRUE(t);
        ASSERT_EQ(t->record_cnt, 1);
        char dst[256];
        int len = 255;
        ASSERT_EQ(get_one_record_string_utf8(&t->precord[0], 1, dst, &len), 0);
        std::string got(dst, size_t(len));
        EXPECT_EQ(got, c.kept);
        // A cut inside a sequence would make CharCount return -1, so this catches half characters
        // and the next check catches too many whole ones.
        EXPECT_GE(CharCount(got), 0);
        EXPECT_LE(CharCount(got), c.max);
    }
    // 20 CJK characters are 60 bytes
    Table t = Load(NameList({"0001," + Repeat(zhong, 25) + ",12"}));
    char dst[256];
    int len = 255;
    ASSERT_EQ(get_one_record_string_utf8(&t->precord[0], 1, dst, &len), 0);
    // 25 characters are 75 bytes and the limit of 20 keeps 20 * 3. A limit taken as bytes would
    // have left 18.
    EXPECT_EQ(len, 60);
}

TEST(Utf8Table, LoadCases)
{
    struct Case {
        const char* name;
        std::string text;
        bool loads;
        Strings records;
    };
    const std::string head = "[TABLE_KEY_NAME]\r\nkey=,INPUT,NAME,ADDR\r\nmax=,16,20,8\r\n[TABLE_KEY_VALUE]\r\n";
    // A text that yields no record counts as a failed load, even with a good header. A single bad
    // row is dropped and loading goes on: "1,a" has one comma where the key line asks for two. The
    // byte FF ends a line just as a line break does, so the text after it is read as a row of its
    // own.
    const Case cases[] = {
        {"good", kBom + head + "value=,0001,Door,12\r\n", true, {"0001,Door,12"}},
        {"no_byte_order_mark", head + "value=,0001,Door,12\r\n", false, {}},
        {"no_value_line", kBom + head, false, {}},
        {"table_end_before_any_value", kBom + head + "[TABLE_END]\r\nvalue=,0001,Door,12\r\n", false, {}},
        {"empty_fields_keep_their_place", kBom + head + "value=,,Door,\r\nvalue=, , ,\r\n", true, {",Door,", ",,"}},
        {"wrong_comma_count_skipped", kBom + head + "value=,1,a\r\nvalue=,2,b,3\r\n", true, {"2,b,3"}},
        {"byte_order_mark_before_a_line", kBom + "[TABLE_KEY_NAME]\r\n" + kBom + "key=,INPUT,NAME,ADDR\r\n" + kBom +
                                              "max=,16,20,8\r\n[TABLE_KEY_VALUE]\r\n" + kBom + "value=,1,a,2\r\n",
         true, {"1,a,2"}},
        {"invalid_byte_splits_the_line", kBom + head + "value=,1,ab,2\xFFvalue=,3,cd,4\r\n", true, {"1,ab,2", "3,cd,4"}},
        {"table_end_stops", kBom + head + "value=,1,a,2\r\n[TABLE_END]\r\nvalue=,3,b,4\r\n", true, {"1,a,2"}},
        {"key_line_without_equals_comma_waits",
         kBom + "[TABLE_KEY_NAME]\r\nkey INPUT\r\nkey=,INPUT,NAME\r\nmax=,4,4\r\n[TABLE_KEY_VALUE]\r\nvalue=,1,a\r\n",
         true, {"1,a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table t = Load(c.text);
        // The ASSERT stops the test on a mismatch; an expected refusal then passes the null check
        // below without touching the table.
        ASSERT_EQ(t != nullptr, c.loads);
        if (t) {
            EXPECT_EQ(Records(t.get()), c.records);
        }
    }
    // the byte-order mark never becomes part of a name
    Table t = Load(cases[6].text);
    // Index 6 is the case with a mark in front of several lines; a case inserted before it would
    // silently change what is tested here.
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(t->pkeyname[0].pdat, size_t(t->pkeyname[0].len)), "INPUT");
    // The lookup ignores case but compares whole names: a shorter "NAM" and a longer "ADDRESS"
    // both miss.
    EXPECT_EQ(get_keyname_index_utf8(t.get(), "input"), 0);
    EXPECT_EQ(get_keyname_index_utf8(t.get(), "NAM"), -1);
    EXPECT_EQ(get_keyname_index_utf8(t.get(), "ADDRESS"), -1);
}

TEST(Utf8Table, EmptyFieldReadsEmptyAndLaterColumnsNormally)
{
    Table t = Load(NameList({",Gate,0012"}));
    ASSERT_TRUE(t);
    one_zaf_dat* r = get_one_zaf_record_without_keyvalue_utf8(t.get(), 0);
    ASSERT_NE(r, nullptr);
    char dst[32];
    // The filler makes a stray terminator visible at dst[len].
    memset(dst, '#', sizeof dst);
    int len = 16;
    ASSERT_EQ(get_one_record_string_utf8(r, 0, dst, &len), 0);
    EXPECT_EQ(len, 0);
    // The empty field has just set len to 0, which would leave the next column no room.
    len = 20;
    ASSERT_EQ(get_one_record_string_utf8(r, 1, dst, &len), 0);
    EXPECT_EQ(std::string(dst, size_t(len)), "Gate");
    EXPECT_EQ(dst[len], '#');  // no terminator: the caller writes it
    len = 8;
    ASSERT_EQ(get_one_record_string_utf8(r, 2, dst, &len), 0);
    EXPECT_EQ(std::string(dst, size_t(len)), "0012");
    // The columns are 0 to 2, so 3 is one past the last.
    len = 8;
    EXPECT_EQ(get_one_record_string_utf8(r, 3, dst, &len), -1);
    // a byte limit inside a character keeps the characters before it
    one_zaf_dat cjk{9, const_cast<char*>("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97")};
    // Four bytes reach one byte into the second character, so the first three bytes are all that
    // may be copied. The hand-made record has no comma, which makes the whole of it column 0.
    len = 4;
    ASSERT_EQ(get_one_record_string_utf8(&cjk, 0, dst, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(get_one_zaf_record_without_keyvalue_utf8(t.get(), 1), nullptr);
}

TEST(Utf8Table, FilesThroughUnitPaths)
{
    UnitRoot_Fixture root;
    root.WriteFile("/mnt/nand1-2/rid2011.csv", NameList({"0001,\xE9\x97\xA8,12"}));
    root.WriteFile("/mnt/nand1-2/plain.csv", NameList({"0001,Door,12"}).substr(3));
    Table t(load_zaf_table_file_utf8("/mnt/nand1-2/rid2011.csv"));
    ASSERT_TRUE(t);
    EXPECT_EQ(Records(t.get()), Strings{"0001,\xE9\x97\xA8,12"});
    // The loader gives null both for a file without the mark and for a missing file; the check
    // below likewise answers -1 to both.
    EXPECT_EQ(load_zaf_table_file_utf8("/mnt/nand1-2/plain.csv"), nullptr);
    EXPECT_EQ(load_zaf_table_file_utf8("/mnt/nand1-2/none.csv"), nullptr);
    EXPECT_EQ(Judge_TheFileIsUtf8Format("/mnt/nand1-2/rid2011.csv"), 0);
    EXPECT_EQ(Judge_TheFileIsUtf8Format("/mnt/nand1-2/plain.csv"), -1);
    EXPECT_EQ(Judge_TheFileIsUtf8Format("/mnt/nand1-2/none.csv"), -1);
}

// fmemopen reads from the string's own buffer without copying it, so bytes must stay unchanged and
// alive while f is open. The destructor closes f before the members go. A copied Stream would
// close the same FILE twice.
struct Stream {
    std::string bytes;
    FILE* f;
    explicit Stream(std::string b) : bytes(std::move(b)) { f = fmemopen(bytes.data(), bytes.size(), "rb"); }
    ~Stream() { fclose(f); }
};

TEST(Utf8Read, CharactersOneAtATime)
{
    // "B" stands in a literal of its own because a hex escape takes in all hex digits that follow,
    // and \xE4B would be one escape.
    Stream s(std::string("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\x80\xF8\xE4") + "B" + "\xC3");
    unsigned char ch[4];
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 1);
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 2);
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 3);
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 4);
    EXPECT_EQ(Bytes(ch, ch + 4), (Bytes{0xF0, 0x9F, 0x98, 0x80}));
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), -1);  // 10xxxxxx cannot lead
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), -1);  // 11111xxx cannot lead
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), -1);  // E4 followed by 'B'
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 1);   // ... and 'B' is still there
    EXPECT_EQ(ch[0], 'B');
    // The lead byte C3 needs one more byte. The cut sequence is reported as an error first, and
    // the plain end of the stream comes with the next call.
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), -1);  // cut by the end
    EXPECT_EQ(zaf_utf8_fgetc(s.f, ch), 0);
}

TEST(Utf8Read, Lines)
{
    Stream s(kBom + "\r\n\r\nabc\r\n" + kBom + "de\nabcdef\r\nx\xFFyz");
    // Room for four bytes and the terminator, chosen so that "abcdef" overflows.
    char buf[5];
    // The mark and both empty lines are passed over before a line is delivered.
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 1);
    EXPECT_STREQ(buf, "de");
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 1);
    EXPECT_STREQ(buf, "abcd");  // 'e' would not fit: dropped, and the line ends
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 1);
    // Reading goes on right after the dropped 'e', so the rest of the long line arrives as a line
    // of its own.
    EXPECT_STREQ(buf, "f");
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), -1);
    EXPECT_STREQ(buf, "x");  // the line up to the bad byte
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 1);
    EXPECT_STREQ(buf, "yz");
    EXPECT_EQ(zaf_utf8_fgets(buf, sizeof buf, s.f), 0);
}

TEST(Utf8Strings, Helpers)
{
    // The length is in bytes, 3 + 1. The literal is split so that 'a' is not taken as a hex digit.
    EXPECT_EQ(zaf_Utf8StrMemLen("\xE4\xB8\xAD" "a"), 4);
    EXPECT_EQ(zaf_Utf8StrMemLen(nullptr), 0);
    const char* text = "Door \xE9\x97\xA8 1";
    EXPECT_EQ(zaf_Utf8StrUtf8Str(text, "\xE9\x97\xA8"), text + 5);
    EXPECT_EQ(zaf_Utf8StrUtf8Str(text, "x"), nullptr);
    EXPECT_EQ(zaf_Utf8StrUtf8Str(nullptr, "x"), nullptr);

    // removing a character in place: the source lies inside the destination's text
    char buf[32] = "a\xE4\xB8\xAD" "bc";
    // Source and destination overlap: "bc" moves three bytes to the left within the same buffer.
    // Plain strcpy has no defined result for that, so the helper must copy in an order that allows
    // it.
    zaf_Utf8StrCpy(buf + 1, buf + 4);
    EXPECT_STREQ(buf, "abc");
    char n[8];
    memset(n, '#', sizeof n);
    zaf_Utf8StrnCpy(n, "abcdef", 3);
    EXPECT_EQ(std::string(n, 4), "abc#");  // n bytes, no terminator
    zaf_Utf8StrnCpy(n, "ab", 6);
    EXPECT_STREQ(n, "ab");  // length + 1 bytes: the terminator comes along

    char before[32];
    const char* src = "NAME=Gate";
    EXPECT_EQ(zaf_Utf8StrToKeyCpy(src, "=", before), src + 4);
    EXPECT_STREQ(before, "NAME");
    // A missing key does not give null: the whole text is copied and the result points at its
    // terminator.
    EXPECT_EQ(zaf_Utf8StrToKeyCpy(src, ";", before), src + strlen(src));
    EXPECT_STREQ(before, src);
    // Delimiters are counted, not fields, so the adjacent and the trailing comma both count.
    EXPECT_EQ(GetStringDelimCnt_utf8("a,b,,", ','), 3);
}

}  // namespace
