/*
 * Records whether the camera is granted to multicast clients and carries out their image adjust
 * requests. A grant is recorded once the video service has accepted it; at the end the record is
 * reset before the service is told. For an adjust, one UDP_Image_t serves as request and answer:
 * it is decoded, its levels are overwritten with the result, and it is packed again for the reply.
 * The lock here covers the grant record alone, as the image levels have their own in
 * obj_adjust.cpp.
 */
#include "app/video_service/ip_camera_control/ip_camera_control.h"

#include <mutex>

#include "app/byte_order.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

namespace {

struct IpCameraControl_Run {
    std::mutex lock;
    ip_camera_server_state rec{};
};
IpCameraControl_Run ipcc_run;

// Undoes the packing of ScreenAdjust: 0x070503 becomes contrast 3, brightness 5, colour 7.
void Levels(UDP_Image_t* rec, int packed)
{
    rec->data.logContrastCnt = uint8_t(packed);
    rec->data.logBrightCnt = uint8_t(packed >> 8);
    rec->data.logColorCnt = uint8_t(packed >> 16);
}

}  // namespace

int ip_camera_control_init(void)
{
    {
        // The inner block frees the lock before the multicast server is started.
        std::lock_guard<std::mutex> g(ipcc_run.lock);
        ipcc_run.rec = {};
    }
    return init_one_multicast_server();
}

int api_camera_server_multicast_apply_on(uint32_t client_ip, int dev_id)
{
    if (api_video_s_service_start_apply(ip_camera_multicast, client_ip, dev_id) != 0) return -1;
    std::lock_guard<std::mutex> g(ipcc_run.lock);
    // The ip field is carried over from the old record; client_ip goes to the service only.
    ipcc_run.rec = {ip_camera_multicast, ip_camera_becalled, ipcc_run.rec.ip, dev_id};
    return 0;
}

int api_camera_server_multicast_notify_off(void)
{
    {
        std::lock_guard<std::mutex> g(ipcc_run.lock);
        // Only type and active are reset; ip and dev_id keep their last values.
        ipcc_run.rec.type = ip_camera_none;
        ipcc_run.rec.active = ip_camera_idle;
    }
    return api_video_s_service_close_notify();
}

int api_camera_server_adjust(UDP_Image_t* rec)
{
    // For a single level, any other direction changes nothing and leaves the record's data as it
    // came.
    const bool step = rec->dir == ADJ_DEC || rec->dir == ADJ_INC;
    const bool inc = rec->dir == ADJ_INC;
    switch (rec->type) {
    case ADJ_CONTRAST:
        if (step) Levels(rec, inc ? SetImageContrastInc() : SetImageContrastDec());
        break;
    case ADJ_BRIGHT:
        if (step) Levels(rec, inc ? SetImageBrightInc() : SetImageBrightDec());
        break;
    case ADJ_COLOR:
        if (step) Levels(rec, inc ? SetImageColorInc() : SetImageColorDec());
        break;
    case ADJ_ALL:
        if (rec->dir == ADJ_GET) {
            // Prefilled because a failed read leaves the array alone: the answer is then 5, 5, 5.
            // A successful read passes on the stored values unbounded.
            uint8_t para[3] = {IMAGE_LEVEL_DEFAULT, IMAGE_LEVEL_DEFAULT, IMAGE_LEVEL_DEFAULT};
            ReadImagePara(para);
            rec->data = {para[0], para[1], para[2]};
        } else if (rec->dir == ADJ_SET) {
            // The answer holds the levels now in force, not those asked for: a requested 12 comes
            // back as 5.
            Levels(rec, SetImageAllValue(rec->data.logContrastCnt, rec->data.logBrightCnt, rec->data.logColorCnt));
        }
        break;
    default: break;
    }
    return 0;
}

int api_camera_server_adjust_reply(int32_t peer_ip, const UDP_Image_t* rec)
{
    uint8_t b[UDP_IMAGE_LEN];
    UdpImage_Pack(*rec, b);
    const int rc = api_udp_k4_ipc_send_data(peer_ip, VIDEO_ADJUST_REPLY_CMD, b, sizeof b);
    if (rc != 0) TRACE_PRINT("image adjust reply to %08x not acknowledged\n", unsigned(peer_ip));
    return rc;
}

int UdpImage_Pack(const UDP_Image_t& m, uint8_t* out)
{
    // Written field by field, little-endian, so the layout does not depend on the host's padding
    // or byte order. The caller provides UDP_IMAGE_LEN bytes.
    PutLe32(out, m.dir);
    PutLe32(out + 4, m.type);
    out[8] = m.data.logContrastCnt;
    out[9] = m.data.logBrightCnt;
    out[10] = m.data.logColorCnt;
    out[11] = m.pad;
    PutLe32(out + 12, m.state);
    return UDP_IMAGE_LEN;
}

int UdpImage_Unpack(const uint8_t* b, int len, UDP_Image_t* m)
{
    // A short message leaves m untouched; in a longer one the extra bytes are ignored.
    if (!b || len < UDP_IMAGE_LEN) return -1;
    m->dir = GetLe32(b);
    m->type = GetLe32(b + 4);
    m->data = {b[8], b[9], b[10]};
    m->pad = b[11];
    m->state = GetLe32(b + 12);
    return 0;
}

ip_camera_server_state IpCameraServer_View(void)
{
    std::lock_guard<std::mutex> g(ipcc_run.lock);
    return ipcc_run.rec;
}

void IpCameraServer_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(ipcc_run.lock);
    ipcc_run.rec = {};
}
