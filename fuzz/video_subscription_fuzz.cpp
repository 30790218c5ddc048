// The video subscription analysers of both instances and the image adjust command, over any
// received packet. The instances are not started: every answer they try to send fails at once.
// Byte 0 picks the receiver (client, server, adjust); the rest is the packet as the receive
// queue holds it (or, for the adjust, the payload of a port-25000 command).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/trace.h"
#include "app/task_survey/survey_video.h"
#include "app/video_service/ip_camera_control/ip_camera_control.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_cs_control.h"

namespace {

void Silent(const char*, size_t) {}

int NoStream(uint32_t, uint16_t) { return 0; }
int NoStop() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Trace_SetSink(Silent);
    if (size < 1 || size > 1600) return 0;
    SubscriberList_ManualPassesForTest(true);
    VideoMulticastServer_SetPauseForTest(0);
    VideoMulticastServer_SetStreamForTest(NoStream, NoStop);
    enable_video_server();
    uint8_t buf[1600];
    const int n = int(size - 1);
    memcpy(buf, data + 1, size_t(n));
    switch (data[0] % 3) {
    case 0: client_recv_busines_anaylasis(buf, n); break;
    case 1: server_recv_busines_anaylasis(buf, n); break;
    default: {
        UDP_MSG_TYPE m{};
        m.head = {10, 13, 0, 0};
        m.cmd = VIDEO_ADJUST_CMD;
        m.target_ip = 0x0100007F;
        m.len = n > UDP_MSG_PBUF_BYTES ? UDP_MSG_PBUF_BYTES : n;
        memcpy(m.pbuf, buf, size_t(m.len));
        UdpSurvey_ImageAdjust(m);
        break;
    }
    }
    // what a packet left behind goes, so the next one starts from the same place
    SubscriberList_ResetForTest();
    VideoService_ResetForTest();
    IpCameraServer_ResetForTest();
    return 0;
}
