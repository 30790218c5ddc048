// The camera's mapped capture buffer as the JPEG snapshot reads it: the packed 720 x 576
// Y U Y V 4:2:2 sensor frame 592 bytes in, here made from a planar 4:2:0 test picture (each
// chroma row used for the two lines it covers).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/synthetic_yuv.h"

constexpr int kSensorW = 720;
constexpr int kSensorH = 576;
constexpr size_t kSensorOffset = 592;
constexpr size_t kSensorBytes = size_t(kSensorW) * kSensorH * 2;

// packed Y U Y V of a planar 4:2:0 picture
inline std::vector<uint8_t> PackYuyv(SyntheticYuv& pic)
{
    std::vector<uint8_t> out(size_t(pic.w) * pic.h * 2);
    for (int r = 0; r < pic.h; ++r)
        for (int c = 0; c < pic.w; c += 2) {
            uint8_t* o = &out[(size_t(r) * pic.w + c) * 2];
            const size_t ci = size_t(r / 2) * (pic.w / 2) + c / 2;
            o[0] = pic.y()[size_t(r) * pic.w + c];
            o[1] = pic.u()[ci];
            o[2] = pic.y()[size_t(r) * pic.w + c + 1];
            o[3] = pic.v()[ci];
        }
    return out;
}

// the camera's mapping (header bytes, then the frame) holding frame t of the moving picture
struct SensorBuffer {
    SyntheticYuv pic{kSensorW, kSensorH};
    std::vector<uint8_t> base = std::vector<uint8_t>(kSensorOffset + kSensorBytes, 0x5A);

    void Draw(int t)
    {
        pic.Draw(t);
        std::vector<uint8_t> f = PackYuyv(pic);
        std::copy(f.begin(), f.end(), base.begin() + kSensorOffset);
    }
    uint8_t* data() { return base.data(); }
};
