#include "app/video_service/ip_camera_control/video_multicast_server.h"

#include <atomic>

namespace {

struct VideoMulticastServer_Run {
    std::atomic<int> rtp_video{0};
};
VideoMulticastServer_Run vms_run;

}  // namespace

int JudgeIsRtpVideo(void) { return vms_run.rtp_video.load() ? 1 : 0; }

void VideoMulticastServer_SetRtpVideo(int on) { vms_run.rtp_video.store(on ? 1 : 0); }
