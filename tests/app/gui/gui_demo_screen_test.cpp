// The demo resource set (build/res) as a person sees it.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fcntl.h>

#include <string>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/menu_pages.h"
#include "app/sip/sip_account.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "support/screen_check.h"
#include "support/unit_root.h"

namespace {

// Every picture starts from the same state, as the GUI modules and the device layer keep their
// data between calls and are reset before and after each test.
class GuiDemoScreenTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Goes from the menu resources down to the device layer they draw on, so the display is reset
    // last.
    void Reset()
    {
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // the unit's start-up, then one menu on a clean screen
    ScreenPicture Show(int menu, int sub = 0)
    {
        // Resetting here as well lets one test show several menus without traces of the one
        // before.
        Reset();
        menu_resource_initial();
        EXPECT_EQ(DisplayOneMenu(menu, sub), 1) << menu;
        return Screen_Now();
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiDemoScreenTest, EachDemoMenuMatchesItsGolden)
{
    // The trace names the menu in a failure message, as the loop goes on after a mismatch.
    for (int menu : {1, 2, 3, 4, 5, 6, 8, 9, 10, 21}) {
        SCOPED_TRACE(menu);
        EXPECT_TRUE(Screen_MatchesGolden(Show(menu), "demo_menu_" + std::to_string(menu)));
    }
    EXPECT_TRUE(Screen_MatchesGolden(Show(1, 31), "demo_menu_1_sub_31"));
}

TEST_F(GuiDemoScreenTest, IconsTextsAndBackgroundsAtTheirPlaces)
{
    ScreenPicture pic = Show(1);
    // icon 7 normal at (10, 356); its text "Monitor" centred in the 120-pixel box below it
    EXPECT_TRUE(Screen_PixelsAre(pic, {{10, 356, Screen_Rgb(0x041F)}, {129, 445, Screen_Rgb(0x041F)}}));
    // Start values that no pixel can have: if no white is found, right stays at -1 and the
    // assertion after the loops stops the test.
    int left = 640, right = -1;
    // Searches the strip below the first icon and ends at x = 134, just before the next icon, so
    // that one's text is not measured.
    for (int y = 450; y < 480; ++y)
        for (int x = 0; x < 135; ++x)
            if (pic.At(x, y) == Screen_Rgb(0xFFFF)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0);
    EXPECT_GE(left, 10);
    EXPECT_LT(right, 130);
    // Compares the free space on both sides of the text, allowing 3 pixels of difference. Text
    // from 40 to 98 would leave 30 and 31 and pass.
    EXPECT_LE(std::abs((left - 10) - (129 - right)), 3) << left << ".." << right;
    // Selection changes the icon at x = 10 and leaves its neighbour at 135 normal. The cursor step
    // further down swaps the two colours.
    SelectCurIcon();
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 356, Screen_Rgb(0xFD20)}, {135, 356, Screen_Rgb(0x041F)}}));
    FixedCurIconCursor(1);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 356, Screen_Rgb(0x041F)}, {135, 356, Screen_Rgb(0xFD20)}}));

    // light under the QR boxes and the time lapse, dark from x = 245 (menu 4) and 290 (menu 9)
    for (auto [menu, dark] : {std::pair{4, 245}, std::pair{9, 290}}) {
        pic = Show(menu);
        // The points at dark - 1 and dark fix the panel's edge to the exact column: on menu 4, x =
        // 244 is light and 245 is dark.
        EXPECT_TRUE(Screen_PixelsAre(pic, {{30, 0, Screen_Rgb(0xEF7D)}, {229, 479, Screen_Rgb(0xEF7D)},
                                           {50, 150, Screen_Rgb(0xEF7D)}, {dark - 1, 300, Screen_Rgb(0xEF7D)},
                                           {dark, 300, Screen_Rgb(0x2124)}, {639, 200, Screen_Rgb(0x2124)}}))
            << menu;
    }
    EXPECT_TRUE(Screen_PixelsAre(Show(6), {{0, 100, Screen_Rgb(0xF79E)}, {400, 300, Screen_Rgb(0xF79E)}}));
}

TEST_F(GuiDemoScreenTest, VideoShowsThroughMenu8)
{
    // The menu is drawn before the framebuffer is opened, because Show resets the device layer.
    Show(8);
    const int fd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Two bytes per pixel and room for two full pictures; the loop below fills the first of them.
    const size_t len = size_t(kPcFbWidth) * kPcFbHeight * 2 * 2;
    auto* video = static_cast<uint16_t*>(DevLayer_Mmap(fd, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    ASSERT_NE(video, MAP_FAILED);
    for (int i = 0; i < kPcFbWidth * kPcFbHeight; ++i) video[i] = 0x8410;
    const ScreenPicture pic = Screen_Now();
    // The first two points have nothing drawn over them and take the video's colour; the other two
    // belong to the menu and must keep their own.
    EXPECT_TRUE(Screen_PixelsAre(pic, {{320, 240, Screen_Rgb(0x8410)}, {5, 5, Screen_Rgb(0x8410)},
                                       {20, 380, Screen_Rgb(0x07E0)}, {550, 410, Screen_Rgb(0x7BEF)}}));
    DevLayer_Munmap(video, len);
    DevLayer_Close(fd);
}

// what the pages draw over the demo set stays on its panel and the screen: each QR symbol keeps
// a light quiet zone of four modules around it and reads back, from a short text to the longest
// the unit makes (the sizes at which the symbol is largest in each box among them); the
// account page's texts lie on the dark panel, the time lapse on the light one
TEST_F(GuiDemoScreenTest, PageDrawingsStayOnTheirPanelsAndTheirQrSymbolsReadBack)
{
    const ScreenRgb light = Screen_Rgb(0xEF7D), dark = Screen_Rgb(0x2124);
    // The boxes come from the constants in the pages' header, so the test follows when a page
    // moves its symbol.
    const struct {
        int menu, x, y, w, h;
    } boxes[] = {{4, M4_QR_X, M4_QR_Y, M4_QR_W, M4_QR_H}, {9, M9_QR_X, M9_QR_Y, M9_QR_W, M9_QR_H}};
    // Four modules of MENU_PAGE_SCALE pixels each, the width of the light border a QR reader
    // needs.
    const int quiet = 4 * MENU_PAGE_SCALE;
    for (const auto& b : boxes)
        for (int len : {20, 180, 220, SIPCFG_QR_TEXT_MAX}) {
            SCOPED_TRACE("menu " + std::to_string(b.menu) + ", " + std::to_string(len) + " characters");
            Show(b.menu);
            std::string text = "<USER>02c05e000001001</USER><PSW>k3";
            // The fixed start has 35 characters, so a length of 180 gets 145 letters added; for 20
            // nothing is added and the resize below cuts the text short.
            for (size_t i = 0; text.size() < size_t(len); ++i) text += char('a' + i % 26);
            text.resize(size_t(len));
            ASSERT_EQ(qrenc_draw_bitmap(text.c_str(), b.x, b.y, MENU_PAGE_SCALE, b.w, b.h), 0);
            const ScreenPicture pic = Screen_Now();
            // The bounds start inside out and close in on the pixels that are not light. If the
            // box is empty, x1 stays at -1 and the assertion below stops the test.
            int x0 = pic.w, y0 = pic.h, x1 = -1, y1 = -1;
            for (int y = b.y; y < b.y + b.h; ++y)
                for (int x = b.x; x < b.x + b.w; ++x)
                    if (pic.At(x, y) != light) {
                        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                    }
            ASSERT_GE(x1, 0);
            // These four assertions have to come before the next loops, which read pixels up to
            // the quiet zone's outer edge and must not leave the picture.
            ASSERT_GE(x0 - quiet, 0);
            ASSERT_GE(y0 - quiet, 0);
            ASSERT_LT(x1 + quiet, pic.w);
            ASSERT_LT(y1 + quiet, pic.h);
            // Counts pixels that are not light in the ring around the symbol and skips the symbol
            // itself. The ring may reach beyond the box, so a dark panel or another drawing too
            // close to it is found as well.
            int crossed = 0;
            for (int y = y0 - quiet; y <= y1 + quiet; ++y)
                for (int x = x0 - quiet; x <= x1 + quiet; ++x)
                    if ((x < x0 || x > x1 || y < y0 || y > y1) && pic.At(x, y) != light) ++crossed;
            EXPECT_EQ(crossed, 0) << "symbol " << x0 << ".." << x1 << " x " << y0 << ".." << y1;
            std::string out;
            const std::string png = Screen_Keep(pic, "demo_menu_" + std::to_string(b.menu) + "_qr_" + std::to_string(len));
            // With --raw the program prints the decoded text without the name of the code type. It
            // still adds a line end, which is removed before the comparison.
            ASSERT_EQ(Test_RunProgram({"zbarimg", "--quiet", "--raw", png}, &out), 0) << out;
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            EXPECT_EQ(out, text);
        }

    // the widest account of 15 hex characters (12 of the unit, 3 of the monitor) in the big face
    Show(4);
    // Measures a text in the big face. Each converted character takes two bytes, so the size
    // passed on is twice the count returned. The fonts must be loaded, which is why a menu is
    // shown first.
    auto width = [](const std::string& text) {
        uint8_t units[2 * EXT_STRING_MAX_CHARS];
        const int n = utf82unicode(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()), units,
                                   EXT_STRING_MAX_CHARS);
        return get_one_unicode_string_size(global_unicode_row1(), units, 2 * n, FONT_SIZE_BIG, 0);
    };
    // Tries 15 repeats of each hex digit and keeps the widest. The glyph widths come from the
    // font, so the worst case is measured and not assumed.
    std::string account;
    for (char c : std::string("0123456789abcdef"))
        if (width(std::string(15, c)) > width(account)) account = std::string(15, c);
    // Where the pages place their texts, with the longest content for the account and password
    // fields, and the colour of the panel each text should lie on.
    const struct {
        int menu, x, y;
        std::string text;
        ScreenRgb panel;
    } rows[] = {
        {4, M4_LABEL_X, M4_SERVER_Y, "Server:", dark},       {4, M4_VALUE_X, M4_SERVER_Y, "sip.default.invalid", dark},
        {4, M4_VALUE_X, M4_NAME_Y, account, dark},           {4, M4_VALUE_X, M4_ADDR_Y, "1205", dark},
        {4, M4_VALUE_X, M4_PWD_Y, std::string(M4_PWD_MAX, '*'), dark}, {4, 30, 12, "59:59", light},
        {9, 30, 12, "59:59", light},
    };
    for (const auto& r : rows) {
        // No text is drawn here: the test works out the rectangle the text would cover and checks
        // that its four corners have the panel's colour.
        SCOPED_TRACE(r.text);
        const ScreenPicture pic = Show(r.menu);
        const int w = width(r.text), h = global_unicode_row1()->height;
        EXPECT_LE(r.x + w, pic.w);
        // A text that is too wide has already failed the check above, but the test goes on, so the
        // right corner is held inside the picture.
        for (int x : {r.x, std::min(r.x + w, pic.w) - 1})
            for (int y : {r.y, r.y + h - 1}) EXPECT_EQ(pic.At(x, y), r.panel) << x << "," << y;
    }
}

}  // namespace
