/*
 * Converts the menu resource structs to and from their fixed byte records one field at a time, so
 * struct padding and host byte order never reach the data. Each pack and its unpack share the same
 * offsets and have to change together. Nothing here checks a length or a value: the caller passes
 * a buffer of the full record size and judges counts and file offsets itself.
 */
#include "app/gui/gui_res_file.h"

#include <cstring>

#include "app/byte_order.h"

namespace {
// The tables abut: 32 + 4 * 100 menu offsets = 432, and 432 + 4 * 20 group offsets = 512, the
// whole block.
constexpr int kMenuOffsetsAt = 32, kGroupOffsetsAt = 432, kNameAt = 8;
// 16 + 40 icon entries * 12 = 496, where the texts begin; 39 of those end at 964, inside the 970
// bytes.
constexpr int kBkgdAt = 2, kBkgdXAt = 4, kCountAt = 14, kIconsAt = 16, kTextsAt = 496;
}  // namespace

void ResIdx_Pack(const ResIdxRecord& r, uint8_t* out)
{
    PutLe32(out, r.offset);
    PutLe32(out + 4, r.sel_offset);
    PutLe16(out + 8, r.w);
    PutLe16(out + 10, r.h);
    out[12] = r.spare;
    out[13] = r.lang;
    PutLe16(out + 14, uint16_t(r.next));
}

ResIdxRecord ResIdx_Unpack(const uint8_t* in)
{
    ResIdxRecord r;
    r.offset = GetLe32(in);
    r.sel_offset = GetLe32(in + 4);
    r.w = GetLe16(in + 8);
    r.h = GetLe16(in + 10);
    r.spare = in[12];
    r.lang = in[13];
    // The cast restores the sign: a stored 0xFFFF comes back as -1.
    r.next = int16_t(GetLe16(in + 14));
    return r;
}

void MenuLangBlock_Pack(const MenuLangBlock& b, uint8_t* out)
{
    // Zeroed first so that the bytes no field covers, 1 to 7 and 28 to 31, have a fixed value.
    memset(out, 0, MENU_LANG_BLOCK_BYTES);
    out[0] = b.enable;
    memcpy(out + kNameAt, b.name, MENU_LANG_NAME_BYTES);
    for (int m = 0; m < MENU_MAX; ++m) PutLe32(out + kMenuOffsetsAt + 4 * m, b.menu_offset[m]);
    for (int g = 0; g < MENU_LABEL_GROUP_MAX; ++g) PutLe32(out + kGroupOffsetsAt + 4 * g, b.group_offset[g]);
}

MenuLangBlock MenuLangBlock_Unpack(const uint8_t* in)
{
    MenuLangBlock b;
    b.enable = in[0];
    // Copied as raw bytes: a name that fills all 20 has no terminating zero.
    memcpy(b.name, in + kNameAt, MENU_LANG_NAME_BYTES);
    for (int m = 0; m < MENU_MAX; ++m) b.menu_offset[m] = GetLe32(in + kMenuOffsetsAt + 4 * m);
    for (int g = 0; g < MENU_LABEL_GROUP_MAX; ++g) b.group_offset[g] = GetLe32(in + kGroupOffsetsAt + 4 * g);
    return b;
}

void MenuRecord_Pack(const MenuRecord& m, uint8_t* out)
{
    memset(out, 0, MENU_RECORD_BYTES);
    PutLe16(out + kBkgdAt, m.bkgd);
    PutLe16(out + kBkgdXAt, m.bkgd_x);
    PutLe16(out + kCountAt, m.count);
    for (int i = 0; i < MENU_ICON_ENTRIES; ++i) {
        uint8_t* e = out + kIconsAt + MENU_ENTRY_BYTES * i;
        const MenuIconEntry& c = m.icon[i];
        PutLe16(e, c.tab);
        PutLe16(e + 2, c.code);
        PutLe16(e + 4, c.x);
        PutLe16(e + 6, c.y);
        PutLe16(e + 8, c.right);
        PutLe16(e + 10, c.bottom);
    }
    for (int i = 0; i < MENU_TEXT_ENTRIES; ++i) {
        uint8_t* e = out + kTextsAt + MENU_ENTRY_BYTES * i;
        const MenuTextEntry& t = m.text[i];
        e[0] = t.left;
        PutLe16(e + 2, t.number);
        PutLe16(e + 4, t.x);
        PutLe16(e + 6, t.y);
    }
}

MenuRecord MenuRecord_Unpack(const uint8_t* in)
{
    MenuRecord m;
    m.bkgd = GetLe16(in + kBkgdAt);
    m.bkgd_x = GetLe16(in + kBkgdXAt);
    // Taken as stored, so it can exceed the arrays; the loops below convert every entry whatever
    // it says.
    m.count = GetLe16(in + kCountAt);
    for (int i = 0; i < MENU_ICON_ENTRIES; ++i) {
        const uint8_t* e = in + kIconsAt + MENU_ENTRY_BYTES * i;
        m.icon[i] = MenuIconEntry{GetLe16(e), GetLe16(e + 2), GetLe16(e + 4), GetLe16(e + 6), GetLe16(e + 8),
                                  GetLe16(e + 10)};
    }
    for (int i = 0; i < MENU_TEXT_ENTRIES; ++i) {
        const uint8_t* e = in + kTextsAt + MENU_ENTRY_BYTES * i;
        m.text[i] = MenuTextEntry{e[0], GetLe16(e + 2), GetLe16(e + 4), GetLe16(e + 6)};
    }
    return m;
}

void LabelGroupHead_Pack(const LabelGroupHead& g, uint8_t* out)
{
    // Only the first four of the eight bytes carry fields; the rest stay 0.
    memset(out, 0, LABEL_GROUP_HEAD_BYTES);
    PutLe16(out, g.id);
    out[2] = g.count;
    out[3] = g.width;
}

LabelGroupHead LabelGroupHead_Unpack(const uint8_t* in) { return LabelGroupHead{GetLe16(in), in[2], in[3]}; }
