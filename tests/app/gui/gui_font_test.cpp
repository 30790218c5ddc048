/*
 * Exercises the font and text drawing code on an emulated framebuffer, from converting byte
 * strings to 16-bit code units, through row layout, to the pixels that arrive on the OSD plane.
 * Layout results stay in two global rows that later calls refill, so the tests read them right
 * after the call they belong to. Expected widths come from a separate FreeType face, and expected
 * pictures from the same text drawn by hand at computed positions. Fonts must be loaded before
 * anything draws, and where a drawing call sends no update itself, UpdateOsdLayerBuf has to run
 * before the plane or screen is read.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "support/screen_check.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// W is also the stride of the plane: pixel (x, y) is word y * W + x in what PcFb_OsdPlane returns.
constexpr int W = kPcFbWidth, H = kPcFbHeight;
constexpr uint32_t kOsdReq = 0x400476A0;

// Each unit takes two bytes, low byte first, with no terminator, so size() is the byte length the
// drawing calls expect: "AB" gives 41 00 42 00 and 4.
std::vector<uint8_t> Units(const std::u16string& s)
{
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) PutLe16(&b[2 * i], s[i]);
    return b;
}

// The inverse of Units. The count is in characters, not bytes, so units must hold at least 2 *
// chars bytes.
std::vector<uint16_t> Decoded(const uint8_t* units, int chars)
{
    std::vector<uint16_t> v;
    for (int i = 0; i < chars; ++i) v.push_back(GetLe16(units + 2 * i));
    return v;
}

// the update rectangles (x, y, w, h) of command 7 since the last clear
std::vector<std::array<uint32_t, 4>> Updates()
{
    std::vector<std::array<uint32_t, 4>> out;
    // The operation and request are tested before the block is read, because the command word and
    // the four values at offsets 4 to 16 have this meaning under this request alone. Tests that
    // expect no update rely on the list being empty.
    for (const DevCall& c : DevLayer_Calls("/dev/fb0"))
        if (c.op == DevOp::Ioctl && c.request == kOsdReq && GetLe32(c.block.data()) == 7)
            out.push_back({GetLe32(&c.block[4]), GetLe32(&c.block[8]), GetLe32(&c.block[12]), GetLe32(&c.block[16])});
    return out;
}

// advances of the TrueType font as FreeType gives them, beside the unit's layout
class FtWidths {
public:
    // The sizes must be those the unit uses, 16 x 16 for the small face and 30 x 34 for the big
    // one, or the sums cannot agree with its rows. The face belongs to a library instance of its
    // own, so setting its size leaves the unit's face alone.
    FtWidths(const std::string& ttf, int w, int h)
    {
        FT_Init_FreeType(&lib_);
        FT_New_Face(lib_, ttf.c_str(), 0, &face_);
        FT_Set_Pixel_Sizes(face_, FT_UInt(w), FT_UInt(h));
    }
    ~FtWidths()
    {
        // The face goes first: FT_Done_FreeType also destroys the faces still open in the library,
        // and releasing one after that would touch freed memory.
        FT_Done_Face(face_);
        FT_Done_FreeType(lib_);
    }
    int Advance(char16_t c)
    {
        // A character the font lacks has index 0, so the advance of the missing-glyph shape is
        // returned instead of an error. Loading overwrites the face's single glyph slot.
        FT_Load_Glyph(face_, FT_Get_Char_Index(face_, c), FT_LOAD_DEFAULT);
        // FreeType advances are in 26.6 fixed point, 64 units to the pixel: 576 >> 6 is 9 pixels.
        return int(face_->glyph->advance.x >> 6);
    }
    // Adds whole-pixel advances without kerning, so a row whose glyphs are spaced by advance alone
    // has exactly this width.
    int Sum(const std::u16string& s)
    {
        int w = 0;
        for (char16_t c : s) w += Advance(c);
        return w;
    }

private:
    FT_Library lib_ = nullptr;
    FT_Face face_ = nullptr;
};

// Gives each test freshly loaded fonts and an empty OSD. The modules under test keep global state,
// so they are reset on both sides of a test; otherwise a loaded font or recorded device call would
// carry over.
class GuiFontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GuiFont_ResetForTest();
        Start();
        // A fatal failure here makes the test body be skipped, so the tests can take both fonts as
        // loaded.
        ASSERT_EQ(init_inner_font(), 0);
        ASSERT_EQ(init_ext_font(), 0);
    }
    void TearDown() override
    {
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // a clean OSD (the fonts stay loaded)
    void Start()
    {
        // Both modules are reset before osd_Initial sets the OSD up again. The call log is cleared
        // last, so the calls made by that setup do not appear in what a test inspects.
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
        osd_Initial();
        DevLayer_ClearCalls();
    }
    std::string Ttf() const { return root_.Path("/mnt/nand1-2/res/unicode_font1.ttf"); }
    // Constructed before SetUp and destroyed after TearDown. The font loaders read their files
    // from under this root, which is how tests can replace or remove a font.
    UnitRoot_Fixture root_;
};

TEST_F(GuiFontTest, TextConvertsFromEveryEncodingIntoCodeUnits)
{
    struct Case {
        const char* name;
        int encoding;  // 4 = utf82unicode directly
        std::string bytes;
        // The number of characters written, or -1 on failure. The units are compared for positive
        // results alone, so rows with 0 or -1 leave them empty.
        int result;
        std::vector<uint16_t> units;
        // A null pointer means the trace is not looked at, not that it must be empty.
        const char* trace;
    };
    // The caller offers room for 300 characters, so the 126 here would fit. The failure comes from
    // the intermediate UTF-8, 126 * 3 = 378 bytes against a limit of 250.
    const std::string long_gb(126 * 2, '\xB0');  // 126 characters, 378 bytes of UTF-8
    // Worked values: C3 A9 is (3 << 6) | 0x29 = 0x00E9, and E4 B8 8A is (4 << 12) | (0x38 << 6) |
    // 0x0A = 0x4E0A. Four-byte forms fail as a whole, even after a good "A". The literal after
    // \x80 is split because the B would otherwise be read as another hex digit. Empty input
    // returns 0 but still leaves a trace, and encoding 0 returns 0 where the unknown encoding 5
    // returns -1.
    const Case cases[] = {
        {"ASCII", 4, "ABC", 3, {0x41, 0x42, 0x43}, nullptr},
        {"two-byte form", 4, "\xC3\xA9x", 2, {0x00E9, 0x78}, nullptr},
        {"three-byte form", 4, "\xE4\xB8\x8A", 1, {0x4E0A}, nullptr},
        {"four-byte form", 4, "A\xF0\x9F\x98\x80", -1, {}, nullptr},
        {"stray continuation byte", 4, "A\x80" "B", -1, {}, nullptr},
        {"three-byte form cut after its first byte", 4, "AB\xE4", -1, {}, nullptr},
        {"three-byte form cut after two bytes", 4, "\xE4\xB8", -1, {}, nullptr},
        {"GB2312", 1, "\xC4\xE3\xBA\xC3", 2, {0x4F60, 0x597D}, nullptr},
        {"GBK beyond GB2312", 2, "\x86\xB4\xE9\x46", 2, {0x5586, 0x9555}, nullptr},
        {"the GBK character is no GB2312", 1, "\x86\xB4", -1, {}, "iconv convert error"},
        {"Big5", 3, "\xA4\xA4\xA4\xE5", 2, {0x4E2D, 0x6587}, nullptr},
        {"more than 250 bytes of output", 1, long_gb, -1, {}, "iconv convert error"},
        {"a GB2312 character cut by the end", 1, "A\xC4", -1, {}, "iconv convert error"},
        {"empty", 1, "", 0, {}, "mbstowcs convert error"},
        {"encoding 0", 0, "AB", 0, {}, nullptr},
        {"encoding 5", 5, "AB", -1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture tc;
        // 600 bytes hold the 300 two-byte units passed as the limit; the limit counts characters,
        // not bytes.
        uint8_t out[600] = {};
        int n = c.encoding == 4 ? utf82unicode(reinterpret_cast<const uint8_t*>(c.bytes.data()), int(c.bytes.size()), out, 300)
                                : iconv2unicode(c.encoding, c.bytes.data(), int(c.bytes.size()), out, 300);
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(Decoded(out, n), c.units);
        }
        if (c.trace) {
            EXPECT_TRUE(tc.Contains(c.trace));
        }
    }
    // exactly the bytes given are read: text from a message has no terminating zero
    uint8_t out[16];
    // Two of the four bytes are offered, so one character comes out. The UTF-8 call below stops
    // just before E4 in the same way and therefore does not see a cut sequence.
    EXPECT_EQ(iconv2unicode(1, "\xC4\xE3\xBA\xC3", 2, out, 8), 1);
    EXPECT_EQ(GetLe16(out), 0x4F60);
    EXPECT_EQ(utf82unicode(reinterpret_cast<const uint8_t*>("AB\xE4\xB8\x8A"), 2, out, 8), 2);
    // the output stops when full
    EXPECT_EQ(utf82unicode(reinterpret_cast<const uint8_t*>("ABCDEF"), 6, out, 4), 4);
}

// A character crosses the limit when the width including it, plus a reserve, exceeds the limit. If
// at least three characters follow it, it and the rest give way to three dots; with fewer, the row
// stays whole even though it is too wide. The reserve tested is 22 for the small face and 48 for
// the big one, while the width of a cut row grows by 33 or 72.
TEST_F(GuiFontTest, RowsCutWithAnEllipsisOnlyWhenThreeCharactersFollow)
{
    FtWidths small(Ttf(), 16, 16), big(Ttf(), 30, 34);
    // 'H': two of them past the crossing one end beyond 100 in the fonts the roots carry
    const int a = small.Advance(u'H'), dot = small.Advance(u'.');
    // With an advance of 0 the search for k below would never end.
    ASSERT_GT(a, 0);
    // k: the character at which width + 22 first exceeds 100
    int k = 1;
    while (k * a + 22 <= 100) ++k;
    // The row is global and refilled by each layout call, so its fields must be checked before the
    // next call. With an advance of 12, 6 * 12 + 22 = 94 still fits and 7 * 12 + 22 = 106 does
    // not, so k is 7.
    UNICODE_ROW* row = global_unicode_row1();

    std::u16string cut(size_t(k + 3), u'H');  // three characters after the crossing one
    auto u = Units(cut);
    int w = get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_SMALL, 100);
    // The crossing character itself is dropped: k - 1 letters remain, then the three dots. For an
    // advance of 12 that is 6 + 3 = 9 glyphs.
    EXPECT_EQ(row->count, k - 1 + 3);
    EXPECT_EQ(w, (k - 1) * a + 3 * dot + 33);
    EXPECT_EQ(row->width, w);
    for (int i = k - 1; i < row->count; ++i) EXPECT_EQ(row->glyphs[i].advance, dot);

    // With an advance of 12 these are 9 letters, 108 pixels wide. This shows that the limit
    // decides about cutting and is no hard bound on the width.
    std::u16string whole(size_t(k + 2), u'H');  // only two after it: drawn whole, past the limit
    u = Units(whole);
    w = get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_SMALL, 100);
    EXPECT_EQ(row->count, k + 2);
    EXPECT_EQ(w, (k + 2) * a);
    EXPECT_GT(w, 100);

    // no limit at 0
    u = Units(std::u16string(20, u'H'));
    EXPECT_EQ(get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_SMALL, 0), 20 * a);

    // the big face: 48 tested, 72 added
    const int ba = big.Advance(u'W'), bdot = big.Advance(u'.');
    int bk = 1;
    while (bk * ba + 48 <= 200) ++bk;
    // Five characters follow the crossing one, more than the three needed, so the cut does not
    // depend on there being exactly three.
    u = Units(std::u16string(size_t(bk + 5), u'W'));
    w = get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_BIG, 200);
    EXPECT_EQ(row->count, bk - 1 + 3);
    EXPECT_EQ(w, (bk - 1) * ba + 3 * bdot + 72);
    // The descender is negative, below the baseline, so subtracting it adds to the height.
    EXPECT_EQ(row->height, row->ascender - row->descender);
    EXPECT_GE(row->height, 34);
    EXPECT_LT(row->descender, 0);

    // 60 characters: 50 glyphs
    u = Units(std::u16string(60, u'i'));
    // Without a width limit the text past the 50th glyph is dropped with no dots.
    get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_SMALL, 0);
    EXPECT_EQ(row->count, 50);
    EXPECT_EQ(row->width, small.Sum(std::u16string(50, u'i')));
    // crossing at the 50th glyph: the dots still fit in the row
    const int ia = small.Advance(u'i');
    u = Units(std::u16string(60, u'i'));
    // 49 letters need at most 50 * ia + 21 with the reserve and pass, while 50 need 50 * ia + 22
    // and cross by one pixel. Keeping 49 letters plus three dots would make 52 glyphs, so the row
    // goes back to 47 letters.
    get_one_unicode_string_size(row, u.data(), int(u.size()), FONT_SIZE_SMALL, 50 * ia + 22 - 1);
    EXPECT_EQ(row->count, 50);
    EXPECT_EQ(row->width, 47 * ia + 3 * dot + 33);
}

// Text too wide for its box is split at its first space, even if a later one would balance the
// rows better. The space belongs to neither row, and each row is centred by itself.
TEST_F(GuiFontTest, CentredTextSplitsIntoTwoRowsAtTheFirstSpace)
{
    FtWidths small(Ttf(), 16, 16);
    struct Case {
        const char* name;
        std::u16string text;
        int box_w;
        std::u16string first, second;  // second empty and fits true: one row
        bool fits;
    };
    // Without a space the whole text stays in the first row and the second is empty. With a
    // leading space the first row is empty, yet its height still pushes the second row down.
    const Case cases[] = {
        {"fits", u"Menu", 200, u"Menu", u"", true},
        {"too wide with a space", u"Wireless setting here", 100, u"Wireless", u"setting here", false},
        {"no space", u"Wirelesssettinghere", 60, u"Wirelesssettinghere", u"", false},
        {"leading space", u" Wirelesssetting", 60, u"", u"Wirelesssetting", false},
    };
    const int x = 200, y = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = Units(c.text);
        ScreenPicture actual = Screen_KnownRendering([&] {
            display_unicode_string_align_center(1, x, y, 0xFFFF, 0, u.data(), int(u.size()), c.box_w, 40, FONT_SIZE_SMALL);
            UpdateOsdLayerBuf();
        });
        // c is a reference into the array, so the pointer difference is the index of the case and
        // gives each kept picture its own name.
        Screen_Keep(actual, std::string("gui_font_centre_") + std::to_string(&c - cases));
        // When the text fits, the row counts are not checked; the picture comparison covers that
        // case.
        if (!c.fits) {
            EXPECT_EQ(global_unicode_row1()->count, int(c.first.size()));
            EXPECT_EQ(global_unicode_row2()->count, int(c.second.size()));
        }
        // the same rows drawn by hand where they belong
        const int h = global_unicode_row1()->height;
        ScreenPicture expected = Screen_KnownRendering([&] {
            auto f = Units(c.first), s = Units(c.second);
            // The offset is half the space left over and turns negative for a row wider than its
            // box: (60 - 131) / 2 is -35, which starts the row 35 pixels left of the box.
            draw_unicode(1, x + (c.box_w - small.Sum(c.first)) / 2, y, 0xFFFF, 0, f.data(), int(f.size()), FONT_SIZE_SMALL);
            if (!c.fits)
                draw_unicode(1, x + (c.box_w - small.Sum(c.second)) / 2, y + h, 0xFFFF, 0, s.data(), int(s.size()),
                             FONT_SIZE_SMALL);
            UpdateOsdLayerBuf();
        });
        EXPECT_TRUE(Screen_RegionEqual(actual, expected, 0, 0, W, H));
        // Two blank pictures would also compare equal, so the drawing must have left some non-zero
        // bytes.
        size_t lit = 0;
        for (uint8_t v : actual.rgb) lit += v != 0;
        EXPECT_GT(lit, 0u) << "something was drawn";

    }

    // a row wider than its box at x = 0 starts left of the layer: clipped, nothing outside
    Start();
    auto u = Units(u"Wirelesssettinghere");
    display_unicode_string_align_center(2, 0, 0, 0xFFFF, 0x001F, u.data(), int(u.size()), 20, 40, FONT_SIZE_SMALL);
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    // With a width of 131, for example, the row would run from (20 - 131) / 2 = -55 to 76. The
    // check below allows two pixels more, as a glyph may reach past its advance.
    const int rw = small.Sum(u"Wirelesssettinghere");
    int lit = 0;
    for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx) {
            uint16_t v = osd[size_t(yy) * W + xx];
            // The background 0x001F is non-zero, so the filled box counts as drawn along with the
            // glyphs. A pixel left of the layer that was not clipped would land at the right end
            // of the line above, where the bound on xx catches it.
            if (!v) continue;
            ++lit;
            ASSERT_LT(xx, (20 - rw) / 2 + rw + 2) << "drawn right of the row";
            ASSERT_LT(yy, global_unicode_row1()->height) << "drawn below the row";
        }
    EXPECT_GT(lit, 0);
}

TEST_F(GuiFontTest, LeftAlignedRowsAlwaysApplyTheirLimitAndSendNothing)
{
    FtWidths small(Ttf(), 16, 16);
    auto u = Units(u"Namelist entries");
    // a limit of 0 is a limit here: the first character with three after it ends in dots
    display_unicode_string_align_left(1, 30, 40, 0xFFFF, 0, u.data(), int(u.size()), FONT_SIZE_SMALL, 0);
    // Left-aligned text is laid out in the second row, not the first. The pointer stays valid for
    // the next call, which refills the same row.
    const UNICODE_ROW* row = global_unicode_row2();
    EXPECT_EQ(row->count, 3);
    EXPECT_EQ(row->width, 3 * small.Advance(u'.') + 33);
    EXPECT_TRUE(Updates().empty()) << "no screen update";
    // The dots were drawn at the same position and would otherwise remain in the layer beneath the
    // full text.
    ClearOneOsdLayer(1);
    display_unicode_string_align_left(1, 30, 40, 0xFFFF, 0, u.data(), int(u.size()), FONT_SIZE_SMALL, 400);
    EXPECT_EQ(row->count, 16);
    EXPECT_EQ(row->width, small.Sum(u"Namelist entries"));
    UpdateOsdLayerBuf();
    // The screen is captured before the expected picture is rendered, since both go through the
    // same display.
    ScreenPicture actual = Screen_Now();
    ScreenPicture expected = Screen_KnownRendering([&] {
        draw_unicode(1, 30, 40, 0xFFFF, 0, u.data(), int(u.size()), FONT_SIZE_SMALL);
        UpdateOsdLayerBuf();
    });
    EXPECT_TRUE(Screen_RegionEqual(actual, expected, 0, 0, W, H));
}

TEST_F(GuiFontTest, BitmapFontCellsLieSixteenPixelsApart)
{
    const std::string font = root_.ReadFile("/mnt/nand1-2/res/wryh1624.bin");
    // 256 codes of 48 bytes each: 24 lines of 16 pixels, two bytes to a line.
    ASSERT_EQ(font.size(), 12288u);
    const int x = 100, y = 50;
    display_string(x, y, 0xFFFF, 1, "AgZ");
    // Three characters of 16 pixels give the width of 48. This call sends its own update, so no
    // UpdateOsdLayerBuf is needed before reading the screen.
    EXPECT_EQ(Updates(), (std::vector<std::array<uint32_t, 4>>{{100, 50, 48, 24}}));
    ScreenPicture pic = Screen_Now();
    Screen_Keep(pic, "gui_font_bitmap_string");
    for (int i = 0; i < 3; ++i) {
        // The character code indexes the cells directly: 'A' is 65, so its cell starts at byte 65
        // * 48 = 3120.
        const uint8_t* cell = reinterpret_cast<const uint8_t*>(font.data()) + size_t("AgZ"[i]) * 48;
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 16; ++c) {
                // The leftmost pixel is the highest bit: column 0 tests 0x80 of the line's first
                // byte, column 9 tests 0x40 of its second.
                bool set = cell[2 * r + c / 8] & (0x80 >> (c % 8));
                // The background colour 1 is the lowest blue bit of RGB565, which shows as 1 << 3
                // = 8.
                const ScreenRgb want = set ? ScreenRgb{255, 255, 255} : ScreenRgb{0, 0, 8};
                ASSERT_EQ(pic.At(x + 16 * i + c, y + r), want)
                    << "char " << i << " at " << c << "," << r;
            }
    }
    EXPECT_TRUE(Screen_PixelsAre(pic, {{x - 1, y, {0, 0, 0}}, {x + 48, y, {0, 0, 0}}, {x, y + 24, {0, 0, 0}}}));

    // an empty text updates an empty rectangle: nothing is sent
    DevLayer_ClearCalls();
    display_string(x, y, 0xFFFF, 1, "");
    EXPECT_TRUE(Updates().empty());

    // a code whose cell lies past the end of a short font file draws blank
    root_.WriteFile("/mnt/nand1-2/res/wryh1624.bin", font.substr(0, 0x42 * 48));
    ASSERT_EQ(init_inner_font(), 0);
    Start();
    // The green background keeps blank cells distinct from the white glyph pixels counted below.
    display_string(0, 0, 0xFFFF, 0x07E0, "AB");
    pic = Screen_Now();
    int white = 0;
    for (int r = 0; r < 24; ++r)
        for (int c = 0; c < 32; ++c) {
            bool w = pic.At(c, r) == ScreenRgb{255, 255, 255};
            white += w;
            if (c >= 16) {
                ASSERT_FALSE(w) << "B lies past the end: blank";
            }
        }
    EXPECT_GT(white, 10) << "A is drawn";
}

TEST_F(GuiFontTest, ExtStringFillsItsRowAndDrawsOnlyInsideIt)
{
    // "j" and "Q" reach past their advance on the left and below the baseline in some faces
    const std::string text = "jQ\xC3\xA9y";
    const int x = 40, y = 60;
    // The length is in bytes: five bytes here make four characters, since C3 A9 is one.
    display_ext_string(x, y, 0xFFFF, 0x001F, text.data(), int(text.size()), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
    const UNICODE_ROW* row = global_unicode_row1();
    ASSERT_EQ(row->count, 4);
    EXPECT_EQ(Updates(), (std::vector<std::array<uint32_t, 4>>{{uint32_t(x), uint32_t(y), uint32_t(row->width),
                                                                 uint32_t(row->height)}}));
    ScreenPicture pic = Screen_Now();
    Screen_Keep(pic, "gui_font_ext_string");
    int fg = 0;
    for (int yy = 0; yy < H; ++yy)
        for (int xx = 0; xx < W; ++xx) {
            bool in = xx >= x && xx < x + row->width && yy >= y && yy < y + row->height;
            ScreenRgb c = pic.At(xx, yy);
            if (!in) {
                ASSERT_EQ(c, (ScreenRgb{0, 0, 0})) << xx << "," << yy;
                continue;
            }
            // Inside the row there are the two given colours and nothing between them, so glyph
            // edges are not blended.
            ASSERT_TRUE(c == Screen_Rgb(0x001F) || c == Screen_Rgb(0xFFFF)) << xx << "," << yy;
            fg += c == Screen_Rgb(0xFFFF);
        }
    EXPECT_GT(fg, 50);

    // the same text in UCS-2 draws the same picture
    auto u = Units(u"jQ\u00E9y");
    ScreenPicture ucs = Screen_KnownRendering([&] {
        display_ext_string(x, y, 0xFFFF, 0x001F, reinterpret_cast<const char*>(u.data()), int(u.size()), FONT_SIZE_BIG,
                           TEXT_ENC_UCS2, 0);
    });
    EXPECT_TRUE(Screen_RegionEqual(ucs, pic, 0, 0, W, H));

    // a failed conversion draws nothing; the text is cut to 50 characters
    Start();
    // The four-byte form makes the whole conversion fail, so the leading "A" is not drawn either.
    // The next call fails on its unknown encoding 5.
    display_ext_string(x, y, 0xFFFF, 0x001F, "A\xF0\x9F\x98\x80", 5, FONT_SIZE_SMALL, TEXT_ENC_UTF8, 0);
    display_ext_string(x, y, 0xFFFF, 0x001F, "AB", 2, FONT_SIZE_SMALL, 5, 0);
    EXPECT_TRUE(Updates().empty());
    std::string sixty(60, 'x');
    display_ext_string(0, 200, 0xFFFF, 0, sixty.data(), 60, FONT_SIZE_SMALL, TEXT_ENC_UTF8, 0);
    EXPECT_EQ(global_unicode_row1()->count, 50);

    // clearing takes the rectangle back to transparent
    clear_ext_string(x, y, row->width, row->height);
    EXPECT_EQ(Screen_Now().At(x + 2, y + 2), (ScreenRgb{0, 0, 0}));
}

TEST_F(GuiFontTest, LogLineFillsEightPixelsACharacterBeforeItsGlyphs)
{
    // 38 characters of GB2312: Chinese and ASCII
    std::string line;
    for (int i = 0; i < 19; ++i) line += "a\xC4\xE3";
    uint8_t units[200];
    // The conversion is repeated here to get the units for the drawing by hand; the log call
    // itself takes the raw GB2312 text up to its terminating zero.
    ASSERT_EQ(iconv2unicode(1, line.data(), int(line.size()), units, 100), 38);
    const int x = 8, y = 400;
    display_logview_string(x, y, 0xFFFF, line.c_str());
    // Copied out at once, because the global row may be refilled by later drawing.
    const int width = global_unicode_row1()->width, height = global_unicode_row1()->height;
    EXPECT_EQ(Updates(), (std::vector<std::array<uint32_t, 4>>{{uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)}}));
    // the update covers the glyphs' rows; the layer holds the whole grey line
    UpdateOsdLayerBuf();
    ScreenPicture actual = Screen_Now();
    Screen_Keep(actual, "gui_font_log_line");
    ScreenPicture expected = Screen_KnownRendering([&] {
        // The fill is 38 characters * 8 = 304 pixels wide and 24 high, counted in characters and
        // not bytes, of which there are 57. It must come before the glyphs or it would cover them.
        SetOneOsdLayerRectColor(4, x, y, 304, 24, 0x5ACB);
        draw_unicode(4, x, y, 0xFFFF, 0x5ACB, units, 38 * 2, FONT_SIZE_SMALL);
        UpdateOsdLayerBuf();
    });
    EXPECT_TRUE(Screen_RegionEqual(actual, expected, 0, 0, W, H));
    // the grey reaches 304 pixels where no glyph covers it
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    // The bottom line of the fill is probed at its last pixel and one past it, which fixes the
    // width at exactly 304.
    EXPECT_EQ(osd[size_t(y + 23) * W + x + 303], 0x5ACB);
    EXPECT_EQ(osd[size_t(y + 23) * W + x + 304], 0);

    clear_logview_screen();
    UpdateOsdLayerBuf();
    // Clearing the log window leaves the grey of its lines, not the transparent 0.
    EXPECT_EQ(PcFb_OsdPlane()[0], 0x5ACB);
}

TEST_F(GuiFontTest, BitmapsDotsAndCellsLargerThanTheBufferAreDrawnInStrips)
{
    // 200 x 100 = 20,000 pixels: more than the 12,800 of the drawing buffer
    draw_dot(3, 10, 10, 200, 100, 0x1234);
    // 30 bytes make a line of 240 pixels, and 0xAA sets every even column. Hence 300 is
    // foreground, while 301 and the last column, 539, are background.
    std::vector<uint8_t> bits(size_t(30) * 120, 0xAA);
    draw_bitmap(3, 300, 10, 240, 120, 0xFFFF, 0x0001, bits.data(), 30);
    uint8_t cells[4] = {0x80, 0x00, 0x00, 0x80};
    // Each of the 2 x 2 cells becomes a 10 x 10 block. Cells holding 0x80 come out in colour 1 and
    // those holding 0 in 0xFFFF, so the point (115, 305) lies in the second cell.
    draw_scaler_bitmap(3, 100, 300, 2, 2, 1, 0xFFFF, cells, 0x80, 10, 10);
    // Columns -50 to 49 are asked for, so the visible part ends at column 49 and column 50 must
    // stay untouched.
    draw_dot(3, -50, 470, 100, 100, 0x0F0F);  // off two edges
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    auto at = [&](int xx, int yy) { return osd[size_t(yy) * W + xx]; };
    EXPECT_EQ(at(10, 10), 0x1234);
    EXPECT_EQ(at(209, 109), 0x1234);
    EXPECT_EQ(at(210, 109), 0);
    EXPECT_EQ(at(300, 129), 0xFFFF);
    EXPECT_EQ(at(301, 129), 0x0001);
    EXPECT_EQ(at(539, 10), 0x0001);
    EXPECT_EQ(at(540, 10), 0);
    EXPECT_EQ(at(105, 305), 1);
    EXPECT_EQ(at(115, 305), 0xFFFF);
    EXPECT_EQ(at(115, 315), 1);
    EXPECT_EQ(at(0, 479), 0x0F0F);
    EXPECT_EQ(at(49, 479), 0x0F0F);
    EXPECT_EQ(at(50, 479), 0);
}

TEST_F(GuiFontTest, OneScreenOfBothFacesEllipsisSplitBitmapLineAndLogWindow)
{
    auto big = Units(u"Settings");
    auto small = Units(u"Wireless setting and more text than fits");
    auto centre = Units(u"Press menu to regist");
    display_ext_string(20, 20, 0xFFFF, 1, "Settings", 8, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
    // The limit of 200 is what brings the ellipsis into the picture; the centred text after it is
    // split at its first space.
    display_unicode_str(20, 80, 0x07E0, 0, small.data(), int(small.size()), FONT_SIZE_SMALL, 200);
    display_unicode_string_align_center(1, 320, 120, 0xFFE0, 0, centre.data(), int(centre.size()), 160, 60, FONT_SIZE_BIG);
    display_string(20, 220, 0xFFFF, 1, "Node 0-1 ver 1.0");
    for (int i = 0; i < 4; ++i) {
        std::string l = "log \xC4\xE3\xBA\xC3 line " + std::to_string(i);
        // The lines are 24 pixels apart, the height of the grey fill, so the four strips join
        // without a gap.
        display_logview_string(0, 300 + 24 * i, 0xFFFF, l.c_str());
    }
    UpdateOsdLayerBuf();
    ScreenPicture pic = Screen_Now();
    Screen_Keep(pic, "gui_font_screen");
    EXPECT_TRUE(Screen_MatchesGolden(pic, "gui_font_screen"));
    // and the unit's own picture file shows the same
    ScreenPicture file;
    // Waits for a file whose pixels equal the screen just captured, instead of reading it once at
    // whatever state it is in.
    EXPECT_TRUE(Screen_WaitForPicture(root_.Path(PcFb_ScreenPath()),
                                      [&](const ScreenPicture& p) { return p.rgb == pic.rgb; }, &file));
}

TEST_F(GuiFontTest, MissingFontFilesDrawNothing)
{
    // SetUp has already loaded both fonts, so they are dropped first; removing the files alone
    // would not take them out of memory.
    GuiFont_ResetForTest();
    std::remove(root_.Path("/mnt/nand1-2/res/wryh1624.bin").c_str());
    std::remove(root_.Path("/mnt/nand1-2/res/unicode_font1.ttf").c_str());
    TraceCapture tc;
    EXPECT_EQ(init_inner_font(), -1);
    EXPECT_EQ(init_ext_font(), -1);
    EXPECT_TRUE(tc.Contains("parse error:No such file or directory"));
    EXPECT_TRUE(tc.Contains("FT_New_Face error:"));
    // a file that is no font
    root_.WriteFile("/mnt/nand1-2/res/unicode_font1.ttf", "not a font");
    // The file exists this time, so the failure comes from its content and not from opening it.
    EXPECT_EQ(init_ext_font(), -1);

    // Each drawing call below must do nothing without a font, and the calls that return a value
    // must give -1. Non-zero backgrounds are passed so that a stray fill would show as well as a
    // stray glyph.
    auto u = Units(u"Menu");
    display_string(0, 0, 0xFFFF, 1, "ABC");
    display_ext_string(0, 40, 0xFFFF, 1, "ABC", 3, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
    display_unicode_str(0, 80, 0xFFFF, 1, u.data(), int(u.size()), FONT_SIZE_SMALL, 0);
    display_unicode_string_align_left(2, 0, 120, 0xFFFF, 1, u.data(), int(u.size()), FONT_SIZE_SMALL, 100);
    display_unicode_string_align_center(2, 0, 160, 0xFFFF, 1, u.data(), int(u.size()), 100, 40, FONT_SIZE_BIG);
    display_logview_string(0, 200, 0xFFFF, "log");
    EXPECT_EQ(draw_unicode(2, 0, 240, 0xFFFF, 1, u.data(), int(u.size()), FONT_SIZE_SMALL), -1);
    EXPECT_EQ(get_one_unicode_string_size(global_unicode_row1(), u.data(), int(u.size()), FONT_SIZE_BIG, 0), -1);
    EXPECT_TRUE(Updates().empty());
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    // Counts the zero words over the whole plane, so a single changed pixel anywhere fails the
    // test.
    EXPECT_EQ(std::count(osd.begin(), osd.end(), 0), long(osd.size()));
}

}  // namespace

// a glyph whose outline spans thousands of pixels (a font of 16 units to the em) is laid out by
// its advance but not drawn: the rasteriser clears a glyph's whole bitmap before it draws
TEST_F(GuiFontTest, AGlyphFarLargerThanTheFacesIsNotDrawn)
{
    static const uint8_t kHugeTtf[] = {
    0x00, 0x01, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x80, 0x00, 0x03, 0x00, 0x20, 0x4f, 0x53, 0x2f, 0x32,
    0x6b, 0xd8, 0xcf, 0xf5, 0x00, 0x00, 0x01, 0x28, 0x00, 0x00, 0x00, 0x56, 0x63, 0x6d, 0x61, 0x70,
    0x00, 0x42, 0x00, 0xcc, 0x00, 0x00, 0x01, 0x8c, 0x00, 0x00, 0x00, 0x44, 0x67, 0x61, 0x73, 0x70,
    0x00, 0x07, 0x00, 0x07, 0x00, 0x00, 0x02, 0xbc, 0x00, 0x00, 0x00, 0x0c, 0x67, 0x6c, 0x79, 0x66,
    0xa0, 0xb8, 0xe4, 0x9f, 0x00, 0x00, 0x01, 0xdc, 0x00, 0x00, 0x00, 0xbe, 0x68, 0x65, 0x61, 0x64,
    0x27, 0xf5, 0x81, 0xd2, 0x00, 0x00, 0x00, 0xac, 0x00, 0x00, 0x00, 0x36, 0x68, 0x68, 0x65, 0x61,
    0x08, 0xb6, 0x02, 0x04, 0x00, 0x00, 0x00, 0xe4, 0x00, 0x00, 0x00, 0x24, 0x68, 0x6d, 0x74, 0x78,
    0x04, 0xf6, 0x02, 0xf7, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00, 0x0c, 0x6c, 0x6f, 0x63, 0x61,
    0x00, 0x29, 0x00, 0x6c, 0x00, 0x00, 0x01, 0xd0, 0x00, 0x00, 0x00, 0x0c, 0x6d, 0x61, 0x78, 0x70,
    0x00, 0x3c, 0x02, 0x94, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x20, 0x70, 0x6f, 0x73, 0x74,
    0xff, 0xdb, 0x00, 0x5b, 0x00, 0x00, 0x02, 0x9c, 0x00, 0x00, 0x00, 0x20, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x02, 0x5e, 0xb8, 0x27, 0x20, 0x16, 0x1c, 0x5f, 0x0f, 0x3c, 0xf5, 0x00, 0x1f, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0xe0, 0x30, 0x9c, 0x57, 0x00, 0x00, 0x00, 0x00, 0xe7, 0x4a, 0x44, 0x7b,
    0xfb, 0x88, 0xfd, 0x01, 0x05, 0xbe, 0x08, 0x3a, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x07, 0x6d, 0xfe, 0x1d, 0x00, 0x00, 0x04, 0xd1,
    0xfb, 0x88, 0xff, 0x14, 0x05, 0xbe, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x02, 0x24,
    0x00, 0x2b, 0x00, 0x6b, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x04, 0x00, 0x01, 0x04, 0xd1, 0x01, 0x90, 0x00, 0x05,
    0x00, 0x00, 0x05, 0x33, 0x05, 0x99, 0x00, 0x00, 0x01, 0x1e, 0x05, 0x33, 0x05, 0x99, 0x00, 0x00,
    0x03, 0xd7, 0x00, 0x66, 0x02, 0x12, 0x00, 0x00, 0x02, 0x0b, 0x06, 0x09, 0x03, 0x08, 0x04, 0x02,
    0x02, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x50, 0x66, 0x45, 0x64, 0x00, 0x40, 0x00, 0x20, 0x00, 0x42, 0x06, 0x14, 0xfe, 0x14,
    0x01, 0x9a, 0x07, 0x6d, 0x01, 0xe3, 0x60, 0x00, 0x01, 0xdf, 0xff, 0xdf, 0x00, 0x00, 0x00, 0x00,
    0x04, 0xd1, 0x00, 0x68, 0x00, 0x00, 0x01, 0xe9, 0x00, 0x25, 0x00, 0xa6, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x14, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14,
    0x00, 0x04, 0x00, 0x30, 0x00, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x20,
    0x00, 0x2e, 0x00, 0x42, 0xff, 0xff, 0x00, 0x00, 0x00, 0x20, 0x00, 0x2e, 0x00, 0x41, 0xff, 0xff,
    0xff, 0xe1, 0xff, 0xd4, 0xff, 0xc2, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x29, 0x00, 0x5f, 0x00, 0x01, 0x01, 0xe9,
    0x00, 0x00, 0x02, 0xe5, 0x01, 0x31, 0x00, 0x03, 0x00, 0x00, 0x01, 0x33, 0x11, 0x23, 0x01, 0xe9,
    0xfc, 0xfc, 0x01, 0x31, 0xfe, 0xcf, 0x00, 0x02, 0x00, 0x25, 0x00, 0x00, 0x04, 0xac, 0x05, 0xd5,
    0x00, 0x02, 0x00, 0x0a, 0x00, 0x00, 0x01, 0x03, 0x21, 0x01, 0x33, 0x01, 0x23, 0x03, 0x21, 0x03,
    0x23, 0x02, 0x68, 0xd5, 0x01, 0xaa, 0xfe, 0xb1, 0xf5, 0x01, 0xc9, 0xd1, 0x6e, 0xfd, 0xf5, 0x6c,
    0xd1, 0x05, 0x23, 0xfd, 0x04, 0x03, 0xae, 0xfa, 0x2b, 0x01, 0x85, 0xfe, 0x7b, 0x00, 0x00, 0x03,
    0x00, 0xa6, 0x00, 0x00, 0x04, 0x71, 0x05, 0xd5, 0x00, 0x08, 0x00, 0x11, 0x00, 0x20, 0x00, 0x00,
    0x01, 0x11, 0x33, 0x32, 0x36, 0x35, 0x34, 0x26, 0x23, 0x03, 0x11, 0x33, 0x32, 0x36, 0x35, 0x34,
    0x26, 0x23, 0x25, 0x21, 0x32, 0x16, 0x15, 0x14, 0x06, 0x07, 0x1e, 0x01, 0x15, 0x14, 0x04, 0x29,
    0x01, 0x01, 0x71, 0xef, 0xb0, 0x96, 0x9e, 0xa8, 0xef, 0xeb, 0x92, 0x83, 0x81, 0x94, 0xfe, 0x4a,
    0x01, 0xba, 0xe5, 0xf8, 0x83, 0x83, 0x93, 0xa7, 0xfe, 0xf6, 0xfe, 0xf9, 0xfe, 0x46, 0x02, 0xc9,
    0xfd, 0xdd, 0x7b, 0x8d, 0x92, 0x89, 0x02, 0x66, 0xfe, 0x3e, 0x70, 0x7d, 0x71, 0x64, 0xa6, 0xc6,
    0xb5, 0x89, 0x9e, 0x14, 0x16, 0xcf, 0xa0, 0xcb, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xd8, 0x00, 0x5a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
    0x00, 0x08, 0x00, 0x02, 0xff, 0xff, 0x00, 0x03,
    };
    // The explicit length is needed because the data starts with a zero byte, at which a string
    // built from the pointer alone would end.
    root_.WriteFile("/mnt/nand1-2/res/unicode_font1.ttf",
                    std::string(reinterpret_cast<const char*>(kHugeTtf), sizeof kHugeTtf));
    // Loads again over the font from SetUp, so the layouts below use the new file.
    ASSERT_EQ(init_ext_font(), 0);
    auto u = Units(u"A");
    UNICODE_ROW* row = global_unicode_row1();
    // At 16 units to the em, one font unit is one pixel in the small face and 30 / 16 = 1.875
    // pixels across in the big one, so ordinary outline coordinates become thousands of pixels.
    for (int size : {FONT_SIZE_SMALL, FONT_SIZE_BIG}) {
        EXPECT_GT(get_one_unicode_string_size(row, u.data(), int(u.size()), size, 0), 1000) << size;
        ASSERT_EQ(row->count, 1) << size;
        // A length of 0 marks a glyph with no pixels to draw. It still counts in the row and keeps
        // its advance, so text after it would be placed as usual.
        EXPECT_EQ(row->glyphs[0].bitmap_len, 0) << size;
    }
}
