// Byte layouts of the resource folder's menu files (all little-endian): the 16-byte records of
// the five index files, menu.dat's language block, the 970-byte menu record and the label
// group head. One pack and one unpack for each, used by the unit's reader and the builder.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int RES_IDX_RECORD_BYTES = 16;
constexpr uint32_t RES_NO_IMAGE = 0xFFFFFFFF;

constexpr int MENU_DAT_HEAD_BYTES = 128;
constexpr int MENU_LANG_BLOCK_BYTES = 512;
constexpr int MENU_LANG_NAME_BYTES = 20;
constexpr int MENU_MAX = 100;
constexpr int MENU_LABEL_GROUP_MAX = 20;
constexpr int MENU_RECORD_BYTES = 970;
constexpr int MENU_ICON_ENTRIES = 40;
constexpr int MENU_TEXT_ENTRIES = 39;
// entries a page uses (icons and texts share the count)
constexpr int MENU_ENTRY_MAX = 39;
constexpr int MENU_ENTRY_BYTES = 12;
constexpr int LABEL_GROUP_HEAD_BYTES = 8;
constexpr int LABEL_ROWS = 16;
constexpr int LABEL_CELL_PIXELS = 12;

struct ResIdxRecord {
    uint32_t offset = RES_NO_IMAGE;      // in res.dat
    uint32_t sel_offset = RES_NO_IMAGE;  // selected look (icons)
    uint16_t w = 0, h = 0;
    uint8_t spare = 0;  // byte 12, not read by the unit
    uint8_t lang = 0;
    int16_t next = -1;  // next variant in misc.idx
};
void ResIdx_Pack(const ResIdxRecord& r, uint8_t* out);
ResIdxRecord ResIdx_Unpack(const uint8_t* in);

struct MenuLangBlock {
    uint8_t enable = 1;
    char name[MENU_LANG_NAME_BYTES] = {};
    uint32_t menu_offset[MENU_MAX] = {};         // 0 = no such menu
    uint32_t group_offset[MENU_LABEL_GROUP_MAX] = {};
};
void MenuLangBlock_Pack(const MenuLangBlock& b, uint8_t* out);
MenuLangBlock MenuLangBlock_Unpack(const uint8_t* in);

struct MenuIconEntry {
    uint16_t tab = 0;   // place in the cursor order from 1, 0 = not in it
    uint16_t code = 0;  // icon.idx number
    uint16_t x = 0, y = 0;
    uint16_t right = 0, bottom = 0;  // touch area, inclusive
};
struct MenuTextEntry {
    uint8_t left = 0;     // not 0 = left-aligned, 0 = centred
    uint16_t number = 0;  // text.idx number and ICON_TEXT_ number
    uint16_t x = 0, y = 0;
};
struct MenuRecord {
    uint16_t bkgd = 0;  // bkgd.idx number, 0 = none
    uint16_t bkgd_x = 0;
    uint16_t count = 0;
    MenuIconEntry icon[MENU_ICON_ENTRIES];
    MenuTextEntry text[MENU_TEXT_ENTRIES];
};
void MenuRecord_Pack(const MenuRecord& m, uint8_t* out);
MenuRecord MenuRecord_Unpack(const uint8_t* in);

struct LabelGroupHead {
    uint16_t id = 0;
    uint8_t count = 0;
    uint8_t width = 0;  // in 12-pixel cells
};
void LabelGroupHead_Pack(const LabelGroupHead& g, uint8_t* out);
LabelGroupHead LabelGroupHead_Unpack(const uint8_t* in);
// bytes of one label row
inline int LabelStride(int width) { return ((width * LABEL_CELL_PIXELS + 31) / 32) * 4; }
// bytes of a whole group, head included
inline size_t LabelGroupBytes(const LabelGroupHead& g)
{
    return LABEL_GROUP_HEAD_BYTES + size_t(g.count) * size_t(LabelStride(g.width)) * LABEL_ROWS;
}
