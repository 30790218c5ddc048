/*
 * Takes one photo from a running video stream through the JPEG engine, and shows JPEG files on the
 * panel by letting the same engine decode into the frame buffer. Both uses share one record,
 * JpegInfo, whose state moves from idle to initialised to running and back, so capture and
 * playback exclude each other. A snapshot is armed first; the next video frame offered is encoded
 * twice, as thumbnail and as primary picture, written to a file and, where photos are memos,
 * registered. Every end, by success or by a stop, passes through Teardown, which empties the
 * record before the devices are closed.
 */
#include "app/video_service/jpegcodec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "app/byte_order.h"
#include "app/memo/memo_storage.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/video_service/exif.h"
#include "board/dev_layer.h"
#include "board/jpeg_engine.h"
#include "board/unit_path.h"

namespace {

// by ProgramKind: the test program's photos are plain files, kept out of the memo lists
constexpr bool kPhotosAreMemos[] = {true, false};
// The table is indexed by the program kind, so its entries must stay in the order of that enum and
// grow with it.
bool PhotosAreMemos() { return kPhotosAreMemos[int(Variant().kind)]; }

// With the device busy throughout, 100 tries have 99 pauses of 100 ms between them, so an open
// gives up after about 9.9 s. The caller holds the control lock all that time.
constexpr int kOpenTries = 100;
constexpr int kOpenPauseMs = 100;
constexpr int kArmPauseMs = 500;
constexpr int kEngineClosePauseMs = 10;

constexpr const char* kFbDevice = "/dev/fb0";
constexpr uint32_t FBIOGET_VSCREENINFO = 0x4600;
constexpr size_t kVarInfoLen = 160;
constexpr uint32_t IOCTL_LCD_GET_DMA_BASE = 0x80047620;
constexpr uint32_t IOCTL_LCD_DISPLAY_MODE = 0x40047632;
constexpr uint32_t kDisplayModeVideo = 1;

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;
// Two bytes a pixel, matching the RGB565 output that JpegDecode asks for.
constexpr uint32_t kScreenBytes = uint32_t(kScreenW) * kScreenH * 2;  // 614,400
constexpr uint32_t kInputWindow = 102400;
// The least engine buffer playback accepts. JpegDecode splits it between the bitstream, rounded up
// to 4 bytes, and the rest, which it hands to the engine as destination size.
constexpr uint32_t kDecodeWindow = kScreenBytes + kInputWindow;      // 716,800
// A file of 150,000 bytes is fed to the engine's buffer in reads of 65,536, 65,536 and 18,928
// bytes, with a readiness check before each.
constexpr size_t kReadBlock = 65536;

constexpr uint32_t kSensorBytes = uint32_t(JPEG_SENSOR_WIDTH) * JPEG_SENSOR_HEIGHT * 2;  // 829,440
constexpr uint32_t kThumbReserve = 136;
// the thumbnail's SOI goes in the last two reserved bytes, at 140 of the output; EXIF counts
// offsets from the TIFF header (12 of the output), so IFD1 names it at 128
constexpr uint32_t kThumbAt = JPEG_ENCODE_HEAD_LEN + kThumbReserve - 2;
constexpr uint32_t kThumbTiffOffset = kThumbAt - EXIF_TIFF_AT;  // 128
// A JPEG segment states its length in two bytes, and that length counts the two bytes themselves.
constexpr uint32_t kSegmentMax = 0xFFFF;

// Where both mutexes are needed, control is taken before lock. Lock covers short reads and changes
// of the record, while control is kept through device opens, pauses and decodes. Video threads
// take just lock: a stop waits for their encode while holding control, so an encode that needed
// control would deadlock with it.
struct JpegCodec_Run {
    std::mutex lock;                 // JpegInfo and the two flags
    std::condition_variable idle;    // an encode ended
    JPEG_INFO_T JpegInfo{};
    bool encoding = false;           // a video thread took the armed snapshot
    bool stopping = false;           // an end is under way: nobody takes or ends it again
    // arming, the stops and playback run one at a time (memo task and video service)
    std::mutex control;
    // Replaces the real pause when set. It is atomic because SleepMs reads it without either
    // mutex.
    std::atomic<void (*)(int)> sleep{nullptr};

    JpegCodec_Run() { Forget(); }
    // Descriptors go to -1 and not to the zero of the plain initialiser, because 0 is a valid
    // descriptor and Release closes whatever is not negative.
    void Forget()
    {
        JpegInfo = JPEG_INFO_T{};
        JpegInfo.fb_fd = -1;
        JpegInfo.fd = -1;
    }
};
JpegCodec_Run jpeg_codec;

void SleepMs(int ms)
{
    auto fn = jpeg_codec.sleep.load();
    if (fn)
        fn(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The answer can be out of date on return: even under the control lock, a video thread that
// finishes its photo may still move the state to idle.
int State()
{
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    return jpeg_codec.JpegInfo.state;
}

void SetState(int s)
{
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    jpeg_codec.JpegInfo.state = s;
}

// the engine and the photo of one job, copied under the lock
struct Job {
    int fd;
    uint8_t* buffer;
    uint32_t size;
    uint32_t fb_paddress;
    uint8_t* video;
    uint32_t video_size;
    char dir[JPEG_NAME_LEN];
    char name[JPEG_NAME_LEN];
};

// Lets the slow engine calls run without the lock. The copied descriptor and pointers stay usable
// because a teardown waits for `encoding` to clear during an encode, and for the control lock
// during playback.
Job CurrentJob()
{
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    const JPEG_INFO_T& i = jpeg_codec.JpegInfo;
    Job j{i.fd, i.pJpegBuffer, i.jpeg_buffer_size, i.fb_paddress, i.pVideoBuffer, i.uVideoSize, {}, {}};
    memcpy(j.dir, i.DirName, sizeof j.dir);
    memcpy(j.name, i.FileName, sizeof j.name);
    return j;
}

// Decided by whether a directory exists, looked up afresh at each open, so the choice is not
// cached between jobs.
const char* EngineDevice()
{
    struct stat st {};
    const bool second = stat(UnitPath(JPEG_DEVICE_SECOND_CLASS).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return second ? JPEG_DEVICE_ENGINE : JPEG_DEVICE_CAMERA;
}

void PrintError(const char* what) { TRACE_PRINT("%s: %s\n", what, strerror(errno)); }

// ---- the engine ----

struct Engine {
    int fd = -1;
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
};

// 0 and the engine open with its buffer mapped, or -1 with nothing left open
int OpenEngine(Engine* e)
{
    const char* dev = EngineDevice();
    TRACE_PRINT("jpegcodec is %s\n", dev);
    int fd = -1;
    int tries = 0;
    while (tries < kOpenTries) {
        ++tries;
        fd = DevLayer_Open(dev, O_RDWR);
        if (fd >= 0) break;
        // No pause after the last try, since nothing follows it but the failure.
        if (tries < kOpenTries) SleepMs(kOpenPauseMs);
    }
    TRACE_PRINT("JPEG open times=%d\n", tries);
    if (fd < 0) {
        TRACE_PRINT("JPEG Engine is busy\n");
        return -1;
    }
    uint8_t b[4] = {};
    if (DevLayer_Ioctl(fd, JPEG_IOCTL_GET_BUFFER_SIZE, b, sizeof b) < 0) {
        PrintError("ioctl JPEG buffer size");
        DevLayer_Close(fd);
        return -1;
    }
    // The engine reports its size as four little-endian bytes. The mapping uses exactly this size,
    // and the later room checks for photos and pictures rest on it.
    const uint32_t size = GetLe32(b);
    TRACE_PRINT("\tjpeg engine memory buffer: 0x%X\n", size);
    void* m = DevLayer_Mmap(fd, size, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (m == MAP_FAILED) {
        TRACE_PRINT("JPEG Map Failed!\n");
        TRACE_PRINT("-----jpegInit failed!-------\r\n ");
        DevLayer_Close(fd);
        return -1;
    }
    TRACE_PRINT("\tGet memory from jpeg engine: 0x%X\n", unsigned(uintptr_t(m)));
    TRACE_PRINT("------Jpeg  Inited!!!------\r");
    *e = Engine{fd, static_cast<uint8_t*>(m), size};
    return 0;
}

// what JpegInfo held open, taken out of it
struct Held {
    int fb_fd, fd;
    uint8_t *video, *buffer;
    uint32_t video_size, size;
    JpegCaptureCallBack cb;
    int state;
};

// The caller holds the lock. Once the record is emptied, CurrentJob yields descriptor -1 and null
// buffers, so a late encode or decode turns back instead of using a mapping that is about to go.
Held TakeHeldLocked()
{
    JPEG_INFO_T& i = jpeg_codec.JpegInfo;
    Held h{i.fb_fd, i.fd, i.pVideoBuffer, i.pJpegBuffer, i.uVideoSize, i.jpeg_buffer_size, i.CallBack, i.state};
    const int state = i.state;
    jpeg_codec.Forget();
    // Keeping the old state makes a new arming or playback see the module as busy; idle here would
    // let it open the engine while the old descriptor is still open.
    jpeg_codec.JpegInfo.state = state;  // until the devices are closed
    return h;
}

// Works on the values taken out of the record, so no lock is needed during the closes and the
// pause. Descriptors go first and mappings after, because a mapping outlives the close of its
// descriptor.
void Release(const Held& h, bool playback)
{
    if (h.fb_fd >= 0) DevLayer_Close(h.fb_fd);
    if (h.fd >= 0) DevLayer_Close(h.fd);
    if (playback) SleepMs(kEngineClosePauseMs);
    if (h.video) DevLayer_Munmap(h.video, h.video_size);
    if (h.buffer) DevLayer_Munmap(h.buffer, h.size);
}

// Ends what is open; the caller has set `stopping`. Returns the callback to call and the state
// it is told, once nothing is held any more (so the callback may arm the next snapshot).
Held Teardown(bool playback)
{
    // Three steps: empty the record under the lock, close without it, then publish idle and clear
    // `stopping` together. The returned state is the one before the end, so after a successful
    // photo the callback is told CAPTURE_RUN, not idle.
    Held h{};
    {
        std::lock_guard<std::mutex> g(jpeg_codec.lock);
        h = TakeHeldLocked();
    }
    Release(h, playback);
    {
        std::lock_guard<std::mutex> g(jpeg_codec.lock);
        jpeg_codec.JpegInfo.state = JPEG_STATE_IDLE;
        jpeg_codec.stopping = false;
    }
    TRACE_PRINT("%s", playback ? "------------JPG PlayBack Stop------------\r" : "------------JPG Capture Stop------------\r");
    return h;
}

// 0 when this caller now owns the end: waits out an encode in progress first
int BeginStop()
{
    std::unique_lock<std::mutex> l(jpeg_codec.lock);
    // If the encode waited for succeeds, the video thread sets `stopping` in the same locked step
    // that clears `encoding`, so the check below gives -1 and that thread finishes the job. If it
    // fails, this caller takes over the end.
    jpeg_codec.idle.wait(l, [] { return !jpeg_codec.encoding; });
    const int s = jpeg_codec.JpegInfo.state;
    if (s == JPEG_STATE_IDLE || jpeg_codec.stopping) return -1;
    jpeg_codec.stopping = true;
    return 0;
}

// The flag picks the pause and the trace text; it does not check which kind of run is open, so
// either public stop ends whatever is active. Returns -1 when there is nothing to end or another
// thread is ending it.
int Stop(bool playback)
{
    Held h{};
    {
        std::lock_guard<std::mutex> c(jpeg_codec.control);
        if (BeginStop() != 0) return -1;
        h = Teardown(playback);
    }
    // Called after the control lock is released, because the callback may arm the next snapshot,
    // which takes that same non-recursive mutex.
    if (h.cb) h.cb(h.state);
    return 0;
}

// ---- encode ----

// one encode job: reservation, option, parameters, trigger, information
int EncodeJob(const Job& j, const jpeg_param_t& p, uint32_t reserve, const char* before_read, jpeg_info_t* info)
{
    // a reservation not taken would put the picture over the EXIF block and the thumbnail
    if (DevLayer_IoctlValue(j.fd, JPEG_IOCTL_ENCODE_RESERVED, reserve) < 0 ||
        DevLayer_IoctlValue(j.fd, JPEG_IOCTL_ENCODE_OPTION, 0) < 0) {
        PrintError("ioctl jpeg encode reservation");
        return -1;
    }
    uint8_t rec[JPEG_PARAM_LEN];
    JpegParam_Pack(p, rec, sizeof rec);
    if (DevLayer_Ioctl(j.fd, JPEG_IOCTL_SET_PARAM, rec, sizeof rec) < 0) {
        TRACE_E("set jpeg param failed:%d\n", errno);
        return -1;
    }
    if (DevLayer_IoctlValue(j.fd, JPEG_IOCTL_TRIGGER, 0) < 0) {
        TRACE_E("trigger jpeg failed:%d\n", errno);
        return -1;
    }
    if (before_read) TRACE_PRINT("%s\n", before_read);
    uint8_t b[JPEG_INFO_LEN];
    // A short read or a record that does not unpack leaves `info` unfit to judge, which is why its
    // state is looked at just when read_ok holds.
    const bool read_ok = DevLayer_Read(j.fd, b, sizeof b) == ssize_t(sizeof b) &&
                         JpegJobInfo_Unpack(b, sizeof b, info) == 0;
    if (!read_ok || info->state != JPEG_ENCODED_IMAGE) {
        TRACE_E("No data can get\n");
        if (read_ok && info->state == JPEG_MEM_SHORTAGE) TRACE_E("Memory Stortage\n");
        return -1;
    }
    // an engine must not claim more than it had room for
    if (info->image_size > p.dst_bufsize) {
        TRACE_E("No data can get\n");
        return -1;
    }
    return 0;
}

// what differs between a photo of the sensor frame and one of a decoded frame
struct Shape {
    uint32_t src_bytes;
    uint32_t width, height;
    uint32_t src_format, image_format;
    uint32_t thumb_w, thumb_h;
    uint32_t primary_w, primary_h;
    uint32_t primary_scale;
    bool decoded;
};

// the two jobs, the EXIF block and the file, the source already at the buffer's start
int EncodePhoto(const Job& j, const Shape& s)
{
    // The engine's buffer holds the source frame first and the JPEG output right behind it. Both
    // jobs read the same source, so nothing between them may write below this point.
    uint8_t* out = j.buffer + s.src_bytes;
    jpeg_param_t p{};
    p.src_bufsize = s.src_bytes;
    p.dst_bufsize = j.size - s.src_bytes;
    p.encode = 1;
    p.encode_width = s.width;
    p.encode_height = s.height;
    p.encode_source_format = s.src_format;
    p.encode_image_format = s.image_format;
    p.scale = 1;
    p.scaled_width = s.thumb_w;
    p.scaled_height = s.thumb_h;
    p.buffersize = 0;
    p.buffercount = 1;
    if (s.decoded) TRACE_PRINT("Get JPEG Encode information...\n");
    jpeg_info_t info{};
    // First job: the scaled thumbnail, with 136 bytes kept free behind the 6-byte head for the
    // EXIF block, two zero bytes and the thumbnail's own SOI.
    if (EncodeJob(j, p, kThumbReserve, nullptr, &info) != 0) return -1;
    TRACE_PRINT("Encode Thumbnail Complete\n");
    const uint32_t thumb_end = info.image_size;  // T, from the output's first byte
    // The least accepted end is 144, which leaves room for the two bytes of SOI at 140 and two of
    // EOI. It also keeps the subtraction for the thumbnail's length from wrapping.
    if (thumb_end < kThumbAt + 4) {
        TRACE_E("No data can get\n");
        return -1;
    }
    // the two reserved bytes between the block and the thumbnail's SOI
    out[EXIF_BLOCK_AT + EXIF_BLOCK_LEN] = 0;
    out[EXIF_BLOCK_AT + EXIF_BLOCK_LEN + 1] = 0;
    // SOI, the marker a JPEG stream starts with; it makes the bytes from here to the end of the
    // first job a complete picture that the EXIF block can point to.
    out[kThumbAt] = 0xFF;
    out[kThumbAt + 1] = 0xD8;
    // its SOI through its EOI, the end of the job's output
    const uint32_t thumb_len = thumb_end - kThumbAt;
    // For a first job that ends at 5,001 the block names offset 128 and a length of 5,001 - 140 =
    // 4,861 bytes.
    create_simple_EXIF(out + EXIF_BLOCK_AT, kThumbTiffOffset, thumb_len);
    TRACE_PRINT("Thumbnail Offst 0x%X Size 0x%X\n", kThumbTiffOffset, thumb_len);

    // the primary goes behind the block and the thumbnail, which become the APP1 segment
    const uint32_t reserve = (thumb_end - JPEG_ENCODE_HEAD_LEN + 3) / 4 * 4;
    // With a thumbnail ending at 5,001, the 4,995 bytes behind the head round up to a reservation
    // of 4,996, and the segment length is 4,998. The largest reservation that passes is 65,532,
    // the last multiple of 4 for which the two length bytes still fit.
    if (reserve + 2 > kSegmentMax) {
        TRACE_E("thumbnail of %u bytes: APP1 would pass 65535 bytes, no photo\n", thumb_len);
        return -1;
    }
    // The parameters of the first job are reused; just the scaling changes. A sensor photo passes
    // scale 0, as its primary has the size of the source, while a decoded frame passes 1.
    p.scale = s.primary_scale;
    p.scaled_width = s.primary_w;
    p.scaled_height = s.primary_h;
    if (EncodeJob(j, p, reserve, s.decoded ? "Get JPEG Encode information2..." : nullptr, &info) != 0) return -1;
    TRACE_PRINT("Primary Encode Complete\n");
    const uint32_t total = info.image_size;
    // The total counts from the first byte of the output, so it has to cover the head, the whole
    // reservation and at least four bytes of picture.
    if (total < JPEG_ENCODE_HEAD_LEN + reserve + 4) {
        TRACE_E("No data can get\n");
        return -1;
    }
    // The fourth byte of the output is the code of the marker after SOI. 0xE1 is APP1, the segment
    // in which readers look for EXIF.
    out[3] = 0xE1;
    if (s.decoded)
        TRACE_PRINT("----jpeg_param.src_bufsize:%d----i32BitstreamSize:%d\r\n", int(p.src_bufsize), int(total));
    else
        TRACE_PRINT("----jpeg_param.src_bufsize:%d----i32BitstreamSize:%d,%d*%d\r\n", int(p.src_bufsize), int(total),
                    int(s.primary_w), int(s.primary_h));
    const std::string path = std::string(j.dir) + "/" + j.name;
    TRACE_PRINT("-----fullFileName:%s-----\r\n", path.c_str());
    if (Write2File(path.c_str(), out, total) != 0) {
        TRACE_PRINT("write to file, errno=%d\n", errno);
        return -1;
    }
    TRACE_PRINT("Please check /mnt/nand1-2/photo/%s\n", j.name);
    return 0;
}

// ---- files ----

int SyncFolderOf(const std::string& unit_path)
{
    const size_t slash = unit_path.find_last_of('/');
    const std::string folder = slash == std::string::npos || slash == 0 ? "/" : unit_path.substr(0, slash);
    const int d = open(UnitPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return -1;
    const int rc = fsync(d);
    close(d);
    return rc;
}

// a photo that will not be kept leaves nothing behind
void RemovePhoto(const std::string& unit_path)
{
    // The unlink and the folder sync may change errno, while the caller still reports the error
    // that made the photo fail.
    const int saved = errno;
    unlink(UnitPath(unit_path).c_str());
    SyncFolderOf(unit_path);
    errno = saved;
}

// ---- playback ----

// 0 and the frame buffer mapped with its physical base, or -1 with nothing left open
int OpenScreen(int* fb_fd, uint8_t** video, uint32_t* paddr)
{
    const int probe = DevLayer_Open(kFbDevice, O_RDWR);
    if (probe >= 0) DevLayer_Close(probe);
    const int fd = DevLayer_Open(kFbDevice, O_RDWR);
    if (fd < 0) {
        PrintError("open fbdevice");
        return -1;
    }
    // The answer is not used beyond the call's success; the panel size comes from the constants
    // above.
    uint8_t var[kVarInfoLen] = {};
    if (DevLayer_Ioctl(fd, FBIOGET_VSCREENINFO, var, sizeof var) < 0) {
        PrintError("ioctl FBIOGET_VSCREENINFO");
        DevLayer_Close(fd);
        return -1;
    }
    void* m = DevLayer_Mmap(fd, kScreenBytes, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    TRACE_PRINT("pVideoBuffer = 0x%x\n", m == MAP_FAILED ? 0u : unsigned(uintptr_t(m)));
    if (m == MAP_FAILED) {
        TRACE_PRINT("LCD Video Map Failed!\n");
        DevLayer_Close(fd);
        return -1;
    }
    uint8_t b[4] = {};
    // without the base the engine would write to whatever address 0 is
    if (DevLayer_Ioctl(fd, IOCTL_LCD_GET_DMA_BASE, b, sizeof b) < 0) {
        PrintError("ioctl IOCTL_LCD_GET_DMA_BASE ");
        DevLayer_Munmap(m, kScreenBytes);
        DevLayer_Close(fd);
        return -1;
    }
    *fb_fd = fd;
    *video = static_cast<uint8_t*>(m);
    *paddr = GetLe32(b);
    return 0;
}

int OpenPlayback()
{
    int fb_fd = -1;
    uint8_t* video = nullptr;
    uint32_t paddr = 0;
    if (OpenScreen(&fb_fd, &video, &paddr) != 0) return -1;
    TRACE_PRINT("\nPanel size is %d x %d\n", kScreenW, kScreenH);
    // From here a failure has to undo the screen's mapping and descriptor by hand, because nothing
    // is in the record yet and a stop would not find them.
    TRACE_PRINT("Open jpegcodec device\n");
    Engine e;
    if (OpenEngine(&e) != 0) {
        DevLayer_Munmap(video, kScreenBytes);
        DevLayer_Close(fb_fd);
        return -1;
    }
    // A refused display mode is traced and playback goes on; it does not count as a failed open.
    if (DevLayer_IoctlValue(fb_fd, IOCTL_LCD_DISPLAY_MODE, kDisplayModeVideo) < 0) PrintError("ioctl display mode");
    TRACE_PRINT("------JpegInited!!!------\r");
    // All fields and the state appear in one locked step, so whoever sees JPEG_INIT here also sees
    // both devices complete.
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    JPEG_INFO_T& i = jpeg_codec.JpegInfo;
    i.fb_fd = fb_fd;
    i.pVideoBuffer = video;
    i.uVideoSize = kScreenBytes;
    i.fb_paddress = paddr;
    i.xres = kScreenW;
    i.yres = kScreenH;
    i.fd = e.fd;
    i.pJpegBuffer = e.buffer;
    i.jpeg_buffer_size = e.size;
    i.state = JPEG_INIT;
    return 0;
}

// the file to show, or the background picture in its place; -1 when neither opens
int OpenPicture(const char* file)
{
    // A null name goes straight to the background picture, the same way as a file that does not
    // open.
    const int fd = file ? open(UnitPath(file).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) return fd;
    TRACE_PRINT("JPEG_BACKGROUND = %s------------\n", JPEG_BACKGROUND);
    const int bg = open(UnitPath(JPEG_BACKGROUND).c_str(), O_RDONLY | O_CLOEXEC);
    if (bg < 0) TRACE_PRINT("open %s error!%s\n", file ? file : "(none)", strerror(errno));
    return bg;
}

// 1 ready for the next block, 0 not yet, -1 the engine's descriptor failed
int EngineReady(int fd)
{
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(fd, &wr);
    // A zero timeout makes this a poll. The waiting is left to JpegDecode, which counts its pauses
    // and gives up at a limit; an interrupted call counts as not ready and is simply tried again.
    timeval tv{0, 0};
    const int r = DevLayer_Select(fd + 1, nullptr, &wr, nullptr, &tv);
    if (r < 0 && errno == EINTR) return 0;
    if (r < 0) return -1;
    return r > 0 && FD_ISSET(fd, &wr) ? 1 : 0;
}

// Closes the picture file on every return path of JpegDecode; a negative descriptor is left alone.
struct Closer {
    int fd;
    ~Closer()
    {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// ---- snapshot ----

int API_JpegCaptureStart(const char* folder, const char* file_name, JpegCaptureCallBack callback)
{
    // Names that would not fit with their terminator are refused here, so the snprintf copies
    // below cannot cut them and the path written later is the one asked for.
    if (!folder || !file_name || strlen(folder) >= JPEG_NAME_LEN || strlen(file_name) >= JPEG_NAME_LEN) return -1;
    std::lock_guard<std::mutex> c(jpeg_codec.control);
    // Playback, an armed snapshot and an end still under way all show a state other than idle, and
    // each refuses the new snapshot.
    if (State() != JPEG_STATE_IDLE) return -1;
    const std::string path = std::string(folder) + "/" + file_name;
    if (create_multi_dir(path.c_str()) != 0) {
        TRACE_PRINT("-----------mkdir failed-----------\n");
        return -1;
    }
    // -2 is passed on as its own result, apart from the general -1, and before the engine is
    // opened, so there is nothing to release.
    if (PhotosAreMemos() && JudgeLocalNandForMemo() == -2) return -2;
    Engine e;
    if (OpenEngine(&e) != 0) return -1;
    {
        std::lock_guard<std::mutex> g(jpeg_codec.lock);
        JPEG_INFO_T& i = jpeg_codec.JpegInfo;
        i.fd = e.fd;
        i.pJpegBuffer = e.buffer;
        i.jpeg_buffer_size = e.size;
        i.state = JPEG_INIT;
    }
    if (State() != JPEG_INIT) return -1;
    // During this pause the state is JPEG_INIT, so frames offered by video threads are turned
    // away. A stop called now waits for the control lock and then ends the armed snapshot.
    SleepMs(kArmPauseMs);
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    JPEG_INFO_T& i = jpeg_codec.JpegInfo;
    snprintf(i.FileName, sizeof i.FileName, "%s", file_name);
    snprintf(i.DirName, sizeof i.DirName, "%s", folder);
    // Names, callback and CAPTURE_RUN are set under one lock; a video thread that sees the run
    // state therefore finds the folder, file and callback complete.
    i.CallBack = callback;
    i.state = CAPTURE_RUN;
    return 0;
}

// Meant to be offered every frame: it costs a short lock and returns -1 unless a snapshot is armed
// and free. A failed encode leaves the state at CAPTURE_RUN, so a later frame tries again; a
// successful one tears down and calls the callback on the video thread.
int API_JpegCaptureing(const uint8_t* frame, int kind)
{
    if (!frame) return -1;
    {
        // the first video thread to come takes the snapshot; the others pass by
        std::lock_guard<std::mutex> g(jpeg_codec.lock);
        if (jpeg_codec.JpegInfo.state != CAPTURE_RUN || jpeg_codec.encoding || jpeg_codec.stopping) return -1;
        jpeg_codec.encoding = true;
    }
    TRACE_PRINT("------------JPG Start Captureing------------\r");
    // Any kind but the sensor's is taken as a planar decoded frame of the fixed decoded size, so
    // the caller's frame must be at least that large.
    const int rc = kind == JPEG_CAPTURE_KIND_SENSOR
                       ? JpegEncode(frame)
                       : JpegEncode2(frame, kind, JPEG_DECODED_WIDTH, JPEG_DECODED_HEIGHT, JPEG_DECODED_WIDTH,
                                     JPEG_DECODED_HEIGHT);
    {
        std::lock_guard<std::mutex> g(jpeg_codec.lock);
        jpeg_codec.encoding = false;
        // the photo is taken once: from here on the end is ours
        if (rc == 0) jpeg_codec.stopping = true;
    }
    // Wakes a stop held in BeginStop, whether the encode succeeded or not.
    jpeg_codec.idle.notify_all();
    if (rc != 0) return -1;
    TRACE_PRINT("---------JPG Capture Success!--------\r");
    Held h = Teardown(false);
    if (h.cb) h.cb(h.state);
    return 0;
}

int API_JpegCaputureStop(void) { return Stop(false); }

int JpegEncode(const uint8_t* camera_base)
{
    const Job j = CurrentJob();
    if (!camera_base || j.fd < 0 || !j.buffer) return -1;
    const Shape s{kSensorBytes,      JPEG_SENSOR_WIDTH,     JPEG_SENSOR_HEIGHT, JPEG_SRC_YUYV422, JPEG_IMG_YUV422,
                  JPEG_SENSOR_WIDTH / 2, JPEG_SENSOR_HEIGHT / 2, JPEG_SENSOR_WIDTH,  JPEG_SENSOR_HEIGHT, 0, false};
    // Strictly more than frame plus 140 bytes is needed. Otherwise the destination size, computed
    // as buffer minus frame in unsigned arithmetic, would wrap or leave no place for the
    // thumbnail's SOI.
    if (j.size <= kSensorBytes + kThumbAt) {
        TRACE_E("JPEG engine buffer of %u bytes holds no sensor frame and its photo\n", j.size);
        return -1;
    }
    memcpy(j.buffer, camera_base + JPEG_SENSOR_OFFSET, kSensorBytes);
    return EncodePhoto(j, s);
}

int JpegEncode2(const uint8_t* frame, int kind, int width, int height, int primary_width, int primary_height)
{
    (void)kind;
    const Job j = CurrentJob();
    if (!frame || j.fd < 0 || !j.buffer) return -1;
    // Chroma planes have half the width and height, so odd sizes are refused; the thumbnail is
    // also half of each side, and the minimum of 2 keeps it at one pixel or more.
    if (width < 2 || height < 2 || width % 2 || height % 2 || primary_width < 1 || primary_height < 1) return -1;
    // One luma byte a pixel and two quarter-size chroma planes: 640 x 480 gives 460,800 bytes.
    // Computed in 64 bits so that large sizes are compared with the buffer before anything is
    // narrowed.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3 / 2;
    if (uint64_t(j.size) <= bytes + kThumbAt) {
        TRACE_E("JPEG engine buffer of %u bytes holds no %dx%d frame and its photo\n", j.size, width, height);
        return -1;
    }
    memcpy(j.buffer, frame, size_t(bytes));
    const Shape s{uint32_t(bytes),       uint32_t(width),          uint32_t(height),
                  JPEG_SRC_YUV420P,      JPEG_IMG_YUV420,          uint32_t(width / 2),
                  uint32_t(height / 2),  uint32_t(primary_width),  uint32_t(primary_height),
                  1,                     true};
    return EncodePhoto(j, s);
}

// Returns 0 when the bytes are flushed and, where photos are memos, the memo is registered. On
// failure the file is removed again. The memo takes its folder and name from the current job, not
// from `path`, so a call belongs inside a capture whose names match.
int Write2File(const char* path, const uint8_t* data, uint32_t length)
{
    if (!path || (!data && length)) return -1;
    const std::string unit_path = path;
    const int fd = open(UnitPath(unit_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        TRACE_PRINT("open file fail\n");
        return -1;
    }
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        // A signal before any byte was written is no failure; the same remainder is written again.
        // Short writes just advance `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += uint32_t(n);
    }
    // a photo cut short is no photo: it is neither kept nor registered
    const int write_errno = done < length ? (errno ? errno : EIO) : 0;
    const bool flushed = done == length && fsync(fd) == 0;
    // Saved before close, which may change errno. It is used when all bytes were written but the
    // flush failed.
    const int flush_errno = errno;
    close(fd);
    if (!flushed) {
        TRACE_E("write %s: %u of %u bytes: %s", path, done, length, strerror(write_errno ? write_errno : flush_errno));
        errno = write_errno ? write_errno : flush_errno;
        RemovePhoto(unit_path);
        return -1;
    }
    SyncFolderOf(unit_path);
    if (!PhotosAreMemos()) return 0;
    const Job j = CurrentJob();
    // Registration comes last, so the memo list does not name a photo whose data is not yet
    // flushed; if it fails, the file goes too and no unlisted photo stays behind.
    if (AddMemoToLocalNand(j.dir, j.name) != 0) {
        RemovePhoto(unit_path);
        return -1;
    }
    return 0;
}

// ---- playback ----

int API_JpegPlaybackStart(const char* file)
{
    std::lock_guard<std::mutex> c(jpeg_codec.control);
    const int s = State();
    if (s == PLAYBACK_RUN) {
        if (JpegDecode(file) != 0) return -1;
        TRACE_PRINT("---------JPG  PlayBack Success222!--------\r");
        return 1;
    }
    if (s != JPEG_STATE_IDLE) return s;
    if (OpenPlayback() != 0) return -1;
    const int now = State();
    if (now != JPEG_INIT) return now;
    TRACE_PRINT("---------JPG  PlayBack Start!--------\r");
    if (JpegDecode(file) != 0) return -1;
    // Set after the first decode succeeded; from then on a further start just decodes the next
    // file with the devices already open.
    SetState(PLAYBACK_RUN);
    TRACE_PRINT("---------JPG  PlayBack Success!--------\r");
    return 0;
}

int API_jpegPlaybackStop(void) { return Stop(true); }

// Reads the file into the engine's buffer, then has the engine decode it into the frame buffer.
// The callers hold the control lock, which keeps a stop from unmapping either buffer meanwhile.
int JpegDecode(const char* file)
{
    const Job j = CurrentJob();
    if (j.fd < 0 || !j.buffer || !j.video) return -1;
    if (j.size < kDecodeWindow) {
        TRACE_PRINT("JPEG Engine Buffer isn't enough\n");
        return -1;
    }
    memset(j.buffer, 0, kDecodeWindow);
    Closer pic{OpenPicture(file)};
    if (pic.fd < 0) return -1;
    struct stat st {};
    if (fstat(pic.fd, &st) != 0 || st.st_size <= 0) {
        TRACE_E("JPEG file %s: empty or unreadable", file ? file : JPEG_BACKGROUND);
        return -1;
    }
    // the bitstream has to leave room in the engine's window, or it is not read at all
    const uint64_t file_len = uint64_t(st.st_size);
    // Rounded up to 4 bytes, the file must stay below 716,800, so at least 4 bytes remain as
    // destination size. Checked before the first read, which would otherwise run past the window.
    if ((file_len + 3) / 4 * 4 >= kDecodeWindow) {
        TRACE_E("JPEG file of %llu bytes: past the %u-byte window", (unsigned long long)file_len, kDecodeWindow);
        return -1;
    }

    TRACE_PRINT("JPEG Header Parser:\n");
    uint32_t total = 0;
    int width = 0, height = 0;
    bool size_known = false;
    // counted in pauses, not read from a clock: the tests' recorded sleeps drive it
    int waited_ms = 0;
    while (total < file_len) {
        const int ready = EngineReady(j.fd);
        if (ready < 0) {
            PrintError("select jpegcodec");
            return -1;
        }
        if (ready == 0) {
            // the control lock is held: a wedged engine must neither spin nor hold every
            // snapshot and playback caller for ever
            if (waited_ms >= JPEG_ENGINE_READY_WAIT_MS) {
                TRACE_E("JPEG engine not ready for %d ms, %u of %llu bytes given: decode of %s failed\n", waited_ms,
                        total, (unsigned long long)file_len, file ? file : JPEG_BACKGROUND);
                return -1;
            }
            SleepMs(JPEG_ENGINE_READY_PAUSE_MS);
            waited_ms += JPEG_ENGINE_READY_PAUSE_MS;
            continue;
        }
        // The limit applies to one unbroken stretch of not being ready, not to the whole file; a
        // slow engine that keeps making progress is not cut off.
        waited_ms = 0;
        const size_t want = std::min<uint64_t>(kReadBlock, file_len - total);
        const ssize_t n = read(pic.fd, j.buffer + total, want);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after its size was taken. Going on would loop for
        // bytes that do not come.
        if (n <= 0) {
            TRACE_E("read JPEG file: %s", n < 0 ? strerror(errno) : "ends early");
            return -1;
        }
        total += uint32_t(n);
        if (size_known) continue;
        // Parsed again from the first byte after each read until it succeeds, because a long EXIF
        // segment can push the frame header past the first block. Failure here does not end the
        // decode.
        if (ParsingJPEG(j.buffer, total, &width, &height) == 0) {
            size_known = true;
            TRACE_PRINT("\t->Width %d, Height %d\n", width, height);
        } else {
            TRACE_PRINT("\t->Can't get image siz in %5d byte bistream\n", int(total));
        }
    }
    TRACE_PRINT("Bitstream is 0x%X Bytes\n", total);

    jpeg_param_t p{};
    p.encode = 0;
    if (size_known) {
        p.scale = 1;
        p.scaled_width = kScreenW;
        p.scaled_height = kScreenH;
    }
    p.dec_stride = kScreenW;
    // A file of 5,001 bytes gives an input of 5,004 and a destination size of 711,796. The padding
    // bytes are zero because the window was cleared before reading.
    const uint32_t input = (total + 3) / 4 * 4;
    TRACE_PRINT("Set Src Buffer is 0x%X Bytes\n", input);
    p.src_bufsize = input;
    p.dst_bufsize = kDecodeWindow - input;
    p.buffercount = 1;
    p.decode_output_format = JPEG_DEC_RGB565;
    p.paddr_dst = j.fb_paddress;
    // the engine writes through the physical address; the mapping's address is for the record
    p.vaddr_dst = uint32_t(uintptr_t(j.video));
    p.buffersize = 0;
    // The screen is blanked this late so that a file that is missing, too large or cut short
    // leaves the previous picture standing.
    memset(j.video, 0, j.video_size);

    uint8_t rec[JPEG_PARAM_LEN];
    JpegParam_Pack(p, rec, sizeof rec);
    if (DevLayer_Ioctl(j.fd, JPEG_IOCTL_SET_PARAM, rec, sizeof rec) < 0) {
        TRACE_E("set jpeg param failed:%d\n", errno);
        return -1;
    }
    if (DevLayer_IoctlValue(j.fd, JPEG_IOCTL_TRIGGER, 0) < 0) {
        TRACE_E("trigger jpeg failed:%d\n", errno);
        return -1;
    }
    uint8_t b[JPEG_INFO_LEN];
    jpeg_info_t info{};
    if (DevLayer_Read(j.fd, b, sizeof b) != ssize_t(sizeof b) || JpegJobInfo_Unpack(b, sizeof b, &info) != 0) {
        TRACE_E("read data error errno=%d\n", errno);
        return -1;
    }
    TRACE_PRINT("JPEG: Width %d, Height %d\n", int(info.width), int(info.height));
    switch (info.state) {
    case JPEG_DECODED_IMAGE:
        TRACE_PRINT("Decode Complete\n");
        TRACE_PRINT("Stride %d\n", int(info.dec_stride));
        TRACE_PRINT("Output size is %d x %d\n", int(p.scaled_width), int(p.scaled_height));
        return 0;
    case JPEG_DECODE_ERROR:
        TRACE_PRINT("Decode Error\n");
        return -1;
    case JPEG_MEM_SHORTAGE:
        TRACE_PRINT("Memory Shortage\n");
        return -1;
    case JPEG_DECODE_PARAM_ERROR:
        TRACE_PRINT("Decode Parameter Error\n");
        return -1;
    }
    return 0;
}

// Walks the markers to the baseline frame header and takes the size from it. -1 covers both a
// picture of another kind and data that ends too soon; the caller does not tell them apart and
// tries again with more bytes.
int ParsingJPEG(const uint8_t* data, uint32_t length, int* width, int* height)
{
    if (!data || !width || !height) return -1;
    struct Note {
        uint32_t at, size;
    } notes[10];
    int noted = 0;
    uint32_t i = 0;
    while (i < length) {
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        if (i + 1 >= length) return -1;
        const uint8_t m = data[i + 1];
        if (m == 0xC0) {
            // The header is FF C0, two length bytes, one precision byte, then height and width of
            // two bytes each: offsets 5 and 7, so 9 bytes must be present.
            if (uint64_t(i) + 9 > length) return -1;
            *height = GetBe16(data + i + 5);
            *width = GetBe16(data + i + 7);
            return 0;
        }
        // only baseline pictures are shown
        if ((m >= 193 && m <= 195) || (m >= 197 && m <= 203) || (m >= 205 && m <= 207)) return -1;
        // Segments with a length field that may stand before the frame header. Jumping over them
        // whole matters, since an EXIF thumbnail inside APP1 has a frame header of its own, with
        // the wrong size.
        const bool skipped = m == 0xC4 || m == 0xDA || m == 0xDB || (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
        if (skipped) {
            if (uint64_t(i) + 4 > length) return -1;
            const uint32_t seg = GetBe16(data + i + 2);
            // A table segment is 2 length bytes plus 65 for each table, one of identifier and 64
            // of values: 67 for one table, 132 for two.
            if (m == 0xDB && (seg < 2 || (seg - 2) % 65 != 0)) return -1;
            if (((m >= 0xE0 && m <= 0xEF) || m == 0xFE) && noted < 10) notes[noted++] = Note{i, seg};
            // The length counts itself but not the marker, hence the extra 2: an APP0 at offset 2
            // with length 16 leads to offset 20. A jump past the data ends the loop and gives -1.
            i += 2 + seg;
            continue;
        }
        // a fill byte: the marker comes with the next 0xFF
        i += m == 0xFF ? 1 : 2;
    }
    (void)notes;
    return -1;
}

// A copy taken under the lock. Its descriptors and pointers describe that moment and may be closed
// or unmapped soon after, so they are for inspection rather than for use.
JPEG_INFO_T JpegInfo_Get(void)
{
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    return jpeg_codec.JpegInfo;
}

// A null pointer brings the real pause back.
void JpegCodec_SetSleepForTest(void (*sleep_ms)(int ms)) { jpeg_codec.sleep.store(sleep_ms); }

// Waits for a running encode, then closes whatever is open without calling the snapshot's
// callback. The hook is cleared along with the record, so a test sets it again after a reset.
void JpegCodec_ResetForTest(void)
{
    std::lock_guard<std::mutex> c(jpeg_codec.control);
    Held h{};
    {
        std::unique_lock<std::mutex> l(jpeg_codec.lock);
        jpeg_codec.idle.wait(l, [] { return !jpeg_codec.encoding; });
        h = TakeHeldLocked();
    }
    jpeg_codec.sleep.store(nullptr);
    Release(h, false);
    std::lock_guard<std::mutex> g(jpeg_codec.lock);
    jpeg_codec.Forget();
    jpeg_codec.stopping = false;
}
