// The video service: whether this unit shows another unit's video (client), serves its own
// camera (server) or neither; the turn-on and turn-off of the client, the grant of the server
// role, the notices 106, 107, 110, 111 and 112 to the control task, the image adjust of
// command 0x0010, and the video proxy setting.
#pragma once

#include <cstdint>

enum VIDEO_CS_STATE { VIDEO_CS_IDLE = 0, VIDEO_CS_CLIENT = 1, VIDEO_CS_SERVER = 2, VIDEO_CS_BOTH = 3 };
enum ip_video_type {
    ip_video_none = 0,
    ip_video_multicast = 1,
    ip_video_kelpdrome = 2,
    ip_video_unicast = 3,
    ip_video_file_play = 4,
};
enum ip_camera_type {
    ip_camera_none = 0,
    ip_camera_local = 1,
    ip_camera_multicast = 2,
    ip_camera_kelpdrome = 3,
    ip_camera_unicast = 4,
};

// the notices to the control task
constexpr uint8_t VIDEO_NOTICE_SERVER_ON = 106;
constexpr uint8_t VIDEO_NOTICE_SERVER_OFF = 107;
constexpr uint8_t VIDEO_NOTICE_CLIENT_ON = 110;
constexpr uint8_t VIDEO_NOTICE_CLIENT_OFF = 111;
constexpr uint8_t VIDEO_NOTICE_CLIENT_CLOSED = 112;

constexpr uint16_t VIDEO_ADJUST_CMD = 0x0010;
constexpr uint16_t VIDEO_ADJUST_REPLY_CMD = 0x0090;

enum Dir_ype_t { ADJ_GET = 0, ADJ_SET = 1, ADJ_DEC = 2, ADJ_INC = 3 };
struct ImagePara_s {
    uint8_t logContrastCnt;
    uint8_t logBrightCnt;
    uint8_t logColorCnt;
};
// 16 bytes on the wire: dir, type, the three levels, padding (echoed), state
struct UDP_Image_t {
    uint32_t dir;
    uint32_t type;
    ImagePara_s data;
    uint8_t pad;
    uint32_t state;  // in the reply: 0 done, 1 refused
};
constexpr int UDP_IMAGE_LEN = 16;
// 16, and 0 or -1 when the payload is shorter than the record
int UdpImage_Pack(const UDP_Image_t& m, uint8_t* out);
int UdpImage_Unpack(const uint8_t* b, int len, UDP_Image_t* m);

enum VIDEO_PROXY_TYPE { PROXY_NONE = 0, PROXY_UNICAST = 1, PROXY_MULTICAST = 2, PROXY_KELPDROME = 3, PROXY_ONVIF = 4 };
struct VIDEO_PROXY {
    int32_t proxy_en;  // 0 server unavailable, 1 available, 2 through a proxy
    VIDEO_PROXY_TYPE proxy_type;
    uint32_t proxy_ip;
};

// start-up: client, server, the capture and display controllers, the talk-audio states, IDLE,
// the proxy setting; 0
int init_video_cs_service(void);

int api_get_video_cs_service_state(void);
int api_get_video_c_type(void);
int api_get_video_s_service_dev_id(void);

// (type, server, source id, period s): 0 on (state CLIENT, notice 110), -1 nothing changed
int api_video_c_service_turn_on(int type, uint32_t server_ip, int dev_id, int period);
// ends a client role, then notice 111 always; 0
int api_video_c_service_turn_off(void);
// (type, client, source id): 0 granted, -1 or 1 refused
int api_video_s_service_start_apply(int type, uint32_t client_ip, int dev_id);
// ends every subscription; 0
int api_video_s_service_turn_off(void);
int api_video_c_service_close_notify(void);
int api_video_s_service_close_notify(void);
// 0 applied, -1 refused in this state
int api_video_s_service_adjust(UDP_Image_t* rec);
// the record back to the peer as 0x0090; the send's result
int api_video_s_service_adjust_reply(int32_t peer_ip, const UDP_Image_t* rec);

int set_video_server_proxy(const VIDEO_PROXY* p);
void enable_video_server(void);
int is_video_server_available(void);
int is_video_server_proxy_enable(void);
uint32_t get_video_server_proxy_ip(void);

// business-log item of the service (level 0, "S_VSRV"), also traced
constexpr int LOG_TEXT_MAX = 82;
void VideoService_Log(const char* text);

// ---- tests ----
// back to IDLE, records and proxy cleared (the instances are reset by their own modules)
void VideoService_ResetForTest(void);
