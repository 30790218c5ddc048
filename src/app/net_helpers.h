// Small helpers of every networking module, on the unit's one Ethernet interface "eth0".
// Interface names are the unit's own: "eth0" stands for UnitIfaceName("eth0") on a PC.
// IPv4 addresses travel as 32-bit integers in network byte order, as a socket address holds them.
#pragma once

#include <sys/select.h>

#include <cstdint>

// select() repeated while it is interrupted by a signal; otherwise as select()
int select_ex(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);

// a plain IPv4 UDP socket, not bound; descriptor or -1
int create_trs_udp_socket();
// UDP socket with address reuse, bound to the device and port, multicast loop on; descriptor or -1
int create_rcv_udp_socket(const char* ifname, unsigned short port, int block);
// clears (is_block != 0) or sets the non-blocking flag; 0 or -1
int set_block_io(int fd, int is_block);
// adds membership of the dotted group on the interface; 0 or -1
int join_multicast_group(const char* ifname, int fd, const char* group);
// drops membership of the dotted group on the interface; 0 or -1
int leave_multicast_group(const char* ifname, int fd, const char* group);

// eth0's IPv4 address (network order), or -1
int GetLocalIp();
// the same, and its dotted form (up to 16 bytes) in text
int GetLocalIpStr(char* text);
// eth0's hardware address into mac[6]; 0 or -1
int GetLocalMac(uint8_t* mac);
// eth0's hardware address as "xx:xx:xx:xx:xx:xx" (18 bytes with the terminator); 0 or -1
int GetLocalMacStr(char* text);
// eth0's netmask (network order), or -1
int GetLocalMaskAddr();
// dotted text to address (network order) in *out; 0 (out as inet_pton leaves it on bad text)
int ConvertIpStr2IpInt(const char* text, int* out);

// address, index and MAC of the interface; 0 or -1
int read_interface(const char* ifname, int* ifindex, uint32_t* addr, uint8_t* mac);
// ARP probe of yiaddr: 1 another host answered, 0 none within 2 s, -1 socket failure
int arpping(uint32_t yiaddr, uint32_t ip, const uint8_t* mac, const char* ifname);
// 1 when another host answers an ARP probe of addr from eth0, else 0
int check_ip(uint32_t addr);
// check_ip after re-reading eth0; 0 with a trace when eth0 cannot be read (no address yet)
int check_ip_repeat(uint32_t addr);

// ARP probe frame: 60 bytes, packed and unpacked field by field
struct arpMsg {
    uint8_t h_dest[6];
    uint8_t h_source[6];
    uint16_t h_proto;
    uint16_t htype;
    uint16_t ptype;
    uint8_t hlen;
    uint8_t plen;
    uint16_t operation;
    uint8_t sHaddr[6];
    uint32_t sInaddr;  // network order
    uint8_t tHaddr[6];
    uint32_t tInaddr;  // network order
};
constexpr int ARP_MSG_LEN = 60;
// writes the 60-byte frame
void ArpMsg_Pack(const arpMsg& m, uint8_t* out);
// 0 unpacked, -1 when fewer than 42 bytes
int ArpMsg_Unpack(const uint8_t* b, int len, arpMsg* m);
