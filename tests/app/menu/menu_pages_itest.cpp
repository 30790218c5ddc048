// Menu pages 1, 4, 6 and 9 opened through the menu engine on the menu task's own thread, against
// their owners: stand-in IP cameras (ONVIF and their RTSP streams) in peer namespaces, the SIP
// account module over its files, the account service stand-in on TCP 8848 in a peer namespace,
// the intercom room table, the business log, and the co-processor simulator over the
// pseudo-terminal. Pictures from the PC frame buffer and <root>/tmp/screen.png (read by zbarimg).
// ctest: tsan
#include "app/menu/menu_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "account_server/account_server.h"
#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/menu_engine.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_ffmpeg.h"
#include "app/onvif/onvif_view.h"
#include "app/sip/kelpdrome_if.h"
#include "app/sip/sip_account.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/remote_account_manage.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_monitor/monitor_ipc.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "app/vdp_uart.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "ip_camera/ip_camera.h"
#include "os/os_timer.h"
#include "support/frame_code.h"
#include "support/netns.h"
#include "support/menu_task_drive.h"
#include "support/screen_check.h"
#include "support/screen_png.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::Received;

// One limit for the waits on the menu task, the account service and the cameras. The waits are for
// events, so the figure only has to be generous enough for a slow, sanitized run.
constexpr int kLong = 15000;
constexpr const char* kSerial = "02a0c633640a";
constexpr int kNode = 12;
constexpr const char* kServer = "acct.sip.test";
constexpr const char* kUnitAcc = "2002";
constexpr const char* kUnitPw = "Ux41-unit";

// Atomic because SetUp writes it on the test thread while Lookup may read it from whichever unit
// thread is resolving the server's name.
std::atomic<uint32_t> server_addr{0};

// the configuration's server is the account service in namespace 1
int Lookup(const char* name, uint32_t* addr)
{
    if (std::string(name) != kServer) return -1;
    *addr = server_addr;
    return 0;
}

// The account is the unit's serial followed by the monitor number padded to three digits, so
// monitor 7 gives 02a0c633640a007.
std::string MonitorAcc(int n)
{
    char b[32];
    snprintf(b, sizeof b, "%s%03d", kSerial, n);
    return b;
}

// the QR text a phone reads: the monitor's account and password, the unit's server and account
std::string QrText(const std::string& acc, const std::string& pwd)
{
    // The tests compare this text as a whole with what zbarimg reads, so the order of the tags and
    // the spaces inside them count.
    return "<USER>" + acc + "</USER><PSW>" + pwd + "</PSW><DOMAIN>" + kServer + "</DOMAIN><HOME ID>" + kUnitAcc +
           "</HOME ID><MON CODE>1000</MON CODE><CALL CODE>2000</CALL CODE>";
}

// Builds the data of a log notice with its terminating zero, which page 6 insists on: "nine"
// becomes five bytes. The dropped cases of page 6 build data without a usable zero.
std::vector<uint8_t> Line(const std::string& text)
{
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

// Fixture for pages 4, 6 and 9. The test thread never calls a page directly: it sends keys,
// touches and notices through the serial simulator, or a remote request through the task_ipcaller
// runner, waits until the menu task has handled it, and then reads the shared state, the screen
// and the server's record.
class MenuPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here ends SetUp with lan_ still null, and gtest runs TearDown all the same; that
        // is why TearDown returns at once on a null lan_.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan_ = std::make_unique<NetLan>(2);
        // A new thread inherits the network namespace of the thread that creates it, so this has
        // to come before any task or timer thread is started.
        ASSERT_EQ(lan_->Enter(0), 0);  // this thread and the menu task it starts are the unit
        server_addr = lan_->IpNet(1);
        root_ = std::make_unique<UnitRoot_Fixture>();
        root_->WriteFile(MFG_SN_FILE, std::string("#mfg_sn ") + kSerial + "\r\n#ip_node_id " +
                                          std::to_string(kNode) + "\n#dip_set_node_id 0\n");
        root_->WriteFile(SIPCFG_FILE, std::string("# 1234646764444\r\n\r\nserver\t\t= ") + kServer +
                                          "\r\nport\t\t= 5060\r\naccount\t\t= " + kUnitAcc + "\r\npassword\t= " +
                                          kUnitPw + "\r\n");
        // monitor 7 of this unit has an intercom input, monitor 5 none
        root_->WriteFile(INTERCOM_ROOM_TABLE_DEFAULT,
                         "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\n"
                         "max=,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
                         "value=,12,7,8807,Flat 7,0\r\nvalue=,13,5,9905,Other unit,0\r\n");
        // The configuration files have to be in place by now, as the settings and the loads
        // further down read them. Node 12 matches the gateway of the first room row only, and the
        // page 4 cases build on that.
        Settings_Reload();
        Reset();
        RemoteAcct_SetLookupForTest(Lookup);
        ASSERT_TRUE(UnitRuntime_Start());
        Power_Down_Timer_Init();
        sim_ = UnitRuntime_OpenSerial(*root_);
        ASSERT_TRUE(sim_);
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        SysVerInfoInit(0);
        ASSERT_EQ(api_load_divertinfo_register(), 0);
        ASSERT_EQ(SipConfig_Init(), 0);
        ASSERT_EQ(load_intercom_room_table(), 0);
        server_ = std::make_unique<AccountServer>();
        int rc = -1;
        // A socket belongs to the namespace of the thread that opens it, so the server starts
        // inside namespace 1. The result comes out through rc because an ASSERT_ within the lambda
        // would leave the lambda, not SetUp.
        lan_->RunIn(1, [&] { rc = server_->Start(); });
        ASSERT_EQ(rc, 0);

        ASSERT_EQ(zaf_TaskInit_video_menu(0), 0);
        caller_ = std::make_unique<TaskRunner>(&task_ipcaller);
        ASSERT_TRUE(caller_->ok());
        // the task serves its queue once it has loaded its resources (slow under the sanitizers)
        ASSERT_TRUE(MenuTask_Handled([] {}, 0, 60000));
        // Each test starts with the menu closed. The close goes out from the task_ipcaller thread,
        // has to return 1, and has to show up at the simulator as notice 122.
        int r = 0;
        caller_->Run([&] { r = CloseOneMenu(); });
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(sim_->WaitMessage(IsNotice(122), 5000));
        // Without this the notice of the close above would still be in the log and could satisfy a
        // test that waits for its own notice 122.
        sim_->ClearLog();
    }
    void TearDown() override
    {
        if (!lan_) return;
        if (server_) server_->Stop();  // an exchange under way ends at once
        SipAccount_ResetForTest();
        // The sender of remote requests goes before the menu task that answers them, so no request
        // can be made to a task that has already stopped.
        caller_.reset();
        IpCaller_ResetForTest();
        const uint8_t wake = 0;
        vdp_task_stop(&task_VideoMenu, &wake, 1);
        sim_.reset();
        VdpUart_ResetForTest();
        Reset();
        // Searched last, after the tasks have stopped, so that lines traced during shutdown count
        // too. A test that brings a new password into play must add it to secrets_, or this check
        // passes it over.
        for (const std::string& secret : secrets_)
            for (const std::string& l : traces_.Lines()) EXPECT_EQ(std::string::npos, l.find(secret)) << l;
    }
    // Puts process-wide module state back to its start. It runs before the tasks are started and
    // after they are stopped, because it changes state those threads use, and state left by one
    // test would otherwise reach the next.
    void Reset()
    {
        VideoMenu_ResetForTest();
        MenuPages_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
        SipAccount_ResetForTest();
        KelpdromeIf_ResetForTest();
        IpDeviceTable_ResetForTest();
        SysVerInfo_ResetForTest();
        ResourceTb_ResetForTest();
        RemoteAcct_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }
    // The predicate tests has_head first because the head fields mean something only when a head
    // was received. It then matches target 10 and the type, as in the bytes 10, 10, 124, 0, 5 for
    // type 124.
    static std::function<bool(const Received&)> IsNotice(uint8_t type)
    {
        return [type](const Received& m) { return m.has_head && m.head.msg_target_id == 10 && m.head.msg_type == type; };
    }
    // Once this returns, the menu task has dealt with the one message that send produced, so
    // checks can follow without polling. On a timeout the ASSERT_ fails the test but leaves only
    // this helper; the test body goes on.
    void Handled(const std::function<void()>& send) { ASSERT_TRUE(MenuTask_Handled(send, 1, kLong)); }
    void Notice(uint8_t code, const std::vector<uint8_t>& data = {})
    {
        Handled([&] { sim_->SendMenuNotice(code, data); });
    }
    void Key(uint8_t code)
    {
        Handled([&] { sim_->SendMenuKey(code, MENU_STATE_RELEASE); });
    }
    // a remote menu request (command 23) for the device at addr; 1 answered
    int Remote(int rm_id, int addr) { return MenuTask_Remote(*caller_, rm_id, addr, kLong); }
    int IsOpen() const { return MenuEngine_State()->menu_on_state; }
    // what zbarimg reads from the unit's screen picture
    std::string QrOnScreen()
    {
        // zbarimg reads the PNG file, not the frame buffer, so the file must be written afresh
        // before each reading or an older picture would be decoded.
        EXPECT_EQ(PcFb_WriteScreenNow(), 0);
        std::string out;
        // With --raw the output is the bare text without a type prefix; the line end zbarimg adds
        // is then trimmed, as QrText has none.
        EXPECT_EQ(Test_RunProgram({"zbarimg", "--quiet", "--raw", root_->Path("/tmp/screen.png")}, &out), 0) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    // Takes the expected password from the unit's own function instead of a literal. As a side
    // effect it records the password in secrets_, so calling this also makes TearDown search the
    // traces for it.
    std::string DefaultPw(int monitor)
    {
        char acc[21], pw[6];
        EXPECT_EQ(Get_Monitor_DefaultSipAcc(monitor, acc, pw), 0);
        secrets_.push_back(pw);
        return pw;
    }
    // page 4's texts as the widget draws them, the password as asterisks
    static void DrawMenu4Texts(const std::string& addr, const std::string& acc, size_t pw_len)
    {
        auto text = [](int x, int y, const std::string& s) {
            OSD_StringDisplayExt(x, y, 0xFFFF, 0, s.c_str(), int(s.size()), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        };
        text(245, 130, "Addr:");
        text(365, 130, addr);
        text(245, 190, "Server:");
        text(365, 190, kServer);
        text(245, 250, "Name:");
        text(365, 250, acc);
        text(245, 310, "Pwd:");
        // Only the length shows on the screen, so two passwords of equal length look the same
        // here. The characters themselves are checked through the QR text and the server's stored
        // password.
        text(365, 310, std::string(pw_len, '*'));
    }
    // a band of the picture holds pixels of this colour
    static int CountIn(const ScreenPicture& p, int y, int h, ScreenRgb rgb)
    {
        // Counts exact colour matches in rows y to y + h - 1, so y 60 with h 40 covers rows 60 to
        // 99. Rows below the picture are left out instead of being read.
        int n = 0;
        for (int yy = y; yy < y + h && yy < p.h; ++yy)
            for (int x = 0; x < p.w; ++x) n += p.At(x, yy) == rgb;
        return n;
    }

    // Members are destroyed in reverse order, so the namespaces, declared first, outlast the
    // sockets and threads that live in them.
    std::unique_ptr<NetLan> lan_;
    std::unique_ptr<UnitRoot_Fixture> root_;
    std::unique_ptr<coproc_sim::CoprocSim> sim_;
    std::unique_ptr<TaskRunner> caller_;
    std::unique_ptr<AccountServer> server_;
    TraceCapture traces_;
    std::vector<std::string> secrets_{kUnitPw};
};

TEST_F(MenuPagesTest, Menu4ShowsTheMonitorsAccountItsQrAndClearsItsLocations)
{
    struct Case {
        int addr;
        const char* shown_addr;  // the room's intercom input, else node id and address
    };
    // Monitor 7 has a room row under gateway 12, this unit's node, and shows its input 8807.
    // Monitor 5 appears only under gateway 13, which is another unit, so it falls back to node 12
    // and address 05, written 1205.
    const Case cases[] = {{7, "8807"}, {5, "1205"}};
    // The pictures are collected first and compared after the loop, because a known rendering
    // draws through the same GUI functions as the page itself and would disturb the one on show.
    std::vector<ScreenPicture> pics;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        // Forgets the requests of the previous monitor, so that the count of one below belongs to
        // this opening alone.
        server_->ClearReceived();
        ASSERT_EQ(Remote(4, c.addr), 1);
        ASSERT_EQ(GetCurMenuCnt(), 4);
        const std::string acc = MonitorAcc(c.addr), pw = DefaultPw(c.addr);
        EXPECT_STREQ(MenuPages_State()->menu4_monitor_acc, acc.c_str());
        EXPECT_EQ(QrOnScreen(), QrText(acc, pw));
        pics.push_back(Screen_Now());
        Screen_Keep(pics.back(), "menu_page_4_monitor_" + std::to_string(c.addr));
        // the locations are cleared for the account shown, off the menu thread
        ASSERT_TRUE(server_->WaitForRequests(1, kLong));
        // The wait above ends when the first request arrives. Only once the account module is idle
        // can the count show that no second request followed it.
        ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));
        const std::vector<AccountRequest> got = server_->Received();
        ASSERT_EQ(got.size(), 1u);  // the agent is not registered: no check of the default account
        EXPECT_EQ(got[0].cmd, 5);
        EXPECT_EQ(got[0].account, acc);
        EXPECT_EQ(got[0].password, pw);
        EXPECT_TRUE(got[0].checksum_ok);
    }
    // This test never creates an account at the server, so the clear is answered with "not exist"
    // and the unit is expected to trace just that.
    EXPECT_TRUE(traces_.Contains(std::string("clear url[") + kServer + "],current account just not exist"));
    for (size_t i = 0; i < pics.size(); ++i) {
        const Case& c = cases[i];
        const std::string acc = MonitorAcc(c.addr);
        const size_t pw_len = DefaultPw(c.addr).size();
        const ScreenPicture known = Screen_KnownRendering([&] {
            menu_resource_initial();
            DisplayOneMenu(4, 0);
            DrawMenu4Texts(c.shown_addr, acc, pw_len);
            UpdateOsdLayerBuf();
        });
        // The region covers x 245 to 639 and y 100 to 359, which holds the four text lines. The
        // known rendering draws no QR code, so the left side is kept out and left to zbarimg.
        EXPECT_TRUE(Screen_RegionEqual(pics[i], known, 245, 100, 395, 260)) << c.addr;
    }
}

TEST_F(MenuPagesTest, Menu4NewPasswordOfFourToSixteenCharactersChangesItAtTheServer)
{
    Set_SipAccount_State(1, 0);  // registered: the unit may manage the monitor's account
    const std::string acc = MonitorAcc(5), pw = DefaultPw(5);
    // The account must exist at the server under its default password, otherwise there would be
    // nothing whose password could be changed.
    server_->SetAccount(acc, pw);
    ASSERT_EQ(Remote(4, 5), 1);
    ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));  // its check (6) and the clear (5)
    // Drops the two requests made by the opening, so that an empty record in the loop below means
    // the ignored input sent nothing.
    server_->ClearReceived();
    const ScreenPicture before = Screen_Now();

    // The first data byte is the claimed length and the characters follow without a terminating
    // zero. The length is a separate argument so that the two can disagree: 8 with "Ab3Cd" gives
    // six bytes that claim eight characters.
    auto with_length = [](int n, const std::string& chars) {
        std::vector<uint8_t> d(chars.size() + 1);
        d[0] = uint8_t(n);
        memcpy(d.data() + 1, chars.data(), chars.size());
        return d;
    };
    struct Ignored {
        const char* name;
        std::vector<uint8_t> data;
    };
    // Three and seventeen sit just outside the accepted range of 4 to 16. The case with a zero
    // byte passes the size 5 to std::string, since the literal alone would end at that byte and
    // become a plain two-character text.
    const Ignored ignored[] = {
        {"three", with_length(3, "Ab3")},
        {"seventeen", with_length(17, "Ab3Cd4Ef5Gh6Ij7Kl")},
        {"length_past_the_data", with_length(8, "Ab3Cd")},
        {"nul_among_the_characters", with_length(5, std::string("Ab\0Cd", 5))},
        {"no_data", {}},
    };
    for (const Ignored& c : ignored) {
        SCOPED_TRACE(c.name);
        Notice(MENU_NOTICE_IM_INPUT, c.data);
        // The whole 640 by 480 screen is compared, so even a redraw of the password line with a
        // different number of asterisks would show.
        EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), before, 0, 0, 640, 480));
        EXPECT_TRUE(server_->Received().empty());
        EXPECT_EQ(server_->Password(acc), pw);
    }

    // Four and sixteen characters, the two ends of the accepted range.
    const std::string news[] = {"Qz7k", "Lp3vX9wQ2mN8rT5y"};
    std::vector<ScreenPicture> pics;
    for (const std::string& n : news) {
        SCOPED_TRACE(n);
        secrets_.push_back(n);
        Notice(MENU_NOTICE_IM_INPUT, with_length(int(n.size()), n));
        // There is no idle wait here, unlike for the clear on opening: the new password has to be
        // at the server by the time the notice counts as handled.
        EXPECT_EQ(server_->Password(acc), n);
        EXPECT_STREQ(MenuPages_State()->menu4_monitor_pwd, n.c_str());
        EXPECT_EQ(QrOnScreen(), QrText(acc, n));
        // The expected trace gives the length, ":4:" for the first password. The password is in
        // secrets_ as well, so tracing its characters would fail in TearDown.
        EXPECT_TRUE(traces_.Contains("MSG_7_BRD_SUB_ImInput :" + std::to_string(n.size()) + ":"));
        pics.push_back(Screen_Now());
    }
    // the password line redrawn with the new length; the rest of the right side as before
    for (size_t i = 0; i < pics.size(); ++i) {
        // Rows 100 to 299 hold the address, server and name lines, which a password change must
        // leave alone. The password line at y 310 falls in the second region, rows 300 to 349.
        EXPECT_TRUE(Screen_RegionEqual(pics[i], before, 245, 100, 395, 200));
        const ScreenPicture known = Screen_KnownRendering([&] {
            menu_resource_initial();
            DisplayOneMenu(4, 0);
            DrawMenu4Texts("1205", acc, news[i].size());
            UpdateOsdLayerBuf();
        });
        EXPECT_TRUE(Screen_RegionEqual(pics[i], known, 245, 300, 395, 50)) << news[i];
    }
}

TEST_F(MenuPagesTest, Menu4KeysAndTheInputIcon)
{
    ASSERT_EQ(Remote(4, 5), 1);
    for (uint8_t k : {9, 10, 11, 12}) Key(k);
    EXPECT_EQ(IsOpen(), 1);
    // A zero timeout looks at what the simulator has logged so far and does not wait. It follows
    // handled keys, so the menu task has already acted on them.
    EXPECT_FALSE(sim_->WaitMessage(IsNotice(124), 0));
    Key(13);
    Received m;
    ASSERT_TRUE(sim_->WaitMessage(IsNotice(124), 5000, &m));
    // The last byte is the address of the monitor on show, 5 here. The close notice for monitor 9
    // in a later test ends in 9 in the same way.
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 124, 0, 5}));
    // Removes the notice sent by key 13, so that the icon has to produce its own and the check
    // after the press starts from an empty log.
    sim_->ClearLog();
    Handled([&] { sim_->SendMenuTouch(560, 430, MENU_STATE_PRESS); });  // icon 259
    EXPECT_FALSE(sim_->WaitMessage(IsNotice(124), 0));
    Handled([&] { sim_->SendMenuTouch(560, 430, MENU_STATE_RELEASE); });
    ASSERT_TRUE(sim_->WaitMessage(IsNotice(124), 5000, &m));
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 124, 0, 5}));
    Key(14);
    EXPECT_EQ(IsOpen(), 0);
    ASSERT_TRUE(sim_->WaitMessage(IsNotice(122), 5000, &m));
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 122, 0, 5}));
}

TEST_F(MenuPagesTest, Menu4AnswersKeysWhileTheAccountServerIsSilent)
{
    // Set before the page opens, because the opening itself sends the request that is to stay
    // unanswered.
    server_->SetMode(AccountAnswerMode::Silent);
    ASSERT_EQ(Remote(4, 5), 1);
    ASSERT_TRUE(server_->WaitForRequests(1, kLong));  // request 5 waits for its answer
    Key(14);
    EXPECT_EQ(IsOpen(), 0);
    // closed before the exchange gave up (a receive waits 3 s)
    EXPECT_FALSE(traces_.Contains("clear url["));
    // Closing the page does not cancel the exchange: it runs to its own timeout in the background,
    // and only then does the failure trace appear.
    ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));
    EXPECT_TRUE(traces_.Contains(std::string("clear url[") + kServer + "],CANNOT connect to server!"));
}

TEST_F(MenuPagesTest, Menu4ClosesForAMonitorThatDivertsToItsOwnAccount)
{
    DivertInfo_Stru own{};
    own.monitor_addr = 9;
    own.num = 1;
    strcpy(own.acc[0], "8001");
    // Stored before the page is opened, since the opening is what looks at the divert settings.
    // The account 8001 differs from the monitor's default one, which is what makes the page close
    // itself.
    ASSERT_EQ(Api_Set_OneMonitor_DivertInfo(&own), 0);
    // The request is still answered with 1 even though the page closes on its own, so the answer
    // alone does not tell whether a page is open.
    ASSERT_EQ(Remote(4, 9), 1);
    EXPECT_EQ(IsOpen(), 0);
    Received m;
    ASSERT_TRUE(sim_->WaitMessage(IsNotice(122), 5000, &m));
    EXPECT_EQ(m.bytes, (std::vector<uint8_t>{10, 10, 122, 0, 9}));
    // All 307200 pixels are pure black, the cleared screen. Text drawn in colour 1 comes out as 0,
    // 0, 8 and would not count.
    EXPECT_EQ(CountIn(Screen_Now(), 0, 480, {0, 0, 0}), 640 * 480);
    // Waits for the account module first, so that an exchange started late would still be caught
    // by the connection count.
    ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));
    EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(MenuPagesTest, Menu6NewestLineRedThePreviousBlack)
{
    ASSERT_EQ(Remote(6, 0), 1);
    ASSERT_EQ(GetCurMenuCnt(), 6);
    Notice(MENU_NOTICE_DIVERT_LOG, Line("101502 Call(S,0)"));
    Notice(MENU_NOTICE_DIVERT_LOG, Line("101503 Talk(S,1)"));
    // the third from the business log, as the divert caller files its lines
    Handled([] { API_add_log_item(200, "S_Tran", "T0003^Result:T3,Call(S,0)", ""); });
    const MenuPages_Run_t* s = MenuPages_State();
    const std::string third = s->DivertDebugDisp_Buff[2];
    // The page drops "T0003^" and puts six digits and a space in front. Those digits are not known
    // beforehand, so the text is matched by pattern and the known rendering further down reuses
    // what was read from the buffer.
    EXPECT_TRUE(std::regex_match(third, std::regex("[0-9]{6} Result:T3,Call\\(S,0\\)"))) << third;
    // LastLine is the index of the newest line and CurLine the place the next one will take, so
    // three lines leave 2 and 3.
    EXPECT_EQ(s->DivertDebug_LastLine, 2);
    EXPECT_EQ(s->DivertDebug_CurLine, 3);

    const ScreenPicture pic = Screen_Now();
    Screen_Keep(pic, "menu_page_6_three_lines");
    const ScreenRgb black = Screen_Rgb(1), red = Screen_Rgb(0xF000);
    // Colour 1 is the lowest blue bit of a 16-bit pixel, which widens to 8 of 255. It therefore
    // differs from the 0, 0, 0 of a cleared screen.
    EXPECT_EQ(black, (ScreenRgb{0, 0, 8}));
    // Lines are 60 rows apart from y 60, so the bands are rows 60 to 99 and 120 to 159, and the
    // third line starts at 180.
    for (int line : {0, 1}) {
        EXPECT_GT(CountIn(pic, 60 + 60 * line, 40, black), 50) << line;
        EXPECT_EQ(CountIn(pic, 60 + 60 * line, 40, red), 0) << line;
    }
    EXPECT_GT(CountIn(pic, 180, 40, red), 50);
    EXPECT_EQ(CountIn(pic, 180, 40, black), 0);
    const ScreenPicture known = Screen_KnownRendering([&] {
        menu_resource_initial();
        DisplayOneMenu(6, 0);
        OSD_StringDisplayExt(50, 60, 1, 0, "101502 Call(S,0)", 16, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        OSD_StringDisplayExt(50, 120, 1, 0, "101503 Talk(S,1)", 16, FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        OSD_StringDisplayExt(50, 180, 0xF000, 0, third.c_str(), int(third.size()), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        UpdateOsdLayerBuf();
    });
    EXPECT_TRUE(Screen_RegionEqual(pic, known, 0, 0, 640, 480));
}

TEST_F(MenuPagesTest, Menu6EighthLineIsDrawnNowhereAndTheNinthTakesTheFirstPlace)
{
    ASSERT_EQ(Remote(6, 0), 1);
    // Long on purpose: the short "nine" later replaces the first of these, and any part of the old
    // text not erased would fail the full-screen comparison.
    auto text = [](int i) { return "line " + std::to_string(i) + " of the divert log, a long one"; };
    // Line i is drawn at y 60 * i, so the seventh starts at 420 and is the last one on a screen
    // 480 rows high.
    for (int i = 1; i <= 7; ++i) Notice(MENU_NOTICE_DIVERT_LOG, Line(text(i)));
    const ScreenPicture seven = Screen_Now();
    Notice(MENU_NOTICE_DIVERT_LOG, Line(text(8)));  // at y 480, below the screen
    const ScreenPicture eight = Screen_Now();
    EXPECT_TRUE(Screen_RegionEqual(eight, seven, 0, 0, 640, 420));  // only the seventh turned black
    Notice(MENU_NOTICE_DIVERT_LOG, Line("nine"));
    const ScreenPicture nine = Screen_Now();
    Screen_Keep(nine, "menu_page_6_nine_lines");
    // The position has wrapped: the ninth line went to index 0 and the next one goes to index 1.
    EXPECT_EQ(MenuPages_State()->DivertDebug_CurLine, 1);
    EXPECT_EQ(MenuPages_State()->DivertDebug_LastLine, 0);

    // Without "nine" the seven visible lines are black, because the newest, the eighth, is off the
    // screen. With it the first place is red and the other six stay as they were.
    auto known = [&](bool with_nine) {
        return Screen_KnownRendering([&] {
            menu_resource_initial();
            DisplayOneMenu(6, 0);
            for (int i = 1; i <= 7; ++i) {
                const std::string t = i == 1 && with_nine ? "nine" : text(i);
                const uint32_t colour = i == 1 && with_nine ? 0xF000 : 1;
                OSD_StringDisplayExt(50, 60 * i, colour, 0, t.c_str(), int(t.size()), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
            }
            UpdateOsdLayerBuf();
        });
    };
    EXPECT_TRUE(Screen_RegionEqual(eight, known(false), 0, 0, 640, 480));
    EXPECT_TRUE(Screen_RegionEqual(nine, known(true), 0, 0, 640, 480));
}

TEST_F(MenuPagesTest, Menu6DropsALineWithoutItsEndCutsLongOnesAndIgnoresKeys9To14)
{
    ASSERT_EQ(Remote(6, 0), 1);
    const ScreenPicture empty = Screen_Now();
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    };
    const Case dropped[] = {
        {"no_nul", {'a', 'b', 'c'}},
        {"no_data", {}},
        {"nul_past_96_bytes", Line(std::string(96, 'x'))},  // the engine keeps 96 data bytes
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        Notice(MENU_NOTICE_DIVERT_LOG, c.data);
        // -1 stands for no line stored yet, so a dropped notice must not move the position either.
        EXPECT_EQ(MenuPages_State()->DivertDebug_LastLine, -1);
        EXPECT_TRUE(Screen_RegionEqual(Screen_Now(), empty, 0, 0, 640, 480));
    }
    // 95 characters and the zero make exactly the 96 bytes the engine keeps, so the line is
    // accepted. The page then stores its first 79 characters.
    std::vector<uint8_t> long_line(95, 'y');
    long_line.push_back(0);
    Notice(MENU_NOTICE_DIVERT_LOG, long_line);
    EXPECT_EQ(std::string(MenuPages_State()->DivertDebugDisp_Buff[0]), std::string(79, 'y'));

    for (uint8_t k : {9, 10, 11, 12, 13, 14}) Key(k);
    EXPECT_EQ(IsOpen(), 1);
    EXPECT_EQ(GetCurMenuCnt(), 6);
    // Key 3 closes this page, while key 14, which closes page 4, was just shown to have no effect
    // here.
    Key(3);
    EXPECT_EQ(IsOpen(), 0);
}

TEST_F(MenuPagesTest, Menu9ShowsMonitor1sDefaultAccountAsAQr)
{
    // Notice 28 opens page 9 and carries no data, hence no monitor address; the page shows the
    // account of monitor 1.
    Notice(28);
    ASSERT_EQ(GetCurMenuCnt(), 9);
    EXPECT_EQ(QrOnScreen(), QrText(MonitorAcc(1), DefaultPw(1)));
    EXPECT_TRUE(Screen_MatchesGolden(Screen_Now(), "menu_page_9"));
    Notice(29);  // the shared notices still close it
    EXPECT_EQ(IsOpen(), 0);
}

// ---- menu 1: the IP-camera view ----

// the pauses the page asked for on the menu thread (the test does not wait them out)
std::atomic<int> pauses{0};
// Raised before the count, so a reader that sees a new pause in pauses also sees its milliseconds
// in the sum.
std::atomic<int> paused_ms{0};
void RecordPause(int ms)
{
    paused_ms += ms;
    ++pauses;
}

// hosts 1 to 3 hold stand-in cameras with their streams; host 4 is a camera that is down
class MenuPage1Test : public ::testing::Test {
protected:
    static constexpr int kCameras = 3, kDownHost = 4;

    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        // Five namespaces: the unit in 0, cameras in 1 to 3, and 4 with an address but nothing
        // started in it, which is how a camera that is down is played.
        lan_ = std::make_unique<NetLan>(5);
        ASSERT_EQ(lan_->Enter(0), 0);  // the menu task started below is the unit
        root_ = std::make_unique<UnitRoot_Fixture>();
        Reset();
        // Installed after Reset, which puts the page state back to its start, and before the menu
        // task runs, so that no real pause slips through.
        MenuPages_SetSleepForTest(RecordPause);
        pauses = 0;
        paused_ms = 0;
        // A process-wide setting, so TearDown calls it again with 0, 0 to keep it from reaching
        // later tests.
        Onvif_SetTimeoutsForTest(4, 4);
        ASSERT_TRUE(UnitRuntime_Start());
        Power_Down_Timer_Init();
        sim_ = UnitRuntime_OpenSerial(*root_);
        ASSERT_TRUE(sim_);
        for (int host = 1; host <= kCameras; ++host) {
            ip_camera::CameraConfig c;
            c.ip = lan_->Ip(host);
            c.name = "Cam" + std::to_string(host);
            c.profiles = {{"prof0", 320, 240, ""}};
            // Table writes the same password into every row it adds, so the two have to change
            // together.
            c.password = kCamPw;
            c.stream.on = true;
            cams_.push_back(std::make_unique<ip_camera::IpCamera>(c));
            int rc = -1;
            lan_->RunIn(host, [&] { rc = cams_.back()->Start(); });
            ASSERT_EQ(rc, 0) << host;
        }
        ASSERT_EQ(zaf_TaskInit_video_menu(0), 0);
        caller_ = std::make_unique<TaskRunner>(&task_ipcaller);
        ASSERT_TRUE(caller_->ok());
        ASSERT_TRUE(MenuTask_Handled([] {}, 0, 60000));
        int r = 0;
        caller_->Run([&] { r = CloseOneMenu(); });
        ASSERT_EQ(r, 1);
        ASSERT_TRUE(sim_->WaitMessage(IsNotice(122), 5000));
        sim_->ClearLog();
    }
    void TearDown() override
    {
        if (!lan_) return;
        caller_.reset();
        IpCaller_ResetForTest();
        const uint8_t wake = 0;
        vdp_task_stop(&task_VideoMenu, &wake, 1);
        // Comes after the menu task has stopped, so no page can start the stream again, and before
        // the cameras it reads from are destroyed.
        api_onvif_stop_mointor_one_stream();
        sim_.reset();
        VdpUart_ResetForTest();
        cams_.clear();
        Onvif_SetTimeoutsForTest(0, 0);
        Reset();
        // The stream URL carries a part ahead of the "@" that ExpectShown looks for, so a trace of
        // the full URL is the kind of line that would give the password away.
        for (const std::string& l : traces_.Lines()) EXPECT_EQ(std::string::npos, l.find(kCamPw)) << l;
    }
    void Reset()
    {
        VideoMenu_ResetForTest();
        MenuPages_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
        Onvif_ResetForTest();
        IpcMonRes_ResetForTest();
        MonitorIpc_ResetForTest();
        Monitor_Clear();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }
    // the camera table: one row a host, camera i of the page at row i
    void Table(const std::vector<int>& hosts)
    {
        // Emptying the list first lets a test replace the table while the page is open, as the
        // shrinking test does.
        Clear_IpcMonlist();
        IPC_MonRes_Table_Init();
        for (int host : hosts) {
            ipc_monres_record r{};
            snprintf(r.IPC_NAME, sizeof r.IPC_NAME, "IP-CAM%d", host);
            snprintf(r.USER_NAME, sizeof r.USER_NAME, "admin");
            snprintf(r.USER_PWD, sizeof r.USER_PWD, "%s", kCamPw);
            snprintf(r.DEVICE_URL, sizeof r.DEVICE_URL, "http://%s/onvif/device_service", lan_->Ip(host).c_str());
            snprintf(r.IPC_ID, sizeof r.IPC_ID, "Cam%d", host);
            ASSERT_EQ(Add_IPC_MonRes_Record(&r), 0);
        }
        Create_Ipc_InfoTb();
    }
    static std::function<bool(const Received&)> IsNotice(uint8_t type)
    {
        return [type](const Received& m) { return m.has_head && m.head.msg_target_id == 10 && m.head.msg_type == type; };
    }
    void Handled(const std::function<void()>& send) { ASSERT_TRUE(MenuTask_Handled(send, 1, kLong)); }
    void Key(uint8_t code)
    {
        Handled([&] { sim_->SendMenuKey(code, MENU_STATE_RELEASE); });
    }
    // a touch release on a next icon of menu 1 (icons 7 to 11 from x 10, 125 apart, at y 356)
    void Next(int icon = 7)
    {
        // Icon 7 is touched at x 60, icon 8 at 185 and icon 11 at 560, each well inside its
        // 125-wide column.
        const uint16_t x = uint16_t(60 + 125 * (icon - 7));
        Handled([&] { sim_->SendMenuTouch(x, 400, MENU_STATE_RELEASE); });
    }
    // the page by a remote menu request; it shows camera 0 (row 0) when that camera is up
    void Open(bool camera0_up = true)
    {
        // Counted ahead of the request, since the stream may already have started by the time the
        // request returns.
        const std::vector<int> before = Clients();
        ASSERT_EQ(MenuTask_Remote(*caller_, 1, 0, kLong), 1);
        ASSERT_EQ(GetCurMenuCnt(), 1);
        if (camera0_up) ExpectShown(0, before);
    }
    // the RTSP sessions each camera's stream server has had
    std::vector<int> Clients() const
    {
        std::vector<int> n;
        for (const auto& c : cams_) {
            int k = 0;
            // rfind with position 0 is a prefix test. The counts only grow over a camera's life,
            // so callers compare them with an earlier reading and not with a fixed number.
            for (const std::string& l : c->Stream().Lines()) k += l.rfind("client ", 0) == 0;
            n.push_back(k);
        }
        return n;
    }
    // the frame number the screen shows, -1 for none
    static int ScreenFrame()
    {
        const ScreenPicture p = Screen_Now();
        const std::vector<uint8_t> y = ScreenPng_Luma(p.rgb);
        return FrameCode_Read(y.data(), p.w, p.h);
    }
    // after a start: the camera's stream server got a new session and no other did, the
    // unit pulls that camera and its picture reaches the screen (the stop before cleared it)
    void ExpectShown(int cam, const std::vector<int>& before)
    {
        const size_t c = size_t(cam);
        EXPECT_TRUE(WaitUntil([&] { return Clients()[c] > before[c]; }, kLong)) << "camera " << cam;
        std::vector<int> others = Clients(), others_before = before;
        // The camera's own entry is blanked on both sides, so the comparison fails only if another
        // camera gained a session.
        others[c] = others_before[c] = 0;
        EXPECT_EQ(others, others_before) << "camera " << cam << " alone";
        EXPECT_EQ(onvifMonitorState.load(), 1);
        // The colon after the address keeps one address from matching the beginning of a longer
        // one.
        EXPECT_NE(std::string(ffmpeg4onvif_dat.url).find("@" + lan_->Ip(cam + 1) + ":"), std::string::npos)
            << "camera " << cam;
        EXPECT_TRUE(WaitUntil([] { return ScreenFrame() >= 0; }, kLong)) << "camera " << cam << " on the screen";
    }

    static constexpr const char* kCamPw = "Kq7-cam-pw";
    std::unique_ptr<NetLan> lan_;
    std::unique_ptr<UnitRoot_Fixture> root_;
    std::unique_ptr<coproc_sim::CoprocSim> sim_;
    std::unique_ptr<TaskRunner> caller_;
    std::vector<std::unique_ptr<ip_camera::IpCamera>> cams_;
    TraceCapture traces_;
};

TEST_F(MenuPage1Test, FivePressesShowCameras01201AndThePositionSurvivesReopening)
{
    Table({1, 2, 3});
    Open();  // camera 0 by the monitor service
    struct Press {
        int icon;
        int camera;
        bool reopen_first;
    };
    // Opening shows camera 0 without moving the page's position, so the first press shows camera 0
    // again. Each of the five icons means "next", and with three rows the presses run 0, 1, 2, 0,
    // 1. The reopening before the third press must not send it back to 0.
    const Press presses[] = {{7, 0, false}, {8, 1, false}, {9, 2, true}, {10, 0, false}, {11, 1, false}};
    int starts = 0;
    for (const Press& p : presses) {
        SCOPED_TRACE(p.icon);
        if (p.reopen_first) {
            Key(14);
            ASSERT_EQ(MenuEngine_State()->menu_on_state, 0);
            Open();  // camera 0 again by the monitor service; the page's position stays
        }
        const std::vector<int> before = Clients();
        Next(p.icon);
        ++starts;
        // Equal to the number of presses even after the reopening, because a start by the monitor
        // service goes through no pause of the page.
        EXPECT_EQ(pauses.load(), starts) << "one pause a start";
        ExpectShown(p.camera, before);
        Screen_Keep(Screen_Now(), "menu_page_1_press_" + std::to_string(starts) + "_camera_" + std::to_string(p.camera));
    }
    EXPECT_EQ(paused_ms.load(), starts * M1_START_PAUSE_MS);
    // The position names the row for the next press: the last press showed row 1, so it stands at
    // 2.
    EXPECT_EQ(MenuPages_State()->m1_index, 2);
}

TEST_F(MenuPage1Test, TheTableShrunkToOneWhileThePositionIsTwoGivesCamera0)
{
    Table({1, 2, 3});
    Open();
    for (int cam : {0, 1}) {
        const std::vector<int> before = Clients();
        Next();
        ExpectShown(cam, before);
    }
    ASSERT_EQ(MenuPages_State()->m1_index, 2);
    // The position still says 2 while the table has one row. The press must fall back to row 0,
    // and stepping on from there in a table of one gives 0 again.
    Table({1});
    const std::vector<int> before = Clients();
    Next();
    ExpectShown(0, before);
    EXPECT_EQ(MenuPages_State()->m1_index, 0);
}

TEST_F(MenuPage1Test, ACameraThatIsDownStartsNoStreamAndTheNextPressTakesTheNextRow)
{
    Table({1, kDownHost, 2});
    Open();
    std::vector<int> before = Clients();
    Next();  // row 0
    ExpectShown(0, before);
    before = Clients();
    Next();  // row 1: its ONVIF peer is down
    EXPECT_EQ(onvifMonitorState.load(), 0) << "no stream started";
    EXPECT_EQ(pauses.load(), 1) << "no pause without a start";
    EXPECT_EQ(ScreenFrame(), -1) << "the stream before it stopped, its picture cleared";
    EXPECT_TRUE(traces_.Contains("IP camera 1 (IP-CAM4) does not answer, no view"));
    // The position moves on even when the camera gave no view; otherwise each further press would
    // try the same dead row again.
    EXPECT_EQ(MenuPages_State()->m1_index, 2);
    Next();  // row 2: the camera of host 2
    // before still dates from ahead of the failed press, so this also shows that neither that
    // press nor this one opened a session at the other cameras.
    ExpectShown(1, before);
    EXPECT_EQ(pauses.load(), 2);
}

TEST_F(MenuPage1Test, KeysTheBackIconTheCloseNoticeAndExitStoppingTheStream)
{
    Table({1});
    Open();
    // Key 13 has no effect here either, though on page 4 it sends notice 124.
    for (uint8_t k : {9, 10, 11, 12, 13}) Key(k);
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
    EXPECT_EQ(onvifMonitorState.load(), 1);
    const std::vector<int> before = Clients();
    Handled([&] { sim_->SendMenuTouch(60, 400, MENU_STATE_PRESS); });  // a press alone changes nothing
    EXPECT_EQ(pauses.load(), 0);
    EXPECT_EQ(Clients(), before);

    Key(14);  // exit: the stream stops and the screen is cleared
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_EQ(ScreenFrame(), -1);
    ASSERT_TRUE(sim_->WaitMessage(IsNotice(122), 5000));
    sim_->ClearLog();

    // the sub-page with the back icon at the top right: back from the first page closes (the
    // switch handled however long camera 0 takes on a loaded machine: its answer waits 2 s only)
    Handled([&] { caller_->Run([] { StartInitOneMenu(1, 31, 1); }); });
    ASSERT_EQ(GetCurMenuCnt(), 1);
    ASSERT_EQ(GetOneMenuData()->cur_sub, 31);
    // The stream must be running before the back icon is touched, or the 0 checked afterwards
    // could simply mean it had never started.
    EXPECT_TRUE(WaitUntil([] { return onvifMonitorState.load() == 1; }, kLong));
    Handled([&] { sim_->SendMenuTouch(580, 30, MENU_STATE_RELEASE); });
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_TRUE(sim_->WaitMessage(IsNotice(122), 5000));

    // the co-processor's close notice closes the view as it closes the other pages
    Open();
    Handled([&] { sim_->SendMenuNotice(MENU_NOTICE_CLOSE, {}); });
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 0);
    EXPECT_EQ(onvifMonitorState.load(), 0);
}

TEST_F(MenuPage1Test, WithoutCamerasAPressDoesNothing)
{
    Table({});
    // Passes false because with an empty table no picture will come, and ExpectShown would wait in
    // vain.
    Open(false);
    Next();
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_EQ(pauses.load(), 0);
    // With no rows there is nothing to step to, so the position stays at 0 and the page stays
    // open.
    EXPECT_EQ(MenuPages_State()->m1_index, 0);
    EXPECT_EQ(MenuEngine_State()->menu_on_state, 1);
}

}  // namespace
