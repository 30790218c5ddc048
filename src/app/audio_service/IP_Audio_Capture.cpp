#include "app/audio_service/IP_Audio_Capture.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/alsa.h"
#include "app/audio_service/audio_service.h"
#include "app/net_helpers.h"
#include "app/trace.h"
#include "board/sound_config.h"

namespace {

// The loop waits this long at most for the device and then looks at its state again. A frame
// comes every 8 ms and the wait ends with it, so the loop sleeps once per frame and a stop is
// seen at the next frame.
constexpr int kDeviceWaitMs = 20;

struct AudioCapture_Run {
    std::mutex state_lock;  // guards state only
    TO_AUDIO_STATE_t state = TO_AUDIO_IDLE;
    // set by the starter before the thread runs, read by the thread, cleared after the join
    AUDIO_SEND_t send = {-1, 0, 0};
    struct sockaddr_in dest = {};
    pthread_t thread = {};
    bool thread_live = false;  // started and not yet joined
    // the thread's own
    AUDIO_HEAD head = {};
};
AudioCapture_Run capture_run;

TO_AUDIO_STATE_t GetState()
{
    std::lock_guard<std::mutex> g(capture_run.state_lock);
    return capture_run.state;
}

void SetState(TO_AUDIO_STATE_t s)
{
    std::lock_guard<std::mutex> g(capture_run.state_lock);
    capture_run.state = s;
}

void SleepMs(int ms)
{
    struct timespec ts = {0, long(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

void AudioEncCleanup(AlsaCtrl* rec)
{
    TRACE_PRINT("AudioEncCleanup\n");
    alsa_read_uninit(rec);
}

// joins a thread that ended by itself (its device could not be opened) and closes its socket
void ReapEnded()
{
    AudioCapture_Run& r = capture_run;
    if (r.thread_live) {
        pthread_join(r.thread, nullptr);
        r.thread_live = false;
    }
    if (r.send.Sd >= 0) {
        close(r.send.Sd);
        r.send.Sd = -1;
    }
}

void* zaf_TaskProcessEvent_Audio_enc(void*)
{
    AudioCapture_Run& r = capture_run;
    InitialAudioPackHead(&r.head);
    AlsaCtrl* rec = alsa_read_init(nullptr, 8000, 1);
    if (rec) rec->handle = alsa_open_r(rec->pcmdev, 16, rec->nchannels == 2, rec->rate);
    if (!rec || !rec->handle) {
        alsa_read_uninit(rec);
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state != TO_AUDIO_STOP) r.state = TO_AUDIO_IDLE;  // a stopper finishes it otherwise
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state == TO_AUDIO_STOP) {
            AudioEncCleanup(rec);
            return nullptr;
        }
        r.state = TO_AUDIO_RUN;
    }
    LoadAudioCaptureVol();
    int16_t samples[AUDIO_FRAME_SAMPLES];
    while (GetState() != TO_AUDIO_STOP) {
        int ready = alsa_can_read(rec->handle);
        if (ready < AUDIO_FRAME_SAMPLES) {
            // wait for the device instead of spinning, and look at the stop state again
            if (alsa_wait(rec->handle, kDeviceWaitMs) < 0) SleepMs(kDeviceWaitMs);
            continue;
        }
        memset(samples, 0, sizeof samples);
        if (alsa_read(rec->handle, samples, AUDIO_FRAME_SAMPLES) < 1) {
            TRACE_PRINT("Fail to read samples\n");
            break;  // the side stays RUN until talk-off
        }
        SendAudioData(&r.head, r.send.Sd, &r.dest, samples);
    }
    AudioEncCleanup(rec);
    return nullptr;
}

}  // namespace

void audio_to_process_state_init(void)
{
    // the sound configuration is chosen here, while start-up runs on one thread: the
    // environment must not change under another thread's getenv
    SoundConfig_Prepare();
    AudioCapture_Run& r = capture_run;
    if (GetState() == TO_AUDIO_IDLE) ReapEnded();
    if (!r.thread_live) SetState(TO_AUDIO_IDLE);
}

int api_audio_capture_handle(int ip, int port)
{
    AudioCapture_Run& r = capture_run;
    {
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state != TO_AUDIO_IDLE) return 0;  // a talk already running keeps its peer
        r.state = TO_AUDIO_START;
    }
    ReapEnded();
    r.send = AUDIO_SEND_t{-1, ip, port};
    int sd = create_trs_udp_socket();
    if (sd < 0) {
        TRACE_PRINT("creating socket failed!\n");
        SetState(TO_AUDIO_IDLE);
        return -1;
    }
    r.send.Sd = sd;
    r.dest = sockaddr_in{};
    r.dest.sin_family = AF_INET;
    r.dest.sin_port = uint16_t(port);
    r.dest.sin_addr.s_addr = uint32_t(ip);
    if (pthread_create(&r.thread, nullptr, zaf_TaskProcessEvent_Audio_enc, nullptr) != 0) {
        TRACE_PRINT("Create task_H264_enc pthread error! \n");
        close(sd);
        r.send.Sd = -1;
        SetState(TO_AUDIO_IDLE);
        return -1;
    }
    r.thread_live = true;
    return 0;
}

int api_audio_capture_cancel(void)
{
    TO_AUDIO_STATE_t was;
    {
        std::lock_guard<std::mutex> g(capture_run.state_lock);
        was = capture_run.state;
        if (was == TO_AUDIO_START || was == TO_AUDIO_RUN) capture_run.state = TO_AUDIO_STOP;
    }
    if (was == TO_AUDIO_START || was == TO_AUDIO_RUN) {
        ReapEnded();  // the loop sees STOP within one device wait
        SetState(TO_AUDIO_IDLE);
    } else if (was == TO_AUDIO_IDLE) {
        ReapEnded();  // a thread that gave up by itself is still to be joined
    }
    return 0;
}

TO_AUDIO_STATE_t api_audio_capture_state(void) { return GetState(); }

void LoadAudioCaptureVol(void) { api_mic_volume_set(8); }
