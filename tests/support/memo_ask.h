// Asking the memo task (121) from the co-processor simulator: a request and the 9-byte answer
// of its type and sub-request, and that answer as the unit packs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coproc_sim/coproc_sim.h"

// sends the request and waits up to ms for its answer; the answer's bytes (empty when none came)
inline std::vector<uint8_t> MemoAsk(coproc_sim::CoprocSim& sim, uint8_t type, uint8_t sub,
                                    const std::vector<uint8_t>& data, int ms)
{
    const size_t before = sim.Messages().size();
    sim.SendMemoRequest(type, sub, data);
    std::vector<uint8_t> got;
    sim.WaitMessages(
        [&](const std::vector<coproc_sim::Received>& all) {
            for (size_t i = before; i < all.size(); i++) {
                coproc_sim::MemoAnswer a;
                if (coproc_sim::MemoAnswer_Unpack(all[i], &a) && a.type == type && a.sub == sub) {
                    got = all[i].bytes;
                    return true;
                }
            }
            return false;
        },
        ms);
    return got;
}

// the same with a text (a room name) and its NUL as the data
inline std::vector<uint8_t> MemoAskText(coproc_sim::CoprocSim& sim, uint8_t type, uint8_t sub, const std::string& text,
                                        int ms)
{
    std::vector<uint8_t> d(text.begin(), text.end());
    d.push_back(0);
    return MemoAsk(sim, type, sub, d, ms);
}

// [121, 121, type | 0x80, sub, result, unread LE16, total LE16]
inline std::vector<uint8_t> MemoRsp(uint8_t type, uint8_t sub, uint8_t result, int unread, int total)
{
    return {121, 121, uint8_t(type | 0x80), sub, result, uint8_t(unread), uint8_t(unread >> 8), uint8_t(total),
            uint8_t(total >> 8)};
}
