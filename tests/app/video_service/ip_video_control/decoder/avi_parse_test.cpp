// The AVI reader on the writer's memos, on an AVI that ffmpeg wrote from the same stream, and
// on a table of malformed files.
#include "app/video_service/ip_video_control/decoder/avi_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "support/avi_memo_suite.h"
#include "support/trace_capture.h"

namespace {

// The tests record a memo with the suite's writer, or build an AVI with ffmpeg, and read it back
// through the reader under test. parseAviFile fills the one parse result that AviParset() returns,
// and getVideoFrame and getAudioFrame then fetch chunks by index from the file that is still open.
// Frames can therefore be read only between a successful parse and CloseAviFile. Header checks use
// that shared result, frame checks compare bytes with the clip's units, and the malformed files
// are made by patching single fields of a good memo at fixed offsets.
std::vector<uint8_t> ReadAll(const std::string& host) { return AviMemo_ReadFile(host); }
void WriteAll(const std::string& host, const std::vector<uint8_t>& b) { AviMemo_WriteFile(host, b); }
const std::string kFolder = AviMemoSuite::kMemoFolder;

using AviParse = AviMemoSuite;

// the frames read back are the units written (the writer pads odd ones with one 0 byte)
void ExpectFramesAreTheUnits(const H264Clip& clip, size_t n, bool padded)
{
    // getVideoFrame gets no buffer length, so the buffer must have the size of the biggest frame
    // that the parse found.
    const AVIFileParset& p = AviParset();
    std::vector<uint8_t> buf(p.maxFrameSize);
    for (uint32_t i = 0; i < n; ++i) {
        const auto& u = clip.units[i];
        const uint32_t got = getVideoFrame(buf.data(), i);
        // The rounding gives the next even number: a unit of 101 bytes reads back as 102, one of
        // 60 stays 60. Without padding in the chunk size the exact length is expected.
        ASSERT_EQ(got, padded ? (u.size() + 1) & ~size_t(1) : u.size()) << "frame " << i;
        // Only the unit's own bytes are compared, so a pad byte at the end of the buffer does not
        // matter here.
        ASSERT_EQ(std::memcmp(buf.data(), u.data(), u.size()), 0) << "frame " << i;
    }
}

TEST_F(AviParse, ReadsTheWritersMemo)
{
    const std::string memo = RecordMemo("memo.avi");
    ASSERT_EQ(parseAviFile(memo.c_str()), AVI_PARSE_OK);
    const AVIFileParset& p = AviParset();
    EXPECT_TRUE(p.isValid);
    EXPECT_TRUE(p.hasVideo);
    EXPECT_TRUE(p.hasAudio);
    EXPECT_TRUE(p.hasIndex);
    // The RIFF size leaves out the 8 bytes of its own tag and size field.
    EXPECT_EQ(p.fLen + 8, ReadAll(root_->Path(memo)).size());
    EXPECT_EQ(p.aviMainHeader.dwMicroSecPerFrame, 50000u);
    EXPECT_EQ(p.aviMainHeader.dwWidth, 640u);
    EXPECT_EQ(p.aviMainHeader.dwHeight, 480u);
    EXPECT_EQ(p.aviVideoStreamHeader.fccHandler, AviFourcc("h264"));
    EXPECT_EQ(p.aviVideoStreamHeader.dwRate, 20000u);
    EXPECT_EQ(p.aviVideoStreamHeader.rcFrame[2], 640);
    EXPECT_EQ(p.aviAudioStreamHeader.dwSuggestedBufferSize, 128u);
    EXPECT_EQ(p.bitmapInfo.biCompression, AviFourcc("h264"));
    EXPECT_EQ(p.bitmapInfo.biWidth, 640);
    EXPECT_EQ(p.waveInfo.nSamplesPerSec, 8000u);
    EXPECT_EQ(p.waveInfo.wBitsPerSample, 16u);
    EXPECT_EQ(p.waveInfo.cbSize, 18u);
    // This is the place of the "movi" type itself, from which the offsets in the index are
    // counted; the first chunk follows at 326.
    EXPECT_EQ(p.moviOff, 322u);
    EXPECT_EQ(getTotalVideoFrames(), 200u);
    // 200 frames at 50 ms are 10 s; 8000 samples of 2 bytes a second give 160000 bytes, which is
    // 1250 chunks of 128.
    EXPECT_EQ(getTotalAudioFrames(), 1250u);
    EXPECT_EQ(p.aviIndex.videoMap.size(), 200u);
    EXPECT_EQ(p.aviIndex.audioMap.size(), 1250u);
    size_t biggest = 0;
    // The writer's pad byte counts as part of the frame, so the biggest size is taken after
    // rounding up to even.
    for (size_t i = 0; i < 200; ++i) biggest = std::max(biggest, (Clip().units[i].size() + 1) & ~size_t(1));
    EXPECT_EQ(p.maxFrameSize, biggest);
    ExpectFramesAreTheUnits(Clip(), 200, true);
    std::vector<uint8_t> buf(p.maxFrameSize);
    // The audio call returns samples, not bytes: 128 / 2 = 64.
    EXPECT_EQ(getAudioFrame(buf.data(), 0), 64u) << "128 bytes of 16-bit mono";
    EXPECT_EQ(getAudioFrame(buf.data(), 1249), 64u);
    // Index 1249 is the last of 1250 chunks; an index equal to the count gives 0, as it does for
    // video below.
    EXPECT_EQ(getAudioFrame(buf.data(), 1250), 0u);
    EXPECT_EQ(getVideoFrame(buf.data(), 200), 0u);
    CloseAviFile();
    EXPECT_EQ(getVideoFrame(buf.data(), 0), 0u) << "no file open";
}

// ffmpeg writes JUNK, "vprp" (for a known aspect ratio), an INFO list with ISFT, a 16-byte audio format and odd chunk
// sizes; the reader takes its file as it takes a memo.
TEST_F(AviParse, ReadsAnAviThatFfmpegWrote)
{
    // ffmpeg runs on the host and needs host paths, while the parser is later given the unit's
    // path of the same file.
    const std::string raw = root_->Path("/tmp/clip.h264");
    {
        // The inner block closes the stream, so the whole clip is on disk before ffmpeg opens it.
        std::ofstream os(raw, std::ios::binary);
        for (size_t i = 0; i < 200; ++i)
            os.write(reinterpret_cast<const char*>(Clip().units[i].data()), std::streamsize(Clip().units[i].size()));
    }
    const std::string pcm = root_->Path("/tmp/silence.raw");
    // 160000 zero bytes are 10 s of 16-bit mono at 8000 Hz, as long as 200 frames at 20 a second.
    WriteAll(pcm, std::vector<uint8_t>(160000, 0));
    const std::string out = root_->Path("/tmp/ff.avi");
    std::string log;
    // The streams are copied, not encoded again, so the frames can be compared with the clip byte
    // for byte.
    ASSERT_EQ(Test_RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "h264", "-r", "20", "-i", raw, "-f",
                               "s16le", "-ar", "8000", "-ac", "1", "-i", pcm, "-c", "copy", "-aspect", "4:3", out},
                              &log),
              0)
        << log;
    const std::vector<uint8_t> f = ReadAll(out);
    const std::string text(f.begin(), f.end());
    // This checks the premise: without these chunks in the file the test would pass without
    // showing that the reader skips them.
    for (const char* s : {"JUNK", "vprp", "INFO", "ISFT"}) ASSERT_NE(text.find(s), std::string::npos) << s;
    size_t odd = 0;
    for (size_t i = 0; i < 200; ++i) odd += Clip().units[i].size() & 1;
    // At least one odd unit is needed, or padded and unpadded sizes could not be told apart.
    ASSERT_GT(odd, 0u);

    ASSERT_EQ(parseAviFile("/tmp/ff.avi"), AVI_PARSE_OK);
    const AVIFileParset& p = AviParset();
    EXPECT_TRUE(p.hasVideo && p.hasAudio && p.hasIndex);
    EXPECT_EQ(p.aviMainHeader.dwMicroSecPerFrame, 50000u);
    EXPECT_EQ(p.waveInfo.nSamplesPerSec, 8000u);
    EXPECT_EQ(p.waveInfo.nChannels, 1u);
    // A 16-byte format ends before the cbSize field, so the field must read as 0 and not as bytes
    // of the next chunk.
    EXPECT_EQ(p.waveInfo.cbSize, 0u) << "a 16-byte format chunk";
    EXPECT_EQ(getTotalVideoFrames(), 200u);
    EXPECT_EQ(p.aviIndex.videoMap.size(), 200u);
    // How ffmpeg cuts the sound into chunks is its own choice, so no exact count is expected.
    EXPECT_GT(p.aviIndex.audioMap.size(), 0u);
    // Here the chunk size holds the true odd length and the pad byte is not counted.
    ExpectFramesAreTheUnits(Clip(), 200, false);
}

TEST_F(AviParse, FileWithoutTheIndexFlagGivesNoFrames)
{
    const std::string memo = RecordMemo("noidx.avi", 20);
    std::vector<uint8_t> f = ReadAll(root_->Path(memo));
    // Offset 44 is dwFlags in the main header. Only the flag is cleared; the idx1 chunk stays in
    // the file and must still not be used.
    PutLe32(&f[44], GetLe32(&f[44]) & ~AVIF_HASINDEX);
    WriteAll(root_->Path(memo), f);
    ASSERT_EQ(parseAviFile(memo.c_str()), AVI_PARSE_OK);
    EXPECT_FALSE(AviParset().hasIndex);
    // The total comes from the header, so it stays 20 although no frame can be fetched.
    EXPECT_EQ(getTotalVideoFrames(), 20u);
    // The extra byte keeps the buffer from being empty if no index means a maxFrameSize of 0.
    std::vector<uint8_t> buf(AviParset().maxFrameSize + 1);
    EXPECT_EQ(getVideoFrame(buf.data(), 0), 0u);
    EXPECT_EQ(getAudioFrame(buf.data(), 0), 0u);
}

TEST_F(AviParse, MalformedFiles)
{
    const std::string memo = RecordMemo("good.avi", 20);
    const std::vector<uint8_t> good = ReadAll(root_->Path(memo));
    ASSERT_GT(good.size(), 1000u);
    // Offset 318 holds the movi size, which counts from 322, so the sum is the first byte after
    // the list.
    const size_t idx = 322 + GetLe32(&good[318]);  // idx1's head
    ASSERT_EQ(std::memcmp(&good[idx], "idx1", 4), 0);
    using Edit = std::vector<uint8_t> (*)(std::vector<uint8_t>, size_t idx);
    struct Case {
        const char* what;
        Edit edit;
        int rc;
        // A refused file must leave both maps empty, even though the parse result is shared with
        // the case before.
        size_t video, audio;  // map sizes when parsed
    };
    const Case cases[] = {
        {"empty file", [](std::vector<uint8_t>, size_t) { return std::vector<uint8_t>(); }, AVI_PARSE_BAD, 0, 0},
        {"not RIFF",
         [](std::vector<uint8_t> f, size_t) {
             std::memcpy(&f[0], "RIFX", 4);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"not AVI",
         [](std::vector<uint8_t> f, size_t) {
             std::memcpy(&f[8], "WAVE", 4);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"cut header",
         [](std::vector<uint8_t> f, size_t) {
             // The header list runs up to byte 314, so 200 bytes end inside it.
             f.resize(200);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"hdrl above 0x20000 bytes",
         [](std::vector<uint8_t> f, size_t) {
             // Offset 16 is the hdrl size. The file is made long enough to hold such a list, so
             // the limit is what refuses it and not the end of the file.
             PutLe32(&f[16], AVI_HDRL_MAX + 4);
             f.resize(AVI_HDRL_MAX + 64);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"a list in hdrl that is no strl",
         [](std::vector<uint8_t> f, size_t) {
             // Offset 96 is the type of the first list inside hdrl, the video stream's.
             std::memcpy(&f[96], "odml", 4);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"avih of 4 GB",
         [](std::vector<uint8_t> f, size_t) {
             // Offset 28 is the size of avih; added to a position in 32 bits it would wrap to a
             // small number.
             PutLe32(&f[28], 0xFFFFFFFF);
             return f;
         },
         AVI_PARSE_BAD, 0, 0},
        {"idx1 past the end",
         [](std::vector<uint8_t> f, size_t at) {
             // The index is read up to the end of the file, so all 20 video and 125 audio entries
             // are still found.
             PutLe32(&f[at + 4], 0xFFFFFFF0);
             return f;
         },
         AVI_PARSE_OK, 20, 125},
        {"index cut in an entry",
         [](std::vector<uint8_t> f, size_t) {
             // Entries are 16 bytes and audio comes last, so losing 8 bytes costs one audio entry:
             // 125 becomes 124.
             f.resize(f.size() - 8);
             return f;
         },
         AVI_PARSE_OK, 20, 124},
        {"entries past the file",
         [](std::vector<uint8_t> f, size_t at) {
             // Entries start 8 bytes after the idx1 head, with the offset at +8 and the size at
             // +12. Two video entries and one audio entry are spoiled, and just those are dropped:
             // 18 and 124 remain.
             PutLe32(&f[at + 8 + 8], 0xFFFFFF00);            // first video entry's offset
             PutLe32(&f[at + 8 + 16 + 12], 0xFFFFFFFF);      // second video entry's size
             PutLe32(&f[at + 8 + 16 * 20 + 12], uint32_t(f.size()));  // first audio entry's size
             return f;
         },
         AVI_PARSE_OK, 18, 124},
        {"unfinished memo: RIFF and movi of 4 GB",
         [](std::vector<uint8_t> f, size_t) {
             // With such sizes the end of movi, and so the index, cannot be found. The header is
             // still good, so the parse succeeds with empty maps.
             PutLe32(&f[4], 0xFFFFFFFF);
             PutLe32(&f[318], 0xFFFFFFFF);
             return f;
         },
         AVI_PARSE_OK, 0, 0},
        {"a chunk of 4 GB before the index",
         [](std::vector<uint8_t> f, size_t at) {
             // The false chunk sits where the index is looked for. In 32 bits 8 + 0xFFFFFFFF wraps
             // to 7, so a careless skip would go on near the real index instead of stopping.
             std::vector<uint8_t> junk = {'J', 'U', 'N', 'K', 0xFF, 0xFF, 0xFF, 0xFF};
             f.insert(f.begin() + long(at), junk.begin(), junk.end());
             return f;
         },
         AVI_PARSE_OK, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(root_->Path(kFolder + "/bad.avi"), c.edit(good, idx));
        EXPECT_EQ(parseAviFile((kFolder + "/bad.avi").c_str()), c.rc);
        const AVIFileParset& p = AviParset();
        EXPECT_EQ(p.aviIndex.videoMap.size(), c.video);
        EXPECT_EQ(p.aviIndex.audioMap.size(), c.audio);
        // every frame the maps name reads inside the buffer of maxFrameSize
        std::vector<uint8_t> buf(p.maxFrameSize);
        for (uint32_t i = 0; i < c.video; ++i) EXPECT_LE(getVideoFrame(buf.data(), i), p.maxFrameSize);
        // The audio result is not compared; the call is made so that a read past the buffer can
        // show under a memory checker.
        for (uint32_t i = 0; i < c.audio; ++i) getAudioFrame(buf.data(), i);
        CloseAviFile();
    }
    // A file that is not there has its own code, apart from that of a bad one.
    EXPECT_EQ(parseAviFile((kFolder + "/missing.avi").c_str()), AVI_PARSE_NO_FILE);
}

}  // namespace
