// The resource builder: files of the unit's resource folder /mnt/nand1-2/res made from free
// sources, for unit roots, tests and fuzz seeds.
//   font: wryh1624.bin, 256 cells of 16 x 24 pixels (48 bytes each, two bytes a row, most
//         significant bit leftmost), codes 0x20-0x7E rasterised from a monospaced TrueType
//         font, every other code blank.
//   lang: language.ini and language packs from a small text description (below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int RES_FONT_CELL_BYTES = 48;
constexpr int RES_FONT_CELLS = 256;
constexpr int RES_FONT_FILE_BYTES = RES_FONT_CELL_BYTES * RES_FONT_CELLS;  // 12,288

// the monospaced font the bitmap font is rasterised from
extern const char* const RES_DEFAULT_MONO_TTF;

// 0 and the bitmap font in out, or -1 (error names why) when the TrueType font cannot be read
int ResBuilder_Font(const std::string& ttf_path, std::vector<uint8_t>* out, std::string* error);

// Language description. Lines of a section header
//   == FILE ENCODING [mark=HEX|mark=none] [eol=crlf|eol=none]
// start a file; ENCODING is "ini" (plain bytes, no mark), "utf16le", "utf16be" or "utf8"
// (each with its mark unless mark= says otherwise). Every following line up to the next
// header is one line of the file, written in the file's encoding and ended by CR LF unless
// eol=none. Escapes in lines: \r \n \t \\ and \uXXXX (a code point). Lines starting with '#'
// before the first header are comments.
struct ResFile {
    std::string name;
    std::vector<uint8_t> bytes;
};
// 0 and the files, or -1 (error names the line) for a description that cannot be read
int ResBuilder_LangFiles(const std::string& description, std::vector<ResFile>* files, std::string* error);
// the files of the description written into dir; 0 or -1
int ResBuilder_Lang(const std::string& description, const std::string& dir, std::string* error);

// Menu set manifest, one item a line ('#' starts a comment; values with spaces in "..."):
//   set [enable=0|1] [name=TEXT]                     menu.dat's language block 0
//   image KIND N w=W h=H [colour=HEX565] [caption=TEXT] [ink=HEX565]
//                        [sel=HEX565|none] [sel_caption=TEXT] [lang=L] [next=M]
//                        [right=HEX565 at=X]   (columns from X in the second colour)
//   image KIND N png=PATH [sel_png=PATH] [lang=L] [next=M]
//       KIND is bkgd, icon, text, spri or misc; N its record number. A colour block is
//       filled with colour (0 = transparent) and its caption centred in ink (FreeType).
//       sel (icons) makes a selected look; without it the icon has none.
//   menu M [bkgd=B] [bx=X] [count=N]                 a menu record (count: as written, else the entries)
//   entry icon=C x=X y=Y [tab=T] [r=R] [b=B] [text=T] [tx=X] [ty=Y] [left=1]
//       one icon entry and the text entry of the same slot; r/b default to the icon's
//       bottom-right corner, text to the icon code, tx/ty to x/y
//   group G id=ID width=CELLS                        a label group
//   label TEXT | label fill | label blank            its next label: TEXT drawn, every bit, none
// Relative PNG paths are taken from base_dir.
struct ResImageSpec {
    bool from_png = false;
    std::string png, sel_png;
    int w = 0, h = 0;
    uint16_t colour = 0, ink = 0;
    bool ink_set = false;
    std::string caption, sel_caption;
    bool has_sel = false;
    uint16_t sel_colour = 0;
    int split_at = -1;
    uint16_t right_colour = 0;
    uint8_t lang = 0;
    int16_t next = -1;
};
struct ResEntrySpec {
    int tab = 0, icon = 0, x = 0, y = 0, r = -1, b = -1, text = -1, tx = -1, ty = -1, left = 0;
};
struct ResMenuSpec {
    int number = 0, bkgd = 0, bx = 0, count = -1;
    std::vector<ResEntrySpec> entries;
};
struct ResLabelSpec {
    enum Kind { Text, Fill, Blank } kind = Blank;
    std::string text;
};
struct ResGroupSpec {
    int number = 0, id = 0, width = 1;
    std::vector<ResLabelSpec> labels;
};
// image kinds in file order
extern const char* const RES_IMAGE_KINDS[5];
struct ResSetSpec {
    int enable = 1;
    std::string name = "English";
    std::vector<std::pair<int, ResImageSpec>> images[5];  // by kind, in manifest order
    std::vector<ResMenuSpec> menus;
    std::vector<ResGroupSpec> groups;
};

// 0 and the set, or -1 (error names the line)
int ResBuilder_ParseMenu(const std::string& manifest, ResSetSpec* set, std::string* error);
// menu.dat, res.dat and the five index files of a set (images 2 bytes a pixel, RGB565);
// ttf draws captions and labels. 0, or -1 (error says why)
int ResBuilder_MenuFiles(const ResSetSpec& set, const std::string& base_dir, const std::string& ttf,
                         std::vector<ResFile>* files, std::string* error);
// the set of a manifest parsed, made (as ResBuilder_MenuFiles) and written into dir; 0 or -1
int ResBuilder_Menu(const std::string& manifest, const std::string& base_dir, const std::string& ttf,
                    const std::string& dir, std::string* error);
// the problems of a set's layout on a screen of screen_w x screen_h, one line each (none: it
// fits): a background, icon or text image of a menu that leaves the screen, or an icon or text
// image that crosses the line where its menu's background changes colour (right=, at=)
std::vector<std::string> ResBuilder_CheckFit(const ResSetSpec& set, const std::string& base_dir, int screen_w,
                                             int screen_h);
// the files written into dir (each name one component); 0 or -1
int ResBuilder_WriteFiles(const std::vector<ResFile>& files, const std::string& dir, std::string* error);
// the set in a folder printed back as text: index records, language block, menus, label groups
std::string ResBuilder_Dump(const std::string& dir);

// the TrueType font captions are drawn with
extern const char* const RES_DEFAULT_CAPTION_TTF;
