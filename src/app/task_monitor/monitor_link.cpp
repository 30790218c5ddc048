/*
 * Shares the unit's one video path between links with other units and the local memo, playback,
 * SIP and IP camera uses, with one_monitor recording the holder. An incoming request passes
 * through Arbitrate, which compares that record with the real state of the video service, stops
 * what must yield and fills the answer. An outgoing view clears the path, asks the peer or its
 * proxy for a grant, and only then starts the video client and writes the record. Local users take
 * the path with a req function and release it with the matching close. Helpers that change the
 * record expect MonitorObj_Lock to be held already.
 */
#include "app/task_monitor/monitor_link.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/byte_order.h"
#include "app/memo/task_memo.h"
#include "app/net_helpers.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_ipc.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/device_linking.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"

namespace {

using Lock = std::lock_guard<std::mutex>;

// Ending another user's service when a monitor link displaces it: the owners of memo,
// playback, SIP video and IP camera fill their slots; an empty slot only traces.
struct MonHandOff {
    int state;
    const char* what;
    void (*end)(void);
};
// EndService indexes this table by state less MONITOR_MEMO, so the rows must follow the state
// numbers: state 7 less 4 gives row 3, the IP camera. The end functions run with MonitorObj_Lock
// held, and that is a plain std::mutex, so they must not call anything that locks it again, such
// as close_memo_monlink or close_ipc_monlink.
const MonHandOff kMonHandOffs[] = {
    {.state = MONITOR_MEMO, .what = "memo recording", .end = [] { CloseMemo_ByMonlink(); }},
    {.state = MONITOR_PLAYBACK, .what = "memo playback", .end = [] { ClosePlayback_ByMonlink(); }},
    {.state = MONITOR_SIP_VIDEO, .what = "SIP video call", .end = [] { CloseKelpdromeCall_ByMonlink(); }},
    {.state = MONITOR_IP_CAMERA, .what = "IP camera", .end = CloseIpc_ByMonlink},
};

// The function pointers are atomic because the test setters store them without taking
// MonitorObj_Lock; the counter is a plain int and relies on that lock.
struct MonLinkRun {
    std::atomic<void (*)(int)> wait{nullptr};
    std::atomic<void (*)(void)> hand_off_test[4] = {};
    // server-off notices still queued for the control task from a stop made while a link
    // took the server over (under MonitorObj_Lock)
    int stale_server_off = 0;
};
MonLinkRun mon_run;

void Wait(int ms)
{
    // The pointer is loaded once and that copy is called, so a test that resets it to null
    // meanwhile cannot make this a null call. The callers hold MonitorObj_Lock, so a wait also
    // holds up everyone else who needs the lock.
    if (auto w = mon_run.wait.load()) {
        w(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ends the service of monitor state 4-7 (the lock is held)
void EndService(int state)
{
    // States outside 4-7 have no service to end here. Monitor_YqSrClear_Deal relies on this, as it
    // passes whatever state it finds.
    if (state < MONITOR_MEMO || state > MONITOR_IP_CAMERA) return;
    const MonHandOff& slot = kMonHandOffs[state - MONITOR_MEMO];
    // A function set by a test replaces the table's own; null falls back to the row.
    void (*end)(void) = mon_run.hand_off_test[state - MONITOR_MEMO].load();
    if (!end) end = slot.end;
    if (!end) {
        TRACE_TAG("MON", "%s to end: no one ends it", slot.what);
        return;
    }
    TRACE_TAG("MON", "ending the %s", slot.what);
    end();
}

// The address is held with its first number in the low byte, so the bytes are printed from the low
// end: 0x04030201 gives 1, 2, 3, 4 in that order. The longest text is 15 characters, which with
// the terminator fills the 16 bytes.
std::string IpText(int32_t ip)
{
    const uint32_t u = uint32_t(ip);
    char s[16];
    snprintf(s, sizeof s, "%u.%u.%u.%u", u & 0xFF, u >> 8 & 0xFF, u >> 16 & 0xFF, u >> 24);
    return s;
}

// VIDEO_CS_BOTH counts as running for the client and for the server test, so the order in which
// callers make the two tests decides what they do with it.
bool ClientRunning(int vs) { return vs == VIDEO_CS_CLIENT || vs == VIDEO_CS_BOTH; }
bool ServerRunning(int vs) { return vs == VIDEO_CS_SERVER || vs == VIDEO_CS_BOTH; }
// Only links of these two apply types give way to an incoming request; Arbitrate refuses when the
// current link has another type.
bool LinkApply(uint16_t a) { return a == MON_APPLY_SIP_VIDEO || a == MON_APPLY_MONITOR; }

void ClientOffTalkOff()
{
    api_video_c_service_turn_off();
    API_talk_off();
}

void ServerOffTalkOff()
{
    api_video_s_service_turn_off();
    API_talk_off();
}

// Without the whole 8 bytes the limit becomes 30 and the source address 0. The state is stored
// last, so when the unit was not serving before, FromServedPeer, which reads without the lock,
// finds the new peer already in place once it sees MONITOR_SERVER.
void Take(const mon_link_request& rq, bool whole, int32_t requester)
{
    one_monitor.apply_type.store(rq.apply_type);
    one_monitor.device_id.store(rq.vres_id);
    one_monitor.target_ip.store(requester);
    one_monitor.limit_time.store(whole ? rq.limit_time : MON_DEFAULT_LIMIT);
    one_monitor.source_dev_addr.store(whole ? rq.source_addr : 0);
    one_monitor.state.store(MONITOR_SERVER);
}

// Records a local user. The target -1 stands for no peer; the limit, period and source address
// keep their earlier values.
void SetUser(int state, uint16_t apply, int vres)
{
    one_monitor.state.store(state);
    one_monitor.target_ip.store(-1);
    one_monitor.device_id.store(vres);
    one_monitor.apply_type.store(apply);
}

// the answer for the request, the record changed as the state decides (the lock is held)
mon_link_rsp_result Arbitrate(const mon_link_request& rq, bool whole, int32_t requester)
{
    // The answer starts as a refusal with "target busy", so each path below that neither takes the
    // link nor sets another reason ends as that refusal.
    mon_link_rsp_result r{.state = MON_SERVICE_NG, .reason = MON_LINK_NG_TARGET_BUSY, .ipaddr = 0, .gateway = 0,
                          .vres_id = 0};
    // The resource is checked before any service is touched, so a request for a busy or absent one
    // displaces nobody.
    const int vres = get_vres_status(rq.vres_id, uint8_t(rq.apply_type));
    if (vres != VRES_FREE) {
        r.reason = vres == VRES_BUSY ? MON_LINK_NG_TARGET_BUSY : MON_LINK_NG_NO_TARGET;
        return r;
    }
    // With the proxy enabled nothing changes here: the requester gets the proxy's address and has
    // to ask there itself.
    if (is_video_server_proxy_enable()) {
        r.state = MON_SERVICE_PROXY;
        r.reason = MON_LINK_NG_NONE;
        r.ipaddr = get_video_server_proxy_ip();
        return r;
    }
    if (!is_video_server_available()) {
        r.reason = MON_LINK_NG_NO_TARGET;
        return r;
    }
    // Read once, before anything is stopped. The check after the switch compares this earlier
    // value with the state at that time to see whether the server was stopped in between.
    const int vs = api_get_video_cs_service_state();
    bool take = false;
    switch (Get_Monitor_State()) {
    case MONITOR_IDLE:
        // An idle record grants only when the video service is idle too. If the service still
        // runs, it is stopped and this request is refused; a later request can then find both
        // idle.
        if (vs == VIDEO_CS_IDLE) {
            take = true;
        } else {
            if (ClientRunning(vs)) api_video_c_service_turn_off();
            if (ServerRunning(vs)) api_video_s_service_turn_off();
            API_talk_off();
        }
        break;
    case MONITOR_REMOTE:
        // Anything but a lone client contradicts a record that says this unit is watching. The
        // record is then cleared and the request refused, rather than granted on top of an unclear
        // state.
        if (ServerRunning(vs) || vs == VIDEO_CS_IDLE) {
            if (ServerRunning(vs)) ServerOffTalkOff();
            Monitor_Clear();
        } else if (LinkApply(one_monitor.apply_type.load())) {
            // Record and service agree, so the incoming request wins over this unit's own viewing.
            // The wait comes between stopping the client and granting the link.
            ClientOffTalkOff();
            Wait(MON_SWITCH_WAIT_MS);
            take = true;
        }  // another apply type: refused, nothing changed
        break;
    case MONITOR_SERVER:
        // The mirror of the case above: a record that says serving must be matched by a lone
        // server.
        if (ClientRunning(vs) || vs == VIDEO_CS_IDLE) {
            if (ClientRunning(vs)) ClientOffTalkOff();
            Monitor_Clear();
        } else if (LinkApply(one_monitor.apply_type.load())) {
            // The unit already serves a peer and the newer request takes its place; whether it
            // comes from the same peer is not checked.
            ServerOffTalkOff();
            Wait(MON_SWITCH_WAIT_MS);
            take = true;
        }
        break;
    case MONITOR_MEMO:
    case MONITOR_PLAYBACK:
    case MONITOR_IP_CAMERA:
        // These three users yield whatever apply type is asked for, and the grant follows without
        // a wait.
        EndService(Get_Monitor_State());
        take = true;
        break;
    case MONITOR_SIP_VIDEO:
        // The call is ended and the record set to idle, but take stays false: this requester still
        // gets "target busy" and must ask again to get the link.
        EndService(MONITOR_SIP_VIDEO);
        one_monitor.state.store(MONITOR_IDLE);
        break;
    default: break;
    }
    if (take) {
        // the server stopped for this take posted its off notice to the control task, which
        // handles it after this grant: that notice must not end the grant
        if (ServerRunning(vs) && !ServerRunning(api_get_video_cs_service_state())) mon_run.stale_server_off++;
        // Overwrites the whole link record of the displaced holder, so this comes after the old
        // service has been stopped.
        Take(rq, whole, requester);
        // the test program's grant names no resource
        const uint8_t vres = Variant().monitor_basic ? 0 : rq.vres_id;
        r = {.state = MON_SERVICE_ON, .reason = MON_LINK_NG_NONE, .ipaddr = 0, .gateway = 0, .vres_id = vres};
    }
    return r;
}

// the test program's log: the answer's IP and resource, ERR1 for a busy target, ERR2 for a proxy
void LogAnswerBasic(const mon_link_rsp_result& r)
{
    // In this form the result's resource is 0 in each outcome and its address is set only for a
    // proxy. A grant thus logs "[Mon](000,00) OK" and an absent target "[Mon](000,00) ERR0".
    const char* what = r.state == MON_SERVICE_ON      ? "OK"
                       : r.state == MON_SERVICE_PROXY ? "ERR2"
                       : r.reason == MON_LINK_NG_TARGET_BUSY ? "ERR1"
                                                             : "ERR0";
    const int gw = r.ipaddr == 0 ? 0 : IpAddr_Trs2_GatewayId(r.ipaddr);
    char text[48];
    snprintf(text, sizeof text, "[Mon](%03d,%02d) %s", (gw < 0 ? 0 : gw) % 1000, r.vres_id % 100, what);
    VideoService_Log(text);
}

void LogAnswer(int32_t requester, uint8_t vres_id, const mon_link_rsp_result& r)
{
    // Here the brackets hold the requester's gateway and the resource it asked for: gateway 12
    // granted resource 3 gives "[Mon](012,03) OK". The remainders keep the numbers to three and
    // two digits.
    const char* what = r.state == MON_SERVICE_ON      ? "OK"
                       : r.state == MON_SERVICE_PROXY ? "In Proxy"
                       : r.reason == MON_LINK_NG_TARGET_BUSY ? "Sys Busy"
                                                             : "No YqDev";
    char text[48];
    snprintf(text, sizeof text, "[Mon](%03d,%02d) %s", IpAddr_Trs2_GatewayId(uint32_t(requester)) % 1000,
             vres_id % 100, what);
    VideoService_Log(text);
}

// the served peer in state 3 only: the LAN protocol has no other check
bool FromServedPeer(const UDP_MSG_TYPE& msg, const char* what)
{
    // Both parts are needed: the target address alone could belong to a unit that this one is
    // watching rather than serving.
    if (Get_Monitor_State() == MONITOR_SERVER && Get_Monitor_TargetIp() == msg.target_ip) return true;
    TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_FOREIGN), "MON", "%s from %s, which this unit does not serve: dropped", what,
                    IpText(msg.target_ip).c_str());
    return false;
}

// the proxy's address for a PROXY answer: its IP, else the gateway in the proxy network; 0 none
int32_t ProxyAddress(const mon_link_response& a)
{
    if (a.result.ipaddr != 0) return int32_t(a.result.ipaddr);
    if (a.result.gateway < 1 || a.result.gateway > 254) return 0;
    // The gateway number is appended to the setting as text, so the setting must hold the first
    // three numbers with the trailing dot.
    const std::string text = Settings_Get("mon_proxy_net") + std::to_string(a.result.gateway);
    int ip = 0;
    ConvertIpStr2IpInt(text.c_str(), &ip);
    return ip;
}

// one request and its answer: 0 answered (*a), -1 none or too short
int AskLink(int32_t ip, uint16_t apply, uint8_t vres, uint16_t limit, uint16_t source, mon_link_response* a)
{
    const mon_link_request rq = {.mon_type = MON_LINK_TYPE, .vres_id = vres, .apply_type = apply,
                                 .limit_time = limit, .source_addr = source};
    uint8_t out[MON_LINK_REQ_LEN];
    MonLinkRequest_Pack(rq, out);
    uint8_t in[64];
    // Goes in as the size of the buffer and comes back as the length of the answer.
    uint32_t len = sizeof in;
    if (api_udp_k4_ipc_send_req(ip, MON_CMD_LINK_REQ, out, sizeof out, in, &len) != 0) return -1;
    if (MonLinkResponse_Unpack(in, int(len), a) != 0) {
        TRACE_TAG("MON", "link answer of %u bytes from %s counts as none", len, IpText(ip).c_str());
        return -1;
    }
    return 0;
}

void SendYqCommand(uint16_t cmd, uint8_t byte3, const char* what)
{
    // Talk and unlock make sense only while this unit is watching; in any other state the command
    // is silently skipped.
    if (Get_Monitor_State() != MONITOR_REMOTE) return;
    const int32_t peer = Get_Monitor_TargetIp();
    // Byte 3 selects the lock, 0 for the first and 1 for the second, and is 0 for talk. The
    // receiving side reads the same byte in Monitor_IpUnlockReq_Deal and ip_mon_command_process.
    const uint8_t p[MON_YQ_CMD_LEN] = {MON_LINK_TYPE, 0, 0, byte3, 0, 0, 0, 0, 0, 0};
    // the call commands' payload: 6 bytes in the test program
    const int n = Variant().call_cmd_len < MON_YQ_CMD_LEN ? Variant().call_cmd_len : MON_YQ_CMD_LEN;
    if (api_udp_k4_ipc_send_data(peer, cmd, p, uint32_t(n)) != 0) {
        TRACE_TAG("MON", "%s to %s not delivered", what, IpText(peer).c_str());
        return;
    }
    // Talk is opened only once the request has been delivered, because a failed send has returned
    // above.
    if (cmd == MON_CMD_TALK) API_talk_on_by_unicast(peer, MON_TALK_PORT, MON_TALK_PORT);
}

void TraceRsp(int32_t ip, uint8_t vres, const char* state)
{
    trace_line("D", "obj_ip_mon_link", __LINE__, "mon link 0x%08x.%d rsp state %s!", uint32_t(ip), vres, state);
}

// The test program's form: the request at the proxy keeps the caller's apply type, and a
// proxy that is this unit itself is asked like any other.
int SendLinkReqBasic(int32_t ip, uint16_t apply_type, uint8_t vres_id, uint16_t limit, uint16_t source,
                     const mon_link_response& a, int32_t* out_ip, uint8_t* out_vres)
{
    // The resource reported is the one asked for, not the one in the answer, because a grant in
    // this form names resource 0.
    if (a.result.state == MON_SERVICE_ON) {
        TraceRsp(ip, vres_id, "ON");
        *out_ip = ip;
        *out_vres = vres_id;
        return 0;
    }
    if (a.result.state == MON_SERVICE_NG) {
        TraceRsp(ip, vres_id, "NG");
        return 2;
    }
    if (a.result.state != MON_SERVICE_PROXY) return -1;
    TraceRsp(ip, vres_id, "PROXY");
    const int32_t proxy = ProxyAddress(a);
    if (proxy == 0) return -1;
    mon_link_response b{};
    // The proxy is asked for the resource named in the first answer. If it answers with yet
    // another proxy the result is -1, so at most one hop is followed.
    if (AskLink(proxy, apply_type, a.result.vres_id, limit, source, &b) != 0) return -1;
    if (b.result.state == MON_SERVICE_NG) {
        TraceRsp(proxy, a.result.vres_id, "NG");
        return 2;
    }
    if (b.result.state != MON_SERVICE_ON) return -1;
    TraceRsp(proxy, a.result.vres_id, "ON");
    *out_ip = proxy;
    *out_vres = a.result.vres_id;
    return 0;
}

// closes the client of state 2 (the lock is held)
void CloseClientLocked()
{
    if (Get_Monitor_State() != MONITOR_REMOTE) return;
    // the test program's talk outlives the picture: the peer's close notice or a clear ends it
    if (Variant().monitor_basic)
        api_video_c_service_turn_off();
    else
        ClientOffTalkOff();
    Monitor_Clear();
}

}  // namespace

// Needs 8 bytes at out. Resource 1, apply type 64, limit 30 and source 0 become 34 01 40 00 1E 00
// 00 00 in hex.
int MonLinkRequest_Pack(const mon_link_request& m, uint8_t* out)
{
    out[0] = m.mon_type;
    out[1] = m.vres_id;
    PutLe16(out + 2, m.apply_type);
    PutLe16(out + 4, m.limit_time);
    PutLe16(out + 6, m.source_addr);
    return MON_LINK_REQ_LEN;
}

int MonLinkRequest_Unpack(const uint8_t* b, int len, mon_link_request* m)
{
    if (len < MON_LINK_REQ_MIN_LEN) return -1;
    m->mon_type = b[0];
    m->vres_id = b[1];
    m->apply_type = GetLe16(b + 2);
    // A payload of 4 to 7 bytes counts as the short form: bytes after the fourth are ignored and
    // the defaults used.
    if (len < MON_LINK_REQ_LEN) {
        m->limit_time = MON_DEFAULT_LIMIT;
        m->source_addr = 0;
        return 1;
    }
    m->limit_time = GetLe16(b + 4);
    m->source_addr = GetLe16(b + 6);
    return 0;
}

// Written field by field because the wire form has no padding: the four 32-bit values sit at
// offsets 2, 6, 10 and 14, which the struct in memory does not match. The address keeps its first
// number in the first byte.
int MonLinkResponse_Pack(const mon_link_response& m, uint8_t* out)
{
    out[0] = m.mon_type;
    out[1] = m.vres_id;
    PutLe32(out + 2, uint32_t(m.result.state));
    PutLe32(out + 6, uint32_t(m.result.reason));
    PutLe32(out + 10, m.result.ipaddr);
    PutLe32(out + 14, m.result.gateway);
    out[18] = m.result.vres_id;
    return MON_LINK_RSP_LEN;
}

int MonLinkResponse_Unpack(const uint8_t* b, int len, mon_link_response* m)
{
    // Nothing is written to m on this return. Bytes beyond the nineteenth are accepted and
    // ignored.
    if (len < MON_LINK_RSP_LEN) return -1;
    m->mon_type = b[0];
    m->vres_id = b[1];
    m->result.state = int32_t(GetLe32(b + 2));
    m->result.reason = int32_t(GetLe32(b + 6));
    m->result.ipaddr = GetLe32(b + 10);
    m->result.gateway = GetLe32(b + 14);
    m->result.vres_id = b[18];
    return 0;
}

// The bytes not set below stay 0. Unlock 2 for device 3 gives 119, 119, 9, 0, 0, 0, 3 and eight
// zeros.
int MonitorNotice_Pack(uint8_t type, uint8_t device_id, uint8_t* out)
{
    memset(out, 0, MONITOR_NOTICE_LEN);
    out[0] = MSG_ID_MONITOR;
    out[1] = MSG_ID_MONITOR;
    out[2] = type;
    out[6] = device_id;
    return MONITOR_NOTICE_LEN;
}

// The device id is read from the record at the moment of sending, so a notice about a link has to
// go out before Monitor_Clear.
void Monitor_SendNotice(uint8_t type)
{
    uint8_t b[MONITOR_NOTICE_LEN];
    MonitorNotice_Pack(type, uint8_t(Get_Monitor_DevId()), b);
    if (vdp_uart_send_data(b, sizeof b) != 0) TRACE_TAG("MON", "notice %u not sent", type);
}

int get_vres_status(int vres_id, uint8_t apply_type)
{
    // SIP video names no camera resource to check, so any vres_id passes.
    if (apply_type == MON_APPLY_SIP_VIDEO) return VRES_FREE;
    if (vres_id >= 1 && vres_id <= 4) {
        // Resources 1-4 are door stations and must first answer on the bus, resource 2 as device
        // 321. Resources 5-31 have no such check, so they can be busy but never absent; 0 and
        // numbers above 31 are absent.
        if (Device_SyncLinking(uint16_t(MON_DS_LOGIC_BASE + vres_id)) != 0) return VRES_ABSENT;
        return API_Camera_ReqLink(vres_id, apply_type) == 0 ? VRES_FREE : VRES_BUSY;
    }
    if (vres_id >= 5 && vres_id <= 31) return API_Camera_ReqLink(vres_id, apply_type) == 0 ? VRES_FREE : VRES_BUSY;
    return VRES_ABSENT;
}

void recv_ip_mon_link_req(const UDP_MSG_TYPE& msg)
{
    mon_link_request rq{};
    const int got = MonLinkRequest_Unpack(msg.pbuf, UdpMsg_PayloadLen(msg), &rq);
    // A request under 4 bytes gets no answer at all, so to its sender it looks unanswered rather
    // than refused.
    if (got < 0) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "MON", "link request of %d bytes from %s, dropped",
                        UdpMsg_PayloadLen(msg), IpText(msg.target_ip).c_str());
        return;
    }
    mon_link_response a{.mon_type = rq.mon_type, .vres_id = rq.vres_id, .result = {}};
    {
        // The lock covers the decision only; logging and sending the answer happen after it is
        // released. The decision may include the switch wait, so the answer can come more than a
        // second after the request.
        Lock g(MonitorObj_Lock);
        a.result = Arbitrate(rq, got == 0, msg.target_ip);
    }
    if (Variant().monitor_basic)
        LogAnswerBasic(a.result);
    else
        LogAnswer(msg.target_ip, rq.vres_id, a.result);
    uint8_t out[MON_LINK_RSP_LEN];
    MonLinkResponse_Pack(a, out);
    if (api_udp_k4_ipc_send_rsp(msg.target_ip, MON_CMD_LINK_RSP, uint16_t(msg.id), out, sizeof out) != 0)
        TRACE_TAG("MON", "link answer to %s not delivered", IpText(msg.target_ip).c_str());
}

void Monitor_IpTalkReq_Deal(const UDP_MSG_TYPE& msg)
{
    if (!FromServedPeer(msg, "talk request")) return;
    Monitor_SendNotice(MON_NOTICE_TALK);
    API_talk_on_by_unicast(msg.target_ip, MON_TALK_PORT, MON_TALK_PORT);
}

void Monitor_IpUnlockReq_Deal(const UDP_MSG_TYPE& msg)
{
    // The length is checked first because byte 3 is read below. Any value other than 0 there means
    // the second lock.
    if (UdpMsg_PayloadLen(msg) < 4) {
        TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_HANDLER_SHORT), "MON", "unlock of %d bytes from %s, dropped",
                        UdpMsg_PayloadLen(msg), IpText(msg.target_ip).c_str());
        return;
    }
    if (!FromServedPeer(msg, "unlock request")) return;
    Monitor_SendNotice(msg.pbuf[3] == 0 ? MON_NOTICE_UNLOCK1 : MON_NOTICE_UNLOCK2);
}

void ip_mon_command_process(const UDP_MSG_TYPE& msg)
{
    // A talk command that is too short, or whose byte 3 is not 0, falls through and is dropped
    // like an unknown command.
    if (msg.cmd == MON_CMD_TALK && UdpMsg_PayloadLen(msg) >= 4 && msg.pbuf[3] == 0) {
        Monitor_IpTalkReq_Deal(msg);
        return;
    }
    // a command this service does not know is as bad as a datagram that is no packet
    TRACE_TAG_BURST(K4Ipc_DropTrace(UDP_DROP_NOT_PACKET), "MON", "monitor command 0x%04x of %d bytes from %s, dropped",
                    unsigned(msg.cmd), UdpMsg_PayloadLen(msg), IpText(msg.target_ip).c_str());
}

// out_ip and out_vres must not be null here and are written only when the result is 0.
int send_ip_mon_link_req(int32_t ip, uint16_t apply_type, uint8_t vres_id, uint16_t limit, uint16_t source,
                         int32_t* out_ip, uint8_t* out_vres)
{
    mon_link_response a{};
    if (AskLink(ip, apply_type, vres_id, limit, source, &a) != 0) return -1;
    if (Variant().monitor_basic) return SendLinkReqBasic(ip, apply_type, vres_id, limit, source, a, out_ip, out_vres);
    if (a.result.state == MON_SERVICE_ON) {
        *out_ip = ip;
        *out_vres = vres_id;
        return 0;
    }
    if (a.result.state == MON_SERVICE_NG) return 2;
    if (a.result.state != MON_SERVICE_PROXY) return -1;
    const int32_t proxy = ProxyAddress(a);
    if (proxy == 0) return -1;
    // A proxy address that leads back to this unit counts as a refusal, and no second request is
    // sent.
    if (proxy == GetLocalIp()) return 2;
    TRACE_TAG("MON", "link through the proxy %s", IpText(proxy).c_str());
    mon_link_response b{};
    // The proxy is asked with the plain monitor type even when the caller wanted 32. A proxy that
    // runs get_vres_status then really checks the resource, which it skips for type 32.
    if (AskLink(proxy, MON_APPLY_MONITOR, a.result.vres_id, limit, source, &b) != 0) return -1;
    if (b.result.state == MON_SERVICE_NG) return 2;
    if (b.result.state != MON_SERVICE_ON) return -1;
    *out_ip = proxy;
    *out_vres = a.result.vres_id;
    return 0;
}

int open_monitor_client_remote(int32_t ip, uint16_t gw_id, uint16_t apply_type, uint8_t vres_id, int period,
                               uint16_t source_addr, int32_t* out_ip, uint8_t* out_vres)
{
    // Held through the waits and the network requests below, so no other user can slip in between
    // clearing the path and recording the new link.
    Lock g(MonitorObj_Lock);
    const bool basic = Variant().monitor_basic;
    if (ip == 0) ip = GatewayId_Trs2_IpAddr(gw_id);
    const int vs = api_get_video_cs_service_state();
    switch (Get_Monitor_State()) {
    case MONITOR_IDLE:
        // As in Arbitrate, a service that contradicts the record is stopped and the call gives up
        // with -1, leaving a cleaner state for the next attempt.
        if (vs != VIDEO_CS_IDLE) {
            if (ClientRunning(vs)) api_video_c_service_turn_off();
            if (ServerRunning(vs)) api_video_s_service_turn_off();
            return -1;
        }
        break;
    case MONITOR_REMOTE:
        if (ServerRunning(vs) || vs == VIDEO_CS_IDLE) {
            if (ServerRunning(vs)) api_video_s_service_turn_off();
            Monitor_Clear();
            return -1;
        }
        // An existing view is closed and asked for anew even if the peer and resource are the
        // same.
        api_video_c_service_turn_off();
        Wait(MON_SWITCH_WAIT_MS);
        Monitor_Clear();
        break;
    case MONITOR_SERVER:
        if (ClientRunning(vs) || vs == VIDEO_CS_IDLE) {
            if (ClientRunning(vs)) api_video_c_service_turn_off();
            Monitor_Clear();
            return -1;
        }
        if (!basic && Get_Monitor_TargetIp() == ip && Get_Monitor_DevId() == vres_id) return 0;
        api_video_s_service_turn_off();
        Wait(MON_SWITCH_WAIT_MS);
        Monitor_Clear();
        break;
    case MONITOR_MEMO:
    case MONITOR_SIP_VIDEO:
        // Memo and SIP video are ended but the call still returns -1, so the caller must try
        // again. Playback and the IP camera below are ended and the request goes on at once.
        EndService(Get_Monitor_State());
        one_monitor.state.store(MONITOR_IDLE);
        return -1;
    case MONITOR_PLAYBACK:
    case MONITOR_IP_CAMERA:
        EndService(Get_Monitor_State());
        one_monitor.state.store(MONITOR_IDLE);
        break;
    default: return -1;
    }
    int32_t granted_ip = 0;
    uint8_t granted_vres = 0;
    // a gateway the table cannot resolve gets no request: counted as unanswered
    const int rc = ip == 0 || ip == -1 ? -1
                                       : send_ip_mon_link_req(ip, apply_type, vres_id, uint16_t(period), source_addr,
                                                              &granted_ip, &granted_vres);
    if (rc == 0) {
        // The client starts before the record is written, so a failed start returns 3 without the
        // record claiming a view.
        if (api_video_c_service_turn_on(ip_video_multicast, uint32_t(granted_ip), granted_vres, period) != 0) return 3;
        one_monitor.state.store(MONITOR_REMOTE);
        one_monitor.period.store(period);
        // After a proxy hop this is the proxy's address, and the resource is the one granted
        // there. Talk and unlock go to it, and close_monitor_clientappoint compares against it, so
        // callers need the out values to close the link by name.
        one_monitor.target_ip.store(granted_ip);
        one_monitor.device_id.store(granted_vres);
        // the test program: a grant by a proxy is a plain monitor link
        one_monitor.apply_type.store(basic && granted_ip != ip ? MON_APPLY_MONITOR : apply_type);
        if (basic)
            trace_line("D", "task_monitor", __LINE__, "mon link 0x%08x:%d req ok!", uint32_t(granted_ip), granted_vres);
        if (out_ip) *out_ip = granted_ip;
        if (out_vres) *out_vres = granted_vres;
        return 0;
    }
    if (basic) {
        // no still picture in the test program
        trace_line("D", "task_monitor", __LINE__, rc == -1 ? "mon link req er!" : "mon link req ng!");
        return rc == -1 ? 1 : 2;
    }
    // Both an unanswered and a refused link end in the still picture with result 0. The caller can
    // tell it from live video because out_ip and out_vres are left unwritten.
    if (apply_type == MON_APPLY_SIP_VIDEO) {
        if (api_video_c_service_turn_on(ip_video_file_play, 0, 0, period) != 0) return 3;
        one_monitor.state.store(MONITOR_REMOTE);
        one_monitor.period.store(period);
        one_monitor.target_ip.store(0);
        one_monitor.device_id.store(0);
        one_monitor.apply_type.store(MON_APPLY_SIP_VIDEO);
        return 0;
    }
    return rc == -1 ? 1 : 2;
}

void close_monitor_client(void)
{
    Lock g(MonitorObj_Lock);
    CloseClientLocked();
}

int close_monitor_clientappoint(int32_t ip, uint16_t gw_id, uint8_t vres_id)
{
    Lock g(MonitorObj_Lock);
    if (ip == 0) ip = GatewayId_Trs2_IpAddr(gw_id);
    // All three must match, so a late close for an earlier link does not end the one that replaced
    // it.
    if (Get_Monitor_State() != MONITOR_REMOTE || Get_Monitor_TargetIp() != ip || Get_Monitor_DevId() != vres_id)
        return 1;
    CloseClientLocked();
    return 0;
}

void Monitor_YqTalkReq_Deal(void) { SendYqCommand(MON_CMD_TALK, 0, "talk request"); }

void Monitor_YqUnlockReq_Deal(void) { SendYqCommand(MON_CMD_UNLOCK, 0, "unlock 1"); }

void Monitor_YqUnlock2Req_Deal(void) { SendYqCommand(MON_CMD_UNLOCK, 1, "unlock 2"); }

// Ends whatever holds the path: the links are stopped here, the local users through EndService,
// and the record is cleared in each case.
void Monitor_YqSrClear_Deal(void)
{
    Lock g(MonitorObj_Lock);
    const int state = Get_Monitor_State();
    if (state == MONITOR_REMOTE) ClientOffTalkOff();
    if (state == MONITOR_SERVER) ServerOffTalkOff();
    EndService(state);
    Monitor_Clear();
}

void Monitor_ClientOpenNotify_Deal(void) { Monitor_SendNotice(MON_NOTICE_CLIENT_OPEN); }

void Monitor_ServerCloseNotify_Deal(void)
{
    Lock g(MonitorObj_Lock);
    // Example: peer A is served and B takes over. Arbitrate stops A's server and counts 1; the
    // queued notice for that stop arrives here, brings the count to 0 and leaves B's link alone.
    // The next notice is then taken as the end of B's link.
    if (mon_run.stale_server_off > 0) {
        mon_run.stale_server_off--;
        TRACE_TAG("MON", "server off before the link took over: the link stands");
        return;
    }
    if (Get_Monitor_State() != MONITOR_SERVER) return;
    ServerOffTalkOff();
    Monitor_Clear();
}

void Monitor_ClientCloseNotify_Deal(void)
{
    Lock g(MonitorObj_Lock);
    if (Get_Monitor_State() != MONITOR_REMOTE) return;
    api_video_c_service_turn_off();
    if (Variant().monitor_basic) API_talk_off();  // the talk that closing the client left on
    // Only a plain monitor link reports its end to the co-processor; a SIP video link closes
    // without a notice. The notice comes before Monitor_Clear because it carries the recorded
    // device id.
    if (one_monitor.apply_type.load() == MON_APPLY_MONITOR) {
        API_talk_off();
        Monitor_SendNotice(MON_NOTICE_CLIENT_CLOSED);
    }
    Monitor_Clear();
}

int req_memo_monlink(uint8_t vres_id)
{
    Lock g(MonitorObj_Lock);
    const int state = Get_Monitor_State();
    // A link with another unit, a SIP call or a camera view is not displaced for a memo. A running
    // memo may ask again, which just records the new resource.
    if (state != MONITOR_IDLE && state != MONITOR_MEMO && state != MONITOR_PLAYBACK) return -1;
    if (state == MONITOR_PLAYBACK) {
        // asked by the memo task itself: it stops its own playback
        memo_vd_playback_stop();
        Wait(500);
    }
    SetUser(MONITOR_MEMO, MON_APPLY_MEMO, vres_id);
    return 0;
}

void close_memo_monlink(void)
{
    Lock g(MonitorObj_Lock);
    // The state is checked so that a user who has already been displaced cannot release the path
    // of the new holder. The other close functions below keep the same rule.
    if (Get_Monitor_State() == MONITOR_MEMO) one_monitor.state.store(MONITOR_IDLE);
}

int req_playback_monlink(void)
{
    Lock g(MonitorObj_Lock);
    const int state = Get_Monitor_State();
    // Playback displaces nobody, not even a memo recording; it needs an idle path or its own
    // earlier use.
    if (state != MONITOR_IDLE && state != MONITOR_PLAYBACK) return -1;
    SetUser(MONITOR_PLAYBACK, MON_APPLY_PLAYBACK, 0);
    return 0;
}

void close_playback_monlink(void)
{
    Lock g(MonitorObj_Lock);
    if (Get_Monitor_State() == MONITOR_PLAYBACK) one_monitor.state.store(MONITOR_IDLE);
}

int req_remotememo_monlink(void)
{
    // Takes no lock and changes nothing: it only tells whether live video from a peer is running.
    // The still picture has another client type and gives -1.
    return Get_Monitor_State() == MONITOR_REMOTE && api_get_video_c_type() == ip_video_multicast ? 0 : -1;
}

int req_kelpdrome_monlink(void)
{
    Lock g(MonitorObj_Lock);
    switch (Get_Monitor_State()) {
    case MONITOR_IDLE: break;
    case MONITOR_SERVER:
        // The off notice from this stop needs no count in stale_server_off: once the state is SIP
        // video, Monitor_ServerCloseNotify_Deal ignores it.
        api_video_s_service_turn_off();
        Wait(1000);
        break;
    case MONITOR_MEMO:
    case MONITOR_IP_CAMERA:
        EndService(Get_Monitor_State());
        Wait(1000);
        break;
    case MONITOR_PLAYBACK: EndService(MONITOR_PLAYBACK); break;
    // This unit's own viewing of a peer and a SIP call already recorded are refused, not
    // displaced.
    default: return -1;
    }
    SetUser(MONITOR_SIP_VIDEO, MON_APPLY_SIP_VIDEO, 0);
    return 0;
}

void close_kelpdrome_monlink(void)
{
    Lock g(MonitorObj_Lock);
    if (Get_Monitor_State() == MONITOR_SIP_VIDEO) one_monitor.state.store(MONITOR_IDLE);
}

int req_ipc_monlink(void)
{
    Lock g(MonitorObj_Lock);
    switch (Get_Monitor_State()) {
    case MONITOR_IDLE: break;
    case MONITOR_REMOTE:
        // Unlike the SIP request, a camera view does displace this unit's own viewing of a peer,
        // while a served peer and a SIP call make it fail below.
        ClientOffTalkOff();
        Monitor_Clear();
        break;
    case MONITOR_MEMO:
        Wait(100);
        EndService(MONITOR_MEMO);
        Wait(100);
        break;
    case MONITOR_PLAYBACK:
        EndService(MONITOR_PLAYBACK);
        Wait(500);
        break;
    // A second camera request ends the current view first and then takes the path again, so
    // switching cameras needs no separate close.
    case MONITOR_IP_CAMERA: EndService(MONITOR_IP_CAMERA); break;
    default: return -1;
    }
    // The camera use shares its apply type with plain monitor links, so only the state tells the
    // two apart.
    SetUser(MONITOR_IP_CAMERA, MON_APPLY_MONITOR, 0);
    return 0;
}

void close_ipc_monlink(void)
{
    Lock g(MonitorObj_Lock);
    if (Get_Monitor_State() == MONITOR_IP_CAMERA) one_monitor.state.store(MONITOR_IDLE);
}

void MonitorLink_SetWaitForTest(void (*wait_ms)(int ms)) { mon_run.wait.store(wait_ms); }

void MonitorLink_SetHandOffForTest(int state, void (*end)(void))
{
    // States outside 4-7 are ignored, which keeps the index inside the four slots.
    if (state >= MONITOR_MEMO && state <= MONITOR_IP_CAMERA) mon_run.hand_off_test[state - MONITOR_MEMO].store(end);
}
