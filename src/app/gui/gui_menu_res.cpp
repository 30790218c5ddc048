/*
 * Loads the index files and menu.dat into memory once, then draws menu pages, icons, texts,
 * sprites, labels and backgrounds from them. A menu number leads through language block 0 of
 * menu.dat to a page record; the codes in its entries pick index records, and those give the size
 * and offset of the pixels, which DrawImage reads from res.dat at draw time. DisplayOneMenu fills
 * the shared page state that the icon, cursor and touch functions then work on, so they refuse
 * until a page is drawn. The drawing helpers write to layers only; the public functions update the
 * screen afterwards, except LoadMenuBackground, which leaves that to its caller.
 */
#include "app/gui/gui_menu_res.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/trace.h"
#include "board/unit_path.h"

namespace {

constexpr const char* kResDir = "/mnt/nand1-2/res/";
// Page text is split over two layers: left-aligned strings and labels go to the text layer,
// centred strings and text images to the icon layer, on top of the icons drawn there before them.
constexpr int kIconLayer = 1, kTextLayer = 2, kSpriteLayer = 3, kBkgdLayer = 0;
constexpr uint32_t kLeftTextColour = 0x5ACB, kCentreTextColour = 0xFFFF;

// The value indexes both kIdxFiles and res_run.idx, so the order must match in both. Texts and
// sprites start in their own index and continue their language variants in misc.idx; icons and
// backgrounds are looked up directly.
enum IdxFile { IDX_BKGD, IDX_ICON, IDX_TEXT, IDX_SPRI, IDX_MISC, IDX_COUNT };
struct IdxFileRow {
    const char* name;
    const char* short_name;
    const char* fail_trace;
};
const IdxFileRow kIdxFiles[IDX_COUNT] = {
    [IDX_BKGD] = {.name = "bkgd.idx", .short_name = "bkgd", .fail_trace = "open ukz bin file failed!"},
    [IDX_ICON] = {.name = "icon.idx", .short_name = "icon", .fail_trace = "open uii bin file failed!"},
    [IDX_TEXT] = {.name = "text.idx", .short_name = "text", .fail_trace = "open uii bin file failed!"},
    [IDX_SPRI] = {.name = "spri.idx", .short_name = "spri", .fail_trace = "open uis bin file failed!"},
    [IDX_MISC] = {.name = "misc.idx", .short_name = "misc", .fail_trace = "open uii bin file failed!"},
};

// a pixel buffer kept from draw to draw at exactly the size last asked for (an image read
// past its end still meets the end of its block), never cleared
struct ImageBuf {
    std::unique_ptr<uint8_t[]> px;
    size_t len = 0;

    uint8_t* Get(size_t want)
    {
        // A change of size replaces the block and loses the old pixels. When the allocation fails,
        // len goes back to 0 and null is returned, so the next call tries again.
        if (len != want || !px) {
            px.reset(new (std::nothrow) uint8_t[want]);
            len = px ? want : 0;
        }
        return px.get();
    }
};

// the part of res.dat last read for a background, kept while res.dat is the same file
// unchanged: a menu switch mostly draws one of a few 600 KB backgrounds again
struct KeptImage {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    uint64_t first = 0, part = 0, row = 0;
    int rows = 0;
    ImageBuf buf;

    // True when the buffer already holds exactly these bytes of this very file. The screen
    // position is not compared, since the same source part can be written anywhere. ctime is
    // checked beside mtime because a copy tool can set mtime back to an old value.
    bool Holds(const struct stat& st, uint64_t f, uint64_t p, uint64_t r, int n) const
    {
        return valid && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
               mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
               ctime.tv_sec == st.st_ctim.tv_sec && ctime.tv_nsec == st.st_ctim.tv_nsec && first == f &&
               part == p && row == r && rows == n;
    }
};

// The one state behind all the functions here. GetOneMenuData hands out a pointer to page, so what
// a caller sees through it changes with the next menu, cursor move or touch.
struct GuiMenuResRun {
    std::vector<uint8_t> idx[IDX_COUNT];
    std::vector<uint8_t> menu_dat;
    OneMenuData page;
    KeptImage bkgd;
    ImageBuf scratch;  // the pixels of any other image on their way to the layer
};
GuiMenuResRun res_run;

// False only when the file cannot be opened or its size cannot be read. A read that stops early
// keeps the bytes got so far and still counts as success, so users of the data must check sizes
// themselves.
bool ReadWhole(const std::string& unit_path, std::vector<uint8_t>* out)
{
    out->clear();
    const int fd = open(UnitPath(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size >= 0;
    if (ok) {
        out->resize(size_t(st.st_size));
        size_t got = 0;
        while (got < out->size()) {
            const ssize_t n = read(fd, out->data() + got, out->size() - got);
            if (n <= 0) break;
            got += size_t(n);
        }
        // Drops the zero-filled tail that resize made when fewer bytes arrived than fstat
        // promised.
        out->resize(got);
    }
    close(fd);
    return ok;
}

// The division rounds down, so an incomplete record at the end of the file is not counted and
// IdxRecord cannot reach it.
int IdxCount(IdxFile f) { return int(res_run.idx[f].size() / RES_IDX_RECORD_BYTES); }

bool IdxRecord(IdxFile f, int number, ResIdxRecord* r)
{
    if (number < 0 || number >= IdxCount(f)) return false;
    *r = ResIdx_Unpack(res_run.idx[f].data() + size_t(number) * RES_IDX_RECORD_BYTES);
    return true;
}

// the record of the wanted language among the variants starting at the record given; a
// chain leaving misc.idx or longer than misc.idx has records is no image
bool LangVariant(IdxFile start, int number, ResIdxRecord* r)
{
    if (!IdxRecord(start, number, r)) return false;
    const int want = GetCurLanguage();
    // Bounds a chain that loops back on itself. With 3 records in misc.idx the loop tests the
    // start record and then 3 more, enough to visit each one once, and gives up after that.
    for (int steps = 0; steps <= IdxCount(IDX_MISC); ++steps) {
        // The last variant of a chain (next is -1) is accepted whatever its language, as the
        // fallback when the wanted one is absent.
        if (r->lang == want || r->next == -1) return true;
        if (!IdxRecord(IDX_MISC, r->next, r)) return false;
    }
    return false;
}

// the part of a w x h image at res.dat's offset that lies on the screen, into the layer at
// (x, y): an image reaching past an edge is cut there. false when nothing was drawn (no image,
// not wholly inside res.dat, or wholly off the screen)
bool DrawImage(int layer, uint32_t offset, int w, int h, int x, int y, bool plain_trace = false)
{
    int sw, sh, bpp;
    GetOsdLayerAttr(&sw, &sh, &bpp);
    OsdClip c;
    if (offset == RES_NO_IMAGE || bpp == 0 || !OsdClipRect(x, y, w, h, &c)) return false;
    const int fd = open(UnitPath(std::string(kResDir) + "res.dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (plain_trace)
            TRACE_PRINT("open osd dat file failed!\n");
        else
            TRACE_E("open osd dat file failed!");
        return false;
    }
    struct stat st;
    // Sizes are computed in 64 bits so that a large offset plus the image size cannot wrap and
    // slip past the check against the file size.
    const uint64_t row = uint64_t(w) * uint64_t(bpp), part = uint64_t(c.w) * uint64_t(bpp);
    bool ok = fstat(fd, &st) == 0 && uint64_t(offset) + row * uint64_t(h) <= uint64_t(st.st_size);
    // First byte to read: skip the rows cut at the top, then the columns cut at the left. With 2
    // bytes a pixel, a 100-pixel-wide image whose left 20 columns are cut has row 200, part 160,
    // and starts 40 bytes into its first visible row.
    const uint64_t first = uint64_t(offset) + uint64_t(c.cut_y) * row + uint64_t(c.cut_x) * uint64_t(bpp);
    KeptImage& kept = res_run.bkgd;
    const bool keep = layer == kBkgdLayer;
    // res.dat is opened and its state read even for a repeated background, as that is how a
    // replaced file is noticed; what is saved is reading the pixels.
    if (ok && keep && kept.Holds(st, first, part, row, c.h)) {
        close(fd);
        WriteOneOsdLayer(layer, c.x, c.y, c.w, c.h, kept.buf.px.get());
        return true;
    }
    // only the part on the screen is read, its rows whole when no column is cut, into a buffer
    // kept from draw to draw and never cleared (a background is 600 KB)
    const size_t bytes = ok ? size_t(part) * size_t(c.h) : 0;
    // A background draw drops the kept key before its buffer is overwritten, so a failed read
    // cannot leave half-new pixels under the old key. Draws on other layers use the scratch buffer
    // and leave the kept background usable.
    kept.valid = kept.valid && !keep;
    uint8_t* px = ok ? (keep ? kept.buf : res_run.scratch).Get(bytes) : nullptr;
    ok = ok && px;
    // With no column cut, the visible rows lie one after another in the file and one read fetches
    // them all.
    if (ok && c.w == w) ok = pread(fd, px, bytes, off_t(first)) == ssize_t(bytes);
    // With columns cut, each row is read on its own: the file position advances by the full row,
    // the buffer by the visible part, so the rows end up packed for the layer.
    for (int r = 0; ok && c.w != w && r < c.h; ++r)
        ok = pread(fd, px + size_t(part) * r, size_t(part), off_t(first + row * uint64_t(r))) == ssize_t(part);
    close(fd);
    if (!ok) return false;
    // The key is stored only after a complete read, with the file state taken before it.
    if (keep) {
        kept.dev = st.st_dev;
        kept.ino = st.st_ino;
        kept.size = st.st_size;
        kept.mtime = st.st_mtim;
        kept.ctime = st.st_ctim;
        kept.first = first;
        kept.part = part;
        kept.row = row;
        kept.rows = c.h;
        kept.valid = true;
    }
    WriteOneOsdLayer(layer, c.x, c.y, c.w, c.h, px);
    return true;
}

// language block 0, false when menu.dat has none
bool LangBlock0(MenuLangBlock* b)
{
    // Guards the unpack below, and every later use of the block's offsets relies on it having
    // passed.
    if (res_run.menu_dat.size() < size_t(MENU_DAT_HEAD_BYTES + MENU_LANG_BLOCK_BYTES)) return false;
    *b = MenuLangBlock_Unpack(res_run.menu_dat.data() + MENU_DAT_HEAD_BYTES);
    return true;
}

// the record of a menu wholly inside menu.dat, or false
bool MenuRecordOf(int menu, MenuRecord* rec, bool trace)
{
    MenuLangBlock b;
    if (menu < 0 || menu >= MENU_MAX || !LangBlock0(&b)) {
        if (trace) TRACE_PRINT("have no menu data!\n\r");
        return false;
    }
    if (trace && b.enable == 0) TRACE_PRINT("open menu disable,default open menu 1.\n");
    const uint32_t off = b.menu_offset[menu];
    // Offset 0 marks a menu without a record. The sum is made in 64 bits, so an offset near the
    // 32-bit limit is refused too.
    if (off == 0 || uint64_t(off) + MENU_RECORD_BYTES > res_run.menu_dat.size()) {
        if (trace) TRACE_PRINT("have no menu data!\n\r");
        return false;
    }
    *rec = MenuRecord_Unpack(res_run.menu_dat.data() + off);
    // The count comes from the file; capping it here lets later loops over the entry arrays trust
    // rec.count.
    rec->count = std::min<uint16_t>(rec->count, MENU_ENTRY_MAX);
    return true;
}

// The first match wins, so where a main menu and its sub menu share a code, the main menu's entry
// is found: sub entries are appended after it.
int FindIconEntry(int code)
{
    const OneMenuData& p = res_run.page;
    for (int i = 0; i < p.rec.count; ++i)
        if (p.rec.icon[i].code == code) return i;
    return -1;
}

int FindTextEntry(int number)
{
    const OneMenuData& p = res_run.page;
    for (int i = 0; i < p.rec.count; ++i)
        if (p.rec.text[i].number == number) return i;
    return -1;
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};
// The smallest box around both. {10, 20, 30, 30} and {0, 45, 60, 10} give {0, 20, 60, 35}. An
// empty box is left out, otherwise its default corner at (0, 0) would stretch the result to the
// screen's origin.
Box Union(const Box& a, const Box& b)
{
    if (a.w <= 0 || a.h <= 0) return b;
    if (b.w <= 0 || b.h <= 0) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return Box{x0, y0, x1 - x0, y1 - y0};
}

// draws one text entry; the box of its text image (empty without one)
Box DrawText(const MenuTextEntry& t)
{
    ResIdxRecord img;
    const bool has_img = LangVariant(IDX_TEXT, t.number, &img);
    const Box box{t.x, t.y, has_img ? img.w : 0, has_img ? img.h : 0};
    const uint8_t* tra = nullptr;
    int tra_len = 0;
    // A translation in the language pack takes precedence over the text image. The image's record
    // is still needed then, because its size is the space the string is aligned in.
    if (api_get_one_unicode_both_str(UNICODE_HEAD_ICON_TEXT, t.number, nullptr, nullptr, &tra, &tra_len) && tra &&
        tra_len > 0) {
        if (t.left)
            display_unicode_string_align_left(kTextLayer, t.x, t.y, kLeftTextColour, 0, tra, tra_len, FONT_SIZE_BIG,
                                              box.w);
        else
            display_unicode_string_align_center(kIconLayer, t.x, t.y, kCentreTextColour, 0, tra, tra_len, box.w, box.h,
                                                FONT_SIZE_SMALL);
        return box;
    }
    if (t.number != 0 && has_img) DrawImage(kIconLayer, img.offset, img.w, img.h, t.x, t.y);
    return box;
}

void Update(const Box& b)
{
    if (b.w > 0 && b.h > 0) UpdateOsdLayerBuf2(b.x, b.y, b.w, b.h);
}

// Both edges count as inside, so a point exactly on right or bottom is a hit.
bool Hits(const MenuIconEntry& e, int x, int y) { return x >= e.x && x <= e.right && y >= e.y && y <= e.bottom; }

}  // namespace

// A file that cannot be opened leaves its vector empty, so later lookups in it find no record.
// res.dat is not loaded here, as DrawImage opens it for each image.
void menu_resource_load()
{
    for (int f = 0; f < IDX_COUNT; ++f)
        if (!ReadWhole(std::string(kResDir) + kIdxFiles[f].name, &res_run.idx[f])) TRACE_E("%s", kIdxFiles[f].fail_trace);
    if (!ReadWhole(std::string(kResDir) + "menu.dat", &res_run.menu_dat)) TRACE_E("open ukz bin file failed!");
}

void menu_resource_initial()
{
    menu_resource_load();
    osd_Initial();
    init_inner_font();
    init_ext_font();
    init_log_win();
    load_language_ini();
    // Must follow load_language_ini, whose current language decides which pack is read.
    load_menu_unicode_resource();
}

// Returns 1 when the page was drawn and 0 when the menu has no record; in that case cur_menu and
// prev_menu keep their values. A sub menu that is missing or empty is ignored and the main menu is
// drawn alone.
int DisplayOneMenu(int menu, int sub)
{
    OneMenuData& p = res_run.page;
    // cleared first: the caller has already wiped the old page off the screen, and its icons
    // must not answer touches or cursor moves when the new menu has no record
    p.drawn = 0;
    MenuRecord rec;
    if (!MenuRecordOf(menu, &rec, true)) return 0;
    p.rec = rec;
    MenuRecord subrec;
    if (sub != 0 && MenuRecordOf(sub, &subrec, false) && subrec.count > 0) {
        const int n = p.rec.count;
        // Sub menu entries go after the main menu's n entries, and those beyond MENU_ENTRY_MAX are
        // dropped.
        const int add = std::min<int>(subrec.count, MENU_ENTRY_MAX - n);
        for (int j = 0; j < add; ++j) {
            p.rec.icon[n + j] = subrec.icon[j];
            p.rec.text[n + j] = subrec.text[j];
        }
        p.rec.count = uint16_t(n + std::max(add, 0));
    }
    // cleared first: a gap in tab order is an empty slot
    std::fill(std::begin(p.tab_list), std::end(p.tab_list), MENU_TAB_EMPTY);
    std::fill(std::begin(p.notab_list), std::end(p.notab_list), MENU_TAB_EMPTY);
    p.tab_count = 0;
    p.notab_count = 0;
    for (int i = 0; i < p.rec.count; ++i) {
        // Tab numbers start at 1 and slots at 0: entry 5 with tab 3 is stored as tab_list[2] = 5.
        // Tab 0 means touch only, outside the cursor order. An entry above MENU_TAB_MAX joins
        // neither list, so it is drawn but never answers a touch.
        const int t = p.rec.icon[i].tab;
        if (t == 0) {
            p.notab_list[p.notab_count++] = uint16_t(i);
        } else if (t <= MENU_TAB_MAX) {
            p.tab_list[t - 1] = uint16_t(i);
            ++p.tab_count;
        }
    }
    p.cursor = 0;
    // The slot before the first is taken to be the last: with 5 tab icons the cursor is 0 and the
    // previous one 4. Without tab icons this is -1.
    p.prev_cursor = p.tab_count - 1;
    p.cur_icon = p.tab_list[0] != MENU_TAB_EMPTY ? p.rec.icon[p.tab_list[0]].code : 0;
    p.prev_menu = p.cur_menu;
    p.cur_menu = menu;
    p.cur_sub = sub;

    for (int i = 0; i < p.rec.count; ++i) {
        const MenuIconEntry& e = p.rec.icon[i];
        ResIdxRecord r;
        if (IdxRecord(IDX_ICON, e.code, &r)) DrawImage(kIconLayer, r.offset, r.w, r.h, e.x, e.y);
    }
    // Texts come after all icons because both may share the icon layer, where a later icon would
    // cover a text.
    for (int i = 0; i < p.rec.count; ++i) DrawText(p.rec.text[i]);
    clearbkscreen();
    if (p.rec.bkgd != 0) LoadMenuBackground(p.rec.bkgd, p.rec.bkgd_x, 0);
    UpdateOsdLayerBuf();
    // Set last, once the lists and the current icon belong to the new page.
    p.drawn = 1;
    return 1;
}

// Repaints one icon in its plain or selected image. The code serves as icon number and as text
// number, and the text is drawn again because the new image covers it. Returns -1 when no page is
// drawn or the code is not on it, and 0 otherwise, even if no image could be drawn.
int DisplayOneFuncIcon(int code, int selected)
{
    if (!res_run.page.drawn) return -1;
    const int i = FindIconEntry(code);
    if (i < 0) return -1;
    const MenuIconEntry& e = res_run.page.rec.icon[i];
    Box icon;
    ResIdxRecord r;
    if (IdxRecord(IDX_ICON, code, &r) && DrawImage(kIconLayer, selected ? r.sel_offset : r.offset, r.w, r.h, e.x, e.y))
        icon = Box{e.x, e.y, r.w, r.h};
    const int t = FindTextEntry(code);
    // One update covers the icon and its text together.
    if (t >= 0)
        Update(Union(icon, DrawText(res_run.page.rec.text[t])));
    else
        Update(icon);
    return 0;
}

// Paints the result of TouchKeyMapToIcon, which only changes state. RestoreOldIcon should run
// before this: when the same icon is touched twice, previous and current are equal, and the
// reverse order would leave it plain.
void SelectCurIcon() { DisplayOneFuncIcon(res_run.page.cur_icon, 1); }

void RestoreOldIcon() { DisplayOneFuncIcon(res_run.page.prev_icon, 0); }

void FixedCurIconCursor(int pos)
{
    OneMenuData& p = res_run.page;
    // a position past the tab list would paint slots of an earlier page
    if (!p.drawn || pos < 0 || pos >= p.tab_count || p.tab_list[pos] == MENU_TAB_EMPTY) return;
    p.prev_cursor = p.cursor;
    p.cursor = pos;
    p.prev_icon = p.cur_icon;
    // Plain first, selected second, so moving to the position already held still ends with the
    // icon highlighted.
    DisplayOneFuncIcon(p.prev_icon, 0);
    p.cur_icon = p.rec.icon[p.tab_list[pos]].code;
    DisplayOneFuncIcon(p.cur_icon, 1);
}

// Finds the icon under a touch: 1 for a hit, 0 for none, -1 without a drawn page. Nothing is
// painted. After a miss the previous icon equals the current one.
int TouchKeyMapToIcon(int x, int y)
{
    OneMenuData& p = res_run.page;
    if (!p.drawn) return -1;
    TRACE_PRINT("KeyGrid.x=%d,KeyGrid.y=%d\n", x, y);
    p.prev_icon = p.cur_icon;
    // Scans all slots rather than tab_count of them, since gaps can put an icon beyond that count.
    // Tab icons are tried first and win where areas overlap.
    for (int s = 0; s < MENU_TAB_MAX; ++s) {
        if (p.tab_list[s] == MENU_TAB_EMPTY || !Hits(p.rec.icon[p.tab_list[s]], x, y)) continue;
        // Touching the same icon again keeps the older position: from cursor 2, a touch on slot 4
        // gives previous 2, and a second touch there leaves it at 2.
        if (s != p.cursor) p.prev_cursor = p.cursor;
        p.cursor = s;
        p.cur_icon = p.rec.icon[p.tab_list[s]].code;
        TRACE_PRINT("match is tab icon = %d\n", p.cur_icon);
        return 1;
    }
    // A hit here changes the current icon but leaves the cursor where it was in the tab order.
    for (int k = 0; k < p.notab_count; ++k) {
        if (!Hits(p.rec.icon[p.notab_list[k]], x, y)) continue;
        p.cur_icon = p.rec.icon[p.notab_list[k]].code;
        TRACE_PRINT("match no tab icon = %d\n", p.cur_icon);
        return 1;
    }
    return 0;
}

// x is in the low 16 bits and y in the high 16: (100, 50) gives 0x00320064. 0 means the code is
// not on the page, but also an icon at (0, 0).
uint32_t OSD_GetIconXY(int code)
{
    const int i = FindIconEntry(code);
    if (i < 0) return 0;
    const MenuIconEntry& e = res_run.page.rec.icon[i];
    return uint32_t(e.x) | uint32_t(e.y) << 16;
}

void LoadMenuBackground(int number, int x, int y)
{
    ResIdxRecord r;
    if (IdxRecord(IDX_BKGD, number, &r)) DrawImage(kBkgdLayer, r.offset, r.w, r.h, x, y, true);
}

void DisplayOneSprite(int sprite, int x, int y)
{
    ResIdxRecord r;
    if (LangVariant(IDX_SPRI, sprite, &r) && DrawImage(kSpriteLayer, r.offset, r.w, r.h, x, y))
        UpdateOsdLayerBuf2(x, y, r.w, r.h);
}

// Needs the sprite's record just for its size, so sprite and position must be those given to
// DisplayOneSprite to cover the same area.
void ClearOneSprite(int sprite, int x, int y)
{
    ResIdxRecord r;
    if (!LangVariant(IDX_SPRI, sprite, &r) || r.w == 0 || r.h == 0) return;
    SetOneOsdLayerRectColor(kSpriteLayer, x, y, r.w, r.h, 0);
    UpdateOsdLayerBuf2(x, y, r.w, r.h);
}

// True only if the head and all the label bits it announces lie inside menu.dat. The head may
// already be filled in when the second check fails, so it must not be used after false.
bool GetLabelGroupHead(int group, LabelGroupHead* head)
{
    MenuLangBlock b;
    if (group < 0 || group >= MENU_LABEL_GROUP_MAX || !LangBlock0(&b)) return false;
    const uint32_t off = b.group_offset[group];
    const std::vector<uint8_t>& m = res_run.menu_dat;
    if (off == 0 || uint64_t(off) + LABEL_GROUP_HEAD_BYTES > m.size()) return false;
    *head = LabelGroupHead_Unpack(m.data() + off);
    return uint64_t(off) + LabelGroupBytes(*head) <= m.size();
}

int LoadCurLanguageLabel(int group, int label, int x, int y, uint32_t colour)
{
    LabelGroupHead g;
    if (!GetLabelGroupHead(group, &g)) return -1;
    TRACE_PRINT("label_sn=%d,label_id=%d,label_cnt=%d,label_widt=%d\n", label, g.id, g.count, g.width);
    if (label < 0 || label >= g.count) return -1;
    MenuLangBlock b;
    // The result can be ignored, as GetLabelGroupHead has just read the same block successfully.
    LangBlock0(&b);
    const int stride = LabelStride(g.width);
    // Labels have equal size and follow the head directly, so label 2 begins 2 x stride x
    // LABEL_ROWS bytes after it. The whole-group check above keeps each label below count inside
    // the file.
    const uint8_t* bits = res_run.menu_dat.data() + b.group_offset[group] + LABEL_GROUP_HEAD_BYTES +
                          size_t(label) * size_t(stride) * LABEL_ROWS;
    const int w = g.width * LABEL_CELL_PIXELS;
    draw_bitmap(kTextLayer, x, y, w, LABEL_ROWS, colour, 0, bits, stride);
    UpdateOsdLayerBuf2(x, y, w, LABEL_ROWS);
    return 0;
}

const OneMenuData* GetOneMenuData() { return &res_run.page; }

int GetCurMenuCnt() { return res_run.page.cur_menu; }

int GetCurIcon() { return res_run.page.cur_icon; }

// Clearing drawn makes touches, cursor moves and icon repaints do nothing until the next
// DisplayOneMenu. The page record itself stays, so OSD_GetIconXY still answers from it.
void DisableOneMenu()
{
    res_run.page.cur_menu = 0;
    res_run.page.prev_menu = 0;
    res_run.page.drawn = 0;
}

// Takes the short name, such as "icon", not the file name. An index that could not be loaded gives
// 0; -1 means an unknown name.
int GetResIndexCount(const char* file)
{
    for (int f = 0; f < IDX_COUNT; ++f)
        if (!strcmp(file, kIdxFiles[f].short_name)) return IdxCount(IdxFile(f));
    return -1;
}

// Assigns into the same object, so a pointer from GetOneMenuData stays valid and sees the emptied
// page.
void GuiMenuRes_ResetForTest() { res_run = GuiMenuResRun{}; }
