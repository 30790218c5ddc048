/*
 * Keeps one record of what the client is showing and changes it by subscribing to a multicast
 * server, following one redirect to a proxy, or playing the still picture. Each request works from
 * a copy of the record, talks to the multicast client or the player without the lock, and stores
 * the outcome afterwards. The lock therefore guards single reads and writes of the record, not a
 * whole switch from one source to another.
 */
#include "app/video_service/ip_video_control/ip_video_control.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/jpegcodec.h"
#include "board/unit_path.h"

namespace {

struct IpVideoControl_Run {
    std::mutex lock;
    ip_video_client_state rec{};
};
IpVideoControl_Run ipvc_run;

// Both values are passed whatever the format uses; printf ignores surplus arguments, so a format
// may name the address alone. The first conversion must take an unsigned and the second an int.
// Longer text is cut to LOG_TEXT_MAX characters.
void Log(const char* fmt, uint32_t ip, int extra = 0)
{
    char text[LOG_TEXT_MAX + 1];
    snprintf(text, sizeof text, fmt, unsigned(ip), extra);
    VideoService_Log(text);
}

void Store(int type, int active, uint32_t ip, int dev_id)
{
    std::lock_guard<std::mutex> g(ipvc_run.lock);
    ipvc_run.rec = {type, active, ip, dev_id};
}

// Hands out a copy, so callers can make slow requests without holding the lock.
ip_video_client_state Rec()
{
    std::lock_guard<std::mutex> g(ipvc_run.lock);
    return ipvc_run.rec;
}

// Marks the record as showing nothing before the request goes out, then blocks the caller for 100
// ms so that the old stream has time to stop before the next start. The result of the request is
// not looked at.
void DropMulticast(uint32_t server_ip)
{
    {
        std::lock_guard<std::mutex> g(ipvc_run.lock);
        ipvc_run.rec.type = ip_video_none;
    }
    api_one_video_client_desubscribe_req(server_ip);
    usleep(VIDEO_CLIENT_SWITCH_PAUSE_MS * 1000);
}

}  // namespace

int ip_video_control_init(void)
{
    Store(ip_video_none, ip_video_idle, 0, 0);
    return init_one_multicast_client();
}

int api_video_client_turn_on(int type, uint32_t server_ip, int dev_id, int period)
{
    const ip_video_client_state cur = Rec();
    if (type == ip_video_multicast) {
        if (cur.type == ip_video_multicast) {
            if (cur.server_ip == server_ip) return 0;  // already showing it
            DropMulticast(cur.server_ip);
        }
        Log("subscribe_req_to_0x%08x,period=%d...", server_ip, period);
        const int rc = api_one_video_client_subscribe_req(server_ip, dev_id, period);
        if (rc == VD_CLIENT_MSG_REQ_OK) {
            Store(ip_video_multicast, ip_video_caller, server_ip, dev_id);
            Log("subscribe_req_to_0x%08x ok!", server_ip);
            return 0;
        }
        // Only the redirect answer goes on from here. The proxy is asked once: if it redirects
        // again, that counts as a failure.
        if (rc != VD_CLIENT_MSG_REQ_TO_PROXY) {
            Log("subscribe_req_to_0x%08x er!", server_ip);
            return -1;
        }
        const uint32_t proxy = api_cur_video_server_proxy_ip();
        Log("subscribe_req_to_proxy:0x%08x", proxy);
        // a proxy answer that names nobody leaves nothing to show
        if (proxy == 0) return -1;
        if (api_one_video_client_subscribe_req(proxy, dev_id, period) == VD_CLIENT_MSG_REQ_OK) {
            // The record keeps the proxy's address, not the one asked for, because turning off
            // must unsubscribe from the unit that really serves the stream. A later turn-on for
            // the first address therefore does not match the record and subscribes anew.
            Store(ip_video_multicast, ip_video_caller, proxy, dev_id);
            Log("subscribe_req_to_proxy:0x%08x ok", proxy);
            return 0;
        }
        Log("subscribe_req_to_proxy:0x%08x er", proxy);
        return -1;
    }
    if (type == ip_video_file_play) {
        if (cur.type == ip_video_multicast) DropMulticast(cur.server_ip);
        // the player would show its background in place of a missing picture
        if (access(UnitPath(VIDEO_INNER_PLAY_JPG).c_str(), R_OK) != 0 || API_JpegPlaybackStart(VIDEO_INNER_PLAY_JPG) < 0)
            return -1;
        Store(ip_video_file_play, ip_video_caller, server_ip, dev_id);
        return 0;
    }
    // Any other type changes nothing and still reports 0.
    return 0;
}

int api_video_client_turn_off(void)
{
    const ip_video_client_state cur = Rec();
    if (cur.type == ip_video_file_play) {
        API_jpegPlaybackStop();
    } else if (cur.type == ip_video_multicast) {
        // The answer only picks the log text; the record is cleared and 0 returned whether or not
        // the server confirmed.
        const int rc = api_one_video_client_desubscribe_req(cur.server_ip);
        Log(rc == VD_CLIENT_MSG_CLOSE_OK ? "unsubscribe_req_to_0x%08x ok!" : "unsubscribe_req_to_0x%08x er!",
            cur.server_ip);
    }
    std::lock_guard<std::mutex> g(ipvc_run.lock);
    ipvc_run.rec.type = ip_video_none;
    ipvc_run.rec.active = ip_video_idle;
    return 0;
}

int api_video_client_multicast_notify_off(uint32_t server_ip)
{
    Log("multicast_off_from_0x%08x", server_ip);
    {
        // The inner block frees the lock before the service is told. std::mutex is not recursive,
        // so a call from there back into this record would hang if the lock were still held.
        std::lock_guard<std::mutex> g(ipvc_run.lock);
        ipvc_run.rec.type = ip_video_none;
        ipvc_run.rec.active = ip_video_idle;
    }
    return api_video_c_service_close_notify();
}

ip_video_client_state IpVideoClient_View(void) { return Rec(); }

void IpVideoClient_ResetForTest(void) { Store(ip_video_none, ip_video_idle, 0, 0); }
