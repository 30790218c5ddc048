// Tests of JPEG snapshots and playback on the PC drivers under one unit root: the codec, the
// memo storage and the device layer fresh for every test, sleeps recorded instead of slept,
// the snapshot's callback counted.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/memo/memo_storage.h"
#include "app/video_service/jpegcodec.h"
#include "board/pc_jpeg.h"
#include "support/dev_driver_suite.h"
#include "support/jpeg_judge.h"

class JpegCodecSuite : public DevDriverSuite {
protected:
    static constexpr const char* kRoom = "/mnt/nand1-2/photo/room01";

    void SetUp() override
    {
        DevDriverSuite::SetUp();
        // the root lives for the suite: no photo of an earlier test stays
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root_->Path(MEMO_NAND_BASE), ec))
            std::filesystem::remove_all(e.path(), ec);
        MemoStorage_ResetForTest();
        JpegCodec_ResetForTest();
        JpegCodec_SetSleepForTest(&JpegCodecSuite::RecordSleep);
        {
            std::lock_guard<std::mutex> g(lock_);
            sleeps_.clear();
        }
        callbacks_ = 0;
        callback_state_ = -1;
    }
    void TearDown() override
    {
        JpegCodec_ResetForTest();
        MemoStorage_ResetForTest();
        DevDriverSuite::TearDown();
    }

    static void RecordSleep(int ms)
    {
        std::lock_guard<std::mutex> g(lock_);
        sleeps_.push_back(ms);
    }
    static std::vector<int> Sleeps()
    {
        std::lock_guard<std::mutex> g(lock_);
        return sleeps_;
    }
    static void Ended(int state)
    {
        callback_state_ = state;
        ++callbacks_;
    }

    // the registered NAND photos of the room, by name
    static bool Registered(const std::string& folder, const std::string& name)
    {
        for (const LocalMemoEntry& e : LocalMemoList_Get())
            if (e.folder == folder && e.name == name) return true;
        return false;
    }

    static inline std::mutex lock_;
    static inline std::vector<int> sleeps_;
    static inline std::atomic<int> callbacks_{0};
    static inline std::atomic<int> callback_state_{-1};
};

// What the outside judges make of a photo file: its first bytes, exiftool's dates and
// thumbnail, and libjpeg-turbo's decoding of the thumbnail and of the photo (Y Cb Cr).
struct PhotoVerdict {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> thumbnail_bytes;  // as exiftool takes them out by IFD1's offset and length
    std::string date_time, date_time_original;  // as exiftool prints them
    JudgedJpeg thumbnail, photo;
};
PhotoVerdict JudgePhoto(const std::string& host_path);
// seconds between an EXIF date ("2024:01:02 03:04:05", local time) and now; a large number
// when the text is no date
long SecondsFromNow(const std::string& exif_date);
