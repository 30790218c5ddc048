/*
 * Runs the menu task and gives other threads their way into it. A call made on the menu thread
 * acts at once; from elsewhere most calls are packed into a message, queued, unpacked on the menu
 * thread and carried out there, which keeps page and engine state on one thread. Opening and
 * closing a menu also wait for an ack, while drawing requests are queued and forgotten. Messages
 * from the input sender skip the commands and go to the engine as events. A counter of handled
 * messages lets an observer tell when the task has dealt with one.
 */
#include "app/menu/task_video_menu.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "app/gui/gui_menu_msg.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/menu_engine.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "os/os_timer.h"

namespace {

// Counts every message the task has finished with, including dropped ones. It is atomic because
// other threads read it while the menu thread adds to it.
struct VideoMenu_Run_t {
    std::atomic<int> handled{0};
};
VideoMenu_Run_t VideoMenu_Run;

bool OnMenuThread() { return GetCurrentTaskId() == MSG_ID_VIDEO_MENU; }

// 0 queued, 1 full or not packable
int Post(MenuMsg& m)
{
    // The sender is the calling task's id, which is where the ack is sent later. Callers fill in
    // only the command and its arguments.
    m.target = MENU_MSG_TARGET;
    m.sender = uint8_t(GetCurrentTaskId());
    uint8_t b[MENU_MSG_MAX_BYTES];
    const int n = MenuMsg_Pack(m, b, sizeof b);
    if (n < 0) return 1;
    return push_vdp_common_queue(task_VideoMenu.p_msg_buf, b, n) == 0 ? 0 : 1;
}

// Checks addressee, answering task and a zero status. The command is not compared here because
// WaitForBusinessACK_Match is given it separately.
bool AckMatches(const uint8_t* reply, int len, const void* ctx)
{
    const int caller = *static_cast<const int*>(ctx);
    return len >= 4 && reply[0] == caller && reply[1] == MSG_ID_VIDEO_MENU && reply[3] == 0;
}

// post, then wait for [caller, 11, command | 0x80, 0]; a late ack of an earlier wait is not ours
int PostAndWait(MenuMsg& m)
{
    const int caller = GetCurrentTaskId();
    // A thread without a task has no reply queue to wait on. For it the result 0 means only that
    // the message was queued, not that it was carried out.
    vdp_task_t* me = caller ? GetTaskAccordingMsgID(caller) : nullptr;
    // Old replies are drained before posting; done afterwards, this could throw away the very ack
    // that is waited for.
    if (me) DrainBusinessReplies(me->p_syc_buf);
    if (Post(m) != 0) return -1;
    if (!me) return 0;
    uint8_t reply[16];
    int len = 0;
    return WaitForBusinessACK_Match(me->p_syc_buf, m.command, AckMatches, &caller, reply, sizeof reply, &len,
                                    MENU_ACK_WAIT_MS);
}

// The ack goes to the sender's reply queue, p_syc_buf, which PostAndWait reads. A sender id
// without a task gets none.
void MenuDisplayAck_Rsp(uint8_t sender, uint8_t command)
{
    vdp_task_t* t = GetTaskAccordingMsgID(sender);
    if (!t) return;
    const uint8_t ack[4] = {sender, MSG_ID_VIDEO_MENU, uint8_t(command | VDP_REPLY_BIT), 0};
    push_vdp_common_queue(t->p_syc_buf, ack, sizeof ack);
}

void GetIconPosAck_Rsp(uint8_t sender, int icon)
{
    vdp_task_t* t = GetTaskAccordingMsgID(sender);
    if (!t) return;
    const uint32_t xy = OSD_GetIconXY(icon);
    // Numbers go out low byte first: icon 259 (0x0103) is sent as 3, 1, and the packed position
    // follows as four bytes in the same order.
    const uint8_t ans[MENU_ICON_POS_ACK_LEN] = {
        sender, MSG_ID_VIDEO_MENU, MENU_ICON_POS_ACK, 0, uint8_t(icon), uint8_t(icon >> 8),
        uint8_t(xy), uint8_t(xy >> 8), uint8_t(xy >> 16), uint8_t(xy >> 24)};
    push_vdp_common_queue(t->p_syc_buf, ans, sizeof ans);
}

// the text of commands 5: it must end within the bytes received
const char* TextWithNul(const MenuMsg& m)
{
    if (!memchr(m.text, 0, size_t(m.text_len))) return nullptr;
    return reinterpret_cast<const char*>(m.text);
}

// Flag 1 draws one string, flag 2 a pair of strings, and any other value clears a box. Lengths
// come from the message, so they are checked against the bytes received before the text is used.
void StringExt(const MenuMsg& m)
{
    const int* w = m.w;
    if (m.flag == 1) {
        if (w[11] < 0 || w[11] > MENU_MSG_TEXT_MAX || w[11] > m.text_len) {
            TRACE_E("menu string of %d bytes with %d received, dropped", w[11], m.text_len);
            return;
        }
        // The argument order differs from the word order: size is w[7], encoding w[6] and the
        // width limit w[2], as API_OsdStringDisplayExt fills them.
        OSD_StringDisplayExt(w[0], w[1], uint32_t(w[4]), uint32_t(w[5]), reinterpret_cast<const char*>(m.text),
                             w[11], w[7], w[6], w[2]);
    } else if (m.flag == 2) {
        // The second length is compared with what the first leaves over, because adding two large
        // lengths could overflow. With 10 bytes received, 6 + 4 passes and 6 + 5 is dropped.
        if (w[9] < 0 || w[10] < 0 || w[9] > m.text_len || w[10] > m.text_len - w[9]) {
            TRACE_E("menu string pair %d + %d with %d bytes received, dropped", w[9], w[10], m.text_len);
            return;
        }
        const char* first = reinterpret_cast<const char*>(m.text);
        // The second string starts right behind the first with no NUL between them, so only the
        // two lengths separate them.
        OSD_StringDisplayWithID_Str(w[0], w[1], uint32_t(w[4]), uint32_t(w[5]), w[8], w[7], first, w[9],
                                    first + w[9], w[10], 0);
    } else {
        OSD_StringClearExt(w[0], w[1], w[2], w[3]);
    }
}

// Sub 0 and 1 start the count and show it. Sub 3 takes away only the display, whereas 4 stops the
// count as well.
void TimeLapse(int sub, int seconds)
{
    switch (sub) {
    case 0:
    case 1:
        TimeLapseStart(sub, seconds);
        OSD_UpdateTimeLapseDisp(1);
        break;
    case 2:
    case TIME_LAPSE_SUB_SHOW:
        OSD_UpdateTimeLapseDisp(1);
        break;
    case 3:
        OSD_UpdateTimeLapseDisp(0);
        break;
    case 4:
        TimeLapseStop();
        OSD_UpdateTimeLapseDisp(0);
        break;
    default:
        break;
    }
}

// the log window's line starts at w2's place and must end (NUL) within the bytes received
void LogWin(const MenuMsg& m, const uint8_t* raw, int len)
{
    if (m.flag == 0) turn_off_log_win();
    else if (m.flag == 1) turn_on_log_win();
    else if (m.flag == 2) {
        constexpr int at = 8;
        const int n = m.w[0];
        // n includes the NUL, so it is at least 1. A message shorter than 8 bytes makes len - at
        // negative and fails the third test, before raw is indexed by the last one.
        if (n < 1 || n > MENU_LOG_TEXT_MAX || n > len - at || raw[at + n - 1] != 0) {
            TRACE_E("log line of %d bytes with %d received, dropped", n, len - at);
            return;
        }
        add_rec_to_log_view(reinterpret_cast<const char*>(raw + at));
    }
}

// whether an ack is due
bool Command(const MenuMsg& m, const uint8_t* raw, int len)
{
    const int* w = m.w;
    switch (m.command) {
    case MENU_CMD_DISPLAY:
        // Closing through this command sends no ack, unlike MENU_CMD_CLOSE, so a sender must not
        // wait for one.
        if (m.flag != 1) {
            Menu_Close();
            return false;
        }
        Menu_Display(w[0] & 0xFF);
        return true;
    case MENU_CMD_CURSOR:
        FixedCurIconCursor(m.flag);
        return false;
    case MENU_CMD_LABEL:
        if (m.flag == 1) Lable_Show(w[0]);
        else Lable_Hide(w[0]);
        return false;
    case MENU_CMD_LABEL_XY:
        if (m.flag == 1) Lable_Show_XY(w[2], w[1], uint32_t(w[3]), w[0]);
        else Lable_Hide_XY(w[2], w[1], w[0]);
        return false;
    case MENU_CMD_STRING: {
        const char* text = TextWithNul(m);
        if (!text) {
            TRACE_E("menu string without its end in %d bytes, dropped", m.text_len);
            return false;
        }
        if (m.flag == 1) OSD_StringDisplay(w[0], w[1], uint32_t(w[4]), uint32_t(w[5]), text);
        else OSD_StringClear(w[0], w[1], text);
        return false;
    }
    case MENU_CMD_STRING_EXT:
        StringExt(m);
        return false;
    case MENU_CMD_LAPSE:
        TimeLapse(w[0], w[1]);
        return false;
    case MENU_CMD_SELECT_ICON:
        SelectCurIcon();
        return false;
    case MENU_CMD_RESTORE_ICON:
        RestoreOldIcon();
        return false;
    case MENU_CMD_SPRITE:
        if (m.flag == 1) Menu_Sprite_Display(w[1], w[2], w[0]);
        else Menu_Sprite_Close(w[1], w[2], w[0]);
        return false;
    case MENU_CMD_LOG_WIN:
        LogWin(m, raw, len);
        return false;
    case MENU_CMD_DISPLAY2:
        if (m.flag != 1) {
            Menu_Close();
            return false;
        }
        // One word carries both numbers, the menu in bits 0 to 7 and the sub number in bits 16 to
        // 23: 0x00020005 opens menu 5 with sub 2.
        Menu_Display2(w[0] & 0xFF, (w[0] >> 16) & 0xFF);
        return true;
    case MENU_CMD_ICON_ON:
    case MENU_CMD_ICON_OFF:
        // For these two commands the flag byte holds the icon number, and the command itself says
        // on or off.
        DisplayOneFuncIcon(m.flag, m.command == MENU_CMD_ICON_ON ? 1 : 0);
        return false;
    case MENU_CMD_UPDATE_ON:
        EnableUpdate();
        UpdateOsdLayerBuf();
        return false;
    case MENU_CMD_UPDATE_OFF:
        DisableUpdate();
        return false;
    case MENU_CMD_BACKGROUND:
        clearbkscreen();
        LoadMenuBackground(w[0], w[1], w[2]);
        UpdateOsdLayerBuf();
        return false;
    case MENU_CMD_ICON_POS:
        // The position is itself the answer, so false is returned to keep the ordinary ack from
        // following it.
        GetIconPosAck_Rsp(m.sender, w[0] & 0xFFFF);
        return false;
    case MENU_CMD_SWITCH:
        // What the page's init returned is dropped here: the ack tells the sender that the switch
        // was handled, not how it went.
        SwitchOneMenu(w[0], w[1], w[2]);
        return true;
    case MENU_CMD_CLOSE:
        CloseMenu();
        return true;
    case MENU_CMD_REMOTE: {
        const int menu = GetMenuIdByRmMenuId(w[3], w[0]);
        // An unknown remote menu changes nothing: the stored device and the open page stay as they
        // are, and no ack is sent.
        if (menu == 0) {
            TRACE_V("remote menu %d of device type %d: none", w[0], w[3]);
            return false;
        }
        // The device must be stored before the switch, because the new page's init may read it at
        // once, as menu 4 does to find its monitor.
        SetRmenuDevice(w[3], w[4] & 0xFFFF);
        SwitchOneMenu(menu, 0, w[2]);
        return true;
    }
    default:
        return false;  // 8, 9 and unknown commands
    }
}

// CloseOneMenu finds out for itself whether it is on the menu thread, so this callback need not
// know which thread the timer uses.
void PowerOffClose() { CloseOneMenu(); }

}  // namespace

int zaf_TaskInit_video_menu(int)
{
    TimeLapseInit();
    // The callback is installed before the task is started, so the timer has it by the time a menu
    // can be open.
    Power_Down_Timer_SetCloseMenu(PowerOffClose);
    return TaskTable_StartTask(&task_VideoMenu, vdp_video_menu_task, vdp_video_menu_mesg_data_process);
}

void* vdp_video_menu_task(void* task)
{
    // The resources are loaded on the menu thread before it begins to serve messages, so no
    // command can draw without them.
    menu_resource_initial();
    TRACE_PRINT("========================osd init ok================================\n");
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

// Checks run from the outside in: the length first, since the header bytes are read next, then the
// sender, then the unpacking. Each path adds exactly one to the counter, whether the message was
// carried out or dropped.
void vdp_video_menu_mesg_data_process(uint8_t* msg, int len)
{
    if (!msg || len < 4) {
        TRACE_E("menu message of %d bytes too short, dropped", len);
    } else if (msg[1] == MENU_INPUT_SENDER) {
        // the serial link hands its messages over with their sum byte
        MenuHalMessageProcessing(msg, msg[0] == MENU_INFORM_TARGET ? len : len - 1);
    } else {
        MenuMsg m;
        if (MenuMsg_Unpack(msg, len, &m) != 0) {
            TRACE_E("menu command %d of %d bytes malformed, dropped", msg[2], len);
        } else if (Command(m, msg, len)) {
            // counted before the ack: whoever got the answer sees the message as handled
            VideoMenu_Run.handled.fetch_add(1, std::memory_order_release);
            MenuDisplayAck_Rsp(m.sender, m.command);
            return;
        }
    }
    // Reached by input events, dropped messages and commands that need no ack; the acked ones have
    // been counted above and returned.
    VideoMenu_Run.handled.fetch_add(1, std::memory_order_release);
}

// The result depends on the thread. On the menu thread it is what the page's init returned;
// elsewhere it is -1 when the message could not be queued, or else the outcome of the wait.
int StartInitOneMenu(int menu, int sub, int push)
{
    // The menu thread has to switch directly: if it waited for an ack it would block the one
    // thread able to send it.
    if (OnMenuThread()) return SwitchOneMenu(menu, sub, push);
    MenuMsg m;
    m.command = MENU_CMD_SWITCH;
    m.w[0] = menu;
    m.w[1] = sub;
    m.w[2] = push;
    return PostAndWait(m);
}

int CloseOneMenu(void)
{
    if (OnMenuThread()) return CloseMenu();
    MenuMsg m;
    m.command = MENU_CMD_CLOSE;
    return PostAndWait(m);
}

void API_OsdStringDisplayExt(int x, int y, uint32_t colour, const char* text, int length, int size, int encoding,
                             int max_width)
{
    if (!text || length < 0) return;
    // The cut comes before the thread check, so a long text ends at the same byte whether it is
    // drawn directly or sent as a message.
    length = std::min(length, MENU_MSG_TEXT_MAX);
    if (OnMenuThread()) {
        OSD_StringDisplayExt(x, y, colour, 0, text, length, size, encoding, max_width);
        return;
    }
    MenuMsg m;
    m.command = MENU_CMD_STRING_EXT;
    m.flag = 1;
    m.w[0] = x;
    m.w[1] = y;
    m.w[2] = max_width;
    m.w[4] = int32_t(colour);
    m.w[5] = 0;
    m.w[6] = encoding;
    m.w[7] = size;
    m.w[11] = length;
    // The text is copied into the message, so the caller may reuse its buffer once the call
    // returns, even if nothing has been drawn yet.
    memcpy(m.text, text, size_t(length));
    m.text_len = length;
    Post(m);
}

void API_OsdStringClearExt(int x, int y, int w, int h)
{
    if (OnMenuThread()) {
        OSD_StringClearExt(x, y, w, h);
        return;
    }
    MenuMsg m;
    m.command = MENU_CMD_STRING_EXT;
    // Flag 0 selects the clearing branch of StringExt, which reads the box from words 0 to 3.
    m.flag = 0;
    m.w[0] = x;
    m.w[1] = y;
    m.w[2] = w;
    m.w[3] = h;
    Post(m);
}

namespace {
// Shared by showing and closing. The sprite number travels in word 0 ahead of x and y, and Command
// puts the three back into the order the engine expects.
void Sprite(int x, int y, int sprite, int on)
{
    if (OnMenuThread()) {
        if (on) Menu_Sprite_Display(x, y, sprite);
        else Menu_Sprite_Close(x, y, sprite);
        return;
    }
    MenuMsg m;
    m.command = MENU_CMD_SPRITE;
    m.flag = uint8_t(on);
    m.w[0] = sprite;
    m.w[1] = x;
    m.w[2] = y;
    Post(m);
}
}  // namespace

void API_SpriteDisplay_XY(int x, int y, int sprite) { Sprite(x, y, sprite, 1); }
void API_SpriteClose(int x, int y, int sprite) { Sprite(x, y, sprite, 0); }

void API_TimeLapseStart(int mode, int seconds)
{
    if (OnMenuThread()) {
        TimeLapseStart(mode, seconds);
        return;
    }
    MenuMsg m;
    m.command = MENU_CMD_LAPSE;
    // The mode arrives as the sub number of TimeLapse, where 0 and 1 are the values that start a
    // count.
    m.w[0] = mode;
    m.w[1] = seconds;
    Post(m);
}

void API_DisableOsdUpdate(void) { DisableUpdate(); }

// The buffer is refreshed after updates are enabled, the same pair in the same order as for
// MENU_CMD_UPDATE_ON, though here it runs on the caller's thread.
void API_EnableOsdUpdate(void)
{
    EnableUpdate();
    UpdateOsdLayerBuf();
}

void API_MenuIconPress(void) { SelectCurIcon(); }
void API_MenuIconRelease(void) { RestoreOldIcon(); }

// Returns 0 when queued, 1 when the queue did not take it and -1 when the data does not fit or is
// missing. Nobody waits for an ack, so 0 does not mean the page has seen the notice.
int API_add_Inform_with_data_to_VideoMenu_queue(uint8_t code, const uint8_t* data, int length)
{
    if (length < 0 || length + 4 > MENU_INFORM_MAX_BYTES || (length > 0 && !data)) {
        TRACE_V("inform %d of %d bytes too long for the menu, not sent", code, length);
        return -1;
    }
    uint8_t msg[MENU_INFORM_MAX_BYTES];
    // This target byte marks a message without a sum byte. With another one the task would take
    // the last data byte for the sum and leave it out.
    msg[0] = MENU_INFORM_TARGET;
    msg[1] = MENU_INPUT_SENDER;
    msg[2] = 3;
    msg[3] = code;
    if (length > 0) memcpy(msg + 4, data, size_t(length));
    return push_vdp_common_queue(task_VideoMenu.p_msg_buf, msg, length + 4) == 0 ? 0 : 1;
}

// The acquire load pairs with the release in the message handler: a thread that sees the new count
// also sees the state the menu thread wrote while handling that message.
int VideoMenu_Handled(void) { return VideoMenu_Run.handled.load(std::memory_order_acquire); }

// Clears the counter and the engine only; the pages' state has its own reset,
// MenuPages_ResetForTest.
void VideoMenu_ResetForTest(void)
{
    VideoMenu_Run.handled.store(0);
    MenuEngine_ResetForTest();
}
