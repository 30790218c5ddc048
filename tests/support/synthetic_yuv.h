// The synthetic moving picture lives in the PC layer now (the camera draws it); the tests
// that include it from here also get the PSNR of one plane.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "board/synthetic_yuv.h"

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
