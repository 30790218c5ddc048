/*
 * Turns one key event at a time into service work: Key_Ctrl_Process picks a handler by the current
 * state, and the handler runs an action, moves to another state or aborts to idle. Sequences of
 * several presses also count their progress in step, which is set to 0 on the way into such a
 * state. LEDs, window, clock and actions are reached through Env(), so a test's table can stand in
 * for the unit's. Handlers run to their end on the caller's thread, sleeps included, while the end
 * of the debug-LED window sets the state back to idle from the timer thread.
 */
#include "app/task_survey/key_control.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/fw_update/fw_update.h"
#include "app/memo/memo_storage.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/survey_sundry.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "board/wall_clock.h"

Key_Ctrl_Run_t Key_Ctrl_Run;

namespace {

constexpr int PROP_IPC_LOGIN_NAME = 61;
constexpr int PROP_IPC_LOGIN_PWD = 62;
constexpr int PROP_IPC_CHANNEL = 63;

struct KeyCtrlTest {
    std::atomic<const KeyCtrlEnv*> env{nullptr};
};
KeyCtrlTest key_ctrl_test;

// The override is read at each call, so a new table takes effect at the next Env(). A function
// that keeps the reference, such as SdCopy, finishes with the table it began with.
const KeyCtrlEnv& Env()
{
    const KeyCtrlEnv* e = key_ctrl_test.env.load();
    return e ? *e : KEY_CTRL_UNIT_ENV;
}

void Led(int mode, int pattern, int leds) { Env().led(mode, pattern, leds, 0); }
void Window(int seconds) { Env().window(seconds); }
void Going(int pattern, int leds) { Led(LED_SBU_DEBUG_GOING, pattern, leds); }
void InUseOn() { Going(LED_STATUS_LightON, LED_INUSE); }
void VideoOn() { Going(LED_STATUS_LightON, LED_VIDEO); }
void VideoOff() { Going(LED_STATUS_LightOFF, LED_VIDEO); }
void DebugEnd() { Env().led(LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35); }

// Gives up the current sequence. The event that broke it is used up here and not passed on to the
// idle handler, so a new command needs another key event. step keeps its old value.
void Abort()
{
    Key_Ctrl_Run.state.store(KEY_CTRL_IDLE);
    DebugEnd();
}

void SetState(int state) { Key_Ctrl_Run.state.store(state); }

// one LED message with the mask of the count; nothing for 0
void Show(int n)
{
    // Indexed by the count, so the LEDs fill up like a bar: 2 lights power and in-use, and 7 is
    // capped to index 4 and lights all. A count of 0 or below sends no message at all.
    static constexpr int kMask[] = {0, LED_POWER, LED_POWER | LED_INUSE, LED_POWER | LED_INUSE | LED_NET,
                                    LED_ALL};
    if (n <= 0) return;
    Going(LED_STATUS_LightON, kMask[n > 4 ? 4 : n]);
}

// Runs wholly inside the idle state. With a card the two sleeps hold the calling thread for at
// least 6 seconds, and the next key event waits that long; without one only the tip, the 1-second
// pause and the closing LED pattern remain.
void SdCopy()
{
    const KeyCtrlEnv& e = Env();
    e.led(LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15);
    if (e.sd_card() == 1) {
        Going(LED_STATUS_NormalFlashing, LED_NET);
        if (e.memo_pic_copy() != 0) TRACE_E("key control: the photo memos were not all copied");
        e.log_save_to_sd();
        e.sleep_ms(5000);
        Going(LED_STATUS_LightOFF, LED_NET);
    }
    e.tip_request();
    e.sleep_ms(1000);
    DebugEnd();
}

// The result of the push is dropped: the power LED goes back to steady light whether or not it
// worked.
void PushDoorStations()
{
    Led(LED_SBU_NORMAL, LED_STATUS_LongIrregularFlashing, LED_POWER);
    Env().push_ds_all();
    Led(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER);
}

void ToggleSipTest()
{
    const KeyCtrlEnv& e = Env();
    if (!e.sip_test_running || !e.sip_test_start || !e.sip_test_stop) {
        TRACE_V("key control: no SIP auto-test on this unit");
        return;
    }
    if (e.sip_test_running())
        e.sip_test_stop();
    else
        e.sip_test_start();
}

// Asks four fixed devices one after the other; each that answers lights its own LED, and a silent
// one just leaves its LED as it was. Keys that follow land in the in-business state, which starts
// no action for them.
void CheckDevices()
{
    struct Device {
        uint16_t logic_addr;
        int led;
    };
    static constexpr Device kDevices[] = {{320, LED_POWER}, {321, LED_INUSE}, {32, LED_NET}, {1, LED_VIDEO}};
    Window(10);
    for (const Device& d : kDevices)
        if (Env().sync_linking(d.logic_addr) == 0) Going(LED_STATUS_LightON, d.led);
    Window(3);
    SetState(KEY_CTRL_IN_BUSINESS);
}

void CameraCount()
{
    Window(5);
    Show(Env().ipc_count());
    Env().online_broadcast();
    SetState(KEY_CTRL_IN_BUSINESS);
}

// window 10, in-use on and the video LED as given, then the new state
void Enter(int state, bool video_on)
{
    Window(10);
    InUseOn();
    if (video_on)
        VideoOn();
    else
        VideoOff();
    SetState(state);
}

void Key_Ctrl_Idle_Process(int event)
{
    switch (event) {
    case KEY_EV_SD_COPY: SdCopy(); break;
    case KEY_EV_PUSH_DS: PushDoorStations(); break;
    case KEY_EV_SIP_TEST: ToggleSipTest(); break;
    case KEY_EV_KEY2_3S: Enter(KEY_CTRL_KEY2_PRESS3S, false); break;
    case KEY_EV_CHECK_DEVICES: CheckDevices(); break;
    case KEY_EV_RESET:
        Window(10);
        SetState(KEY_CTRL_RESTORE_DEFAULT);
        // Abort and Key_Ctrl_Business_Stop leave step where it stood, so a state that uses it must
        // get it zeroed on entry. Otherwise a broken-off reset could resume at step 3 and wipe the
        // unit at the first press.
        Key_Ctrl_Run.step = 0;
        break;
    case KEY_EV_CAMERA_COUNT: CameraCount(); break;
    case KEY_EV_KEY4_3S: Enter(KEY_CTRL_KEY4_PRESS3S, false); break;
    case KEY_EV_KEY2_5S: Enter(KEY_CTRL_KEY2_PRESS5S, true); break;
    case KEY_EV_KEY4_5S: Enter(KEY_CTRL_KEY4_PRESS5S, true); break;
    default: break;
    }
}

void Key_Ctrl_InBusiness_Process(int)
{
    // key_time still holds the previous event's time here, because Key_Ctrl_Process updates it
    // after the handler. With the last key at 1000, one at 1020 changes nothing and one at 1021
    // aborts to idle. Ignored keys restart the count too, and the absolute value also covers a
    // wall clock set back.
    if (std::llabs(Env().now() - int64_t(Key_Ctrl_Run.key_time)) > KEY_CTRL_QUIET_S) Abort();
}

// Takes five reset events in all: the first, in idle, only enters this state, the next three light
// power, in-use and network, and the fifth resets. The two tolerated codes neither advance nor
// break the sequence; any other code aborts it.
void Key_Ctrl_RestoreDefault_Process(int event)
{
    if (event == KEY_EV_TOLERATED_8 || event == KEY_EV_TOLERATED_15) return;
    if (event != KEY_EV_RESET) {
        Abort();
        return;
    }
    switch (Key_Ctrl_Run.step) {
    case 0: Window(10); Going(LED_STATUS_LightON, LED_POWER); Key_Ctrl_Run.step = 1; break;
    case 1: Window(10); InUseOn(); Key_Ctrl_Run.step = 2; break;
    case 2: Window(10); Going(LED_STATUS_LightON, LED_NET); Key_Ctrl_Run.step = 3; break;
    case 3:
        Window(20);
        VideoOn();
        Env().factory_reset();
        Window(2);
        SetState(KEY_CTRL_IN_BUSINESS);
        break;
    default: Abort(); break;
    }
}

// The 3-second event alone decides nothing, as the key may still be held. Release now means the
// push, while the 5-second event leads on to the memo-clearing sequence instead.
void Key_Ctrl_Key2_Press3Sec_Process(int event)
{
    if (event == KEY_EV_KEY2_RELEASE) {
        DebugEnd();
        Led(LED_SBU_NORMAL, LED_STATUS_LongIrregularFlashing, LED_POWER);
        Env().push_im();
        Led(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER);
        SetState(KEY_CTRL_IDLE);
    } else if (event == KEY_EV_KEY2_5S) {
        Enter(KEY_CTRL_KEY2_PRESS5S, true);
    } else {
        Abort();
    }
}

void Key_Ctrl_Key2_Press5Sec_Process(int event)
{
    if (event != KEY_EV_KEY2_RELEASE) {
        Abort();
        return;
    }
    Window(10);
    Going(LED_STATUS_LightOFF, LED_INUSE);
    VideoOff();
    Key_Ctrl_Run.step = 0;
    SetState(KEY_CTRL_KEY2_5S_RELEASE);
}

// clear all memos: (6) 14 5 after the release
void Key_Ctrl_Key2_5SecRelease_Process(int event)
{
    // From step 0, event 6 gives step 3, 14 gives step 4, and 5 then clears the memos. Event 6 may
    // be absent, so 14 is accepted from step 0 as well. A release at step 0 is let through, but at
    // step 3 it aborts, since the key was let go before 5 seconds.
    int& step = Key_Ctrl_Run.step;
    if (step == 0 && event == KEY_EV_KEY2_RELEASE) return;
    if (step == 0 && event == KEY_EV_KEY2_3S) {
        Window(10);
        InUseOn();
        VideoOff();
        step = 3;
    } else if ((step == 0 || step == 3) && event == KEY_EV_KEY2_5S) {
        Window(10);
        InUseOn();
        VideoOn();
        step = 4;
    } else if (step == 4 && event == KEY_EV_KEY2_RELEASE) {
        Window(30);
        Going(LED_STATUS_LightOFF, LED_ALL);
        Going(LED_STATUS_FastFlashing, LED_NET);
        Env().clear_all_memo();
        Window(3);
        // No branch accepts step 1, so the next key event aborts to idle and cannot clear a second
        // time.
        step = 1;
    } else {
        Abort();
    }
}

void Key_Ctrl_Key4_Press3Sec_Process(int event)
{
    if (event == KEY_EV_KEY4_RELEASE) {
        const KeyCtrlEnv& e = Env();
        // a package on the card is installed instead; only "no package" builds the list
        if (e.fw_update_sd() != -2) return;
        Window(30);
        Going(LED_STATUS_LightOFF, LED_ALL);
        Going(LED_STATUS_NormalFlashing, LED_NET);
        // The buffers start zeroed and their last byte is forced to 0 after the reads, so both
        // strings end even if a property fills all 32 bytes. The read results are not checked; a
        // read that writes nothing leaves an empty string or channel 0.
        char user[32] = {0}, password[32] = {0};
        uint8_t channel[32] = {0};
        e.read_property(PROP_IPC_LOGIN_NAME, user);
        e.read_property(PROP_IPC_LOGIN_PWD, password);
        e.read_property(PROP_IPC_CHANNEL, channel);
        user[sizeof user - 1] = password[sizeof password - 1] = 0;
        e.ipc_create(user, password, channel[0]);
        Window(5);
        Going(LED_STATUS_LightOFF, LED_ALL);
        Show(e.ipc_count());
        e.online_broadcast();
        SetState(KEY_CTRL_IN_BUSINESS);
    } else if (event == KEY_EV_KEY4_5S) {
        Enter(KEY_CTRL_KEY4_PRESS5S, true);
    } else {
        Abort();
    }
}

void Key_Ctrl_Key4_Press5Sec_Process(int event)
{
    // A repeated 5-second event is taken as the key still being held; in the matching key 2 state
    // it aborts.
    if (event == KEY_EV_KEY4_5S) return;
    if (event != KEY_EV_KEY4_RELEASE) {
        Abort();
        return;
    }
    Window(10);
    Going(LED_STATUS_LightOFF, LED_INUSE);
    VideoOff();
    SetState(KEY_CTRL_KEY4_5S_RELEASE);
    Key_Ctrl_Run.step = 0;
}

// clear the IP-camera list: (12) 16 11 after the release
void Key_Ctrl_Key4_5SecRelease_Process(int event)
{
    // The same scheme as for key 2 with its own step numbers: 12 gives step 6, 16 gives step 7,
    // and 11 then clears the list. Here a release at step 0 aborts.
    int& step = Key_Ctrl_Run.step;
    if (step == 0 && event == KEY_EV_KEY4_3S) {
        Window(10);
        InUseOn();
        VideoOff();
        step = 6;
    } else if ((step == 0 || step == 6) && event == KEY_EV_KEY4_5S) {
        Window(10);
        InUseOn();
        VideoOn();
        step = 7;
    } else if (step == 7 && event == KEY_EV_KEY4_RELEASE) {
        Window(3);
        Going(LED_STATUS_LightOFF, LED_ALL);
        Going(LED_STATUS_FastFlashing, LED_NET);
        Env().ipc_clear();
        Env().online_broadcast();
        // As with the memos, step 1 matches no branch, so whatever key comes next returns to idle.
        step = 1;
    } else {
        Abort();
    }
}

typedef void (*KeyCtrlHandler)(int event);
// Indexed directly by the state, so the order must follow KEY_CTRL_STATE; a new state needs its
// handler at the same position.
constexpr KeyCtrlHandler kKeyCtrlHandlers[] = {
    Key_Ctrl_Idle_Process,           Key_Ctrl_InBusiness_Process,       Key_Ctrl_RestoreDefault_Process,
    Key_Ctrl_Key2_Press3Sec_Process, Key_Ctrl_Key2_Press5Sec_Process,   Key_Ctrl_Key2_5SecRelease_Process,
    Key_Ctrl_Key4_Press3Sec_Process, Key_Ctrl_Key4_Press5Sec_Process,   Key_Ctrl_Key4_5SecRelease_Process,
};

int64_t UnitNow() { return int64_t(WallClock_Now()); }
void UnitSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
int UnitReadProperty(int prop_id, void* dst) { return API_io_server_read_local(MSG_ID_SURVEY, prop_id, dst); }
void UnitTip() { TipRequest(); }
void UnitKeyFactoryReset() { Unit_FactoryReset(true); }
// Only state 1 counts as running; with any other value ToggleSipTest starts the test.
int UnitSipTestRunning() { return get_sip_test_state() == 1; }

}  // namespace

// Designated initializers must keep the order in which KeyCtrlEnv declares its members, so a new
// member goes to the same place in both.
const KeyCtrlEnv KEY_CTRL_UNIT_ENV = {
    .led = API_LedControl,
    .window = DebugLedStart,
    .now = UnitNow,
    .sleep_ms = UnitSleepMs,
    .sd_card = Judge_SdCardLink,
    .memo_pic_copy = API_MemoPic_CopyToSdCard,
    .log_save_to_sd = SipLogSaveToSd_Process,
    .tip_request = UnitTip,
    .push_ds_all = ReqDsAllTb_Process,
    .push_im = ReqImTb_Process,
    .sip_test_running = UnitSipTestRunning,
    .sip_test_start = start_sip_autotest_process,
    .sip_test_stop = stop_sip_autotest,
    .sync_linking = Device_SyncLinking,
    .ipc_count = Get_IPC_MonRes_Num,
    .online_broadcast = Get_JOVOnline_Broacast,
    .fw_update_sd = Api_FwUpdate_UseSdCard,
    .read_property = UnitReadProperty,
    .ipc_create = Auto_Create_IpcMonlist,
    .ipc_clear = Clear_IpcMonlist,
    .clear_all_memo = Api_ClearAllMemo,
    .factory_reset = UnitKeyFactoryReset,
};

int Key_Ctrl_Init(int value)
{
    Key_Ctrl_Run.state.store(KEY_CTRL_IDLE);
    Key_Ctrl_Run.step = 0;
    Key_Ctrl_Run.key_time = 0;
    return value;
}

void Key_Ctrl_Process(int event)
{
    // Read once, so the range check and the table index use the same value even if the timer
    // thread writes the state in between.
    const int state = Key_Ctrl_Run.state.load();
    if (state >= 0 && state < int(sizeof kKeyCtrlHandlers / sizeof kKeyCtrlHandlers[0]))
        kKeyCtrlHandlers[state](event);
    else
        Abort();
    Key_Ctrl_Run.key_time = int32_t(Env().now());
}

// Writes only the atomic state, because it runs on the timer thread; step and key_time are plain
// fields that belong to the control task.
void Key_Ctrl_Business_Stop(void)
{
    if (Key_Ctrl_Run.state.load() != KEY_CTRL_IDLE) Key_Ctrl_Run.state.store(KEY_CTRL_IDLE);
}

// Only the pointer is kept, so the table must outlive its use.
void Key_Ctrl_UseEnvForTest(const KeyCtrlEnv* env) { key_ctrl_test.env.store(env); }
