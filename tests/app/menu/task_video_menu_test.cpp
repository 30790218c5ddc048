// The menu task's handler and entry points without the task's own thread: the test runs the
// menu thread's side on a TaskRunner of task 11 and reads the queues itself.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_msg.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/menu_engine.h"
#include "app/menu/task_video_menu.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "board/dev_layer.h"
#include "os/os_timer.h"
#include "res_builder/res_builder.h"
#include "support/screen_check.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

// Guards sent: the hook may run on a runner's thread while the test's thread clears or reads the
// list, so SendHook, SetUp and Sent take this lock first.
std::mutex sent_mu;
std::vector<std::vector<uint8_t>> sent;
void SendHook(const uint8_t* m, int len)
{
    std::lock_guard<std::mutex> l(sent_mu);
    sent.emplace_back(m, m + len);
}

std::vector<uint8_t> Pack(const MenuMsg& m)
{
    uint8_t b[MENU_MSG_MAX_BYTES];
    const int n = MenuMsg_Pack(m, b, sizeof b);
    // A failed pack gives an empty vector; a negative n would form an invalid iterator range.
    return std::vector<uint8_t>(b, b + (n > 0 ? n : 0));
}

// the oldest message in a queue (empty when none within ms)
std::vector<uint8_t> PopOne(p_Loop_vdp_common_buffer q, int ms = 20)
{
    uint8_t* p = nullptr;
    const int n = pop_vdp_common_queue(q, &p, ms);
    if (n <= 0) return {};
    // Copied before the purge, because p points at storage the queue owns.
    std::vector<uint8_t> v(p, p + n);
    purge_vdp_common_queue(q);
    return v;
}

class MenuTaskUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        Reset();
        ASSERT_TRUE(UnitRuntime_Start());
        Power_Down_Timer_Init();
        {
            std::lock_guard<std::mutex> l(sent_mu);
            sent.clear();
        }
        VdpUart_SetSendHookForTest(SendHook);
        // A runner makes its thread count as that task, which decides the path an entry point
        // takes: on the menu thread it acts at once, on another task it posts and waits for an
        // answer, on the plain test thread it only posts.
        menu_ = std::make_unique<TaskRunner>(&task_VideoMenu);
        caller_ = std::make_unique<TaskRunner>(&task_ipcaller);
        ASSERT_TRUE(menu_->ok() && caller_->ok());
        menu_->Run([] {
            menu_resource_initial();
            TimeLapseInit();
        });
    }
    void TearDown() override
    {
        // The runners go first, so no task code is still running when the hook is removed and the
        // modules are reset.
        menu_.reset();
        caller_.reset();
        VdpUart_SetSendHookForTest(nullptr);
        Reset();
    }
    void Reset()
    {
        VideoMenu_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // the handler on the menu thread, as the task serves a message
    void Handle(std::vector<uint8_t> msg)
    {
        // Run has to finish the lambda before it returns: msg is captured by reference, and the
        // tests check the outcome straight afterwards.
        menu_->Run([&] { vdp_video_menu_mesg_data_process(msg.data(), int(msg.size())); });
    }
    // a resource set of the manifest in place of the demo set, and its menu 2 opened
    void OpenMenu2Of(const std::string& manifest)
    {
        std::string error;
        ASSERT_EQ(ResBuilder_Menu(manifest, "", RES_DEFAULT_CAPTION_TTF, root_.Path("/mnt/nand1-2/res"), &error), 0)
            << error;
        // The set in memory is forgotten before the load, so that the pages come from the files
        // just built under the unit root.
        menu_->Run([] {
            GuiMenuRes_ResetForTest();
            menu_resource_load();
            StartInitOneMenu(2, 0, 0);
        });
    }
    std::vector<std::vector<uint8_t>> Sent()
    {
        std::lock_guard<std::mutex> l(sent_mu);
        return sent;
    }
    // Declared before the runners: members are destroyed in reverse order, so the file tree
    // outlives both threads.
    UnitRoot_Fixture root_;
    std::unique_ptr<TaskRunner> menu_, caller_;
};

TEST_F(MenuTaskUnit, OnTheMenuThreadCloseRunsAtOnceAndPostsNothing)
{
    menu_->Run([] { EXPECT_EQ(StartInitOneMenu(8, 0, 1), 1); });
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
    EXPECT_EQ(GetCurMenuCnt(), 8);
    // -2 is none of the results expected from an entry point here (1, 0 or -1), so a call that did
    // not run would show.
    int r = -2;
    menu_->Run([&] { r = CloseOneMenu(); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    EXPECT_TRUE(PopOne(task_VideoMenu.p_msg_buf).empty());
    // the close notice names the device of the last remote request (none: 0)
    const auto s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], (std::vector<uint8_t>{10, 10, 122, 0, 0}));
}

TEST_F(MenuTaskUnit, WaitsPostsAndResults)
{
    // a thread that is no task: posted, nothing to wait on
    EXPECT_EQ(StartInitOneMenu(9, 0, 1), 0);
    MenuMsg m;
    // The fixed part of a packed message is 4 header bytes plus 12 words of 4 bytes, 52 in all.
    // The popped vector is a temporary that lives to the end of this expression, so its data stays
    // valid during the unpack.
    ASSERT_EQ(MenuMsg_Unpack(PopOne(task_VideoMenu.p_msg_buf).data(), 52, &m), 0);
    EXPECT_EQ(m.sender, 0);
    EXPECT_EQ(m.command, 21);
    EXPECT_EQ((std::vector<int>{m.w[0], m.w[1], m.w[2]}), (std::vector<int>{9, 0, 1}));

    // a late ack left over from an earlier wait is not taken for this one's answer
    const uint8_t stale[4] = {MSG_ID_IP_CALLER, 11, 21 | 0x80, 0};
    push_vdp_common_queue(task_ipcaller.p_syc_buf, stale, 4);
    int r = -2;
    caller_->Run([&] { r = CloseOneMenu(); });
    // Nothing serves the menu queue here, so no genuine answer can arrive; 1 would mean the stale
    // one had been accepted.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(PopOne(task_VideoMenu.p_msg_buf)[2], 22);

    // a full queue loses the request
    std::vector<uint8_t> filler(200, 0);
    // Shrinking sizes pack the queue tight: 200-byte blocks until one is refused, then 52, then
    // single bytes, which leaves no room for a 52-byte request.
    for (int n : {200, 52, 1})
        while (push_vdp_common_queue(task_VideoMenu.p_msg_buf, filler.data(), n) == 0) {
        }
    caller_->Run([&] { r = StartInitOneMenu(8, 0, 0); });
    EXPECT_EQ(r, -1);
    // A full queue gives 1 from this call, distinct from the -1 for data over 96 bytes.
    EXPECT_EQ(API_add_Inform_with_data_to_VideoMenu_queue(77, filler.data(), 10), 1);
}

TEST_F(MenuTaskUnit, InformsCarryTheirBytesAndRefuseMoreThan96)
{
    const uint8_t data[3] = {'a', 'b', 0};
    EXPECT_EQ(API_add_Inform_with_data_to_VideoMenu_queue(77, data, 3), 0);
    EXPECT_EQ(PopOne(task_VideoMenu.p_msg_buf), (std::vector<uint8_t>{10, 2, 3, 77, 'a', 'b', 0}));
    std::vector<uint8_t> big(97, 'x');
    EXPECT_EQ(API_add_Inform_with_data_to_VideoMenu_queue(77, big.data(), 96), 0);
    EXPECT_EQ(PopOne(task_VideoMenu.p_msg_buf).size(), 100u);
    // Longer data is refused whole and nothing is queued, whereas the handler cuts an oversized
    // notice to 96 bytes.
    EXPECT_EQ(API_add_Inform_with_data_to_VideoMenu_queue(77, big.data(), 97), -1);
    EXPECT_TRUE(PopOne(task_VideoMenu.p_msg_buf).empty());
}

TEST_F(MenuTaskUnit, APostedStringIsCutTo250AndDrawsAsTheDirectCall)
{
    std::string text;
    for (int i = 0; i < 300; ++i) text += char('A' + i % 26);
    // The reference picture is drawn on the menu thread with a length of 250, the cut that the
    // posted 300 must end up with.
    auto draw_direct = [&] {
        menu_->Run([&] {
            ClearOsdLayerScreen();
            API_OsdStringDisplayExt(20, 200, 0xFFFF, text.c_str(), 250, FONT_SIZE_BIG, TEXT_ENC_UTF8, 300);
            UpdateOsdLayerBuf();
        });
        return Screen_Now();
    };
    const ScreenPicture direct = draw_direct();

    API_OsdStringDisplayExt(20, 200, 0xFFFF, text.c_str(), 300, FONT_SIZE_BIG, TEXT_ENC_UTF8, 300);
    std::vector<uint8_t> msg = PopOne(task_VideoMenu.p_msg_buf);
    ASSERT_EQ(msg.size(), 52u + 250u);
    MenuMsg m;
    ASSERT_EQ(MenuMsg_Unpack(msg.data(), int(msg.size()), &m), 0);
    // w[11] carries the text length after the cut and w[2] the width limit; the text itself
    // follows the 52 fixed bytes.
    EXPECT_EQ(m.w[11], 250);
    EXPECT_EQ(m.w[2], 300);
    // The screen still shows the reference picture; without this clear the comparison would pass
    // even if the handler drew nothing.
    menu_->Run([] { ClearOsdLayerScreen(); });
    Handle(msg);
    menu_->Run([] { UpdateOsdLayerBuf(); });
    const ScreenPicture posted = Screen_Now();
    EXPECT_TRUE(Screen_RegionEqual(posted, direct, 0, 0, 640, 480));
    // the max width is honoured: nothing right of x = 320
    bool past = false;
    for (int y = 190; y < 260; ++y)
        for (int x = 321; x < 640; ++x) past |= posted.At(x, y) != ScreenRgb{0, 0, 0};
    EXPECT_FALSE(past);
}

TEST_F(MenuTaskUnit, AnswersAndSilentCommands)
{
    menu_->Run([] { StartInitOneMenu(8, 0, 0); });
    const ScreenPicture before = Screen_Now();
    for (uint8_t cmd : {8, 9, 30}) {
        MenuMsg m;
        m.sender = MSG_ID_IP_CALLER;
        m.command = cmd;
        m.flag = 1;
        m.w[0] = 1;
        Handle(Pack(m));
        EXPECT_TRUE(PopOne(task_ipcaller.p_syc_buf).empty()) << int(cmd);
    }
    EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), before, 0, 0, 640, 480));

    // icon 11 of menu 8 stands at (20, 380); icon 7 is not on the page
    MenuMsg q;
    q.sender = MSG_ID_IP_CALLER;
    q.command = 20;
    // Only the low 16 bits name the icon: 0x7000B is read as 0x0B, 11. The answer carries icon, x
    // and y as 16-bit values, low byte first, so 0x7C, 1 is 0x17C, 380.
    q.w[0] = 0x7000B;
    Handle(Pack(q));
    EXPECT_EQ(PopOne(task_ipcaller.p_syc_buf), (std::vector<uint8_t>{112, 11, 0x94, 0, 11, 0, 20, 0, 0x7C, 1}));
    q.w[0] = 7;
    Handle(Pack(q));
    // An icon that is not on the page is still answered, with its number echoed and both
    // coordinates zero.
    EXPECT_EQ(PopOne(task_ipcaller.p_syc_buf), (std::vector<uint8_t>{112, 11, 0x94, 0, 7, 0, 0, 0, 0, 0}));

    // display and switch answer; a sender that is no task gets nothing
    MenuMsg d;
    d.sender = MSG_ID_IP_CALLER;
    d.command = 1;
    d.flag = 1;
    d.w[0] = 0x104;  // the low byte is the menu
    Handle(Pack(d));
    EXPECT_EQ(PopOne(task_ipcaller.p_syc_buf), (std::vector<uint8_t>{112, 11, 0x81, 0}));
    EXPECT_EQ(GetCurMenuCnt(), 4);
    d.sender = 0;
    Handle(Pack(d));
    EXPECT_TRUE(PopOne(task_ipcaller.p_syc_buf).empty());
}

TEST_F(MenuTaskUnit, RemoteMenusAndIconsWithoutAPressedLook)
{
    struct Case {
        int dev_type, rm_id, menu;
    } cases[] = {{1, 4, 4}, {0, 1, 1}, {5, 10, 10}, {1, 7, 7}, {1, 8, 0}, {0, 0, 0}, {1, 9, 0}};
    for (const Case& c : cases) EXPECT_EQ(GetMenuIdByRmMenuId(c.dev_type, c.rm_id), c.menu) << c.rm_id;
    // The two lists meet at the boundaries: 24 and 28 have no pressed look while 23 and 29 do, and
    // 218 and 256 each stand alone between neighbours that have one.
    for (int code : {16, 19, 24, 28, 203, 206, 218, 229, 232, 256}) EXPECT_EQ(IfCtrlPressReleaseDisplay(code), 0);
    for (int code : {0, 7, 11, 20, 23, 29, 202, 207, 217, 219, 228, 233, 255, 257, 259})
        EXPECT_EQ(IfCtrlPressReleaseDisplay(code), 1) << code;

    // remote id 7 is found, and the switch refuses its menu: answered, nothing opened
    MenuMsg m;
    m.sender = MSG_ID_IP_CALLER;
    m.command = 23;
    m.w[0] = 7;
    m.w[3] = 1;
    // The low 16 bits are kept as the device address: 0x10305 becomes 0x305, and the notice below
    // ends in its low byte, 5.
    m.w[4] = 0x10305;
    Handle(Pack(m));
    EXPECT_EQ(PopOne(task_ipcaller.p_syc_buf), (std::vector<uint8_t>{112, 11, 23 | 0x80, 0}));
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    EXPECT_EQ(MenuEngine_State()->Rmenu_DevAddr, 0x305);
    menu_->Run([] { API_Menu_ImEnterInput_Notice(); });
    // back() on an empty vector is undefined, so the test must stop here if no notice was sent.
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent().back(), (std::vector<uint8_t>{10, 10, 124, 0, 5}));
}

TEST_F(MenuTaskUnit, AnIconWithoutAPressedLookKeepsItsLookOnTouch)
{
    // menu 2 with icon 256 (no pressed look) beside icon 7
    const std::string manifest =
        "image icon 256 w=60 h=40 colour=041F sel=FD20\n"
        "image icon 7 w=60 h=40 colour=041F sel=FD20\n"
        "menu 2\n"
        "entry tab=1 icon=256 x=10 y=10\n"
        "entry tab=2 icon=7 x=100 y=10\n";
    // An ASSERT inside a helper only leaves the helper; this wrapper ends the test too, so the
    // touches do not run against the wrong page.
    ASSERT_NO_FATAL_FAILURE(OpenMenu2Of(manifest));
    const auto touch = [&](int x, int state) {
        // The 4 in the fifth byte marks a touch; state, x and y follow in two bytes each, low byte
        // first. Only the low byte of x is filled, so x must stay below 256. The fixed y of 20
        // lies within both icons, which span rows 10 to 49.
        Handle({11, 2, 1, 0, 4, 0, uint8_t(state), 0, uint8_t(x), 0, 20, 0, 0x55});
    };
    touch(20, 1);
    EXPECT_EQ(GetCurIcon(), 256);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 10, Screen_Rgb(0x041F)}}));
    touch(20, 4);
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{10, 10, Screen_Rgb(0x041F)}}));
    touch(110, 1);
    // Icon 7 spans x 100 to 159 and does take its sel colour, which proves that touches reach the
    // page and that the unchanged look of icon 256 is not just a lost touch.
    EXPECT_TRUE(Screen_PixelsAre(Screen_Now(), {{100, 10, Screen_Rgb(0xFD20)}, {10, 10, Screen_Rgb(0x041F)}}));
}

TEST_F(MenuTaskUnit, ATouchWhileNoMenuRecordIsDrawnIsDropped)
{
    menu_->Run([] { StartInitOneMenu(8, 0, 0); });
    MenuMsg off;
    off.sender = MSG_ID_IP_CALLER;
    off.command = 1;  // flag 0: the record forgotten, the engine still open
    Handle(Pack(off));
    TraceCapture tc;
    // The point is (30, 134 + 256 = 390), 10 pixels in from the corner of icon 11 at (20, 380), so
    // the drop comes from the forgotten record and not from an empty spot.
    Handle({11, 2, 1, 0, 4, 0, 4, 0, 30, 0, 134, 1, 0x55});
    EXPECT_TRUE(tc.Contains("TouchKeyMapToIcon err..."));
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
}

TEST_F(MenuTaskUnit, AfterAMenuWithoutARecordTheOldPagesIconsDoNothing)
{
    // menu 2 has icon 7 at (100, 10); page 3 exists in the engine but not in this set
    ASSERT_NO_FATAL_FAILURE(OpenMenu2Of("image icon 7 w=60 h=40 colour=041F sel=FD20\nmenu 2\nentry tab=1 icon=7 x=100 y=10\n"));
    menu_->Run([] { StartInitOneMenu(3, 0, 0); });
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
    const ScreenPicture blank = Screen_Now();
    EXPECT_TRUE(Screen_PixelsAre(blank, {{100, 10, Screen_Rgb(0)}}));
    // Forgets the device calls made while the pages opened, so that the check for OSD updates
    // counts only what the touches and commands cause.
    DevLayer_ClearCalls();
    TraceCapture tc;
    for (uint8_t state : {1, 4}) Handle({11, 2, 1, 0, 4, 0, state, 0, 110, 0, 20, 0, 0x55});
    EXPECT_TRUE(tc.Contains("TouchKeyMapToIcon err..."));
    MenuMsg m;
    m.sender = MSG_ID_IP_CALLER;
    for (uint8_t cmd : {MENU_CMD_CURSOR, MENU_CMD_SELECT_ICON, MENU_CMD_RESTORE_ICON, MENU_CMD_ICON_ON}) {
        m.command = cmd;
        m.flag = cmd == MENU_CMD_ICON_ON ? 7 : 0;
        Handle(Pack(m));
    }
    // Stricter than comparing pictures, which would miss a redraw of identical pixels.
    EXPECT_TRUE(Screen_OsdUpdates().empty());
    EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), blank, 0, 0, 640, 480));
}

TEST_F(MenuTaskUnit, BackStackKeepsTenAndGoesBackLevelByLevel)
{
    menu_->Run([] {
        StartInitOneMenu(8, 0, 1);  // level 0 keeps "close"
        StartInitOneMenu(2, 0, 1);
        StartInitOneMenu(1, 31, 1);
        // The last argument decides whether the page being left is stored. Menu 3 opens with 0, so
        // menu 1 is not kept and the first step back goes from 3 to 2.
        StartInitOneMenu(3, 0, 0);
    });
    // A reference to the engine's live state, so the later checks on t see the level of that
    // moment.
    const MenuTrace_t& t = MenuEngine_State()->MenuTrace;
    ASSERT_EQ(t.level, 3);
    EXPECT_EQ((std::vector<int>{t.menu[0], t.sub[0], t.menu[1], t.menu[2], t.sub[2]}),
              (std::vector<int>{0, 0, 8, 2, 0}));
    menu_->Run([] { popDisplayLastMenu(); });
    EXPECT_EQ(GetCurMenuCnt(), 2);
    menu_->Run([] { popDisplayLastMenu(); });
    EXPECT_EQ(GetCurMenuCnt(), 8);
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
    int r = -1;
    // Level 0 holds menu 0, the "close" entry, so this step closes the menu and gives 1; the next
    // finds the stack empty and gives 0.
    menu_->Run([&] { r = popDisplayLastMenu(); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    menu_->Run([&] { r = popDisplayLastMenu(); });
    EXPECT_EQ(r, 0);

    // an eleventh push is refused, the switch still happens
    menu_->Run([] {
        // Even turns open 5, odd turns 2. From an empty stack, turns 0 to 9 fill levels 0 to 9,
        // and turn 9 stores the 5 that turn 8 opened. Turn 10 finds the stack full but still opens
        // 5.
        for (int i = 0; i < 11; ++i) StartInitOneMenu(i % 2 ? 2 : 5, 0, 1);
    });
    EXPECT_EQ(t.level, 10);
    EXPECT_EQ(GetCurMenuCnt(), 5);
    EXPECT_EQ(t.menu[9], 5);  // stored before the tenth page opened
}

TEST_F(MenuTaskUnit, MalformedMessagesAreTracedAndDropped)
{
    menu_->Run([] { StartInitOneMenu(8, 0, 0); });
    const ScreenPicture before = Screen_Now();
    auto cmd = [](uint8_t c, uint8_t flag, std::vector<int> w, std::vector<uint8_t> text) {
        MenuMsg m;
        m.sender = MSG_ID_IP_CALLER;
        m.command = c;
        m.flag = flag;
        for (size_t i = 0; i < w.size(); ++i) m.w[i] = w[i];
        if (!text.empty()) memcpy(m.text, text.data(), text.size());
        m.text_len = int(text.size());
        return Pack(m);
    };
    std::vector<uint8_t> short21 = cmd(21, 0, {4}, {});
    // Forty bytes leave the header and 9 of the 12 words.
    short21.resize(40);
    std::vector<uint8_t> notice(4 + 240 + 1, 'n');
    notice[0] = 11, notice[1] = 2, notice[2] = 3, notice[3] = 77;
    // In the text cases the claimed length is set against the bytes really sent: w12, which is
    // w[11], says 20 when two bytes follow. The pair uses 3 and 0x7FFFFFFF because their sum
    // overflows a 32-bit int, which a check that simply adds them would miss.
    struct Case {
        const char* name;
        std::vector<uint8_t> msg;
        const char* trace;
    } cases[] = {
        {"three bytes", {11, 112, 21}, "too short"},
        {"command short of its words", short21, "malformed"},
        {"string without its end", cmd(5, 1, {10, 10}, {'a', 'b', 'c'}), "without its end"},
        {"w12 past the end", cmd(6, 1, {10, 10, 0, 0, 0xFFFF, 0, 4, 0, 0, 0, 0, 20}, {'a', 'b'}), "dropped"},
        {"w12 above 250", cmd(6, 1, {10, 10, 0, 0, 0xFFFF, 0, 4, 0, 0, 0, 0, 251}, std::vector<uint8_t>(250, 'a')),
         "dropped"},
        {"negative w12", cmd(6, 1, {10, 10, 0, 0, 0xFFFF, 0, 4, 0, 0, 0, 0, -1}, {'a'}), "dropped"},
        {"pair past the end", cmd(6, 2, {10, 10, 0, 0, 0xFFFF, 0, 0, 0, 1, 3, 0x7FFFFFFF}, {'a', 'b', 'c'}),
         "dropped"},
        {"log line past the end", cmd(13, 2, {60}, {'a', 0}), "dropped"},
        {"log line without its end", cmd(13, 2, {3, 0x41414141}, {}), "dropped"},
        {"log line above 251", cmd(13, 2, {252}, std::vector<uint8_t>(250, 0)), "dropped"},
        {"menu 200", cmd(21, 0, {200, 0, 1}, {}), "no such page"},
        {"sprite 10000", cmd(12, 1, {10000, 5, 5}, {}), "not in the sprite index"},
        {"240 bytes of notice data", notice, "cut to 96"},
        {"key without its state", {11, 2, 1, 0, 1, 7, 0x55}, "too short"},
        {"touch without y", {11, 2, 1, 0, 4, 0, 1, 0, 10, 0, 0x55}, "too short"},
        {"input without its kind", {11, 2, 1, 0, 0x55}, "without its kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a trace from an earlier one cannot satisfy the check.
        TraceCapture tc;
        Handle(c.msg);
        EXPECT_TRUE(tc.Contains(c.trace));
        // Only the request for menu 200 is well formed, so it is answered although the page is
        // refused; the others are dropped without a reply. The handler has finished by now, so a
        // wait of 1 ms is enough.
        EXPECT_EQ(PopOne(task_ipcaller.p_syc_buf, 1).size(), c.name == std::string("menu 200") ? 4u : 0u);
        EXPECT_EQ(GetCurMenuCnt(), 8);
    }
    EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), before, 0, 0, 640, 480));
    // Menu 200 asked for the page it leaves to be stored, yet a refused switch must not touch the
    // back stack.
    EXPECT_EQ(MenuEngine_State()->MenuTrace.level, 0);
}

}  // namespace
