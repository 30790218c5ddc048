/*
 * Checks the resource builder's bitmap font and language files, first as bytes in memory and then
 * as files below a unit root. The font test measures cells by counting bits and finding their
 * lowest inked row. The language test feeds one description through the in-memory call, compares
 * exact bytes, and then writes the same description to disk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "res_builder/res_builder.h"
#include "support/unit_root.h"

namespace {

// Cells lie one after another in character code order, so code * RES_FONT_CELL_BYTES is the start
// of a cell.
int SetPixels(const std::vector<uint8_t>& font, int code)
{
    int n = 0;
    for (int i = 0; i < RES_FONT_CELL_BYTES; ++i) n += __builtin_popcount(font[size_t(code) * RES_FONT_CELL_BYTES + i]);
    return n;
}

TEST(ResBuilderTest, TheBitmapFontHasPrintableCellsAndBlanks)
{
    std::vector<uint8_t> font;
    std::string error;
    ASSERT_EQ(ResBuilder_Font(RES_DEFAULT_MONO_TTF, &font, &error), 0) << error;
    // 256 codes of 48 bytes each: 24 rows of 2 bytes.
    ASSERT_EQ(font.size(), 12288u);
    for (int code : {int('A'), int('g'), int('0'), int('~'), int('#')}) EXPECT_GE(SetPixels(font, code), 10) << char(code);
    for (int code : {0x00, 0x1F, 0x20, 0x7F, 0x80, 0xFF}) EXPECT_EQ(SetPixels(font, code), 0) << code;
    // 'g' reaches below the baseline that 'A' stands on
    auto lowest = [&](int code) {
        // A blank cell gives -1, since no row then replaces the start value.
        int low = -1;
        for (int r = 0; r < 24; ++r)
            if (font[size_t(code) * 48 + 2 * r] | font[size_t(code) * 48 + 2 * r + 1]) low = r;
        return low;
    };
    EXPECT_GT(lowest('g'), lowest('A'));
    EXPECT_LT(lowest('g'), 24);
    EXPECT_EQ(ResBuilder_Font("/nonexistent.ttf", &font, &error), -1);
}

TEST(ResBuilderTest, LanguageFilesCarryTheirMarksEncodingsAndLineEnds)
{
    const std::string desc =
        "# a comment\n"
        "== language.ini ini\n"
        "[language flag]\n"
        "== le.txt utf16le\n"
        "A\\u4E0A\n"
        "== be.txt utf16be\n"
        "A\n"
        "== u8.txt utf8\n"
        "\xE4\xB8\x8A\n"
        "== raw.txt utf16le mark=ABCD eol=none\n"
        "x\\n\n";
    std::vector<ResFile> files;
    std::string error;
    ASSERT_EQ(ResBuilder_LangFiles(desc, &files, &error), 0) << error;
    ASSERT_EQ(files.size(), 5u);
    using B = std::vector<uint8_t>;
    EXPECT_EQ(files[0].name, "language.ini");
    EXPECT_EQ(files[0].bytes, (B{'[', 'l', 'a', 'n', 'g', 'u', 'a', 'g', 'e', ' ', 'f', 'l', 'a', 'g', ']', '\r', '\n'}));
    // The mark FF FE comes first, then each character low byte first: 4E0A is stored as 0A 4E. The
    // line end is CR LF, also in 16-bit units.
    EXPECT_EQ(files[1].bytes, (B{0xFF, 0xFE, 'A', 0, 0x0A, 0x4E, '\r', 0, '\n', 0}));
    EXPECT_EQ(files[2].bytes, (B{0xFE, 0xFF, 0, 'A', 0, '\r', 0, '\n'}));
    EXPECT_EQ(files[3].bytes, (B{0xEF, 0xBB, 0xBF, 0xE4, 0xB8, 0x8A, '\r', '\n'}));
    // mark=ABCD replaces the usual mark and eol=none drops the CR LF, so the final 0A 00 comes
    // from the \n escape in the text.
    EXPECT_EQ(files[4].bytes, (B{0xAB, 0xCD, 'x', 0, '\n', 0}));

    // In turn: text with no file to belong to, an unknown encoding, a mark that is not hex, and an
    // unknown escape.
    for (const char* bad : {"text before a header\n", "== x.txt utf32\n", "== x.txt utf8 mark=XYZ\n", "== a utf8\n\\q\n"})
        EXPECT_EQ(ResBuilder_LangFiles(bad, &files, &error), -1) << bad;

    UnitRoot_Fixture root;
    ASSERT_EQ(ResBuilder_Lang(desc, root.Path("/mnt/nand1-2/res"), &error), 0) << error;
    // The length 8 is given because the text holds zero bytes, which would otherwise end the
    // string early.
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/res/be.txt"), std::string("\xFE\xFF\0A\0\r\0\n", 8));
    EXPECT_EQ(ResBuilder_Lang("== ../x utf8\n", root.Path("/mnt/nand1-2/res"), &error), -1);
    // the unit root carries this build's bitmap font and the TrueType font
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/res/wryh1624.bin").size(), 12288u);
    EXPECT_TRUE(root.Exists("/mnt/nand1-2/res/unicode_font1.ttf"));
}

}  // namespace
