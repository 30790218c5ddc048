// A synthetic moving picture, planar 4:2:0: a gradient, a texture that scrolls two pixels a
// frame and a bright square that crosses the picture. The PC camera draws it (with its frame
// number stamped in), and the codec tests and benchmarks draw the same one.
//
// The frame number code: two rows of 16 cells across the top of the picture, the number's
// bits (most significant first) in the upper row and their complement in the lower one;
// bright (235) is 1, dark (16) is 0. The cells are laid out in fractions of the picture (18
// columns with a margin column each side; rows of a twelfth of the height from 1/24 down),
// so the code reads the same at any size the picture is scaled to, and they are large enough
// to survive H.264 at quantiser 40 at 320 x 240.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "board/pixels_unwatched.h"

constexpr int kFrameCodeBits = 16;
constexpr uint8_t kFrameCodeDark = 16;
constexpr uint8_t kFrameCodeBright = 235;

struct FrameCodeCell {
    int x0, y0, x1, y1;   // [x0, x1) x [y0, y1) in luma pixels
};

// the cell of a bit (0 = most significant) in row 0 (bits) or 1 (complement) of a w x h picture
inline FrameCodeCell FrameCode_Cell(int w, int h, int bit, int row)
{
    return FrameCodeCell{w * (bit + 1) / 18, h * (1 + 2 * row) / 24, w * (bit + 2) / 18, h * (3 + 2 * row) / 24};
}

// The pictures drawn here are their drawer's own until it copies them out in one piece, which
// the thread sanitizer watches; the drawing itself is unwatched.

// stamps the low 16 bits of n into a luma plane of w x h (row stride w)
PIXELS_UNWATCHED inline void FrameCode_Stamp(uint8_t* y, int w, int h, uint32_t n)
{
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        const bool one = (n >> (kFrameCodeBits - 1 - bit)) & 1;
        for (int row = 0; row < 2; ++row) {
            const FrameCodeCell c = FrameCode_Cell(w, h, bit, row);
            const uint8_t v = (one != (row == 1)) ? kFrameCodeBright : kFrameCodeDark;
            for (int r = c.y0; r < c.y1; ++r)
                for (int x = c.x0; x < c.x1; ++x) y[size_t(r) * w + x] = v;
        }
    }
}

struct SyntheticYuv {
    int w, h;
    std::vector<uint8_t> bytes;   // Y, then U, then V

    SyntheticYuv(int width, int height) : w(width), h(height), bytes(size_t(width) * height * 3 / 2) {}
    uint8_t* y() { return bytes.data(); }
    uint8_t* u() { return bytes.data() + size_t(w) * h; }
    uint8_t* v() { return bytes.data() + size_t(w) * h * 5 / 4; }

    // texture off: a smooth picture, for comparisons across a change of size
    void Draw(int t, bool texture = true) { DrawInto(bytes.data(), w, h, t, texture); }
    PIXELS_UNWATCHED static void DrawInto(uint8_t* py, int w, int h, int t, bool texture)
    {
        uint8_t* pu = py + size_t(w) * h;
        uint8_t* pv = py + size_t(w) * h * 5 / 4;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                uint32_t k = uint32_t(c + 2 * t) * 2654435761u ^ uint32_t(r) * 40503u;
                int tex = texture ? int((k >> 13) & 15) - 8 : 0;
                int val = 40 + (c * 120) / w + (r * 60) / h + tex;
                int sx = (t * 7) % w, sy = h / 3 + (t * 3) % (h / 3);
                if (c >= sx && c < sx + w / 8 && r >= sy && r < sy + h / 6) val = 230;
                py[size_t(r) * w + c] = uint8_t(val < 0 ? 0 : val > 255 ? 255 : val);
            }
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w / 2; ++c) {
                pu[size_t(r) * (w / 2) + c] = uint8_t(128 + (c * 40) / w - 10);
                pv[size_t(r) * (w / 2) + c] = uint8_t(128 + ((r + t) % (h / 2)) * 40 / h - 10);
            }
    }

    // the frame number code over the top of the picture
    void StampFrameNumber(uint32_t n) { FrameCode_Stamp(y(), w, h, n); }
};
