// The scaler and frame-buffer handles of the video pipeline over the PC scaler and frame
// buffer: double buffering judged by the pans and the visible screen, the centred forms,
// the 32-bit frame buffer (a test driver in place of /dev/fb0) and the failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/byte_order.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "board/pc_vpe.h"
#include "support/dev_driver_suite.h"
#include "support/synthetic_yuv.h"
#include "support/trace_capture.h"
#include "support/vpe_judge.h"

namespace {

constexpr int W = 640, H = 480;
// Bytes in one 16-bit screen: 640 x 480 x 2 = 614400. The frame buffer holds two, so this is also
// the offset of the lower screen.
constexpr size_t kScreen565 = size_t(W) * H * 2;

// a decoder handle whose output planes hold a picture of our choosing
struct FakeDecoder {
    // Must stay declared before addr: members are initialised in declaration order, and addr maps
    // this vector's storage. The vector must not be resized afterwards, or the mapped address
    // would point at freed memory.
    std::vector<uint8_t> yuv;
    uint32_t addr;
    H264DecInfo info{};
    DECODE_OBJ_t obj;
    FakeDecoder(int w, int h) : yuv(size_t(w) * h * 3 / 2), addr(DevPhys_Map(yuv.data(), yuv.size()))
    {
        info.Profile.coded.data[0] = addr;
        info.Profile.coded.data[1] = addr + uint32_t(w * h);
        info.Profile.coded.data[2] = addr + uint32_t(w * h * 5 / 4);
        // The handle points into this same object, so use the object where it was built; a copy's
        // handle would still lead to the first one.
        obj.Data = &info;
    }
    // Runs before the members are destroyed, so the mapping goes while its memory still exists.
    ~FakeDecoder() { DevPhys_Unmap(addr); }
    // Draws picture t into the mapped planes, leaving their addresses as they are. The size must
    // be the one given to the constructor, because the copy takes as many bytes as the handle
    // holds.
    void Show(int w, int h, int t)
    {
        SyntheticYuv p(w, h);
        p.Draw(t, true);
        memcpy(yuv.data(), p.bytes.data(), yuv.size());
    }
};

// The visible screen as little-endian bytes, the form in which VpeJudge_Convert's pictures are
// compared: pixel 0xF800 becomes 00 F8.
std::vector<uint8_t> ScreenBytes()
{
    std::vector<uint16_t> s = PcFb_Screen();
    std::vector<uint8_t> b(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) PutLe16(b.data() + 2 * i, s[i]);
    return b;
}

// Counts calls that succeeded. A refused open is left out, so opens and closes balance in failure
// cases too.
int Count(const char* path, DevOp op)
{
    int n = 0;
    for (const DevCall& c : DevLayer_Calls(path)) n += c.op == op && c.result >= 0;
    return n;
}

using VpeTest = DevDriverSuite;

TEST_F(VpeTest, FrameBufferOpensBothScreensCleared)
{
    TraceCapture tc;
    DECODE_OBJ_t fb;
    ASSERT_EQ(InitVpost(&fb), 0);
    auto* info = static_cast<VpostInfo*>(fb.Data);
    EXPECT_EQ(info->BufferSize, 2 * kScreen565);
    EXPECT_TRUE(tc.Contains("FB ---> width =640, height = 480, bpp=2"));
    // Samples about 300 of the 1228800 bytes. The step is no multiple of the 1280-byte line, so
    // the samples spread over the columns.
    for (size_t i = 0; i < info->BufferSize; i += 4099) ASSERT_EQ(info->VideoBuffer[i], 0);
    EXPECT_EQ(PcFb_VideoEnable(), 1u);
    EXPECT_EQ(PcFb_DisplayMode(), 1u);
    // The scaler is given device addresses while the tests read through the pointer; both must
    // mean the same memory.
    EXPECT_EQ(DevPhys_Ptr(info->FBAddr, info->BufferSize), info->VideoBuffer);
    // the frame buffer tells of the second screen and keeps the OSD plane behind it
    uint8_t var[FB_VAR_INFO_LEN];
    memcpy(var, info->Var.raw, sizeof var);
    // Byte 12 of the screen info is the virtual height: 960 lines make two screens of 480.
    EXPECT_EQ(GetLe32(var + 12), 960u);
    CloseVpost(&fb);
    EXPECT_EQ(fb.Data, nullptr);
    EXPECT_EQ(Count("/dev/fb0", DevOp::Open), Count("/dev/fb0", DevOp::Close));

    // each failure leaves nothing open
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        const char* trace;
    };
    const Case cases[] = {
        {"open", DevOp::Open, 0, "open vpost device fail "},
        {"screen info", DevOp::Ioctl, FBIOGET_VSCREENINFO, "ioctl FBIOGET_VSCREENINFO fail "},
        {"base", DevOp::Ioctl, IOCTL_LCD_GET_DMA_BASE, "ioctl IOCTL_LCD_GET_DMA_BASE fail "},
        {"map", DevOp::Mmap, 0, "LCD Video Map Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log for each case keeps the opens of earlier cases out of the balance
        // below.
        DevLayer_ClearCalls();
        tc.Clear();
        DevLayer_Refuse("/dev/fb0", c.op, c.request, EIO);
        EXPECT_EQ(InitVpost(&fb), -1);
        EXPECT_EQ(fb.Data, nullptr);
        EXPECT_TRUE(tc.Contains(c.trace));
        EXPECT_EQ(Count("/dev/fb0", DevOp::Open), Count("/dev/fb0", DevOp::Close));
    }
    // a refused video enable is only reported
    tc.Clear();
    DevLayer_Refuse("/dev/fb0", DevOp::Ioctl, IOCTL_LCD_VIDEO_ENABLE, EIO);
    ASSERT_EQ(InitVpost(&fb), 0);
    EXPECT_TRUE(tc.Contains("ioctl FBIOGET_VSCREENINFO fail "));
    CloseVpost(&fb);
}

// Pictures go alternately into the lower and the upper screen, and each becomes visible at
// the next call; the visible screen is libswscale's picture of the same planes. Closing the
// frame buffer shows the upper screen again.
TEST_F(VpeTest, DoubleBufferingShowsEachPictureOneCallLater)
{
    DECODE_OBJ_t fb, vpe;
    // The frame buffer comes first, since the scaler's set-up takes its handle.
    ASSERT_EQ(InitVpost(&fb), 0);
    TraceCapture tc;
    ASSERT_EQ(InitVpe(&vpe, &fb, W, H), 0);
    EXPECT_TRUE(tc.Contains("InitVpe----->253"));
    EXPECT_EQ(PcVpe_IoSet(), 90);
    EXPECT_EQ(PcVpe_MmuMode(), 0);
    const uint32_t base = static_cast<VpostInfo*>(fb.Data)->FBAddr;

    FakeDecoder dec(W, H);
    std::vector<std::vector<uint8_t>> shown;
    std::vector<std::vector<uint8_t>> want;
    for (int i = 0; i < 4; ++i) {
        // Times 0, 10, 20 and 30 give different pictures, so a late or swapped screen can't pass
        // for the right one.
        dec.Show(W, H, 10 * i);
        // The expected picture has to be made now, as the next round draws over the same planes.
        want.push_back(VpeJudge_Convert(dec.yuv.data(), W, H, W, H, 2));
        ASSERT_EQ(FormatConversion(&vpe, &fb, &dec.obj), 0);
        shown.push_back(ScreenBytes());
    }
    EXPECT_EQ(PcFb_Pans(), (std::vector<uint32_t>{0, 480, 0, 480}));
    auto jobs = PcVpe_Jobs();
    ASSERT_EQ(jobs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(jobs[i].t.dest_addrPac, i % 2 ? base : base + kScreen565) << i;
        EXPECT_EQ(jobs[i].t.src_addrPacY, dec.addr);
        EXPECT_EQ(jobs[i].t.dest_format, uint32_t(VPE_DST_PACKET_RGB565));
        EXPECT_EQ(jobs[i].t.algorithm, uint32_t(VPE_SCALE_DDA));
    }
    EXPECT_EQ(shown[0], std::vector<uint8_t>(kScreen565, 0)) << "nothing visible after the first call";
    // Screen i is compared with picture i - 1. The fourth picture has no later call to show it, so
    // it is not compared.
    for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(shown[i] == want[i - 1]) << "call " << i;

    CloseVpe(&vpe);
    EXPECT_EQ(vpe.Data, nullptr);
    CloseVpost(&fb);
    EXPECT_EQ(PcFb_PanY(), 0u);
    // The last call wrote its picture into the upper screen, so zeros here show that it does not
    // stay visible after the close.
    EXPECT_EQ(ScreenBytes(), std::vector<uint8_t>(kScreen565, 0));
    EXPECT_EQ(Count(VPE_DEVICE, DevOp::Open), Count(VPE_DEVICE, DevOp::Close));
}

// The narrower picture of the camera view: centred on the line by the offsets, moved down
// by (480 - height) x 640 bytes (120 lines at 240); a resolution change fills with 16.
TEST_F(VpeTest, CentredPictureOfTheCameraView)
{
    DECODE_OBJ_t fb, vpe;
    ASSERT_EQ(InitVpost(&fb), 0);
    TraceCapture tc;
    ASSERT_EQ(InitVpe2(&vpe, &fb, 320, 240, 320, 240), 0);
    EXPECT_TRUE(tc.Contains("InitVpe2----->323"));
    auto* info = static_cast<VpeInfo*>(vpe.Data);
    // (640 - 320) / 2 = 160 pixels on each side.
    EXPECT_EQ(info->Setting.dest_leftoffset, 160u);
    EXPECT_EQ(info->Setting.dest_rightoffset, 160u);
    auto* fbi = static_cast<VpostInfo*>(fb.Data);

    FakeDecoder dec(320, 240);
    dec.Show(320, 240, 3);
    ASSERT_EQ(FormatConversion2(&vpe, &fb, &dec.obj, 240), 0);
    // The second call is needed to pan to the lower screen, where the first one put its picture.
    ASSERT_EQ(FormatConversion2(&vpe, &fb, &dec.obj, 240), 0);
    // (480 - 240) x 640 = 153600 bytes, which is 120 lines of 1280 bytes below the start of the
    // lower screen.
    EXPECT_EQ(PcVpe_Jobs()[0].t.dest_addrPac, fbi->FBAddr + kScreen565 + 120 * 1280);
    std::vector<uint8_t> s = ScreenBytes();
    std::vector<uint8_t> want = VpeJudge_Convert(dec.yuv.data(), 320, 240, 320, 240, 2);
    int bad_lines = 0, lit_border = 0;
    for (int r = 0; r < H; ++r) {
        const uint8_t* line = s.data() + size_t(r) * 1280;
        const bool inside = r >= 120 && r < 360;
        // Offsets are in bytes at two a pixel: the picture starts 160 pixels, or 320 bytes, into
        // the line and is 640 bytes wide.
        if (inside) bad_lines += memcmp(line + 320, want.data() + size_t(r - 120) * 640, 640) != 0;
        for (int x = 0; x < 1280; ++x)
            if (!inside || x < 320 || x >= 960) lit_border += line[x] != 0;
    }
    EXPECT_EQ(bad_lines, 0);
    EXPECT_EQ(lit_border, 0);

    update_vpe_resolution(&vpe, &fb, 640, 480, 480, 360);
    EXPECT_EQ(info->Setting.dest_width, 480u);
    // (640 - 480) / 2 = 80 pixels on each side for the new width.
    EXPECT_EQ(info->Setting.dest_leftoffset, 80u);
    EXPECT_EQ(info->Setting.src_width, 640u);
    // BufferSize takes in both screens, so the fill is checked on the hidden one as well.
    for (size_t i = 0; i < fbi->BufferSize; i += 997) ASSERT_EQ(fbi->VideoBuffer[i], 16);
    CloseVpe(&vpe);
    CloseVpost(&fb);
}

// A refused wait or trigger closes the scaler; later calls do not touch the closed handle.
TEST_F(VpeTest, ScalerFailureClosesTheHandle)
{
    struct Case {
        const char* name;
        uint32_t request;
        bool second_form;
        const char* trace;
    };
    const Case cases[] = {
        {"wait", VPE_WAIT_INTERRUPT, false, "FormatConversion: VPE_WAIT_INTERRUPT failed: Input/output error"},
        {"transform", VPE_SET_FORMAT_TRANSFORM, false, "VPE_IO_GET fail"},
        {"trigger", VPE_TRIGGER, false, "VPE_TRIGGER info fail"},
        {"wait, view form", VPE_WAIT_INTERRUPT, true, "FormatConversion2: VPE_WAIT_INTERRUPT failed"},
    };
    FakeDecoder dec(W, H);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DECODE_OBJ_t fb, vpe;
        ASSERT_EQ(InitVpost(&fb), 0);
        ASSERT_EQ(InitVpe(&vpe, &fb, W, H), 0);
        // Cleared after the set-up, so that the single close counted below can only come from the
        // failing conversion.
        DevLayer_ClearCalls();
        TraceCapture tc;
        DevLayer_Refuse(VPE_DEVICE, DevOp::Ioctl, c.request, EIO);
        // The same call is made twice, first to fail and then on the closed handle. A height of
        // 480 gives a downward shift of (480 - 480) x 640 = 0, so a full-size picture suits both
        // forms.
        auto run = [&] { return c.second_form ? FormatConversion2(&vpe, &fb, &dec.obj, 480) : FormatConversion(&vpe, &fb, &dec.obj); };
        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(tc.Contains(c.trace));
        // Only the view form prints this line, so the check also requires it to be missing for the
        // plain form.
        EXPECT_EQ(tc.Contains("!!!!!!!!!!!!!!FormatConversion fail!!!!!!"), c.second_form);
        EXPECT_EQ(vpe.Data, nullptr);
        EXPECT_EQ(Count(VPE_DEVICE, DevOp::Close), 1);
        // The log size before the second run: if it has not grown afterwards, that run failed
        // before reaching the device.
        const size_t calls = DevLayer_Calls(VPE_DEVICE).size();
        EXPECT_EQ(run(), -1);
        EXPECT_EQ(DevLayer_Calls(VPE_DEVICE).size(), calls) << "the closed handle is left alone";
        CloseVpe(&vpe);
        CloseVpost(&fb);
    }
}

// The pan takes whole screens only; the screen picture follows it.
TEST_F(VpeTest, PanChoosesTheVisibleScreen)
{
    DECODE_OBJ_t fb;
    ASSERT_EQ(InitVpost(&fb), 0);
    auto* info = static_cast<VpostInfo*>(fb.Data);
    // the lower screen white, the upper one black
    memset(info->VideoBuffer + kScreen565, 0xFF, kScreen565);
    // Valid starts are 0 and 480. The values try half a screen, one line to either side of 480,
    // and the first line past the buffer.
    for (uint32_t y : {240u, 479u, 481u, 960u}) {
        // Reset each time, or an EINVAL left by the previous value would satisfy the check.
        errno = 0;
        EXPECT_EQ(Vpost_Pan(info, y), -1) << y;
        EXPECT_EQ(errno, EINVAL);
    }
    // Refused pans must not reach the frame buffer's record.
    EXPECT_TRUE(PcFb_Pans().empty());
    ASSERT_EQ(Vpost_Pan(info, 480), 0);
    ASSERT_EQ(PcFb_WriteScreenNow(), 0);
    png_image img;
    memset(&img, 0, sizeof img);
    // libpng's simplified reader expects a zeroed structure with the version set before the first
    // call.
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, root_->Path(PcFb_ScreenPath()).c_str()));
    // The format must be chosen before PNG_IMAGE_SIZE, which works out the buffer from it: 640 x
    // 480 x 3 = 921600 bytes.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
    EXPECT_EQ(rgb[0], 255);
    // The first and last bytes belong to opposite corners; a pan short of 480 would leave black
    // lines at the top.
    EXPECT_EQ(rgb[rgb.size() - 1], 255);
    CloseVpost(&fb);
    // The 0 comes from closing, which pans back to the upper screen.
    EXPECT_EQ(PcFb_Pans(), (std::vector<uint32_t>{480, 0}));
}

// ---- a 32-bit frame buffer in place of /dev/fb0 ----

struct Fb32 {
    std::mutex lock;
    std::vector<uint8_t> mem;
    uint32_t phys = 0;
    std::vector<uint32_t> pans;
};
Fb32 fb32;

// The first open allocates two screens, 640 x 480 x 4 x 2 = 2457600 bytes, and maps them. Later
// opens find the memory in place and keep its contents and address until the reset.
int Fb32Open(DevFile*)
{
    std::lock_guard<std::mutex> g(fb32.lock);
    if (fb32.mem.empty()) {
        fb32.mem.assign(size_t(W) * H * 4 * 2, 0);
        fb32.phys = DevPhys_Map(fb32.mem.data(), fb32.mem.size());
    }
    return 0;
}

// Answers the requests the frame buffer handle makes and gives -ENOTTY for others. The screen info
// is zeroed and then filled at fixed byte offsets: width at 0, height at 4, virtual height (960)
// at 12 and bits per pixel at 24.
int Fb32Ioctl(DevFile*, uint32_t req, DevIoctlArg a)
{
    std::lock_guard<std::mutex> g(fb32.lock);
    switch (req) {
    case FBIOGET_VSCREENINFO:
        memset(a.block, 0, a.len);
        PutLe32(a.block, W);
        PutLe32(a.block + 4, H);
        PutLe32(a.block + 12, 2 * H);
        PutLe32(a.block + 24, 32);
        return 0;
    case IOCTL_LCD_GET_DMA_BASE:
        PutLe32(a.block, fb32.phys);
        return 0;
    case FBIOPAN_DISPLAY:
        // Only the line offset is recorded; no screen is switched, so the test reads the memory
        // directly.
        fb32.pans.push_back(GetLe32(a.block + FB_VAR_YOFFSET));
        return 0;
    case IOCTL_LCD_VIDEO_ENABLE:
    case IOCTL_LCD_DISPLAY_MODE:
        return 0;
    }
    return -ENOTTY;
}

void* Fb32Mmap(DevFile*, size_t len, off_t off, int* err)
{
    std::lock_guard<std::mutex> g(fb32.lock);
    // A map has to start at 0 and fit inside the two screens. A longer one would let the caller
    // write past the vector.
    if (off != 0 || len > fb32.mem.size()) {
        *err = EINVAL;
        return nullptr;
    }
    return fb32.mem.data();
}

// The address is unmapped before the vector is emptied, while it still refers to live memory. An
// empty vector makes the next open allocate and map again.
void Fb32Reset()
{
    std::lock_guard<std::mutex> g(fb32.lock);
    if (fb32.phys) DevPhys_Unmap(fb32.phys);
    fb32.phys = 0;
    fb32.mem.clear();
    fb32.pans.clear();
}

// There is no munmap callback because the pixels belong to fb32, not to a mapping, and stay until
// the reset.
const DevDriver kFb32 = {.name = "fb32", .open = Fb32Open, .close = nullptr, .ioctl = Fb32Ioctl, .mmap = Fb32Mmap,
                         .munmap = nullptr, .read = nullptr, .write = nullptr, .reset = Fb32Reset};

TEST_F(VpeTest, ThirtyTwoBitFrameBufferGetsRgb888)
{
    // Has to come before InitVpost, which opens /dev/fb0.
    DevLayer_RegisterForTest("/dev/fb0", &kFb32);
    DECODE_OBJ_t fb, vpe;
    TraceCapture tc;
    ASSERT_EQ(InitVpost(&fb), 0);
    EXPECT_TRUE(tc.Contains("FB ---> width =640, height = 480, bpp=4"));
    EXPECT_EQ(static_cast<VpostInfo*>(fb.Data)->BufferSize, uint32_t(W * H * 4 * 2));
    ASSERT_EQ(InitVpe(&vpe, &fb, W, H), 0);
    FakeDecoder dec(W, H);
    dec.Show(W, H, 5);
    ASSERT_EQ(FormatConversion(&vpe, &fb, &dec.obj), 0);
    ASSERT_EQ(FormatConversion(&vpe, &fb, &dec.obj), 0);
    auto jobs = PcVpe_Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].t.dest_format, uint32_t(VPE_DST_PACKET_RGB888));
    // The first job goes to the lower screen, now 640 x 480 x 4 = 1228800 bytes in, twice the
    // 16-bit offset.
    EXPECT_EQ(jobs[0].t.dest_addrPac, fb32.phys + uint32_t(W * H * 4));
    EXPECT_EQ(fb32.pans, (std::vector<uint32_t>{0, 480}));
    std::vector<uint8_t> want = VpeJudge_Convert(dec.yuv.data(), W, H, W, H, 4);
    // Compares the lower screen, which the second pan made visible, at four bytes a pixel.
    EXPECT_EQ(memcmp(fb32.mem.data() + size_t(W) * H * 4, want.data(), want.size()), 0);
    CloseVpe(&vpe);
    CloseVpost(&fb);
}

}  // namespace
