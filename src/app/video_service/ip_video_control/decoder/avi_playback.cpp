/*
 * Plays one AVI file at a time on two threads that share AviPlayback_Run. API_PlaybackStart takes
 * the state from idle to start, parses the file, sets run and creates the audio thread, then the
 * video thread. Both loop on WaitToRun, which holds them in start and pause and whose answer tells
 * them to go on or leave. A thread that leaves sets stop, so the other follows, and the second to
 * end closes the file and sets idle. The ended threads stay joinable until the next start or
 * API_PlaybackClose.
 */
#include "app/video_service/ip_video_control/decoder/avi_playback.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/trace.h"
#include "app/video_service/ip_video_control/decoder/avi_parse.h"
#include "app/video_service/ip_video_control/decoder/obj_h264d.h"
#include "app/video_service/ip_video_control/obj_vpe.h"
#include "app/video_service/ip_video_control/obj_vpost.h"
#include "board/dev_layer.h"

namespace {

constexpr uint32_t kDefaultUsPerFrame = 50000;

int64_t RealNowUs(void);
void RealWaitUntilUs(int64_t deadline_us);
const AviPlaybackClock kRealClock{.now_us = RealNowUs, .wait_until_us = RealWaitUntilUs};

// Lock order is threads_lock, then aviPlaybackStateLock. Of these two the playback threads take
// only the second, so start and close can join them while holding the first.
struct AviPlaybackRun {
    std::mutex aviPlaybackStateLock;  // the state, the four marks, the file's close
    std::condition_variable changed;  // every change of the state
    RECORD_PLAYBACK_STATE_t State = RECORD_PLAYBACK_IDLE;
    uint8_t videoStartFlag = 0, audioStartFlag = 0;
    uint8_t videoStopFlag = 0, audioStopFlag = 0;
    PlaybackCallBackFun CallBack = nullptr;
    std::mutex threads_lock;  // start and close from the memo task, one at a time
    std::thread video, audio;
    std::atomic<const AviPlaybackClock*> clock{&kRealClock};
};
AviPlaybackRun AviPlayback_Run;

int64_t RealNowUs(void)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits on the condition variable instead of sleeping, so a pause or stop ends the wait early. A
// deadline already past returns at once.
void RealWaitUntilUs(int64_t deadline_us)
{
    AviPlaybackRun& r = AviPlayback_Run;
    const std::chrono::steady_clock::time_point t{std::chrono::microseconds(deadline_us)};
    std::unique_lock<std::mutex> l(r.aviPlaybackStateLock);
    r.changed.wait_until(l, t, [&] { return r.State != RECORD_PLAYBACK_RUN; });
}

// The caller holds aviPlaybackStateLock, which is not recursive. State is changed only here, since
// a change without the notify would leave waiting threads asleep.
void SetStateLocked(RECORD_PLAYBACK_STATE_t s)
{
    AviPlayback_Run.State = s;
    AviPlayback_Run.changed.notify_all();
}

// waits while the state is start or pause (waited set when it had to); the state it left
// them for
RECORD_PLAYBACK_STATE_t WaitToRun(bool* waited = nullptr)
{
    AviPlaybackRun& r = AviPlayback_Run;
    std::unique_lock<std::mutex> l(r.aviPlaybackStateLock);
    auto go = [&] { return r.State != RECORD_PLAYBACK_START && r.State != RECORD_PLAYBACK_PAUSE; };
    if (waited) *waited = !go();
    r.changed.wait(l, go);
    return r.State;
}

// the thread's end mark; the last of the two to end closes the file and sets idle
void EndThread(uint8_t AviPlaybackRun::*mine, uint8_t AviPlaybackRun::*other)
{
    AviPlaybackRun& r = AviPlayback_Run;
    std::lock_guard<std::mutex> l(r.aviPlaybackStateLock);
    // Mark and test share one lock, so just one thread finds the other's mark set. If audio ends
    // first it sees videoStopFlag at 0 and leaves; video then closes the file before idle lets a
    // new start in.
    r.*mine = 1;
    if (r.*other) {
        CloseAviFile();
        SetStateLocked(RECORD_PLAYBACK_IDLE);
    }
}

void MarkStarted(uint8_t AviPlaybackRun::*mine)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    AviPlayback_Run.*mine = 1;
}

void Stop(void)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    SetStateLocked(RECORD_PLAYBACK_STOP);
}

// Only the four-byte start code counts; the low five bits of the byte after it are the NAL unit
// type, and 7 is a sequence parameter set (0x67 & 0x1F is 7).
bool LeadsWithSps(const uint8_t* f, uint32_t len)
{
    return len >= 5 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1 && (f[4] & 0x1F) == 7;
}

// the frames that can be read: none without an index
uint32_t PlayableFrames(void)
{
    const AVIFileParset& p = AviParset();
    if (!p.hasIndex) return 0;
    const uint32_t total = getTotalVideoFrames();
    // The header may count more frames than the index lists: 100 against 80 entries gives 80.
    return total < p.aviIndex.videoMap.size() ? total : uint32_t(p.aviIndex.videoMap.size());
}

void zaf_TaskProcessEvent_PlaybackStart(void)
{
    AviPlaybackRun& r = AviPlayback_Run;
    const AVIFileParset& p = AviParset();
    const AviPlaybackClock* clock = r.clock.load();
    std::vector<uint8_t> frame(p.maxFrameSize);
    const uint32_t frames = PlayableFrames();
    const uint32_t period = p.aviMainHeader.dwMicroSecPerFrame ? p.aviMainHeader.dwMicroSecPerFrame : kDefaultUsPerFrame;
    uint16_t w = 0, h = 0;
    AviMemo_VideoSize(&w, &h);

    DECODE_OBJ_t fb, vpe, dec;
    bool opened = InitVpost(&fb) == 0;
    if (opened) DevLayer_IoctlValue(static_cast<VpostInfo*>(fb.Data)->FD, IOCTL_LCD_DISPLAY_MODE, 1);
    opened = opened && InitVpe(&vpe, &fb, w, h) == 0;
    opened = opened && InitH264Dec(&dec, w, h) == 0;
    MarkStarted(&AviPlaybackRun::videoStartFlag);
    if (!opened) {
        // the audio thread ends on the stop as well, and the last one out goes idle
        TRACE_E("playback: display, scaler or decoder did not open");
        Stop();
    } else {
        bool sps = false, first = true;
        int64_t deadline = 0;
        for (uint32_t index = 0;;) {
            bool paused = false;
            const RECORD_PLAYBACK_STATE_t s = WaitToRun(&paused);
            if (s != RECORD_PLAYBACK_RUN) break;
            // With a period of 50000 and a deadline of 150000, a frame at 180000 keeps the
            // deadline, so the next is due at 200000 and the delay is caught up; one at 210000
            // moves it, and the next is due at 260000.
            const int64_t now = clock->now_us();
            // after a pause, or when a frame came more than a period late, the deadlines
            // start again from now rather than rushing the frames after it
            if (first || paused || now > deadline + int64_t(period)) deadline = now;
            first = false;
            // Tested before the end check, so a file of 40 frames still gets its second call at
            // index 40. No lock is held, so the callback may pause the playback, but it must not
            // call API_PlaybackClose, which would join this very thread.
            if (index > 0 && index % AVI_PLAYBACK_CALLBACK_FRAMES == 0 && r.CallBack) r.CallBack();
            if (index >= frames) break;
            const uint32_t len = getVideoFrame(frame.data(), index);
            if (!sps) sps = LeadsWithSps(frame.data(), len);
            if (sps && len > 0) {
                if (DecodeH264(&dec, frame.data(), len) < 0) TRACE_PRINT("frame decode FAIL!\n");
                FormatConversion(&vpe, &fb, &dec);
            }
            index++;
            // Counted from the last deadline, not from now, so decoding time does not add up into
            // slower playback.
            deadline += period;
            clock->wait_until_us(deadline);
        }
        // At the end of the file the audio thread still waits for the state to leave run; this
        // releases it.
        Stop();
    }
    CloseH264Dec(&dec);
    CloseVpe(&vpe);
    CloseVpost(&fb);
    InitVpost4ClearScreen();
    EndThread(&AviPlaybackRun::videoStopFlag, &AviPlaybackRun::audioStopFlag);
    TRACE_PRINT("!!!!!!!!!!!!!!!!!!!!!%s(%d)-<%s> \n", "avi_playback", __LINE__, "PlaybackStartCleanup");
}

void zaf_TaskProcessEvent_PlaybackStart_au(void)
{
    const AVIFileParset& p = AviParset();
    // the largest chunk, not the stream's suggested size: an AVI from elsewhere may hold
    // larger audio chunks than it suggests
    std::vector<uint8_t> buf(p.maxFrameSize);
    const uint32_t total = p.hasIndex ? getTotalAudioFrames() : 0;
    MarkStarted(&AviPlaybackRun::audioStartFlag);
    for (uint32_t index = 0;;) {
        const RECORD_PLAYBACK_STATE_t s = WaitToRun();
        if (s != RECORD_PLAYBACK_RUN) break;
        if (index < total && index < p.aviIndex.audioMap.size()) {
            getAudioFrame(buf.data(), index++);
            continue;
        }
        // every frame read: nothing to do until the state leaves run
        std::unique_lock<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
        // A pause ends this wait too; the loop then waits in WaitToRun and comes back here after
        // the continue.
        AviPlayback_Run.changed.wait(l, [] { return AviPlayback_Run.State != RECORD_PLAYBACK_RUN; });
    }
    Stop();
    EndThread(&AviPlaybackRun::audioStopFlag, &AviPlaybackRun::videoStopFlag);
}

// Call it without aviPlaybackStateLock, which the threads need in order to end. Threads never
// started or already joined are skipped.
void JoinThreads(AviPlaybackRun& r)
{
    if (r.audio.joinable()) r.audio.join();
    if (r.video.joinable()) r.video.join();
}

}  // namespace

int API_PlaybackStart(const char* path, int* seconds, PlaybackCallBackFun cb)
{
    AviPlaybackRun& r = AviPlayback_Run;
    std::lock_guard<std::mutex> t(r.threads_lock);
    {
        std::lock_guard<std::mutex> l(r.aviPlaybackStateLock);
        if (r.State != RECORD_PLAYBACK_IDLE) return -1;
        SetStateLocked(RECORD_PLAYBACK_START);
    }
    // a playback that ended by itself left its threads to join
    JoinThreads(r);
    TRACE_PRINT("----playback file name:%s-----\r\n", path ? path : "");
    {
        std::lock_guard<std::mutex> l(r.aviPlaybackStateLock);
        r.CallBack = cb;
        r.videoStartFlag = r.audioStartFlag = r.videoStopFlag = r.audioStopFlag = 0;
    }
    // Used only while no playback thread runs. It closes the file because parseAviFile leaves it
    // open even when it fails.
    auto refuse = [&] {
        std::lock_guard<std::mutex> l(r.aviPlaybackStateLock);
        r.videoStopFlag = r.audioStopFlag = 1;
        CloseAviFile();
        SetStateLocked(RECORD_PLAYBACK_IDLE);
        return -1;
    };
    if (parseAviFile(path) != AVI_PARSE_OK) return refuse();
    if (seconds) {
        // The 64-bit product keeps long files from overflowing, and the division rounds down: 99
        // frames of 50000 us give 4 seconds.
        const uint64_t us = uint64_t(PlayableFrames()) * AviParset().aviMainHeader.dwMicroSecPerFrame;
        *seconds = int(us / 1000000);
    }
    {
        std::lock_guard<std::mutex> l(r.aviPlaybackStateLock);
        // Run is set before the threads exist; set later, it could overwrite the stop of a video
        // thread whose devices did not open.
        SetStateLocked(RECORD_PLAYBACK_RUN);
    }
    try {
        r.audio = std::thread(zaf_TaskProcessEvent_PlaybackStart_au);
    } catch (const std::system_error&) {
        TRACE_PRINT("Create PlaybackStart pthread error! \n");
        return refuse();
    }
    try {
        r.video = std::thread(zaf_TaskProcessEvent_PlaybackStart);
    } catch (const std::system_error&) {
        TRACE_PRINT("Create PlaybackStart pthread error! \n");
        // The audio thread already runs and has to end first. It finds videoStopFlag at 0 and
        // leaves the file open, so refuse closes it.
        Stop();
        r.audio.join();
        return refuse();
    }
    return 0;
}

int API_PlaybackPause(void)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    if (AviPlayback_Run.State == RECORD_PLAYBACK_RUN) SetStateLocked(RECORD_PLAYBACK_PAUSE);
    return 0;
}

int API_PlaybackContinue(void)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    if (AviPlayback_Run.State == RECORD_PLAYBACK_PAUSE) SetStateLocked(RECORD_PLAYBACK_RUN);
    return 0;
}

int API_PlaybackClose(void)
{
    AviPlaybackRun& r = AviPlayback_Run;
    std::lock_guard<std::mutex> t(r.threads_lock);
    {
        std::unique_lock<std::mutex> l(r.aviPlaybackStateLock);
        // Idle stays idle: with no thread left to end, a stop set here would never return to idle
        // and later starts would be refused.
        if (r.State != RECORD_PLAYBACK_IDLE) SetStateLocked(RECORD_PLAYBACK_STOP);
    }
    JoinThreads(r);
    return 0;
}

RECORD_PLAYBACK_STATE_t GetPlaybackState(void)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    return AviPlayback_Run.State;
}

void SetPlaybackState(RECORD_PLAYBACK_STATE_t state)
{
    std::lock_guard<std::mutex> l(AviPlayback_Run.aviPlaybackStateLock);
    SetStateLocked(state);
}

void AviPlayback_SetClockForTest(const AviPlaybackClock* clock) { AviPlayback_Run.clock.store(clock ? clock : &kRealClock); }
