// ctest: tsan
// The memo task against the unit's real media modules, in one network namespace: the
// co-processor simulator asks over the pseudo-terminal; the local video server starts the
// PC camera and encoder, whose frames go to the real recorder or JPEG capture; the real
// player and JPEG engine show memos on the PC frame buffer; the information lines go through
// the menu task, the camera and the video LED through the control task to the simulator.
// Judges: ffprobe, exiftool, the frame number the camera stamps into its picture, and known
// renderings of the information lines. The player's frame waits are let through by the test.
#include "app/memo/task_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/byte_order.h"
#include "app/gui/gui_font.h"
#include "app/gui/gui_language.h"
#include "app/gui/gui_menu_res.h"
#include "app/gui/gui_osd.h"
#include "app/gui/gui_widget.h"
#include "app/memo/memo_storage.h"
#include "app/menu/menu_engine.h"
#include "app/menu/menu_pages.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_camera_control/subscriber_list.h"
#include "app/video_service/ip_camera_control/video_capture_controller.h"
#include "app/video_service/ip_camera_control/video_multicast_server.h"
#include "app/video_service/ip_video_control/decoder/avi_playback.h"
#include "app/video_service/ip_video_control/decoder/avi_record.h"
#include "app/video_service/ip_video_control/video_displaye_controller.h"
#include "app/video_service/ip_video_control/video_multicast_client.h"
#include "app/video_service/ip_video_control/video_process.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/video_service/jpegcodec.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "board/dev_layer.h"
#include "board/pc_fb.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/frame_code.h"
#include "support/h264_clip.h"
#include "support/jpeg_judge.h"
#include "support/memo_ask.h"
#include "support/jpegcodec_suite.h"
#include "support/menu_task_drive.h"
#include "support/netns.h"
#include "support/screen_check.h"
#include "support/screen_png.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using coproc_sim::Received;

constexpr int kLong = 30000;
constexpr const char* kRoom = "0101";
const std::string kCardRoom = std::string(MEMO_SD_BASE) + "/" + kRoom;
const std::string kNandRoom = std::string(MEMO_NAND_BASE) + "/" + kRoom;

// ---- the player's clock: each frame's wait returns only when the test lets it ----
struct PlayerGate {
    std::mutex mu;
    int64_t now_us = 1000000;
    int allowed = 0;  // waits let through so far
    int passed = 0;   // waits that returned with their frame
    bool waiting = false;
};
PlayerGate gate;

int64_t GateNow(void)
{
    std::lock_guard<std::mutex> g(gate.mu);
    return gate.now_us;
}

void GateWait(int64_t deadline_us)
{
    std::unique_lock<std::mutex> l(gate.mu);
    while (gate.passed >= gate.allowed) {
        // a pause or stop cuts a wait short, as on the real clock
        if (GetPlaybackState() != RECORD_PLAYBACK_RUN) return;
        gate.waiting = true;
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        l.lock();
    }
    gate.waiting = false;
    gate.passed++;
    gate.now_us = deadline_us;
}
const AviPlaybackClock kGateClock{.now_us = GateNow, .wait_until_us = GateWait};

// lets n more frames through and waits until the player holds at the next wait
bool PlayFrames(int n)
{
    {
        std::lock_guard<std::mutex> g(gate.mu);
        gate.allowed = gate.passed + n;
        gate.waiting = false;
    }
    return WaitUntil(
        [] {
            std::lock_guard<std::mutex> g(gate.mu);
            return gate.passed == gate.allowed && gate.waiting;
        },
        kLong);
}

int Roomy(const char*, uint64_t* free_kb, uint64_t* total_kb)
{
    *total_kb = 1000000;
    *free_kb = 900000;
    return 0;
}

std::string ReadBytes(const std::string& host)
{
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// a memo name for a time, as the unit makes it
std::string MemoName(time_t t, const char* ext)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[32];
    snprintf(b, sizeof b, "%02d%02d%02d_%02d%02d%02d.%s", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec, ext);
    return b;
}

// the time line of a memo name plus seconds, in the date format of property 64
std::string TimeLine(const std::string& name, int plus, int format)
{
    struct tm t {};
    EXPECT_EQ(memo_name_parse(name.c_str(), &t, nullptr), 0) << name;
    t.tm_sec += plus;
    t.tm_isdst = -1;
    const time_t at = mktime(&t);
    localtime_r(&at, &t);
    char b[48];
    const int y = t.tm_year % 100;
    if (format == 1)
        snprintf(b, sizeof b, "%02d/%02d/20%02d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, y, t.tm_hour, t.tm_min, t.tm_sec);
    else if (format == 2)
        snprintf(b, sizeof b, "%02d/%02d/20%02d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, y, t.tm_hour, t.tm_min, t.tm_sec);
    else
        snprintf(b, sizeof b, "%02d/%02d/%02d %02d:%02d:%02d", y, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

// the OSD plane as a picture (transparent pixels black, as over a black video plane)
ScreenPicture OsdPicture()
{
    const std::vector<uint16_t> px = PcFb_OsdPlane();
    ScreenPicture p;
    p.w = kPcFbWidth;
    p.h = kPcFbHeight;
    p.rgb.resize(px.size() * 3);
    for (size_t i = 0; i < px.size(); ++i) {
        const ScreenRgb c = Screen_Rgb(px[i]);
        memcpy(&p.rgb[3 * i], c.data(), 3);
    }
    return p;
}

// the three information lines as the OSD draws them on a clean plane
ScreenPicture KnownInfoLines(const std::string& room, const std::string& index_line, const std::string& time_line)
{
    Screen_KnownRendering([&] {
        for (const auto& [x, y, s] : {std::tuple<int, int, std::string>{80, 10, room}, {180, 10, index_line},
                                      {80, 50, time_line}})
            OSD_StringDisplayExt(x, y, MEMO_INFO_COLOUR, 0, s.c_str(), int(s.size()), FONT_SIZE_BIG, TEXT_ENC_UTF8, 0);
        UpdateOsdLayerBuf();
    });
    return OsdPicture();
}

// the frame number the camera stamped into the first frame of a memo (decoded by ffmpeg)
int FirstFrameCode(const UnitRoot_Fixture& root, const std::string& avi)
{
    const std::string raw = root.Path("/tmp/first.gray");
    std::string out;
    if (Test_RunProgram({"ffmpeg", "-v", "error", "-y", "-i", root.Path(avi), "-frames:v", "1", "-f", "rawvideo",
                         "-pix_fmt", "gray", raw},
                        &out) != 0)
        return -2;
    const std::string y = ReadBytes(raw);
    if (y.size() != size_t(kPcFbWidth) * kPcFbHeight) return -3;
    return FrameCode_Read(reinterpret_cast<const uint8_t*>(y.data()), kPcFbWidth, kPcFbHeight);
}

// ffprobe's csv line of the memo's video stream for these entries ("" when it failed)
std::string Probe(const UnitRoot_Fixture& root, const std::string& avi, const std::string& entries)
{
    std::string out;
    if (Test_RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                         "stream=" + entries, "-of", "csv=p=0", root.Path(avi)},
                        &out) != 0)
        return "";
    return out;
}

int ScreenCode(const ScreenPicture& p)
{
    const std::vector<uint8_t> y = ScreenPng_Luma(p.rgb);
    return FrameCode_Read(y.data(), p.w, p.h);
}

class MemoMedia : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        ASSERT_EQ(lan->Enter(0), 0);  // this thread and every module it starts are the unit
        root = std::make_unique<UnitRoot_Fixture>();
        {
            std::lock_guard<std::mutex> g(gate.mu);
            gate.allowed = gate.passed = 0;
            gate.waiting = false;
        }
    }
    // the unit's services as main starts them, over what the test put into the root
    void StartUnit()
    {
        ResetModules();
        MemoStorage_SetStatfsForTest(Roomy);
        AviPlayback_SetClockForTest(&kGateClock);
        ASSERT_TRUE(UnitRuntime_Start());
        SubscriberList_ManualPassesForTest(true);
        VideoMulticastServer_SetPauseForTest(0);
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(*root));
        ASSERT_EQ(init_video_cs_service(), 0);
        init_k4_ipc_instance();
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(zaf_TaskInit_survey(), 0);
        ASSERT_EQ(zaf_TaskInit_video_menu(0), 0);
        ASSERT_TRUE(MenuTask_Handled([] {}, 0, 60000));  // its resources are loaded
        caller = std::make_unique<TaskRunner>(&task_ipcaller);
        ASSERT_TRUE(caller->ok());
        ASSERT_EQ(init_vdp_memo_task(), 0);
        started = true;
    }
    void TearDown() override
    {
        if (!lan) return;
        if (started) {
            peer.Stop();
            monitor.reset();
            MemoTask_ResetForTest();
            caller.reset();
            API_PlaybackClose();
            const uint8_t wake = 0;
            vdp_task_stop(&task_VideoMenu, &wake, 1);
            Survey_ResetForTest();
            RsTrsServer_ResetForTest();  // task 120, which the control task's start work started
            IoServer_ResetForTest();
            K4Ipc_ResetForTest();
            VideoCaptureController_ResetForTest();
            VideoDisplayerController_ResetForTest();
            VideoMulticastClient_ResetForTest();
            VideoMulticastServer_ResetForTest();
            SubscriberList_ManualPassesForTest(false);
            VideoProcess_ResetForTest();
            VdpUart_ResetForTest();
            sim.reset();
        }
        ResetModules();
        root.reset();
        lan.reset();
    }
    static void ResetModules()
    {
        AviPlayback_SetClockForTest(nullptr);
        JpegCodec_ResetForTest();
        AviRecord_ResetForTest();
        MemoStorage_ResetForTest();
        VideoService_ResetForTest();
        Monitor_Clear();
        VideoMenu_ResetForTest();
        MenuPages_ResetForTest();
        MenuEngine_ResetForTest();
        GuiMenuRes_ResetForTest();
        GuiWidget_ResetForTest();
        GuiLanguage_ResetForTest();
        GuiFont_ResetForTest();
        GuiOsd_ResetForTest();
        DevLayer_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }

    Bytes Ask(uint8_t type, uint8_t sub, const Bytes& data = {}, int ms = kLong) { return MemoAsk(*sim, type, sub, data, ms); }
    Bytes AskText(uint8_t type, uint8_t sub, const std::string& text) { return MemoAskText(*sim, type, sub, text, kLong); }
    static Bytes Rsp(uint8_t type, uint8_t sub, uint8_t result, int unread, int total)
    {
        return MemoRsp(type, sub, result, unread, total);
    }
    // everything queued for the menu task so far is drawn
    void MenuIdle() { ASSERT_TRUE(MenuTask_Drained(*caller, kLong)); }
    // everything the memo task posted to the menu task so far is drawn: a request it answers
    // comes after what it posted
    void Drawn()
    {
        ASSERT_EQ(Ask(M_C_PLAYBACK, 'c').size(), size_t(MEMO_RSP_LEN));
        MenuIdle();
    }
    // the camera requests the simulator received: on or off, oldest first
    std::vector<uint8_t> Camera() const
    {
        std::vector<uint8_t> r;
        for (const Received& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == OBJ_ID_CAMERA && m.head.msg_type <= CAMERA_MSG_OFF)
                r.push_back(m.head.msg_type);
        return r;
    }
    bool CameraIs(uint8_t what) const
    {
        return WaitUntil([&] { return !Camera().empty() && Camera().back() == what; }, kLong);
    }
    // property 64 written as task 112 would
    void DateFormat(uint8_t v)
    {
        int rc = -9;
        caller->Run([&] { rc = API_io_server_write_local(GetCurrentTaskId(), MEMO_DATE_FORMAT_PROPERTY, &v); });
        ASSERT_EQ(rc, 0);
    }
    // dates a file of the room back, as an older memo
    void DateBack(const std::string& path, time_t when)
    {
        struct utimbuf u = {when, when};
        ASSERT_EQ(utime(root->Path(path).c_str(), &u), 0);
    }
    // the newest memo of a folder (by name: names are dates)
    std::string Newest(const std::string& folder, const std::string& ext) const
    {
        std::string best;
        for (const auto& e : fs::directory_iterator(root->Path(folder)))
            if (e.path().extension() == ext && e.path().filename().string() > best) best = e.path().filename().string();
        return best;
    }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<TaskRunner> monitor;
    std::unique_ptr<TaskRunner> caller;  // task 112, for the property write and the menu's answers
    PeerStation peer;
    bool started = false;
};

// A video memo from the unit's camera onto the card, then its playback: the AVI, the counters,
// the link and the camera; the newest memo on the screen only after 'a' was answered, with its
// information lines at their places, the time line moved on by the player's seconds.
TEST_F(MemoMedia, VideoMemoOnTheCardRecordedAndPlayedBack)
{
    fs::create_directories(root->Path(MEMO_SD_MOUNT));
    const time_t now = time(nullptr);
    // an older memo of the room: twenty frames of the test clip, its frame numbers 0 to 19
    // (the picture 40 frames into the newest one is none of them)
    const std::string older = MemoName(now - 3600, "avi");
    {
        DevLayer_ResetForTest();
        const H264Clip clip = H264Clip_Encode(640, 480, 20);
        MemoStorage_SetStatfsForTest(Roomy);
        ASSERT_EQ(API_RecordStart(kCardRoom.c_str(), older.c_str(), 1, nullptr), 0);
        for (const auto& u : clip.units) API_Recording(u.data(), int(u.size()));
        ASSERT_EQ(API_RecordState(), RECORD_IDLE);
        DateBack(kCardRoom + "/" + older, now - 3600);
    }
    root->WriteFile(kCardRoom + "/racord.dat", "unread:0001\ntotal:0001\n");
    StartUnit();

    ASSERT_EQ(AskText(M_W_PARA, '&', kRoom), Rsp(M_W_PARA, '&', 0, 0, 0));
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 2, 2));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_MEMO);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_ON));
    EXPECT_EQ(root->ReadFile(kCardRoom + "/racord.dat"), "unread:0002\ntotal:0002\n");
    // the recorder ends by itself after its 200 frames
    ASSERT_TRUE(WaitUntil([] { return API_RecordState() == RECORD_IDLE; }, 60000));

    ASSERT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));
    EXPECT_TRUE(WaitUntil([] { return api_get_video_cs_service_state() == VIDEO_CS_IDLE; }, kLong));
    EXPECT_EQ(MemoTask_View().run.recording, 0u);

    const std::string newest = Newest(kCardRoom, ".avi");
    ASSERT_NE(newest, older);
    EXPECT_EQ(Probe(*root, kCardRoom + "/" + newest, "codec_name,width,height,r_frame_rate,nb_read_frames"),
              "h264,640,480,20/1,200\n");
    const int first = FirstFrameCode(*root, kCardRoom + "/" + newest);
    ASSERT_GE(first, 0) << "the camera's frame numbers in the memo";

    // playback: the answer comes while the player still holds its first picture back
    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', kRoom), Rsp(M_C_PLAYBACK, 'a', 0, 2, 2));
    EXPECT_NE(ScreenCode(Screen_Now()), first);
    ASSERT_TRUE(PlayFrames(1));
    EXPECT_TRUE(CameraIs(CAMERA_MSG_ON));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_NormalFlashing; }, kLong));
    Drawn();
    const ScreenPicture lines = OsdPicture();
    Screen_Keep(Screen_Now(), "memo_playback_video_lines");
    // the player's seconds move the time line on
    ASSERT_TRUE(PlayFrames(2 * AVI_PLAYBACK_CALLBACK_FRAMES));
    Drawn();
    const ScreenPicture two_seconds = OsdPicture();
    EXPECT_FALSE(Screen_RegionEqual(lines, two_seconds, 80, 50, 560, 45));
    // the lines off: the picture beneath is the newest memo's frame 40
    ASSERT_EQ(Ask(M_C_PLAYBACK, 'k'), Rsp(M_C_PLAYBACK, 'k', 0, 0, 2));
    MenuIdle();
    const int at = first + 2 * int(AVI_PLAYBACK_CALLBACK_FRAMES);
    ScreenPicture shown;
    EXPECT_TRUE(Screen_WaitForPicture(
        root->Path(PcFb_ScreenPath()), [&](const ScreenPicture& p) { return ScreenCode(p) == at; }, &shown))
        << ScreenCode(Screen_Now()) << " shown, " << at << " expected";
    Screen_Keep(shown, "memo_playback_video");

    ASSERT_EQ(Ask(M_C_PLAYBACK, 'g'), Rsp(M_C_PLAYBACK, 'g', 0, 0, 2));
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_LightOFF; }, kLong));
    EXPECT_EQ(GetPlaybackState(), RECORD_PLAYBACK_IDLE);

    // the known renderings last, once the menu task has drawn the lines' clears: they start
    // the OSD afresh
    MenuIdle();
    const std::string index_line = "[1/2]    " + newest;
    EXPECT_TRUE(Screen_RegionEqual(lines, KnownInfoLines(kRoom, index_line, TimeLine(newest, 0, 0)), 0, 0, 640, 100));
    EXPECT_TRUE(
        Screen_RegionEqual(two_seconds, KnownInfoLines(kRoom, index_line, TimeLine(newest, 2, 0)), 0, 0, 640, 100));
}

// A photo memo on NAND from the unit's camera: the photo exiftool reads, dated as named, first
// in the NAND photo list; its playback shows it under its information lines (date format 1).
TEST_F(MemoMedia, PhotoMemoOnNandTakenListedAndShown)
{
    const time_t now = time(nullptr);
    // an older photo of the room: a test picture, no frame number in it
    const std::string older = MemoName(now - 3600, "jpg");
    const std::vector<uint8_t> test_picture = Judge_EncodeJpeg(Judge_TestPicture(720, 576).data(), 720, 576);
    root->WriteFile(kNandRoom + "/" + older, std::string(test_picture.begin(), test_picture.end()));
    DateBack(kNandRoom + "/" + older, now - 3600);
    root->WriteFile(kNandRoom + "/racord.dat", "unread:0001\ntotal:0001\n");
    StartUnit();
    DateFormat(1);

    ASSERT_EQ(AskText(M_W_PARA, '&', kRoom), Rsp(M_W_PARA, '&', 0, 0, 0));
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 2, 2));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_MEMO);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_ON));
    // the next camera frame makes the photo, which joins the NAND list, newest first
    ASSERT_TRUE(WaitUntil([] { return LocalMemoList_Num() == 2; }, kLong));
    const std::vector<LocalMemoEntry> list = LocalMemoList_Get();
    ASSERT_EQ(list.size(), 2u);
    const std::string photo = list[0].name;
    EXPECT_EQ(list[0].folder, kNandRoom);
    EXPECT_EQ(list[1].name, older);
    ASSERT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));
    EXPECT_EQ(root->ReadFile(kNandRoom + "/racord.dat"), "unread:0002\ntotal:0002\n");

    const PhotoVerdict v = JudgePhoto(root->Path(kNandRoom + "/" + photo));
    // both local times, compared as they stand (the time zone is not read while the unit runs)
    struct tm named {}, taken {};
    ASSERT_EQ(memo_name_parse(photo.c_str(), &named, nullptr), 0) << photo;
    ASSERT_TRUE(strptime(v.date_time_original.c_str(), "%Y:%m:%d %H:%M:%S", &taken)) << v.date_time_original;
    EXPECT_LE(std::abs(difftime(timegm(&taken), timegm(&named))), 5.0) << v.date_time_original << " " << photo;
    EXPECT_TRUE(v.thumbnail.ok);
    ASSERT_TRUE(v.photo.ok);
    ASSERT_EQ(v.photo.w, 720);
    const std::vector<uint8_t> y = Judge_Channel(v.photo.px, 0);
    const int code = FrameCode_Read(y.data(), v.photo.w, v.photo.h);
    ASSERT_GE(code, 0) << "the camera's frame number in the photo";

    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', kRoom), Rsp(M_C_PLAYBACK, 'a', 0, 2, 2));
    Drawn();
    const ScreenPicture lines = OsdPicture();
    Screen_Keep(Screen_Now(), "memo_playback_photo_lines");
    EXPECT_TRUE(CameraIs(CAMERA_MSG_ON));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_NormalFlashing; }, kLong));
    ASSERT_EQ(Ask(M_C_PLAYBACK, 'k'), Rsp(M_C_PLAYBACK, 'k', 0, 0, 2));
    MenuIdle();
    ScreenPicture shown;
    EXPECT_TRUE(Screen_WaitForPicture(
        root->Path(PcFb_ScreenPath()), [&](const ScreenPicture& p) { return ScreenCode(p) == code; }, &shown))
        << ScreenCode(Screen_Now()) << " shown, " << code << " expected";
    Screen_Keep(shown, "memo_playback_photo");
    ASSERT_EQ(Ask(M_C_PLAYBACK, 'g'), Rsp(M_C_PLAYBACK, 'g', 0, 0, 2));
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_LightOFF; }, kLong));

    MenuIdle();
    EXPECT_TRUE(
        Screen_RegionEqual(lines, KnownInfoLines(kRoom, "[1/2]    " + photo, TimeLine(photo, 0, 1)), 0, 0, 640, 100));
}

Bytes LinkRequest(uint8_t vres, uint16_t apply)
{
    Bytes b(8);
    b[0] = '4';
    b[1] = vres;
    PutLe16(b.data() + 2, apply);
    PutLe16(b.data() + 4, 60);
    PutLe16(b.data() + 6, 0x21);
    return b;
}

// A LAN monitor request while a video memo records: the control task ends the memo through
// the memo task, which keeps the frames recorded so far, and grants the peer the server; the
// end of the memo's stream, reported after the grant, leaves the grant standing.
TEST_F(MemoMedia, LanMonitorRequestDuringARecordingEndsItAndTakesTheServer)
{
    fs::create_directories(root->Path(MEMO_SD_MOUNT));
    StartUnit();
    int rc = -1;
    lan->RunIn(1, [&] { rc = peer.Start(); });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(AskText(M_W_PARA, '&', kRoom), Rsp(M_W_PARA, '&', 0, 0, 0));
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    ASSERT_TRUE(WaitUntil([] { return API_RecordState() == RECORD_RUN; }, kLong));
    ASSERT_TRUE(CameraIs(CAMERA_MSG_ON));
    const size_t cameras = Camera().size();

    PeerPacket answer;
    ASSERT_EQ(peer.SendRequest(lan->IpNet(0), MON_CMD_LINK_REQ, LinkRequest(5, MON_APPLY_MONITOR), &answer), 0);
    Bytes granted(19, 0);
    granted[0] = '4';
    granted[1] = 5;
    granted[18] = 5;
    EXPECT_EQ(answer.payload, granted);
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
    EXPECT_EQ(API_RecordState(), RECORD_IDLE);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_SERVER);
    EXPECT_EQ(Get_Monitor_TargetIp(), int32_t(peer.LocalIp()));

    // the stream's end reaches the control task: the camera goes off, the grant stays
    EXPECT_TRUE(WaitUntil([&] { return Camera().size() > cameras && Camera().back() == CAMERA_MSG_OFF; }, kLong));
    ASSERT_EQ(AskText(M_W_PARA, '&', kRoom), Rsp(M_W_PARA, '&', 0, 0, 0));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_SERVER);
    EXPECT_EQ(Get_Monitor_TargetIp(), int32_t(peer.LocalIp()));

    // the memo holds what was recorded before the request
    const std::string memo = kCardRoom + "/" + Newest(kCardRoom, ".avi");
    const std::string probe = Probe(*root, memo, "codec_name,nb_read_frames");
    ASSERT_EQ(probe.rfind("h264,", 0), 0u) << probe;
    const int frames = atoi(probe.c_str() + 5);
    EXPECT_GT(frames, 0) << probe;
    EXPECT_LT(frames, 200) << probe;
}

std::atomic<int> close_rc{-9};

// The IP-camera view takes the monitor from a memo recording (state 4) and from a memo
// playback (state 5): the memo task ends each and answers within its wait.
TEST_F(MemoMedia, IpCameraViewEndsARecordingAndAPlayback)
{
    StartUnit();
    monitor = std::make_unique<TaskRunner>(&task_monitor);
    ASSERT_TRUE(monitor->ok());
    MonitorLink_SetHandOffForTest(MONITOR_MEMO, [] { close_rc = CloseMemo_ByMonlink(); });
    MonitorLink_SetHandOffForTest(MONITOR_PLAYBACK, [] { close_rc = ClosePlayback_ByMonlink(); });
    struct Restore {
        ~Restore()
        {
            MonitorLink_SetHandOffForTest(MONITOR_MEMO, nullptr);
            MonitorLink_SetHandOffForTest(MONITOR_PLAYBACK, nullptr);
        }
    } restore;

    ASSERT_EQ(AskText(M_W_PARA, '&', kRoom), Rsp(M_W_PARA, '&', 0, 0, 0));
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    ASSERT_TRUE(WaitUntil([] { return LocalMemoList_Num() == 1; }, kLong));  // the photo is taken
    ASSERT_TRUE(CameraIs(CAMERA_MSG_ON));
    int rc = -9;
    close_rc = -9;
    monitor->Run([&] { rc = req_ipc_monlink(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(close_rc.load(), 0);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IP_CAMERA);
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));  // the memo's server stopped
    monitor->Run([] { close_ipc_monlink(); });

    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', kRoom), Rsp(M_C_PLAYBACK, 'a', 0, 1, 1));
    ASSERT_TRUE(WaitUntil([] { return JpegInfo_Get().state == PLAYBACK_RUN; }, kLong));
    ASSERT_TRUE(CameraIs(CAMERA_MSG_ON));
    close_rc = -9;
    monitor->Run([&] { rc = req_ipc_monlink(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(close_rc.load(), 0);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IP_CAMERA);
    EXPECT_EQ(JpegInfo_Get().state, JPEG_STATE_IDLE);
    EXPECT_TRUE(CameraIs(CAMERA_MSG_OFF));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_LightOFF; }, kLong));
    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'd', {}, 300).empty());  // the record list is gone
}

}  // namespace
