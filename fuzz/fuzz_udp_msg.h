// A port-25000 command as the control task hands it to a handler, made from fuzz bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "app/task_table.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

// command cmd from 198.51.100.12 with the payload (cut to the record) and, where it fits, the
// room of its sum byte counted in len
inline UDP_MSG_TYPE FuzzSurveyMsg(uint16_t cmd, const std::vector<uint8_t>& payload)
{
    UDP_MSG_TYPE m{};
    m.head.msg_target_id = MSG_ID_SURVEY;
    m.head.msg_source_id = MSG_ID_UDP_STACK;
    m.target_ip = 0x0c6433c6;
    m.cmd = cmd;
    m.id = 1;
    const size_t n = payload.size() < size_t(UDP_MSG_PBUF_BYTES) ? payload.size() : size_t(UDP_MSG_PBUF_BYTES);
    if (n) memcpy(m.pbuf, payload.data(), n);
    m.len = int(n) + (n < size_t(UDP_MSG_PBUF_BYTES) ? 1 : 0);
    return m;
}
