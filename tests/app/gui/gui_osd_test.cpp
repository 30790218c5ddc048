// ctest: tsan
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_osd.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "support/screen_check.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// The ioctl request that carries the OSD command blocks. The start-up queries use other request
// numbers on the same device, so OsdCommands filters on this one.
constexpr uint32_t kOsdReq = 0x400476A0;
constexpr int W = kPcFbWidth, H = kPcFbHeight;
constexpr size_t kImageLen = size_t(W) * H * 2;

using Words = std::array<uint32_t, 9>;

// Turns the recorded command blocks into nine little-endian words each, in call order. Words that
// a short block does not reach stay zero, as do those left out of an expected list: {8} equals a
// block of 8 followed by eight zeros.
std::vector<Words> OsdCommands()
{
    std::vector<Words> out;
    for (const DevCall& c : DevLayer_Calls("/dev/fb0")) {
        if (c.op != DevOp::Ioctl || c.request != kOsdReq) continue;
        Words w{};
        for (size_t i = 0; i < 9 && 4 * i + 4 <= c.block.size(); ++i) w[i] = GetLe32(c.block.data() + 4 * i);
        out.push_back(w);
    }
    return out;
}

std::vector<size_t> WriteLengths()
{
    std::vector<size_t> out;
    for (const DevCall& c : DevLayer_Calls("/dev/fb0"))
        if (c.op == DevOp::Write) out.push_back(c.len);
    return out;
}

// every call the unit made was one the device accepted
void ExpectNoRefusedCall()
{
    for (const DevCall& c : DevLayer_Calls("/dev/fb0"))
        EXPECT_GE(c.result, 0) << "op " << int(c.op) << " request 0x" << std::hex << c.request;
}

// Reads a row-major W x H image, so (3, 5) is element 5 * 640 + 3 = 3203. There is no bounds
// check: x and y must lie on the screen.
uint16_t At(const std::vector<uint16_t>& img, int x, int y) { return img[size_t(y) * W + x]; }

// Builds command 7 as the unit is expected to send it: the rectangle in words 1 to 4, and in word
// 7 the same format value that command 2 set at start-up.
Words Update(uint32_t x, uint32_t y, uint32_t w, uint32_t h) { return Words{7, x, y, w, h, 0, 0, 0xAB09, 0}; }

// The OSD unit and the device layer keep their state outside the fixture, so both are reset before
// and after a test. The start-up test calls osd_Initial directly; tests that need a working OSD go
// through Start and then see just their own device calls.
class GuiOsdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    void TearDown() override
    {
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // the OSD started as the menu task starts it, the start-up's calls forgotten
    void Start()
    {
        osd_Initial();
        DevLayer_ClearCalls();
    }
    UnitRoot_Fixture root_;
};

TEST_F(GuiOsdTest, StartUpQueriesMapsInitialisesAndShowsAnEmptyOsd)
{
    TraceCapture tc;
    osd_Initial();
    auto calls = DevLayer_Calls("/dev/fb0");
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0].op, DevOp::Open);
    EXPECT_EQ(calls[0].value, uint32_t(O_RDWR));
    // Request number and block size of the three queries, in the order they must come. 68 bytes is
    // the 32-bit layout of fb_fix_screeninfo; on a 64-bit host the struct is larger, so its own
    // sizeof would not match.
    const std::pair<uint32_t, size_t> queries[] = {{0x4600, 160}, {0x8004763C, 4}, {0x4602, 68}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[1 + i].request, queries[i].first);
        EXPECT_EQ(calls[1 + i].len, queries[i].second);
    }
    EXPECT_EQ(calls[4].op, DevOp::Mmap);
    EXPECT_EQ(calls[4].len, kImageLen);
    EXPECT_EQ(calls[4].request, 0u) << "mapped from offset 0";

    std::vector<Words> cmds = OsdCommands();
    // Compared as a whole, so an extra, missing or reordered command fails. The single image write
    // checked after it belongs to command 7; command 3, which shows the OSD, comes once the empty
    // image has been announced.
    const std::vector<Words> expected = {
        {8}, {2, 0, 0, 0, 0, 0, 0, 0xAB09}, {5}, Update(0, 0, W, H), {3},
    };
    EXPECT_EQ(cmds, expected);
    EXPECT_EQ(WriteLengths(), std::vector<size_t>{kImageLen});
    ExpectNoRefusedCall();

    PcFbOsdState st = PcFb_OsdState();
    EXPECT_TRUE(st.initialised);
    EXPECT_TRUE(st.shown);
    EXPECT_EQ(st.format, 0xAB09u);
    EXPECT_TRUE(tc.Contains("var.bits_per_pixel = 16,var.xres = 640,var.yres = 480"));
    EXPECT_TRUE(tc.Contains("fix.smem_len = 0x1c2000"));
    int ok = 0;
    for (const auto& l : tc.Lines()) ok += l.find("osd_layer init ok!") != std::string::npos;
    EXPECT_EQ(ok, 5);
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    EXPECT_EQ(std::count(osd.begin(), osd.end(), 0), long(osd.size())) << "layers start empty, the log window too";
}

TEST_F(GuiOsdTest, RegionUpdateIsCutAtTheEdgesInCompositionWordsAndBytes)
{
    struct Case {
        const char* name;
        int x, y, w, h;
        bool sent;
        uint32_t cx, cy, cw, ch;
    };
    // The clip moves the origin and shrinks the size together: x -5 with width 20 covers columns
    // -5 to 14, which leaves 0 to 14, so cx is 0 and cw 15; y -3 with height 10 leaves rows 0 to
    // 6, so ch is 7.
    const Case cases[] = {
        {"inside", 10, 20, 30, 40, true, 10, 20, 30, 40},
        {"past the right edge", 600, 100, 100, 50, true, 600, 100, 40, 50},
        {"past the bottom edge", 10, 450, 20, 100, true, 10, 450, 20, 30},
        {"past the corner", 630, 470, 50, 50, true, 630, 470, 10, 10},
        {"before the left and top edges", -5, -3, 20, 10, true, 0, 0, 15, 7},
        {"wholly right of the screen", 640, 0, 10, 10, false, 0, 0, 0, 0},
        {"wholly below the screen", 0, 480, 10, 10, false, 0, 0, 0, 0},
        {"wholly left of the screen", -20, 0, 10, 10, false, 0, 0, 0, 0},
        {"empty", 5, 5, 0, 10, false, 0, 0, 0, 0},
        {"negative height", 5, 5, 10, -1, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DevLayer_ResetForTest();
        GuiOsd_ResetForTest();
        Start();
        // The whole layer is coloured but not sent, so whatever colour reaches the plane came
        // through the region update alone.
        SetOneOsdLayerColor(2, 0x07E0);
        UpdateOsdLayerBuf2(c.x, c.y, c.w, c.h);
        if (!c.sent) {
            EXPECT_TRUE(DevLayer_Calls("/dev/fb0").empty()) << "an empty rectangle sends nothing";
            continue;
        }
        EXPECT_EQ(OsdCommands(), std::vector<Words>{Update(c.cx, c.cy, c.cw, c.ch)});
        EXPECT_EQ(WriteLengths(), std::vector<size_t>{size_t(c.cw) * c.ch * 2});
        ExpectNoRefusedCall();
        std::vector<uint16_t> osd = PcFb_OsdPlane();
        size_t inside = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                bool in = uint32_t(x) >= c.cx && uint32_t(x) < c.cx + c.cw && uint32_t(y) >= c.cy && uint32_t(y) < c.cy + c.ch;
                ASSERT_EQ(At(osd, x, y), in ? 0x07E0 : 0) << x << "," << y;
                inside += in;
            }
        // Guards the table itself: an expected rectangle that reached past the screen would be
        // counted short here.
        EXPECT_EQ(inside, size_t(c.cw) * c.ch);
    }
}

TEST_F(GuiOsdTest, AnImageCutAtAnEdgeKeepsItsRowsAligned)
{
    Start();
    // 20 x 3 pixels, each naming its own column and row
    uint16_t img[3][20];
    // Values run from 0x101 to 0x314, so none is 0, the transparent value, and a misplaced pixel
    // shows which row and column it came from.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 20; ++c) img[r][c] = uint16_t(0x100 * (r + 1) + c + 1);
    // 630 + 20 passes column 639, so ten columns remain. The source must still advance 20 pixels a
    // row: stepping by the clipped 10 would start row 1 in the middle of row 0.
    WriteOneOsdLayer(3, W - 10, 100, 20, 3, img);  // right half cut
    WriteOneOsdLayer(3, -5, 200, 20, 3, img);      // left five columns cut
    WriteOneOsdLayer(3, 100, -1, 20, 3, img);      // top row cut
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 10; ++c) EXPECT_EQ(At(osd, W - 10 + c, 100 + r), img[r][c]) << "right, row " << r;
        for (int c = 5; c < 20; ++c) EXPECT_EQ(At(osd, c - 5, 200 + r), img[r][c]) << "left, row " << r;
    }
    for (int r = 1; r < 3; ++r)
        for (int c = 0; c < 20; ++c) EXPECT_EQ(At(osd, 100 + c, r - 1), img[r][c]) << "top, row " << r;
    EXPECT_EQ(At(osd, 99, 0), 0);
    EXPECT_EQ(At(osd, 120, 0), 0);

    // rectangle fills clip the same way and stay inside the layer
    SetOneOsdLayerRectColor(1, W - 3, H - 2, 10, 10, 0x1234);
    // This rectangle ends before column -50. Moving its origin to 0 without shrinking its size
    // would draw over (0, 0), which is checked below.
    SetOneOsdLayerRectColor(1, -100, -100, 50, 50, 0xFFFF);
    UpdateOsdLayerBuf();
    osd = PcFb_OsdPlane();
    EXPECT_EQ(At(osd, W - 1, H - 1), 0x1234);
    EXPECT_EQ(At(osd, W - 4, H - 1), 0);
    EXPECT_EQ(At(osd, 0, 0), 0) << "the fill wholly outside drew nothing";
}

TEST_F(GuiOsdTest, ChromaKeyShowsWhatLiesBeneathAndOneIsBlack)
{
    Start();
    // the video pipeline's own handle on the same device
    int vfd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(vfd, 0);
    auto* video = static_cast<uint8_t*>(DevLayer_Mmap(vfd, kImageLen, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    ASSERT_NE(video, MAP_FAILED);
    for (size_t i = 0; i < kImageLen; i += 2) PutLe16(video + i, 0xF800);

    SetOneOsdLayerRectColor(0, 0, 0, 100, 100, 0x001F);  // background over part of the video
    uint16_t strip[4] = {0, 1, 0xFFFF, 0};
    WriteOneOsdLayer(1, 10, 10, 4, 1, strip);           // transparent, black, white, transparent
    WriteOneOsdLayer(2, 200, 10, 4, 1, strip);          // over no background: video shows
    SetOneOsdLayerRectColor(4, 13, 10, 1, 1, 0x5ACB);   // the topmost layer wins
    UpdateOsdLayerBuf();
    ExpectNoRefusedCall();

    std::vector<uint16_t> s = PcFb_Screen();
    EXPECT_EQ(At(s, 10, 10), 0x001F) << "layer 1 transparent over layer 0";
    EXPECT_EQ(At(s, 11, 10), 1) << "black drawn as 1 stays visible";
    EXPECT_EQ(At(s, 12, 10), 0xFFFF);
    EXPECT_EQ(At(s, 13, 10), 0x5ACB);
    EXPECT_EQ(At(s, 200, 10), 0xF800) << "OSD pixel 0 shows the video";
    EXPECT_EQ(At(s, 201, 10), 1);
    EXPECT_EQ(At(s, 500, 400), 0xF800);

    // a region update composes the same way
    ClearOneOsdLayer(1);
    // Layer 1 is empty now, so (11, 10) falls through to layer 0, while layer 4 still covers (13,
    // 10). Composing from the old pixels of layer 1 would leave 1 at x 11.
    UpdateOsdLayerBuf2(10, 10, 4, 1);
    s = PcFb_Screen();
    EXPECT_EQ(At(s, 11, 10), 0x001F);
    EXPECT_EQ(At(s, 13, 10), 0x5ACB);

    clearscreen();
    s = PcFb_Screen();
    EXPECT_EQ(At(s, 500, 400), 0) << "the video plane cleared";
    EXPECT_EQ(At(s, 50, 50), 0) << "the OSD cleared";
    EXPECT_EQ(OsdCommands().back(), Words{5});
    DevLayer_Munmap(video, kImageLen);
    DevLayer_Close(vfd);
}

// runs of key and of drawn pixels of every length from every place in the row: the composition
// passes over whole words of either where it can and must not lose a pixel at a run's edge
TEST_F(GuiOsdTest, KeyAndDrawnRunsOfAnyLengthComposeAsSinglePixels)
{
    Start();
    SetOneOsdLayerColor(0, 0x001F);
    std::vector<uint16_t> row(W);
    uint32_t seed = 7;
    for (int pass = 0; pass < 6; ++pass) {
        SCOPED_TRACE(pass);
        // short runs first, then longer ones, each of key (0) or of a drawn value
        for (int x = 0; x < W;) {
            seed = seed * 1103515245u + 12345u;
            const int len = 1 + int(seed >> 16) % (pass < 3 ? 6 : 40);
            // 0x8000 keeps a drawn value from being 0, which would turn it into key; seed >> 20
            // fills just the low 12 bits.
            const uint16_t v = (seed >> 8) & 1 ? uint16_t(0x8000 | (seed >> 20)) : 0;
            for (int i = 0; i < len && x < W; ++i, ++x) row[size_t(x)] = v;
        }
        // The whole row is rewritten, key pixels included, so zeros must be copied into the layer
        // and not skipped: a skipped one would leave the pass before showing through.
        WriteOneOsdLayer(1, 0, 30, W, 1, row.data());
        // a lone drawn pixel of value 1 (only its low byte set) at an odd place
        SetOneOsdLayerRectColor(1, 3 + pass, 30, 1, 1, 1);
        // row is the model the screen is compared with, so it has to follow the fill. Passes 0 to
        // 5 use columns 3 to 8, which covers odd and even positions.
        row[size_t(3 + pass)] = 1;
        UpdateOsdLayerBuf();
        const std::vector<uint16_t> s = PcFb_Screen();
        int wrong = 0;
        for (int x = 0; x < W; ++x) wrong += At(s, x, 30) != (row[size_t(x)] ? row[size_t(x)] : 0x001F);
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(GuiOsdTest, WhileUpdatesAreOffLayersChangeAndSwitchingOnSendsOneFullImage)
{
    Start();
    // With updates off, the drawing calls still change the layers in memory, but neither update
    // may reach the device. Both rectangles must then arrive in the one full image sent after
    // EnableUpdate.
    DisableUpdate();
    SetOneOsdLayerRectColor(2, 0, 0, 50, 50, 0xFFFF);
    UpdateOsdLayerBuf2(0, 0, 50, 50);
    SetOneOsdLayerRectColor(3, 100, 100, 10, 10, 0x1234);
    UpdateOsdLayerBuf();
    EXPECT_TRUE(DevLayer_Calls("/dev/fb0").empty());
    EXPECT_EQ(At(PcFb_OsdPlane(), 0, 0), 0);

    // what the menu's switch-on does: the flag, then one full update
    EnableUpdate();
    UpdateOsdLayerBuf();
    EXPECT_EQ(OsdCommands(), std::vector<Words>{Update(0, 0, W, H)});
    EXPECT_EQ(WriteLengths(), std::vector<size_t>{kImageLen});
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    EXPECT_EQ(At(osd, 49, 49), 0xFFFF);
    EXPECT_EQ(At(osd, 105, 105), 0x1234);
}

TEST_F(GuiOsdTest, ClearingTheScreenKeepsTheLogWindowLayer)
{
    Start();
    for (int l = 0; l < 4; ++l) SetOneOsdLayerColor(l, uint32_t(0x1000 + l));
    SetOneOsdLayerRectColor(4, 20, 30, 40, 24, 0x5ACB);
    ClearOsdLayerScreen();
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    EXPECT_EQ(At(osd, 20, 30), 0x5ACB);
    EXPECT_EQ(At(osd, 59, 53), 0x5ACB);
    EXPECT_EQ(At(osd, 19, 30), 0) << "layers 0 to 3 cleared";
    EXPECT_EQ(At(osd, 600, 400), 0);
}

TEST_F(GuiOsdTest, WithOnlyTheLogWindowEnabledTheScreenIsTheLogWindow)
{
    Start();
    for (int l = 0; l < 4; ++l) SetOneOsdLayerRectColor(l, 0, 0, W, H / 2, uint32_t(0x1000 + l));
    UpdateOsdLayerBuf();
    SetOneOsdLayerColor(4, 0x5ACB);
    SetOneOsdLayerRectColor(4, 0, 0, 16, 24, 0xFFFF);
    // Disabling leaves the pixels of a layer in place, unlike clearing. That is why layer 3, the
    // topmost of the four, shows 0x1003 again at the end without being redrawn.
    for (int l = 0; l < 4; ++l) SetOneOsdLayerDisable(l);
    SetOneOsdLayerEnable(4);
    UpdateOsdLayerBuf();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(At(osd, x, y), (x < 16 && y < 24) ? 0xFFFF : 0x5ACB) << x << "," << y;

    // and back: the menu layers return, the log window off
    SetOneOsdLayerDisable(4);
    for (int l = 0; l < 4; ++l) SetOneOsdLayerEnable(l);
    UpdateOsdLayerBuf();
    EXPECT_EQ(At(PcFb_OsdPlane(), 0, 0), 0x1003);
}

TEST_F(GuiOsdTest, OfferedCommandsCarryTheirWords)
{
    Start();
    _hidden_osd();
    fillosdscreen(1, 2, 3, 4, 0x1234);
    fillosdscreen(630, 0, 20, 4, 0xFFFF);
    setalphablend(5);
    clearalphablend();
    _enable_osd();
    // The second fill is cut from width 20 to 10 at column 640. The value 5 given to setalphablend
    // arrives in word 6 as 80, sixteen times as much.
    const std::vector<Words> expected = {
        {4}, {6, 1, 2, 3, 4, 0x1234}, {6, 630, 0, 10, 4, 0xFFFF}, {10, 0, 0, 0, 0, 0, 80}, {11}, {3},
    };
    EXPECT_EQ(OsdCommands(), expected);
    ExpectNoRefusedCall();
    std::vector<uint16_t> osd = PcFb_OsdPlane();
    // These fills reach the plane without a layer update. The first rectangle covers columns 1 to
    // 3 and rows 2 to 5, so (3, 5) is its last pixel and (4, 5) lies outside.
    EXPECT_EQ(At(osd, 3, 5), 0x1234);
    EXPECT_EQ(At(osd, 4, 5), 0);
    EXPECT_EQ(At(osd, 639, 3), 0xFFFF);
}

TEST_F(GuiOsdTest, DeviceFailuresLeaveTheOsdUnusable)
{
    struct Case {
        const char* name;
        DevOp op;
        uint32_t request;
        const char* text;
        bool opened;
    };
    const Case cases[] = {
        {"open", DevOp::Open, 0, "Can not open fb0!", false},
        {"screen info", DevOp::Ioctl, 0x4600, "ioctl FBIOGET_VSCREENINFO: Input/output error", true},
        {"osd offset", DevOp::Ioctl, 0x8004763C, "ioctl IOCTL_GET_OSD_OFFSET: Input/output error", true},
        {"fixed info", DevOp::Ioctl, 0x4602, "ioctl FBIOGET_FSCREENINFO: Input/output error", true},
        {"mapping", DevOp::Mmap, 0, "LCD Video Map failed!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the refusal of the case before would still hold: a refused open would
        // hide the failures of the later steps.
        DevLayer_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_Refuse("/dev/fb0", c.op, c.request, EIO);
        TraceCapture tc;
        EXPECT_EQ(gui_attr_initial(), -1);
        EXPECT_TRUE(tc.Contains(c.text));
        auto calls = DevLayer_Calls("/dev/fb0");
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().op, c.opened ? DevOp::Close : DevOp::Open) << "the handle is closed again";

        // everything after a failed set-up does nothing
        DevLayer_ClearCalls();
        gui_osd_initial();
        SetOneOsdLayerColor(0, 0xFFFF);
        WriteOneOsdLayer(1, 0, 0, 1, 1, "\1\0");
        UpdateOsdLayerBuf();
        UpdateOsdLayerBuf2(0, 0, 10, 10);
        clearscreen();
        _enable_osd();
        EXPECT_TRUE(DevLayer_Calls("/dev/fb0").empty());
    }
    // osd_Initial over a missing device is harmless as well
    DevLayer_ResetForTest();
    DevLayer_Refuse("/dev/fb0", DevOp::Open, 0, ENOENT);
    osd_Initial();
    ASSERT_EQ(DevLayer_Calls("/dev/fb0").size(), 1u);
}

TEST_F(GuiOsdTest, TheScreenPictureShowsVideoUnderTheOsd)
{
    Start();
    int vfd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(vfd, 0);
    auto* video = static_cast<uint8_t*>(DevLayer_Mmap(vfd, kImageLen, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    ASSERT_NE(video, MAP_FAILED);
    for (size_t i = 0; i < kImageLen; i += 2) PutLe16(video + i, 0xF800);  // red video
    SetOneOsdLayerRectColor(2, 100, 100, 50, 20, 0xFFFF);
    SetOneOsdLayerRectColor(1, 300, 200, 10, 10, 1);
    SetOneOsdLayerRectColor(1, 400, 200, 10, 10, 0x07E0);
    UpdateOsdLayerBuf();

    // written by the device on its own after the update
    std::string path = root_.Path(PcFb_ScreenPath());
    ScreenPicture pic;
    // The green rectangle goes out in the same update as the other two, so a picture that has it
    // cannot be one taken before that update. Older pictures just fail this check and the wait
    // goes on.
    auto shows = [](const ScreenPicture& p) { return p.w == W && p.h == H && p.At(405, 205) == ScreenRgb{0, 255, 0}; };
    ASSERT_TRUE(Screen_WaitForPicture(path, shows, &pic)) << "no picture of the updated screen";
    Screen_Keep(pic, "gui_osd_video_under_osd");
    EXPECT_TRUE(Screen_PixelsAre(pic, {
                                          {0, 0, {255, 0, 0}},  // video where the OSD is transparent
                                          {149, 119, {255, 255, 255}},
                                          {150, 119, {255, 0, 0}},
                                          {305, 205, {0, 0, 8}},  // black drawn as 1
                                      }));
    EXPECT_FALSE(root_.Exists(std::string(PcFb_ScreenPath()) + ".tmp"));

    // a change of the video plane alone reaches the picture too
    memset(video, 0, kImageLen);
    // No OSD command follows the memset, so the device itself has to notice the changed memory.
    // The OSD is transparent at (0, 0), which makes that pixel show the video.
    auto black = [](const ScreenPicture& p) { return p.w == W && p.At(0, 0) == ScreenRgb{0, 0, 0}; };
    EXPECT_TRUE(Screen_WaitForPicture(path, black, &pic));
    DevLayer_Munmap(video, kImageLen);
    DevLayer_Close(vfd);
}

TEST_F(GuiOsdTest, TheDeviceRefusesPixelsThatNoUpdateAnnounced)
{
    // the driver contract the unit relies on: a write belongs to the command 7 before it
    int fd = DevLayer_Open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t px[8] = {};
    EXPECT_EQ(DevLayer_Write(fd, px, sizeof px), -1) << "no update announced";
    uint8_t block[36] = {};
    // Command 2 with its format goes first, as at start-up, so the refusals below come from the
    // rectangle or the format and not from a missing set-up.
    PutLe32(block, 2);
    PutLe32(block + 28, 0xAB09);
    ASSERT_EQ(DevLayer_Ioctl(fd, kOsdReq, block, sizeof block), 0);
    // 636 + 8 passes column 640, and a width of 0 is empty. The third rectangle is good in itself;
    // its format word is changed in the loop.
    const Words bad[] = {Update(636, 0, 8, 1), Update(0, 0, 0, 1), Update(0, 0, 2, 2)};
    for (size_t i = 0; i < 3; ++i) {
        for (int k = 0; k < 9; ++k) PutLe32(block + 4 * k, bad[i][k]);
        if (i == 2) PutLe32(block + 28, 0xAB0A);
        EXPECT_EQ(DevLayer_Ioctl(fd, kOsdReq, block, sizeof block), -1) << "case " << i;
    }
    Words ok = Update(0, 0, 2, 2);
    for (int k = 0; k < 9; ++k) PutLe32(block + 4 * k, ok[k]);
    ASSERT_EQ(DevLayer_Ioctl(fd, kOsdReq, block, sizeof block), 0);
    EXPECT_EQ(DevLayer_Write(fd, px, 6), -1) << "short of the rectangle";
    // Announced afresh, so the full write does not depend on whether the short one used up the
    // announcement. 2 x 2 pixels take 8 bytes.
    ASSERT_EQ(DevLayer_Ioctl(fd, kOsdReq, block, sizeof block), 0);
    EXPECT_EQ(DevLayer_Write(fd, px, 8), 8);
    DevLayer_Close(fd);
}

}  // namespace
