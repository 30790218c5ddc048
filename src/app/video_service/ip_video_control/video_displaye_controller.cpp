/*
 * Passes display requests from any thread to one controller thread, which switches the video
 * display on or off. VideoDisplayerController_Post packs a request into a fixed-length byte record
 * and queues it; the thread unpacks the records in order and calls EnableVideoDisplay or
 * DisableVideoDisplay. zaf_VideoDisplayerController must have run before the first post, as it
 * creates the queue.
 */
#include "app/video_service/ip_video_control/video_displaye_controller.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/byte_order.h"
#include "app/trace.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "os/os_q.h"

namespace {

// The queue's storage in bytes, not a number of records.
constexpr uint32_t kQueueLen = 100;
constexpr int32_t kSourceQuit = -1;   // ends the thread (tests)

struct VideoDisplayerController_Run {
    // Keeps posters apart, and with them the changes of reset_cnt.
    std::mutex post_lock;
    OS_Q q{};
    uint8_t q_buf[kQueueLen];
    int reset_cnt = 0;
    bool started = false;
    pthread_t thread{};
    // Atomic because the controller thread adds to it while other threads read it.
    std::atomic<uint64_t> handled{0};
};
VideoDisplayerController_Run vdc_run;

void* ControllerThread(void*)
{
    TRACE_PRINT(" VideoDisplayerController %d,\n", int(getpid()));
    for (;;) {
        void* p = nullptr;
        int len = OS_Q_GetPtr(&vdc_run.q, &p);
        uint8_t b[VIDEO_DISPLAY_MSG_LEN] = {};
        // The record is copied out before the purge, which gives its place in the queue back to
        // the posters. A short record is filled up with zeros and a long one is cut.
        if (len > 0) memcpy(b, p, size_t(len) < sizeof b ? size_t(len) : sizeof b);
        OS_Q_Purge(&vdc_run.q);
        if (len <= 0) continue;
        MsgVideoDisplayerController_t m{};
        MsgVideoDisplayerController_Unpack(b, sizeof b, &m);
        if (m.Source == kSourceQuit) break;
        if (m.Source == FROM_MULTICAST || m.Source == FROM_UNICAST) {
            const int multicast = m.Source == FROM_MULTICAST;
            // A Cmd other than 0 switches the display off; 0 switches it on.
            if (m.VideoDisplay.Cmd) DisableVideoDisplay(multicast, m.VideoDisplay.Port, m.VideoDisplay.Ip);
            else EnableVideoDisplay(multicast, m.VideoDisplay.Port, m.VideoDisplay.Ip);
        }
        // Counted after the display call has returned, so a caller that sees the number rise knows
        // the request was carried out. Records from an unknown source are counted too, the quit
        // record is not.
        vdc_run.handled.fetch_add(1);
    }
    return nullptr;
}

}  // namespace

int MsgVideoDisplayerController_Pack(const MsgVideoDisplayerController_t& m, uint8_t* b, uint32_t room)
{
    if (!b || room < VIDEO_DISPLAY_MSG_LEN) return -1;
    // Clears the bytes no field fills, so no leftover stack contents go into the queue.
    memset(b, 0, VIDEO_DISPLAY_MSG_LEN);
    PutLe32(b, uint32_t(m.Source));
    PutLe32(b + 4, m.VideoDisplay.Ip);
    PutLe16(b + 8, m.VideoDisplay.Port);
    b[10] = m.VideoDisplay.Cmd;
    return int(VIDEO_DISPLAY_MSG_LEN);
}

int MsgVideoDisplayerController_Unpack(const uint8_t* b, uint32_t len, MsgVideoDisplayerController_t* m)
{
    if (!b || !m || len < VIDEO_DISPLAY_MSG_LEN) return -1;
    m->Source = int32_t(GetLe32(b));
    m->VideoDisplay.Ip = GetLe32(b + 4);
    m->VideoDisplay.Port = GetLe16(b + 8);
    m->VideoDisplay.Cmd = b[10];
    return int(VIDEO_DISPLAY_MSG_LEN);
}

void zaf_VideoDisplayerController(void)
{
    // A second call does nothing. started is a plain bool outside the lock, so the start belongs
    // in one thread.
    if (vdc_run.started) return;
    SetVideoDisplayState(VIDEO_DISPLAY_IDLE);
    // The queue must exist before the thread does, as the thread reads from it at once. If the
    // thread cannot be created, the whole process ends.
    OS_Q_Create(&vdc_run.q, vdc_run.q_buf, sizeof vdc_run.q_buf);
    if (pthread_create(&vdc_run.thread, nullptr, ControllerThread, nullptr) != 0) {
        TRACE_PRINT("Create task_VideoDisplayerController pthread error! \n");
        exit(1);
    }
    vdc_run.started = true;
}

int VideoDisplayerController_Post(const MsgVideoDisplayerController_t& m)
{
    std::lock_guard<std::mutex> g(vdc_run.post_lock);
    OS_Q_DisplayInfo(&vdc_run.q);
    TRACE_PRINT(" Q_VideoDisplayerController reset cnt = %d \n", vdc_run.reset_cnt);
    uint8_t b[VIDEO_DISPLAY_MSG_LEN];
    MsgVideoDisplayerController_Pack(m, b, sizeof b);
    // A full queue does not block the poster: the request is dropped, reset_cnt goes up by one and
    // the caller gets 1. Trying again is left to the caller.
    if (OS_Q_Put(&vdc_run.q, b, sizeof b) == 0) return 0;
    TRACE_PRINT(" Q_VideoDisplayerController if full \n");
    vdc_run.reset_cnt++;
    return 1;
}

uint64_t VideoDisplayerController_Handled(void) { return vdc_run.handled.load(); }

void VideoDisplayerController_ResetForTest(void)
{
    if (!vdc_run.started) return;
    uint8_t b[VIDEO_DISPLAY_MSG_LEN];
    MsgVideoDisplayerController_Pack(MsgVideoDisplayerController_t{kSourceQuit, {0, 0, 0}}, b, sizeof b);
    // the reader takes records in order: the quit comes after what was posted before it
    while (OS_Q_Put(&vdc_run.q, b, sizeof b) != 0) usleep(1000);
    // The thread uses the queue until it ends, so the join has to come before the delete.
    pthread_join(vdc_run.thread, nullptr);
    OS_Q_Delete(&vdc_run.q);
    vdc_run.started = false;
    vdc_run.reset_cnt = 0;
    vdc_run.handled.store(0);
}
