#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/task_survey/device_identity.h"
#include "app/trace.h"

namespace {

constexpr const char* TAG = "DECVICE_UPDATE";

// the device type with its terminator, as search requests carry it
const uint8_t kDeviceType[18] = {'Y', 'Q', '-', 'J', 'O', 'V'};

std::string Dotted(uint32_t addr) { return Identity_IpPlain(addr); }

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

void SnField(const char* sn_text, uint8_t out[12])
{
    memset(out, 0, 12);
    memcpy(out, sn_text, strnlen(sn_text, 12));
}

// the filters of search read and write: a given serial, node id or device type must be this unit's
bool RequestNamesThisUnit(const SysVerInfo_Stru& rec, const uint8_t sn[12], uint16_t node_id, const uint8_t type[18],
                          int type_bytes)
{
    uint8_t own_sn[12];
    SnField(rec.sn, own_sn);
    if (sn[0] != 0 && memcmp(sn, own_sn, 12) != 0) return false;
    if (node_id != 0 && node_id != rec.ip_node_id) return false;
    if (type[0] != 0 && memcmp(type, kDeviceType, size_t(type_bytes)) != 0) return false;
    return true;
}

void Send(const DeviceUpdateEnv* env, uint32_t to, uint16_t cmd, const uint8_t* payload, int len)
{
    if (env->send) env->send(to, cmd, payload, len);
}

void EthMac(const DeviceUpdateEnv* env, uint8_t mac[6])
{
    if (!env->eth_mac || env->eth_mac(mac) != 0) memset(mac, 0, 6);
}

int SearchRead(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
{
    device_search_read_req req;
    if (ReadReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    if (!RequestNamesThisUnit(rec, req.mfgSn, req.ipNodeId, req.ipDeviceType, 7)) return DEVICE_UPDATE_HANDLED;

    device_search_read_rsp rsp{};
    memcpy(rsp.req_source_zero, req.req_source_zero, 6);
    rsp.req_source_ip = req.req_source_ip;
    memcpy(rsp.req_target_zero, req.req_target_zero, 6);
    rsp.rsp_target_ip = TextAddr(rec.ip);
    rsp.rsp_target_mask = TextAddr(rec.mask);
    rsp.rsp_target_gateway = TextAddr(rec.gateway);
    EthMac(env, rsp.rsp_target_mac);
    SnField(rec.sn, rsp.mfgSn);
    rsp.ipNodeId = rec.ip_node_id;
    memcpy(rsp.ipDeviceType, kDeviceType, 18);
    rsp.version = 1;
    rsp.ipCfgLimit = 1;
    uint8_t out[DEVICE_SEARCH_READ_RSP_LEN];
    int n = ReadRsp_Pack(rsp, out, sizeof out);
    TRACE_TAG(TAG, "send ip=%08x, dat_len=%d,cmd=%04x\n %s %s", sender, n, DEVICE_SEARCH_READ_RSP,
              SysVerInfo_BuildDate(), SysVerInfo_BuildTime());
    Send(env, sender, DEVICE_SEARCH_READ_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

int SearchWrite(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
{
    device_search_write_req req;
    if (WriteReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    if (!RequestNamesThisUnit(rec, req.mfgSn, req.ipNodeId, req.ipDeviceType, 6)) return DEVICE_UPDATE_HANDLED;

    // the protocol has no authentication: keep who changed the unit's address
    TRACE_TAG(TAG, "address write from %s: ip %s mask %s gateway %s mac %02x:%02x:%02x:%02x:%02x:%02x",
              Dotted(sender).c_str(), Dotted(req.req_target_new_ip).c_str(), Dotted(req.req_target_new_mask).c_str(),
              Dotted(req.req_target_new_gateway).c_str(), req.req_target_new_mac[0], req.req_target_new_mac[1],
              req.req_target_new_mac[2], req.req_target_new_mac[3], req.req_target_new_mac[4],
              req.req_target_new_mac[5]);

    SysVerInfo_Stru next = rec;
    auto put = [](char* field, size_t size, const std::string& v) { snprintf(field, size, "%s", v.c_str()); };
    if (req.req_target_new_ip) put(next.ip, sizeof next.ip, Identity_IpPadded(req.req_target_new_ip));
    if (req.req_target_new_gateway)
        put(next.gateway, sizeof next.gateway, Identity_IpPadded(req.req_target_new_gateway));
    if (req.req_target_new_mask) put(next.mask, sizeof next.mask, Identity_IpPadded(req.req_target_new_mask));
    if (!AllZero(req.req_target_new_mac, 6)) put(next.mac, sizeof next.mac, Identity_MacText(req.req_target_new_mac));
    env->apply_record(&next);
    SysVerInfo_Stru applied{};
    env->get_record(&applied);

    device_search_write_rsp rsp{};
    rsp.req_target_old_ip = req.req_target_old_ip;
    rsp.req_target_new_ip = TextAddr(applied.ip);
    rsp.req_target_new_mask = TextAddr(applied.mask);
    rsp.req_target_new_gateway = TextAddr(applied.gateway);
    EthMac(env, rsp.req_target_new_mac);
    SnField(applied.sn, rsp.mfgSn);
    rsp.ipNodeId = applied.ip_node_id;
    memcpy(rsp.ipDeviceType, kDeviceType, 18);
    uint8_t out[DEVICE_SEARCH_WRITE_RSP_LEN];
    int n = WriteReq_Pack(rsp, out, sizeof out);
    Send(env, sender, DEVICE_SEARCH_WRITE_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

int NodeIdWrite(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
{
    WRITE_NODE_ID_REQ_T req;
    if (NodeIdReq_Unpack(payload, len, &req) != 0) return DEVICE_UPDATE_DROPPED;
    SysVerInfo_Stru rec{};
    env->get_record(&rec);
    uint8_t own_sn[12];
    SnField(rec.sn, own_sn);
    if (req.mfgSn[0] == 0 || memcmp(req.mfgSn, own_sn, 12) != 0) return DEVICE_UPDATE_HANDLED;

    TRACE_TAG(TAG, "node id write from %s: node id %u", Dotted(sender).c_str(), unsigned(req.ipNodeId));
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
    rsp.req.ipNodeId = rec.ip_node_id;
    uint8_t out[WRITE_NODE_ID_RSP_LEN];
    int n = NodeIdRsp_Pack(rsp, out, sizeof out);
    Send(env, sender, DEVICE_SEARCH_NODE_ID_WRITE_RSP, out, n);
    return DEVICE_UPDATE_HANDLED;
}

int RingRespond(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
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
    if (env->locate_show) env->locate_show();
    return DEVICE_UPDATE_HANDLED;
}

int HandOffHeartbeat(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
{
    if (!env->heartbeat) return DEVICE_UPDATE_DROPPED;
    env->heartbeat(sender, payload, len);
    return DEVICE_UPDATE_HANDLED;
}

int HandOffMulCtrl(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len)
{
    if (!env->mul_ctrl) return DEVICE_UPDATE_DROPPED;
    env->mul_ctrl(sender, payload, len);
    return DEVICE_UPDATE_HANDLED;
}

typedef int (*DeviceUpdateHandler)(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* payload, int len);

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
    std::string s = "len = " + std::to_string(len) + " pbuf = ";
    char hex[4];
    for (int i = 0; i < len; i++) {
        snprintf(hex, sizeof hex, "%02x ", payload[i]);
        s += hex;
    }
    TRACE_PRINT("%s\n", s.c_str());
}

}  // namespace

int DeviceUpdate_Process(const DeviceUpdateEnv* env, uint32_t sender, const uint8_t* datagram, int len)
{
    device_search_package p;
    if (!env || DeviceSearch_Unpack(datagram, len, &p) != 0) return DEVICE_UPDATE_DROPPED;
    TRACE_TAG(TAG, "receive ip=%08x,dat_len=%d,cmd=%04x", sender, len, p.cmd);

    if (env->offer_waiter && env->offer_waiter(p.cmd, p.buf, p.len) == 1) return DEVICE_UPDATE_TAKEN;

    for (const auto& row : kDeviceUpdateRows) {
        if (row.cmd != p.cmd) continue;
        TracePayload(p.buf, p.len);
        if (!row.handler) return DEVICE_UPDATE_DROPPED;
        if (p.len < row.min_len) {
            TRACE_TAG(TAG, "cmd=%04x from %08x: payload %d bytes, needs %d: dropped", p.cmd, sender, p.len,
                      row.min_len);
            return DEVICE_UPDATE_DROPPED;
        }
        return row.handler(env, sender, p.buf, p.len);
    }
    return DEVICE_UPDATE_DROPPED;
}
