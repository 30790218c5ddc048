// The table file engine: the one text format of every table file the unit keeps, and the
// in-memory table it loads into. Modules that own a table (property table, resource
// registry, device tables, SIP accounts, IP cameras) read and write table files only here.
//
// File (8-bit text; written with CR LF line ends):
//   [TABLE_KEY_NAME]
//   key=,NAME1,NAME2          one name per column; the number of commas is the column count
//   max=,40,80                the most characters a column's field keeps
//   [TABLE_KEY_VALUE]
//   value=,field1,field2      one record; an empty field keeps its place (value=,A,,C)
//   [TABLE_END]               optional; read, never written
// Lines are read in pieces of at most ZAF_TABLE_LINE_MAX bytes (line end included); the
// writers refuse a line that would not read back whole.
//
// Memory: every string (column names, record bytes) is a one_zaf_dat whose bytes were
// allocated with malloc and carry no NUL; the key arrays given to create_one_zaf_table and
// the bytes given to add_one_zaf_record are malloc'ed too and become the table's.
// Paths are the unit's own paths ("/mnt/nand1-2/x.csv"), opened through UnitPath().
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string_view>

// bytes of one read piece of a line, its line end included
constexpr int ZAF_TABLE_LINE_MAX = 1023;

// one string of a table: len bytes at pdat (malloc'ed, no NUL), owned by the table
struct one_zaf_dat {
    int len;
    char* pdat;
};

struct one_zaf_table {
    int keyname_cnt;           // number of columns
    int* pkeyname_len;         // each column's maximum length, from the "max=" line
    one_zaf_dat* pkeyname;     // column names as written in the file (case kept)
    int record_cnt;            // number of records
    one_zaf_dat* precord;      // each record: its fields joined by single commas
    std::mutex lock;           // taken by every operation that reads or changes records
    // the engine's own bookkeeping
    int record_room;           // slots allocated in precord
    bool is_view;              // a search result: key arrays and record bytes are borrowed
};

// results of the file writers
enum ZafSaveResult {
    ZAF_SAVE_OK = 0,
    ZAF_SAVE_NO_TABLE = -1,    // null table
    ZAF_SAVE_RANGE = -2,       // first + count beyond record_cnt (or negative)
    ZAF_SAVE_OPEN = -3,        // the file could not be opened, created, written or renamed
    ZAF_SAVE_UNWRITABLE = -4,  // a line would not read back (LF or NUL, too many fields, too long)
};

// ---- loading and freeing ----
// the table of the file, or NULL (no such file, or no complete head; in tarvisk also no good
// value line)
one_zaf_table* load_zaf_table_file(const char* path);
// the table of file bytes already in memory, or NULL; the same parse as the file loader
one_zaf_table* load_zaf_table_bytes(const char* bytes, size_t len);
// a table with no records, or NULL (count <= 0, an array missing, a name that cannot be
// written: empty is allowed, a comma, white space or NUL is not; a negative maximum).
// On success the table owns both arrays; on NULL they stay the caller's.
one_zaf_table* create_one_zaf_table(int keyname_cnt, one_zaf_dat* pkeyname, int* pkeyname_len);
// the same from column names and maxima that stay the caller's (they are copied), or NULL
one_zaf_table* create_zaf_table_with_columns(int keyname_cnt, const char* const* names, const int* maxes);
// NULL: frees the table and everything it owns (a view is only released); NULL accepted
one_zaf_table* free_zaf_table_file_buffer(one_zaf_table* table);
// 0: frees a view's record array, lock and the view (a real table is freed whole); NULL accepted
int release_one_zaf_tabl(one_zaf_table* view);

// ---- reading ----
// record n, or NULL (null table, no columns, n out of range); valid until the table changes
one_zaf_dat* get_one_zaf_record_without_keyvalue(one_zaf_table* table, int n);
// the index of the column whose whole name equals name ignoring case, or -1 (traced in tarvisk)
int get_keyname_index(const one_zaf_table* table, const char* name);
// 0, or -1 when the record has no field number column (every comma counts, so an empty field
// keeps its place). *len in: the most characters accepted (dst holds *len + 1); out: the
// characters copied. The copy is NUL-terminated.
int get_one_record_string(const one_zaf_dat* record, int column, char* dst, int* len);
// the field of record n in the named column: 0, or -1 (null table, n out of range, no such
// field), -2 (no columns or no records), -3 (no column of that name); *len as above
int get_one_table_record_string(one_zaf_table* table, int n, const char* keyname, char* dst, int* len);
// the n-th record (from 0) whose field in the named column contains value ignoring case, or NULL
one_zaf_dat* get_one_zaf_record(one_zaf_table* table, const char* keyname, const char* value, int n);
// a view of the records whose field in the named column contains (exact 0) or equals (exact 1)
// value ignoring case, in table order; NULL for a null or empty table, an unknown column or
// no memory. A view may hold no records. Release it with release_one_zaf_tabl before the
// table changes or is freed.
one_zaf_table* search_zaf_table_with_key_value(one_zaf_table* table, const char* keyname, const char* value,
                                               int exact);
// 0, or -1 for a null table: prints the columns and records (never call it on a table
// holding passwords); tarvisk prints nothing
int printf_one_table(const one_zaf_table* table);

// ---- changing the table in memory ----
// 0: appends the record and takes its bytes; -1 (null, view, no columns, no memory, or a
// record that would not read back: CR, LF or NUL, more fields than columns) and the bytes
// stay the caller's
int add_one_zaf_record(one_zaf_table* table, one_zaf_dat* record);
// 0: record n's bytes become a copy of record's; -1 (null, view, n out of range, no memory,
// a record that would not read back)
int Modify_one_zaf_record(const one_zaf_dat* record, one_zaf_table* table, int n);
// 0: removes record n and frees its bytes, keeping the order; -1 (null, view, n out of range)
int delete_one_zaf_record(one_zaf_table* table, int n);
// 0: record gets a malloc'ed copy of the fields joined by commas; -1 (bad arguments, more
// fields than columns, no memory); -2 refused: a field holds a comma, CR, LF or NUL
int build_one_zaf_record(const one_zaf_table* table, const std::string_view* fields, int field_cnt,
                         one_zaf_dat* record);
// 1 when the text can stand in a field (no comma, CR, LF or NUL), else 0
int zaf_table_field_ok(std::string_view text);
// 0: d gets a malloc'ed copy of len bytes; -1 (no memory, bad arguments)
int one_zaf_dat_set(one_zaf_dat* d, const char* bytes, int len);

// ---- writing files ----
// a ZafSaveResult: appends records first .. first + count - 1 to the file; a new file is
// created with mode and gets the head first. Records with fewer fields than columns are
// written padded with empty fields. A file that would not read appended records back (an
// end marker, or no head of this table's columns) is replaced by the whole table instead.
int save_zaf_table_file_buffer(one_zaf_table* table, int first, int count, const char* path, mode_t mode);
// a ZafSaveResult: writes the head and every record to a temporary file in the same folder
// with mode, flushes it and renames it over path; the old file stays whole on any failure
int save_zaf_table_file_whole(one_zaf_table* table, const char* path, mode_t mode);
// 0 when the count record lines from line first on (counting the lines the loader accepts)
// were rewritten in place with the records of the same numbers; -1 otherwise (null table,
// range, the file cannot be opened for update, its column count differs, a line is missing,
// or a new line differs in length from the old one), and then the file is left untouched
int modify_zaf_table_file_buffer(one_zaf_table* table, int first, int count, const char* path);

// ---- helpers ----
// the number of times c occurs in text (0 for a null text)
int GetStringDelimCnt(const char* text, char c);
// the number of decimal digits of n (1 for 0)
int getNumberCount(int n);
