/*
 * Compares the mu-law and A-law coders with a reference over every 16-bit sample and every code.
 * Fixed codes and a bound on the rounding error are then checked without the reference, which
 * would show a mistake that both share. The block coders come last: they must agree with the same
 * reference and pick the law by their last argument.
 */
#include "app/audio_service/g711core.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/g711_ref.h"

using namespace g711_ref;

TEST(G711, MuLawOverTheWhole16BitRangeMatchesTheReference)
{
    int wrong = 0;
    for (int v = -32768; v <= 32767; v++) {
        // Mismatches past the fifth are still counted but no longer printed, because wrong++ runs
        // for each of them before its value is compared.
        if (linear2ulaw(int16_t(v)) != RefUlawCompress(int16_t(v)) && wrong++ < 5)
            ADD_FAILURE() << v << ": " << int(linear2ulaw(int16_t(v))) << " want " << int(RefUlawCompress(int16_t(v)));
    }
    EXPECT_EQ(wrong, 0);
    for (int c = 0; c < 256; c++) EXPECT_EQ(ulaw2linear(uint8_t(c)), RefUlawExpand(uint8_t(c))) << c;
}

TEST(G711, ALawOverTheWhole16BitRangeMatchesTheReference)
{
    int wrong = 0;
    for (int v = -32768; v <= 32767; v++)
        if (linear2alaw(int16_t(v)) != RefAlawCompress(int16_t(v))) wrong++;
    EXPECT_EQ(wrong, 0);
    for (int c = 0; c < 256; c++) EXPECT_EQ(alaw2linear(uint8_t(c)), RefAlawExpand(uint8_t(c))) << c;
}

TEST(G711, KnownCodesAndQuantisingError)
{
    // codes every mu-law coder agrees on
    struct Known {
        int16_t lin;
        uint8_t code;
    };
    // 0 and -1 get different codes, 0xFF and 0x7F, yet both decode to 0.
    const Known known[] = {{0, 0xFF}, {-1, 0x7F}, {32767, 0x80}, {-32768, 0x00}, {100, 0xF2}, {-101, 0x72}};
    for (const auto& k : known) EXPECT_EQ(linear2ulaw(k.lin), k.code) << k.lin;
    EXPECT_EQ(ulaw2linear(0x80), 32124);
    EXPECT_EQ(ulaw2linear(0x00), -32124);
    EXPECT_EQ(ulaw2linear(0xFF), 0);
    EXPECT_EQ(ulaw2linear(0x7F), 0);
    // a decoded sample lies within half a step (2 % of the value, at least 8) of the sample
    for (int v = -32124; v <= 32124; v += 7) {
        int back = ulaw2linear(linear2ulaw(int16_t(v)));
        // The floor of 8 holds for small values; from 160 on the second term is larger: 160 / 32 +
        // 4 = 9.
        EXPECT_LE(std::abs(back - v), std::max(8, std::abs(v) / 32 + 4)) << v;
    }
}

TEST(G711, BlockCodersUseTheLawFlag)
{
    const int16_t s[5] = {0, -1, 1000, -20000, 32767};
    uint8_t mu[5], a[5];
    EXPECT_EQ(G711Encoder2(s, mu, 5, 1), 5);
    EXPECT_EQ(G711Encoder2(s, a, 5, 0), 5);
    int16_t back[5];
    EXPECT_EQ(G711Decoder2(back, mu, 5, 1), 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(mu[i], RefUlawCompress(s[i]));
        EXPECT_EQ(a[i], RefAlawCompress(s[i]));
        EXPECT_EQ(back[i], RefUlawExpand(mu[i]));
    }
    EXPECT_EQ(G711Encoder2(s, mu, 0, 1), 0);
    // Without an output buffer the decoder reports 0 samples.
    EXPECT_EQ(G711Decoder2(nullptr, mu, 5, 1), 0);
}
