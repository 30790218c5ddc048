// The rows of the menu page table: one {init, process, exit} per page.
#pragma once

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
