/*
 * Translates device-search datagrams and their payloads between wire bytes and structs.
 * DeviceSearch_Unpack splits a datagram into a command and a view of its payload, and the caller
 * then picks the payload function that fits the command; sending runs the other way, with the
 * payload packed first and then wrapped by DeviceSearch_Pack. The payload functions run a Reader
 * or Writer over the fields, and the order of those calls is the wire layout, so an Unpack and its
 * Pack must change together.
 */
#include "app/zaf_udp_stack/device_search_package.h"

#include <cstring>

#include "app/byte_order.h"

namespace {

// reads fields in order; every read checks the room first and marks the reader failed
struct Reader {
    const uint8_t* b;
    int len;
    int at = 0;
    // Once false it stays false, so a caller can read a whole layout and test it once at the end.
    bool ok = true;

    // Later reads are refused even if they would fit, which keeps a short field from shifting the
    // ones behind it. A read request of 50 bytes reaches offset 34 and fails on the 18 bytes of
    // ipDeviceType, since 34 + 18 = 52.
    bool Room(int n)
    {
        if (!ok || at + n > len) ok = false;
        return ok;
    }
    void Bytes(uint8_t* dst, int n)
    {
        if (!Room(n)) return;
        memcpy(dst, b + at, size_t(n));
        at += n;
    }
    // an IPv4 address as it stands on the wire, first octet first: kept in network order
    void Addr(uint32_t* v)
    {
        if (!Room(4)) return;
        // Copying the octets in memory order keeps the first one at the lowest address, whatever
        // the byte order of the host.
        uint8_t o[4] = {b[at], b[at + 1], b[at + 2], b[at + 3]};
        memcpy(v, o, 4);
        at += 4;
    }
    void U16Be(uint16_t* v)
    {
        if (!Room(2)) return;
        *v = GetBe16(b + at);
        at += 2;
    }
    void U8(uint8_t* v)
    {
        if (!Room(1)) return;
        *v = b[at++];
    }
};

// The counterpart of Reader, with the same lasting failure. Fields that fitted before the failure
// are already in the buffer, so its content is of use only when Result is not -1.
struct Writer {
    uint8_t* b;
    int cap;
    int at = 0;
    bool ok = true;

    bool Room(int n)
    {
        if (!ok || at + n > cap) ok = false;
        return ok;
    }
    void Bytes(const uint8_t* src, int n)
    {
        if (!Room(n)) return;
        memcpy(b + at, src, size_t(n));
        at += n;
    }
    void Addr(uint32_t v)
    {
        if (!Room(4)) return;
        uint8_t o[4];
        memcpy(o, &v, 4);
        for (int i = 0; i < 4; i++) b[at + i] = o[i];
        at += 4;
    }
    void U16Be(uint16_t v)
    {
        if (!Room(2)) return;
        PutBe16(b + at, v);
        at += 2;
    }
    void U8(uint8_t v)
    {
        if (!Room(1)) return;
        b[at++] = v;
    }
    int Result() const { return ok ? at : -1; }
};

// the read request and read answer share their first 16 bytes
template <typename T>
void EchoHead(Reader& r, T* v)
{
    // 6 + 4 + 6 bytes; the fields that follow in both payloads start at offset 16.
    r.Bytes(v->req_source_zero, 6);
    r.Addr(&v->req_source_ip);
    r.Bytes(v->req_target_zero, 6);
}
template <typename T>
void EchoHead(Writer& w, const T& v)
{
    w.Bytes(v.req_source_zero, 6);
    w.Addr(v.req_source_ip);
    w.Bytes(v.req_target_zero, 6);
}

// Shared by the node id request and its answer, which repeats these 50 bytes and adds a result
// byte.
void NodeIdReqFields(Reader& r, WRITE_NODE_ID_REQ_T* v)
{
    r.Bytes(v->requestFlag, 8);
    r.Bytes(v->mfgSn, 12);
    r.U16Be(&v->ipNodeId);
    r.Bytes(v->ipDeviceType, 18);
    r.Bytes(v->mac, 6);
    r.Bytes(v->upgradedTime, 4);
}
void NodeIdReqFields(Writer& w, const WRITE_NODE_ID_REQ_T& v)
{
    w.Bytes(v.requestFlag, 8);
    w.Bytes(v.mfgSn, 12);
    w.U16Be(v.ipNodeId);
    w.Bytes(v.ipDeviceType, 18);
    w.Bytes(v.mac, 6);
    w.Bytes(v.upgradedTime, 4);
}

}  // namespace

// Nothing is copied: buf points into the received bytes, which must stay unchanged for as long as
// the package is in use. A datagram of exactly 8 bytes is accepted with len 0.
int DeviceSearch_Unpack(const uint8_t* b, int len, device_search_package* p)
{
    if (!b || len < DEVICE_SEARCH_HEAD_LEN) return -1;
    if (memcmp(b, DEVICE_SEARCH_MAGIC, 6) != 0) return -1;
    p->cmd = GetBe16(b + 6);
    p->buf = b + DEVICE_SEARCH_HEAD_LEN;
    p->len = len - DEVICE_SEARCH_HEAD_LEN;
    return 0;
}

int DeviceSearch_Pack(uint16_t cmd, const uint8_t* payload, int payload_len, uint8_t* out, int cap)
{
    // A null payload is allowed when its length is 0, for commands that carry none.
    if (payload_len < 0 || (payload_len > 0 && !payload)) return -1;
    Writer w{out, cap};
    w.Bytes(reinterpret_cast<const uint8_t*>(DEVICE_SEARCH_MAGIC), 6);
    w.U16Be(cmd);
    if (payload_len > 0) w.Bytes(payload, payload_len);
    // The length includes the head: a read request payload of 52 bytes gives 60.
    return w.Result();
}

// As in the other payload readers here, bytes beyond the layout are ignored, and on -1 the fields
// ahead of the short one have already been overwritten. Use the struct only after 0.
int ReadReq_Unpack(const uint8_t* b, int len, device_search_read_req* v)
{
    Reader r{b, len};
    EchoHead(r, v);
    r.Addr(&v->req_target_ip_seg);
    r.Bytes(v->mfgSn, 12);
    r.U16Be(&v->ipNodeId);
    r.Bytes(v->ipDeviceType, 18);
    return r.ok ? 0 : -1;
}

int ReadReq_Pack(const device_search_read_req& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    EchoHead(w, v);
    w.Addr(v.req_target_ip_seg);
    w.Bytes(v.mfgSn, 12);
    w.U16Be(v.ipNodeId);
    w.Bytes(v.ipDeviceType, 18);
    return w.Result();
}

// The 16 shared bytes, three addresses, the MAC, serial, node id, type and two single bytes add up
// to 68.
int ReadRsp_Unpack(const uint8_t* b, int len, device_search_read_rsp* v)
{
    Reader r{b, len};
    EchoHead(r, v);
    r.Addr(&v->rsp_target_ip);
    r.Addr(&v->rsp_target_mask);
    r.Addr(&v->rsp_target_gateway);
    r.Bytes(v->rsp_target_mac, 6);
    r.Bytes(v->mfgSn, 12);
    r.U16Be(&v->ipNodeId);
    r.Bytes(v->ipDeviceType, 18);
    r.U8(&v->version);
    r.U8(&v->ipCfgLimit);
    return r.ok ? 0 : -1;
}

int ReadRsp_Pack(const device_search_read_rsp& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    EchoHead(w, v);
    w.Addr(v.rsp_target_ip);
    w.Addr(v.rsp_target_mask);
    w.Addr(v.rsp_target_gateway);
    w.Bytes(v.rsp_target_mac, 6);
    w.Bytes(v.mfgSn, 12);
    w.U16Be(v.ipNodeId);
    w.Bytes(v.ipDeviceType, 18);
    w.U8(v.version);
    w.U8(v.ipCfgLimit);
    return w.Result();
}

// Serves the write answer as well, whose type is an alias of the request.
int WriteReq_Unpack(const uint8_t* b, int len, device_search_write_req* v)
{
    Reader r{b, len};
    r.Addr(&v->req_target_old_ip);
    r.Addr(&v->req_target_new_ip);
    r.Addr(&v->req_target_new_mask);
    r.Addr(&v->req_target_new_gateway);
    r.Bytes(v->req_target_new_mac, 6);
    r.Bytes(v->mfgSn, 12);
    r.U16Be(&v->ipNodeId);
    r.Bytes(v->ipDeviceType, 18);
    return r.ok ? 0 : -1;
}

int WriteReq_Pack(const device_search_write_req& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    w.Addr(v.req_target_old_ip);
    w.Addr(v.req_target_new_ip);
    w.Addr(v.req_target_new_mask);
    w.Addr(v.req_target_new_gateway);
    w.Bytes(v.req_target_new_mac, 6);
    w.Bytes(v.mfgSn, 12);
    w.U16Be(v.ipNodeId);
    w.Bytes(v.ipDeviceType, 18);
    return w.Result();
}

int NodeIdReq_Unpack(const uint8_t* b, int len, WRITE_NODE_ID_REQ_T* v)
{
    Reader r{b, len};
    NodeIdReqFields(r, v);
    return r.ok ? 0 : -1;
}

int NodeIdReq_Pack(const WRITE_NODE_ID_REQ_T& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    NodeIdReqFields(w, v);
    return w.Result();
}

// The result byte comes last, so an answer cut to the 50 bytes of a request is refused.
int NodeIdRsp_Unpack(const uint8_t* b, int len, WRITE_NODE_ID_RSP_T* v)
{
    Reader r{b, len};
    NodeIdReqFields(r, &v->req);
    r.U8(&v->result);
    return r.ok ? 0 : -1;
}

int NodeIdRsp_Pack(const WRITE_NODE_ID_RSP_T& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    NodeIdReqFields(w, v.req);
    w.U8(v.result);
    return w.Result();
}

// Two addresses come in the opening part, at offsets 6 and 16; the third follows the node id at
// 34, and the MAC ends the 44 bytes.
int RingReq_Unpack(const uint8_t* b, int len, RING_REQ_T* v)
{
    Reader r{b, len};
    r.Bytes(v->reserve1, 6);
    r.Addr(&v->myIp);
    r.Bytes(v->reserve2, 6);
    r.Addr(&v->myGateway);
    r.Bytes(v->sn, 12);
    r.U16Be(&v->ipNodeId);
    r.Addr(&v->ip);
    r.Bytes(v->mac, 6);
    return r.ok ? 0 : -1;
}

int RingReq_Pack(const RING_REQ_T& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    w.Bytes(v.reserve1, 6);
    w.Addr(v.myIp);
    w.Bytes(v.reserve2, 6);
    w.Addr(v.myGateway);
    w.Bytes(v.sn, 12);
    w.U16Be(v.ipNodeId);
    w.Addr(v.ip);
    w.Bytes(v.mac, 6);
    return w.Result();
}

// This layout is 50 bytes long, the same as a node id request, so the length cannot tell them
// apart; the command has to.
int TipReq_Unpack(const uint8_t* b, int len, TIP_REQ_T* v)
{
    Reader r{b, len};
    r.Addr(&v->ip);
    r.Addr(&v->mask);
    r.Addr(&v->gateway);
    r.Bytes(v->mac, 6);
    r.Bytes(v->sn, 12);
    r.U16Be(&v->ipNodeId);
    r.Bytes(v->ipDeviceType, 18);
    return r.ok ? 0 : -1;
}

// Writes the same order as TipReq_Unpack; the node id goes out big-endian, while the addresses are
// copied as they are.
int TipReq_Pack(const TIP_REQ_T& v, uint8_t* b, int cap)
{
    Writer w{b, cap};
    w.Addr(v.ip);
    w.Addr(v.mask);
    w.Addr(v.gateway);
    w.Bytes(v.mac, 6);
    w.Bytes(v.sn, 12);
    w.U16Be(v.ipNodeId);
    w.Bytes(v.ipDeviceType, 18);
    return w.Result();
}
