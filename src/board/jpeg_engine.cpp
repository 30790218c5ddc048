/*
 * Converts the JPEG engine's two records between C structs and fixed little-endian byte layouts,
 * independent of the host's byte order and struct padding. One field list per record is walked for
 * both directions: the pack and unpack functions pass it lambdas that write or read a value and
 * advance a byte pointer. Since both use the same list, they cannot disagree about order.
 */
#include "board/jpeg_engine.h"

#include "app/byte_order.h"

namespace {

// the record's words in their order; qadjust and qscaling are the two halves of word 24
template <typename Rec, typename Word, typename Halves>
void EachParamField(Rec& p, Word word, Halves halves)
{
    // The order of these calls is the byte layout: a field added or moved here shifts the offset
    // of those behind it.
    word(p.vaddr_src);
    word(p.decopw_vaddr);
    word(p.decopw_en);
    word(p.decopw_TargetBuffersize);
    word(p.vaddr_dst);
    word(p.paddr_src);
    word(p.paddr_dst);
    word(p.src_bufsize);
    word(p.dst_bufsize);
    word(p.dec_stride);
    word(p.windec_en);
    word(p.windec_mcux_start);
    word(p.windec_mcux_end);
    word(p.windec_mcuy_start);
    word(p.windec_mcuy_end);
    word(p.windec_stride);
    word(p.decode_output_format);
    word(p.encode);
    word(p.scale);
    word(p.scaled_width);
    word(p.scaled_height);
    word(p.decInWait_buffer_size);
    word(p.encode_width);
    word(p.encode_height);
    // 24 words come before this pair, so it starts at byte 24 * 4 = 96.
    halves(p.qadjust, p.qscaling);
    word(p.encode_source_format);
    word(p.encode_image_format);
    word(p.buffersize);
    word(p.buffercount);
}

template <typename Rec, typename Word>
void EachInfoField(Rec& i, Word word)
{
    word(i.yuvformat);
    word(i.width);
    word(i.height);
    word(i.dec_stride);
    word(i.bufferend);
    word(i.state);
    word(i.image_size);
}

}  // namespace

// qadjust in the low half of the word at 96 (bytes 96-97), qscaling in the high half (98-99)
int JpegParam_Pack(const jpeg_param_t& p, uint8_t* out, size_t room)
{
    // The one length check covers the full record, since the lambdas advance without testing for
    // room.
    if (!out || room < JPEG_PARAM_LEN) return -1;
    uint8_t* b = out;
    EachParamField(
        p, [&](uint32_t v) { PutLe32(b, v), b += 4; },
        [&](uint16_t lo, uint16_t hi) { PutLe16(b, lo), PutLe16(b + 2, hi), b += 4; });
    return 0;
}

int JpegParam_Unpack(const uint8_t* in, size_t len, jpeg_param_t* p)
{
    if (!in || !p || len < JPEG_PARAM_LEN) return -1;
    const uint8_t* b = in;
    // The lambdas take references here, so the same walk fills the struct; packing takes values.
    EachParamField(
        *p, [&](uint32_t& v) { v = GetLe32(b), b += 4; },
        [&](uint16_t& lo, uint16_t& hi) { lo = GetLe16(b), hi = GetLe16(b + 2), b += 4; });
    return 0;
}

int JpegJobInfo_Pack(const jpeg_info_t& i, uint8_t* out, size_t room)
{
    if (!out || room < JPEG_INFO_LEN) return -1;
    uint8_t* b = out;
    // Seven words of four bytes, which makes the 28 bytes checked above.
    EachInfoField(i, [&](uint32_t v) { PutLe32(b, v), b += 4; });
    return 0;
}

int JpegJobInfo_Unpack(const uint8_t* in, size_t len, jpeg_info_t* i)
{
    if (!in || !i || len < JPEG_INFO_LEN) return -1;
    const uint8_t* b = in;
    EachInfoField(*i, [&](uint32_t& v) { v = GetLe32(b), b += 4; });
    return 0;
}
