#include "app/menu/menu_pages.h"

namespace {

int PlainInit(int) { return 1; }

// a page without keys or notices of its own still closes and goes back like every page
void PlainProcess(const MenuEvent* ev)
{
    if (ev->type == MENU_EV_KEY) DefaultPublicVkeyProcessing(ev->a);
    else if (ev->type == MENU_EV_NOTICE) DefaultPublicInformProcessing(ev->state);
}

void PlainExit() {}

}  // namespace

// the pages that draw their record and nothing else; 1, 4, 6 and 9 get their own behaviour
const MENU_FUNC_ROW MENU_001_MonitorList = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_002_NameList = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_003_Input = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_004_IntercomCall = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_005_CallRecord = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_006_PLAYBACK = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_008_Monitor = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_009_DsCalling = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_010_CallScene = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_021_PwMonitorList = {PlainInit, PlainProcess, PlainExit};
