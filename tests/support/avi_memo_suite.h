// A test suite for the AVI memo writer, reader and player: the PC drivers behind a unit root,
// a card with room to spare, one clip of real frames for the whole suite (coded when first
// asked for), and memos written by the unit's own writer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/memo/memo_storage.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "support/dev_driver_suite.h"
#include "support/h264_clip.h"

inline std::vector<uint8_t> AviMemo_ReadFile(const std::string& host)
{
    std::ifstream is(host, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(is), {});
}

inline void AviMemo_WriteFile(const std::string& host, const std::vector<uint8_t>& b)
{
    std::ofstream os(host, std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class AviMemoSuite : public DevDriverSuite {
public:
    static constexpr const char* kMemoFolder = "/mnt/sdcard/video/R1";

protected:
    // 260 frames of 640 x 480 at 20 a second, an intra frame with its parameter sets at 0, 39,
    // 79, ... (the first one and then every 40 frames)
    static const H264Clip& Clip()
    {
        if (!clip_) clip_ = new H264Clip(H264Clip_Encode(640, 480, 260));
        return *clip_;
    }
    static void TearDownTestSuite()
    {
        delete clip_;
        clip_ = nullptr;
        DevDriverSuite::TearDownTestSuite();
    }
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        MemoStorage_ResetForTest();
        MemoStorage_SetStatfsForTest(Roomy);
        AviRecord_ResetForTest();
        CloseAviFile();
    }
    void TearDown() override
    {
        CloseAviFile();
        AviRecord_ResetForTest();
        MemoStorage_ResetForTest();
        DevDriverSuite::TearDown();
    }
    // a memo of the clip's first `frames` frames (a multiple of 20); its unit path
    std::string RecordMemo(const std::string& name, int frames = 200)
    {
        EXPECT_EQ(API_RecordStart(kMemoFolder, name.c_str(), frames / 20, nullptr), 0);
        for (int i = 0; i < frames; ++i) {
            const auto& u = Clip().units[size_t(i)];
            API_Recording(u.data(), int(u.size()));
        }
        EXPECT_EQ(API_RecordState(), RECORD_IDLE);
        return std::string(kMemoFolder) + "/" + name;
    }
    static int Roomy(const char*, uint64_t* free_kb, uint64_t* total_kb)
    {
        *total_kb = 1000;
        *free_kb = 500;
        return 0;
    }
    static inline H264Clip* clip_ = nullptr;
};
