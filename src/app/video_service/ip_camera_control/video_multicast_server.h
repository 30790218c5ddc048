// The camera's side of the video subscription: the "multicast server" instance (receives on
// 28001, sends to 28000), its analyser of subscriptions, desubscriptions and cancel answers on
// the instance's processing thread, the start and stop of the stream, the local users of the
// stream (memo recorder, RTP push) and the RTP video mode the encoder reads at its start.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/udp_cmd_instance.h"

enum vd_server_state { VD_SERVER_IDLE = 0, VD_SERVER_ACTIVE = 1 };

enum vd_server_msg_type {
    VD_SERVER_MSG_RSP_OK = 0,
    VD_SERVER_MSG_RSP_ERR = 1,
    VD_SERVER_MSG_RSP_NO_PERFORMAT = 2,
    VD_SERVER_MSG_RSP_TIMEOUT = 3,
    VD_SERVER_MSG_CANCEL_OK = 4,
    VD_SERVER_MSG_CANCEL_ERR = 5,
    VD_SERVER_MSG_CANCEL_NO_RSP = 6,
    VD_SERVER_MSG_CANCEL_TIMEOUT = 7,
};

constexpr int VD_SERVER_STREAM_PAUSE_MS = 1000;  // after each start or stop of the stream

// state IDLE, the instance, its ticker and the subscriber list started; 0 or -1
int init_one_multicast_server(void);
// the answers, each acknowledged within 5000 ms: RSP_OK, or RSP_TIMEOUT
int api_one_video_server_subscribe_rsp(uint32_t client_ip, uint16_t id, uint32_t time, uint32_t result,
                                       uint32_t group, uint16_t port);
int api_one_video_server_desubscribe_rsp(uint32_t client_ip, uint16_t id, uint32_t result);
// tells a subscriber its video ends (nothing sent to a local one); a vd_server_msg_type
int api_one_video_server_cancel_req(int32_t client_ip);
// start or stop of the stream through the capture controller, with their pauses; the stop
// also ends the camera-server role; 0
int api_enable_video_server_multicast(uint32_t group, uint16_t port);
int api_disable_video_server_multicast(uint32_t group, uint16_t port);

// local users: 0, or -1 when the camera may not be served now
int Api_LocalMemo_VideoServer_Start(int dev_id, int period);
int Api_LocalMemo_VideoServer_Stop(void);
int Api_RtpVideo_VideoServer_Start(int dev_id, int period);
int Api_RtpVideo_VideoServer_Stop(void);

// 1 while RTP video mode is on (the encoder then codes its reduced profile), else 0
int JudgeIsRtpVideo(void);
// switches RTP video mode
void VideoMulticastServer_SetRtpVideo(int on);

// the analyser of one packet as the receive queue holds it; 0 handled, -1 ignored
int server_recv_busines_anaylasis(uint8_t* dat, int len);

// ---- diagnostics and tests ----
int VideoMulticastServer_State(void);
udp_cmd_instance_t* VideoMulticastServer_Instance(void);
// the pause after a start or stop of the stream, in ms (tests shorten it)
void VideoMulticastServer_SetPauseForTest(int ms);
// the capture controller's start and stop in place of these (null: the controller's again)
typedef int (*VdStreamStart)(uint32_t group, uint16_t port);
typedef int (*VdStreamStop)(void);
void VideoMulticastServer_SetStreamForTest(VdStreamStart start, VdStreamStop stop);
// stops the instance and the list, clears the record (tests only)
void VideoMulticastServer_ResetForTest(void);
