/*
 * Serves task 100's queue: the message type picks a handler that applies a node id and address,
 * tests the network, or collects and reads back the gateways found on the LAN. Messages from other
 * units pass the filter in UdpSurvey_NetManage before they are queued. Handlers act through a
 * NetManageEnv table of functions, so NetManage_Process can run with the unit's own table or
 * another. Pack and Unpack functions fix the byte layouts, and the reply builders send over UART
 * or UDP. The gateway list has no lock and relies on being used from this one thread.
 */
#include "app/task_net_manage/task_net_manage.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/net_helpers.h"
#include "app/obj_Led/obj_Led.h"
#include "app/sip/kelpdrome_if.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_net_manage/task_dhcp.h"
#include "app/task_reply.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/utility.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "board/shell_tool.h"

namespace {

constexpr int NET_MANAGE_START_PAUSE_MS = 30;
constexpr int NET_MANAGE_SIP_PAUSE_MS = 7000;
constexpr int NET_MANAGE_ATTEMPTS = 2;
constexpr int NET_MANAGE_UPDATE_PAUSE_MS = 2000;
constexpr int PROP_NET_TEST_ADDR = 22;
constexpr int NET_MANAGE_DEBUG_SHOW_S = 3;

// the gateway list: task 100's thread only
struct JOV_LIST_ARRAY {
    NetManange_jov_check asker{};  // the update being served; state 1 once one was started
    int32_t state = 0;
    jov_list_node node[JOV_LIST_NODES]{};
    int number = 0;
};
JOV_LIST_ARRAY jov_list;

void PutText(char* dst, size_t size, const char* src) { CopyTextField(dst, size, src); }

// Copies the full field width, so src must hold size bytes. Forcing the last byte to zero ends the
// text even when the sender left it unterminated.
void GetText(char* dst, size_t size, const uint8_t* src)
{
    memcpy(dst, src, size);
    dst[size - 1] = 0;
}

// The four bytes are copied without swapping, so an address keeps network order on the wire and in
// memory; memcpy also allows the unaligned offsets of the records.
void PutAddr(uint8_t* out, uint32_t net) { memcpy(out, &net, 4); }
uint32_t GetAddr(const uint8_t* b)
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

std::string AddrText(uint32_t net)
{
    char t[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = net;
    inet_ntop(AF_INET, &a, t, sizeof t);
    return t;
}

// The answer goes back to the id the request came from. The type sits in the high byte of the
// 16-bit command and the low byte is zero.
int SendUart(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint8_t type, const uint8_t* body, int len)
{
    return env->uart_send(req.msg_source_id, OBJ_ID_NET_MANAGE, type << 8, body, len) == 0 ? 0 : -1;
}

void OwnTexts(const NetManageEnv* env, char ip[16], char mac[18])
{
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    PutText(ip, 16, rec.ip);
    PutText(mac, 18, rec.mac);
}

// "%03d.%03d.%03d.%03d" with the first three octets of text and node as the fourth; false
// when text is no address
bool AddressWithNode(const char* text, uint16_t node, char out[16])
{
    int a, b, c, d;
    if (sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
    snprintf(out, 16, "%03d.%03d.%03d.%03d", a & 0xFF, b & 0xFF, c & 0xFF, node & 0xFF);
    return true;
}

// tarvisk: the whole byte is the node id; its address is the gateway table's, else this
// unit's with the node id as last octet, applied only when it differs
void HandleDipTestProgram(const NetManageEnv* env, const VDP_MSG_HEAD& h, const uint8_t* msg, int n)
{
    // HandleDip has checked that byte 4 is there before calling this.
    const uint16_t node = msg[4];
    env->dip_set(node);
    TRACE_TAG("B", "DIP node id %d from %d", node, h.msg_source_id);
    // Node 0 names no address: the id is noted through dip_set, but the record stays as it is.
    if (node == 0) {
        net_manange_Uart_Dip_Set_IP_Reply(env, msg, n, DIP_RESULT_ZERO);
        return;
    }
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    rec.ip_node_id = node;
    const uint32_t row = env->gateway_row(node);
    char ip[16];
    if (row != 0) {
        PutText(rec.ip, sizeof rec.ip, Identity_IpPadded(row).c_str());
    } else if (AddressWithNode(rec.ip, node, ip)) {
        // When the record's own text is no address, it is left alone and the node id is still
        // applied.
        PutText(rec.ip, sizeof rec.ip, ip);
    }
    // the record compares with what the unit has: an unchanged address is not written again
    env->apply_record(&rec);
    net_manange_Uart_Dip_Set_IP_Reply(env, msg, n, DIP_RESULT_APPLIED);
}

void HandleDip(const NetManageEnv* env, const VDP_MSG_HEAD& h, const uint8_t* msg, int n)
{
    if (n < 5) {
        TRACE_E("net manage: DIP message of %d bytes dropped", n);
        return;
    }
    if (Variant().dip_whole_byte) {
        HandleDipTestProgram(env, h, msg, n);
        return;
    }
    const uint8_t data = msg[4];
    // The low five bits are the node id and bit 5 is the video switch: 0x2A gives node 10 with
    // video on, 0x0A the same node with video off.
    const uint16_t node = data & 0x1F;
    env->vdout_enable((data >> 5) & 1);
    env->dip_set(node);
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    TRACE_V("net manage: DIP node id %d from %d, agent video %s", node, h.msg_source_id, (data & 0x20) ? "on" : "off");
    if (node != 0) {
        rec.ip_node_id = node;
        // With a row in the gateway table the address text is kept and the node id alone changes;
        // without one the node id becomes the last octet.
        if (env->gateway_row(node) == 0) {
            char ip[16];
            if (AddressWithNode(rec.ip, node, ip)) PutText(rec.ip, sizeof rec.ip, ip);
        }
        env->apply_record(&rec);
        // Sent before the DHCP step, because dhcp_load with DHCP off closes the helper and waits 2
        // s on this thread before it returns.
        net_manange_Uart_Dip_Set_IP_Reply(env, msg, n, DIP_RESULT_APPLIED);
        // A node id from the switches goes with a static address, so DHCP is turned off if it was
        // on; task 21 then saves and applies that. If it was off already, loading the setting
        // again runs the network script. Both function pointers may be null in a table.
        if (rec.ip_method == 1) {
            env->debug_show(LED_STATUS_LightON);
            if (env->dhcp_save) env->dhcp_save(0);
        } else if (env->dhcp_load) {
            env->dhcp_load();
        }
        return;
    }
    // Node 0 asks for DHCP: if it is on, loading the setting restarts the helper, otherwise it is
    // saved as on.
    if (rec.ip_method != 0) {
        if (env->dhcp_load) env->dhcp_load();
    } else {
        env->debug_show(LED_STATUS_LongIrregularFlashing);
        if (env->dhcp_save) env->dhcp_save(1);
    }
    net_manange_Uart_Dip_Set_IP_Reply(env, msg, n, DIP_RESULT_ZERO);
}

void HandleListUpdate(const NetManageEnv* env, const VDP_MSG_HEAD& h)
{
    // The state is set to 1 below and JovList_Reset carries asker over, so one update is served
    // per program run.
    if (jov_list.asker.state == 1) {
        TRACE_V("net manage: gateway-list update refused: one was carried out already");
        return;
    }
    char ip[16], mac[18];
    OwnTexts(env, ip, mac);
    // Reset before the broadcast, so that reports to this update land in a list holding just this
    // unit's entry.
    JovList_Reset(ip, mac);
    jov_list.asker.head = h;
    jov_list.asker.ip = env->own_ip();
    jov_list.asker.state = 1;
    uint8_t out[NET_MANAGE_CHECK_LEN];
    NetManageCheck_Pack(jov_list.asker, out);
    env->udp_send(INADDR_BROADCAST, NET_MANAGE_UDP_UPDATE, out, sizeof out);
    // Reports that arrive during the pause wait in this task's queue and reach JovList_Add after
    // this handler has returned.
    env->pause_ms(NET_MANAGE_UPDATE_PAUSE_MS);
}

void HandleReport(const NetManageEnv* env, const VDP_MSG_HEAD& h, const uint8_t* msg, int n)
{
    // Ask and answer share one type. The reply bit marks a report from another unit, to be added
    // to the list; without it another unit is asking for this one's address and MAC.
    if (h.msg_type & NET_MANAGE_REPLY) {
        NetManange_jov_list_report r;
        if (NetManageReport_Unpack(msg, n, &r) != 0) {
            TRACE_E("net manage: gateway report of %d bytes dropped", n);
            return;
        }
        JovList_Add(r.ip, r.mac);
        return;
    }
    NetManange_jov_check q;
    if (NetManageCheck_Unpack(msg, n, &q) != 0) {
        TRACE_E("net manage: gateway-list ask of %d bytes dropped", n);
        return;
    }
    const uint32_t own = env->own_ip();
    env->pause_ms(int(own & 0xFF));  // first octet: units answer one after another
    NetManange_jov_list_report r{};
    // Source and target trade places for the way back, and the sub type is returned unchanged.
    r.head = {h.msg_source_id, h.msg_target_id, uint8_t(NET_MANAGE_LIST_REPORT | NET_MANAGE_REPLY), h.msg_sub_type};
    r.asker = q.ip;
    OwnTexts(env, r.ip, r.mac);
    uint8_t out[NET_MANAGE_REPORT_LEN];
    NetManageReport_Pack(r, out);
    env->udp_send(q.ip, NET_MANAGE_UDP_CMD, out, sizeof out);
}

void HandleOnlineCheck(const NetManageEnv* env, const VDP_MSG_HEAD& h, const uint8_t* msg, int n)
{
    NetManange_jov_check q;
    if (NetManageCheck_Unpack(msg, n, &q) != 0) {
        TRACE_E("net manage: online check of %d bytes dropped", n);
        return;
    }
    // The unit's own address is online without asking the network. For another address the peer is
    // asked, and the -1 of a failed or short answer becomes 0.
    int answer = 1;
    if (q.ip != env->own_ip()) answer = std::max(0, API_net_manange_Udp_OnLine_Check_Request(env, q.ip, h.msg_target_id));
    API_net_manange_Uart_OnLine_Check_Reply(env, h, q.ip, uint8_t(answer));
}

void HandleRepeatCheck(const NetManageEnv* env, const VDP_MSG_HEAD& h, const uint8_t* msg, int n)
{
    NetManange_jov_check q;
    if (NetManageCheck_Unpack(msg, n, &q) != 0) {
        TRACE_E("net manage: repeat check of %d bytes dropped", n);
        return;
    }
    // Anything but 1 from the test, an error code included, is reported as 0.
    const int used = env->ip_repeat(env->own_ip()) == 1 ? 1 : 0;
    API_net_manange_Uart_JOV_Repeat_Reply(env, h, q.ip, uint8_t(used));
}

}  // namespace

// ---- records ----

void JovListNode_Pack(const jov_list_node& n, uint8_t* out)
{
    // Fixed layout of 35 bytes: attribute at 0, address text at 1 to 16, MAC text at 17 to 34.
    // JovListNode_Unpack uses the same offsets, so both must change together.
    out[0] = n.attr;
    memcpy(out + 1, n.ip, 16);
    memcpy(out + 17, n.mac, 18);
}

void JovListNode_Unpack(const uint8_t* b, jov_list_node* n)
{
    n->attr = b[0];
    GetText(n->ip, sizeof n->ip, b + 1);
    GetText(n->mac, sizeof n->mac, b + 17);
}

void NetManageCheck_Pack(const NetManange_jov_check& c, uint8_t* out)
{
    // Head in bytes 0 to 3, address in 4 to 7, state in byte 8. UpdSurvey_NetManage and the online
    // request both exchange this form.
    VdpMsgHead_Pack(c.head, out);
    PutAddr(out + 4, c.ip);
    out[8] = c.state;
}

int NetManageCheck_Unpack(const uint8_t* b, int len, NetManange_jov_check* c)
{
    // The state byte is optional: an 8-byte message is accepted and gets state 0.
    // NetManage_LanMessageAllowed uses the same minimum of 8.
    if (!b || len < 8) return -1;
    VdpMsgHead_Unpack(b, len, &c->head);
    c->ip = GetAddr(b + 4);
    c->state = len > 8 ? b[8] : 0;
    return 0;
}

void NetManageReport_Pack(const NetManange_jov_list_report& r, uint8_t* out)
{
    // Head, asker's address at 4, address text at 8 to 23 and MAC text at 24 to 41, 42 bytes in
    // all.
    VdpMsgHead_Pack(r.head, out);
    PutAddr(out + 4, r.asker);
    memcpy(out + 8, r.ip, 16);
    memcpy(out + 24, r.mac, 18);
}

int NetManageReport_Unpack(const uint8_t* b, int len, NetManange_jov_list_report* r)
{
    // Both texts are read at fixed offsets, so a report shorter than the whole record is refused.
    if (!b || len < NET_MANAGE_REPORT_LEN) return -1;
    VdpMsgHead_Unpack(b, len, &r->head);
    r->asker = GetAddr(b + 4);
    GetText(r->ip, sizeof r->ip, b + 8);
    GetText(r->mac, sizeof r->mac, b + 24);
    return 0;
}

// ---- the gateway list ----

int API_JOV_List_Report_Max_Number(void) { return jov_list.number; }

int API_JOV_List_Report_Data(int first, int count, jov_list_node* out)
{
    // A start at or past the end is an error, while a count reaching beyond the end is cut: with 5
    // entries, first 3 and count 10 give 2. A negative count gives 0. The result is the number of
    // nodes written to out.
    if (first < 0 || first >= jov_list.number) return -1;
    const int n = std::max(0, std::min(count, jov_list.number - first));
    for (int i = 0; i < n; i++) out[i] = jov_list.node[first + i];
    return n;
}

int JovList_Add(const char* ip, const char* mac)
{
    jov_list_node e{};
    PutText(e.ip, sizeof e.ip, ip);
    PutText(e.mac, sizeof e.mac, mac);
    // A unit already listed with the same address and MAC is marked as seen again and not added.
    // If just one of the two matches, both entries get the conflict mark and the new one is still
    // added, so a reader sees both sides. The search ends at the first match.
    for (int i = 0; i < jov_list.number; i++) {
        jov_list_node& o = jov_list.node[i];
        const bool same_ip = strcmp(o.ip, e.ip) == 0, same_mac = strcmp(o.mac, e.mac) == 0;
        if (same_ip && same_mac) {
            o.attr = JOV_ATTR_SAME;
            return -1;
        }
        if (same_ip || same_mac) {
            o.attr = e.attr = same_ip ? JOV_ATTR_SAME_IP : JOV_ATTR_SAME_MAC;
            break;
        }
    }
    // a full list starts again after this unit's own entry
    if (jov_list.number >= JOV_LIST_NODES) jov_list.number = 1;
    // The index before the increment is the new entry's place and the return value.
    const int at = jov_list.number++;
    jov_list.node[at] = e;
    return at;
}

void JovList_Reset(const char* own_ip, const char* own_mac)
{
    // Kept across the reset, because the fresh structure would otherwise clear the state that
    // refuses a second update.
    const NetManange_jov_check asker = jov_list.asker;
    jov_list = JOV_LIST_ARRAY{};
    jov_list.asker = asker;
    PutText(jov_list.node[0].ip, sizeof jov_list.node[0].ip, own_ip);
    PutText(jov_list.node[0].mac, sizeof jov_list.node[0].mac, own_mac);
    // Entry 0 is this unit itself; JovList_Add relies on that when a full list restarts at 1.
    jov_list.number = 1;
}

// ---- network quality ----

bool NetQuality_IsDottedIp(const char* text)
{
    if (!text) return false;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        // Each part after the first needs its dot. A text that ends early, such as "1.2.3", fails
        // here on its terminator.
        if (part > 0 && *p++ != '.') return false;
        int digits = 0, v = 0;
        // Reading up to four digits lets "1234" be seen as too long, and it keeps v at 9999 or
        // less, so it cannot overflow.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (*p++ - '0');
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255) return false;
    }
    return *p == 0;
}

int NetQuality_ParsePing(const std::string& output)
{
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        // Each line is cut to a maximum length before it is searched, while at still moves past
        // the whole line.
        const std::string line = output.substr(at, std::min<size_t>(end - at, NET_QUALITY_LINE_MAX));
        at = end + 1;
        if (line.find("packet loss") != std::string::npos && line.find("100%") != std::string::npos)
            return NET_QUALITY_LOST;
        if (line.rfind("round-trip min/avg/max", 0) == 0) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            // The label itself contains slashes, so the search starts at the equals sign. In
            // "round-trip min/avg/max = 1.2/3.4/5.6 ms" the first slash after it precedes the
            // average, and strtol stops at the point, giving 3.
            const size_t slash = line.find('/', eq);
            if (slash == std::string::npos) continue;
            const long ms = strtol(line.c_str() + slash + 1, nullptr, 10);
            // saturates: a long round trip must not wrap into a good grade
            return int(std::clamp<long>(ms, 0, 255));
        }
    }
    // Neither a total loss nor a usable summary line was found: the result is 1, which also grades
    // as 1.
    return 1;
}

int NetQuality_Grade(int round_trip)
{
    // Grade 1 is the fastest and 0 means no result: 50 gives 1, 51 gives 2, 100 gives 2 and 101
    // gives 3.
    if (round_trip < 0) return 0;
    if (round_trip <= 50) return 1;
    if (round_trip <= 100) return 2;
    return 3;
}

int NetworkQualityTest(int mode)
{
    char addr[32] = "";
    if (API_io_server_read_local(GetCurrentTaskId(), PROP_NET_TEST_ADDR, addr) != 0) return 0;
    // The property fills a fixed buffer, so its last byte is forced to zero before it is used as
    // text.
    addr[sizeof addr - 1] = 0;
    return NetQuality_Run(addr, mode);
}

int NetQuality_Run(const char* addr, int mode)
{
    // The text must be four plain numbers before it becomes an argument of ping, so a host name or
    // an option never gets there.
    if (!NetQuality_IsDottedIp(addr)) {
        TRACE_V("network quality: test address '%s' is no address, no test", addr);
        return 0;
    }
    std::string out;
    if (ShellTool_Run({"ping", "-c", "2", "-s", "1400", addr}, Settings_GetMs(SETTING_TOOL_MS_PING), &out) < 0) {
        TRACE_E("network quality: ping failed");
        return 0;
    }
    const int rt = NetQuality_ParsePing(out);
    if (rt == NET_QUALITY_LOST) return 0;
    // Mode 0 returns the average round trip in milliseconds, up to 255; other modes return the
    // grade.
    return mode == 0 ? rt : NetQuality_Grade(rt);
}

// ---- reply builders ----

int API_net_manange_Uart_Net_Test_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint8_t grade)
{
    return SendUart(env, req, NET_MANAGE_NET_TEST | NET_MANAGE_REPLY, &grade, 1);
}

int API_net_manange_Uart_JOV_Repeat_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint32_t target_ip,
                                          uint8_t state)
{
    uint8_t b[5];
    PutAddr(b, target_ip);
    b[4] = state;
    return SendUart(env, req, NET_MANAGE_REPEAT_CHECK | NET_MANAGE_REPLY, b, sizeof b);
}

int API_net_manange_Uart_OnLine_Check_Reply(const NetManageEnv* env, const VDP_MSG_HEAD& req, uint32_t target_ip,
                                            uint8_t state)
{
    uint8_t b[5];
    PutAddr(b, target_ip);
    b[4] = state;
    return SendUart(env, req, NET_MANAGE_ONLINE_CHECK | NET_MANAGE_REPLY, b, sizeof b);
}

int net_manange_Uart_Dip_Set_IP_Reply(const NetManageEnv* env, const uint8_t* req, int len, uint8_t result)
{
    VDP_MSG_HEAD h;
    if (VdpMsgHead_Unpack(req, len, &h) != 0) return -1;
    uint8_t b[NET_MANAGE_PARA_LEN - VDP_MSG_HEAD_LEN] = {};
    b[0] = result;
    // the rest of the request's union as it came
    const int more = std::clamp(len - 5, 0, int(sizeof b) - 1);
    if (more > 0) memcpy(b + 1, req + 5, size_t(more));
    return SendUart(env, h, NET_MANAGE_DIP | NET_MANAGE_REPLY, b, sizeof b);
}

int API_net_manange_Uart_JOV_List_Read_Reply(const NetManageEnv* env, const uint8_t* req, int len)
{
    VDP_MSG_HEAD h;
    if (VdpMsgHead_Unpack(req, len, &h) != 0 || len < NET_MANAGE_LIST_READ_HEAD) return -1;
    uint8_t b[NET_MANAGE_LIST_READ_LEN - VDP_MSG_HEAD_LEN] = {};
    const int off = req[5];
    // The count asked for is capped at what the nodes array and the reply can hold.
    const int want = std::min<int>(req[6], JOV_LIST_READ_MAX);
    jov_list_node nodes[JOV_LIST_READ_MAX];
    // A start past the end gives -1, which becomes an answer with no entries.
    const int got = std::max(0, API_JOV_List_Report_Data(off, want, nodes));
    // The total comes first, then the offset and the number of entries that follow, so a reader
    // can ask for the next piece. The body length depends on got.
    b[0] = uint8_t(API_JOV_List_Report_Max_Number());
    b[1] = uint8_t(off);
    b[2] = uint8_t(got);
    for (int i = 0; i < got; i++) JovListNode_Pack(nodes[i], b + 3 + JOV_LIST_NODE_LEN * i);
    return SendUart(env, h, NET_MANAGE_LIST_READ | NET_MANAGE_REPLY, b, 3 + JOV_LIST_NODE_LEN * got);
}

int API_net_manange_Udp_OnLine_Check_Request(const NetManageEnv* env, uint32_t peer_ip, uint8_t target_id)
{
    NetManange_jov_check q{{OBJ_ID_NET_MANAGE, target_id, NET_MANAGE_PEER_ONLINE, 0}, env->own_ip(), 0};
    uint8_t out[NET_MANAGE_CHECK_LEN], rsp[NET_MANAGE_CHECK_LEN] = {};
    NetManageCheck_Pack(q, out);
    // Holds the size of rsp on the way in and the length of the answer afterwards. An answer
    // without its state byte at offset 8 counts as none.
    uint32_t cap = sizeof rsp;
    if (env->udp_request(peer_ip, NET_MANAGE_UDP_CMD, out, sizeof out, rsp, &cap) != 0 || cap < NET_MANAGE_CHECK_LEN)
        return -1;
    return rsp[8];
}

void NetManage_OnlineAnswer(uint32_t own_ip, uint8_t source, uint8_t out[NET_MANAGE_CHECK_LEN])
{
    // The asker's source id becomes the target, and state 1 says online. Both the direct response
    // in UdpSurvey_NetManage and the later reply from the task use this form.
    NetManange_jov_check a{{source, OBJ_ID_NET_MANAGE, uint8_t(NET_MANAGE_PEER_ONLINE | NET_MANAGE_REPLY), 0}, own_ip,
                           1};
    NetManageCheck_Pack(a, out);
}

int API_net_manange_Udp_OnLine_Check_Reply(const NetManageEnv* env, uint32_t address, uint8_t source)
{
    uint8_t out[NET_MANAGE_CHECK_LEN];
    NetManage_OnlineAnswer(env->own_ip(), source, out);
    return env->udp_send(address, NET_MANAGE_UDP_CMD, out, sizeof out);
}

int API_net_manange_Udp_JOV_Repeat_Reply(const NetManageEnv* env, uint32_t address, uint8_t source)
{
    NetManange_jov_check a{{source, OBJ_ID_NET_MANAGE, uint8_t(NET_MANAGE_PEER_REPEAT | NET_MANAGE_REPLY), 0},
                           env->own_ip(), 1};
    uint8_t out[NET_MANAGE_CHECK_LEN];
    NetManageCheck_Pack(a, out);
    return env->udp_send(address, NET_MANAGE_UDP_CMD, out, sizeof out);
}

bool NetManage_LanMessageAllowed(const uint8_t* payload, int len)
{
    if (!payload || len < VDP_MSG_HEAD_LEN) return false;
    const uint8_t type = payload[2];
    // Three types are accepted from the LAN, as ask or reply; DIP settings, list updates and list
    // reads from there are refused. A list report must have its full length, an ask just the head
    // and address.
    switch (type & 0x7F) {
    case NET_MANAGE_LIST_REPORT:
        return len >= ((type & NET_MANAGE_REPLY) ? NET_MANAGE_REPORT_LEN : 8);
    case NET_MANAGE_PEER_ONLINE:
    case NET_MANAGE_PEER_REPEAT:
        return len >= 8;
    default:
        return false;
    }
}

void UdpSurvey_NetManage(const UDP_MSG_TYPE& msg)
{
    const int n = UdpMsg_PayloadLen(msg);
    const std::string from = AddrText(uint32_t(msg.target_ip));
    if (!NetManage_LanMessageAllowed(msg.pbuf, n)) {
        char text[96];
        snprintf(text, sizeof text, "network message type %d (%d bytes) from %s refused", n >= 3 ? msg.pbuf[2] : -1, n,
                 from.c_str());
        TRACE_E("%s", text);
        API_add_log_item(NET_MANAGE_LOG_LEVEL, NET_MANAGE_LOG_SOURCE, text, nullptr);
        return;
    }
    // handed on as it came, its sum byte included
    if (API_PostTaskRequest(MSG_ID_NET_MANAGE, msg.pbuf, msg.len) != 0)
        TRACE_E("net manage: message from %s lost: queue full", from.c_str());
    // Compared with the whole type byte, so a reply does not match and is not answered. The
    // response is built here because the queued copy carries the payload without the packet id it
    // must echo.
    if (msg.pbuf[2] == NET_MANAGE_PEER_ONLINE) {
        // the asker waits for a response with its own packet id
        uint8_t out[NET_MANAGE_CHECK_LEN];
        NetManage_OnlineAnswer(uint32_t(GetLocalIp()), msg.pbuf[1], out);
        api_udp_k4_ipc_send_rsp(msg.target_ip, NET_MANAGE_UDP_RSP, uint16_t(msg.id), out, sizeof out);
    }
}

// ---- the handler ----

namespace {

void DebugShow(int pattern)
{
    DebugLedStart(NET_MANAGE_DEBUG_SHOW_S);
    API_LedControl(LED_SBU_DEBUG_GOING, pattern, LED_NET, 0);
}

int UnitUdpRequest(uint32_t ip, uint16_t cmd, const uint8_t* p, int n, uint8_t* rsp, uint32_t* rsp_len)
{
    return api_udp_k4_ipc_send_req(int32_t(ip), cmd, p, n, rsp, rsp_len);
}

}  // namespace

// The two DHCP entries differ in where they run: dhcp_save posts to task 21 and returns, while
// dhcp_load does its work on the calling thread.
const NetManageEnv NET_MANAGE_UNIT_ENV = {
    .uart_send = API_Send_BusinessRsp_ByUart,
    .udp_send = [](uint32_t ip, uint16_t cmd, const uint8_t* p, int n) {
        return api_udp_k4_ipc_send_data(int32_t(ip), cmd, p, n);
    },
    .udp_request = UnitUdpRequest,
    .own_ip = [] { return uint32_t(GetLocalIp()); },
    .get_record = [](SysVerInfo_Stru* out) { GetSysVerInfo(out); },
    .apply_record = SetSysVerInfo,
    .gateway_row = GetIpFromTableByNodeId,
    .dip_set = [](uint16_t node) { API_SetDipSetIpNodeId(node); },
    .vdout_enable = API_set_kelpdrome_vdout_enable,
    .debug_show = DebugShow,
    .dhcp_save = [](int on) { API_DHCP_SaveEnable(on); },
    .dhcp_load = LoadDHCP_Enable,
    .quality = NetworkQualityTest,
    .ip_repeat = [](uint32_t addr) { return check_ip_repeat(addr); },
    .pause_ms = [](int ms) { usleep(useconds_t(ms) * 1000); },
};

void NetManage_Process(const NetManageEnv* env, const uint8_t* msg, int len)
{
    VDP_MSG_HEAD h;
    // the length counts the trailing sum byte; fields are checked against the rest
    const int n = len - 1;
    if (VdpMsgHead_Unpack(msg, n, &h) != 0) {
        TRACE_E("net manage: message of %d bytes dropped", len);
        return;
    }
    switch (h.msg_type & 0x7F) {
    case NET_MANAGE_DIP:
        HandleDip(env, h, msg, n);
        break;
    case NET_MANAGE_NET_TEST:
        // The ping runs on this thread, so other messages wait until it has ended or timed out.
        API_net_manange_Uart_Net_Test_Reply(env, h, uint8_t(env->quality(1)));
        break;
    case NET_MANAGE_LIST_UPDATE:
        HandleListUpdate(env, h);
        break;
    case NET_MANAGE_LIST_READ:
        if (n < NET_MANAGE_LIST_READ_HEAD) {
            TRACE_E("net manage: list read of %d bytes dropped", n);
            break;
        }
        API_net_manange_Uart_JOV_List_Read_Reply(env, msg, n);
        break;
    case NET_MANAGE_ONLINE_CHECK:
        // A reply carries the same type once the top bit is masked off; without this test it would
        // start a new check.
        if (h.msg_type & NET_MANAGE_REPLY) break;
        HandleOnlineCheck(env, h, msg, n);
        break;
    case NET_MANAGE_REPEAT_CHECK:
        HandleRepeatCheck(env, h, msg, n);
        break;
    case NET_MANAGE_LIST_REPORT:
        HandleReport(env, h, msg, n);
        break;
    case NET_MANAGE_PEER_ONLINE: {
        if (h.msg_type & NET_MANAGE_REPLY) break;
        NetManange_jov_check q;
        if (NetManageCheck_Unpack(msg, n, &q) != 0) {
            TRACE_E("net manage: peer online check of %d bytes dropped", n);
            break;
        }
        API_net_manange_Udp_OnLine_Check_Reply(env, q.ip, h.msg_source_id);
        break;
    }
    case NET_MANAGE_PEER_REPEAT: {
        if (h.msg_type & NET_MANAGE_REPLY) break;
        NetManange_jov_check q;
        if (NetManageCheck_Unpack(msg, n, &q) != 0) {
            TRACE_E("net manage: peer repeat check of %d bytes dropped", n);
            break;
        }
        if (q.ip == env->own_ip()) API_net_manange_Udp_JOV_Repeat_Reply(env, q.ip, h.msg_source_id);
        break;
    }
    default:
        TRACE_V("net manage: message type %d from %d not served", h.msg_type, h.msg_source_id);
        break;
    }
}

int NetManageRequestFromN329ToStm32(int type)
{
    vdp_task_t* task = GetCurrentTask();
    // The answer is waited for in the calling task's own sync buffer, so a thread without a task
    // or without that buffer gets 0.
    if (!task || !task->p_syc_buf) return 0;
    const uint8_t data[1] = {1};
    for (int attempt = 0; attempt < NET_MANAGE_ATTEMPTS; attempt++) {
        // Late answers to earlier requests are removed before each attempt, so they cannot be
        // taken for the answer to this one. A failed send uses up an attempt without waiting.
        DrainBusinessReplies(task->p_syc_buf);
        if (API_Send_BusinessRsp_ByUart(OBJ_ID_NET_MANAGE, task->task_id, (type & 0xFF) << 8, data, 1) != 0) continue;
        uint8_t answer[64];
        int len = 0;
        if (WaitForBusinessACK_Match(task->p_syc_buf, uint8_t(type), nullptr, nullptr, answer, sizeof answer, &len,
                                     NET_MANAGE_ANSWER_WAIT_MS) == 1)
            return 1;
        TRACE_E("network request %d: no answer from the co-processor (attempt %d)", type, attempt + 1);
    }
    return 0;
}

void vdp_net_manange_mesg_data_process(uint8_t* msg, int len) { NetManage_Process(&NET_MANAGE_UNIT_ENV, msg, len); }

void* vdp_net_manange_task(void* arg)
{
    vdp_task_t* task = static_cast<vdp_task_t*>(arg);
    usleep(NET_MANAGE_START_PAUSE_MS * 1000);
    // Programs without this start work serve the queue at once and start neither the address task
    // nor the heartbeat from here.
    if (!Variant().net_manage_start_work) {
        vdp_task_serve(task);
        return nullptr;
    }
    NetManageRequestFromN329ToStm32(NET_MANAGE_REQ_START);
    GetPhMFGSnInit();
    // Flag 1 brings properties 2 and 5 in step with the software at start; the rebuilds made by
    // task 21 use flag 0. The record is in place before that task starts.
    SysVerInfoInit(1);
    if (zaf_TaskInit_DHCP() != 0) TRACE_E("task 21: not started");
    IPHeartBeatServiceInit();
    // the agent and the address task settle first; the pause ends early when the task is stopped
    for (int waited = 0; waited < NET_MANAGE_SIP_PAUSE_MS && task->task_run_flag.load(); waited += 100) usleep(100 * 1000);
    // The loop above also ends when the task is stopped, so the flag is tested again before
    // registration.
    if (task->task_run_flag.load()) DivertInfo_Regsiter_Init();
    vdp_task_serve(task);
    return nullptr;
}

int zaf_TaskInit_net_manang(void)
{
    return TaskTable_StartTask(&task_net_manange, vdp_net_manange_task, vdp_net_manange_mesg_data_process);
}

void NetManage_ResetForTest(void)
{
    // One byte is too short for a message head, so NetManage_Process would drop it without any
    // action.
    const uint8_t wake = 0;
    vdp_task_stop(&task_net_manange, &wake, 1);
}
