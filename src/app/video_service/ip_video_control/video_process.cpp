#include "app/video_service/ip_video_control/video_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/net_helpers.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "app/video_service/jpegcodec.h"
#include "app/video_service/udp_fragment_opt.h"

namespace {

constexpr int kRecvPollMs = 100;
constexpr int kFrameWaitMs = 100;

struct VideoProcess_Run {
    std::mutex state_lock;
    VIDEO_DISPLAY_STATE_t state = VIDEO_DISPLAY_IDLE;

    std::mutex api_lock;   // one start or stop at a time
    H264_RECEIVE_t recv{-1, 0, 0};
    int multicast = 0;

    // the handles: opened by the receive thread, used by the frame thread between start and
    // stop, released once both threads have ended
    DECODE_OBJ_t decoder;
    DECODE_OBJ_t vpe;
    DECODE_OBJ_t vpost;
    bool scaler_lost = false;   // a conversion failed: the scaler is closed until the next start

    bool have_recv = false;
    pthread_t recv_thread{};
    std::atomic<bool> recv_stop{false};
    bool have_frame = false;
    pthread_t frame_thread{};
    std::atomic<bool> frame_stop{false};
    bool sps_seen = false;   // the frame thread's first-frame gate

    std::mutex count_lock;
    VideoProcessCounts counts{};
};
VideoProcess_Run vp_run;

void TraceLine(int line, const char* fn) { TRACE_PRINT("%s(%d)-<%s> \n", "video_process", line, fn); }

void Count(uint64_t VideoProcessCounts::*field)
{
    std::lock_guard<std::mutex> g(vp_run.count_lock);
    ++(vp_run.counts.*field);
}

std::string GroupText(uint32_t group)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = group;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// a frame that begins with a four-byte start code and a sequence parameter set
bool StartsWithSps(const uint8_t* b, uint32_t len)
{
    return len >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (b[4] & 0x1F) == 7;
}

void ShowFrame(const uint8_t* frame, uint32_t len)
{
    API_Recording(frame, int(len));
    if (DecodeH264(&vp_run.decoder, frame, len) < 0) {
        TRACE_PRINT("frame decode FAIL!\n");
        Count(&VideoProcessCounts::decode_failures);
    }
    if (!vp_run.scaler_lost) {
        if (FormatConversion(&vp_run.vpe, &vp_run.vpost, &vp_run.decoder) == 0) {
            Count(&VideoProcessCounts::conversions);
        } else {
            // the scaler closed itself; frames go on to the recorder and the snapshot
            vp_run.scaler_lost = true;
            TRACE_PRINT("video display: scaler lost, no pictures until the next start\n");
        }
    }
    auto* dec = static_cast<H264DecInfo*>(vp_run.decoder.Data);
    if (dec) API_JpegCaptureing(dec->OutPutVirBuf, 0);
    Count(&VideoProcessCounts::frames_shown);
}

void* process_udp_recv_task(void*)
{
    std::vector<uint8_t> frame(H264_ENC_FRAME_BUF_SIZE);
    while (!vp_run.frame_stop.load()) {
        if (ReleaseSemaphore_Timed(kFrameWaitMs) != 0) continue;
        CVideoPackProcessor_LockNode();
        AVPackNode* node = CVideoPackProcessor_PickPack();
        if (!node) {
            CVideoPackProcessor_UnLockNode();
            continue;
        }
        const uint32_t len = node->pack.Len < frame.size() ? node->pack.Len : uint32_t(frame.size());
        memcpy(frame.data(), node->pack.Buffer, len);
        CVideoPackProcessor_ReturnNode(node);
        Count(&VideoProcessCounts::frames_taken);
        if (!vp_run.sps_seen && StartsWithSps(frame.data(), len)) vp_run.sps_seen = true;
        if (vp_run.sps_seen) ShowFrame(frame.data(), len);
        else Count(&VideoProcessCounts::frames_dropped);
        // held from the pick to here, so offers wait while a frame is recorded, decoded, shown
        CVideoPackProcessor_UnLockNode();
    }
    return nullptr;
}

void StopFrameThread()
{
    if (!vp_run.have_frame) return;
    vp_run.frame_stop.store(true);
    pthread_join(vp_run.frame_thread, nullptr);
    vp_run.have_frame = false;
}

void StopRecvThread()
{
    if (!vp_run.have_recv) return;
    vp_run.recv_stop.store(true);
    pthread_join(vp_run.recv_thread, nullptr);
    vp_run.have_recv = false;
}

void CloseSocket()
{
    if (vp_run.recv.Sd >= 0) close(vp_run.recv.Sd);
    vp_run.recv.Sd = -1;
}

void H264DecCleanup()
{
    if (vp_run.decoder.Data) CloseH264Dec(&vp_run.decoder);
    CloseVpe(&vp_run.vpe);
    CloseVpost(&vp_run.vpost);
    InitVpost4ClearScreen();
    TraceLine(__LINE__, "H264DecCleanup");
}

void cleanup_udp_recv_task()
{
    CVideoPackProcessor_ClearNode();
    TraceLine(__LINE__, "cleanup_udp_recv_task");
}

void* zaf_TaskProcessEvent_H264_dec(void*)
{
    const H264_DEC_VIDEO_PARA size = GetH264DecVideo();
    bool ok = InitVpost(&vp_run.vpost) == 0;
    ok = ok && InitVpe(&vp_run.vpe, &vp_run.vpost, size.width, size.height) == 0;
    ok = ok && InitH264Dec(&vp_run.decoder, size.width, size.height) == 0;
    if (!ok) {
        // undo the start; this thread is joined by the next start or stop
        StopFrameThread();
        H264DecCleanup();
        cleanup_udp_recv_task();
        CloseSocket();
        SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
        return nullptr;
    }
    SetVideoDisplayState(VIDEO_DISPLAY_RUN);
    uint8_t dgram[UDP_FRAGMENT_MAX_LEN];
    const int sd = vp_run.recv.Sd;
    while (!vp_run.recv_stop.load()) {
        pollfd p{sd, POLLIN, 0};
        if (poll(&p, 1, kRecvPollMs) <= 0) continue;
        ssize_t n = recv(sd, dgram, sizeof dgram, 0);
        Count(&VideoProcessCounts::datagrams);
        // read and dropped unless RUN
        if (GetVideoDisplayState() != VIDEO_DISPLAY_RUN) continue;
        Count(&VideoProcessCounts::datagrams_offered);
        CVideoPackProcessor_ProcPack(dgram, n > 0 ? int(n) : -1);
    }
    return nullptr;
}

}  // namespace

H264_DEC_VIDEO_PARA GetH264DecVideo(void) { return H264_DEC_VIDEO_PARA{640, 480}; }

VIDEO_DISPLAY_STATE_t GetVideoDisplayState(void)
{
    std::lock_guard<std::mutex> g(vp_run.state_lock);
    return vp_run.state;
}

void SetVideoDisplayState(VIDEO_DISPLAY_STATE_t s)
{
    std::lock_guard<std::mutex> g(vp_run.state_lock);
    vp_run.state = s;
}

int API_FromMulticastJoin(uint16_t port, uint32_t group) { return EnableVideoDisplay(1, port, group); }

int API_FromMulticastLeave(uint16_t port, uint32_t group) { return DisableVideoDisplay(1, port, group); }

int EnableVideoDisplay(int multicast, uint16_t port, uint32_t group)
{
    std::lock_guard<std::mutex> api(vp_run.api_lock);
    if (GetVideoDisplayState() != VIDEO_DISPLAY_IDLE) return 0;
    // a start that failed in the receive thread left that thread to be joined
    StopRecvThread();
    SetVideoDisplayState(VIDEO_DISPLAY_START);
    {
        std::lock_guard<std::mutex> g(vp_run.count_lock);
        vp_run.counts = VideoProcessCounts{};
    }
    vp_run.sps_seen = false;
    vp_run.scaler_lost = false;
    vp_run.multicast = multicast;
    vp_run.recv.addr = group;
    vp_run.recv.Port = port;
    // the store exists before anything can offer to it or wait on it
    CVideoPackProcessor_InitNode();
    vp_run.frame_stop.store(false);
    if (pthread_create(&vp_run.frame_thread, nullptr, process_udp_recv_task, nullptr) != 0) {
        TRACE_PRINT("Create task_H264_recv pthread error! \n");
        cleanup_udp_recv_task();
        SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
        return -1;
    }
    vp_run.have_frame = true;

    auto undo = [] {
        StopFrameThread();
        cleanup_udp_recv_task();
        CloseSocket();
        SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
        return -1;
    };
    TRACE_PRINT(" zaf_TaskInit_H264_dec%d,,,,,,,,,,,,,,,,0x%08x\n", int(port), unsigned(group));
    vp_run.recv.Sd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (vp_run.recv.Sd < 0) {
        TRACE_PRINT("creating socket failed!");
        return undo();
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(vp_run.recv.Sd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        TRACE_PRINT("________________bind: %s\n", strerror(errno));
        return undo();
    }
    // a membership that fails is only reported: the start goes on
    if (multicast) join_multicast_group("eth0", vp_run.recv.Sd, GroupText(group).c_str());
    vp_run.recv_stop.store(false);
    if (pthread_create(&vp_run.recv_thread, nullptr, zaf_TaskProcessEvent_H264_dec, nullptr) != 0) {
        TRACE_PRINT("Create task_H264_dec pthread error! \n");
        return undo();
    }
    vp_run.have_recv = true;
    return 0;
}

int DisableVideoDisplay(int multicast, uint16_t port, uint32_t group)
{
    (void)port;
    std::lock_guard<std::mutex> api(vp_run.api_lock);
    if (GetVideoDisplayState() == VIDEO_DISPLAY_START) {
        // the receive thread still opens the devices: a stop dropped now would leave the
        // display running with nobody to end it, so the thread is let finish and joined first
        StopRecvThread();
    }
    if (GetVideoDisplayState() != VIDEO_DISPLAY_RUN) {
        // a start that failed in the receive thread: join what it left
        if (GetVideoDisplayState() == VIDEO_DISPLAY_IDLE) StopRecvThread();
        return 0;
    }
    SetVideoDisplayState(VIDEO_DISPLAY_STOP);
    TRACE_PRINT("DisableVideoDisplay: stop\n");
    usleep(100 * 1000);
    API_RecordEnd();

    // the receive thread first: no offer may be under way when the store is cleared
    StopRecvThread();
    TRACE_PRINT("DisableVideoDisplay: close udp recv task\n");
    StopFrameThread();
    TRACE_PRINT("DisableVideoDisplay: udp recv task closed\n");
    usleep(1000);
    TraceLine(__LINE__, "close_udp_recv_task");
    H264DecCleanup();
    cleanup_udp_recv_task();

    if (multicast) leave_multicast_group("eth0", vp_run.recv.Sd, GroupText(group).c_str());
    CloseSocket();
    TraceLine(__LINE__, "DisableVideoDisplay");
    SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
    return 0;
}

VideoProcessCounts VideoProcess_Counts(void)
{
    std::lock_guard<std::mutex> g(vp_run.count_lock);
    return vp_run.counts;
}

void VideoProcess_ResetForTest(void)
{
    if (GetVideoDisplayState() != VIDEO_DISPLAY_IDLE)
        DisableVideoDisplay(vp_run.multicast, vp_run.recv.Port, vp_run.recv.addr);
    std::lock_guard<std::mutex> api(vp_run.api_lock);
    StopRecvThread();
    StopFrameThread();
    SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
    std::lock_guard<std::mutex> g(vp_run.count_lock);
    vp_run.counts = VideoProcessCounts{};
}
