/*
 * Runs one capture session: it reads a camera frame, encodes it, hands the result to the RTP
 * senders and the recorder, offers the raw frame for a snapshot and sends the coded frame as UDP
 * fragments. The shared capture state steers it: the thread sets it to run once socket, camera and
 * encoder are ready, and the loop ends when it holds anything else. A table row per program
 * decides whether the RTP senders are fed and whether this loop queues the camera buffer again.
 */
#include "app/video_service/ip_camera_control/capture_procsee.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/net_helpers.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/jpegcodec.h"
#include "app/video_service/rtp_video_send.h"
#include "app/video_service/udp_fragment_opt.h"
#include "os/os_q.h"

namespace {

constexpr uint32_t kFragmentGapMs = 50;

// the profile's rows: the normal stream and the reduced one of RTP video mode
const ENCODE_PROFILE_t kProfileNormal = {.bit_rate = 800000, .width = 640, .height = 480, .framerate = 15,
                                         .frame_rate_base = 1, .gop_size = 31, .qmax = 40, .qmin = 0, .quant = 30,
                                         .key_frame = 40};
const ENCODE_PROFILE_t kProfileRtpVideo = {.bit_rate = 500000, .width = 320, .height = 240, .framerate = 15,
                                           .frame_rate_base = 1, .gop_size = 31, .qmax = 40, .qmin = 0,
                                           .quant = 30, .key_frame = 40};

// by ProgramKind: the test program has no RTP, one profile, and requeues after sending
const CaptureForm kCaptureForms[] = {
    {.rtp_senders = true, .reduced_profile = true, .trigger_next = false, .stop_pause_ms = 100},
    {.rtp_senders = false, .reduced_profile = false, .trigger_next = true, .stop_pause_ms = 0},
};

// the loop's stop state, also looked at between the camera's sync retries
bool CaptureStopped() { return GetCaptureState() != CAPUTRE_RUN; }

void TraceLine(int line, const char* fn) { TRACE_PRINT("%s(%d)-<%s> \n", "capture_procsee", line, fn); }

// What the thread holds open; closed on every way out of it.
struct H264EncCleanup {
    ENCODE_OBJ_t encoder;
    ENCODE_OBJ_t camera;
    int sd = -1;
    ~H264EncCleanup()
    {
        // A null Data or a descriptor of -1 marks something that was not opened, so this also
        // serves a start that ended halfway.
        if (encoder.Data) CloseH264Enc(&encoder);
        if (camera.Data) CloseV4LDevice(&camera);
        if (sd >= 0) close(sd);
        TraceLine(__LINE__, "H264EncCleanup");
    }
};

// When the 32-bit millisecond count wraps, 10 against 4294967290 gives 4294967280, far above the
// gap, so the wait ends at once instead of hanging.
uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Sends one coded frame as a series of datagrams, each the head plus the n bytes pulled for it. A
// failed send is only traced and the next fragment still goes out, so a receiver may get a frame
// with gaps.
void SendFragments(int sd, const sockaddr_in& to, udp_fragment_t* dgram, const uint8_t* frame, uint32_t len)
{
    start_send_fragment_head(dgram, len);
    for (;;) {
        int n = pull_send_fragment_data(dgram, frame);
        if (sendto(sd, dgram->bytes, MEDIA_HEAD_LEN + size_t(n), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) < 0)
            TRACE_PRINT("can not send data from socket! errno:%d,means:%s\n", errno, strerror(errno));
        if (prepare_for_next_fragment(dgram) != 0) break;
    }
}

}  // namespace

H264_ENC_VIDEO_PARA GetH264EncVideo(void) { return H264_ENC_VIDEO_PARA{640, 480}; }

// The program kind is the row index, so the rows must keep the order of ProgramKind. trigger_next
// must be the opposite of the camera form's requeue_in_read, so that each frame read is queued
// again once.
const CaptureForm& Capture_Form() { return kCaptureForms[int(Variant().kind)]; }

ENCODE_PROFILE_t GetH264EncVideoPara(bool rtp_video)
{
    if (!Capture_Form().reduced_profile) rtp_video = false;
    ENCODE_PROFILE_t p = rtp_video ? kProfileRtpVideo : kProfileNormal;
    if (!rtp_video) {
        const H264_ENC_VIDEO_PARA size = GetH264EncVideo();
        p.width = size.width;
        p.height = size.height;
    }
    return p;
}

void* zaf_TaskProcessEvent_H264_enc(void*)
{
    const ENCODE_PROFILE_t profile = GetH264EncVideoPara(JudgeIsRtpVideo() != 0);
    TRACE_PRINT(" video_setting.width %d      video_setting.height %d \n", int(profile.width), int(profile.height));
    H264EncCleanup held;

    // Each failed step from here on sets the state to idle and returns, and held closes whatever
    // was opened by then.
    held.sd = create_trs_udp_socket();
    if (held.sd < 0) {
        TRACE_PRINT("creating socket failed!");
        SetCaptureState(CAPUTRE_IDLE);
        return nullptr;
    }
    // A copy taken once per start. Address and port go into the socket address unconverted, so
    // they must already be in network byte order.
    const H264_SEND_t dest = GetCaptureSend();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dest.addr;
    to.sin_port = dest.Port;

    if (InitV4l(&held.camera, int(profile.width), int(profile.height)) != 0) {
        TRACE_PRINT("-----------open v4l device failed\n---------");
        SetCaptureState(CAPUTRE_IDLE);
        return nullptr;
    }
    if (InitH264Enc(&held.encoder, profile) != 0) {
        TRACE_PRINT("-----------open v4l device failed\n---------");
        SetCaptureState(CAPUTRE_IDLE);
        return nullptr;
    }
    API_LoadImagePara();
    udp_fragment_t dgram;
    init_send_fragment_head(&dgram);
    uint32_t last_send = uint32_t(os_monotonic_ms());
    SetCaptureState(CAPUTRE_RUN);
    const CaptureForm& form = Capture_Form();
    // Set after the state is run, because CaptureStopped answers true for any other state and
    // would cut short the camera's retries.
    V4l_SetStopCheck(CaptureStopped);

    std::vector<uint8_t> coded(H264_ENC_FRAME_BUF_SIZE);
    // Luma bytes per picture: at 640 x 480 this is 307200, so U starts at frame + 307200 and V at
    // frame + 384000.
    const uint32_t ys = profile.width * profile.height;
    while (GetCaptureState() == CAPUTRE_RUN) {
        uint32_t frame = 0, time_ms = 0;
        // A failed read goes back to the state check, so a stop noticed during the camera wait
        // ends the loop here.
        if (ReadV4LPicture(&held.camera, &frame, &time_ms) != 0) continue;
        const ENCODE_FRAME_t planes{{frame, frame + ys, frame + ys * 5 / 4, 0}};
        const int len = EncodeH264(&held.encoder, coded.data(), &planes);
        if (len > 0) {
            if (form.rtp_senders) {
                rtp_sender_send_with_ts_wan(coded.data(), len, time_ms);
                // the multicast sender of a multi-control start is fed like the unicast ones
                rtp_sender_send_with_ts_lan(coded.data(), len, time_ms);
                rtp_sender_send_with_ts_uni(coded.data(), len, time_ms);
            }
            API_Recording(coded.data(), len);
        }
        // the snapshot reads the camera frame, not the coded one
        API_JpegCaptureing(static_cast<V4lInfo*>(held.camera.Data)->pu8VidBuf, JPEG_CAPTURE_KIND_SENSOR);
        while (AbsDiff(uint32_t(os_monotonic_ms()), last_send) < kFragmentGapMs) usleep(1000);
        last_send = uint32_t(os_monotonic_ms());
        // a refused frame has nothing to send: its lone head would only be refused
        if (len > 0) SendFragments(held.sd, to, &dgram, coded.data(), uint32_t(len));
        // Last in the round, so this form keeps the buffer from the driver until the encoder and
        // the snapshot are done with it.
        if (form.trigger_next) TriggerV4LNextFrame(&held.camera);
    }
    V4l_SetStopCheck(nullptr);
    return nullptr;
}
