/*
 * Converts the parameter server's structs to byte sequences and back field by field, so the
 * layouts do not follow struct padding. The task message, the variable value and the table queries
 * are little-endian, while the port 25008 payloads are big-endian. Packers return the bytes
 * written, and those that take a capacity check it before touching the buffer. The struct
 * unpackers clear their output first, so a refused input leaves zeros instead of old values. No
 * state is kept between calls.
 */
#include "app/task_io_server/io_server_msg.h"

#include <algorithm>
#include <cstring>

#include "app/byte_order.h"
#include "app/task_io_server/obj_IPDeviceTable.h"

int KnxVar_Pack(const KnxVar_S& v, uint8_t* out)
{
    PutLe16(out, v.type);
    PutLe16(out + 2, v.len);
    memcpy(out + 4, v.data, IO_VAR_DATA_MAX);
    return KNX_VAR_LEN;
}

int KnxVar_Unpack(const uint8_t* b, int avail, KnxVar_S* v)
{
    *v = KnxVar_S{};
    if (!b || avail < 4) return -1;
    v->type = GetLe16(b);
    v->len = GetLe16(b + 2);
    // Data beyond avail stays zero from the clear above: 10 bytes in give 6 data bytes and 18
    // zeros. len is taken as received, so it may exceed both what came and the 24-byte array.
    memcpy(v->data, b + 4, size_t(std::min(avail - 4, IO_VAR_DATA_MAX)));
    return 0;
}

int IoRemote_Pack(const IoRemote_S& m, uint8_t* out, int cap)
{
    const int vlen = std::min<int>(m.msg_dat.len, IO_VALUE_MAX);
    const int total = IO_REMOTE_HEAD_LEN + vlen;
    if (!out || cap < total) return -1;
    VdpMsgHead_Pack(m.head, out);
    PutLe32(out + 4, m.targetIp);
    PutLe32(out + 8, uint32_t(m.cmd));
    PutLe32(out + 12, uint32_t(m.id));
    PutLe16(out + 16, m.addr);
    PutLe16(out + 18, m.msg_dat.property_id);
    // The length goes out as the caller set it, even when the value was cut: len 40 yields 51
    // bytes with 40 in byte 20.
    out[20] = m.msg_dat.len;
    out[21] = m.msg_dat.startIndex;
    out[22] = m.msg_dat.result;
    memcpy(out + 23, m.msg_dat.ptr_data, size_t(vlen));
    return total;
}

int IoRemote_Unpack(const uint8_t* b, int len, IoRemote_S* m, int* value_bytes)
{
    *m = IoRemote_S{};
    if (value_bytes) *value_bytes = 0;
    if (!b || len < IO_REMOTE_HEAD_LEN) return -1;
    VdpMsgHead_Unpack(b, len, &m->head);
    m->targetIp = GetLe32(b + 4);
    m->cmd = int32_t(GetLe32(b + 8));
    m->id = int32_t(GetLe32(b + 12));
    m->addr = GetLe16(b + 16);
    m->msg_dat.property_id = GetLe16(b + 18);
    m->msg_dat.len = b[20];
    m->msg_dat.startIndex = b[21];
    m->msg_dat.result = b[22];
    // Counted from the bytes that arrived, not from the len field, so a caller can compare the
    // two: 30 bytes in give 7 value bytes.
    const int n = std::min(len - IO_REMOTE_HEAD_LEN, IO_VALUE_MAX);
    memcpy(m->msg_dat.ptr_data, b + 23, size_t(n));
    if (value_bytes) *value_bytes = n;
    return 0;
}

int UdpIoCmd_Unpack(const uint8_t* b, int len, int need, UDP_IO_CMD_t* c)
{
    *c = UDP_IO_CMD_t{};
    if (!b || len < need || len < 3) return -1;
    c->msg_type = b[0];
    c->device_address = GetBe16(b + 1);
    // With need 3 only the first three bytes are certain, so each later field is read if it came
    // and otherwise stays 0.
    if (len >= 5) c->property_id = GetBe16(b + 3);
    if (len >= 6) c->bytes = b[5];
    if (len >= 7) c->start_index = b[6];
    if (len > UDP_IO_CMD_HEAD_LEN) {
        c->data_len = std::min(len - UDP_IO_CMD_HEAD_LEN, int(sizeof c->data));
        memcpy(c->data, b + UDP_IO_CMD_HEAD_LEN, size_t(c->data_len));
    }
    return 0;
}

int IoUdpAnswer_Pack(const IoUdpAnswer& a, uint8_t* out, int cap)
{
    const int vlen = std::min<int>(a.len, IO_VALUE_MAX);
    const int total = IO_UDP_ANSWER_HEAD_LEN + vlen;
    if (!out || cap < total) return -1;
    out[0] = a.cmd_low;
    PutBe16(out + 1, a.addr);
    PutBe16(out + 3, a.property_id);
    out[5] = uint8_t(vlen);
    out[6] = a.startIndex;
    out[7] = a.result;
    memcpy(out + 8, a.value, size_t(vlen));
    return total;
}

int IoUdpAnswer_Unpack(const uint8_t* b, int len, IoUdpAnswer* a)
{
    *a = IoUdpAnswer{};
    if (!b || len < IO_UDP_ANSWER_HEAD_LEN) return -1;
    a->cmd_low = b[0];
    a->addr = GetBe16(b + 1);
    a->property_id = GetBe16(b + 3);
    a->startIndex = b[6];
    a->result = b[7];
    // The smallest of the three limits wins: a stated length of 20 in a 12-byte datagram gives 4.
    const int n = std::min({int(b[5]), len - IO_UDP_ANSWER_HEAD_LEN, IO_VALUE_MAX});
    a->len = uint8_t(n);
    memcpy(a->value, b + 8, size_t(n));
    return 0;
}

int IoUdpRequest_Pack(uint16_t cmd, uint16_t addr, uint16_t property_id, uint8_t len, uint8_t start,
                      const uint8_t* value, uint8_t* out, int cap)
{
    const int vlen = cmd == IO_CMD_WRITE ? std::min<int>(len, IO_VALUE_MAX) : 2;
    const int total = UDP_IO_CMD_HEAD_LEN + vlen;
    if (!out || cap < total) return -1;
    out[0] = uint8_t(cmd);
    PutBe16(out + 1, addr);
    PutBe16(out + 3, property_id);
    // A write states the cut length. A read states the wanted length although two zero bytes
    // follow: reading 4 bytes makes a 9-byte request with 4 in this place.
    out[5] = cmd == IO_CMD_WRITE ? uint8_t(vlen) : len;
    out[6] = start;
    if (cmd == IO_CMD_WRITE && value)
        memcpy(out + 7, value, size_t(vlen));
    else
        memset(out + 7, 0, size_t(vlen));
    return total;
}

int IoUdpFactoryRequest_Pack(uint16_t addr, uint8_t* out)
{
    out[0] = uint8_t(IO_CMD_FACTORY);
    PutBe16(out + 1, addr);
    return 3;
}

int IoUdpFactoryAnswer_Pack(uint16_t addr, uint8_t result, uint8_t* out)
{
    out[0] = uint8_t(IO_CMD_FACTORY + 0x80);
    PutBe16(out + 1, addr);
    // The zero filler puts the result at byte 7, the offset it also has in IoUdpAnswer_Pack.
    memset(out + 3, 0, 4);
    out[7] = result;
    return 8;
}

int IoUdpFactoryAnswer_Result(const uint8_t* b, int len)
{
    if (!b || len < 8) return -1;
    return b[7];
}

int RemoteTableReq_Unpack(const uint8_t* b, int len, REMOTE_TABLE_CMD_REQ* q)
{
    *q = REMOTE_TABLE_CMD_REQ{};
    if (!b || len < REMOTE_TABLE_CMD_REQ_LEN) return -1;
    q->tab_type = b[0];
    q->opt_cmd = b[1];
    memcpy(q->input, b + 2, sizeof q->input);
    return 0;
}

int32_t RemoteTableReq_Int(const REMOTE_TABLE_CMD_REQ& q) { return int32_t(GetLe32(q.input)); }

int RemoteTableRsp_Len(void) { return 4 + IP_TABLE_T_LEN + DevTable_PackedSize(); }

int RemoteTableRsp_Pack(const REMOTE_TABLE_CMD_RSP& r, uint8_t* out, int cap)
{
    const int n = RemoteTableRsp_Len();
    if (!out || cap < n) return -1;
    out[0] = r.tab_type;
    out[1] = r.opt_cmd;
    out[2] = r.ip_state;
    out[3] = r.dev_state;
    memcpy(out + 4, r.ip_table_value, IP_TABLE_T_LEN);
    // The copy takes what remains of n, 38 bytes or 35, so with the shorter room row the end of
    // dev_table_value is not sent.
    memcpy(out + 4 + IP_TABLE_T_LEN, r.dev_table_value, size_t(n - 4 - IP_TABLE_T_LEN));
    return n;
}
