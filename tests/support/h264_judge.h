// An independent H.264 decoder for tests: libavcodec, one access unit in, its picture out.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstring>
#include <vector>

// Keeps one libavcodec H.264 context, with a packet and a frame to reuse, for the life of the
// object, so the units of a stream go in by order and later pictures can refer to earlier ones. A
// call copies its unit into the packet, sends it and takes one picture back. Copying is deleted
// because the destructor frees the three raw pointers.
class H264Judge {
public:
    H264Judge()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        // Low delay and one thread go together: frame threading would hold pictures back, while
        // Decode expects the picture right after its packet.
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, codec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~H264Judge()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    H264Judge(const H264Judge&) = delete;
    H264Judge& operator=(const H264Judge&) = delete;

    // decodes one access unit; true with the picture as packed planar 4:2:0 in *yuv
    bool Decode(const std::vector<uint8_t>& au, std::vector<uint8_t>* yuv, int* w = nullptr, int* h = nullptr)
    {
        if (av_new_packet(pkt_, int(au.size())) != 0) return false;
        memcpy(pkt_->data, au.data(), au.size());
        int rc = avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        if (rc != 0 || avcodec_receive_frame(ctx_, frame_) != 0) return false;
        const int fw = frame_->width, fh = frame_->height;
        if (w) *w = fw;
        if (h) *h = fh;
        if (yuv) {
            yuv->resize(size_t(fw) * fh * 3 / 2);
            uint8_t* out = yuv->data();
            for (int p = 0; p < 3; ++p) {
                const int pw = p ? fw / 2 : fw, ph = p ? fh / 2 : fh;
                // Rows are copied singly because linesize may be wider than the picture; 640x480
                // packs to 307200 + 2 * 76800 = 460800 bytes.
                for (int r = 0; r < ph; ++r, out += pw) memcpy(out, frame_->data[p] + size_t(r) * frame_->linesize[p], size_t(pw));
            }
        }
        av_frame_unref(frame_);
        return true;
    }

private:
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
};
