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
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "support/screen_check.h"
#include "support/unit_root.h"

namespace {

class GuiDemoScreenTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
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
        Reset();
        menu_resource_initial();
        EXPECT_EQ(DisplayOneMenu(menu, sub), 1) << menu;
        return Screen_Now();
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiDemoScreenTest, EachDemoMenuMatchesItsGolden)
{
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
    int left = 640, right = -1;
    for (int y = 450; y < 480; ++y)
        for (int x = 0; x < 135; ++x)
            if (pic.At(x, y) == Screen_Rgb(0xFFFF)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_GE(right, 0);
    EXPECT_GE(left, 10);
    EXPECT_LT(right, 130);
    EXPECT_LE(std::abs((left - 10) - (129 - right)), 3) << left << ".." << right;
    SelectCurIcon();
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 356, Screen_Rgb(0xFD20)}, {135, 356, Screen_Rgb(0x041F)}}));
    FixedCurIconCursor(1);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 356, Screen_Rgb(0x041F)}, {135, 356, Screen_Rgb(0xFD20)}}));

    // light under the QR boxes and the time lapse, dark from x = 245
    for (int menu : {4, 9}) {
        pic = Show(menu);
        EXPECT_TRUE(Screen_PixelsAre(pic, {{30, 0, Screen_Rgb(0xEF7D)}, {229, 479, Screen_Rgb(0xEF7D)},
                                           {50, 150, Screen_Rgb(0xEF7D)}, {244, 300, Screen_Rgb(0xEF7D)},
                                           {245, 300, Screen_Rgb(0x2124)}, {639, 200, Screen_Rgb(0x2124)}}));
    }
    EXPECT_TRUE(Screen_PixelsAre(Show(6), {{0, 100, Screen_Rgb(0xF79E)}, {400, 300, Screen_Rgb(0xF79E)}}));
}

TEST_F(GuiDemoScreenTest, VideoShowsThroughMenu8)
{
    Show(8);
    const int fd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    const size_t len = size_t(kPcFbWidth) * kPcFbHeight * 2 * 2;
    auto* video = static_cast<uint16_t*>(DevLayer_Mmap(fd, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    ASSERT_NE(video, MAP_FAILED);
    for (int i = 0; i < kPcFbWidth * kPcFbHeight; ++i) video[i] = 0x8410;
    const ScreenPicture pic = Screen_Now();
    EXPECT_TRUE(Screen_PixelsAre(pic, {{320, 240, Screen_Rgb(0x8410)}, {5, 5, Screen_Rgb(0x8410)},
                                       {20, 380, Screen_Rgb(0x07E0)}, {550, 410, Screen_Rgb(0x7BEF)}}));
    DevLayer_Munmap(video, len);
    DevLayer_Close(fd);
}

TEST_F(GuiDemoScreenTest, AQrSymbolOverTheLightAreaReadsBackAsItsText)
{
    Show(4);
    const std::string text = "sip:1001@192.168.1.20;pw-shown-only-here";
    ASSERT_EQ(qrenc_draw_bitmap(text.c_str(), 30, 0, 4, 200, 480), 0);
    const std::string png = Screen_Keep(Screen_Now(), "demo_menu_4_qr");
    std::string out;
    ASSERT_EQ(Test_RunProgram({"zbarimg", "--quiet", "--raw", png}, &out), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(out, text);
}

}  // namespace
