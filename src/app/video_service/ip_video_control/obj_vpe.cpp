/*
 * Scales decoded pictures into the frame buffer with two screens in turn. Open prepares the device
 * and the lasting Setting; Convert waits for the device, pans to the screen filled last, then
 * starts a conversion into the other one. The decoder supplies the source addresses and the
 * VpostInfo the destination, so both handles must be open for every conversion. A failed
 * conversion closes the scaler, and the caller has to open it again.
 */
#include "app/video_service/ip_video_control/obj_vpe.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "board/dev_layer.h"

namespace {

// Unlike in the decoder, descriptor 0 is a valid one here. A zeroed VpeInfo has FD 0, so FD must
// hold the result of the open before this is called.
void Release(VpeInfo* info)
{
    if (info->FD >= 0) DevLayer_Close(info->FD);
    delete info;
}

// A depth of 32 to 39 bits selects RGB888; anything else, such as 16, selects RGB565.
uint32_t DestFormat(const VpostInfo* fb)
{
    const uint32_t bits = fb->Var.bits_per_pixel;
    return bits >= 32 && bits <= 39 ? VPE_DST_PACKET_RGB888 : VPE_DST_PACKET_RGB565;
}

void SetSizes(vpe_transform_t* t, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t side)
{
    t->src_width = sw;
    t->src_height = sh;
    t->dest_width = dw;
    t->dest_height = dh;
    t->dest_leftoffset = side;
    t->dest_rightoffset = side;
}

// Splits the unused part of the line evenly: a width of 480 gives (640 - 480) / 2 = 80 on each
// side. The test keeps the unsigned subtraction from wrapping for widths above 640.
uint32_t Side(uint32_t dst_width) { return dst_width < VPE_LINE_WIDTH ? (VPE_LINE_WIDTH - dst_width) / 2 : 0; }

// Shared body of both inits. obj->Data is cleared first and set only after the last step, so each
// early return leaves the handle closed; fn and line serve the trace alone.
int Open(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh, uint32_t side,
         const char* fn, int line)
{
    if (!obj) return -1;
    obj->Data = nullptr;
    if (!vpost || !vpost->Data) return -1;
    auto* fb = static_cast<VpostInfo*>(vpost->Data);
    auto* info = new (std::nothrow) VpeInfo{};
    if (!info) return -1;
    info->FD = DevLayer_Open(VPE_DEVICE, O_RDWR);
    if (info->FD < 0) {
        TRACE_PRINT("open vpe device fail \n");
        Release(info);
        return -1;
    }
    TRACE_PRINT("%s----->%d\n", fn, line);
    if (DevLayer_IoctlValue(info->FD, VPE_INIT, 0) < 0) {
        TRACE_PRINT("VPE_INIT fail \n");
        Release(info);
        return -1;
    }
    if (DevLayer_IoctlValue(info->FD, VPE_IO_SET, 90) < 0) {
        TRACE_PRINT("VPE_IO_SET fail\n");
        Release(info);
        return -1;
    }
    if (DevLayer_IoctlValue(info->FD, VPE_SET_MMU_MODE, 0) < 0) {
        TRACE_PRINT("VPE_SET_MMU_MODE fail\n");
        Release(info);
        return -1;
    }
    vpe_transform_t& t = info->Setting;
    t.src_format = VPE_SRC_PLANAR_YUV420;
    // Only a starting value: Convert puts in the address of the hidden screen each time.
    t.dest_addrPac = fb->FBAddr;
    t.dest_format = DestFormat(fb);
    t.algorithm = VPE_SCALE_DDA;
    t.rotation = VPE_OP_NORMAL;
    SetSizes(&t, sw, sh, dw, dh, side);
    obj->Data = info;
    return 0;
}

void Close(DECODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return;
    Release(static_cast<VpeInfo*>(obj->Data));
    obj->Data = nullptr;
}

// shared body of both conversions; dest_shift moves the drawn picture down in the screen
int Convert(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, DECODE_OBJ_t* decoder, uint32_t dest_shift, const char* fn,
            bool loud)
{
    if (!obj || !obj->Data || !vpost || !vpost->Data || !decoder || !decoder->Data) return -1;
    auto* info = static_cast<VpeInfo*>(obj->Data);
    auto* fb = static_cast<VpostInfo*>(vpost->Data);
    auto* dec = static_cast<H264DecInfo*>(decoder->Data);
    // Close frees info, so after fail() neither info nor the Setting inside it may be touched.
    // obj->Data is then null, and the next call stops at the check above.
    auto fail = [&]() {
        if (loud) TRACE_PRINT("!!!!!!!!!!!!!!FormatConversion fail!!!!!!\n");
        Close(obj);
        return -1;
    };

    int rc;
    do {
        // The wait comes before the pan so that the picture from the last trigger is complete when
        // it is shown. A signal can interrupt it with EINTR, which is no failure and is tried
        // again.
        rc = DevLayer_IoctlValue(info->FD, VPE_WAIT_INTERRUPT, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        TRACE_PRINT("%s: VPE_WAIT_INTERRUPT failed: %s\n", fn, strerror(errno));
        return fail();
    }

    uint32_t dest;
    // BuffSwitch starts at 0, so the first call shows the upper screen and draws into the lower
    // one; the second shows that lower screen and draws into the upper. With 640 x 480 at 16 bits,
    // BufferSize is 1228800 and the lower screen starts 614400 bytes in. A failed pan is only
    // traced, and the conversion goes on.
    if (info->BuffSwitch) {
        info->BuffSwitch = 0;
        if (Vpost_Pan(fb, fb->Var.yres) != 0) TRACE_PRINT("ioctl FB_IOPAN_DISPLAY fail\n");
        dest = fb->FBAddr;
    } else {
        info->BuffSwitch = 1;
        if (Vpost_Pan(fb, 0) != 0) TRACE_PRINT("ioctl FB_IOPAN_DISPLAY fail\n");
        dest = fb->FBAddr + fb->BufferSize / 2;
    }
    vpe_transform_t& t = info->Setting;
    t.dest_addrPac = dest + dest_shift;
    t.src_addrPacY = dec->Profile.coded.data[0];
    t.src_addrU = dec->Profile.coded.data[1];
    t.src_addrV = dec->Profile.coded.data[2];

    uint8_t block[VPE_TRANSFORM_LEN];
    VpeTransform_Pack(t, block, sizeof block);
    if (DevLayer_Ioctl(info->FD, VPE_SET_FORMAT_TRANSFORM, block, sizeof block) < 0) {
        TRACE_PRINT("VPE_IO_GET fail\n");
        return fail();
    }
    // Only starts the work. The new picture becomes visible when the next call has waited and
    // panned.
    if (DevLayer_IoctlValue(info->FD, VPE_TRIGGER, 0) < 0) {
        TRACE_PRINT("VPE_TRIGGER info fail\n");
        return fail();
    }
    return 0;
}

}  // namespace

int InitVpe(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t width, uint32_t height)
{
    return Open(obj, vpost, width, height, width, height, 0, "InitVpe", 253);
}

int InitVpe2(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t src_width, uint32_t src_height, uint32_t dst_width,
             uint32_t dst_height)
{
    return Open(obj, vpost, src_width, src_height, dst_width, dst_height, Side(dst_width), "InitVpe2", 323);
}

void update_vpe_resolution(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, uint32_t src_width, uint32_t src_height,
                           uint32_t dst_width, uint32_t dst_height)
{
    if (!obj || !obj->Data) return;
    auto* info = static_cast<VpeInfo*>(obj->Data);
    // Changes the stored Setting alone; the driver gets the new sizes with the next conversion.
    SetSizes(&info->Setting, src_width, src_height, dst_width, dst_height, Side(dst_width));
    auto* fb = vpost ? static_cast<VpostInfo*>(vpost->Data) : nullptr;
    for (int i = 0; i < 2; ++i) {
        // BufferSize covers both screens, so each pass wipes the visible and the hidden one. The
        // second pass also covers whatever was drawn during the first pause. Without a frame
        // buffer only the pauses remain, and the caller is held for about 100 ms either way.
        if (fb && fb->VideoBuffer) memset(fb->VideoBuffer, 16, fb->BufferSize);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int FormatConversion(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, DECODE_OBJ_t* decoder)
{
    return Convert(obj, vpost, decoder, 0, "FormatConversion", false);
}

int FormatConversion2(DECODE_OBJ_t* obj, DECODE_OBJ_t* vpost, DECODE_OBJ_t* decoder, uint32_t dst_height)
{
    // A byte offset for 16-bit pixels: half the missing lines times two bytes a pixel, where the
    // half and the two cancel out. For 360 lines it is 120 x 640 = 76800 bytes, which is 60 lines
    // of 1280 bytes. Taller pictures than the screen get no shift, which also avoids an unsigned
    // wrap.
    const uint32_t shift = dst_height < VPE_SCREEN_HEIGHT ? (VPE_SCREEN_HEIGHT - dst_height) * VPE_LINE_WIDTH : 0;
    return Convert(obj, vpost, decoder, shift, "FormatConversion2", true);
}

void CloseVpe(DECODE_OBJ_t* obj) { Close(obj); }
