// Task 21, the address task: with DHCP off (property 58 = 0) the network script sets a static
// address; with DHCP on an outside helper behind "/tmp/autoip_server_socket" obtains one and
// reports its state. A 2 s link watchdog restarts the helper after a longer link loss.
#pragma once

#include <cstdint>
#include <vector>

constexpr const char* AUTOIP_SOCKET_PATH = "/tmp/autoip_server_socket";
constexpr int DHCP_TIMER_TICKS = 80;       // 2 s
constexpr int DHCP_HELPER_PAUSE_MS = 2000; // between close and open, and before the script
constexpr int DHCP_LOSS_PERIODS = 5;       // above this many down periods a returning link refreshes
constexpr int AUTOIP_REQUEST_LEN = 14;
constexpr int AUTOIP_MESSAGE_LEN = 2;      // helper messages: type and value

enum DhcpMsgType : uint8_t {
    DHCP_MSG_REFRESH = 0,
    DHCP_MSG_SAVE_ENABLE = 1,
    DHCP_MSG_HELPER_STATE = 2,
    DHCP_MSG_REFRESH_TOO = 3,
};
enum AutoIpCmd : uint8_t { AUTOIP_OPEN = 1, AUTOIP_CLOSE = 2 };
enum AutoIpAnswer : uint8_t { S2C_AUTOIP_STATE_UPDATE = 3, S2C_AUTOIP_OPEN_RSP = 0x81, S2C_AUTOIP_CLOSE_RSP = 0x82 };
constexpr uint8_t AUTOIP_STATE_WATCHED = 2;  // the helper state in which the link watchdog acts

// creates task 21 over its queues and starts its thread; 0, or -1
int zaf_TaskInit_DHCP(void);
void* vdp_DHCP_task(void* task);
// handler of task 21's queue: {21, source, type, value}
void vdp_DHCP_mesg_data_process(uint8_t* msg, int len);
// post messages 0 and 1 to task 21, from any thread; 0 posted
int API_DHCP_Refresh(void);
int API_DHCP_SaveEnable(int on);
// applies property 58: on posts a refresh; off closes the helper, waits 2 s, runs the network
// script and rebuilds the version record
void LoadDHCP_Enable(void);
// the DHCP switch as last loaded
int DHCP_State(void);
// the helper's last state
int DHCP_IpActionType(void);

// the 14-byte request: open for "eth0" with 10 and 300, or close
void AutoIpRequest_Pack(uint8_t cmd, uint8_t out[AUTOIP_REQUEST_LEN]);

// re-frames the helper's bytes into its 2-byte messages across reads; an unknown type drops
// what is buffered (traced)
struct AutoIpFramer {
    uint8_t buf[AUTOIP_MESSAGE_LEN] = {};
    int have = 0;
};
// feeds one read; each complete message goes to out as {type, value}
void AutoIpFramer_Feed(AutoIpFramer* f, const uint8_t* bytes, int count, std::vector<uint8_t>* out);

// the receive handler of the helper link: answers traced, state updates posted as type 2
void autoip_client_socket_recv_data(const uint8_t* bytes, int count);

// one 2 s step of the link watchdog in helper state `state` with the link up or not: 1 when
// a refresh is due
int DHCP_LinkWatchdog(int state, int link_up);
// the watchdog timer's callback (posts the refresh, re-armed while DHCP is on)
void dhcpEanbleTimerCallback(void);

// ends task 21 and its helper link, state as at power-on (tests only)
void DHCP_ResetForTest(void);
