// What the co-processor sends the menu task: key, touch and DIP input (type 1) and notices.
#include "app/byte_order.h"
#include "app/gui/gui_menu_msg.h"
#include "app/menu/task_video_menu.h"
#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

namespace {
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
    m.push_back(data.empty() ? kNotice : kNoticeWithData);
    m.push_back(code);
    for (uint8_t b : data) m.push_back(b);
    return Send(m);
}

bool CoprocSim::SendMenuRemote(uint8_t rm_id, uint8_t dev_type, uint16_t dev_addr, bool push)
{
    std::vector<uint8_t> m(MENU_MSG_HEAD_BYTES, 0);
    m[0] = kMenuTask;
    m[2] = MENU_CMD_REMOTE;
    const uint32_t words[] = {rm_id, 0, push ? 1u : 0u, dev_type, dev_addr};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) PutLe32(m.data() + 4 + 4 * i, words[i]);
    return Send(m);
}

}  // namespace coproc_sim
