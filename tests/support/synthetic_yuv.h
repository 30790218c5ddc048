// A synthetic moving picture, planar 4:2:0: a gradient, a texture that scrolls two pixels a
// frame and a bright square that crosses the picture; and the PSNR of one plane.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

struct SyntheticYuv {
    int w, h;
    std::vector<uint8_t> bytes;   // Y, then U, then V

    SyntheticYuv(int width, int height) : w(width), h(height), bytes(size_t(width) * height * 3 / 2) {}
    uint8_t* y() { return bytes.data(); }
    uint8_t* u() { return bytes.data() + size_t(w) * h; }
    uint8_t* v() { return bytes.data() + size_t(w) * h * 5 / 4; }

    // texture off: a smooth picture, for comparisons across a change of size
    void Draw(int t, bool texture = true)
    {
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                uint32_t k = uint32_t(c + 2 * t) * 2654435761u ^ uint32_t(r) * 40503u;
                int tex = texture ? int((k >> 13) & 15) - 8 : 0;
                int val = 40 + (c * 120) / w + (r * 60) / h + tex;
                int sx = (t * 7) % w, sy = h / 3 + (t * 3) % (h / 3);
                if (c >= sx && c < sx + w / 8 && r >= sy && r < sy + h / 6) val = 230;
                y()[size_t(r) * w + c] = uint8_t(val < 0 ? 0 : val > 255 ? 255 : val);
            }
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                u()[size_t(r) * (w / 2) + c] = uint8_t(128 + (c * 40) / w - 10);
                v()[size_t(r) * (w / 2) + c] = uint8_t(128 + ((r + t) % (h / 2)) * 40 / h - 10);
            }
    }
};

inline double PlanePsnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / se);
}
