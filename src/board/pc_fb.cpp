#include "board/pc_fb.h"

#include <png.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/byte_order.h"
#include "board/pixels_unwatched.h"
#include "board/unit_path.h"

namespace {

constexpr uint32_t kReqVarInfo = 0x4600;
constexpr uint32_t kReqFixInfo = 0x4602;
constexpr uint32_t kReqOsdOffset = 0x8004763C;
constexpr uint32_t kReqOsd = 0x400476A0;
constexpr uint32_t kReqDisplayMode = 0x40047632;  // a plain value
constexpr uint32_t kReqDmaBase = 0x80047620;  // the video plane's physical address
constexpr uint32_t kReqPan = 0x4606;         // FBIOPAN_DISPLAY, the variable screen record
constexpr uint32_t kReqVideoEnable = 0x40047633;  // a plain value

constexpr size_t kVarInfoLen = 160;  // 40 words
constexpr size_t kFixInfoLen = 68;   // id[16], then the 32-bit fields
constexpr size_t kOsdBlockLen = 36;  // nine words

constexpr uint32_t kFormat565 = 0xAB09;
constexpr int kBpp = 2;
constexpr size_t kImageLen = size_t(kPcFbWidth) * kPcFbHeight * kBpp;
// device memory: two video screens one above the other, then the OSD plane
constexpr int kScreens = 2;
constexpr size_t kMemLen = (kScreens + 1) * kImageLen;
constexpr size_t kOsdOffset = kScreens * kImageLen;
constexpr size_t kVarYoffset = 20;

constexpr auto kScreenPeriod = std::chrono::milliseconds(250);
// how long the video plane is looked at every period after the last sign of work on it:
// longer than any pause between a request and the writes through a mapping that follow it
constexpr auto kVideoWatch = std::chrono::seconds(30);

enum OsdCmd : uint32_t {
    OsdFormat = 2,
    OsdEnable = 3,
    OsdHide = 4,
    OsdClear = 5,
    OsdFill = 6,
    OsdUpdate = 7,
    OsdInit = 8,
    OsdAlpha = 10,
    OsdAlphaClear = 11,
};

struct Rect {
    uint32_t x, y, w, h;
};

struct FbOpen {
    bool pending = false;  // command 7 seen; its pixels come with the next write
    Rect rect{};
};

struct PcFbRun {
    std::mutex lock;
    std::vector<uint8_t> mem;
    uint32_t phys = 0;
    PcFbOsdState osd{};
    uint32_t display_mode = 0;
    uint32_t video_enable = 0;
    uint32_t pan_y = 0;              // first line of the visible video screen
    std::vector<uint32_t> pans;      // y offsets of the pans, oldest first

    std::thread writer;
    std::condition_variable cv;
    bool dirty = false;
    bool stop = false;
    std::chrono::steady_clock::time_point watch_until{};
    std::string png_path;
    std::vector<uint16_t> last_written;
    bool keep_picture = true;  // false: no writer, no picture file (fuzz targets)

    std::mutex png_lock;  // one writer of the picture file at a time

    ~PcFbRun() { StopWriter(); }
    void StopWriter()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        cv.notify_all();
        if (writer.joinable()) writer.join();
        stop = false;
    }
};
PcFbRun fb_run;

uint16_t Pixel(const uint8_t* p) { return GetLe16(p); }

bool RectInside(const Rect& r)
{
    return r.w > 0 && r.h > 0 && uint64_t(r.x) + r.w <= kPcFbWidth && uint64_t(r.y) + r.h <= kPcFbHeight;
}

// The video screens are written through their mappings without a lock (by the unit and the
// scaler), and read here as a display controller scans memory: a pixel caught mid-write
// shows in one picture only.
PIXELS_UNWATCHED void ScanVideo(const uint8_t* video, uint16_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(video[2 * i] | video[2 * i + 1] << 8);
}

// pixel 0 of the OSD is transparent
PIXELS_UNWATCHED void LayOsd(const uint8_t* osd, uint16_t* out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint16_t o = uint16_t(osd[2 * i] | osd[2 * i + 1] << 8);
        if (o) out[i] = o;
    }
}

// a picture of the writer's own
PIXELS_UNWATCHED void ToRgb(const uint16_t* screen, uint8_t* rgb, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = screen[i];
        const uint8_t r = (v >> 11) & 31, gr = (v >> 5) & 63, b = v & 31;
        rgb[3 * i] = uint8_t(r << 3 | r >> 2);
        rgb[3 * i + 1] = uint8_t(gr << 2 | gr >> 4);
        rgb[3 * i + 2] = uint8_t(b << 3 | b >> 2);
    }
}

std::vector<uint16_t> ComposeLocked()
{
    std::vector<uint16_t> s(size_t(kPcFbWidth) * kPcFbHeight);
    if (fb_run.mem.empty()) return s;
    const uint8_t* video = fb_run.mem.data() + size_t(fb_run.pan_y) * kPcFbWidth * kBpp;
    const uint8_t* osd = fb_run.mem.data() + kOsdOffset;
    bool show = fb_run.osd.shown && fb_run.osd.format == kFormat565;
    ScanVideo(video, s.data(), s.size());
    if (!show) return s;
    // the OSD plane copied in one piece (the sanitizer watches that copy), laid over privately
    std::vector<uint8_t> layer(osd, osd + s.size() * kBpp);
    LayOsd(layer.data(), s.data(), s.size());
    return s;
}

int WritePng(const std::string& path, const std::vector<uint16_t>& screen)
{
    std::lock_guard<std::mutex> g(fb_run.png_lock);
    std::vector<uint8_t> rgb(screen.size() * 3);
    ToRgb(screen.data(), rgb.data(), screen.size());
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = kPcFbWidth;
    img.height = kPcFbHeight;
    img.format = PNG_FORMAT_RGB;
    // a reader sees the old picture or the new one, never half a file
    std::string tmp = path + ".tmp";
    if (!png_image_write_to_file(&img, tmp.c_str(), 0, rgb.data(), kPcFbWidth * 3, nullptr)) {
        png_image_free(&img);
        remove(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return -1;
    }
    return 0;
}

bool WatchingLocked() { return std::chrono::steady_clock::now() < fb_run.watch_until; }

// Wakes on every OSD change. The video plane changes through its mapping, unseen: while the
// video side of the device or its memory was used lately (a request other than the OSD's, a
// mapping, a driver writing a picture) the screen is also looked at every period; an idle
// screen wakes nobody. The picture is written when the screen differs from the last one written.
void WriterLoop()
{
    // named so that a count of the unit's own wake-ups can leave this PC stand-in out
    pthread_setname_np(pthread_self(), "pc_screen");
    std::unique_lock<std::mutex> l(fb_run.lock);
    auto last = std::chrono::steady_clock::now() - kScreenPeriod;
    while (!fb_run.stop) {
        fb_run.cv.wait(l, [] { return fb_run.stop || fb_run.dirty || WatchingLocked(); });
        if (fb_run.stop) break;
        if (!fb_run.dirty && fb_run.cv.wait_for(l, kScreenPeriod, [] { return fb_run.stop; })) break;
        auto due = last + kScreenPeriod;
        if (std::chrono::steady_clock::now() < due && fb_run.cv.wait_until(l, due, [] { return fb_run.stop; }))
            break;
        fb_run.dirty = false;
        std::vector<uint16_t> screen = ComposeLocked();
        if (screen == fb_run.last_written) continue;
        fb_run.last_written = screen;
        std::string path = fb_run.png_path;
        l.unlock();
        WritePng(path, screen);
        l.lock();
        last = std::chrono::steady_clock::now();
    }
}

void WatchVideoLocked()
{
    const bool was = WatchingLocked();
    fb_run.watch_until = std::chrono::steady_clock::now() + kVideoWatch;
    if (!was) fb_run.cv.notify_all();
}

// a driver asked for bytes of the device memory (the scaler, the decoder or the JPEG engine
// drawing the video plane)
void VideoMemoryTouched()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    WatchVideoLocked();
}

void MarkDirtyLocked()
{
    fb_run.dirty = true;
    fb_run.cv.notify_all();
}

int FbOpenOp(DevFile* f)
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    if (fb_run.mem.empty()) {
        fb_run.mem.assign(kMemLen, 0);
        fb_run.phys = DevPhys_Map(fb_run.mem.data(), kMemLen);
        DevPhys_Watch(fb_run.phys, VideoMemoryTouched);
    }
    if (fb_run.keep_picture && !fb_run.writer.joinable()) {
        fb_run.png_path = UnitPath(PcFb_ScreenPath());
        fb_run.writer = std::thread(WriterLoop);
    }
    f->priv = new FbOpen;
    return 0;
}

void FbCloseOp(DevFile* f)
{
    delete static_cast<FbOpen*>(f->priv);
    f->priv = nullptr;
}

void FillVarInfo(uint8_t* b)
{
    memset(b, 0, kVarInfoLen);
    PutLe32(b + 0, kPcFbWidth);    // xres
    PutLe32(b + 4, kPcFbHeight);   // yres
    PutLe32(b + 8, kPcFbWidth);    // xres_virtual
    PutLe32(b + 12, kPcFbHeight * kScreens);  // yres_virtual
    PutLe32(b + kVarYoffset, fb_run.pan_y);    // yoffset
    PutLe32(b + 24, kBpp * 8);     // bits_per_pixel
    PutLe32(b + 32, 11);           // red: offset, length
    PutLe32(b + 36, 5);
    PutLe32(b + 44, 5);            // green
    PutLe32(b + 48, 6);
    PutLe32(b + 56, 0);            // blue
    PutLe32(b + 60, 5);
    PutLe32(b + 88, 0xFFFFFFFF);   // height and width in mm: unknown
    PutLe32(b + 92, 0xFFFFFFFF);
}

void FillFixInfo(uint8_t* b)
{
    memset(b, 0, kFixInfoLen);
    memcpy(b, "pc-fb0", 6);
    PutLe32(b + 16, fb_run.phys);      // smem_start
    PutLe32(b + 20, kMemLen);          // smem_len
    PutLe32(b + 32, 2);                // visual: true colour
    PutLe32(b + 44, kPcFbWidth * kBpp);  // line_length
}

int OsdCommand(FbOpen* o, const uint8_t* b)
{
    uint32_t w[9];
    for (int i = 0; i < 9; ++i) w[i] = GetLe32(b + 4 * i);
    Rect r{w[1], w[2], w[3], w[4]};
    uint8_t* osd = fb_run.mem.data() + kOsdOffset;
    switch (w[0]) {
    case OsdInit:
        fb_run.osd.initialised = true;
        return 0;
    case OsdFormat:
        // the device runs 16 bits a pixel: only the RGB565 word fits it
        if (w[7] != kFormat565) return -EINVAL;
        fb_run.osd.format = w[7];
        MarkDirtyLocked();
        return 0;
    case OsdEnable:
    case OsdHide:
        fb_run.osd.shown = w[0] == OsdEnable;
        MarkDirtyLocked();
        return 0;
    case OsdClear:
        memset(osd, 0, kImageLen);
        MarkDirtyLocked();
        return 0;
    case OsdFill:
        if (!RectInside(r)) return -EINVAL;
        for (uint32_t y = r.y; y < r.y + r.h; ++y)
            for (uint32_t x = r.x; x < r.x + r.w; ++x) PutLe16(osd + (size_t(y) * kPcFbWidth + x) * kBpp, uint16_t(w[5]));
        MarkDirtyLocked();
        return 0;
    case OsdUpdate:
        if (!RectInside(r) || w[7] != fb_run.osd.format || w[7] != kFormat565) return -EINVAL;
        o->pending = true;
        o->rect = r;
        return 0;
    case OsdAlpha:
        fb_run.osd.alpha = w[6];
        return 0;
    case OsdAlphaClear:
        fb_run.osd.alpha = 0;
        return 0;
    }
    return -EINVAL;
}

int FbIoctlOp(DevFile* f, uint32_t request, DevIoctlArg a)
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    // OSD commands mark their own changes
    if (request != kReqOsd) WatchVideoLocked();
    switch (request) {
    case kReqVarInfo:
        if (!a.block || a.len < kVarInfoLen) return -EFAULT;
        FillVarInfo(a.block);
        return 0;
    case kReqFixInfo:
        if (!a.block || a.len < kFixInfoLen) return -EFAULT;
        FillFixInfo(a.block);
        return 0;
    case kReqOsdOffset:
        if (!a.block || a.len < 4) return -EFAULT;
        PutLe32(a.block, kOsdOffset);
        return 0;
    case kReqDmaBase:
        if (!a.block || a.len < 4) return -EFAULT;
        PutLe32(a.block, fb_run.phys);
        return 0;
    case kReqOsd:
        if (!a.block || a.len < kOsdBlockLen) return -EFAULT;
        return OsdCommand(static_cast<FbOpen*>(f->priv), a.block);
    case kReqPan: {
        if (!a.block || a.len < kVarInfoLen) return -EFAULT;
        // whole screens only: the upper or the lower one
        uint32_t y = GetLe32(a.block + kVarYoffset);
        if (GetLe32(a.block + 16) != 0 || (y != 0 && y != kPcFbHeight)) return -EINVAL;
        fb_run.pan_y = y;
        if (fb_run.pans.size() >= 10000) fb_run.pans.erase(fb_run.pans.begin());
        fb_run.pans.push_back(y);
        MarkDirtyLocked();
        return 0;
    }
    case kReqVideoEnable:
        if (a.block) return -EFAULT;
        fb_run.video_enable = a.value;
        return 0;
    case kReqDisplayMode:
        // recorded only: the picture is the same in every mode
        if (a.block) return -EFAULT;
        fb_run.display_mode = a.value;
        return 0;
    }
    return -ENOTTY;
}

void* FbMmapOp(DevFile*, size_t len, off_t offset, int* err)
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    WatchVideoLocked();
    if (offset < 0 || uint64_t(offset) + len > fb_run.mem.size()) {
        *err = EINVAL;
        return nullptr;
    }
    return fb_run.mem.data() + offset;
}

ssize_t FbWriteOp(DevFile* f, const void* buf, size_t len)
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    auto* o = static_cast<FbOpen*>(f->priv);
    // pixels come only right after an update command, exactly its rectangle's worth
    if (!o->pending) return -EINVAL;
    o->pending = false;
    const Rect& r = o->rect;
    size_t row = size_t(r.w) * kBpp;
    if (len != row * r.h) return -EINVAL;
    const auto* src = static_cast<const uint8_t*>(buf);
    uint8_t* osd = fb_run.mem.data() + kOsdOffset;
    for (uint32_t y = 0; y < r.h; ++y)
        memcpy(osd + ((size_t(r.y) + y) * kPcFbWidth + r.x) * kBpp, src + y * row, row);
    MarkDirtyLocked();
    return ssize_t(len);
}

void FbResetOp()
{
    fb_run.StopWriter();
    std::lock_guard<std::mutex> g(fb_run.lock);
    if (fb_run.phys) DevPhys_Unmap(fb_run.phys);
    fb_run.phys = 0;
    fb_run.mem.clear();
    fb_run.mem.shrink_to_fit();
    fb_run.osd = PcFbOsdState{};
    fb_run.display_mode = 0;
    fb_run.video_enable = 0;
    fb_run.pan_y = 0;
    fb_run.pans.clear();
    fb_run.dirty = false;
    fb_run.watch_until = {};
    fb_run.last_written.clear();
}

}  // namespace

const DevDriver kPcFbDriver = {
    .name = "fb0",
    .open = FbOpenOp,
    .close = FbCloseOp,
    .ioctl = FbIoctlOp,
    .mmap = FbMmapOp,
    .munmap = nullptr,
    .read = nullptr,
    .write = FbWriteOp,
    .reset = FbResetOp,
};

std::vector<uint16_t> PcFb_OsdPlane()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    std::vector<uint16_t> p(size_t(kPcFbWidth) * kPcFbHeight);
    if (fb_run.mem.empty()) return p;
    for (size_t i = 0; i < p.size(); ++i) p[i] = Pixel(fb_run.mem.data() + kOsdOffset + 2 * i);
    return p;
}

PcFbOsdState PcFb_OsdState()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return fb_run.osd;
}

std::vector<uint16_t> PcFb_Screen()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return ComposeLocked();
}

int PcFb_WriteScreenNow()
{
    std::vector<uint16_t> screen;
    {
        std::lock_guard<std::mutex> g(fb_run.lock);
        screen = ComposeLocked();
    }
    return WritePng(UnitPath(PcFb_ScreenPath()), screen);
}

const char* PcFb_ScreenPath() { return "/tmp/screen.png"; }

void PcFb_KeepScreenPicture(bool keep)
{
    {
        std::lock_guard<std::mutex> g(fb_run.lock);
        fb_run.keep_picture = keep;
    }
    if (!keep) fb_run.StopWriter();
}

uint32_t PcFb_DisplayMode()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return fb_run.display_mode;
}

uint32_t PcFb_VideoEnable()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return fb_run.video_enable;
}

uint32_t PcFb_PanY()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return fb_run.pan_y;
}

std::vector<uint32_t> PcFb_Pans()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    return fb_run.pans;
}

void PcFb_EndVideoWatchForTest()
{
    std::lock_guard<std::mutex> g(fb_run.lock);
    fb_run.watch_until = {};
}
