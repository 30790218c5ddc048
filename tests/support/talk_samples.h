// Known talk audio for tests between whole units: each unit captures its own pattern from its
// capture file, and the other unit must play it back as G.711 mu-law carried it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "support/g711_ref.h"

// pseudo-random speech-level samples: every window of 64 is unique
inline std::vector<int16_t> TalkSamples_Pattern(size_t n, uint32_t seed)
{
    std::vector<int16_t> s(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = int16_t(int((x >> 16) & 0x3FFF) - 0x2000);
    }
    return s;
}

// what the peer plays of these samples: each one through mu-law and back
inline std::vector<int16_t> TalkSamples_ThroughMuLaw(const std::vector<int16_t>& s)
{
    std::vector<int16_t> out(s.size());
    for (size_t i = 0; i < s.size(); i++) out[i] = g711_ref::RefUlawExpand(g711_ref::RefUlawCompress(s[i]));
    return out;
}

// the longest run of played samples that equals the sent ones from some offset on, the
// played run starting at the first sample
inline size_t TalkSamples_LongestMatch(const std::vector<int16_t>& played, const std::vector<int16_t>& sent)
{
    size_t best = 0;
    if (played.size() < 64) return 0;
    for (size_t k = 0; k + 64 <= sent.size(); k++) {
        if (!std::equal(played.begin(), played.begin() + 64, sent.begin() + long(k))) continue;
        size_t n = 0;
        while (n < played.size() && k + n < sent.size() && played[n] == sent[k + n]) n++;
        best = std::max(best, n);
    }
    return best;
}

// the same for a played run starting anywhere (a playback file that holds other sound
// before the talk)
inline size_t TalkSamples_LongestRun(const std::vector<int16_t>& played, const std::vector<int16_t>& sent)
{
    // where each sent window of 4 samples begins
    std::unordered_multimap<uint64_t, size_t> at;
    auto key = [](const std::vector<int16_t>& v, size_t i) {
        uint64_t k = 0;
        for (size_t j = 0; j < 4; j++) k = k << 16 | uint16_t(v[i + j]);
        return k;
    };
    for (size_t k = 0; k + 64 <= sent.size(); k++) at.emplace(key(sent, k), k);
    size_t best = 0;
    for (size_t p = 0; p + 64 <= played.size();) {
        size_t run = 0;
        auto [lo, hi] = at.equal_range(key(played, p));
        for (auto it = lo; it != hi; ++it) {
            size_t n = 0;
            while (p + n < played.size() && it->second + n < sent.size() && played[p + n] == sent[it->second + n]) n++;
            run = std::max(run, n);
        }
        best = std::max(best, run);
        p += run >= 64 ? run : 1;
    }
    return best;
}
