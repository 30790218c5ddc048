// The rows of the menu page table: one {init, process, exit} per page. Every page runs on the
// menu task's thread.
#pragma once

#include <cstdint>

#include "app/menu/menu_engine.h"

extern const MENU_FUNC_ROW MENU_001_MonitorList;
extern const MENU_FUNC_ROW MENU_002_NameList;
extern const MENU_FUNC_ROW MENU_003_Input;
extern const MENU_FUNC_ROW MENU_004_IntercomCall;
extern const MENU_FUNC_ROW MENU_005_CallRecord;
extern const MENU_FUNC_ROW MENU_006_PLAYBACK;
extern const MENU_FUNC_ROW MENU_008_Monitor;
extern const MENU_FUNC_ROW MENU_009_DsCalling;
extern const MENU_FUNC_ROW MENU_010_CallScene;
extern const MENU_FUNC_ROW MENU_021_PwMonitorList;

// menu 1: the IP cameras one after the other, one row of the camera table per press of a
// next icon; the menu thread pauses after a stream start (the view settles before the next event)
constexpr int M1_ICON_NEXT_FIRST = 7, M1_ICON_NEXT_LAST = 11;
constexpr int M1_ICON_BACK = 259;
constexpr int M1_START_PAUSE_MS = 2000;

// notices with data for the pages: a new SIP password [length, characters] for menu 4, one
// divert-log line (NUL-terminated) for menu 6
constexpr int MENU_NOTICE_IM_INPUT = 76;
constexpr int MENU_NOTICE_DIVERT_LOG = 77;

// menu 4: the monitor's SIP account; labels at x 245, values at x 365, QR box on the left
constexpr int M4_LABEL_X = 245, M4_VALUE_X = 365;
constexpr int M4_ADDR_Y = 130, M4_SERVER_Y = 190, M4_NAME_Y = 250, M4_PWD_Y = 310;
constexpr int M4_PWD_CLEAR_W = 475, M4_PWD_CLEAR_H = 35;
constexpr int M4_QR_X = 30, M4_QR_Y = 0, M4_QR_W = 200, M4_QR_H = 480;
constexpr int M4_PWD_MIN = 4, M4_PWD_MAX = 16;
constexpr int M4_ICON_INPUT = 259;
constexpr int M4_FIELD_LEN = 21;

// menu 6: eight divert-log lines of at most 79 characters, 60 pixels apart from y 60
constexpr int DIVERT_LOG_LINES = 8;
constexpr int DIVERT_LOG_LINE_BYTES = 80;
constexpr int DIVERT_LOG_X = 50, DIVERT_LOG_Y0 = 60, DIVERT_LOG_STEP = 60;
constexpr int DIVERT_LOG_CLEAR_W = 670, DIVERT_LOG_CLEAR_H = 40;
constexpr uint32_t DIVERT_LOG_NEW_COLOUR = 0xF000;  // red
constexpr uint32_t DIVERT_LOG_OLD_COLOUR = 1;       // black (0 would be transparent)

// menu 9: monitor 1's default account as a QR symbol
constexpr int M9_MONITOR = 1;
constexpr int M9_QR_X = 50, M9_QR_Y = 150, M9_QR_W = 218, M9_QR_H = 330;

constexpr int MENU_PAGE_SCALE = 4;  // QR cell size the pages ask for
constexpr uint32_t MENU_PAGE_TEXT_COLOUR = 0xFFFF;

// the pages' state (menu thread only; tests read it after the task handled a message)
struct MenuPages_Run_t {
    int m1_index = 0;  // the camera-table row the next press shows; kept while the page is closed
    char menu4_monitor_acc[M4_FIELD_LEN] = {};
    char menu4_monitor_pwd[M4_FIELD_LEN] = {};
    char DivertDebugDisp_Buff[DIVERT_LOG_LINES][DIVERT_LOG_LINE_BYTES] = {};
    int DivertDebug_CurLine = 0;    // next line to write
    int DivertDebug_LastLine = -1;  // line written last, -1 for none
};
const MenuPages_Run_t* MenuPages_State();

// the pause after a stream start on menu 1 (null: a real sleep); runs on the menu thread
void MenuPages_SetSleepForTest(void (*sleep_ms)(int ms));
// the pages' state back to the start, and real sleeps again (tests)
void MenuPages_ResetForTest(void);
