// ctest: tsan
// The PC frame buffer's screen picture: the writer sleeps while nothing happens on the screen,
// so a picture drawn into the video plane by another driver must still wake it.
#include "board/pc_fb.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include "app/byte_order.h"
#include "board/dev_layer.h"
#include "support/screen_check.h"
#include "support/unit_root.h"

namespace {

constexpr uint32_t kReqDmaBase = 0x80047620;
constexpr size_t kImageLen = size_t(kPcFbWidth) * kPcFbHeight * 2;

TEST(PcFbScreen, ADriverDrawingTheVideoPlaneAfterAQuietSpellReachesThePicture)
{
    UnitRoot_Fixture root;
    DevLayer_ResetForTest();
    const int fd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b[4] = {};
    ASSERT_EQ(DevLayer_Ioctl(fd, kReqDmaBase, b, sizeof b), 0);
    PcFb_EndVideoWatchForTest();
    // as the scaler draws a picture: through the video plane's physical address
    auto* video = static_cast<uint8_t*>(DevPhys_Ptr(GetLe32(b), kImageLen));
    ASSERT_NE(video, nullptr);
    for (size_t i = 0; i < kImageLen; i += 2) PutLe16(video + i, 0x07E0);
    auto green = [](const ScreenPicture& p) { return p.w == kPcFbWidth && p.At(10, 10) == ScreenRgb{0, 255, 0}; };
    ScreenPicture pic;
    EXPECT_TRUE(Screen_WaitForPicture(root.Path(PcFb_ScreenPath()), green, &pic));
    DevLayer_Close(fd);
    DevLayer_ResetForTest();
}

}  // namespace
