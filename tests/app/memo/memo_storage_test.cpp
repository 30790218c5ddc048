// Memo storage on real files under a unit root: folders and names, counter files, the record
// list, the NAND photo list, space control and the whole-store operations.
// ctest: tsan
#include "app/memo/memo_storage.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

namespace fs = std::filesystem;

constexpr long kDay = 24L * 3600;

time_t Local(int year, int mon, int day, int h, int m, int s)
{
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and
    // 11.
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Atomic because one test adds photos from two threads, and adding compares photo times with this
// clock.
std::atomic<time_t> fake_now{0};
time_t FakeNow() { return fake_now.load(); }

// the card as a fake file system: its use follows the videos left on it
struct FakeCard {
    std::string root;
    uint64_t total_kb = 1000;
    uint64_t base_used_kb = 0;
    uint64_t kb_per_video = 0;
    int calls = 0;
    bool fail = false;
};
// Global because FakeMeasure is a plain function with no argument that could carry the state.
// SetUp replaces it, so neither the call count nor the fail flag reaches the next test.
FakeCard card;

int CountVideos()
{
    int n = 0;
    std::error_code ec;
    // A missing video folder sets ec and ends the loop at once, so a card without videos counts as
    // 0 instead of throwing.
    for (fs::recursive_directory_iterator it(card.root + MEMO_SD_BASE, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && it->path().extension() == ".avi") n++;
    return n;
}

// Stands in for the real measurement. Calls are counted even when they fail, which lets tests work
// out how many passes a clean-up made from the number of measurements.
int FakeMeasure(const char* path, uint64_t* free_kb, uint64_t* total_kb)
{
    card.calls++;
    if (card.fail) return -1;
    // Only the card's use depends on its videos; other paths report the base use alone. With base
    // 450, 50 per video and ten videos, used is 950 and free is 50 of 1000. Free space is computed
    // with used capped at the total, since the unsigned subtraction would otherwise wrap round to
    // a huge value.
    const uint64_t used = std::strcmp(path, MEMO_SD_MOUNT) == 0
                              ? card.base_used_kb + card.kb_per_video * uint64_t(CountVideos())
                              : card.base_used_kb;
    *total_kb = card.total_kb;
    *free_kb = card.total_kb - std::min(used, card.total_kb);
    return 0;
}

// Gives each test its own unit root, a reset storage module, a clock at noon on 1 December 2026
// and a fresh fake card. The fake measurement is not installed here: tests that need it do so
// themselves, and the others measure the real file system. TearDown runs before the members are
// destroyed, so the module is reset while the unit root still exists.
class MemoStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoStorage_ResetForTest();
        fake_now = Local(2026, 12, 1, 12, 0, 0);
        MemoStorage_SetClockForTest(FakeNow);
        card = FakeCard{};
        // CountVideos is no member of the fixture and can reach the unit root only through this
        // copy of its host path.
        card.root = root.root();
    }
    void TearDown() override { MemoStorage_ResetForTest(); }

    // Creating the mount folder is all it takes for the module to see a card, as the storage kind
    // test shows.
    void InsertCard() const { fs::create_directories(root.Path(MEMO_SD_MOUNT)); }

    // a memo file with the given modification time
    void Memo(const std::string& folder, const std::string& name, time_t mtime, const std::string& body = "x") const
    {
        root.WriteFile(folder + "/" + name, body);
        // The second entry is the modification time, the one the lists sort by and the expiry
        // rules use. It is set apart from the name, so a test can give a file a name and an age
        // that differ.
        const struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
        // ASSERT macros return from the function they stand in and so need a void one. A failure
        // here ends only this helper, not the test that called it.
        ASSERT_EQ(utimensat(AT_FDCWD, root.Path(folder + "/" + name).c_str(), ts, 0), 0);
    }
    // the memo name for a time, as the unit writes it
    static std::string NameAt(time_t t, const char* ext)
    {
        struct tm tm {};
        localtime_r(&t, &tm);
        char s[32];
        // The year keeps two digits: 2026 is tm_year 126 and gives 26. Local time is used here as
        // in Local, so names and clock values agree in whatever zone the machine has.
        snprintf(s, sizeof s, "%02d%02d%02d_%02d%02d%02d.%s", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, ext);
        return s;
    }
    // n memos one minute apart, the newest at newest
    std::vector<std::string> Memos(const std::string& folder, int n, time_t newest, const char* ext) const
    {
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            // Index 0 is the newest and names.back() the oldest, which the tests rely on when they
            // say which file must go. The one-minute step keeps the names distinct; n = 0 creates
            // nothing, not even the folder.
            const time_t t = newest - i * 60;
            names.push_back(NameAt(t, ext));
            Memo(folder, names.back(), t);
        }
        return names;
    }
    std::vector<std::string> Files(const std::string& folder) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(root.Path(folder), ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        // Directory order is unspecified, so the names are sorted. For memo names this means
        // oldest first, the reverse of what Memos returns. A folder that does not exist gives an
        // empty list.
        std::sort(names.begin(), names.end());
        return names;
    }
    bool Has(const std::string& folder, const std::string& name) const { return root.Exists(folder + "/" + name); }

    UnitRoot_Fixture root;
};

const std::string kSdRoom = std::string(MEMO_SD_BASE) + "/R101";
const std::string kNandRoom = std::string(MEMO_NAND_BASE) + "/R101";

// ---- kind, folders and names ----

TEST_F(MemoStorage, StorageKindFollowsTheCardFolder)
{
    EXPECT_EQ(Judge_SdCardLink(), 0);
    InsertCard();
    EXPECT_EQ(Judge_SdCardLink(), 1);
}

TEST_F(MemoStorage, RoomFolderBelowTheBaseOfItsKind)
{
    EXPECT_EQ(create_video_record_filedir("R101", MEMO_KIND_SD), 0);
    EXPECT_STREQ(MemoRecord_Get().filedir, "/mnt/sdcard/video/R101");
    EXPECT_EQ(MemoRecord_Get().kind, MEMO_KIND_SD);
    char out[MEMO_PATH_MAX];
    // This form writes the path to the caller's buffer, and the current room set above must
    // survive the call.
    EXPECT_EQ(create_video_record_filedir2("room_2.b-c", MEMO_KIND_NAND, out, sizeof out), 0);
    EXPECT_STREQ(out, "/mnt/nand1-2/photo/room_2.b-c");
    EXPECT_STREQ(MemoRecord_Get().filedir, "/mnt/sdcard/video/R101");  // the 2 form only answers
}

TEST_F(MemoStorage, RoomNamesThatAreNoSafeFolderNameAreRefused)
{
    const std::string too_long(90, 'a');
    // The room name becomes one folder below the base, so separators, a leading dot, blanks, shell
    // characters and line ends are all refused, as is a name too long for the path. With
    // "../../nand1-1" the path would otherwise leave the base altogether.
    const char* refused[] = {"", ".", "..", ".hidden", "../../nand1-1", "a/b", "a b", "x;reboot", "r\n1",
                             too_long.c_str()};
    for (const char* room : refused) {
        SCOPED_TRACE(room);
        // A valid room is set before each refused name, so an empty filedir afterwards proves that
        // the refusal cleared it and not that it was empty all along.
        ASSERT_EQ(create_video_record_filedir("R101", MEMO_KIND_SD), 0);
        TraceCapture tc;
        EXPECT_EQ(create_video_record_filedir(room, MEMO_KIND_SD), -1);
        EXPECT_STREQ(MemoRecord_Get().filedir, "");  // nothing lands in the previous room
        EXPECT_TRUE(tc.Contains("refused") || tc.Contains("too long"));
    }
}

TEST_F(MemoStorage, FileNameFromTheClockAndReadBack)
{
    fake_now = Local(2021, 11, 22, 17, 16, 4);
    char name[MEMO_NAME_LEN + 1];
    create_video_record_filedir("R1", MEMO_KIND_SD);
    TraceCapture tc;
    ASSERT_EQ(create_video_record_filename(name, sizeof name), 0);
    EXPECT_STREQ(name, "211122_171604.avi");
    EXPECT_TRUE(tc.Contains("----strtime:   211122_171604-----"));
    // The kind of the current room decides the extension: avi for the card, jpg for NAND. The same
    // clock therefore gives two names that differ only there.
    create_video_record_filedir("R1", MEMO_KIND_NAND);
    ASSERT_EQ(create_video_record_filename(name, sizeof name), 0);
    EXPECT_STREQ(name, "211122_171604.jpg");
    // The name fills MEMO_NAME_LEN characters exactly, 17 for 211122_171604.avi, so the buffer
    // must be one byte larger.
    EXPECT_EQ(create_video_record_filename(name, MEMO_NAME_LEN), -1);  // no room for the NUL

    struct tm t {};
    char ext[4];
    ASSERT_EQ(memo_name_parse("211122_171604.avi", &t, ext), 0);
    EXPECT_EQ(mktime(&t), Local(2021, 11, 22, 17, 16, 4));
    EXPECT_STREQ(ext, "avi");

    // a clock that was never set still gives a name of the fixed form
    fake_now = Local(1970, 1, 2, 0, 0, 0);
    ASSERT_EQ(create_video_record_filename(name, sizeof name), 0);
    EXPECT_EQ(strlen(name), size_t(MEMO_NAME_LEN));
    // The two-digit year 70 must be accepted as well, or the memos of a unit with an unset clock
    // would be missing from its lists. Both outputs may be null when only the validity matters.
    EXPECT_EQ(memo_name_parse(name, nullptr, nullptr), 0) << name;
}

TEST_F(MemoStorage, MalformedNamesAreNoMemoNames)
{
    // Dates are checked against the calendar and not just for digits: 210229 is refused because
    // 2021 has no 29 February, while 240229 passes below. Hour 24, minute 60 and second 60 are out
    // of range, the extension must be in lower case, and nothing may follow it.
    const char* bad[] = {
        "211122_171604.mp4", "211122_171604.AVI", "211322_171604.avi", "211100_171604.avi", "210230_120000.jpg",
        "210229_120000.jpg", "211122_241604.avi", "211122_176004.avi", "211122_171660.avi", "211122-171604.avi",
        "211122_171604_avi", "21112a_171604.avi", "21112_171604.avi",  "211122_171604.avi.tmp", "",
    };
    for (const char* n : bad) EXPECT_EQ(memo_name_parse(n, nullptr, nullptr), -1) << n;
    EXPECT_EQ(memo_name_parse("240229_235959.jpg", nullptr, nullptr), 0);  // a leap day
    EXPECT_EQ(memo_name_parse(nullptr, nullptr, nullptr), -1);
}

TEST_F(MemoStorage, MultiDirMakesEveryFolderButTheFile)
{
    // The part after the last slash is taken as the file name and is not created.
    ASSERT_EQ(create_multi_dir("/mnt/sdcard/video/R1/211122_171604.avi"), 0);
    for (const char* f : {"/mnt/sdcard", "/mnt/sdcard/video", "/mnt/sdcard/video/R1"}) {
        struct stat st {};
        ASSERT_EQ(stat(root.Path(f).c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0750u) << f;
    }
    EXPECT_FALSE(root.Exists("/mnt/sdcard/video/R1/211122_171604.avi"));
    // With a slash at the end there is no file part, so R1 itself counts as a folder. Folders that
    // exist already are no error.
    EXPECT_EQ(create_multi_dir("/mnt/sdcard/video/R1/"), 0);  // all there already

    root.WriteFile("/mnt/nand1-2/photo/blocked", "a file where a folder must go");
    TraceCapture tc;
    // The file at blocked is in the way, but the trace names blocked/R1, because that is where
    // making a folder fails.
    EXPECT_EQ(create_multi_dir("/mnt/nand1-2/photo/blocked/R1/x.jpg"), -1);
    EXPECT_TRUE(tc.Contains("mkdir=/mnt/nand1-2/photo/blocked/R1:msg=")) << tc.Lines().size();
}

// ---- space ----

TEST_F(MemoStorage, SpaceJudgementsOnTheirLimits)
{
    MemoStorage_SetStatfsForTest(FakeMeasure);
    struct Case {
        uint64_t total, used;
        int sd, nand;
    };
    // The card needs a tenth of its size free, NAND a fixed 5000 KB, so the same numbers can
    // satisfy one and not the other. At 90001 of 100000 used, 9999 KB are free: too little for the
    // card and plenty for NAND. Too little room is -2, apart from -1 for a measurement that
    // failed.
    const Case cases[] = {
        {.total = 100000, .used = 90000, .sd = 0, .nand = 0},    // exactly 10 % free
        {.total = 100000, .used = 90001, .sd = -2, .nand = 0},   // a little less
        {.total = 100000, .used = 95000, .sd = -2, .nand = 0},   // 5000 KB left on NAND is enough
        {.total = 100000, .used = 95001, .sd = -2, .nand = -2},  // 4999 KB is not
    };
    for (const Case& c : cases) {
        card.total_kb = c.total;
        card.base_used_kb = c.used;
        EXPECT_EQ(getSdcardSpace(), c.sd) << c.used;
        EXPECT_EQ(JudgeLocalNandForMemo(), c.nand) << c.used;
    }
    // Used still stands at 95001 from the last case, and the cap in FakeMeasure brings free down
    // to 0. A total of zero must give -1, not the -2 of a full card.
    card.total_kb = 0;  // nothing that could hold a memo
    EXPECT_EQ(getSdcardSpace(), -1);
    card.fail = true;
    EXPECT_EQ(getSdcardSpace(), -1);
    EXPECT_EQ(JudgeLocalNandForMemo(), -1);
}

TEST_F(MemoStorage, SizeIsMeasuredOnTheUnitPath)
{
    uint64_t free_kb = 0, total_kb = 0;
    EXPECT_EQ(API_GetSDCardSize(&free_kb, &total_kb), -1);  // no card folder: statfs fails
    // No fake is installed in this test, so the call has to turn the unit path into the host path
    // by itself to match the statvfs result below.
    ASSERT_EQ(getSdcardSize(MEMO_NAND_MOUNT, &free_kb, &total_kb), 0);
    struct statvfs v {};
    ASSERT_EQ(statvfs(root.Path(MEMO_NAND_MOUNT).c_str(), &v), 0);
    EXPECT_EQ(total_kb, uint64_t(v.f_blocks) * v.f_bsize / 1024);
    // Free space can change between two measurements, so only its upper bound is checked.
    EXPECT_LE(free_kb, total_kb);
    EXPECT_GT(total_kb, 0u);
}

// ---- counter file ----

TEST_F(MemoStorage, CounterFileCreatedCountedAndSet)
{
    fs::create_directories(root.Path(kSdRoom));
    const std::string file = kSdRoom + "/racord.dat";
    int unread = -1, total = -1;
    // The last argument is added to both counts: 1 records a new memo, 0 only reads. A missing
    // file counts as 0/0, so the first call leaves 1/1 and the second 2/2.
    ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 1), 0);
    EXPECT_EQ(unread, 1);
    EXPECT_EQ(total, 1);
    EXPECT_EQ(root.ReadFile(file), "unread:0001\ntotal:0001\n");
    ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 1), 0);
    EXPECT_EQ(root.ReadFile(file), "unread:0002\ntotal:0002\n");

    // Each setter changes its own line and keeps the other: total 17 is still there after unread
    // is set to 0.
    EXPECT_EQ(set_memo_total_byroomid(kSdRoom.c_str(), 17), 0);
    EXPECT_EQ(set_memo_unread_byroomid(kSdRoom.c_str(), 0), 0);
    EXPECT_EQ(root.ReadFile(file), "unread:0000\ntotal:0017\n");
    EXPECT_FALSE(root.Exists(file + ".tmp"));

    // the counts outlive the program: a fresh module reads them back from the file
    MemoStorage_ResetForTest();
    ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 0), 0);
    EXPECT_EQ(unread, 0);
    EXPECT_EQ(total, 17);

    // four digits hold at most 9999: more would make the next read fail and lose the counts
    EXPECT_EQ(set_memo_total_byroomid(kSdRoom.c_str(), 12000), 0);
    EXPECT_EQ(set_memo_unread_byroomid(kSdRoom.c_str(), -3), 0);
    EXPECT_EQ(root.ReadFile(file), "unread:0000\ntotal:9999\n");
    // Counting one more memo at 9999 stays at 9999, since a fifth digit would make the file count
    // as damaged on the next read.
    ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 1), 0);
    EXPECT_EQ(total, 9999);

    // a room without a file: reading creates 0/0, setting fails
    const std::string other = std::string(MEMO_SD_BASE) + "/R2";
    fs::create_directories(root.Path(other));
    EXPECT_EQ(set_memo_total_byroomid(other.c_str(), 3), -1);
    EXPECT_FALSE(root.Exists(other + "/racord.dat"));
    ASSERT_EQ(get_memo_data_byroomid(other.c_str(), &unread, &total, 0), 0);
    EXPECT_EQ(unread + total, 0);
    EXPECT_EQ(root.ReadFile(other + "/racord.dat"), "unread:0000\ntotal:0000\n");
    // a room folder that does not exist
    EXPECT_EQ(get_memo_data_byroomid((std::string(MEMO_SD_BASE) + "/none").c_str(), &unread, &total, 1), -1);
}

TEST_F(MemoStorage, CounterLinesAreFoundAmongOtherLines)
{
    fs::create_directories(root.Path(kSdRoom));
    // The two lines are found by their prefix, and tally: must not be taken for total:. Only the
    // digits change, 3 to 4 and 7 to 8; the other lines come back as they were.
    root.WriteFile(kSdRoom + "/racord.dat", "# counts\nunread:0003\ntally:9\ntotal:0007\nend\n");
    int unread = 0, total = 0;
    ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 1), 0);
    EXPECT_EQ(unread, 4);
    EXPECT_EQ(total, 8);
    EXPECT_EQ(root.ReadFile(kSdRoom + "/racord.dat"), "# counts\nunread:0004\ntally:9\ntotal:0008\nend\n");
}

TEST_F(MemoStorage, DamagedCounterFileIsRemovedAndCreatedAnew)
{
    fs::create_directories(root.Path(kSdRoom));
    const std::string file = kSdRoom + "/racord.dat";
    const char* damaged[] = {
        "unread:0001\ntotal:03\n",      // two-digit total
        "unread:1\ntotal:0001\n",       // short unread
        "unread:0001\ntotal:00001\n",   // five digits
        "unread:00a1\ntotal:0001\n",    // not a number
        "unread:0001\r\ntotal:0001\r\n",
        "unread:0001\ntotal:0001",      // no line feed at the end
        "total:0001\nunread:0001\n",    // no total after the unread line
        "unread:0001\n",
        "",
        "\x00\x01\x02",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        root.WriteFile(file, text);
        TraceCapture tc;
        int unread = -1, total = -1;
        // The call that meets the damage fails and removes the file without counting the memo it
        // was called for. The next call finds no file and starts again at 0/0.
        EXPECT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 1), -1);
        EXPECT_FALSE(root.Exists(file));
        EXPECT_TRUE(tc.Contains("damaged"));
        ASSERT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &unread, &total, 0), 0);
        EXPECT_EQ(unread + total, 0);
        EXPECT_EQ(root.ReadFile(file), "unread:0000\ntotal:0000\n");
    }
    // the setters treat a damaged file the same way
    root.WriteFile(file, "unread:0001\ntotal:03\n");
    EXPECT_EQ(set_memo_unread_byroomid(kSdRoom.c_str(), 0), -1);
    EXPECT_FALSE(root.Exists(file));
    // a large file is no counter file, and is not read whole
    root.WriteFile(file, "unread:0001\ntotal:0001\n" + std::string(100000, '#'));
    int u = 0, t = 0;
    // The first two lines would be valid alone; the size by itself makes the file count as
    // damaged.
    EXPECT_EQ(get_memo_data_byroomid(kSdRoom.c_str(), &u, &t, 0), -1);
    EXPECT_FALSE(root.Exists(file));
}

// ---- record list ----

TEST_F(MemoStorage, RecordListHoldsOnlyMemosNewestFirst)
{
    // Of the eight entries created below only three may be listed. The others fail by name, or,
    // like the folder and the symbolic link, by not being regular files although their names are
    // valid. The link must be judged as a link: its target is an ordinary file and would pass.
    const time_t now = fake_now;
    Memo(kSdRoom, "261120_080000.avi", now - 3 * kDay);
    Memo(kSdRoom, "261130_080000.avi", now - kDay);
    Memo(kSdRoom, "261125_080000.jpg", now - 2 * kDay);
    Memo(kSdRoom, "notes.txt", now);
    Memo(kSdRoom, "261201_080000.avi.tmp", now);
    Memo(kSdRoom, "racord.dat", now, "unread:0001\ntotal:0003\n");
    fs::create_directories(root.Path(kSdRoom + "/261201_090000.avi"));  // a folder of a memo's name
    fs::create_symlink("/etc/passwd", root.Path(kSdRoom + "/261201_100000.avi"));

    TraceCapture tc;
    ASSERT_EQ(memo_get_recordlist(kSdRoom.c_str()), 0);
    ASSERT_EQ(memo_recordlist_total(), 3);
    const MemoRecordEntry* l = memo_recordlist();
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l[0].name, "261130_080000.avi");
    EXPECT_STREQ(l[1].name, "261125_080000.jpg");
    EXPECT_STREQ(l[2].name, "261120_080000.avi");
    // The time comes from the file and not from its name: noon on 30 November here, while the name
    // says 08:00.
    EXPECT_EQ(l[0].mtime, now - kDay);
    EXPECT_TRUE(tc.Contains("notes.txt is not a memo name"));
    EXPECT_TRUE(tc.Contains("261201_080000.avi.tmp is not a memo name"));
    EXPECT_TRUE(tc.Contains("total record:3"));

    memo_release_recordlist();
    EXPECT_EQ(memo_recordlist(), nullptr);
    EXPECT_EQ(memo_recordlist_total(), 0);
}

TEST_F(MemoStorage, RecordListFailsForAMissingOrEmptyRoom)
{
    Memo(kSdRoom, "261130_080000.avi", fake_now);
    // A list is loaded first so that the failed call below has something to drop. Otherwise the
    // memos of the previous room could be shown for this one.
    ASSERT_EQ(memo_get_recordlist(kSdRoom.c_str()), 0);
    {
        TraceCapture tc;
        EXPECT_EQ(memo_get_recordlist((std::string(MEMO_SD_BASE) + "/none").c_str()), -1);
        EXPECT_TRUE(tc.Contains("---open filedir failed!----"));
        EXPECT_EQ(memo_recordlist(), nullptr);  // the earlier list is gone too
    }
    const std::string empty = std::string(MEMO_SD_BASE) + "/R2";
    fs::create_directories(root.Path(empty));
    // A room without memos fails like a missing one, yet it gets a counter file at 0/0 on the way.
    EXPECT_EQ(memo_get_recordlist(empty.c_str()), -1);
    EXPECT_EQ(memo_recordlist(), nullptr);
    EXPECT_EQ(root.ReadFile(empty + "/racord.dat"), "unread:0000\ntotal:0000\n");
}

// ---- room space control ----

TEST_F(MemoStorage, RoomKeepsTheNewest200)
{
    // names[199] is the 200th newest and must stay, names[200] is the one too many. All of them
    // are only hours old, so the count limit alone decides.
    const auto names = Memos(kSdRoom, 201, fake_now - 3600, "avi");
    root.WriteFile(kSdRoom + "/racord.dat", "unread:0201\ntotal:0201\n");
    // The space control takes no argument and works on the current room, so the room has to be set
    // first.
    create_video_record_filedir("R101", MEMO_KIND_SD);
    MemoSdRoomSpaceControl();
    EXPECT_FALSE(Has(kSdRoom, names.back()));
    EXPECT_TRUE(Has(kSdRoom, names[199]));
    EXPECT_EQ(Files(kSdRoom).size(), 201u);  // 200 memos and the counter file
    EXPECT_EQ(root.ReadFile(kSdRoom + "/racord.dat"), "unread:0200\ntotal:0200\n");
}

TEST_F(MemoStorage, RoomExpiresMemosOnceTheClockIsSet)
{
    struct Case {
        const char* name;
        int year;             // of the clock
        int fresh, old;       // memos within 30 days, and 31 to 60 days away
        int future;           // memos 40 days ahead of the clock
        const char* counts;   // counter file before
        size_t left;
        const char* after;
    };
    // Age is the distance from the clock in either direction, so memos 40 days ahead expire too.
    // In the first case 6 of 10 files stay: total becomes 6, and unread is cut from 8 to 6 because
    // it cannot exceed the total. In the second, unread 2 already fits and is kept. With the clock
    // in 2014 a room below the limit loses nothing, not even its 50 old memos.
    const Case cases[] = {
        {"set_clock", 2026, 6, 3, 1, "unread:0008\ntotal:0010\n", 6, "unread:0006\ntotal:0006\n"},
        {"unread_below_total_stays", 2026, 6, 3, 0, "unread:0002\ntotal:0009\n", 6, "unread:0002\ntotal:0006\n"},
        {"clock_at_2014", 2014, 150, 0, 0, "unread:0000\ntotal:0150\n", 150, "unread:0000\ntotal:0150\n"},
        {"clock_at_2014_old", 2014, 100, 50, 0, "unread:0000\ntotal:0150\n", 150, "unread:0000\ntotal:0150\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The room is emptied between cases, or files left by one case would count in the next.
        fs::remove_all(root.Path(kSdRoom));
        fake_now = Local(c.year, 12, 1, 12, 0, 0);
        Memos(kSdRoom, c.fresh, fake_now - 60, "avi");
        Memos(kSdRoom, c.old, fake_now - 31 * kDay, "avi");
        Memos(kSdRoom, c.future, fake_now + 40 * kDay, "avi");
        root.WriteFile(kSdRoom + "/racord.dat", c.counts);
        create_video_record_filedir("R101", MEMO_KIND_SD);
        MemoSdRoomSpaceControl();
        EXPECT_EQ(Files(kSdRoom).size(), c.left + 1);
        EXPECT_EQ(root.ReadFile(kSdRoom + "/racord.dat"), c.after);
    }
}

TEST_F(MemoStorage, RoomOf200AtA2014ClockIsExpiredAgainstThatClock)
{
    // a full room is controlled even before the clock is set
    fake_now = Local(2014, 6, 1, 12, 0, 0);
    Memos(kSdRoom, 190, fake_now, "avi");
    Memos(kSdRoom, 15, fake_now - 100 * kDay, "avi");
    root.WriteFile(kSdRoom + "/racord.dat", "unread:0205\ntotal:0205\n");
    create_video_record_filedir("R101", MEMO_KIND_SD);
    // The 205 memos exceed the limit, and this starts the clean-up in spite of the 2014 clock. The
    // 15 that are 100 days old then go by age, leaving 190; the count limit alone would have
    // stopped at 200.
    MemoSdRoomSpaceControl();
    EXPECT_EQ(Files(kSdRoom).size(), 191u);
    EXPECT_EQ(root.ReadFile(kSdRoom + "/racord.dat"), "unread:0190\ntotal:0190\n");
}

// ---- card space control ----

TEST_F(MemoStorage, FullCardOfFortyDayOldVideosIsClearedByThe30DayPass)
{
    InsertCard();
    MemoStorage_SetStatfsForTest(FakeMeasure);
    const std::string other = std::string(MEMO_SD_BASE) + "/R2";
    // Both rooms hold videos, since the passes cover the whole card and not just the current room.
    Memos(kSdRoom, 5, fake_now - 40 * kDay, "avi");
    Memos(other, 5, fake_now - 40 * kDay, "avi");
    root.WriteFile(kSdRoom + "/racord.dat", "unread:0005\ntotal:0005\n");
    card.base_used_kb = 450;
    card.kb_per_video = 50;  // 95 % with all ten
    TraceCapture tc;
    EXPECT_EQ(MemoSdSpaceControl(), 0);
    EXPECT_EQ(CountVideos(), 0);
    // a measure first and after each pass: 180, 150, 120, 90 and 60 days deleted nothing
    EXPECT_EQ(card.calls, 7);
    EXPECT_TRUE(tc.Contains("MemoSdSpaceControl : use_per = 0.950000"));
    EXPECT_EQ(root.ReadFile(kSdRoom + "/racord.dat"), "unread:0005\ntotal:0005\n");  // left alone
}

TEST_F(MemoStorage, CardPassesStopOnceUseIsLowEnough)
{
    InsertCard();
    MemoStorage_SetStatfsForTest(FakeMeasure);
    Memo(kSdRoom, "260501_000000.avi", fake_now - 200 * kDay);
    Memo(kSdRoom, "260801_000000.avi", fake_now - 100 * kDay);
    Memo(kSdRoom, "261121_000000.avi", fake_now - 10 * kDay);
    // Three videos make 350 + 600 = 950. The 180-day pass deletes the oldest and leaves 750, still
    // too much; the 150 and 120-day passes find nothing; the 90-day pass deletes the next and
    // leaves 550, which ends the work. The ten-day-old video is never reached.
    card.base_used_kb = 350;
    card.kb_per_video = 200;  // 95 %, 75 % and then 55 %
    EXPECT_EQ(MemoSdSpaceControl(), 0);
    EXPECT_EQ(Files(kSdRoom), std::vector<std::string>{"261121_000000.avi"});
    EXPECT_EQ(card.calls, 1 + 4);  // after the passes at 180, 150, 120 and 90 days
}

TEST_F(MemoStorage, CardThatStaysFullLosesTheOlderHalfOfEachRoom)
{
    InsertCard();
    MemoStorage_SetStatfsForTest(FakeMeasure);
    const std::string other = std::string(MEMO_SD_BASE) + "/R2";
    // The videos are an hour or so old, so no pass by age deletes them and the last resort has to
    // act. Half is rounded down in each room: 2 of 5 go and 1 of 3.
    const auto a = Memos(kSdRoom, 5, fake_now - 3600, "avi");
    const auto b = Memos(other, 3, fake_now - 3600, "avi");
    Memo(kSdRoom, "notes.txt", fake_now - 400 * kDay);  // not a memo: never deleted
    card.base_used_kb = 950;  // the use does not follow the videos
    EXPECT_EQ(MemoSdSpaceControl(), 0);
    EXPECT_EQ(Files(kSdRoom), (std::vector<std::string>{a[2], a[1], a[0], "notes.txt"}));
    EXPECT_EQ(Files(other), (std::vector<std::string>{b[1], b[0]}));
}

TEST_F(MemoStorage, CardControlNeedsAMeasurableFullCard)
{
    InsertCard();
    MemoStorage_SetStatfsForTest(FakeMeasure);
    // Videos 400 days old would fall to the first pass, so their survival shows that no pass ran
    // at all.
    Memos(kSdRoom, 3, fake_now - 400 * kDay, "avi");
    card.base_used_kb = 900;  // exactly 90 %: not above
    EXPECT_EQ(MemoSdSpaceControl(), 0);
    EXPECT_EQ(CountVideos(), 3);
    // Without a measurement nobody knows whether the card is full, so nothing may be deleted.
    card.fail = true;
    EXPECT_EQ(MemoSdSpaceControl(), -1);
    EXPECT_EQ(CountVideos(), 3);
}

// ---- NAND photo list ----

TEST_F(MemoStorage, NandListIsBuiltFromEveryRoomNewestFirst)
{
    const std::string other = std::string(MEMO_NAND_BASE) + "/R2";
    Memo(kNandRoom, "261130_080000.jpg", fake_now - kDay);
    Memo(kNandRoom, "261128_080000.jpg", fake_now - 3 * kDay);
    Memo(other, "261129_080000.jpg", fake_now - 2 * kDay);
    Memo(other, "racord.dat", fake_now, "unread:0001\ntotal:0001\n");
    Memo(other, "junk.bin", fake_now);
    // Photos are looked for in the room folders only, not in the base folder itself.
    root.WriteFile("/mnt/nand1-2/photo/stray.jpg", "not in a room");
    MemoLocalNandListInit();
    const auto l = LocalMemoList_Get();
    ASSERT_EQ(l.size(), 3u);
    // The order runs across the rooms by time: the photo of R2 stands between the two of R101.
    EXPECT_EQ(l[0].folder + "/" + l[0].name, kNandRoom + "/261130_080000.jpg");
    EXPECT_EQ(l[1].folder + "/" + l[1].name, other + "/261129_080000.jpg");
    EXPECT_EQ(l[2].folder + "/" + l[2].name, kNandRoom + "/261128_080000.jpg");
    EXPECT_EQ(l[1].mtime, fake_now - 2 * kDay);

    MemoLocalNandListInit();  // again: built anew, not added twice
    EXPECT_EQ(LocalMemoList_Num(), 3);
}

TEST_F(MemoStorage, FullNandListDeletesTheOldestPhotoFirst)
{
    // One photo short of the limit of 320. All of them are less than a day old, so any deletion
    // below comes from the limit and not from expiry.
    const auto names = Memos(kNandRoom, Max_LocalMemo_Nums - 1, fake_now - 3600, "jpg");
    MemoLocalNandListInit();
    ASSERT_EQ(LocalMemoList_Num(), 319);

    // the 320th photo fits
    Memo(kNandRoom, "261201_115900.jpg", fake_now - 60);
    ASSERT_EQ(AddMemoToLocalNand(kNandRoom.c_str(), "261201_115900.jpg"), 0);
    EXPECT_EQ(LocalMemoList_Num(), 320);
    EXPECT_TRUE(Has(kNandRoom, names.back()));

    // one more: the oldest photo and its entry go first
    Memo(kNandRoom, "261201_120000.jpg", fake_now);
    TraceCapture tc;
    ASSERT_EQ(AddMemoToLocalNand(kNandRoom.c_str(), "261201_120000.jpg"), 0);
    // The trace shows the number before the oldest photo is removed, hence 320 and not 319.
    EXPECT_TRUE(tc.Contains("AddMemoToLocalNand Local_Memo_List_Num=320,Max_LocalMemo_Nums = 320"));
    EXPECT_EQ(LocalMemoList_Num(), 320);
    EXPECT_FALSE(Has(kNandRoom, names.back()));
    // Exactly one photo makes room for the new one; the second oldest stays and becomes the last
    // entry.
    EXPECT_TRUE(Has(kNandRoom, names[names.size() - 2]));
    const auto l = LocalMemoList_Get();
    EXPECT_EQ(l.front().name, "261201_120000.jpg");
    EXPECT_EQ(l.back().name, names[names.size() - 2]);
}

TEST_F(MemoStorage, AddingExpiresPhotosMoreThan30DaysAway)
{
    // One photo lies on each side of the 30-day limit, 31 and 29 days back, and one 40 days ahead,
    // which goes as well. Both the files and their entries must disappear.
    Memo(kNandRoom, "261030_120000.jpg", fake_now - 31 * kDay);
    Memo(kNandRoom, "270110_120000.jpg", fake_now + 40 * kDay);  // a clock stepped back
    Memo(kNandRoom, "261102_120000.jpg", fake_now - 29 * kDay);
    MemoLocalNandListInit();
    Memo(kNandRoom, "261201_120000.jpg", fake_now);
    ASSERT_EQ(AddMemoToLocalNand(kNandRoom.c_str(), "261201_120000.jpg"), 0);
    EXPECT_EQ(Files(kNandRoom), (std::vector<std::string>{"261102_120000.jpg", "261201_120000.jpg"}));
    EXPECT_EQ(LocalMemoList_Num(), 2);

    // before the clock is set nothing expires
    fake_now = Local(2014, 1, 1, 0, 0, 0);
    // Measured by the 2014 clock both photos are more than twelve years away and would be lost if
    // an unset clock were believed.
    DelLocalNandMemoOldFile2();
    EXPECT_EQ(LocalMemoList_Num(), 2);
    fake_now = Local(2027, 6, 1, 0, 0, 0);
    DelLocalNandMemoOldFile2();
    EXPECT_EQ(LocalMemoList_Num(), 0);
    EXPECT_EQ(Files(kNandRoom), std::vector<std::string>{});
}

TEST_F(MemoStorage, AddingAMissingPhotoFailsAndChangesNothing)
{
    Memo(kNandRoom, "261201_110000.jpg", fake_now - 60);
    MemoLocalNandListInit();
    // The photo has to be on disk before it is added, so an entry without a file never enters the
    // list.
    EXPECT_EQ(AddMemoToLocalNand(kNandRoom.c_str(), "261201_120000.jpg"), -1);
    EXPECT_EQ(LocalMemoList_Num(), 1);
    // the same photo written twice within a second is one entry
    ASSERT_EQ(AddMemoToLocalNand(kNandRoom.c_str(), "261201_110000.jpg"), 0);
    EXPECT_EQ(LocalMemoList_Num(), 1);
}

TEST_F(MemoStorage, EntriesAreDroppedByNameOrByFolder)
{
    const std::string other = std::string(MEMO_NAND_BASE) + "/R2";
    Memos(kNandRoom, 3, fake_now, "jpg");
    const auto b = Memos(other, 2, fake_now, "jpg");
    MemoLocalNandListInit();
    // Memos gave both rooms the same times and therefore the same names. The entry must match by
    // folder and name together: 5 become 4, and the photo of that name in R101 keeps its entry.
    DelMemoToLocalNandEntry(other.c_str(), b[0].c_str());
    EXPECT_EQ(LocalMemoList_Num(), 4);
    EXPECT_TRUE(Has(other, b[0]));  // only the entry goes
    // A null name stands for the whole folder, so all three entries of R101 go in one call.
    DelMemoToLocalNandEntry(kNandRoom.c_str(), nullptr);
    const auto l = LocalMemoList_Get();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].name, b[1]);
}

TEST_F(MemoStorage, CaptureAndMemoTaskShareTheListSafely)
{
    const std::string other = std::string(MEMO_NAND_BASE) + "/R2";
    const auto a = Memos(kNandRoom, 100, fake_now, "jpg");
    const auto b = Memos(other, 100, fake_now, "jpg");
    // One thread adds while the other adds, removes and counts, as capture and playback may do at
    // the same time. The list starts empty and never holds more than 101 entries, far from the
    // limit of 320, so no photo is deleted and the final number is known.
    std::thread capture([&] {
        for (const auto& n : a) AddMemoToLocalNand(kNandRoom.c_str(), n.c_str());
    });
    for (const auto& n : b) {
        AddMemoToLocalNand(other.c_str(), n.c_str());
        DelMemoToLocalNandEntry(other.c_str(), n.c_str());
        // The result is of no interest here; the call adds a reader that runs against the other
        // thread's changes.
        LocalMemoList_Num();
    }
    // The count is fixed only once the other thread has finished: its 100 photos remain, and every
    // photo of R2 has been dropped again.
    capture.join();
    EXPECT_EQ(LocalMemoList_Num(), 100);
}

// ---- whole-store operations ----

TEST_F(MemoStorage, FormatNeedsACard)
{
    EXPECT_EQ(memo_format_sdcard(), -1);
    // Without a card the format must stop before any tool is run.
    EXPECT_TRUE(root.ToolCalls().empty());
    InsertCard();
    EXPECT_EQ(memo_format_sdcard(), 0);
    // The order matters: the partition has to be unmounted before a new file system is written to
    // it.
    EXPECT_EQ(root.ToolCalls(), (std::vector<std::string>{"umount /dev/mmcblk0p1", "mkfs.vfat /dev/mmcblk0p1"}));
}

TEST_F(MemoStorage, ClearAllRemovesPhotosAndWithACardVideos)
{
    Memos(kNandRoom, 2, fake_now, "jpg");
    MemoLocalNandListInit();
    Api_ClearAllMemo();  // no card
    EXPECT_FALSE(root.Exists(MEMO_NAND_BASE));
    EXPECT_EQ(LocalMemoList_Num(), 0);
    EXPECT_FALSE(root.Exists(MEMO_SD_MOUNT));

    // Writing memos below the card's base also creates the mount folder, so from here on the
    // module sees a card.
    Memos(kSdRoom, 2, fake_now, "avi");
    Memos(kNandRoom, 1, fake_now, "jpg");
    Api_ClearAllMemo();
    EXPECT_FALSE(root.Exists(MEMO_SD_BASE));
    // Only the video folder goes. The mount folder must stay, because its presence is what marks a
    // card as inserted.
    EXPECT_TRUE(root.Exists(MEMO_SD_MOUNT));
    EXPECT_FALSE(root.Exists(MEMO_NAND_BASE));

    Memos(kNandRoom, 1, fake_now, "jpg");
    Memos(kSdRoom, 1, fake_now, "avi");
    MemoLocalNandListInit();
    // Unlike clearing all, the restore touches only NAND: photos and list entries go, and the
    // video on the card stays.
    LocalNandMemo_RestoreToDefault();
    EXPECT_FALSE(root.Exists(MEMO_NAND_BASE));
    EXPECT_EQ(LocalMemoList_Num(), 0);
    EXPECT_EQ(CountVideos(), 1);
}

TEST_F(MemoStorage, PhotosAreCopiedOntoACardOnly)
{
    Memo(kNandRoom, "261201_120000.jpg", fake_now, "photo bytes");
    root.WriteFile(kNandRoom + "/racord.dat", "unread:0001\ntotal:0001\n");
    TraceCapture tc;
    EXPECT_EQ(API_MemoPic_CopyToSdCard(), -1);
    EXPECT_FALSE(root.Exists(MEMO_SD_MOUNT));  // no folder appears where the card is looked for
    EXPECT_TRUE(tc.Contains("no SD card"));

    InsertCard();
    EXPECT_EQ(API_MemoPic_CopyToSdCard(), 0);
    // The copies go to a photo folder beside the videos, with the room folder kept and the counter
    // file taken along.
    EXPECT_EQ(root.ReadFile("/mnt/sdcard/photo/R101/261201_120000.jpg"), "photo bytes");
    EXPECT_EQ(root.ReadFile("/mnt/sdcard/photo/R101/racord.dat"), "unread:0001\ntotal:0001\n");
    EXPECT_EQ(API_MemoPic_CopyToSdCard(), 0);  // again over the first copy
    // Still two files, so the second run replaced the copies instead of adding others beside them.
    EXPECT_EQ(Files("/mnt/sdcard/photo/R101").size(), 2u);
    EXPECT_TRUE(Has(kNandRoom, "261201_120000.jpg"));
}

TEST_F(MemoStorage, PlaybackDeletesOneMemoOrTheRoom)
{
    const auto names = Memos(kNandRoom, 3, fake_now, "jpg");
    MemoLocalNandListInit();
    // Both delete calls work on the current room, so the caller passes a bare file name.
    create_video_record_filedir("R101", MEMO_KIND_NAND);
    TraceCapture tc;
    EXPECT_EQ(memo_vd_playback_delete(names[1].c_str()), 0);
    EXPECT_TRUE(tc.Contains("Delete file: " + kNandRoom + "/" + names[1]));
    EXPECT_FALSE(Has(kNandRoom, names[1]));
    // The entry must go together with the file, or the list would count a photo that no longer
    // exists.
    EXPECT_EQ(LocalMemoList_Num(), 2);
    // a name is one component of the room folder
    root.WriteFile("/mnt/nand1-2/photo/keep.jpg", "k");
    // The path would lead to an existing file next to the room folder, so the -1 comes from the
    // name and not from a missing file.
    EXPECT_EQ(memo_vd_playback_delete("../keep.jpg"), -1);
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/photo/keep.jpg"));

    // Removes the room folder with everything in it and its list entries, but nothing beside it in
    // the base.
    memo_vd_playback_delete_all();
    EXPECT_FALSE(root.Exists(kNandRoom));
    EXPECT_EQ(LocalMemoList_Num(), 0);
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/photo/keep.jpg"));

    Memos(kSdRoom, 2, fake_now, "avi");
    // The same call follows the kind of the current room, here to the folder on the card.
    create_video_record_filedir("R101", MEMO_KIND_SD);
    memo_vd_playback_delete_all();
    EXPECT_FALSE(root.Exists(kSdRoom));
}

}  // namespace
