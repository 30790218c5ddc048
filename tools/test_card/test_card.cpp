// Makes a test card: colour bars, a grey ramp, a border and a large label, written as a
// baseline JPEG (or a progressive one, for the pictures a unit must refuse). The label tells
// a person which picture is on the unit's screen.
//   test_card [--size WxH] [--quality Q] [--progressive] LABEL OUT.jpg
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace {

// 5 x 7 glyphs, one byte a row, bit 4 the left column
struct Glyph {
    char c;
    unsigned char rows[7];
};
// GlyphOf falls back to the last entry, so the blank has to stay at the end. In 'A' the top row
// 0x0E is 01110: the three middle columns are lit.
const Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'_', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'/', {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const unsigned char* GlyphOf(char c)
{
    // The font has capitals only, so small letters take the capital's glyph.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const Glyph& g : kFont)
        if (g.c == c) return g.rows;
    return kFont[sizeof kFont / sizeof kFont[0] - 1].rows;  // a blank for what the font lacks
}

struct Picture {
    int w, h;
    std::vector<unsigned char> rgb;
    // Paints the pixels from x0, y0 up to but not including x1, y1, clipped to the picture.
    // Callers may therefore pass edges that lie outside it, and an empty or reversed range paints
    // nothing.
    void Fill(int x0, int y0, int x1, int y1, int r, int g, int b)
    {
        for (int y = y0 < 0 ? 0 : y0; y < y1 && y < h; ++y)
            for (int x = x0 < 0 ? 0 : x0; x < x1 && x < w; ++x) {
                // Rows lie top to bottom with no padding, three bytes a pixel: at w = 640, pixel
                // (2, 1) starts at (640 + 2) * 3 = 1926. Write relies on the same layout.
                unsigned char* p = &rgb[(size_t(y) * w + x) * 3];
                p[0] = (unsigned char)r;
                p[1] = (unsigned char)g;
                p[2] = (unsigned char)b;
            }
    }
};

// Later fills cover earlier ones, so the order matters: bars and ramp first, then the border, then
// the label's black box and its glyphs.
void Draw(Picture& pic, const std::string& label)
{
    const int w = pic.w, h = pic.h;
    // 75 % bars: white, yellow, cyan, green, magenta, red, blue
    const int bars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                            {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    // Each bar ends where the next begins, as both edges come from the same formula. At w = 640
    // the edges are 0, 91, 182 and so on to exactly 640, so rounding leaves no gap.
    for (int i = 0; i < 7; ++i) pic.Fill(w * i / 7, 0, w * (i + 1) / 7, h * 3 / 4, bars[i][0], bars[i][1], bars[i][2]);
    for (int x = 0; x < w; ++x) {
        // Runs from 16 at the left edge to 235 at the right; at w = 640, x = 320 gives 16 + 109 =
        // 125. The inner test avoids a division by zero when w is 1.
        const int v = 16 + 219 * x / (w > 1 ? w - 1 : 1);
        pic.Fill(x, h * 3 / 4, x + 1, h, v, v, v);
    }
    const int border = w >= 64 ? 3 : 1;
    pic.Fill(0, 0, w, border, 255, 255, 255);
    pic.Fill(0, h - border, w, h, 255, 255, 255);
    pic.Fill(0, 0, border, h, 255, 255, 255);
    pic.Fill(w - border, 0, w, h, 255, 255, 255);

    // the label in white on black across the middle, as large as fits
    const int n = label.empty() ? 1 : int(label.size());
    // A character takes six columns, five of glyph and one of gap, and the label may fill nine
    // tenths of the width. Five characters at 640x480 allow 576 / 30 = 19, but the height limit
    // below, 480 / 8 / 8, brings the scale to 7.
    int scale = (w * 9 / 10) / (n * 6);
    if (scale > h / 8 / 8) scale = h / 8 / 8;
    // A small picture or a long label would give 0 and draw nothing. At scale 1 a label can still
    // be wider than the picture; x0 is then negative and Fill cuts off the ends.
    if (scale < 1) scale = 1;
    const int tw = n * 6 * scale, th = 7 * scale;
    const int x0 = (w - tw) / 2, y0 = (h * 3 / 4 - th) / 2;
    // The right side adds one scale where the left takes two, because tw already includes the gap
    // after the last character. The black margin comes out even.
    pic.Fill(x0 - 2 * scale, y0 - 2 * scale, x0 + tw + scale, y0 + th + 2 * scale, 0, 0, 0);
    for (int i = 0; i < int(label.size()); ++i) {
        const unsigned char* g = GlyphOf(label[size_t(i)]);
        for (int r = 0; r < 7; ++r)
            for (int c = 0; c < 5; ++c)
                if (g[r] & (0x10 >> c)) {
                    // Each lit bit becomes a square of scale by scale pixels.
                    const int x = x0 + (i * 6 + c) * scale, y = y0 + r * scale;
                    pic.Fill(x, y, x + scale, y + scale, 255, 255, 255);
                }
    }
}

// pub has to stay the first member: libjpeg hands back a pointer to it, and Exit casts that to Err
// to reach the jump buffer.
struct Err {
    jpeg_error_mgr pub;
    jmp_buf jump;
};
// libjpeg's own error_exit ends the process, and a replacement must not return to the library.
// This one prints the message and jumps back into Write.
[[noreturn]] void Exit(j_common_ptr c)
{
    (*c->err->output_message)(c);
    longjmp(reinterpret_cast<Err*>(c->err)->jump, 1);
}

// no C++ objects live in this frame: errors come back by longjmp
int Write(const Picture* pic, int quality, bool progressive, FILE* out)
{
    jpeg_compress_struct ci;
    Err err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    // Returns 0 when first passed and 1 when Exit jumps here. It stands before the first call that
    // works on ci, so that a failure in any later step frees the compressor and gives -1.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&ci);
        return -1;
    }
    jpeg_create_compress(&ci);
    // libjpeg writes to the stream but does not close it; that stays with the caller.
    jpeg_stdio_dest(&ci, out);
    ci.image_width = JDIMENSION(pic->w);
    ci.image_height = JDIMENSION(pic->h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so it is set first. Quality and progression adjust
    // these defaults and must follow them.
    jpeg_set_defaults(&ci);
    // TRUE keeps the quantisation values within 255, as baseline JPEG needs at low quality.
    jpeg_set_quality(&ci, quality, TRUE);
    if (progressive) jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both picks the row and ends the loop.
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&pic->rgb[size_t(ci.next_scanline) * size_t(pic->w) * 3]);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return 0;
}

// The exit code is 2 for a wrong command line, against 1 for a file that could not be written.
int Usage()
{
    fprintf(stderr, "usage: test_card [--size WxH] [--quality Q] [--progressive] LABEL OUT.jpg\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int w = 640, h = 480, quality = 90;
    bool progressive = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // As the last argument, "--size" has no value and falls through to the "--" branch below,
        // which prints the usage.
        if (a == "--size" && i + 1 < argc) {
            // The upper limits keep the pixel buffer to 4096 * 4096 * 3 bytes, about 50 MB.
            if (sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 8 || h < 8 || w > 4096 || h > 4096) return Usage();
        } else if (a == "--quality" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, which the range check refuses.
            quality = atoi(argv[++i]);
            if (quality < 1 || quality > 100) return Usage();
        } else if (a == "--progressive") {
            progressive = true;
        } else if (a.rfind("--", 0) == 0) {
            return Usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.size() != 2) return Usage();
    Picture pic{w, h, std::vector<unsigned char>(size_t(w) * h * 3, 0)};
    Draw(pic, args[0]);
    // written beside the target and renamed, so a reader never sees half a picture
    const std::string tmp = args[1] + ".tmp";
    FILE* out = fopen(tmp.c_str(), "wb");
    if (!out) {
        perror(tmp.c_str());
        return 1;
    }
    const int rc = Write(&pic, quality, progressive, out);
    // fclose comes first so that the file is closed whatever rc says, and a failed flush counts as
    // a failure. The rename runs only when both went well; otherwise the old target stays and the
    // partial file is removed.
    if (fclose(out) != 0 || rc != 0 || rename(tmp.c_str(), args[1].c_str()) != 0) {
        perror(args[1].c_str());
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
