// The viewer's side of the video subscription: the "multicast client" instance (receives on
// 28000, sends to 28001), subscribe and desubscribe on the caller's thread, and the analyser of
// the server's answers and cancels on the instance's processing thread, which joins and leaves
// the group's display.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/udp_cmd_instance.h"

enum vd_client_state { VD_CLIENT_IDLE = 0, VD_CLIENT_SUBSCRIBE = 1, VD_CLIENT_ACTIVE = 2 };

enum vd_client_msg_type {
    VD_CLIENT_MSG_REQ_NONE = 0,
    VD_CLIENT_MSG_REQ_BUSY = 1,
    VD_CLIENT_MSG_REQ_NO_RSP = 2,
    VD_CLIENT_MSG_REQ_OK = 3,
    VD_CLIENT_MSG_REQ_UNALLOW = 4,
    VD_CLIENT_MSG_REQ_TIMEOUT = 5,
    VD_CLIENT_MSG_REQ_TO_PROXY = 6,
    VD_CLIENT_MSG_CLOSE_NONE = 7,
    VD_CLIENT_MSG_CLOSE_ERR = 8,
    VD_CLIENT_MSG_CLOSE_NO_RSP = 9,
    VD_CLIENT_MSG_CLOSE_OK = 10,
    VD_CLIENT_MSG_CLOSE_TIMEOUT = 11,
};

constexpr int VD_ACK_WAIT_MS = 2000;   // a request's acknowledgement
constexpr int VD_RSP_WAIT_MS = 5000;   // its answer, counted from the request; an answer's acknowledgement

// state IDLE, the instance and its ticker started; 0, or -1 when they could not start
int init_one_multicast_client(void);
// (server, source id, period in s) -> a vd_client_msg_type
int api_one_video_client_subscribe_req(uint32_t server_ip, int dev_id, int period);
// (server) -> a vd_client_msg_type
int api_one_video_client_desubscribe_req(uint32_t server_ip);
// answers a cancel of id with result; CLOSE_OK acknowledged, else CLOSE_TIMEOUT
int api_one_video_client_cancel_rsp(uint32_t server_ip, uint16_t id, uint32_t result);
// starts or stops the display of the group and sets the state ACTIVE or IDLE; 0
int api_join_video_multicast_group(uint32_t group, uint16_t port);
int api_leave_video_multicast_group(uint32_t group, uint16_t port);
// the proxy a proxy answer named, 0 otherwise
uint32_t api_cur_video_server_proxy_ip(void);

// the analyser of one packet as the receive queue holds it; 0 handled, -1 ignored
int client_recv_busines_anaylasis(uint8_t* dat, int len);

// ---- diagnostics and tests ----
struct VideoClientView {
    int state;
    int msg;
    uint32_t vd_multicast_ip;
    uint16_t vd_multicast_port;
    int32_t vd_multicast_time;
    uint32_t vd_ask_server_ip;
    uint32_t vd_proxy_server_ip;
};
VideoClientView VideoMulticastClient_View(void);
udp_cmd_instance_t* VideoMulticastClient_Instance(void);
// ends the display, stops the instance and clears the record (tests only)
void VideoMulticastClient_ResetForTest(void);
