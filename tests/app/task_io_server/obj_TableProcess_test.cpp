// ctest: tsan
#include "app/task_io_server/obj_TableProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Strings = std::vector<std::string>;

// The length comes from len and not from a terminator, so a record with a NUL inside is copied
// whole.
std::string Str(const one_zaf_dat& d) { return std::string(d.pdat, size_t(d.len)); }

// A copy of what a table holds, kept apart from its buffers, so one EXPECT_EQ compares whole
// tables. The order of columns and records counts in the comparison.
struct Shape {
    Strings names;
    std::vector<int> maxes;
    Strings records;
    bool operator==(const Shape&) const = default;
};

// Needs a table that is not null. Note that pkeyname_len holds the maximum length of a column's
// fields, not the length of its name, which is in pkeyname[i].len.
Shape ShapeOf(const one_zaf_table* t)
{
    Shape s;
    for (int i = 0; i < t->keyname_cnt; i++) {
        s.names.push_back(Str(t->pkeyname[i]));
        s.maxes.push_back(t->pkeyname_len[i]);
    }
    for (int i = 0; i < t->record_cnt; i++) s.records.push_back(Str(t->precord[i]));
    return s;
}

// gtest finds this by argument lookup and prints it when a comparison fails. The brackets make
// empty fields and outer blanks visible.
std::ostream& operator<<(std::ostream& o, const Shape& s)
{
    o << "names:";
    for (auto& n : s.names) o << " [" << n << "]";
    o << " maxes:";
    for (int m : s.maxes) o << " " << m;
    o << " records:";
    for (auto& r : s.records) o << " [" << r << "]";
    return o;
}

// Deleter for a table that owns its names, maxima and records. unique_ptr skips the deleter for
// null, so a refused load needs no special handling.
struct TableFree {
    void operator()(one_zaf_table* t) const { free_zaf_table_file_buffer(t); }
};
using Table = std::unique_ptr<one_zaf_table, TableFree>;
// Deleter for a search result, which borrows from the table it was made from. Declare a View after
// its Table: locals are destroyed in reverse order, so the view goes before the bytes it points
// to.
struct ViewRelease {
    void operator()(one_zaf_table* t) const { release_one_zaf_tabl(t); }
};
using View = std::unique_ptr<one_zaf_table, ViewRelease>;

// Passes the size along, so a text with a NUL inside reaches the loader in full. The result is
// null when the loader refuses the text.
Table Load(const std::string& text) { return Table(load_zaf_table_bytes(text.data(), text.size())); }

// a table made in memory, as a module that owns one creates it
Table Create(const Strings& names, const std::vector<int>& maxes)
{
    // The arrays and the name texts must come from the C heap, because the table takes them over
    // once it is created and releases them itself.
    auto* dats = static_cast<one_zaf_dat*>(calloc(names.size(), sizeof(one_zaf_dat)));
    auto* lens = static_cast<int*>(calloc(names.size(), sizeof(int)));
    for (size_t i = 0; i < names.size(); i++) {
        one_zaf_dat_set(&dats[i], names[i].data(), int(names[i].size()));
        lens[i] = maxes[i];
    }
    one_zaf_table* t = create_one_zaf_table(int(names.size()), dats, lens);
    EXPECT_NE(t, nullptr);
    return Table(t);
}

// Gives the table a heap copy of rec. On 0 the table takes over those bytes, so they must not be
// freed here. The length is rec.size(), which lets tests offer records with a NUL inside.
int Add(one_zaf_table* t, const std::string& rec)
{
    one_zaf_dat d;
    one_zaf_dat_set(&d, rec.data(), int(rec.size()));
    int rc = add_one_zaf_record(t, &d);
    if (rc != 0) free(d.pdat);  // a refused record stays the caller's
    return rc;
}

// Both heads end right after the [TABLE_KEY_VALUE] line, so value lines can be appended directly.
// They are also the exact bytes a save writes for such a table, which the file tests compare
// against.
const char kHead2[] = "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,10,10\r\n[TABLE_KEY_VALUE]\r\n";
const char kHead3[] = "[TABLE_KEY_NAME]\r\nkey=,A,B,C\r\nmax=,10,10,10\r\n[TABLE_KEY_VALUE]\r\n";

// shape matters only when loads is true. A case that loads with no records also tells the Tarvisk
// test to expect a refusal.
struct LoadCase {
    const char* name;
    std::string text;
    bool loads;
    Shape shape;
};

// One list for both program kinds. A value line counts only if it has exactly one comma fewer than
// there are columns, after the leading "value=,". With two columns "1,1" is kept, while "2,2,2"
// and "4" are skipped without ending the load. The NUL case works the same way: "value=,2" is all
// that is left of its line, so the comma is missing and the line is dropped.
const std::vector<LoadCase>& LoadCases()
{
    // Cutting to the maximum comes before the trailing blank is dropped: with a maximum of 3, "ab
    // cd" becomes "ab " and then "ab". A column without an entry in the max line gets 0, so
    // "abc,def" under "max=,5" keeps "abc,". The field loses its text but the record keeps its
    // comma.
    static const std::vector<LoadCase> cases = {
        {"engine_file_of_five_lines",
         "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\nvalue=,1002,/mnt/nand1-2/ip.csv\r\n",
         true, {{"RID", "FILENAME"}, {40, 80}, {"1002,/mnt/nand1-2/ip.csv"}}},
        {"head_without_records", kHead2, true, {{"A", "B"}, {10, 10}, {}}},
        {"no_value_section_fails", "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,10,10\r\nvalue=,1,2\r\n", false, {}},
        {"no_max_line_fails", "[TABLE_KEY_NAME]\r\nkey=,A,B\r\n[TABLE_KEY_VALUE]\r\nvalue=,1,2\r\n", false, {}},
        {"no_head_fails", "value=,1,2\r\n", false, {}},
        {"empty_file_fails", "", false, {}},
        {"no_columns_fails", "[TABLE_KEY_NAME]\r\nkey=\r\nmax=\r\n[TABLE_KEY_VALUE]\r\nvalue=\r\n", false, {}},
        {"blanks_around_fields_go", std::string(kHead2) + "value=,  A ,B  \r\n", true, {{"A", "B"}, {10, 10}, {"A,B"}}},
        {"blanks_inside_a_field_stay", std::string(kHead2) + "value=, /   x/ ,y\r\n", true,
         {{"A", "B"}, {10, 10}, {"/   x/,y"}}},
        {"empty_field_keeps_its_place", std::string(kHead3) + "value=,A,,C\r\n", true,
         {{"A", "B", "C"}, {10, 10, 10}, {"A,,C"}}},
        {"all_fields_empty", std::string(kHead3) + "value=,,,\r\n", true, {{"A", "B", "C"}, {10, 10, 10}, {",,"}}},
        {"wrong_comma_counts_skipped_in_order",
         std::string(kHead2) + "value=,1,1\r\nvalue=,2,2,2\r\nvalue=,3,3\r\nvalue=,4\r\nvalue=,5,5\r\n", true,
         {{"A", "B"}, {10, 10}, {"1,1", "3,3", "5,5"}}},
        {"field_cut_to_its_maximum",
         "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,3,10\r\n[TABLE_KEY_VALUE]\r\nvalue=,ABCDEF,x\r\nvalue=,ab cd,y\r\n", true,
         {{"A", "B"}, {3, 10}, {"ABC,x", "ab,y"}}},
        {"missing_maximum_keeps_nothing",
         "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,5\r\n[TABLE_KEY_VALUE]\r\nvalue=,abc,def\r\n", true,
         {{"A", "B"}, {5, 0}, {"abc,"}}},
        {"table_end_ends_the_records", std::string(kHead2) + "value=,1,1\r\n[TABLE_END]\r\nvalue=,2,2\r\n", true,
         {{"A", "B"}, {10, 10}, {"1,1"}}},
        {"table_end_before_any_record", std::string(kHead2) + "[TABLE_END]\r\nvalue=,2,2\r\n", true,
         {{"A", "B"}, {10, 10}, {}}},
        {"comments_and_blank_lines_anywhere",
         "; made by hand\r\n\r\n[TABLE_KEY_NAME]\r\n# value,x,y is no record here\r\nkey=,A,B\r\n\r\nmax=,10,10\r\n"
         "[TABLE_KEY_VALUE]\r\n# note\r\n\r\nvalue=,1,1\r\n",
         true, {{"A", "B"}, {10, 10}, {"1,1"}}},
        {"lf_line_ends_and_no_final_line_end", std::string("[TABLE_KEY_NAME]\nkey=,A,B\nmax=,10,10\n[TABLE_KEY_VALUE]\n") +
                                                   "value=,1,1\nvalue=,2,2",
         true, {{"A", "B"}, {10, 10}, {"1,1", "2,2"}}},
        {"key_line_blanks_removed_case_kept",
         "[TABLE_KEY_NAME]\r\nkey = , ip_addr , Device Type\r\nmax = , 15 , 20\r\n[TABLE_KEY_VALUE]\r\n", true,
         {{"ip_addr", "DeviceType"}, {15, 20}, {}}},
        {"empty_column_name_keeps_its_place",
         "[TABLE_KEY_NAME]\r\nkey=,A,,C\r\nmax=,1,2,3\r\n[TABLE_KEY_VALUE]\r\nvalue=,a,b,c\r\n", true,
         {{"A", "", "C"}, {1, 2, 3}, {"a,b,c"}}},
        {"line_cut_at_a_nul", std::string(kHead2) + "value=,1,1\r\n" + std::string("value=,2\0,2\r\n", 13) +
                                  "value=,3,3\r\n",
         true, {{"A", "B"}, {10, 10}, {"1,1", "3,3"}}},
        {"line_longer_than_198_reads_whole",
         "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,300,10\r\n[TABLE_KEY_VALUE]\r\nvalue=," + std::string(250, 'x') + ",b\r\n",
         true, {{"A", "B"}, {300, 10}, {std::string(250, 'x') + ",b"}}},
        {"overlong_line_read_in_pieces_is_skipped",
         std::string(kHead2) + "value=," + std::string(1100, 'x') + ",b\r\nvalue=,2,2\r\n", true,
         {{"A", "B"}, {10, 10}, {"2,2"}}},
    };
    return cases;
}

// Uses whichever program kind is selected when it runs, so a test that selects Tarvisk has to put
// Station back before it ends.
TEST(TableLoad, Cases)
{
    for (const auto& c : LoadCases()) {
        SCOPED_TRACE(c.name);
        Table t = Load(c.text);
        // Ends the whole test at the first wrong load result, and the trace above names the case.
        ASSERT_EQ(t != nullptr, c.loads);
        if (t) {
            EXPECT_EQ(ShapeOf(t.get()), c.shape);
        }
    }
}

// tarvisk: a table needs at least one good value line; the same file loads as in station otherwise
TEST(TableLoad, TarviskRefusesATableWithoutRecords)
{
    // The selection lasts beyond this call, so Station is restored after the loop. The checks
    // inside are EXPECT because a failing ASSERT would return early and leave Tarvisk selected for
    // later tests.
    Variant_Select(ProgramKind::Tarvisk);
    for (const auto& c : LoadCases()) {
        SCOPED_TRACE(c.name);
        Table t = Load(c.text);
        // Three cases that load in Station are refused here: the head without records, the end
        // marker before any record, and the key line with blanks, which has no value lines.
        const bool loads = c.loads && !c.shape.records.empty();
        EXPECT_EQ(t != nullptr, loads);
        if (t) {
            EXPECT_EQ(ShapeOf(t.get()), c.shape);
        }
    }
    Variant_Select(ProgramKind::Station);
}

TEST(TableRead, TarviskTracesAnUnknownColumnAndPrintsNoTable)
{
    // Loaded once and then used under both kinds, so the differences below come from the kind
    // selected at the time of the call, not from the load. It has one record, enough for either
    // kind.
    Table t = Load("[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\nvalue=,1,a.csv\r\n");
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        Variant_Select(kind);
        const bool tarvisk = kind == ProgramKind::Tarvisk;
        // A new capture for each kind, so lines traced under Station cannot satisfy or spoil the
        // checks for Tarvisk.
        TraceCapture cap;
        EXPECT_EQ(get_keyname_index(t.get(), "NAME"), -1);
        EXPECT_EQ(get_keyname_index(t.get(), "filename"), 1);
        // The lookup result is the same for both kinds, only the trace differs. For this table of
        // two columns the line carries num=2 and, as str1, the name of the last column.
        EXPECT_EQ(cap.Contains("get_keyname_index err,num=2,str1=FILENAME,str2=NAME"), tarvisk);
        // Drops the lookup trace, otherwise the check for no lines under Tarvisk would fail on it.
        cap.Clear();
        EXPECT_EQ(printf_one_table(t.get()), 0);
        // Tarvisk still returns 0 from the print call, it just leaves no lines.
        EXPECT_EQ(cap.Lines().empty(), tarvisk);
    }
    Variant_Select(ProgramKind::Station);
}

TEST(TableLoad, FromUnitPath)
{
    UnitRoot_Fixture root;
    // A missing file gives null, just as a text the loader refuses does.
    EXPECT_EQ(load_zaf_table_file("/mnt/nand1-2/none.csv"), nullptr);
    root.WriteFile("/mnt/nand1-2/t.csv", std::string(kHead2) + "value=,1,2\r\n");
    Table t(load_zaf_table_file("/mnt/nand1-2/t.csv"));
    ASSERT_TRUE(t);
    EXPECT_EQ(ShapeOf(t.get()).records, Strings{"1,2"});
}

// A column is found by counting commas, so empty fields keep their number: "A,,C" has columns 0, 1
// and 2, and 3 fails. An empty record still has column 0, which is empty, but no column 1.
TEST(TableRead, FieldsCountEveryComma)
{
    struct Case {
        const char* record;
        // limit is the most characters to copy, without the NUL. "HELLO,x" with limit 2 gives
        // "HE", and limit 0 gives an empty string but still success.
        int column, limit;
        int rc;
        const char* out;
    };
    const Case cases[] = {
        {"A,,C", 0, 20, 0, "A"},     {"A,,C", 1, 20, 0, ""},     {"A,,C", 2, 20, 0, "C"},
        {"A,,C", 3, 20, -1, ""},     {"A,,C", -1, 20, -1, ""},   {",,", 2, 20, 0, ""},
        {"HELLO,x", 0, 2, 0, "HE"},  {"HELLO,x", 0, 0, 0, ""},   {"", 0, 5, 0, ""},
        {"", 1, 5, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.record) + " column " + std::to_string(c.column));
        one_zaf_dat r{int(strlen(c.record)), const_cast<char*>(c.record)};
        char dst[32];
        // Filled with a non-zero byte so that a missing terminator shows up in the comparison
        // instead of being hidden by a zero that was already there.
        memset(dst, 'z', sizeof dst);
        // Goes in as the limit and comes back as the length copied.
        int len = c.limit;
        ASSERT_EQ(get_one_record_string(&r, c.column, dst, &len), c.rc);
        // After a failure neither dst nor len is compared; only the return code is checked.
        if (c.rc == 0) {
            EXPECT_STREQ(dst, c.out);  // NUL-terminated
            EXPECT_EQ(len, int(strlen(c.out)));
        }
    }
}

TEST(TableRead, RecordStringByColumnName)
{
    Table t = Load(std::string(kHead3) + "value=,a1,,c1\r\nvalue=,a2,b2,c2\r\n");
    ASSERT_TRUE(t);
    char dst[16];
    // The limit is one less than dst, which leaves room for the NUL. It has to be set again before
    // each read: the read of the empty field B leaves len at 0, and using that as the next limit
    // would cut "c1" to nothing.
    int len = 15;
    EXPECT_EQ(get_one_table_record_string(t.get(), 1, "b", dst, &len), 0);
    EXPECT_STREQ(dst, "b2");
    len = 15;
    EXPECT_EQ(get_one_table_record_string(t.get(), 0, "B", dst, &len), 0);
    EXPECT_EQ(len, 0);
    len = 15;
    EXPECT_EQ(get_one_table_record_string(t.get(), 0, "C", dst, &len), 0);
    EXPECT_STREQ(dst, "c1");
    // The codes differ by cause: -1 for a null table or a record index past the end, -3 for an
    // unknown column, and -2 for a table without records, even when the column exists.
    EXPECT_EQ(get_one_table_record_string(nullptr, 0, "A", dst, &len), -1);
    EXPECT_EQ(get_one_table_record_string(t.get(), 0, "D", dst, &len), -3);
    EXPECT_EQ(get_one_table_record_string(t.get(), 2, "A", dst, &len), -1);
    Table empty = Load(kHead2);
    EXPECT_EQ(get_one_table_record_string(empty.get(), 0, "A", dst, &len), -2);
}

TEST(TableRead, ColumnNamesMatchWholeIgnoringCase)
{
    // No value lines are needed here, since a head alone loads in Station and the lookup reads
    // only the names.
    Table t = Load("[TABLE_KEY_NAME]\r\nkey=,IP,ip_addr,Name\r\nmax=,1,1,1\r\n[TABLE_KEY_VALUE]\r\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(get_keyname_index(t.get(), "IP_ADDR"), 1);  // not column IP, whose name is a prefix
    EXPECT_EQ(get_keyname_index(t.get(), "ip"), 0);
    EXPECT_EQ(get_keyname_index(t.get(), "NAME"), 2);
    // "IP_ADDRX" runs past ip_addr and "NAM" stops short of Name. A comparison limited to the
    // length of either side would accept one of them.
    EXPECT_EQ(get_keyname_index(t.get(), "IP_ADDRX"), -1);
    EXPECT_EQ(get_keyname_index(t.get(), "NAM"), -1);
    EXPECT_EQ(get_keyname_index(t.get(), ""), -1);
    EXPECT_EQ(get_keyname_index(t.get(), nullptr), -1);
    EXPECT_EQ(get_keyname_index(nullptr, "IP"), -1);
}

TEST(TableRead, SearchesContainOrEqualIgnoringCase)
{
    Table t = Load("[TABLE_KEY_NAME]\r\nkey=,SN,DEVICE_TYPE\r\nmax=,5,20\r\n[TABLE_KEY_VALUE]\r\n"
                   "value=,1,GuardUnit\r\nvalue=,2,GuardUnit2\r\nvalue=,3,PCStation\r\nvalue=,4,guardunit\r\n"
                   "value=,5,\r\n");
    ASSERT_TRUE(t);
    // The last argument picks the match: 1 wants the whole field equal, 0 accepts the value
    // anywhere in the field. Case is ignored in both, for the column name as well as the value.
    View exact(search_zaf_table_with_key_value(t.get(), "device_type", "guardunit", 1));
    ASSERT_TRUE(exact);
    EXPECT_EQ(ShapeOf(exact.get()).records, (Strings{"1,GuardUnit", "4,guardunit"}));
    // a view borrows the table's bytes and key arrays
    EXPECT_EQ(exact->precord[1].pdat, t->precord[3].pdat);
    EXPECT_EQ(exact->pkeyname, t->pkeyname);

    View contains(search_zaf_table_with_key_value(t.get(), "DEVICE_TYPE", "GUARDUNIT", 0));
    ASSERT_TRUE(contains);
    EXPECT_EQ(ShapeOf(contains.get()).records, (Strings{"1,GuardUnit", "2,GuardUnit2", "4,guardunit"}));

    // No match gives a view with zero records, not null. Null is left for an unknown column or a
    // table without records, as checked below, so callers must test both the pointer and the
    // count.
    View none(search_zaf_table_with_key_value(t.get(), "DEVICE_TYPE", "Camera", 0));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->record_cnt, 0);
    // An empty value with an exact match finds the records whose field is empty, here only "5,".
    View empty_field(search_zaf_table_with_key_value(t.get(), "DEVICE_TYPE", "", 1));
    ASSERT_TRUE(empty_field);
    EXPECT_EQ(ShapeOf(empty_field.get()).records, Strings{"5,"});

    EXPECT_EQ(search_zaf_table_with_key_value(t.get(), "TYPE", "x", 0), nullptr);
    Table no_rows = Load(kHead2);
    EXPECT_EQ(search_zaf_table_with_key_value(no_rows.get(), "A", "x", 0), nullptr);

    // the n-th containing record
    one_zaf_dat* r = get_one_zaf_record(t.get(), "Device_Type", "UNIT", 1);
    // The index counts matching records from 0, not table rows. "UNIT" is in rows 1, 2 and 4, so
    // index 1 is "2,GuardUnit2" and index 3 is past the last match. The result is not freed by the
    // caller.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Str(*r), "2,GuardUnit2");
    EXPECT_EQ(get_one_zaf_record(t.get(), "DEVICE_TYPE", "UNIT", 3), nullptr);
    EXPECT_EQ(get_one_zaf_record(t.get(), "NOPE", "UNIT", 0), nullptr);
}

TEST(TableRead, RecordWithoutColumnDoesNotMatch)
{
    // Built in memory because the loader would skip a line with too few commas, while adding
    // accepts such a record.
    Table t = Create({"A", "B"}, {5, 5});
    ASSERT_EQ(Add(t.get(), "x"), 0);  // a record without field B
    ASSERT_EQ(Add(t.get(), "y,"), 0);
    // In "x" field B is missing, in "y," it is there but empty. Only the second equals the empty
    // value.
    View v(search_zaf_table_with_key_value(t.get(), "B", "", 1));
    ASSERT_TRUE(v);
    EXPECT_EQ(ShapeOf(v.get()).records, Strings{"y,"});
}

TEST(TableChange, AddModifyDelete)
{
    Table t = Create({"K", "V"}, {8, 8});
    ASSERT_TRUE(t);
    for (const char* r : {"1,a", "2,b", "3,c", "4,d"}) ASSERT_EQ(Add(t.get(), r), 0);
    one_zaf_dat nv;
    one_zaf_dat_set(&nv, "2,B", 3);
    // Unlike adding, a change copies the bytes, so the caller keeps nv and frees it whatever the
    // result.
    EXPECT_EQ(Modify_one_zaf_record(&nv, t.get(), 1), 0);
    EXPECT_NE(t->precord[1].pdat, nv.pdat);  // a copy
    free(nv.pdat);
    EXPECT_EQ(delete_one_zaf_record(t.get(), 0), 0);
    // Deleting moves the later records down. After index 0 is gone the table holds 2,B then 3,c
    // then 4,d, so index 2 is now 4,d. The same index fails below, when only two records are left.
    EXPECT_EQ(delete_one_zaf_record(t.get(), 2), 0);  // the last one
    EXPECT_EQ(ShapeOf(t.get()).records, (Strings{"2,B", "3,c"}));
    EXPECT_EQ(delete_one_zaf_record(t.get(), 2), -1);
    EXPECT_EQ(delete_one_zaf_record(nullptr, 0), -1);
    // Pointing at a literal is allowed here because both calls refuse the record, and a refused
    // record is never taken over. A record that is added successfully must be on the heap.
    one_zaf_dat r{1, const_cast<char*>("x")};
    EXPECT_EQ(Modify_one_zaf_record(&r, t.get(), 5), -1);
    EXPECT_EQ(add_one_zaf_record(nullptr, &r), -1);
    EXPECT_EQ(get_one_zaf_record_without_keyvalue(t.get(), 2), nullptr);
    EXPECT_EQ(Str(*get_one_zaf_record_without_keyvalue(t.get(), 1)), "3,c");
}

// A record is one line in the file. A line end would split it, and "1,a\nvalue=,2,b" would even
// add a second record. A NUL would cut it, "1,a,b" has one comma too many for two columns, and
// 1100 characters do not fit one line read.
TEST(TableChange, RecordsThatWouldNotReadBackAreRefused)
{
    Table t = Create({"K", "V"}, {8, 8});
    ASSERT_TRUE(t);
    TraceCapture cap;
    // The text with a NUL gives its length of 5, as it would otherwise stop at "1,a".
    const std::string bad[] = {"1,a\r", "1,a\nvalue=,2,b", std::string("1,a\0b", 5), "1,a,b", std::string(1100, 'x')};
    for (const auto& b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(Add(t.get(), b), -1);
        // Gives the change below a good record to be refused on. It is deleted at the end of the
        // round, so index 0 is right each time.
        ASSERT_EQ(Add(t.get(), "1,a"), 0);
        one_zaf_dat r{int(b.size()), const_cast<char*>(b.data())};
        EXPECT_EQ(Modify_one_zaf_record(&r, t.get(), 0), -1);
        // A refused change must leave the old record as it was.
        EXPECT_EQ(Str(t->precord[0]), "1,a");
        ASSERT_EQ(delete_one_zaf_record(t.get(), 0), 0);
    }
    EXPECT_TRUE(cap.Contains("refused"));

    // fields are checked one by one when a module builds a record from its texts
    one_zaf_dat rec;
    const std::string_view ok[] = {"a", "", "c"};
    Table t3 = Create({"A", "B", "C"}, {5, 5, 5});
    // The texts are joined with commas and the empty one keeps its place, giving "a,,c". The new
    // record belongs to the caller until it is added to a table.
    ASSERT_EQ(build_one_zaf_record(t3.get(), ok, 3, &rec), 0);
    EXPECT_EQ(Str(rec), "a,,c");
    free(rec.pdat);
    for (std::string_view f : {std::string_view("a,b"), std::string_view("a\r"), std::string_view("a\n"),
                               std::string_view("a\0", 2)}) {
        const std::string_view fields[] = {"x", f};
        // Two fields for three columns are not refused for their count, so -2 comes from the bad
        // field. Checking field by field matters for "a,b": once joined as "x,a,b" it would have
        // the right number of commas for this table and pass as three fields.
        EXPECT_EQ(build_one_zaf_record(t3.get(), fields, 2, &rec), -2);
        EXPECT_EQ(zaf_table_field_ok(f), 0);
    }
    // The count has to be refused before the texts are read, because ok holds only three.
    EXPECT_EQ(build_one_zaf_record(t3.get(), ok, 4, &rec), -1);  // more fields than columns
}

TEST(TableChange, ViewsAreReadOnlyAndFreeSafely)
{
    Table t = Load(std::string(kHead2) + "value=,1,x\r\nvalue=,2,x\r\n");
    // A plain pointer and not a View, because the test itself frees it below and a second release
    // must not follow.
    one_zaf_table* v = search_zaf_table_with_key_value(t.get(), "B", "x", 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Add(v, "3,x"), -1);
    EXPECT_EQ(delete_one_zaf_record(v, 0), -1);
    one_zaf_dat r{3, const_cast<char*>("9,x")};
    EXPECT_EQ(Modify_one_zaf_record(&r, v, 0), -1);
    // freeing a view as if it were a table only releases it; the table keeps its bytes
    EXPECT_EQ(free_zaf_table_file_buffer(v), nullptr);
    EXPECT_EQ(ShapeOf(t.get()).records, (Strings{"1,x", "2,x"}));
    EXPECT_EQ(release_one_zaf_tabl(nullptr), 0);
    EXPECT_EQ(free_zaf_table_file_buffer(nullptr), nullptr);
}

TEST(TableChange, CreateRefusesWhatCannotBeWritten)
{
    // Tries one set of columns and cleans up on both paths, so each refusal can be tested without
    // leaving memory behind.
    auto try_create = [](const Strings& names, std::vector<int> maxes) {
        // One element extra, so that with no columns the arrays are still real allocations and the
        // refusal is due to the count, not to a null pointer.
        auto* dats = static_cast<one_zaf_dat*>(calloc(names.size() + 1, sizeof(one_zaf_dat)));
        auto* lens = static_cast<int*>(calloc(names.size() + 1, sizeof(int)));
        for (size_t i = 0; i < names.size(); i++) {
            one_zaf_dat_set(&dats[i], names[i].data(), int(names[i].size()));
            lens[i] = maxes[i];
        }
        one_zaf_table* t = create_one_zaf_table(int(names.size()), dats, lens);
        bool made = t != nullptr;
        if (t) {
            // The table has taken over both arrays and the name texts, so freeing them here as
            // well would free them twice.
            free_zaf_table_file_buffer(t);
        } else {  // refused: the arrays are still ours
            for (size_t i = 0; i < names.size(); i++) free(dats[i].pdat);
            free(dats);
            free(lens);
        }
        return made;
    };
    // An empty name is allowed because the loader keeps its place too. A comma would split the
    // name into two columns, and a blank would be lost on loading, where "Device Type" becomes
    // "DeviceType".
    EXPECT_TRUE(try_create({"RID", ""}, {1, 2}));
    EXPECT_FALSE(try_create({}, {}));
    EXPECT_FALSE(try_create({"A,B"}, {1}));
    EXPECT_FALSE(try_create({"A B"}, {1}));
    EXPECT_FALSE(try_create({"A"}, {-1}));
    EXPECT_EQ(create_one_zaf_table(1, nullptr, nullptr), nullptr);
}

TEST(TableRead, PrintsColumnsAndRecords)
{
    Table t = Load("[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\nvalue=,1,a.csv\r\n");
    TraceCapture cap;
    EXPECT_EQ(printf_one_table(t.get()), 0);
    // Each entry includes its line end. len counts the bytes of the text, commas included, so
    // "1,a.csv" gives 7, while max is the column's limit.
    EXPECT_EQ(cap.Lines(), (Strings{"table keyname numbers = 2\n", "keyname[0].dat=RID,len=3,max=40\n",
                                    "keyname[1].dat=FILENAME,len=8,max=80\n", "table record numbers = 1\n",
                                    "record[0].dat=1,a.csv,len=7\n", "\n"}));
    // Clears the printed table, so the message for a null table is looked for only in what
    // follows.
    cap.Clear();
    EXPECT_EQ(printf_one_table(nullptr), -1);
    EXPECT_TRUE(cap.Contains("null table can not to print"));
}

// ---- files ----

class TableFiles : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so the files written by one test are not
    // there for the next.
    UnitRoot_Fixture root;
    static constexpr const char* kPath = "/mnt/nand1-2/ResourceTable.csv";
    // Takes a unit path and looks up the real file below the test root. The mask drops the file
    // type bits and leaves the permissions.
    mode_t ModeOf(const char* unit_path)
    {
        struct stat st;
        EXPECT_EQ(stat(root.Path(unit_path).c_str(), &st), 0);
        return st.st_mode & 0777;
    }
};

TEST_F(TableFiles, SaveToNewFileWritesHeadThenRecords)
{
    Table t = Create({"RID", "FILENAME"}, {40, 80});
    ASSERT_EQ(Add(t.get(), "1002,/mnt/nand1-2/ip_map_table.csv"), 0);
    ASSERT_EQ(Add(t.get(), "1001,"), 0);
    // The numbers after the table are the first record and how many to write. As the file is new,
    // the head goes in before them.
    ASSERT_EQ(save_zaf_table_file_buffer(t.get(), 0, 2, kPath, 0600), ZAF_SAVE_OK);
    EXPECT_EQ(root.ReadFile(kPath),
              "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\n"
              "value=,1002,/mnt/nand1-2/ip_map_table.csv\r\nvalue=,1001,\r\n");
    EXPECT_EQ(ModeOf(kPath), 0600u);
}

TEST_F(TableFiles, SaveToExistingFileOnlyAppends)
{
    root.WriteFile(kPath, "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\nvalue=,1,a\r\n");
    Table t(load_zaf_table_file(kPath));
    ASSERT_TRUE(t);
    ASSERT_EQ(Add(t.get(), "2,b"), 0);
    ASSERT_EQ(Add(t.get(), "3"), 0);  // padded with the empty field it lacks
    // Starts at record 1, because record 0 is already in the file and would be there twice if it
    // were saved again.
    ASSERT_EQ(save_zaf_table_file_buffer(t.get(), 1, 2, kPath, 0644), ZAF_SAVE_OK);
    EXPECT_EQ(root.ReadFile(kPath), "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME\r\nmax=,40,80\r\n[TABLE_KEY_VALUE]\r\n"
                                    "value=,1,a\r\nvalue=,2,b\r\nvalue=,3,\r\n");
    Table back(load_zaf_table_file(kPath));
    EXPECT_EQ(ShapeOf(back.get()).records, (Strings{"1,a", "2,b", "3,"}));
}

TEST_F(TableFiles, AppendAfterAnUnendedLastLineStartsANewLine)
{
    // Without a line end first, the appended text would run on as "value=,1,avalue=,2,b". That has
    // too many commas for two columns, so old and new record would both be lost on the next load.
    root.WriteFile(kPath, std::string(kHead2) + "value=,1,a");
    Table t(load_zaf_table_file(kPath));
    ASSERT_EQ(Add(t.get(), "2,b"), 0);
    ASSERT_EQ(save_zaf_table_file_buffer(t.get(), 1, 1, kPath, 0644), 0);
    Table back(load_zaf_table_file(kPath));
    EXPECT_EQ(ShapeOf(back.get()).records, (Strings{"1,a", "2,b"}));
    // an empty file gets the head a new one would
    root.WriteFile(kPath, "");
    // The empty file gets the head and then only the requested record 2,b. Record 0 is not
    // written, unlike in the whole-table rewrite tested below.
    ASSERT_EQ(save_zaf_table_file_buffer(t.get(), 1, 1, kPath, 0644), 0);
    EXPECT_EQ(root.ReadFile(kPath), std::string(kHead2) + "value=,2,b\r\n");
}

// Files whose appended lines a later load would never reach: the whole table is written
// instead, so the new record survives the next load.
TEST_F(TableFiles, AppendToAFileThatWouldNotReadItBackWritesTheWholeTable)
{
    // Records after a line holding the end marker are not read, even if other text surrounds the
    // marker. In the second case a bare LF puts the marker on a line of its own. A file with three
    // columns would skip rows of two fields, and one without a head does not load at all.
    const struct {
        const char* name;
        std::string file;
    } kCases[] = {
        {"end_marker_before_the_end", std::string(kHead2) + "value=,1,a\r\nx[TABLE_END]x\r\njunk\r\n"},
        {"end_marker_inside_a_cut_row", std::string(kHead2) + "value=,1,a\r\nvalue=,9\n[TABLE_END],z\r\n"},
        {"other_columns", "[TABLE_KEY_NAME]\r\nkey=,A,B,C\r\nmax=,5,5,5\r\n[TABLE_KEY_VALUE]\r\n"},
        {"no_head", "value=,1,a\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Table t = Create({"A", "B"}, {10, 10});
        ASSERT_EQ(Add(t.get(), "1,a"), 0);
        ASSERT_EQ(Add(t.get(), "2,b"), 0);
        root.WriteFile(kPath, c.file);
        TraceCapture cap;
        ASSERT_EQ(save_zaf_table_file_buffer(t.get(), 1, 1, kPath, 0600), ZAF_SAVE_OK);
        EXPECT_TRUE(cap.Contains("would not read appended records back, written whole"));
        // Only record 1 was asked for, but record 0 is there as well: the old contents are
        // replaced, so everything the table holds has to be written.
        EXPECT_EQ(root.ReadFile(kPath), std::string(kHead2) + "value=,1,a\r\nvalue=,2,b\r\n");
        EXPECT_EQ(ModeOf(kPath), 0600u);
    }
}

TEST_F(TableFiles, SaveResults)
{
    Table t = Create({"A", "B"}, {5, 5});
    ASSERT_EQ(Add(t.get(), "1,2"), 0);
    EXPECT_EQ(save_zaf_table_file_buffer(nullptr, 0, 0, kPath, 0644), ZAF_SAVE_NO_TABLE);
    // The table has one record, so one record starting at index 1 runs past the end.
    EXPECT_EQ(save_zaf_table_file_buffer(t.get(), 1, 1, kPath, 0644), ZAF_SAVE_RANGE);
    EXPECT_EQ(save_zaf_table_file_buffer(t.get(), -1, 1, kPath, 0644), ZAF_SAVE_RANGE);
    TraceCapture cap;
    // The folder does not exist, so the file cannot be opened. The trace gives the unit path, not
    // the real one below the test root.
    EXPECT_EQ(save_zaf_table_file_buffer(t.get(), 0, 1, "/mnt/nand1-2/nofolder/t.csv", 0644), ZAF_SAVE_OPEN);
    EXPECT_TRUE(cap.Contains("open /mnt/nand1-2/nofolder/t.csv error."));
    EXPECT_FALSE(root.Exists(kPath));
    // a head with names too long for one line would not read back
    Strings names;
    std::vector<int> maxes;
    // Each name has 47 characters, so with its comma the key line comes to 30 times 48, or 1440
    // characters, plus "key=". The table can be created in memory; only saving refuses it. Names
    // repeat after 26 columns, which creation accepts.
    for (int i = 0; i < 30; i++) {
        names.push_back("COLUMN_" + std::string(40, char('A' + i % 26)));
        maxes.push_back(1);
    }
    Table wide = Create(names, maxes);
    // Refused even with no records to write, since the head alone is too long. It must happen
    // before the file is opened, or an empty file would be left behind, which is checked below.
    EXPECT_EQ(save_zaf_table_file_buffer(wide.get(), 0, 0, kPath, 0644), ZAF_SAVE_UNWRITABLE);
    EXPECT_EQ(save_zaf_table_file_whole(wide.get(), kPath, 0644), ZAF_SAVE_UNWRITABLE);
    EXPECT_FALSE(root.Exists(kPath));
    // a new file with no records holds its head only
    EXPECT_EQ(save_zaf_table_file_buffer(t.get(), 0, 0, kPath, 0644), ZAF_SAVE_OK);
    EXPECT_EQ(root.ReadFile(kPath), "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,5,5\r\n[TABLE_KEY_VALUE]\r\n");
}

TEST_F(TableFiles, WholeSaveReplacesTheFileThroughATemporaryOne)
{
    const char* path = "/mnt/nand1-2/IPC_MonRes_table.csv";
    root.WriteFile(path, "old contents\r\n");
    // Sets a mode other than the one asked for below, so the later check proves that the new file
    // gets the requested mode and does not keep the old one.
    chmod(root.Path(path).c_str(), 0644);
    Table t = Create({"IPC_NAME", "USER_PWD"}, {40, 40});
    ASSERT_EQ(Add(t.get(), "IP-CAM1,secret"), 0);
    // Both fields are empty, which is still a full record of two columns and is written as
    // "value=,,".
    ASSERT_EQ(Add(t.get(), ","), 0);
    ASSERT_EQ(save_zaf_table_file_whole(t.get(), path, 0600), ZAF_SAVE_OK);
    EXPECT_EQ(root.ReadFile(path), "[TABLE_KEY_NAME]\r\nkey=,IPC_NAME,USER_PWD\r\nmax=,40,40\r\n[TABLE_KEY_VALUE]\r\n"
                                   "value=,IP-CAM1,secret\r\nvalue=,,\r\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_FALSE(root.Exists(std::string(path) + ".temp"));
    Table back(load_zaf_table_file(path));
    EXPECT_EQ(ShapeOf(back.get()), ShapeOf(t.get()));

    // a failed rename leaves the old file and no temporary file behind
    std::filesystem::create_directory(root.Path("/mnt/nand1-2/adir"));
    // A directory with something in it cannot be replaced by renaming a file over it. The save
    // therefore fails at its last step, after the temporary file was written, and has to remove
    // it.
    root.WriteFile("/mnt/nand1-2/adir/keep", "x");
    EXPECT_EQ(save_zaf_table_file_whole(t.get(), "/mnt/nand1-2/adir", 0600), ZAF_SAVE_OPEN);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/adir/keep"), "x");
    EXPECT_FALSE(root.Exists("/mnt/nand1-2/adir.temp"));
    // Here the save fails earlier, as there is no folder to hold the temporary file.
    EXPECT_EQ(save_zaf_table_file_whole(t.get(), "/mnt/nand1-2/nofolder/t.csv", 0600), ZAF_SAVE_OPEN);
}

// a divert-style table of fixed-length records, with lines the loader does not accept between them
const char kFixedFile[] =
    "[TABLE_KEY_NAME]\r\nkey=,MONITOR_ADDR,DIVERT_ACC1\r\nmax=,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,0001,/         aaa/\r\n"
    "# value=,not,a,record\r\n"
    "value=,0002,/         bbb/\r\n"
    "value=,0003,/         ccc/\r\n"
    "value=,0004,/         ddd/\r\n"
    "value=,0005,/         eee/\r\n";

TEST_F(TableFiles, InPlaceRewriteOfThreeRecords)
{
    const char* path = "/mnt/nand1-2/devertinfo_register_table.csv";
    root.WriteFile(path, kFixedFile);
    Table t(load_zaf_table_file(path));
    ASSERT_TRUE(t);
    ASSERT_EQ(t->record_cnt, 5);
    // Each new text has one blank fewer and one digit more than the old one, so the length stays
    // the same. A rewrite in place depends on that, as a longer line would run into the next.
    const char* news[] = {"0002,/        bbb2/", "0003,/        ccc3/", "0004,/        ddd4/"};
    for (int i = 0; i < 3; i++) {
        one_zaf_dat r{int(strlen(news[i])), const_cast<char*>(news[i])};
        ASSERT_EQ(Modify_one_zaf_record(&r, t.get(), i + 1), 0);
    }
    // Rewrites three records from index 1. The line starting with "#" comes before record 1 and is
    // not counted, otherwise each record would land one line too early.
    ASSERT_EQ(modify_zaf_table_file_buffer(t.get(), 1, 3, path), 0);
    // only the three lines changed, each in its own place; the line between them stays
    std::string expect = kFixedFile;
    const char* olds[] = {"0002,/         bbb/", "0003,/         ccc/", "0004,/         ddd/"};
    for (int i = 0; i < 3; i++) expect.replace(expect.find(olds[i]), strlen(olds[i]), news[i]);
    EXPECT_EQ(root.ReadFile(path), expect);
    Table back(load_zaf_table_file(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(ShapeOf(back.get()), ShapeOf(t.get()));
}

TEST_F(TableFiles, InPlaceRewriteRefusesAndLeavesTheFileUntouched)
{
    const char* path = "/mnt/nand1-2/devertinfo_register_table.csv";
    root.WriteFile(path, kFixedFile);
    Table t(load_zaf_table_file(path));
    ASSERT_TRUE(t);
    // record 2 fits, record 3 is one byte longer: nothing may be written
    const char* fits = "0003,/         CCC/";
    const char* longer = "0004,/          DDD/";
    one_zaf_dat a{int(strlen(fits)), const_cast<char*>(fits)}, b{int(strlen(longer)), const_cast<char*>(longer)};
    // Both changes are accepted in memory, where only the rules for a record apply. The length of
    // the old line matters only when the file is rewritten.
    ASSERT_EQ(Modify_one_zaf_record(&a, t.get(), 2), 0);
    ASSERT_EQ(Modify_one_zaf_record(&b, t.get(), 3), 0);
    // All lines have to be checked before the first is written. Otherwise record 2 would already
    // be changed in the file when record 3 turns out too long.
    EXPECT_EQ(modify_zaf_table_file_buffer(t.get(), 2, 2, path), -1);
    EXPECT_EQ(root.ReadFile(path), kFixedFile);

    EXPECT_EQ(modify_zaf_table_file_buffer(nullptr, 0, 1, path), -1);
    EXPECT_EQ(modify_zaf_table_file_buffer(t.get(), 4, 2, path), -1);             // beyond record_cnt
    EXPECT_EQ(modify_zaf_table_file_buffer(t.get(), 0, 1, "/mnt/nand1-2/x"), -1);  // no file
    // the file holds fewer record lines than the table
    ASSERT_EQ(Add(t.get(), "0006,/         fff/"), 0);
    // Index 5 is valid in the table, but the file has record lines only for 0 to 4. Records added
    // in memory have to be appended with a save first.
    EXPECT_EQ(modify_zaf_table_file_buffer(t.get(), 5, 1, path), -1);
    // another table's column count
    Table other = Create({"A", "B", "C"}, {1, 1, 1});
    ASSERT_EQ(Add(other.get(), "0,1,2"), 0);
    // The record index exists in the file, so the refusal is due to the head, which has two
    // columns against three in this table.
    EXPECT_EQ(modify_zaf_table_file_buffer(other.get(), 0, 1, path), -1);
    EXPECT_EQ(root.ReadFile(path), kFixedFile);
    // the one that fits goes through alone
    EXPECT_EQ(modify_zaf_table_file_buffer(t.get(), 2, 1, path), 0);
    EXPECT_NE(root.ReadFile(path).find("value=,0003,/         CCC/\r\n"), std::string::npos);
}

TEST(TableLocks, ReadersAndWritersOnOneTable)
{
    Table t = Create({"ID", "NAME"}, {10, 20});
    // Filled before the writer starts, so records 3 and 10, which the reader looks for, exist from
    // the first read.
    for (int i = 0; i < 50; i++) ASSERT_EQ(Add(t.get(), std::to_string(i) + ",name" + std::to_string(i)), 0);
    std::atomic<bool> stop{false};
    // Tells the writer that a read has been done. The writer waits for it, and the reader goes on
    // until stop is set, so reads happen during the writes and not only before or after them.
    std::atomic<int> reads{0};
    std::thread writer([&] {
        // writes only once the reader is under way, so the two really overlap
        while (reads.load() == 0) std::this_thread::yield();
        for (int i = 50; i < 2000; i++) {
            ASSERT_EQ(Add(t.get(), std::to_string(i) + ",name" + std::to_string(i)), 0);
            // Replaces record 0 over and over. The reader's search for "name3" passes record 0 on
            // its way to record 3, so it looks at bytes that are being exchanged.
            one_zaf_dat r{7, const_cast<char*>("0,first")};
            ASSERT_EQ(Modify_one_zaf_record(&r, t.get(), 0), 0);
        }
        stop = true;
    });
    do {
        char dst[32];
        int len = 20;
        // Adding only appends and only record 0 is changed, so index 10 must give "name10" at all
        // times.
        ASSERT_EQ(get_one_table_record_string(t.get(), 10, "NAME", dst, &len), 0);
        ASSERT_STREQ(dst, "name10");
        ASSERT_NE(get_one_zaf_record(t.get(), "NAME", "name3", 0), nullptr);
        reads++;
    } while (!stop);
    writer.join();
    EXPECT_GT(reads, 0);
    // Read directly from the table, which is fine only after the join. 50 records from the start
    // and 1950 from the writer make 2000.
    EXPECT_EQ(t->record_cnt, 2000);
}

TEST(TableHelpers, CountsAndDigits)
{
    // Each delimiter counts, also the neighbouring and the final one, so the count is one less
    // than the number of fields. Null counts as 0.
    EXPECT_EQ(GetStringDelimCnt("a,,b,", ','), 3);
    EXPECT_EQ(GetStringDelimCnt(nullptr, ','), 0);
    // Zero has one digit, the case that a loop dividing by ten until nothing is left would get
    // wrong.
    EXPECT_EQ(getNumberCount(0), 1);
    EXPECT_EQ(getNumberCount(9), 1);
    EXPECT_EQ(getNumberCount(10), 2);
    EXPECT_EQ(getNumberCount(2147483647), 10);
}

}  // namespace
