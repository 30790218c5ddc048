// The menu engine: which page is open, the back stack, the power-off re-arm, and the input and
// notice messages (sender 2) turned into page events. Everything here runs on the menu task's
// thread; other threads reach it through the menu commands (StartInitOneMenu, CloseOneMenu).
#pragma once

#include <cstdint>

constexpr int MENU_TAB_ROWS = 22;
constexpr int MENU_STACK_DEPTH = 10;
constexpr int MENU_EVENT_DATA_MAX = 96;
constexpr int MENU_POWER_OFF_S = 60;

enum MenuEventType { MENU_EV_TOUCH = 2, MENU_EV_KEY = 3, MENU_EV_NOTICE = 7, MENU_EV_DIP = 8 };
constexpr int MENU_STATE_PRESS = 1, MENU_STATE_RELEASE = 4;

// keys the shared key handler knows
constexpr int MENU_KEY_CLOSE = 3, MENU_KEY_BACK = 7;

// notices from the co-processor and the business log
enum MenuNotice {
    MENU_NOTICE_MONITOR = 24,
    MENU_NOTICE_DS_CALLING = 28,
    MENU_NOTICE_CLOSE = 29,
    MENU_NOTICE_MONITOR2 = 36,
    MENU_NOTICE_INTERCOM = 45,
    MENU_NOTICE_INTERCOM2 = 49,
    MENU_NOTICE_INTERCOM3 = 57,
    MENU_NOTICE_CLOSE2 = 59,
    MENU_NOTICE_CLOSE3 = 63,
};

// notices to the co-processor's main object
constexpr uint8_t MENU_NOTICE_TO_COPROC_CLOSE = 122, MENU_NOTICE_TO_COPROC_IM_INPUT = 124;

struct MenuEvent {
    int type = 0;   // MenuEventType
    int state = 0;  // touch or key state, notice code, DIP value
    int a = 0;      // touch x, or the key code
    int b = 0;      // touch y
    int w1 = 0, w2 = 0;
    int data_len = 0;
    uint8_t data[MENU_EVENT_DATA_MAX] = {};
};

typedef int (*MenuInitFn)(int menu);
typedef void (*MenuProcessFn)(const MenuEvent* ev);
typedef void (*MenuExitFn)(void);

struct MENU_FUNC_ROW {
    MenuInitFn init;
    MenuProcessFn process;
    MenuExitFn exit;
};
extern const MENU_FUNC_ROW MENU_FUNCTION_TAB[MENU_TAB_ROWS];

struct MenuTrace_t {
    uint16_t level;
    uint16_t menu[MENU_STACK_DEPTH];
    uint16_t sub[MENU_STACK_DEPTH];
};

// the engine's state (menu thread only; tests read it after the task handled a message)
struct MenuEngine_Run_t {
    int menu_on_state = 0;
    MenuInitFn ptrMenuInit = nullptr;
    MenuProcessFn ptrMenuProcess = nullptr;
    MenuExitFn ptrMenuExit = nullptr;
    MenuTrace_t MenuTrace{};
    uint8_t DipMenuEnable = 0;
    int Rmenu_DevType = 0;
    int Rmenu_DevAddr = 0;
};
const MenuEngine_Run_t* MenuEngine_State();

// what the new page's init returns, 0 when the menu number is refused
int SwitchOneMenu(int menu, int sub, int push);
// 1
int CloseMenu(void);
// layers 0 to 3 cleared, then the menu drawn; without a record the cleared screen is shown
void Menu_Display(int menu);
void Menu_Display2(int menu, int sub);
void Menu_Close(void);
void Menu_Sprite_Display(int x, int y, int sprite);
void Menu_Sprite_Close(int x, int y, int sprite);

// a sender-2 message of len bytes (its sum byte already left out)
void MenuHalMessageProcessing(const uint8_t* msg, int len);
void WinMsgProcessing(const MenuEvent* ev);
void IdleWinMsgProcessing(const MenuEvent* ev);
void DefaultPublicInformProcessing(int code);
void DefaultPublicVkeyProcessing(int key);

void pushIntoMenuStack(void);
// 0 closed from level 0, 1 went back
int popDisplayLastMenu(void);
void ResetMenuStack(void);

// the menu for a remote menu id of a device type, 0 for none
int GetMenuIdByRmMenuId(int dev_type, int rm_id);
// 0 for the icons that have no pressed look, 1 for every other code
int IfCtrlPressReleaseDisplay(int icon);
// remembers the device of a remote menu request
void SetRmenuDevice(int dev_type, int dev_addr);

// the power-off timer re-armed to 60 s; calls re-arm it on their ticks
void AutoPowerOffReset(void);

// [10, 10, 122 or 124, 0, low byte of Rmenu_DevAddr] to the co-processor
void API_Menu_Close_Notice(void);
void API_Menu_ImEnterInput_Notice(void);

// engine state back to closed (tests)
void MenuEngine_ResetForTest(void);
