// The scaler's expected output: libswscale called directly on the same 4:2:0 picture.
#pragma once

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <vector>

// packed pixels of dw x dh, bpp 2 (RGB565 little-endian) or 4 (XRGB, blue first)
inline std::vector<uint8_t> VpeJudge_Convert(const uint8_t* yuv, int sw, int sh, int dw, int dh, int bpp,
                                             bool bilinear = false)
{
    std::vector<uint8_t> out(size_t(dw) * dh * bpp);
    SwsContext* c = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, bpp == 4 ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB565LE,
                                   bilinear ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
    const uint8_t* src[4] = {yuv, yuv + size_t(sw) * sh, yuv + size_t(sw) * sh * 5 / 4, nullptr};
    const int ss[4] = {sw, sw / 2, sw / 2, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int ds[4] = {dw * bpp, 0, 0, 0};
    sws_scale(c, src, ss, 0, sh, dst, ds);
    sws_freeContext(c);
    return out;
}
