/*
 * Turns raw input messages into menu events and hands them to the one page that is open. That page
 * is held in MenuEngine_Run as three handler pointers taken from MENU_FUNCTION_TAB: init, process
 * and exit. MenuHalMessageProcessing checks and decodes the bytes, then WinMsgProcessing routes
 * the event to the page, or to the idle handler while menu_on_state is 0. SwitchOneMenu replaces
 * the handlers and CloseMenu clears them. A small stack in the same record remembers earlier pages
 * for the back key.
 */
#include "app/menu/menu_engine.h"

#include <cstring>

#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/menu/menu_pages.h"
#include "app/menu/task_video_menu.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "os/os_timer.h"

// Indexed by menu number, so a row's position is its id. A row left empty has three null handlers,
// which MenuValid treats as no page.
const MENU_FUNC_ROW MENU_FUNCTION_TAB[MENU_TAB_ROWS] = {
    [0] = {},
    [1] = MENU_001_MonitorList,
    [2] = MENU_002_NameList,
    [3] = MENU_003_Input,
    [4] = MENU_004_IntercomCall,
    [5] = MENU_005_CallRecord,
    [6] = MENU_006_PLAYBACK,
    [7] = {},
    [8] = MENU_008_Monitor,
    [9] = MENU_009_DsCalling,
    [10] = MENU_010_CallScene,
    [11] = {}, [12] = {}, [13] = {}, [14] = {}, [15] = {}, [16] = {}, [17] = {}, [18] = {}, [19] = {}, [20] = {},
    [21] = MENU_021_PwMonitorList,
};

namespace {

// All zero means closed: no handlers, an empty back stack and a DIP switch not yet armed.
MenuEngine_Run_t MenuEngine_Run;

struct RmMapRow {
    int rm_id;
    int menu;
};
// count must equal the length of rows, since the lookup loop has no other bound.
struct DevRmMap {
    int dev_type;
    int count;
    const RmMapRow* rows;
};

// no device type has pages of its own yet: every row falls through to the common map
const RmMapRow kDevType1Rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {10, 0}};
const RmMapRow kDevType0Rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {10, 0}};
const DevRmMap DevRmMapTb[] = {
    {.dev_type = 1, .count = 8, .rows = kDevType1Rows},
    {.dev_type = 0, .count = 8, .rows = kDevType0Rows},
};
const RmMapRow Common_RmMenuMapTb[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {10, 10}};

const int kNoPressLook[] = {16, 17, 18, 19, 24, 25, 26, 27, 28, 203, 204, 205, 206, 218, 229, 230, 231, 232, 256};

bool MenuValid(int menu)
{
    // The range test comes first because the number indexes the table. One handler is enough to
    // make a page valid, so each pointer still needs its own null check before a call.
    if (menu < 0 || menu >= MENU_TAB_ROWS) return false;
    const MENU_FUNC_ROW& r = MENU_FUNCTION_TAB[menu];
    return r.init || r.process || r.exit;
}

void ToPage(const MenuEvent* ev)
{
    if (MenuEngine_Run.ptrMenuProcess) MenuEngine_Run.ptrMenuProcess(ev);
}

void SendNotice(uint8_t code)
{
    // Only the low byte of the device address fits: 0x1234 goes out as 0x34.
    const uint8_t msg[5] = {10, 10, code, 0, uint8_t(MenuEngine_Run.Rmenu_DevAddr & 0xFF)};
    vdp_uart_send_data(msg, sizeof msg);
}

// the notices that open or close menus, shared by the idle state and the pages
bool OpenOrCloseByNotice(int code, bool idle)
{
    switch (code) {
    case MENU_NOTICE_MONITOR:
    case MENU_NOTICE_MONITOR2:
        StartInitOneMenu(8, 0, 1);
        return true;
    case MENU_NOTICE_DS_CALLING:
        StartInitOneMenu(9, 0, 0);
        API_TimeLapseStart(0, 0);
        return true;
    case MENU_NOTICE_CLOSE3:
        // While idle this code is left unhandled, whereas the other two close codes reach
        // CloseOneMenu even then.
        if (idle) return false;
        [[fallthrough]];
    case MENU_NOTICE_CLOSE:
    case MENU_NOTICE_CLOSE2:
        CloseOneMenu();
        return true;
    case MENU_NOTICE_INTERCOM:
    case MENU_NOTICE_INTERCOM2:
    case MENU_NOTICE_INTERCOM3:
        StartInitOneMenu(4, 0, 0);
        API_TimeLapseStart(0, 0);
        return true;
    default:
        return false;
    }
}

}  // namespace

const MenuEngine_Run_t* MenuEngine_State() { return &MenuEngine_Run; }

// Returns what the page's init returns. 0 also stands for a refused number or a page without init.
// A refused number leaves the open page untouched.
int SwitchOneMenu(int menu, int sub, int push)
{
    if (!MenuValid(menu)) {
        TRACE_V("menu %d: no such page, not opened", menu);
        return 0;
    }
    MenuEngine_Run_t& r = MenuEngine_Run;
    r.menu_on_state = 1;
    // Must come before the drawing below, because the stack entry is read from the page currently
    // displayed.
    if (push) pushIntoMenuStack();
    // The old page's exit has to run before its pointer is overwritten.
    if (r.ptrMenuExit) r.ptrMenuExit();
    const MENU_FUNC_ROW& row = MENU_FUNCTION_TAB[menu];
    r.ptrMenuInit = row.init;
    r.ptrMenuProcess = row.process;
    r.ptrMenuExit = row.exit;
    AutoPowerOffReset();
    if (sub) Menu_Display2(menu, sub);
    else Menu_Display(menu);
    // Init runs after the drawing, since Menu_Display2 clears the OSD layer and would wipe
    // anything init had put there.
    return r.ptrMenuInit ? r.ptrMenuInit(menu) : 0;
}

int CloseMenu(void)
{
    MenuEngine_Run_t& r = MenuEngine_Run;
    r.menu_on_state = 0;
    if (r.ptrMenuExit) r.ptrMenuExit();
    r.ptrMenuExit = nullptr;
    r.ptrMenuInit = nullptr;
    r.ptrMenuProcess = nullptr;
    // Without this, the next page opened would inherit back entries from the closed session.
    ResetMenuStack();
    Menu_Close();
    API_Menu_Close_Notice();
    return 1;
}

void Menu_Display(int menu) { Menu_Display2(menu, 0); }

void Menu_Display2(int menu, int sub)
{
    ClearOsdLayerScreen();
    // a menu without a record draws nothing: the screen shows the cleared layers, not the old
    // page whose icons no longer answer
    if (!DisplayOneMenu(menu, sub)) UpdateOsdLayerBuf();
}

void Menu_Close(void)
{
    DisableOneMenu();
    clearscreen();
    ClearOsdLayerScreen();
}

namespace {
bool SpriteKnown(int sprite)
{
    // Valid numbers run from 0 to count - 1: with 300 sprites, 299 is drawn and 300 is refused.
    if (sprite >= 0 && sprite < GetResIndexCount("spri")) return true;
    TRACE_E("sprite %d: not in the sprite index, not drawn", sprite);
    return false;
}
}  // namespace

void Menu_Sprite_Display(int x, int y, int sprite)
{
    if (SpriteKnown(sprite)) DisplayOneSprite(sprite, x, y);
}

void Menu_Sprite_Close(int x, int y, int sprite)
{
    if (SpriteKnown(sprite)) ClearOneSprite(sprite, x, y);
}

// Byte 2 selects the form: 1 is an input whose kind is in byte 4, 2 a bare notice, 3 a notice with
// data from byte 4 on. Each length is checked before the bytes it covers are read; unknown forms
// and kinds are dropped without a trace.
void MenuHalMessageProcessing(const uint8_t* msg, int len)
{
    if (!msg || len < 4) {
        TRACE_E("menu input of %d bytes too short, dropped", len);
        return;
    }
    MenuEvent ev;
    switch (msg[2]) {
    case 1: {
        if (len < 5) {
            TRACE_E("menu input of %d bytes without its kind, dropped", len);
            return;
        }
        const uint8_t kind = msg[4];
        if (kind == 1) {
            if (len < 7) {
                TRACE_E("key input of %d bytes too short, dropped", len);
                return;
            }
            ev.type = MENU_EV_KEY;
            ev.a = msg[5];
            ev.state = msg[6];
        } else if (kind == 4) {
            if (len < 12) {
                TRACE_E("touch input of %d bytes too short, dropped", len);
                return;
            }
            ev.type = MENU_EV_TOUCH;
            ev.state = msg[6];
            // Coordinates are little-endian: bytes 0x2C, 0x01 give 0x012C, which is 300.
            ev.a = msg[8] | msg[9] << 8;
            ev.b = msg[10] | msg[11] << 8;
        } else if (kind == 5) {
            if (len < 6) {
                TRACE_E("DIP input of %d bytes too short, dropped", len);
                return;
            }
            // the first DIP message reports the switch as it stood at start: it only arms
            if (!MenuEngine_Run.DipMenuEnable) {
                // CloseMenu leaves this set, so arming happens once and not at each opening.
                MenuEngine_Run.DipMenuEnable = 1;
                return;
            }
            ev.type = MENU_EV_DIP;
            ev.state = msg[5];
        } else {
            return;
        }
        break;
    }
    case 2:
        ev.type = MENU_EV_NOTICE;
        ev.state = msg[3];
        break;
    case 3: {
        ev.type = MENU_EV_NOTICE;
        ev.state = msg[3];
        // Cannot be negative, as len is at least 4 here; a message of exactly 4 bytes is a notice
        // with no data.
        int n = len - 4;
        if (n > MENU_EVENT_DATA_MAX) {
            TRACE_E("notice %d: %d data bytes, cut to %d", msg[3], n, MENU_EVENT_DATA_MAX);
            n = MENU_EVENT_DATA_MAX;
        }
        memcpy(ev.data, msg + 4, size_t(n));
        ev.data_len = n;
        break;
    }
    default:
        return;
    }
    WinMsgProcessing(&ev);
}

void WinMsgProcessing(const MenuEvent* ev)
{
    if (!MenuEngine_Run.menu_on_state) {
        IdleWinMsgProcessing(ev);
        return;
    }
    switch (ev->type) {
    case MENU_EV_TOUCH: {
        const int hit = TouchKeyMapToIcon(ev->a, ev->b);
        if (hit < 0) {
            TRACE_PRINT("TouchKeyMapToIcon err...\n");
            return;
        }
        const bool look = IfCtrlPressReleaseDisplay(GetCurIcon()) != 0;
        // A touch that maps to 0 never reaches the page; it only takes back the pressed look.
        if (hit == 0) {
            if (look) API_MenuIconRelease();
            return;
        }
        // A press changes the look alone. The page hears of the touch on release, which is also
        // when the power-off countdown restarts.
        if (ev->state == MENU_STATE_PRESS) {
            if (look) API_MenuIconPress();
        } else if (ev->state == MENU_STATE_RELEASE) {
            AutoPowerOffReset();
            if (look) API_MenuIconRelease();
            ToPage(ev);
        }
        return;
    }
    case MENU_EV_KEY:
        if (ev->state != MENU_STATE_RELEASE) return;
        AutoPowerOffReset();
        ToPage(ev);
        return;
    case MENU_EV_DIP:
        AutoPowerOffReset();
        ToPage(ev);
        return;
    case MENU_EV_NOTICE:
        // Unlike keys, DIP changes and touch releases, a notice does not restart the power-off
        // countdown.
        ToPage(ev);
        return;
    default:
        return;
    }
}

void IdleWinMsgProcessing(const MenuEvent* ev)
{
    if (ev->type != MENU_EV_NOTICE) return;
    OpenOrCloseByNotice(ev->state, true);
}

// WinMsgProcessing gives notices to an open page without acting on them, so the shared open and
// close codes take effect there only through this call.
void DefaultPublicInformProcessing(int code) { OpenOrCloseByNotice(code, false); }

void DefaultPublicVkeyProcessing(int key)
{
    if (key == MENU_KEY_CLOSE) CloseOneMenu();
    else if (key == MENU_KEY_BACK) popDisplayLastMenu();
}

void pushIntoMenuStack(void)
{
    MenuTrace_t& t = MenuEngine_Run.MenuTrace;
    // When full, the new page still opens but the current one is not remembered, so back later
    // skips it.
    if (t.level >= MENU_STACK_DEPTH) {
        TRACE_V("menu stack full at %d, not pushed", int(t.level));
        return;
    }
    // level 0 keeps "close": back from the first page closes the menu
    const bool first = t.level == 0;
    t.menu[t.level] = first ? 0 : uint16_t(GetCurMenuCnt());
    t.sub[t.level] = first ? 0 : uint16_t(GetOneMenuData()->cur_sub);
    t.level++;
}

// Example: opening page 1 and then page 6, both pushed, stores 0/0 and 1/0. The first back reopens
// page 1, the second finds 0/0 and closes. Returns 0 only when the stack was already empty.
int popDisplayLastMenu(void)
{
    MenuTrace_t& t = MenuEngine_Run.MenuTrace;
    if (t.level == 0) {
        CloseOneMenu();
        return 0;
    }
    t.level--;
    const int menu = t.menu[t.level], sub = t.sub[t.level];
    if (menu != 0 || sub != 0) StartInitOneMenu(menu, sub, 0);
    else CloseOneMenu();
    return 1;
}

void ResetMenuStack(void) { MenuEngine_Run.MenuTrace = MenuTrace_t{}; }

// A device row with menu 0 counts as unset, so the common map decides: type 1 with id 10 finds 0
// in its own rows, then 10 in the common ones. An id in neither map gives 0.
int GetMenuIdByRmMenuId(int dev_type, int rm_id)
{
    for (const DevRmMap& d : DevRmMapTb) {
        if (d.dev_type != dev_type) continue;
        for (int i = 0; i < d.count; ++i)
            if (d.rows[i].rm_id == rm_id && d.rows[i].menu != 0) return d.rows[i].menu;
    }
    for (const RmMapRow& r : Common_RmMenuMapTb)
        if (r.rm_id == rm_id) return r.menu;
    return 0;
}

int IfCtrlPressReleaseDisplay(int icon)
{
    for (int c : kNoPressLook)
        if (c == icon) return 0;
    return 1;
}

// The address set here is stamped on every later notice to the co-processor.
void SetRmenuDevice(int dev_type, int dev_addr)
{
    MenuEngine_Run.Rmenu_DevType = dev_type;
    MenuEngine_Run.Rmenu_DevAddr = dev_addr;
}

void AutoPowerOffReset(void) { Power_Down_Timer_Set(MENU_POWER_OFF_S); }

void API_Menu_Close_Notice(void) { SendNotice(MENU_NOTICE_TO_COPROC_CLOSE); }
void API_Menu_ImEnterInput_Notice(void) { SendNotice(MENU_NOTICE_TO_COPROC_IM_INPUT); }

// Drops the handlers without calling the page's exit, and disarms the DIP switch, so its next
// message only arms again.
void MenuEngine_ResetForTest(void) { MenuEngine_Run = MenuEngine_Run_t{}; }
