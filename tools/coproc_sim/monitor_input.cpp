// What the co-processor's monitor object asks of the unit's task 119.
#include "app/task_monitor/task_monitor.h"
#include "app/task_table.h"
#include "coproc_sim/coproc_sim.h"

namespace coproc_sim {

// Fills a MONITOR_STRUCT from the arguments, packs it and sends the bytes, with MSG_ID_MONITOR as
// both target and source.
bool CoprocSim::SendMonitorRequest(uint8_t type, uint16_t gw_id, uint8_t vres_id, uint16_t apply_type,
                                   int32_t mon_time, uint16_t source_addr)
{
    const MONITOR_STRUCT m = {.target = MSG_ID_MONITOR, .source = MSG_ID_MONITOR, .msg_type = type,
                              .msg_sub_type = 0, .gw_id = gw_id, .vres_id = vres_id, .apply_type = apply_type,
                              .mon_time = mon_time, .source_addr = source_addr};
    // The packer gets a bare pointer and no size, so the vector must already have its full length;
    // reserve() would leave it empty for Send.
    std::vector<uint8_t> b(MONITOR_STRUCT_LEN);
    MonitorStruct_Pack(m, b.data());
    return Send(b);
}

}  // namespace coproc_sim
