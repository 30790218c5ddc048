// The property instance "udp_io_server" on UDP port 25008: PC tools and other units read and
// write this unit's properties and restore its factory values; each property datagram is
// handed to the parameter server (task 101), which answers through this instance.
#pragma once

#include <cstdint>

constexpr unsigned short UDP_IO_SERVER_PORT = 25008;
constexpr int UDP_IO_SERVER_QSIZE = 2500;

// starts the instance (queues, transport on 25008, waiters, ticker); 0
int init_udp_io_server_instance(void);

// send-data on this instance: 0 acknowledged, -1 not in time
int api_udp_io_server_send_data(int32_t ip, uint16_t cmd, const void* dat, int len);
// send-response with the request's id: 0 acknowledged, -1 not in time
int api_udp_io_server_send_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len);
// an answer its sender does not wait for (udp_cmd_instance_post_rsp): 0 sent
int api_udp_io_server_post_rsp(int32_t ip, uint16_t cmd, uint16_t id, const void* dat, int len);
// send-request: 0 answered (payload in rsp, *rsp_len its length; capacity on entry), -1 no
// waiter or resend slot, no acknowledgement, or no answer in time
int api_udp_io_server_send_req(int32_t ip, uint16_t cmd, const void* dat, int len, void* rsp, uint32_t* rsp_len);

// The packet handler (processing thread): a queued datagram of len bytes, the sender's address
// at bytes 4..7. Offers it to the waiters, then hands property commands to task 101.
void udp_io_server_udp_recv_anaylasis(void* owner, uint8_t* dat, int len);
// acts on a packet no waiter took: payload of len bytes (with its sum byte)
void api_udp_io_serverc_recv_callback(int32_t peer_ip, uint16_t cmd, uint16_t id, const uint8_t* payload, int len);

// the parameter server has handled a peer's property message of len bytes (types 3, 4, 13):
// it no longer holds that room of the server's queue
void api_udp_io_server_peer_done(int32_t peer_ip, int len);

// stops the instance so that a test can start it again
void udp_io_server_ResetForTest(void);
