/*
 * Makes two kinds of output: a 1-bit bitmap font rasterised through FreeType, and text files in a
 * chosen encoding built from a line-based description. ResBuilder_Lang has ResBuilder_LangFiles
 * parse the whole description into memory before ResBuilder_WriteFiles touches the disk, so a
 * syntax error leaves no half-made folder. While a description is read, one FileSpec is under
 * construction: its bytes start with the encoding's mark, and AppendLine adds each line through
 * PutCodePoint. The public functions return 0, or -1 with the reason in *error.
 */
#include "res_builder/res_builder.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

const char* const RES_DEFAULT_MONO_TTF = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

namespace {

// A 16-pixel row is two bytes, so 24 rows give the 48 bytes of RES_FONT_CELL_BYTES. SetCellPixel
// has the two bytes a row built in, so a new width means changing it too.
constexpr int kCellW = 16, kCellH = 24;
// pixel height of the em square: ascender and descender of the font fit the 24 rows
constexpr int kEmPixels = 20;

// Owns both FreeType handles. They start null, so an early return at any step of ResBuilder_Font
// releases just what was opened.
struct FtLibrary {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    ~FtLibrary()
    {
        // The face goes first, because FT_Done_FreeType also destroys the faces still belonging to
        // the library.
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

void SetCellPixel(uint8_t* cell, int x, int y)
{
    // Parts of a glyph that hang over the cell are cut here; without this they would land in a
    // neighbouring row or in the next character's cell.
    if (x < 0 || x >= kCellW || y < 0 || y >= kCellH) return;
    // For x = 10, y = 3 this is byte 2 * 3 + 1 = 7 and mask 0x80 >> 2 = 0x20.
    cell[2 * y + x / 8] |= uint8_t(0x80 >> (x % 8));
}

}  // namespace

int ResBuilder_Font(const std::string& ttf_path, std::vector<uint8_t>* out, std::string* error)
{
    FtLibrary ft;
    if (FT_Init_FreeType(&ft.lib) != 0) {
        *error = "FT_Init_FreeType failed";
        return -1;
    }
    if (FT_New_Face(ft.lib, ttf_path.c_str(), 0, &ft.face) != 0) {
        *error = "cannot read the font " + ttf_path;
        return -1;
    }
    if (FT_Set_Pixel_Sizes(ft.face, 0, kEmPixels) != 0) {
        *error = "cannot size the font " + ttf_path;
        return -1;
    }
    // All cells start blank, so a code outside the loop's range or skipped by a continue needs no
    // further care.
    out->assign(RES_FONT_FILE_BYTES, 0);
    // FreeType metrics are in 1/64 pixel, hence the shift by 6, and the descender is negative.
    // With ascender 18 and descender -4 the text is 22 rows high, one of the two spare rows goes
    // on top, and the baseline is row 19.
    const int ascender = int(ft.face->size->metrics.ascender >> 6);
    const int descender = int(ft.face->size->metrics.descender >> 6);
    // the baseline sits so that ascender and descender share the cell's spare rows
    const int baseline = ascender + (kCellH - (ascender - descender)) / 2;
    for (int code = 0x20; code <= 0x7E; ++code) {
        FT_UInt idx = FT_Get_Char_Index(ft.face, FT_ULong(code));
        // Glyph index 0 is the font's "missing" glyph; skipping it leaves the cell blank instead
        // of drawing a box.
        if (idx == 0 || FT_Load_Glyph(ft.face, idx, FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) != 0) continue;
        FT_GlyphSlot slot = ft.face->glyph;
        if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) continue;
        const FT_Bitmap& bm = slot->bitmap;
        const int advance = int(slot->advance.x >> 6);
        // The advance, not the ink, is centred: an advance of 12 starts at column 2, and
        // bitmap_left then shifts the ink as the font intends.
        const int x0 = (kCellW - advance) / 2 + slot->bitmap_left;
        const int y0 = baseline - slot->bitmap_top;
        uint8_t* cell = out->data() + size_t(code) * RES_FONT_CELL_BYTES;
        for (unsigned r = 0; r < bm.rows; ++r) {
            const uint8_t* row = bm.buffer + ptrdiff_t(r) * bm.pitch;
            for (unsigned c = 0; c < bm.width; ++c)
                if (row[c / 8] & (0x80 >> (c % 8))) SetCellPixel(cell, x0 + int(c), y0 + int(r));
        }
    }
    return 0;
}

namespace {

struct FileSpec {
    ResFile file;
    // The order must match kMarks in ResBuilder_LangFiles, whose index is cast to this enum.
    enum { Ini, Le, Be, Utf8 } enc = Ini;
    bool crlf = true;
};

void PutUnit(std::vector<uint8_t>* b, uint32_t u, bool be)
{
    if (be) {
        b->push_back(uint8_t(u >> 8));
        b->push_back(uint8_t(u));
    } else {
        b->push_back(uint8_t(u));
        b->push_back(uint8_t(u >> 8));
    }
}

void PutCodePoint(const FileSpec& f, std::vector<uint8_t>* b, uint32_t cp)
{
    if (f.enc == FileSpec::Le || f.enc == FileSpec::Be) {
        const bool be = f.enc == FileSpec::Be;
        // Code points past 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            PutUnit(b, 0xD800 | (cp >> 10), be);
            PutUnit(b, 0xDC00 | (cp & 0x3FF), be);
        } else {
            PutUnit(b, cp, be);
        }
        return;
    }
    if (cp < 0x80) {
        b->push_back(uint8_t(cp));
    } else if (cp < 0x800) {
        b->push_back(uint8_t(0xC0 | cp >> 6));
        b->push_back(uint8_t(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        b->push_back(uint8_t(0xE0 | cp >> 12));
        b->push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
        b->push_back(uint8_t(0x80 | (cp & 0x3F)));
    } else {
        b->push_back(uint8_t(0xF0 | cp >> 18));
        b->push_back(uint8_t(0x80 | ((cp >> 12) & 0x3F)));
        b->push_back(uint8_t(0x80 | ((cp >> 6) & 0x3F)));
        b->push_back(uint8_t(0x80 | (cp & 0x3F)));
    }
}

// the next code point of UTF-8 text at *i (a byte that starts no whole sequence stands for itself)
uint32_t NextCodePoint(const std::string& s, size_t* i)
{
    const uint8_t c = uint8_t(s[*i]);
    const size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Covers ASCII, a stray continuation byte and a sequence cut off by the end of the text; the
    // index moves one byte, so the caller's loop cannot stall.
    if (n == 0 || *i + n >= s.size()) {
        ++*i;
        return c;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three following
    // bytes. E2 82 AC gives 0x20AC.
    uint32_t cp = c & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) cp = cp << 6 | (uint8_t(s[*i + k]) & 0x3F);
    *i += n + 1;
    return cp;
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out)
{
    if (s.size() % 2) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        if (sscanf(s.substr(i, 2).c_str(), "%2x", &v) != 1) return false;
        out->push_back(uint8_t(v));
    }
    return true;
}

bool AppendLine(FileSpec* f, const std::string& line, std::string* error)
{
    std::vector<uint8_t>& b = f->file.bytes;
    for (size_t i = 0; i < line.size();) {
        // A single backslash at the very end of a line starts no escape and is written as it
        // stands.
        if (line[i] == '\\' && i + 1 < line.size()) {
            char e = line[i + 1];
            uint32_t cp;
            if (e == 'r') cp = '\r';
            else if (e == 'n') cp = '\n';
            else if (e == 't') cp = '\t';
            else if (e == '\\') cp = '\\';
            else if (e == 'u' && i + 6 <= line.size()) {
                unsigned v;
                if (sscanf(line.substr(i + 2, 4).c_str(), "%4x", &v) != 1) {
                    *error = "bad \\u escape in: " + line;
                    return false;
                }
                PutCodePoint(*f, &b, v);
                i += 6;
                continue;
            } else {
                *error = "unknown escape in: " + line;
                return false;
            }
            PutCodePoint(*f, &b, cp);
            i += 2;
            continue;
        }
        // Ini text is copied byte by byte without decoding, so whatever encoding the description
        // uses for it is kept.
        if (f->enc == FileSpec::Ini) {
            b.push_back(uint8_t(line[i++]));
            continue;
        }
        PutCodePoint(*f, &b, NextCodePoint(line, &i));
    }
    // The line end goes through the encoder as well, so in a UTF-16 file CR and LF take two bytes
    // each.
    if (f->crlf) {
        PutCodePoint(*f, &b, '\r');
        PutCodePoint(*f, &b, '\n');
    }
    return true;
}

}  // namespace

int ResBuilder_LangFiles(const std::string& description, std::vector<ResFile>* files, std::string* error)
{
    files->clear();
    std::istringstream in(description);
    std::string line;
    std::unique_ptr<FileSpec> cur;
    // Hands over the finished file; before the first header there is none and nothing happens.
    auto flush = [&] {
        if (cur) files->push_back(std::move(cur->file));
        cur.reset();
    };
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("== ", 0) == 0) {
            flush();
            cur = std::make_unique<FileSpec>();
            std::istringstream h(line.substr(3));
            std::string enc, opt;
            h >> cur->file.name >> enc;
            static const std::pair<const char*, std::vector<uint8_t>> kMarks[] = {
                {"ini", {}}, {"utf16le", {0xFF, 0xFE}}, {"utf16be", {0xFE, 0xFF}}, {"utf8", {0xEF, 0xBB, 0xBF}}};
            bool known = false;
            for (size_t k = 0; k < 4; ++k)
                if (enc == kMarks[k].first) {
                    cur->enc = decltype(cur->enc)(k);
                    cur->file.bytes = kMarks[k].second;
                    known = true;
                }
            if (cur->file.name.empty() || !known) {
                *error = "line " + std::to_string(n) + ": header needs a file name and an encoding";
                return -1;
            }
            // Options apply in the order written, so a later one wins. "mark=none" is tested
            // before the "mark=" prefix, or "none" would be parsed as hex and refused.
            while (h >> opt) {
                if (opt == "eol=none") {
                    cur->crlf = false;
                } else if (opt == "eol=crlf") {
                    cur->crlf = true;
                } else if (opt == "mark=none") {
                    cur->file.bytes.clear();
                } else if (opt.rfind("mark=", 0) == 0) {
                    cur->file.bytes.clear();
                    if (!ParseHex(opt.substr(5), &cur->file.bytes)) {
                        *error = "line " + std::to_string(n) + ": bad mark " + opt;
                        return -1;
                    }
                } else {
                    *error = "line " + std::to_string(n) + ": unknown option " + opt;
                    return -1;
                }
            }
            continue;
        }
        if (!cur) {
            // Blank lines and '#' lines are skipped just here; after a header both are content of
            // the file.
            if (line.empty() || line[0] == '#') continue;
            *error = "line " + std::to_string(n) + ": text before the first file header";
            return -1;
        }
        if (!AppendLine(cur.get(), line, error)) {
            *error = "line " + std::to_string(n) + ": " + *error;
            return -1;
        }
    }
    // The last file has no header after it to close it.
    flush();
    return 0;
}

int ResBuilder_WriteFiles(const std::vector<ResFile>& files, const std::string& dir, std::string* error)
{
    std::error_code ec;
    // The error code is not examined: a folder that could not be made shows up as a failed open of
    // the first file.
    std::filesystem::create_directories(dir, ec);
    for (const ResFile& f : files) {
        // names come from the description: one component inside dir
        if (f.name.find('/') != std::string::npos || f.name == "." || f.name == "..") {
            *error = "file name is not one component: " + f.name;
            return -1;
        }
        std::ofstream out(dir + "/" + f.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
        if (!out) {
            *error = "cannot write " + dir + "/" + f.name;
            return -1;
        }
    }
    return 0;
}

int ResBuilder_Lang(const std::string& description, const std::string& dir, std::string* error)
{
    std::vector<ResFile> files;
    if (ResBuilder_LangFiles(description, &files, error) != 0) return -1;
    return ResBuilder_WriteFiles(files, dir, error);
}
