// ctest: tsan
#include <gtest/gtest.h>

#include <iconv.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_msg.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/task_table.h"
#include "board/dev_layer.h"
#include "os/os_timer.h"
#include "os/vdp_task.h"
#include "support/screen_check.h"
#include "support/unit_root.h"

namespace {

using Rect = std::array<uint32_t, 4>;

// The widgets rely on timers, task queues, menu resources and the OSD, which keep their state
// outside the fixture, so a test starts from a full reset and leaves one behind. In manual mode
// timer time passes through OS_TimerManualTick, which makes posts countable.
class GuiWidgetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        TaskTable_ResetForTest();
        TaskTable_CreateQueues();
        // Has to come before menu_resource_initial, since it would otherwise undo the loaded
        // resources. The call record is cleared last, so Screen_OsdUpdates lists the test's own
        // updates.
        Reset();
        // the demo set, fonts and languages as the menu task starts them
        menu_resource_initial();
        DevLayer_ClearCalls();
    }
    void TearDown() override
    {
        Reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }
    void Reset()
    {
        GuiWidget_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // the menu messages posted to task 11 since the last call
    std::vector<MenuMsg> Posted()
    {
        std::vector<MenuMsg> out;
        uint8_t* msg = nullptr;
        // The loop ends when pop returns length 0. A message is unpacked into m before
        // purge_vdp_common_queue, after which msg is not used any more.
        while (int len = pop_vdp_common_queue(task_VideoMenu.p_msg_buf, &msg, 1)) {
            MenuMsg m;
            // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this
            // function returns one.
            EXPECT_EQ(MenuMsg_Unpack(msg, len, &m), 0);
            out.push_back(m);
            purge_vdp_common_queue(task_VideoMenu.p_msg_buf);
        }
        return out;
    }
    static int Count(const ScreenPicture& p, int x0, int y0, int w, int h, ScreenRgb rgb)
    {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += p.At(x, y) == rgb;
        return n;
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiWidgetTest, TheLabelTableAndTheDemoSetsGroupsAgree)
{
    const struct {
        int row, kind, x, y;
        uint32_t colour;
        int group, label;
    } rows[] = {
        {0, LABEL_KIND_GROUP, 16, 0, 0xF000, 0, 0},
        {14, LABEL_KIND_GROUP, 21, 0, 0xF000, 1, 0},
        {144, LABEL_KIND_GROUP, 0, 6, 0xFFFF, 5, 0},
    };
    for (const auto& r : rows) {
        const LABEL_ATTR& a = LabelAttrTab[r.row];
        EXPECT_EQ(a.kind, r.kind);
        EXPECT_EQ(a.x, r.x);
        EXPECT_EQ(a.y, r.y);
        EXPECT_EQ(a.colour, r.colour);
        // For the group kind, index leads through EXT_LABEL_INDEX_TAB to a group and a label in
        // it; for the font kind, checked below, it counts the texts instead, from 0 at row 136 to
        // 7 at row 143.
        EXPECT_EQ(EXT_LABEL_INDEX_TAB[a.index].group, r.group) << r.row;
        EXPECT_EQ(EXT_LABEL_INDEX_TAB[a.index].label, r.label) << r.row;
    }
    for (int row = 136; row < 144; ++row) {
        EXPECT_EQ(LabelAttrTab[row].kind, LABEL_KIND_FONT);
        EXPECT_EQ(LabelAttrTab[row].index, row - 136);
    }
    // every label of the table exists in the demo set
    for (int i = 0; i < EXT_LABEL_COUNT; ++i) {
        LabelGroupHead g;
        ASSERT_TRUE(GetLabelGroupHead(EXT_LABEL_INDEX_TAB[i].group, &g)) << i;
        EXPECT_LT(EXT_LABEL_INDEX_TAB[i].label, g.count) << i;
    }
}

TEST_F(GuiWidgetTest, LabelsShowAndHide)
{
    const ScreenRgb red = Screen_Rgb(0xF000);
    Lable_Show(0);  // group 0, 3 cells at (16, 0)
    ScreenPicture pic = Screen_Now();
    // A lower bound and not an exact count, so the check does not depend on the glyph shapes.
    // Three cells 12 wide give the 36 of the rectangle.
    EXPECT_GT(Count(pic, 16, 0, 36, 16, red), 5);
    EXPECT_EQ(Screen_OsdUpdates(), (std::vector<Rect>{{16, 0, 36, 16}}));
    Lable_Hide(0);
    EXPECT_EQ(Count(Screen_Now(), 16, 0, 36, 16, red), 0);

    // The row comes before the column in these two calls: 200, 300 is drawn at x 300, y 200.
    Lable_Show_XY(200, 300, 0xF000, 0);
    EXPECT_GT(Count(Screen_Now(), 300, 200, 36, 16, red), 5);
    Lable_Hide_XY(200, 300, 0);
    EXPECT_EQ(Count(Screen_Now(), 300, 200, 36, 16, red), 0);

    // the bitmap-font texts, hidden by as many blank cells as they have characters
    Lable_Show(136);
    EXPECT_GT(Count(Screen_Now(), 0, 0, 64, 24, Screen_Rgb(0xFFFF)), 10);
    Lable_Hide(136);
    EXPECT_EQ(Count(Screen_Now(), 0, 0, 64, 24, Screen_Rgb(0xFFFF)), 0);

    DevLayer_ClearCalls();
    for (int label : {147, 500, -1}) {
        Lable_Show(label);
        Lable_Show_XY(0, 0, 0xFFFF, label);
    }
    EXPECT_TRUE(Screen_OsdUpdates().empty());
}

TEST_F(GuiWidgetTest, TheTimeLapsePostsEverySecondAndDrawsOnlyOnItsMenu)
{
    TimeLapseInit();
    ASSERT_EQ(DisplayOneMenu(9, 0), 1);
    TimeLapseStart(0, 0);
    // 40 ticks make a second: the 39th posts nothing and the 40th posts one message.
    OS_TimerManualTick(39);
    EXPECT_TRUE(Posted().empty());
    OS_TimerManualTick(1);
    std::vector<MenuMsg> msgs = Posted();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].target, 11);
    EXPECT_EQ(msgs[0].sender, 0);  // the timer thread is no task
    EXPECT_EQ(msgs[0].command, MENU_CMD_TIME_LAPSE);
    EXPECT_EQ(msgs[0].w[0], TIME_LAPSE_SUB_SHOW);
    size_t posted = 0;
    // One second has passed already, so 64 more give 65, shown as 01:05. The queue is emptied each
    // second, so the total does not hinge on how many messages it can hold.
    for (int i = 0; i < 64; ++i) {
        OS_TimerManualTick(40);
        posted += Posted().size();
    }
    EXPECT_EQ(posted, 64u);
    EXPECT_EQ(GetTimeLapse()->seconds.load(), 65);

    DevLayer_ClearCalls();
    OSD_UpdateTimeLapseDisp(1);
    const ScreenPicture shown = Screen_Now();
    EXPECT_GT(Count(shown, 30, 12, 100, 40, Screen_Rgb(1)), 20);
    // the same as "01:05" drawn by hand
    const ScreenPicture want = Screen_KnownRendering([] {
        menu_resource_load();
        DisplayOneMenu(9, 0);
        display_ext_string(30, 12, 1, 0, "01:05", 5, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
    });
    EXPECT_TRUE(Screen_RegionEqual(shown, want, 30, 12, 100, 40));

    OSD_UpdateTimeLapseDisp(0);
    EXPECT_EQ(Count(Screen_Now(), 30, 12, 100, 40, Screen_Rgb(1)), 0);
    EXPECT_EQ(Screen_OsdUpdates().back(), (Rect{30, 12, 100, 40}));
    OS_TimerManualTick(80);
    EXPECT_TRUE(Posted().empty());  // hidden: counts on, posts nothing
    EXPECT_EQ(GetTimeLapse()->seconds.load(), 67);

    // another menu is current: shown but not drawn
    ASSERT_EQ(DisplayOneMenu(1, 0), 1);
    DevLayer_ClearCalls();
    // Showing is recorded even though nothing is drawn on menu 1, so the next second posts again.
    // Posting depends on the shown state, drawing also on the current menu.
    OSD_UpdateTimeLapseDisp(1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());
    OS_TimerManualTick(40);
    EXPECT_EQ(Posted().size(), 1u);
    TimeLapseStop();
    OS_TimerManualTick(80);
    EXPECT_TRUE(Posted().empty());
}

// the callback's side on a thread of its own while the menu thread shows and hides
TEST_F(GuiWidgetTest, TheTimerThreadCountsWhileTheMenuThreadShowsAndHides)
{
    TimeLapseInit();
    ASSERT_EQ(DisplayOneMenu(9, 0), 1);
    TimeLapseStart(0, 0);
    std::thread timer([] {
        for (int i = 0; i < 20; ++i) OS_TimerManualTick(40);
    });
    for (int i = 0; i < 50; ++i) OSD_UpdateTimeLapseDisp(i % 2);
    timer.join();
    EXPECT_EQ(GetTimeLapse()->seconds.load(), 20);
    const size_t posted = Posted().size();
    // Seconds that pass while hidden post nothing, and how many do depends on how the threads
    // interleave, so just an upper bound holds. The count of seconds must still be exact.
    EXPECT_LE(posted, 20u);
    TimeLapseStop();
}

TEST_F(GuiWidgetTest, ACountdownFromZeroStaysAtZero)
{
    TimeLapseInit();
    ASSERT_EQ(DisplayOneMenu(4, 0), 1);
    // 1 as the first argument counts down where 0 counted up. Three seconds pass, three messages
    // come, and the count stays at 0 instead of reaching -3.
    TimeLapseStart(1, 0);
    OS_TimerManualTick(120);
    EXPECT_EQ(GetTimeLapse()->seconds.load(), 0);
    EXPECT_EQ(Posted().size(), 3u);
    OSD_UpdateTimeLapseDisp(1);
    const ScreenPicture shown = Screen_Now();
    const ScreenPicture want = Screen_KnownRendering([] {
        menu_resource_load();
        DisplayOneMenu(4, 0);
        display_ext_string(30, 12, 1, 0, "00:00", 5, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
    });
    EXPECT_TRUE(Screen_RegionEqual(shown, want, 30, 12, 100, 40));
}

// Byte 0 of a slot is a flag, 1 for the first piece of a record and 0 for a continuation, so the
// text starts at byte 1. It must end in a zero byte.
std::string Slot(int i) { return reinterpret_cast<const char*>(GetLogViewPage()->slot[i] + 1); }

TEST_F(GuiWidgetTest, TheLogWindowCutsRecordsAndStartsFreshPages)
{
    const one_logview_page* p = GetLogViewPage();
    // 100 characters: two slots of 38, the rest dropped
    std::string text;
    for (int i = 0; i < 100; ++i) text += char('a' + i % 26);
    add_rec_to_log_view(text.c_str());
    EXPECT_EQ(p->write, 2);
    EXPECT_EQ(p->slot[0][0], 1);
    EXPECT_EQ(p->slot[1][0], 0);
    EXPECT_EQ(Slot(0), " " + text.substr(0, 38) + " ");
    EXPECT_EQ(Slot(1), " " + text.substr(38, 38) + " ");
    EXPECT_EQ(p->rows, 2);

    for (int i = 1; i <= 8; ++i) add_rec_to_log_view(("record " + std::to_string(i)).c_str());
    EXPECT_EQ(p->rows, 10);
    DevLayer_ClearCalls();
    // the eleventh slot: a fresh page that opens with the record before it
    add_rec_to_log_view("record 9");
    // The ten slots are reused in a circle: the long record took two and the next eight records
    // one each, so the eleventh piece lands in slot 0. The rows start anew at 2, "record 8" and
    // "record 9".
    EXPECT_EQ(Slot(0), " record 9 ");
    EXPECT_EQ(p->rows, 2);
    const std::vector<Rect> u = Screen_OsdUpdates();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u[0], (Rect{0, 0, 640, 480}));
    EXPECT_EQ(u.back()[1], 24u);  // the new record in row 1, "record 8" in row 0

    // a record of two slots before a full page: the fresh page starts at its first piece
    for (int i = 0; i < 8; ++i) add_rec_to_log_view("x");
    EXPECT_EQ(p->rows, 10);
    // The last "x" takes row 0 of the fresh page and the two pieces follow, which makes three
    // rows.
    add_rec_to_log_view(text.c_str());
    EXPECT_EQ(p->rows, 3);
}

TEST_F(GuiWidgetTest, TwoByteCharactersAreNeverSplit)
{
    // 40 GB2312 characters (80 bytes): whole characters up to 76 bytes, 19 to a slot
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    ASSERT_NE(cd, iconv_t(-1));
    std::string utf8;
    for (int i = 0; i < 40; ++i) utf8 += "\xe4\xb8\xad";  // one CJK character
    // iconv writes no terminator here; the zeros behind the 80 converted bytes end the string for
    // strlen and add_rec_to_log_view.
    std::vector<char> gb(200, 0);
    char* in = utf8.data();
    char* out = gb.data();
    size_t il = utf8.size(), ol = gb.size();
    ASSERT_NE(iconv(cd, &in, &il, &out, &ol), size_t(-1));
    iconv_close(cd);
    ASSERT_EQ(strlen(gb.data()), 80u);
    add_rec_to_log_view(gb.data());
    const one_logview_page* p = GetLogViewPage();
    EXPECT_EQ(p->write, 2);
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(Slot(s).size(), 2u + 38) << s;
        uint8_t out16[200];
        const std::string piece = Slot(s).substr(1, 38);
        EXPECT_EQ(iconv2unicode(TEXT_ENC_GB2312, piece.data(), int(piece.size()), out16, 100), 19) << s;
    }
    // one ASCII byte first: the first piece ends a byte early, the pair opens the next one
    add_rec_to_log_view(("a" + std::string(gb.data())).c_str());
    // "a" and 18 pairs make 37 bytes. Byte 38 would be the first half of the next pair, so that
    // pair moves to slot 3, which takes 19 pairs.
    EXPECT_EQ(Slot(2).size(), 2u + 37);
    EXPECT_EQ(Slot(3).size(), 2u + 38);
    EXPECT_EQ(p->write, 4);
}

TEST_F(GuiWidgetTest, LogWindowReplacesTheScreen)
{
    ASSERT_EQ(DisplayOneMenu(4, 0), 1);
    turn_on_log_win();
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{300, 300, Screen_Rgb(LOGVIEW_BG_COLOR)}, {100, 300, Screen_Rgb(LOGVIEW_BG_COLOR)}}));
    turn_off_log_win();
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{300, 300, Screen_Rgb(0x2124)}, {100, 300, Screen_Rgb(0xEF7D)}}));
}

TEST_F(GuiWidgetTest, QrSymbolsAreCentredAndShrinkToTheirBox)
{
    const ScreenRgb dark = Screen_Rgb(1), light = Screen_Rgb(0xFFFF);
    // 29 modules (version 3) at scale 4 in a 200 x 480 box: 116 pixels, 42 from the left
    const std::string v3(40, 'A');
    ASSERT_EQ(qrenc_draw_bitmap(v3.c_str(), 30, 0, 4, 200, 480), 0);
    ScreenPicture pic = Screen_Now();
    // top is 182. The finder's outer ring is one module, 4 pixels, wide, so +4 falls in the light
    // ring and +8 in the dark core; +115 is the last of 116 pixels. The fourth corner has no
    // finder and is left out.
    const int left = 30 + 42, top = (480 - 116) / 2;
    // finder pattern: dark corner, light ring inside it
    EXPECT_TRUE(Screen_PixelsAre(pic, {{left, top, dark}, {left + 115, top, dark}, {left, top + 115, dark},
                                       {left + 4, top + 4, light}, {left + 8, top + 8, dark}, {left - 1, top, Screen_Rgb(0)}}));
    EXPECT_EQ(Screen_OsdUpdates().back(), (Rect{30, 0, 200, 480}));

    // a larger symbol in the same box: the cell shrinks until it fits
    const std::string big(400, 'B');
    ASSERT_EQ(qrenc_draw_bitmap(big.c_str(), 30, 0, 4, 200, 480), 0);
    pic = Screen_Now();
    int first = -1, last = -1;
    // The middle row is scanned for the outermost pixels that differ from the empty background.
    // Light and dark modules both count, dark being drawn as 1 and not 0.
    for (int x = 30; x < 230; ++x)
        if (pic.At(x, 240) != Screen_Rgb(0)) {
            if (first < 0) first = x;
            last = x;
        }
    ASSERT_GE(first, 0);
    EXPECT_LT(last - first + 1, 200);
    EXPECT_GT(first, 30);

    DevLayer_ClearCalls();
    EXPECT_EQ(qrenc_draw_bitmap(std::string(3000, 'C').c_str(), 30, 0, 4, 200, 480), -1);
    EXPECT_TRUE(Screen_OsdUpdates().empty());
}

TEST_F(GuiWidgetTest, StringsWithAMessageText)
{
    // "[" + "Settings" + "]" as one string beside the same text drawn directly
    OSD_StringDisplayWithID_Str(300, 200, 0xFFFF, 0, 1, FONT_SIZE_SMALL, "[", 1, "]", 1, 0);
    const ScreenPicture shown = Screen_Now();
    const ScreenPicture want = Screen_KnownRendering([] {
        init_ext_font();
        // UTF-16 with the low byte first, ten characters in 20 bytes.
        const uint8_t u[] = {'[', 0, 'S', 0, 'e', 0, 't', 0, 't', 0, 'i', 0, 'n', 0, 'g', 0, 's', 0, ']', 0};
        display_unicode_str(300, 200, 0xFFFF, 0, u, sizeof u, FONT_SIZE_SMALL, 0);
    });
    EXPECT_TRUE(Screen_RegionEqual(shown, want, 280, 180, 200, 60));
    EXPECT_GT(Count(shown, 300, 200, 100, 30, Screen_Rgb(0xFFFF)), 10);
    // at most 50 characters however long the parts
    const std::string long_text(80, 'x');
    OSD_StringDisplayWithID_Str(0, 300, 0xFFFF, 0, 1, FONT_SIZE_SMALL, long_text.c_str(), 80, long_text.c_str(), 80, 0);
    OSD_StringDisplay(0, 400, 0xFFFF, 0, "DS-1");
    EXPECT_GT(Count(Screen_Now(), 0, 400, 64, 24, Screen_Rgb(0xFFFF)), 10);
    OSD_StringClear(0, 400, "DS-1");
    EXPECT_EQ(Count(Screen_Now(), 0, 400, 64, 24, Screen_Rgb(0xFFFF)), 0);
}

TEST(GuiMenuMsgTest, PackAndUnpack)
{
    MenuMsg m;
    m.sender = 112;
    m.command = 6;
    m.flag = 2;
    for (int i = 0; i < MENU_MSG_WORDS; ++i) m.w[i] = -1000 * i + 7;
    m.text_len = 3;
    memcpy(m.text, "abc", 3);
    // One byte more than the largest message, so that unpacking MENU_MSG_MAX_BYTES + 1 below stays
    // inside the array.
    uint8_t b[MENU_MSG_MAX_BYTES + 1];
    // 4 single bytes, 12 words of 4 bytes and 3 of text make 55. The text length has no field of
    // its own: unpacking takes it from the message length, 55 - 52 = 3.
    ASSERT_EQ(MenuMsg_Pack(m, b, sizeof b), 55);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{11, 112, 6, 2, 7, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(b + 8, b + 12), (std::vector<uint8_t>{0x1F, 0xFC, 0xFF, 0xFF}));  // -993
    MenuMsg back;
    ASSERT_EQ(MenuMsg_Unpack(b, 55, &back), 0);
    EXPECT_EQ(back.sender, 112);
    EXPECT_EQ(back.w[11], -10993);
    EXPECT_EQ(back.text_len, 3);
    EXPECT_EQ(memcmp(back.text, "abc", 3), 0);

    m.text_len = MENU_MSG_TEXT_MAX;
    EXPECT_EQ(MenuMsg_Pack(m, b, sizeof b), MENU_MSG_MAX_BYTES);
    EXPECT_EQ(MenuMsg_Pack(m, b, MENU_MSG_MAX_BYTES - 1), -1);
    m.text_len = MENU_MSG_TEXT_MAX + 1;
    EXPECT_EQ(MenuMsg_Pack(m, b, sizeof b), -1);
    EXPECT_EQ(MenuMsg_Unpack(b, MENU_MSG_HEAD_BYTES - 1, &back), -1);
    EXPECT_EQ(MenuMsg_Unpack(b, MENU_MSG_MAX_BYTES + 1, &back), -1);
    // The head alone is a valid message with an empty text; one byte less is refused.
    EXPECT_EQ(MenuMsg_Unpack(b, MENU_MSG_HEAD_BYTES, &back), 0);
    EXPECT_EQ(back.text_len, 0);
}

}  // namespace
