/*
 * Keeps the rows of known resources in a table in memory and mirrors them to a CSV file. The API
 * functions take the lock of the one shared ResourceTb_Run and then use helpers that expect it
 * held: FindRow locates a row, ReadField and BuildRow translate between the file's column order
 * and the fixed one, and MarkChanged notes what a later write has to cover. FlushLocked reads
 * those notes to choose between appending the new rows and replacing the file.
 * API_Load_ResourceTable has to run first, because the other operations return -1 while there is
 * no table.
 */
#include "app/task_io_server/obj_ResourceTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_io_server/obj_TableProcess.h"
#include "app/trace.h"
#include "app/utility.h"
#include "board/unit_path.h"
#include "app/task_io_server/io_server_msg.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "os/os_timer.h"

namespace {

constexpr mode_t kRegistryMode = 0644;
constexpr const char* kRegistryFolder = "/mnt/nand1-2";

// the registry's columns in the order a new file gets them
enum Column { ColRid, ColFilename, ColGetTime, ColErrCode, ColLastUpdate, ColUpdateResult, ColCount };
// max is the column width declared in a newly created registry, while read_max bounds what
// ReadField takes out. They differ for RID: 40 characters may be stored, 20 are read back.
struct ColumnRow {
    Column col;
    const char* name;
    int max;
    int read_max;  // characters read back from a field
};
constexpr ColumnRow kColumns[ColCount] = {
    {.col = ColRid, .name = "RID", .max = 40, .read_max = 20},
    {.col = ColFilename, .name = "FILENAME", .max = 80, .read_max = RESOURCE_FILENAME_MAX},
    {.col = ColGetTime, .name = "GET_TIME", .max = 40, .read_max = 40},
    {.col = ColErrCode, .name = "ERR_CODE", .max = 40, .read_max = 40},
    {.col = ColLastUpdate, .name = "LAST_UPDATE", .max = 40, .read_max = 40},
    {.col = ColUpdateResult, .name = "UPDATE_RESULT", .max = 40, .read_max = 40},
};
// Runs at compile time through the static_assert below. The code indexes kColumns by Column value,
// so a row moved out of place would silently pair a name with another column's width.
constexpr bool ColumnsInOrder()
{
    for (int i = 0; i < ColCount; i++)
        if (kColumns[i].col != i) return false;
    return true;
}
static_assert(ColumnsInOrder(), "kColumns rows stand at their column's index");

struct ResourceTb_Run_Stru {
    std::mutex lock;  // guards everything below but the clock
    one_zaf_table* table = nullptr;
    // Translates a Column into a field position of the loaded file. If the file's key line starts
    // with FILENAME,RID then col[ColRid] is 1 and col[ColFilename] is 0.
    int col[ColCount] = {};       // where each column stands in the loaded file
    long long modified_time = 0;  // age clock seconds of the last change in memory
    // Appended rows sit at the end of the table, so this count alone tells which rows an appending
    // write has to send.
    int modified_add_cnt = 0;     // rows appended since the last write
    int modified_pre_cnt = 0;     // rows changed or removed since the last write
    // the file holds exactly the rows memory held at the last load or write, so appending
    // to it is enough; otherwise a write replaces it whole
    bool file_in_step = false;
    OS_TIMER autosave_timer{};
    bool timer_created = false;

    // Atomic because ResourceTb_SetTimeForTest changes the two clock fields without taking the
    // lock.
    std::atomic<bool> fake_clock{false};
    std::atomic<long long> fake_now{0};
};
ResourceTb_Run_Stru ResourceTb_Run;

// Seconds for the stored times GET_TIME and LAST_UPDATE. Ages are never computed from it.
long long WallNow()
{
    if (ResourceTb_Run.fake_clock.load()) return ResourceTb_Run.fake_now.load();
    return (long long)time(nullptr);
}

// the age of a change is measured on the monotonic clock: the unit steps its wall clock
long long AgeNow()
{
    if (ResourceTb_Run.fake_clock.load()) return ResourceTb_Run.fake_now.load();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec;
}

// The caller holds the lock. Every change restarts the age, so an op 0 flush counts its 600 s from
// the latest change and not from the first one still unwritten.
void MarkChanged(bool appended)
{
    if (appended)
        ResourceTb_Run.modified_add_cnt++;
    else
        ResourceTb_Run.modified_pre_cnt++;
    ResourceTb_Run.modified_time = AgeNow();
}

one_zaf_table* CreateEmptyRegistry()
{
    const char* names[ColCount];
    int maxes[ColCount];
    for (int i = 0; i < ColCount; i++) {
        names[i] = kColumns[i].name;
        maxes[i] = kColumns[i].max;
    }
    return create_zaf_table_with_columns(ColCount, names, maxes);
}

// finds the six columns by name; false when one is missing
bool FindColumns(const one_zaf_table* t, int col[ColCount])
{
    for (int i = 0; i < ColCount; i++) {
        // On failure col is left partly filled. API_Load_ResourceTable copes with that by dropping
        // the table and setting all positions anew.
        col[i] = get_keyname_index(t, kColumns[i].name);
        if (col[i] < 0) {
            TRACE_E("%s has no column %s", RESOURCE_TABLE_FILE, kColumns[i].name);
            return false;
        }
    }
    return true;
}

// 0 and the field of row n (cut to its read length), or -1
int ReadField(int n, Column c, std::string* out)
{
    one_zaf_dat* rec = get_one_zaf_record_without_keyvalue(ResourceTb_Run.table, n);
    if (!rec) return -1;
    // Sized for the largest read_max, 80, plus the closing NUL that get_one_record_string adds
    // after the copied characters.
    char buf[RESOURCE_FILENAME_MAX + 1];
    // Passed in as the limit and changed by the call to the number of characters copied.
    int len = kColumns[c].read_max;
    if (get_one_record_string(rec, ResourceTb_Run.col[c], buf, &len) != 0) return -1;
    out->assign(buf, size_t(len));
    return 0;
}

// Text without leading digits, the empty string included, reads as 0.
long long Number(const std::string& s) { return strtoll(s.c_str(), nullptr, 10); }

// the index of the first row of the id, or -1; a row whose RID cannot be read ends the scan
int FindRow(int id)
{
    if (!ResourceTb_Run.table) return -1;
    for (int n = 0; n < ResourceTb_Run.table->record_cnt; n++) {
        std::string rid;
        if (ReadField(n, ColRid, &rid) != 0) return -1;
        // The comparison is numeric, so a stored "007" matches id 7.
        if (Number(rid) == id) return n;
    }
    return -1;
}

int ReadRow(int n, ResourceTb_OneRecord_Stru* r)
{
    // All six fields are read before r is touched, so a failure leaves the caller's record as it
    // was.
    std::string f[ColCount];
    for (int c = 0; c < ColCount; c++)
        if (ReadField(n, Column(c), &f[c]) != 0) return -1;
    r->rid = int(Number(f[ColRid]));
    snprintf(r->filename, sizeof r->filename, "%s", f[ColFilename].c_str());
    r->get_time = time_t(Number(f[ColGetTime]));
    r->err_code = int(Number(f[ColErrCode]));
    r->last_update = time_t(Number(f[ColLastUpdate]));
    r->update_result = int(Number(f[ColUpdateResult]));
    return 0;
}

// 0: rec gets the row built from the six values, placed at the file's own column positions
int BuildRow(const std::string (&values)[ColCount], one_zaf_dat* rec)
{
    const one_zaf_table* t = ResourceTb_Run.table;
    // Columns of the file that are not among the six stay empty views and are written as empty
    // fields. The views point into values, which has to live until the record is built.
    std::vector<std::string_view> fields(size_t(t->keyname_cnt));
    for (int c = 0; c < ColCount; c++) fields[size_t(ResourceTb_Run.col[c])] = values[c];
    return build_one_zaf_record(t, fields.data(), int(fields.size()), rec) == 0 ? 0 : -1;
}

void CopyName(char* dst, const std::string& name)
{
    if (dst) snprintf(dst, RESOURCE_FILENAME_MAX + 1, "%s", name.c_str());
}

// Syncing the directory makes finished deletions survive a power cut. It is best effort: a folder
// that cannot be opened is passed over and the caller's result does not change.
void SyncFolder()
{
    int fd = open(UnitPath(kRegistryFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The caller holds the lock. Returns 0 both after a write and when nothing is due, so callers
// cannot tell these two apart.
int FlushLocked(int op)
{
    ResourceTb_Run_Stru& R = ResourceTb_Run;
    if (!R.table) return -1;
    if (R.modified_add_cnt == 0 && R.modified_pre_cnt == 0) return 0;
    // The age has to exceed the limit: at exactly 600 s an op 0 flush still waits, at 601 s it
    // writes.
    if (op == 0 && AgeNow() - R.modified_time <= RESOURCE_AUTOSAVE_AGE_S) return 0;

    bool file_there = access(UnitPath(RESOURCE_TABLE_FILE).c_str(), F_OK) == 0;
    // Appending works only when the file already holds all earlier rows unchanged. A changed or
    // removed row, a missing file or one out of step with memory needs the whole table. The last
    // test keeps first below from going negative.
    bool whole = R.modified_pre_cnt > 0 || R.modified_add_cnt == 0 || !R.file_in_step || !file_there ||
                 R.modified_add_cnt > R.table->record_cnt;
    int r;
    if (whole) {
        r = save_zaf_table_file_whole(R.table, RESOURCE_TABLE_FILE, kRegistryMode);
    } else {
        // With 10 rows of which 2 are new, first is 8 and rows 8 and 9 are appended.
        int first = R.table->record_cnt - R.modified_add_cnt;
        r = save_zaf_table_file_buffer(R.table, first, R.modified_add_cnt, RESOURCE_TABLE_FILE, kRegistryMode);
    }
    // The counters stay as they are on this path, so the change is still pending and a later flush
    // tries again.
    if (r != ZAF_SAVE_OK) {
        TRACE_E("API_ResourceTb_Flush_Process: writing %s failed (%d)", RESOURCE_TABLE_FILE, r);
        return -1;
    }
    R.modified_add_cnt = 0;
    R.modified_pre_cnt = 0;
    R.file_in_step = true;
    return 0;
}

// a registered file may be deleted only when it lies directly in the registry's folder under a
// safe name: a stored row must never steer a deletion elsewhere
bool DeletablePath(const std::string& name)
{
    const std::string folder = std::string(kRegistryFolder) + "/";
    // The prefix test comes first and stops the expression, so the offset into the name is used
    // only when the name is at least as long as the folder. "/mnt/nand1-2/a.bin" leaves "a.bin" to
    // be checked as a single name component.
    return name.compare(0, folder.size(), folder) == 0 && IsSafeNameComponent(name.c_str() + folder.size());
}

// the name handed to a caller that deletes it: empty (and a trace) for one that must not be
void GiveDeletableName(char* out, const std::string& name, int id, const char* who)
{
    // An empty name passes through quietly: it means there is no file to delete and deserves no
    // trace.
    if (!name.empty() && !DeletablePath(name)) {
        TRACE_E("%s: resource %d: file \"%s\" lies outside %s, it is not deleted", who, id, name.c_str(),
                kRegistryFolder);
        CopyName(out, "");
        return;
    }
    CopyName(out, name);
}

bool FileReadable(const std::string& name)
{
    if (name.empty()) return false;
    int fd = open(UnitPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The caller holds the lock. The dropped rows are written out together by one flush after the
// loop, and that flush uses op 1 so the age limit does not delay it.
int VerifyLocked()
{
    ResourceTb_Run_Stru& R = ResourceTb_Run;
    if (!R.table) return -1;
    bool removed = false;
    // n moves on only past a good row. Deleting shifts the following rows down, so the next one to
    // test already stands at n.
    for (int n = 0; n < R.table->record_cnt;) {
        std::string name, rid;
        bool good = ReadField(n, ColFilename, &name) == 0 && FileReadable(name);
        if (good) {
            n++;
            continue;
        }
        // Read only for the trace. If it fails, rid stays empty and the row is dropped all the
        // same.
        ReadField(n, ColRid, &rid);
        TRACE_E("resource %s: file \"%s\" cannot be read, its row is dropped", rid.c_str(), name.c_str());
        delete_one_zaf_record(R.table, n);
        MarkChanged(false);
        removed = true;
    }
    return removed ? FlushLocked(1) : 0;
}

}  // namespace

int API_Load_ResourceTable(void)
{
    ResourceTb_Run_Stru& R = ResourceTb_Run;
    std::lock_guard<std::mutex> g(R.lock);
    R.modified_time = AgeNow();
    R.modified_add_cnt = 0;
    R.modified_pre_cnt = 0;
    // A second load reuses the timer made by the first. If creation failed, the flag stays false
    // and the next load tries again, while the registry works without autosave.
    if (!R.timer_created) {
        if (OS_CreateTimer(&R.autosave_timer, ResourceTable_AutoSave_Timer_Callback, RESOURCE_AUTOSAVE_TICKS) < 0)
            TRACE_E("API_Load_ResourceTable: no soft timer for the autosave");
        else
            R.timer_created = true;
    }
    if (R.timer_created) OS_RetriggerTimer(&R.autosave_timer);

    // The old table is freed before the file is read, and the returned null keeps R.table from
    // pointing at freed memory.
    R.table = free_zaf_table_file_buffer(R.table);
    one_zaf_table* t = load_zaf_table_file(RESOURCE_TABLE_FILE);
    // A table that lacks one of the six columns is discarded and handled like a missing file.
    if (t && !FindColumns(t, R.col)) t = free_zaf_table_file_buffer(t);
    if (t) {
        R.table = t;
        // a damaged "max=" line would cut every row written from now on: the columns keep at
        // least their own width, and the next write replaces the file whole
        bool widened = false;
        for (int c = 0; c < ColCount; c++) {
            // A reference into the table's own widths, so the assignment below changes what the
            // next whole write puts on the max line.
            int& width = t->pkeyname_len[R.col[c]];
            if (width >= kColumns[c].max) continue;
            TRACE_E("%s: column %s keeps %d characters, widened to %d", RESOURCE_TABLE_FILE, kColumns[c].name, width,
                    kColumns[c].max);
            width = kColumns[c].max;
            widened = true;
        }
        // Set before VerifyLocked because that may flush at once, and the flush reads it. Widening
        // alone counts as no change, so it reaches the file with the next write.
        R.file_in_step = !widened;
        VerifyLocked();
        printf_one_table(R.table);
        return 0;
    }
    // no readable registry: start empty; the first write replaces whatever file is there
    R.table = CreateEmptyRegistry();
    R.file_in_step = false;
    // The empty table was created in Column order, so each column stands at its own number.
    for (int c = 0; c < ColCount; c++) R.col[c] = c;
    if (!R.table) {
        TRACE_E("API_Load_ResourceTable: out of memory");
        return -1;
    }
    return 0;
}

int API_ResourceTb_GetOneRecord(int id, ResourceTb_OneRecord_Stru* record)
{
    if (!record) return -1;
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    int n = FindRow(id);
    if (n < 0) return -1;
    return ReadRow(n, record);
}

int API_ResourceTb_AddOneRecord(int id, int err_code, const char* filename, char* prev_name)
{
    // Cleared before any check, so each failure path leaves an empty string that a caller cannot
    // mistake for a file to delete.
    if (prev_name) prev_name[0] = '\0';
    if (!filename) return -1;
    size_t len = strlen(filename);
    // A comma or line end inside the name would break the row into other fields or lines. The test
    // needs no shared state and runs before the lock is taken.
    if (len > size_t(RESOURCE_FILENAME_MAX) || !zaf_table_field_ok(filename)) {
        TRACE_E("API_ResourceTb_AddOneRecord: resource %d: file name refused", id);
        return -1;
    }
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    if (!ResourceTb_Run.table) return -1;
    const std::string values[ColCount] = {
        std::to_string(id),  // RID, FILENAME, GET_TIME, ERR_CODE, LAST_UPDATE, UPDATE_RESULT
        filename,
        std::to_string(WallNow()),
        std::to_string(err_code),
        "0",
        "0",
    };
    // BuildRow gives rec its own allocated bytes. From there on each path either frees them or
    // hands them to the table.
    one_zaf_dat rec;
    if (BuildRow(values, &rec) != 0) return -1;
    int n = FindRow(id);
    if (n >= 0) {
        std::string old;
        // Has to happen before the row is replaced, because Modify_one_zaf_record frees the old
        // bytes.
        ReadField(n, ColFilename, &old);
        int r = Modify_one_zaf_record(&rec, ResourceTb_Run.table, n);
        // Modify_one_zaf_record stores a copy, so rec is freed whether it worked or not.
        // add_one_zaf_record below keeps the bytes themselves, so there they are freed only on
        // failure.
        free(rec.pdat);
        if (r != 0) return -1;
        GiveDeletableName(prev_name, old, id, "API_ResourceTb_AddOneRecord");
        MarkChanged(false);
        return 0;
    }
    if (add_one_zaf_record(ResourceTb_Run.table, &rec) != 0) {
        free(rec.pdat);
        return -1;
    }
    MarkChanged(true);
    return 0;
}

int API_ResourceTb_DelOneRecord(int id, char* removed_name)
{
    if (removed_name) removed_name[0] = '\0';
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    if (!ResourceTb_Run.table) return -1;
    int n = FindRow(id);
    // A missing row counts as success and removed_name stays empty, so deleting twice is harmless.
    if (n < 0) return 0;
    std::string old;
    ReadField(n, ColFilename, &old);
    if (delete_one_zaf_record(ResourceTb_Run.table, n) != 0) return -1;
    GiveDeletableName(removed_name, old, id, "API_ResourceTb_DelOneRecord");
    MarkChanged(false);
    return 0;
}

int API_Resource_HaveUpdated(int id, int result)
{
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    int n = FindRow(id);
    if (n < 0) return -1;
    std::string values[ColCount];
    // These four are carried over from the row, cut to their read lengths. The two columns not
    // listed are filled in below.
    for (int c : {ColRid, ColFilename, ColGetTime, ColErrCode})
        if (ReadField(n, Column(c), &values[c]) != 0) return -1;
    values[ColLastUpdate] = std::to_string(WallNow());
    values[ColUpdateResult] = std::to_string(result);
    one_zaf_dat rec;
    if (BuildRow(values, &rec) != 0) return -1;
    int r = Modify_one_zaf_record(&rec, ResourceTb_Run.table, n);
    free(rec.pdat);
    if (r != 0) return -1;
    MarkChanged(false);
    return 0;
}

int API_ResourceTb_Flush_Process(int op)
{
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    return FlushLocked(op);
}

int API_ResourceTb_ClearWithFail(void)
{
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    ResourceTb_Run_Stru& R = ResourceTb_Run;
    if (!R.table) return -1;
    int result = 0;
    // As in VerifyLocked, n stays in place when a row is deleted, since the next row moves into
    // its position.
    for (int n = 0; n < R.table->record_cnt;) {
        std::string name;
        if (ReadField(n, ColFilename, &name) != 0 || name.empty()) {
            n++;
            continue;
        }
        if (!DeletablePath(name)) {
            std::string rid;
            ReadField(n, ColRid, &rid);
            TRACE_E("API_ResourceTb_ClearWithFail: resource %s: file \"%s\" lies outside %s, its row is dropped",
                    rid.c_str(), name.c_str(), kRegistryFolder);
            delete_one_zaf_record(R.table, n);
            MarkChanged(false);
            continue;
        }
        n++;
        // A file that is already gone counts as deleted. Another error is remembered in result,
        // and the loop goes on to the remaining files.
        if (unlink(UnitPath(name).c_str()) != 0 && errno != ENOENT) {
            TRACE_E("API_ResourceTb_ClearWithFail: remove %s: %s", name.c_str(), strerror(errno));
            result = -1;
        }
    }
    // The registry goes last, so an interruption before this point leaves the list of files on
    // disk.
    if (unlink(UnitPath(RESOURCE_TABLE_FILE).c_str()) != 0 && errno != ENOENT) {
        TRACE_E("API_ResourceTb_ClearWithFail: remove %s: %s", RESOURCE_TABLE_FILE, strerror(errno));
        result = -1;
    }
    // With the file gone, appending is no longer enough; the next write puts out every row still
    // in memory.
    R.file_in_step = false;
    SyncFolder();
    return result;
}

int API_ResourceTb_Verify(void)
{
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    return VerifyLocked();
}

void ResourceTable_AutoSave_Timer_Callback(void)
{
    // the flush writes and syncs a file: it runs on task 101, never on the timer thread
    const uint8_t msg[4] = {MSG_ID_IO_SERVER, 0, IO_MSG_RESOURCE_AUTOSAVE, 0};
    if (API_PostTaskRequest(MSG_ID_IO_SERVER, msg, sizeof msg) != 0)
        TRACE_E("resource table autosave: task 101's queue refused the request");
    // Runs after a refused request too, so the next period brings another attempt.
    OS_RetriggerTimer(&ResourceTb_Run.autosave_timer);
}

void ResourceTb_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(ResourceTb_Run.lock);
    ResourceTb_Run_Stru& R = ResourceTb_Run;
    R.table = free_zaf_table_file_buffer(R.table);
    R.modified_time = 0;
    R.modified_add_cnt = 0;
    R.modified_pre_cnt = 0;
    R.file_in_step = false;
    R.timer_created = false;
    R.fake_clock.store(false);
    R.fake_now.store(0);
}

void ResourceTb_SetTimeForTest(long long seconds)
{
    // The time is stored before the flag, so a reader that sees the fake clock switched on also
    // sees its value.
    ResourceTb_Run.fake_now.store(seconds);
    ResourceTb_Run.fake_clock.store(true);
}
