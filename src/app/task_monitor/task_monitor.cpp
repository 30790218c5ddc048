#include "app/task_monitor/task_monitor.h"

monitor_sbu one_monitor;
std::mutex MonitorObj_Lock;

int Get_Monitor_State(void) { return one_monitor.state.load(); }

int Get_Monitor_DevId(void) { return one_monitor.device_id.load(); }

int32_t Get_Monitor_TargetIp(void) { return one_monitor.target_ip.load(); }

void Monitor_Clear(void)
{
    one_monitor.state.store(MONITOR_IDLE);
    one_monitor.target_ip.store(0);
    one_monitor.device_id.store(0);
    one_monitor.period.store(0);
}
