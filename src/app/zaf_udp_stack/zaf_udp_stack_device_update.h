// The device-search instance "device_update" on 236.6.6.1:25007: search, address and node-id
// writing, locate, the announcement, and node-id-to-address queries by multicast.
#pragma once

#include <cstdint>

#include "app/task_net_manage/sys_ver_info.h"
#include "app/trace.h"
#include "app/zaf_udp_stack/device_search_package.h"

// What the handlers need of the unit. The instance uses the real modules; tests and the fuzz
// target run the same handlers on fakes.
struct DeviceUpdateEnv {
    void (*get_record)(SysVerInfo_Stru* out);         // the version record
    int (*apply_record)(const SysVerInfo_Stru* rec);   // applies a changed record: 0, -1 its network values refused
    uint16_t (*dip_node_id)(void);                     // node id set by the DIP switches, 0 none
    int (*file_sn)(uint8_t sn[6]);                     // serial of the identity file, 0 read
    uint16_t (*file_node_id)(void);                    // node id of the identity file
    uint32_t (*eth_ip)(void);                          // eth0's address, network order
    uint32_t (*eth_mask)(void);                        // eth0's netmask
    int (*eth_mac)(uint8_t mac[6]);                    // eth0's MAC, 0 read
    int (*script_gateway)(void);                       // gateway of the network script, -1 none
    int (*send)(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len);  // queues a datagram
    void (*locate_show)(void);                         // the LED show of a locate
    // 1 when a waiting request took the payload of cmd
    int (*offer_waiter)(uint16_t cmd, const uint8_t* payload, int len);
    // hand-offs to the services that own these commands; null while a service is absent
    void (*heartbeat)(uint32_t sender, const uint8_t* payload, int len);  // 0x9F01, ReceiveHeartBeat
    void (*mul_ctrl)(uint32_t sender, const uint8_t* payload, int len);   // 0x8888, MulCtrlBySipAccReqProcess
};

// results of DeviceUpdate_Process
enum DeviceUpdateResult : int {
    DEVICE_UPDATE_HANDLED = 0,   // handled (answered, applied or filtered out by its request)
    DEVICE_UPDATE_DROPPED = -1,  // not "SWITCH", too short, or no handler
    DEVICE_UPDATE_TAKEN = 1,     // taken by a waiting request
};

// handles one datagram received from sender (network order) with env
int DeviceUpdate_Process(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* datagram, int len);

// ---- the instance ----
// starts the "device_update" instance: queues, raw transport on 236.6.6.1:25007, waiter
// table, auxiliary queue and ticker; 0
int init_device_update_instance(void);
// handler of the instance's receive queue: (ext_pack_buf record, record length)
void device_update_udp_recv_anaylasis(uint8_t* record, int len);
// builds "SWITCH", the command and the payload and queues it to ip:25007; 0, -1 not queued
int api_udp_device_update_send_data(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len);
// sends and waits up to 1600 ms for the answer command; 0 and the answer's payload in
// buffer (at most *capacity bytes, *capacity = copied), -1 busy or no answer
int api_udp_device_update_send_req(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len, uint16_t answer_cmd,
                                   uint8_t* buffer, uint32_t* capacity);
// the address (network order) of the unit with this node id, asked on the LAN; -1 on failure
int GetIpByNodeIdViaNet(uint16_t node_id);
// announces this unit on the group (0x9D01)
void TipRequest(void);
// asks the units on the group to show themselves (0x9A00 describing this unit: the others answer)
void RingRequest(void);
// one search read (0x9A01) without filters on the group; the answers go to the discovery handler
void DeviceManageDiscorvery(void);

// the drop-trace record of a kind (UDP_DROP_*) of the instance, shared by the handlers it hands
// datagrams to
TraceBurst* DeviceUpdate_DropTrace(int kind);

// stops the instance so that it can be started again (tests only)
void DeviceUpdate_ResetForTest(void);
// forgets the drop traces written, so the next drop of each kind is written whole
void DeviceUpdate_ResetDropTracesForTest(void);
