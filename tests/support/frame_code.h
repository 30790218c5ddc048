// Reads the frame number that the PC camera stamps into its picture (board/synthetic_yuv.h),
// at whatever size the picture was scaled to and after lossy coding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board/synthetic_yuv.h"

// the mean luma of the inner half of a cell
inline int FrameCode_CellMean(const uint8_t* y, int w, int h, int stride, int bit, int row)
{
    FrameCodeCell c = FrameCode_Cell(w, h, bit, row);
    const int dx = (c.x1 - c.x0) / 4, dy = (c.y1 - c.y0) / 4;
    long sum = 0, n = 0;
    for (int r = c.y0 + dy; r < c.y1 - dy; ++r)
        for (int x = c.x0 + dx; x < c.x1 - dx; ++x, ++n) sum += y[size_t(r) * size_t(stride) + size_t(x)];
    return n ? int(sum / n) : -1;
}

// the 16-bit frame number, or -1 when a cell is neither clearly bright nor clearly dark or a
// bit and its complement agree
inline int FrameCode_Read(const uint8_t* y, int w, int h, int stride = 0)
{
    if (stride == 0) stride = w;
    int n = 0;
    for (int bit = 0; bit < kFrameCodeBits; ++bit) {
        int v[2];
        for (int row = 0; row < 2; ++row) {
            int m = FrameCode_CellMean(y, w, h, stride, bit, row);
            if (m > 80 && m < 170) return -1;
            v[row] = m >= 170;
        }
        if (v[0] == v[1]) return -1;
        n = n << 1 | v[0];
    }
    return n;
}
