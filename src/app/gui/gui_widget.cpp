/*
 * Draws strings, labels, a time display, a log window and QR symbols on the OSD layers. The time
 * display is split in two: a timer tick changes the count and posts a menu message, while
 * OSD_UpdateTimeLapseDisp does the painting. TimeLapseInit has to succeed before TimeLapseStart
 * can set the timer going. Log records are cut into pieces, stored in a ring of slots and drawn
 * from there row by row.
 */
#include "app/gui/gui_widget.h"

#include <pthread.h>
#include <qrencode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_msg.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/task_table.h"
#include "os/vdp_task.h"

namespace {

constexpr uint32_t kLogTextColour = 0xFFFF;
constexpr uint32_t kQrDark = 1, kQrLight = 0xFFFF;  // dark is 1: 0 would be transparent
constexpr int kQrVersion = 2;

// The tick shares the atomic members of lapse with the other time lapse functions; log has no such
// protection and belongs to one thread.
struct GuiWidgetRun {
    timeLapse lapse;
    one_logview_page log{};
};
GuiWidgetRun widget_run;

bool InTable(int label) { return label >= 0 && label < LABEL_ATTR_COUNT; }

void GroupLabel(int index, int x, int y, uint32_t colour)
{
    if (index < 0 || index >= EXT_LABEL_COUNT) return;
    const EXT_LABEL_INDEX& e = EXT_LABEL_INDEX_TAB[index];
    LoadCurLanguageLabel(e.group, e.label, x, y, colour);
}

// Mode 1 counts down and rests at 0, while other modes count up. A hidden display goes on counting
// but posts nothing. The timer is started again here for each further tick, so a tick that finds
// running cleared ends the chain.
void TimeLapseTick()
{
    timeLapse& t = widget_run.lapse;
    if (t.mode.load() == 1) {
        int s = t.seconds.load();
        if (s > 0) t.seconds.store(s - 1);
    } else {
        t.seconds.fetch_add(1);
    }
    if (!t.hidden.load()) TimeLapseMsgSend();
    if (t.running.load()) OS_StartTimer(&t.timer);
}

// a GB2312 character is one byte below 0x80, else two
int CharBytes(const uint8_t* s, int at, int n) { return (s[at] & 0x80) && at + 1 < n ? 2 : 1; }

// bytes of whole characters from at, at most max
int WholeChars(const uint8_t* s, int at, int n, int max)
{
    int end = at;
    while (end < n) {
        const int c = CharBytes(s, end, n);
        // A character that would cross max is left for the next call: three two-byte characters
        // with max 5 give 4.
        if (end + c - at > max) break;
        end += c;
    }
    return end - at;
}

void DrawLogSlot(int slot, int row)
{
    // The + 1 skips the flag byte, which is not text.
    display_logview_string(0, row * LOG_VIEW_ROW_H, kLogTextColour,
                           reinterpret_cast<const char*>(widget_run.log.slot[slot] + 1));
}

}  // namespace

// ---- strings ----

void OSD_StringDisplayExt(int x, int y, uint32_t fg, uint32_t bg, const char* text, int length, int size, int encoding,
                          int max_width)
{
    display_ext_string(x, y, fg, bg, text, length, size, encoding, max_width);
}

void OSD_StringClearExt(int x, int y, int w, int h) { clear_ext_string(x, y, w, h); }

void OSD_StringDisplay(int x, int y, uint32_t fg, uint32_t bg, const char* text) { display_string(x, y, fg, bg, text); }

// Paints the text with both colours 0, the transparent value, so the caller has to pass the string
// that is on show there.
void OSD_StringClear(int x, int y, const char* text) { display_string(x, y, 0, 0, text); }

// Joins first, the message text and second into one buffer of two-byte units and draws it as a
// single string, so max_width applies to the whole.
void OSD_StringDisplayWithID_Str(int x, int y, uint32_t fg, uint32_t bg, int mesg_id, int size, const char* first,
                                 int first_len, const char* second, int second_len, int max_width)
{
    constexpr int kCap = 2 * EXT_STRING_MAX_CHARS;
    uint8_t units[kCap];
    int len = 0;
    auto bytes = [&](const char* s, int n) {
        if (!s) return;
        // Each character takes two bytes, so half the remaining space is the limit; a negative
        // length counts as 0.
        n = std::min(std::max(n, 0), (kCap - len) / 2);
        len += 2 * api_ascii_to_unicode(s, n, units + len);
    };
    bytes(first, first_len);
    const int m = get_global_mesg_text_with_id(mesg_id, units + len, kCap - len);
    // An odd byte is dropped (7 becomes 6) to keep second aligned on a unit.
    if (m > 0) len += m & ~1;
    bytes(second, second_len);
    display_unicode_str(x, y, fg, bg, units, len, size, max_width);
}

// ---- labels ----

void Lable_Show(int label)
{
    if (!InTable(label)) return;
    const LABEL_ATTR& a = LabelAttrTab[label];
    if (a.kind == LABEL_KIND_FONT) {
        if (a.index >= 0 && a.index < INT_LABEL_COUNT) display_string(a.x, a.y, a.colour, 0, IntlabelPointerTab[a.index]);
    } else {
        GroupLabel(a.index, a.x, a.y, a.colour);
    }
}

void Lable_Hide(int label)
{
    if (!InTable(label)) return;
    const LABEL_ATTR& a = LabelAttrTab[label];
    if (a.kind == LABEL_KIND_FONT) {
        if (a.index < 0 || a.index >= INT_LABEL_COUNT) return;
        // as many blank cells as the text has characters
        const std::string blanks(strlen(IntlabelPointerTab[a.index]), ' ');
        display_string(a.x, a.y, 0, 0, blanks.c_str());
    } else {
        // The same label drawn in colour 0, which composition treats as transparent.
        GroupLabel(a.index, a.x, a.y, 0);
    }
}

// Takes y before x, unlike GroupLabel. The entry's index is used as an EXT_LABEL_INDEX_TAB index
// whatever its kind, so this and Lable_Hide_XY are for group labels.
void Lable_Show_XY(int y, int x, uint32_t colour, int label)
{
    if (InTable(label)) GroupLabel(LabelAttrTab[label].index, x, y, colour);
}

void Lable_Hide_XY(int y, int x, int label)
{
    if (InTable(label)) GroupLabel(LabelAttrTab[label].index, x, y, 0);
}

// ---- time lapse ----

void TimeLapseInit()
{
    timeLapse& t = widget_run.lapse;
    // Created once; after a failure timer_made stays false and the next call tries again.
    if (!t.timer_made) t.timer_made = OS_CreateTimer(&t.timer, TimeLapseTick, TIME_LAPSE_TICKS) > 0;
}

void TimeLapseStart(int mode, int seconds)
{
    timeLapse& t = widget_run.lapse;
    t.mode.store(mode);
    t.seconds.store(std::max(seconds, 0));
    // The page open at the start is remembered, and the time is painted only while that page is
    // open.
    t.menu = GetCurMenuCnt();
    t.hidden.store(0);
    t.running.store(1);
    if (t.timer_made) OS_StartTimer(&t.timer);
}

void TimeLapseStop()
{
    // Cleared before the timer is stopped, so a tick that has yet to test the flag does not start
    // it again.
    widget_run.lapse.running.store(0);
    if (widget_run.lapse.timer_made) OS_StopTimer(&widget_run.lapse.timer);
}

void OSD_UpdateTimeLapseDisp(int show)
{
    timeLapse& t = widget_run.lapse;
    if (!show) {
        t.hidden.store(1);
        clear_ext_string(TIME_LAPSE_X, TIME_LAPSE_Y, TIME_LAPSE_W, TIME_LAPSE_H);
        return;
    }
    const int s = t.seconds.load();
    char text[16];
    // Minutes wrap at 100: 6005 seconds are 100 minutes and 5 seconds, shown as 00:05.
    const int n = snprintf(text, sizeof text, "%02d:%02d", s / 60 % 100, s % 60);
    t.hidden.store(0);
    if (GetCurMenuCnt() == t.menu)
        display_ext_string(TIME_LAPSE_X, TIME_LAPSE_Y, 1, 0, text, n, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
}

// Posts to the menu task instead of painting, because the layers have no lock and belong to that
// task's thread. A message that cannot be packed is dropped.
void TimeLapseMsgSend()
{
    MenuMsg m;
    m.sender = uint8_t(GetMsgIDAccordingPid(pthread_self()));
    m.command = MENU_CMD_TIME_LAPSE;
    m.w[0] = TIME_LAPSE_SUB_SHOW;
    uint8_t b[MENU_MSG_MAX_BYTES];
    const int n = MenuMsg_Pack(m, b, sizeof b);
    if (n > 0) push_vdp_common_queue(task_VideoMenu.p_msg_buf, b, n);
}

const timeLapse* GetTimeLapse() { return &widget_run.lapse; }

// ---- log window ----

void init_log_win()
{
    SetOneOsdLayerDisable(OSD_LOG_WIN_LAYER);
    clear_logview_screen();
    widget_run.log = one_logview_page{};
}

void turn_on_log_win()
{
    // With layer 0 off, the update keeps the former composed image, so it still shows wherever the
    // log layer is 0.
    for (int l = 0; l < OSD_LOG_WIN_LAYER; ++l) SetOneOsdLayerDisable(l);
    SetOneOsdLayerEnable(OSD_LOG_WIN_LAYER);
    UpdateOsdLayerBuf();
}

void turn_off_log_win()
{
    for (int l = 0; l < OSD_LOG_WIN_LAYER; ++l) SetOneOsdLayerEnable(l);
    SetOneOsdLayerDisable(OSD_LOG_WIN_LAYER);
    UpdateOsdLayerBuf();
}

void add_rec_to_log_view(const char* text)
{
    if (!text) return;
    one_logview_page& p = widget_run.log;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    // The scan is bounded as well as the result, and the record is cut at a whole character within
    // LOG_VIEW_REC_MAX bytes.
    const int n = WholeChars(s, 0, int(strnlen(text, 4 * LOG_VIEW_REC_MAX)), LOG_VIEW_REC_MAX);
    for (int at = 0, first = 1; at < n; first = 0) {
        // LOG_VIEW_PIECE has to be at least 2, or a two-byte character would give length 0 and the
        // loop would not advance.
        const int len = WholeChars(s, at, n, LOG_VIEW_PIECE);
        uint8_t* slot = p.slot[p.write];
        // A slot has to hold the flag, two blanks, a full piece and the zero that ends the string.
        memset(slot, 0, LOG_VIEW_SLOT_BYTES);
        slot[0] = uint8_t(first);
        slot[1] = ' ';
        memcpy(slot + 2, s + at, size_t(len));
        slot[2 + len] = ' ';
        at += len;
        p.write = (p.write + 1) % LOG_VIEW_SLOTS;
    }
    // Equal indexes mean nothing left to draw, so one record has to fill fewer than LOG_VIEW_SLOTS
    // slots.
    while (p.read != p.write) {
        if (p.rows == LOG_VIEW_SLOTS) {
            clear_logview_screen();
            UpdateOsdLayerBuf();
            p.rows = 0;
            // the fresh page opens with the record before this one
            int r = (p.read + LOG_VIEW_SLOTS - 1) % LOG_VIEW_SLOTS;
            // Walks back over continuation pieces (flag 0) to a first piece. With read at 5 and
            // one record in slots 3 and 4, r goes from 4 to 3. If the page fills in mid-record,
            // that record's own first piece is found and it is drawn again from its start.
            for (int k = 0; k < LOG_VIEW_SLOTS - 1 && p.slot[r][0] == 0; ++k) r = (r + LOG_VIEW_SLOTS - 1) % LOG_VIEW_SLOTS;
            p.read = r;
        }
        DrawLogSlot(p.read, p.rows);
        p.read = (p.read + 1) % LOG_VIEW_SLOTS;
        ++p.rows;
    }
}

const one_logview_page* GetLogViewPage() { return &widget_run.log; }

// ---- QR ----

int qrenc_draw_bitmap(const char* text, int x, int y, int scale, int box_w, int box_h)
{
    QRcode* qr = text ? QRcode_encodeString8bit(text, kQrVersion, QR_ECLEVEL_L) : nullptr;
    if (!qr) return -1;
    const int modules = qr->width;
    int n = scale > 0 ? scale : 1;
    int size = n * modules;
    // Shrinks by one pixel a module until the symbol is smaller than the box: 25 modules at scale
    // 8 in a 160-pixel box go 200, 175, 150, ending at scale 6 with a 5-pixel margin.
    while ((size >= box_w || size >= box_h) && n > 1) {
        --n;
        size -= modules;
    }
    SetOneOsdLayerRectColor(FONT_STRING_LAYER, x, y, box_w, box_h, 0);
    draw_scaler_bitmap(FONT_STRING_LAYER, x + (box_w - size) / 2, y + (box_h - size) / 2, modules, modules, kQrDark,
                       kQrLight, qr->data, 0x01, n, n);
    UpdateOsdLayerBuf2(x, y, box_w, box_h);
    QRcode_free(qr);
    return 0;
}

void GuiWidget_ResetForTest()
{
    // Reset member by member because atomics cannot be copy-assigned, unlike the log page below.
    widget_run.lapse.mode.store(0);
    widget_run.lapse.seconds.store(0);
    widget_run.lapse.hidden.store(0);
    widget_run.lapse.running.store(0);
    widget_run.lapse.timer = OS_TIMER{};
    widget_run.lapse.timer_made = false;
    widget_run.lapse.menu = 0;
    widget_run.log = one_logview_page{};
}
