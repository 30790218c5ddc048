// What the device tables take from the rest of the unit: its own address, its node id and
// IP method (from the version record) and the LAN query of a node id's address.
#pragma once

#include "app/task_io_server/obj_IPDeviceTable.h"

// the unit's real providers
const IpDeviceTableEnv& IpDeviceEnv_Unit(void);
