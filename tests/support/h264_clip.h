// A clip of the synthetic moving picture (frame numbers stamped in) coded by the unit's own
// encoder at the capture thread's settings for memos: 20 frames a second, an intra frame with
// its parameter sets every 40 frames and none of the encoder's own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "board/dev_layer.h"
#include "board/synthetic_yuv.h"

struct H264Clip {
    int w = 0, h = 0;
    std::vector<std::vector<uint8_t>> units;
    std::vector<SyntheticYuv> pictures;  // kept when asked for
};

// n frames; the device layer must route the encoder (a unit root and DevLayer_ResetForTest)
inline H264Clip H264Clip_Encode(int w, int h, int n, bool keep_pictures = false)
{
    H264Clip c;
    c.w = w;
    c.h = h;
    H264Enc_ResetForTest();
    ENCODE_PROFILE_t prof{.bit_rate = 800000, .width = uint32_t(w), .height = uint32_t(h), .framerate = 20,
                          .frame_rate_base = 1, .gop_size = 0, .qmax = 40, .qmin = 0, .quant = 30,
                          .key_frame = 40};
    ENCODE_OBJ_t enc;
    if (InitH264Enc(&enc, prof) != 0) return c;
    SyntheticYuv pic(w, h);
    std::vector<uint8_t> out(H264_ENC_FRAME_BUF_SIZE);
    for (int t = 0; t < n; ++t) {
        pic.Draw(t);
        pic.StampFrameNumber(uint32_t(t));
        DevUserAddr a(pic.bytes.data(), pic.bytes.size());
        const uint32_t ys = uint32_t(w * h);
        ENCODE_FRAME_t f{{a.addr(), a.addr() + ys, a.addr() + ys * 5 / 4, 0}};
        const int len = EncodeH264(&enc, out.data(), &f);
        c.units.emplace_back(out.begin(), out.begin() + std::max(len, 0));
        if (keep_pictures) c.pictures.push_back(pic);
    }
    CloseH264Enc(&enc);
    return c;
}

// true when the unit begins with a start code and an SPS
inline bool H264Clip_LeadsWithSps(const std::vector<uint8_t>& u)
{
    return u.size() >= 5 && u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] == 1 && (u[4] & 0x1F) == 7;
}
