// The parameter server, task 101: serves every property access (local tasks, peers on
// port 25008, the co-processor), relays property accesses of bus devices to the
// co-processor's property object in 10-byte pieces, and answers device-table queries.
#pragma once

#include <cstdint>

#include "app/task_io_server/io_server_msg.h"

constexpr int IO_SERVER_REPLY_WAIT_MS = 5000;  // local requests and co-processor pieces
constexpr int IO_BUS_PIECE_MAX = 10;           // bytes per co-processor piece

// Fills task 101's record over the queues main created, sets up the property state and
// starts the task's thread. 0, or -1 when the thread cannot start.
int zaf_TaskInit_io_server(void);
// the task body: loads the tables, then serves the request queue
void* vdp_io_server_task(void* task);
// the request handler (task 101's thread): one IoRemote_S or table query
void vdp_io_server_mesg_data_process(uint8_t* msg_data, int len);

// 0 read; -1 (tarvisk) src_task names no task; -2 refused (tarvisk leaves dst as it was);
// -3 no answer within 5000 ms. dst receives a number in its size bytes
// (little-endian), a text NUL-terminated (at most 28 characters), property 53 its data
// NUL-terminated (at most 24 bytes).
int API_io_server_read_local(int src_task, int prop_id, void* dst);
// 0 written; -1 src_task names no task; -2 refused; -3 no answer within 5000 ms
int API_io_server_write_local(int src_task, int prop_id, const void* value);
// factory values of this unit (target -1, address 0xFFFF) or of a remote unit by UDP;
// 0, -1 no task, -2 refused, -3 no answer within 5000 ms
int API_io_server_UDP_to_invite_factoryDefault(int src_task, int32_t target_ip, uint16_t addr);
// posts the save message to task 101; 0
int API_io_server_save_data_file(void);

// ends task 101's thread and forgets the property state, for a fresh start (tests only)
void IoServer_ResetForTest(void);
