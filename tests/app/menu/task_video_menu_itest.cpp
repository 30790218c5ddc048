// The menu task on its own thread, driven by the co-processor simulator over the
// pseudo-terminal, on manual timer ticks; the screen judged from the PC frame buffer.
// ctest: tsan
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <fcntl.h>

#include <memory>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/menu_engine.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/sip/sip_account.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "os/os_timer.h"
#include "support/menu_task_drive.h"
#include "support/screen_check.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::Received;

// Each test starts with the menu task running on its own thread, one close already answered and an
// empty simulator log. Input goes over the serial link or through caller_, and a test looks at
// state or screen only after the task has handled that input.
class MenuTaskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Done before the start as well as in TearDown, because these modules keep their state for
        // the whole process and an earlier test could leave some behind.
        Reset();
        ASSERT_TRUE(UnitRuntime_Start());
        Power_Down_Timer_Init();
        sim_ = UnitRuntime_OpenSerial(root_);
        ASSERT_TRUE(sim_);
        ASSERT_EQ(zaf_TaskInit_video_menu(0), 0);
        caller_ = std::make_unique<TaskRunner>(&task_ipcaller);
        ASSERT_TRUE(caller_->ok());
        // the task serves its queue once it has loaded its resources (slow under the sanitizers:
        // the close below waits only 2000 ms for its answer)
        ASSERT_TRUE(MenuTask_Handled([] {}, 0, 60000));
        // With no menu open the close is still answered with 1 and sends a close notice. Waiting
        // for that notice before clearing the log keeps a later wait for IsCloseNotice from
        // matching this one.
        int r = 0;
        caller_->Run([&] { r = CloseOneMenu(); });
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(sim_->WaitMessage(IsCloseNotice, 5000));
        sim_->ClearLog();
    }
    void TearDown() override
    {
        // The caller thread ends before the task it sends requests to, and the modules are reset
        // last, when neither thread can still use them. This also runs after a failed SetUp, when
        // caller_ and sim_ may be empty.
        caller_.reset();
        IpCaller_ResetForTest();
        const uint8_t wake = 0;
        vdp_task_stop(&task_VideoMenu, &wake, 1);
        sim_.reset();
        VdpUart_ResetForTest();
        Reset();
    }
    void Reset()
    {
        VideoMenu_ResetForTest();
        SipAccount_ResetForTest();
        SysVerInfo_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // Looks at the head only, so it matches whatever the last bytes are; tests that care compare
    // m.bytes themselves.
    static bool IsCloseNotice(const Received& m)
    {
        return m.has_head && m.head.msg_target_id == 10 && m.head.msg_type == 122;
    }
    // Returns once the task has handled count messages, which is what makes reading its state from
    // the test thread valid. A failed assertion here leaves only this helper, and the test goes on
    // with the failure recorded.
    void Handled(const std::function<void()>& send, int count = 1) { ASSERT_TRUE(MenuTask_Handled(send, count)); }
    void Notice(uint8_t code) { Handled([&] { sim_->SendMenuNotice(code); }); }
    void Key(uint8_t code, uint8_t state) { Handled([&] { sim_->SendMenuKey(code, state); }); }
    void Touch(int x, int y, uint8_t state) { Handled([&] { sim_->SendMenuTouch(uint16_t(x), uint16_t(y), state); }); }
    int Open() const { return MenuEngine_State()->menu_on_state; }
    // the video plane filled with one value
    void FillVideo(uint16_t v)
    {
        const int fd = DevLayer_Open("/dev/fb0", O_RDWR);
        ASSERT_GE(fd, 0);
        // The mapping is twice what the loop fills: width x height pixels of 16 bits are half of
        // len.
        const size_t len = size_t(kPcFbWidth) * kPcFbHeight * 2 * 2;
        auto* video = static_cast<uint16_t*>(DevLayer_Mmap(fd, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
        ASSERT_NE(video, MAP_FAILED);
        for (int i = 0; i < kPcFbWidth * kPcFbHeight; ++i) video[i] = v;
        DevLayer_Munmap(video, len);
        DevLayer_Close(fd);
    }

    UnitRoot_Fixture root_;
    std::unique_ptr<coproc_sim::CoprocSim> sim_;
    std::unique_ptr<TaskRunner> caller_;
};

TEST_F(MenuTaskTest, Notice24OpensMenu8AndBackClosesIt)
{
    Notice(24);
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(GetCurMenuCnt(), 8);
    // A reference into the live state, so the level read after the close is the new one.
    const MenuTrace_t& t = MenuEngine_State()->MenuTrace;
    EXPECT_EQ(t.level, 1);
    EXPECT_EQ(t.menu[0], 0);  // "close" on the way back
    ScreenPicture pic = Screen_Now();
    EXPECT_TRUE(Screen_MatchesGolden(pic, "demo_menu_8"));
    EXPECT_TRUE(Screen_PixelsAre(pic, {{20, 380, Screen_Rgb(0x07E0)}, {550, 410, Screen_Rgb(0x7BEF)}}));

    // Not black, so the black pixels expected after the close can't come from a video plane that
    // was black all along.
    FillVideo(0x8410);
    Key(7, 1);  // a press counts for nothing
    EXPECT_EQ(Open(), 1);
    Key(7, 4);
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(t.level, 0);
    pic = Screen_Now();
    EXPECT_TRUE(Screen_PixelsAre(pic, {{20, 380, {0, 0, 0}}, {550, 410, {0, 0, 0}}, {320, 240, {0, 0, 0}}}));
    Received m;
    ASSERT_TRUE(sim_->WaitMessage(IsCloseNotice, 5000, &m));
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 122, 0, 0}));
}

TEST_F(MenuTaskTest, InvalidMenusLeaveTheOpenPage)
{
    int r = 0;
    caller_->Run([&] { r = StartInitOneMenu(8, 0, 0); });
    EXPECT_EQ(r, 1);
    const ScreenPicture before = Screen_Now();
    // The third argument is 1 here: a menu wrongly accepted would raise the trace level, as the
    // step to level 2 does in BackFromLevel2ReopensTheFirstPage.
    for (int menu : {7, 30, -1}) {
        caller_->Run([&] { r = StartInitOneMenu(menu, 0, 1); });
        EXPECT_EQ(r, 1) << menu;  // answered: the switch refused it
        EXPECT_EQ(GetCurMenuCnt(), 8);
        EXPECT_EQ(MenuEngine_State()->MenuTrace.level, 0);
    }
    EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), before, 0, 0, 640, 480));
}

TEST_F(MenuTaskTest, TouchPressAndReleaseGiveTheIconItsLooks)
{
    Notice(24);
    Touch(30, 390, 1);  // icon 11
    // Only the touched icon changes; the pixel at 550, 410 keeps the value it had when the page
    // opened.
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{20, 380, Screen_Rgb(0xFD20)}, {550, 410, Screen_Rgb(0x7BEF)}}));
    EXPECT_EQ(GetCurIcon(), 11);
    Touch(30, 390, 4);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{20, 380, Screen_Rgb(0x07E0)}}));
    // a release beside the icons: the previous icon back to normal, the page gets nothing
    Touch(30, 390, 1);
    Touch(300, 200, 4);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{20, 380, Screen_Rgb(0x07E0)}}));
    EXPECT_EQ(Open(), 1);
}

TEST_F(MenuTaskTest, BackFromLevel2ReopensTheFirstPage)
{
    // The notice puts menu 8 at level 1 and the request for menu 2 goes to level 2, so the first
    // back key has a page to return to.
    Notice(24);
    int r = 0;
    caller_->Run([&] { r = StartInitOneMenu(2, 0, 1); });
    ASSERT_EQ(r, 1);
    EXPECT_EQ(MenuEngine_State()->MenuTrace.level, 2);
    Key(7, 4);
    EXPECT_EQ(GetCurMenuCnt(), 8);
    EXPECT_EQ(Open(), 1);
    EXPECT_TRUE(Screen_MatchesGolden(Screen_Now(), "demo_menu_8"));
    Key(3, 4);  // close
    EXPECT_EQ(Open(), 0);
}

TEST_F(MenuTaskTest, Notice28ShowsMenu9WithTheTimeLapseRunning)
{
    Notice(28);
    ASSERT_EQ(GetCurMenuCnt(), 9);
    // Unlike notice 24, which leaves level 1, this notice opens its page without adding a level.
    EXPECT_EQ(MenuEngine_State()->MenuTrace.level, 0);
    const ScreenPicture before = Screen_Now();
    Handled([] { OS_TimerManualTick(TIME_LAPSE_TICKS); });  // the timer posts 7/5
    EXPECT_EQ(GetTimeLapse()->seconds.load(), 1);
    const ScreenPicture after = Screen_Now();
    int changed = 0;
    // Each differing pixel adds 1, so more than 50 means that digits were redrawn, not just a
    // stray dot.
    for (int y = TIME_LAPSE_Y; y < TIME_LAPSE_Y + TIME_LAPSE_H; ++y)
        for (int x = TIME_LAPSE_X; x < TIME_LAPSE_X + TIME_LAPSE_W; ++x) changed += after.At(x, y) != before.At(x, y);
    EXPECT_GT(changed, 50);
    // drawn as the widget draws "00:01" there
    const ScreenPicture known = Screen_KnownRendering([] {
        menu_resource_initial();
        DisplayOneMenu(9, 0);
        // One elapsed second reads "00:01", and 5 is the length of that text. It is drawn over a
        // fresh menu 9 so that the background inside the rectangle matches too.
        OSD_StringDisplayExt(TIME_LAPSE_X, TIME_LAPSE_Y, 1, 0, "00:01", 5, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        UpdateOsdLayerBuf();
    });
    EXPECT_TRUE(Screen_RegionEqual(after, known, TIME_LAPSE_X, TIME_LAPSE_Y, TIME_LAPSE_W, TIME_LAPSE_H));
}

TEST_F(MenuTaskTest, RemoteMenuRequestsAndTheirAddress)
{
    // an id without a menu is never answered: a short wait tells
    auto remote = [&](int rm_id, int ms) { return MenuTask_Remote(*caller_, rm_id, 0x0207, ms); };
    EXPECT_EQ(remote(8, 500), 0);
    EXPECT_EQ(Open(), 0);
    // page 4 shows the monitor's default SIP account, made from the unit's serial number
    root_.WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 12\n");
    // Comes after the write, so that the serial number is in place when the version information is
    // set up.
    SysVerInfoInit(0);
    EXPECT_EQ(remote(4, 5000), 1);
    EXPECT_EQ(GetCurMenuCnt(), 4);
    Key(3, 4);
    Received m;
    ASSERT_TRUE(sim_->WaitMessage(IsCloseNotice, 5000, &m));
    // The last byte is 7, the low byte of the 0x0207 given with the request; a menu opened by
    // notice 24 closes with 0 there.
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 122, 0, 7}));
}

TEST_F(MenuTaskTest, PowerOffClosesAnIdleMenuAndACallKeepsItOpen)
{
    Notice(24);
    // a running call re-arms on its ticks through the caller's description
    ASSERT_EQ(IpCaller_Obj_Init(), 0);
    // Proves that the calls in the loop reach the menu's own re-arm function through the
    // description.
    ASSERT_EQ(IpCaller_Obj.desc->AutoPowerOffReset, &AutoPowerOffReset);
    // 30 rounds of 100 ticks make 3000 ticks, while no more than 100 pass between two re-arms.
    for (int i = 0; i < 30; ++i) {
        OS_TimerManualTick(100);
        IpCaller_Obj.desc->AutoPowerOffReset();
    }
    EXPECT_EQ(Open(), 1);
    // Setting and ticking both happen inside Handled, so it waits for the close that the expired
    // timer posts.
    Handled([] {
        Power_Down_Timer_Set(1);
        OS_TimerManualTick(40);
    });
    EXPECT_EQ(Open(), 0);
    EXPECT_TRUE(sim_->WaitMessage(IsCloseNotice, 5000));
}

TEST_F(MenuTaskTest, TheFirstDipMessageOnlyArms)
{
    Notice(24);
    Power_Down_Timer_Set(1);
    Handled([&] { sim_->SendMenuDip(3); });
    EXPECT_EQ(MenuEngine_State()->DipMenuEnable, 1);
    Handled([] { OS_TimerManualTick(40); });
    EXPECT_EQ(Open(), 0);  // not re-armed: closed

    Notice(24);
    // Short again, so the menu stays open over the next 40 ticks only if the second message
    // re-armed the timer. The enable flag has outlived the close and the reopening.
    Power_Down_Timer_Set(1);
    Handled([&] { sim_->SendMenuDip(3); });  // re-arms to 60 s
    // Outside Handled, because no message is expected and the wait would fail.
    OS_TimerManualTick(40);
    Notice(200);  // a close posted by the tick would be handled before this
    EXPECT_EQ(Open(), 1);
}

}  // namespace
