/*
 * Plays a video capture device in software: applications open it, map its memory, queue frames and
 * wait for them, and pictures come from a raw I420 file or a synthetic generator. One global state
 * under one mutex serves all opens and lasts until a reset. A queue request records a size and
 * marks a frame empty; the sync request waits until a frame is due, takes a source picture,
 * applies the controls, writes it packed into the sensor area and scales it into the frame's slot.
 * Capture has to be started before a sync succeeds. Functions ending in Locked expect the mutex to
 * be held.
 */
#include "board/pc_camera.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "app/byte_order.h"
#include "app/trace.h"
#include "board/synthetic_yuv.h"

namespace {

constexpr int kW = PC_CAMERA_SENSOR_WIDTH, kH = PC_CAMERA_SENSOR_HEIGHT;
// One I420 frame at sensor size: 720 * 576 * 3 / 2 = 622080 bytes.
constexpr size_t kSourceLen = size_t(kW) * kH * 3 / 2;
constexpr size_t kPage = 4096;
// Rounds up to whole pages: 622080 bytes are 151.875 pages and become 152, or 622592 bytes.
constexpr size_t Pages(size_t n) { return (n + kPage - 1) / kPage * kPage; }
// The mapping holds the packed sensor picture first and then PC_CAMERA_FRAMES slots of kFrameSpan
// bytes, starting on a page boundary. VIDIOCGMBUF, FrameInfo and ScaleIntoLocked all derive slot
// positions from these constants.
constexpr size_t kFramesOffset = Pages(PC_CAMERA_SENSOR_OFFSET + PC_CAMERA_SENSOR_LEN);
constexpr size_t kFrameSpan = Pages(kSourceLen);
constexpr size_t kMemLen = kFramesOffset + PC_CAMERA_FRAMES * kFrameSpan;
constexpr int kMinSize = 16;
constexpr uint64_t kPeriodNs = uint64_t(PC_CAMERA_FRAME_PERIOD_US) * 1000;

constexpr uint32_t kBufTypeCapture = 1;   // V4L2 buffer type and memory kind
constexpr uint32_t kBufMemoryMmap = 1;
constexpr uint32_t kBufFlagDone = 4;

struct CamBuffer {
    int w = 0, h = 0;       // of the frame it holds
    // Set when Sync delivers a frame, cleared when the frame is queued again or when capture
    // starts from a stop. While it is set, Sync returns at once without a new picture.
    bool filled = false;    // holds a frame not yet handed back
    uint64_t stamp_us = 0;
    uint32_t sequence = 0;
};

struct PcCameraRun {
    std::mutex lock;
    // Allocated at the first open and not resized until a reset, because mmap hands out pointers
    // into it and its physical address is registered.
    std::vector<uint8_t> mem;   // the mapping
    uint32_t phys = 0;
    bool capturing = false;
    bool previewing = false;
    // Indexed by control id minus 1; ApplyControls reads brightness, contrast and colour from the
    // first three.
    int32_t controls[4] = {};
    video_picture picture{};
    video_window window{};
    int last_w = 0, last_h = 0;   // the latest size asked: every frame filled is scaled to it
    CamBuffer buf[PC_CAMERA_FRAMES];
    uint64_t delivered = 0;
    uint64_t last_due_ns = 0;   // monotonic time of the last frame due

    // test settings
    std::deque<uint64_t> stamps;
    uint64_t step_us = 0;
    // Also tells NextStampLocked whether there is a stamp to step from; 0 means none yet.
    uint64_t last_stamp_us = 0;
    bool waiting = true;
    bool capture_bit = true;

    // the picture source
    bool source_chosen = false;
    int64_t frame_limit = -1;   // frames it delivers in all (STATION_CAMERA_FRAMES); -1 no end
    int file_fd = -1;
    uint64_t file_frames = 0;
    SyntheticYuv src{kW, kH};
    std::vector<uint8_t> sensor;   // the packed 4:2:2 picture before it goes into the mapping
    SwsContext* sws = nullptr;
};
PcCameraRun cam_run;

uint64_t MonoNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Restores the device's settings, buffers and test settings, but leaves the memory and the picture
// source to CamReset. Scripted stamps and the waiting switch are cleared too, so a test has to set
// them after the reset.
void PowerOnLocked()
{
    cam_run.capturing = cam_run.previewing = false;
    cam_run.controls[0] = PC_CAMERA_NEUTRAL_BRIGHTNESS;
    cam_run.controls[1] = PC_CAMERA_NEUTRAL_CONTRAST;
    cam_run.controls[2] = PC_CAMERA_NEUTRAL_COLOR;
    cam_run.controls[3] = 0;
    cam_run.picture = video_picture{.brightness = 32768, .hue = 32768, .colour = 32768, .contrast = 32768,
                                    .whiteness = 32768, .depth = 12, .palette = 15};
    cam_run.window = video_window{};
    cam_run.last_w = cam_run.last_h = 0;
    for (CamBuffer& b : cam_run.buf) b = CamBuffer{};
    cam_run.delivered = 0;
    cam_run.last_due_ns = 0;
    cam_run.stamps.clear();
    cam_run.step_us = 0;
    cam_run.last_stamp_us = 0;
    cam_run.waiting = true;
    cam_run.capture_bit = true;
}

// STATION_CAMERA_FRAMES: a sensor that stops after so many frames (0: a camera without any)
void ChooseFrameLimitLocked()
{
    cam_run.frame_limit = -1;
    const char* limit = getenv("STATION_CAMERA_FRAMES");
    if (!limit || !*limit) return;
    char* end = nullptr;
    const long long n = strtoll(limit, &end, 10);
    // Trailing characters and negative numbers are refused as a whole: '12x' leaves the camera
    // without a limit and does not count as 12.
    if (*end || n < 0) {
        TRACE_E("STATION_CAMERA_FRAMES '%s' is no count of frames: ignored", limit);
        return;
    }
    cam_run.frame_limit = n;
}

// STATION_CAMERA_FILE and STATION_CAMERA_FRAMES, once per reset
void ChooseSourceLocked()
{
    if (cam_run.source_chosen) return;
    // Set before anything can fail, so a bad path is reported once per reset and not at each open.
    cam_run.source_chosen = true;
    ChooseFrameLimitLocked();
    const char* path = getenv("STATION_CAMERA_FILE");
    if (!path || !*path) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRACE_E("camera file %s: %s; the synthetic picture instead", path, strerror(errno));
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    // A failed seek returns -1 and ends here too, as a file that is too short.
    if (size < off_t(kSourceLen)) {
        TRACE_E("camera file %s: shorter than one 720 x 576 I420 frame; the synthetic picture instead", path);
        close(fd);
        return;
    }
    cam_run.file_fd = fd;
    // The division drops an incomplete frame at the end: 1500000 bytes hold 2 frames. The check
    // above guarantees at least 1, which the modulo in TakePictureLocked needs.
    cam_run.file_frames = uint64_t(size) / kSourceLen;
}

uint8_t Clip(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

PIXELS_UNWATCHED void ApplyControls(uint8_t* yuv, const int32_t* ctl)
{
    if (ctl[0] == PC_CAMERA_NEUTRAL_BRIGHTNESS && ctl[1] == PC_CAMERA_NEUTRAL_CONTRAST &&
        ctl[2] == PC_CAMERA_NEUTRAL_COLOR)
        return;
    // Brightness is the low byte read as a signed number, so 0xFF means -1. It becomes a shift
    // relative to the neutral setting.
    const int offset = int(int8_t(ctl[0] & 0xFF)) - int(int8_t(PC_CAMERA_NEUTRAL_BRIGHTNESS));
    const int contrast = std::clamp(ctl[1], 0, 1023);
    // One control word carries two chroma gains, V in the low and U in the high 16 bits.
    const int gain_v = ctl[2] & 0xFFFF, gain_u = (ctl[2] >> 16) & 0xFFFF;
    uint8_t luma[256], cu[256], cv[256];
    // The result depends only on the old sample, so 256 table entries per plane replace the
    // arithmetic for each pixel. Contrast 128 and gain 192 are factors of 1 around the middle
    // value 128: luma 100 at contrast 256 and no offset becomes 128 - 56 = 72. Even a gain of
    // 65535 keeps the products within int.
    for (int i = 0; i < 256; ++i) {
        luma[i] = Clip(128 + (i - 128) * contrast / 128 + offset);
        cu[i] = Clip(128 + (i - 128) * gain_u / 192);
        cv[i] = Clip(128 + (i - 128) * gain_v / 192);
    }
    const size_t ylen = size_t(kW) * kH, clen = ylen / 4;
    for (size_t i = 0; i < ylen; ++i) yuv[i] = luma[yuv[i]];
    for (size_t i = 0; i < clen; ++i) yuv[ylen + i] = cu[yuv[ylen + i]];
    for (size_t i = 0; i < clen; ++i) yuv[ylen + clen + i] = cv[yuv[ylen + clen + i]];
}

// the sensor's picture of frame n into cam_run.src
void TakePictureLocked(uint64_t n)
{
    uint8_t* yuv = cam_run.src.bytes.data();
    if (cam_run.file_fd >= 0) {
        // The file repeats: with 2 frames, picture 5 reads frame 1.
        off_t at = off_t((n % cam_run.file_frames) * kSourceLen);
        if (pread(cam_run.file_fd, yuv, kSourceLen, at) == ssize_t(kSourceLen)) {
            ApplyControls(yuv, cam_run.controls);
            return;
        }
        TRACE_E("camera file: frame %llu not read; the synthetic picture instead", (unsigned long long)n);
    }
    cam_run.src.Draw(int(n % 1000000));
    ApplyControls(yuv, cam_run.controls);
    // Stamped after the controls are applied, so brightness or contrast settings do not alter the
    // number in the picture.
    cam_run.src.StampFrameNumber(uint32_t(n));
}

// 4:2:0 to packed 4:2:2: each chroma row serves the two luma rows it covers
PIXELS_UNWATCHED void PackSensor(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out)
{
    // Writes two bytes per pixel, in the order Y U Y V, so out must hold kW * kH * 2 bytes. Rows 0
    // and 1 both take chroma row 0, rows 2 and 3 take chroma row 1.
    for (int r = 0; r < kH; ++r) {
        const uint8_t* yr = y + size_t(r) * kW;
        const uint8_t* ur = u + size_t(r / 2) * (kW / 2);
        const uint8_t* vr = v + size_t(r / 2) * (kW / 2);
        for (int c = 0; c < kW; c += 2) {
            *out++ = yr[c];
            *out++ = ur[c / 2];
            *out++ = yr[c + 1];
            *out++ = vr[c / 2];
        }
    }
}

// packed in the camera's own buffer, then copied into the mapping that the capture reads
void PackSensorLocked()
{
    cam_run.sensor.resize(PC_CAMERA_SENSOR_LEN);
    PackSensor(cam_run.src.y(), cam_run.src.u(), cam_run.src.v(), cam_run.sensor.data());
    memcpy(cam_run.mem.data() + PC_CAMERA_SENSOR_OFFSET, cam_run.sensor.data(), cam_run.sensor.size());
}

void ScaleIntoLocked(int index, int w, int h)
{
    uint8_t* dst = cam_run.mem.data() + kFramesOffset + size_t(index) * kFrameSpan;
    // At sensor size the I420 picture is already in the wanted form and is copied as it is.
    if (w == kW && h == kH) {
        memcpy(dst, cam_run.src.bytes.data(), kSourceLen);
        return;
    }
    cam_run.sws = sws_getCachedContext(cam_run.sws, kW, kH, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P,
                                       SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!cam_run.sws) return;
    const uint8_t* sp[3] = {cam_run.src.y(), cam_run.src.u(), cam_run.src.v()};
    const int ss[3] = {kW, kW / 2, kW / 2};
    // The planes follow each other without gaps: at 352x288, U starts at 101376 and V at 126720.
    // Queue admits no size above the sensor's, so the picture fits its slot.
    uint8_t* dp[3] = {dst, dst + size_t(w) * h, dst + size_t(w) * h * 5 / 4};
    const int ds[3] = {w, w / 2, w / 2};
    sws_scale(cam_run.sws, sp, ss, 0, kH, dp, ds);
}

// Scripted stamps come first, then steps from the last stamp, then the clock. The script 1000,
// 3000 with step 500 yields 1000, 3000, 3500, 4000.
uint64_t NextStampLocked(uint64_t now_ns)
{
    uint64_t s;
    if (!cam_run.stamps.empty()) {
        s = cam_run.stamps.front();
        cam_run.stamps.pop_front();
    } else if (cam_run.step_us && cam_run.last_stamp_us) {
        s = cam_run.last_stamp_us + cam_run.step_us;
    } else {
        s = now_ns / 1000;
    }
    cam_run.last_stamp_us = s;
    return s;
}

// Fills one slot completely and then marks it. The picture is drawn once into src, from which both
// the sensor area and the slot are made, so the two show the same frame.
void DeliverLocked(int index, uint64_t now_ns)
{
    CamBuffer& b = cam_run.buf[index];
    // Before any size has been asked for, frames come at full sensor size.
    b.w = cam_run.last_w ? cam_run.last_w : kW;
    b.h = cam_run.last_h ? cam_run.last_h : kH;
    const uint64_t n = cam_run.delivered++;
    TakePictureLocked(n);
    PackSensorLocked();
    ScaleIntoLocked(index, b.w, b.h);
    b.filled = true;
    b.sequence = uint32_t(n);
    b.stamp_us = NextStampLocked(now_ns);
}

int GetInt(const DevIoctlArg& a, int32_t* v)
{
    if (!a.block || a.len < V4L_INT_LEN) return -EFAULT;
    *v = int32_t(GetLe32(a.block));
    return 0;
}

// Returns when the given frame holds a picture, making one if needed. The frame need not have been
// queued: an empty one is filled on demand.
int Sync(int32_t index)
{
    // A unique_lock and not a guard, because the mutex has to be released during the sleep below;
    // otherwise other requests would block for up to a frame period.
    std::unique_lock<std::mutex> l(cam_run.lock);
    if (index < 0 || index >= PC_CAMERA_FRAMES || !cam_run.capturing) return -EINVAL;
    if (cam_run.buf[index].filled) return 0;
    // a sensor that stopped: no frame will come
    if (cam_run.frame_limit >= 0 && cam_run.delivered >= uint64_t(cam_run.frame_limit)) return -EAGAIN;
    uint64_t now = MonoNs();
    // Frames fall due on a fixed grid from the start of capture. With a 40 ms period, the last one
    // due at 100 and now at 230, due is 140 and then moves on by 2 * 40 to 220.
    uint64_t due = cam_run.last_due_ns + kPeriodNs;
    // frames that came while nobody waited are gone: the latest one due is at hand
    if (now > due) due += (now - due) / kPeriodNs * kPeriodNs;
    // Recorded before the sleep, so another caller arriving meanwhile waits for the following
    // period and not for the same one.
    cam_run.last_due_ns = due;
    if (cam_run.waiting && due > now) {
        l.unlock();
        timespec ts{.tv_sec = time_t(due / 1000000000ull), .tv_nsec = long(due % 1000000000ull)};
        // The sleep runs to an absolute time, so starting it again after a signal does not
        // lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        l.lock();
        // The lock was open, so what was checked above may have changed: a stop or a reset ends
        // the wait with an error, and a frame filled by another caller is accepted as it is.
        if (!cam_run.capturing || cam_run.mem.empty()) return -EINVAL;
        if (cam_run.buf[index].filled) return 0;
        // The frame takes the time it was due and not the slightly later time of waking, which
        // keeps clock-based stamps evenly spaced.
        now = due;
    }
    DeliverLocked(index, now);
    return 0;
}

// The argument 0 starts capture and 1 stops it.
int Capture(int32_t v)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    if (v == 0) {
        // Only a start from a stop discards held frames and restarts the frame clock, making the
        // first frame due one period later. Starting while already running changes nothing.
        if (!cam_run.capturing) {
            for (CamBuffer& b : cam_run.buf) b.filled = false;
            cam_run.last_due_ns = MonoNs();
        }
        cam_run.capturing = true;
        return 0;
    }
    if (v == 1) {
        cam_run.capturing = false;
        return 0;
    }
    return -EINVAL;
}

int Control(uint32_t request, DevIoctlArg a)
{
    if (!a.block || a.len < V4L2_CONTROL_LEN) return -EFAULT;
    v4l2_control c;
    V4l2Control_Unpack(a.block, a.len, &c);
    // The range check protects the array index c.id - 1 below, so a wider id range would need a
    // larger controls array.
    if (c.id < V4L_CID_BRIGHTNESS || c.id > V4L_CID_STANDARD) return -EINVAL;
    std::lock_guard<std::mutex> g(cam_run.lock);
    if (request == VIDIOC_S_CTRL) {
        // Stored as given; ApplyControls clamps or masks it when the next picture is made, and
        // frames already filled keep their look.
        cam_run.controls[c.id - 1] = c.value;
        return 0;
    }
    c.value = cam_run.controls[c.id - 1];
    V4l2Control_Pack(c, a.block, a.len);
    return 0;
}

// Describes one frame without changing its state, so it may be asked for an empty frame as well;
// the done flag tells them apart. The index is the first word of the caller's block, which the
// answer then overwrites.
int FrameInfo(DevIoctlArg a)
{
    if (!a.block || a.len < V4L2_BUFFER_LEN) return -EFAULT;
    const uint32_t index = GetLe32(a.block);
    if (index >= uint32_t(PC_CAMERA_FRAMES)) return -EINVAL;
    std::lock_guard<std::mutex> g(cam_run.lock);
    const CamBuffer& b = cam_run.buf[index];
    v4l2_frame_info f{};
    f.index = index;
    f.type = kBufTypeCapture;
    f.bytesused = uint32_t(b.w) * uint32_t(b.h) * 3 / 2;
    f.flags = b.filled ? kBufFlagDone : 0;
    // The stamp is split into seconds and microseconds: 1234567 becomes 1 and 234567.
    f.ts_sec = uint32_t(b.stamp_us / 1000000);
    f.ts_usec = uint32_t(b.stamp_us % 1000000);
    f.sequence = b.sequence;
    f.memory = kBufMemoryMmap;
    // The physical address of the frame's slot, for callers that pass the picture on to another
    // device by address.
    f.m = cam_run.phys + uint32_t(kFramesOffset + index * kFrameSpan);
    f.length = uint32_t(kFrameSpan);
    V4l2FrameInfo_Pack(f, a.block, a.len);
    return 0;
}

int Queue(DevIoctlArg a)
{
    video_mmap m;
    if (VideoMmap_Unpack(a.block, a.len, &m) != 0) return -EFAULT;
    // The bitwise or leaves the lowest bit set if either side is odd, so one test refuses both
    // cases.
    if (m.frame >= uint32_t(PC_CAMERA_FRAMES) || m.width < kMinSize || m.width > kW || m.height < kMinSize ||
        m.height > kH || (m.width | m.height) & 1)
        return -EINVAL;
    std::lock_guard<std::mutex> g(cam_run.lock);
    // Only the request is noted here; the picture is made later in Sync, at the size of the latest
    // queue call, whichever frame that call named.
    cam_run.last_w = m.width;
    cam_run.last_h = m.height;
    cam_run.buf[m.frame].filled = false;
    return 0;
}

int SetWindow(DevIoctlArg a)
{
    video_window w;
    if (VideoWindow_Unpack(a.block, a.len, &w) != 0) return -EFAULT;
    // The sums are made in 64 bits, so a huge x cannot wrap round and pass: 0xFFFFFFF0 + 32 would
    // be 16 in 32 bits.
    if (w.width == 0 || w.height == 0 || uint64_t(w.x) + w.width > uint64_t(kW) ||
        uint64_t(w.y) + w.height > uint64_t(kH))
        return -EINVAL;
    std::lock_guard<std::mutex> g(cam_run.lock);
    cam_run.window = w;
    return 0;
}

int CamOpen(DevFile*)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // Later opens share the first one's memory, and there is no close handler, so mappings stay
    // good until a reset.
    if (cam_run.mem.empty()) {
        cam_run.mem.assign(kMemLen, 0);
        cam_run.phys = DevPhys_Map(cam_run.mem.data(), kMemLen);
    }
    ChooseSourceLocked();
    return 0;
}

int CamIoctl(DevFile*, uint32_t request, DevIoctlArg a)
{
    int32_t v = 0;
    // The lock is taken inside the cases and not here, because Sync has to release it while it
    // sleeps.
    switch (request) {
    case VIDIOCGCAP: {
        video_capability c{};
        snprintf(c.name, sizeof c.name, "pc-camera");
        std::lock_guard<std::mutex> g(cam_run.lock);
        c.type = cam_run.capture_bit ? VID_TYPE_CAPTURE : 0;
        c.channels = 1;
        c.audios = 0;
        c.maxwidth = kW;
        c.maxheight = kH;
        c.minwidth = c.minheight = kMinSize;
        return VideoCapability_Pack(c, a.block, a.len) < 0 ? -EFAULT : 0;
    }
    case VIDIOCGPICT: {
        std::lock_guard<std::mutex> g(cam_run.lock);
        return VideoPicture_Pack(cam_run.picture, a.block, a.len) < 0 ? -EFAULT : 0;
    }
    case VIDIOCSPICT: {
        video_picture p;
        if (VideoPicture_Unpack(a.block, a.len, &p) != 0) return -EFAULT;
        std::lock_guard<std::mutex> g(cam_run.lock);
        cam_run.picture = p;
        return 0;
    }
    case VIDIOCGMBUF: {
        video_mbuf m{};
        m.size = int32_t(kMemLen);
        m.frames = PC_CAMERA_FRAMES;
        for (int i = 0; i < PC_CAMERA_FRAMES; ++i) m.offsets[i] = int32_t(kFramesOffset + size_t(i) * kFrameSpan);
        return VideoMbuf_Pack(m, a.block, a.len) < 0 ? -EFAULT : 0;
    }
    case VIDIOCMCAPTURE:
        return Queue(a);
    case VIDIOCSYNC:
        if (int r = GetInt(a, &v)) return r;
        return Sync(v);
    case VIDIOCSWIN:
        return SetWindow(a);
    case VIDIOCCAPTURE:
        if (int r = GetInt(a, &v)) return r;
        return Capture(v);
    case VIDIOCSPREVIEW: {
        if (int r = GetInt(a, &v)) return r;
        if (v != 0 && v != 1) return -EINVAL;
        std::lock_guard<std::mutex> g(cam_run.lock);
        cam_run.previewing = v == 1;
        return 0;
    }
    case VIDIOCGFRAMEINFO:
        return FrameInfo(a);
    case VIDIOC_S_CTRL:
    case VIDIOC_G_CTRL:
        return Control(request, a);
    }
    return -ENOTTY;
}

void* CamMmap(DevFile*, size_t len, off_t offset, int* err)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // The sign is tested before the cast, which would turn a negative offset into a huge one.
    // Before the first open the memory is empty, so any nonzero length is refused.
    if (offset < 0 || uint64_t(offset) + len > cam_run.mem.size()) {
        *err = EINVAL;
        return nullptr;
    }
    return cam_run.mem.data() + offset;
}

void CamReset()
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // The physical address is withdrawn before the memory behind it is freed.
    if (cam_run.phys) DevPhys_Unmap(cam_run.phys);
    cam_run.phys = 0;
    cam_run.mem.clear();
    cam_run.mem.shrink_to_fit();
    if (cam_run.file_fd >= 0) close(cam_run.file_fd);
    cam_run.file_fd = -1;
    cam_run.file_frames = 0;
    // Makes the next open read the environment variables again, so a new file or frame limit takes
    // effect then.
    cam_run.source_chosen = false;
    sws_freeContext(cam_run.sws);
    cam_run.sws = nullptr;
    // Clears capturing as well, which is how a Sync that slept through the reset notices it and
    // returns an error.
    PowerOnLocked();
}

// the power-on state before the first reset
struct PowerOn {
    PowerOn()
    {
        std::lock_guard<std::mutex> g(cam_run.lock);
        PowerOnLocked();
    }
} power_on;

}  // namespace

const DevDriver kPcCameraDriver = {
    .name = "video0",
    .open = CamOpen,
    .close = nullptr,
    .ioctl = CamIoctl,
    .mmap = CamMmap,
    .munmap = nullptr,
    .read = nullptr,
    .write = nullptr,
    .reset = CamReset,
};

PcCameraState PcCamera_State()
{
    // The copy is made under one lock, so its fields belong to the same moment.
    std::lock_guard<std::mutex> g(cam_run.lock);
    PcCameraState s{};
    s.capturing = cam_run.capturing;
    s.previewing = cam_run.previewing;
    memcpy(s.controls, cam_run.controls, sizeof s.controls);
    s.picture = cam_run.picture;
    s.window = cam_run.window;
    s.frames = cam_run.delivered;
    return s;
}

void PcCamera_ScriptTimeStamps(const std::vector<uint64_t>& stamps_us, uint64_t step_us)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // Replaces stamps still waiting from an earlier script. The last stamp is kept, so an empty
    // list with a step carries on from the latest frame.
    cam_run.stamps.assign(stamps_us.begin(), stamps_us.end());
    cam_run.step_us = step_us;
}

void PcCamera_SetWaiting(bool on)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // With waiting off, Sync delivers a frame at once instead of sleeping until it is due.
    cam_run.waiting = on;
}

void PcCamera_SetCaptureBit(bool on)
{
    std::lock_guard<std::mutex> g(cam_run.lock);
    // With the bit off, VIDIOCGCAP reports a type of 0, a device that cannot capture; the other
    // requests work as before.
    cam_run.capture_bit = on;
}
