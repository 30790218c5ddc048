// ctest: tsan
// Video threads and the memo task meet at the snapshot: one photo per arming, and a stop that
// races an encode leaves a whole registered photo or none.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/variant.h"
#include "app/video_service/jpegcodec.h"
#include "support/jpeg_judge.h"
#include "support/jpegcodec_suite.h"
#include "support/sensor_frame.h"

namespace {

class JpegCodecRaceTest : public JpegCodecSuite {
protected:
    SensorBuffer camera_;

    std::string Name(int round)
    {
        char name[32];
        snprintf(name, sizeof name, "231122_1716%02d.jpg", round);
        return name;
    }
    size_t PhotosInRoom()
    {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_->Path(kRoom), ec)) n += e.is_regular_file();
        return n;
    }
};

// Two video threads hand their frames in at the same moment of one arming: one takes the
// photo, the other passes by.
TEST_F(JpegCodecRaceTest, TwoThreadsOneArmingOnePhoto)
{
    camera_.Draw(4);
    SyntheticYuv decoded(640, 480);
    decoded.Draw(4);
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(API_JpegCaptureStart(kRoom, Name(round).c_str(), &JpegCodecSuite::Ended), 0);
        std::barrier start(2);
        std::atomic<int> taken{0}, passed{0};
        auto thread = [&](const uint8_t* frame, int kind) {
            start.arrive_and_wait();
            int r = API_JpegCaptureing(frame, kind);
            (r == 0 ? taken : passed)++;
        };
        std::thread a(thread, camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
        std::thread b(thread, decoded.bytes.data(), 0);
        a.join();
        b.join();
        EXPECT_EQ(taken, 1);
        EXPECT_EQ(passed, 1);
        EXPECT_EQ(callbacks_, round + 1);
        EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    }
    EXPECT_EQ(PhotosInRoom(), size_t(kRounds));
    EXPECT_EQ(LocalMemoList_Num(), kRounds);
}

// The memo task cancels while a video thread encodes: either the photo was taken (whole,
// decodable, registered) and the cancel found nothing to end, or the cancel came first and
// no file was written. Each arming ends with exactly one callback.
TEST_F(JpegCodecRaceTest, StopRacingAnEncode)
{
    camera_.Draw(9);
    constexpr int kRounds = 6;
    int photos = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string name = Name(round);
        ASSERT_EQ(API_JpegCaptureStart(kRoom, name.c_str(), &JpegCodecSuite::Ended), 0);
        std::barrier start(2);
        int shot = 1, stop = 1;
        std::thread video([&] {
            start.arrive_and_wait();
            shot = API_JpegCaptureing(camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
        });
        std::thread memo([&] {
            start.arrive_and_wait();
            // let the encode start now and then, so both orders happen
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stop = API_JpegCaputureStop();
        });
        video.join();
        memo.join();
        EXPECT_EQ(callbacks_, round + 1);
        EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
        const std::string path = root_->Path(std::string(kRoom) + "/" + name);
        if (shot == 0) {
            ++photos;
            EXPECT_EQ(stop, -1);
            JudgedJpeg j = Judge_DecodeJpegFile(path);
            EXPECT_TRUE(j.ok);
            EXPECT_EQ(j.w, 720);
            EXPECT_TRUE(Registered(kRoom, name));
        } else {
            EXPECT_EQ(stop, 0);
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_FALSE(Registered(kRoom, name));
        }
    }
    EXPECT_EQ(LocalMemoList_Num(), photos);
}

// tarvisk's loop: its playback step stops whatever the codec does, also an armed snapshot
// that the camera thread is encoding at that moment. The stop waits for the encode: test.jpg
// is then whole, or (the stop first) not written, and the playback that follows shows it.
TEST_F(JpegCodecRaceTest, TheTestLoopsPlaybackStopRacingAnEncode)
{
    Variant_Select(ProgramKind::Tarvisk);
    camera_.Draw(5);
    const std::string unit_path = "/tmp/core_test/test.jpg", path = root_->Path(unit_path);
    // fifty passes of the loop, a frame arriving at each stop (the sanitizer stages run it too)
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(path);
        ASSERT_EQ(API_JpegCaptureStart("/tmp/core_test", "test.jpg", nullptr), 0);
        std::barrier start(2);
        int shot = 1, stop = 1;
        std::thread video([&] {
            start.arrive_and_wait();
            shot = API_JpegCaptureing(camera_.data(), JPEG_CAPTURE_KIND_SENSOR);
        });
        std::thread loop([&] {
            start.arrive_and_wait();
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            stop = API_jpegPlaybackStop();
        });
        video.join();
        loop.join();
        EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
        if (shot == 0) {
            EXPECT_EQ(stop, -1);
            EXPECT_TRUE(Judge_DecodeJpegFile(path).ok);
        } else {
            EXPECT_EQ(stop, 0);
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        EXPECT_EQ(API_JpegPlaybackStart(unit_path.c_str()), 0);
        EXPECT_EQ(API_jpegPlaybackStop(), 0);
    }
    EXPECT_EQ(LocalMemoList_Num(), 0);
    Variant_Select(ProgramKind::Station);
}

}  // namespace
