/*
 * Turns text into pixels on the OSD layers by two routes. 8-bit text indexes fixed cells of a
 * bitmap font held whole in memory; other text becomes 16-bit units, is laid out by FreeType into
 * a row of glyph bitmaps, and is painted from that row. Both routes end in one painter that builds
 * 16-bit pixels in a shared buffer and hands them to the layer block by block. Faces, rows,
 * converters and buffer sit in one file-wide object, so a row's content lasts until the next
 * layout into it. Each route draws no text until its init function has succeeded.
 */
#include "app/gui/gui_font.h"

#include <iconv.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_osd.h"
#include "app/trace.h"
#include "board/pixels_unwatched.h"
#include "board/unit_path.h"

namespace {

constexpr const char* kInnerFontPath = "/mnt/nand1-2/res/wryh1624.bin";
constexpr const char* kExtFontPath = "/mnt/nand1-2/res/unicode_font1.ttf";

// 24 rows of 16 one-bit pixels are two bytes a row, hence 48 bytes. A change here also needs the
// pitch of 2 that display_string passes to be changed.
constexpr int kCellW = 16, kCellH = 24, kCellBytes = 48;
constexpr int kLogCharW = 8, kLogRowH = 24;
// ellipsis: the allowance tested against the limit, and the one added after the dots
constexpr int kBigTestAllowance = 48, kBigAddAllowance = 72;
constexpr int kSmallTestAllowance = 22, kSmallAddAllowance = 33;
constexpr uint16_t kDot = 0x002E, kSpace = 0x0020;
// the largest screen gui_osd sets up: painting work stays bounded for any rectangle
constexpr int kMaxScreen = 8192;

struct FaceSize {
    int w, h;
};
constexpr FaceSize kSmallFace = {16, 16}, kBigFace = {30, 34};
// no glyph of either face spans more pixels than this either way (a few times the big face)
constexpr int kGlyphSpanMax = 8 * kBigFace.h;

// The state that the functions here share. Both faces belong to ft and are open together or not at
// all once init_ext_font returns.
struct GuiFontRun {
    std::vector<uint8_t> inner;  // the bitmap font file, whole
    bool inner_loaded = false;
    FT_Library ft = nullptr;
    FT_Face small = nullptr;
    FT_Face big = nullptr;
    // Row 1 serves draw_unicode, the filled rows and the first centred line; row 2 serves
    // left-aligned text and the second centred line. A pointer from global_unicode_row1 or
    // global_unicode_row2 therefore shows whichever text was laid out there last.
    UNICODE_ROW row1{};
    UNICODE_ROW row2{};
    // the converters to UTF-8 by encoding, opened at first use and kept: opening one loads
    // the character set's tables each time
    iconv_t to_utf8[TEXT_ENC_BIG5 + 1] = {iconv_t(-1), iconv_t(-1), iconv_t(-1), iconv_t(-1)};
    // 12,800 pixels of 16 bits; backed twice over so that a 4-byte OSD reads inside it
    uint8_t font_buf[FONT_BUF_PIXELS * 2 * 2] = {};
};
GuiFontRun font_run;

// Null while the TrueType font is not loaded, so callers test the result before using it.
FT_Face FaceOf(int size) { return size == FONT_SIZE_BIG ? font_run.big : font_run.small; }

// Faces are closed before the library, because FT_Done_FreeType also destroys faces that are still
// open and their handles would then dangle. Each handle is tested first and nulled afterwards, so
// a half-finished init or a second call is handled too.
void UnloadExt()
{
    if (font_run.small) FT_Done_Face(font_run.small);
    if (font_run.big) FT_Done_Face(font_run.big);
    if (font_run.ft) FT_Done_FreeType(font_run.ft);
    font_run.small = font_run.big = nullptr;
    font_run.ft = nullptr;
}

struct Clip {
    int x0, y0, x1, y1;  // x0 <= x < x1, y0 <= y < y1
};

// Fills w x h pixels from (x, y) through the drawing buffer into the layer, in strips that
// fit the buffer; pixel(col, row) gives the value of each pixel relative to (x, y). Only the
// part inside clip (when given) and inside the largest screen is drawn.
template <class PixelFn>
PIXELS_UNTRACED void PaintRect(int layer, int x, int y, int w, int h, const Clip* clip, PixelFn pixel)
{
    if (w <= 0 || h <= 0) return;
    // The edges are worked out in 64 bits because x + w can pass the range of int. Once clamped to
    // 0..8192 and found not empty, they fit an int again.
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(x) + w, kMaxScreen), y1 = std::min<int64_t>(int64_t(y) + h, kMaxScreen);
    if (clip) {
        x0 = std::max<int64_t>(x0, clip->x0);
        y0 = std::max<int64_t>(y0, clip->y0);
        x1 = std::min<int64_t>(x1, clip->x1);
        y1 = std::min<int64_t>(y1, clip->y1);
    }
    if (x0 >= x1 || y0 >= y1) return;
    // The clamped width is at most 8192, less than the 12800 pixels of the buffer, so one pass of
    // the outer loop covers it.
    const int tw = int(std::min<int64_t>(x1 - x0, FONT_BUF_PIXELS));
    for (int64_t tx = x0; tx < x1; tx += tw) {
        const int cw = int(std::min<int64_t>(tw, x1 - tx));
        // As many rows as the buffer holds at this width: 720 pixels wide gives 12800 / 720 = 17
        // rows a strip, 8192 wide gives 1.
        const int strip = std::max(1, FONT_BUF_PIXELS / cw);
        for (int64_t ty = y0; ty < y1; ty += strip) {
            const int ch = int(std::min<int64_t>(strip, y1 - ty));
            uint8_t* p = font_run.font_buf;
            // Subtracting x and y turns screen positions back into columns and rows of the
            // caller's rectangle, so one that starts at x = -5 begins with column 5. The value is
            // cut to its low 16 bits.
            for (int r = 0; r < ch; ++r)
                for (int c = 0; c < cw; ++c, p += 2) PutLe16(p, uint16_t(pixel(int(tx - x) + c, int(ty - y) + r)));
            WriteOneOsdLayer(layer, int(tx), int(ty), cw, ch, font_run.font_buf);
        }
    }
}

// One bit decides each pixel, leftmost bit first: column 10 is in byte 1 of its row under the mask
// 0x80 >> 2 = 0x20. Clear bits write bg instead of being skipped, so the whole box of the bitmap
// is overwritten.
void PaintBitmap(int layer, int x, int y, int w, int h, uint32_t fg, uint32_t bg, const uint8_t* bits, int pitch,
                 const Clip* clip)
{
    if (!bits || pitch <= 0) return;
    w = std::min(w, pitch * 8);  // the bits a row holds
    PaintRect(layer, x, y, w, h, clip, [&](int c, int r) {
        return (bits[size_t(r) * pitch + size_t(c) / 8] & (0x80 >> (c % 8))) ? fg : bg;
    });
}

// y is the top of the row, and the baseline lies ascender pixels below it. With ascender 14, a
// glyph whose top is 12 has its first bitmap row at y + 2.
void PaintRow(int layer, int x, int y, uint32_t fg, uint32_t bg, const UNICODE_ROW* row, const Clip* clip)
{
    int pen = x;
    // The second bound is for rows handed in through draw_one_unicode_row_buffer, whose count
    // LayoutRow may not have set.
    for (int i = 0; i < row->count && i < UNICODE_ROW_MAX_GLYPHS; ++i) {
        const UNICODE_GLYPH& g = row->glyphs[i];
        // only the rows whose bytes were copied
        const int rows = g.pitch > 0 ? std::min(g.rows, g.bitmap_len / g.pitch) : 0;
        PaintBitmap(layer, pen + g.left, y + row->ascender - g.top, g.width, rows, fg, bg, g.bitmap, g.pitch, clip);
        // A glyph without bitmap bytes, such as a space, paints nothing but still moves the pen.
        pen += g.advance;
    }
}

// whether a glyph's outline spans more pixels than any glyph of the faces: the rasteriser
// clears the whole bitmap first, and a broken font's glyph tens of thousands of pixels across
// took most of a minute. Such a glyph is not drawn; its advance stays
bool OutlineTooLarge(FT_GlyphSlot s)
{
    // 8 x 34 = 272 pixels, or 17408 in the 1/64 pixel units of the box.
    constexpr FT_Pos kSpanMax = FT_Pos(kGlyphSpanMax) << 6;  // 26.6 fixed point
    if (s->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    FT_BBox box;
    // The control box is taken from the outline's points without rendering. It encloses the true
    // shape, so it may be larger than the glyph but not smaller.
    FT_Outline_Get_CBox(&s->outline, &box);
    if (box.xMax - box.xMin <= kSpanMax && box.yMax - box.yMin <= kSpanMax) return false;
    TRACE_PRINT("glyph outline too large to draw\n ");
    return true;
}

// Copies one character's metrics and bits out of the face. A face has a single glyph slot, which
// the next load overwrites, so a row of glyphs needs its own copies. A code the font lacks gets
// index 0, the font's missing-glyph shape.
void LoadGlyph(FT_Face face, uint32_t code, UNICODE_GLYPH* g)
{
    FT_UInt idx = FT_Get_Char_Index(face, code);
    FT_Error e = FT_Load_Glyph(face, idx, FT_LOAD_DEFAULT);
    if (e) TRACE_PRINT("FT_Load_Glyph():%d\n ", int(e));
    FT_GlyphSlot s = face->glyph;
    if (s->format != FT_GLYPH_FORMAT_BITMAP && !OutlineTooLarge(s)) {
        // Mono mode yields one bit a pixel, the form PaintBitmap reads; the default grey mode
        // would give a byte a pixel.
        e = FT_Render_Glyph(s, FT_RENDER_MODE_MONO);
        if (e) TRACE_PRINT("FT_Render_Glyph():%d\n ", int(e));
    }
    // Advances come in 1/64 pixels and are rounded down: 1000 becomes 15.
    g->advance = int(s->advance.x >> 6);
    g->left = s->bitmap_left;
    g->top = s->bitmap_top;
    g->width = int(s->bitmap.width);
    g->rows = int(s->bitmap.rows);
    g->pitch = s->bitmap.pitch;
    g->bitmap_len = 0;
    // only a monochrome bitmap is painted bit by bit
    if (s->bitmap.pixel_mode != FT_PIXEL_MODE_MONO || g->pitch <= 0 || !s->bitmap.buffer) return;
    // A tall glyph is cut to the array: at a pitch of 4 bytes, 144 bytes hold 36 rows, at 6 bytes
    // 24. PaintRow finds the rows present by dividing bitmap_len by the pitch.
    g->bitmap_len = int(std::min<int64_t>(int64_t(g->pitch) * g->rows, UNICODE_GLYPH_BITMAP_MAX));
    memcpy(g->bitmap, s->bitmap.buffer, size_t(g->bitmap_len));
}

uint16_t UnitAt(const uint8_t* units, int i) { return GetLe16(units + 2 * i); }

// the row layout; limit: whether max_width applies. The row's width, -1 without the face
int LayoutRow(UNICODE_ROW* row, int size, const uint8_t* units, int n, bool limit, int max_width)
{
    FT_Face face = FaceOf(size);
    // The metrics below are read through the face, so this test has to come first. The row is left
    // as it was.
    if (!face) return -1;
    row->ascender = int(face->size->metrics.ascender >> 6);
    row->descender = int(face->size->metrics.descender >> 6);
    row->height = row->ascender - row->descender;
    row->count = 0;
    row->width = 0;
    const bool big = size == FONT_SIZE_BIG;
    const int test = big ? kBigTestAllowance : kSmallTestAllowance;
    const int add = big ? kBigAddAllowance : kSmallAddAllowance;
    for (int i = 0; i < n && row->count < UNICODE_ROW_MAX_GLYPHS; ++i) {
        UNICODE_GLYPH* g = &row->glyphs[row->count++];
        LoadGlyph(face, UnitAt(units, i), g);
        row->width += g->advance;
        // The row is cut when this glyph plus the allowance passes the limit and three or more
        // characters follow. Small face, limit 100, advances of 16: the fifth glyph gives 80 + 22
        // = 102, so it is taken back and 64 remains. With fewer than three characters to come, the
        // tail is laid out in full even past the limit.
        if (limit && max_width < row->width + test && n - i - 1 >= 3) {
            row->width -= g->advance;
            --row->count;
            // the dots must fit in the row as well
            while (row->count > UNICODE_ROW_MAX_GLYPHS - 3) row->width -= row->glyphs[--row->count].advance;
            for (int k = 0; k < 3; ++k) {
                UNICODE_GLYPH* d = &row->glyphs[row->count++];
                LoadGlyph(face, kDot, d);
                row->width += d->advance;
            }
            // No glyph fills this extra width, but it is part of the returned width and so of the
            // rectangle that DrawFilledRow fills. In the example above, three dots of 4 pixels
            // give 64 + 12 + 33 = 109.
            row->width += add;
            break;
        }
    }
    return row->width;
}

// the text converted into units (room for cap characters); characters or -1
int ConvertText(int encoding, const char* text, int length, uint8_t* units, int cap)
{
    if (!text || length < 0) return -1;
    switch (encoding) {
    case TEXT_ENC_UCS2: {
        // An odd last byte is dropped: 7 bytes give 3 characters.
        int chars = std::min(length / 2, cap);
        memcpy(units, text, size_t(chars) * 2);
        return chars;
    }
    case TEXT_ENC_GB2312:
    case TEXT_ENC_GBK:
    case TEXT_ENC_BIG5:
        return iconv2unicode(encoding, text, length, units, cap);
    case TEXT_ENC_UTF8:
        return utf82unicode(reinterpret_cast<const uint8_t*>(text), length, units, cap);
    default:
        return -1;
    }
}

Clip ClipOf(int x, int y, int w, int h)
{
    // The far edges are summed in 64 bits and capped, so a position near the end of the int range
    // does not wrap. A negative size gives an empty clip, through which nothing is painted.
    return Clip{x, y, int(std::min<int64_t>(int64_t(x) + std::max(w, 0), INT32_MAX)),
                int(std::min<int64_t>(int64_t(y) + std::max(h, 0), INT32_MAX))};
}

// one row on layer 2 over its bg-filled rectangle, glyphs kept inside it, then updated
void DrawFilledRow(int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units, int chars, int size, int max_width)
{
    UNICODE_ROW* row = &font_run.row1;
    // Layout comes first because the fill needs the row's size. If it fails, the screen keeps what
    // it showed. A max_width of 0 turns the limit off.
    if (LayoutRow(row, size, units, chars, max_width != 0, max_width) < 0) return;
    SetOneOsdLayerRectColor(FONT_STRING_LAYER, x, y, row->width, row->height, bg);
    Clip clip = ClipOf(x, y, row->width, row->height);
    // A glyph may reach beyond its advance or above the ascender. The clip cuts it there, so the
    // drawing changes no pixel outside the rectangle that was filled and is then updated.
    PaintRow(FONT_STRING_LAYER, x, y, fg, bg, row, &clip);
    UpdateOsdLayerBuf2(x, y, row->width, row->height);
}

}  // namespace

// ---- loading ----

int init_inner_font()
{
    // The old font is dropped before the file is opened, so a failed reload leaves no bitmap font
    // and display_string draws nothing. The file's size is not judged here; display_string checks
    // each cell against it.
    font_run.inner.clear();
    font_run.inner_loaded = false;
    FILE* f = fopen(UnitPath(kInnerFontPath).c_str(), "rb");
    if (!f) {
        TRACE_PRINT("parse error:%s\n", strerror(errno));
        return -1;
    }
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) font_run.inner.insert(font_run.inner.end(), buf, buf + n);
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // must be asked before fclose.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        TRACE_PRINT("parse error:%s\n", strerror(EIO));
        font_run.inner.clear();
        return -1;
    }
    font_run.inner_loaded = true;
    return 0;
}

// The file is opened once for each size, since a face carries one current pixel size. Any failure
// unloads everything, so either both sizes work afterwards or neither does. Calling it again
// reloads the font.
int init_ext_font()
{
    UnloadExt();
    FT_Error e = FT_Init_FreeType(&font_run.ft);
    if (e) {
        TRACE_PRINT("FT_Init_FreeType error:%d\n ", int(e));
        font_run.ft = nullptr;
        return -1;
    }
    const std::string path = UnitPath(kExtFontPath);
    FT_Face* faces[2] = {&font_run.small, &font_run.big};
    const FaceSize sizes[2] = {kSmallFace, kBigFace};
    for (int i = 0; i < 2; ++i) {
        e = FT_New_Face(font_run.ft, path.c_str(), 0, faces[i]);
        if (e) {
            TRACE_PRINT("FT_New_Face error:%d\n ", int(e));
            *faces[i] = nullptr;
            UnloadExt();
            return -1;
        }
        // With the Unicode map selected, the 16-bit units can go to FT_Get_Char_Index as they are.
        e = FT_Select_Charmap(*faces[i], FT_ENCODING_UNICODE);
        if (e) {
            TRACE_PRINT("FT_Select_Charmap error:%d\n ", int(e));
            UnloadExt();
            return -1;
        }
        TRACE_PRINT("num_glyphs: %d\n", int((*faces[i])->num_glyphs));
        TRACE_PRINT("num_faces: %d\n", int((*faces[i])->num_faces));
        // This also sets the face's size metrics, from which LayoutRow takes the ascender and
        // descender.
        FT_Set_Pixel_Sizes(*faces[i], FT_UInt(sizes[i].w), FT_UInt(sizes[i].h));
    }
    return 0;
}

// ---- conversion ----

int utf82unicode(const uint8_t* in, int length, uint8_t* out, int out_chars)
{
    if (!in || !out || length < 0) return -1;
    int chars = 0;
    // The loop ends when either side is used up. Input left over once the output is full is not
    // looked at, so an error there goes unreported.
    for (int i = 0; i < length && chars < out_chars;) {
        const uint8_t lead = in[i];
        uint16_t unit;
        if (lead < 0x80) {
            unit = lead;
            i += 1;
        } else if ((lead & 0xE0) == 0xC0) {
            if (i + 2 > length) return -1;
            // Five bits of the lead and six of the next byte: C3 A9 gives 3 << 6 | 0x29 = 0x00E9.
            unit = uint16_t((lead & 0x1F) << 6 | (in[i + 1] & 0x3F));
            i += 2;
        } else if ((lead & 0xF0) == 0xE0) {
            if (i + 3 > length) return -1;
            // Four, six and six bits: E4 B8 AD gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
            unit = uint16_t((lead & 0x0F) << 12 | (in[i + 1] & 0x3F) << 6 | (in[i + 2] & 0x3F));
            i += 3;
        } else {
            return -1;
        }
        PutLe16(out + 2 * chars++, unit);
    }
    return chars;
}

int iconv2unicode(int encoding, const char* text, int length, uint8_t* out, int out_chars)
{
    // Indexed by the encoding number. The null entry for UCS-2 is not reached, because that
    // encoding returns first.
    static const char* const kFrom[] = {nullptr, "gb2312", "gbk", "big5"};
    if (encoding == TEXT_ENC_UCS2) return 0;
    if (encoding < 0 || encoding > TEXT_ENC_BIG5 || !text || length < 0) return -1;
    // A reference, so that a converter opened here stays in its slot for later calls. A failed
    // open leaves the slot at -1 and is tried again next time.
    iconv_t& cd = font_run.to_utf8[encoding];
    if (cd == iconv_t(-1)) cd = iconv_open("utf-8", kFrom[encoding]);
    if (cd == iconv_t(-1)) {
        TRACE_PRINT("iconv open error\n");
        return -1;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // the shift state a failed text left
    // exactly the bytes given: a text from a message carries no terminating zero
    std::vector<char> src(text, text + length);
    char dst[ICONV_OUT_BYTES + 1] = {};
    char* ip = src.data();
    char* op = dst;
    size_t il = src.size(), ol = ICONV_OUT_BYTES;
    // Output beyond 250 bytes makes iconv fail, and the whole text is refused instead of cut. At
    // three UTF-8 bytes a character, that allows 83 Chinese characters.
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    if (rc == size_t(-1)) {
        TRACE_PRINT("iconv convert error\n");
        return -1;
    }
    *op = 0;
    int chars = utf82unicode(reinterpret_cast<const uint8_t*>(dst), int(op - dst), out, out_chars);
    // An empty text is traced as well, but its 0 goes back to the caller as a result, not as an
    // error.
    if (chars <= 0) TRACE_PRINT("mbstowcs convert error\n");
    return chars;
}

// ---- layout ----

UNICODE_ROW* global_unicode_row1() { return &font_run.row1; }
UNICODE_ROW* global_unicode_row2() { return &font_run.row2; }

// The row may be the caller's own or one of the two global ones. A negative byte_len counts as
// empty text, and an odd last byte is dropped.
int get_one_unicode_string_size(UNICODE_ROW* row, const uint8_t* units, int byte_len, int size, int max_width)
{
    if (!row || (!units && byte_len > 0)) return -1;
    return LayoutRow(row, size, units, std::max(byte_len, 0) / 2, max_width != 0, max_width);
}

void draw_one_unicode_row_buffer(int layer, int x, int y, uint32_t fg, uint32_t bg, const UNICODE_ROW* row)
{
    if (row) PaintRow(layer, x, y, fg, bg, row, nullptr);
}

int draw_unicode(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units, int byte_len, int size)
{
    UNICODE_ROW* row = &font_run.row1;
    // The layout stays in row 1 after the call; display_logview_string relies on that for its
    // height.
    if (get_one_unicode_string_size(row, units, byte_len, size, 0) < 0) return -1;
    PaintRow(layer, x, y, fg, bg, row, nullptr);
    return row->width;
}

// ---- drawing ----

void display_string(int x, int y, uint32_t fg, uint32_t bg, const char* text)
{
    if (!font_run.inner_loaded || !text) return;
    // At most 8192 / 16 + 1 = 513 characters are read, one cell more than the largest screen is
    // wide.
    const int n = int(strnlen(text, kMaxScreen / kCellW + 1));
    static const uint8_t kBlank[kCellBytes] = {};
    for (int i = 0; i < n; ++i) {
        // 'A' (65) starts at byte 65 x 48 = 3120. The cast keeps codes from 0x80 up positive, so
        // they index the upper cells.
        const size_t off = size_t(uint8_t(text[i])) * kCellBytes;
        // a code whose cell lies past the end of the file draws blank
        const uint8_t* cell = off + kCellBytes <= font_run.inner.size() ? font_run.inner.data() + off : kBlank;
        PaintBitmap(FONT_STRING_LAYER, x + kCellW * i, y, kCellW, kCellH, fg, bg, cell, 2, nullptr);
    }
    UpdateOsdLayerBuf2(x, y, kCellW * n, kCellH);
}

void display_ext_string(int x, int y, uint32_t fg, uint32_t bg, const char* text, int length, int size, int encoding,
                        int max_width)
{
    if (!FaceOf(size)) return;
    // Each input byte gives at most one unit and iconv's output at most 250, so the larger of the
    // two is enough room. It also keeps the size valid for a negative length, which ConvertText
    // then refuses.
    std::vector<uint8_t> units(size_t(std::max(length, ICONV_OUT_BYTES)) * 2 + 2);
    int chars = ConvertText(encoding, text, length, units.data(), int(units.size() / 2));
    if (chars < 0) return;
    // The text is cut to 50 characters before layout, so the ellipsis test counts what remains of
    // those 50, not of the whole text.
    DrawFilledRow(x, y, fg, bg, units.data(), std::min(chars, EXT_STRING_MAX_CHARS), size, max_width);
}

void display_unicode_str(int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units, int byte_len, int size,
                         int max_width)
{
    if (!units || byte_len < 0) return;
    DrawFilledRow(x, y, fg, bg, units, byte_len / 2, size, max_width);
}

void display_unicode_string_align_left(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units,
                                       int byte_len, int size, int max_width)
{
    if (!units || byte_len < 0) return;
    UNICODE_ROW* row = &font_run.row2;
    // Here a max_width of 0 is a real limit and not "none": the first glyph already passes it, and
    // a text of four or more characters shrinks to the three dots.
    if (LayoutRow(row, size, units, byte_len / 2, true, max_width) < 0) return;
    PaintRow(layer, x, y, fg, bg, row, nullptr);
}

void display_unicode_string_align_center(int layer, int x, int y, uint32_t fg, uint32_t bg, const uint8_t* units,
                                         int byte_len, int box_w, int box_h, int size)
{
    (void)box_h;
    if (!units || byte_len < 0) return;
    const int n = byte_len / 2;
    UNICODE_ROW* first = &font_run.row1;
    UNICODE_ROW* second = &font_run.row2;
    if (LayoutRow(first, size, units, n, false, 0) < 0) return;
    if (first->width <= box_w) {
        // Half the free space goes to the left: a row of 120 in a box of 200 starts at x + 40.
        PaintRow(layer, x + (box_w - first->width) / 2, y, fg, bg, first, nullptr);
        return;
    }
    // The space at the split belongs to neither row. Without any space the first row keeps the
    // whole text and the second is empty; a row of 260 in a box of 200 then starts at x - 30 and
    // sticks out equally on both sides.
    int space = 0;
    while (space < n && UnitAt(units, space) != kSpace) ++space;
    // Row 1 is laid out again with just the first word. The face was found by the layout above, so
    // these two calls need no check.
    LayoutRow(first, size, units, space, false, 0);
    const int rest = space < n ? space + 1 : n;
    LayoutRow(second, size, units + 2 * rest, n - rest, false, 0);
    PaintRow(layer, x + (box_w - first->width) / 2, y, fg, bg, first, nullptr);
    PaintRow(layer, x + (box_w - second->width) / 2, y + first->height, fg, bg, second, nullptr);
}

void display_logview_string(int x, int y, uint32_t fg, const char* text)
{
    if (!text || !FaceOf(FONT_SIZE_SMALL)) return;
    uint8_t units[ICONV_OUT_BYTES * 2];
    int chars = iconv2unicode(TEXT_ENC_GB2312, text, int(strlen(text)), units, ICONV_OUT_BYTES);
    if (chars < 0) return;
    // The grey goes down before the glyphs, which would otherwise be covered. Its width is
    // estimated from the character count, 80 pixels for 10 characters, not from the glyphs'
    // advances.
    SetOneOsdLayerRectColor(OSD_LOG_WIN_LAYER, x, y, kLogCharW * chars, kLogRowH, LOGVIEW_BG_COLOR);
    int width = draw_unicode(OSD_LOG_WIN_LAYER, x, y, fg, LOGVIEW_BG_COLOR, units, chars * 2, FONT_SIZE_SMALL);
    // Row 1 still holds the line that draw_unicode has just laid out, so this is that line's
    // height.
    UpdateOsdLayerBuf2(x, y, width, font_run.row1.height);
}

void clear_ext_string(int x, int y, int w, int h)
{
    SetOneOsdLayerRectColor(FONT_STRING_LAYER, x, y, w, h, 0);
    UpdateOsdLayerBuf2(x, y, w, h);
}

void clear_logview_screen() { SetOneOsdLayerColor(OSD_LOG_WIN_LAYER, LOGVIEW_BG_COLOR); }

void draw_bitmap(int layer, int x, int y, int w, int h, uint32_t fg, uint32_t bg, const uint8_t* bits, int pitch)
{
    PaintBitmap(layer, x, y, w, h, fg, bg, bits, pitch, nullptr);
}

void draw_dot(int layer, int x, int y, int w, int h, uint32_t value)
{
    PaintRect(layer, x, y, w, h, nullptr, [&](int, int) { return value; });
}

void draw_scaler_bitmap(int layer, int x, int y, int columns, int rows, uint32_t fg, uint32_t bg, const uint8_t* cells,
                        uint8_t mask, int cell_w, int cell_h)
{
    if (!cells || columns <= 0 || rows <= 0 || cell_w <= 0 || cell_h <= 0) return;
    for (int r = 0; r < rows; ++r) {
        const int64_t cy = int64_t(y) + int64_t(r) * cell_h;
        // Rows only move down and columns only move right, so past the far edge nothing more can
        // show and the loop ends. Cells before the near edge are merely skipped, since later ones
        // may be visible.
        if (cy >= kMaxScreen) break;
        for (int c = 0; c < columns; ++c) {
            const int64_t cx = int64_t(x) + int64_t(c) * cell_w;
            if (cx >= kMaxScreen) break;
            if (cx + cell_w <= 0 || cy + cell_h <= 0) continue;
            // Cells are stored row by row, one byte each. Past the tests above, cx and cy fit an
            // int.
            draw_dot(layer, int(cx), int(cy), cell_w, cell_h, (cells[size_t(r) * columns + c] & mask) ? fg : bg);
        }
    }
}

void GuiFont_ResetForTest()
{
    // The iconv converters stay open, as they depend on neither font.
    UnloadExt();
    font_run.inner.clear();
    font_run.inner_loaded = false;
    font_run.row1 = UNICODE_ROW{};
    font_run.row2 = UNICODE_ROW{};
}
