/*
 * Keeps three image levels in memory, mirrors them in stored properties and turns them into sensor
 * values through lookup tables. A change goes through ScreenAdjust: load the levels if that has
 * not happened yet, alter one or all, drive the sensor, write the properties, return the levels
 * packed in one int. One mutex covers the levels and the property traffic; helpers whose names end
 * in Locked expect it to be held already. Levels index the tables directly, so a raw value has to
 * pass InForce before it is kept.
 */
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"

#include <mutex>

#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"

// level 0 is brighter than level 1, and the values read as signed bytes from level 6 on:
// the sensor takes them as they stand
const uint8_t BIRGHTNESS_STEP_TAB[IMAGE_LEVELS] = {176, 160, 176, 192, 208, 224, 0, 5, 21, 37};
// Level n gives 48 + 16 n, so the default level 5 gives 128.
const uint8_t CONTRAST_STEP_TAB[IMAGE_LEVELS] = {48, 64, 80, 96, 112, 128, 144, 160, 176, 192};
const uint8_t COLOR_STEP_TAB_U[IMAGE_LEVELS] = {136, 144, 152, 160, 176, 192, 208, 224, 240, 248};
const uint8_t COLOR_STEP_TAB_V[IMAGE_LEVELS] = {136, 144, 152, 160, 176, 192, 208, 224, 240, 248};
// The NTSC colour values are lower at each level: level 5 gives 160 here against 192 in the PAL
// tables.
const uint8_t COLOR_STEP_TAB_U_NTSC[IMAGE_LEVELS] = {96, 104, 112, 128, 144, 160, 176, 192, 208, 224};
const uint8_t COLOR_STEP_TAB_V_NTSC[IMAGE_LEVELS] = {96, 104, 112, 128, 144, 160, 176, 192, 208, 224};

namespace {

// Index order of levels and of the three-byte para arrays. api_camera_server_adjust copies para[0]
// to para[2] in this order, so the two must change together.
enum Level { LvContrast = 0, LvBright = 1, LvColor = 2 };

struct ImageAdjust_Run {
    // the levels and every property access: all callers share task 110's reply queue
    std::mutex lock;
    uint8_t levels[3] = {IMAGE_LEVEL_DEFAULT, IMAGE_LEVEL_DEFAULT, IMAGE_LEVEL_DEFAULT};
    bool loaded = false;
};
ImageAdjust_Run adjust_run;

// the factory value of the properties is 10 and a set-all request carries any number: a
// level outside the tables stands for the level of unreadable properties
uint8_t InForce(int level) { return level >= 0 && level < IMAGE_LEVELS ? uint8_t(level) : IMAGE_LEVEL_DEFAULT; }

int ReadLocked(uint8_t* para)
{
    // Locals hold the answers until all three have arrived. The values go out raw: a stored 10 is
    // returned as 10, and LoadLocked bounds it.
    uint8_t bri = 0, col = 0, con = 0;
    if (API_io_server_read_local(MSG_ID_DEBUG_SBU, PROP_IMAGE_BRIGHTNESS, &bri) != 0 ||
        API_io_server_read_local(MSG_ID_DEBUG_SBU, PROP_IMAGE_COLOR, &col) != 0 ||
        API_io_server_read_local(MSG_ID_DEBUG_SBU, PROP_IMAGE_CONTRAST, &con) != 0)
        return 0;
    para[LvContrast] = con;
    para[LvBright] = bri;
    para[LvColor] = col;
    return 1;
}

void WriteLocked(const uint8_t* para)
{
    const struct {
        int prop;
        uint8_t value;
    } writes[] = {
        {PROP_IMAGE_BRIGHTNESS, para[LvBright]},
        {PROP_IMAGE_COLOR, para[LvColor]},
        {PROP_IMAGE_CONTRAST, para[LvContrast]},
    };
    // A failed write is traced and the remaining properties are still tried, so the stored set can
    // differ from the levels in memory.
    for (const auto& w : writes)
        if (int rc = API_io_server_write_local(MSG_ID_DEBUG_SBU, w.prop, &w.value))
            TRACE_E("image level: property %d not written (%d)", w.prop, rc);
}

void LoadLocked()
{
    uint8_t p[3];
    if (ReadLocked(p)) {
        for (int i = 0; i < 3; ++i) adjust_run.levels[i] = InForce(p[i]);
    } else {
        for (uint8_t& l : adjust_run.levels) l = IMAGE_LEVEL_DEFAULT;
    }
    // Set after a failed read too: the defaults then count as loaded, and later changes step from
    // them without another read.
    adjust_run.loaded = true;
}

void UpdateLocked()
{
    // No check follows before these index ten-entry tables, so each writer of levels has to keep
    // them within 0 to 9.
    const uint8_t con = adjust_run.levels[LvContrast], bri = adjust_run.levels[LvBright],
                  col = adjust_run.levels[LvColor];
    const bool ntsc = pal0_ntst1 == 1;
    const uint8_t* tab_u = ntsc ? COLOR_STEP_TAB_U_NTSC : COLOR_STEP_TAB_U;
    const uint8_t* tab_v = ntsc ? COLOR_STEP_TAB_V_NTSC : COLOR_STEP_TAB_V;
    V4l_WithOpenCamera([&](ENCODE_OBJ_t* cam) {
        SetSensorBrigness(cam, BIRGHTNESS_STEP_TAB[bri]);
        SetSensorContrast(cam, CONTRAST_STEP_TAB[con]);
        // V fills the low half and U the high half: PAL level 5 is 192 in both tables, which gives
        // 0x00C000C0.
        SetSensorColor(cam, int32_t(tab_v[col]) | int32_t(tab_u[col]) << 16);
    });
    TRACE_PRINT("----------update image para,bri=%d,col=%d,con=%d\n", bri, col, con);
}

// One byte per level, contrast lowest: contrast 3, brightness 5, colour 7 pack to 0x070503. Reads
// the shared levels, so the lock must be held.
int Packed() { return adjust_run.levels[LvContrast] | adjust_run.levels[LvBright] << 8 | adjust_run.levels[LvColor] << 16; }

}  // namespace

int ReadImagePara(uint8_t* para)
{
    if (!para) return 0;
    std::lock_guard<std::mutex> g(adjust_run.lock);
    return ReadLocked(para);
}

void WriteImagePara(const uint8_t* para)
{
    if (!para) return;
    std::lock_guard<std::mutex> g(adjust_run.lock);
    WriteLocked(para);
}

void UpdateImagePara(void)
{
    std::lock_guard<std::mutex> g(adjust_run.lock);
    UpdateLocked();
}

void API_LoadImagePara(void)
{
    std::lock_guard<std::mutex> g(adjust_run.lock);
    // Both steps run under one hold of the lock, so no other change can come between the read and
    // the sensor update.
    LoadLocked();
    UpdateLocked();
}

int ScreenAdjust(int kind, int value, int value2, int value3)
{
    std::lock_guard<std::mutex> g(adjust_run.lock);
    // a change before any load steps the stored levels, not the defaults
    if (!adjust_run.loaded) LoadLocked();
    uint8_t* lv = adjust_run.levels;
    switch (kind) {
    case ADJ_CONTRAST:
    case ADJ_BRIGHT:
    case ADJ_COLOR: {
        uint8_t& l = lv[kind == ADJ_CONTRAST ? LvContrast : kind == ADJ_BRIGHT ? LvBright : LvColor];
        // Any value but 1 counts as down. The test for 0 keeps the unsigned byte from wrapping to
        // 255, which would index far beyond the tables.
        if (value == 1) l = l >= IMAGE_LEVELS - 1 ? 0 : uint8_t(l + 1);
        else if (l > 0) --l;
        break;
    }
    case ADJ_ALL:
        // Each value is bounded on its own: a request for 12, 3, 9 is kept as 5, 3, 9.
        lv[LvContrast] = InForce(value);
        lv[LvBright] = InForce(value2);
        lv[LvColor] = InForce(value3);
        break;
    // An unknown kind alters no level, yet the current ones are still applied, written and
    // returned.
    default:
        break;
    }
    UpdateLocked();
    WriteLocked(lv);
    return Packed();
}

// The wrappers must not lock: ScreenAdjust takes the mutex itself, and it is not recursive.
int SetImageContrastInc(void) { return ScreenAdjust(ADJ_CONTRAST, 1, 0, 0); }
int SetImageContrastDec(void) { return ScreenAdjust(ADJ_CONTRAST, 0, 0, 0); }
int SetImageBrightInc(void) { return ScreenAdjust(ADJ_BRIGHT, 1, 0, 0); }
int SetImageBrightDec(void) { return ScreenAdjust(ADJ_BRIGHT, 0, 0, 0); }
int SetImageColorInc(void) { return ScreenAdjust(ADJ_COLOR, 1, 0, 0); }
int SetImageColorDec(void) { return ScreenAdjust(ADJ_COLOR, 0, 0, 0); }
int SetImageAllValue(int contrast, int brightness, int color) { return ScreenAdjust(ADJ_ALL, contrast, brightness, color); }

void ImagePara_Levels(uint8_t* para)
{
    std::lock_guard<std::mutex> g(adjust_run.lock);
    for (int i = 0; i < 3; ++i) para[i] = adjust_run.levels[i];
}

void ImagePara_ResetForTest(void)
{
    std::lock_guard<std::mutex> g(adjust_run.lock);
    for (uint8_t& l : adjust_run.levels) l = IMAGE_LEVEL_DEFAULT;
    adjust_run.loaded = false;
}
