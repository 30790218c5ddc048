/*
 * Keeps the unit's video role, idle, client or server, and hands the actual work to the client and
 * camera modules. Client turn-on and turn-off, server start and the two close notices change the
 * role under one mutex and post a notice after letting it go. Whether the unit may serve hangs on
 * proxy_en in the proxy record: it starts at 0, which refuses a server start, and
 * init_video_cs_service sets it to 1.
 */
#include "app/video_service/ip_video_cs_control.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

#include "app/audio_service/IP_Audio_Capture.h"
#include "app/audio_service/IP_Audio_Playback.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_reply.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_video_control/ip_video_control.h"
#include "app/video_service/ip_video_control/video_displaye_controller.h"

namespace {

struct VideoCs_Run {
    std::mutex lock;  // the records below, each read and change whole
    VIDEO_CS_STATE global_cs_state = VIDEO_CS_IDLE;
    int video_c_type = ip_video_none;
    int video_s_type = ip_camera_none;
    // Not cleared when the server role ends, so it has a meaning only in the state
    // VIDEO_CS_SERVER.
    int32_t video_source_id = 0;
    // proxy_en 1 makes is_video_server_available true and 2 makes is_video_server_proxy_enable
    // true, so the two are never true together; 0 gives neither.
    VIDEO_PROXY one_video_proxy{};
};
VideoCs_Run vcs_run;

void Notice(uint8_t type) { API_one_message_to_suvey_queue(type, 0); }

uint32_t PresetProxyIp()
{
    in_addr a{};
    const std::string s = Settings_Get("video_proxy_ip");
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) {
        TRACE_E("video_proxy_ip \"%s\" is no IPv4 address, 0.0.0.0 used", s.c_str());
        return 0;
    }
    return a.s_addr;
}

}  // namespace

void VideoService_Log(const char* text)
{
    // Holds LOG_TEXT_MAX characters and the terminator; longer text is cut, and the trace and the
    // log get the same cut text.
    char cut[LOG_TEXT_MAX + 1];
    snprintf(cut, sizeof cut, "%s", text);
    TRACE_TAG("S_VSRV", "%s", cut);
    API_add_log_item(0, "S_VSRV", cut, nullptr);
}

int init_video_cs_service(void)
{
    ip_video_control_init();
    ip_camera_control_init();
    zaf_VideoCaptureController();
    zaf_VideoDisplayerController();
    audio_to_process_state_init();
    audio_fm_process_state_init();
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        vcs_run.global_cs_state = VIDEO_CS_IDLE;
        vcs_run.video_c_type = ip_video_none;
        vcs_run.video_s_type = ip_camera_none;
    }
    // The record is stored with proxy_en 0 and enabled afterwards. The other order would lose the
    // flag, because set_video_server_proxy replaces the whole record.
    const VIDEO_PROXY p = {.proxy_en = 0, .proxy_type = PROXY_MULTICAST, .proxy_ip = PresetProxyIp()};
    set_video_server_proxy(&p);
    enable_video_server();
    return 0;
}

int api_get_video_cs_service_state(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.global_cs_state;
}

int api_get_video_c_type(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.video_c_type;
}

int api_get_video_s_service_dev_id(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.video_source_id;
}

int api_video_c_service_turn_on(int type, uint32_t server_ip, int dev_id, int period)
{
    // Done before the record is touched and without the lock, so a failed turn-on leaves the role
    // as it was and posts no notice.
    if (api_video_client_turn_on(type, server_ip, dev_id, period) != 0) return -1;
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        vcs_run.global_cs_state = VIDEO_CS_CLIENT;
        vcs_run.video_c_type = type;
    }
    Notice(VIDEO_NOTICE_CLIENT_ON);
    return 0;
}

// The notice is posted and 0 returned even when no client was on.
int api_video_c_service_turn_off(void)
{
    const int state = api_get_video_cs_service_state();
    // only a client role ends here: a live server role has its own end
    if (state == VIDEO_CS_CLIENT || state == VIDEO_CS_BOTH) api_video_client_turn_off();
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        vcs_run.video_c_type = ip_video_none;
        // A unit in the state SERVER stays SERVER here and only has its client type cleared; from
        // CLIENT it goes to IDLE.
        if (vcs_run.global_cs_state != VIDEO_CS_SERVER) vcs_run.global_cs_state = VIDEO_CS_IDLE;
    }
    Notice(VIDEO_NOTICE_CLIENT_OFF);
    return 0;
}

// Returns 0 when the unit serves dev_id, -1 when serving is disabled or another source is being
// served, and 1 when the unit shows video itself. While source 2 is served, a request for 2 gets 0
// and one for 3 gets -1.
int api_video_s_service_start_apply(int type, uint32_t, int dev_id)
{
    if (!is_video_server_available()) return -1;
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        switch (vcs_run.global_cs_state) {
        case VIDEO_CS_IDLE:
            vcs_run.video_s_type = type;
            vcs_run.video_source_id = dev_id;
            vcs_run.global_cs_state = VIDEO_CS_SERVER;
            break;
        case VIDEO_CS_SERVER: return dev_id == vcs_run.video_source_id ? 0 : -1;
        default: return 1;  // a unit that shows video does not serve
        }
    }
    // Reached only on the step from IDLE to SERVER, so further viewers of the same source cause no
    // new notice.
    Notice(VIDEO_NOTICE_SERVER_ON);
    return 0;
}

// Empties the subscriber list but leaves the role alone; api_video_s_service_close_notify is what
// sets it to IDLE and posts the notice.
int api_video_s_service_turn_off(void)
{
    delete_all_userlist();
    return 0;
}

// Only records that the client has ended; unlike api_video_c_service_turn_off it does not call the
// client to stop it.
int api_video_c_service_close_notify(void)
{
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        vcs_run.global_cs_state = VIDEO_CS_IDLE;
        vcs_run.video_c_type = ip_video_none;
    }
    Notice(VIDEO_NOTICE_CLIENT_CLOSED);
    return 0;
}

int api_video_s_service_close_notify(void)
{
    {
        std::lock_guard<std::mutex> g(vcs_run.lock);
        vcs_run.global_cs_state = VIDEO_CS_IDLE;
        vcs_run.video_s_type = ip_camera_none;
    }
    Notice(VIDEO_NOTICE_SERVER_OFF);
    return 0;
}

int api_video_s_service_adjust(UDP_Image_t* rec)
{
    // a PC tool or a viewer of this camera may adjust it; a unit showing another's video not
    const int state = api_get_video_cs_service_state();
    // VIDEO_CS_BOTH is refused like VIDEO_CS_CLIENT, and rec is then not passed on.
    if (state != VIDEO_CS_IDLE && state != VIDEO_CS_SERVER) return -1;
    return api_camera_server_adjust(rec);
}

int api_video_s_service_adjust_reply(int32_t peer_ip, const UDP_Image_t* rec)
{
    return api_camera_server_adjust_reply(peer_ip, rec);
}

// A null p gives -1 and keeps the old record. Otherwise proxy_en is replaced too, so the caller's
// value decides whether the unit serves.
int set_video_server_proxy(const VIDEO_PROXY* p)
{
    if (!p) return -1;
    std::lock_guard<std::mutex> g(vcs_run.lock);
    vcs_run.one_video_proxy = *p;
    return 0;
}

void enable_video_server(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    // Replaces a 2 as well, after which is_video_server_proxy_enable returns 0.
    vcs_run.one_video_proxy.proxy_en = 1;
}

int is_video_server_available(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.one_video_proxy.proxy_en == 1;
}

int is_video_server_proxy_enable(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.one_video_proxy.proxy_en == 2;
}

uint32_t get_video_server_proxy_ip(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    return vcs_run.one_video_proxy.proxy_ip;
}

// Clears the records and stops no client or server. proxy_en ends at 0, so server starts are
// refused until it is set again.
void VideoService_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(vcs_run.lock);
    vcs_run.global_cs_state = VIDEO_CS_IDLE;
    vcs_run.video_c_type = ip_video_none;
    vcs_run.video_s_type = ip_camera_none;
    vcs_run.video_source_id = 0;
    vcs_run.one_video_proxy = {};
}
