// Device identity: the serial number (which is also the MAC), the node id and the DIP-switch
// node id in the identity file, and the static network settings in the network script.
#pragma once

#include <cstdint>
#include <string>

constexpr const char* MFG_SN_FILE = "/mnt/nand1-1/mfg_sn";
constexpr const char* MFG_SN_TEMP_FILE = "/mnt/nand1-1/mfg_sn.temp";
constexpr const char* MFG_SN_BAK_FILE = "/mnt/nand1-1/mfg_sn.bak";
constexpr const char* ROUTE_SH_FILE = "/mnt/nand1-1/route.sh";
constexpr const char* ROUTE_TEMP_FILE = "/mnt/nand1-1/route.temp";

// AssertParam kinds
enum IdentityParamKind : int {
    IDENTITY_PARAM_MAC = 0,
    IDENTITY_PARAM_IP = 1,
    IDENTITY_PARAM_GATEWAY = 2,
    IDENTITY_PARAM_MASK = 3,
};

// 0 and the 6-byte serial (six zero bytes when the file has no serial line); 1 when there is
// no identity file or its serial is not 12 hexadecimal digits
int API_GetLocalSn(uint8_t sn[6]);
// the node id of the last "#ip_node_id" line, 0 when there is none or no file
uint16_t API_GetLocalIpNodeId(void);
// the DIP-switch node id of the last "#dip_set_node_id" line, 0 (none) when there is none or no file
uint16_t API_GetDipSetIpNodeId(void);

// 0 stored, 1 when the identity file or its temporary copy could not be written
int API_SetLocalSn(const uint8_t sn[6]);
// 0 stored, 1 when the identity file or its temporary copy could not be written
int API_SetLocalIpNodeId(uint16_t node_id);
// 0 stored (or already stored: the station leaves the file untouched, tarvisk rewrites it),
// 1 when the file could not be written
int API_SetDipSetIpNodeId(uint16_t node_id);

// the gateway of the network script's "#gateway" line (network order), -1 when missing
int GetLocalGateway(void);
// 1 when the network script was rewritten with the given values (null = unchanged),
// 0 when all are null, a value is not exactly an address or MAC, or the file failed
int SetNetWork(const char* mac, const char* ip, const char* mask, const char* gateway);
// 1 when the network script was run, 0 when it could not be started
int ResetNetWork(void);
// 1 when text is a valid MAC (kind 0: "xx:xx:xx:xx:xx:xx") or address (kinds 1-3:
// four decimal numbers 0-255 joined by '.', nothing before or after), else 0
int AssertParam(int kind, const char* text);

// 1 and the co-processor's 6-byte chip id; <= 0 when it did not answer (or not on a task's thread)
int RequestChipIdFromN329ToStm32(uint8_t chip_id[6]);
// start-up of identity: serial and MAC taken from the co-processor's chip id where they differ
void GetPhMFGSnInit(void);

// ---- the unit's network values, judged before any of them is written ----
// address, netmask and gateway in network order (0.0.0.0 where unknown or none), and the MAC
struct IdentityNetValues {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint8_t mac[6] = {};
};
// nullptr when the unit may go from the values it runs with (now) to next, else why not, for a
// trace. Each value that changes is judged, and address, netmask and gateway together when any
// of them changes: the address must be a unicast host (not in 0.0.0.0/8 or 127.0.0.0/8, not
// multicast or class E, not the network's own or broadcast address), the netmask contiguous,
// the gateway such a host inside the new subnet (an unchanged 0.0.0.0 gateway is none), the
// MAC neither multicast nor all zero. A value that does not change is not judged on its own.
const char* Identity_NetValuesFault(const IdentityNetValues& now, const IdentityNetValues& next);

// ---- address texts shared with the version record and the device search ----
// true and the address (network order) when text is four decimal numbers 0-255 joined by
// '.', leading zeros allowed ("192.168.001.050"), nothing else before or after
bool Identity_ParseIp(const char* text, uint32_t* addr);
// true and the 6 bytes when text is six hex pairs joined by ':'
bool Identity_ParseMac(const char* text, uint8_t mac[6]);
// "%03d.%03d.%03d.%03d" of a network-order address
std::string Identity_IpPadded(uint32_t addr);
// "%d.%d.%d.%d" of a network-order address
std::string Identity_IpPlain(uint32_t addr);
// "%02x:%02x:%02x:%02x:%02x:%02x"
std::string Identity_MacText(const uint8_t mac[6]);
// "%02x" per byte, 12 characters
std::string Identity_SnText(const uint8_t sn[6]);
