// The capture and encode thread: camera frames encoded to H.264 and handed to the RTP
// senders, the recorder, the snapshot hook and the LAN video group (as "SWITCH" fragments).
// The capture controller starts it and stops it by the capture state.
#pragma once

#include <cstdint>

#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"

struct H264_ENC_VIDEO_PARA {
    uint32_t width;
    uint32_t height;
};

// the camera picture size the encoder works from: 640 x 480
H264_ENC_VIDEO_PARA GetH264EncVideo(void);
// the encoder profile for a start with RTP video mode on or off
ENCODE_PROFILE_t GetH264EncVideoPara(bool rtp_video);

// The two programs' forms of the thread, one row per program.
struct CaptureForm {
    bool rtp_senders;      // coded frames go to the RTP senders
    bool reduced_profile;  // RTP video mode starts the encoder with the reduced profile
    bool trigger_next;     // the camera buffer is queued again after the fragments are sent
    int stop_pause_ms;     // DisableCapture's wait between the stop state and the join
};
const CaptureForm& Capture_Form();

// the thread body (arg unused); runs while the capture state is RUN, returns nullptr
void* zaf_TaskProcessEvent_H264_enc(void* arg);
