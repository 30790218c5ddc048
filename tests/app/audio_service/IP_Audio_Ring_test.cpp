// The ring player's header walk over real files: where playing starts, the format it takes,
// and when a file plays raw.
#include "app/audio_service/IP_Audio_Ring.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_capture.h"
#include "support/wav_file.h"

namespace {

// The range copy keeps embedded zero bytes, which the RIFF length field in one case relies on.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The first part is taken by value, so shared constants such as kRiffFmt stay unchanged for the
// next case.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An empty chunk is only its 8-byte head, so 29 of them move the first sample from 44 to 44 + 232
// = 276.
WavSpec Junk(int chunks)
{
    WavSpec s;
    for (int i = 0; i < chunks; i++) s.chunks.push_back({"JUNK", {}});
    return s;
}

// These constants and the case table below build on one another; within one source file they are
// initialised from top to bottom, so their order must stay.
const std::vector<uint8_t> kData = WavSampleBytes(100);
const std::vector<uint8_t> kPlain = WavFile(WavSpec{}, kData);
const std::vector<uint8_t> kRiffFmt(kPlain.begin(), kPlain.begin() + 36);  // up to the data head

struct HeaderCase {
    const char* name;
    std::vector<uint8_t> file;
    int rate_before, channels_before;  // the last tune's format
    int is_raw, rate, channels, samplesize, hsize;
    const char* trace;  // a line the walk prints, or null
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Two extra format bytes make the format chunk 18 bytes long, so the samples start at 46 instead
// of 44.
WavSpec Stereo16k()
{
    WavSpec s;
    s.channels = 2;
    s.rate = 16000;
    s.fmt_extra = 2;
    return s;
}

WavSpec WithList()
{
    WavSpec s;
    s.chunks.push_back({"LIST", std::vector<uint8_t>(26, 'i')});
    return s;
}

// Bytes 22 and 23 hold the channel count; with zero there the walk falls back to raw although
// every chunk is well formed.
std::vector<uint8_t> NoChannels()
{
    std::vector<uint8_t> f = kPlain;
    f[22] = f[23] = 0;
    return f;
}

// The format length at bytes 16 to 19 is little-endian and becomes 0xFFFFFFF0, far more than the
// file holds.
std::vector<uint8_t> HugeFormatLength()
{
    std::vector<uint8_t> f = kPlain;
    f[16] = 0xF0, f[17] = f[18] = f[19] = 0xFF;
    return f;
}

// The 29 and 30 chunk cases both expect 276, for different reasons: 44 + 232 is the first sample,
// while 36 + 240 is the data head, 8 bytes before the samples.
const HeaderCase kHeaders[] = {
    {"plain", kPlain, 0, 0, 0, 8000, 1, 2, 44, nullptr},
    {"stereo_16000_with_a_longer_format", WavFile(Stereo16k(), kData), 0, 0, 0, 16000, 2, 2, 46, nullptr},
    {"a_list_chunk_is_skipped", WavFile(WithList(), kData), 0, 0, 0, 8000, 1, 2, 44 + 8 + 26,
     "skipping chunk=LIST len=26"},
    {"29_chunks_then_data", WavFile(Junk(29), kData), 0, 0, 0, 8000, 1, 2, 44 + 29 * 8, "skipping chunk=JUNK len=0"},
    // after 30 chunks playing starts where reading stopped: at the data head
    {"30_chunks_then_data", WavFile(Junk(30), kData), 0, 0, 0, 8000, 1, 2, 36 + 30 * 8, nullptr},
    {"not_riff_plays_raw_in_the_last_format", Cat(Bytes("RIFX"), kData), 16000, 2, 1, 16000, 2, 2, 0,
     "has .wav extension but wav header could be found."},
    {"a_raw_tune_before_any_wav_plays_8000_mono", Cat(Bytes("RIFX"), kData), 0, 0, 1, 8000, 1, 2, 0, nullptr},
    {"a_short_format_chunk", Cat(Bytes(std::string("RIFF\x10\0\0\0WAVE", 12)), Bytes("fmt \x10")), 8000, 1, 1, 8000, 1, 2, 0,
     "Wrong wav header: cannot read file"},
    {"a_short_chunk_head", Cat(kRiffFmt, Bytes("da")), 8000, 1, 1, 8000, 1, 2, 0, "Wrong wav header: cannot read file"},
    {"a_format_past_the_end", HugeFormatLength(), 8000, 1, 1, 8000, 1, 2, 0, "Wrong wav header: cannot read file"},
    {"no_channels", NoChannels(), 8000, 1, 1, 8000, 1, 2, 0, nullptr},
};

class WaveHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WaveHeader, WhereAndHowPlayingStarts)
{
    const HeaderCase& c = GetParam();
    TraceCapture trace;
    int fd = memfd_create("tune", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.file.data(), c.file.size()), ssize_t(c.file.size()));
    // Writing left the offset at the end of the file; without the rewind the walk would find
    // nothing to read.
    lseek(fd, 0, SEEK_SET);
    WAVE_DATA d = {fd, c.rate_before, c.channels_before, -1, 0, -1};
    WaveHeader_Read(&d, "/mnt/nand1-2/rings/t.wav");
    EXPECT_EQ(d.is_raw, c.is_raw);
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_EQ(d.nchannels, c.channels);
    EXPECT_EQ(d.samplesize, c.samplesize);
    EXPECT_EQ(d.hsize, c.hsize);
    // The descriptor's own position must agree with hsize: 0 after a fallback to raw, even though
    // the walk has already read part of the header.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), off_t(c.hsize)) << "the file is at the first sample";
    if (c.trace) {
        EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
    }
    if (!c.is_raw) {
        EXPECT_FALSE(trace.Contains("has .wav extension"));
    }
    close(fd);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WaveHeader, ::testing::ValuesIn(kHeaders),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
