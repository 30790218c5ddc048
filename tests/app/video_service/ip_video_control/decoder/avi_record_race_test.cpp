// Three media threads feed the AVI writer while the memo task ends the recording: every file
// comes out whole, its index pointing at chunks that are there.
// ctest: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

// Each of ten rounds records a new file while three threads call API_Recording in a loop and the
// main thread ends the recording in the middle. The feeders go on until the stop flag is set after
// the end, so late calls must leave the finished file alone. Once they are joined, the file is
// read and its sizes, counts and index are checked against each other.
int Roomy(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000;
    *free_kb = 500;
    return 0;
}

std::atomic<int> ends{0};
void OnEnd() { ends++; }

TEST(AviRecordRace, FeedersRaceTheEnd)
{
    UnitRoot_Fixture root;
    UnitPath_Reload();
    MemoStorage_ResetForTest();
    MemoStorage_SetStatfsForTest(Roomy);
    AviRecord_ResetForTest();
    const std::string folder = "/mnt/sdcard/video/R1";
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ends = 0;
        const std::string name = "race" + std::to_string(round) + ".avi";
        // 60 s allow 1200 frames, far more than the 300 calls awaited in the last round, so the
        // budget should not end the recording first.
        ASSERT_EQ(API_RecordStart(folder.c_str(), name.c_str(), 60, OnEnd), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> fed{0};
        std::vector<std::thread> feeders;
        for (int t = 0; t < 3; ++t)
            feeders.emplace_back([&, t] {
                // The units are 200, 233 and 266 bytes long, so one feeder makes the writer pad.
                std::vector<uint8_t> u(200 + size_t(t) * 33, uint8_t(t));
                // All units lead with an SPS, so whichever thread comes first can begin the memo.
                const uint8_t head[5] = {0, 0, 0, 1, 0x67};
                std::memcpy(u.data(), head, 5);
                while (!stop) {
                    API_Recording(u.data(), int(u.size()));
                    fed++;
                }
            });
        // the end comes while all three feed
        while (fed < 30 * (round + 1)) std::this_thread::yield();
        EXPECT_EQ(API_RecordEnd(), 0);
        EXPECT_EQ(API_RecordState(), RECORD_IDLE);
        stop = true;
        for (auto& f : feeders) f.join();
        EXPECT_EQ(ends.load(), 1);

        std::ifstream is(root.Path(folder + "/" + name), std::ios::binary);
        const std::vector<uint8_t> f(std::istreambuf_iterator<char>(is), {});
        ASSERT_GT(f.size(), 326u);
        EXPECT_EQ(GetLe32(&f[4]), f.size() - 8);
        const size_t at = 322 + GetLe32(&f[318]);
        ASSERT_LE(at + 8, f.size());
        ASSERT_EQ(std::memcmp(&f[at], "idx1", 4), 0);
        const uint32_t n = GetLe32(&f[at + 4]) / 16;
        // The index must be the last thing in the file; a chunk written after the end would break
        // this sum.
        ASSERT_EQ(at + 8 + size_t(n) * 16, f.size());
        // Offsets 48 and 264 hold the video and audio counts of the header.
        EXPECT_EQ(n, GetLe32(&f[48]) + GetLe32(&f[264]));
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = &f[at + 8 + 16 * i];
            const size_t chunk = 322 + GetLe32(e + 8);
            // The chunk with its 8-byte head must end before idx1 begins.
            ASSERT_LE(chunk + 8 + GetLe32(e + 12), at);
            ASSERT_EQ(std::memcmp(&f[chunk], e, 4), 0);
        }
    }
    MemoStorage_ResetForTest();
}

}  // namespace
