// language.ini over any bytes: the record keeps its lists within 64 entries and every id and
// line NUL-terminated inside its field, and the pack file lookup stays inside its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/gui/gui_language.h"
#include "fuzz_unit_root.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "language_ini_fuzz: %s\n", what);
    abort();
}

bool Terminated(const char* s, size_t cap) { return memchr(s, 0, cap) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("language_ini_fuzz");
    FuzzUnitRoot_Write("/mnt/nand1-2/res/language.ini", data, size);
    if (load_language_ini() != 0) Fail("an existing file did not open");
    const lanIni* ini = get_language_ini();
    if (ini->enable_count < 0 || ini->enable_count > LANG_LIST_MAX || ini->name_count < 0 ||
        ini->name_count > LANG_LIST_MAX || ini->file_count < 0 || ini->file_count > LANG_LIST_MAX)
        Fail("a list beyond 64 entries");
    if (!Terminated(ini->cur, LANG_ID_BYTES) || !Terminated(ini->def, LANG_ID_BYTES)) Fail("an id not terminated");
    for (int i = 0; i < ini->enable_count; ++i)
        if (!Terminated(ini->enable[i], LANG_ID_BYTES)) Fail("an enabled id not terminated");
    for (int i = 0; i < ini->name_count; ++i)
        if (!Terminated(ini->name[i], LANG_NAME_LINE_BYTES)) Fail("a name line not terminated");
    for (int i = 0; i < ini->file_count; ++i)
        if (!Terminated(ini->file[i], LANG_FILE_LINE_BYTES)) Fail("a file line not terminated");
    char id[LANG_ID_BYTES];
    get_cur_language_id(id);
    char file[16];
    if (get_one_language_pack_file(id, file, sizeof file) == 0 && !Terminated(file, sizeof file))
        Fail("a pack name not terminated");
    // the pack it names is opened only when it is one safe name; either way nothing crashes
    load_menu_unicode_resource();
    return 0;
}
