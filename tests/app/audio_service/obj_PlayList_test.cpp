// The ring list: entries as the list text gives them, read 40 bytes at a time; the lookups
// by tune number over real files under a unit root, and the list the unit root comes with.
#include "app/audio_service/obj_PlayList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/audio_service/IP_Audio_Ring.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

// Takes the place of the list file: hands out text from position at onwards, no more than max_read
// bytes a time, and notes the length of each request.
struct MemList {
    explicit MemList(std::string t) : text(std::move(t)) {}
    std::string text;
    size_t at = 0;
    size_t max_read = SIZE_MAX;  // a source that hands out less than asked
    std::vector<size_t> asked;
};

ssize_t MemRead(void* ctx, uint8_t* buf, size_t len)
{
    auto* m = static_cast<MemList*>(ctx);
    m->asked.push_back(len);
    // n never exceeds what is left, so the subtraction cannot wrap. At the end of the text it is
    // 0, which tells the reader that the list is over, as read() does at the end of a file.
    size_t n = std::min({len, m->max_read, m->text.size() - m->at});
    memcpy(buf, m->text.data() + m->at, n);
    m->at += n;
    return ssize_t(n);
}

struct Entry {
    int id;
    std::string file;
    std::string disp;
    uint32_t length;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Entry& e)
{
    return o << "<" << e.id << " \"" << e.file << "\" \"" << e.disp << "\" " << e.length << ">";
}

// every entry up to the end, and the result that ended the reading
std::vector<Entry> ReadList(MemList* m, int* last = nullptr)
{
    PlayListReader r;
    PlayListReader_Init(&r, MemRead, m);
    std::vector<Entry> out;
    PlayList_Cfg_t c;
    int rc;
    // Any other result ends the loop, so entries behind a bad one are not read.
    while ((rc = parseOneCfg(&r, &c)) == PLAYLIST_OK) {
        // both names always end within their fields
        EXPECT_NE(memchr(c.FileName, 0, sizeof c.FileName), nullptr);
        EXPECT_NE(memchr(c.DispName, 0, sizeof c.DispName), nullptr);
        out.push_back({c.ID, c.FileName, c.DispName, c.Length});
    }
    if (last) *last = rc;
    return out;
}

struct ParseCase {
    const char* name;
    std::string text;
    std::vector<Entry> entries;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// The longest file name an entry can hold. It has to stand before kParse, which uses it: these
// objects are initialised in the order of their definition.
const std::string k39(39, 'f');

// Each row gives a list text and the entries expected before the reading ends. Tune numbers keep
// their low byte, so 261 is 5 (261 - 256). Lengths go up to 4294967295; one more does not fit in
// 32 bits and spoils the entry. Entries in front of a bad one count, those after it are lost. In
// the row without a blank, >< is a single token, so even the first entry has no closing bracket
// and the result is empty.
const ParseCase kParse[] = {
    {"one_entry", R"(< 5 "/mnt/nand1-2/rings/ring5.wav" "Startup" 1500 >)",
     {{5, "/mnt/nand1-2/rings/ring5.wav", "Startup", 1500}}},
    {"blanks_of_every_kind_and_text_between_entries",
     "junk 12\r\n<\t5 \"a.wav\"  \"b\"\n1 >  noise > 7 \"q\"\f< 6 \"c.wav\" \"d\" 0 >\n",
     {{5, "a.wav", "b", 1}, {6, "c.wav", "d", 0}}},
    {"display_name_keeps_12_characters", R"(< 1 "a.wav" "ABCDEFGHIJKLMNOP" 9 >)", {{1, "a.wav", "ABCDEFGHIJKL", 9}}},
    {"tune_number_as_a_byte", R"(< 261 "a.wav" "n" 9 >)", {{5, "a.wav", "n", 9}}},
    {"a_name_of_39_characters_fits", "< 1 \"" + k39 + "\" \"n\" 4294967295 >", {{1, k39, "n", 4294967295u}}},
    {"a_name_of_40_characters_ends_the_list", "< 1 \"" + k39 + "f\" \"n\" 9 >", {}},
    {"a_quoted_name_with_a_blank_ends_the_list_at_that_entry",
     R"(< 1 "a.wav" "one" 9 > < 2 "my tune.wav" "two" 9 > < 3 "c.wav" "three" 9 >)", {{1, "a.wav", "one", 9}}},
    {"a_name_left_open", R"(< 1 "a.wav" "one)", {}},
    {"a_word_in_place_of_the_length", R"(< 1 "a.wav" "n" long >)", {}},
    {"a_length_beyond_32_bits", R"(< 1 "a.wav" "n" 4294967296 >)", {}},
    {"no_closing_bracket", R"(< 1 "a.wav" "n" 9)", {}},
    {"a_bracket_run_with_a_less_than_between_entries", R"(< 1 "a.wav" "n" 9 > << 2 "b.wav" "m" 9 >)",
     {{1, "a.wav", "n", 9}}},
    // a run of brackets is one token: entries are kept apart by blanks
    {"entries_without_a_blank_between_them", R"(< 1 "a.wav" "n" 9 >< 2 "b.wav" "m" 9 >)", {}},
    {"an_empty_list", "", {}},
};

class PlayListParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PlayListParse, EntriesAsTheListGivesThem)
{
    MemList m{GetParam().text};
    int last = 0;
    EXPECT_EQ(ReadList(&m, &last), GetParam().entries);
    // Malformed entries and the plain end of the text give the same result, so a caller cannot
    // tell a broken list from a finished one.
    EXPECT_EQ(last, PLAYLIST_NOT_FOUND) << "the list ends with -5";
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PlayListParse, ::testing::ValuesIn(kParse),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(PlayListBlocks, EntriesAcrossBlocksAreReadWholeFortyBytesAtATime)
{
    // the second entry begins in the first block and ends in the third
    const std::string text = R"(< 1 "a.wav" "n" 9 >             < 5 "/mnt/nand1-2/rings/ring5.wav" "Startup" 1500 >)";
    // 7 does not divide 40, so the short reads cut the entries at other places than whole blocks
    // do. A short read must not be taken for the end, and the next request still asks for a full
    // block.
    for (size_t max_read : {SIZE_MAX, size_t(7)}) {
        MemList m{text};
        m.max_read = max_read;
        EXPECT_EQ(ReadList(&m), (std::vector<Entry>{{1, "a.wav", "n", 9}, {5, "/mnt/nand1-2/rings/ring5.wav", "Startup", 1500}}))
            << "reads of at most " << max_read;
        for (size_t a : m.asked) EXPECT_EQ(a, size_t(PLAYLIST_BLOCK_LEN));
    }
}

// one unit root for the suite, as make_unit_root.sh makes it; each test writes its own list
class PlayListFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { root_ = new UnitRoot_Fixture; }
    static void TearDownTestSuite()
    {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override { UnitPath_Reload(); }
    // The list goes after each test because the root is shared by the suite.
    void TearDown() override { unlink(root_->Path(PLAYLIST_FILE).c_str()); }
    static inline UnitRoot_Fixture* root_ = nullptr;
};

TEST_F(PlayListFiles, FileNamesByTuneNumber)
{
    char name[PLAYLIST_NAME_LEN] = "untouched";
    // The root comes with a list of its own, which has to go before the case of no list.
    unlink(root_->Path(PLAYLIST_FILE).c_str());
    EXPECT_EQ(PlayList_GetFileName(name, 5), PLAYLIST_NO_FILE);
    root_->WriteFile(PLAYLIST_FILE, "< 5 \"/mnt/nand1-2/rings/first.wav\" \"a\" 1 >\n"
                                    "< 5 \"/mnt/nand1-2/rings/second.wav\" \"b\" 1 >\n");
    EXPECT_EQ(PlayList_GetFileName(name, 6), PLAYLIST_NOT_FOUND);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(PlayList_GetFileName(name, 5), PLAYLIST_OK);
    EXPECT_STREQ(name, "/mnt/nand1-2/rings/first.wav") << "the first entry of a tune wins";
    // 261 is 0x105, whose low byte is 5.
    EXPECT_EQ(PlayList_GetFileName(name, 261), PLAYLIST_OK) << "tune numbers compare as bytes";
}

TEST_F(PlayListFiles, LengthsFromTheListOrFromTheFileSize)
{
    root_->WriteFile("/mnt/nand1-2/rings/t.wav", std::string(12345, 'x'));
    // A directory opens for reading but a read of it fails, even for root, which sets the read
    // error apart from the missing file.
    mkdir(root_->Path("/mnt/nand1-2/rings/dir.wav").c_str(), 0755);
    root_->WriteFile(PLAYLIST_FILE, "< 5 \"/mnt/nand1-2/rings/t.wav\" \"listed\" 1500 >\n"
                                    "< 6 \"/mnt/nand1-2/rings/t.wav\" \"fromsize\" 0 >\n"
                                    "< 7 \"/mnt/nand1-2/rings/gone.wav\" \"missing\" 0 >\n"
                                    "< 8 \"/mnt/nand1-2/rings/dir.wav\" \"unreadable\" 0 >\n");
    // A listed length of 0 means that the length comes from the file size: 12345 / 8 = 1543. An
    // unlisted tune writes its error code to out as well, while a file that is missing or
    // unreadable leaves out alone.
    struct Case {
        int tune;
        int result;
        int out;  // 99: left as it was
    } cases[] = {
        {5, 1500, 1500}, {6, 12345 / 8, 12345 / 8}, {9, PLAYLIST_NOT_FOUND, PLAYLIST_NOT_FOUND},
        {7, PLAYLIST_NO_FILE, 99}, {8, PLAYLIST_READ_ERR, 99},
    };
    for (const Case& c : cases) {
        int out = 99;
        EXPECT_EQ(API_PlayList_GetUsingLength_ms(c.tune, &out), c.result) << "tune " << c.tune;
        EXPECT_EQ(out, c.out) << "tune " << c.tune;
    }
    unlink(root_->Path(PLAYLIST_FILE).c_str());
    int out = 99;
    // A missing list counts as an unlisted tune here, whereas PlayList_GetFileName reports
    // PLAYLIST_NO_FILE for it.
    EXPECT_EQ(API_PlayList_GetUsingLength_ms(5, &out), PLAYLIST_NOT_FOUND) << "no list: no tune";
    EXPECT_EQ(out, PLAYLIST_NOT_FOUND);
    rmdir(root_->Path("/mnt/nand1-2/rings/dir.wav").c_str());
}

TEST(PlayListUnitRoot, TheRootsTunesAreListedWavFilesOfTheirLength)
{
    // A root of its own, since the tests on the shared one rewrite and remove the list.
    UnitRoot_Fixture root;
    UnitPath_Reload();
    for (int tune : {0, 1, 2, 3, 4, 5, 19, 100, 101}) {
        int listed = 0;
        ASSERT_GT(API_PlayList_GetUsingLength_ms(tune, &listed), 0) << "tune " << tune;
        char name[PLAYLIST_NAME_LEN];
        ASSERT_EQ(PlayList_GetFileName(name, tune), PLAYLIST_OK);
        WAVE_DATA d = {open(root.Path(name).c_str(), O_RDONLY), 0, 0, 0, 0, 0};
        ASSERT_GE(d.fd, 0) << name;
        WaveHeader_Read(&d, name);
        struct stat st;
        fstat(d.fd, &st);
        close(d.fd);
        EXPECT_EQ(d.is_raw, 0) << name;
        EXPECT_EQ(d.rate, 8000) << name;
        EXPECT_EQ(d.nchannels, 1) << name;
        // 16 bytes a millisecond, within one period of the tone
        const int ms = int((st.st_size - d.hsize) / 16);
        EXPECT_NEAR(ms, listed, 3) << name;
    }
}

}  // namespace
