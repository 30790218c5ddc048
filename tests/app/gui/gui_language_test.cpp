/*
 * Checks the path a translation takes from files on the unit to the text a screen asks for. A
 * description string goes through ResBuilder_Lang into the fixture's root, load_language_ini reads
 * which language is current and which pack belongs to it, and load_menu_unicode_resource turns the
 * pack's lines into a shared list of nodes. The lookups search that list, and numbered messages
 * fall back to a built-in English table. The ini has to be loaded before the pack, since it
 * supplies the pack's name.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_language.h"
#include "res_builder/res_builder.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// Two bytes per UTF-16 unit, low byte first, as the lookups and the line parser take them. Their
// lengths are bytes too: u"WIFI" becomes 8, not 4.
std::vector<uint8_t> Units(const std::u16string& s)
{
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) PutLe16(&b[2 * i], s[i]);
    return b;
}

std::u16string Text(const std::vector<uint8_t>& b)
{
    // The i + 1 bound below leaves out an odd last byte and turns an empty vector into an empty
    // string.
    std::u16string s;
    for (size_t i = 0; i + 1 < b.size(); i += 2) s += char16_t(GetLe16(&b[i]));
    return s;
}

std::u16string Text(const uint8_t* p, int len) { return Text(std::vector<uint8_t>(p, p + len)); }

// the translation of an icon text, or "-" when none
std::u16string IconText(int id)
{
    const uint8_t* tra = nullptr;
    int len = 0;
    // Null is passed for the source text, which is not wanted here. A translation that is found
    // but empty comes back as an empty string, which keeps it apart from the "-" of a failed
    // lookup.
    if (!api_get_one_unicode_both_str(UNICODE_HEAD_ICON_TEXT, id, nullptr, nullptr, &tra, &len)) return u"-";
    return Text(tra, len);
}

const char* kIni =
    "== language.ini ini\n"
    "; languages of the unit\n"
    "  [ language flag ]  \n"
    "def = ENG\n"
    "total = 2\n"
    "cur = GER\n"
    "enable = ENG\n"
    "enable = GER\n"
    "[language name]\n"
    "ENG = English\n"
    "GER = Deutsch\n"
    "[language file]\n"
    "ENG = english.txt\n"
    "GER = pack.txt\n";

class GuiLanguageTest : public ::testing::Test {
protected:
    void SetUp() override { GuiLanguage_ResetForTest(); }
    void TearDown() override { GuiLanguage_ResetForTest(); }
    // May be called several times in a test, as the files go into the same res folder, beside or
    // over earlier ones. A failing ASSERT leaves only this helper; the calling test runs on.
    void Build(const std::string& desc)
    {
        std::string error;
        ASSERT_EQ(ResBuilder_Lang(desc, root_.Path("/mnt/nand1-2/res"), &error), 0) << error;
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiLanguageTest, LanguageIniGivesIdsNamesAndThePackFile)
{
    Build(kIni);
    TraceCapture tc;
    ASSERT_EQ(load_language_ini(), 0);
    // Fetched once and read again after the later loads below, which relies on load_language_ini
    // refilling the same object.
    const lanIni* ini = get_language_ini();
    EXPECT_STREQ(ini->def, "ENG");
    EXPECT_EQ(ini->total, 2);
    EXPECT_STREQ(ini->cur, "GER");
    ASSERT_EQ(ini->enable_count, 2);
    EXPECT_STREQ(ini->enable[1], "GER");
    ASSERT_EQ(ini->name_count, 2);
    // Names and files are kept as one string without the spaces round '=', while
    // get_one_language_pack_file gives just the part after the sign.
    EXPECT_STREQ(ini->name[1], "GER=Deutsch");
    ASSERT_EQ(ini->file_count, 2);
    EXPECT_STREQ(ini->file[0], "ENG=english.txt");
    EXPECT_TRUE(tc.Contains("[language flag]")) << "each tidied line is printed";
    char id[4];
    get_cur_language_id(id);
    EXPECT_STREQ(id, "GER");
    char file[64];
    ASSERT_EQ(get_one_language_pack_file("GER", file, sizeof file), 0);
    EXPECT_STREQ(file, "pack.txt");
    EXPECT_EQ(get_one_language_pack_file("FRA", file, sizeof file), -1);
    EXPECT_EQ(get_one_language_pack_file("", file, sizeof file), -1);

    struct Case {
        const char* name;
        std::string desc;
        std::string def, cur;
        int enables, files;
    };
    // Seventy enable lines, L10 to L79. The first 64 are kept and the 65th, L74, ends the reading,
    // so ENG=x.txt further down is not reached and the file count stays 0.
    std::string many = "== language.ini ini\n[language flag]\ndef=ENG\ntotal=70\ncur=ENG\n";
    for (int i = 0; i < 70; ++i) many += "enable=L" + std::to_string(10 + i) + "\n";
    many += "[language name]\n[language file]\nENG=x.txt\n";
    // Stopping early is no failure: the load still returns 0 and keeps what it had read. In the
    // third case the later cur=ITA replaces cur=GER.
    const Case cases[] = {
        {"keys before the flag section are not read", "== language.ini ini\ndef=FRA\n[language flag]\ndef=ENG\ntotal=1\ncur=ENG\n",
         "ENG", "ENG", 0, 0},
        {"a key line without '=' stops the reading", "== language.ini ini\n[language flag]\ndef=ENG\ntotal 1\ncur=GER\n",
         "ENG", "", 0, 0},
        {"the sections only move forward",
         "== language.ini ini\n[language flag]\ncur=GER\ndef=ENG\ntotal=1\ncur=ITA\nenable=ENG\n[language name]\n"
         "[language file]\nENG=e.txt\n",
         "ENG", "ITA", 1, 1},
        {"a 65th enable line stops the reading", many, "ENG", "ENG", 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A load must start from cleared fields: the second case expects an empty cur although the
        // first left ENG there.
        Build(c.desc);
        ASSERT_EQ(load_language_ini(), 0);
        EXPECT_EQ(std::string(ini->def), c.def);
        EXPECT_EQ(std::string(ini->cur), c.cur);
        EXPECT_EQ(ini->enable_count, c.enables);
        EXPECT_EQ(ini->file_count, c.files);
    }
}

// A pack in each encoding, every line ended as written (\r\n unless the case says otherwise).
std::string PackDesc(const char* enc, int long_pad, int full_pad)
{
    // With eol=none the pack gets just the line ends spelled out in the text, while the real
    // newline closes a line of the description. That lets one line end in a bare LF and the last
    // in nothing.
    std::string d = std::string("== pack.txt ") + enc + " eol=none\n";
    d += "ICON_TEXT_012,Namelist ,X  \\r\\n\n";
    d += "ICON_TEXT_012,Other,Second\\r\\n\n";
    d += "MESG_TEXT_WIFI_Input,WLAN eingeben\\r\\n\n";
    d += "MESG_TEXT_Settings,Einstellungen \\r\\n\n";
    d += "ICON_TEXT_013,Bare,LF only\\n\n";
    d += "ICON_TEXT_014,Up,\\u4E0A\\u4E0A\\r\\n\n";
    d += "LABE_TEXT_001,Label,Text\\r\\n\n";
    d += "ICON_TEXT_015,Long," + std::string(size_t(long_pad), 'x') + "\\r\\n\n";
    d += "ICON_TEXT_016,Next,Read\\r\\n\n";
    d += "ICON_TEXT_017,Full," + std::string(size_t(full_pad), 'y') + "\\r\\n\n";
    d += "no head here,a,b\\r\\n\n";
    d += "ICON_TEXT_0x8,Bad,Number\\r\\n\n";
    d += "ICON_TEXT_018,Last,NoLineEnd";
    return d;
}

TEST_F(GuiLanguageTest, PacksInEveryEncodingGiveTheSameNodes)
{
    struct Case {
        const char* enc;
        const char* trace;
        int long_pad, full_pad;  // a line of 310 bytes, and one of exactly 300
    };
    // Line length is measured in bytes, so the padding depends on the encoding.
    // "ICON_TEXT_015,Long," has 19 characters and the line end 2: (19 + 134 + 2) * 2 = 310 in
    // UTF-16 and 19 + 289 + 2 = 310 in UTF-8. The full line gives (19 + 129 + 2) * 2 = 300 and 19
    // + 279 + 2 = 300.
    const Case cases[] = {
        {"utf16le", "unicode little endian file format", 134, 129},
        {"utf16be", "unicode big endian file format", 134, 129},
        {"utf8", "unicode utf8 file format", 289, 279},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enc);
        // SetUp runs once per test, not per case, so this reset keeps nodes of the previous
        // encoding from answering for the present one.
        GuiLanguage_ResetForTest();
        Build(kIni);
        Build(PackDesc(c.enc, c.long_pad, c.full_pad));
        ASSERT_EQ(load_language_ini(), 0);
        TraceCapture tc;
        ASSERT_EQ(load_menu_unicode_resource(), 0);
        EXPECT_TRUE(tc.Contains(c.trace));
        EXPECT_TRUE(tc.Contains("over!"));

        const uint8_t *src = nullptr, *tra = nullptr;
        int src_len = 0, tra_len = 0;
        ASSERT_EQ(api_get_one_unicode_both_str(UNICODE_HEAD_ICON_TEXT, 12, &src, &src_len, &tra, &tra_len), 1);
        EXPECT_EQ(Text(src, src_len), u"Namelist");
        EXPECT_EQ(Text(tra, tra_len), u"X") << "trailing spaces dropped; the first of two lines wins";
        EXPECT_EQ(IconText(13), u"-") << "a line ended by a bare LF";
        EXPECT_EQ(IconText(14), u"\u4E0A\u4E0A");
        EXPECT_EQ(IconText(15), u"-") << "the 310-byte line";
        EXPECT_EQ(IconText(16), u"Read") << "the line after it";
        EXPECT_EQ(IconText(17), std::u16string(size_t(c.full_pad), u'y')) << "a line of exactly 300 bytes";
        EXPECT_EQ(IconText(18), u"-") << "the last line without a line end";
        EXPECT_EQ(IconText(8), u"-");
        EXPECT_EQ(IconText(1), u"-") << "label texts are not stored";

        // A message is found by the name after its MESG_TEXT_ head. The whole key has to match, so
        // WIFI alone, though a prefix of WIFI_Input, finds nothing.
        auto key = Units(u"WIFI_Input");
        ASSERT_EQ(api_get_one_unicode_str(key.data(), int(key.size()), &tra, &tra_len), 1);
        EXPECT_EQ(Text(tra, tra_len), u"WLAN eingeben");
        auto part = Units(u"WIFI");
        EXPECT_EQ(api_get_one_unicode_str(part.data(), int(part.size()), &tra, &tra_len), 0);

        // nodes in file order: 012, 012, two messages, 014, 016, 017
        std::vector<int> ids;
        // Of the pack's 13 lines seven give nodes. The six left out are 013, the label, 015, the
        // line without a head, 0x8 and 018.
        for (const UNICODE_STR_NODE& n : unicode_str_list()) ids.push_back(n.type == UNICODE_HEAD_MESG_TEXT ? -1 : n.id);
        EXPECT_EQ(ids, (std::vector<int>{12, 12, -1, -1, 14, 16, 17}));

        // a message's text: the translation where the pack has one, else the English text
        uint8_t out[200];
        // Message 1 is named Settings, which the pack translates; message 28 is not in the pack
        // and comes from the built-in table.
        int n = get_global_mesg_text_with_id(1, out, sizeof out);
        EXPECT_EQ(Text(out, n), u"Einstellungen");
        n = get_global_mesg_text_with_id(28, out, sizeof out);
        EXPECT_EQ(Text(out, n), u"Have no SD card!");
    }
}

TEST_F(GuiLanguageTest, PacksThatCannotBeReadLoadNothing)
{
    struct Case {
        const char* name;
        std::string desc;
        const char* trace;
    };
    // The first three cases replace the pack that the ini names; the last two replace the ini, so
    // that it names a pack that cannot be opened.
    const Case cases[] = {
        {"an unknown mark", "== pack.txt utf8 mark=EFBB\nICON_TEXT_001,A,B\n", "unknow file format"},
        {"no mark", "== pack.txt ini\nICON_TEXT_001,A,B\n", "unknow file format"},
        {"an empty file", "== pack.txt ini eol=none\n", "unknow file format"},
        {"a pack name leading out of the folder",
         "== language.ini ini\n[language flag]\ndef=ENG\ntotal=1\ncur=GER\n[language name]\n[language file]\nGER=../x\n",
         "open menu language locale:/mnt/nand1-2/res/../x failed..."},
        {"a pack that is missing", "== language.ini ini\n[language flag]\ndef=ENG\ntotal=1\ncur=GER\n[language name]\n"
                                   "[language file]\nGER=missing.txt\n",
         "open menu language locale:/mnt/nand1-2/res/missing.txt failed..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiLanguage_ResetForTest();
        Build(kIni);
        Build(c.desc);
        // a file the bad name would reach
        root_.WriteFile("/mnt/nand1-2/x", "\xEF\xBB\xBFICON_TEXT_001,A,B\r\n");
        // The pack's name is not judged here: this load succeeds in all five cases, and the
        // failure comes when the pack is opened.
        ASSERT_EQ(load_language_ini(), 0);
        TraceCapture tc;
        EXPECT_EQ(load_menu_unicode_resource(), -1);
        EXPECT_TRUE(tc.Contains(c.trace));
        EXPECT_TRUE(unicode_str_list().empty());
    }
}

TEST_F(GuiLanguageTest, WithoutLanguageIniEveryMessageHasItsEnglishText)
{
    std::remove(root_.Path("/mnt/nand1-2/res/language.ini").c_str());
    EXPECT_EQ(load_language_ini(), -1);
    TraceCapture tc;
    EXPECT_EQ(load_menu_unicode_resource(), -1);
    // Without a current language the pack name is empty, so the traced path ends at the folder.
    EXPECT_TRUE(tc.Contains("open menu language locale:/mnt/nand1-2/res/ failed..."));
    EXPECT_EQ(IconText(12), u"-");
    auto key = Units(u"Settings");
    EXPECT_EQ(api_get_one_unicode_str(key.data(), int(key.size()), nullptr, nullptr), 0);
    EXPECT_EQ(GetCurLanguage(), 0);

    struct Known {
        int id;
        const char* name;
        const char* text;
    };
    // A null text means that just the name is checked. Texts are compared character by character,
    // so a changed wording in the table has to be changed here too.
    const Known known[] = {
        {1, "Settings", "Settings"},
        {28, "HaveNoSDCard", "Have no SD card!"},
        {66, "YQAddress", "YQ address:"},
        {119, "PressMenuToRegist", "Press menu to regist return to exit"},
        {226, "HW_Ver", "HW verion:"},
        {227, "ICON_318_VideoResolution", "Video res.(0/LO,1/HI)"},
        {4, "WIFI_Input", nullptr},
        {138, "Icon_012_Namelist", nullptr},
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.id);
        EXPECT_STREQ(get_global_mesg_org_with_id(k.id), k.name);
        if (k.text) {
            EXPECT_STREQ(get_global_mesg_tra_with_id(k.id), k.text);
            uint8_t out[100];
            int n = get_global_mesg_text_with_id(k.id, out, sizeof out);
            // The count is in bytes, two per character: "Settings" gives 16. It is asserted first
            // because it bounds the loop that reads out.
            ASSERT_EQ(n, int(2 * strlen(k.text)));
            for (int i = 0; i < n / 2; ++i) EXPECT_EQ(GetLe16(out + 2 * i), uint8_t(k.text[i]));
        }
    }
    // Ids run from 1 in table order without gaps, so row 0 holds id 1. A new row must keep this
    // and stay within the length limit.
    for (int i = 0; i < GLOBAL_MESG_TEXT_COUNT; ++i) {
        const MESG_TEXT_ROW& r = global_mesg_text_tab[i];
        EXPECT_EQ(r.id, i + 1);
        EXPECT_EQ(strncmp(r.key, "MESG_TEXT_", 10), 0) << r.key;
        EXPECT_GT(strlen(r.text), 0u) << r.key;
        EXPECT_LE(strlen(r.text), size_t(GLOBAL_MESG_TEXT_MAX_CHARS)) << r.key;
    }
    for (int bad : {0, -1, 228}) {
        EXPECT_EQ(get_global_mesg_org_with_id(bad), nullptr);
        EXPECT_EQ(get_global_mesg_tra_with_id(bad), nullptr);
        uint8_t out[8];
        EXPECT_EQ(get_global_mesg_text_with_id(bad, out, sizeof out), -1);
    }
    // the text is cut at the room given
    uint8_t out[6];
    // Six bytes hold three units of "Settings", so the last one, at offset 4, is the first 't'. No
    // room is set aside for a terminator.
    EXPECT_EQ(get_global_mesg_text_with_id(1, out, sizeof out), 6);
    EXPECT_EQ(GetLe16(out + 4), 't');
}

TEST_F(GuiLanguageTest, PackLinesParseOnlyWhenWhole)
{
    struct Case {
        const char* name;
        std::u16string line;
        int result;
    };
    // 1 means a node was stored, 0 a line that is recognised but not kept, and -1 a line that is
    // refused. Empty texts are allowed as long as both commas and the carriage return are in
    // place.
    const Case cases[] = {
        {"icon text", u"ICON_TEXT_007,Src,Tra\r\n", 1},
        {"message", u"MESG_TEXT_Name,Tra\r\n", 1},
        {"label text", u"LABE_TEXT_001,Label,Text\r\n", 0},
        {"too short", u"ICON_TEXT_1,\r\n", -1},
        {"no head", u"ICON_TEXT-007,Src,Tra\r\n", -1},
        {"no second comma", u"ICON_TEXT_007,Src Tra\r\n", -1},
        {"no carriage return", u"ICON_TEXT_007,Src,Tra\n", -1},
        {"carriage return before the translation", u"ICON_TEXT_007,Src\r,Tra\r\n", -1},
        {"message without a comma", u"MESG_TEXT_NameWithoutComma\r\n", -1},
        {"empty translation", u"ICON_TEXT_009,Src,\r\n", 1},
        {"empty source text", u"ICON_TEXT_010,,Empty\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = Units(c.line);
        // The parser is called without a file, and the nodes it accepts pile up over the cases.
        // The checks after the loop read numbers 7 and 9 and the node with the empty source text.
        EXPECT_EQ(api_get_node_data_from_raw_buffer(u.data(), int(u.size())), c.result);
    }
    EXPECT_EQ(IconText(7), u"Tra");
    EXPECT_EQ(IconText(9), u"");
    const uint8_t* tra = nullptr;
    int tra_len = 0;
    ASSERT_EQ(api_get_one_unicode_str(nullptr, 0, &tra, &tra_len), 1) << "an empty source text is found too";
    EXPECT_EQ(Text(tra, tra_len), u"Empty");
    uint8_t out[8];
    // Returns characters, not bytes: 2 here, although four bytes are written.
    EXPECT_EQ(api_ascii_to_unicode("Ab", 2, out), 2);
    EXPECT_EQ(GetLe16(out), 'A');
    EXPECT_EQ(GetLe16(out + 2), 'b');
}

}  // namespace
