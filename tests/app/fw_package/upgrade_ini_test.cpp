// What upgrade.ini yields: both header spellings, blank lines and CR LF, the '=' rules and
// trims, the cuts at 39 and 79 characters and at 99-character lines, the reset line and the
// co-processor section, sections in any order.
#include "app/fw_package/fw_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/variant.h"

namespace {

// One expected placement item, compared in file order with an entry of n329fw_Items: the text
// before the first '=' and the path after it, both after the parser's trims and cuts.
struct Item {
    std::string name, path;
};

// One row of the table: the upgrade.ini text and what the parser must leave in each field. Rows
// are filled by position, so the order of the members here must match the initializers below.
struct Expect {
    const char* what;
    std::string text;
    std::string device_type, fw_ver;
    std::vector<Item> items;
    // The reset value follows the first ENABLE line alone: "ENABLE=1" gives 1, a bare "ENABLE"
    // gives 0, and "ENABLE 0" followed by "ENABLE 1" stays 0.
    int reset, have_stm32;
    std::string stm32name;
    int stm32_enable;
};

// Each row isolates one rule of the parser, and what is no item is dropped without an error. In
// "ab=c" the '=' is the second to last character, so no item results, while "abc=de" has two
// characters after it and is kept.
TEST(UpgradeIni, FixtureTable)
{
    // Both are longer than their limits, so the 45-character name must come back as 39 characters
    // and the 90-character path as 79.
    const std::string n45(45, 'n'), p90(90, 'p');
    // 96 + 1 + 2 characters make 99, so "=bc" still belongs to the same line and the name is then
    // cut to 39. With 99 'x' before "ab=cd", the first piece has no '=' and the rest is parsed as
    // an item of its own.
    const std::string line99 = "[FIRMWARE PARSER]\n" + std::string(96, 'a') + "=bc\n";  // 99 characters: one line
    const std::vector<Expect> rows = {
        {"plain spelling, CR LF, blank lines",
         "[DEVICE TYPE]\r\n\r\n  \r\nYQ-JOV\r\n[FIRMWARE VER]\r\nV1.6.2\r\n[FIRMWARE PARSER]\r\n"
         "station = /mnt/nand1-1/station\r\n\r\nres.bin=\\mnt\\nand1-2\\res\\res.bin \r\n[FIRMWARE RESET]\r\n"
         "ENABLE=1\r\n[END]\r\n",
         "YQ-JOV", "V1.6.2", {{"station", "/mnt/nand1-1/station"}, {"res.bin", "/mnt/nand1-2/res/res.bin"}}, 1, 0, "", 0},
        {"old spelling, sections in any order",
         "[FIREWARE RESET]\nENABLE\n[FIREWARE PARSER]\nDELETE=/mnt/nand1-2/old.bin\n[FIREWARE VER]\nV2\n[DEVICE TYPE]\nT\n",
         "T", "V2", {{"DELETE", "/mnt/nand1-2/old.bin"}}, 0, 0, "", 0},
        {"a value line that is a header gives nothing",
         "[DEVICE TYPE]\n[FIRMWARE VER]\nV3\n", "", "V3", {}, 0, 0, "", 0},
        {"items: no '=', '=' in the last two characters, first '=' splits",
         "[FIRMWARE PARSER]\nnoequals\nab=c\nabc=de\na=b=c\n[END]\nx=/after/end\n",
         "", "", {{"abc", "de"}, {"a", "b=c"}}, 0, 0, "", 0},
        {"cuts: name at 39, path at 79, values at 19",
         "[DEVICE TYPE]\n" + std::string(25, 'd') + "\n[FIRMWARE PARSER]\n" + n45 + "=xy\na=" + p90 + "\n",
         std::string(19, 'd'), "", {{std::string(39, 'n'), "xy"}, {"a", std::string(79, 'p')}}, 0, 0, "", 0},
        {"a 99-character line is one line", line99, "", "", {{std::string(39, 'a'), "bc"}}, 0, 0, "", 0},
        {"a longer line splits at 99",
         "[FIRMWARE PARSER]\n" + std::string(99, 'x') + "ab=cd\n", "", "", {{"ab", "cd"}}, 0, 0, "", 0},
        {"co-processor: image trimmed, update=enable",
         "[STM32]\nfw = stm32_v2.bin \nupdate=enable\n", "", "", {}, 0, 1, "stm32_v2.bin", 1},
        {"co-processor: fw_update is the switch",
         "[STM32]\nfw_update=enable\nfw=a.bin\n", "", "", {}, 0, 1, "a.bin", 1},
        {"co-processor: \"fw\" after the '=' names an image too",
         "[STM32]\nimage=stm32fw_v3.bin\nupdate=enable\n", "", "", {}, 0, 1, "stm32fw_v3.bin", 1},
        {"co-processor: an image named with \"update\" stays an image",
         "[STM32]\nupdate=enable\nfw=stm32_update.bin\n", "", "", {}, 0, 1, "stm32_update.bin", 1},
        {"co-processor: update=disable",
         "[STM32]\nfw=a.bin\nupdate=disable\n", "", "", {}, 0, 1, "a.bin", 0},
        {"reset: first ENABLE line counts",
         "[FIRMWARE RESET]\nsomething\nENABLE 0\nENABLE 1\n", "", "", {}, 0, 0, "", 0},
    };
    for (const Expect& r : rows) {
        SCOPED_TRACE(r.what);
        UpgradeIni_Parser_Stru p{};
        // The return value is 0 for every row, even where no item is found, so a caller has to
        // look at the count as well.
        ASSERT_EQ(UpgradeIni_ParseText(&p, r.text.data(), r.text.size()), 0);
        EXPECT_EQ(p.device_type, r.device_type);
        EXPECT_EQ(p.fw_ver, r.fw_ver);
        // Asserted rather than expected, because the loop below indexes the parsed items by the
        // expected count.
        ASSERT_EQ(p.n329fw_cnt, int(r.items.size()));
        for (size_t i = 0; i < r.items.size(); i++) {
            EXPECT_EQ(p.n329fw_Items[i].fwname, r.items[i].name);
            EXPECT_EQ(p.n329fw_Items[i].update_path, r.items[i].path);
        }
        EXPECT_EQ(p.reset_enble, r.reset);
        EXPECT_EQ(p.have_stm32fw, r.have_stm32);
        EXPECT_EQ(p.stm32fwname, r.stm32name);
        EXPECT_EQ(p.stm32fw_update_enble, r.stm32_enable);
        UpgradeIni_Free(&p);
        // Freeing also clears the pointer, so the struct holds no stale item list afterwards.
        EXPECT_EQ(p.n329fw_Items, nullptr);
    }
}

TEST(UpgradeIni, MissingFileFails)
{
    UpgradeIni_Parser_Stru p{};
    EXPECT_EQ(UpgradeIni_Parser(&p, "/nonexistent/upgrade.ini"), -1);
    // After a failed read the count stays 0, so a loop over the items does nothing.
    EXPECT_EQ(p.n329fw_cnt, 0);
}

// The name must be a plain file name, without a leading dot, a folder part or a space. The path
// must be absolute, have no "." or ".." component and be more than "/" alone.
TEST(UpgradeIni, ItemsThatMayBePlaced)
{
    struct Row {
        const char* name;
        const char* path;
        bool safe;
    };
    const Row rows[] = {
        {"station", "/mnt/nand1-1/station", true},
        {"DELETE", "/mnt/nand1-2/x", true},
        {"../station", "/mnt/nand1-1/station", false},
        {".hidden", "/mnt/x", false},
        {"a b", "/mnt/x", false},
        {"a", "mnt/x", false},
        {"a", "/mnt/../etc/passwd", false},
        {"a", "/mnt/./x", false},
        {"a", "/", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " -> " + r.path);
        // Filled by hand instead of parsed, so the check is tested apart from the parser's trims.
        N329fw_Stru it{};
        snprintf(it.fwname, sizeof it.fwname, "%s", r.name);
        snprintf(it.update_path, sizeof it.update_path, "%s", r.path);
        EXPECT_EQ(UpgradeIni_ItemIsSafe(it), r.safe);
    }
}

// the test program keeps the spaces around an item's name and path; a name with spaces may not
// be placed, so its package is refused
TEST(UpgradeIni, ItemSpacesTrimmedInStationKeptInTarvisk)
{
    // The backslashes become slashes under both kinds; only the treatment of spaces differs.
    const std::string text = "[FIRMWARE PARSER]\nstation = /mnt/nand1-1/station\nres.bin=\\mnt\\res.bin \ntight=/mnt/t\n";
    const struct {
        ProgramKind kind;
        std::vector<Item> items;
        std::vector<bool> safe;
    } rows[] = {
        {ProgramKind::Station,
         {{"station", "/mnt/nand1-1/station"}, {"res.bin", "/mnt/res.bin"}, {"tight", "/mnt/t"}},
         {true, true, true}},
        {ProgramKind::Tarvisk,
         {{"station ", " /mnt/nand1-1/station"}, {"res.bin", "/mnt/res.bin "}, {"tight", "/mnt/t"}},
         {false, true, true}},  // a space ends no path rule
    };
    for (const auto& r : rows) {
        // Selected before parsing, since the parser's trimming depends on the current kind.
        Variant_Select(r.kind);
        SCOPED_TRACE(Variant().name);
        UpgradeIni_Parser_Stru p{};
        ASSERT_EQ(UpgradeIni_ParseText(&p, text.data(), text.size()), 0);
        ASSERT_EQ(p.n329fw_cnt, 3);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(p.n329fw_Items[i].fwname, r.items[i].name);
            EXPECT_EQ(p.n329fw_Items[i].update_path, r.items[i].path);
            EXPECT_EQ(UpgradeIni_ItemIsSafe(p.n329fw_Items[i]), r.safe[i]);
        }
        UpgradeIni_Free(&p);
    }
    // The selection outlives this test, and the rows of FixtureTable with spaces around '=' expect
    // Station's trimming.
    Variant_Select(ProgramKind::Station);
}

}  // namespace
