/*
 * Runs JPEG encode and decode jobs in software behind a device driver table; the entry points
 * share one engine state, jpeg_run, under its lock. An open readies the buffer, ioctls store the
 * reservation and the parameters, and the trigger runs the whole job before it returns. Encoding
 * takes the source from the buffer through libswscale into 4:4:4 planes, then through libjpeg, and
 * writes the result behind the source. Decoding checks the frame marker, has libjpeg produce RGB,
 * scales that and packs RGB565 at a physical address. A job that fails says so in the record a
 * read returns, not in the trigger's result.
 */
#include "board/pc_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "app/byte_order.h"
#include "board/jpeg_engine.h"

namespace {

constexpr uint32_t kMaxReserved = 0xFFFF - 2;  // the marker's length counts itself

// The lock guards every field here; functions whose names end in Locked, and the two job
// functions, count on the caller holding it.
struct PcJpegRun {
    std::mutex lock;
    std::vector<uint8_t> buf;
    // 0 while buf has no physical address; JpegOpen refuses to open in that state.
    uint32_t phys = 0;
    // buffers of earlier sizes: a mapping of them stays valid until the device is reset
    std::vector<std::vector<uint8_t>> retired;
    uint32_t size_for_test = 0;
    bool stalled = false;  // a wedged engine: never ready for the next bitstream block
    bool opened = false;
    // Kept so that a stall set while the device is open reaches the right descriptor; -1 while
    // nobody holds it.
    int holder_fd = -1;
    uint32_t reserved = 0;
    // Cleared by each open, so a new holder cannot trigger a job with the parameters of the one
    // before.
    bool have_param = false;
    jpeg_param_t param{};
    jpeg_info_t info{};
};
PcJpegRun jpeg_run;

// ---- libjpeg glue: errors come back by longjmp, so the frames below hold no C++ objects ----

struct JpegErr {
    // Must stay the first member: libjpeg hands back a pointer to it, and the callbacks cast that
    // to JpegErr.
    jpeg_error_mgr pub;
    jmp_buf jump;
    int warnings;
};

// libjpeg does not expect error_exit to return, so control leaves for the setjmp in Compress or
// Decompress, which destroys the codec object.
[[noreturn]] void ErrorExit(j_common_ptr c) { longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

void EmitMessage(j_common_ptr c, int level)
{
    // Negative levels are warnings about damaged data, counted for Decompress to judge; trace
    // messages, at 0 and above, are dropped.
    if (level < 0) reinterpret_cast<JpegErr*>(c->err)->warnings++;
}

void InitErr(JpegErr* e)
{
    jpeg_std_error(&e->pub);
    e->pub.error_exit = ErrorExit;
    e->pub.emit_message = EmitMessage;
    e->warnings = 0;
}

// Three full-size planes, one byte a sample, sharing one stride. Chroma is not subsampled yet:
// libjpeg does that by the sampling factors Compress sets.
struct Planes444 {
    const uint8_t* p[3];
    int stride;
    int w, h;
    bool v_sub;  // 4:2:0 output rather than 4:2:2
};

struct MemOut {
    unsigned char* bytes = nullptr;
    unsigned long len = 0;
};

// 0 and the coded picture in out (malloc'd, the caller frees), -1 when libjpeg failed
int Compress(const Planes444* in, MemOut* out)
{
    jpeg_compress_struct ci;
    JpegErr err;
    InitErr(&err);
    ci.err = &err.pub;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&ci);
        return -1;
    }
    jpeg_create_compress(&ci);
    jpeg_mem_dest(&ci, &out->bytes, &out->len);
    ci.image_width = JDIMENSION(in->w);
    ci.image_height = JDIMENSION(in->h);
    ci.input_components = 3;
    ci.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&ci);
    // TRUE holds the quantiser values to 8 bits, as a baseline stream requires.
    jpeg_set_quality(&ci, PC_JPEG_QUALITY, TRUE);
    // EncodeJob writes an FF E0 segment of its own, so libjpeg must not add another; its output
    // then goes from SOI straight to the tables.
    ci.write_JFIF_header = FALSE;
    ci.dct_method = JDCT_ISLOW;
    // Luma at 2x2 against chroma at 1x1 gives 4:2:0, and 2x1 gives 4:2:2.
    ci.comp_info[0].h_samp_factor = 2;
    ci.comp_info[0].v_samp_factor = in->v_sub ? 2 : 1;
    for (int c = 1; c < 3; ++c) ci.comp_info[c].h_samp_factor = ci.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&ci, TRUE);
    // one interleaved line at a time, in memory that outlives a longjmp (the caller's)
    auto* line = static_cast<JSAMPLE*>((*ci.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&ci), JPOOL_IMAGE,
                                                              size_t(in->w) * 3));
    while (ci.next_scanline < ci.image_height) {
        const size_t off = size_t(ci.next_scanline) * size_t(in->stride);
        for (int x = 0; x < in->w; ++x) {
            line[3 * x] = in->p[0][off + x];
            line[3 * x + 1] = in->p[1][off + x];
            line[3 * x + 2] = in->p[2][off + x];
        }
        JSAMPROW row = line;
        jpeg_write_scanlines(&ci, &row, 1);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return 0;
}

struct Decoded {
    uint8_t* rgb = nullptr;  // malloc'd, width x height x 3
    int w = 0, h = 0;
    uint32_t yuvformat = 0;
};

// 0 and the picture in RGB, or the job state that failed it
uint32_t Decompress(const uint8_t* src, size_t n, Decoded* out)
{
    jpeg_decompress_struct ci;
    JpegErr err;
    InitErr(&err);
    ci.err = &err.pub;
    // Errors in any libjpeg call below land here. The pixel pointer lives in the caller's struct,
    // not in a local, so it survives the jump and DecodeJob can free it.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&ci);
        return JPEG_DECODE_ERROR;
    }
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, src, static_cast<unsigned long>(n));
    jpeg_read_header(&ci, TRUE);
    const bool colours_ok = (ci.num_components == 1 && ci.jpeg_color_space == JCS_GRAYSCALE) ||
                            (ci.num_components == 3 && (ci.jpeg_color_space == JCS_YCbCr || ci.jpeg_color_space == JCS_RGB));
    // Tested after the header but before any pixel memory is allocated, so an oversized or
    // unsupported picture costs little and is told apart from a corrupt one.
    if (!colours_ok || ci.progressive_mode || ci.arith_code || ci.data_precision != 8 ||
        ci.image_width > PC_JPEG_MAX_SIDE || ci.image_height > PC_JPEG_MAX_SIDE) {
        jpeg_destroy_decompress(&ci);
        return JPEG_DECODE_PARAM_ERROR;
    }
    // Layouts other than 4:2:0 and 4:2:2, grey pictures included, still decode but leave yuvformat
    // at its initial 0.
    if (ci.num_components == 3 && ci.comp_info[1].h_samp_factor == 1 && ci.comp_info[1].v_samp_factor == 1) {
        if (ci.comp_info[0].h_samp_factor == 2 && ci.comp_info[0].v_samp_factor == 2) out->yuvformat = JPEG_IMG_YUV420;
        if (ci.comp_info[0].h_samp_factor == 2 && ci.comp_info[0].v_samp_factor == 1) out->yuvformat = JPEG_IMG_YUV422;
    }
    ci.out_color_space = JCS_RGB;
    ci.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&ci);
    out->w = int(ci.output_width);
    out->h = int(ci.output_height);
    out->rgb = static_cast<uint8_t*>(malloc(size_t(out->w) * size_t(out->h) * 3));
    if (!out->rgb) {
        jpeg_destroy_decompress(&ci);
        return JPEG_MEM_SHORTAGE;
    }
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = out->rgb + size_t(ci.output_scanline) * size_t(out->w) * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    // libjpeg patches over damage with a warning: for the engine that is a corrupt stream
    return err.warnings ? uint32_t(JPEG_DECODE_ERROR) : 0u;
}

struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using Sws = std::unique_ptr<SwsContext, SwsFree>;

// Also used when both sizes are equal, where only the pixel format changes. The result is null
// when libswscale refuses the combination, which callers must test.
Sws Scaler(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df)
{
    return Sws(sws_getContext(sw, sh, sf, dw, dh, df, SWS_BICUBIC, nullptr, nullptr, nullptr));
}

// The upper bound keeps the size arithmetic small: 4096 x 4096 x 3 is 50331648 bytes, well within
// 32 bits.
bool SideOk(uint32_t v) { return v >= 1 && v <= PC_JPEG_MAX_SIDE; }

// the first start-of-frame marker of a stream, 0 when there is none before the scan or the
// end (the engine decodes only baseline pictures: SOF0)
int FrameMarker(const uint8_t* b, size_t n)
{
    if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return 0;
    size_t i = 2;
    while (i + 1 < n) {
        if (b[i] != 0xFF) return 0;
        const uint8_t m = b[i + 1];
        if (m == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        // C4, C8 and CC lie in the same range but do not start a frame: they are the Huffman
        // tables, a reserved code and the arithmetic conditioning.
        if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
        if (m == 0xDA || m == 0xD9) return 0;
        // These markers stand alone, with no length behind them.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= n) return 0;
        // The length counts its own two bytes but not the marker. With FF E0 00 10 at offset 2, i
        // becomes 2 + 2 + 16 = 20, the next marker. Even a length of 0 moves i on by 2, so the
        // loop ends.
        i += 2 + GetBe16(b + i + 2);
    }
    return 0;
}

// Nothing is written to the output area or to info until the last check has passed, so a refused
// job leaves both as they were.
uint32_t EncodeJob(const jpeg_param_t& p, uint32_t reserved, jpeg_info_t* info)
{
    const uint32_t w = p.encode_width, h = p.encode_height;
    if (!SideOk(w) || !SideOk(h)) return JPEG_ENCODE_PARAM_ERROR;
    uint64_t need;
    AVPixelFormat sf;
    if (p.encode_source_format == JPEG_SRC_YUYV422) {
        // Two pixels share one U and one V in this format, so an odd width has no whole last
        // group; planar 4:2:0 needs an even height as well.
        if (w % 2) return JPEG_ENCODE_PARAM_ERROR;
        need = uint64_t(w) * h * 2;
        sf = AV_PIX_FMT_YUYV422;
    } else if (p.encode_source_format == JPEG_SRC_YUV420P) {
        if (w % 2 || h % 2) return JPEG_ENCODE_PARAM_ERROR;
        need = uint64_t(w) * h * 3 / 2;
        sf = AV_PIX_FMT_YUV420P;
    } else {
        return JPEG_ENCODE_PARAM_ERROR;
    }
    if (p.encode_image_format != JPEG_IMG_YUV420 && p.encode_image_format != JPEG_IMG_YUV422)
        return JPEG_ENCODE_PARAM_ERROR;
    const uint64_t size = jpeg_run.buf.size();
    // The second test comes before the subtraction so that it cannot wrap. With a 2097152-byte
    // buffer and a 640x480 4:2:2 source of 614400 bytes, dst_bufsize may be at most 1482752.
    if (p.src_bufsize < need || p.src_bufsize > size || p.dst_bufsize > size - p.src_bufsize)
        return JPEG_ENCODE_PARAM_ERROR;
    uint32_t sw = w, sh = h;
    if (p.scale) {
        if (!SideOk(p.scaled_width) || !SideOk(p.scaled_height)) return JPEG_ENCODE_PARAM_ERROR;
        sw = p.scaled_width;
        sh = p.scaled_height;
    }

    const uint8_t* src = jpeg_run.buf.data();
    // Sized for the scaled picture at full chroma resolution, so both output samplings can be made
    // from the same planes.
    std::vector<uint8_t> planes(size_t(sw) * sh * 3);
    {
        Sws sws = Scaler(int(w), int(h), sf, int(sw), int(sh), AV_PIX_FMT_YUV444P);
        if (!sws) return JPEG_ENCODE_PARAM_ERROR;
        const uint8_t* in[4] = {src, nullptr, nullptr, nullptr};
        int in_stride[4] = {int(w) * 2, 0, 0, 0};
        if (sf == AV_PIX_FMT_YUV420P) {
            // The planes lie back to back: at 640x480, U starts at 307200 and V at 384000.
            in[1] = src + size_t(w) * h;
            in[2] = in[1] + size_t(w) * h / 4;
            in_stride[0] = int(w);
            in_stride[1] = in_stride[2] = int(w) / 2;
        }
        uint8_t* out[4] = {planes.data(), planes.data() + size_t(sw) * sh, planes.data() + size_t(sw) * sh * 2, nullptr};
        int out_stride[4] = {int(sw), int(sw), int(sw), 0};
        sws_scale(sws.get(), in, in_stride, 0, int(h), out, out_stride);
    }
    Planes444 pl{{planes.data(), planes.data() + size_t(sw) * sh, planes.data() + size_t(sw) * sh * 2}, int(sw),
                 int(sw), int(sh), p.encode_image_format == JPEG_IMG_YUV420};
    MemOut coded;
    const int rc = Compress(&pl, &coded);
    std::unique_ptr<unsigned char, decltype(&free)> hold(coded.bytes, &free);
    if (rc != 0 || coded.len < 4) return JPEG_ENCODE_PARAM_ERROR;

    // behind SOI and the marker: the reserved area, then the picture without its own SOI
    const uint64_t total = JPEG_ENCODE_HEAD_LEN + uint64_t(reserved) + (coded.len - 2);
    // Must come before the first write, since the reserved area and the picture have to fit in
    // dst_bufsize together.
    if (total > p.dst_bufsize) return JPEG_MEM_SHORTAGE;
    uint8_t* out = jpeg_run.buf.data() + p.src_bufsize;
    out[0] = 0xFF;
    out[1] = 0xD8;
    out[2] = 0xFF;
    out[3] = 0xE0;
    // The length field counts itself, hence the 2; kMaxReserved keeps the sum within 16 bits.
    PutBe16(out + 4, uint16_t(reserved + 2));
    // Skips the coded picture's own SOI, as one already stands at out[0]. The reserved bytes in
    // between are not touched.
    memcpy(out + JPEG_ENCODE_HEAD_LEN + reserved, coded.bytes + 2, coded.len - 2);
    info->yuvformat = p.encode_image_format;
    info->width = sw;
    info->height = sh;
    info->image_size = uint32_t(total);
    // Offset from the start of the buffer, not of the output, to just past the last coded byte.
    info->bufferend = uint32_t(p.src_bufsize + total);
    return JPEG_ENCODED_IMAGE;
}

uint32_t DecodeJob(const jpeg_param_t& p, jpeg_info_t* info)
{
    if (p.src_bufsize == 0 || p.src_bufsize > jpeg_run.buf.size() || p.decode_output_format != JPEG_DEC_RGB565 ||
        p.windec_en)
        return JPEG_DECODE_PARAM_ERROR;
    const uint8_t* src = jpeg_run.buf.data();
    // Looked up ahead of libjpeg because the two refusals differ: no frame marker is a corrupt
    // stream, while a frame other than SOF0 is a parameter error.
    const int sof = FrameMarker(src, p.src_bufsize);
    if (sof == 0) return JPEG_DECODE_ERROR;
    if (sof != 0xC0) return JPEG_DECODE_PARAM_ERROR;

    Decoded d;
    const uint32_t st = Decompress(src, p.src_bufsize, &d);
    // Takes ownership before the state is tested, so pixels allocated by a decode that then failed
    // are freed too.
    std::unique_ptr<uint8_t, decltype(&free)> hold(d.rgb, &free);
    if (st) return st;
    uint32_t ow = uint32_t(d.w), oh = uint32_t(d.h);
    if (p.scale) {
        if (!SideOk(p.scaled_width) || !SideOk(p.scaled_height)) return JPEG_DECODE_PARAM_ERROR;
        ow = p.scaled_width;
        oh = p.scaled_height;
    }
    if (p.dec_stride < ow) return JPEG_DECODE_PARAM_ERROR;
    const size_t line = size_t(p.dec_stride) * 2;
    // The last line needs only its visible pixels, not a full stride. With dec_stride 800 and a
    // 640x480 output, the span is 1600 x 479 + 1280 = 767680 bytes.
    const size_t span = line * (oh - 1) + size_t(ow) * 2;
    auto* dst = static_cast<uint8_t*>(DevPhys_Ptr(p.paddr_dst, span));
    if (!dst) return JPEG_DECODE_PARAM_ERROR;

    // scaled in RGB, then packed to 5-6-5 without dithering
    std::vector<uint8_t> pic(size_t(ow) * oh * 3);
    Sws sws = Scaler(d.w, d.h, AV_PIX_FMT_RGB24, int(ow), int(oh), AV_PIX_FMT_RGB24);
    if (!sws) return JPEG_DECODE_PARAM_ERROR;
    const uint8_t* in[4] = {d.rgb, nullptr, nullptr, nullptr};
    int in_stride[4] = {d.w * 3, 0, 0, 0};
    uint8_t* out[4] = {pic.data(), nullptr, nullptr, nullptr};
    int out_stride[4] = {int(ow) * 3, 0, 0, 0};
    sws_scale(sws.get(), in, in_stride, 0, d.h, out, out_stride);
    for (uint32_t y = 0; y < oh; ++y) {
        const uint8_t* s = pic.data() + size_t(y) * ow * 3;
        uint8_t* o = dst + y * line;
        // Keeps the top 5, 6 and 5 bits: red 255, green 128, blue 0 gives 31 << 11 | 32 << 5 =
        // 0xFC00, stored low byte first.
        for (uint32_t x = 0; x < ow; ++x, s += 3, o += 2)
            PutLe16(o, uint16_t((s[0] >> 3) << 11 | (s[1] >> 2) << 5 | s[2] >> 3));
    }

    info->yuvformat = d.yuvformat;
    // Width and height are those of the coded picture, while image_size is that of the scaled
    // output without the gaps between lines.
    info->width = uint32_t(d.w);
    info->height = uint32_t(d.h);
    info->dec_stride = p.dec_stride;
    info->image_size = ow * oh * 2;
    return JPEG_DECODED_IMAGE;
}

void RunJobLocked()
{
    // Starts from an empty record, so a failed job shows its state and nothing left over from the
    // job before.
    jpeg_info_t info{};
    const jpeg_param_t& p = jpeg_run.param;
    info.state = p.encode ? EncodeJob(p, jpeg_run.reserved, &info) : DecodeJob(p, &info);
    jpeg_run.info = info;
}

// Keeps the present buffer, contents included, when the size already matches; otherwise replaces
// it and maps the new one.
void AllocBufferLocked()
{
    const uint32_t want = jpeg_run.size_for_test ? jpeg_run.size_for_test : PC_JPEG_BUFFER_SIZE;
    if (jpeg_run.buf.size() == want) return;
    if (jpeg_run.phys) DevPhys_Unmap(jpeg_run.phys);
    // Moving a vector keeps its storage where it is, so pointers JpegMmap gave out earlier still
    // point at live memory.
    if (!jpeg_run.buf.empty()) jpeg_run.retired.push_back(std::move(jpeg_run.buf));
    jpeg_run.buf.assign(want, 0);
    jpeg_run.phys = DevPhys_Map(jpeg_run.buf.data(), want);
}

int JpegOpen(DevFile* f)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    if (jpeg_run.opened) return -EBUSY;
    AllocBufferLocked();
    if (!jpeg_run.phys) return -ENOMEM;
    jpeg_run.opened = true;
    jpeg_run.holder_fd = f->fd;
    // A stall set while the device was closed had no descriptor to act on, so it is applied here.
    if (jpeg_run.stalled) DevLayer_SetWritable(f->fd, false);
    jpeg_run.reserved = 0;
    jpeg_run.have_param = false;
    jpeg_run.info = jpeg_info_t{};
    jpeg_run.info.state = JPEG_IDLE;
    return 0;
}

// The buffer and its physical mapping stay, so memory handed out by JpegMmap outlives the
// descriptor.
void JpegClose(DevFile*)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    jpeg_run.opened = false;
    jpeg_run.holder_fd = -1;
}

int JpegIoctl(DevFile*, uint32_t request, DevIoctlArg a)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    switch (request) {
    case JPEG_IOCTL_GET_BUFFER_SIZE:
        if (!a.block || a.len < 4) return -EFAULT;
        PutLe32(a.block, uint32_t(jpeg_run.buf.size()));
        return 0;
    case JPEG_IOCTL_ENCODE_RESERVED:
        // A block here means the caller passed a record where a plain value belongs.
        if (a.block || a.value > kMaxReserved) return -EINVAL;
        jpeg_run.reserved = a.value;
        return 0;
    case JPEG_IOCTL_ENCODE_OPTION:
        return a.block || a.value != 0 ? -EINVAL : 0;
    case JPEG_IOCTL_SET_PARAM:
        if (!a.block || JpegParam_Unpack(a.block, a.len, &jpeg_run.param) != 0) return -EFAULT;
        jpeg_run.have_param = true;
        return 0;
    case JPEG_IOCTL_TRIGGER:
        if (!jpeg_run.have_param) return -EINVAL;
        // The result is 0 even if the job failed; the caller learns the outcome by reading the
        // info record.
        RunJobLocked();
        return 0;
    }
    return -ENOTTY;
}

// Reading does not use the record up: repeated reads give the same one until the next trigger,
// open or reset.
ssize_t JpegRead(DevFile*, void* buf, size_t len)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    if (len < JPEG_INFO_LEN) return -EINVAL;
    JpegJobInfo_Pack(jpeg_run.info, static_cast<uint8_t*>(buf), len);
    return ssize_t(JPEG_INFO_LEN);
}

void* JpegMmap(DevFile*, size_t len, off_t offset, int* err)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    if (offset != 0 || len > jpeg_run.buf.size()) {
        *err = EINVAL;
        return nullptr;
    }
    // The engine's own memory, not a copy: what the holder writes here is what the next job reads.
    return jpeg_run.buf.data();
}

void JpegReset()
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    // The physical mapping has to go before the memory it refers to is freed.
    if (jpeg_run.phys) DevPhys_Unmap(jpeg_run.phys);
    jpeg_run.phys = 0;
    jpeg_run.buf = {};
    // From here on, pointers from earlier mmaps are dangling, those to buffers of former sizes
    // included.
    jpeg_run.retired.clear();
    jpeg_run.size_for_test = 0;
    jpeg_run.stalled = false;
    jpeg_run.opened = false;
    jpeg_run.holder_fd = -1;
    jpeg_run.reserved = 0;
    jpeg_run.have_param = false;
    jpeg_run.param = jpeg_param_t{};
    jpeg_run.info = jpeg_info_t{};
}

}  // namespace

const DevDriver kPcJpegDriver = {
    .name = "jpeg",
    .open = JpegOpen,
    .close = JpegClose,
    .ioctl = JpegIoctl,
    .mmap = JpegMmap,
    .munmap = nullptr,
    .read = JpegRead,
    .write = nullptr,
    .reset = JpegReset,
};

void PcJpeg_SetBufferSizeForTest(uint32_t bytes)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    // Only stored here; the swap happens in AllocBufferLocked at the next open, so a current
    // holder keeps its buffer.
    jpeg_run.size_for_test = bytes;
}

void PcJpeg_SetStallForTest(bool stalled)
{
    std::lock_guard<std::mutex> g(jpeg_run.lock);
    jpeg_run.stalled = stalled;
    // Only the readiness of the descriptor changes; a trigger sent regardless still runs its job.
    if (jpeg_run.holder_fd >= 0) DevLayer_SetWritable(jpeg_run.holder_fd, !stalled);
}
