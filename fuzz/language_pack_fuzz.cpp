// A language pack over any bytes: every node it stores is found again by its number or its
// source text, and no text holds more code units than a pack line has bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/gui/gui_language.h"
#include "fuzz_unit_root.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "language_pack_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("language_pack_fuzz");
    static bool ini_done = false;
    if (!ini_done) {
        static const char kIni[] = "[language flag]\r\ndef=ENG\r\ntotal=1\r\ncur=ENG\r\nenable=ENG\r\n"
                                   "[language name]\r\nENG=English\r\n[language file]\r\nENG=pack.txt\r\n";
        FuzzUnitRoot_Write("/mnt/nand1-2/res/language.ini", kIni, sizeof kIni - 1);
        if (load_language_ini() != 0) Fail("language.ini did not load");
        ini_done = true;
    }
    FuzzUnitRoot_Write("/mnt/nand1-2/res/pack.txt", data, size);
    load_menu_unicode_resource();
    for (const UNICODE_STR_NODE& n : unicode_str_list()) {
        if (n.src.size() % 2 || n.tra.size() % 2) Fail("a text of half a code unit");
        // a UTF-8 line of 300 bytes gives up to 300 code units
        if (n.src.size() > 2 * LANG_PACK_LINE_BYTES || n.tra.size() > 2 * LANG_PACK_LINE_BYTES)
            Fail("a text longer than a line");
        if (n.type != UNICODE_HEAD_ICON_TEXT && n.type != UNICODE_HEAD_MESG_TEXT) Fail("a node of no stored type");
        if (n.type == UNICODE_HEAD_ICON_TEXT && (n.id < 0 || n.id > 999)) Fail("a text number beyond three digits");
        if (!api_get_one_unicode_both_str(n.type, n.id, nullptr, nullptr, nullptr, nullptr)) Fail("a node not found by id");
        if (!api_get_one_unicode_str(n.src.data(), int(n.src.size()), nullptr, nullptr)) Fail("a node not found by text");
    }
    uint8_t out[LANG_PACK_LINE_BYTES];
    for (int id = 1; id <= GLOBAL_MESG_TEXT_COUNT; ++id)
        if (get_global_mesg_text_with_id(id, out, sizeof out) < 0) Fail("a message id without a text");
    return 0;
}
