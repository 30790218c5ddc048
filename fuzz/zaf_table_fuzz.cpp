// The 8-bit table loader on any bytes: it must not crash, every record it builds must fit
// its columns, and what it loaded must save and load back as the same table (and rewrite
// in place onto itself).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/task_io_server/obj_TableProcess.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "zaf_table_fuzz: %s\n", what);
    abort();
}

// Goes by the stored length, not a terminator, so zero bytes inside a field are compared too. The
// view is valid only while the record's buffer lives.
std::string_view View(const one_zaf_dat& d) { return std::string_view(d.pdat, size_t(d.len)); }

// The counts are compared first, so the loops below index both tables within their bounds. Record
// order matters.
bool SameTable(const one_zaf_table* a, const one_zaf_table* b)
{
    if (a->keyname_cnt != b->keyname_cnt || a->record_cnt != b->record_cnt) return false;
    for (int i = 0; i < a->keyname_cnt; i++)
        if (View(a->pkeyname[i]) != View(b->pkeyname[i]) || a->pkeyname_len[i] != b->pkeyname_len[i]) return false;
    for (int i = 0; i < a->record_cnt; i++)
        if (View(a->precord[i]) != View(b->precord[i])) return false;
    return true;
}

// The process id in the name keeps fuzzers running side by side off each other's file.
const std::string& TempPath()
{
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/zaf_table_fuzz." + std::to_string(getpid()) + ".csv";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    one_zaf_table* t = load_zaf_table_bytes(reinterpret_cast<const char*>(data), size);
    if (!t) return 0;

    char field[1100];
    for (int r = 0; r < t->record_cnt; r++) {
        one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(t, r);
        if (!rec) Fail("record missing");
        // A record of n columns holds n - 1 commas: three columns, two commas.
        if (GetStringDelimCnt(std::string(View(*rec)).c_str(), ',') != t->keyname_cnt - 1)
            Fail("record does not hold one field per column");
        for (int c = 0; c < t->keyname_cnt; c++) {
            // Goes in as the room in field and comes back as the field's length, so it is set
            // again for every column.
            int len = int(sizeof field) - 1;
            if (get_one_record_string(rec, c, field, &len) != 0) Fail("field missing");
            if (len > t->pkeyname_len[c]) Fail("field longer than its maximum");
        }
    }
    if (t->record_cnt > 0) {
        int len = 16;
        get_one_record_string(&t->precord[0], 0, field, &len);
        // The value was read with a limit of 16, so a longer key may arrive cut and match nothing.
        // No result is therefore accepted, but a result without records is not.
        one_zaf_table* v = search_zaf_table_with_key_value(t, std::string(View(t->pkeyname[0])).c_str(), field, 0);
        if (v && v->record_cnt < 1) Fail("search misses the record its value came from");
        release_one_zaf_tabl(v);
    }

    const char* path = TempPath().c_str();
    unlink(path);
    // A refused save is no failure; only a file reported as written has to load back equal.
    if (save_zaf_table_file_whole(t, path, 0600) == ZAF_SAVE_OK) {
        one_zaf_table* back = load_zaf_table_file(path);
        if (!back) Fail("saved table does not load");
        if (!SameTable(t, back)) Fail("saved table loads differently");
        free_zaf_table_file_buffer(back);
        // The file was just saved from t, so rewriting all its records must leave the same
        // content.
        if (modify_zaf_table_file_buffer(t, 0, t->record_cnt, path) != 0) Fail("in-place rewrite onto itself fails");
        one_zaf_table* again = load_zaf_table_file(path);
        if (!again || !SameTable(t, again)) Fail("in-place rewrite changed the table");
        free_zaf_table_file_buffer(again);
    }
    unlink(path);

    // changes in memory keep the table consistent
    if (t->record_cnt > 0) {
        one_zaf_dat copy;
        if (one_zaf_dat_set(&copy, t->precord[0].pdat, t->precord[0].len) == 0) {
            // On success the table owns the copied buffer, so it is freed here only when the add
            // fails.
            if (add_one_zaf_record(t, &copy) != 0) free(copy.pdat);
        }
        // Comes after the copy, which reads record 0, and after the file checks, which need the
        // table as loaded.
        delete_one_zaf_record(t, 0);
    }
    free_zaf_table_file_buffer(t);
    return 0;
}
