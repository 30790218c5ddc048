/*
 * Turns menu manifests into the binary menu, index and pixel files and checks them from several
 * sides. One test reads the files back through the unpack functions, another compares them with
 * literal bytes, and so catches a mistake that writer and reader share. Others cover parse errors
 * and the check that images fit the screen. The last runs the res_builder program on the demo set
 * and compares the drawn menu with a stored picture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_res_file.h"
#include "res_builder/res_builder.h"
#include "support/screen_check.h"
#include "support/unit_root.h"

namespace {

// Parses and builds in memory, then keys the files by name. Failures are recorded with EXPECT, so
// the caller goes on and may find entries empty.
std::map<std::string, std::vector<uint8_t>> Build(const std::string& manifest)
{
    ResSetSpec set;
    std::vector<ResFile> files;
    std::string error;
    EXPECT_EQ(ResBuilder_ParseMenu(manifest, &set, &error), 0) << error;
    EXPECT_EQ(ResBuilder_MenuFiles(set, "", RES_DEFAULT_CAPTION_TTF, &files, &error), 0) << error;
    std::map<std::string, std::vector<uint8_t>> out;
    for (ResFile& f : files) out[f.name] = std::move(f.bytes);
    return out;
}

// An image's number is its position in the index file, so record n starts at n *
// RES_IDX_RECORD_BYTES.
ResIdxRecord Idx(const std::vector<uint8_t>& file, int n)
{
    EXPECT_LE(size_t(n + 1) * RES_IDX_RECORD_BYTES, file.size());
    return ResIdx_Unpack(file.data() + size_t(n) * RES_IDX_RECORD_BYTES);
}

// The set leaves gaps and omits fields on purpose of the checks below: icon 4 is absent, the
// second entry has no tab or text, and menu 99 gives a count but no entries.
const char* kSet =
    "set enable=0 name=\"Deutsch 2\"\n"
    "image bkgd 2 w=16 h=8 colour=1234\n"
    "image icon 3 w=10 h=4 colour=F800 sel=07E0   # two looks\n"
    "image icon 5 w=6 h=2 colour=001F\n"
    "image text 1 w=8 h=3 colour=FFFF lang=2 next=1\n"
    "image misc 1 w=4 h=4 colour=0001 lang=0\n"
    "image spri 0 w=2 h=2 colour=ABCD lang=7 next=-1\n"
    "menu 7 bkgd=2 bx=40\n"
    "entry tab=3 icon=3 x=11 y=12 tx=13 ty=14 text=5 left=1\n"
    "entry icon=5 x=100 y=200 r=300 b=400\n"
    "menu 99 count=45\n"
    "group 4 id=321 width=3\n"
    "label fill\n"
    "label blank\n"
    "label Up\n";

TEST(ResMenuTest, ManifestFilesAndTheUnitsReaderAgreeOnEveryField)
{
    auto f = Build(kSet);
    const std::vector<uint8_t>& menu = f["menu.dat"];
    ASSERT_GE(menu.size(), 640u);
    // The language block starts at byte 128 and holds the offsets of the menus and label groups,
    // counted from the start of menu.dat.
    const MenuLangBlock b = MenuLangBlock_Unpack(&menu[128]);
    EXPECT_EQ(b.enable, 0);
    EXPECT_STREQ(b.name, "Deutsch 2");
    ASSERT_NE(b.menu_offset[7], 0u);
    ASSERT_NE(b.menu_offset[99], 0u);
    ASSERT_NE(b.group_offset[4], 0u);
    // Offset 0 marks a menu that does not exist, so each number other than the two declared must
    // read 0.
    for (int m = 0; m < MENU_MAX; ++m)
        if (m != 7 && m != 99) {
            EXPECT_EQ(b.menu_offset[m], 0u) << m;
        }
    const MenuRecord r = MenuRecord_Unpack(&menu[b.menu_offset[7]]);
    const MenuRecord r99 = MenuRecord_Unpack(&menu[b.menu_offset[99]]);
    const std::vector<uint8_t>& res = f["res.dat"];
    const ResIdxRecord icon3 = Idx(f["icon.idx"], 3), icon5 = Idx(f["icon.idx"], 5), text1 = Idx(f["text.idx"], 1),
                       misc1 = Idx(f["misc.idx"], 1), spri0 = Idx(f["spri.idx"], 0), bkgd2 = Idx(f["bkgd.idx"], 2);
    // Reads pixel i, counted row by row from 0, as a 16-bit little-endian value; off is a byte
    // offset into res.dat.
    auto px = [&](uint32_t off, int i) { return GetLe16(&res[off + 2 * size_t(i)]); };
    const LabelGroupHead g = LabelGroupHead_Unpack(&menu[b.group_offset[4]]);

    // Right and bottom name the last pixel covered. Icon 3 is 10 x 4 at (11, 12), so they default
    // to 11 + 10 - 1 = 20 and 12 + 4 - 1 = 15. The pixel checks take the last pixel of an image
    // where they can: 39 of 10 x 4, 15 of 4 x 4, 127 of 16 x 8.
    struct Field {
        const char* name;
        // Both values are long so that fields of different widths and signs, including the -1 of a
        // missing next, compare in one loop.
        long got, want;
    } fields[] = {
        {"bkgd", r.bkgd, 2}, {"bkgd x", r.bkgd_x, 40}, {"count", r.count, 2}, {"count as written", r99.count, 45},
        {"tab", r.icon[0].tab, 3}, {"code", r.icon[0].code, 3}, {"x", r.icon[0].x, 11}, {"y", r.icon[0].y, 12},
        {"right from the icon", r.icon[0].right, 20}, {"bottom from the icon", r.icon[0].bottom, 15},
        {"text left", r.text[0].left, 1}, {"text number", r.text[0].number, 5}, {"text x", r.text[0].x, 13},
        {"text y", r.text[0].y, 14}, {"no tab", r.icon[1].tab, 0}, {"right", r.icon[1].right, 300},
        {"bottom", r.icon[1].bottom, 400}, {"text defaults to the icon", r.text[1].number, 5},
        {"text x defaults to x", r.text[1].x, 100}, {"centred", r.text[1].left, 0}, {"unused slot", r.icon[2].code, 0},
        {"icon w", icon3.w, 10}, {"icon h", icon3.h, 4}, {"icon normal", px(icon3.offset, 0), 0xF800},
        {"icon selected", px(icon3.sel_offset, 39), 0x07E0}, {"no selected look", icon5.sel_offset, RES_NO_IMAGE},
        {"gap record", Idx(f["icon.idx"], 4).offset, RES_NO_IMAGE}, {"gap next", Idx(f["icon.idx"], 4).next, -1},
        {"text lang", text1.lang, 2}, {"text next", text1.next, 1}, {"misc lang", misc1.lang, 0},
        {"misc pixel", px(misc1.offset, 15), 1}, {"spri lang", spri0.lang, 7}, {"spri pixel", px(spri0.offset, 3), 0xABCD},
        {"bkgd pixel", px(bkgd2.offset, 127), 0x1234}, {"bkgd size", bkgd2.w * bkgd2.h, 128},
        {"index records", long(f["icon.idx"].size()), 6 * 16}, {"label id", g.id, 321}, {"label count", g.count, 3},
        {"label width", g.width, 3},
    };
    // The table's name goes into the message, since the line number is the same for every row. The
    // icon index has 6 records because the highest icon number is 5 and numbering starts at 0.
    for (const Field& c : fields) EXPECT_EQ(c.got, c.want) << c.name;
    // every image lies inside res.dat
    for (const ResIdxRecord& i : {icon3, icon5, text1, misc1, spri0, bkgd2})
        EXPECT_LE(i.offset + size_t(i.w) * i.h * 2, res.size());
    // label 1 blank, label 2 drawn
    const size_t label = b.group_offset[4] + 8, bytes = 8 * 16;
    int set_bits[3] = {};
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < bytes; ++i) set_bits[k] += __builtin_popcount(menu[label + k * bytes + i]);
    // Each cell is 12 pixels wide, so a filled row has 3 * 12 = 36 set bits; the other 28 bits of
    // its 8 bytes are padding and stay 0.
    EXPECT_EQ(set_bits[0], 36 * 16);
    EXPECT_EQ(set_bits[1], 0);
    // The glyph shapes depend on the caption font, so only a minimum of ink is asked for.
    EXPECT_GT(set_bits[2], 10);
}

TEST(ResMenuTest, GoldenBytes)
{
    // Most fields have different high and low bytes, so a swapped byte order or a field in the
    // wrong place changes the result.
    auto f = Build(
        "image icon 1 w=2 h=1 colour=BEEF sel=0102 lang=9 next=3\n"
        "menu 0 bkgd=0x0102 bx=0x0304\n"
        "entry tab=0x0506 icon=1 x=0x0708 y=0x090A r=0x0B0C b=0x0D0E text=0x0F10 tx=0x1112 ty=0x1314 left=1\n"
        "group 0 id=0x2A2B width=1\nlabel fill\n"
        "group 1 id=1 width=3\nlabel fill\n"
        "group 2 id=2 width=6\nlabel fill\nlabel fill\n");
    const std::vector<uint8_t>& icon = f["icon.idx"];
    // Icon 0 is a gap: both offsets are all ones and next is -1, while size and language are 0.
    EXPECT_EQ(std::vector<uint8_t>(icon.begin(), icon.begin() + 16),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
    // The normal picture is at offset 0 and the selected one at 4, after 2 x 1 pixels of 2 bytes.
    // Then come width 2, height 1, a zero byte, language 9 and next 3.
    EXPECT_EQ(std::vector<uint8_t>(icon.begin() + 16, icon.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 1, 0, 0, 9, 3, 0}));
    EXPECT_EQ(f["res.dat"], (std::vector<uint8_t>{0xEF, 0xBE, 0xEF, 0xBE, 0x02, 0x01, 0x02, 0x01}));

    const std::vector<uint8_t>& m = f["menu.dat"];
    // 640 bytes before the first menu, one menu record of 970, then the three groups. Each group
    // is an 8-byte head plus labels * stride * 16 rows, which makes 72, 136 and 392 bytes.
    ASSERT_EQ(m.size(), 640u + 970 + (8 + 4 * 16) + (8 + 8 * 16) + (8 + 2 * 12 * 16));
    EXPECT_EQ(GetLe32(&m[128 + 32]), 640u);  // menu 0
    EXPECT_EQ(m[128], 1);                    // enabled
    std::vector<uint8_t> rec(970, 0);
    // The record's first 16 bytes: the background number is at 2, its x at 4 and the entry count
    // at 14.
    const uint8_t head[] = {0, 0, 0x02, 0x01, 0x04, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    memcpy(&rec[0], head, sizeof head);
    // The first icon entry follows the head at byte 16, with tab, icon, x, y, right and bottom as
    // 16-bit values.
    const uint8_t ie[] = {0x06, 0x05, 1, 0, 0x08, 0x07, 0x0A, 0x09, 0x0C, 0x0B, 0x0E, 0x0D};
    memcpy(&rec[16], ie, sizeof ie);
    // Text entries have their own table at byte 496. The first holds the left flag, number, x and
    // y, followed by two zero values.
    const uint8_t te[] = {1, 0, 0x10, 0x0F, 0x12, 0x11, 0x14, 0x13, 0, 0, 0, 0};
    memcpy(&rec[496], te, sizeof te);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 640, m.begin() + 1610), rec);

    // groups of 1, 3 and 6 cells: strides 4, 8 and 12 bytes, rows padded with 0 bits
    struct Group {
        // At 12 bits a cell, rows need 2, 5 and 9 bytes, rounded up to a multiple of 4. Width 3
        // has 36 bits, hence four FF bytes and F0 before the padding.
        int number, width, stride;
        uint8_t id_lo, id_hi;
        std::vector<uint8_t> row;
    } groups[] = {
        {0, 1, 4, 0x2B, 0x2A, {0xFF, 0xF0, 0, 0}},
        {1, 3, 8, 1, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0}},
        {2, 6, 12, 2, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}},
    };
    for (const Group& g : groups) {
        SCOPED_TRACE(g.width);
        EXPECT_EQ(LabelStride(g.width), g.stride);
        // Group offsets follow the menu offsets: 32 bytes, then 100 menus of 4 bytes, puts them at
        // 432 within the block.
        const uint32_t off = GetLe32(&m[128 + 432 + 4 * g.number]);
        ASSERT_LT(off, m.size());
        // The head holds the id low byte first, the number of labels (2 for the last group), the
        // width in cells and four zero bytes.
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + off, m.begin() + off + 8),
                  (std::vector<uint8_t>{g.id_lo, g.id_hi, uint8_t(g.number == 2 ? 2 : 1), uint8_t(g.width), 0, 0, 0, 0}));
        // Only the first label of the group is compared; as it is filled, its 16 rows are the
        // same.
        for (int r = 0; r < 16; ++r)
            EXPECT_EQ(std::vector<uint8_t>(m.begin() + off + 8 + r * g.stride, m.begin() + off + 8 + (r + 1) * g.stride), g.row);
    }
}

TEST(ResMenuTest, ManifestErrorsNameTheLine)
{
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"unknown_item", "menu 1\nicon 3\n", "line 2"},
        {"entry_without_menu", "entry icon=1 x=0 y=0\n", "line 1"},
        {"menu_number", "menu 100\n", "line 1"},
        {"bad_colour", "image icon 1 w=2 h=2 colour=XYZ\n", "line 1"},
        {"label_without_group", "label fill\n", "line 1"},
        {"right_without_at", "image bkgd 1 w=2 h=2 right=FFFF\n", "line 1"},
    };
    for (const auto& c : cases) {
        ResSetSpec set;
        std::string error;
        EXPECT_EQ(ResBuilder_ParseMenu(c.text, &set, &error), -1) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
    // Each entry is valid by itself; it is their number, 40 in one menu, that must be refused.
    std::string many = "menu 1\n";
    for (int i = 0; i < 40; ++i) many += "entry icon=1 x=0 y=0\n";
    ResSetSpec set;
    std::string error;
    EXPECT_EQ(ResBuilder_ParseMenu(many, &set, &error), -1);
}

TEST(ResMenuTest, TheFitCheckNamesWhatLeavesTheScreenOrCrossesABackgroundsEdge)
{
    // The background changes colour 40 pixels from its own left side, so its inner edge on the
    // screen is at bx + 40.
    const std::string images = "image bkgd 1 w=100 h=50 colour=EF7D right=2124 at=40\n"
                               "image icon 2 w=20 h=10 colour=F800\nimage text 3 w=30 h=8 colour=FFE0\n";
    // Limits are exact: 540 + 100 and 620 + 20 end at 640 and fit, while 621 + 20 and 473 + 8 =
    // 481 do not. With bx=540 the edge is at 580, where text 3 starts without crossing it; with
    // bx=100 it is at 140, inside an icon covering 130 to 149. Icon 9 has no image, hence no size
    // to check.
    const struct {
        const char* name;
        const char* menus;
        const char* problem;  // nullptr: it fits
    } cases[] = {
        {"fits to the last pixel", "menu 1 bkgd=1 bx=540\nentry icon=2 x=540 y=0 text=3 tx=580 ty=20\n"
                                   "entry icon=2 x=620 y=470\nentry icon=9 x=639 y=479\n", nullptr},
        {"icon past the right edge", "menu 1\nentry icon=2 x=621 y=0\n",
         "menu 1: icon 2 at (621, 0), 20 x 10, leaves the screen"},
        {"text past the bottom", "menu 2\nentry icon=9 x=0 y=0 text=3 tx=0 ty=473\n",
         "menu 2: text 3 at (0, 473), 30 x 8, leaves the screen"},
        {"background past the right edge", "menu 1 bkgd=1 bx=541\n",
         "menu 1: background 1 at (541, 0), 100 x 50, leaves the screen"},
        {"icon across the background's edge", "menu 1 bkgd=1 bx=100\nentry icon=2 x=130 y=0\n",
         "menu 1: icon 2 at (130, 0), 20 x 10, crosses the background's edge at x = 140"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResSetSpec set;
        std::string error;
        ASSERT_EQ(ResBuilder_ParseMenu(images + c.menus, &set, &error), 0) << error;
        const std::vector<std::string> got = ResBuilder_CheckFit(set, "", 640, 480);
        // The whole list is compared, so a second, unexpected complaint fails the case as well.
        EXPECT_EQ(got, c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{});
    }
}

// the program a person runs: the demo set printed back, and menu 1 drawn into a unit root
TEST(ResMenuTest, DumpAndShowTheDemoSet)
{
    UnitRoot_Fixture root;
    const std::string prog = STATION_BINARY_DIR "/bin/res_builder";
    std::string out;
    ASSERT_EQ(Test_RunProgram({prog, "dump", root.Path("/mnt/nand1-2/res")}, &out), 0) << out;
    // Records are numbered from 0, so 259 is the last of the 260 and shows that the listing ran to
    // its end.
    for (const char* want : {"menu 1 at", "menu 21 at", "group 5 at", "icon.idx: 260 records", "  259: offset"})
        EXPECT_NE(out.find(want), std::string::npos) << want;
    EXPECT_EQ(Test_RunProgram({prog, "check", STATION_SOURCE_DIR "/tools/res_builder/demo/menu.txt"}, &out), 0) << out;
    // show gets the unit root itself, not the res folder that dump takes, and leaves its picture
    // in /tmp/screen.png below it, which is read next.
    ASSERT_EQ(Test_RunProgram({prog, "show", root.root(), "1"}, &out), 0) << out;
    ScreenPicture pic;
    ASSERT_TRUE(Screen_ReadPng(root.Path("/tmp/screen.png"), &pic));
    EXPECT_TRUE(Screen_MatchesGolden(pic, "demo_menu_1"));
    EXPECT_EQ(Test_RunProgram({prog, "show", root.root(), "77"}, &out), 1);
}

}  // namespace
