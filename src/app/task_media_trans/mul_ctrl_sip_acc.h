// Multi-control by SIP account: a LAN device that knows this unit by its SIP account asks for
// its camera as RTP (unicast or multicast) or pauses the WAN stream, with command 0x8888 on
// the device-search channel; answered with DEVICE_SEARCH_MULCTRL_RSP.
#pragma once

#include <cstdint>

constexpr int MULCTRL_ACCOUNT_LEN = 20;
constexpr int MULCTRL_REQ_HEAD_LEN = 24;       // account, code, item length
constexpr int MULCTRL_RSP_HEAD_LEN = 26;       // account, code, 0, item length
constexpr int MULCTRL_RSP_ITEMS_MAX = 128;
constexpr int MULCTRL_ADDR_MAX = 15;           // dotted IPv4
constexpr int MULCTRL_UNICAST_MAX = 16;        // unicast receivers a start may add up to
constexpr const char* MULCTRL_VIDEO_GROUP = "236.6.9.1";
constexpr const char* MULCTRL_AUDIO_GROUP = "236.6.9.2";
constexpr int MULCTRL_VIDEO_PORT = 28080;
constexpr int MULCTRL_AUDIO_PORT = 28081;

enum MulCtrlCode : uint16_t {
    MULCTRL_START = 1,
    MULCTRL_STARTED = 2,
    MULCTRL_PAUSE = 3,
    MULCTRL_PAUSED = 4,
};

enum MulCtrlAction : int {
    MULCTRL_NONE = 0,   // nothing, no answer
    MULCTRL_DO_PAUSE,
    MULCTRL_DO_START,
};

// what one request asks, and the answer to it
struct MulCtrlPlan {
    int action;
    bool video_multicast, audio_multicast;
    char video_addr[MULCTRL_ADDR_MAX + 1];  // the group, or the unicast receiver
    int video_port, audio_port;
    uint8_t answer[MULCTRL_RSP_HEAD_LEN + MULCTRL_RSP_ITEMS_MAX];
    int answer_len;
};

// plans the request from sender (dotted IPv4 text) against this unit's account; pure
void MulCtrlBySipAcc_Plan(const char* own_account, const char* sender, const uint8_t* req, int len, MulCtrlPlan* plan);

// the 0x8888 handler of the device-search instance: sender in network order
void MulCtrlBySipAccReqProcess(uint32_t sender, const uint8_t* payload, int len);
