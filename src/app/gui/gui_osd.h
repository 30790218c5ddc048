// The frame buffer's OSD plane: five screen-sized software layers, composed into one OSD image
// (layer 0 whole, layers 1-4 over it with pixel 0 transparent) and handed to the device whole
// or one rectangle at a time. Only the menu task's thread draws and updates: no lock.
//
// Layers: 0 menu background, 1 icons and centred texts, 2 strings, labels, QR symbols,
// 3 sprites, 4 the log window. Pixels are RGB565; black that must show is drawn as 1.
// Every rectangle is clipped at all four edges of the layer; an empty one draws nothing.
#pragma once

#include <cstdint>

constexpr int OSD_LAYER_NUM = 5;
constexpr int OSD_LOG_WIN_LAYER = 4;

// ---- start-up ----

// set-up, OSD initialisation, cleared layers, a full update and the OSD shown
void osd_Initial();
// 0, or -1 when the device cannot be opened, queried or mapped (the OSD stays unusable)
int gui_attr_initial();
// OSD commands 8 (initialise), 2 (format) and 5 (clear)
void gui_osd_initial();

// ---- layers (layer 0 to 4; x, y, w, h in pixels) ----

// the layers' width, height and bytes a pixel; all 0 while the OSD is unusable
void GetOsdLayerAttr(int* w, int* h, int* bpp);

void SetOneOsdLayerEnable(int layer);
void SetOneOsdLayerDisable(int layer);
// fills the whole layer with one pixel value
void SetOneOsdLayerColor(int layer, uint32_t value);
// fills the whole layer with 0
void ClearOneOsdLayer(int layer);
// fills the rectangle with one pixel value
void SetOneOsdLayerRectColor(int layer, int x, int y, int w, int h, uint32_t value);
// copies h rows of w packed pixels from src (rows of w pixels) into the rectangle
void WriteOneOsdLayer(int layer, int x, int y, int w, int h, const void* src);
// layers 0 to 3 to 0; the log window layer is kept
void ClearAllOsdLayersWithoutLogWin();
// the composed image to 0, then layers 0 to 3 to 0
void ClearOsdLayerScreen();

// ---- screen ----

// composes all enabled layers and sends the whole image (nothing while updates are off)
void UpdateOsdLayerBuf();
// composes and sends one rectangle (nothing while updates are off)
void UpdateOsdLayerBuf2(int x, int y, int w, int h);
// the mapped video plane to 0
void clearbkscreen();
// OSD command 5, then the video plane to 0
void clearscreen();
// screen updates off / on (layers still change while off)
void DisableUpdate();
void EnableUpdate();

// ---- OSD device commands ----

void _enable_osd();
void _hidden_osd();
void clearosdscreen();
void fillosdscreen(int x, int y, int w, int h, uint32_t value);
void setalphablend(int a);
void clearalphablend();

// the part of a rectangle that lies on the layers: x, y, w, h and the columns and rows cut off
// at the left and top; false when nothing is left or the OSD is unusable
struct OsdClip {
    int x, y, w, h;
    int cut_x, cut_y;
};
bool OsdClipRect(int x, int y, int w, int h, OsdClip* clip);

// closes the device and forgets the layers and flags (tests)
void GuiOsd_ResetForTest();
