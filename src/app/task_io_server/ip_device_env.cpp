#include "app/task_io_server/ip_device_env.h"

#include "app/net_helpers.h"

namespace {

uint32_t UnitLocalIp() { return uint32_t(GetLocalIp()); }

// the version record and the node-id query come with the identity module; until then the
// unit has no node id and runs with static addresses
uint16_t UnitNodeId() { return 0; }
uint8_t UnitIpMethod() { return 0; }
int UnitIpByNodeViaNet(uint16_t) { return -1; }

const IpDeviceTableEnv kUnitEnv = {
    .local_ip = UnitLocalIp,
    .local_node_id = UnitNodeId,
    .ip_method = UnitIpMethod,
    .ip_by_node_via_net = UnitIpByNodeViaNet,
};

}  // namespace

const IpDeviceTableEnv& IpDeviceEnv_Unit(void) { return kUnitEnv; }
