// Judging talk audio between two station units end to end: known samples go into each unit's capture
// file and must come out of the other unit's playback file as G.711 mu-law carries them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/g711_ref.h"
#include "support/station_unit.h"
#include "support/wait_until.h"

// pseudo-random speech-level samples: every window of 64 is unique
inline std::vector<int16_t> TalkJudge_Pattern(size_t n, uint32_t seed)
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
inline std::vector<int16_t> TalkJudge_ThroughMuLaw(const std::vector<int16_t>& s)
{
    std::vector<int16_t> out(s.size());
    for (size_t i = 0; i < s.size(); i++) out[i] = g711_ref::RefUlawExpand(g711_ref::RefUlawCompress(s[i]));
    return out;
}

// the longest run of played samples that equals the sent ones from some offset on
inline size_t TalkJudge_LongestMatch(const std::vector<int16_t>& played, const std::vector<int16_t>& sent)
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
inline size_t TalkJudge_LongestRun(const std::vector<int16_t>& played, const std::vector<int16_t>& sent)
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

// waits until n samples of each unit's capture have come out of the other's playback unchanged
// (a loaded machine starts the talk later, not shorter)
inline bool TalkJudge_WaitBothWays(const StationUnit& a, const std::vector<int16_t>& heard_by_a, const StationUnit& b,
                                   const std::vector<int16_t>& heard_by_b, size_t n, int ms)
{
    return WaitUntil(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return TalkJudge_LongestMatch(b.Played(), heard_by_b) >= n &&
                   TalkJudge_LongestMatch(a.Played(), heard_by_a) >= n;
        },
        ms);
}
