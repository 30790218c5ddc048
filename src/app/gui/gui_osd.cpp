#include "app/gui/gui_osd.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "app/byte_order.h"
#include "app/trace.h"
#include "board/dev_layer.h"
#include "board/pixels_unwatched.h"

namespace {

constexpr uint32_t FBIOGET_VSCREENINFO = 0x4600;
constexpr uint32_t FBIOGET_FSCREENINFO = 0x4602;
constexpr uint32_t IOCTL_GET_OSD_OFFSET = 0x8004763C;
constexpr uint32_t IOCTL_OSD_COMMAND = 0x400476A0;

// the 32-bit layouts of the screen information records, and the fields read from them
constexpr size_t kVarInfoLen = 160;
constexpr size_t kVarXres = 0, kVarYres = 4, kVarBitsPerPixel = 24;
constexpr size_t kFixInfoLen = 68;
constexpr size_t kFixSmemLen = 20;
constexpr size_t kOsdBlockWords = 9;

enum OsdCmd : uint32_t {
    OSD_CMD_FORMAT = 2,
    OSD_CMD_ENABLE = 3,
    OSD_CMD_HIDE = 4,
    OSD_CMD_CLEAR = 5,
    OSD_CMD_FILL = 6,
    OSD_CMD_UPDATE = 7,
    OSD_CMD_INIT = 8,
    OSD_CMD_ALPHA = 10,
    OSD_CMD_ALPHA_CLEAR = 11,
};

constexpr uint32_t kFormatWord2 = 0xAB09;  // 2 bytes a pixel
constexpr uint32_t kFormatWord4 = 0xAB0A;  // 4 bytes a pixel

struct GuiAttr {
    int fd = -1;
    uint8_t* video = nullptr;  // the mapped video plane
    int width = 0;
    int height = 0;
    int bpp = 0;  // bytes per pixel
    int image_len = 0;
    uint32_t osd_offset = 0;  // kept, not used further
    uint32_t smem_len = 0;    // kept, not used further
    std::unique_ptr<uint8_t[]> region;  // one rectangle's packed pixels on the way out
    std::unique_ptr<uint8_t[]> comp;    // the composed OSD image
};

struct OsdLayer {
    int enable = 0;
    int width = 0;
    int height = 0;
    int bpp = 0;
    int length = 0;
    std::unique_ptr<uint8_t[]> pixels;
};

struct GuiOsdRun {
    GuiAttr attr;
    OsdLayer layers[OSD_LAYER_NUM];
    int update_enable = 1;
    bool usable = false;  // set-up succeeded
};
GuiOsdRun gui_run;

using Rect = OsdClip;

// clips to width x height on all four sides; false when nothing is left
bool ClipRect(int width, int height, int x, int y, int w, int h, Rect* r)
{
    if (w <= 0 || h <= 0) return false;
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(x) + w, width), y1 = std::min<int64_t>(int64_t(y) + h, height);
    if (x0 >= x1 || y0 >= y1) return false;
    *r = Rect{int(x0), int(y0), int(x1 - x0), int(y1 - y0), int(x0 - x), int(y0 - y)};
    return true;
}

void StorePixel(uint8_t* p, int bpp, uint32_t v)
{
    if (bpp == 2)
        PutLe16(p, uint16_t(v));
    else
        PutLe32(p, v);
}

// a pixel whose bytes are all 0 is the chroma key (transparent)
PIXELS_UNTRACED inline bool IsChromaKey(const uint8_t* p, int bpp)
{
    if (bpp == 2) return (p[0] | p[1]) == 0;
    return (p[0] | p[1] | p[2] | p[3]) == 0;
}

// a layer that can be drawn into, or nullptr
OsdLayer* DrawLayer(int layer)
{
    if (!gui_run.usable || layer < 0 || layer >= OSD_LAYER_NUM) return nullptr;
    OsdLayer* l = &gui_run.layers[layer];
    return l->pixels ? l : nullptr;
}

// a layer that takes part in composition, or nullptr
const OsdLayer* ComposedLayer(int layer)
{
    const OsdLayer* l = DrawLayer(layer);
    return l && l->enable ? l : nullptr;
}

void FillRow(uint8_t* dst, int n, int bpp, uint32_t value)
{
    if (value == 0) {
        memset(dst, 0, size_t(n) * bpp);
        return;
    }
    for (int i = 0; i < n; ++i) StorePixel(dst + size_t(i) * bpp, bpp, value);
}

// whether eight bytes of whole pixels hold a chroma-key pixel (a pixel of bpp zero bytes)
PIXELS_UNTRACED inline bool WordHasKey(uint64_t word, size_t bpp)
{
    const uint64_t low = bpp == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
    return ((word - low) & ~word & (low << (8 * bpp - 1))) != 0;
}

// copies the pixels of src that are not the chroma key over dst, a run of them at a time; key
// and the pixels of an opaque run are passed over eight bytes (whole pixels) at a time
PIXELS_UNTRACED void memcpy_NoChromeKey(uint8_t* dst, const uint8_t* src, int pixels, int bpp)
{
    if (bpp != 2 && bpp != 4) return;
    const size_t step = size_t(bpp), n = size_t(std::max(pixels, 0)), word_pixels = 8 / step;
    uint64_t word;
    auto whole_word = [&](size_t i) { return n - i >= word_pixels && (memcpy(&word, src + i * step, 8), true); };
    for (size_t i = 0; i < n;) {
        while (i < n) {
            if (whole_word(i) && word == 0) {
                i += word_pixels;
                continue;
            }
            if (!IsChromaKey(src + i * step, bpp)) break;
            ++i;
        }
        const size_t start = i;
        while (i < n) {
            if (whole_word(i) && !WordHasKey(word, step)) {
                i += word_pixels;
                continue;
            }
            if (IsChromaKey(src + i * step, bpp)) break;
            ++i;
        }
        if (i > start) memcpy(dst + start * step, src + start * step, (i - start) * step);
    }
}

void OsdCommand(uint32_t cmd, std::initializer_list<std::pair<int, uint32_t>> words = {})
{
    if (!gui_run.usable) return;
    uint32_t w[kOsdBlockWords] = {cmd};
    for (auto [i, v] : words) w[i] = v;
    uint8_t block[kOsdBlockWords * 4];
    for (size_t i = 0; i < kOsdBlockWords; ++i) PutLe32(block + 4 * i, w[i]);
    DevLayer_Ioctl(gui_run.attr.fd, IOCTL_OSD_COMMAND, block, sizeof block);
}

uint32_t FormatWord() { return gui_run.attr.bpp == 4 ? kFormatWord4 : kFormatWord2; }

// the screen query failed: the system error as perror gives it, the handle closed
int QueryFailed(const char* what)
{
    TRACE_PRINT("%s: %s\n", what, strerror(errno));
    DevLayer_Close(gui_run.attr.fd);
    gui_run.attr.fd = -1;
    return -1;
}

void InitAllOsdLayers()
{
    GuiAttr& a = gui_run.attr;
    for (OsdLayer& l : gui_run.layers) {
        l.width = a.width;
        l.height = a.height;
        l.bpp = a.bpp;
        l.length = a.image_len;
        // zeroed: the log window layer is kept by the first clear and composed at once
        l.pixels.reset(new (std::nothrow) uint8_t[size_t(l.length)]());
        if (l.pixels) {
            l.enable = 1;
            TRACE_PRINT("osd_layer init ok!\n");
        } else {
            l.enable = 0;
            TRACE_PRINT("osd_layer init fail!\n");
        }
    }
}

void Release()
{
    GuiAttr& a = gui_run.attr;
    if (a.video) DevLayer_Munmap(a.video, size_t(a.image_len));
    if (a.fd >= 0) DevLayer_Close(a.fd);
    gui_run.attr = GuiAttr{};
    for (OsdLayer& l : gui_run.layers) l = OsdLayer{};
    gui_run.usable = false;
}

}  // namespace

// ---- start-up ----

int gui_attr_initial()
{
    Release();
    GuiAttr& a = gui_run.attr;
    a.fd = DevLayer_Open("/dev/fb0", O_RDWR);
    if (a.fd < 0) {
        TRACE_PRINT("Can not open fb0!\n");
        return -1;
    }

    uint8_t var[kVarInfoLen] = {};
    if (DevLayer_Ioctl(a.fd, FBIOGET_VSCREENINFO, var, sizeof var) < 0) return QueryFailed("ioctl FBIOGET_VSCREENINFO");
    uint32_t xres = GetLe32(var + kVarXres), yres = GetLe32(var + kVarYres);
    uint32_t bits = GetLe32(var + kVarBitsPerPixel);
    TRACE_PRINT("var.bits_per_pixel = %d,var.xres = %d,var.yres = %d\n", int(bits), int(xres), int(yres));
    // only the two pixel widths the OSD has a format word for; sizes an int can hold
    if ((bits != 16 && bits != 32) || xres == 0 || yres == 0 || xres > 8192 || yres > 8192) {
        TRACE_PRINT("fb0: unusable screen %ux%u at %u bits\n", unsigned(xres), unsigned(yres), unsigned(bits));
        DevLayer_Close(a.fd);
        a.fd = -1;
        return -1;
    }
    a.width = int(xres);
    a.height = int(yres);
    a.bpp = int(bits / 8);
    a.image_len = a.width * a.height * a.bpp;

    uint8_t off[4] = {};
    if (DevLayer_Ioctl(a.fd, IOCTL_GET_OSD_OFFSET, off, sizeof off) < 0) return QueryFailed("ioctl IOCTL_GET_OSD_OFFSET");
    a.osd_offset = GetLe32(off);

    uint8_t fix[kFixInfoLen] = {};
    if (DevLayer_Ioctl(a.fd, FBIOGET_FSCREENINFO, fix, sizeof fix) < 0) return QueryFailed("ioctl FBIOGET_FSCREENINFO");
    uint32_t smem_len = GetLe32(fix + kFixSmemLen);
    TRACE_PRINT("fix.smem_len = 0x%x\n", smem_len);

    void* video = DevLayer_Mmap(a.fd, size_t(a.image_len), PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (video == MAP_FAILED) {
        // the unit keeps running without its screen rather than ending as if all were well
        TRACE_PRINT("LCD Video Map failed!\n");
        DevLayer_Close(a.fd);
        a.fd = -1;
        return -1;
    }
    a.video = static_cast<uint8_t*>(video);

    a.comp.reset(new (std::nothrow) uint8_t[size_t(a.image_len)]());
    a.region.reset(new (std::nothrow) uint8_t[size_t(a.image_len)]());
    if (!a.comp || !a.region) {
        TRACE_PRINT("fb0: no memory for the OSD buffers\n");
        Release();
        return -1;
    }
    InitAllOsdLayers();
    a.smem_len = smem_len;
    gui_run.usable = true;
    return 0;
}

void gui_osd_initial()
{
    OsdCommand(OSD_CMD_INIT, {{5, 0}});
    OsdCommand(OSD_CMD_FORMAT, {{7, FormatWord()}});
    OsdCommand(OSD_CMD_CLEAR);
}

void osd_Initial()
{
    gui_attr_initial();
    gui_osd_initial();
    ClearOsdLayerScreen();
    UpdateOsdLayerBuf();
    _enable_osd();
}

// ---- layers ----

void GetOsdLayerAttr(int* w, int* h, int* bpp)
{
    const bool ok = gui_run.usable;
    *w = ok ? gui_run.attr.width : 0;
    *h = ok ? gui_run.attr.height : 0;
    *bpp = ok ? gui_run.attr.bpp : 0;
}

void SetOneOsdLayerEnable(int layer)
{
    // a layer without pixels stays out of composition
    if (OsdLayer* l = DrawLayer(layer)) l->enable = 1;
}

void SetOneOsdLayerDisable(int layer)
{
    if (OsdLayer* l = DrawLayer(layer)) l->enable = 0;
}

void SetOneOsdLayerColor(int layer, uint32_t value)
{
    OsdLayer* l = DrawLayer(layer);
    if (!l) return;
    FillRow(l->pixels.get(), l->width * l->height, l->bpp, value);
}

void ClearOneOsdLayer(int layer) { SetOneOsdLayerColor(layer, 0); }

void SetOneOsdLayerRectColor(int layer, int x, int y, int w, int h, uint32_t value)
{
    OsdLayer* l = DrawLayer(layer);
    Rect r;
    if (!l || !ClipRect(l->width, l->height, x, y, w, h, &r)) return;
    for (int row = 0; row < r.h; ++row)
        FillRow(l->pixels.get() + (size_t(r.y + row) * l->width + r.x) * l->bpp, r.w, l->bpp, value);
}

void WriteOneOsdLayer(int layer, int x, int y, int w, int h, const void* src)
{
    OsdLayer* l = DrawLayer(layer);
    Rect r;
    if (!l || !src || !ClipRect(l->width, l->height, x, y, w, h, &r)) return;
    // the source keeps its own row length: a cut rectangle skips the cut pixels of each row
    const size_t src_row = size_t(w) * l->bpp;
    const auto* s = static_cast<const uint8_t*>(src) + size_t(r.cut_y) * src_row + size_t(r.cut_x) * l->bpp;
    for (int row = 0; row < r.h; ++row, s += src_row)
        memcpy(l->pixels.get() + (size_t(r.y + row) * l->width + r.x) * l->bpp, s, size_t(r.w) * l->bpp);
}

void ClearAllOsdLayersWithoutLogWin()
{
    for (int i = 0; i < OSD_LOG_WIN_LAYER; ++i) ClearOneOsdLayer(i);
}

void ClearOsdLayerScreen()
{
    if (gui_run.usable) memset(gui_run.attr.comp.get(), 0, size_t(gui_run.attr.image_len));
    ClearAllOsdLayersWithoutLogWin();
}

// ---- screen ----

void UpdateOsdLayerBuf()
{
    if (!gui_run.usable || !gui_run.update_enable) return;
    GuiAttr& a = gui_run.attr;
    // without layer 0 the image keeps what it held beneath the upper layers
    if (const OsdLayer* l = ComposedLayer(0)) memcpy(a.comp.get(), l->pixels.get(), size_t(a.image_len));
    for (int i = 1; i < OSD_LAYER_NUM; ++i)
        if (const OsdLayer* l = ComposedLayer(i)) memcpy_NoChromeKey(a.comp.get(), l->pixels.get(), a.width * a.height, a.bpp);
    OsdCommand(OSD_CMD_UPDATE, {{1, 0}, {2, 0}, {3, uint32_t(a.width)}, {4, uint32_t(a.height)}, {5, 0}, {7, FormatWord()}});
    DevLayer_Write(a.fd, a.comp.get(), size_t(a.image_len));
}

void UpdateOsdLayerBuf2(int x, int y, int w, int h)
{
    if (!gui_run.usable || !gui_run.update_enable) return;
    GuiAttr& a = gui_run.attr;
    Rect r;
    if (!ClipRect(a.width, a.height, x, y, w, h, &r)) return;
    const size_t row_len = size_t(r.w) * a.bpp;
    auto at = [&](uint8_t* base, int row) { return base + (size_t(r.y + row) * a.width + r.x) * a.bpp; };
    for (int row = 0; row < r.h; ++row) memset(at(a.comp.get(), row), 0, row_len);
    for (int i = 0; i < OSD_LAYER_NUM; ++i) {
        const OsdLayer* l = ComposedLayer(i);
        if (!l) continue;
        int rows = std::min(r.h, l->height - r.y);
        for (int row = 0; row < rows; ++row) {
            if (i == 0)
                memcpy(at(a.comp.get(), row), at(l->pixels.get(), row), row_len);
            else
                memcpy_NoChromeKey(at(a.comp.get(), row), at(l->pixels.get(), row), r.w, a.bpp);
        }
    }
    for (int row = 0; row < r.h; ++row) memcpy(a.region.get() + row * row_len, at(a.comp.get(), row), row_len);
    OsdCommand(OSD_CMD_UPDATE, {{1, uint32_t(r.x)}, {2, uint32_t(r.y)}, {3, uint32_t(r.w)}, {4, uint32_t(r.h)}, {5, 0}, {7, FormatWord()}});
    DevLayer_Write(a.fd, a.region.get(), row_len * r.h);
}

void clearbkscreen()
{
    if (gui_run.usable) memset(gui_run.attr.video, 0, size_t(gui_run.attr.image_len));
}

void clearscreen()
{
    clearosdscreen();
    clearbkscreen();
}

void DisableUpdate() { gui_run.update_enable = 0; }

void EnableUpdate() { gui_run.update_enable = 1; }

// ---- OSD device commands ----

void _enable_osd() { OsdCommand(OSD_CMD_ENABLE); }

void _hidden_osd() { OsdCommand(OSD_CMD_HIDE); }

void clearosdscreen() { OsdCommand(OSD_CMD_CLEAR); }

void fillosdscreen(int x, int y, int w, int h, uint32_t value)
{
    Rect r;
    if (!gui_run.usable || !ClipRect(gui_run.attr.width, gui_run.attr.height, x, y, w, h, &r)) return;
    OsdCommand(OSD_CMD_FILL, {{1, uint32_t(r.x)}, {2, uint32_t(r.y)}, {3, uint32_t(r.w)}, {4, uint32_t(r.h)}, {5, value}});
}

void setalphablend(int a) { OsdCommand(OSD_CMD_ALPHA, {{6, uint32_t(a * 16)}}); }

void clearalphablend() { OsdCommand(OSD_CMD_ALPHA_CLEAR); }

bool OsdClipRect(int x, int y, int w, int h, OsdClip* clip)
{
    return gui_run.usable && ClipRect(gui_run.attr.width, gui_run.attr.height, x, y, w, h, clip);
}

void GuiOsd_ResetForTest()
{
    Release();
    gui_run.update_enable = 1;
}
