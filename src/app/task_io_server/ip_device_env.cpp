/*
 * Binds the device tables' provider interface to the running unit: thin wrappers match each system
 * call to the function pointer type, and one constant table of them is handed out by reference, so
 * it stays valid throughout.
 */
#include "app/task_io_server/ip_device_env.h"

#include "app/net_helpers.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

namespace {

uint32_t UnitLocalIp() { return uint32_t(GetLocalIp()); }
uint16_t UnitNodeId() { return GetSysVerInfo_IP_NODE_ID(); }
uint8_t UnitIpMethod() { return GetSysVerInfo_IP_Method(); }
int UnitIpByNodeViaNet(uint16_t id) { return GetIpByNodeIdViaNet(id); }

const IpDeviceTableEnv kUnitEnv = {
    .local_ip = UnitLocalIp,
    .local_node_id = UnitNodeId,
    .ip_method = UnitIpMethod,
    .ip_by_node_via_net = UnitIpByNodeViaNet,
};

}  // namespace

const IpDeviceTableEnv& IpDeviceEnv_Unit(void) { return kUnitEnv; }
