#include "app/video_service/ip_camera_control/video_capture_controller.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/capture_procsee.h"
#include "os/os_q.h"

namespace {

constexpr int kDisableTries = 15;
constexpr int kTryPauseMs = 200;
constexpr int8_t kSourceQuit = -1;   // ends the controller thread (tests)

// Queue records carry a flush generation in the message's unused bytes 1-3: a full queue
// cannot be emptied by a writer (one reader only), so a writer that finds it full raises the
// generation and leaves its message in `latest`; the reader drops the older records and
// takes `latest` before anything posted after it.
struct VideoCaptureController_Run {
    std::mutex state_lock;
    CAPUTRE_STATE_t state = CAPUTRE_IDLE;
    H264_SEND_t send{-1, 0, 0};

    std::mutex post_lock;
    OS_Q q{};
    uint8_t q_buf[VIDEO_CAPTURE_Q_LEN];
    uint32_t generation = 0;
    bool latest_pending = false;
    MsgVideoCaptureController_t latest{};
    int reset_cnt = 0;
    std::atomic<uint64_t> handled{0};

    bool started = false;
    pthread_t controller{};
    // the capture thread: created by EnableCapture, joined by DisableCapture or before the
    // next start (a start that failed inside the thread ends it on its own); controller only
    bool have_capture = false;
    pthread_t capture{};
    // the pause between two stop tries; a test's own steps them (nullptr: usleep)
    std::atomic<void (*)(int)> try_pause{nullptr};
};
VideoCaptureController_Run vcc_run;

constexpr uint32_t kGenMask = 0xFFFFFF;

void PackWithGen(const MsgVideoCaptureController_t& m, uint32_t gen, uint8_t* b)
{
    MsgVideoCaptureController_Pack(m, b, VIDEO_CAPTURE_MSG_LEN);
    b[1] = uint8_t(gen);
    b[2] = uint8_t(gen >> 8);
    b[3] = uint8_t(gen >> 16);
}

int Post(const MsgVideoCaptureController_t& m)
{
    std::lock_guard<std::mutex> g(vcc_run.post_lock);
    OS_Q_DisplayInfo(&vcc_run.q);
    TRACE_PRINT(" Q_VideoCaptureController reset cnt = %d \n", vcc_run.reset_cnt);
    uint8_t b[VIDEO_CAPTURE_MSG_LEN];
    PackWithGen(m, vcc_run.generation, b);
    if (OS_Q_Put(&vcc_run.q, b, sizeof b) == 0) return 0;
    TRACE_PRINT(" Q_VideoCaptureController if full \n");
    vcc_run.reset_cnt++;
    vcc_run.generation = (vcc_run.generation + 1) & kGenMask;
    vcc_run.latest = m;
    vcc_run.latest_pending = true;
    return 1;
}

void Handle(const MsgVideoCaptureController_t& m)
{
    if (m.Source == TO_CAPTURE_START) EnableCapture(m.ToCapture.Ip, m.ToCapture.Port);
    else if (m.Source == TO_CAPTURE_STOP) DisableCapture();
}

void* ControllerThread(void*)
{
    for (;;) {
        MsgVideoCaptureController_t m{};
        bool have = false;
        {
            std::lock_guard<std::mutex> g(vcc_run.post_lock);
            if (vcc_run.latest_pending) {
                m = vcc_run.latest;
                vcc_run.latest_pending = false;
                have = true;
            }
        }
        if (!have) {
            void* p = nullptr;
            int len = OS_Q_GetPtr(&vcc_run.q, &p);
            uint8_t b[VIDEO_CAPTURE_MSG_LEN] = {};
            if (len > 0) memcpy(b, p, size_t(len) < sizeof b ? size_t(len) : sizeof b);
            OS_Q_Purge(&vcc_run.q);
            if (len <= 0) continue;
            const uint32_t gen = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16;
            {
                std::lock_guard<std::mutex> g(vcc_run.post_lock);
                // posted before the queue was found full: its place went to a newer message
                if (gen != vcc_run.generation) continue;
            }
            MsgVideoCaptureController_Unpack(b, sizeof b, &m);
        }
        if (m.Source == kSourceQuit) break;
        Handle(m);
        vcc_run.handled.fetch_add(1);
    }
    return nullptr;
}

void JoinEndedCapture()
{
    if (!vcc_run.have_capture) return;
    pthread_join(vcc_run.capture, nullptr);
    vcc_run.have_capture = false;
    // the stream's encoder and frame buffers went with its thread; the allocator keeps their
    // pages in that thread's arena, scattered among what lives on, so every burst of streams
    // (a subscription flood starts and stops one after another) would leave more behind
    malloc_trim(0);
}

void TraceLine(int line, const char* fn) { TRACE_PRINT("%s(%d)-<%s> \n", "video_capture_controller", line, fn); }

void TryPause()
{
    if (void (*pause)(int) = vcc_run.try_pause.load()) pause(kTryPauseMs);
    else usleep(kTryPauseMs * 1000);
}

}  // namespace

int MsgVideoCaptureController_Pack(const MsgVideoCaptureController_t& m, uint8_t* b, uint32_t room)
{
    if (!b || room < VIDEO_CAPTURE_MSG_LEN) return -1;
    memset(b, 0, VIDEO_CAPTURE_MSG_LEN);
    b[0] = uint8_t(m.Source);
    PutLe32(b + 4, m.ToCapture.Ip);
    PutLe16(b + 8, m.ToCapture.Port);
    return int(VIDEO_CAPTURE_MSG_LEN);
}

int MsgVideoCaptureController_Unpack(const uint8_t* b, uint32_t len, MsgVideoCaptureController_t* m)
{
    if (!b || !m || len < VIDEO_CAPTURE_MSG_LEN) return -1;
    m->Source = int8_t(b[0]);
    m->ToCapture.Ip = GetLe32(b + 4);
    m->ToCapture.Port = GetLe16(b + 8);
    return int(VIDEO_CAPTURE_MSG_LEN);
}

CAPUTRE_STATE_t GetCaptureState(void)
{
    std::lock_guard<std::mutex> g(vcc_run.state_lock);
    return vcc_run.state;
}

void SetCaptureState(CAPUTRE_STATE_t s)
{
    std::lock_guard<std::mutex> g(vcc_run.state_lock);
    vcc_run.state = s;
}

H264_SEND_t GetCaptureSend(void)
{
    std::lock_guard<std::mutex> g(vcc_run.state_lock);
    return vcc_run.send;
}

void zaf_VideoCaptureController(void)
{
    if (vcc_run.started) return;
    SetCaptureState(CAPUTRE_IDLE);
    // the queue exists before its reader and its writers
    OS_Q_Create(&vcc_run.q, vcc_run.q_buf, sizeof vcc_run.q_buf);
    if (pthread_create(&vcc_run.controller, nullptr, ControllerThread, nullptr) != 0) {
        TRACE_PRINT("Create task_VideoCaptureController pthread error! \n");
        exit(1);
    }
    vcc_run.started = true;
}

int API_CaptureStart(uint32_t ip, uint16_t port)
{
    return Post(MsgVideoCaptureController_t{TO_CAPTURE_START, {ip, port}});
}

int API_CaptureStop(void) { return Post(MsgVideoCaptureController_t{TO_CAPTURE_STOP, {0, 0}}); }

int API_ToMulticastJoin(uint32_t ip, uint16_t port) { return API_CaptureStart(ip, port); }

int API_ToMulticastLeave(void) { return API_CaptureStop(); }

void EnableCapture(uint32_t ip, uint16_t port)
{
    CAPUTRE_STATE_t s = GetCaptureState();
    TRACE_PRINT(" capture eanble: state=%d, port=%d, ip=0x%08x  \n", int(s), int(port), unsigned(ip));
    if (s != CAPUTRE_IDLE) return;
    JoinEndedCapture();
    {
        std::lock_guard<std::mutex> g(vcc_run.state_lock);
        vcc_run.send.addr = ip;
        vcc_run.send.Port = htons(port);
        vcc_run.state = CAPUTRE_START;
    }
    if (pthread_create(&vcc_run.capture, nullptr, zaf_TaskProcessEvent_H264_enc, nullptr) != 0) {
        TRACE_PRINT("Create task_H264_enc pthread error! \n");
        SetCaptureState(CAPUTRE_IDLE);
        return;
    }
    vcc_run.have_capture = true;
    TraceLine(__LINE__, "EnableCapture");
}

void DisableCapture(void)
{
    for (int cnt = 1; cnt <= kDisableTries; ++cnt) {
        CAPUTRE_STATE_t s = GetCaptureState();
        if (s == CAPUTRE_IDLE) break;
        TRACE_PRINT(" capture disable: state=%d,cnt=%d\n", int(s), cnt);
        if (s == CAPUTRE_RUN) {
            usleep(100 * 1000);
            SetCaptureState(CAPUTRE_STOP);
            if (Capture_Form().stop_pause_ms > 0) usleep(useconds_t(Capture_Form().stop_pause_ms) * 1000);
            JoinEndedCapture();
            usleep(1000);
            TraceLine(__LINE__, "DisableCapture");
            usleep(100 * 1000);
            SetCaptureState(CAPUTRE_IDLE);
            return;
        }
        TryPause();
    }
    // a start that failed inside the thread set IDLE itself: its thread is joined here
    if (GetCaptureState() == CAPUTRE_IDLE) JoinEndedCapture();
}

int VideoCaptureController_ResetCount(void)
{
    std::lock_guard<std::mutex> g(vcc_run.post_lock);
    return vcc_run.reset_cnt;
}

uint64_t VideoCaptureController_Handled(void) { return vcc_run.handled.load(); }

void VideoCaptureController_SetTryPauseForTest(void (*pause_ms)(int)) { vcc_run.try_pause.store(pause_ms); }

void VideoCaptureController_ResetForTest(void)
{
    if (vcc_run.started) {
        {
            std::lock_guard<std::mutex> g(vcc_run.post_lock);
            vcc_run.latest = MsgVideoCaptureController_t{kSourceQuit, {0, 0}};
            vcc_run.latest_pending = true;
            uint8_t b[VIDEO_CAPTURE_MSG_LEN];
            // a record to wake the reader; dropped by its generation
            PackWithGen(MsgVideoCaptureController_t{kSourceQuit, {0, 0}}, vcc_run.generation + 1, b);
            OS_Q_Put(&vcc_run.q, b, sizeof b);
        }
        pthread_join(vcc_run.controller, nullptr);
        OS_Q_Delete(&vcc_run.q);
        vcc_run.started = false;
    }
    vcc_run.try_pause.store(nullptr);
    if (GetCaptureState() == CAPUTRE_RUN) SetCaptureState(CAPUTRE_STOP);
    JoinEndedCapture();
    std::lock_guard<std::mutex> g(vcc_run.post_lock);
    vcc_run.generation = 0;
    vcc_run.latest_pending = false;
    vcc_run.reset_cnt = 0;
    vcc_run.handled.store(0);
    {
        std::lock_guard<std::mutex> s(vcc_run.state_lock);
        vcc_run.state = CAPUTRE_IDLE;
        vcc_run.send = H264_SEND_t{-1, 0, 0};
    }
}
