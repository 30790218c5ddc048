/*
 * Checks that menu pages, icons, sprites and labels come out of the resource files as the right
 * pixels, cursor state and update rectangles. ResBuilder_Menu turns a manifest into index and data
 * files, menu_resource_load reads them, and once osd_Initial has run the drawing calls paint what
 * Screen_Now and Screen_OsdUpdates report. Drawing a menu also fills the state behind
 * GetOneMenuData, which touch and cursor calls then work on, so they need a drawn page. Several
 * tests alter or delete files after the build to see what is refused and what still goes on.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "res_builder/res_builder.h"
#include "support/screen_check.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Rect = std::array<uint32_t, 4>;
// Also what a place reads back as when nothing was painted there or when it was cleared, so tests
// compare with it to prove that something is absent.
const ScreenRgb kBlack = Screen_Rgb(0);

// icons 1 and 3 share the edge x = 20; icon 2 has no selected look
const char* kSet =
    "image icon 1 w=20 h=10 colour=F800 sel=07E0\n"
    "image icon 2 w=20 h=10 colour=001F\n"
    "image icon 3 w=20 h=10 colour=F81F sel=07FF\n"
    "image text 2 w=30 h=8 colour=FFE0\n"
    "image bkgd 1 w=40 h=20 colour=8410\n"
    "menu 1 bkgd=1 bx=600\n"
    "entry tab=2 icon=1 x=0 y=0 r=20 b=10\n"
    "entry tab=1 icon=3 x=20 y=0 r=40 b=10\n"
    "entry icon=2 x=100 y=100 tx=100 ty=120\n"
    "menu 2\n"
    "entry tab=1 icon=1 x=300 y=300\n";

class GuiMenuResTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // These five modules keep their state outside the fixture. A module left out here would carry
    // pages, translations or recorded calls from one test into the next.
    void Reset()
    {
        GuiMenuRes_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    std::string Res(const std::string& name) const { return root_.Path("/mnt/nand1-2/res/" + name); }
    // the set written over the demo set, loaded, and the OSD started
    void Load(const std::string& manifest)
    {
        std::string error;
        ASSERT_EQ(ResBuilder_Menu(manifest, "", RES_DEFAULT_CAPTION_TTF, root_.Path("/mnt/nand1-2/res"), &error), 0)
            << error;
        // Not reached when the build fails, since the ASSERT above returns from Load; the calling
        // test itself carries on.
        Reload();
    }
    void Reload()
    {
        // The order matters: the engine forgets the old set, reads the indexes, then the OSD
        // starts. Recorded calls are cleared last, so updates made during start-up are not counted
        // by a test. Language and font state is left alone.
        GuiMenuRes_ResetForTest();
        menu_resource_load();
        osd_Initial();
        DevLayer_ClearCalls();
    }
    // a file's bytes changed in place, then loaded again
    void Patch(const std::string& name, size_t at, const std::vector<uint8_t>& bytes)
    {
        // Opening for both reading and writing keeps the rest of the file; writing alone would
        // empty it first.
        std::fstream f(Res(name), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Closed before Reload so that the new bytes have left the stream's buffer when the engine
        // reads the file.
        f.close();
        Reload();
    }
    static std::vector<uint8_t> Le32(uint32_t v)
    {
        std::vector<uint8_t> b(4);
        PutLe32(b.data(), v);
        return b;
    }
    // true when no pixel of the screen shows anything
    static bool Blank(const ScreenPicture& p)
    {
        for (uint8_t c : p.rgb)
            if (c) return false;
        return true;
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiMenuResTest, AMenuDrawsItsIconsTextsAndBackgroundAndBuildsItsCursorLists)
{
    Load(kSet);
    // -1 means that no page is drawn; a touch that misses the icons of a drawn page gives 0
    // instead.
    EXPECT_EQ(TouchKeyMapToIcon(5, 5), -1);  // nothing drawn yet
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    // The points are first and last pixels of the images. The 30 by 8 text at 100,120 ends at
    // 129,127, and the 40 by 20 background at x = 600 ends at 639,19, with 599 still black.
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{0, 0, Screen_Rgb(0xF800)},
                                                {39, 9, Screen_Rgb(0xF81F)},
                                                {100, 100, Screen_Rgb(0x001F)},
                                                {129, 127, Screen_Rgb(0xFFE0)},
                                                {600, 0, Screen_Rgb(0x8410)},
                                                {639, 19, Screen_Rgb(0x8410)},
                                                {599, 0, kBlack}}));
    // Rectangles are x, y, width, height. The whole page is shown by one update of the full
    // screen, not by one per image.
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{0, 0, 640, 480}}));
    const OneMenuData* p = GetOneMenuData();
    EXPECT_EQ(p->tab_count, 2);
    // The lists hold entry positions in the menu, not icon numbers. Tab 1 belongs to the second
    // entry, so slot 0 holds 1, and that entry's icon 3 is where the cursor starts.
    EXPECT_EQ(p->tab_list[0], 1);
    EXPECT_EQ(p->tab_list[1], 0);
    EXPECT_EQ(p->notab_count, 1);
    EXPECT_EQ(p->notab_list[0], 2);
    EXPECT_EQ(GetCurIcon(), 3);
    EXPECT_EQ(p->prev_cursor, 1);
    EXPECT_EQ(GetCurMenuCnt(), 1);
    EXPECT_EQ(p->drawn, 1);
    // Two coordinates packed into 16 bits each. An icon that is not on the page gives 0, the same
    // value as an icon at 0,0.
    EXPECT_EQ(OSD_GetIconXY(2), 100u | 100u << 16);
    EXPECT_EQ(OSD_GetIconXY(9), 0u);

    // a menu that does not exist keeps the engine's state but leaves no page drawn: the old
    // page's icons answer no touch, cursor or look
    TraceCapture tc;
    // Cleared here so that the check for no updates covers the failed draw and the calls after it.
    DevLayer_ClearCalls();
    EXPECT_EQ(DisplayOneMenu(3, 0), 0);
    EXPECT_TRUE(tc.Contains("have no menu data!"));
    EXPECT_EQ(GetCurMenuCnt(), 1);
    EXPECT_EQ(p->drawn, 0);
    EXPECT_EQ(TouchKeyMapToIcon(5, 5), -1);
    FixedCurIconCursor(1);
    SelectCurIcon();
    EXPECT_EQ(DisplayOneFuncIcon(1, 1), -1);
    EXPECT_EQ(GetCurIcon(), 3);
    EXPECT_TRUE(Screen_OsdUpdates().empty());

    ASSERT_EQ(DisplayOneMenu(2, 0), 1);
    // The failed draw of menu 3 left no trace in the history: the previous menu is still 1.
    EXPECT_EQ(p->prev_menu, 1);
    DisableOneMenu();
    EXPECT_EQ(GetCurMenuCnt(), 0);
    EXPECT_EQ(p->prev_menu, 0);
    EXPECT_EQ(TouchKeyMapToIcon(300, 300), -1);
}

// the background kept from the last draw serves only while res.dat is the file it came from
TEST_F(GuiMenuResTest, ABackgroundIsReadAgainOnceResDatChanges)
{
    const std::string set = "image bkgd 1 w=40 h=20 colour=8410\nmenu 1 bkgd=1 bx=600\nentry icon=1 x=0 y=0\n";
    Load(set);
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{600, 0, Screen_Rgb(0x8410)}, {639, 19, Screen_Rgb(0x8410)}}));
    // the same layout in another colour, copied over res.dat in place: same size, same offsets
    const std::string other = root_.Path("/tmp/other");
    std::filesystem::create_directories(other);
    std::string error;
    std::string recoloured = set;
    recoloured.replace(recoloured.find("8410"), 4, "F800");
    ASSERT_EQ(ResBuilder_Menu(recoloured, "", RES_DEFAULT_CAPTION_TTF, other, &error), 0) << error;
    // Equal sizes mean that the file's length cannot give the change away, and equal offsets keep
    // the indexes already in memory valid.
    ASSERT_EQ(std::filesystem::file_size(other + "/res.dat"), std::filesystem::file_size(Res("res.dat")));
    std::filesystem::copy_file(other + "/res.dat", Res("res.dat"), std::filesystem::copy_options::overwrite_existing);
    // No Reload comes before this draw, so the draw itself has to notice that the kept background
    // is out of date.
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{600, 0, Screen_Rgb(0xF800)}, {639, 19, Screen_Rgb(0xF800)}}));
}

TEST_F(GuiMenuResTest, TouchesGoToTheEarlierTabOrderThenToIconsWithoutOne)
{
    Load(kSet);
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    const OneMenuData* p = GetOneMenuData();
    TraceCapture tc;
    // The rows run in order on one page and build on each other. At 20,5 icons 1 and 3 both match,
    // and icon 3 wins with tab order 1, at cursor position 0. At 41,5, one past icon 3's right
    // edge, nothing matches, so icon 2 and cursor 1 stay from the row before.
    const struct {
        int x, y, result, icon, cursor;
        const char* trace;
    } cases[] = {
        {20, 5, 1, 3, 0, "match is tab icon = 3"},     // the shared edge: tab order 1 wins
        {19, 10, 1, 1, 1, "match is tab icon = 1"},    // both edges inclusive
        {110, 105, 1, 2, 1, "match no tab icon = 2"},  // the cursor stays
        {41, 5, 0, 2, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(TouchKeyMapToIcon(c.x, c.y), c.result);
        EXPECT_EQ(GetCurIcon(), c.icon);
        EXPECT_EQ(p->cursor, c.cursor);
        if (c.trace) {
            EXPECT_TRUE(tc.Contains(c.trace));
        }
    }
    EXPECT_TRUE(tc.Contains("KeyGrid.x=20,KeyGrid.y=5"));
}

TEST_F(GuiMenuResTest, PaintingOneIconAndMovingTheCursor)
{
    Load(kSet);
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    DevLayer_ClearCalls();
    // no selected look: nothing painted, the text's rectangle updated
    EXPECT_EQ(DisplayOneFuncIcon(2, 1), 0);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{100, 100, Screen_Rgb(0x001F)}}));
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{100, 120, 30, 8}}));
    DevLayer_ClearCalls();
    // Icon 9 is not on this page: -1, against the 0 above for an icon that is there but has no
    // selected look.
    EXPECT_EQ(DisplayOneFuncIcon(9, 1), -1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());

    // Takes a position in the tab order, not an icon number: position 1 is tab 2, which is icon 1.
    // Icon 3 is repainted plain first and then icon 1 selected, hence the order of the two
    // updates.
    FixedCurIconCursor(1);
    EXPECT_EQ(GetCurIcon(), 1);
    EXPECT_EQ(GetOneMenuData()->prev_icon, 3);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{0, 0, Screen_Rgb(0x07E0)}, {39, 0, Screen_Rgb(0xF81F)}}));
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{20, 0, 20, 10}, {0, 0, 20, 10}}));
    // positions past the tab list are ignored
    DevLayer_ClearCalls();
    FixedCurIconCursor(2);
    FixedCurIconCursor(-1);
    EXPECT_EQ(GetCurIcon(), 1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());
    // Together these two calls repeat what a cursor move paints: the previous icon plain, then the
    // current one selected. They leave the cursor where it is.
    RestoreOldIcon();
    SelectCurIcon();
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{20, 0, 20, 10}, {0, 0, 20, 10}}));
}

TEST_F(GuiMenuResTest, ATranslationIsDrawnInPlaceOfTheTextImage)
{
    ASSERT_EQ(init_ext_font(), 0);
    std::string error;
    ASSERT_EQ(ResBuilder_Lang("== language.ini ini\n[language flag]\ndef = ENG\ntotal = 1\ncur = ENG\nenable = ENG\n"
                              "[language name]\nENG = English\n[language file]\n"
                              "ENG = p.txt\n== p.txt utf16le\nICON_TEXT_002,Two,WW\n",
                              root_.Path("/mnt/nand1-2/res"), &error),
              0)
        << error;
    ASSERT_EQ(load_language_ini(), 0);
    ASSERT_EQ(load_menu_unicode_resource(), 0);
    // Loading the set resets the menu engine but not the language or the font, so the translation
    // of text 2 read above is still there for the draws. Menu 3 differs in having left=1, for
    // which another text colour is expected.
    Load(std::string(kSet) + "menu 3\nentry icon=2 x=200 y=200 tx=200 ty=220 left=1\n");
    for (int menu : {1, 3}) {
        SCOPED_TRACE(menu);
        ClearAllOsdLayersWithoutLogWin();
        ASSERT_EQ(DisplayOneMenu(menu, 0), 1);
        const ScreenPicture pic = Screen_Now();
        const int tx = menu == 1 ? 100 : 200, ty = menu == 1 ? 120 : 220;
        // Yellow is the colour of the text image, so a count of zero shows that the image was left
        // out and not merely drawn over. The text is only checked for being there, with more than
        // 10 pixels in its colour, because the shapes depend on the font.
        int yellow = 0, text = 0;
        for (int y = ty; y < ty + 30; ++y)
            for (int x = tx; x < tx + 40; ++x) {
                yellow += pic.At(x, y) == Screen_Rgb(0xFFE0);
                text += pic.At(x, y) == Screen_Rgb(menu == 1 ? 0xFFFF : 0x5ACB);
            }
        EXPECT_EQ(yellow, 0);
        EXPECT_GT(text, 10);
    }
}

TEST_F(GuiMenuResTest, ASubPageIsAppendedUpTo39Entries)
{
    std::string m = "image icon 1 w=2 h=2 colour=FFFF\nmenu 10\n";
    for (int i = 0; i < 30; ++i) m += "entry tab=" + std::to_string(i + 1) + " icon=1 x=" + std::to_string(i * 4) + " y=0\n";
    m += "menu 11\n";
    for (int i = 0; i < 15; ++i) m += "entry icon=1 x=" + std::to_string(i * 4) + " y=100\n";
    // a count above 39 uses 39
    m += "menu 12 count=60\n";
    for (int i = 0; i < 39; ++i) m += "entry icon=1 x=" + std::to_string(i * 4) + " y=200\n";
    Load(m);
    ASSERT_EQ(DisplayOneMenu(10, 11), 1);
    const OneMenuData* p = GetOneMenuData();
    // Menu 10 brings 30 entries, which leaves room for 9 of menu 11's 15. The ninth has x = 8 * 4
    // = 32 and lands at position 38; the tenth, at x = 36, is dropped, and position 39 stays
    // empty.
    EXPECT_EQ(p->rec.count, 39);
    EXPECT_EQ(p->rec.icon[38].y, 100);
    EXPECT_EQ(p->rec.icon[38].x, 32);
    EXPECT_EQ(p->rec.icon[39].code, 0);
    EXPECT_EQ(p->tab_count, 30);
    EXPECT_EQ(p->notab_count, 9);
    EXPECT_EQ(p->cur_sub, 11);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{32, 100, Screen_Rgb(0xFFFF)}, {36, 100, kBlack}}));
    ASSERT_EQ(DisplayOneMenu(12, 0), 1);
    EXPECT_EQ(p->rec.count, 39);
    EXPECT_EQ(p->notab_count, 39);
}

TEST_F(GuiMenuResTest, AGapInTabOrderLeavesAnEmptySlotAndTabsAbove40AreIgnored)
{
    Load("image icon 1 w=2 h=2 colour=FFFF\nimage icon 2 w=2 h=2 colour=F800\nimage icon 3 w=2 h=2 colour=001F\n"
         "menu 1\nentry tab=1 icon=1 x=0 y=0\nentry tab=3 icon=2 x=10 y=0\nentry tab=41 icon=3 x=20 y=0\n");
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    const OneMenuData* p = GetOneMenuData();
    // The count is of filled slots, not the highest one: tabs 1 and 3 give 2, yet slot 2 is in
    // use. A loop that stops at tab_count would miss it. Tab 41 is dropped altogether and does not
    // join the icons without a tab order either.
    EXPECT_EQ(p->tab_count, 2);
    EXPECT_EQ(p->tab_list[1], MENU_TAB_EMPTY);
    EXPECT_EQ(p->tab_list[2], 1);
    EXPECT_EQ(p->notab_count, 0);
    DevLayer_ClearCalls();
    FixedCurIconCursor(1);  // the gap
    EXPECT_EQ(GetCurIcon(), 1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());
    // A touch looks through the slots beyond the gap, so it can set the cursor to 2 although
    // tab_count is also 2.
    EXPECT_EQ(TouchKeyMapToIcon(10, 0), 1);  // reachable by touch in its slot
    EXPECT_EQ(p->cursor, 2);
}

TEST_F(GuiMenuResTest, LanguageVariantsEndAtLanguageZeroAndALoopEnds)
{
    // next leads from one variant to another in the misc images. Sprite 1 goes to misc 0 and then
    // misc 1, whose language 0 ends the search, so the green image is drawn and misc 2 is not
    // reached. Sprite 2 circles between misc 3 and 4 without meeting language 0 or an end, and
    // draws nothing.
    Load("image spri 1 w=4 h=4 colour=001F lang=2 next=0\n"
         "image misc 0 w=4 h=4 colour=F800 lang=3 next=1\n"
         "image misc 1 w=4 h=4 colour=07E0 lang=0 next=2\n"
         "image misc 2 w=4 h=4 colour=FFFF lang=4 next=-1\n"
         "image spri 2 w=4 h=4 colour=001F lang=1 next=3\n"
         "image misc 3 w=4 h=4 colour=F800 lang=1 next=4\n"
         "image misc 4 w=4 h=4 colour=F800 lang=1 next=3\n"
         "image spri 3 w=4 h=4 colour=FFE0 lang=5 next=-1\n");
    DisplayOneSprite(1, 10, 10);
    DisplayOneSprite(2, 20, 10);  // loops between misc 3 and 4
    DisplayOneSprite(3, 30, 10);  // the last variant, whatever its language
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 10, Screen_Rgb(0x07E0)}, {20, 10, kBlack}, {30, 10, Screen_Rgb(0xFFE0)}}));
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{10, 10, 4, 4}, {30, 10, 4, 4}}));
    DevLayer_ClearCalls();
    // Clearing needs the size of the image that was drawn, so it covers the same 4 by 4 pixels, 10
    // to 13 both ways, and leaves sprite 3 untouched.
    ClearOneSprite(1, 10, 10);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 10, kBlack}, {13, 13, kBlack}, {30, 10, Screen_Rgb(0xFFE0)}}));
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{10, 10, 4, 4}}));
}

TEST_F(GuiMenuResTest, LabelsDrawTheirBitsAndANumberPastTheCountGivesMinusOne)
{
    Load("group 2 id=7 width=1\nlabel blank\nlabel fill\n");
    TraceCapture tc;
    EXPECT_EQ(LoadCurLanguageLabel(2, 1, 50, 60, 0xF800), 0);
    EXPECT_TRUE(tc.Contains("label_sn=1,label_id=7,label_cnt=2,label_widt=1"));
    // Width 1 covers 12 by 16 pixels here: columns 50 to 61 and rows 60 to 75, with column 62 left
    // black.
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{50, 60, Screen_Rgb(0xF800)}, {61, 75, Screen_Rgb(0xF800)}, {62, 60, kBlack}}));
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{50, 60, 12, 16}}));
    DevLayer_ClearCalls();
    // Label numbers start at 0, so a group of two has 0 and 1, and 2 is one past the end. The next
    // two calls ask for groups that this set does not define.
    EXPECT_EQ(LoadCurLanguageLabel(2, 2, 100, 60, 0xF800), -1);
    EXPECT_EQ(LoadCurLanguageLabel(3, 0, 100, 60, 0xF800), -1);
    EXPECT_EQ(LoadCurLanguageLabel(20, 0, 100, 60, 0xF800), -1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());
    // Colour 0 paints the label's bits black and still returns 0, as a normal draw does.
    EXPECT_EQ(LoadCurLanguageLabel(2, 1, 50, 60, 0), 0);  // hiding
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{50, 60, kBlack}}));
}

// an 8 x 8 image of four coloured quarters: what survives a cut shows which part was kept
TEST_F(GuiMenuResTest, ImagesReachingPastAnEdgeAreCutThere)
{
    ScreenPicture quarters{8, 8, std::vector<uint8_t>(8 * 8 * 3)};
    // In the order top left, top right, bottom left, bottom right. The copy below picks one with
    // (y / 4) * 2 + x / 4: pixel x = 5, y = 2 gives 1, green, and x = 2, y = 6 gives 2, blue.
    const std::array<uint8_t, 3> rgb[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            memcpy(&quarters.rgb[size_t(y * 8 + x) * 3], rgb[(y / 4) * 2 + x / 4].data(), 3);
    const std::string png = root_.Path("/tmp/quarters.png");
    ASSERT_TRUE(Screen_WritePng(png, quarters));
    Load("image spri 1 png=" + png + "\nimage icon 4 png=" + png + "\nimage bkgd 2 w=40 h=20 colour=8410\n" +
         "menu 5 bkgd=2 bx=620\nentry tab=1 icon=4 x=636 y=476\n");
    const ScreenRgb tl = Screen_Rgb(0xF800), tr = Screen_Rgb(0x07E0), bl = Screen_Rgb(0x001F), br = Screen_Rgb(0xFFFF);
    // At x = -4 the image's columns 4 to 7 land on screen columns 0 to 3, so the right-hand
    // quarters remain. At -6,477 two columns and three rows are left, all from the top right
    // quarter.
    const struct {
        const char* name;
        int x, y;
        std::vector<ScreenPixel> pixels;
        Rect shown;  // {0, 0, 0, 0}: nothing
    } cases[] = {
        {"left", -4, 100, {{0, 100, tr}, {3, 107, br}}, {0, 100, 4, 8}},
        {"right", 636, 100, {{636, 100, tl}, {639, 107, bl}}, {636, 100, 4, 8}},
        {"top", 100, -4, {{100, 0, bl}, {107, 3, br}}, {100, 0, 8, 4}},
        {"bottom", 100, 476, {{100, 476, tl}, {107, 479, tr}}, {100, 476, 8, 4}},
        {"bottom-left corner", -6, 477, {{0, 477, tr}, {1, 479, tr}}, {0, 477, 2, 3}},
        {"off the right", 640, 0, {}, {0, 0, 0, 0}},
        {"off the top-left", -8, -8, {}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearAllOsdLayersWithoutLogWin();
        // The wiped layers are brought to the screen before the recorded calls are cleared, so the
        // updates compared below come from the sprite alone.
        UpdateOsdLayerBuf();
        DevLayer_ClearCalls();
        DisplayOneSprite(1, c.x, c.y);
        const ScreenPicture pic = Screen_Now();
        EXPECT_TRUE(Screen_PixelsAre(pic, c.pixels));
        // exactly the part on the screen is lit: no cut row wraps into its neighbour
        int lit = 0;
        for (int y = 0; y < pic.h; ++y)
            for (int x = 0; x < pic.w; ++x) lit += pic.At(x, y) != kBlack;
        // Works because none of the four quarters is black. The bottom-left corner case must light
        // 2 * 3 = 6 pixels, and the ones off the screen 0.
        EXPECT_EQ(lit, int(c.shown[2] * c.shown[3]));
        // A width of 0 stands for no update at all, not for an update with an empty rectangle.
        EXPECT_EQ(Screen_OsdUpdates(), c.shown[2] ? std::vector<Rect>{c.shown} : std::vector<Rect>{});
        ClearOneSprite(1, c.x, c.y);
        EXPECT_TRUE(Blank(Screen_Now()));
    }

    // a menu's icon and background past the right and bottom edges, and the icon repainted
    ASSERT_EQ(DisplayOneMenu(5, 0), 1);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{636, 476, tl}, {639, 479, tl}, {620, 0, Screen_Rgb(0x8410)},
                                                {639, 19, Screen_Rgb(0x8410)}, {619, 0, kBlack}}));
    DevLayer_ClearCalls();
    // Repainting one icon has to cut its update rectangle as well: of 8 by 8 pixels at 636,476
    // just 4 by 4 are on the screen.
    EXPECT_EQ(DisplayOneFuncIcon(4, 0), 0);
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{636, 476, 4, 4}}));
}

// records whose offsets and sizes leave their files draw nothing
TEST_F(GuiMenuResTest, OffsetsOutsideTheirFilesDrawNothing)
{
    const std::string set = "image icon 1 w=4 h=4 colour=FFFF\n"
                            "image spri 0 w=4 h=4 colour=FFFF\ngroup 0 id=1 width=2\nlabel fill\n"
                            "menu 1\nentry icon=1 x=0 y=0\n";
    // Places in menu.dat where offsets are stored: the one at group_at leads to label group 0, and
    // the one at menu_at + 4 to the record of menu 1.
    const uint32_t menu_at = 128 + 32, group_at = 128 + 432;
    // A row with empty bytes gets its value in the loop, since it depends on the files just built.
    // The loop knows such a row by its name, so a name changed here must be changed there too.
    struct Case {
        const char* name;
        const char* file;
        size_t at;
        std::vector<uint8_t> bytes;
        int menu;  // drawn, or -1 the sprite, -2 the label
    } cases[] = {
        {"icon offset past res.dat", "icon.idx", 16, Le32(1u << 30), 1},
        {"icon ends past res.dat", "icon.idx", 16, {}, 1},
        {"sprite past res.dat", "spri.idx", 0, Le32(0xFFFFFFF0), -1},
        {"label group past menu.dat", "menu.dat", group_at, Le32(5000), -2},
        {"label count past menu.dat", "menu.dat", 0, {}, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds the files anew, which undoes the patch made by the case before.
        Load(set);
        std::vector<uint8_t> bytes = c.bytes;
        size_t at = c.at;
        // The image then starts inside res.dat but has eight bytes left, too few for 4 by 4 pixels
        // of 16-bit colour. A check of the start alone would let it pass.
        if (std::string(c.name) == "icon ends past res.dat")
            bytes = Le32(uint32_t(std::filesystem::file_size(Res("res.dat"))) - 8);
        if (std::string(c.name) == "label count past menu.dat") {
            std::ifstream in(Res("menu.dat"), std::ios::binary);
            in.seekg(group_at);
            uint8_t b[4];
            in.read(reinterpret_cast<char*>(b), 4);
            // Follows the group's offset to the byte that holds its label count, which is raised
            // to 200 while the file has one label. Label 0 is then asked for, so the refusal
            // concerns the group as a whole and not that label's number.
            at = GetLe32(b) + 2;
            bytes = {200};
        }
        if (!bytes.empty()) Patch(c.file, at, bytes);
        if (c.menu > 0) {
            // The menu still counts as drawn when its icon cannot be read; just the image is
            // missing.
            ASSERT_EQ(DisplayOneMenu(c.menu, 0), 1);
        } else if (c.menu == -1) {
            DisplayOneSprite(0, 10, 10);
        } else {
            EXPECT_EQ(LoadCurLanguageLabel(0, 0, 10, 10, 0xFFFF), -1);
        }
        EXPECT_TRUE(Blank(Screen_Now()));
    }
    // a menu record not wholly inside menu.dat is no menu
    Load(set);
    // The first offset lies inside the file with 969 bytes after it. The second is the largest
    // 32-bit value, where adding a length in 32 bits would wrap round to a small number and look
    // valid.
    Patch("menu.dat", menu_at + 4, Le32(uint32_t(std::filesystem::file_size(Res("menu.dat"))) - 969));
    EXPECT_EQ(DisplayOneMenu(1, 0), 0);
    Patch("menu.dat", menu_at + 4, Le32(0xFFFFFFFF));
    EXPECT_EQ(DisplayOneMenu(1, 0), 0);
}

TEST_F(GuiMenuResTest, MissingFilesAreTracedAndStartUpGoesOn)
{
    Load(kSet);
    // Removed after a good load, so menu_resource_initial has to replace the indexes in memory
    // with empty ones and not keep the old ones.
    for (const char* f : {"bkgd.idx", "icon.idx", "text.idx", "spri.idx", "misc.idx", "menu.dat"})
        std::remove(Res(f).c_str());
    TraceCapture tc;
    menu_resource_initial();
    for (const char* t : {"open ukz bin file failed!", "open uii bin file failed!", "open uis bin file failed!"})
        EXPECT_TRUE(tc.Contains(t)) << t;
    EXPECT_EQ(GetResIndexCount("icon"), 0);
    EXPECT_EQ(DisplayOneMenu(1, 0), 0);
    DisplayOneSprite(0, 0, 0);
    EXPECT_TRUE(Blank(Screen_Now()));

    // res.dat missing: the menu is drawn without images
    Load(kSet);
    // The indexes are in memory already, and res.dat is missed when the menu is drawn. The trace
    // is cleared next, so the messages checked come from that draw.
    std::remove(Res("res.dat").c_str());
    tc.Clear();
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    EXPECT_TRUE(tc.Contains("[E]"));
    EXPECT_TRUE(tc.Contains("open osd dat file failed!"));
    EXPECT_TRUE(Blank(Screen_Now()));
}

}  // namespace
