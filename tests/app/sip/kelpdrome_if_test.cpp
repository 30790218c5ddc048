// The SIP user agent's package and its re-framing across reads.
#include "app/sip/kelpdrome_if.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the expected wire bytes by hand, not with KelpdromePackage_Pack, so the layout checks
// don't rest on the code under test. The value goes low byte first: 0x01020304 becomes 04 03 02
// 01. The length is cut to one byte, so data must stay below 256 bytes; callers here use at most
// 240.
Bytes Pkg(uint8_t type, const Bytes& data, uint32_t value = 0)
{
    Bytes b = {0xAA, 0x55, type, uint8_t(data.size()), uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
               uint8_t(value >> 24)};
    for (uint8_t x : data) b.push_back(x);
    return b;
}

Bytes Cat(const std::vector<Bytes>& parts)
{
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Got {
    uint8_t type;
    uint32_t value;
    Bytes data;
    bool operator==(const Got&) const = default;
};

// Copies the data bytes out, so the results don't depend on the package after the callback
// returns.
void Collect(const KelpdromePackage& p, void* ctx)
{
    static_cast<std::vector<Got>*>(ctx)->push_back({p.type, p.value, Bytes(p.data, p.data + p.len)});
}

// feeds the stream cut at the given offsets
std::vector<Got> Frame(const Bytes& stream, const std::vector<size_t>& cuts, uint64_t* skipped = nullptr)
{
    // One framer lives through all the reads, since a package begun in one read must be finished
    // by a later one. Cuts are absolute offsets in ascending order; a cut at 0 or a repeated one
    // feeds nothing.
    KelpdromeFramer f;
    KelpdromeFramer_Reset(&f);
    std::vector<Got> got;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        if (end > at) KelpdromeFramer_Feed(&f, stream.data() + at, int(end - at), Collect, &got);
        at = end;
    }
    if (skipped) *skipped = f.skipped;
    return got;
}

TEST(KelpdromePackage, PacksAndUnpacksByItsStatedLayout)
{
    KelpdromePackage p{};
    p.type = 64;
    p.value = 0x01020304;
    p.len = 3;
    memcpy(p.data, "abc", 3);
    uint8_t out[KELPDROME_PACKAGE_MAX];
    ASSERT_EQ(11, KelpdromePackage_Pack(p, out, sizeof out));
    EXPECT_EQ(Pkg(64, {'a', 'b', 'c'}, 0x01020304), Bytes(out, out + 11));
    EXPECT_EQ(-1, KelpdromePackage_Pack(p, out, 10));  // no room
    // 241 is one over the data limit, so packing fails even though the buffer has its full size.
    p.len = 241;
    EXPECT_EQ(-1, KelpdromePackage_Pack(p, out, sizeof out));

    KelpdromePackage q{};
    const Bytes whole = Pkg(17, {'#'}, 7);
    EXPECT_EQ(9, KelpdromePackage_Unpack(whole.data(), int(whole.size()), &q));
    EXPECT_EQ(17, q.type);
    EXPECT_EQ(7u, q.value);
    EXPECT_EQ('#', q.data[0]);
    // 0 asks for more bytes: the head states one data byte, so 9 are needed and 8 are there. -1
    // means no package can start here.
    EXPECT_EQ(0, KelpdromePackage_Unpack(whole.data(), 8, &q));  // a beginning
    EXPECT_EQ(0, KelpdromePackage_Unpack(whole.data(), 1, &q));  // 0xAA may begin a magic
    EXPECT_EQ(-1, KelpdromePackage_Unpack(whole.data() + 1, 1, &q));  // 0x55 never does
    const Bytes no_magic = {0x55, 0xAA, 17, 0, 0, 0, 0, 0};   // big-endian magic is none
    EXPECT_EQ(-1, KelpdromePackage_Unpack(no_magic.data(), 8, &q));
    const Bytes too_long = {0xAA, 0x55, 16, 241};
    EXPECT_EQ(-1, KelpdromePackage_Unpack(too_long.data(), 4, &q));  // known as none from its head
}

TEST(KelpdromeFramer, FindsEveryPackageOnceWhereverTheReadsEnd)
{
    const Bytes ev9 = Pkg(16, {9}), ack = Pkg(49, {}), big = Pkg(33, Bytes(240, 'x'));
    const Bytes magic_in_data = Pkg(17, {0xAA, 0x55, 0xAA});
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<size_t> cuts;
        std::vector<Got> want;
        uint64_t skipped;
    };
    // A 0xAA that ends a read is held until the next byte decides: in garbage_ending_a_read
    // another 0xAA follows, so both garbage bytes count as skipped. A len of 250 rules out its
    // head, and all 8 bytes are skipped. Magic inside data must not start a package, even with the
    // cut after the first data byte (8 + 1 = 9). An unfinished package at the end is neither
    // delivered nor counted as skipped.
    const Case cases[] = {
        {"whole", ev9, {}, {{16, 0, {9}}}, 0},
        {"three_writes", ev9, {3, 6}, {{16, 0, {9}}}, 0},
        {"cut_in_the_magic", ev9, {1}, {{16, 0, {9}}}, 0},
        {"three_in_one", Cat({ev9, ack, ev9}), {}, {{16, 0, {9}}, {49, 0, {}}, {16, 0, {9}}}, 0},
        {"garbage_first", Cat({{1, 2, 0x55, 0xAA}, ack}), {}, {{49, 0, {}}}, 4},
        {"garbage_ending_a_read", Cat({{7, 0xAA}, ev9}), {2}, {{16, 0, {9}}}, 2},
        {"len_250", Cat({{0xAA, 0x55, 16, 250, 0, 0, 0, 0}, ev9}), {}, {{16, 0, {9}}}, 8},
        {"len_250_cut_at_its_len", Cat({{0xAA, 0x55, 16, 250, 0, 0, 0, 0}, ev9}), {4}, {{16, 0, {9}}}, 8},
        {"max_over_two_reads", Cat({big, ack}), {200}, {{33, 0, Bytes(240, 'x')}, {49, 0, {}}}, 0},
        {"magic_inside_data", Cat({magic_in_data, ack}), {9}, {{17, 0, {0xAA, 0x55, 0xAA}}, {49, 0, {}}}, 0},
        {"lone_byte_ending_a_read", Cat({{0x07}, ack, {0x07}}), {1, 9}, {{49, 0, {}}}, 2},
        {"half_a_package_at_the_end", Cat({ack, Bytes(ev9.begin(), ev9.begin() + 5)}), {}, {{49, 0, {}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t skipped = 0;
        EXPECT_EQ(c.want, Frame(c.stream, c.cuts, &skipped));
        EXPECT_EQ(c.skipped, skipped);
    }
}

TEST(KelpdromeFramer, RandomCutsFindWhatOneReadFinds)
{
    std::mt19937 rng(28);
    Bytes stream;
    for (int i = 0; i < 60; i++) {
        const int kind = int(rng() % 4);
        if (kind == 0) {
            // Junk may hold a magic by chance and swallow what follows, so the reference is the
            // result of one read, not the list of packages built.
            Bytes junk(rng() % 7);
            for (auto& b : junk) b = uint8_t(rng() % 3 == 0 ? 0xAA : rng());
            stream.insert(stream.end(), junk.begin(), junk.end());
        } else {
            Bytes d(rng() % 241);
            for (auto& b : d) b = uint8_t(rng());
            const Bytes p = Pkg(uint8_t(rng()), d, rng());
            stream.insert(stream.end(), p.begin(), p.end());
        }
    }
    const std::vector<Got> once = Frame(stream, {});
    // Keeps the comparison from passing on an almost empty result.
    EXPECT_GE(once.size(), 30u);
    for (int round = 0; round < 50; round++) {
        std::vector<size_t> cuts;
        // Steps are 1 to 200 bytes, so a 248-byte package is always cut at least once.
        for (size_t at = 0; at < stream.size(); at += 1 + rng() % 200) cuts.push_back(at);
        EXPECT_EQ(once, Frame(stream, cuts)) << "round " << round;
    }
}

}  // namespace
