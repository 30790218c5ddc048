/*
 * Drives a memory-mapped capture device and gives out its frames by physical address. InitV4l sets
 * the device up and publishes the handle; a read then waits for the current buffer, asks for its
 * address and time stamp and, depending on the program's form, queues it again or leaves that to
 * TriggerV4LNextFrame. CloseV4LDevice withdraws the handle and undoes the start. One lock covers
 * the published handle, so work done through V4l_WithOpenCamera cannot overlap the release; frame
 * reads take no lock and must not run alongside the close.
 */
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "app/byte_order.h"
#include "app/trace.h"
#include "app/variant.h"
#include "board/dev_layer.h"

// Used by the first InitV4l of the process only; a later change does not reach the device.
int pal0_ntst1 = 0;

namespace {

constexpr const char* kFbDevice = "/dev/fb0";
constexpr uint32_t IOCTL_LCD_DISPLAY_MODE = 0x40047632;   // the value itself, no record
constexpr uint32_t kDisplayPreview = 5;
constexpr uint32_t kDisplayNormal = 1;
constexpr uint32_t kFormatCapture = 50;
constexpr uint32_t kViewWidth = 720, kViewHeight = 576;
// Smallest distance between paced frames, so about ten a second at most: stamps 67000 us apart
// lead to a sleep of 33000 us.
constexpr uint64_t kFramePaceUs = 100000;

struct V4lFormRow {
    ProgramKind kind;
    V4lForm form;
};
constexpr V4lFormRow kForms[] = {
    {ProgramKind::Station, {.sync_tries = 10, .sync_wait_us = 100000, .pace = true, .late_report_us = 0,
                            .requeue_in_read = true, .start_preview = true}},
    // the test program takes frames without pacing, requeues them after sending and shows no
    // preview
    {ProgramKind::Tarvisk, {.sync_tries = 100, .sync_wait_us = 10000, .pace = false, .late_report_us = 300000,
                            .requeue_in_read = false, .start_preview = false}},
};
static_assert(kForms[int(ProgramKind::Station)].kind == ProgramKind::Station);
static_assert(kForms[int(ProgramKind::Tarvisk)].kind == ProgramKind::Tarvisk);

struct V4l_Run {
    std::mutex lock;                        // the open camera against its close
    V4lInfo* open = nullptr;
    std::atomic<bool> vd_format_tried{false};
    // 0 means no frame so far. The value outlives a close, so the first frame of a session is
    // compared with the last one of the session before.
    std::atomic<uint64_t> prev_stamp{0};    // of all handles, microseconds
    std::atomic<void (*)(uint32_t)> sleep_us{nullptr};
    std::atomic<bool (*)(void)> stopped{nullptr};
};
V4l_Run v4l_run;

void SleepUs(uint32_t us)
{
    if (auto fn = v4l_run.sleep_us.load()) fn(us);
    else usleep(us);
}

// a descriptor above 0 (0 stands for "closed" in the handle), or -1 with errno
int OpenDevice(const char* path)
{
    int fd = DevLayer_Open(path, O_RDWR);
    if (fd == 0) {
        DevLayer_Close(0);
        errno = EBADF;
        return -1;
    }
    return fd;
}

int IoctlInt(int fd, uint32_t request, int32_t v)
{
    uint8_t b[V4L_INT_LEN];
    PutLe32(b, uint32_t(v));
    return DevLayer_Ioctl(fd, request, b, sizeof b);
}

int SetControl(int fd, uint32_t id, int32_t value)
{
    uint8_t b[V4L2_CONTROL_LEN];
    V4l2Control_Pack(v4l2_control{id, value}, b, sizeof b);
    return DevLayer_Ioctl(fd, VIDIOC_S_CTRL, b, sizeof b);
}

// Success is 1, so a caller must not test the result against 0.
int SensorControl(ENCODE_OBJ_t* obj, uint32_t id, int32_t value)
{
    if (!obj || !obj->Data) return -1;
    if (SetControl(static_cast<V4lInfo*>(obj->Data)->FD, id, value) < 0) {
        TRACE_PRINT("VIDIOC_S_CTRL fail\n");
        return -1;
    }
    return 1;
}

void QueueFrame(V4lInfo* info)
{
    uint8_t b[VIDEO_MMAP_LEN];
    VideoMmap_Pack(info->MMap, b, sizeof b);
    info->FrameFmt = int32_t(info->MMap.format);
    if (DevLayer_Ioctl(info->FD, VIDIOCMCAPTURE, b, sizeof b) < 0) {
        if (errno == EAGAIN) TRACE_PRINT("Cannot Sync\n");
        else TRACE_PRINT(" VIDIOCMCAPTURE %s\n", strerror(errno));
    }
}

// waits for buffer Frame; EINTR and EAGAIN are asked again, any other error takes the frame
int WaitFrame(V4lInfo* info, const V4lForm& form, const char* fail_text)
{
    // sync_tries counts the questions, not the waits. Ten tries with 100 ms between them give nine
    // sleeps, 0.9 s in all; a hundred tries with 10 ms give 99 sleeps, 0.99 s. The last failed try
    // returns without sleeping.
    for (int n = 1;; ++n) {
        if (IoctlInt(info->FD, VIDIOCSYNC, info->Frame) >= 0) return 0;
        if (errno != EINTR && errno != EAGAIN) {
            TRACE_PRINT("VIDIOCSYNC %s\n", strerror(errno));
            return 0;
        }
        if (n >= form.sync_tries) {
            TRACE_PRINT("%s\n", fail_text);
            return -1;
        }
        // a stop must not wait out a silent camera's whole second of retries
        if (auto stopped = v4l_run.stopped.load(); stopped && stopped()) return -1;
        SleepUs(form.sync_wait_us);
    }
}

void RequeueAndAdvance(V4lInfo* info)
{
    // Only the buffer index changes; format and size stay as InitV4l left them. With 2 buffers
    // Frame goes 0, 1, 0; with 0 reported, frames becomes 1 and Frame stays 0.
    info->MMap.frame = uint32_t(info->Frame);
    QueueFrame(info);
    // a driver that reports no frames still has the one being read
    int32_t frames = info->MBufs.frames < 1 ? 1 : info->MBufs.frames > VIDEO_MAX_FRAME ? VIDEO_MAX_FRAME : info->MBufs.frames;
    info->Frame = (info->Frame + 1) % frames;
}

// The close path, for a stop and for every start that failed: what was started is stopped
// in order, what was opened or mapped is given back.
void ReleaseV4l(V4lInfo* info)
{
    // Preview and capture are started only after the mapping, so without one there is nothing to
    // stop. The stop requests need the descriptor, which is therefore closed last.
    if (info->FD > 0 && info->pu8VidBuf) {
        IoctlInt(info->FD, VIDIOCSPREVIEW, 0);
        IoctlInt(info->FD, VIDIOCCAPTURE, 1);   // 1 stops this driver's capture
    }
    if (info->FbFD > 0) {
        DevLayer_IoctlValue(info->FbFD, IOCTL_LCD_DISPLAY_MODE, kDisplayNormal);
        DevLayer_Close(info->FbFD);
    }
    if (info->pu8VidBuf) DevLayer_Munmap(info->pu8VidBuf, size_t(info->MBufs.size));
    if (info->FD > 0) DevLayer_Close(info->FD);
    delete info;
}

}  // namespace

const V4lForm& V4l_Form() { return kForms[int(Variant().kind)].form; }

// Works on a descriptor of its own, closed on each way out. The value read back is traced but not
// compared, so 0 means only that both requests were accepted.
int set_sensor_vd_format(int standard)
{
    int fd = OpenDevice(V4L_DEVICE);
    if (fd < 0) {
        TRACE_PRINT("Can not open video device %s\n", strerror(errno));
        return -1;
    }
    TRACE_PRINT("set_sensor_vd_format: before=%d\n", standard);
    if (SetControl(fd, V4L_CID_STANDARD, standard) < 0) {
        TRACE_PRINT("set_sensor_vd_format VIDIOC_G_CTRL fail\n");
        DevLayer_Close(fd);
        return -1;
    }
    uint8_t b[V4L2_CONTROL_LEN];
    V4l2Control_Pack(v4l2_control{V4L_CID_STANDARD, 0}, b, sizeof b);
    if (DevLayer_Ioctl(fd, VIDIOC_G_CTRL, b, sizeof b) < 0) {
        TRACE_PRINT("get_sensor_vd_format VIDIOC_G_CTRL fail\n");
        DevLayer_Close(fd);
        return -1;
    }
    v4l2_control c;
    V4l2Control_Unpack(b, sizeof b, &c);
    TRACE_PRINT("set_sensor_vd_format: after=%d\n", c.value);
    DevLayer_Close(fd);
    return 0;
}

// The order counts: the mapping needs the size from VIDIOCGMBUF, and frames are requested and
// preview and capture started only once the buffers are mapped. A device that cannot be opened,
// lacks capture, cannot be mapped or refuses the window fails the start; the other refused
// requests only leave a trace.
int InitV4l(ENCODE_OBJ_t* obj, int width, int height)
{
    if (!obj) return -1;
    obj->Data = nullptr;
    // once per process, and not again after a failure
    if (!v4l_run.vd_format_tried.exchange(true)) set_sensor_vd_format(pal0_ntst1);

    // Zeroed, because ReleaseV4l goes by the descriptors and the mapping pointer to tell what
    // there is to undo, and is called from several points below.
    auto* info = new (std::nothrow) V4lInfo{};
    if (!info) return -1;
    info->FD = OpenDevice(V4L_DEVICE);
    if (info->FD < 0) {
        TRACE_PRINT("Can not open video device %s\n", strerror(errno));
        info->FD = 0;
        ReleaseV4l(info);
        return -1;
    }

    uint8_t cap[VIDEO_CAPABILITY_LEN] = {};
    if (DevLayer_Ioctl(info->FD, VIDIOCGCAP, cap, sizeof cap) < 0) {
        TRACE_PRINT("VIDIOCGCAP %s\n", strerror(errno));
        ReleaseV4l(info);
        return -1;
    }
    VideoCapability_Unpack(cap, sizeof cap, &info->Capab);
    if (!(info->Capab.type & VID_TYPE_CAPTURE)) {
        TRACE_PRINT("Fatal: grab device does not handle capture\n");
        ReleaseV4l(info);
        return -1;
    }

    // The current settings are read first, so that only depth and palette change and the rest goes
    // back as it came.
    uint8_t pict[VIDEO_PICTURE_LEN] = {};
    if (DevLayer_Ioctl(info->FD, VIDIOCGPICT, pict, sizeof pict) < 0) TRACE_PRINT("VIDIOCGPICT %s\n", strerror(errno));
    VideoPicture_Unpack(pict, sizeof pict, &info->Pict);
    info->Pict.depth = 16;
    info->Pict.palette = VIDEO_PALETTE_YUV422;
    VideoPicture_Pack(info->Pict, pict, sizeof pict);
    if (DevLayer_Ioctl(info->FD, VIDIOCSPICT, pict, sizeof pict) < 0) TRACE_PRINT("VIDIOCSPICT %s\n", strerror(errno));

    uint8_t mbuf[VIDEO_MBUF_LEN] = {};
    if (DevLayer_Ioctl(info->FD, VIDIOCGMBUF, mbuf, sizeof mbuf) < 0) TRACE_PRINT("VIDIOCGMBUF %s\n", strerror(errno));
    VideoMbuf_Unpack(mbuf, sizeof mbuf, &info->MBufs);
    const size_t maplen = info->MBufs.size > 0 ? size_t(info->MBufs.size) : 0;
    void* m = DevLayer_Mmap(info->FD, maplen, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (m == MAP_FAILED) m = DevLayer_Mmap(info->FD, maplen, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    if (m == MAP_FAILED) {
        TRACE_PRINT(" mmap error %s\n", strerror(errno));
        ReleaseV4l(info);
        return -1;
    }
    info->pu8VidBuf = static_cast<uint8_t*>(m);

    info->MMap = video_mmap{.frame = 0, .height = height, .width = width, .format = 0};
    QueueFrame(info);
    info->FrameFmt = 0;
    info->UseMMap = 1;
    // At 640 x 480 this is 614400 bytes, two per pixel to match the 16-bit depth set above.
    info->FrameSize = width * height * 2;
    info->Frame = 0;

    // The display is optional: when it cannot be opened FbFD stays 0 and the camera still starts.
    info->FbFD = OpenDevice(kFbDevice);
    if (info->FbFD < 0) {
        TRACE_PRINT("open %s %s\n", kFbDevice, strerror(errno));
        info->FbFD = 0;
    } else if (DevLayer_IoctlValue(info->FbFD, IOCTL_LCD_DISPLAY_MODE, kDisplayPreview) < 0) {
        TRACE_PRINT("display mode %u %s\n", kDisplayPreview, strerror(errno));
    }
    if (V4l_Form().start_preview && IoctlInt(info->FD, VIDIOCSPREVIEW, 1) < 0)
        TRACE_PRINT("preview %s\n", strerror(errno));

    // RequeueAndAdvance reuses this record, so later requests carry this format too.
    info->MMap.format = kFormatCapture;
    QueueFrame(info);

    info->Win = video_window{.x = 0, .y = 0, .width = kViewWidth, .height = kViewHeight,
                             .chromakey = 0, .flags = 0, .clips = 0, .clipcount = 0};
    TRACE_PRINT("User Packet View Win Width , Height = %d, %d\n", int(info->Win.width), int(info->Win.height));
    TRACE_PRINT("User Packet View Win Position X , Y = %d, %d\n", int(info->Win.x), int(info->Win.y));
    uint8_t win[VIDEO_WINDOW_LEN];
    VideoWindow_Pack(info->Win, win, sizeof win);
    if (DevLayer_Ioctl(info->FD, VIDIOCSWIN, win, sizeof win) < 0) {
        TRACE_PRINT("User VIDIOCSWIN error\n");
        ReleaseV4l(info);
        return -1;
    }

    if (IoctlInt(info->FD, VIDIOCCAPTURE, 0) < 0) TRACE_PRINT("VIDIOCCAPTURE %s\n", strerror(errno));

    // Published last, so V4l_WithOpenCamera cannot reach a camera that is half set up or being
    // released by a failure above.
    std::lock_guard<std::mutex> g(v4l_run.lock);
    v4l_run.open = info;
    obj->Data = info;
    return 0;
}

// A failure on the way leaves Frame where it was, so the next call asks for the same buffer.
int ReadV4LPicture(ENCODE_OBJ_t* obj, uint32_t* frame, uint32_t* time_ms)
{
    if (!obj || !obj->Data) return -1;
    auto* info = static_cast<V4lInfo*>(obj->Data);
    const V4lForm& form = V4l_Form();
    if (WaitFrame(info, form, " V4L fail") != 0) return -1;

    uint8_t b[V4L2_BUFFER_LEN] = {};
    PutLe32(b, uint32_t(info->Frame));
    if (DevLayer_Ioctl(info->FD, VIDIOCGFRAMEINFO, b, sizeof b) < 0) {
        TRACE_PRINT("frame information %s\n", strerror(errno));
        return -1;
    }
    v4l2_frame_info f;
    V4l2FrameInfo_Unpack(b, sizeof b, &f);
    // Widened before the product, since seconds times 1000000 pass 32 bits from 4295 s on. 5 s and
    // 250000 us give 5250000, handed out as 5250 ms.
    info->TimeStamp = uint64_t(f.ts_sec) * 1000000 + f.ts_usec;

    const uint64_t prev = v4l_run.prev_stamp.load();
    // Skipped for the first frame, which has nothing to compare with, and for a stamp that went
    // back, where the unsigned difference would wrap to a huge gap.
    if (prev && info->TimeStamp >= prev) {
        const uint64_t gap = info->TimeStamp - prev;
        if (form.pace && gap < kFramePaceUs) SleepUs(uint32_t(kFramePaceUs - gap));
        if (!form.pace && gap > form.late_report_us) TRACE_PRINT("V4L get raw picture over %lld us\n", (long long)gap);
    }
    v4l_run.prev_stamp.store(info->TimeStamp);

    if (frame) *frame = f.m;
    // In this form the buffer stays out of the queue until TriggerV4LNextFrame, and time_ms is
    // left untouched.
    if (!form.requeue_in_read) return 0;
    if (time_ms) *time_ms = uint32_t(info->TimeStamp / 1000);
    RequeueAndAdvance(info);
    return 0;
}

void V4l_SetStopCheck(bool (*stopped)(void)) { v4l_run.stopped.store(stopped); }

int TriggerV4LNextFrame(ENCODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return -1;
    auto* info = static_cast<V4lInfo*>(obj->Data);
    // When this wait fails the buffer is not queued and Frame does not move on.
    if (WaitFrame(info, V4l_Form(), "TriggerV4LNextFrame: V4L fail") != 0) return -1;
    RequeueAndAdvance(info);
    return 0;
}

void CloseV4LDevice(ENCODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return;
    auto* info = static_cast<V4lInfo*>(obj->Data);
    {
        // Waits for a running V4l_WithOpenCamera callback. Once open is null no new one can get
        // the handle, so the release can run outside the lock.
        std::lock_guard<std::mutex> g(v4l_run.lock);
        if (v4l_run.open == info) v4l_run.open = nullptr;
    }
    ReleaseV4l(info);
    obj->Data = nullptr;
}

int SetSensorBrigness(ENCODE_OBJ_t* obj, int32_t value) { return SensorControl(obj, V4L_CID_BRIGHTNESS, value); }
int SetSensorContrast(ENCODE_OBJ_t* obj, int32_t value) { return SensorControl(obj, V4L_CID_CONTRAST, value); }
int SetSensorColor(ENCODE_OBJ_t* obj, int32_t value) { return SensorControl(obj, V4L_CID_COLOR, value); }

int V4l_WithOpenCamera(const std::function<void(ENCODE_OBJ_t*)>& fn)
{
    // Held while fn runs, so fn must not close the camera or call this function again: the mutex
    // is not recursive and the thread would block itself. The handle passed is a local one, so fn
    // must not keep its address.
    std::lock_guard<std::mutex> g(v4l_run.lock);
    if (!v4l_run.open) return -1;
    ENCODE_OBJ_t obj;
    obj.Data = v4l_run.open;
    fn(&obj);
    return 0;
}

void V4l_SetSleepForTest(void (*sleep_us)(uint32_t)) { v4l_run.sleep_us.store(sleep_us); }

void V4l_ResetForTest()
{
    v4l_run.vd_format_tried.store(false);
    v4l_run.prev_stamp.store(0);
    v4l_run.sleep_us.store(nullptr);
    v4l_run.stopped.store(nullptr);
    std::lock_guard<std::mutex> g(v4l_run.lock);
    // Only forgets the pointer; the camera itself is neither closed nor freed.
    v4l_run.open = nullptr;
}
