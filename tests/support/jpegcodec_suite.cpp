/*
 * Gathers what outside tools say about a photo file, so that tests need not rely on the unit's own
 * EXIF and JPEG code. A step that fails leaves its fields of the verdict empty or not ok, and the
 * others still run.
 */
#include "support/jpegcodec_suite.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/unit_root.h"

PhotoVerdict JudgePhoto(const std::string& host_path)
{
    PhotoVerdict v;
    std::ifstream in(host_path, std::ios::binary);
    v.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string out;
    // -s3 prints bare values, one to a line in the order asked, which is how the two getline calls
    // tell them apart.
    if (Test_RunProgram({"exiftool", "-s3", "-d", "%Y:%m:%d %H:%M:%S", "-EXIF:ModifyDate", "-EXIF:DateTimeOriginal",
                         host_path},
                        &out) == 0) {
        std::istringstream lines(out);
        std::getline(lines, v.date_time);
        std::getline(lines, v.date_time_original);
    }
    std::string thumb;
    if (Test_RunProgram({"exiftool", "-b", "-ThumbnailImage", host_path}, &thumb) == 0) {
        v.thumbnail_bytes.assign(thumb.begin(), thumb.end());
        v.thumbnail = Judge_DecodeJpeg(reinterpret_cast<const uint8_t*>(thumb.data()), thumb.size());
    }
    v.photo = Judge_DecodeJpeg(v.bytes.data(), v.bytes.size(), true);
    return v;
}

long SecondsFromNow(const std::string& exif_date)
{
    struct tm tm {};
    const char* end = strptime(exif_date.c_str(), "%Y:%m:%d %H:%M:%S", &tm);
    // Text left over after the date is refused too; 1L << 30 seconds is about 34 years, beyond any
    // sensible tolerance.
    if (!end || *end) return 1L << 30;
    // -1 lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    return labs(long(difftime(time(nullptr), mktime(&tm))));
}
