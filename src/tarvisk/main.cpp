// tarvisk: the core-board test program, built from the station's modules in its own variants.
// A key held at start ends it at once; otherwise it starts its services, runs the LED and
// sound test and then the endless JPEG record and playback loop.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "app/audio_service/IP_Audio_Control.h"
#include "app/obj_Call_Business/task_Caller/task_Caller.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Led/obj_Led.h"
#include "app/start_up.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_sundry/task_sundry.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "board/dev_layer.h"
#include "board/pc_key.h"
#include "os/os_timer.h"
#include "tarvisk/memo_test.h"

namespace {

constexpr int kKeyReads = 20;
constexpr int kKeyPauseMs = 10;
constexpr int kStartTune = 5;
constexpr int kSpeakerLevel = 10;
constexpr int kLocalVideoDevice = 0;
constexpr int kLocalVideoPeriod = 60000;  // seconds of the local subscription

// the 4-byte record of each read of the key device
struct KEY_DATA {
    uint8_t keyType;
    uint8_t keyData;  // non-zero: a key is held
    uint8_t keyStatus;
    uint8_t keyStatus2;
};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One read of the device into key: it waits at most one pause for a record, so that a
// device that never reports cannot hold the start. A short or failed read leaves key alone.
void ReadKey(int fd, KEY_DATA* key)
{
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (DevLayer_Poll(&p, 1, kKeyPauseMs) <= 0 || !(p.revents & POLLIN)) return;
    uint8_t b[4];
    if (DevLayer_Read(fd, b, sizeof b) != ssize_t(sizeof b)) return;
    key->keyType = b[0];
    key->keyData = b[1];
    key->keyStatus = b[2];
    key->keyStatus2 = b[3];
}

// true when a key is held at start; the device stays open for the life of the process
bool KeyHeldAtStart(KEY_DATA* key)
{
    const int fd = DevLayer_Open(KEY_DEVICE, O_RDWR);
    if (fd < 0) return false;
    TRACE_PRINT("----------JOV_GPIO file open ok!-----------\n");
    for (int i = 0; i < kKeyReads; i++) {
        ReadKey(fd, key);
        SleepMs(kKeyPauseMs);
        if (key->keyData != 0) return true;
    }
    return false;
}

}  // namespace

int main()
{
    Variant_Select(ProgramKind::Tarvisk);

    // large blocks go back to the system when freed, whichever thread had them
    StartUp_BoundHeap();

    // 1. SIGALRM is taken only by the soft-timer thread: every later thread inherits this mask
    StartUp_BlockAlarm();

    // 2. a key held at start: the board starts without the test, nothing else is started
    KEY_DATA key{};
    if (KeyHeldAtStart(&key)) return 0;

    // 3.
    TRACE_PRINT("keyType=%d, keydata=%d, keyStatus=%d\n", key.keyType, key.keyData, key.keyStatus);

    // 4. every task queue and the serial send queue exist before any receiver can deliver
    StartUp_CreateQueues();

    // 5. soft timers (20 slots) and the power-off timer
    init_all_timer();

    // 6. video service (ports 28000 and 28001, the video controllers, the talk-audio states)
    init_video_cs_service();

    // 7. port 25000
    init_k4_ipc_instance();

    // 8. the sundry task 2 with its ring control
    if (zaf_TaskInit_sundry(0) != 0) TRACE_E("task 2: not started");

    // 9. port 25008, then 236.6.6.1:25007
    init_udp_io_server_instance();
    init_device_update_instance();

    // 10. the parameter server task 101, the debug task 110 and the control task 10
    StartUp_ServerTasks(nullptr);

    // 11. the be-called task 113, then the single-instance caller 112
    if (init_vdp_becalled_task() != 0) TRACE_E("task 113: not started");
    if (init_vdp_caller_task() != 0) TRACE_E("task 112: not started");

    // 12. the serial link to the co-processor
    if (Init_vdp_uart() != 0) TRACE_E("serial link: not started");

    // 13. network management, then network status polling
    StartUp_NetManage();

    // 14. the monitor task 119
    if (init_vdp_monitor_task() != 0) TRACE_E("task 119: not started");

    // 15. LED test
    API_LedControl(LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15);
    API_LedControl(LED_SBU_DEBUG_GOING, LED_STATUS_FastFlashing, LED_ALL, 0);

    // 16. loudspeaker test: tune 5 unless another sound plays
    SleepMs(100);
    if (API_WavePlayer_Play(kStartTune) != 0) TRACE_V("tarvisk: tune %d not played", kStartTune);
    api_spk_volume_set(kSpeakerLevel);
    SleepMs(2000);

    // 17. the local video server of camera 0: capture and encoding start, and every frame
    //     reaches the JPEG snapshot
    if (Api_LocalMemo_VideoServer_Start(kLocalVideoDevice, kLocalVideoPeriod) != 0)
        TRACE_E("tarvisk: local video server not started");

    // 18. the JPEG record and playback loop
    SleepMs(1000);
    TRACE_V("tarvisk: started, the test loop runs; %d of %d soft timers registered", OS_TimerCount(),
            Variant().timer_slots);
    for (;;) {
        memo_test_record();
        SleepMs(1000);
        memo_test_playback();
        SleepMs(200);
    }
}
