/*
 * Converts the codec's three records between C++ structs and byte blocks made of 32-bit words.
 * Each Pack or Unpack function checks its pointers and the room for the whole record once, then
 * moves a cursor (Words or ReadWords) through it one word at a time. No offsets are written down:
 * the order of the statements is the layout, so a Pack function and its Unpack function must list
 * the same fields in the same order. Field values are carried over without being judged.
 */
#include "board/favc_avc.h"

#include <cstring>

#include "app/byte_order.h"

namespace {

// walks a record word by word; the caller has checked the room for the whole record
class Words {
public:
    explicit Words(uint8_t* p) : p_(p) {}
    void Put(uint32_t v)
    {
        PutLe32(p_, v);
        p_ += 4;
    }
    // The conversion keeps the bit pattern: -1 is stored as 0xFFFFFFFF, and GetSigned turns it
    // back into -1.
    void PutSigned(int32_t v) { Put(uint32_t(v)); }
    void PutFloat(float f)
    {
        uint32_t v;
        // Copies the bits rather than converting the number: 25.0f goes out as 0x41C80000, not as
        // 25. memcpy does this without breaking the aliasing rules.
        memcpy(&v, &f, sizeof v);
        Put(v);
    }

private:
    uint8_t* p_;
};

class ReadWords {
public:
    explicit ReadWords(const uint8_t* p) : p_(p) {}
    // Each call moves the cursor on by 4 bytes, so a skipped or repeated call shifts every field
    // after it. The cursor has no end check of its own.
    uint32_t Get()
    {
        uint32_t v = GetLe32(p_);
        p_ += 4;
        return v;
    }
    int32_t GetSigned() { return int32_t(Get()); }
    float GetFloat()
    {
        uint32_t v = Get();
        float f;
        memcpy(&f, &v, sizeof f);
        return f;
    }

private:
    const uint8_t* p_;
};

}  // namespace

int AvcWorkbuf_Pack(const avc_workbuf_t& r, uint8_t* out, size_t room)
{
    // The one bounds check for the record. Failing here leaves out untouched, and a larger room is
    // fine: only the record's own bytes are written.
    if (!out || room < AVC_WORKBUF_LEN) return -1;
    Words w(out);
    w.Put(r.addr);
    w.Put(r.size);
    w.Put(r.offset);
    return int(AVC_WORKBUF_LEN);
}

int AvcWorkbuf_Unpack(const uint8_t* in, size_t len, avc_workbuf_t* r)
{
    // On -1 the caller's struct is left as it was. Bytes past the record's length are ignored.
    if (!in || !r || len < AVC_WORKBUF_LEN) return -1;
    ReadWords w(in);
    r->addr = w.Get();
    r->size = w.Get();
    r->offset = w.Get();
    return 0;
}

int FavcEncParam_Pack(const FAVC_ENC_PARAM& r, uint8_t* out, size_t room)
{
    if (!out || room < FAVC_ENC_PARAM_LEN) return -1;
    // The 23 words below make up the 92 bytes. A field's offset is 4 times the number of words
    // before it: bitstream_size has 20 before it and so lands at 80.
    Words w(out);
    w.Put(r.u32API_version);
    w.Put(r.u32BitRate);
    w.Put(r.u32FrameWidth);
    w.Put(r.u32FrameHeight);
    w.PutFloat(r.fFrameRate);
    w.Put(r.u32IPInterval);
    w.Put(r.u32MaxQuant);
    w.Put(r.u32MinQuant);
    w.Put(r.u32Quant);
    w.PutSigned(r.ssp_output);
    w.PutSigned(r.intra);
    w.Put(r.bROIEnable);
    w.Put(r.u32ROIX);
    w.Put(r.u32ROIY);
    w.Put(r.u32ROIWidth);
    w.Put(r.u32ROIHeight);
    w.Put(r.pu8YFrameBaseAddr);
    w.Put(r.pu8UFrameBaseAddr);
    w.Put(r.pu8VFrameBaseAddr);
    w.Put(r.bitstream);
    w.Put(r.bitstream_size);
    w.PutSigned(r.keyframe);
    w.Put(r.img_fmt);
    return int(FAVC_ENC_PARAM_LEN);
}

int FavcEncParam_Unpack(const uint8_t* in, size_t len, FAVC_ENC_PARAM* r)
{
    if (!in || !r || len < FAVC_ENC_PARAM_LEN) return -1;
    ReadWords w(in);
    r->u32API_version = w.Get();
    r->u32BitRate = w.Get();
    r->u32FrameWidth = w.Get();
    r->u32FrameHeight = w.Get();
    // Has to be read as a float; Get() would turn the bit pattern into a huge whole number.
    r->fFrameRate = w.GetFloat();
    r->u32IPInterval = w.Get();
    r->u32MaxQuant = w.Get();
    r->u32MinQuant = w.Get();
    r->u32Quant = w.Get();
    r->ssp_output = w.GetSigned();
    r->intra = w.GetSigned();
    r->bROIEnable = w.Get();
    r->u32ROIX = w.Get();
    r->u32ROIY = w.Get();
    r->u32ROIWidth = w.Get();
    r->u32ROIHeight = w.Get();
    r->pu8YFrameBaseAddr = w.Get();
    r->pu8UFrameBaseAddr = w.Get();
    r->pu8VFrameBaseAddr = w.Get();
    r->bitstream = w.Get();
    r->bitstream_size = w.Get();
    r->keyframe = w.GetSigned();
    r->img_fmt = w.Get();
    return 0;
}

int FavcDecParam_Pack(const FAVC_DEC_PARAM& r, uint8_t* out, size_t room)
{
    if (!out || room < FAVC_DEC_PARAM_LEN) return -1;
    Words w(out);
    w.Put(r.u32API_version);
    w.Put(r.u32MaxWidth);
    w.Put(r.u32MaxHeight);
    w.Put(r.u32FrameBufferWidth);
    w.Put(r.u32FrameBufferHeight);
    w.Put(r.u32Pkt_size);
    w.Put(r.pu8Pkt_buf);
    // Three words at offsets 28, 32 and 36, which puts got_picture at 40. The array length is part
    // of the layout.
    for (uint32_t a : r.pu8Display_addr) w.Put(a);
    w.Put(r.got_picture);
    w.Put(r.u32OutputFmt);
    w.Put(r.crop_x);
    w.Put(r.crop_y);
    // The nested result is written flat, its three words at 56, 60 and 64 ending the 68-byte
    // record.
    w.Put(r.tResult.isDisplayOut);
    w.Put(r.tResult.u32Width);
    w.Put(r.tResult.u32Height);
    return int(FAVC_DEC_PARAM_LEN);
}

int FavcDecParam_Unpack(const uint8_t* in, size_t len, FAVC_DEC_PARAM* r)
{
    if (!in || !r || len < FAVC_DEC_PARAM_LEN) return -1;
    ReadWords w(in);
    r->u32API_version = w.Get();
    r->u32MaxWidth = w.Get();
    r->u32MaxHeight = w.Get();
    r->u32FrameBufferWidth = w.Get();
    r->u32FrameBufferHeight = w.Get();
    r->u32Pkt_size = w.Get();
    r->pu8Pkt_buf = w.Get();
    // The reference matters: the loop stores into the struct's array, and a copy would lose the
    // addresses.
    for (uint32_t& a : r->pu8Display_addr) a = w.Get();
    r->got_picture = w.Get();
    r->u32OutputFmt = w.Get();
    r->crop_x = w.Get();
    r->crop_y = w.Get();
    r->tResult.isDisplayOut = w.Get();
    r->tResult.u32Width = w.Get();
    r->tResult.u32Height = w.Get();
    return 0;
}
