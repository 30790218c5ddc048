/*
 * Builds a fixed 132-byte EXIF block by writing fields at set offsets. create_simple_EXIF lays
 * down the header, two directories holding the date and one for the thumbnail, whose rows Entry
 * writes through Put16u and Put32u. Those two follow a byte order shared by the whole process, so
 * changing it from another thread during a build would mix both orders in one block.
 */
#include "app/video_service/exif.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kTypeAscii = 2;
constexpr int kTypeLong = 4;
constexpr uint32_t kDateLen = 20;  // 19 characters and the zero byte

struct ExifRun {
    std::atomic<int> MotorolaOrder{0};
    std::atomic<time_t (*)(void)> now{nullptr};
};
ExifRun exif_run;

// one 12-byte IFD entry: tag, type, count, value or offset
uint8_t* Entry(uint8_t* p, int tag, int type, uint32_t count, uint32_t value)
{
    Put16u(p, tag);
    Put16u(p + 2, type);
    Put32u(p + 4, count);
    Put32u(p + 8, value);
    // Returning the next slot lets entries follow one another; after the last entry it is the
    // place of the next-IFD offset.
    return p + 12;
}

}  // namespace

void Exif_SetMotorolaOrder(int motorola) { exif_run.MotorolaOrder.store(motorola ? 1 : 0); }

int Exif_MotorolaOrder(void) { return exif_run.MotorolaOrder.load(); }

// The bytes are stored one at a time, so the pointer needs no alignment; 0x0132 becomes 32 01 in
// little-endian order.
void Put16u(void* short_ptr, int value)
{
    auto* p = static_cast<uint8_t*>(short_ptr);
    if (Exif_MotorolaOrder()) {
        p[0] = uint8_t(value >> 8);
        p[1] = uint8_t(value);
    } else {
        p[0] = uint8_t(value);
        p[1] = uint8_t(value >> 8);
    }
}

void Put32u(void* long_ptr, uint32_t value)
{
    auto* p = static_cast<uint8_t*>(long_ptr);
    if (Exif_MotorolaOrder()) {
        p[0] = uint8_t(value >> 24);
        p[1] = uint8_t(value >> 16);
        p[2] = uint8_t(value >> 8);
        p[3] = uint8_t(value);
    } else {
        p[0] = uint8_t(value);
        p[1] = uint8_t(value >> 8);
        p[2] = uint8_t(value >> 16);
        p[3] = uint8_t(value >> 24);
    }
}

uint32_t create_simple_EXIF(uint8_t* dst, uint32_t thumb_offset, uint32_t thumb_len)
{
    if (!dst) return 0;
    // Must agree with the "II" mark written below, and stays in force after the return.
    Exif_SetMotorolaOrder(0);
    memset(dst, 0, EXIF_BLOCK_LEN);
    memcpy(dst, "Exif\0\0", 6);
    memcpy(dst + 6, "II", 2);
    Put16u(dst + 8, 42);
    Put32u(dst + 10, 8);

    Put16u(dst + 14, 2);
    // Value offsets count from the TIFF header at byte 6, so 38 points to block byte 44, where the
    // date is copied.
    uint8_t* p = Entry(dst + 16, 0x0132, kTypeAscii, kDateLen, 38);
    p = Entry(p, 0x8769, kTypeLong, 1, 58);
    Put32u(p, 96);

    auto fn = exif_run.now.load();
    const time_t now = fn ? fn() : time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    // cut to 19 characters: the newline (and anything past a four-digit year) goes
    char text[64];
    snprintf(text, sizeof text, "%d:%02d:%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    char date[kDateLen] = {};
    memcpy(date, text, std::min(strlen(text), size_t(kDateLen - 1)));
    memcpy(dst + 44, date, kDateLen);

    Put16u(dst + 64, 1);
    p = Entry(dst + 66, 0x9003, kTypeAscii, kDateLen, 76);
    Put32u(p, 0);
    memcpy(dst + 82, date, kDateLen);

    Put16u(dst + 102, 2);
    p = Entry(dst + 104, 0x0201, kTypeLong, 1, thumb_offset);
    p = Entry(p, 0x0202, kTypeLong, 1, thumb_len);
    Put32u(p, 0);
    return EXIF_BLOCK_LEN;
}

void Exif_SetClockForTest(time_t (*now)(void)) { exif_run.now.store(now); }
