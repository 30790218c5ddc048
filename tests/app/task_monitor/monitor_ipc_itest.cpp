// Task 119's IP-camera requests with the co-processor simulator on the real serial link, the
// soft timers on manual ticks, the menu task drawing the OSD and stand-in cameras (ONVIF and
// RTSP) in peer namespaces: a camera view on the screen and its stop, "CAMERA ERROR" and its
// time-out, the online check's timer and a camera that moved.
#include "app/task_monitor/monitor_ipc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/obj_Led/obj_Led.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"
#include "app/onvif/onvif_view.h"
#include "app/onvif/onvif_ffmpeg.h"
#include "app/task_monitor/control_delivery.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "coproc_sim/coproc_sim.h"
#include "ip_camera/ip_camera.h"
#include "os/os_timer.h"
#include "support/frame_code.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Sends requests to task 119 through the simulated serial link and judges it by its answer byte,
// the messages it sends, the shared monitor state and the picture on the screen. A test puts
// cameras into hosts of a private network, fills the camera table and then asks. Time moves by
// manual ticks, and Served, which waits for the answer to a query, marks the point where work
// posted earlier is done. kWaitMs limits the waits for answers and pictures.
constexpr int kWaitMs = 30000;

// The index goes low byte first into bytes 4 and 5, so row 2 is sent as 2, 0. Requests without an
// index, such as a stop, send 0.
Bytes Request(uint8_t type, uint16_t index = 0)
{
    // 6 bytes and the sum byte the serial link hands on
    return Bytes{MSG_ID_MONITOR, MSG_ID_MONITOR, type, 0, uint8_t(index), uint8_t(index >> 8)};
}

class MonitorIpc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gtest runs TearDown even after a skip or a failed assertion here, so TearDown has to
        // cope with members that were never set.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(3);
        // Host 0 is the unit. On Linux a new thread inherits the network namespace of the thread
        // that starts it, so this comes before any task is started.
        ASSERT_EQ(lan->Enter(0), 0);
        root = std::make_unique<UnitRoot_Fixture>();
        ResetGui();
        ASSERT_TRUE(UnitRuntime_Start());
        Onvif_ResetForTest();
        Onvif_SetTimeoutsForTest(4, 4);
        IpcMonRes_ResetForTest();
        Monitor_Clear();
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(*root));
        ASSERT_EQ(zaf_TaskInit_video_menu(0), 0);
        // the menu task has its fonts once it answers
        TaskRunner caller(&task_ipcaller);
        int r = 0;
        caller.Run([&] { r = CloseOneMenu(); });
        ASSERT_EQ(r, 1);
        // Started after the menu task has answered, because that task draws the text for camera
        // views.
        ASSERT_EQ(init_vdp_monitor_task(), 0);
    }
    void TearDown() override
    {
        // The users of the tasks and the network go first, then task 119, and only then the menu
        // task it draws through. The simulator stays until the serial side has been reset.
        control.reset();
        watcher.reset();
        K4Ipc_ResetForTest();
        VideoService_ResetForTest();
        MonitorTask_ResetForTest();
        const uint8_t wake = 0;
        vdp_task_stop(&task_VideoMenu, &wake, 1);
        VdpUart_ResetForTest();
        sim.reset();
        cams.clear();
        IpcMonRes_ResetForTest();
        Onvif_SetTimeoutsForTest(0, 0);
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        Monitor_Clear();
        ResetGui();
    }
    // SetUp calls this before the menu task starts and TearDown after it has stopped, so no GUI
    // state is reset while that task uses it.
    static void ResetGui()
    {
        VideoMenu_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
    }
    // a stand-in camera named name in host, streaming 320 x 240
    ip_camera::IpCamera& Camera(int host, const std::string& name)
    {
        ip_camera::CameraConfig c;
        c.ip = lan->Ip(host);
        c.name = name;
        c.profiles = {{"prof0", 320, 240, ""}};
        c.stream.on = true;
        // The vector holds pointers, so the returned reference stays valid when more cameras are
        // added; it ends with cams.clear().
        cams.push_back(std::make_unique<ip_camera::IpCamera>(c));
        int rc = -1;
        // Started inside the host's namespace, so that the camera's sockets open at that host's
        // address.
        lan->RunIn(host, [&] { rc = cams.back()->Start(); });
        // EXPECT here and in Ask, because ASSERT only works in functions that return void.
        EXPECT_EQ(rc, 0);
        return *cams.back();
    }
    // the table: camera rows for hosts (a host without a camera is offline), info table built
    // unless told not to
    void Table(const std::vector<std::pair<int, std::string>>& rows, bool info = true)
    {
        // The place in rows is the index that requests use: with {1, "Cam1"}, {2, "Cam2"} host 2
        // is index 1. The host number sets the URL and the display name.
        IPC_MonRes_Table_Init();
        for (const auto& [host, name] : rows) {
            ipc_monres_record r{};
            snprintf(r.IPC_NAME, sizeof r.IPC_NAME, "IP-CAM%d", host);
            snprintf(r.USER_NAME, sizeof r.USER_NAME, "admin");
            snprintf(r.USER_PWD, sizeof r.USER_PWD, "admin");
            snprintf(r.DEVICE_URL, sizeof r.DEVICE_URL, "http://%s/onvif/device_service", lan->Ip(host).c_str());
            // The camera's own name, which lets the online check find it again at another address.
            snprintf(r.IPC_ID, sizeof r.IPC_ID, "%s", name.c_str());
            ASSERT_EQ(Add_IPC_MonRes_Record(&r), 0);
        }
        if (info)
            Create_Ipc_InfoTb();
        else
            Free_Ipc_InfoTb();
    }
    // the answer byte of one request, or -1; the log is kept (a notice may arrive meanwhile)
    int Ask(const Bytes& request)
    {
        // An answer carries the request's type with the top bit set.
        const uint8_t type = request[2] | 0x80;
        // Only messages logged after this point count, so an older answer to the same type of
        // request is not taken for the new one. The log must not be cleared while Ask waits.
        const size_t before = sim->Messages().size();
        EXPECT_TRUE(sim->Send(request));
        int result = -1;
        WaitUntil([&] {
            const auto all = sim->Messages();
            for (size_t i = before; i < all.size(); i++)
                if (const auto& m = all[i]; m.has_head && m.head.msg_target_id == MSG_ID_MONITOR && m.bytes.size() == 5 && m.bytes[2] == type) {
                    result = m.bytes[4];
                    return true;
                }
            return false;
        }, kWaitMs);
        // Still -1 when no answer came in time, which differs from both granted (0) and refused
        // (1).
        return result;
    }
    // everything posted before is handled once a query is answered
    void Served() { ASSERT_NE(Ask(Request(MonMsgType_Query)), -1); }
    // the LED messages for the video LED since the last log clear: their patterns
    std::vector<int> VideoLed() const
    {
        // Order and repeats are kept, so comparing with a list of one pattern also rules out a
        // second LED change.
        std::vector<int> v;
        for (const auto& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == 118 && m.bytes.size() >= 7 && m.bytes[6] == 4) v.push_back(m.bytes[5]);
        return v;
    }
    bool Notice7() const
    {
        // Type 7 without the top bit is a notice the task sends on its own. Any one since the last
        // log clear counts, so clear the log first.
        for (const auto& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == MSG_ID_MONITOR && m.bytes.size() == 15 && m.bytes[2] == 7) return true;
        return false;
    }
    // white pixels where "CAMERA ERROR" is drawn on the screen picture
    int ErrorTextPixels()
    {
        // Brings the picture file up to date before it is read. A file that cannot be read gives
        // -1, which passes neither the "no text" nor the "text drawn" check.
        PcFb_WriteScreenNow();
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!ScreenPng_Read(root->Path("/tmp/screen.png"), &rgb, &w, &h)) return -1;
        int n = 0;
        for (int y = 260; y < 294; y++)
            for (int x = 250; x < 500; x++) {
                const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
                n += p[0] > 200 && p[1] > 200 && p[2] > 200;
            }
        return n;
    }
    // the frame number the screen shows, -1 for none
    int ScreenFrame()
    {
        // Reads the picture as it was last written, without asking for a new one, so callers poll
        // until a frame appears.
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        if (!ScreenPng_Read(root->Path("/tmp/screen.png"), &rgb, &w, &h)) return -1;
        const std::vector<uint8_t> y = ScreenPng_Luma(rgb);
        return FrameCode_Read(y.data(), 640, 480);
    }

    // TearDown leaves lan and root alone. Members are destroyed in reverse order, so root goes
    // next and the network last.
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::vector<std::unique_ptr<ip_camera::IpCamera>> cams;
    std::unique_ptr<PeerStation> watcher;  // a unit that asks for this unit's camera
    std::unique_ptr<TaskRunner> control;
};

TEST_F(MonitorIpc, ACameraIsCheckedStartedShownAndStopped)
{
    Camera(1, "Cam1");
    Table({{1, "Cam1"}, {2, "Cam2"}});
    EXPECT_EQ(Ask(Request(MonMsgType_IpcCheck, 2)), 1) << "past the cameras";
    // Host 2 has no camera, yet its row passes: this check does not need the camera to be online.
    EXPECT_EQ(Ask(Request(MonMsgType_IpcCheck, 1)), 0);
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 5)), 1);

    sim->ClearLog();
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 0);
    // Read straight after the answer, so the task must have set its state, timer and LED before it
    // answers.
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IP_CAMERA);
    EXPECT_EQ(onvifMonitorState.load(), 1);
    // Exact equality holds because the timer moves only with manual ticks.
    EXPECT_EQ(MonitorIpc_TimerLeft(), IPC_VIEW_TICKS);
    EXPECT_EQ(VideoLed(), std::vector<int>({LED_STATUS_FastFlashing}));
    EXPECT_TRUE(WaitUntil([&] { return ScreenFrame() >= 0; }, kWaitMs)) << "the camera on the screen";

    sim->ClearLog();
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStop)), 0);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_EQ(MonitorIpc_TimerLeft(), -1);
    EXPECT_EQ(VideoLed(), std::vector<int>({LED_STATUS_LightOFF}));
    // ASSERT stops at the first wrong pixel instead of reporting each one.
    for (uint16_t px : PcFb_Screen()) ASSERT_EQ(px, 0) << "the screen is cleared";
}

TEST_F(MonitorIpc, AnOfflineCameraShowsCameraErrorUntilItsTimeRunsOut)
{
    Table({{2, "Cam2"}});
    // Shows that the area has no white of its own, so pixels counted later come from the text.
    EXPECT_EQ(ErrorTextPixels(), 0);
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 0);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IP_CAMERA);
    // An offline camera is still granted: the view is entered without a stream and gets the
    // shorter-lived error timer's ticks instead of the view's.
    EXPECT_EQ(onvifMonitorState.load(), 0) << "no stream";
    EXPECT_EQ(MonitorIpc_TimerLeft(), IPC_ERROR_TICKS);
    ASSERT_TRUE(WaitUntil([&] { return ErrorTextPixels() > 50; }, kWaitMs)) << "CAMERA ERROR drawn";

    sim->ClearLog();
    // One tick short of the limit nothing may happen. Served makes sure that a notice posted too
    // early would already be in the log.
    OS_TimerManualTick(IPC_ERROR_TICKS - 1);
    Served();
    EXPECT_FALSE(Notice7());
    OS_TimerManualTick(1);
    Served();
    EXPECT_TRUE(Notice7());
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    EXPECT_TRUE(WaitUntil([&] { return ErrorTextPixels() == 0; }, kWaitMs)) << "the text cleared";
}

TEST_F(MonitorIpc, TheOnlineCheckTimerCountsThenChecksEveryTenMinutes)
{
    ip_camera::IpCamera& cam = Camera(1, "Cam1");
    Table({{1, "Cam1"}});
    // Building the info table has already talked to the camera, and those requests must not count.
    cam.ClearRequests();
    // the check probes the camera for its name: one probe a check
    std::vector<int> checks;
    for (int tick = 1; tick <= 20; tick++) {
        OS_TimerManualTick(IPC_DISCOVER_TICKS);
        Served();
        // Count is the total since the clear, so a tick is noted when it exceeds the checks noted
        // so far. Two probes in the check at tick 3 would also note tick 4 and break the expected
        // list.
        if (cam.Count(ip_camera::Op::Probe) > int(checks.size())) checks.push_back(tick);
    }
    EXPECT_EQ(checks, std::vector<int>({3, 10, 20}));
    EXPECT_TRUE(MonitorIpc_Checked());

    Set_ipcDhcpEnable(0);
    OS_TimerManualTick(IPC_DISCOVER_TICKS);
    // Read without Served, so the reset has to happen within the tick itself.
    EXPECT_EQ(MonitorIpc_DiscoverCount(), 0) << "name mode off resets the count";
    // Put back so that later tests run with name mode on.
    Set_ipcDhcpEnable(1);
}

TEST_F(MonitorIpc, AMovedCameraHasItsStreamAddressFetchedAgain)
{
    Camera(1, "Cam1");
    Table({{1, "Cam1"}});
    ipc_info_entry e{};
    ASSERT_EQ(Get_OneIpcInfoTb_Entry(0, &e), 0);
    ASSERT_NE(std::string(e.rtsp_url).find(lan->Ip(1)), std::string::npos);
    // the camera goes away and comes back at another address under its name
    cams.clear();
    // Same name in another host: only the name links this camera to the row, whose URL still
    // points to host 1.
    Camera(2, "Cam1");
    // The first check comes at the third period, so three ticks are the fewest that find the
    // camera.
    for (int tick = 0; tick < 3; tick++) OS_TimerManualTick(IPC_DISCOVER_TICKS);
    Served();
    ASSERT_TRUE(MonitorIpc_Checked());
    ipc_monres_record r{};
    ASSERT_EQ(Get_IPC_MonRes_Record(0, &r), 0);
    EXPECT_NE(std::string(r.DEVICE_URL).find(lan->Ip(2)), std::string::npos) << "the row followed it";
    ASSERT_EQ(Get_OneIpcInfoTb_Entry(0, &e), 0);
    EXPECT_NE(std::string(e.rtsp_url).find(lan->Ip(2)), std::string::npos) << "and so did its stream address";
    // and the view plays from there
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 0);
    EXPECT_TRUE(WaitUntil([&] { return ScreenFrame() >= 0; }, kWaitMs));
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStop)), 0);
}

TEST_F(MonitorIpc, AStartBuildsAMissingInfoTableAndACameraWithoutAStreamAddressIsRefused)
{
    ip_camera::IpCamera& cam = Camera(1, "Cam1");
    Table({{1, "Cam1"}}, false);
    ASSERT_EQ(Get_IpcInfoTb_Num(), 0);
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 0);
    EXPECT_EQ(Get_IpcInfoTb_Num(), 1);
    EXPECT_TRUE(WaitUntil([&] { return ScreenFrame() >= 0; }, kWaitMs)) << "shown from the table it built";
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStop)), 0);

    // online, but none of its services names a stream
    using ip_camera::Op;
    // The camera still answers probes and so counts as online, but each way to a stream address
    // now fails.
    for (Op op : {Op::GetServices, Op::GetCapabilities, Op::GetProfiles1, Op::GetProfiles2, Op::GetStreamUri1,
                  Op::GetStreamUri2})
        cam.SetReply(op, ip_camera::Reply::Fault);
    // Otherwise the address from the first start would still be in the table and the faults would
    // not matter.
    Free_Ipc_InfoTb();
    sim->ClearLog();
    EXPECT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 1);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE) << "the link given back";
    EXPECT_EQ(onvifMonitorState.load(), 0);
    EXPECT_EQ(MonitorIpc_TimerLeft(), -1);
    // The refusal comes before the LED is touched. An offline camera, in contrast, is granted and
    // shows the error text.
    EXPECT_TRUE(VideoLed().empty());
}

TEST_F(MonitorIpc, ALanLinkRequestEndsTheCameraViewAndIsGranted)
{
    Camera(1, "Cam1");
    Table({{1, "Cam1"}});
    ASSERT_EQ(Ask(Request(MonMsgType_IpcStart, 0)), 0);
    ASSERT_TRUE(WaitUntil([&] { return ScreenFrame() >= 0; }, kWaitMs));
    // a unit in host 2 asks to watch this unit's camera
    VideoService_ResetForTest();
    // Only this test needs the unit to serve peers; TearDown resets both services.
    enable_video_server();
    init_k4_ipc_instance();
    watcher = std::make_unique<PeerStation>();
    int rc = -1;
    lan->RunIn(2, [&] { rc = watcher->Start(); });
    ASSERT_EQ(rc, 0);
    control = std::make_unique<TaskRunner>(&task_control);
    // Taken before the command goes out, so a quick answer is not missed.
    const size_t mark = watcher->Mark();
    DeliverToControl(*watcher, lan->IpNet(0), *control, MON_CMD_LINK_REQ, {'4', 0, 32, 0, 60, 0, 0x21, 0});
    // The expected answer is 19 bytes, the request's first byte and then zeros. PeerAnswer gives
    // an empty list when none comes, which fails the comparison.
    Bytes on(19, 0);
    on[0] = '4';
    EXPECT_EQ(PeerAnswer(*watcher, MON_CMD_LINK_RSP, mark), on);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_SERVER);
    // The monitor now belongs to the peer, so the target is host 2 and no longer a camera.
    EXPECT_EQ(Get_Monitor_TargetIp(), int32_t(lan->IpNet(2)));
    EXPECT_EQ(onvifMonitorState.load(), 0) << "the view is closed";
    EXPECT_EQ(ffmpeg4onvif_protect_flag.load(), 0) << "and its pull";
    EXPECT_EQ(MonitorIpc_TimerLeft(), -1) << "its view time ends with it";
    for (uint16_t px : PcFb_Screen()) ASSERT_EQ(px, 0) << "the camera's picture is gone";
}

}  // namespace
