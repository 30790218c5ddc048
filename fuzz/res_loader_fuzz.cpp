// The resource files over any bytes: a head of seven 32-bit little-endian lengths (menu.dat,
// res.dat, bkgd.idx, icon.idx, text.idx, spri.idx, misc.idx), then the files one after the
// other. Every menu is drawn (with the next menu as its sub-page), touched and walked with the
// cursor; every label of every group and every sprite is drawn. The page never holds more
// entries than a record has.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/byte_order.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "fuzz_unit_root.h"

namespace {

const char* const kFiles[] = {"menu.dat", "res.dat", "bkgd.idx", "icon.idx", "text.idx", "spri.idx", "misc.idx"};
constexpr int kFileCount = 7;

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "res_loader_fuzz: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzUnitRoot_SetUp("res_loader_fuzz");
    static bool osd_done = false;
    if (!osd_done) {
        PcFb_KeepScreenPicture(false);
        osd_Initial();
        // the pages are drawn into the layers; composing the screen after each is no parsing
        // and cost nine tenths of a run
        DisableUpdate();
        osd_done = true;
        // the frame buffer closed before the leak check at exit
        atexit([] { GuiOsd_ResetForTest(); });
    }
    if (size < 4 * kFileCount) return 0;
    size_t at = 4 * kFileCount;
    for (int f = 0; f < kFileCount; ++f) {
        const size_t want = GetLe32(data + 4 * f);
        const size_t len = want < size - at ? want : size - at;
        FuzzUnitRoot_Write((std::string("/mnt/nand1-2/res/") + kFiles[f]).c_str(), data + at, len);
        at += len;
    }
    GuiMenuRes_ResetForTest();
    menu_resource_load();
    for (int m = 0; m < MENU_MAX; ++m) {
        if (DisplayOneMenu(m, m + 1) != 1) continue;
        const OneMenuData* p = GetOneMenuData();
        if (p->rec.count > MENU_ENTRY_MAX || p->tab_count > MENU_TAB_MAX || p->notab_count > MENU_TAB_MAX)
            Fail("a page larger than a record");
        for (int i = 0; i < p->rec.count; ++i) {
            const MenuIconEntry& e = p->rec.icon[i];
            TouchKeyMapToIcon(e.x, e.y);
            DisplayOneFuncIcon(e.code, 1);
        }
        for (int pos = 0; pos <= p->tab_count; ++pos) FixedCurIconCursor(pos);
        SelectCurIcon();
        RestoreOldIcon();
    }
    for (int g = 0; g < MENU_LABEL_GROUP_MAX; ++g) {
        LabelGroupHead head;
        if (!GetLabelGroupHead(g, &head)) {
            if (LoadCurLanguageLabel(g, 0, 0, 0, 0xFFFF) != -1) Fail("a label of an unusable group");
            continue;
        }
        for (int k = 0; k <= head.count; ++k)
            if ((LoadCurLanguageLabel(g, k, 600, 470, 0xFFFF) == 0) != (k < head.count)) Fail("a label number misjudged");
    }
    for (int s = 0; s < GetResIndexCount("spri") && s < 64; ++s) {
        DisplayOneSprite(s, 630, 470);
        ClearOneSprite(s, 630, 470);
    }
    for (int b = 0; b < GetResIndexCount("bkgd") && b < 8; ++b) LoadMenuBackground(b, 0, 0);
    // what the load took is given back within the run, or libFuzzer runs each input once more
    // to look for a leak
    GuiMenuRes_ResetForTest();
    // the device layer's record of this run's calls let go within the run: libFuzzer runs an
    // input once more to look for a leak whenever a run keeps more blocks than it frees
    DevLayer_ClearCalls();
    return 0;
}
