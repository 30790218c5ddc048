/*
 * Supplies the init, process and exit functions that the menu engine runs for its pages, all on
 * the menu thread. The engine calls init when a page opens, passes each touch, key or notice to
 * process, and calls exit when the page goes. A page handles its own keys and notices first and
 * leaves the rest to the engine's shared handlers, which is how closing and going back work alike
 * everywhere. State that must outlast one call sits in a single static struct, and drawing goes
 * through the API_Osd calls, which act at once on this thread.
 */
#include "app/menu/menu_pages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/gui/gui_font.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_widget.h"
#include "app/menu/task_video_menu.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_view.h"
#include "app/sip/sip_account.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_monitor/monitor_ipc.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/trace.h"

namespace {

MenuPages_Run_t MenuPages_Run;
// set by tests from their own thread, read on the menu thread
std::atomic<void (*)(int)> page_sleep{nullptr};

// The pointer is loaded once into fn, so a test that clears it from its own thread between the
// check and the call cannot cause a call through null.
void PageSleep(int ms)
{
    if (auto fn = page_sleep.load()) fn(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int PlainInit(int) { return 1; }

// a page without keys or notices of its own still closes and goes back like every page
void PlainProcess(const MenuEvent* ev)
{
    if (ev->type == MENU_EV_KEY) DefaultPublicVkeyProcessing(ev->a);
    else if (ev->type == MENU_EV_NOTICE) DefaultPublicInformProcessing(ev->state);
}

void PlainExit() {}

// The length passed on is a count of bytes from strlen, not of characters, which matters for UTF-8
// text. The closing 0 is the max_width argument.
void Text(int x, int y, uint32_t colour, const char* text)
{
    API_OsdStringDisplayExt(x, y, colour, text, int(strlen(text)), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
}

// the QR symbol of the SIP configuration text of account and password
void DrawSipQr(const char* account, const char* password, int x, int y, int w, int h)
{
    // A text that cannot be encoded costs only the symbol: the failure is traced and the page
    // stays open with its other contents.
    char qr[SIPCFG_QRCODE_LEN];
    create_sipcfg_qrcode(account, password, qr);
    if (qrenc_draw_bitmap(qr, x, y, MENU_PAGE_SCALE, w, h) != 0) TRACE_E("SIP account QR: text cannot be encoded");
}

// ---- menu 1: the IP-camera view ----

int Menu1_Init(int)
{
    Monitor_Start_Ipc(0);
    return 1;
}

// one row per press: a camera that does not answer starts nothing, the next press goes on
void Menu1_NextCamera()
{
    // An empty table returns before the stop below, so a view that is already running stays on the
    // screen.
    const int rows = Get_IPC_MonRes_Num();
    if (rows <= 0) return;
    // The old stream stops before the next camera is tried, so every early return below leaves no
    // view rather than the previous camera's picture.
    api_onvif_stop_mointor_one_stream();
    MenuPages_Run_t& r = MenuPages_Run;
    // the table may have shrunk since the last press
    if (r.m1_index >= rows) r.m1_index = 0;
    // The row is copied before the index moves on, so the traces name the camera that was tried.
    // With 3 rows and index 2, row 2 is tried now and the index becomes 0 for the next press.
    const int row = r.m1_index;
    ipc_monres_record rec;
    const int read = Get_IPC_MonRes_Record(row, &rec);
    // the next press takes the next row even when this one could not be read
    r.m1_index = row + 1 >= rows ? 0 : row + 1;
    if (read != 0) {
        TRACE_E("IP camera %d: no such row (the table changed), no view", row);
        return;
    }
    if (onvif_check_online(rec.DEVICE_URL, rec.IPC_ID) != 0) {
        TRACE_V("IP camera %d (%s) does not answer, no view", row, rec.IPC_NAME);
        return;
    }
    ipc_info_entry e{};
    // Only -1 counts as failure here; with any other result the fields of e are used to start the
    // stream.
    if (onvif_get_rtsp_rul_by_deviceUrl(rec.DEVICE_URL, rec.USER_NAME, rec.USER_PWD, rec.CHANNEL, &e) == -1) {
        TRACE_V("IP camera %d (%s): no stream address, no view", row, rec.IPC_NAME);
        return;
    }
    TRACE_V("IP camera %d (%s) on the screen, %d x %d", row, rec.IPC_NAME, e.width, e.height);
    api_onvif_start_mointor_one_stream(e.rtsp_url, e.channel, e.width, e.height, 0);
    // This blocks the menu thread itself, so no other menu message is handled for these 2000 ms.
    // It is reached only after a stream start; a camera that failed costs no pause.
    PageSleep(M1_START_PAUSE_MS);
}

void Menu1_Process(const MenuEvent* ev)
{
    switch (ev->type) {
    case MENU_EV_KEY:
        // Keys 9 to 13 are swallowed here so that the shared handler does not see them. Key 14
        // closes the menu, and the remaining codes get the shared treatment.
        if (ev->a >= 9 && ev->a <= 13) return;
        if (ev->a == 14) CloseOneMenu();
        else DefaultPublicVkeyProcessing(ev->a);
        return;
    case MENU_EV_TOUCH: {
        // Only the release acts, so one tap, which brings a press and a release, moves on by one
        // camera and not by two.
        if (ev->state != MENU_STATE_RELEASE) return;
        const int icon = GetCurIcon();
        if (icon >= M1_ICON_NEXT_FIRST && icon <= M1_ICON_NEXT_LAST) Menu1_NextCamera();
        else if (icon == M1_ICON_BACK) popDisplayLastMenu();
        return;
    }
    case MENU_EV_NOTICE:
        // as on the plain pages: the co-processor's close notices still close the view
        DefaultPublicInformProcessing(ev->state);
        return;
    default:
        return;
    }
}

// The stream is not tied to the page by anything else here, so without this stop a view started by
// a press could run on after the page has gone.
void Menu1_Exit() { api_onvif_stop_mointor_one_stream(); }

// ---- menu 4: an indoor monitor's SIP account ----

// the password line shows its length only: the QR symbol is the one place that carries it
void DrawPassword(const char* password)
{
    // Room for 20 stars and the NUL. strnlen stops at that bound, so a longer or unterminated
    // password cannot overrun the array.
    char stars[M4_FIELD_LEN];
    const size_t n = strnlen(password, sizeof stars - 1);
    memset(stars, '*', n);
    stars[n] = 0;
    Text(M4_LABEL_X, M4_PWD_Y, MENU_PAGE_TEXT_COLOUR, "Pwd:");
    Text(M4_VALUE_X, M4_PWD_Y, MENU_PAGE_TEXT_COLOUR, stars);
}

int Menu4_Init(int)
{
    MenuPages_Run_t& r = MenuPages_Run;
    // The address is the one stored by SetRmenuDevice, so a remote request has to store it before
    // it switches to this page.
    const int addr = MenuEngine_State()->Rmenu_DevAddr;
    char acc[M4_FIELD_LEN] = {}, pwd[M4_FIELD_LEN] = {};
    // The account is read into locals first, so a failed lookup leaves the values kept in the page
    // state as they were.
    if (Menu_GetDivertSipInfo(addr, acc, pwd) != 0) {
        TRACE_V("monitor %d: no SIP account to show, menu closed", addr);
        // Init already runs on the menu thread, so this closes the menu directly, without a
        // message or a wait. The 0 returned afterwards is also what SwitchOneMenu gives for a
        // refused menu.
        CloseOneMenu();
        return 0;
    }
    // Both are kept because a new password arriving later redraws the QR symbol, which needs the
    // account name as well.
    memcpy(r.menu4_monitor_acc, acc, sizeof acc);
    memcpy(r.menu4_monitor_pwd, pwd, sizeof pwd);

    const uint16_t node = GetSysVerInfo_IP_NODE_ID();
    char input[32] = {};
    // Without a table entry the input is built from the node and a two-digit address: node 12 and
    // address 5 give "1205".
    if (get_dev_intercom_input(node, uint16_t(addr), input) != 0) snprintf(input, sizeof input, "%d%02d", node, addr);
    char server[SIPCFG_FIELD_LEN] = {};
    get_sip_server(server);

    Text(M4_LABEL_X, M4_ADDR_Y, MENU_PAGE_TEXT_COLOUR, "Addr:");
    Text(M4_VALUE_X, M4_ADDR_Y, MENU_PAGE_TEXT_COLOUR, input);
    Text(M4_LABEL_X, M4_SERVER_Y, MENU_PAGE_TEXT_COLOUR, "Server:");
    Text(M4_VALUE_X, M4_SERVER_Y, MENU_PAGE_TEXT_COLOUR, server);
    Text(M4_LABEL_X, M4_NAME_Y, MENU_PAGE_TEXT_COLOUR, "Name:");
    Text(M4_VALUE_X, M4_NAME_Y, MENU_PAGE_TEXT_COLOUR, acc);
    DrawPassword(pwd);
    DrawSipQr(acc, pwd, M4_QR_X, M4_QR_Y, M4_QR_W, M4_QR_H);

    // on the account worker: a silent server must not hold the keys of this page
    SipAccount_PostClearLocations(server, acc, pwd);
    return 1;
}

// notice 76: [length, characters] of the password the monitor's user typed
void Menu4_NewPassword(const MenuEvent* ev)
{
    if (ev->data_len < 1) {
        TRACE_E("notice %d without its length, dropped", MENU_NOTICE_IM_INPUT);
        return;
    }
    const int n = ev->data[0];
    // The limits are checked before the characters are copied, so n can never exceed the 16 that
    // pwd and mask hold besides their NUL.
    if (n < M4_PWD_MIN || n > M4_PWD_MAX) {
        TRACE_V("new SIP password of %d characters ignored (%d to %d)", n, M4_PWD_MIN, M4_PWD_MAX);
        return;
    }
    // The length byte counts too: 8 characters need a data_len of at least 9. Surplus bytes after
    // the announced characters are ignored.
    if (1 + n > ev->data_len) {
        TRACE_E("notice %d: %d characters announced, %d received, dropped", MENU_NOTICE_IM_INPUT, n,
                ev->data_len - 1);
        return;
    }
    char pwd[M4_PWD_MAX + 1];
    memcpy(pwd, ev->data + 1, size_t(n));
    pwd[n] = 0;
    // a NUL inside would change a shorter password than the one typed
    if (int(strlen(pwd)) != n) {
        TRACE_E("notice %d: a NUL among the %d characters, dropped", MENU_NOTICE_IM_INPUT, n);
        return;
    }
    // The trace receives stars in place of the characters, so the log shows the length but not the
    // password.
    char mask[M4_PWD_MAX + 1];
    memset(mask, '*', size_t(n));
    mask[n] = 0;
    TRACE_PRINT("!!!!!!!!!!!!MSG_7_BRD_SUB_ImInput :%d:%s\n", n, mask);

    const int addr = MenuEngine_State()->Rmenu_DevAddr;
    // The change comes first and the screen follows only on success, so after a refusal the page
    // still shows the old stars and QR symbol.
    if (Monitor_ChangeSipPwd_Process(addr, pwd) != 0) {
        TRACE_V("monitor %d: SIP password not changed", addr);
        return;
    }
    MenuPages_Run_t& r = MenuPages_Run;
    memcpy(r.menu4_monitor_pwd, pwd, size_t(n) + 1);
    // A shorter password would leave old stars standing at the end of the line. The cleared box
    // starts at the label, which is why DrawPassword draws the label again too.
    API_OsdStringClearExt(M4_LABEL_X, M4_PWD_Y, M4_PWD_CLEAR_W, M4_PWD_CLEAR_H);
    DrawPassword(r.menu4_monitor_pwd);
    DrawSipQr(r.menu4_monitor_acc, r.menu4_monitor_pwd, M4_QR_X, M4_QR_Y, M4_QR_W, M4_QR_H);
}

void Menu4_Process(const MenuEvent* ev)
{
    switch (ev->type) {
    case MENU_EV_KEY:
        if (ev->a >= 9 && ev->a <= 12) return;
        if (ev->a == 13) API_Menu_ImEnterInput_Notice();
        else if (ev->a == 14) CloseOneMenu();
        else DefaultPublicVkeyProcessing(ev->a);
        return;
    case MENU_EV_TOUCH:
        // A touch on the input icon sends the same notice as key 13, again on release only so that
        // a tap sends it once.
        if (ev->state == MENU_STATE_RELEASE && GetCurIcon() == M4_ICON_INPUT) API_Menu_ImEnterInput_Notice();
        return;
    case MENU_EV_NOTICE:
        if (ev->state == MENU_NOTICE_IM_INPUT) Menu4_NewPassword(ev);
        else DefaultPublicInformProcessing(ev->state);
        return;
    default:
        return;
    }
}

// ---- menu 6: the divert log ----

int DivertLogY(int line) { return DIVERT_LOG_Y0 + DIVERT_LOG_STEP * line; }

// Clearing first matters because a line is drawn twice, as the newest and then as an old one, and
// because a slot is reused after eight lines by a text that may be shorter.
void DrawDivertLine(int line, uint32_t colour)
{
    const int y = DivertLogY(line);
    API_OsdStringClearExt(DIVERT_LOG_X, y, DIVERT_LOG_CLEAR_W, DIVERT_LOG_CLEAR_H);
    Text(DIVERT_LOG_X, y, colour, MenuPages_Run.DivertDebugDisp_Buff[line]);
}

// Each opening starts with an empty log. The -1 tells Menu6_NewLine that there is no earlier line
// to recolour.
int Menu6_Init(int)
{
    MenuPages_Run_t& r = MenuPages_Run;
    memset(r.DivertDebugDisp_Buff, 0, sizeof r.DivertDebugDisp_Buff);
    r.DivertDebug_CurLine = 0;
    r.DivertDebug_LastLine = -1;
    return 1;
}

// notice 77: one line of the divert log, NUL-terminated within the data
void Menu6_NewLine(const MenuEvent* ev)
{
    // The search stays within data_len, so a notice with no data finds no NUL and is dropped,
    // while a lone NUL is accepted as an empty line.
    const void* nul = memchr(ev->data, 0, size_t(ev->data_len));
    if (!nul) {
        TRACE_E("notice %d: %d bytes without the line's end, dropped", MENU_NOTICE_DIVERT_LOG, ev->data_len);
        return;
    }
    MenuPages_Run_t& r = MenuPages_Run;
    size_t n = size_t(static_cast<const uint8_t*>(nul) - ev->data);
    // Longer lines are cut to 79 bytes so that the NUL still fits: a line of 90 bytes loses its
    // last 11.
    if (n > DIVERT_LOG_LINE_BYTES - 1) n = DIVERT_LOG_LINE_BYTES - 1;
    // The line that was newest until now is redrawn in the old colour, so only one line at a time
    // has the new one.
    if (r.DivertDebug_LastLine >= 0) DrawDivertLine(r.DivertDebug_LastLine, DIVERT_LOG_OLD_COLOUR);
    char* line = r.DivertDebugDisp_Buff[r.DivertDebug_CurLine];
    memcpy(line, ev->data, n);
    line[n] = 0;
    DrawDivertLine(r.DivertDebug_CurLine, DIVERT_LOG_NEW_COLOUR);
    r.DivertDebug_LastLine = r.DivertDebug_CurLine;
    // The eight slots form a ring: after slot 7 is written the next is 0, so the ninth line
    // replaces the oldest.
    r.DivertDebug_CurLine = (r.DivertDebug_CurLine + 1) % DIVERT_LOG_LINES;
}

void Menu6_Process(const MenuEvent* ev)
{
    if (ev->type == MENU_EV_KEY) {
        // Key 14 is swallowed here along with 9 to 13, unlike on menus 1 and 4 where it closes the
        // page.
        if (ev->a >= 9 && ev->a <= 14) return;
        DefaultPublicVkeyProcessing(ev->a);
    } else if (ev->type == MENU_EV_NOTICE) {
        if (ev->state == MENU_NOTICE_DIVERT_LOG) Menu6_NewLine(ev);
        else DefaultPublicInformProcessing(ev->state);
    }
}

// ---- menu 9: the door-station calling page ----

int Menu9_Init(int)
{
    char acc[M4_FIELD_LEN] = {}, pwd[M4_FIELD_LEN] = {};
    // A missing account does not close this page as it does menu 4: the init still returns 1 and
    // the page stays up without its symbol.
    if (Get_Monitor_DefaultSipAcc(M9_MONITOR, acc, pwd) != 0) {
        TRACE_E("monitor %d: no default SIP account, no QR", M9_MONITOR);
        return 1;
    }
    DrawSipQr(acc, pwd, M9_QR_X, M9_QR_Y, M9_QR_W, M9_QR_H);
    return 1;
}

}  // namespace

const MenuPages_Run_t* MenuPages_State() { return &MenuPages_Run; }

void MenuPages_SetSleepForTest(void (*sleep_ms)(int ms)) { page_sleep.store(sleep_ms); }

// This also sets the camera index back to row 0, which closing and reopening menu 1 does not do.
void MenuPages_ResetForTest(void)
{
    MenuPages_Run = MenuPages_Run_t{};
    page_sleep.store(nullptr);
}

// A const object at namespace scope is local to its source file unless declared extern beforehand.
// The header's extern declarations give these rows external linkage, so a new row needs one there
// as well.
const MENU_FUNC_ROW MENU_001_MonitorList = {Menu1_Init, Menu1_Process, Menu1_Exit};
const MENU_FUNC_ROW MENU_002_NameList = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_003_Input = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_004_IntercomCall = {Menu4_Init, Menu4_Process, PlainExit};
const MENU_FUNC_ROW MENU_005_CallRecord = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_006_PLAYBACK = {Menu6_Init, Menu6_Process, PlainExit};
const MENU_FUNC_ROW MENU_008_Monitor = {PlainInit, PlainProcess, PlainExit};
// keys and notices as on the plain pages, so that key 3 and notice 29 still close it
const MENU_FUNC_ROW MENU_009_DsCalling = {Menu9_Init, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_010_CallScene = {PlainInit, PlainProcess, PlainExit};
const MENU_FUNC_ROW MENU_021_PwMonitorList = {PlainInit, PlainProcess, PlainExit};
