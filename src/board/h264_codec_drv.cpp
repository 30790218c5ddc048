/*
 * Serves H.264 encoding and decoding behind a device interface of open, ioctl, mmap and close,
 * with x264 doing the coding and libavcodec the decoding. An open creates the state for one coder
 * and its buffer, an init request builds the coder from an unpacked record, and frame requests
 * then turn the record's physical addresses into pointers, run the coder and pack the results back
 * into the same record. A frame request before a successful init gets -EINVAL. The open's own
 * mutex serialises its requests, while each driver keeps one table of mappings for its opens, so a
 * mapped buffer can outlive the open that made it.
 */
#include "board/h264_codec_drv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "app/byte_order.h"
#include "board/favc_avc.h"
#include "board/x264_settings.h"

namespace {

// A driver buffer with its physical address, zeroed; freed when the last open or mapping lets
// go. calloc: a large block comes zeroed from the system page by page, where filling the
// decoder's 3 MB at each open cost more than the decoder's own start.
class PhysBuffer {
public:
    explicit PhysBuffer(size_t len) : bytes_(static_cast<uint8_t*>(calloc(len, 1))), len_(len)
    {
        // addr_ stays 0 when calloc fails, so the open functions need to test only addr() to catch
        // both a missing block and a refused mapping.
        if (bytes_) addr_ = DevPhys_Map(bytes_.get(), len);
    }
    ~PhysBuffer()
    {
        // The destructor's body runs before bytes_ is destroyed, so the physical address is
        // withdrawn while the memory behind it still exists.
        if (addr_) DevPhys_Unmap(addr_);
    }
    // A copy would unmap the same physical address a second time, so the buffer is shared through
    // shared_ptr instead.
    PhysBuffer(const PhysBuffer&) = delete;
    PhysBuffer& operator=(const PhysBuffer&) = delete;
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return len_; }
    uint32_t addr() const { return addr_; }

private:
    // The block comes from calloc, so it has to go back through free and not through delete.
    struct Free {
        void operator()(uint8_t* p) const { free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes_;
    size_t len_;
    uint32_t addr_ = 0;
};

// mappings of per-open buffers, by mapped address, so a buffer outlives a close before munmap
struct MapTable {
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<PhysBuffer>> maps;

    void* Map(const std::shared_ptr<PhysBuffer>& b, size_t len, off_t offset, int* err)
    {
        // Offset 0 is the one offset taken, and a length below the buffer's size is accepted; the
        // caller still gets the buffer's start.
        if (!b || offset != 0 || len > b->size()) {
            *err = EINVAL;
            return nullptr;
        }
        std::lock_guard<std::mutex> g(lock);
        // The table's reference keeps the buffer alive after its open is deleted. The key is the
        // buffer's start, so mapping the same buffer again rewrites the one entry.
        maps[uintptr_t(b->data())] = b;
        return b->data();
    }
    void Unmap(void* addr)
    {
        // Declared before the guard, so it is destroyed after the mutex is released: if this was
        // the last reference, the freeing and the physical unmapping happen outside the lock.
        // Swapping the two lines would move that work under it.
        std::shared_ptr<PhysBuffer> drop;
        std::lock_guard<std::mutex> g(lock);
        auto it = maps.find(uintptr_t(addr));
        // An address the table does not know is ignored, which also covers a munmap that comes
        // after a reset cleared the table.
        if (it == maps.end()) return;
        drop = std::move(it->second);
        maps.erase(it);
    }
    void Clear()
    {
        // As in Unmap, the references move into a local that outlives the guard, so the buffers
        // are let go after the lock. Buffers whose open still exists live on through that open's
        // own reference.
        std::map<uintptr_t, std::shared_ptr<PhysBuffer>> drop;
        std::lock_guard<std::mutex> g(lock);
        drop.swap(maps);
    }
};

// Tells the caller where the buffer lies: its physical address and size, with offset 0, the offset
// that Map accepts. A missing or too short block gives -EFAULT.
int PutWorkbuf(DevIoctlArg a, const PhysBuffer& b)
{
    if (!a.block) return -EFAULT;
    avc_workbuf_t w{.addr = b.addr(), .size = uint32_t(b.size()), .offset = 0};
    return AvcWorkbuf_Pack(w, a.block, a.len) < 0 ? -EFAULT : 0;
}

// Both sides must be even because 4:2:0 chroma planes are half as wide and half as high: 640x360
// passes, 641x360 does not. The upper limits also bound the products of width and height computed
// later.
bool PictureSizeOk(uint32_t w, uint32_t h)
{
    return w >= 16 && h >= 16 && w % 2 == 0 && h % 2 == 0 && w <= H264_DRV_MAX_WIDTH &&
           h <= H264_DRV_MAX_HEIGHT;
}

// ---------------- encoder ----------------

constexpr int kMinQp = kX264MinQp;
constexpr int kMaxQp = kX264MaxQp;
constexpr int kNalSei = 6;

// State of one encoder open. bs exists from the open on, while enc stays null until EncInit
// succeeds; the counters decide when EncFrame asks for an intra frame.
struct EncOpen {
    std::mutex lock;
    std::shared_ptr<PhysBuffer> bs;
    x264_t* enc = nullptr;
    uint32_t width = 0, height = 0;
    uint32_t ip_interval = 0;   // automatic intra frames every so many frames (0 none)
    // Counts the intra frame itself, so it is 1 right after one. With ip_interval 3, frame 0 is
    // intra, frames 1 and 2 see the values 1 and 2, and frame 3 sees 3 and becomes intra.
    uint32_t since_intra = 0;   // frames since the last intra frame
    // Forces the first frame after an init to be intra, since a new encoder has nothing to predict
    // from. It is cleared only once a frame has been delivered.
    bool first = true;
    int64_t pts = 0;

    ~EncOpen()
    {
        if (enc) x264_encoder_close(enc);
    }
};

struct EncDevRun {
    MapTable maps;
};
EncDevRun enc_dev;

int EncOpenDev(DevFile* f)
{
    auto* o = new EncOpen;
    o->bs = std::make_shared<PhysBuffer>(H264_ENC_BS_BUF_SIZE);
    // priv is set only after the buffer has its address, so a failed open leaves nothing for the
    // close to delete.
    if (!o->bs->addr()) {
        delete o;
        return -ENOMEM;
    }
    f->priv = o;
    return 0;
}

void EncCloseDev(DevFile* f)
{
    // Closes the x264 encoder through the destructor. The bitstream buffer goes with it unless a
    // mapping still holds a reference.
    delete static_cast<EncOpen*>(f->priv);
    f->priv = nullptr;
}

// Checks the record, opens a new encoder and only then replaces the old one, so a refused or
// failed init leaves the earlier encoder and its counters working.
int EncInit(EncOpen* o, DevIoctlArg a)
{
    FAVC_ENC_PARAM p;
    if (!a.block || FavcEncParam_Unpack(a.block, a.len, &p) < 0) return -EFAULT;
    if (p.u32API_version != FAVC_API_VERSION || p.img_fmt != FAVC_IMG_FMT_YUV420P) return -EINVAL;
    if (!PictureSizeOk(p.u32FrameWidth, p.u32FrameHeight)) return -EINVAL;
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too.
    if (!(p.fFrameRate >= 1.0f && p.fFrameRate <= 240.0f)) return -EINVAL;

    x264_param_t xp;
    // The rate is rounded to whole frames per second: 29.97 becomes 30 and 12.5 becomes 13.
    if (!X264Settings_Apply(&xp, int(p.u32FrameWidth), int(p.u32FrameHeight), int(p.fFrameRate + 0.5f)))
        return -EINVAL;
    x264_t* enc = x264_encoder_open(&xp);
    if (!enc) return -EIO;
    if (o->enc) x264_encoder_close(o->enc);
    o->enc = enc;
    o->width = p.u32FrameWidth;
    o->height = p.u32FrameHeight;
    o->ip_interval = p.u32IPInterval;
    // The new encoder shares no history with the old one, so the counters and time stamps start
    // over and the next frame is forced to be intra.
    o->since_intra = 0;
    o->first = true;
    o->pts = 0;
    return 0;
}

// appends the NAL units (SEI left out) to out; false when they do not fit
bool AppendNals(const x264_nal_t* nal, int n, uint8_t* out, size_t room, size_t* len)
{
    // out and len carry over between calls, so units can be appended behind earlier ones. On
    // false, units already copied remain and len counts them, so the caller has to discard the
    // result.
    for (int i = 0; i < n; ++i) {
        if (nal[i].i_type == kNalSei) continue;
        const uint8_t* b = nal[i].p_payload;
        size_t l = size_t(nal[i].i_payload);
        // every unit behind a four-byte start code: the stream's readers look for 00 00 00 01
        bool short_code = l >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1;
        // The room check includes the extra zero: a 10-byte unit starting 00 00 01 needs 11 bytes
        // and comes out starting 00 00 00 01. A unit that already has the four-byte code is copied
        // unchanged.
        if (*len + l + (short_code ? 1 : 0) > room) return false;
        if (short_code) out[(*len)++] = 0;
        memcpy(out + *len, b, l);
        *len += l;
    }
    return true;
}

// Codes one picture from the caller's three planes into the open's buffer and copies it to the
// record's bitstream address. The record is packed back only on success, so after an error the
// caller's block is as it was.
int EncFrame(EncOpen* o, DevIoctlArg a)
{
    FAVC_ENC_PARAM p;
    if (!a.block || FavcEncParam_Unpack(a.block, a.len, &p) < 0) return -EFAULT;
    if (!o->enc) return -EINVAL;
    // The plane sizes come from the init and not from this record: at 640x360 that is 230400 bytes
    // of luma and 57600 for each chroma plane.
    const size_t ysize = size_t(o->width) * o->height;
    auto* y = static_cast<uint8_t*>(DevPhys_Ptr(p.pu8YFrameBaseAddr, ysize));
    auto* u = static_cast<uint8_t*>(DevPhys_Ptr(p.pu8UFrameBaseAddr, ysize / 4));
    auto* v = static_cast<uint8_t*>(DevPhys_Ptr(p.pu8VFrameBaseAddr, ysize / 4));
    // The final length is unknown before coding, so the output address is tested here with one
    // byte. A bad address is thus refused before the encoder takes the frame, and the full length
    // is checked after coding.
    if (!y || !u || !v || !DevPhys_Ptr(p.bitstream, 1)) return -EFAULT;
    // A nonzero interval replaces the current one from this frame on; 0 keeps what was set
    // earlier.
    if (p.u32IPInterval) o->ip_interval = p.u32IPInterval;

    bool intra = o->first || p.intra == 1 || (o->ip_interval && o->since_intra >= o->ip_interval);
    // The comparison is done unsigned before the conversion to int, so a huge value ends at the
    // maximum and not at a negative number.
    int qp = p.u32Quant < uint32_t(kMinQp) ? kMinQp : p.u32Quant > uint32_t(kMaxQp) ? kMaxQp : int(p.u32Quant);

    x264_picture_t in, out;
    x264_picture_init(&in);
    // The input picture only points at the caller's planes, so nothing is allocated here and
    // x264_picture_clean must not be called on it. Rows are packed without padding, hence strides
    // of width and half the width.
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y;
    in.img.plane[1] = u;
    in.img.plane[2] = v;
    in.img.i_stride[0] = int(o->width);
    in.img.i_stride[1] = in.img.i_stride[2] = int(o->width / 2);
    in.i_type = intra ? X264_TYPE_IDR : X264_TYPE_P;
    // x264 reads 0 in this field as a quantiser of its own choice, so the value is passed plus
    // one: a requested 30 goes in as 31.
    in.i_qpplus1 = qp + 1;
    // Time stamps have to rise from frame to frame, and a counter guarantees that whatever the
    // caller's timing is.
    in.i_pts = o->pts++;

    x264_nal_t* nal = nullptr;
    int nnal = 0;
    // A return of 0 means that x264 gave no output for this call. That counts as a failure here,
    // because each request has to return its own frame.
    if (x264_encoder_encode(o->enc, &nal, &nnal, &in, &out) <= 0) return -EIO;
    // Taken from what x264 produced and not from what was asked, so the counter and the keyframe
    // field follow the actual stream.
    bool key = out.b_keyframe != 0;

    uint8_t* bs = o->bs->data();
    size_t len = 0;
    bool fits = true;
    if (p.ssp_output == 1 && !key) {
        // parameter sets asked for on a frame that does not carry them; the frame's payloads
        // last only until the next call into x264, so they are set aside first
        std::vector<uint8_t> frame_bytes(o->bs->size());
        size_t flen = 0;
        fits = AppendNals(nal, nnal, frame_bytes.data(), frame_bytes.size(), &flen);
        x264_nal_t* hdr = nullptr;
        int nhdr = 0;
        if (x264_encoder_headers(o->enc, &hdr, &nhdr) < 0) return -EIO;
        // The parameter sets go first because a reader needs them before the slices that refer to
        // them. The combined length is tested before the frame's bytes are placed behind them.
        fits = fits && AppendNals(hdr, nhdr, bs, o->bs->size(), &len) && len + flen <= o->bs->size();
        if (fits) {
            memcpy(bs + len, frame_bytes.data(), flen);
            len += flen;
        }
    } else {
        fits = AppendNals(nal, nnal, bs, o->bs->size(), &len);
    }
    if (!fits) return -EFBIG;
    // Resolves the output address again, now for the real length: an address that passed the
    // one-byte test can still have too little room behind it, which gives -EFBIG.
    auto* dst = static_cast<uint8_t*>(DevPhys_Ptr(p.bitstream, len));
    if (!dst) return -EFBIG;
    memcpy(dst, bs, len);

    o->first = false;
    o->since_intra = key ? 1 : o->since_intra + 1;
    p.bitstream_size = uint32_t(len);
    p.keyframe = key ? 1 : 0;
    FavcEncParam_Pack(p, a.block, a.len);
    return 0;
}

int EncIoctl(DevFile* f, uint32_t req, DevIoctlArg a)
{
    auto* o = static_cast<EncOpen*>(f->priv);
    // Held for the whole request, so an init cannot replace the encoder while a frame is being
    // coded on the same open.
    std::lock_guard<std::mutex> g(o->lock);
    switch (req) {
    case FAVC_IOCTL_ENCODE_GET_BSINFO: return PutWorkbuf(a, *o->bs);
    case FAVC_IOCTL_ENCODE_INIT: return EncInit(o, a);
    case FAVC_IOCTL_ENCODE_FRAME: return EncFrame(o, a);
    }
    return -ENOTTY;
}

void* EncMmap(DevFile* f, size_t len, off_t offset, int* err)
{
    auto* o = static_cast<EncOpen*>(f->priv);
    // Reads o->bs without the open's lock, which works because the pointer is set in EncOpenDev
    // and not reassigned afterwards.
    return enc_dev.maps.Map(o->bs, len, offset, err);
}

void EncMunmap(void* addr, size_t) { enc_dev.maps.Unmap(addr); }

void EncReset() { enc_dev.maps.Clear(); }

// ---------------- decoder ----------------

struct DecOpen {
    // Serialises the requests of one open, since a decoder context and the packet and frame used
    // with it must not be driven by two threads at once.
    std::mutex lock;
    std::shared_ptr<PhysBuffer> out;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    // max_w and max_h limit the decoded picture, fb_w and fb_h are the size it is written at. The
    // two pairs may differ, in which case PutPicture scales.
    uint32_t max_w = 0, max_h = 0, fb_w = 0, fb_h = 0;

    void FreeCoder()
    {
        // The free functions accept null, so this also works on a half-built or already emptied
        // decoder. sws_freeContext takes the pointer by value and cannot clear it, unlike the
        // three calls below, so it is cleared by hand.
        sws_freeContext(sws);
        sws = nullptr;
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
    }
    ~DecOpen() { FreeCoder(); }
};

struct DecDevRun {
    MapTable maps;
};
DecDevRun dec_dev;

int DecOpenDev(DevFile* f)
{
    auto* o = new DecOpen;
    o->out = std::make_shared<PhysBuffer>(H264_DEC_OUT_BUF_SIZE);
    if (!o->out->addr()) {
        delete o;
        return -ENOMEM;
    }
    f->priv = o;
    return 0;
}

void DecCloseDev(DevFile* f)
{
    delete static_cast<DecOpen*>(f->priv);
    f->priv = nullptr;
}

// Unlike EncInit, this drops the old decoder before building the new one. A bad record is refused
// before that point, but a later failure leaves no decoder, and DecFrame answers -EINVAL until an
// init succeeds.
int DecInit(DecOpen* o, DevIoctlArg a)
{
    FAVC_DEC_PARAM p;
    if (!a.block || FavcDecParam_Unpack(a.block, a.len, &p) < 0) return -EFAULT;
    if (p.u32API_version != FAVC_API_VERSION || p.u32OutputFmt != FAVC_OUTPUT_FMT_YUV420P)
        return -EINVAL;
    if (!PictureSizeOk(p.u32MaxWidth, p.u32MaxHeight) ||
        !PictureSizeOk(p.u32FrameBufferWidth, p.u32FrameBufferHeight))
        return -EINVAL;
    o->FreeCoder();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return -ENOMEM;
    o->ctx = avcodec_alloc_context3(codec);
    o->pkt = av_packet_alloc();
    o->frame = av_frame_alloc();
    if (!o->ctx || !o->pkt || !o->frame) {
        o->FreeCoder();
        return -ENOMEM;
    }
    // one access unit in, its picture out: no frame threads, no reordering wait
    o->ctx->thread_count = 1;
    o->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // a stream that declares a picture much larger than the engine was set up for is refused
    // before the codec allocates for it; the bound leaves room for the codec's own rounding
    // (whole macroblocks, and lines padded to 64 bytes for its vector code)
    o->ctx->max_pixels = int64_t(((p.u32MaxWidth + 63) & ~63u) + 64) * (((p.u32MaxHeight + 15) & ~15u) + 16);
    // The settings above have to be in place before the codec opens. For a 640x360 set-up the
    // pixel bound is (640 + 64) * (368 + 16) = 270336, as 360 lines round up to 368.
    if (avcodec_open2(o->ctx, codec, nullptr) < 0) {
        o->FreeCoder();
        return -ENOMEM;
    }
    o->max_w = p.u32MaxWidth;
    o->max_h = p.u32MaxHeight;
    o->fb_w = p.u32FrameBufferWidth;
    o->fb_h = p.u32FrameBufferHeight;
    return 0;
}

// true when the access unit holds a coded slice (NAL unit type 1 or 5)
bool HasSlice(const uint8_t* b, size_t len)
{
    // The bound keeps the byte after the start code readable. A four-byte start code is found too,
    // through its last three bytes.
    for (size_t i = 0; i + 3 < len; ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // The low five bits are the unit type: 0x65 gives 5, a slice, while 0x67 gives 7, a
            // sequence parameter set, and the search goes on.
            int type = b[i + 3] & 0x1F;
            if (type == 1 || type == 5) return true;
            // Together with the loop's own step this moves to the header byte behind the start
            // code.
            i += 2;
        }
    return false;
}

// writes the decoded picture into the three planes at the frame-buffer size
int PutPicture(DecOpen* o, const AVFrame* fr, uint8_t* const planes[3])
{
    const int w = int(o->fb_w), h = int(o->fb_h);
    // The output planes have no padding: a row takes exactly the frame-buffer width, or half of it
    // for chroma.
    int dst_stride[3] = {w, w / 2, w / 2};
    bool plain = (fr->format == AV_PIX_FMT_YUV420P || fr->format == AV_PIX_FMT_YUVJ420P) &&
                 fr->width == w && fr->height == h;
    // Same size and layout, so no scaling is needed. Copying goes row by row because the decoder's
    // lines are usually longer than the picture is wide, and one block copy would carry their
    // padding along.
    if (plain) {
        for (int i = 0; i < 3; ++i) {
            int rows = i ? h / 2 : h;
            for (int r = 0; r < rows; ++r)
                memcpy(planes[i] + size_t(r) * dst_stride[i], fr->data[i] + size_t(r) * fr->linesize[i],
                       size_t(dst_stride[i]));
        }
        return 0;
    }
    // Returns the existing context while sizes and format stay the same, and frees and replaces it
    // when they change, so the old pointer must not be used after the call.
    o->sws = sws_getCachedContext(o->sws, fr->width, fr->height, AVPixelFormat(fr->format), w, h,
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!o->sws) return -EIO;
    sws_scale(o->sws, fr->data, fr->linesize, 0, fr->height, planes, dst_stride);
    return 0;
}

int DecFrame(DecOpen* o, DevIoctlArg a)
{
    FAVC_DEC_PARAM p;
    if (!a.block || FavcDecParam_Unpack(a.block, a.len, &p) < 0) return -EFAULT;
    if (!o->ctx) return -EINVAL;
    if (p.u32Pkt_size == 0 || p.u32Pkt_size > H264_DEC_BS_SIZE) return -EINVAL;
    // Addresses are resolved for the exact sizes before anything reaches the decoder, so a bad
    // address does not use up an access unit that later pictures refer to.
    auto* au = static_cast<uint8_t*>(DevPhys_Ptr(p.pu8Pkt_buf, p.u32Pkt_size));
    const size_t ysize = size_t(o->fb_w) * o->fb_h;
    uint8_t* planes[3] = {
        static_cast<uint8_t*>(DevPhys_Ptr(p.pu8Display_addr[0], ysize)),
        static_cast<uint8_t*>(DevPhys_Ptr(p.pu8Display_addr[1], ysize / 4)),
        static_cast<uint8_t*>(DevPhys_Ptr(p.pu8Display_addr[2], ysize / 4)),
    };
    if (!au || !planes[0] || !planes[1] || !planes[2]) return -EFAULT;

    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the unit: give it a copy
    if (av_new_packet(o->pkt, int(p.u32Pkt_size)) < 0) return -ENOMEM;
    memcpy(o->pkt->data, au, p.u32Pkt_size);
    int r = avcodec_send_packet(o->ctx, o->pkt);
    // The decoder keeps its own reference to the data it still needs. The slice check below
    // therefore reads the caller's bytes, as the packet is empty by then.
    av_packet_unref(o->pkt);
    // parameter sets without a slice are taken and give no picture (libavcodec calls that
    // an error: "no frame")
    if (r < 0 && r != AVERROR(EAGAIN) && HasSlice(au, p.u32Pkt_size)) return -EIO;

    // Cleared first, so an access unit that gives no picture returns 0 with got_picture 0 and not
    // with values left in the caller's record.
    p.got_picture = 0;
    p.tResult = FAVC_DEC_RESULT{};
    r = avcodec_receive_frame(o->ctx, o->frame);
    if (r == 0) {
        const AVFrame* fr = o->frame;
        // A picture larger than the maximum of the init is refused with -EFBIG. max_pixels alone
        // would not do it, since it bounds the area and leaves some margin.
        int put = (fr->width > 0 && fr->height > 0 && uint32_t(fr->width) <= o->max_w &&
                   uint32_t(fr->height) <= o->max_h)
                      ? PutPicture(o, fr, planes)
                      : -EFBIG;
        // These are the decoded picture's own dimensions, which can differ from the frame-buffer
        // size it was written at. They are read before the unref below resets the frame.
        p.tResult.u32Width = uint32_t(fr->width);
        p.tResult.u32Height = uint32_t(fr->height);
        av_frame_unref(o->frame);
        if (put < 0) return put;
        p.got_picture = 1;
        p.tResult.isDisplayOut = 1;
    } else if (r != AVERROR(EAGAIN)) {
        // EAGAIN only means that the decoder wants more input, which is normal after bare
        // parameter sets; other results are failures.
        return -EIO;
    }
    FavcDecParam_Pack(p, a.block, a.len);
    return 0;
}

int DecIoctl(DevFile* f, uint32_t req, DevIoctlArg a)
{
    auto* o = static_cast<DecOpen*>(f->priv);
    std::lock_guard<std::mutex> g(o->lock);
    switch (req) {
    case FAVC_IOCTL_DECODE_GET_BSSIZE:
        if (!a.block || a.len < 4) return -EFAULT;
        // Answers with the largest packet DecFrame accepts, as one little-endian word.
        PutLe32(a.block, H264_DEC_BS_SIZE);
        return 0;
    case FAVC_IOCTL_DECODE_GET_OUTPUT_INFO: return PutWorkbuf(a, *o->out);
    case FAVC_IOCTL_DECODE_INIT: return DecInit(o, a);
    case FAVC_IOCTL_DECODE_FRAME: return DecFrame(o, a);
    }
    return -ENOTTY;
}

void* DecMmap(DevFile* f, size_t len, off_t offset, int* err)
{
    auto* o = static_cast<DecOpen*>(f->priv);
    return dec_dev.maps.Map(o->out, len, offset, err);
}

void DecMunmap(void* addr, size_t) { dec_dev.maps.Unmap(addr); }

void DecReset() { dec_dev.maps.Clear(); }

}  // namespace

const DevDriver kH264EncDriver = {
    .name = "h264enc",
    .open = EncOpenDev,
    .close = EncCloseDev,
    .ioctl = EncIoctl,
    .mmap = EncMmap,
    .munmap = EncMunmap,
    .read = nullptr,
    .write = nullptr,
    .reset = EncReset,
};

const DevDriver kH264DecDriver = {
    .name = "h264dec",
    .open = DecOpenDev,
    .close = DecCloseDev,
    .ioctl = DecIoctl,
    .mmap = DecMmap,
    .munmap = DecMunmap,
    .read = nullptr,
    .write = nullptr,
    .reset = DecReset,
};
