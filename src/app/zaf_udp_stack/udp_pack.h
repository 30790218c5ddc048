// The command packet: one UDP datagram of station-to-station commands.
//   0 start 0xA1 | 1 type | 2 total length low byte | 3 0x5A + high byte |
//   4..7 IPv4 (destination as sent; the receiver writes the source over it) |
//   8..9 cmd big-endian | 10..11 id little-endian | payload | sum of bytes 8 .. end-1
#pragma once

#include <cstdint>

constexpr uint8_t UDP_PACK_START = 0xA1;
constexpr uint8_t UDP_PACK_FLAG = 0x5A;
constexpr uint8_t UDP_PACK_TYPE_DATA = 0xF1;       // sum verified, acknowledged
constexpr uint8_t UDP_PACK_TYPE_PROBE = 0x96;
constexpr uint8_t UDP_PACK_TYPE_PROBE_RSP = 0x97;
constexpr uint16_t UDP_CMD_ACK = 0xB5A1;           // acknowledgement of a data packet
constexpr int UDP_PACK_HEAD_LEN = 12;              // head and target head
constexpr int UDP_PACK_MAX_DAT = 1500;
constexpr int UDP_PACK_MIN_LEN = UDP_PACK_HEAD_LEN + 1;
constexpr int UDP_PACK_MAX_LEN = UDP_PACK_HEAD_LEN + UDP_PACK_MAX_DAT + 1;  // 1513

// bytes 0..3 (in-memory view)
struct _tulem_head_ {
    uint8_t start;
    uint8_t type;
    uint8_t len;
    uint8_t flag;
};

// bytes 4..11 (in-memory view; cmd in host order here)
struct target_head {
    int32_t ip;  // network order
    uint16_t cmd;
    uint16_t id;
};

// one packet as the receiver sees it; dat points into the datagram
struct UdpPackView {
    _tulem_head_ head;
    target_head target;
    const uint8_t* dat;
    int dat_len;       // payload bytes (without the sum)
    uint8_t sum;       // the last byte as received
    int total_len;     // the length field: len + ((flag - 0x5A) << 8)
};

// results of UdpPack_Unpack
constexpr int UDP_PACK_OK = 0;
constexpr int UDP_PACK_SHORT = -1;     // fewer than 13 bytes
constexpr int UDP_PACK_BAD_START = -2; // first byte is not 0xA1
constexpr int UDP_PACK_BAD_SUM = -3;   // sum byte does not match (data packets only)

// 8-bit sum of count bytes; 0 for count <= 0
uint8_t get_pack_checksum(const void* bytes, int count);

// writes a whole packet of payload length n into out; its length (n + 13), or -1 when
// n is outside 0..1500 or out has fewer than n + 13 bytes
int UdpPack_Pack(uint8_t type, uint32_t ip, uint16_t cmd, uint16_t id, const void* dat, int n, uint8_t* out,
                 int out_cap);
// an acknowledgement of id to ip: 13 bytes into out (room for 13 needed); 13 or -1
int UdpPack_PackAck(uint32_t ip, uint16_t id, uint8_t* out, int out_cap);
// reads a datagram as a packet: UDP_PACK_OK, or why not. The sum is checked for data packets
// only; the length bytes are not compared with the datagram length (peers rely on that).
int UdpPack_Unpack(const uint8_t* b, int len, UdpPackView* v);
