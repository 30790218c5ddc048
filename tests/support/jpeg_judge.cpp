/*
 * Decodes and encodes JPEG through libjpeg, scales with libswscale, and offers the pixel
 * arithmetic for comparing the results. The inner Decode and Encode do the libjpeg work in frames
 * that a longjmp may leave; the Judge_ functions around them own the vectors and turn failure into
 * ok == false or an empty result. Pictures travel as packed rows of three bytes a pixel, with no
 * padding.
 */
#include "support/jpeg_judge.h"

#include <csetjmp>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

extern "C" {
#include <jpeglib.h>
#include <libswscale/swscale.h>
}

namespace {

// pub has to stay the first member: libjpeg hands the callbacks a pointer to it, and they cast
// that pointer back to Err to reach jump and warnings.
struct Err {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int warnings;
};

// libjpeg does not expect error_exit to return. The jump lands in the setjmp of the Decode or
// Encode call still running, which destroys the codec object and returns false.
[[noreturn]] void Exit(j_common_ptr c) { longjmp(reinterpret_cast<Err*>(c->err)->jump, 1); }
void Message(j_common_ptr c, int level)
{
    // libjpeg passes a negative level for a corrupt-data warning and zero or more for trace
    // messages, so only the warnings are counted and nothing is printed.
    if (level < 0) reinterpret_cast<Err*>(c->err)->warnings++;
}

// no C++ objects live in this frame: errors come back by longjmp
bool Decode(const uint8_t* data, size_t len, bool ycc, JudgedJpeg* out)
{
    jpeg_decompress_struct ci;
    Err err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    err.pub.emit_message = Message;
    err.warnings = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        return false;
    }
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, data, static_cast<unsigned long>(len));
    jpeg_read_header(&ci, TRUE);
    out->progressive = ci.progressive_mode;
    // Factors of 2 and 2 here, with chroma at 1 and 1, mean 4:2:0. They are stored before the
    // pixels are decoded, so they can be set even when the result is a failure.
    out->luma_h = ci.comp_info[0].h_samp_factor;
    out->luma_v = ci.comp_info[0].v_samp_factor;
    ci.out_color_space = ycc ? JCS_YCbCr : JCS_RGB;
    ci.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&ci);
    out->w = int(ci.output_width);
    out->h = int(ci.output_height);
    out->px.resize(size_t(out->w) * size_t(out->h) * 3);
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = out->px.data() + size_t(ci.output_scanline) * size_t(out->w) * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    // libjpeg can patch over damaged data and still reach the last row, so a single warning makes
    // the picture count as not decoded, though its pixels stay in out.
    return err.warnings == 0;
}

struct MemJpeg {
    unsigned char* bytes = nullptr;
    unsigned long len = 0;
};

bool Encode(const uint8_t* rgb, int w, int h, bool progressive, int quality, MemJpeg* out)
{
    jpeg_compress_struct ci;
    Err err;
    ci.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = Exit;
    err.warnings = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&ci);
        return false;
    }
    jpeg_create_compress(&ci);
    // The null pointer and zero length in a fresh MemJpeg make libjpeg allocate the buffer itself
    // and enlarge it as needed; the caller has to release it with free.
    jpeg_mem_dest(&ci, &out->bytes, &out->len);
    ci.image_width = JDIMENSION(w);
    ci.image_height = JDIMENSION(h);
    ci.input_components = 3;
    ci.in_color_space = JCS_RGB;
    jpeg_set_defaults(&ci);
    jpeg_set_quality(&ci, quality, TRUE);
    // This has to follow jpeg_set_defaults, which resets the scan script that a progressive file
    // needs.
    if (progressive) jpeg_simple_progression(&ci);
    jpeg_start_compress(&ci, TRUE);
    while (ci.next_scanline < ci.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(ci.next_scanline) * size_t(w) * 3);
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return true;
}

}  // namespace

JudgedJpeg Judge_DecodeJpeg(const uint8_t* data, size_t len, bool ycc)
{
    JudgedJpeg j;
    if (!data || len == 0) return j;
    j.ok = Decode(data, len, ycc, &j);
    return j;
}

JudgedJpeg Judge_DecodeJpegFile(const std::string& host_path, bool ycc)
{
    // A file that can't be opened reads as no bytes, which ends as a picture with ok false.
    std::ifstream in(host_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Judge_DecodeJpeg(bytes.data(), bytes.size(), ycc);
}

std::vector<uint8_t> Judge_EncodeJpeg(const uint8_t* rgb, int w, int h, bool progressive, int quality)
{
    MemJpeg m;
    bool ok = Encode(rgb, w, h, progressive, quality, &m);
    std::vector<uint8_t> out;
    if (ok) out.assign(m.bytes, m.bytes + m.len);
    free(m.bytes);
    return out;
}

// The picture has to hold R G B, so decode it with ycc false. The result is empty when swscale
// gives no context for the sizes.
std::vector<uint16_t> Judge_ScaleTo565(const JudgedJpeg& pic, int w, int h)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    SwsContext* s = sws_getContext(pic.w, pic.h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
    if (!s) return {};
    const uint8_t* in[4] = {pic.px.data(), nullptr, nullptr, nullptr};
    int in_stride[4] = {pic.w * 3, 0, 0, 0};
    uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {w * 3, 0, 0, 0};
    sws_scale(s, in, in_stride, 0, pic.h, dst, dst_stride);
    sws_freeContext(s);
    std::vector<uint16_t> out(size_t(w) * size_t(h));
    for (size_t i = 0; i < out.size(); ++i) {
        const uint8_t* p = &rgb[3 * i];
        // The low bits are cut, not rounded: (255, 128, 8) becomes 31, 32 and 1, packed as 0xFC01.
        out[i] = uint16_t((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3);
    }
    return out;
}

std::vector<uint8_t> Judge_565ToRgb(const uint16_t* px, size_t n)
{
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = px[i];
        const uint8_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // Repeating the top bits in the freed low ones spreads the range fully: 31 becomes 248 | 7
        // = 255, 16 becomes 128 | 4 = 132, and 0 stays 0.
        rgb[3 * i] = uint8_t(r << 3 | r >> 2);
        rgb[3 * i + 1] = uint8_t(g << 2 | g >> 4);
        rgb[3 * i + 2] = uint8_t(b << 3 | b >> 2);
    }
    return rgb;
}

double Judge_Psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Equal runs would divide by zero below. For scale, a difference of 1 in every byte gives
    // about 48.1 dB.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}

std::vector<uint8_t> Judge_Channel(const std::vector<uint8_t>& px, int channel)
{
    std::vector<uint8_t> c(px.size() / 3);
    for (size_t i = 0; i < c.size(); ++i) c[i] = px[3 * i + size_t(channel)];
    return c;
}

std::vector<uint8_t> Judge_TestPicture(int w, int h, int sx, int sy)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            // Bars run from 0 to 5, and their bits choose which channels are flat. Bar 5 (binary
            // 101) has red 200 and blue 210 while green keeps its ramp from left to right.
            const int bar = x * 6 / w;
            p[0] = uint8_t(bar & 1 ? 200 : 40 + 150 * y / h);
            p[1] = uint8_t(bar & 2 ? 190 : 30 + 180 * x / w);
            p[2] = uint8_t(bar & 4 ? 210 : 60);
            if (x >= sx && x < sx + w / 8 && y >= sy && y < sy + h / 8) p[0] = p[1] = p[2] = 240;
        }
    return rgb;
}
