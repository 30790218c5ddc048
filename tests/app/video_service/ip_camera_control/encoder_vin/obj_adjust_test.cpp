// ctest: tsan
// The image levels against the real parameter server (task 101 over its property file),
// with task 110's reply queue, and the PC camera's sensor controls.
#include "app/video_service/ip_camera_control/encoder_vin/obj_adjust.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "board/pc_camera.h"
#include "os/os_timer.h"
#include "support/dev_driver_suite.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_runtime.h"

namespace {

using Stored = std::map<int, std::string>;

// Packs both halves of the colour control into one word, v in the low 16 bits and u above it:
// Colour(136, 136) is 0x00880088. The shift binds tighter than the or, so no brackets are needed.
constexpr int32_t Colour(int v, int u) { return v | u << 16; }

// the sensor controls the unit sent to the camera, in order: {id, value}
std::vector<std::pair<uint32_t, int32_t>> ControlsSent()
{
    std::vector<std::pair<uint32_t, int32_t>> out;
    // The block holds the id at offset 0 and the value at offset 4, both little-endian. The length
    // test comes before the reads, so a block of another size is skipped and not read past its
    // end.
    for (const DevCall& c : DevLayer_Calls(V4L_DEVICE))
        if (c.op == DevOp::Ioctl && c.request == VIDIOC_S_CTRL && c.block.size() == V4L2_CONTROL_LEN)
            out.push_back({GetLe32(c.block.data()), int32_t(GetLe32(c.block.data() + 4))});
    return out;
}

// No parameter server runs until a test calls Start with the rows it wants. SetUp and TearDown are
// also called by hand inside tests to begin again with other rows, so the pair has to stay
// repeatable.
class ImageLevels : public DevDriverSuite {
protected:
    void SetUp() override
    {
        DevDriverSuite::SetUp();
        DebugSbu_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        ImagePara_ResetForTest();
        V4l_ResetForTest();
        PcCamera_SetWaiting(false);
    }
    void TearDown() override
    {
        CloseV4LDevice(&cam_);
        // A global that a case may set to 1; left set, it would give the next case the NTSC colour
        // values.
        pal0_ntst1 = 0;
        IoServer_ResetForTest();
        DebugSbu_ResetForTest();
        TaskTable_ResetForTest();
        OS_TimerResetForTest();
        DevDriverSuite::TearDown();
    }
    // the property files with these rows changed, the parameter server and the debug task
    // running, the camera open
    void Start(const Stored& stored)
    {
        // Both tables get the same rows, so a dropped row is absent from the default table as well
        // as from the current one.
        root_->WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText(stored));
        root_->WriteFile(IO_DATA_TABLE, io_fixture::TableText(stored));
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(zaf_TaskInit_debug_sbu(), 0);
        ASSERT_EQ(InitV4l(&cam_, 640, 480), 0);
        // Forgets the calls made while opening the camera, so that ControlsSent holds just what
        // the test itself causes.
        DevLayer_ClearCalls();
    }
    // properties 54, 55, 56 as the control task reads them
    std::vector<int> Stored3()
    {
        std::vector<int> v;
        TaskRunner runner(&task_control);
        runner.Run([&] {
            // The result is in the order brightness, colour, contrast, unlike the level buffers,
            // which run contrast, brightness, colour. A property that can't be read shows as -1,
            // which no byte value can equal.
            for (int id : {PROP_IMAGE_BRIGHTNESS, PROP_IMAGE_COLOR, PROP_IMAGE_CONTRAST}) {
                uint8_t b = 0xEE;
                v.push_back(API_io_server_read_local(MSG_ID_SURVEY, id, &b) == 0 ? b : -1);
            }
        });
        return v;
    }

    ENCODE_OBJ_t cam_;
};

struct LevelCase {
    const char* name;
    Stored stored;             // rows of the property files ("-drop-": no row)
    bool ntsc;
    std::function<int()> change;
    int32_t brightness, contrast, colour;   // the controls sent, in this order
    // A change returns contrast | brightness << 8 | colour << 16: levels 3, 7, 0 give 0x000703.
    int result;                // -1: a load, no result
    std::vector<int> props;    // 54, 55, 56 afterwards
};

// Gives the load the same signature as the level changes, so that one table can drive both.
int Load()
{
    API_LoadImagePara();
    return -1;
}

TEST_F(ImageLevels, LevelsTurnIntoSensorControlsAndProperties)
{
    const Stored none = {{54, "-drop-"}, {55, "-drop-"}, {56, "-drop-"}};
    // Contrast is sent as 48 + 16 * level (3 gives 96). Colour is 112 + 16 * level for levels 3 to
    // 7, but level 9 gives 248 and level 0 gives 136, or 96 for NTSC. Brightness doesn't rise with
    // its level: 5 gives 224, 6 gives 0, 7 gives 5. A level outside 0 to 9 acts as 5; a load
    // leaves such a property as stored, while a change writes all three back.
    const LevelCase cases[] = {
        {"set_all_3_7_0", {}, false, [] { return SetImageAllValue(3, 7, 0); }, 5, 96, Colour(136, 136), 0x000703,
         {7, 0, 3}},
        {"set_all_3_7_0_ntsc", {}, true, [] { return SetImageAllValue(3, 7, 0); }, 5, 96, Colour(96, 96), 0x000703,
         {7, 0, 3}},
        {"unreadable_at_start", none, false, Load, 224, 128, Colour(192, 192), -1, {-1, -1, -1}},
        {"stored_10_acts_as_5", {}, false, Load, 224, 128, Colour(192, 192), -1, {10, 10, 10}},
        {"stored_levels_load", {{54, "0x07"}, {55, "0x00"}, {56, "0x03"}}, false, Load, 5, 96, Colour(136, 136), -1,
         {7, 0, 3}},
        {"increase_at_9_gives_0", {{54, "0x02"}, {55, "0x04"}, {56, "0x09"}}, false, SetImageContrastInc, 176, 48,
         Colour(176, 176), 0x040200, {2, 4, 0}},
        {"decrease_at_0_stays_0", {{54, "0x00"}, {55, "0x04"}, {56, "0x09"}}, false, SetImageBrightDec, 176, 192,
         Colour(176, 176), 0x040009, {0, 4, 9}},
        {"bright_up_from_5", {{54, "0x05"}, {55, "0x05"}, {56, "0x05"}}, false, SetImageBrightInc, 0, 128,
         Colour(192, 192), 0x050605, {6, 5, 5}},
        {"colour_down", {{54, "0x01"}, {55, "0x08"}, {56, "0x01"}}, false, SetImageColorDec, 160, 64, Colour(224, 224),
         0x070101, {1, 7, 1}},
        {"set_all_12_acts_as_5", {}, false, [] { return SetImageAllValue(12, 2, 9); }, 176, 128, Colour(248, 248),
         0x090205, {2, 9, 5}},
        {"set_all_negative_acts_as_5", {}, false, [] { return SetImageAllValue(1, -1, 3); }, 224, 64,
         Colour(160, 160), 0x030501, {5, 3, 1}},
        {"a_stored_10_steps_from_5", {}, false, SetImageColorInc, 224, 128, Colour(208, 208), 0x060505, {5, 6, 5}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Has to follow TearDown, which sets the standard back to 0.
        pal0_ntst1 = c.ntsc ? 1 : 0;
        Start(c.stored);
        TraceCapture tc;
        EXPECT_EQ(c.change(), c.result);
        const std::vector<std::pair<uint32_t, int32_t>> want = {
            {V4L_CID_BRIGHTNESS, c.brightness}, {V4L_CID_CONTRAST, c.contrast}, {V4L_CID_COLOR, c.colour}};
        // The whole list is compared, so a change of one level must still send all three controls,
        // once each and in this order.
        EXPECT_EQ(ControlsSent(), want);
        PcCameraState st = PcCamera_State();
        EXPECT_EQ(st.controls[0], c.brightness);
        EXPECT_EQ(st.controls[1], c.contrast);
        EXPECT_EQ(st.controls[2], c.colour);
        EXPECT_EQ(Stored3(), c.props);
        uint8_t lv[3];
        ImagePara_Levels(lv);
        char line[96];
        snprintf(line, sizeof line, "----------update image para,bri=%d,col=%d,con=%d", lv[1], lv[2], lv[0]);
        EXPECT_TRUE(tc.Contains(line)) << line;
    }
}

// ReadImagePara gives the stored values as they stand, in the order contrast, brightness,
// colour; with a property missing it fails and leaves the buffer alone.
TEST_F(ImageLevels, ReadImageParaReadsAllThreeOrNothing)
{
    // Colour 0x0a is out of range as a level, yet must come back as 10: the raw read doesn't
    // replace it with 5.
    Start({{54, "0x07"}, {55, "0x0a"}, {56, "0x02"}});
    uint8_t p[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ReadImagePara(p), 1);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 7);
    EXPECT_EQ(p[2], 10);
    const uint8_t w[3] = {4, 5, 6};
    WriteImagePara(w);
    EXPECT_EQ(Stored3(), (std::vector<int>{5, 6, 4}));

    TearDown();
    SetUp();
    // Properties 54 and 56 are still readable here, so the untouched 0xEE bytes show that a
    // partial read isn't handed out.
    Start({{55, "-drop-"}});
    uint8_t q[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ReadImagePara(q), 0);
    EXPECT_EQ(q[0], 0xEE);
    EXPECT_EQ(q[1], 0xEE);
    EXPECT_EQ(q[2], 0xEE);
}

// The control task's image adjust and the capture thread's level load share task 110's
// reply queue: a hundred of each at once lose no change and never fall back to 5, 5, 5.
TEST_F(ImageLevels, AdjustAndLoadFromTwoThreadsAtOnce)
{
    Start({{54, "0x07"}, {55, "0x01"}, {56, "0x02"}});
    constexpr int kRounds = 100;
    std::vector<int> results;
    // results is written by this thread alone and read after the join, so it needs no lock.
    std::thread adjust([&] {
        for (int i = 0; i < kRounds; ++i) results.push_back(SetImageColorInc());
    });
    std::thread load([] {
        for (int i = 0; i < kRounds; ++i) API_LoadImagePara();
    });
    adjust.join();
    load.join();
    ASSERT_EQ(results.size(), size_t(kRounds));
    // Colour starts at 1 and is stepped before it is returned, so round 0 gives 2 and round 8
    // wraps to 0.
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(results[size_t(i)], 2 | 7 << 8 | ((2 + i) % 10) << 16) << i;
    int colour_controls = 0;
    // A fallback to level 5 in either thread would show here as brightness 224 or contrast 128.
    for (auto [id, v] : ControlsSent()) {
        if (id == V4L_CID_BRIGHTNESS) {
            EXPECT_EQ(v, 5) << "brightness of level 7 only";
        }
        if (id == V4L_CID_CONTRAST) {
            EXPECT_EQ(v, 80) << "contrast of level 2 only";
        }
        colour_controls += id == V4L_CID_COLOR;
    }
    EXPECT_EQ(colour_controls, 2 * kRounds);
    // 101 % 10 is 1, the starting colour again, so this alone couldn't tell a hundred steps from
    // none; the results checked above do that.
    EXPECT_EQ(Stored3(), (std::vector<int>{7, (1 + kRounds) % 10, 2}));
    uint8_t lv[3];
    ImagePara_Levels(lv);
    EXPECT_EQ(lv[0], 2);
    EXPECT_EQ(lv[1], 7);
    EXPECT_EQ(lv[2], (1 + kRounds) % 10);
}

// With no camera open the levels are still stepped and stored; the next load applies them.
TEST_F(ImageLevels, ChangesWithoutACameraApplyAtTheNextStart)
{
    Start({{54, "0x03"}, {55, "0x03"}, {56, "0x03"}});
    CloseV4LDevice(&cam_);
    DevLayer_ClearCalls();
    EXPECT_EQ(SetImageBrightInc(), 0x030403);
    EXPECT_TRUE(ControlsSent().empty());
    EXPECT_EQ(Stored3(), (std::vector<int>{4, 3, 3}));
    ASSERT_EQ(InitV4l(&cam_, 640, 480), 0);
    // Brightness was stored as 4 while the camera was closed, and level 4 is sent as 208.
    API_LoadImagePara();
    EXPECT_EQ(PcCamera_State().controls[0], 208);
}

}  // namespace
