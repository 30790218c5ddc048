// Small drawing services of the menu task: OSD strings in both fonts, labels from the label
// table, the minutes-and-seconds time lapse, the ten-line log window on its own layer and QR
// symbols. All draw on the menu task's thread; only the time lapse's timer runs elsewhere
// (the timer thread), and it only posts.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/os_timer.h"

// ---- strings (layer 2) ----

void OSD_StringDisplayExt(int x, int y, uint32_t fg, uint32_t bg, const char* text, int length, int size, int encoding,
                          int max_width);
void OSD_StringClearExt(int x, int y, int w, int h);
// 8-bit text in the bitmap font; clearing paints the same text 0 on 0
void OSD_StringDisplay(int x, int y, uint32_t fg, uint32_t bg, const char* text);
void OSD_StringClear(int x, int y, const char* text);
// first text (a byte a character), the text of the message id, the second text, as one string
// of at most 50 characters
void OSD_StringDisplayWithID_Str(int x, int y, uint32_t fg, uint32_t bg, int mesg_id, int size, const char* first,
                                 int first_len, const char* second, int second_len, int max_width);

// ---- labels ----

enum ExtLabelIndex {
    EL_Down,
    EL_Up,
    EL_Missed,
    EL_Paly,
    EL_LEFT,
    EL_RIGHT,
    EL_MIDDLE,
    EL_LEFT_UP,
    EL_RIGHT_UP,
    EL_LEFT_DN,
    EL_RIGHT_DN,
    EL_MID_DOWN,
    EL_MID_UP,
    EL_HOME,
    EL_Unlock1,
    EL_Unlock2,
    EL_Light,
    EL_Bussy,
    EL_Tick,
    EL_Menu,
    EL_Transfer,
    EL_Do_Not_Disturb,
    EL_Lock,
    EL_Alarm,
    EL_Current,
    EL_Tlak,
    EL_Tip,
    EL_Tip1,
    EL_Voice,
    EL_Big_Light_1,
    EL_Big_Light_2,
    EL_Big_Busy_1,
    EL_Big_Busy_2,
    EL_Big_Disturb_1,
    EL_Big_Disturb_2,
    EL_Big_Transfer_1,
    EL_Big_Transfer_2,
    EL_Big_Voice_1,
    EL_Big_Voice_2,
    EL_Norma,
    EL_Bright,
    EL_Soft,
    EL_User,
    EL_Delete,
    EL_Record,
    EL_Connated,
    EL_Progress_0,
    EL_Progress_1,
    EL_Progress_2,
    EL_Progress_3,
    EL_Progress_4,
    EL_Progress_5,
    EL_Progress_6,
    EL_Progress_7,
    EL_Progress_8,
    EL_Progress_9,
    EL_Loading_Files,
    EL_Refuse_Calls_In,
    EL_Missed_Calls,
    EL_No_Sim_Card,
    EL_Not_Connect,
    EL_Login_Failed,
    EL_Calling,
    EL_Call_End,
    EL_Update_Display_Driver,
    EL_Failed_To_Send_Sms,
    EL_Notify_Transfer_Phone,
    EL_Door_1_Unlock_Error,
    EL_Door_2_Unlock_Error,
    EL_Door_3_Unlock_Error,
    EL_Door_4_Unlock_Error,
    EL_Send_Sos_Sms,
    EL_Sms_Sent_Out,
    EL_Format_SD_Card,
    EL_Update_Software,
    EL_Door_1_Opened,
    EL_Door_2_Opened,
    EL_Door_3_Opened,
    EL_Door_4_Opened,
    EL_Please_Wait,
    EL_Door_Opened,
    EL_Restore_To_Default,
    EL_Copy_Pictures_To_SD,
    EL_Failed,
    EL_Succeed,
    EL_Have_No_Files,
    EL_Have_No_This_File,
    EL_MON_SELECT,
    EL_Receive_Time,
    EL_Send_Time,
    EL_NOT_DISTURB,
    EL_TRANSFER_1,
    EL_VOICE_PROMPT,
    EL_NAMELIST,
    EL_CALL_RECORD,
    EL_Door_Rename,
    EL_Camera_Rename,
    EL_Monitor_Time_Set,
    EL_Ring_Tone,
    EL_Volume,
    EL_Door_Ring_Mode,
    EL_Date_Time,
    EL_Date_Sync,
    EL_Language,
    EL_ABOUT,
    EL_Local_Address,
    EL_Video_Standard,
    EL_System_Verson,
    EL_Display_Driver,
    EL_FONT,
    EL_UI,
    EL_SD_INFO,
    EL_SD_Card,
    EL_Video_Capacity,
    EL_Video_Usage,
    EL_FLASH,
    EL_Image_Capacity,
    EL_Image_Usage,
    EL_TRANSFER_DEVCE_INFO,
    EL_DEVICE,
    EL_SIM,
    EL_NETWORK,
    EL_SIGNAL,
    EL_NAME,
    EL_DAY,
    EL_NIGHT,
    EL_SELECT_RECEIVER,
    EL_TEL_NUM1,
    EL_TEL_NUM2,
    EL_TEL_NUM3,
    EL_VISITOR_MESSAGE,
    EL_Keypad,
    EL_Door_1_Motion,
    EL_Door_2_Motion,
    EL_Door_3_Motion,
    EL_Door_4_Motion,
    EL_Image,
    EL_Video,
    EL_Pause,
    EXT_LABEL_COUNT
};

enum LabelKind { LABEL_KIND_GROUP = 0, LABEL_KIND_FONT = 1 };
struct LABEL_ATTR {
    int kind;
    int x, y;
    uint32_t colour;
    int index;  // EXT_LABEL_INDEX_TAB row (group kind) or IntlabelPointerTab text (font kind)
};
struct EXT_LABEL_INDEX {
    int group;
    int label;
};
constexpr int LABEL_ATTR_COUNT = 147;
constexpr int INT_LABEL_COUNT = 8;
extern const LABEL_ATTR LabelAttrTab[LABEL_ATTR_COUNT];
extern const EXT_LABEL_INDEX EXT_LABEL_INDEX_TAB[EXT_LABEL_COUNT];
extern const char* const IntlabelPointerTab[INT_LABEL_COUNT];

// a label number outside the table does nothing
void Lable_Show(int label);
void Lable_Hide(int label);
// a group-kind label at a given place and colour
void Lable_Show_XY(int y, int x, uint32_t colour, int label);
void Lable_Hide_XY(int y, int x, int label);

// ---- time lapse ----

constexpr int TIME_LAPSE_TICKS = 40;
constexpr int TIME_LAPSE_X = 30, TIME_LAPSE_Y = 12, TIME_LAPSE_W = 100, TIME_LAPSE_H = 40;
// the menu command and sub-command the timer posts
constexpr int MENU_CMD_TIME_LAPSE = 7;
constexpr int TIME_LAPSE_SUB_SHOW = 5;

struct timeLapse {
    std::atomic<int> mode{0};  // 1 counting down, 0 counting up
    std::atomic<int> seconds{0};
    OS_TIMER timer{};
    bool timer_made = false;
    std::atomic<int> hidden{0};
    std::atomic<int> running{0};  // a stop while the callback runs is not undone by its re-arm
    int menu = 0;  // the menu current at the start
};

void TimeLapseInit();
void TimeLapseStart(int mode, int seconds);
void TimeLapseStop();
// 1 shows ("MM:SS" while the menu of the start is current), 0 hides
void OSD_UpdateTimeLapseDisp(int show);
// posts menu command 7/5 into the menu task's queue
void TimeLapseMsgSend();
const timeLapse* GetTimeLapse();

// ---- log window (layer 4) ----

constexpr int LOG_VIEW_SLOTS = 10;
constexpr int LOG_VIEW_SLOT_BYTES = 48;
constexpr int LOG_VIEW_PIECE = 38;
constexpr int LOG_VIEW_REC_MAX = 76;
constexpr int LOG_VIEW_ROW_H = 24;

struct one_logview_page {
    uint8_t slot[LOG_VIEW_SLOTS][LOG_VIEW_SLOT_BYTES];  // marker, then " piece \0"
    int read = 0, write = 0;
    int rows = 0;
};

void init_log_win();
void turn_on_log_win();
void turn_off_log_win();
// a GB2312 text of at most 76 bytes in pieces of 38 (a two-byte character never split)
void add_rec_to_log_view(const char* text);
const one_logview_page* GetLogViewPage();

// ---- QR ----

// 0 drawn, -1 when the text cannot be encoded (nothing drawn)
int qrenc_draw_bitmap(const char* text, int x, int y, int scale, int box_w, int box_h);

// the time lapse and the log window forgotten (tests; the timer table is reset by its owner)
void GuiWidget_ResetForTest();
