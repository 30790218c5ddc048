/*
 * Stores memos as files in one folder per room, under a NAND base for photos and an SD base for
 * videos, with a small text file of unread and total counts in each folder.
 * create_video_record_filedir puts the current room folder and kind into a shared record; file
 * naming, per-room space control and playback deletion then work from that record, so it has to be
 * set first. NAND photos are also tracked in a bounded in-memory list that follows the files.
 * Paths are kept as unit paths and go through UnitPath just before a system call. Record, counter
 * files and photo list each have their own mutex.
 */
#include "app/memo/memo_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/utility.h"
#include "board/shell_tool.h"
#include "board/unit_path.h"

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0750;  // rwxr-x---
constexpr mode_t kFileMode = 0644;
constexpr size_t kCounterFileMax = 4096;  // a counter file is 23 bytes; more is not ours
constexpr const char* kUnreadKey = "unread:";
constexpr const char* kTotalKey = "total:";
constexpr const char* kSdCopyTarget = "/mnt/sdcard/photo";
constexpr const char* kSdDevice = "/dev/mmcblk0p1";
constexpr long kDaySeconds = 24L * 3600;
// MemoSdSpaceControl tries the age limits 180, 150, 120, 90, 60 and 30 days in turn; when the next
// step reaches 0 it halves each room instead.
constexpr long kCardAgeStartDays = 180;
constexpr long kCardAgeStepDays = 30;
// Two thresholds keep the cleaning from restarting at once: it begins above 90 % use and goes on
// until use is down to 60 %.
constexpr double kCardFullUse = 0.9;
constexpr double kCardEnoughUse = 0.6;

// No function here holds two of these locks at the same time, so there is no lock order to
// respect. Keep it that way: RemoveMemo takes list_lock itself, and callbacks given to
// MemoRecord_Update run under record_lock.
struct MemoStorage_Run_Stru {
    std::mutex record_lock;  // one_vd_record: memo task, recorder and capture threads
    one_vd_record_t record{};

    std::mutex counter_lock;  // a counter file is read, changed and replaced as one step

    std::mutex list_lock;  // Local_Memo_List: memo task and JPEG capture
    std::list<LocalMemoEntry> local_list;  // newest first

    // precord_list belongs to the memo task's thread
    bool have_records = false;
    // Valid while have_records is set. memo_recordlist hands out a pointer into this vector, so
    // changing it invalidates what callers hold.
    std::vector<MemoRecordEntry> records;

    // Null means the real clock, and for measure the real statfs. Both are atomic because several
    // threads read them while a test may swap them.
    std::atomic<time_t (*)(void)> now{nullptr};
    std::atomic<int (*)(const char*, uint64_t*, uint64_t*)> measure{nullptr};
};
MemoStorage_Run_Stru MemoStorage_Run;

time_t Now()
{
    auto fn = MemoStorage_Run.now.load();
    return fn ? fn() : time(nullptr);
}

int YearOf(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_year + 1900;
}

// Until the clock has passed this year, file ages computed from it mean nothing, so callers use
// this to hold back age-based deletion.
bool ClockIsSet(time_t now) { return YearOf(now) > MEMO_CLOCK_SET_AFTER_YEAR; }

// The distance is two-sided: a file dated far in the future, written while the clock was wrong,
// counts as expired just like one that is far too old.
long long Distance(time_t a, time_t b) { return a > b ? (long long)a - b : (long long)b - a; }

const char* BaseOf(int kind) { return kind == MEMO_KIND_SD ? MEMO_SD_BASE : MEMO_NAND_BASE; }

bool IsNandFolder(const std::string& folder)
{
    // The trailing slash makes the match end at a folder boundary: neither the base itself nor a
    // sibling whose name merely starts like it is taken for a NAND room.
    const std::string base = std::string(MEMO_NAND_BASE) + "/";
    return folder.compare(0, base.size(), base) == 0;
}

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// flushes the file system holding the unit path (or its nearest folder that still exists)
void SyncUnder(std::string unit_path)
{
    for (;;) {
        const int fd = open(UnitPath(unit_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            syncfs(fd);
            close(fd);
            return;
        }
        // Climbs one folder per round: with "/a/b/c" gone it tries "/a/b", then "/a", and gives up
        // before the root. Callers rely on this after deleting the very folder they pass in.
        const size_t slash = unit_path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return;
        unit_path.resize(slash);
    }
}

// The factors are widened to 64 bits before multiplying: 8,000,000 blocks of 4096 bytes are
// 32,768,000,000 bytes, which would overflow 32 bits, and come out as 32,000,000 KB. The outputs
// are left alone on failure.
int StatfsKb(const char* path, uint64_t* free_kb, uint64_t* total_kb)
{
    struct statfs s {};
    if (statfs(UnitPath(path).c_str(), &s) != 0) {
        TRACE_E("statfs %s: %s", path, strerror(errno));
        return -1;
    }
    *free_kb = uint64_t(s.f_bfree) * uint64_t(s.f_bsize) / 1024;
    *total_kb = uint64_t(s.f_blocks) * uint64_t(s.f_bsize) / 1024;
    return 0;
}

// ---- whole-file helpers ----

// 0 read, -2 missing, -1 unreadable or too large to be a counter file (then errno_out = 0)
int ReadSmallFile(const std::string& host_path, std::string* text, int* errno_out)
{
    *errno_out = 0;
    const int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *errno_out = errno;
        // A missing file gets its own code because CounterAccess may create it, whereas any other
        // open error has to be reported.
        return errno == ENOENT ? -2 : -1;
    }
    text->clear();
    char buf[512];
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *errno_out = errno;
            rc = -1;
            break;
        }
        if (n == 0) break;
        text->append(buf, size_t(n));
        // Checked after each chunk, so at most 4096 + 512 bytes are held even if something huge
        // lies under the counter file's name.
        if (text->size() > kCounterFileMax) {
            // Oversized content is told apart from a read error: CounterAccess deletes the file
            // for -3 but keeps it for -1, since a failed read does not prove the content bad.
            rc = -3;
            break;
        }
    }
    close(fd);
    return rc;
}

// written to a temporary file beside it, flushed and renamed over the old one
int ReplaceFile(const std::string& unit_path, const std::string& text)
{
    const std::string host = UnitPath(unit_path);
    const std::string tmp = host + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        TRACE_E("open %s.tmp: %s", unit_path.c_str(), strerror(errno));
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than asked, hence the loop over done. Zero is treated as a
        // failure, as it would otherwise loop forever without progress.
        if (n <= 0) {
            TRACE_E("write %s.tmp: %s", unit_path.c_str(), strerror(errno));
            close(fd);
            unlink(tmp.c_str());
            return -1;
        }
        done += size_t(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        TRACE_E("flush %s.tmp: %s", unit_path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), host.c_str()) != 0) {
        TRACE_E("rename %s.tmp: %s", unit_path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    // the rename itself must reach the card before it can be pulled
    const int dir = open(UnitPath(unit_path.substr(0, unit_path.find_last_of('/'))).c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened for flushing is no error: the rename has already happened and
    // the new content is in place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Holds a counter within 0 to MEMO_COUNTER_MAX, so a negative count is stored as 0 and an
// increment at the maximum has no effect.
int Clamp(int v) { return std::clamp(v, 0, MEMO_COUNTER_MAX); }

// Overwrites four characters in place, 7 becoming "0007". The text keeps its length, so the offset
// of the other counter stays valid and other lines in the file survive.
void PutDigits(std::string* text, size_t at, int v)
{
    char d[5];
    snprintf(d, sizeof d, "%04d", Clamp(v));
    text->replace(at, 4, d, 4);
}

enum class CounterLine { Unread, Total };

// reads, optionally changes and replaces one room's counter file, under the counter lock.
// create: the values a missing file is created with (nullptr: a missing file is an error)
int CounterAccess(const char* folder, const int* create, const std::function<void(MemoCounterText&)>& change,
                  MemoCounterText* result)
{
    if (!folder || !*folder) return -1;
    std::lock_guard<std::mutex> g(MemoStorage_Run.counter_lock);
    const std::string unit_path = Join(folder, MEMO_COUNTER_FILE);
    std::string text;
    int err = 0;
    const int rc = ReadSmallFile(UnitPath(unit_path), &text, &err);
    if (rc == -2) {
        if (!create) {
            TRACE_E("open %s: %s", unit_path.c_str(), strerror(err));
            return -1;
        }
        // A new file takes the create values as they are and the change is not applied to it. That
        // is why an increment passes 1 and 1: the first memo is already counted in them.
        char buf[32];
        const int n = MemoCounter_Pack(create[0], create[1], buf, sizeof buf);
        if (n < 0 || ReplaceFile(unit_path, std::string(buf, size_t(n))) != 0) return -1;
        result->unread = Clamp(create[0]);
        result->total = Clamp(create[1]);
        return 0;
    }
    if (rc == -1) {
        TRACE_E("read %s: %s", unit_path.c_str(), strerror(err));
        return -1;
    }
    MemoCounterText c{};
    if (rc == -3 || MemoCounter_Unpack(text.data(), text.size(), &c) != 0) {
        // the next access creates it anew
        TRACE_E("%s is damaged: removed", unit_path.c_str());
        // The old counts are lost with the file. The next get_memo_data_byroomid starts again at 0
        // and 0, or 1 and 1 for an increment; the two set functions fail until then, as they do
        // not create.
        unlink(UnitPath(unit_path).c_str());
        return -1;
    }
    if (change) {
        // Compared after clamping, so plain reads, repeated sets and increments at the maximum
        // cause no file replacement and no wear on the storage.
        MemoCounterText before = c;
        change(c);
        c.unread = Clamp(c.unread);
        c.total = Clamp(c.total);
        if (c.unread != before.unread || c.total != before.total) {
            // The offsets were recorded by MemoCounter_Unpack in this same text and point at the
            // first digit of each value.
            PutDigits(&text, c.unread_at, c.unread);
            PutDigits(&text, c.total_at, c.total);
            if (ReplaceFile(unit_path, text) != 0) return -1;
        }
    }
    *result = c;
    return 0;
}

// ---- folder listing ----

// -1 when the folder cannot be opened; else the memos in it, newest first (equal times keep
// the folder's order). Files that are not of the memo form are left out with a trace, so
// that nothing but memos is ever shown or deleted.
int ListMemos(const std::string& folder, std::vector<MemoRecordEntry>* out)
{
    out->clear();
    DIR* d = opendir(UnitPath(folder).c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        // A substring match, so the counter file's leftover ".tmp" copy is passed over silently
        // along with the counter file itself.
        if (!strcmp(name, ".") || !strcmp(name, "..") || strstr(name, MEMO_COUNTER_FILE)) continue;
        struct stat st {};
        // lstat does not follow symbolic links, so a link shows up as a non-regular file below and
        // is left out instead of standing for its target.
        if (lstat(UnitPath(Join(folder, name)).c_str(), &st) != 0) {
            TRACE_PRINT(" get file stat error\n");
            continue;
        }
        if (S_ISDIR(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode)) {
            TRACE_E("%s/%s is no regular file: left out", folder.c_str(), name);
            continue;
        }
        if (memo_name_parse(name, nullptr, nullptr) != 0) {
            TRACE_E("%s/%s is not a memo name: left out", folder.c_str(), name);
            continue;
        }
        MemoRecordEntry r{};
        // a memo name fits (checked by the parse above)
        const size_t n = strnlen(name, sizeof r.name - 1);
        // The entry was zeroed and at most sizeof name - 1 bytes are copied, so the name stays
        // terminated.
        memcpy(r.name, name, n);
        r.mtime = st.st_mtime;
        out->push_back(r);
    }
    closedir(d);
    std::stable_sort(out->begin(), out->end(),
                     [](const MemoRecordEntry& a, const MemoRecordEntry& b) { return a.mtime > b.mtime; });
    return 0;
}

// the room folders (unit paths) inside a base folder
std::vector<std::string> RoomFolders(const char* base)
{
    std::vector<std::string> rooms;
    DIR* d = opendir(UnitPath(base).c_str());
    // A missing base folder yields no rooms, which callers treat as nothing to do.
    if (!d) return rooms;
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        const std::string folder = Join(base, e->d_name);
        struct stat st {};
        if (lstat(UnitPath(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) rooms.push_back(folder);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting makes the room order repeatable, and with the stable
    // sort in MemoLocalNandListInit also the order of photos from different rooms with equal
    // times.
    std::sort(rooms.begin(), rooms.end());
    return rooms;
}

void DropLocalEntries(const std::string& folder, const char* name);

// removes one memo file; a photo also leaves the NAND list. 0, or -1 when it is still there
int RemoveMemo(const std::string& folder, const char* name)
{
    const std::string p = Join(folder, name);
    // A file that is already gone counts as removed, so a stale list entry still gets dropped
    // below.
    if (unlink(UnitPath(p).c_str()) != 0 && errno != ENOENT) {
        TRACE_E("remove %s: %s", p.c_str(), strerror(errno));
        return -1;
    }
    // DropLocalEntries locks list_lock, so RemoveMemo must not be called by code already holding
    // it; the functions ending in Locked unlink files themselves for that reason.
    if (IsNandFolder(folder)) DropLocalEntries(folder, name);
    return 0;
}

// deletes the oldest files of a newest-first list: mode 0 those older than the age limit
// (seconds before now), mode 1 the older half
void MemoRmFile(const std::string& folder, const std::vector<MemoRecordEntry>& list, int mode, time_t now,
                long age_limit)
{
    if (mode == 1) {
        // Rounds down: of five files the two at the end of the list, the oldest, go; a room with a
        // single memo keeps it.
        const size_t half = list.size() / 2;
        for (size_t i = list.size(); i > list.size() - half; i--) RemoveMemo(folder, list[i - 1].name);
        return;
    }
    for (size_t i = list.size(); i > 0; i--) {
        const MemoRecordEntry& r = list[i - 1];
        // Needs the newest-first order of ListMemos, since the first file within the limit ends
        // the loop. A file dated after now has a negative age and ends it too, unlike the
        // two-sided test in ExpireLocked.
        if ((long long)now - r.mtime <= age_limit) break;  // the rest are younger
        RemoveMemo(folder, r.name);
    }
}

void RemoveTree(const char* unit_path)
{
    std::error_code ec;
    // The error_code overload reports instead of throwing, and a folder that does not exist is not
    // an error.
    fs::remove_all(UnitPath(unit_path), ec);
    if (ec) TRACE_E("remove %s: %s", unit_path, ec.message().c_str());
}

// copies a folder into a new or existing one; each file lands under its name only complete
int CopyTree(const std::string& from_host, const std::string& to_host)
{
    std::error_code ec;
    // symlink_status looks at the path itself, so a link standing in for the source folder is
    // refused.
    if (!fs::is_directory(fs::symlink_status(from_host, ec))) {
        TRACE_E("copy %s: no such folder", from_host.c_str());
        return -1;
    }
    fs::create_directories(to_host, ec);
    if (ec) {
        TRACE_E("mkdir %s: %s", to_host.c_str(), ec.message().c_str());
        return -1;
    }
    int rc = 0;
    fs::recursive_directory_iterator it(from_host, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The part below the source is kept: "room/x.jpg" under from_host lands as "room/x.jpg"
        // under to_host. A folder is visited before its contents, so the parent already exists
        // when a file is copied.
        const fs::path target = fs::path(to_host) / fs::relative(it->path(), from_host);
        // Each entry has its own error code: one bad file sets rc but does not end the walk, which
        // is controlled by ec. Entries that are neither folders nor regular files are skipped.
        std::error_code e2;
        const fs::file_status st = it->symlink_status(e2);
        if (fs::is_directory(st)) {
            fs::create_directory(target, e2);
        } else if (fs::is_regular_file(st)) {
            const fs::path tmp = target.string() + ".tmp";
            // The copy is made under a temporary name and renamed when complete; an interrupted
            // copy can leave a ".tmp" file but no short file under the real name.
            fs::copy_file(it->path(), tmp, fs::copy_options::overwrite_existing, e2);
            if (!e2) fs::rename(tmp, target, e2);
            if (e2) fs::remove(tmp, ec);
        }
        if (e2) {
            TRACE_E("copy %s: %s", it->path().c_str(), e2.message().c_str());
            rc = -1;
        }
    }
    if (ec) {
        TRACE_E("copy %s: %s", from_host.c_str(), ec.message().c_str());
        rc = -1;
    }
    return rc;
}

// ---- NAND list (callers hold list_lock) ----

int RemoveOldestLocked(void)
{
    auto& l = MemoStorage_Run.local_list;
    auto oldest = l.begin();
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->mtime <= oldest->mtime) oldest = it;  // newest first: the later of equals is older
    const std::string p = Join(oldest->folder, oldest->name);
    if (unlink(UnitPath(p).c_str()) != 0 && errno != ENOENT) {
        // The entry stays when its file cannot be deleted, so the list keeps matching what lies in
        // the folder.
        TRACE_E("remove %s: %s", p.c_str(), strerror(errno));
        return -1;
    }
    l.erase(oldest);
    return 0;
}

void ExpireLocked(time_t now)
{
    // With an unset clock nearly every photo would seem far from now and be deleted.
    if (!ClockIsSet(now)) return;
    auto& l = MemoStorage_Run.local_list;
    for (auto it = l.begin(); it != l.end();) {
        if (Distance(it->mtime, now) <= MEMO_EXPIRE_SECONDS) {
            ++it;
            continue;
        }
        const std::string p = Join(it->folder, it->name);
        if (unlink(UnitPath(p).c_str()) != 0 && errno != ENOENT) {
            TRACE_E("remove %s: %s", p.c_str(), strerror(errno));
            // An entry whose file could not be removed is kept, and the next expiry tries it
            // again.
            ++it;
            continue;
        }
        it = l.erase(it);
    }
}

// Touches the list, not the files. A null name drops all entries of the folder; a given name stops
// at the first match, which is enough because AddMemoToLocalNand keeps one entry per file.
void DropLocalEntries(const std::string& folder, const char* name)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    auto& l = MemoStorage_Run.local_list;
    for (auto it = l.begin(); it != l.end();) {
        if (it->folder != folder || (name && it->name != name)) {
            ++it;
            continue;
        }
        it = l.erase(it);
        if (name) return;
    }
}

void ClearLocalList(void)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    MemoStorage_Run.local_list.clear();
}

}  // namespace

// ---- storage kind, folders, names ----

int Judge_SdCardLink(void)
{
    // The test is whether the mount path opens as a folder: 1 if so, else 0.
    DIR* d = opendir(UnitPath(MEMO_SD_MOUNT).c_str());
    if (!d) return 0;
    closedir(d);
    return 1;
}

// Returns a copy, so callers can do slow file work with the folder name without holding the lock.
one_vd_record_t MemoRecord_Get(void)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.record_lock);
    return MemoStorage_Run.record;
}

// fn runs with record_lock held. The mutex is not recursive, so calling MemoRecord_Get or
// MemoRecord_Update from inside fn would deadlock.
void MemoRecord_Update(const std::function<void(one_vd_record_t&)>& fn)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.record_lock);
    fn(MemoStorage_Run.record);
}

int create_video_record_filedir2(const char* room, int kind, char* out, size_t cap)
{
    if (!out || cap == 0) return -1;
    // Emptied before the checks, so on refusal the caller finds an empty string and no half-built
    // path.
    out[0] = '\0';
    // the room name comes from the co-processor and becomes a folder name
    if (!IsSafeNameComponent(room)) {
        std::string shown = room ? std::string(room).substr(0, MEMO_PATH_MAX) : "";
        for (char& c : shown)
            if (c < 0x20 || c == 0x7f) c = '?';  // keep the trace one line
        TRACE_E("room name \"%s\" refused as a folder name", shown.c_str());
        return -1;
    }
    const int n = snprintf(out, cap, "%s/%s", BaseOf(kind), room);
    // snprintf returns the length it wanted, so n >= cap means the path was cut. Callers with a
    // larger buffer are still held to MEMO_PATH_MAX. A cut path could name another room's folder,
    // so it is refused.
    if (n < 0 || size_t(n) >= cap || n >= MEMO_PATH_MAX) {
        TRACE_E("room name \"%s\" too long for a folder", room);
        out[0] = '\0';
        return -1;
    }
    return 0;
}

int create_video_record_filedir(const char* room, int kind)
{
    char folder[MEMO_PATH_MAX];
    const int rc = create_video_record_filedir2(room, kind, folder, sizeof folder);
    // Stored even when the room was refused: the folder is then empty, and space control and
    // deletion do nothing instead of working on the previous room. A kind other than SD is
    // recorded as NAND.
    MemoRecord_Update([&](one_vd_record_t& r) {
        snprintf(r.filedir, sizeof r.filedir, "%s", folder);
        r.kind = kind == MEMO_KIND_SD ? MEMO_KIND_SD : MEMO_KIND_NAND;
    });
    return rc;
}

int create_video_record_filename(char* out, size_t cap)
{
    if (!out || cap < size_t(MEMO_NAME_LEN + 1)) return -1;
    // The extension follows the kind in the record, so create_video_record_filedir must have run
    // for this recording first.
    const int kind = MemoRecord_Get().kind;
    const time_t now = Now();
    struct tm t {};
    localtime_r(&now, &t);
    // two digits whatever the clock says, so that the extension stays at position 14
    const int yy = ((t.tm_year + 1900 - 2000) % 100 + 100) % 100;
    // On 5 March 2024 at 14:25:30 the stamp is "240305_142530". A clock still in 1970 gives yy =
    // (-30 + 100) % 100 = 70, still two digits.
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02d%02d%02d_%02d%02d%02d", yy, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
             t.tm_sec);
    TRACE_PRINT("----strtime:   %s-----\n", stamp);
    snprintf(out, cap, "%s.%s", stamp, kind == MEMO_KIND_SD ? "avi" : "jpg");
    return 0;
}

// Accepts the form made by create_video_record_filename and nothing else, which is what keeps
// foreign files out of listings and clean-ups. Both outputs are optional; ext needs room for four
// bytes, and neither is written on failure.
int memo_name_parse(const char* name, struct tm* when, char* ext)
{
    if (!name || strnlen(name, MEMO_NAME_LEN + 1) != size_t(MEMO_NAME_LEN)) return -1;
    auto digits = [&](int at) -> int {
        const char a = name[at], b = name[at + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
        return (a - '0') * 10 + (b - '0');
    };
    if (name[6] != '_' || name[13] != '.') return -1;
    if (strcmp(name + 14, "avi") != 0 && strcmp(name + 14, "jpg") != 0) return -1;
    const int v[6] = {digits(0), digits(2), digits(4), digits(7), digits(9), digits(11)};
    for (int x : v)
        if (x < 0) return -1;
    const int year = 2000 + v[0], month = v[1], day = v[2];
    // February has 29 here, and the leap-year test follows separately. Dividing by 4 is enough
    // because two-digit years cover 2000 to 2099, and 2000 was a leap year.
    static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return -1;
    if (month == 2 && day == 29 && (year % 4 != 0)) return -1;
    if (v[3] > 23 || v[4] > 59 || v[5] > 59) return -1;
    if (when) {
        *when = tm{};
        when->tm_year = year - 1900;
        when->tm_mon = month - 1;
        when->tm_mday = day;
        when->tm_hour = v[3];
        when->tm_min = v[4];
        when->tm_sec = v[5];
        // Leaves it to mktime to work out whether daylight saving applied at that local time.
        when->tm_isdst = -1;
    }
    if (ext) snprintf(ext, 4, "%s", name + 14);
    return 0;
}

int create_multi_dir(const char* path)
{
    if (!path) return -1;
    const std::string p = path;
    // Creates each folder that is followed by a slash: "/a/b/c.jpg" makes "/a" and "/a/b". The
    // last part is taken for a file name, so a folder path needs a trailing slash to be created
    // whole. Starting at 1 skips the root.
    for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
        const std::string prefix = p.substr(0, i);
        if (mkdir(UnitPath(prefix).c_str(), kFolderMode) != 0 && errno != EEXIST) {
            TRACE_PRINT("mkdir=%s:msg=%s\n", prefix.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

// ---- space ----

int getSdcardSize(const char* path, uint64_t* free_kb, uint64_t* total_kb)
{
    if (!path || !free_kb || !total_kb) return -1;
    // Loaded once, so the pointer tested is also the one called if a test resets it in between.
    auto fn = MemoStorage_Run.measure.load();
    return fn ? fn(path, free_kb, total_kb) : StatfsKb(path, free_kb, total_kb);
}

int API_GetSDCardSize(uint64_t* free_kb, uint64_t* total_kb) { return getSdcardSize(MEMO_SD_MOUNT, free_kb, total_kb); }

int getSdcardSpace(void)
{
    uint64_t free_kb = 0, total_kb = 0;
    if (API_GetSDCardSize(&free_kb, &total_kb) != 0) return -1;
    TRACE_PRINT(" totalSize_ : %llu    freeSize_: %llu \n", (unsigned long long)total_kb,
                (unsigned long long)free_kb);
    if (total_kb == 0) return -1;  // nothing mounted that could hold a memo
    // At least a tenth must be free, tested without fractions: of 1000 KB, 100 free passes (1000
    // >= 1000) and 99 gives -2 (990 < 1000).
    return free_kb * 10 >= total_kb ? 0 : -2;
}

int JudgeLocalNandForMemo(void)
{
    uint64_t free_kb = 0, total_kb = 0;
    if (getSdcardSize(MEMO_NAND_MOUNT, &free_kb, &total_kb) != 0) return -1;
    // An absolute limit, unlike the card's share: exactly MEMO_NAND_MIN_FREE_KB free is still
    // enough. -1 means the size could not be read.
    return free_kb < MEMO_NAND_MIN_FREE_KB ? -2 : 0;
}

// ---- counter file ----

int MemoCounter_Pack(int unread, int total, char* out, size_t cap)
{
    if (!out) return -1;
    const int n = snprintf(out, cap, "%s%04d\n%s%04d\n", kUnreadKey, Clamp(unread), kTotalKey, Clamp(total));
    if (n < 0 || size_t(n) >= cap) return -1;
    return n;
}

// Goes line by line and skips lines it does not know, but the unread line must come before the
// total line. In a file from MemoCounter_Pack the digits start at offsets 7 and 18. On -1, out may
// already hold the unread part.
int MemoCounter_Unpack(const char* text, size_t len, MemoCounterText* out)
{
    if (!text || !out) return -1;
    // a line's rest after its key: exactly four digits and the line feed
    auto value = [&](size_t at, size_t line_len, size_t key_len, int* v) -> bool {
        if (line_len != key_len + 5 || text[at + key_len + 4] != '\n') return false;
        int n = 0;
        for (size_t i = 0; i < 4; i++) {
            const char c = text[at + key_len + i];
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        *v = n;
        return true;
    };
    const size_t unread_len = strlen(kUnreadKey), total_len = strlen(kTotalKey);
    bool have_unread = false;
    for (size_t at = 0; at < len;) {
        const void* lf = memchr(text + at, '\n', len - at);
        // The length includes the line feed. A last line without one runs to the end of the text
        // and is then rejected by value, so a file cut short counts as damaged.
        const size_t line_len = lf ? size_t(static_cast<const char*>(lf) - (text + at)) + 1 : len - at;
        if (!have_unread) {
            if (line_len >= unread_len && !memcmp(text + at, kUnreadKey, unread_len)) {
                if (!value(at, line_len, unread_len, &out->unread)) return -1;
                out->unread_at = at + unread_len;
                have_unread = true;
            }
        } else if (line_len >= total_len && !memcmp(text + at, kTotalKey, total_len)) {
            if (!value(at, line_len, total_len, &out->total)) return -1;
            out->total_at = at + total_len;
            return 0;
        }
        at += line_len;
    }
    return -1;
}

int get_memo_data_byroomid(const char* folder, int* unread, int* total, int increment)
{
    if (!unread || !total) return -1;
    // An increment on a room without a counter file creates it with 1 and 1; a plain read creates
    // it with 0 and 0.
    const int start = increment ? 1 : 0;
    const int create[2] = {start, start};
    MemoCounterText c{};
    const int rc = CounterAccess(folder, create,
                                 increment ? std::function<void(MemoCounterText&)>([](MemoCounterText& v) {
                                     v.unread++;
                                     v.total++;
                                 })
                                           : nullptr,
                                 &c);
    if (rc != 0) return -1;
    *unread = c.unread;
    *total = c.total;
    return 0;
}

// Gives -1 when the room has no counter file yet, as no create values are passed. The value is
// clamped before it is written.
int set_memo_total_byroomid(const char* folder, int total)
{
    MemoCounterText c{};
    return CounterAccess(folder, nullptr, [total](MemoCounterText& v) { v.total = total; }, &c);
}

int set_memo_unread_byroomid(const char* folder, int unread)
{
    MemoCounterText c{};
    return CounterAccess(folder, nullptr, [unread](MemoCounterText& v) { v.unread = unread; }, &c);
}

// ---- record list ----

int memo_get_recordlist(const char* folder)
{
    // Released first, so after any failure the caller sees no list instead of the previous room's.
    memo_release_recordlist();
    if (!folder || !*folder) return -1;
    std::vector<MemoRecordEntry> list;
    if (ListMemos(folder, &list) != 0) {
        TRACE_PRINT("---open filedir failed!----\r");
        return -1;
    }
    int unread = 0, total = 0;
    // Called for its side effect: a room without a counter file gets one with zeros, even when it
    // turns out to hold no memos.
    get_memo_data_byroomid(folder, &unread, &total, 0);
    if (list.empty()) return -1;
    for (const auto& r : list) TRACE_PRINT("%s\t mtime:%lld \n", r.name, (long long)r.mtime);
    TRACE_PRINT("total record:%d\n", int(list.size()));
    MemoStorage_Run.records = std::move(list);
    MemoStorage_Run.have_records = true;
    return 0;
}

void memo_release_recordlist(void)
{
    MemoStorage_Run.records.clear();
    MemoStorage_Run.have_records = false;
}

// The pointer goes into the stored vector and is good until the next memo_get_recordlist or
// memo_release_recordlist. Null when no list is loaded.
const MemoRecordEntry* memo_recordlist(void)
{
    return MemoStorage_Run.have_records ? MemoStorage_Run.records.data() : nullptr;
}

int memo_recordlist_total(void) { return MemoStorage_Run.have_records ? int(MemoStorage_Run.records.size()) : 0; }

// ---- NAND photo list ----

void MemoLocalNandListInit(void)
{
    std::vector<LocalMemoEntry> all;
    for (const std::string& folder : RoomFolders(MEMO_NAND_BASE)) {
        std::vector<MemoRecordEntry> files;
        if (ListMemos(folder, &files) != 0) continue;
        for (const auto& f : files) {
            TRACE_PRINT("%s/%s\n", folder.c_str(), f.name);
            all.push_back({f.mtime, folder, f.name});
        }
    }
    std::stable_sort(all.begin(), all.end(),
                     [](const LocalMemoEntry& a, const LocalMemoEntry& b) { return a.mtime > b.mtime; });
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    // Replaces the whole list, so this belongs before the first AddMemoToLocalNand. The maximum is
    // not applied here; the next add trims a longer list.
    MemoStorage_Run.local_list.assign(all.begin(), all.end());
}

int AddMemoToLocalNand(const char* folder, const char* name)
{
    if (!folder || !name || !*folder || !*name) return -1;
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    auto& l = MemoStorage_Run.local_list;
    TRACE_PRINT("AddMemoToLocalNand Local_Memo_List_Num=%d,Max_LocalMemo_Nums = %d\n", int(l.size()),
                Max_LocalMemo_Nums);
    // Expired photos go first, so a younger one is sacrificed only if the list is still full
    // afterwards.
    ExpireLocked(Now());
    // A loop and not a single removal, because MemoLocalNandListInit may have loaded more than the
    // maximum. A file that cannot be deleted ends the call with -1 and the new photo unlisted.
    while (int(l.size()) >= Max_LocalMemo_Nums) {
        if (RemoveOldestLocked() != 0) return -1;
    }
    const std::string p = Join(folder, name);
    struct stat st {};
    // The photo must already be written when it is added. Its time is taken from the file, so a
    // list rebuilt at the next start gets the same times.
    if (stat(UnitPath(p).c_str(), &st) != 0) {
        TRACE_E("stat %s: %s", p.c_str(), strerror(errno));
        return -1;
    }
    // a second capture within the same second rewrote the same file: one entry for it
    l.remove_if([&](const LocalMemoEntry& e) { return e.folder == folder && e.name == name; });
    l.push_front({st.st_mtime, folder, name});
    return 0;
}

void DelMemoToLocalNandEntry(const char* folder, const char* name)
{
    if (!folder) return;
    DropLocalEntries(folder, name);
}

void DelLocalNandMemoOldFile2(void)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    ExpireLocked(Now());
}

// A snapshot: its files may be deleted by another thread while the caller still walks it.
std::vector<LocalMemoEntry> LocalMemoList_Get(void)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    return {MemoStorage_Run.local_list.begin(), MemoStorage_Run.local_list.end()};
}

int LocalMemoList_Num(void)
{
    std::lock_guard<std::mutex> g(MemoStorage_Run.list_lock);
    return int(MemoStorage_Run.local_list.size());
}

// ---- space control ----

void MemoSdRoomSpaceControl(void)
{
    const std::string folder = MemoRecord_Get().filedir;
    if (folder.empty()) return;
    std::vector<MemoRecordEntry> list;
    if (ListMemos(folder, &list) != 0) {
        TRACE_PRINT("---open filedir failed!----\r");
        return;
    }
    if (list.empty()) return;
    int unread = 0, total = 0;
    get_memo_data_byroomid(folder.c_str(), &unread, &total, 0);
    // The total becomes the number of files left, and unread is lowered where it exceeds that:
    // with 5 left, 8 unread become 5 but 3 stay 3. The captured unread is updated too, so a second
    // call compares with the lowered value.
    auto write_counts = [&](int remaining) {
        set_memo_total_byroomid(folder.c_str(), remaining);
        if (unread > remaining) {
            set_memo_unread_byroomid(folder.c_str(), remaining);
            unread = remaining;
        }
    };
    const time_t now = Now();
    int remaining = int(list.size());
    // The age pass runs when the clock is set, and whatever the clock says once the room has
    // reached its file limit.
    if (ClockIsSet(now) || remaining >= MEMO_ROOM_MAX_FILES) {
        int deleted = 0;
        for (const auto& r : list)
            if (Distance(r.mtime, now) > MEMO_EXPIRE_SECONDS && RemoveMemo(folder, r.name) == 0) deleted++;
        if (deleted > 0) {
            remaining -= deleted;
            write_counts(remaining);
        }
    }
    if (remaining > MEMO_ROOM_MAX_FILES) {
        // Listed again because the list still names the files the age pass deleted, which would be
        // counted as removed a second time.
        if (ListMemos(folder, &list) != 0) return;
        remaining = int(list.size());
        // Works from the oldest end. A file that cannot be deleted is not counted, so the loop
        // moves on to the next one to reach the limit.
        for (size_t i = list.size(); i > 0 && remaining > MEMO_ROOM_MAX_FILES; i--)
            if (RemoveMemo(folder, list[i - 1].name) == 0) remaining--;
        write_counts(remaining);
    }
}

// Cleans all rooms on the card in rounds, measuring again after each: at 92 % use it starts, at 75
// % it goes on with a shorter age limit, at 58 % it stops. -1 means the card's size could not be
// read.
int MemoSdSpaceControl(void)
{
    auto use_of_card = [](double* use) -> int {
        uint64_t free_kb = 0, total_kb = 0;
        // A card reporting zero size is refused here because the use is a division by total_kb.
        if (API_GetSDCardSize(&free_kb, &total_kb) != 0 || total_kb == 0) return -1;
        *use = double(total_kb - std::min(free_kb, total_kb)) / double(total_kb);
        TRACE_PRINT("MemoSdSpaceControl : use_per = %f\n", *use);
        return 0;
    };
    double use = 0;
    if (use_of_card(&use) != 0) return -1;
    if (use <= kCardFullUse) return 0;
    const time_t now = Now();
    std::vector<MemoRecordEntry> list;
    for (long days = kCardAgeStartDays;; days -= kCardAgeStepDays) {
        // The last resort, reached when even the 30-day limit freed too little, or when the clock
        // is behind the files' dates and no age limit matched. Each room loses its older half and
        // use is not measured again.
        if (days <= 0) {
            for (const std::string& folder : RoomFolders(MEMO_SD_BASE))
                if (ListMemos(folder, &list) == 0) MemoRmFile(folder, list, 1, now, 0);
            return 0;
        }
        for (const std::string& folder : RoomFolders(MEMO_SD_BASE))
            if (ListMemos(folder, &list) == 0) MemoRmFile(folder, list, 0, now, days * kDaySeconds);
        if (use_of_card(&use) != 0) return -1;
        if (use <= kCardEnoughUse) return 0;
    }
}

// ---- whole-store operations ----

int memo_format_sdcard(void)
{
    if (!Judge_SdCardLink()) return -1;
    // umount's result is not looked at: the card may not be mounted
    ShellTool_Run({"umount", kSdDevice}, Settings_GetMs(SETTING_TOOL_MS_DEFAULT));
    // The umount has to come before this: making a new file system under a mounted one would clash
    // with what the kernel still caches. A failure gives -2, a missing card -1.
    const int rc = ShellTool_Run({"mkfs.vfat", kSdDevice}, Settings_GetMs(SETTING_TOOL_MS_MKFS));
    if (rc != 0) {
        TRACE_E("mkfs.vfat %s: exit %d", kSdDevice, rc);
        return -2;
    }
    return 0;
}

void Api_ClearAllMemo(void)
{
    RemoveTree(MEMO_NAND_BASE);
    // Cleared after the files are gone, so the list does not go on naming photos that no longer
    // exist.
    ClearLocalList();  // every entry lay in the removed folder
    SyncUnder(MEMO_NAND_MOUNT);
    if (Judge_SdCardLink()) {
        RemoveTree(MEMO_SD_BASE);
        SyncUnder(MEMO_SD_MOUNT);
    }
}

int API_MemoPic_CopyToSdCard(void)
{
    // without a card the copy would become a folder standing where the card is looked for
    if (!Judge_SdCardLink()) {
        TRACE_E("no SD card: photos not copied");
        return -1;
    }
    // -1 can also mean that just some files failed; the others are copied. The card is therefore
    // flushed whatever the result.
    const int rc = CopyTree(UnitPath(MEMO_NAND_BASE), UnitPath(kSdCopyTarget));
    SyncUnder(MEMO_SD_MOUNT);
    return rc;
}

void LocalNandMemo_RestoreToDefault(void)
{
    RemoveTree(MEMO_NAND_BASE);
    ClearLocalList();
    SyncUnder(MEMO_NAND_MOUNT);
}

void memo_vd_playback_delete_all(void)
{
    const std::string folder = MemoRecord_Get().filedir;
    if (folder.empty()) return;
    // Removes the room folder itself, counter file included. The recorded folder name stays set.
    RemoveTree(folder.c_str());
    if (IsNandFolder(folder)) DropLocalEntries(folder, nullptr);
    // The folder is gone by now, so SyncUnder climbs to its nearest surviving parent and flushes
    // that file system.
    SyncUnder(folder);
}

int memo_vd_playback_delete(const char* name)
{
    const std::string folder = MemoRecord_Get().filedir;
    // The name is joined to the folder and unlinked, so it must be a single plain component; one
    // with a path in it could reach files outside the room.
    if (folder.empty() || !IsSafeNameComponent(name)) {
        TRACE_E("memo \"%s\" in \"%s\" refused for deletion", name ? name : "", folder.c_str());
        return -1;
    }
    TRACE_PRINT("Delete file: %s\n", Join(folder, name).c_str());
    // Takes the photo out of the NAND list as well, but leaves the room's counter file as it is.
    const int rc = RemoveMemo(folder, name);
    SyncUnder(folder);
    return rc;
}

// ---- tests ----

void MemoStorage_SetClockForTest(time_t (*now)(void)) { MemoStorage_Run.now.store(now); }

void MemoStorage_SetStatfsForTest(int (*measure)(const char* path, uint64_t* free_kb, uint64_t* total_kb))
{
    MemoStorage_Run.measure.store(measure);
}

// Resets what is held in memory, the clock and measure hooks included; files on disk stay.
void MemoStorage_ResetForTest(void)
{
    MemoRecord_Update([](one_vd_record_t& r) { r = one_vd_record_t{}; });
    memo_release_recordlist();
    ClearLocalList();
    MemoStorage_Run.now.store(nullptr);
    MemoStorage_Run.measure.store(nullptr);
}
