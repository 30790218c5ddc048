// Task 11, the menu task: it alone draws on the screen. Other threads call the entry points
// below, which run at once on the menu task's own thread and post a menu message otherwise;
// key, touch and notice messages (sender 2) go to the menu engine.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int MENU_ACK_WAIT_MS = 2000;
constexpr int MENU_INFORM_MAX_BYTES = 100;  // head and data of an inform
constexpr uint8_t MENU_INPUT_SENDER = 2;
constexpr uint8_t MENU_INFORM_TARGET = 10;  // informs of other tasks carry no sum byte
constexpr int MENU_LOG_TEXT_MAX = 251;      // command 13's text with its NUL
constexpr uint8_t MENU_ICON_POS_ACK = 0x94;
constexpr int MENU_ICON_POS_ACK_LEN = 10;

enum MenuCommand {
    MENU_CMD_DISPLAY = 1,
    MENU_CMD_CURSOR = 2,
    MENU_CMD_LABEL = 3,
    MENU_CMD_LABEL_XY = 4,
    MENU_CMD_STRING = 5,
    MENU_CMD_STRING_EXT = 6,
    MENU_CMD_LAPSE = 7,
    MENU_CMD_SELECT_ICON = 10,
    MENU_CMD_RESTORE_ICON = 11,
    MENU_CMD_SPRITE = 12,
    MENU_CMD_LOG_WIN = 13,
    MENU_CMD_DISPLAY2 = 14,
    MENU_CMD_ICON_ON = 15,
    MENU_CMD_ICON_OFF = 16,
    MENU_CMD_UPDATE_ON = 17,
    MENU_CMD_UPDATE_OFF = 18,
    MENU_CMD_BACKGROUND = 19,
    MENU_CMD_ICON_POS = 20,
    MENU_CMD_SWITCH = 21,
    MENU_CMD_CLOSE = 22,
    MENU_CMD_REMOTE = 23,
};

// creates the time-lapse timer, hands the power-off timer its close and starts the task's
// thread over the queues main made; 0, or -1 when the thread cannot start
int zaf_TaskInit_video_menu(int arg);
void* vdp_video_menu_task(void* task);
// one message of len bytes from the request queue
void vdp_video_menu_mesg_data_process(uint8_t* msg, int len);

// 1 answered (or the page's init result on the menu thread), 0 no answer in 2000 ms or the
// caller is no task, -1 the menu queue is full
int StartInitOneMenu(int menu, int sub, int push);
int CloseOneMenu(void);

void API_OsdStringDisplayExt(int x, int y, uint32_t colour, const char* text, int length, int size, int encoding,
                             int max_width);
void API_OsdStringClearExt(int x, int y, int w, int h);
void API_SpriteDisplay_XY(int x, int y, int sprite);
void API_SpriteClose(int x, int y, int sprite);
void API_TimeLapseStart(int mode, int seconds);
void API_DisableOsdUpdate(void);
void API_EnableOsdUpdate(void);
void API_MenuIconPress(void);
void API_MenuIconRelease(void);
// [10, 2, 3, code, data] into the menu queue: 0 queued, 1 full, -1 refused (more than 96 bytes)
int API_add_Inform_with_data_to_VideoMenu_queue(uint8_t code, const uint8_t* data, int length);

// messages the handler finished, counted after each (tests wait on it)
int VideoMenu_Handled(void);
void VideoMenu_ResetForTest(void);
