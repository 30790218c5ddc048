/*
 * Runs a hardware H.264 encoder through open, ioctl and mmap calls, with its state in an
 * H264EncInfo hung on obj->Data. InitH264Enc builds that state and publishes the pointer as its
 * last step. EncodeH264 reuses the same parameter record for each frame and feeds the coded size
 * to the rate control, whose answer becomes the quantiser of the following frame. CloseH264Enc
 * releases the state, after which an encode returns 0. The key-frame counter is shared by the
 * whole process, so a request is taken by whichever encoder advances it next.
 */
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "app/trace.h"
#include "board/dev_layer.h"

namespace {

constexpr uint8_t kKeyTrigger = 232;   // the next advance gives 233: reaches any period up to 233

struct H264Enc_Run {
    // process-wide, not reset when an encoder opens; written by other tasks' requests
    std::atomic<uint8_t> key_frame_cnt{0};
};
H264Enc_Run h264enc_run;

// Accepts a partly built handle: the struct starts zeroed, so a mapping or descriptor not yet
// obtained is skipped.
void ReleaseEnc(H264EncInfo* info)
{
    if (info->OutVirtBuffer) DevLayer_Munmap(info->OutVirtBuffer, info->OutPutBuf.size);
    if (info->FD > 0) DevLayer_Close(info->FD);
    delete info;
}

// true when this frame is a forced intra frame
bool AdvanceKeyFrameCounter(uint32_t period)
{
    // fetch_add returns the old value, so c includes this frame. From 0 with a period of 30, 29
    // calls return false and the 30th forces an intra frame; a period of 0 forces one every time.
    uint8_t c = uint8_t(h264enc_run.key_frame_cnt.fetch_add(1) + 1);
    if (c < period) return false;
    // a request that lands meanwhile stays for the next frame
    h264enc_run.key_frame_cnt.compare_exchange_strong(c, 0);
    return true;
}

}  // namespace

int InitH264Enc(ENCODE_OBJ_t* obj, const ENCODE_PROFILE_t& profile)
{
    if (!obj) return -1;
    // The old pointer is dropped, not released, so an open handle must be closed before a second
    // init.
    obj->Data = nullptr;
    auto* info = new (std::nothrow) H264EncInfo{};
    if (!info) return -1;

    info->FD = DevLayer_Open(H264_ENC_DEVICE, O_RDWR);
    // Descriptor 0 is a valid one to the system, but ReleaseEnc takes 0 for "not open"; it is
    // therefore closed here and treated as a failure.
    if (info->FD < 1) {
        TRACE_PRINT("open H264 Enc device fail : %s\n", strerror(errno));
        if (info->FD == 0) DevLayer_Close(0);
        info->FD = 0;
        ReleaseEnc(info);
        return -1;
    }

    uint8_t wb[AVC_WORKBUF_LEN] = {};
    // A failure is not final at this point: OutPutBuf stays zeroed and the mapping below is tried
    // with those zeros.
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_ENCODE_GET_BSINFO, wb, sizeof wb) < 0)
        TRACE_PRINT("Get avc Enc bitstream info fail: %s\n", strerror(errno));
    else
        AvcWorkbuf_Unpack(wb, sizeof wb, &info->OutPutBuf);
    TRACE_PRINT("%s----->%d\n", "InitH264Enc", 130);
    TRACE_PRINT("H1 Get Enc BS Buffer Physical addr = 0x%x, size = 0x%x,\n", info->OutPutBuf.addr,
                info->OutPutBuf.size);

    void* m = DevLayer_Mmap(info->FD, info->OutPutBuf.size, PROT_READ | PROT_WRITE, MAP_SHARED,
                            off_t(info->OutPutBuf.offset));
    // MAP_FAILED is not null, so the pointer is stored only after this test; otherwise ReleaseEnc
    // would try to unmap it.
    if (m == MAP_FAILED) {
        TRACE_PRINT("Map ENC Bitstream Buffer Failed!: %s\n", strerror(errno));
        ReleaseEnc(info);
        return -1;
    }
    info->OutVirtBuffer = static_cast<uint8_t*>(m);

    FAVC_ENC_PARAM& p = info->Param;
    p.u32API_version = FAVC_API_VERSION;
    p.u32BitRate = profile.bit_rate;
    p.u32FrameWidth = profile.width;
    p.u32FrameHeight = profile.height;
    p.fFrameRate = float(profile.framerate);
    p.u32IPInterval = profile.gop_size;
    p.u32MaxQuant = profile.qmax;
    p.u32MinQuant = profile.qmin;
    p.u32Quant = profile.quant;
    p.ssp_output = 1;
    p.intra = 1;
    p.bROIEnable = 0;
    p.u32ROIX = p.u32ROIY = p.u32ROIWidth = p.u32ROIHeight = 0;
    p.img_fmt = FAVC_IMG_FMT_YUV420P;
    info->key_frame = profile.key_frame;

    // The starting quantiser goes to both the record and the rate control, so the first update
    // begins from the value the first frame was coded with.
    H264RateControlInit(&info->Ratec, profile.bit_rate, 4, 100, 10, float(profile.framerate),
                        int(profile.qmax), int(profile.qmin), profile.quant, profile.gop_size);

    uint8_t rec[FAVC_ENC_PARAM_LEN];
    FavcEncParam_Pack(p, rec, sizeof rec);
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_ENCODE_INIT, rec, sizeof rec) < 0) {
        TRACE_PRINT("Handler_1 Error to set FAVC_IOCTL_ENCODE_INIT: %s\n", strerror(errno));
        ReleaseEnc(info);
        return -1;
    }
    obj->Data = info;
    return 0;
}

int EncodeH264(ENCODE_OBJ_t* obj, uint8_t* out, const ENCODE_FRAME_t* frame, uint32_t out_size)
{
    if (!obj || !obj->Data || !out || !frame) return 0;
    auto* info = static_cast<H264EncInfo*>(obj->Data);
    FAVC_ENC_PARAM& p = info->Param;
    DevUserAddr out_addr(out, out_size);

    p.pu8YFrameBaseAddr = frame->data[0];
    p.pu8UFrameBaseAddr = frame->data[1];
    p.pu8VFrameBaseAddr = frame->data[2];
    p.bitstream = out_addr.addr();
    p.u32IPInterval = 0;
    p.bitstream_size = 0;
    if (AdvanceKeyFrameCounter(info->key_frame)) {
        p.intra = 1;   // an intra frame with its parameter sets
        p.ssp_output = 1;
    } else {
        p.intra = -1;
        p.ssp_output = -1;
    }

    uint8_t rec[FAVC_ENC_PARAM_LEN];
    FavcEncParam_Pack(p, rec, sizeof rec);
    if (DevLayer_Ioctl(info->FD, FAVC_IOCTL_ENCODE_FRAME, rec, sizeof rec) < 0) {
        TRACE_PRINT("Error to set FAVC_IOCTL_ENCODE_FRAME: %s\n", strerror(errno));
        return 0;
    }
    // Only the size and the key flag are taken back, so the driver's answer cannot replace
    // settings that the next frame reuses.
    FAVC_ENC_PARAM done;
    FavcEncParam_Unpack(rec, sizeof rec, &done);
    p.bitstream_size = done.bitstream_size;
    p.keyframe = done.keyframe;
    if (p.bitstream_size > out_size) {   // a driver must not claim more than it had room for
        TRACE_PRINT("Error to set FAVC_IOCTL_ENCODE_FRAME: %u bytes for a %u-byte buffer\n",
                    p.bitstream_size, out_size);
        return 0;
    }

    // Reports the quantiser this frame was coded with, before the next line replaces it. Refused
    // frames have returned by now and do not reach the rate control.
    H264RateControlUpdate(&info->Ratec, int16_t(p.u32Quant), int(p.bitstream_size), p.keyframe);
    p.u32Quant = uint32_t(info->Ratec.rtn_quant);
    return int(p.bitstream_size);
}

void CloseH264Enc(ENCODE_OBJ_t* obj)
{
    if (!obj || !obj->Data) return;
    ReleaseEnc(static_cast<H264EncInfo*>(obj->Data));
    obj->Data = nullptr;
}

// Several requests before the next frame collapse into one, since each stores the same value.
void trigger_send_key_frame() { h264enc_run.key_frame_cnt.store(kKeyTrigger); }

void H264Enc_ResetForTest() { h264enc_run.key_frame_cnt.store(0); }
