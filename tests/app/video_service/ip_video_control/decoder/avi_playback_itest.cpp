// The AVI memo player on the real clock: a 10 s memo takes about 10 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/memo/memo_storage.h"
#include "app/video_service/ip_video_control/decoder/avi_playback.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "support/dev_driver_suite.h"
#include "support/h264_clip.h"
#include "support/wait_until.h"

namespace {

int Roomy(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000;
    *free_kb = 500;
    return 0;
}

using AviPlaybackRealTime = DevDriverSuite;

TEST_F(AviPlaybackRealTime, TenSecondMemoTakesTenSeconds)
{
    MemoStorage_ResetForTest();
    MemoStorage_SetStatfsForTest(Roomy);
    AviRecord_ResetForTest();
    const H264Clip clip = H264Clip_Encode(640, 480, 200);
    const std::string memo = "/mnt/sdcard/video/R1/rt.avi";
    ASSERT_EQ(API_RecordStart("/mnt/sdcard/video/R1", "rt.avi", 10, nullptr), 0);
    for (const auto& u : clip.units) API_Recording(u.data(), int(u.size()));
    ASSERT_EQ(API_RecordState(), RECORD_IDLE);

    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(API_PlaybackStart(memo.c_str(), nullptr, nullptr), 0);
    ASSERT_TRUE(WaitUntil([] { return GetPlaybackState() == RECORD_PLAYBACK_IDLE; }, 120000));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    API_PlaybackClose();
    // the deadlines are absolute: never sooner than 200 periods; later only by what a loaded
    // machine costs
    EXPECT_GE(s, 9.95);
    EXPECT_LT(s, 30.0);
    MemoStorage_ResetForTest();
}

}  // namespace
