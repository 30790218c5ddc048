// Three watchdogs that keep the unit reachable: network status polling (eth0's link and the
// SIP state on the net LED, every 0.5 s), the LAN heartbeat on 236.6.6.1 (a unit that hears no
// peer for 240 s restarts itself) and the SIP agent heartbeat (three unanswered: restart).
// Their timers run on the soft-timer thread, which only counts and posts: the poll's tool run,
// the counter file and the restart run on the module's network status thread, one poll at a time.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "os/os_timer.h"

constexpr int NET_STATUS_POLL_TICKS = 20;      // 0.5 s
constexpr int HEARTBEAT_TICKS = 40;            // 1 s
constexpr int HEARTBEAT_WAIT_S = 240;          // without a peer's heartbeat, then restart
constexpr int HEARTBEAT_REBOOT_MAX = 2;        // above this count of restarts in a row: keep quiet
constexpr int KELPDROME_HEART_PERIOD_S = 60;
constexpr int KELPDROME_HEART_MAX_AGE = 2;     // above this many unanswered: restart
constexpr int SIP_OFF_TIMER_START = 6;         // polls of fast flashing before the LED stays on
constexpr uint8_t NW_STATUS_UNKNOWN = 255;     // before the first poll; counts as up
constexpr int HEARTBEAT_REBOOT_PAUSE_MS = 500;
constexpr uint32_t HEARTBEAT_GROUP = 0xEC060601;  // 236.6.6.1, host order
constexpr const char* HEARTBEAT_DATA_FILE = "/mnt/nand1-2/HeartBeatServiceData";
constexpr const char* HEARTBEAT_DATA_KEY = "#HeartBeatRebootTimes = ";
constexpr int NET_STATUS_LINE_MAX = 249;  // characters of an "ifconfig" line looked at

// What the watchdogs need of the unit. The timers use the real modules; tests run the same
// steps on fakes.
struct HeartBeatEnv {
    int (*read_link)(void);           // 1 while eth0 has a running link, 0 not
    int (*sip_state)(void);           // 1 registered, 0 not (Get_SipAccount_State)
    int (*sip_err)(void);             // last registration error (Get_SipReg_ErrCode)
    void (*net_led)(int pattern);     // the net LED in normal mode (API_LedControl(0, pattern, 2, 0))
    uint16_t (*node_id)(void);        // the version record's node id
    uint8_t (*ip_method)(void);       // the version record's IP method (1 DHCP)
    int (*send_heartbeat)(const uint8_t* payload, int len);  // 0x9F01 to 236.6.6.1
    int (*agent_heartbeat)(void);     // API_kelpdrome_Apply_Heartbeat
    void (*reboot)(void);             // the restart: the unit's posts HeartBeatServiceDeviceReboot
};
// the unit's own record
extern const HeartBeatEnv HEARTBEAT_UNIT_ENV;

// ---- network status polling ----
// starts the network status thread, registers and starts the polling timer (start-up; 20
// ticks, tarvisk 25); 0, or -1 when the thread does not start or no timer is free
int NetworkStatus_Polling_Init(void);
// one poll with env (the timer callback runs it with the unit's record)
void NetworkStatus_Polling_Step(const HeartBeatEnv* env);
// tarvisk's poll: no SIP state; the net LED on or off when the link state changed
void NetworkStatus_LinkPolling_Step(const HeartBeatEnv* env);
// the polled link state: 1 running, 0 not, 255 before the first poll (counts as up)
int Get_NetLinkStatus(void);
// the timer's polls finished so far (a poll skipped while one still ran is not counted)
int NetStatus_PollsDone(void);
// non-zero while the link counts as up (255 included)
int NetLinkIsUp(void);
// 0 link up and registered, 1 link up and the last registration error 401, 2 otherwise
int Get_SipLinkStatus(void);
// 1 when the "ifconfig" output shows a running link ("RUNNING" within the first 249
// characters of a line), else 0
int NetStatus_OutputRunning(const std::string& output);
// runs "ifconfig eth0" and scans its output; 0 also when the tool cannot be started or is
// still running at its deadline (traced)
int NetStatus_ReadLink(void);

// ---- LAN heartbeat ----
// counters 0, reboot counter from its file, the network status thread (which writes that
// file) and the 40-tick timer started (task 100 at its start); 0, or -1 when no timer is free
int IPHeartBeatServiceInit(void);
// one second of the heartbeat service with env: the SIP agent check first, then the LAN one
void IPHeartBeatService_Step(const HeartBeatEnv* env);
// a peer's sign of life (a 0x9F01 heartbeat, a resource-transfer command): the cycle starts
// again and a non-zero reboot counter is cleared, in memory at once and in its file by the
// network status thread
void ReceiveHeartBeat(void);
// the SIP agent check of one second (run by the heartbeat step)
void KelpdromeHeartCheck(const HeartBeatEnv* env);
// the SIP agent answered its heartbeat
void Recv_KelpdromeHeartAck(void);
// restart message {100, 100, 81, 0, 1} queued to the co-processor, 500 ms, then "reboot"; the
// unit's heartbeats post it to the network status thread
void HeartBeatServiceDeviceReboot(void);

// the reboot counter of the file's text, 0 when the line is missing
int HeartBeat_ParseRebootTimes(const std::string& text);
// the reboot counter held in memory
int HeartBeat_RebootTimes(void);

// state as at power-on, timers forgotten, the network status thread ended (tests only)
void HeartBeat_ResetForTest(void);
