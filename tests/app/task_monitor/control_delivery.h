// A peer station's command to the unit's port 25000 as the control task serves it: taken from
// the control task's queue and run through its filter on the control task's own thread.
// Video notices of earlier steps that wait in the queue are passed over.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "peer_station/peer_station.h"
#include "support/task_runner.h"

inline void DeliverToControl(PeerStation& peer, uint32_t unit_ip, TaskRunner& control, uint16_t cmd,
                             const std::vector<uint8_t>& payload)
{
    purge_vdp_common_queue(task_control.p_msg_buf);
    ASSERT_EQ(peer.SendData(unit_ip, cmd, payload), 0);
    for (;;) {
        uint8_t* msg = nullptr;
        const int len = pop_vdp_common_queue(task_control.p_msg_buf, &msg, 5000);
        ASSERT_GT(len, 0) << "the command did not reach the control task";
        UDP_MSG_TYPE m{};
        const bool command = len > VDP_MSG_HEAD_LEN && UdpMsg_Unpack(msg, len, &m) == 0 && m.cmd == cmd;
        purge_vdp_common_queue(task_control.p_msg_buf);
        if (!command) continue;
        control.Run([&] { UdpSurvey_Filter_Prcessing(m); });
        return;
    }
}

// the payload of the unit's answer cmd to the peer after mark, empty when none came in ms
inline std::vector<uint8_t> PeerAnswer(const PeerStation& peer, uint16_t cmd, size_t mark, int ms = 3000)
{
    PeerPacket p;
    const auto is_answer = [cmd](const PeerPacket& q) { return q.framed && !q.IsAck() && q.cmd == cmd; };
    if (!peer.WaitFor(is_answer, ms, &p, mark)) return {};
    return p.payload;
}
