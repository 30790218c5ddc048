// The image levels: contrast, brightness and colour, each 0 to 9, kept in properties 56, 54
// and 55 and turned into sensor controls of the open camera through fixed step tables.
// Every property access names the debug task (110) as the requester, so its answers arrive
// on that task's reply queue; the module's lock serialises the callers (the capture
// thread's load, the control task's image adjust) so that none takes another's answer.
#pragma once

#include <cstdint>

enum AdjustType_t { ADJ_CONTRAST = 0, ADJ_BRIGHT = 1, ADJ_COLOR = 2, ADJ_ALL = 3 };

constexpr int IMAGE_LEVELS = 10;
constexpr uint8_t IMAGE_LEVEL_DEFAULT = 5;    // unreadable or out-of-range levels stand for this
constexpr int PROP_IMAGE_BRIGHTNESS = 54;
constexpr int PROP_IMAGE_COLOR = 55;
constexpr int PROP_IMAGE_CONTRAST = 56;

// sensor values by level (PAL; NTSC has colour tables of its own)
extern const uint8_t BIRGHTNESS_STEP_TAB[IMAGE_LEVELS];
extern const uint8_t CONTRAST_STEP_TAB[IMAGE_LEVELS];
extern const uint8_t COLOR_STEP_TAB_U[IMAGE_LEVELS];
extern const uint8_t COLOR_STEP_TAB_V[IMAGE_LEVELS];
extern const uint8_t COLOR_STEP_TAB_U_NTSC[IMAGE_LEVELS];
extern const uint8_t COLOR_STEP_TAB_V_NTSC[IMAGE_LEVELS];

// reads properties 54, 55, 56: 1 with para = {contrast, brightness, colour} as stored when
// all three were read, else 0 (para untouched)
int ReadImagePara(uint8_t* para);
// stores para = {contrast, brightness, colour} in properties 56, 54, 55
void WriteImagePara(const uint8_t* para);
// applies the module's levels to the open camera's sensor (nothing open: only the trace)
void UpdateImagePara(void);
// the levels from the properties (5, 5, 5 when unreadable), applied to the sensor
void API_LoadImagePara(void);
// Kinds 0, 1, 2 step that level (value 1 up, wrapping from 9 to 0; else down, stopping at
// 0); kind 3 sets contrast = value, brightness = value2, colour = value3. Applies the
// levels, stores them, and returns contrast | brightness << 8 | colour << 16.
int ScreenAdjust(int kind, int value, int value2, int value3);
int SetImageContrastInc(void);
int SetImageContrastDec(void);
int SetImageBrightInc(void);
int SetImageBrightDec(void);
int SetImageColorInc(void);
int SetImageColorDec(void);
int SetImageAllValue(int contrast, int brightness, int color);

// the module's levels {contrast, brightness, colour} (tests)
void ImagePara_Levels(uint8_t* para);
// the module's copy forgotten: the next change reads the properties first (tests)
void ImagePara_ResetForTest(void);
