// Judging what the unit shows: the screen picture <root>/tmp/screen.png (or, in process, the
// PC frame buffer's screen) read as RGB, and three judges: pixels at known places, a region
// equal to a known rendering, and a compare with a golden picture checked in under
// tests/app/gui/golden/. Pictures go to build/test-screens/ for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using ScreenRgb = std::array<uint8_t, 3>;

struct ScreenPicture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;  // w x h x 3
    ScreenRgb At(int x, int y) const
    {
        size_t i = (size_t(y) * w + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// an RGB565 value as the screen picture shows it (1 -> (0, 0, 8))
ScreenRgb Screen_Rgb(uint16_t v);
// a PNG file read with libpng; false when it cannot be read
bool Screen_ReadPng(const std::string& path, ScreenPicture* pic);
bool Screen_WritePng(const std::string& path, const ScreenPicture& pic);
// the visible screen of the PC frame buffer now, as the picture file would show it
ScreenPicture Screen_Now();
// waits until the unit's picture file (host path) shows a picture meeting the condition; the
// file follows a change by up to 250 ms. false when none did within ms
bool Screen_WaitForPicture(const std::string& png_path, const std::function<bool(const ScreenPicture&)>& cond,
                           ScreenPicture* pic, int ms = 20000);

// what a call draws on a clean OSD (frame buffer and OSD started afresh; the OSD is left
// started with the drawing on it)
ScreenPicture Screen_KnownRendering(const std::function<void()>& draw);

// judge 1: the pixels at the places given
struct ScreenPixel {
    int x, y;
    ScreenRgb rgb;
};
::testing::AssertionResult Screen_PixelsAre(const ScreenPicture& pic, const std::vector<ScreenPixel>& pixels);
// judge 2: the rectangle of actual equals the same rectangle of expected, pixel for pixel
::testing::AssertionResult Screen_RegionEqual(const ScreenPicture& actual, const ScreenPicture& expected, int x, int y,
                                              int w, int h);
// judge 3: actual against tests/app/gui/golden/NAME.png: a pixel differs when a channel differs
// by more than 8, and at most 0.1 % of the pixels may differ. On failure the actual picture and
// a diff (differing pixels magenta) stay in build/test-screens/; STATION_UPDATE_GOLDEN=1
// rewrites the golden for a person to review.
::testing::AssertionResult Screen_MatchesGolden(const ScreenPicture& actual, const std::string& name);

// the rectangles (x, y, w, h) of the OSD update commands the frame buffer recorded since its
// calls were last cleared, whole-screen updates included
std::vector<std::array<uint32_t, 4>> Screen_OsdUpdates();

// keeps a picture as build/test-screens/NAME.png; its path
std::string Screen_Keep(const ScreenPicture& pic, const std::string& name);
