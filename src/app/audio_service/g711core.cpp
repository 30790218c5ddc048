#include "app/audio_service/g711core.h"

namespace {

constexpr int kUlawBias = 0x84;    // 132: shifts every segment to start at a power of two
constexpr int kUlawClip = 32635;   // 0x7FFF - bias

// index of the highest set bit of v (v > 0)
int HighBit(unsigned v) { return 31 - __builtin_clz(v); }

}  // namespace

uint8_t linear2ulaw(int16_t pcm)
{
    int v = pcm;
    uint8_t sign = 0;
    if (v < 0) {
        // one's complement, as the ITU-T reference coder: -1 is a negative zero
        v = -v - 1;
        sign = 0x80;
    }
    if (v > kUlawClip) v = kUlawClip;
    v += kUlawBias;                    // 132 .. 32767: bits 7 to 14
    int seg = HighBit(unsigned(v)) - 7;  // 0..7
    int mantissa = (v >> (seg + 3)) & 0x0F;
    return uint8_t(~(sign | (seg << 4) | mantissa));
}

int16_t ulaw2linear(uint8_t code)
{
    code = uint8_t(~code);
    int t = ((code & 0x0F) << 3) + kUlawBias;
    t <<= (code & 0x70) >> 4;
    return int16_t((code & 0x80) ? kUlawBias - t : t - kUlawBias);
}

uint8_t linear2alaw(int16_t pcm)
{
    int v = pcm >> 3;  // 13-bit
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;  // sign bit set, even bits inverted
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    uint8_t code;
    if (v < 32) {
        code = uint8_t(v >> 1);
    } else {
        int seg = HighBit(unsigned(v)) - 4;  // 1..7 below the clip
        if (seg > 7) return uint8_t(0x7F ^ mask);
        code = uint8_t((seg << 4) | ((v >> seg) & 0x0F));
    }
    return uint8_t(code ^ mask);
}

int16_t alaw2linear(uint8_t code)
{
    code ^= 0x55;
    int t = (code & 0x0F) << 4;
    int seg = (code & 0x70) >> 4;
    if (seg == 0) t += 8;
    else t = (t + 0x108) << (seg - 1);
    return int16_t((code & 0x80) ? t : -t);
}

int G711Encoder2(const int16_t* samples, uint8_t* codes, int count, int law)
{
    if (!samples || !codes || count <= 0) return 0;
    for (int i = 0; i < count; i++) codes[i] = law ? linear2ulaw(samples[i]) : linear2alaw(samples[i]);
    return count;
}

int G711Decoder2(int16_t* samples, const uint8_t* codes, int count, int law)
{
    if (!samples || !codes || count <= 0) return 0;
    for (int i = 0; i < count; i++) samples[i] = law ? ulaw2linear(codes[i]) : alaw2linear(codes[i]);
    return count;
}
