// The AVI memo writer fed real H.264 from the unit's encoder; the files are judged byte by
// byte and by ffprobe and ffmpeg.
#include "app/video_service/ip_video_control/decoder/avi_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "support/avi_memo_suite.h"
#include "support/trace_capture.h"

namespace {

// Each test starts a recording on a measured card that is faked, feeds access units through
// API_Recording and lets the recorder end on its frame budget, on a write error or by
// API_RecordEnd. The finished file is then read whole and checked at fixed offsets, for the header
// has one layout: the movi size at 318, its type at 322 and the first chunk at 326. Index()
// decodes the entries at the end for comparison with the chunks. free_percent steers the faked
// card and ends counts the end callbacks; both are set afresh for each test.
const std::string kFolder = AviMemoSuite::kMemoFolder;

int free_percent = 50;
// One percent is 1000 KB of the 100000 KB total, so free_percent sets the share exactly.
int Measure(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    if (free_percent < 0) return -1;  // no card
    *total_kb = 100000;
    *free_kb = uint64_t(free_percent) * 1000;
    return 0;
}

std::atomic<int> ends{0};
void OnEnd() { ends++; }

std::vector<uint8_t> ReadAll(const std::string& host) { return AviMemo_ReadFile(host); }

// One 16-byte index entry. The offset counts from the "movi" type at 322 to the chunk's head, so
// the first chunk has offset 4.
struct Entry {
    std::string id;
    uint32_t flags, offset, size;
};
// the idx1 entries of a memo file (its place from the movi list size)
std::vector<Entry> Index(const std::vector<uint8_t>& f)
{
    std::vector<Entry> out;
    const size_t at = 322 + GetLe32(&f[318]);
    // A missing index gives an empty list, which the callers notice by the count they expect.
    if (at + 8 > f.size() || std::memcmp(&f[at], "idx1", 4) != 0) return out;
    const uint32_t n = GetLe32(&f[at + 4]) / 16;
    // The second condition stops at the end of the file when the stated length is too big.
    for (uint32_t i = 0; i < n && at + 8 + 16 * (i + 1) <= f.size(); ++i) {
        const uint8_t* e = &f[at + 8 + 16 * i];
        out.push_back({std::string(reinterpret_cast<const char*>(e), 4), GetLe32(e + 4), GetLe32(e + 8),
                       GetLe32(e + 12)});
    }
    return out;
}

// a made-up access unit led by an SPS (or by a slice), len bytes
std::vector<uint8_t> FakeUnit(size_t len, bool sps, uint8_t fill = 0x5A)
{
    std::vector<uint8_t> u(len, fill);
    // The low five bits are the NAL type: 0x67 gives 7, an SPS, and 0x41 gives 1, a slice that is
    // no key picture.
    const uint8_t head[5] = {0, 0, 0, 1, uint8_t(sps ? 0x67 : 0x41)};
    // A unit shorter than the head takes only what fits; with 4 bytes it is a bare start code
    // without a NAL byte.
    std::memcpy(u.data(), head, std::min(len, sizeof head));
    return u;
}

class AviRecord : public AviMemoSuite {
protected:
    void SetUp() override
    {
        AviMemoSuite::SetUp();
        MemoStorage_SetStatfsForTest(Measure);
        free_percent = 50;
        ends = 0;
    }
    // The recorder takes the unit's paths, the checks and ffmpeg need the host's.
    std::string Host(const std::string& name) const { return root_->Path(kFolder + "/" + name); }
    // feeds clip frames from `from` until the recorder ends by itself; the frames fed
    int FeedUntilIdle(int from)
    {
        // Dropped frames count as fed too. The loop also stops at the end of the clip, so a
        // recorder that does not end cannot hang the test.
        int i = from;
        while (API_RecordState() != RECORD_IDLE && i < int(Clip().units.size())) {
            const auto& u = Clip().units[size_t(i++)];
            API_Recording(u.data(), int(u.size()));
        }
        return i - from;
    }
};

TEST_F(AviRecord, TenSecondMemoHasTheMemoLayout)
{
    ASSERT_EQ(Clip().units.size(), 260u);
    ASSERT_TRUE(H264Clip_LeadsWithSps(Clip().units[0]));
    ASSERT_FALSE(H264Clip_LeadsWithSps(Clip().units[1]));
    // Feeding starts at unit 1, so the first SPS met is at unit 39: units 1 to 38 are dropped and
    // 39 to 238 become the memo.
    ASSERT_TRUE(H264Clip_LeadsWithSps(Clip().units[39]));
    TraceCapture tc;
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "211122_171604.avi", 10, OnEnd), 0);
    EXPECT_EQ(API_RecordState(), RECORD_START);
    EXPECT_EQ(FeedUntilIdle(1), 238);  // 38 frames before the SPS, then 200
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(tc.Contains("avi file written"));
    EXPECT_TRUE(tc.Contains("  - codec: h264\n"));
    EXPECT_TRUE(tc.Contains("  - TotalFrame: 200\n"));
    EXPECT_TRUE(tc.Contains("  - AudioFrame: 1250\n"));

    const std::vector<uint8_t> f = ReadAll(Host("211122_171604.avi"));
    ASSERT_GT(f.size(), AVI_MEMO_HEADER_LEN);
    size_t video_bytes = 0;
    // A chunk is an 8-byte head and the unit rounded up to even.
    for (int i = 39; i < 239; ++i) video_bytes += 8 + ((Clip().units[size_t(i)].size() + 1) & ~size_t(1));
    // 326 bytes come before the first chunk; the sound adds 1250 chunks of 136 bytes.
    const uint32_t movi_end = uint32_t(326 + video_bytes + 1250 * (8 + 128));
    const uint32_t idx_len = (200 + 1250) * 16;
    ASSERT_EQ(f.size(), movi_end + 8 + idx_len);
    struct Field {
        const char* what;
        size_t at;
        uint32_t want;
    };
    // The sizes leave out their own tag and size field: RIFF counts from 8, movi from 322. The
    // frame count stands twice, in the main header and in the video stream's.
    const Field fields[] = {
        {"RIFF size", 4, uint32_t(f.size() - 8)},
        {"avih dwMicroSecPerFrame", 32, 50000},
        {"avih dwFlags", 44, 0x910},
        {"avih dwTotalFrames", 48, 200},
        {"avih dwStreams", 56, 1},
        {"avih dwWidth", 64, 640},
        {"avih dwHeight", 68, 480},
        {"video dwRate", 132, 20000},
        {"video dwLength", 140, 200},
        {"video dwSampleSize", 152, 640 * 480},
        {"bitmap biSizeImage", 192, 640 * 480},
        {"audio dwLength", 264, 1250},
        {"audio nSamplesPerSec", 300, 8000},
        {"movi size", 318, movi_end - 322},
        {"idx1 length", movi_end + 4, idx_len},
    };
    for (const Field& x : fields) EXPECT_EQ(GetLe32(&f[x.at]), x.want) << x.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[movi_end]), 4), "idx1");
    // cbSize has only 16 bits, so it cannot go into the table of 32-bit fields.
    EXPECT_EQ(GetLe16(&f[312]), 18) << "cbSize";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[322]), 4), "movi");

    const std::vector<Entry> idx = Index(f);
    ASSERT_EQ(idx.size(), 1450u);
    std::vector<int> keys;
    // The index lists all video entries first and then all audio, although the chunks are
    // interleaved in the file.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(idx[size_t(i)].id, "00dc");
        if (idx[size_t(i)].flags == AVIIF_KEYFRAME) keys.push_back(i);
        const auto& u = Clip().units[size_t(39 + i)];
        EXPECT_EQ(idx[size_t(i)].size, (u.size() + 1) & ~size_t(1));
        // the entry points at its chunk
        const size_t at = 322 + idx[size_t(i)].offset;
        // The bound comes first, so that the comparisons below stay inside the file's bytes.
        ASSERT_LE(at + 8 + u.size(), f.size());
        EXPECT_EQ(std::memcmp(&f[at], "00dc", 4), 0);
        EXPECT_EQ(std::memcmp(&f[at + 8], u.data(), u.size()), 0) << "frame " << i;
    }
    // A frame is marked as key when it leads with an SPS, here every 40th: memo frame 40 is clip
    // unit 79.
    EXPECT_EQ(keys, (std::vector<int>{0, 40, 80, 120, 160}));
    int silent = 0;
    for (size_t i = 200; i < idx.size(); ++i) {
        silent += idx[i].id == "01wb" && idx[i].flags == AVIIF_KEYFRAME && idx[i].size == 128;
        if (i > 200) {
            EXPECT_GT(idx[i].offset, idx[i - 1].offset) << "audio entries in file order";
        }
    }
    EXPECT_EQ(silent, 1250);
    // 11 silent chunks follow the first frame, 6 the second
    EXPECT_EQ(idx[200].offset, idx[0].offset + 8 + idx[0].size);
    // Entry 211 is 200 + 11, the first sound after the second frame. A second of 20 frames gets 11
    // + 19 x 6 = 125 chunks, which is 16000 bytes.
    EXPECT_EQ(idx[211].offset, idx[1].offset + 8 + idx[1].size);
    EXPECT_EQ(idx[217].offset, idx[2].offset + 8 + idx[2].size);
}

// ffprobe and ffmpeg, knowing nothing of this code, read the memo as the player must.
TEST_F(AviRecord, FfprobeReadsTheMemo)
{
    // Feeding again starts in the middle of a group, so a memo that kept the frames before the SPS
    // would show as decoder errors.
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "memo.avi", 10, nullptr), 0);
    FeedUntilIdle(1);
    ASSERT_EQ(API_RecordState(), RECORD_IDLE);
    const std::string file = Host("memo.avi");
    std::string out;
    ASSERT_EQ(Test_RunProgram({"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-show_entries",
                               "stream=codec_name,width,height,r_frame_rate,nb_read_frames,nb_read_packets,"
                               "sample_rate,channels:format=duration",
                               "-of", "default=nw=1", file},
                              &out),
              0)
        << out;
    const char* want[] = {"codec_name=h264",      "width=640",           "height=480",
                          "r_frame_rate=20/1",    "nb_read_frames=200",  "codec_name=pcm_s16le",
                          "sample_rate=8000",     "channels=1",          "nb_read_packets=1250",
                          "duration=10.000000"};
    for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << " in\n" << out;
    ASSERT_EQ(Test_RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags",
                               "-of", "csv=p=0", file},
                              &out),
              0);
    std::istringstream lines(out);
    std::string line;
    int packets = 0, key = 0;
    while (std::getline(lines, line)) {
        packets++;
        // ffprobe marks a key packet with a K in its flags.
        key += line.find('K') != std::string::npos;
    }
    EXPECT_EQ(packets, 200);
    // 200 frames with a key every 40 make 5.
    EXPECT_EQ(key, 5);
    // decoding the whole file: no error line
    ASSERT_EQ(Test_RunProgram({"sh", "-c", "ffmpeg -nostdin -v error -i \"$0\" -f null - 2>&1", file}, &out), 0);
    // Error lines are sent to the same output, so an empty text means a clean decode.
    EXPECT_EQ(out, "");
}

TEST_F(AviRecord, OddFrameIsPaddedAndShortOnesDropped)
{
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "odd.avi", 10, OnEnd), 0);
    const auto slice = FakeUnit(60, false);
    API_Recording(slice.data(), int(slice.size()));  // before the SPS: not written
    const auto tiny = FakeUnit(4, true);
    API_Recording(tiny.data(), 4);  // too short for the NAL check
    API_Recording(nullptr, 0);
    // None of the three calls counts as a first frame, so the recorder still waits for an SPS.
    EXPECT_EQ(API_RecordState(), RECORD_START);
    const auto odd = FakeUnit(101, true, 0x77);
    API_Recording(odd.data(), int(odd.size()));
    // The first unit with an SPS moves the state from waiting to running.
    EXPECT_EQ(API_RecordState(), RECORD_RUN);
    API_Recording(slice.data(), int(slice.size()));
    EXPECT_EQ(API_RecordEnd(), 0);
    EXPECT_EQ(ends.load(), 1);
    const std::vector<uint8_t> f = ReadAll(Host("odd.avi"));
    // The first video chunk takes 8 + 102 = 110 bytes after the header.
    ASSERT_GT(f.size(), 326u + 110);
    EXPECT_EQ(std::memcmp(&f[326], "00dc", 4), 0);
    // The chunk size includes the pad byte, so 101 is stored as 102.
    EXPECT_EQ(GetLe32(&f[330]), 102u);
    EXPECT_EQ(std::memcmp(&f[334], odd.data(), 101), 0);
    EXPECT_EQ(f[334 + 101], 0);
    // Sound starts right after the pad byte, at 334 + 102 = 436.
    EXPECT_EQ(std::memcmp(&f[334 + 102], "01wb", 4), 0);
    const std::vector<Entry> idx = Index(f);
    // Two video entries, and 11 + 6 silent chunks for the first two frames.
    ASSERT_EQ(idx.size(), 2u + 17u);
    EXPECT_EQ(idx[0].size, 102u);
    EXPECT_EQ(idx[0].offset, 4u);
    EXPECT_EQ(idx[0].flags, AVIIF_KEYFRAME);
    EXPECT_EQ(idx[1].size, 60u);
    EXPECT_EQ(idx[1].flags, 0u);
    EXPECT_EQ(GetLe32(&f[48]), 2u);
    EXPECT_EQ(GetLe32(&f[264]), 17u);
}

TEST_F(AviRecord, EndBeforeAnyFrameLeavesNoFile)
{
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "empty.avi", 10, OnEnd), 0);
    EXPECT_TRUE(root_->Exists(kFolder + "/empty.avi"));
    // The file is created at the start, so an end without any frame has to remove it and reports
    // -1.
    EXPECT_EQ(API_RecordEnd(), -1);
    EXPECT_FALSE(root_->Exists(kFolder + "/empty.avi"));
    // The callback runs even though no memo came out of it.
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(API_RecordState(), RECORD_IDLE);
    EXPECT_EQ(API_RecordEnd(), 0) << "nothing running";
    // The file must be removed without a shell command.
    EXPECT_EQ(root_->ShellLog().find("rm"), std::string::npos);
}

TEST_F(AviRecord, RefusedStarts)
{
    struct Case {
        const char* what;
        int free_percent;
        std::string folder, name;
        bool busy;
    };
    const Case cases[] = {
        {"card 91 % full", 9, kFolder, "a.avi", false},
        {"no card", -1, kFolder, "a.avi", false},
        {"a recording runs", 50, kFolder, "a.avi", true},
        {"name that does not fit", 50, kFolder, std::string(60, 'n'), false},
        {"path that does not fit", 50, "/mnt/sdcard/video/" + std::string(150, 'r'), "a.avi", false},
        {"folder that cannot be made", 50, kFolder + "/blocked/in", "a.avi", false},
    };
    // A plain file stands in the way, so a folder below it cannot be created.
    root_->WriteFile(kFolder + "/blocked", "a file where a folder should be");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset drops the recording that the busy case leaves running; otherwise the later
        // cases would be refused for the wrong reason.
        AviRecord_ResetForTest();
        free_percent = 50;
        if (c.busy) {
            ASSERT_EQ(API_RecordStart(kFolder.c_str(), "first.avi", 10, nullptr), 0);
        }
        // The case's value is set only now, since the first recording of the busy case needs a
        // card with room.
        free_percent = c.free_percent;
        EXPECT_EQ(API_RecordStart(c.folder.c_str(), c.name.c_str(), 10, nullptr), -1);
        // A refused start must not disturb the recording that runs.
        EXPECT_EQ(API_RecordState(), c.busy ? RECORD_START : RECORD_IDLE);
        EXPECT_FALSE(root_->Exists(c.folder + "/" + c.name));
    }
    AviRecord_ResetForTest();
    free_percent = 10;  // exactly 10 % free is enough
    EXPECT_EQ(API_RecordStart(kFolder.c_str(), "b.avi", 10, nullptr), 0);
}

TEST_F(AviRecord, BudgetInFramesFromTheSeconds)
{
    struct Case {
        int seconds, frames;
    };
    // Seconds are held to 1 to 60 and multiplied by 20: -5 counts as 1 and gives 20 frames, 61
    // counts as 60 and gives 1200.
    const Case cases[] = {{0, 20}, {-5, 20}, {1, 20}, {3, 60}, {60, 1200}, {61, 1200}};
    const auto unit = FakeUnit(40, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ends = 0;
        ASSERT_EQ(API_RecordStart(kFolder.c_str(), "b.avi", c.seconds, OnEnd), 0);
        int fed = 0;
        // The cap of 2000 lies above the largest budget, so a recorder that never ends fails the
        // count below and does not hang.
        while (API_RecordState() != RECORD_IDLE && fed < 2000) {
            API_Recording(unit.data(), int(unit.size()));
            fed++;
        }
        // The last frame of the budget ends the recording within its own call; no further call is
        // needed.
        EXPECT_EQ(fed, c.frames);
        EXPECT_EQ(ends.load(), 1);
        const std::vector<uint8_t> f = ReadAll(Host("b.avi"));
        ASSERT_GT(f.size(), 326u);
        EXPECT_EQ(GetLe32(&f[48]), uint32_t(c.frames));
        // Each 20 frames carry 125 sound chunks, so 1200 frames have 7500.
        EXPECT_EQ(GetLe32(&f[264]), uint32_t(c.frames / 20 * 125));
    }
}

// A card that fills up in the middle of a frame: the memo ends with the frames before it and
// its index points only at chunks that are there.
TEST_F(AviRecord, FullCardEndsTheMemoWithTheFramesBefore)
{
    const auto unit = FakeUnit(3001, true);
    // header + 5 frames: 326 + 5 x (8 + 3002) + (11 + 4 x 6) x 136
    const rlim_t good = 326 + 5 * 3010 + 35 * 136;
    // good is 20136 bytes. The sixth video chunk needs 3010 more and fails at 1500, while the
    // index of 8 + 40 x 16 = 648 bytes still fits.
    const rlim_t limit = good + 1500;  // frame 6's video chunk does not fit; its index would
    ASSERT_LT(8 + (5 + 35) * 16, 1500);
    struct sigaction ign {}, old {};
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
    // recorder can handle.
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit lim = was;
    // Only the soft limit is lowered, so the old one can be put back afterwards.
    lim.rlim_cur = limit;
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "full.avi", 10, OnEnd), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    TraceCapture tc;
    // The sixth call meets the limit; the last two find the recorder idle and must change nothing.
    for (int i = 0; i < 8; ++i) API_Recording(unit.data(), int(unit.size()));
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(API_RecordState(), RECORD_IDLE);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(tc.Contains("the memo ends with the frames before"));
    const std::vector<uint8_t> f = ReadAll(Host("full.avi"));
    // The size matches exactly, so what was written of the sixth chunk is gone and the index
    // starts at good.
    ASSERT_EQ(f.size(), good + 8 + (5 + 35) * 16);
    EXPECT_EQ(GetLe32(&f[48]), 5u);
    EXPECT_EQ(GetLe32(&f[264]), 35u);
    EXPECT_EQ(GetLe32(&f[4]), f.size() - 8);
    const std::vector<Entry> idx = Index(f);
    ASSERT_EQ(idx.size(), 40u);
    // Every chunk named by the index ends at or before the last whole one.
    for (const Entry& e : idx) EXPECT_LE(322 + e.offset + 8 + e.size, good);
}

TEST_F(AviRecord, EmptyAudioChunkOnlyWhileAFileIsOpen)
{
    const uint8_t pcm[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(API_WriteEmptyAudio(pcm, 7), -1);
    ASSERT_EQ(API_RecordStart(kFolder.c_str(), "au.avi", 10, nullptr), 0);
    const auto unit = FakeUnit(40, true);
    API_Recording(unit.data(), int(unit.size()));
    EXPECT_EQ(API_WriteEmptyAudio(pcm, 7), 0);
    EXPECT_EQ(API_RecordEnd(), 0);
    const std::vector<Entry> idx = Index(ReadAll(Host("au.avi")));
    // One video entry, then 11 silent chunks for the first frame and the one written here.
    ASSERT_EQ(idx.size(), 1u + 12u);
    EXPECT_EQ(idx.back().id, "01wb");
    // The 7 bytes are padded to 8, by the same rule as for video.
    EXPECT_EQ(idx.back().size, 8u);
}

}  // namespace
