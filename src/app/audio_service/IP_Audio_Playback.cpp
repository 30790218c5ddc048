#include "app/audio_service/IP_Audio_Playback.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/audio_service/alsa.h"
#include "app/audio_service/audio_service.h"
#include "app/net_helpers.h"
#include "app/trace.h"

namespace {

// datagrams from a stranger are traced once, then once in this many
constexpr unsigned kStrangerTraceEvery = 1000;

struct AudioPlayback_Run {
    std::mutex state_lock;  // guards state only
    FROM_AUDIO_STATE_t state = FROM_AUDIO_IDLE;
    // set by the starter before the thread runs, read by the thread, cleared after the join
    Audio_RECEIVE_t recv = {-1, 0, 0};
    pthread_t thread = {};
    bool thread_live = false;
};
AudioPlayback_Run playback_run;

FROM_AUDIO_STATE_t GetState()
{
    std::lock_guard<std::mutex> g(playback_run.state_lock);
    return playback_run.state;
}

void SetState(FROM_AUDIO_STATE_t s)
{
    std::lock_guard<std::mutex> g(playback_run.state_lock);
    playback_run.state = s;
}

void AudioDecCleanup(AlsaCtrl* rec)
{
    TRACE_PRINT("AudioDecCleanup\n");
    alsa_write_uninit(rec);
}

void ReapEnded()
{
    AudioPlayback_Run& r = playback_run;
    if (r.thread_live) {
        pthread_join(r.thread, nullptr);
        r.thread_live = false;
    }
    if (r.recv.Sd >= 0) {
        close(r.recv.Sd);
        r.recv.Sd = -1;
    }
}

std::string Dotted(uint32_t net)
{
    char b[INET_ADDRSTRLEN] = "";
    struct in_addr a;
    a.s_addr = net;
    inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
}

void* zaf_TaskProcessEvent_Audio_dec(void*)
{
    AudioPlayback_Run& r = playback_run;
    AlsaCtrl* rec = alsa_write_init(nullptr, 8000, 1);
    if (rec) rec->handle = alsa_open_w(rec->pcmdev, 16, rec->nchannels == 2, rec->rate);
    if (!rec || !rec->handle) {
        alsa_write_uninit(rec);
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state != FROM_AUDIO_STOP) r.state = FROM_AUDIO_IDLE;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state == FROM_AUDIO_STOP) {
            AudioDecCleanup(rec);
            return nullptr;
        }
        r.state = FROM_AUDIO_RUN;
    }
    LoadAudioPlaybackVol();
    const uint32_t own = uint32_t(GetLocalIp());
    const uint32_t peer = uint32_t(r.recv.addr);
    const int sd = r.recv.Sd;
    unsigned strangers = 0;
    uint8_t buf[AUDIO_RECEIVE_MAX];
    while (GetState() != FROM_AUDIO_STOP) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sd, &rd);
        // no time-out: a cancel shuts the socket down, which wakes this wait
        if (select_ex(sd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
        struct sockaddr_in from = {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(sd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &flen);
        // a stop shuts the socket down to wake this wait: the empty read that follows, with no
        // source, is no datagram, and nothing read once the stop is under way is judged
        if (GetState() == FROM_AUDIO_STOP) break;
        if (n < 0) continue;
        if (from.sin_addr.s_addr == own) {
            TRACE_PRINT("...rec local pack...\n");
            continue;
        }
        // only the call's peer is heard
        if (from.sin_addr.s_addr != peer) {
            if (strangers++ % kStrangerTraceEvery == 0)
                TRACE_E("talk audio from %s dropped: the peer is %s", Dotted(from.sin_addr.s_addr).c_str(),
                        Dotted(peer).c_str());
            continue;
        }
        if (n <= ssize_t(MEDIA_HEAD_LEN)) continue;
        ReceiveAudioData(rec->handle, buf, int(n));
    }
    AudioDecCleanup(rec);
    return nullptr;
}

}  // namespace

void audio_fm_process_state_init(void)
{
    if (GetState() == FROM_AUDIO_IDLE) ReapEnded();
    if (!playback_run.thread_live) SetState(FROM_AUDIO_IDLE);
}

int api_audio_playback_handle(int ip, int port)
{
    AudioPlayback_Run& r = playback_run;
    {
        std::lock_guard<std::mutex> g(r.state_lock);
        if (r.state != FROM_AUDIO_IDLE) return 0;  // keeps the peer it was started with
        r.state = FROM_AUDIO_START;
    }
    ReapEnded();
    r.recv = Audio_RECEIVE_t{-1, ip, port};
    int sd = create_trs_udp_socket();
    if (sd < 0) {
        TRACE_PRINT("creating socket failed!\n");
        SetState(FROM_AUDIO_IDLE);
        return -1;
    }
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = uint16_t(port);
    if (bind(sd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        TRACE_PRINT("________bind: %s\n", strerror(errno));
        close(sd);
        SetState(FROM_AUDIO_IDLE);
        return -1;
    }
    r.recv.Sd = sd;
    if (pthread_create(&r.thread, nullptr, zaf_TaskProcessEvent_Audio_dec, nullptr) != 0) {
        TRACE_PRINT("Create task_Audio_dec pthread error! \n");
        close(sd);
        r.recv.Sd = -1;
        SetState(FROM_AUDIO_IDLE);
        return -1;
    }
    r.thread_live = true;
    return 0;
}

int api_audio_playback_cancel(void)
{
    FROM_AUDIO_STATE_t was;
    {
        std::lock_guard<std::mutex> g(playback_run.state_lock);
        was = playback_run.state;
        if (was == FROM_AUDIO_START || was == FROM_AUDIO_RUN) playback_run.state = FROM_AUDIO_STOP;
    }
    if (was == FROM_AUDIO_START || was == FROM_AUDIO_RUN) {
        // wakes the receive wait; the socket stays open until the thread is joined
        if (playback_run.recv.Sd >= 0) shutdown(playback_run.recv.Sd, SHUT_RDWR);
        ReapEnded();
        SetState(FROM_AUDIO_IDLE);
        return 0;
    }
    if (was == FROM_AUDIO_IDLE) ReapEnded();  // a thread that gave up by itself
    return -1;
}

FROM_AUDIO_STATE_t api_audio_playback_state(void) { return GetState(); }

void LoadAudioPlaybackVol(void) { api_spk_volume_set(6); }
