// The video service's camera server: the grant of the camera to a subscriber, its end, and
// the image adjust of the camera's levels.
#pragma once

#include <cstdint>

#include "app/video_service/ip_video_cs_control.h"

enum ip_camera_active { ip_camera_idle = 0, ip_camera_caller = 1, ip_camera_becalled = 2 };
struct ip_camera_server_state {
    int type;    // ip_camera_type
    int active;  // ip_camera_active
    uint32_t ip;
    int32_t dev_id;
};

// record zeroed, then the multicast server; its result
int ip_camera_control_init(void);
// (client, source id): 0 granted, -1 refused
int api_camera_server_multicast_apply_on(uint32_t client_ip, int dev_id);
// the last subscriber left: record cleared, the service told; 0
int api_camera_server_multicast_notify_off(void);
// applies the record's step or setting, data = the levels afterwards; 0
int api_camera_server_adjust(UDP_Image_t* rec);
int api_camera_server_adjust_reply(int32_t peer_ip, const UDP_Image_t* rec);

ip_camera_server_state IpCameraServer_View(void);
void IpCameraServer_ResetForTest(void);
