/*
 * Turns RGB565 screens and PNG files into one packed RGB form and judges pictures in it. A picture
 * comes from the frame buffer in process or from a file that is polled until a condition holds. It
 * then goes to one of the three judges, which report through gtest assertion results. The golden
 * judge also writes pictures: the golden itself when asked to, otherwise the actual picture and a
 * diff for a failure. The OSD update list is separate and comes from the device layer's recorded
 * calls.
 */
#include "support/screen_check.h"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/byte_order.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "support/wait_until.h"

namespace {

constexpr int kChannelSlack = 8;
constexpr double kMaxDifferingShare = 0.001;

std::string ScreensDir()
{
    std::string dir = STATION_BINARY_DIR "/test-screens";
    std::error_code ec;
    // The error_code form does not throw, and a directory that already exists is no error.
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::string RgbText(const ScreenRgb& c)
{
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

}  // namespace

ScreenRgb Screen_Rgb(uint16_t v)
{
    // Each channel's top bits are repeated in its low bits, so full scale stays full scale: red 31
    // gives 248 | 7 = 255 and green 63 gives 252 | 3 = 255. A plain shift would stop at 248 and
    // 252.
    uint8_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return {uint8_t(r << 3 | r >> 2), uint8_t(g << 2 | g >> 4), uint8_t(b << 3 | b >> 2)};
}

bool Screen_ReadPng(const std::string& path, ScreenPicture* pic)
{
    png_image img;
    // libpng's simplified API needs the struct zeroed and the version set before its first call.
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    // The begin call fills in the size and the file's own format. Setting RGB afterwards asks for
    // a conversion, and it has to come before PNG_IMAGE_SIZE, which works from the format.
    img.format = PNG_FORMAT_RGB;
    pic->w = int(img.width);
    pic->h = int(img.height);
    pic->rgb.assign(PNG_IMAGE_SIZE(img), 0);
    // Row stride 0 means tightly packed rows, as At() indexes them. When decoding fails here, pic
    // already has the new size, so callers must go by the result.
    return png_image_finish_read(&img, nullptr, pic->rgb.data(), 0, nullptr) != 0;
}

bool Screen_WritePng(const std::string& path, const ScreenPicture& pic)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = png_uint_32(pic.w);
    img.height = png_uint_32(pic.h);
    img.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&img, path.c_str(), 0, pic.rgb.data(), 0, nullptr) != 0;
}

ScreenPicture Screen_Now()
{
    std::vector<uint16_t> s = PcFb_Screen();
    ScreenPicture pic;
    pic.w = kPcFbWidth;
    pic.h = kPcFbHeight;
    pic.rgb.resize(s.size() * 3);
    // Three bytes per RGB565 value, in the same row order, so pixel i starts at byte 3 * i.
    for (size_t i = 0; i < s.size(); ++i) {
        ScreenRgb c = Screen_Rgb(s[i]);
        memcpy(&pic.rgb[3 * i], c.data(), 3);
    }
    return pic;
}

bool Screen_WaitForPicture(const std::string& png_path, const std::function<bool(const ScreenPicture&)>& cond,
                           ScreenPicture* pic, int ms)
{
    // A file that is missing or cannot be decoded yet counts as not there yet and is tried again;
    // cond sees only pictures read in full. After a timeout pic holds whatever the last try left,
    // not a match.
    return WaitUntil([&] { return Screen_ReadPng(png_path, pic) && cond(*pic); }, ms);
}

ScreenPicture Screen_KnownRendering(const std::function<void()>& draw)
{
    // Both resets come before osd_Initial so that the OSD starts on a fresh frame buffer, and draw
    // needs the OSD started. What was on the screen before is lost: take Screen_Now() first when
    // comparing the two.
    GuiOsd_ResetForTest();
    DevLayer_ResetForTest();
    osd_Initial();
    draw();
    return Screen_Now();
}

::testing::AssertionResult Screen_PixelsAre(const ScreenPicture& pic, const std::vector<ScreenPixel>& pixels)
{
    // Stops at the first pixel that is off; an empty list succeeds.
    for (const ScreenPixel& p : pixels) {
        if (p.x < 0 || p.y < 0 || p.x >= pic.w || p.y >= pic.h)
            return ::testing::AssertionFailure() << "(" << p.x << ", " << p.y << ") is outside the picture";
        if (pic.At(p.x, p.y) != p.rgb)
            return ::testing::AssertionFailure() << "pixel (" << p.x << ", " << p.y << ") is " << RgbText(pic.At(p.x, p.y))
                                                 << ", expected " << RgbText(p.rgb);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Screen_RegionEqual(const ScreenPicture& actual, const ScreenPicture& expected, int x, int y,
                                              int w, int h)
{
    if (actual.w != expected.w || actual.h != expected.h)
        return ::testing::AssertionFailure() << "pictures of different sizes";
    // An empty region is refused, since the loops below would compare nothing and succeed.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > actual.w || y + h > actual.h)
        return ::testing::AssertionFailure() << "region " << x << "," << y << " " << w << "x" << h
                                             << " is not inside the picture";
    int differ = 0;
    std::string first;
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            if (actual.At(i, j) != expected.At(i, j)) {
                // Only the first mismatch in row order is described; the later ones just add to
                // the count.
                if (!differ++)
                    first = "(" + std::to_string(i) + ", " + std::to_string(j) + ") is " + RgbText(actual.At(i, j)) +
                            ", the known rendering has " + RgbText(expected.At(i, j));
            }
    if (differ) return ::testing::AssertionFailure() << differ << " pixels differ, first " << first;
    return ::testing::AssertionSuccess();
}

std::string Screen_Keep(const ScreenPicture& pic, const std::string& name)
{
    std::string path = ScreensDir() + "/" + name + ".png";
    Screen_WritePng(path, pic);
    return path;
}

::testing::AssertionResult Screen_MatchesGolden(const ScreenPicture& actual, const std::string& name)
{
    const std::string golden = STATION_SOURCE_DIR "/tests/app/gui/golden/" + name + ".png";
    const char* update = getenv("STATION_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites. The judge then succeeds without comparing anything, so
    // such a run says nothing about the picture.
    if (update && !strcmp(update, "1")) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(golden).parent_path(), ec);
        if (!Screen_WritePng(golden, actual)) return ::testing::AssertionFailure() << "cannot write " << golden;
        return ::testing::AssertionSuccess() << "golden rewritten: " << golden;
    }
    ScreenPicture want;
    if (!Screen_ReadPng(golden, &want)) {
        std::string kept = Screen_Keep(actual, name);
        return ::testing::AssertionFailure() << "no golden picture " << golden << " (actual kept in " << kept
                                             << "; STATION_UPDATE_GOLDEN=1 writes it)";
    }
    // The sizes must agree before the loops below, which index both pictures with the actual one's
    // width and height.
    if (want.w != actual.w || want.h != actual.h) {
        std::string kept = Screen_Keep(actual, name);
        return ::testing::AssertionFailure() << "golden is " << want.w << "x" << want.h << ", actual " << actual.w << "x"
                                             << actual.h << " (kept in " << kept << ")";
    }
    ScreenPicture diff = actual;
    size_t differ = 0;
    for (int y = 0; y < actual.h; ++y)
        for (int x = 0; x < actual.w; ++x) {
            ScreenRgb a = actual.At(x, y), g = want.At(x, y);
            bool off = false;
            // One channel is enough to mark the pixel. Against a golden value of 100, 108 still
            // matches and 109 is off.
            for (int c = 0; c < 3; ++c) off |= std::abs(int(a[c]) - int(g[c])) > kChannelSlack;
            uint8_t* d = &diff.rgb[(size_t(y) * actual.w + x) * 3];
            if (off) {
                ++differ;
                d[0] = 255, d[1] = 0, d[2] = 255;
            } else {
                // what matches, dimmed, so the magenta stands out
                for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] / 3);
            }
        }
    const size_t total = size_t(actual.w) * actual.h;
    // The limit itself still passes: of 10000 pixels 10 may differ, and 11 fail. The diff picture
    // is kept only on failure.
    if (double(differ) > kMaxDifferingShare * double(total)) {
        std::string kept = Screen_Keep(actual, name);
        std::string diffs = Screen_Keep(diff, name + "-diff");
        return ::testing::AssertionFailure() << differ << " of " << total << " pixels differ from " << golden
                                             << " (actual " << kept << ", diff " << diffs << ")";
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::array<uint32_t, 4>> Screen_OsdUpdates()
{
    constexpr uint32_t kOsdReq = 0x400476A0, kUpdate = 7;
    std::vector<std::array<uint32_t, 4>> out;
    // The size is tested before the block is read: five 32-bit little-endian words are needed, the
    // command at byte 0 and x, y, w, h at bytes 4, 8, 12 and 16. Shorter blocks and other commands
    // are passed over.
    for (const DevCall& c : DevLayer_Calls("/dev/fb0"))
        if (c.op == DevOp::Ioctl && c.request == kOsdReq && c.block.size() >= 20 && GetLe32(c.block.data()) == kUpdate)
            out.push_back({GetLe32(&c.block[4]), GetLe32(&c.block[8]), GetLe32(&c.block[12]), GetLe32(&c.block[16])});
    return out;
}
