/*
 * Keeps one video subscription as a small state machine. A request on the caller's thread goes
 * from IDLE to SUBSCRIBE and blocks in an exchange; the processing thread matches the answer by id
 * and address, records the outcome, joins the display and only then releases the caller. A cancel
 * from the server whose answer was last accepted ends the subscription without the caller. Both
 * threads share one record, and its mutex is let go before each display call and each exchange or
 * answer sent. init_one_multicast_client has to run before the requests, which use the instance it
 * sets up.
 */
#include "app/video_service/ip_video_control/video_multicast_client.h"

#include <mutex>

#include "app/trace.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/video_multicast_msg.h"
#include "os/os_q.h"

namespace {

struct video_multicast_client {
    udp_cmd_instance_t udp;
    std::mutex lock;  // everything below
    vd_client_state state = VD_CLIENT_IDLE;
    // For a subscribe that was answered, the processing thread writes this before it releases the
    // caller, who then returns it as the result.
    vd_client_msg_type msg = VD_CLIENT_MSG_REQ_NONE;
    uint16_t cur_id = 0;           // id of the request in flight or last made
    uint32_t asked_ip = 0;         // the server that request went to
    int32_t vd_multicast_time = 0;
    uint16_t vd_multicast_port = 0;
    uint32_t vd_multicast_ip = 0;
    // Set from an accepted subscribe answer, while asked_ip is set before a request goes out; a
    // cancel is checked against this one.
    uint32_t vd_ask_server_ip = 0;
    uint32_t vd_proxy_server_ip = 0;
    bool started = false;
};
video_multicast_client one_multicast_client;

void ClientProcess(void*, uint8_t* dat, int len) { client_recv_busines_anaylasis(dat, len); }

// Takes the group first, as the client's own functions do, and swaps the two for the pipeline,
// which wants the port first. Both are integers, so a mix-up would compile unnoticed.
void Leave(uint32_t group, uint16_t port)
{
    API_FromMulticastLeave(port, group);
}

// Turns the answer into one of three outcomes: ENABLE goes ACTIVE and starts the display, TO_PROXY
// goes back to IDLE and keeps the proxy's address for the caller to fetch, and any other result is
// a refusal.
void OnSubscribeRsp(const UdpPackView& v)
{
    video_multicast_client& c = one_multicast_client;
    vd_subscribe_rsp_pack rsp{};
    if (VdSubscribeRsp_Unpack(v.dat, v.dat_len, &rsp) != 0) {
        TRACE_TAG_BURST(&c.udp.udp.drop_trace[UDP_DROP_HANDLER_SHORT], "VCLIENT",
                        "subscribe answer of %d bytes from %08x too short, dropped", v.dat_len, unsigned(v.target.ip));
        // A dropped answer is not offered to the exchange, so it does not release the waiting
        // caller.
        return;
    }
    // Carries the decision out of the locked block: api_join_video_multicast_group takes the same
    // non-recursive mutex, so a call from inside would deadlock.
    bool join = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // All three must hold: a subscription is waiting, the id is its own, and the sender is the
        // server it asked. A late answer to id 7 while id 8 is in flight fails on the id and
        // changes nothing.
        if (c.state != VD_CLIENT_SUBSCRIBE || v.target.id != c.cur_id || uint32_t(v.target.ip) != c.asked_ip) {
            TRACE_TAG_BURST(&c.udp.udp.drop_trace[UDP_DROP_FOREIGN], "VCLIENT",
                            "subscribe answer id %u from %08x not for the request in flight, dropped", v.target.id,
                            unsigned(v.target.ip));
            return;
        }
        c.vd_ask_server_ip = uint32_t(v.target.ip);
        c.vd_multicast_time = int32_t(rsp.vd_multicast_time);
        // The answer's one address field is the group under ENABLE and the proxy under TO_PROXY.
        // Each branch zeroes the other address, so the record does not hold both.
        if (rsp.result == VD_RESPONSE_RESULT_ENABLE) {
            c.vd_proxy_server_ip = 0;
            c.vd_multicast_ip = rsp.vd_multicast_ip;
            c.vd_multicast_port = rsp.vd_multicast_port;
            c.msg = VD_CLIENT_MSG_REQ_OK;
            c.state = VD_CLIENT_ACTIVE;
            join = true;
            TRACE_PRINT("recv one multi ip = 0x%08x\n", unsigned(rsp.vd_multicast_ip));
        } else if (rsp.result == VD_RESPONSE_RESULT_TO_PROXY) {
            c.vd_multicast_ip = 0;
            c.vd_proxy_server_ip = rsp.vd_multicast_ip;
            c.vd_multicast_port = rsp.vd_multicast_port;
            c.msg = VD_CLIENT_MSG_REQ_TO_PROXY;
            c.state = VD_CLIENT_IDLE;
        } else {
            c.msg = VD_CLIENT_MSG_REQ_UNALLOW;
            c.state = VD_CLIENT_IDLE;
        }
    }
    // the display runs before the caller hears OK
    if (join) api_join_video_multicast_group(rsp.vd_multicast_ip, rsp.vd_multicast_port);
    // Releases the caller waiting on this id. It comes last because the caller reads msg as soon
    // as it wakes.
    udp_cmd_instance_offer_rsp(&c.udp, v.target.id, SUBSCRIBE_RSP, v.dat, v.dat_len);
}

// Only the id and the sender are checked; the result in the answer's body is not read.
void OnDesubscribeRsp(const UdpPackView& v)
{
    video_multicast_client& c = one_multicast_client;
    uint32_t group = 0;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (v.target.id != c.cur_id || uint32_t(v.target.ip) != c.asked_ip) {
            TRACE_TAG_BURST(&c.udp.udp.drop_trace[UDP_DROP_FOREIGN], "VCLIENT",
                            "desubscribe answer id %u from %08x not for the request in flight, dropped", v.target.id,
                            unsigned(v.target.ip));
            return;
        }
        if (c.state == VD_CLIENT_SUBSCRIBE) return;  // a new subscription is under way
        c.state = VD_CLIENT_IDLE;
        group = c.vd_multicast_ip;
        port = c.vd_multicast_port;
    }
    // After a desubscribe of an ACTIVE subscription the display has already been left; a second
    // leave finds the pipeline IDLE and returns without doing anything.
    Leave(group, port);
    udp_cmd_instance_offer_rsp(&c.udp, v.target.id, DESUBSCRIBE_RSP, v.dat, v.dat_len);
}

void OnCancelReq(const UdpPackView& v)
{
    video_multicast_client& c = one_multicast_client;
    const uint32_t server = uint32_t(v.target.ip);
    uint32_t group = 0;
    uint16_t port = 0;
    bool was_active = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // The test for 0 keeps a sender address of 0 from matching a record that has no server
        // yet.
        if (server != c.vd_ask_server_ip || c.vd_ask_server_ip == 0) {
            TRACE_TAG_BURST(&c.udp.udp.drop_trace[UDP_DROP_FOREIGN], "VCLIENT",
                            "cancel from %08x, not the server asked (%08x), dropped", unsigned(server),
                            unsigned(c.vd_ask_server_ip));
            return;
        }
        // Read before the state is changed. A repeated cancel finds IDLE, is answered again and
        // goes no further, so the leave and the notice happen once.
        was_active = c.state == VD_CLIENT_ACTIVE;
        // a subscription under way is its caller's to end
        if (c.state != VD_CLIENT_SUBSCRIBE) c.state = VD_CLIENT_IDLE;
        // Copied under the lock, since the answer and the leave below run without it.
        group = c.vd_multicast_ip;
        port = c.vd_multicast_port;
    }
    // the server hears the answer either way, so it stops listing this unit
    api_one_video_client_cancel_rsp(server, v.target.id, 1);
    if (!was_active) return;
    Leave(group, port);
    // Comes after the leave, so the display has been told to stop before the layer above hears of
    // it.
    api_video_client_multicast_notify_off(server);
}

}  // namespace

int init_one_multicast_client(void)
{
    video_multicast_client& c = one_multicast_client;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.state = VD_CLIENT_IDLE;
        c.msg = VD_CLIENT_MSG_REQ_NONE;
    }
    // answers_to_handler is set because the handlers here need the answers first: they update the
    // record and then hand each accepted answer to the waiting exchange themselves.
    const udp_instance_cfg cfg = {
        .pname = "multicast client",
        .tag = "VCLIENT",
        .type = UDP_COMM_UNICAST,
        .rport = VD_CLIENT_PORT,
        .tport = VD_SERVER_PORT,
        .target_pstr = nullptr,
        .rmsg_qsize = 500,
        .tmsg_qsize = 500,
        .process = ClientProcess,
        .owner = &c,
        .raw = 0,
        .allow_broadcast = 0,
        .answers_to_handler = 1,
    };
    const int rc = init_udp_cmd_instance(&c.udp, cfg);
    // Set whatever rc is, so the test reset also takes down an instance whose start failed.
    c.started = true;
    if (rc == 0) TRACE_TAG("VCLIENT", "init_one_multicast_client ok!");
    return rc;
}

int api_one_video_client_subscribe_req(uint32_t server_ip, int dev_id, int period)
{
    video_multicast_client& c = one_multicast_client;
    uint16_t id = 0;
    {
        std::lock_guard<std::mutex> g(c.lock);
        // ACTIVE is refused as well as SUBSCRIBE, so a change of server takes a desubscribe first.
        if (c.state != VD_CLIENT_IDLE) return VD_CLIENT_MSG_REQ_BUSY;
        // Id, server and state are set in one locked step before anything is sent. The answer can
        // arrive while the exchange still runs, and without them it would be dropped as foreign.
        id = udp_cmd_instance_new_id(&c.udp);
        c.cur_id = id;
        c.asked_ip = server_ip;
        c.state = VD_CLIENT_SUBSCRIBE;
    }
    uint8_t b[VD_SUBSCRIBE_REQ_LEN];
    VdSubscribeReq_Pack({.result = 0, .vd_multicast_time = uint32_t(period), .dev_id = uint32_t(dev_id)}, b);
    const int rc = udp_cmd_instance_exchange(&c.udp, int32_t(server_ip), SUBSCRIBE_REQ, id, b, sizeof b,
                                             VD_ACK_WAIT_MS, VD_RSP_WAIT_MS);
    std::lock_guard<std::mutex> g(c.lock);
    // When answered, OnSubscribeRsp has already set state and msg, so only the failures are
    // written below: TIMEOUT when the request was not acknowledged, NO_RSP otherwise.
    if (rc == UDP_EXCHANGE_ANSWERED) return c.msg;
    c.state = VD_CLIENT_IDLE;
    c.msg = rc == UDP_EXCHANGE_NO_ACK ? VD_CLIENT_MSG_REQ_TIMEOUT : VD_CLIENT_MSG_REQ_NO_RSP;
    return c.msg;
}

// Ends the display first and tells the server afterwards, so the picture stops even if the server
// does not answer. In IDLE nothing is sent and REQ_NONE is returned.
int api_one_video_client_desubscribe_req(uint32_t server_ip)
{
    video_multicast_client& c = one_multicast_client;
    uint32_t group = 0;
    uint16_t port = 0;
    bool leave = false;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.state == VD_CLIENT_IDLE) return VD_CLIENT_MSG_REQ_NONE;
        leave = c.state == VD_CLIENT_ACTIVE;
        group = c.vd_multicast_ip;
        port = c.vd_multicast_port;
    }
    if (leave) Leave(group, port);
    uint16_t id = 0;
    {
        std::lock_guard<std::mutex> g(c.lock);
        id = udp_cmd_instance_new_id(&c.udp);
        c.cur_id = id;
        c.asked_ip = server_ip;
        // IDLE already before the exchange: the unit counts as unsubscribed whatever the server
        // replies, and the outcome shows only in msg.
        c.state = VD_CLIENT_IDLE;
    }
    uint8_t b[VD_DESUBSCRIBE_REQ_LEN];
    VdResult_Pack(0, VD_DESUBSCRIBE_REQ_LEN, b);
    const int rc = udp_cmd_instance_exchange(&c.udp, int32_t(server_ip), DESUBSCRIBE_REQ, id, b, sizeof b,
                                             VD_ACK_WAIT_MS, VD_RSP_WAIT_MS);
    std::lock_guard<std::mutex> g(c.lock);
    c.msg = rc == UDP_EXCHANGE_ANSWERED ? VD_CLIENT_MSG_CLOSE_OK
            : rc == UDP_EXCHANGE_NO_ACK ? VD_CLIENT_MSG_CLOSE_TIMEOUT
                                        : VD_CLIENT_MSG_CLOSE_NO_RSP;
    return c.msg;
}

// Call it without the lock held, as it takes the lock to store the result. OnCancelReq calls it on
// the processing thread.
int api_one_video_client_cancel_rsp(uint32_t server_ip, uint16_t id, uint32_t result)
{
    video_multicast_client& c = one_multicast_client;
    uint8_t b[VD_CANCEL_RSP_LEN];
    VdResult_Pack(result, VD_CANCEL_RSP_LEN, b);
    const int rc = udp_cmd_instance_send_rsp(&c.udp, int32_t(server_ip), CANCEL_RSP, id, b, sizeof b, VD_RSP_WAIT_MS);
    std::lock_guard<std::mutex> g(c.lock);
    c.msg = rc == 0 ? VD_CLIENT_MSG_CLOSE_OK : VD_CLIENT_MSG_CLOSE_TIMEOUT;
    return c.msg;
}

int api_join_video_multicast_group(uint32_t group, uint16_t port)
{
    API_FromMulticastJoin(port, group);
    // Taken after the join, so readers of the record do not wait while the socket and threads are
    // started.
    std::lock_guard<std::mutex> g(one_multicast_client.lock);
    one_multicast_client.state = VD_CLIENT_ACTIVE;
    return 0;
}

int api_leave_video_multicast_group(uint32_t group, uint16_t port)
{
    Leave(group, port);
    std::lock_guard<std::mutex> g(one_multicast_client.lock);
    one_multicast_client.state = VD_CLIENT_IDLE;
    return 0;
}

// Filled by a TO_PROXY answer and cleared by the next ENABLE answer.
uint32_t api_cur_video_server_proxy_ip(void)
{
    std::lock_guard<std::mutex> g(one_multicast_client.lock);
    return one_multicast_client.vd_proxy_server_ip;
}

// Picks the handler by command. A packet that cannot be read, is not of the data type or has
// another command gives -1 and leaves the record untouched.
int client_recv_busines_anaylasis(uint8_t* dat, int len)
{
    UdpPackView v;
    if (UdpPack_QueuedView(dat, len, &v) != 0 || v.head.type != UDP_PACK_TYPE_DATA) return -1;
    switch (v.target.cmd) {
    case SUBSCRIBE_RSP: OnSubscribeRsp(v); return 0;
    case DESUBSCRIBE_RSP: OnDesubscribeRsp(v); return 0;
    case CANCEL_REQ: OnCancelReq(v); return 0;
    default: return -1;
    }
}

VideoClientView VideoMulticastClient_View(void)
{
    video_multicast_client& c = one_multicast_client;
    std::lock_guard<std::mutex> g(c.lock);
    // Filled by position, so the order has to follow the fields of VideoClientView.
    return {c.state, c.msg, c.vd_multicast_ip, c.vd_multicast_port, c.vd_multicast_time, c.vd_ask_server_ip,
            c.vd_proxy_server_ip};
}

udp_cmd_instance_t* VideoMulticastClient_Instance(void) { return &one_multicast_client.udp; }

void VideoMulticastClient_ResetForTest(void)
{
    video_multicast_client& c = one_multicast_client;
    // Stopped before the lock is taken: the handlers need the same lock, and a stop that waited
    // for one while holding it would deadlock.
    if (c.started) deinit_udp_cmd_instance(&c.udp);
    c.started = false;
    std::lock_guard<std::mutex> g(c.lock);
    c.state = VD_CLIENT_IDLE;
    c.msg = VD_CLIENT_MSG_REQ_NONE;
    c.cur_id = 0;
    c.asked_ip = 0;
    c.vd_multicast_time = 0;
    c.vd_multicast_port = 0;
    c.vd_multicast_ip = 0;
    c.vd_ask_server_ip = 0;
    c.vd_proxy_server_ip = 0;
}
