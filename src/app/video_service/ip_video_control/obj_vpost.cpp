/*
 * Opens the frame buffer, reads its geometry and physical address, and maps two screens' worth of
 * memory that the scaler draws into. The screen record read at init is kept whole, since each pan
 * sends a copy of it with only the offsets changed. InitVpost has to succeed before Vpost_Pan or
 * the scaler can use the handle, and the scaler must have stopped drawing before CloseVpost.
 */
#include "app/video_service/ip_video_control/obj_vpost.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "app/byte_order.h"
#include "app/trace.h"
#include "board/dev_layer.h"

namespace {

constexpr const char* kFbDevice = "/dev/fb0";

void Release(VpostInfo* info)
{
    // The mapping goes before the descriptor, and BufferSize must be the length that was mapped.
    // FD must already hold the result of the open, because 0 counts as a valid descriptor.
    if (info->VideoBuffer) DevLayer_Munmap(info->VideoBuffer, info->BufferSize);
    if (info->FD >= 0) DevLayer_Close(info->FD);
    delete info;
}

}  // namespace

int InitVpost(DECODE_OBJ_t* obj)
{
    if (!obj) return -1;
    obj->Data = nullptr;
    auto* info = new (std::nothrow) VpostInfo{};
    if (!info) return -1;
    info->FD = DevLayer_Open(kFbDevice, O_RDWR);
    if (info->FD < 0) {
        TRACE_PRINT("open vpost device fail \n");
        Release(info);
        return -1;
    }
    uint8_t* var = info->Var.raw;
    if (DevLayer_Ioctl(info->FD, FBIOGET_VSCREENINFO, var, FB_VAR_INFO_LEN) < 0) {
        TRACE_PRINT("ioctl FBIOGET_VSCREENINFO fail \n");
        Release(info);
        return -1;
    }
    info->Var.xres = GetLe32(var + 0);
    info->Var.yres = GetLe32(var + 4);
    info->Var.bits_per_pixel = GetLe32(var + 24);
    TRACE_PRINT("FB ---> width =%d, height = %d, bpp=%d\n", int(info->Var.xres), int(info->Var.yres),
                int(info->Var.bits_per_pixel / 8));
    // sizes whose two screens a 32-bit length holds
    const uint64_t size = uint64_t(info->Var.bits_per_pixel / 8) * info->Var.xres * info->Var.yres * 2;
    // At 640 x 480 and 16 bits, size is 2 x 640 x 480 x 2 = 1228800. A depth below 8 bits divides
    // down to 0 and is refused here, as is anything above 256 MiB.
    if (size == 0 || size > 0x10000000) {
        TRACE_PRINT("FB: unusable screen\n");
        Release(info);
        return -1;
    }
    uint8_t base[4] = {};
    if (DevLayer_Ioctl(info->FD, IOCTL_LCD_GET_DMA_BASE, base, sizeof base) < 0) {
        TRACE_PRINT("ioctl IOCTL_LCD_GET_DMA_BASE fail \n");
        Release(info);
        return -1;
    }
    info->FBAddr = GetLe32(base);
    info->BufferSize = uint32_t(size);
    void* m = DevLayer_Mmap(info->FD, info->BufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    if (m == MAP_FAILED) {
        TRACE_PRINT("LCD Video Map Failed!\n");
        Release(info);
        return -1;
    }
    info->VideoBuffer = static_cast<uint8_t*>(m);
    // Both screens are blacked before the video is enabled, so old memory contents do not show up.
    memset(info->VideoBuffer, 0, info->BufferSize);
    // Neither of these two calls can make the init fail; a refusal of the first is traced, one of
    // the second is ignored.
    if (DevLayer_IoctlValue(info->FD, IOCTL_LCD_VIDEO_ENABLE, 1) < 0) TRACE_PRINT("ioctl FBIOGET_VSCREENINFO fail \n");
    DevLayer_IoctlValue(info->FD, IOCTL_LCD_DISPLAY_MODE, 1);
    obj->Data = info;
    return 0;
}

int Vpost_Pan(VpostInfo* info, uint32_t y)
{
    if (!info) return -1;
    uint8_t var[FB_VAR_INFO_LEN];
    // Works on a copy, so the record in raw stays as it was read and one pan leaves no trace in
    // the next. y counts lines: 0 for the upper screen, yres for the lower.
    memcpy(var, info->Var.raw, sizeof var);
    PutLe32(var + FB_VAR_XOFFSET, 0);
    PutLe32(var + FB_VAR_YOFFSET, y);
    return DevLayer_Ioctl(info->FD, FBIOPAN_DISPLAY, var, sizeof var) < 0 ? -1 : 0;
}

void CloseVpost(DECODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return;
    auto* info = static_cast<VpostInfo*>(obj->Data);
    // what is drawn at the base later (still pictures, playback) must be the visible screen
    if (Vpost_Pan(info, 0) != 0) TRACE_PRINT("ioctl FB_IOPAN_DISPLAY fail\n");
    // Has to come before Release, which unmaps this memory.
    if (info->VideoBuffer) memset(info->VideoBuffer, 0, info->BufferSize);
    info->FBAddr = 0;
    Release(info);
    obj->Data = nullptr;
}

void InitVpost4ClearScreen(void)
{
    int fd = DevLayer_Open(kFbDevice, O_RDWR);
    if (fd >= 0) DevLayer_Close(fd);
}
