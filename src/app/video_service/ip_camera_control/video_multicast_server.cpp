/*
 * Serves this unit's camera to subscribers and keeps the stream going while someone is listed. A
 * received packet passes from the instance's process callback to server_recv_busines_anaylasis,
 * which grants and lists a client or takes it off. Local users follow the same path without the
 * network answer. Grant, stream start and list entry come in that order; removing the last entry
 * stops the stream and then gives up the camera role. The functions share one static record, whose
 * state and msg are under a mutex and whose settings are atomics.
 */
#include "app/video_service/ip_camera_control/video_multicast_server.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/video_multicast_msg.h"

namespace {

// The stream start and stop are held as pointers so that tests can replace the capture controller;
// they are atomic because one thread may store new ones while the processing thread calls them.
struct video_multicast_server {
    udp_cmd_instance_t udp;
    std::mutex lock;  // state and msg
    vd_server_state state = VD_SERVER_IDLE;
    vd_server_msg_type msg = VD_SERVER_MSG_RSP_OK;
    std::atomic<int> rtp_video{0};
    std::atomic<int> pause_ms{VD_SERVER_STREAM_PAUSE_MS};
    std::atomic<VdStreamStart> stream_start{API_ToMulticastJoin};
    std::atomic<VdStreamStop> stream_stop{API_ToMulticastLeave};
    bool started = false;
};
video_multicast_server one_multicast_server;

void ServerProcess(void*, uint8_t* dat, int len) { server_recv_busines_anaylasis(dat, len); }

void SetState(vd_server_state s)
{
    std::lock_guard<std::mutex> g(one_multicast_server.lock);
    one_multicast_server.state = s;
}

void Pause() { usleep(useconds_t(one_multicast_server.pause_ms.load()) * 1000); }

// The count left is not enough to decide on: with two entries the removals give 1, then 0 with
// removed set, and a repeated one gives 0 with removed false.
void Remove(int32_t ip)
{
    bool removed = false;
    // only the removal that took the last entry stops the stream: a late one stops nothing twice
    if (deactivate_subscriber_list(ip, &removed) == 0 && removed) {
        uint32_t group = 0;
        uint16_t port = 0;
        get_server_multicast_addr_port(&group, &port);
        api_disable_video_server_multicast(group, port);
    }
}

// Takes a request through permission, acknowledged answer, stream start and listing. A client
// already listed goes the same way: the capture controller ignores a start unless it is idle, and
// activate_subscriber_list restarts the client's timer.
void OnSubscribeReq(const UdpPackView& v)
{
    vd_subscribe_req_pack req{};
    if (VdSubscribeReq_Unpack(v.dat, v.dat_len, &req) != 0) {
        TRACE_TAG_BURST(&one_multicast_server.udp.udp.drop_trace[UDP_DROP_HANDLER_SHORT], "VSERVER",
                        "subscribe of %d bytes from %08x too short, dropped", v.dat_len, unsigned(v.target.ip));
        return;
    }
    const uint32_t client = uint32_t(v.target.ip);
    if (api_camera_server_multicast_apply_on(client, int(req.dev_id)) != 0) {
        api_one_video_server_subscribe_rsp(client, v.target.id, req.vd_multicast_time, VD_RESPONSE_RESULT_DISABLE,
                                           0, 0);
        return;
    }
    uint32_t group = 0;
    uint16_t port = 0;
    get_server_multicast_addr_port(&group, &port);
    // Waits for the client's acknowledgement, so no stream is started and no entry made for a
    // client that did not take the grant.
    const int rc = api_one_video_server_subscribe_rsp(client, v.target.id, req.vd_multicast_time,
                                                      VD_RESPONSE_RESULT_ENABLE, group, port);
    char text[LOG_TEXT_MAX + 1];
    const int gw = IpAddr_Trs2_GatewayId(client);
    if (rc != VD_SERVER_MSG_RSP_OK) {
        // a grant nobody took must not leave the camera served with nothing to end it; logged
        // once undone, so the line tells the refusal is over
        if (get_total_subscriber_list() == 0) api_camera_server_multicast_notify_off();
        snprintf(text, sizeof text, "[Video](%03d,%02d) ERR0", gw, int(req.dev_id));
        VideoService_Log(text);
        return;
    }
    // Returns only after the stream pause, so the period entered next does not run down during
    // that pause.
    api_enable_video_server_multicast(group, port);
    activate_subscriber_list(int32_t(client), int(req.vd_multicast_time));
    snprintf(text, sizeof text, "[Video](%03d,%02d) OK", gw, int(req.dev_id));
    VideoService_Log(text);
}

// The memo recorder and the RTP push share the one address SUBSCRIBER_LOCAL, so a second local
// start adds no entry but restarts the timer of the first.
int LocalStart(int dev_id, int period)
{
    if (api_camera_server_multicast_apply_on(uint32_t(SUBSCRIBER_LOCAL), dev_id) != 0) return -1;
    uint32_t group = 0;
    uint16_t port = 0;
    get_server_multicast_addr_port(&group, &port);
    api_enable_video_server_multicast(group, port);
    activate_subscriber_list(SUBSCRIBER_LOCAL, period);
    return 0;
}

}  // namespace

int init_one_multicast_server(void)
{
    video_multicast_server& s = one_multicast_server;
    SetState(VD_SERVER_IDLE);
    // With answers_to_handler set, CANCEL_RSP reaches ServerProcess like a request, and the
    // analyser passes it on to the exchange waiting for it.
    const udp_instance_cfg cfg = {
        .pname = "multicast server",
        .tag = "VSERVER",
        .type = UDP_COMM_UNICAST,
        .rport = VD_SERVER_PORT,
        .tport = VD_CLIENT_PORT,
        .target_pstr = nullptr,
        .rmsg_qsize = 500,
        .tmsg_qsize = 500,
        .process = ServerProcess,
        .owner = &s,
        .raw = 0,
        .allow_broadcast = 0,
        .answers_to_handler = 1,
    };
    int rc = init_udp_cmd_instance(&s.udp, cfg);
    // Set whatever rc says, so VideoMulticastServer_ResetForTest also takes down an instance whose
    // start failed.
    s.started = true;
    if (init_subscriber_list() != 0) rc = -1;
    if (rc == 0) TRACE_TAG("VSERVER", "init_one_multicast_server ok!");
    return rc;
}

// The id is the request's own, which lets the client match the answer; a refusal carries group and
// port 0. Any send result but 0 is reported as VD_SERVER_MSG_RSP_TIMEOUT.
int api_one_video_server_subscribe_rsp(uint32_t client_ip, uint16_t id, uint32_t time, uint32_t result,
                                       uint32_t group, uint16_t port)
{
    uint8_t b[VD_SUBSCRIBE_RSP_LEN];
    VdSubscribeRsp_Pack({.result = result, .vd_multicast_time = time, .vd_multicast_port = port,
                         .vd_multicast_ip = group},
                        b);
    const int rc = udp_cmd_instance_send_rsp(&one_multicast_server.udp, int32_t(client_ip), SUBSCRIBE_RSP, id, b,
                                             sizeof b, VD_RSP_WAIT_MS);
    return rc == 0 ? VD_SERVER_MSG_RSP_OK : VD_SERVER_MSG_RSP_TIMEOUT;
}

int api_one_video_server_desubscribe_rsp(uint32_t client_ip, uint16_t id, uint32_t result)
{
    uint8_t b[VD_DESUBSCRIBE_RSP_LEN];
    VdResult_Pack(result, VD_DESUBSCRIBE_RSP_LEN, b);
    const int rc = udp_cmd_instance_send_rsp(&one_multicast_server.udp, int32_t(client_ip), DESUBSCRIBE_RSP, id, b,
                                             sizeof b, VD_RSP_WAIT_MS);
    return rc == 0 ? VD_SERVER_MSG_RSP_OK : VD_SERVER_MSG_RSP_TIMEOUT;
}

// The answer comes in through server_recv_busines_anaylasis, which offers it by its id, so the
// processing thread must not be the one waiting here. A local user gets VD_SERVER_MSG_CANCEL_OK at
// once and msg keeps its former value.
int api_one_video_server_cancel_req(int32_t client_ip)
{
    if (client_ip == SUBSCRIBER_LOCAL) return VD_SERVER_MSG_CANCEL_OK;
    video_multicast_server& s = one_multicast_server;
    const uint16_t id = udp_cmd_instance_new_id(&s.udp);
    uint8_t b[VD_CANCEL_REQ_LEN];
    VdResult_Pack(0, VD_CANCEL_REQ_LEN, b);
    const int rc =
        udp_cmd_instance_exchange(&s.udp, client_ip, CANCEL_REQ, id, b, sizeof b, VD_ACK_WAIT_MS, VD_RSP_WAIT_MS);
    std::lock_guard<std::mutex> g(s.lock);
    // No acknowledgement counts as a timeout; a request acknowledged but left unanswered gives
    // VD_SERVER_MSG_CANCEL_NO_RSP.
    s.msg = rc == UDP_EXCHANGE_ANSWERED ? VD_SERVER_MSG_CANCEL_OK
            : rc == UDP_EXCHANGE_NO_ACK ? VD_SERVER_MSG_RSP_TIMEOUT
                                        : VD_SERVER_MSG_CANCEL_NO_RSP;
    return s.msg;
}

// The controller's start only posts a message, so the pause gives its thread time to act before
// the state turns active.
int api_enable_video_server_multicast(uint32_t group, uint16_t port)
{
    one_multicast_server.stream_start.load()(group, port);
    Pause();
    SetState(VD_SERVER_ACTIVE);
    return 0;
}

// The address is not needed, since the controller runs one capture at a time. The camera role is
// given up last, once the stop has had its pause.
int api_disable_video_server_multicast(uint32_t, uint16_t)
{
    one_multicast_server.stream_stop.load()();
    Pause();
    SetState(VD_SERVER_IDLE);
    api_camera_server_multicast_notify_off();
    return 0;
}

int Api_LocalMemo_VideoServer_Start(int dev_id, int period) { return LocalStart(dev_id, period); }

int Api_LocalMemo_VideoServer_Stop(void)
{
    api_video_s_service_turn_off();
    return 0;
}

int Api_RtpVideo_VideoServer_Start(int dev_id, int period)
{
    // the encoder takes its size when the stream starts
    VideoMulticastServer_SetRtpVideo(1);
    return LocalStart(dev_id, period);
}

int Api_RtpVideo_VideoServer_Stop(void)
{
    // The encoder reads the mode at its start, so clearing it here shapes the next stream, not the
    // one being stopped.
    VideoMulticastServer_SetRtpVideo(0);
    api_video_s_service_turn_off();
    return 0;
}

int JudgeIsRtpVideo(void) { return one_multicast_server.rtp_video.load() ? 1 : 0; }

void VideoMulticastServer_SetRtpVideo(int on) { one_multicast_server.rtp_video.store(on ? 1 : 0); }

// Anything but a data packet with one of the three commands gives -1; a handled one gives 0 even
// when the client was refused or was not listed.
int server_recv_busines_anaylasis(uint8_t* dat, int len)
{
    UdpPackView v;
    if (UdpPack_QueuedView(dat, len, &v) != 0 || v.head.type != UDP_PACK_TYPE_DATA) return -1;
    switch (v.target.cmd) {
    case SUBSCRIBE_REQ: OnSubscribeReq(v); return 0;
    case DESUBSCRIBE_REQ:
        // The outcome of the answer is not looked at: a client that fails to acknowledge it is
        // removed all the same.
        api_one_video_server_desubscribe_rsp(uint32_t(v.target.ip), v.target.id, 1);
        Remove(v.target.ip);
        return 0;
    case CANCEL_RSP:
        // Offered before the removal, because Remove may stop the stream and sleep through its
        // pause while the exchange is still waiting.
        udp_cmd_instance_offer_rsp(&one_multicast_server.udp, v.target.id, CANCEL_RSP, v.dat, v.dat_len);
        Remove(v.target.ip);
        return 0;
    default: return -1;
    }
}

int VideoMulticastServer_State(void)
{
    std::lock_guard<std::mutex> g(one_multicast_server.lock);
    return one_multicast_server.state;
}

udp_cmd_instance_t* VideoMulticastServer_Instance(void) { return &one_multicast_server.udp; }

void VideoMulticastServer_SetPauseForTest(int ms) { one_multicast_server.pause_ms.store(ms); }

void VideoMulticastServer_SetStreamForTest(VdStreamStart start, VdStreamStop stop)
{
    one_multicast_server.stream_start.store(start ? start : API_ToMulticastJoin);
    one_multicast_server.stream_stop.store(stop ? stop : API_ToMulticastLeave);
}

void VideoMulticastServer_ResetForTest(void)
{
    video_multicast_server& s = one_multicast_server;
    // The expiry thread goes first, since its passes send cancel requests through the instance
    // taken down next.
    SubscriberList_ResetForTest();
    if (s.started) deinit_udp_cmd_instance(&s.udp);
    s.started = false;
    s.rtp_video.store(0);
    s.pause_ms.store(VD_SERVER_STREAM_PAUSE_MS);
    VideoMulticastServer_SetStreamForTest(nullptr, nullptr);
    // Locked only once the instance is down: its processing thread takes the same mutex in
    // SetState, and waiting for that thread with the lock held could block for good.
    std::lock_guard<std::mutex> g(s.lock);
    s.state = VD_SERVER_IDLE;
    s.msg = VD_SERVER_MSG_RSP_OK;
}
