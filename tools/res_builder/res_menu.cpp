// The menu set: manifest parsing, image making (colour blocks with FreeType captions, PNG
// files), and the packing of menu.dat, res.dat and the index files through the unit's own
// layout functions.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app/byte_order.h"
#include "app/gui/gui_res_file.h"
#include "res_builder/res_builder.h"

const char* const RES_IMAGE_KINDS[5] = {"bkgd", "icon", "text", "spri", "misc"};
const char* const RES_DEFAULT_CAPTION_TTF = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

namespace {

// Copied to the start of menu.dat without its terminating zero; it has to fit in
// MENU_DAT_HEAD_BYTES, since the language block follows directly.
constexpr const char* kHeadText = "station menu set";
constexpr int kLabelPixelSize = 13;

// a line cut into words; "..." keeps spaces, key="..." too
std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> out;
    std::string cur;
    // any records that a word has begun even if it is still empty, so "" counts as a word while a
    // run of spaces yields none.
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            // The quote marks themselves are dropped and may open in mid-word: caption="Main menu"
            // becomes the single word caption=Main menu. There is no escape for a quote inside a
            // value.
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

bool ToInt(const std::string& s, long lo, long hi, long* v)
{
    if (s.empty()) return false;
    char* end = nullptr;
    // Base 16 needs a leading "0x"; everything else is decimal, so 010 is ten and not an octal
    // eight.
    const long n = strtol(s.c_str(), &end, s.rfind("0x", 0) == 0 ? 16 : 10);
    // Text left after the digits is refused, as is a value outside lo to hi; *v keeps its old
    // value then.
    if (*end || n < lo || n > hi) return false;
    *v = n;
    return true;
}

bool ToHex16(const std::string& s, uint16_t* v)
{
    char* end = nullptr;
    const unsigned long n = strtoul(s.c_str(), &end, 16);
    // The empty string needs its own test, because strtoul stops at once on it and *end is already
    // the terminator.
    if (s.empty() || *end || n > 0xFFFF) return false;
    *v = uint16_t(n);
    return true;
}

struct Ft {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    ~Ft()
    {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
    // FreeType returns 0 for success, hence the negations. If the face cannot be opened, the
    // library stays set and the destructor releases it.
    bool Open(const std::string& ttf) { return !FT_Init_FreeType(&lib) && !FT_New_Face(lib, ttf.c_str(), 0, &face); }
};

// the text's coverage (0-255) in a w x h mask, centred, at the pixel size
std::vector<uint8_t> TextMask(Ft* ft, const std::string& text, int px, int w, int h)
{
    // Works in two passes over the text: the first adds up the advances to find the centred start,
    // the second renders. Each byte is looked up as one character code. Empty text gives an
    // all-zero mask, so callers draw nothing.
    std::vector<uint8_t> mask(size_t(w) * h, 0);
    if (text.empty() || !ft->face) return mask;
    FT_Set_Pixel_Sizes(ft->face, 0, FT_UInt(px));
    int width = 0;
    // A character that fails to load adds no width here and is skipped below too, which keeps the
    // centring right.
    for (char c : text)
        if (!FT_Load_Char(ft->face, uint8_t(c), FT_LOAD_DEFAULT)) width += int(ft->face->glyph->advance.x >> 6);
    const int asc = int(ft->face->size->metrics.ascender >> 6), desc = int(ft->face->size->metrics.descender >> 6);
    // Text wider than the mask gets a negative start and is cut at both sides. For w = 100 and a
    // text 60 wide the pen starts at 20.
    int pen = (w - width) / 2;
    // The descender is negative. With h = 24, ascender 13 and descender -3 the text is 16 high,
    // four rows stay free above it and the baseline is row 17.
    const int base = (h - (asc - desc)) / 2 + asc;
    for (char c : text) {
        if (FT_Load_Char(ft->face, uint8_t(c), FT_LOAD_RENDER)) continue;
        const FT_Bitmap& bm = ft->face->glyph->bitmap;
        for (int r = 0; r < int(bm.rows); ++r)
            for (int k = 0; k < int(bm.width); ++k) {
                const int x = pen + ft->face->glyph->bitmap_left + k, y = base - ft->face->glyph->bitmap_top + r;
                if (x >= 0 && x < w && y >= 0 && y < h) {
                    uint8_t& m = mask[size_t(y) * w + x];
                    // Neighbouring glyph boxes can overlap; taking the larger coverage stops the
                    // later glyph's empty pixels from erasing the earlier one.
                    m = std::max(m, bm.buffer[r * bm.pitch + k]);
                }
            }
        pen += int(ft->face->glyph->advance.x >> 6);
    }
    return mask;
}

void PutPixels(const std::vector<uint16_t>& px, std::vector<uint8_t>* res)
{
    for (uint16_t v : px) {
        // Pixels go out low byte first, whatever the byte order of the building machine.
        res->push_back(uint8_t(v));
        res->push_back(uint8_t(v >> 8));
    }
}

// a dark colour gets white captions, a light one black (1: 0 is transparent)
uint16_t InkFor(uint16_t colour)
{
    // Red and blue have 5 bits and green 6, so doubling red and blue gives all three the same
    // weight and a sum of at most 187. White scores 187 and takes ink 1, pure blue (0x001F) scores
    // 62 and takes white ink.
    const int r = (colour >> 11) & 31, g = (colour >> 5) & 63, b = colour & 31;
    return (r * 2 + g + b * 2) > 96 ? 0x0001 : 0xFFFF;
}

std::vector<uint16_t> Block(Ft* ft, int w, int h, uint16_t colour, uint16_t ink, const std::string& caption,
                            int split_at = -1, uint16_t right = 0)
{
    // Three layers in order: the main colour, the second colour from column split_at on, then the
    // caption. The caption comes last so that it lies over both colours.
    std::vector<uint16_t> px(size_t(w) * h, colour);
    if (split_at >= 0)
        for (int y = 0; y < h; ++y)
            for (int x = split_at; x < w; ++x) px[size_t(y) * w + x] = right;
    // The caption is three fifths of the block's height, kept between 8 and 22 pixels: h = 24
    // gives 14, h = 10 gives 8, h = 60 gives 22.
    const int size = std::max(8, std::min(h * 3 / 5, 22));
    const std::vector<uint8_t> mask = TextMask(ft, caption, size, w, h);
    // Coverage is cut at half rather than blended, so a block holds just its own colours and the
    // ink, and no mixed shade can turn into the transparent value 0. The mask has the size of px,
    // so one index serves both.
    for (size_t i = 0; i < px.size(); ++i)
        if (mask[i] >= 128) px[i] = ink;
    return px;
}

bool ReadPng(const std::string& path, int* w, int* h, std::vector<uint16_t>* px)
{
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on img.format, so the format has to be set first. Asking for RGBA
    // lets libpng convert palette, grey and 16-bit files to four bytes a pixel.
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
        png_image_free(&img);
        return false;
    }
    *w = int(img.width);
    *h = int(img.height);
    px->resize(size_t(*w) * *h);
    for (size_t i = 0; i < px->size(); ++i) {
        const uint8_t* p = &rgba[4 * i];
        // The low bits of each channel are dropped to reach 5, 6 and 5 bits. An opaque (7, 3, 7)
        // loses everything and becomes 0, which would read as transparent without the step to 1
        // below.
        uint16_t v = uint16_t((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3);
        // see-through stays 0; black that must show is 1
        (*px)[i] = p[3] < 128 ? 0 : v == 0 ? 1 : v;
    }
    return true;
}

std::string PathIn(const std::string& base, const std::string& p)
{
    // Absolute and empty paths are returned unchanged; the rest are joined to the manifest's
    // folder.
    return p.empty() || p[0] == '/' || base.empty() ? p : base + "/" + p;
}

// 1-bit label rows: width x 12 by 16, stride bytes a row
std::vector<uint8_t> LabelBits(Ft* ft, const ResLabelSpec& l, int width)
{
    // The row length comes from LabelStride, which ResBuilder_Dump also uses, so the rows written
    // here match the layout that the group head's width implies.
    const int stride = LabelStride(width), w = width * LABEL_CELL_PIXELS;
    std::vector<uint8_t> bits(size_t(stride) * LABEL_ROWS, 0);
    std::vector<uint8_t> mask;
    // The mask stays empty for the other two kinds: the loop below then sets each pixel for Fill
    // and none for Blank.
    if (l.kind == ResLabelSpec::Text) mask = TextMask(ft, l.text, kLabelPixelSize, w, LABEL_ROWS);
    for (int y = 0; y < LABEL_ROWS; ++y)
        for (int x = 0; x < w; ++x)
            if (l.kind == ResLabelSpec::Fill || (!mask.empty() && mask[size_t(y) * w + x] >= 128))
                bits[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    return bits;
}

}  // namespace

// Reads the manifest line by line into plain specs; no image is opened and nothing is drawn. The
// order of lines matters, because an entry belongs to the latest menu line and a label to the
// latest group line. After a failure the set holds the items read so far and should not be used.
int ResBuilder_ParseMenu(const std::string& manifest, ResSetSpec* set, std::string* error)
{
    *set = ResSetSpec{};
    std::istringstream in(manifest);
    std::string line;
    int n = 0;
    // Returns -1 so that a caller can write "return fail(...)"; n is captured by reference and
    // gives the current line.
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(n) + ": " + why;
        return -1;
    };
    while (std::getline(in, line)) {
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t hash = line.find('#');
        // With no quote in the line find returns npos, which is greater than hash, so the comment
        // is cut. When a quote comes before the first '#', the line is kept whole, which lets
        // caption="No #1" through.
        if (hash != std::string::npos && line.find('"') > hash) line.erase(hash);
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        std::map<std::string, std::string> kv;
        for (size_t i = 1; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            // Split at the first '=', so a value may contain more of them. Words without '=' are
            // left out, a repeated key keeps its last value, and keys that no item asks for pass
            // without an error.
            if (eq != std::string::npos) kv[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        }
        // A missing key counts as success and leaves *out at its default; failure means the key is
        // there with a bad value.
        auto num = [&](const char* key, long lo, long hi, int* out) {
            auto it = kv.find(key);
            if (it == kv.end()) return true;
            long v;
            if (!ToInt(it->second, lo, hi, &v)) return false;
            *out = int(v);
            return true;
        };
        const std::string& what = w[0];
        if (what == "set") {
            if (!num("enable", 0, 255, &set->enable)) return fail("bad enable");
            if (kv.count("name")) set->name = kv["name"];
        } else if (what == "image") {
            long number;
            int kind = -1;
            // kind is the position in RES_IMAGE_KINDS and indexes the arrays of five from here on;
            // later code relies on 0 for bkgd, 1 for icon and 2 for text.
            for (int k = 0; k < 5; ++k)
                if (w.size() > 1 && w[1] == RES_IMAGE_KINDS[k]) kind = k;
            // The upper limit is that of int16_t, the type of the next field, so each record
            // number can also be named by next=.
            if (kind < 0 || w.size() < 3 || !ToInt(w[2], 0, 0x7FFF, &number)) return fail("image needs a kind and a number");
            ResImageSpec im;
            int lang = 0, next = -1;
            if (!num("w", 0, 0xFFFF, &im.w) || !num("h", 0, 0xFFFF, &im.h) || !num("lang", 0, 255, &lang) ||
                !num("next", -1, 0x7FFF, &next))
                return fail("bad w, h, lang or next");
            im.lang = uint8_t(lang);
            im.next = int16_t(next);
            // With png= the colour, caption and sel keys are not looked at, and
            // ResBuilder_MenuFiles takes the size from the picture instead of w and h.
            if (kv.count("png")) {
                im.from_png = true;
                im.png = kv["png"];
                im.sel_png = kv.count("sel_png") ? kv["sel_png"] : "";
            } else {
                if (kv.count("colour") && !ToHex16(kv["colour"], &im.colour)) return fail("bad colour");
                im.caption = kv.count("caption") ? kv["caption"] : "";
                if (kv.count("ink")) {
                    if (!ToHex16(kv["ink"], &im.ink)) return fail("bad ink");
                    im.ink_set = true;
                }
                if (kv.count("sel") && kv["sel"] != "none") {
                    if (!ToHex16(kv["sel"], &im.sel_colour)) return fail("bad sel");
                    im.has_sel = true;
                }
                // A selected look without its own caption repeats the normal one.
                im.sel_caption = kv.count("sel_caption") ? kv["sel_caption"] : im.caption;
                if (kv.count("right")) {
                    if (!ToHex16(kv["right"], &im.right_colour) || !num("at", 0, 0xFFFF, &im.split_at))
                        return fail("bad right or at");
                    // split_at is still -1 when at= was left out, since num accepts a missing key.
                    // Without right=, at= is not read and the block keeps a single colour.
                    if (im.split_at < 0) return fail("right needs at");
                }
            }
            set->images[kind].push_back({int(number), im});
        } else if (what == "menu") {
            ResMenuSpec m;
            long number;
            if (w.size() < 2 || !ToInt(w[1], 0, MENU_MAX - 1, &number)) return fail("menu needs a number 0-99");
            m.number = int(number);
            if (!num("bkgd", 0, 0xFFFF, &m.bkgd) || !num("bx", 0, 0xFFFF, &m.bx) || !num("count", 0, 0xFFFF, &m.count))
                return fail("bad bkgd, bx or count");
            set->menus.push_back(m);
        } else if (what == "entry") {
            if (set->menus.empty()) return fail("entry before any menu");
            ResEntrySpec e;
            if (!kv.count("icon") || !kv.count("x") || !kv.count("y")) return fail("entry needs icon, x and y");
            // Keys left out keep the spec's defaults. For r, b, text, tx and ty that is -1,
            // meaning "derive it" in ResBuilder_MenuFiles; the range starts at 0, so a manifest
            // cannot write that value itself.
            for (auto [key, out] : std::initializer_list<std::pair<const char*, int*>>{
                     {"tab", &e.tab}, {"icon", &e.icon}, {"x", &e.x}, {"y", &e.y}, {"r", &e.r}, {"b", &e.b},
                     {"text", &e.text}, {"tx", &e.tx}, {"ty", &e.ty}, {"left", &e.left}})
                if (!num(key, 0, 0xFFFF, out)) return fail(std::string("bad ") + key);
            // Icon and text of an entry share one slot number, so the text table's size limits the
            // entries of a menu.
            if (set->menus.back().entries.size() >= MENU_TEXT_ENTRIES) return fail("more than 39 entries");
            set->menus.back().entries.push_back(e);
        } else if (what == "group") {
            ResGroupSpec g;
            long number;
            if (w.size() < 2 || !ToInt(w[1], 0, MENU_LABEL_GROUP_MAX - 1, &number)) return fail("group needs a number 0-19");
            g.number = int(number);
            if (!num("id", 0, 0xFFFF, &g.id) || !num("width", 1, 255, &g.width)) return fail("bad id or width");
            set->groups.push_back(g);
        } else if (what == "label") {
            if (set->groups.empty()) return fail("label before any group");
            ResLabelSpec l;
            // Words has already removed the quotes, so label "fill" also means the filled label,
            // not the drawn word.
            if (w.size() == 2 && w[1] == "fill")
                l.kind = ResLabelSpec::Fill;
            else if (w.size() == 2 && w[1] == "blank")
                l.kind = ResLabelSpec::Blank;
            else {
                l.kind = ResLabelSpec::Text;
                // Unquoted words are joined again with single spaces; quotes are needed to keep
                // wider gaps.
                for (size_t i = 1; i < w.size(); ++i) l.text += (i > 1 ? " " : "") + w[i];
            }
            // The label count is stored in a uint8_t of the group head.
            if (set->groups.back().labels.size() >= 255) return fail("more than 255 labels");
            set->groups.back().labels.push_back(l);
        } else {
            return fail("unknown item " + what);
        }
    }
    return 0;
}

// Builds everything in memory. Images come first, because menu entries take their default corners
// from the icon sizes collected in idx[1]; the index files follow, then menu.dat. On failure the
// caller gets an empty file list, since the error returns lie before the first push_back.
int ResBuilder_MenuFiles(const ResSetSpec& set, const std::string& base_dir, const std::string& ttf,
                         std::vector<ResFile>* files, std::string* error)
{
    files->clear();
    Ft ft;
    if (!ft.Open(ttf)) {
        *error = "cannot open the TrueType font " + ttf;
        return -1;
    }
    std::vector<uint8_t> res;
    std::map<int, ResIdxRecord> idx[5];
    for (int k = 0; k < 5; ++k)
        for (const auto& [number, im] : set.images[k]) {
            ResIdxRecord r;
            r.lang = im.lang;
            r.next = im.next;
            std::vector<uint16_t> normal, selected;
            int w = im.w, h = im.h;
            if (im.from_png) {
                if (!ReadPng(PathIn(base_dir, im.png), &w, &h, &normal)) {
                    *error = "cannot read " + im.png;
                    return -1;
                }
                int sw, sh;
                // The index record has a single width and height for both looks, so a selected
                // picture of another size is refused.
                if (!im.sel_png.empty() && (!ReadPng(PathIn(base_dir, im.sel_png), &sw, &sh, &selected) || sw != w || sh != h)) {
                    *error = "cannot read " + im.sel_png + " (or its size differs)";
                    return -1;
                }
            } else if (w > 0 && h > 0) {
                normal = Block(&ft, w, h, im.colour, im.ink_set ? im.ink : InkFor(im.colour), im.caption, im.split_at,
                               im.right_colour);
                if (im.has_sel)
                    selected = Block(&ft, w, h, im.sel_colour, im.ink_set ? im.ink : InkFor(im.sel_colour), im.sel_caption);
            }
            r.w = uint16_t(w);
            r.h = uint16_t(h);
            if (!normal.empty()) {
                // The offset is taken before the pixels are appended, so it points at their first
                // byte. A 10 x 10 image at offset 0 takes 200 bytes, and its selected look then
                // starts at 200.
                r.offset = uint32_t(res.size());
                PutPixels(normal, &res);
            }
            if (!selected.empty()) {
                r.sel_offset = uint32_t(res.size());
                PutPixels(selected, &res);
            }
            // When a number appears twice the later image takes over the record; the pixels of the
            // earlier one stay in res.dat with no record pointing at them.
            idx[k][number] = r;
        }
    for (int k = 0; k < 5; ++k) {
        ResFile f{std::string(RES_IMAGE_KINDS[k]) + ".idx", {}};
        // A record is found by its position, so the file must reach the highest number: icons 1
        // and 5 make six records, and 0, 2, 3 and 4 are filled with a default ResIdxRecord.
        const int count = idx[k].empty() ? 0 : idx[k].rbegin()->first + 1;
        f.bytes.resize(size_t(count) * RES_IDX_RECORD_BYTES);
        for (int i = 0; i < count; ++i) {
            auto it = idx[k].find(i);
            ResIdx_Pack(it != idx[k].end() ? it->second : ResIdxRecord{}, &f.bytes[size_t(i) * RES_IDX_RECORD_BYTES]);
        }
        files->push_back(std::move(f));
    }

    // The head and the language block are reserved as zeros and the records appended behind them.
    // The offsets in the block count from the start of the file, so none that is set here can be
    // 0, the value ResBuilder_Dump reads as "not there".
    std::vector<uint8_t> menu(MENU_DAT_HEAD_BYTES + MENU_LANG_BLOCK_BYTES, 0);
    memcpy(menu.data(), kHeadText, strlen(kHeadText));
    MenuLangBlock block;
    block.enable = uint8_t(set.enable);
    strncpy(block.name, set.name.c_str(), MENU_LANG_NAME_BYTES - 1);
    for (const ResMenuSpec& m : set.menus) {
        MenuRecord rec;
        rec.bkgd = uint16_t(m.bkgd);
        rec.bkgd_x = uint16_t(m.bx);
        // count= is written as given, even when it differs from the number of entries; the entries
        // themselves are filled in either way.
        rec.count = uint16_t(m.count >= 0 ? m.count : int(m.entries.size()));
        for (size_t i = 0; i < m.entries.size(); ++i) {
            const ResEntrySpec& e = m.entries[i];
            // An icon missing from the set falls back to a default record instead of failing.
            // Right and bottom are inclusive: x = 100 and a width of 40 give 139, and std::max
            // keeps an icon without width from ending left of its own x.
            const ResIdxRecord icon = idx[1].count(e.icon) ? idx[1][e.icon] : ResIdxRecord{};
            rec.icon[i] = MenuIconEntry{uint16_t(e.tab), uint16_t(e.icon), uint16_t(e.x), uint16_t(e.y),
                                        uint16_t(e.r >= 0 ? e.r : e.x + std::max(icon.w - 1, 0)),
                                        uint16_t(e.b >= 0 ? e.b : e.y + std::max(icon.h - 1, 0))};
            // A text without its own values uses the icon's number and position.
            rec.text[i] = MenuTextEntry{uint8_t(e.left), uint16_t(e.text >= 0 ? e.text : e.icon),
                                        uint16_t(e.tx >= 0 ? e.tx : e.x), uint16_t(e.ty >= 0 ? e.ty : e.y)};
        }
        // Recorded before the resize, when the size of menu is still the start of the new record.
        // A menu number used twice leaves the block pointing at the later record.
        block.menu_offset[m.number] = uint32_t(menu.size());
        menu.resize(menu.size() + MENU_RECORD_BYTES);
        // The address is taken after the resize, which may have moved the buffer.
        MenuRecord_Pack(rec, &menu[menu.size() - MENU_RECORD_BYTES]);
    }
    for (const ResGroupSpec& g : set.groups) {
        const LabelGroupHead head{uint16_t(g.id), uint8_t(g.labels.size()), uint8_t(g.width)};
        block.group_offset[g.number] = uint32_t(menu.size());
        uint8_t h[LABEL_GROUP_HEAD_BYTES];
        LabelGroupHead_Pack(head, h);
        menu.insert(menu.end(), h, h + LABEL_GROUP_HEAD_BYTES);
        // The labels follow their head without gaps, each with the same number of bytes, since
        // they share the group's width.
        for (const ResLabelSpec& l : g.labels) {
            const std::vector<uint8_t> bits = LabelBits(&ft, l, g.width);
            menu.insert(menu.end(), bits.begin(), bits.end());
        }
    }
    // Packed last, when all the menu and group offsets are known.
    MenuLangBlock_Pack(block, &menu[MENU_DAT_HEAD_BYTES]);
    files->push_back({"menu.dat", std::move(menu)});
    files->push_back({"res.dat", std::move(res)});
    return 0;
}

int ResBuilder_Menu(const std::string& manifest, const std::string& base_dir, const std::string& ttf,
                    const std::string& dir, std::string* error)
{
    ResSetSpec set;
    std::vector<ResFile> files;
    // The || stops at the first failure, so nothing is written unless both parsing and making have
    // succeeded.
    if (ResBuilder_ParseMenu(manifest, &set, error) != 0 || ResBuilder_MenuFiles(set, base_dir, ttf, &files, error) != 0)
        return -1;
    return ResBuilder_WriteFiles(files, dir, error);
}

// Collects problems instead of stopping at the first, so one run shows them all. It needs sizes
// alone and therefore no font.
std::vector<std::string> ResBuilder_CheckFit(const ResSetSpec& set, const std::string& base_dir, int screen_w,
                                             int screen_h)
{
    std::vector<std::string> problems;
    struct Size {
        int w = 0, h = 0, split_at = -1;
    };
    std::map<int, Size> sizes[5];
    for (int k = 0; k < 5; ++k)
        for (const auto& [number, im] : set.images[k]) {
            // A PNG has no split column. ReadPng replaces w and h with the picture's size; if it
            // fails, the manifest's values stay.
            Size s{im.w, im.h, im.from_png ? -1 : im.split_at};
            std::vector<uint16_t> px;
            if (im.from_png && !ReadPng(PathIn(base_dir, im.png), &s.w, &s.h, &px))
                problems.push_back("image " + std::string(RES_IMAGE_KINDS[k]) + " " + std::to_string(number) +
                                   ": cannot read " + im.png);
            sizes[k][number] = s;
        }
    for (const ResMenuSpec& m : set.menus) {
        const std::string menu = "menu " + std::to_string(m.number) + ": ";
        // Set after the background itself has been checked, so the background is never reported
        // for crossing its own edge.
        int split = -1;
        auto check = [&](const std::string& what, int kind, int number, int x, int y) {
            auto it = sizes[kind].find(number);
            // An image that is missing from the set or has no area is passed over without a
            // report.
            if (it == sizes[kind].end() || it->second.w <= 0 || it->second.h <= 0) return;
            const int w = it->second.w, h = it->second.h;
            const std::string where = what + " at (" + std::to_string(x) + ", " + std::to_string(y) + "), " +
                                      std::to_string(w) + " x " + std::to_string(h);
            // Touching the border is allowed: x = 700 with a width of 100 fits a screen 800 wide.
            if (x + w > screen_w || y + h > screen_h) problems.push_back(menu + where + ", leaves the screen");
            // An image that ends or begins exactly at the edge does not cross it. With split = 100
            // and x = 60, a width of 40 passes and 41 is reported.
            if (split >= 0 && x < split && x + w > split)
                problems.push_back(menu + where + ", crosses the background's edge at x = " + std::to_string(split));
        };
        // Number 0 stands for no background, so split stays -1 and the edge test is off for this
        // menu.
        if (m.bkgd != 0) {
            check("background " + std::to_string(m.bkgd), 0, m.bkgd, m.bx, 0);
            auto it = sizes[0].find(m.bkgd);
            // The split column counts from the image's left side, so the menu's own offset is
            // added to get a screen column.
            if (it != sizes[0].end() && it->second.split_at >= 0) split = m.bx + it->second.split_at;
        }
        for (const ResEntrySpec& e : m.entries) {
            // These fallbacks repeat the ones in ResBuilder_MenuFiles; both must change together
            // or the check tests positions other than those written.
            const int text = e.text >= 0 ? e.text : e.icon;
            check("icon " + std::to_string(e.icon), 1, e.icon, e.x, e.y);
            check("text " + std::to_string(text), 2, text, e.tx >= 0 ? e.tx : e.x, e.ty >= 0 ? e.ty : e.y);
        }
    }
    return problems;
}

std::string ResBuilder_Dump(const std::string& dir)
{
    std::ostringstream out;
    auto read = [&](const std::string& name) {
        // A file that cannot be opened reads as empty, so it is listed with 0 records or 0 bytes
        // and the dump goes on.
        std::ifstream f(dir + "/" + name, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    for (const char* kind : RES_IMAGE_KINDS) {
        const std::vector<uint8_t> b = read(std::string(kind) + ".idx");
        out << kind << ".idx: " << b.size() / RES_IDX_RECORD_BYTES << " records\n";
        // Whole records alone are read; a cut-off tail is left out.
        for (size_t i = 0; i + RES_IDX_RECORD_BYTES <= b.size(); i += RES_IDX_RECORD_BYTES) {
            const ResIdxRecord r = ResIdx_Unpack(&b[i]);
            // Hides the filler records of unused numbers. The printed number is the position in
            // the file, so the gaps remain visible.
            if (r.offset == RES_NO_IMAGE && r.sel_offset == RES_NO_IMAGE && r.w == 0) continue;
            char line[160];
            snprintf(line, sizeof line, "  %zu: offset %ld sel %ld %ux%u lang %u next %d\n", i / RES_IDX_RECORD_BYTES,
                     r.offset == RES_NO_IMAGE ? -1L : long(r.offset), r.sel_offset == RES_NO_IMAGE ? -1L : long(r.sel_offset),
                     r.w, r.h, r.lang, r.next);
            out << line;
        }
    }
    out << "res.dat: " << read("res.dat").size() << " bytes\n";
    const std::vector<uint8_t> m = read("menu.dat");
    out << "menu.dat: " << m.size() << " bytes\n";
    // Too short for the language block; unpacking it would read past the end of the buffer.
    if (m.size() < size_t(MENU_DAT_HEAD_BYTES + MENU_LANG_BLOCK_BYTES)) return out.str();
    const MenuLangBlock b = MenuLangBlock_Unpack(&m[MENU_DAT_HEAD_BYTES]);
    // strnlen stops at the field's size, in case a name fills it without a terminating zero.
    out << "  block 0: enable " << int(b.enable) << " name \"" << std::string(b.name, strnlen(b.name, MENU_LANG_NAME_BYTES))
        << "\"\n";
    for (int k = 0; k < MENU_MAX; ++k) {
        const uint32_t off = b.menu_offset[k];
        if (off == 0) continue;
        // The sum is made in 64 bits, because a large 32-bit offset plus the record size could
        // wrap round and pass the test.
        if (uint64_t(off) + MENU_RECORD_BYTES > m.size()) {
            out << "  menu " << k << ": offset " << off << " outside the file\n";
            continue;
        }
        const MenuRecord r = MenuRecord_Unpack(&m[off]);
        out << "  menu " << k << " at " << off << ": bkgd " << r.bkgd << " x " << r.bkgd_x << ", " << r.count << " entries\n";
        for (int i = 0; i < std::min<int>(r.count, MENU_ENTRY_MAX); ++i) {
            const MenuIconEntry& e = r.icon[i];
            const MenuTextEntry& t = r.text[i];
            out << "    tab " << e.tab << " icon " << e.code << " (" << e.x << "," << e.y << ")-(" << e.right << ","
                << e.bottom << ") text " << t.number << (t.left ? " left" : " centred") << " (" << t.x << "," << t.y
                << ")\n";
        }
    }
    for (int g = 0; g < MENU_LABEL_GROUP_MAX; ++g) {
        const uint32_t off = b.group_offset[g];
        if (off == 0) continue;
        // Just the head must lie inside the file, as the label bits are not read. Labels running
        // past the end are marked in the printed line instead.
        if (uint64_t(off) + LABEL_GROUP_HEAD_BYTES > m.size()) {
            out << "  group " << g << ": offset " << off << " outside the file\n";
            continue;
        }
        const LabelGroupHead h = LabelGroupHead_Unpack(&m[off]);
        out << "  group " << g << " at " << off << ": id " << h.id << ", " << int(h.count) << " labels of "
            << int(h.width) << " cells, stride " << LabelStride(h.width)
            << (uint64_t(off) + LabelGroupBytes(h) > m.size() ? " (cut by the end of the file)" : "") << "\n";
    }
    return out.str();
}
