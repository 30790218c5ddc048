/*
 * Runs the hardware H.264 decoder through ioctls. InitH264Dec opens the device, maps its output
 * buffer and works out the physical addresses of the three planes; DecodeH264 then hands over one
 * access unit a call, and CloseH264Dec gives everything back. What lasts between calls sits in the
 * H264DecInfo behind obj->Data, so a null Data means closed. Parameters cross to the driver as
 * packed byte records, not as C structs. Nothing here locks, so calls on one handle must not
 * overlap.
 */
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "app/byte_order.h"
#include "app/trace.h"
#include "board/dev_layer.h"

namespace {

// Works on a half-built record too: H264DecInfo{} starts zeroed, and a null mapping or an FD of 0
// means there is nothing to give back. OutPutBuf.size must still be the length that was mapped.
void ReleaseDec(H264DecInfo* info)
{
    if (info->OutPutVirBuf) DevLayer_Munmap(info->OutPutVirBuf, info->OutPutBuf.size);
    if (info->FD > 0) DevLayer_Close(info->FD);
    delete info;
}

}  // namespace

int InitH264Dec(DECODE_OBJ_t* obj, uint32_t width, uint32_t height)
{
    if (!obj) return -1;
    obj->Data = nullptr;
    auto* info = new (std::nothrow) H264DecInfo{};
    if (!info) return -1;

    info->FD = DevLayer_Open(H264_DEC_DEVICE, O_RDWR);
    // Descriptor 0 is refused because ReleaseDec reads 0 as "not open"; it is closed by hand here,
    // and FD is set to 0 so that it is not closed again.
    if (info->FD < 1) {
        TRACE_PRINT("open H264 dec device fail : %s\n", strerror(errno));
        if (info->FD == 0) DevLayer_Close(0);
        info->FD = 0;
        ReleaseDec(info);
        return -1;
    }

    uint8_t word[4] = {};
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_DECODE_GET_BSSIZE, word, sizeof word) < 0) {
        TRACE_PRINT("Get vde bitstream size fail: %s\n", strerror(errno));
        ReleaseDec(info);
        return -1;
    }
    info->Bitstreamsize = int(GetLe32(word));

    uint8_t wb[AVC_WORKBUF_LEN] = {};
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_DECODE_GET_OUTPUT_INFO, wb, sizeof wb) < 0) {
        TRACE_PRINT("Get output buffer size fail: %s\n", strerror(errno));
        ReleaseDec(info);
        return -1;
    }
    AvcWorkbuf_Unpack(wb, sizeof wb, &info->OutPutBuf);
    if (info->OutPutBuf.size == 0) {
        TRACE_PRINT("Get output buffer size fail\n");
        ReleaseDec(info);
        return -1;
    }
    TRACE_PRINT("output buf addr = 0x%x, size=0x%x\n", info->OutPutBuf.addr, info->OutPutBuf.size);

    void* m = DevLayer_Mmap(info->FD, info->OutPutBuf.size, PROT_READ | PROT_WRITE, MAP_SHARED,
                            off_t(info->OutPutBuf.offset));
    if (m == MAP_FAILED) {
        TRACE_PRINT("Map Output Buffer Failed!: %s\n", strerror(errno));
        ReleaseDec(info);
        return -1;
    }
    info->OutPutVirBuf = static_cast<uint8_t*>(m);

    FAVC_DEC_PARAM& p = info->Param;
    p.u32API_version = FAVC_API_VERSION;
    p.u32MaxWidth = width;
    p.u32MaxHeight = height;
    p.u32FrameBufferWidth = width;
    p.u32FrameBufferHeight = height;
    p.u32OutputFmt = FAVC_OUTPUT_FMT_YUV420P;
    uint8_t rec[FAVC_DEC_PARAM_LEN];
    FavcDecParam_Pack(p, rec, sizeof rec);
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_DECODE_INIT, rec, sizeof rec) < 0) {
        TRACE_PRINT("FAVC_IOCTL_DECODE_INIT: memory allocation failed\n");
        ReleaseDec(info);
        return -1;
    }

    // 4:2:0 planes lie one after another: U after width x height bytes of Y, V after a further
    // quarter of that. For 640 x 480, ysize is 307200, U starts at base + 307200 and V at base +
    // 384000. These are the driver's addresses for the scaler, not pointers into the mapping.
    const uint32_t base = info->OutPutBuf.addr;
    const uint32_t ysize = width * height;
    info->Profile.coded.data[0] = base;
    info->Profile.coded.data[1] = base + ysize;
    info->Profile.coded.data[2] = base + ysize * 5 / 4;
    obj->Data = info;
    return 0;
}

int DecodeH264(DECODE_OBJ_t* obj, const uint8_t* au, uint32_t len)
{
    if (!obj || !obj->Data || !au || len == 0) return -1;
    auto* info = static_cast<H264DecInfo*>(obj->Data);
    DevUserAddr au_addr(const_cast<uint8_t*>(au), len);

    FAVC_DEC_PARAM p{};
    p.u32Pkt_size = len;
    p.pu8Pkt_buf = au_addr.addr();
    for (int i = 0; i < 3; ++i) p.pu8Display_addr[i] = info->Profile.coded.data[i];
    p.u32OutputFmt = FAVC_OUTPUT_FMT_YUV420P;
    p.crop_x = p.crop_y = 0;

    uint8_t rec[FAVC_DEC_PARAM_LEN];
    FavcDecParam_Pack(p, rec, sizeof rec);
    int ret = DevLayer_Ioctl(info->FD, FAVC_IOCTL_DECODE_FRAME, rec, sizeof rec);
    // Any result but 0 counts as a refusal, not just a negative one. The handle stays open, so the
    // caller can go on with the next unit.
    if (ret != 0) {
        TRACE_PRINT("FAVC_IOCTL_DECODE_FRAME: Failed.ret=%x\n", unsigned(ret));
        return -1;
    }
    // The driver answers in the same record it was given, so p is read back before the result is
    // looked at. A unit that was taken but has no picture to show yet gives 0, which is not an
    // error.
    FavcDecParam_Unpack(rec, sizeof rec, &p);
    return p.tResult.isDisplayOut ? int(p.got_picture) : 0;
}

void CloseH264Dec(DECODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return;
    ReleaseDec(static_cast<H264DecInfo*>(obj->Data));
    obj->Data = nullptr;
}
