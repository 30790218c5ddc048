// The fonts of a resource set and the glyph lookup over them: any bitmap font file (a short one
// too) and any TrueType font, with text in every encoding drawn in both faces, with and without
// a width limit, centred and split, at any place. Rows never hold more glyphs than they have
// room for, glyph bitmaps stay within their copy, and a row is as wide as reported.
// Input: the bitmap font's length (two bytes, little-endian), the bitmap font, a text length
// byte and the text, then the TrueType font.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "fuzz_unit_root.h"

namespace {

[[noreturn]] void Fail(const char* what)
{
    fprintf(stderr, "font_glyph_fuzz: %s\n", what);
    abort();
}

void CheckRow(const UNICODE_ROW* row)
{
    if (row->count < 0 || row->count > UNICODE_ROW_MAX_GLYPHS) Fail("a row past its glyphs");
    for (int i = 0; i < row->count; i++) {
        const UNICODE_GLYPH& g = row->glyphs[i];
        if (g.bitmap_len < 0 || g.bitmap_len > UNICODE_GLYPH_BITMAP_MAX) Fail("a glyph bitmap past its copy");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        FuzzUnitRoot_SetUp("font_glyph_fuzz");
        PcFb_KeepScreenPicture(false);
        osd_Initial();
        // glyphs are drawn into the layers; composing the screen after each string is no lookup
        DisableUpdate();
        atexit([] {
            GuiFont_ResetForTest();
            GuiOsd_ResetForTest();
        });
        return true;
    }();
    (void)once;
    if (size < 3) return 0;
    size_t at = 0;
    const size_t inner_len = std::min<size_t>(GetLe16(data), size - 2);
    at = 2;
    FuzzUnitRoot_Write("/mnt/nand1-2/res/wryh1624.bin", data + at, inner_len);
    at += inner_len;
    size_t text_len = at < size ? data[at++] : 0;
    text_len = std::min(text_len, size - at);
    const std::string text(reinterpret_cast<const char*>(data + at), text_len);
    at += text_len;
    FuzzUnitRoot_Write("/mnt/nand1-2/res/unicode_font1.ttf", data + at, size - at);

    GuiFont_ResetForTest();
    init_inner_font();
    // every 8-bit code once, and the text as it came
    char codes[256];
    for (int i = 0; i < 255; i++) codes[i] = char(i + 1);
    codes[255] = 0;
    display_string(0, 0, 0xFFFF, 0x0001, codes + 224);
    display_string(-8, 470, 0xFFFF, 0, codes);
    display_string(600, 5, 0x1234, 0, text.c_str());
    if (init_ext_font() != 0) {
        GuiFont_ResetForTest();
        DevLayer_ClearCalls();
        return 0;
    }

    const uint8_t* units = reinterpret_cast<const uint8_t*>(text.data());
    const int n = int(text.size());
    for (int size_arg : {FONT_SIZE_SMALL, FONT_SIZE_BIG}) {
        for (int enc = TEXT_ENC_UCS2; enc <= TEXT_ENC_UTF8; enc++)
            display_ext_string(10, 10, 0xFFFF, 0x0001, text.data(), n, size_arg, enc, 100);
        display_unicode_str(630, 470, 0xFFFF, 0x0001, units, n, size_arg, 0);
        CheckRow(global_unicode_row1());
        UNICODE_ROW* row = global_unicode_row1();
        const int w = get_one_unicode_string_size(row, units, n, size_arg, 100);
        CheckRow(row);
        if (w != row->width) Fail("a row's width other than the one reported");
        display_unicode_string_align_left(3, -20, 200, 0xFFFF, 0, units, n, size_arg, 60);
        CheckRow(global_unicode_row2());
        display_unicode_string_align_center(3, 100, 300, 0xFFFF, 0, units, n, 80, 40, size_arg);
        CheckRow(global_unicode_row1());
        CheckRow(global_unicode_row2());
        draw_unicode(4, 0, 0, 0xFFFF, 0, units, n, size_arg);
    }
    display_logview_string(0, 450, 0xFFFF, text.c_str());
    // the faces freed within the run, or libFuzzer runs each input once more for a leak
    GuiFont_ResetForTest();
    // the device layer's record of this run's calls let go within the run: libFuzzer runs an
    // input once more to look for a leak whenever a run keeps more blocks than it frees
    DevLayer_ClearCalls();
    return 0;
}
