// What the co-processor's memo object asks of the unit's task 121, and its answers decoded.
#include "app/byte_order.h"
#include "app/memo/task_memo.h"
#include "app/task_table.h"
#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

// Builds requests to the unit's memo task as a four-byte head plus data, and turns its answers
// back into fields or a log line. SendMemoText goes through SendMemoRequest, and Memo_Describe
// through MemoAnswer_Unpack.
bool CoprocSim::SendMemoRequest(uint8_t type, uint8_t sub, const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> m;
    m.reserve(VDP_MSG_HEAD_LEN + data.size());
    for (uint8_t b : {uint8_t(MSG_ID_MEMO), uint8_t(MSG_ID_MEMO), type, sub}) m.push_back(b);
    for (uint8_t b : data) m.push_back(b);
    return Send(m);
}

bool CoprocSim::SendMemoText(uint8_t type, uint8_t sub, const std::string& text)
{
    std::vector<uint8_t> data(text.begin(), text.end());
    // The closing zero is added even for empty text, so a text request carries at least one data
    // byte.
    data.push_back(0);
    return SendMemoRequest(type, sub, data);
}

bool MemoAnswer_Unpack(const Received& m, MemoAnswer* out)
{
    const std::vector<uint8_t>& b = m.bytes;
    // The exact length is checked before any byte is read. Bit 7 marks an answer: 0x85 passes and
    // is stored as type 5, while 0x05 returns false and leaves *out untouched.
    if (!m.sum_ok || b.size() != size_t(MEMO_RSP_LEN) || b[0] != MSG_ID_MEMO || !(b[2] & 0x80)) return false;
    *out = {.type = uint8_t(b[2] & 0x7F), .sub = b[3], .result = b[4], .unread = GetLe16(b.data() + 5),
            .total = GetLe16(b.data() + 7)};
    return true;
}

std::string Memo_Describe(const Received& m)
{
    MemoAnswer a{};
    if (!MemoAnswer_Unpack(m, &a)) return "memo message of " + std::to_string(m.bytes.size()) + " bytes";
    char s[96];
    snprintf(s, sizeof s, "memo answer %u '%c' result %u unread %u total %u", a.type,
             a.sub >= 0x20 && a.sub < 0x7F ? a.sub : '?', a.result, a.unread, a.total);
    return s;
}

}  // namespace coproc_sim
