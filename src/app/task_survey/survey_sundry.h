// The control task's own system messages: the call-link record, log items, the unit's address
// and extend mode, key events, remote debug, the factory reset, the echo and fish-eye; the
// fish-eye relays between the co-processor and the call's or monitor's peer; the factory reset
// shared with key control; the video switches of the debug task.
#pragma once

#include <cstdint>

enum SURVEY_SUNDRY_TYPE : uint8_t {
    SUNDRY_CALL_LINK = 100,
    SUNDRY_LOG_ITEM = 101,
    SUNDRY_LOCAL_IP = 103,
    SUNDRY_KEY_EVENT = 114,
    SUNDRY_REMOTE_DEBUG = 115,
    SUNDRY_FACTORY_RESET = 116,
    SUNDRY_EXTEND_MODE = 117,
    SUNDRY_ECHO = 121,
    SUNDRY_FISHEYE = 125,
};
enum SURVEY_FISHEYE_SUB : uint8_t { FISHEYE_SUB_REPORT = 1, FISHEYE_SUB_CTRL = 2 };
constexpr int FISHEYE_MSG_LEN = 10;
constexpr int FISHEYE_CTRL_LEN = 5;
constexpr int FISHEYE_REPORT_LEN = 2;
constexpr int FISHEYE_MONITOR_ID_BASE = 51;  // byte 8 while serving a monitoring peer

// bytes of a sundry message after its head: a message from the co-processor carries its sum
// byte, one posted by another task of this unit does not
int Survey_SundryPayloadLen(const uint8_t* msg, int len);

// sundry handlers (message, length as received), control task's thread
void Survey_CallLinkMsg(const uint8_t* msg, int len);
void Survey_LogItemMsg(const uint8_t* msg, int len);
void Survey_LogItemMsgTraced(const uint8_t* msg, int len);  // tarvisk: traced first
void Survey_LocalIpMsg(const uint8_t* msg, int len);
void Survey_KeyEventMsg(const uint8_t* msg, int len);
void Survey_RemoteDebugMsg(const uint8_t* msg, int len);
void Survey_FactoryResetMsg(const uint8_t* msg, int len);
void Survey_ExtendModeMsg(const uint8_t* msg, int len);
void Survey_EchoMsg(const uint8_t* msg, int len);
void Survey_FishEyeMsg(const uint8_t* msg, int len);

// fish-eye from the network (the call-command analyzer): the 10-byte message to the
// co-processor, nothing when the unit is neither in the call role nor serving/monitoring
void Net_Recv_FishEye_Ctrl(const uint8_t* bytes, int len);
void Net_Recv_FishEye_Report(const uint8_t* bytes, int len);
// fish-eye from the co-processor towards the call's or the monitor's peer
void Unit_Recv_FishEye_Ctrl(const uint8_t* bytes, int len);
void Unit_Recv_FishEye_Report(const uint8_t* bytes, int len);

// node id 199, property defaults, resource files and registry, divert and SIP files, NAND
// photos, the IP-camera list, with_log: the business log, then request 81 (reboot)
void Unit_FactoryReset(bool with_log);

// the video client service off; on does nothing (0)
int API_VIDEO_C_SERVICE_TURN_OFF_MULTICAST(void);
int API_VIDEO_C_SERVICE_TURN_ON_MULTICAST(void);
