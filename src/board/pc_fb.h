// The frame buffer /dev/fb0 on a PC: two 640 x 480 RGB565 video screens one above the other
// (yres_virtual 960) and an OSD plane behind them, in memory. FBIOPAN_DISPLAY (y offset 0 or
// 480 at byte 20 of the variable screen record, else EINVAL) chooses the visible video
// screen; the menu and still pictures draw at the base (the upper screen). The OSD plane is written only by the OSD command block
// (request 0x400476A0) and the pixel write after command 7. The visible screen, the video
// with the OSD laid over it (OSD pixel 0 transparent), goes to <root>/tmp/screen.png a short
// while after it changes, at most four times a second, by temp file and rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/dev_layer.h"

extern const DevDriver kPcFbDriver;

constexpr int kPcFbWidth = 640;
constexpr int kPcFbHeight = 480;

struct PcFbOsdState {
    bool initialised;     // command 8 seen
    uint32_t format;      // the format word of command 2 (0 before)
    bool shown;           // command 3 (enable) rather than 4 (hide) last
    uint32_t alpha;       // word 6 of command 10, 0 after command 11
};

// the OSD plane's pixels, row after row
std::vector<uint16_t> PcFb_OsdPlane();
// the OSD's command state
PcFbOsdState PcFb_OsdState();
// the visible screen: the panned video screen with the shown OSD over it, chroma key 0
std::vector<uint16_t> PcFb_Screen();
// writes the screen picture now, whether or not it changed; 0 or -1
int PcFb_WriteScreenNow();
// the unit path of the screen picture
const char* PcFb_ScreenPath();
// whether the screen picture is kept (the default); false ends its writer thread and starts
// none at later opens: a fuzz target drawing thousands of pages a second writes no file
void PcFb_KeepScreenPicture(bool keep);
// the last display mode set (request 0x40047632), 0 before any
uint32_t PcFb_DisplayMode();
// the last value of request 0x40047633 (video plane on), 0 before any
uint32_t PcFb_VideoEnable();
// the first line of the visible video screen (0 or 480) and every pan since the reset
uint32_t PcFb_PanY();
std::vector<uint32_t> PcFb_Pans();
// ends the spell of looking at the video plane, as a long quiet would (tests)
void PcFb_EndVideoWatchForTest();
