/*
 * Builds and reads the command packet. UdpPack_Pack writes head, target head, payload and closing
 * sum into the caller's buffer, UdpPack_PackAck uses it for a packet without payload, and
 * UdpPack_Unpack fills a view that points into the datagram, which must therefore outlive the
 * view.
 */
#include "app/zaf_udp_stack/udp_pack.h"

#include <cstring>

uint8_t get_pack_checksum(const void* bytes, int count)
{
    if (!bytes || count <= 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint8_t sum = 0;
    for (int i = 0; i < count; i++) sum = uint8_t(sum + p[i]);
    return sum;
}

int UdpPack_Pack(uint8_t type, uint32_t ip, uint16_t cmd, uint16_t id, const void* dat, int n, uint8_t* out,
                 int out_cap)
{
    if (n < 0 || n > UDP_PACK_MAX_DAT || (n > 0 && !dat) || !out) return -1;
    const int total = n + UDP_PACK_MIN_LEN;
    if (out_cap < total) return -1;
    out[0] = UDP_PACK_START;
    out[1] = type;
    out[2] = uint8_t(total & 0xFF);
    // A payload of 300 makes total 313 = 0x139, so byte 2 is 0x39 and byte 3 is 0x5A + 1 = 0x5B.
    out[3] = uint8_t(UDP_PACK_FLAG + (total >> 8));
    memcpy(out + 4, &ip, 4);  // already in network order
    out[8] = uint8_t(cmd >> 8);
    out[9] = uint8_t(cmd);
    out[10] = uint8_t(id);
    out[11] = uint8_t(id >> 8);
    if (n > 0) memcpy(out + UDP_PACK_HEAD_LEN, dat, size_t(n));
    // Bytes 0 to 7 are left out, so the receiver may write the source address over 4..7 without
    // spoiling the sum.
    out[total - 1] = get_pack_checksum(out + 8, total - 9);
    return total;
}

int UdpPack_PackAck(uint32_t ip, uint16_t id, uint8_t* out, int out_cap)
{
    return UdpPack_Pack(UDP_PACK_TYPE_DATA, ip, UDP_CMD_ACK, id, nullptr, 0, out, out_cap);
}

int UdpPack_Unpack(const uint8_t* b, int len, UdpPackView* v)
{
    if (!b || len < UDP_PACK_MIN_LEN) return UDP_PACK_SHORT;  // head, target head and sum
    if (b[0] != UDP_PACK_START) return UDP_PACK_BAD_START;
    v->head.start = b[0];
    v->head.type = b[1];
    v->head.len = b[2];
    v->head.flag = b[3];
    v->total_len = int(b[2]) + ((int(uint8_t(b[3] - UDP_PACK_FLAG))) << 8);
    memcpy(&v->target.ip, b + 4, 4);
    v->target.cmd = uint16_t(b[8] << 8 | b[9]);
    v->target.id = uint16_t(b[10] | b[11] << 8);
    v->dat = b + UDP_PACK_HEAD_LEN;
    // Taken from the datagram's size, not from total_len.
    v->dat_len = len - UDP_PACK_MIN_LEN;
    v->sum = b[len - 1];
    if (v->head.type == UDP_PACK_TYPE_DATA && get_pack_checksum(b + 8, len - 9) != v->sum)
        return UDP_PACK_BAD_SUM;
    return UDP_PACK_OK;
}
