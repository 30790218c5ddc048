// What the co-processor sends the menu task: key, touch and DIP input (type 1) and notices.
#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

namespace {
// Builds the menu task's messages byte by byte: target, sender, type and sub-type or notice code,
// then the fields. Each method returns what Send reports.
constexpr uint8_t kMenuTask = 11, kInputSender = 2;
constexpr uint8_t kInput = 1, kNotice = 2, kNoticeWithData = 3;
constexpr uint8_t kKindKey = 1, kKindTouch = 4, kKindDip = 5;
}  // namespace

bool CoprocSim::SendMenuKey(uint8_t code, uint8_t state)
{
    return Send({kMenuTask, kInputSender, kInput, 0, kKindKey, code, state});
}

bool CoprocSim::SendMenuTouch(uint16_t x, uint16_t y, uint8_t state)
{
    // Coordinates go low byte first: x = 300 (0x012C) is sent as 0x2C, 0x01.
    return Send({kMenuTask, kInputSender, kInput, 0, kKindTouch, 0, state, 0, uint8_t(x), uint8_t(x >> 8), uint8_t(y),
                 uint8_t(y >> 8)});
}

bool CoprocSim::SendMenuDip(uint8_t value) { return Send({kMenuTask, kInputSender, kInput, 0, kKindDip, value}); }

bool CoprocSim::SendMenuNotice(uint8_t code, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m;
    m.reserve(4 + data.size());
    m.push_back(kMenuTask);
    m.push_back(kInputSender);
    // The type tells whether data follows: an empty vector gives type 2 and four bytes in all, two
    // data bytes give type 3 and six.
    m.push_back(data.empty() ? kNotice : kNoticeWithData);
    m.push_back(code);
    for (uint8_t b : data) m.push_back(b);
    return Send(m);
}

}  // namespace coproc_sim
