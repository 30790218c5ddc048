// The video service's client: shows another unit's camera through a subscription, or the
// still picture when no stream can be had.
#pragma once

#include <cstdint>

constexpr const char* VIDEO_INNER_PLAY_JPG = "/mnt/nand1-2/Video_InnerPlay.jpg";
constexpr int VIDEO_CLIENT_SWITCH_PAUSE_MS = 100;  // after a desubscribe, before the next start

enum ip_video_active { ip_video_idle = 0, ip_video_caller = 1, ip_video_becalled = 2 };
struct ip_video_client_state {
    int type;    // ip_video_type
    int active;  // ip_video_active
    uint32_t server_ip;
    int32_t server_dev_id;
};

// record zeroed, then the multicast client; its result
int ip_video_control_init(void);
// 0 on, -1 not
int api_video_client_turn_on(int type, uint32_t server_ip, int dev_id, int period);
int api_video_client_turn_off(void);
// the far end ended the stream: record cleared, the service told; 0
int api_video_client_multicast_notify_off(uint32_t server_ip);

ip_video_client_state IpVideoClient_View(void);
void IpVideoClient_ResetForTest(void);
