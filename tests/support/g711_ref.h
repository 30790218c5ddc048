// The ITU-T reference coder for G.711 (the G.191 software tools) written out in its own
// form, as the judge of the unit's codec: 14-bit (mu-law) and 13-bit (A-law) magnitudes,
// one's complement for negative samples, segments counted by shifting.
#pragma once

#include <cstdint>

namespace g711_ref {

inline uint8_t RefUlawCompress(int16_t lin)
{
    int absno = lin < 0 ? ((~lin) >> 2) + 33 : (lin >> 2) + 33;
    if (absno > 0x1FFF) absno = 0x1FFF;
    int i = absno >> 6, segno = 1;
    while (i != 0) {
        segno++;
        i >>= 1;
    }
    int high_nibble = 0x0008 - segno;
    int low_nibble = 0x000F - ((absno >> segno) & 0x000F);
    int out = (high_nibble << 4) | low_nibble;
    if (lin >= 0) out |= 0x0080;
    return uint8_t(out);
}

inline int16_t RefUlawExpand(uint8_t in)
{
    int sign = in < 0x80 ? -1 : 1;
    int mantissa = ~in & 0xFF;
    int exponent = (mantissa >> 4) & 0x07;
    int segment = exponent + 1;
    mantissa &= 0x0F;
    int step = 4 << segment;
    return int16_t(sign * ((0x0080 << exponent) + step * mantissa + step / 2 - 4 * 33));
}

inline uint8_t RefAlawCompress(int16_t lin)
{
    int ix = lin < 0 ? (~lin) >> 4 : lin >> 4;
    if (ix > 15) {
        int iexp = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            iexp++;
        }
        ix -= 16;
        ix += iexp << 4;
    }
    if (lin >= 0) ix |= 0x0080;
    return uint8_t(ix ^ 0x0055);
}

inline int16_t RefAlawExpand(uint8_t in)
{
    int ix = (in ^ 0x55) & 0x7F;
    int iexp = ix >> 4;
    int mant = ix & 0x0F;
    if (iexp > 0) mant += 16;
    mant = (mant << 4) + 0x0008;
    if (iexp > 1) mant <<= (iexp - 1);
    return int16_t(in > 127 ? mant : -mant);
}

}  // namespace g711_ref
