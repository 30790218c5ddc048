// Text on the OSD: the 16 x 24 bitmap font for 8-bit text and a TrueType font through
// FreeType in two sizes for Unicode text; conversion of UCS-2, GB2312, GBK, Big5 and UTF-8
// into 16-bit code units; rows of glyphs with a width limit and an ellipsis, centring with a
// two-row split, and painting into the OSD layers (only through gui_osd, so its clipping
// holds for text). Runs on the menu task's thread: the rows and the drawing buffer have no lock.
//
// Text handed to the glyph layout is a byte string of 16-bit code units, low byte first.
#pragma once

#include <cstdint>

constexpr int UNICODE_ROW_MAX_GLYPHS = 50;
constexpr int UNICODE_GLYPH_BITMAP_MAX = 144;
constexpr int FONT_BUF_PIXELS = 12800;
// display_ext_string draws at most this many characters of its text
constexpr int EXT_STRING_MAX_CHARS = 50;
// the buffer iconv converts into
constexpr int ICONV_OUT_BYTES = 250;

// the size argument: 1 the big face (30 x 34), anything else the small face (16 x 16)
enum FontSize { FONT_SIZE_SMALL = 0, FONT_SIZE_BIG = 1 };

// the encoding argument of display_ext_string
enum TextEncoding {
    TEXT_ENC_UCS2 = 0,    // two bytes a character, low byte first
    TEXT_ENC_GB2312 = 1,
    TEXT_ENC_GBK = 2,
    TEXT_ENC_BIG5 = 3,
    TEXT_ENC_UTF8 = 4,
};

// the layer that OSD strings are drawn on, and the log window's
constexpr int FONT_STRING_LAYER = 2;
constexpr uint32_t LOGVIEW_BG_COLOR = 0x5ACB;

struct UNICODE_GLYPH {
    int advance;  // pixels
    int left;     // bitmap_left
    int top;      // bitmap_top
    int width;    // bitmap width in pixels
    int rows;     // bitmap rows
    int pitch;    // bytes a bitmap row
    int bitmap_len;  // bytes copied into bitmap (at most 144)
    uint8_t bitmap[UNICODE_GLYPH_BITMAP_MAX];  // monochrome, most significant bit leftmost
};

struct UNICODE_ROW {
    int count;      // glyphs
    int width;      // sum of advances (plus the ellipsis allowance)
    int height;     // ascender - descender
    int ascender;   // whole pixels
    int descender;  // whole pixels, negative
    UNICODE_GLYPH glyphs[UNICODE_ROW_MAX_GLYPHS];
};

// ---- loading ----

// 0, or -1 ("parse error:...") when /mnt/nand1-2/res/wryh1624.bin cannot be read
int init_inner_font();
// 0, or -1 when /mnt/nand1-2/res/unicode_font1.ttf cannot be opened as both faces
int init_ext_font();

// ---- conversion (out: code units, low byte first, room for out_chars characters) ----

// characters written (conversion stops when out is full), or -1 for a lead byte of a
// four-byte form, a stray continuation byte, or a sequence cut by the end of the bytes
int utf82unicode(const uint8_t* in, int length, uint8_t* out, int out_chars);
// encoding 1 GB2312, 2 GBK, 3 Big5: exactly length bytes through iconv into 250 bytes of
// UTF-8, then utf82unicode; characters, or -1. Encoding 0 gives 0, others -1.
int iconv2unicode(int encoding, const char* text, int length, uint8_t* out, int out_chars);

// ---- layout ----

// the process-wide glyph rows
UNICODE_ROW* global_unicode_row1();
UNICODE_ROW* global_unicode_row2();
// lays the text out in row with the width limit (0 = none) and the ellipsis; the row's
// width, or -1 when the face is not loaded
int get_one_unicode_string_size(UNICODE_ROW* row, const uint8_t* units, int byte_len, int size, int max_width);
// paints the row's glyphs from (x, y) on the layer: set bits fg, clear bits bg
void draw_one_unicode_row_buffer(int layer, int x, int y, uint32_t fg, uint32_t bg, const UNICODE_ROW* row);
// lays the text out in row 1 without a limit and paints it; the row's width, -1 without the face
int draw_unicode(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units, int byte_len, int size);

// ---- drawing (bg 0 = transparent) ----

// 8-bit text in the bitmap font on layer 2, 16 x 24 cells from (x, y), then one region update
void display_string(int x, int y, uint32_t fg, uint32_t bg, const char* text);
// text of length bytes in an encoding, one row on layer 2 over a bg-filled rectangle, updated
void display_ext_string(int x, int y, uint32_t fg, uint32_t bg, const char* text, int length, int size, int encoding,
                        int max_width);
// the same for UCS-2 code units
void display_unicode_str(int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units, int byte_len, int size,
                         int max_width);
// one row (width limit always applied) in row 2 on the layer; no fill, no update
void display_unicode_string_align_left(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units,
                                       int byte_len, int size, int max_width);
// centred in a box of box_w from x; too wide: split into two rows at the first space; no fill,
// no update (box_h is not used)
void display_unicode_string_align_center(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units,
                                         int byte_len, int box_w, int box_h, int size);
// a GB2312 line of the log window on layer 4: 8 pixels a character of grey, the glyphs, an update
void display_logview_string(int x, int y, uint32_t fg, const char* text);
// the rectangle of layer 2 to 0, updated
void clear_ext_string(int x, int y, int w, int h);
// layer 4 to the log window's grey (no update)
void clear_logview_screen();
// h rows of a 1-bit bitmap (pitch bytes a row, w pixels used) as a w x h rectangle
void draw_bitmap(int layer, int x, int y, int w, int h, uint32_t fg, uint32_t bg, const uint8_t* bits, int pitch);
// a filled w x h rectangle
void draw_dot(int layer, int x, int y, int w, int h, uint32_t value);
// a grid of columns x rows cells, each cell byte tested against mask (set = fg), each cell a
// filled cell_w x cell_h rectangle
void draw_scaler_bitmap(int layer, int x, int y, int columns, int rows, uint32_t fg, uint32_t bg, const uint8_t* cells,
                        uint8_t mask, int cell_w, int cell_h);

// the fonts unloaded and the rows emptied (tests)
void GuiFont_ResetForTest();
