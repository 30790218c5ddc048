// Camera to screen across the LAN: the capture started in one network namespace, the display
// in another; the screen picture, read with libpng, shows the camera's frame numbers rising.
// The last picture is kept in the build folder (video_e2e_screen.png).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/video_service/ip_camera_control/encoder_vin/obj_V4L.h"
#include "app/video_service/ip_camera_control/encoder_vin/obj_h264e.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "board/unit_path.h"
#include "support/frame_code.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

constexpr uint16_t kPort = 28101;

// The receiving side joins and runs before the capture starts, so the stream has a listener from
// its first frame. Pictures are then polled until six frame numbers are read or a minute passes.
TEST(VideoEndToEnd, CameraFrameNumbersRiseOnTheOtherUnitsScreen)
{
    if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
    UnitRoot_Fixture root;
    UnitPath_Reload();
    DevLayer_ResetForTest();
    V4l_ResetForTest();
    H264Enc_ResetForTest();
    NetLan lan(2);
    in_addr group{};
    inet_pton(AF_INET, "224.0.2.1", &group);

    // A failed assertion in here leaves only the lambda; the wait for the display state below is
    // what then stops the test.
    lan.RunIn(1, [&] { ASSERT_EQ(API_FromMulticastJoin(kPort, group.s_addr), 0); });
    ASSERT_TRUE(WaitUntil([] { return GetVideoDisplayState() == VIDEO_DISPLAY_RUN; }, 20000));
    lan.RunIn(0, [&] {
        zaf_VideoCaptureController();
        API_CaptureStart(group.s_addr, kPort);
    });

    const std::string png = root.Path(PcFb_ScreenPath());
    std::vector<int> numbers;
    std::vector<uint8_t> last;
    bool got = WaitUntil(
        [&] {
            std::vector<uint8_t> rgb;
            int w = 0, h = 0;
            // A picture equal to the last one is skipped, since its number would be pushed twice
            // and break the strict rise checked at the end.
            if (!ScreenPng_Read(png, &rgb, &w, &h) || rgb == last || w != 640 || h != 480) return false;
            last = rgb;
            std::vector<uint8_t> y = ScreenPng_Luma(rgb);
            int n = FrameCode_Read(y.data(), w, h);
            // A negative result adds no number, and as the picture is already in last, it is not
            // decoded again.
            if (n >= 0) numbers.push_back(n);
            return numbers.size() >= 6;
        },
        60000);
    std::error_code ec;
    // With ec passed, a missing picture throws nothing, so the capture is still stopped below.
    std::filesystem::copy_file(png, std::string(STATION_BINARY_DIR) + "/video_e2e_screen.png",
                               std::filesystem::copy_options::overwrite_existing, ec);

    lan.RunIn(0, [] { API_CaptureStop(); });
    // Idle alone could also hold before a command was taken, so two handled ones are required as
    // well.
    ASSERT_TRUE(WaitUntil([] { return GetCaptureState() == CAPUTRE_IDLE && VideoCaptureController_Handled() >= 2; }, 20000));
    lan.RunIn(1, [&] { API_FromMulticastLeave(kPort, group.s_addr); });
    VideoCaptureController_ResetForTest();
    VideoProcess_ResetForTest();
    DevLayer_ResetForTest();

    // Judged only after the stop and the resets, so a stream that showed too little is still shut
    // down.
    ASSERT_TRUE(got) << "frame numbers read: " << numbers.size();
    // Gaps are allowed: 3, 7, 8 passes, while 3, 7, 7 fails at index 2.
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]) << i;
}

}  // namespace
