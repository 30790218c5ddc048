/*
 * Answers search, address write, node-id write and ring requests from the LAN, and sends such
 * searches and announcements itself. A queued record enters at device_update_udp_recv_anaylasis;
 * DeviceUpdate_Process unpacks the datagram, offers it to a waiting request and otherwise calls
 * the handler its command has in a table. Handlers read and change the unit through the callbacks
 * of a DeviceUpdateEnv, which kUnitEnv binds to the real functions. Outgoing packets are packed
 * and queued by api_udp_device_update_send_data, and api_udp_device_update_send_req adds a waiter
 * for the answer. The instance, its waiters and trace records live in device_update_run.
 */
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/net_helpers.h"
#include "app/obj_Led/obj_Led.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_media_trans/mul_ctrl_sip_acc.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/zaf_udp_stack/udp_cmd_instance.h"

namespace {

constexpr const char* TAG = "DECVICE_UPDATE";
constexpr int DEVICE_UPDATE_LOG_LEVEL = 100;

// the device type with its terminator, as search requests carry it
const uint8_t kDeviceType[18] = {'Y', 'Q', '-', 'J', 'O', 'V'};

// the instance's drop-trace record of a kind (UDP_DROP_*)
TraceBurst* Burst(int kind) { return DeviceUpdate_DropTrace(kind); }
// the record of the address and node-id write traces and log items
TraceBurst* WriteBurst();

std::string Dotted(uint32_t addr) { return Identity_IpPlain(addr); }

// Text that does not parse becomes 0, so in an answer a bad address looks the same as an unset
// one.
uint32_t TextAddr(const char* text)
{
    uint32_t a = 0;
    return Identity_ParseIp(text, &a) ? a : 0;
}

bool AllZero(const uint8_t* b, int n)
{
    for (int i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// A short serial is padded with zeros, and one of 12 characters fills the field without a
// terminator; compare the result with memcmp over 12 bytes, not as a string.
void SnField(const char* sn_text, uint8_t out[12])
{
    memset(out, 0, 12);
    memcpy(out, sn_text, strnlen(sn_text, 12));
}

// a serial of a request, when given, must be this unit's
bool SerialNamesThisUnit(const SysVerInfo_Stru& rec, const uint8_t sn[12])
{
    uint8_t own_sn[12];
    SnField(rec.sn, own_sn);
    // A first byte of 0 means that no serial was given, which matches this unit.
    return sn[0] == 0 || memcmp(sn, own_sn, 12) == 0;
}

// the filters of search read and write: a given serial, node id or device type must be this unit's
bool RequestNamesThisUnit(const SysVerInfo_Stru& rec, const uint8_t sn[12], uint16_t node_id, const uint8_t type[18],
                          int type_bytes)
{
    if (!SerialNamesThisUnit(rec, sn)) return false;
    if (node_id != 0 && node_id != rec.ip_node_id) return false;
    // type_bytes sets how strict the match is. Search read passes 7, which takes in the terminator
    // after the six letters, so a longer type with the same beginning fails; search write passes 6
    // and accepts it.
    if (type[0] != 0 && memcmp(type, kDeviceType, size_t(type_bytes)) != 0) return false;
    return true;
}

void Send(const DeviceUpdateEnv* env, uint32_t to, uint16_t cmd, const uint8_t* payload, int len)
{
    if (env->send) env->send(to, cmd, payload, len);
}

// Fills mac in every case: a missing or failing callback gives six zero bytes, so callers need no
// check.
void EthMac(const DeviceUpdateEnv* env, uint8_t mac[6])
{
    if (!env->eth_mac || env->eth_mac(mac) != 0) memset(mac, 0, 6);
}

// A request that cannot be unpacked counts as dropped, while one that names another unit counts as
// handled but gets no answer, so on a shared group only the units meant reply.
int SearchRead(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool traced)
{
    device_search_read_req req;
    if (ReadReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    if (!RequestNamesThisUnit(rec, req.mfgSn, req.ipNodeId, req.ipDeviceType, 7)) return DEVICE_UPDATE_HANDLED;

    device_search_read_rsp rsp{};
    // The asker's own fields go back to it unchanged; the rsp_ fields that follow describe this
    // unit.
    memcpy(rsp.req_source_zero, req.req_source_zero, 6);
    rsp.req_source_ip = req.req_source_ip;
    memcpy(rsp.req_target_zero, req.req_target_zero, 6);
    // Address, mask and gateway come from the stored record here, whereas RingRespond reports
    // those of the interface.
    rsp.rsp_target_ip = TextAddr(rec.ip);
    rsp.rsp_target_mask = TextAddr(rec.mask);
    rsp.rsp_target_gateway = TextAddr(rec.gateway);
    EthMac(env, rsp.rsp_target_mac);
    SnField(rec.sn, rsp.mfgSn);
    rsp.ipNodeId = rec.ip_node_id;
    memcpy(rsp.ipDeviceType, kDeviceType, 18);
    rsp.version = 1;
    // tarvisk: the address may be written only while no DIP id is set
    rsp.ipCfgLimit = Variant().device_search_dip_limits && env->dip_node_id() != 0 ? 0 : 1;
    uint8_t out[DEVICE_SEARCH_READ_RSP_LEN];
    int n = ReadRsp_Pack(rsp, out, sizeof out);
    // written with the receipt of its request, or held back with it
    if (traced)
        TRACE_TAG(TAG, "send ip=%08x, dat_len=%d,cmd=%04x\n %s %s", sender, n, DEVICE_SEARCH_READ_RSP,
                  SysVerInfo_BuildDate(), SysVerInfo_BuildTime());
    Send(env, sender, DEVICE_SEARCH_READ_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

// Address and node-id writes from the LAN are traced and go into the business log with their
// sender: the first of a burst whole, then one a second with the count of those held back.
// The protocol has no authentication, so who changed the unit is kept.
void TraceLanWrite(const char* what, uint32_t sender, const char* detail)
{
    uint32_t held = 0;
    // Both the trace line and the log item depend on this one test. Address and node-id writes
    // share the record, so the count of those held back can mix the two kinds.
    if (!TraceBurst_Pass(WriteBurst(), &held)) return;
    const std::string from = Dotted(sender);
    char more[48] = "";
    if (held) snprintf(more, sizeof more, " (%u more like it not shown)", held);
    TRACE_TAG(TAG, "%s write from %s: %s%s", what, from.c_str(), detail, more);
    char text[96];
    // The log item names the kind of write and its sender only; the requested values stand in the
    // trace line above.
    snprintf(text, sizeof text, "%s write from %s%s", what, from.c_str(), more);
    API_add_log_item(DEVICE_UPDATE_LOG_LEVEL, "S_NET", text, nullptr);
}

// the test program shows both serials when a write names another unit's
void TraceForeignSerial(const SysVerInfo_Stru& rec, const uint8_t req_sn[12])
{
    uint32_t held = 0;
    if (!TraceBurst_Pass(Burst(UDP_DROP_FOREIGN), &held)) return;
    uint8_t own_sn[12];
    SnField(rec.sn, own_sn);
    auto hex = [](const uint8_t* b) {
        std::string s;
        char h[4];
        for (int i = 0; i < 12; i++) {
            snprintf(h, sizeof h, "%02x ", b[i]);
            s += h;
        }
        return s;
    };
    TRACE_PRINT("writeRsp.mfgSn = %s\n", hex(own_sn).c_str());
    if (held)
        TRACE_PRINT("pWriteReq->mfgSn = %s (%u more like it not shown)\n", hex(req_sn).c_str(), held);
    else
        TRACE_PRINT("pWriteReq->mfgSn = %s\n", hex(req_sn).c_str());
}

// Works on a copy of the record: the wanted fields are put into next, apply_record is called once
// with the result, and the record is read back for the answer. The test program variant checks the
// DIP switches first and takes nothing but the address.
int SearchWrite(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool)
{
    device_search_write_req req;
    if (WriteReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    const bool test_program = Variant().device_search_dip_limits;
    if (test_program && !SerialNamesThisUnit(rec, req.mfgSn)) TraceForeignSerial(rec, req.mfgSn);
    if (!RequestNamesThisUnit(rec, req.mfgSn, req.ipNodeId, req.ipDeviceType, 6)) return DEVICE_UPDATE_HANDLED;

    SysVerInfo_Stru next = rec;
    // snprintf cuts a value that is too long for its field and leaves the field terminated.
    auto put = [](char* field, size_t size, const std::string& v) { snprintf(field, size, "%s", v.c_str()); };
    char outcome[64] = "applied";
    // Stays 0 when apply_record is not called, so the later check on rc does not overwrite the
    // more exact outcome texts of the DIP and no-address branches.
    int rc = 0;
    if (!test_program) {
        // Zero means keep the present value, field by field: a request with a new address but zero
        // mask, gateway and MAC changes the address alone.
        if (req.req_target_new_ip) put(next.ip, sizeof next.ip, Identity_IpPadded(req.req_target_new_ip));
        if (req.req_target_new_gateway)
            put(next.gateway, sizeof next.gateway, Identity_IpPadded(req.req_target_new_gateway));
        if (req.req_target_new_mask) put(next.mask, sizeof next.mask, Identity_IpPadded(req.req_target_new_mask));
        if (!AllZero(req.req_target_new_mac, 6))
            put(next.mac, sizeof next.mac, Identity_MacText(req.req_target_new_mac));
        rc = env->apply_record(&next);
    } else if (env->dip_node_id() != 0) {
        snprintf(outcome, sizeof outcome, "refused: the DIP switches set node id %u", unsigned(env->dip_node_id()));
    } else if (req.req_target_new_ip) {
        // tarvisk takes the new address only: netmask, gateway and MAC of the request are ignored
        put(next.ip, sizeof next.ip, Identity_IpPadded(req.req_target_new_ip));
        rc = env->apply_record(&next);
    } else {
        snprintf(outcome, sizeof outcome, "no new address");
    }
    // a refused write is answered all the same: with the values in force, which the tool sees
    // are not the ones it asked for
    if (rc != 0) snprintf(outcome, sizeof outcome, "refused");
    char detail[160];
    snprintf(detail, sizeof detail, "ip %s mask %s gateway %s mac %02x:%02x:%02x:%02x:%02x:%02x: %s",
             Dotted(req.req_target_new_ip).c_str(), Dotted(req.req_target_new_mask).c_str(),
             Dotted(req.req_target_new_gateway).c_str(), req.req_target_new_mac[0], req.req_target_new_mac[1],
             req.req_target_new_mac[2], req.req_target_new_mac[3], req.req_target_new_mac[4],
             req.req_target_new_mac[5], outcome);
    TraceLanWrite("address", sender, detail);
    SysVerInfo_Stru applied{};
    // Read back rather than copied from next, because apply_record may have refused the change.
    env->get_record(&applied);

    device_search_write_rsp rsp{};
    rsp.req_target_old_ip = req.req_target_old_ip;
    rsp.req_target_new_ip = TextAddr(applied.ip);
    rsp.req_target_new_mask = TextAddr(applied.mask);
    rsp.req_target_new_gateway = TextAddr(applied.gateway);
    // The MAC in the answer is the interface's, not the text just put into the record, so the two
    // can differ.
    EthMac(env, rsp.req_target_new_mac);
    SnField(applied.sn, rsp.mfgSn);
    rsp.ipNodeId = applied.ip_node_id;
    memcpy(rsp.ipDeviceType, kDeviceType, 18);
    uint8_t out[DEVICE_SEARCH_WRITE_RSP_LEN];
    int n = WriteReq_Pack(rsp, out, sizeof out);
    Send(env, sender, DEVICE_SEARCH_WRITE_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

int NodeIdWrite(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool)
{
    WRITE_NODE_ID_REQ_T req;
    if (NodeIdReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    uint8_t own_sn[12];
    SnField(rec.sn, own_sn);
    // Stricter than the search filters: a missing serial is no match here. Otherwise a single
    // write to the group would give every unit that hears it the same node id.
    if (req.mfgSn[0] == 0 || memcmp(req.mfgSn, own_sn, 12) != 0) return DEVICE_UPDATE_HANDLED;

    char detail[48];
    snprintf(detail, sizeof detail, "node id %u", unsigned(req.ipNodeId));
    // Written before the DIP switches are looked at, so a write they refuse leaves its trace too.
    TraceLanWrite("node id", sender, detail);
    WRITE_NODE_ID_RSP_T rsp{};
    rsp.req = req;
    if (env->dip_node_id() != 0) {
        rsp.result = 1;  // the DIP switches decide
    } else {
        SysVerInfo_Stru next = rec;
        next.ip_node_id = req.ipNodeId;
        env->apply_record(&next);
        env->get_record(&rec);
        rsp.result = 0;
    }
    // The answer carries the id in force, not the one asked for. With DIP switches set, a record
    // id of 5 and a request for 12, the sender gets result 1 and id 5.
    rsp.req.ipNodeId = rec.ip_node_id;
    uint8_t out[WRITE_NODE_ID_RSP_LEN];
    int n = NodeIdRsp_Pack(rsp, out, sizeof out);
    Send(env, sender, DEVICE_SEARCH_NODE_ID_WRITE_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

// Replies only when the request does not describe this unit, the reverse of SearchRead, and uses
// the search read answer for it. Serial and node id come from the file_ callbacks, addresses from
// the interface.
int RingRespond(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool)
{
    RING_REQ_T req;
    if (RingReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    uint8_t sn[6] = {};
    if (env->file_sn(sn) != 0) memset(sn, 0, 6);
    uint8_t sn_text[12];
    SnField(Identity_SnText(sn).c_str(), sn_text);
    uint16_t node_id = env->file_node_id();
    uint32_t ip = env->eth_ip();
    uint8_t mac[6];
    EthMac(env, mac);

    // One given field that disagrees is enough; fields left zero are not compared. A request with
    // node id 7 is answered by a unit with id 9 even if it gives nothing else. A unit that hears
    // its own RingRequest finds no difference and stays silent.
    bool differs = (req.sn[0] != 0 && memcmp(req.sn, sn_text, 12) != 0) ||
                   (req.ipNodeId != 0 && req.ipNodeId != node_id) || (req.ip != 0 && req.ip != ip) ||
                   (req.mac[0] != 0 && memcmp(req.mac, mac, 6) != 0);
    if (!differs) return DEVICE_UPDATE_HANDLED;  // the request describes this unit

    device_search_read_rsp rsp{};
    memcpy(rsp.req_source_zero, req.reserve1, 6);
    rsp.req_source_ip = req.myIp;
    memcpy(rsp.req_target_zero, req.reserve2, 6);
    rsp.rsp_target_ip = ip;
    rsp.rsp_target_mask = env->eth_mask();
    int gateway = env->script_gateway();
    // -1 stands for no gateway; cast as it is, it would go out as 255.255.255.255.
    rsp.rsp_target_gateway = gateway == -1 ? 0 : uint32_t(gateway);
    memcpy(rsp.rsp_target_mac, mac, 6);
    memcpy(rsp.mfgSn, sn_text, 12);
    rsp.ipNodeId = node_id;
    memcpy(rsp.ipDeviceType, kDeviceType, 18);
    rsp.version = 1;
    rsp.ipCfgLimit = 1;
    uint8_t out[DEVICE_SEARCH_READ_RSP_LEN];
    int n = ReadRsp_Pack(rsp, out, sizeof out);
    Send(env, sender, DEVICE_SEARCH_READ_RSP, out, n);
    // Runs only after an answer, so the units that show themselves are those that replied.
    if (env->locate_show) env->locate_show();
    return DEVICE_UPDATE_HANDLED;
}

// An environment may leave this callback null; the datagram then counts as dropped, not handled.
// HandOffMulCtrl keeps the same rule.
int HandOffHeartbeat(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool)
{
    if (!env->heartbeat) return DEVICE_UPDATE_DROPPED;
    env->heartbeat(sender, payload, len);
    return DEVICE_UPDATE_HANDLED;
}

int HandOffMulCtrl(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len, bool)
{
    if (!env->mul_ctrl) return DEVICE_UPDATE_DROPPED;
    env->mul_ctrl(sender, payload, len);
    return DEVICE_UPDATE_HANDLED;
}

// traced: the receipt of the datagram was written (a handler's lines of every datagram follow it)
typedef int (*DeviceUpdateHandler)(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len,
                                   bool traced);

// Ties a command to its handler. A null handler marks a command that is known but has no effect:
// its payload is traced and the datagram counts as dropped.
struct DeviceUpdateRow {
    uint16_t cmd;
    int min_len;  // payload bytes the handler reads
    DeviceUpdateHandler handler;
};

// the commands this unit acts on; 0x9A02 without a waiter is a discovery answer, which
// has no effect in station
const DeviceUpdateRow kDeviceUpdateRows[] = {
    {.cmd = DEVICE_SEARCH_RING_REQ, .min_len = RING_REQ_LEN, .handler = RingRespond},
    {.cmd = DEVICE_SEARCH_READ_REQ, .min_len = DEVICE_SEARCH_READ_REQ_LEN, .handler = SearchRead},
    {.cmd = DEVICE_SEARCH_READ_RSP, .min_len = 0, .handler = nullptr},
    {.cmd = DEVICE_SEARCH_WRITE_REQ, .min_len = DEVICE_SEARCH_WRITE_REQ_LEN, .handler = SearchWrite},
    {.cmd = DEVICE_SEARCH_NODE_ID_WRITE_REQ, .min_len = WRITE_NODE_ID_REQ_LEN, .handler = NodeIdWrite},
    {.cmd = DEVICE_SEARCH_HEARTBEAT, .min_len = 2, .handler = HandOffHeartbeat},
    {.cmd = DEVICE_SEARCH_MULCTRL_REQ, .min_len = 0, .handler = HandOffMulCtrl},
};

void TracePayload(const uint8_t* payload, int len)
{
    // The string grows by three characters a byte, so the whole payload is shown whatever its
    // length.
    std::string s = "len = " + std::to_string(len) + " pbuf = ";
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof hex, "%02x ", payload[i]);
        s += hex;
    }
    TRACE_PRINT("%s\n", s.c_str());
}

}  // namespace

// The result tells who dealt with the datagram: TAKEN means a waiter got it, HANDLED that a
// handler acted on it or found it was not for this unit, and DROPPED that it was malformed, too
// short, unknown or without effect.
int DeviceUpdate_Process(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* datagram, int len)
{
    device_search_package p;
    if (!env || DeviceSearch_Unpack(datagram, len, &p) != 0) return DEVICE_UPDATE_DROPPED;
    // the receipt lines of one datagram are written together, or held back together
    uint32_t held = 0;
    // Asked once per datagram and kept in traced, which the payload line and the handler reuse;
    // asking again would count the same datagram twice.
    const bool traced = TraceBurst_Pass(Burst(UDP_DROP_RECEIPT), &held);
    if (traced && held)
        TRACE_TAG(TAG, "receive ip=%08x,dat_len=%d,cmd=%04x (%u more like it not shown)", sender, len, p.cmd, held);
    else if (traced)
        TRACE_TAG(TAG, "receive ip=%08x,dat_len=%d,cmd=%04x", sender, len, p.cmd);

    // tarvisk keeps no waiters: every datagram goes to its handler, and has no heartbeat
    // service or multi-control by SIP account to hand on to
    const bool test_program = Variant().device_search_dip_limits;
    if (test_program) {
        if (traced) TRACE_TAG("D", "-------cmd = %d, cmd = %d", p.cmd, p.len);
    } else if (env->offer_waiter && env->offer_waiter(p.cmd, p.buf, p.len) == 1) return DEVICE_UPDATE_TAKEN;

    // A search answer gets this far only if no request was waiting for it, and then meets the row
    // without a handler.
    for (const auto& row : kDeviceUpdateRows) {
        if (row.cmd != p.cmd) continue;
        if (test_program && (row.cmd == DEVICE_SEARCH_HEARTBEAT || row.cmd == DEVICE_SEARCH_MULCTRL_REQ))
            return DEVICE_UPDATE_DROPPED;
        if (traced) TracePayload(p.buf, p.len);
        if (!row.handler) return DEVICE_UPDATE_DROPPED;
        // Checked here for the whole table, so a handler starts with at least the bytes its row
        // names: a heartbeat with a payload of 1 byte is dropped because its row asks for 2.
        if (p.len < row.min_len) {
            TRACE_TAG_BURST(Burst(UDP_DROP_HANDLER_SHORT), TAG, "cmd=%04x from %08x: payload %d bytes, needs %d: dropped",
                            p.cmd, sender, p.len, row.min_len);
            return DEVICE_UPDATE_DROPPED;
        }
        return row.handler(env, sender, p.buf, p.len, traced);
    }
    return DEVICE_UPDATE_DROPPED;
}

// ---------------- the instance ----------------

namespace {

constexpr int DEVICE_UPDATE_QSIZE = 500;
constexpr int DEVICE_UPDATE_WAITER_PERIOD_MS = 1500;
// api_udp_device_update_send_req can block its caller this long, and GetIpByNodeIdViaNet with it.
// It is 100 ms more than the period given to the waiter entry.
constexpr int DEVICE_UPDATE_WAIT_MS = 1600;

// State of the one instance. write_trace is kept apart from the instance's drop records, so a
// flood of other datagrams does not use up the trace of a write.
struct DeviceUpdate_Run {
    udp_cmd_instance_t ins;
    TraceBurst write_trace;  // address and node-id writes from the LAN
};
DeviceUpdate_Run device_update_run;

uint32_t GroupAddr() { return inet_addr(DEVICE_SEARCH_GROUP); }

// Waiters are found by command alone: the id is 0 here and where api_udp_device_update_send_req
// joins, so any packet with the awaited command satisfies the waiter.
int OfferWaiter(uint16_t cmd, const uint8_t* payload, int len)
{
    return trig_one_business_recv_array(&device_update_run.ins.waitrsp_array, 0, cmd, payload, len) >= 0 ? 1 : 0;
}

void LocateShow(void)
{
    DebugLedStart(5);
    API_LedControl(LED_SBU_DEBUG_GOING, LED_STATUS_FastFlashing, LED_ALL, 0);
}

// The environment of the running unit. Its send only queues a packet, and a non-zero result of
// SetSysVerInfo is what SearchWrite reports as refused. The heartbeat entry ignores sender and
// payload, as the arrival itself is the signal.
const DeviceUpdateEnv kUnitEnv = {
    .get_record = [](SysVerInfo_Stru* out) { GetSysVerInfo(out); },
    .apply_record = SetSysVerInfo,
    .dip_node_id = API_GetDipSetIpNodeId,
    .file_sn = API_GetLocalSn,
    .file_node_id = API_GetLocalIpNodeId,
    .eth_ip = [] { return uint32_t(GetLocalIp()); },
    .eth_mask = [] { return uint32_t(GetLocalMaskAddr()); },
    .eth_mac = [](uint8_t mac[6]) { return GetLocalMac(mac); },
    .script_gateway = GetLocalGateway,
    .send = [](uint32_t ip, uint16_t cmd, const uint8_t* p, int n) {
        return api_udp_device_update_send_data(ip, cmd, p, n);
    },
    .locate_show = LocateShow,
    .offer_waiter = OfferWaiter,
    .heartbeat = [](uint32_t, const uint8_t*, int) { ReceiveHeartBeat(); },
    .mul_ctrl = MulCtrlBySipAccReqProcess,
};

// Fits the handler to the instance's callback type; the owner is ignored because there is a single
// static instance, which is why cfg.owner can be null.
void RecvThunk(void*, uint8_t* record, int len) { device_update_udp_recv_anaylasis(record, len); }

// Declared at the top and defined here, because the handlers use it before device_update_run is
// defined.
TraceBurst* WriteBurst() { return &device_update_run.write_trace; }

}  // namespace

// kind indexes the array directly, so it has to be one of the UDP_DROP_ kinds below
// UDP_DROP_KINDS.
TraceBurst* DeviceUpdate_DropTrace(int kind) { return &device_update_run.ins.udp.drop_trace[kind]; }

void device_update_udp_recv_anaylasis(uint8_t* record, int len)
{
    ext_pack_buf r;
    if (ExtPackBuf_Unpack(record, len, &r) != 0) {
        TRACE_TAG(TAG, "record of %d bytes dropped", len);
        return;
    }
    // r.ip is the address the answers go to; the handlers know the sender only from here, not from
    // the address fields inside the payload.
    DeviceUpdate_Process(&kUnitEnv, uint32_t(r.ip), r.dat, r.len);
}

int init_device_update_instance(void)
{
    udp_instance_cfg cfg{};
    cfg.pname = "device_update";
    cfg.tag = TAG;
    cfg.type = UDP_COMM_MULTICAST;
    cfg.rport = DEVICE_SEARCH_PORT;
    cfg.tport = DEVICE_SEARCH_PORT;
    cfg.target_pstr = DEVICE_SEARCH_GROUP;
    cfg.rmsg_qsize = DEVICE_UPDATE_QSIZE;
    cfg.tmsg_qsize = DEVICE_UPDATE_QSIZE;
    cfg.process = RecvThunk;
    cfg.owner = nullptr;
    cfg.raw = 1;
    cfg.allow_broadcast = 0;
    if (init_udp_cmd_instance(&device_update_run.ins, cfg) != 0) return 0;  // traced by the instance
    TRACE_TAG(TAG, "init_one_device_update ok!");
    return 0;
}

// Packs twice: first the command and payload into a datagram, then the destination in front of it
// as a queue record. 0 means the record was queued, not that it was sent or received; -1 means it
// did not fit a buffer or the queue.
int api_udp_device_update_send_data(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len)
{
    uint8_t datagram[UDP_PACK_MAX_DAT];
    int n = DeviceSearch_Pack(cmd, payload, len, datagram, sizeof datagram);
    if (n < 0) return -1;
    uint8_t record[EXT_PACK_BUF_HEAD_LEN + UDP_PACK_MAX_DAT];
    int rl = ExtPackBuf_Pack(int32_t(ip), datagram, n, record, sizeof record);
    if (rl < 0) return -1;
    return push_udp_common_queue(&device_update_run.ins.udp.tmsg_buf, record, rl) == 0 ? 0 : -1;
}

int api_udp_device_update_send_req(uint32_t ip, uint16_t cmd, const uint8_t* payload, int len, uint16_t answer_cmd,
                                   uint8_t* buffer, uint32_t* capacity)
{
    if (Variant().device_search_dip_limits) return 0;  // tarvisk: no waiters, nothing sent
    // The waiter joins before the request is sent, since an answer that came first would find
    // nobody and be dropped. One wait per answer command is possible at a time, and a second
    // caller gets -1.
    send_sem_handle waiter = join_one_business_recv_array(&device_update_run.ins.waitrsp_array, 0, answer_cmd,
                                                          DEVICE_UPDATE_WAITER_PERIOD_MS,
                                                          reinterpret_cast<char*>(buffer), capacity);
    if (!waiter) {
        TRACE_TAG(TAG, "request %04x: another one waits for %04x", cmd, answer_cmd);
        return -1;
    }
    // If sending or waiting fails, the entry must be removed before returning: it still points at
    // the caller's buffer, which in GetIpByNodeIdViaNet is a local array, and a late answer would
    // be written there.
    if (api_udp_device_update_send_data(ip, cmd, payload, len) != 0 ||
        wait_one_send_sem(waiter, DEVICE_UPDATE_WAIT_MS) != 0) {
        dele_one_business_recv_array(&device_update_run.ins.waitrsp_array, 0, answer_cmd);
        return -1;
    }
    return 0;
}

// Asks the whole group with the node id as the only filter and returns the address from the
// answer, or -1. The address is in network order, so on a little-endian machine one ending in 128
// or more comes back negative; test for -1, not for less than zero.
int GetIpByNodeIdViaNet(uint16_t node_id)
{
    device_search_read_req req{};
    req.req_source_ip = uint32_t(GetLocalIp());
    int gateway = GetLocalGateway();
    req.req_target_ip_seg = gateway == -1 ? 0 : uint32_t(gateway);
    req.ipNodeId = node_id;
    uint8_t payload[DEVICE_SEARCH_READ_REQ_LEN];
    int n = ReadReq_Pack(req, payload, sizeof payload);
    uint8_t answer[DEVICE_SEARCH_READ_RSP_LEN];
    uint32_t cap = sizeof answer;
    if (api_udp_device_update_send_req(GroupAddr(), DEVICE_SEARCH_READ_REQ, payload, n, DEVICE_SEARCH_READ_RSP, answer,
                                       &cap) != 0)
        return -1;
    device_search_read_rsp rsp;
    // cap went in as the size of the buffer and is now read as the length of the answer.
    if (ReadRsp_Unpack(answer, int(cap), &rsp) != 0) return -1;
    // The waiter matches the command only, so the answer to a ring request or an open search can
    // arrive first. If node 5 answers that way while 12 was asked for, the call gives -1 even
    // though 12 may exist.
    if (rsp.ipNodeId != node_id) {
        TRACE_TAG(TAG, "node id %u asked, %u answered: rejected", unsigned(node_id), unsigned(rsp.ipNodeId));
        return -1;
    }
    return int(rsp.rsp_target_ip);
}

// Announces this unit's addresses and identity to the group without waiting for a reply. A MAC or
// serial that cannot be read is cleared again, so a partly filled buffer does not go out.
void TipRequest(void)
{
    TIP_REQ_T tip{};
    tip.ip = uint32_t(GetLocalIp());
    tip.mask = uint32_t(GetLocalMaskAddr());
    int gateway = GetLocalGateway();
    tip.gateway = gateway == -1 ? 0 : uint32_t(gateway);
    if (GetLocalMac(tip.mac) != 0) memset(tip.mac, 0, sizeof tip.mac);
    uint8_t sn[6] = {};
    if (API_GetLocalSn(sn) != 0) memset(sn, 0, sizeof sn);
    SnField(Identity_SnText(sn).c_str(), tip.sn);
    tip.ipNodeId = API_GetLocalIpNodeId();
    memcpy(tip.ipDeviceType, kDeviceType, sizeof tip.ipDeviceType);
    uint8_t payload[TIP_REQ_LEN];
    int n = TipReq_Pack(tip, payload, sizeof payload);
    api_udp_device_update_send_data(GroupAddr(), DEVICE_SEARCH_TIP, payload, n);
}

// Sends this unit's own identity to the group. Units for which it differs reply from RingRespond
// with a search read answer.
void RingRequest(void)
{
    RING_REQ_T ring{};
    ring.myIp = uint32_t(GetLocalIp());
    int gateway = GetLocalGateway();
    ring.myGateway = gateway == -1 ? 0 : uint32_t(gateway);
    uint8_t sn[6] = {};
    if (API_GetLocalSn(sn) != 0) memset(sn, 0, sizeof sn);
    SnField(Identity_SnText(sn).c_str(), ring.sn);
    ring.ipNodeId = API_GetLocalIpNodeId();
    // Two fields get the same address: receivers compare ip with their own, while myIp is what
    // they copy back into the answer.
    ring.ip = ring.myIp;
    if (GetLocalMac(ring.mac) != 0) memset(ring.mac, 0, sizeof ring.mac);
    uint8_t payload[RING_REQ_LEN];
    const int n = RingReq_Pack(ring, payload, sizeof payload);
    TRACE_TAG("B", "RingRequest: ip=%08x node id=%u", ring.myIp, ring.ipNodeId);
    api_udp_device_update_send_data(GroupAddr(), DEVICE_SEARCH_RING_REQ, payload, n);
}

void DeviceManageDiscorvery(void)
{
    // no filter: every unit on the group answers
    device_search_read_req req{};
    req.req_source_ip = uint32_t(GetLocalIp());
    uint8_t payload[DEVICE_SEARCH_READ_REQ_LEN];
    const int n = ReadReq_Pack(req, payload, sizeof payload);
    TRACE_TAG("B", "DeviceManageDiscorvery: search from %08x", req.req_source_ip);
    // Nothing waits for these answers, so they normally reach the table row without a handler and
    // show up in the trace alone.
    api_udp_device_update_send_data(GroupAddr(), DEVICE_SEARCH_READ_REQ, payload, n);
}

void DeviceUpdate_ResetForTest(void)
{
    deinit_udp_cmd_instance(&device_update_run.ins);
    // The write record lies outside the instance, so stopping the instance does not reset it.
    TraceBurst_Reset(WriteBurst());
}

void DeviceUpdate_ResetDropTracesForTest(void)
{
    // Covers each drop kind of the instance; the write record is not among them and is reset by
    // itself.
    for (int k = 0; k < UDP_DROP_KINDS; k++) TraceBurst_Reset(Burst(k));
    TraceBurst_Reset(WriteBurst());
}
