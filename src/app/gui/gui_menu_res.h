// The unit's menu resources and their drawing: the five index files and menu.dat read whole
// from /mnt/nand1-2/res at start, res.dat read per image; a menu page drawn from its record,
// its icon table with a cursor in tab order, one icon in its normal or selected look, touch
// mapped to an icon, sprites and labels. Runs on the menu task's thread: no lock.
//
// The files are outside input (resource transfers and SD updates replace them): every offset
// and size is checked against its file before use, and what fails is drawn as "no image". An
// image that reaches past the screen's edge is cut there.
//
// Icons act only while a page is drawn: a menu without a record leaves none, and touches,
// cursor moves and icon looks then do nothing to the icons of the page that was shown before.
#pragma once

#include <cstdint>

#include "app/gui/gui_res_file.h"

constexpr uint16_t MENU_TAB_EMPTY = 0xFFFF;
constexpr int MENU_TAB_MAX = 40;

// the open page: its record (a sub-page's entries appended) and its state
struct OneMenuData {
    MenuRecord rec;
    int cur_menu = 0, prev_menu = 0;
    int drawn = 0;
    uint16_t tab_list[MENU_TAB_MAX] = {};  // entry indexes by tab order, MENU_TAB_EMPTY in a gap
    int tab_count = 0;
    int cursor = 0, prev_cursor = 0;
    uint16_t notab_list[MENU_TAB_MAX] = {};  // entry indexes in entry order
    int notab_count = 0;
    int prev_icon = 0, cur_icon = 0;
    int cur_sub = 0;
};

// the resource files, then the OSD, the fonts, the log window and the languages
void menu_resource_initial();
// the resource files alone (traces for the ones missing); the rest of start-up needs them not
void menu_resource_load();

// 1 drawn, 0 no such menu (no page drawn then)
int DisplayOneMenu(int menu, int sub);
// 0 painted (or nothing to paint), -1 no page drawn or the icon is not in it
int DisplayOneFuncIcon(int code, int selected);
void SelectCurIcon();
void RestoreOldIcon();
// nothing while no page is drawn, or for a position past the tab list
void FixedCurIconCursor(int pos);
// -1 no menu drawn, 0 no icon hit, 1 hit (the icon becomes current)
int TouchKeyMapToIcon(int x, int y);
// x | y << 16 of the icon's entry, 0 when it is not in the open page
uint32_t OSD_GetIconXY(int code);
// a background into layer 0 (no update)
void LoadMenuBackground(int number, int x, int y);
// a sprite on layer 3 and its rectangle updated; clearing paints it 0
void DisplayOneSprite(int sprite, int x, int y);
void ClearOneSprite(int sprite, int x, int y);
// 0, or -1 when the group is unusable or the label number not below its count
int LoadCurLanguageLabel(int group, int label, int x, int y, uint32_t colour);

const OneMenuData* GetOneMenuData();
int GetCurMenuCnt();
int GetCurIcon();
void DisableOneMenu();

// the label group's head, false when the group is unusable (widgets and the fuzz target)
bool GetLabelGroupHead(int group, LabelGroupHead* head);
// number of records in an index file ("bkgd", "icon", "text", "spri", "misc"), -1 for another name
int GetResIndexCount(const char* file);

// files and page state forgotten (tests)
void GuiMenuRes_ResetForTest();
