// Key control: the co-processor reads the unit's service keys and reports their events as
// message 114 (event code in the sub-type). A small state machine turns single events, long
// presses and sequences into service actions; its progress shows on the four LEDs, and the
// debug-LED window returns it to idle when the user stops.
#pragma once

#include <atomic>
#include <cstdint>

enum KEY_CTRL_STATE {
    KEY_CTRL_IDLE = 0,
    KEY_CTRL_IN_BUSINESS = 1,
    KEY_CTRL_RESTORE_DEFAULT = 2,
    KEY_CTRL_KEY2_PRESS3S = 3,
    KEY_CTRL_KEY2_PRESS5S = 4,
    KEY_CTRL_KEY2_5S_RELEASE = 5,
    KEY_CTRL_KEY4_PRESS3S = 6,
    KEY_CTRL_KEY4_PRESS5S = 7,
    KEY_CTRL_KEY4_5S_RELEASE = 8,
};

// event codes as the co-processor sends them
enum KEY_CTRL_EVENT {
    KEY_EV_SD_COPY = 1,
    KEY_EV_PUSH_DS = 3,
    KEY_EV_SIP_TEST = 4,
    KEY_EV_KEY2_RELEASE = 5,
    KEY_EV_KEY2_3S = 6,
    KEY_EV_CHECK_DEVICES = 7,
    KEY_EV_TOLERATED_8 = 8,
    KEY_EV_RESET = 9,
    KEY_EV_CAMERA_COUNT = 10,
    KEY_EV_KEY4_RELEASE = 11,
    KEY_EV_KEY4_3S = 12,
    KEY_EV_KEY2_5S = 14,
    KEY_EV_TOLERATED_15 = 15,
    KEY_EV_KEY4_5S = 16,
};

constexpr int KEY_CTRL_QUIET_S = 20;  // state 1 ends at the first key after this much quiet

struct Key_Ctrl_Run_t {
    std::atomic<int32_t> state{KEY_CTRL_IDLE};  // the window's end writes it on the timer thread
    int32_t step = 0;
    int32_t key_time = 0;  // wall-clock seconds of the last event
};

// What key control does to the unit, one member per owner action; tests give their own.
struct KeyCtrlEnv {
    int (*led)(int mode, int pattern, int leds, int time);
    void (*window)(int seconds);  // the debug-LED window
    int64_t (*now)(void);         // wall clock, seconds
    void (*sleep_ms)(int ms);
    int (*sd_card)(void);  // 1 when a card is mounted
    int (*memo_pic_copy)(void);
    void (*log_save_to_sd)(void);
    void (*tip_request)(void);
    int (*push_ds_all)(void);
    int (*push_im)(void);
    int (*sip_test_running)(void);  // null members: no SIP auto-test on this unit
    void (*sip_test_start)(void);
    void (*sip_test_stop)(void);
    int (*sync_linking)(uint16_t logic_addr);  // 0 when the device answered
    int (*ipc_count)(void);
    void (*online_broadcast)(void);
    int (*fw_update_sd)(void);  // -2: no package on the card
    int (*read_property)(int prop_id, void* dst);
    int (*ipc_create)(const char* user, const char* password, int channel);
    void (*ipc_clear)(void);
    void (*clear_all_memo)(void);
    void (*factory_reset)(void);  // the keys' reset, business log included
};
extern const KeyCtrlEnv KEY_CTRL_UNIT_ENV;

extern Key_Ctrl_Run_t Key_Ctrl_Run;

// state, step and key time to 0; returns value unchanged
int Key_Ctrl_Init(int value);
// the current state's handler with the event, then key_time = now (control task's thread)
void Key_Ctrl_Process(int event);
// back to idle (the debug-LED window's end, timer thread)
void Key_Ctrl_Business_Stop(void);

// ---- tests ----
// key control acts through env (null: the unit's own)
void Key_Ctrl_UseEnvForTest(const KeyCtrlEnv* env);
