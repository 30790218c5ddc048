// ctest: tsan
// The memo task over the real serial link against the co-processor simulator: memo requests
// and their 9-byte answers, recording and playback on real memo folders under a unit root,
// with the real monitor record, camera control and LEDs; the recorder, player, JPEG engine,
// local video server and OSD stand in through the task's record of outside calls.
#include "app/memo/task_memo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/memo/memo_storage.h"
#include "board/unit_path.h"
#include "app/obj_Led/obj_Led.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_reply.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/survey_video.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/memo_ask.h"
#include "support/task_runner.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using coproc_sim::Received;

// Takes calendar numbers and converts them to what struct tm expects: 2021 and 11 become tm_year
// 121 and tm_mon 10.
time_t Local(int year, int mon, int day, int h, int m, int s)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    // A negative value leaves it to mktime to decide whether daylight saving time applies on that
    // date; 0 would give a summer time an hour off in zones that have it.
    t.tm_isdst = -1;
    return mktime(&t);
}

// what the task asked of the modules it drives, and how they answer
struct Outside {
    // Guards calls and osd, which the memo task's callbacks may fill while the test thread reads
    // them. The switches and clocks below are atomics, so a test can set them without the lock.
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::pair<int, int>, std::string> osd;  // text by position
    // Nonzero makes the recorder, the photo capture or the server start fail. For remote only the
    // value 0 means that multicast video is shown; anything else makes remote_link answer -1.
    std::atomic<int> fail_record{0}, fail_server{0}, remote{-1}, date_format{0};
    // Milliseconds, kept apart from the wall clock in seconds below, so that a test can step one
    // without the other. Neither moves by itself.
    std::atomic<int64_t> mono{100000};
    std::atomic<time_t> wall{0};
    void Call(const std::string& c)
    {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(c);
    }
    // Hands out a copy, so that the caller can walk it without the lock while the task goes on
    // adding calls.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    bool Has(const std::string& c)
    {
        // Compares whole entries and says nothing about order or number. A call from earlier in
        // the same test still matches, so a test that needs the latest one looks at Calls().back()
        // instead.
        for (const std::string& x : Calls())
            if (x == c) return true;
        return false;
    }
    std::string Text(int x, int y)
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = osd.find({x, y});
        // A position that was cleared and one that was never drawn both read as "", which is how
        // the tests recognise that a line is gone.
        return it == osd.end() ? "" : it->second;
    }
};
// Global because the functions in kFakeEnv capture nothing and so have no other way to reach it.
// SetUp brings it back to its defaults for each test.
Outside out;

// Each entry writes itself down in the record before it looks at its failure switch, so a refused
// start still shows among the calls.
const MemoEnv kFakeEnv = {
    .record_start = [](const char* folder, const char* name, int seconds, void (*)(void)) {
        out.Call(std::string("record ") + folder + "/" + name + " " + std::to_string(seconds));
        if (out.fail_record) return -1;
        // as the recorder does: the folder, then the file
        const std::string path = std::string(folder) + "/" + name;
        // The path goes in with the file name at its end, and the fopen below relies on the folder
        // being there afterwards. The file stays empty, but it exists, which the test of the full
        // room counts on.
        if (create_multi_dir(path.c_str()) != 0) return -1;
        FILE* f = fopen(UnitPath(path).c_str(), "wb");
        if (!f) return -1;
        fclose(f);
        return 0;
    },
    .record_end = [] { out.Call("record end"); return 0; },
    .capture_start = [](const char* folder, const char* name, void (*)(int)) {
        out.Call(std::string("capture ") + folder + "/" + name);
        if (out.fail_record) return -1;
        // Makes the folder but no photo. The counts 1, 1 and then 2, 2 that the photo tests expect
        // therefore come from the counter file and not from files in the room.
        return create_multi_dir((std::string(folder) + "/" + name).c_str());
    },
    .capture_stop = [] { out.Call("capture stop"); return 0; },
    .playback_start = [](const char* path, int* seconds, void (*)(void)) {
        // Reports a length of ten seconds and drops the callback it is given, so no tick arrives
        // by itself: a test moves the time line by calling memo_vd_playback_second_step.
        out.Call(std::string("play ") + path);
        *seconds = 10;
        return 0;
    },
    .playback_pause = [] { out.Call("pause"); return 0; },
    .playback_continue = [] { out.Call("continue"); return 0; },
    .playback_close = [] { out.Call("close"); return 0; },
    .jpeg_show = [](const char* path) { out.Call(std::string("show ") + path); return 0; },
    .jpeg_stop = [] { out.Call("show stop"); return 0; },
    .server_start = [](int dev, int period) {
        // Device first, then period: a photo memo leaves "server 0 3" and a video memo "server 0
        // 12".
        out.Call("server " + std::to_string(dev) + " " + std::to_string(period));
        return out.fail_server ? -1 : 0;
    },
    .server_stop = [] { out.Call("server stop"); return 0; },
    .remote_link = [] { return out.remote == 0 ? 0 : -1; },
    .date_format = [] { return out.date_format.load(); },
    .osd_text = [](int x, int y, const char* text) {
        std::lock_guard<std::mutex> g(out.mu);
        // A second text at the same x and y replaces the first, so Text gives what was drawn there
        // last.
        out.osd[{x, y}] = text;
    },
    .osd_clear = [](int x, int y, int w, int h) {
        std::lock_guard<std::mutex> g(out.mu);
        // Removes the texts whose start point lies in the rectangle, with the right and bottom
        // edges excluded. The width of a text is not considered: one that starts left of x stays.
        // The loop header has no increment because erase already returns the next entry.
        for (auto it = out.osd.begin(); it != out.osd.end();)
            it = it->first.first >= x && it->first.first < x + w && it->first.second >= y &&
                         it->first.second < y + h
                     ? out.osd.erase(it)
                     : std::next(it);
    },
    .wait_ms = [](int) {},
    .mono_ms = [] { return out.mono.load(); },
    .wall = [] { return out.wall.load(); },
};
// Gives the memo storage the same wall clock that the task reads through kFakeEnv, so both agree
// on the present time.
time_t FakeWall() { return out.wall.load(); }

class MemoTask : public testing::Test {
protected:
    // The order counts: the records are cleared, the clock and the outside calls are replaced and
    // the serial link is opened before init_vdp_memo_task, because the task may use any of them as
    // soon as it runs.
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(out.mu);
            out.calls.clear();
            out.osd.clear();
            out.fail_record = 0;
            out.fail_server = 0;
            out.remote = -1;
            out.date_format = 0;
        }
        out.mono = 100000;
        // The memo names in the tests come from this moment: 2021-11-22 17:16:04 gives
        // 211122_171604.
        out.wall = Local(2021, 11, 22, 17, 16, 4);
        ASSERT_TRUE(UnitRuntime_Start());
        VideoService_ResetForTest();
        Monitor_Clear();
        Set_IPCallLink_Status(0);
        MemoStorage_ResetForTest();
        MemoStorage_SetClockForTest(FakeWall);
        MemoTask_SetEnvForTest(&kFakeEnv);
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        ASSERT_EQ(init_vdp_memo_task(), 0);
    }
    // The memo task ends first, while its outside calls and the simulator still exist; only then
    // does the environment go back to the default. The serial side is reset before the simulator
    // behind it is destroyed.
    void TearDown() override
    {
        MemoTask_ResetForTest();
        MemoTask_SetEnvForTest(nullptr);
        VdpUart_ResetForTest();
        sim.reset();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        MemoStorage_ResetForTest();
        VideoService_ResetForTest();
        Monitor_Clear();
        Set_IPCallLink_Status(0);
    }

    // An empty result means that no answer came within ms. Tests that expect silence pass 300,
    // since they have to sit out the whole wait.
    Bytes Ask(uint8_t type, uint8_t sub, const Bytes& data = {}, int ms = 5000) { return MemoAsk(*sim, type, sub, data, ms); }
    Bytes AskText(uint8_t type, uint8_t sub, const std::string& text) { return MemoAskText(*sim, type, sub, text, 5000); }
    // Result 0 is success. Result 1 comes with the counts 0, 0, both for a refusal and for a
    // delete that leaves no memo in the room.
    static Bytes Rsp(uint8_t type, uint8_t sub, uint8_t result, int unread, int total)
    {
        return MemoRsp(type, sub, result, unread, total);
    }
    // memo files in a room, the newest last, one minute apart
    void MakeMemos(const std::string& folder, const std::vector<std::string>& names)
    {
        fs::create_directories(root.Path(folder));
        // The file times depend on the place in the list and not on the names: three names get
        // 10:00, 10:01 and 10:02, all before the test's wall clock of 17:16:04. List the names
        // oldest first so that both orders agree.
        time_t t = Local(2021, 11, 22, 10, 0, 0);
        for (const std::string& n : names) {
            // dated before it is moved in: the task's photo list may read it at any moment
            root.WriteFile("/tmp/memo.part", "memo");
            struct utimbuf u = {t, t};
            utime(root.Path("/tmp/memo.part").c_str(), &u);
            fs::rename(root.Path("/tmp/memo.part"), root.Path(folder + "/" + n));
            t += 60;
        }
    }
    // Gives the whole messages; the tests compare byte 2 with CAMERA_MSG_ON and CAMERA_MSG_OFF.
    std::vector<Bytes> CameraRequests() const
    {
        std::vector<Bytes> r;
        for (const Received& m : sim->Messages())
            if (m.has_head && m.head.msg_target_id == OBJ_ID_CAMERA) r.push_back(m.bytes);
        return r;
    }
    // The mount directory alone makes the unit see a card. With it a local memo is a video under
    // /mnt/sdcard, without it a photo under /mnt/nand1-2.
    void Card() { fs::create_directories(root.Path(MEMO_SD_MOUNT)); }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
};

TEST_F(MemoTask, PhotoMemoAnswersCountsAndRefusesASecondStartWithinFiveSeconds)
{
    EXPECT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    // No card was made, so mode 0 takes a photo. The room had no counter file, hence the counts
    // start at 1, 1.
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    EXPECT_TRUE(out.Has("server 0 3"));
    EXPECT_TRUE(out.Has("capture /mnt/nand1-2/photo/0101/211122_171604.jpg"));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_MEMO);
    EXPECT_EQ(MemoTask_View().run.recording, 1u);
    EXPECT_EQ(MemoTask_View().run.remote, 0);
    EXPECT_EQ(root.ReadFile("/mnt/nand1-2/photo/0101/racord.dat"), "unread:0001\ntotal:0001\n");

    // The clock stands at 103000, 3000 ms after the first start, which is inside the five seconds.
    out.mono += 3000;
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 1, 0, 0));

    // the wall clock stepped back an hour: the guard is on the monotonic clock
    out.mono += 3001;
    // The monotonic clock is now at 106001: 6001 ms after the accepted start but only 3001 after
    // the refused one, so a refused start must not begin the five seconds anew. The name of the
    // new photo follows the wall clock back to 161604.
    out.wall = out.wall.load() - 3600;
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 2, 2));
    EXPECT_TRUE(out.Has("capture /mnt/nand1-2/photo/0101/211122_161604.jpg"));

    EXPECT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));
    EXPECT_TRUE(out.Has("capture stop"));
    EXPECT_TRUE(out.Has("server stop"));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
}

TEST_F(MemoTask, VideoMemoOnTheCardRecordsTenSeconds)
{
    Card();
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    EXPECT_TRUE(out.Has("server 0 12"));
    // The trailing 10 is the length in seconds handed to the recorder.
    EXPECT_TRUE(out.Has("record /mnt/sdcard/video/0101/211122_171604.avi 10"));
    EXPECT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));
    EXPECT_TRUE(out.Has("record end"));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
}

TEST_F(MemoTask, AVideoMemoKeepsItsRoomAtTwoHundred)
{
    Card();
    // The recorder's file gets the host's present time as its modification time. Counting the old
    // files back from the same clock puts them 3600 to 3401 seconds earlier, so the new memo is
    // the youngest.
    out.wall = time(nullptr);
    const std::string room = "/mnt/sdcard/video/0101";
    fs::create_directories(root.Path(room));
    for (int i = 0; i < MEMO_ROOM_MAX_FILES; i++) {
        char name[32];
        // Minutes and seconds come from i, so the names rise with the file times: 0 gives
        // 211101_100000 and 199 gives 211101_100319. The first file is the oldest by either
        // measure.
        snprintf(name, sizeof name, "211101_10%02d%02d.avi", i / 60, i % 60);
        root.WriteFile("/tmp/memo.part", "memo");
        const time_t t = out.wall.load() - 3600 + i;
        struct utimbuf u = {t, t};
        utime(root.Path("/tmp/memo.part").c_str(), &u);
        fs::rename(root.Path("/tmp/memo.part"), root.Path(room + "/" + name));
    }
    root.WriteFile(room + "/racord.dat", "unread:0000\ntotal:0200\n");
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    // The answer counts the new memo on top of the 200 and so says 201. Once 'B' has been
    // answered, the room and its counter file are back at 200.
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 201));
    EXPECT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));
    int files = 0;
    // The extension check keeps racord.dat out of the count; each comparison adds 0 or 1.
    for (const auto& e : fs::directory_iterator(root.Path(room))) files += e.path().extension() == ".avi";
    EXPECT_EQ(files, MEMO_ROOM_MAX_FILES);
    EXPECT_FALSE(fs::exists(root.Path(room + "/211101_100000.avi")));  // the oldest went
    EXPECT_EQ(root.ReadFile(room + "/racord.dat"), "unread:0001\ntotal:0200\n");
}

TEST_F(MemoTask, StartsThatAreRefused)
{
    // One start request with the state it meets. The table also holds two starts that are
    // accepted, which show where the refusals end.
    struct Row {
        const char* name;
        int monitor;          // monitor state before
        int call_link;        // call link status
        int remote;           // 0: the monitor shows multicast video
        int fail_server, fail_record;
        uint8_t mode;
        uint8_t result;
        int monitor_after;
    };
    // The rows build on each other through the counters: the accepted third and sixth rows answer
    // 1, 1 and 2, 2. The recorder's refusal between them must therefore leave the counts as they
    // were.
    const Row rows[] = {
        {"monitor held, no multicast video", MONITOR_REMOTE, 0, -1, 0, 0, 0, 1, MONITOR_REMOTE},
        {"call link busy, local mode", MONITOR_IDLE, 1, 0, 0, 0, 0, 1, MONITOR_IDLE},
        {"call link busy, remote mode", MONITOR_REMOTE, 1, 0, 0, 0, 1, 0, MONITOR_REMOTE},
        {"server refused", MONITOR_IDLE, 0, -1, 1, 0, 0, 1, MONITOR_IDLE},
        {"recorder refused", MONITOR_IDLE, 0, -1, 0, 1, 0, 1, MONITOR_IDLE},
        {"monitor held, multicast video", MONITOR_REMOTE, 0, 0, 0, 0, 0, 0, MONITOR_REMOTE},
        {"unknown mode", MONITOR_IDLE, 0, 0, 0, 0, 7, 1, MONITOR_IDLE},
    };
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    int total = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Sets the state directly instead of taking the monitor through its request functions, so
        // that a row can begin in any state.
        one_monitor.state.store(r.monitor);
        Set_IPCallLink_Status(uint8_t(r.call_link));
        out.remote = r.remote;
        out.fail_server = r.fail_server;
        out.fail_record = r.fail_record;
        // Moves past the five-second guard, so that a refusal has the row's own cause and not the
        // start before it.
        out.mono += 10000;
        if (r.result == 0) total++;
        const Bytes a = Ask(M_C_RECORD, 'A', {r.mode});
        EXPECT_EQ(a, r.result ? Rsp(M_C_RECORD, 'A', 1, 0, 0) : Rsp(M_C_RECORD, 'A', 0, total, total));
        EXPECT_EQ(Get_Monitor_State(), r.monitor_after);
        if (r.result == 0) {
            // Both accepted rows end up as remote memos: one asks for it with mode 1, the other
            // asks with mode 0 while the monitor shows multicast video.
            EXPECT_EQ(MemoTask_View().run.remote, 1);
            Ask(M_C_RECORD, 'B');
        }
    }
    // a failed recorder start stopped the server it had started
    EXPECT_TRUE(out.Has("server stop"));
}

TEST_F(MemoTask, BadRoomsAndShortRequestsAreRefusedOrDropped)
{
    TraceCapture traces;
    EXPECT_EQ(AskText(M_W_PARA, '&', "../x"), Rsp(M_W_PARA, '&', 1, 0, 0));
    // The refused room was not taken over, so the start has no room to record into.
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 1, 0, 0));
    EXPECT_FALSE(fs::exists(root.Path("/mnt/nand1-2/x")));
    EXPECT_FALSE(fs::exists(root.Path("/mnt/nand1-2/photo/x")));
    // Nothing outside was asked, not even the server: the room is checked before a start touches
    // any other module.
    EXPECT_TRUE(out.Calls().empty());

    // no NUL within the bytes, no mode byte: dropped without an answer
    EXPECT_TRUE(Ask(M_W_PARA, '&', {'0', '1'}, 300).empty());
    EXPECT_TRUE(Ask(M_C_RECORD, 'A', {}, 300).empty());
    EXPECT_TRUE(traces.Contains("too short, dropped"));
    // the playback tick comes only from the player, never from the line
    EXPECT_EQ(MemoTask_View().info_state, 0);
}

TEST_F(MemoTask, FormatAndDeleteTheRoom)
{
    EXPECT_EQ(Ask(M_C_SD_CARD, 'U'), Rsp(M_C_SD_CARD, 'U', 0, 0, 0));  // no card
    Card();
    EXPECT_EQ(Ask(M_C_SD_CARD, 'U'), Rsp(M_C_SD_CARD, 'U', 0, 0, 0));
    // Puts a program that exits with 1 in the place of the formatter under the unit root. The same
    // request was answered with 0 just before, so the 1 below is that failure passed on.
    root.WriteFile("/bin/mkfs.vfat", "#!/bin/sh\nexit 1\n");
    chmod(root.Path("/bin/mkfs.vfat").c_str(), 0755);
    EXPECT_EQ(Ask(M_C_SD_CARD, 'U'), Rsp(M_C_SD_CARD, 'U', 1, 0, 0));

    MakeMemos("/mnt/sdcard/video/0101", {"211122_100000.avi"});
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    // Ends in a NUL, so it is not dropped for being too short. It names another room than the one
    // set, and the request gets no answer and deletes nothing.
    Bytes other = {'0', '2', 0};
    EXPECT_TRUE(Ask(M_C_SD_CARD, 'S', other, 300).empty());
    EXPECT_TRUE(fs::exists(root.Path("/mnt/sdcard/video/0101/211122_100000.avi")));
    EXPECT_EQ(AskText(M_C_SD_CARD, 'S', "0101"), Rsp(M_C_SD_CARD, 'S', 0, 0, 0));
    EXPECT_FALSE(fs::exists(root.Path("/mnt/sdcard/video/0101")));
}

TEST_F(MemoTask, PlaybackWalksTheRoomWithItsInformationLines)
{
    Card();
    const std::string room = "/mnt/sdcard/video/0101";
    // The newest memo gets index 1, so the list runs against this order: 211122 is [1/3] and
    // 211120 is [3/3].
    MakeMemos(room, {"211120_080000.avi", "211121_090000.avi", "211122_171604.avi"});
    root.WriteFile(room + "/racord.dat", "unread:0002\ntotal:0003\n");

    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'b', {}, 300).empty());  // no record list yet
    // The answer carries the unread count as it stood before the playback, 2 of 3. The counter
    // file is set to 0 unread by the playback itself, as checked further down.
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 2, 3));
    // The lines are drawn after the answer, so they need a wait. The time line is the one to wait
    // for because the other two are read afterwards without a wait and have to be there by then.
    ASSERT_TRUE(WaitUntil([] { return out.Text(80, 50) != ""; }));
    EXPECT_TRUE(out.Has("play " + room + "/211122_171604.avi"));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_PLAYBACK);
    EXPECT_EQ(out.Text(80, 10), "0101");
    EXPECT_EQ(out.Text(180, 10), "[1/3]    211122_171604.avi");
    EXPECT_EQ(out.Text(80, 50), "21/11/22 17:16:04");
    ASSERT_TRUE(WaitUntil([&] { return !CameraRequests().empty(); }));
    EXPECT_EQ(CameraRequests()[0][2], CAMERA_MSG_ON);
    ASSERT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_NormalFlashing; }));
    EXPECT_EQ(root.ReadFile(room + "/racord.dat"), "unread:0000\ntotal:0003\n");

    // the player's ticks advance the time line
    memo_vd_playback_second_step();
    memo_vd_playback_second_step();
    EXPECT_TRUE(WaitUntil([] { return out.Text(80, 50) == "21/11/22 17:16:06"; }));

    EXPECT_EQ(Ask(M_C_PLAYBACK, 'b'), Rsp(M_C_PLAYBACK, 'b', 0, 0, 3));
    EXPECT_EQ(MemoTask_View().playback.state, MEMO_PLAY_AVI_PAUSED);
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'c'), Rsp(M_C_PLAYBACK, 'c', 0, 0, 3));
    EXPECT_EQ(MemoTask_View().playback.state, MEMO_PLAY_AVI);

    // next, next, and past the last the newest again; previous below the first: the last
    const char* next[] = {"211121_090000.avi", "211120_080000.avi", "211122_171604.avi"};
    for (const char* n : next) {
        EXPECT_EQ(Ask(M_C_PLAYBACK, 'd'), Rsp(M_C_PLAYBACK, 'd', 0, 0, 3));
        // Looks at the last call rather than at Has: the newest memo was already played at the
        // start, and the third step must play it again.
        EXPECT_TRUE(WaitUntil([&] { return out.Calls().back() == "play " + room + "/" + n; })) << n;
    }
    // The steps before went from index 1 to 2, 3 and back to 1, so one step back from there lands
    // on 3 of 3.
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'e'), Rsp(M_C_PLAYBACK, 'e', 0, 0, 3));
    EXPECT_TRUE(WaitUntil([] {
        return out.Text(180, 10) == "[3/3]    211120_080000.avi" && out.Text(80, 50) == "21/11/20 08:00:00";
    }));

    // The texts are read right after the answer without a wait, so the lines have to be cleared,
    // and for 'l' drawn again, before the task answers.
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'k'), Rsp(M_C_PLAYBACK, 'k', 0, 0, 3));
    EXPECT_EQ(out.Text(80, 10), "");
    EXPECT_EQ(out.Text(80, 50), "");
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'l'), Rsp(M_C_PLAYBACK, 'l', 0, 0, 3));
    EXPECT_EQ(out.Text(80, 10), "0101");

    EXPECT_EQ(Ask(M_C_PLAYBACK, 'g'), Rsp(M_C_PLAYBACK, 'g', 0, 0, 3));
    // The answer to 'g' may come before the link is released, so the state, and with it the LED,
    // is waited for.
    EXPECT_TRUE(WaitUntil([] { return Get_Monitor_State() == MONITOR_IDLE; }));
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_LightOFF; }));
    EXPECT_EQ(CameraRequests().back()[2], CAMERA_MSG_OFF);
    EXPECT_EQ(out.Calls().back(), "close");
    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'd', {}, 300).empty());  // the list is gone
}

TEST_F(MemoTask, UnreadMemosAreCountedAsTheyAreReached)
{
    const std::string room = "/mnt/nand1-2/photo/0101";
    MakeMemos(room, {"211120_080000.jpg", "211121_090000.jpg", "211122_171604.jpg"});
    root.WriteFile(room + "/racord.dat", "unread:0005\ntotal:0009\n");  // counters out of step
    // The file claims 5 unread of 9, but the room holds three memos, so both counts come down to
    // 3.
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 3, 3));
    EXPECT_TRUE(WaitUntil([] { return out.Text(80, 50) != ""; }));
    EXPECT_TRUE(out.Has("show " + room + "/211122_171604.jpg"));
    // all three were unread and reached at once: the answers count none left
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'd'), Rsp(M_C_PLAYBACK, 'd', 0, 0, 3));
    EXPECT_EQ(root.ReadFile(room + "/racord.dat"), "unread:0000\ntotal:0003\n");
    // deleting the shown one: total and unread one less, never below 0
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'f'), Rsp(M_C_PLAYBACK, 'f', 0, 0, 2));
    EXPECT_FALSE(fs::exists(root.Path(room + "/211121_090000.jpg")));
    // Removes the whole room with its counter file. With no memo left the answer is 1, 0, 0 and
    // the playback ends.
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'j'), Rsp(M_C_PLAYBACK, 'j', 1, 0, 0));
    EXPECT_FALSE(fs::exists(root.Path(room)));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);
}

TEST_F(MemoTask, DeletingTheOnlyMemoEndsThePlayback)
{
    const std::string room = "/mnt/nand1-2/photo/0101";
    MakeMemos(room, {"211122_171604.jpg"});
    // Without a counter file the room still lists its one photo, counted as read: 0 unread of 1.
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 0, 1));
    EXPECT_EQ(Ask(M_C_PLAYBACK, 'f'), Rsp(M_C_PLAYBACK, 'f', 1, 0, 0));
    EXPECT_TRUE(WaitUntil([] { return Get_Monitor_State() == MONITOR_IDLE; }));  // released after the answer
    // Two requests are expected, the camera on for the playback and off at its end. Waiting for
    // the second keeps back() from reading the first.
    EXPECT_TRUE(WaitUntil([&] { return CameraRequests().size() >= 2; }));
    EXPECT_EQ(CameraRequests().back()[2], CAMERA_MSG_OFF);
    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'b', {}, 300).empty());
}

TEST_F(MemoTask, PlaybackRefusedWithoutMemosOrWhileTheMonitorIsBusy)
{
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 1, 0, 0));
    MakeMemos("/mnt/nand1-2/photo/0101", {"211122_171604.jpg"});
    // The room now has a memo, so this refusal comes from the monitor and not from an empty room.
    one_monitor.state.store(MONITOR_SERVER);
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 1, 0, 0));
    // A refused 'a' leaves no record list behind, and steps without a list are dropped without an
    // answer.
    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'd', {}, 300).empty());
    EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "../0101"), Rsp(M_C_PLAYBACK, 'a', 1, 0, 0));
}

TEST_F(MemoTask, TheTimeLineFollowsTheDateFormat)
{
    MakeMemos("/mnt/nand1-2/photo/0101", {"211122_171604.jpg"});
    // One name, 211122_171604, in three orders: format 1 puts the day first and 2 the month, both
    // with a four-digit year, while 0 puts a two-digit year first.
    const std::pair<int, const char*> rows[] = {
        {1, "22/11/2021 17:16:04"}, {2, "11/22/2021 17:16:04"}, {0, "21/11/22 17:16:04"}};
    for (const auto& [format, text] : rows) {
        SCOPED_TRACE(format);
        out.date_format = format;
        EXPECT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 0, 1));
        EXPECT_TRUE(WaitUntil([&] { return out.Text(80, 50) == text; }));
        // Ends the playback before the next row, so that each format is used by a fresh start and
        // the monitor is free for it.
        EXPECT_EQ(Ask(M_C_PLAYBACK, 'g'), Rsp(M_C_PLAYBACK, 'g', 0, 0, 1));
    }
}

TEST_F(MemoTask, OnlySeventeenCharacterAviOrJpgNamesArePlayed)
{
    ASSERT_EQ(create_video_record_filedir("0101", MEMO_KIND_NAND), 0);
    // A valid name has 17 characters and its NUL, 18 bytes together. This one fills them without
    // an end, so a check that looked for the NUL any further would read past the array.
    char unended[18];
    memset(unended, 'a', sizeof unended);  // no NUL within the 18 bytes a name may take
    const struct {
        const char* why;
        const char* name;
        const char* call;  // what the player or JPEG engine was asked, "" for nothing
    } rows[] = {
        {"video", "211122_171604.avi", "play /mnt/nand1-2/photo/0101/211122_171604.avi"},
        {"photo", "211122_171604.jpg", "show /mnt/nand1-2/photo/0101/211122_171604.jpg"},
        {"other extension", "211122_171604.png", ""},
        {"no dot", "211122_171604xavi", ""},
        {"sixteen characters", "211122_17160.avi", ""},
        {"eighteen characters", "211122_1716045.avi", ""},
        {"empty", "", ""},
        {"no end", unended, ""},
        {"none", nullptr, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Taken after the previous row's stop, so the calls of that stop do not count against this
        // row.
        const size_t before = out.Calls().size();
        EXPECT_EQ(memo_video_playback_start(r.name, 0), r.call[0] ? 0 : -1);
        const std::vector<std::string> calls = out.Calls();
        // Refused names must not reach the player or the JPEG engine at all; accepted ones cause
        // exactly one call.
        EXPECT_EQ(calls.size(), before + (r.call[0] ? 1 : 0));
        if (r.call[0] && calls.size() > before) {
            EXPECT_EQ(calls.back(), r.call);
        }
        memo_vd_playback_stop();
    }
}

// ---- the waiting entry points ----

class MemoHandOver : public MemoTask {
protected:
    void SetUp() override
    {
        // The base fixture comes first because it resets the shared modules and starts the memo
        // task that the runner's closures talk to.
        MemoTask::SetUp();
        monitor = std::make_unique<TaskRunner>(&task_monitor);
        ASSERT_TRUE(monitor->ok());
    }
    void TearDown() override
    {
        // Ends the monitor task before the base resets the task table and the modules it uses.
        monitor.reset();
        MemoTask::TearDown();
    }
    // a local photo memo records
    void Record()
    {
        ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
        ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    }
    std::unique_ptr<TaskRunner> monitor;
};

TEST_F(MemoHandOver, CloseMemoIsAnsweredToTheLockHolderPastAStaleAnswer)
{
    Record();
    const uint8_t stale[] = {MSG_ID_MONITOR, MSG_ID_MEMO, 0x84, 'E', 1};
    // Puts an answer with result 1 in front of the real one. Expecting 0 below shows that the wait
    // passes over what was already queued.
    ASSERT_EQ(API_PostTaskReply(MSG_ID_MONITOR, stale, sizeof stale), 0);
    int rc = -9;
    long ms = 0;
    monitor->Run([&] {
        // The requester holds the monitor lock for the whole wait. If the memo task needed this
        // lock to end the memo, neither side could go on and the wait would run out.
        std::lock_guard<std::mutex> g(MonitorObj_Lock);
        const auto t0 = Clock::now();
        rc = CloseMemo_ByMonlink();
        ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    });
    EXPECT_EQ(rc, 0);
    EXPECT_LT(ms, MEMO_CLOSE_RECORD_WAIT_MS);
    EXPECT_TRUE(out.Has("capture stop"));
    EXPECT_TRUE(out.Has("server stop"));
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
    // 'E' leaves the link to the requester
    EXPECT_EQ(Get_Monitor_State(), MONITOR_MEMO);
}

TEST_F(MemoHandOver, ClosePlaybackIsAnsweredAndKeepsTheLink)
{
    MakeMemos("/mnt/nand1-2/photo/0101", {"211122_171604.jpg"});
    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 0, 1));
    // an answer left over from an earlier close: the wait is for the answer to this one
    const uint8_t stale[] = {MSG_ID_MONITOR, MSG_ID_MEMO, 0x86, 'i', 1};
    ASSERT_EQ(API_PostTaskReply(MSG_ID_MONITOR, stale, sizeof stale), 0);
    int rc = -9;
    monitor->Run([&] {
        std::lock_guard<std::mutex> g(MonitorObj_Lock);
        rc = ClosePlayback_ByMonlink();
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.Has("show stop"));
    // Like 'E' for a recording, 'i' ends the playback but leaves the monitor state alone, so that
    // the requester can take the link over itself.
    EXPECT_EQ(Get_Monitor_State(), MONITOR_PLAYBACK);
    EXPECT_TRUE(WaitUntil([&] { return sim->Led(LED_VIDEO).pattern == LED_STATUS_LightOFF; }));
    EXPECT_TRUE(Ask(M_C_PLAYBACK, 'd', {}, 300).empty());
}

TEST_F(MemoHandOver, NoAnswerFullQueueAndNoTask)
{
    MemoTask_ResetForTest();  // nobody serves task 121 now
    int rc = -9;
    long ms = 0;
    monitor->Run([&] {
        const auto t0 = Clock::now();
        rc = ClosePlayback_ByMonlink();
        ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    });
    EXPECT_EQ(rc, -1);
    // With nobody to answer, the call must sit out its full wait before it gives up; 50 ms are
    // allowed for timer inaccuracy.
    EXPECT_GE(ms, MEMO_CLOSE_PLAYBACK_WAIT_MS - 50);

    const uint8_t filler[5] = {MSG_ID_MEMO, 0, M_R_PARA, 0, 0};
    // Nothing takes from the queue any more, so posting goes on until the queue is full and
    // refuses. The close below then fails at the push and not after a wait.
    while (API_PostTaskRequest(MSG_ID_MEMO, filler, sizeof filler) == 0) {
    }
    TraceCapture traces;
    monitor->Run([&] { rc = CloseMemo_ByMonlink(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(traces.Contains("push_vdp_common_queue just full"));

    // from a thread that is no task: posted, not awaited
    while (task_memo.p_msg_buf->embosQ.MsgCnt > 0) {
        uint8_t* m = nullptr;
        pop_vdp_common_queue(task_memo.p_msg_buf, &m, 1);
        purge_vdp_common_queue(task_memo.p_msg_buf);
    }
    // The test thread has no task queue of its own to be answered on, so the call returns 0 once
    // the request is queued, even though no task serves it.
    EXPECT_EQ(CloseMemo_ByMonlink(), 0);
    EXPECT_EQ(task_memo.p_msg_buf->embosQ.MsgCnt, 1);
}

TEST_F(MemoHandOver, MonitorUsersEndTheMemo)
{
    // the co-processor clears the monitor while a memo records
    Record();
    monitor->Run([] { Monitor_YqSrClear_Deal(); });
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_IDLE);

    // a watch request of the co-processor ends the recording and is refused
    out.mono += 10000;
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 2, 2));
    int rc = -9;
    monitor->Run([&] { rc = open_monitor_client_remote(0x0100007f, 0, MON_APPLY_MONITOR, 1, 30, 0); });
    // The requester gets -1 although its request has already ended the recording.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(MemoTask_View().run.recording, 0u);

    // the SIP video takes the monitor from a playback
    MakeMemos("/mnt/nand1-2/photo/0101", {"211122_100000.jpg"});
    // The two recordings raised the counters to 2, 2 but left no photo on the disk. The one file
    // made here is all the room holds, so both counts come down to 1.
    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 1, 1));
    monitor->Run([&] { rc = req_kelpdrome_monlink(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Get_Monitor_State(), MONITOR_SIP_VIDEO);
    EXPECT_EQ(MemoTask_View().playback.state, MEMO_PLAY_IDLE);
}

TEST_F(MemoHandOver, MemoFromAPlaybackStopsItFirst)
{
    MakeMemos("/mnt/nand1-2/photo/0101", {"211122_100000.jpg"});
    ASSERT_EQ(AskText(M_C_PLAYBACK, 'a', "0101"), Rsp(M_C_PLAYBACK, 'a', 0, 0, 1));
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    const auto t0 = Clock::now();
    // The photo that was just played counts as read, so the new memo makes it 1 unread of 2.
    EXPECT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 2));
    // the memo task stopped its own playback rather than waiting for itself
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 1900);
    EXPECT_TRUE(out.Has("show stop"));
    EXPECT_EQ(Get_Monitor_State(), MONITOR_MEMO);
}

TEST_F(MemoHandOver, ClientVideoOffEndsARemoteMemoOnly)
{
    // Local to the test, so this runner is gone before TearDown resets the modules it uses.
    auto control = std::make_unique<TaskRunner>(&task_control);
    ASSERT_TRUE(control->ok());
    // a local memo goes on
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {0}), Rsp(M_C_RECORD, 'A', 0, 1, 1));
    control->Run([] { Survey_VideoClientOff(nullptr, 0); });
    // an answered request after it: an end posted by the notice would have been served first
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    EXPECT_EQ(MemoTask_View().run.recording, 1u);
    ASSERT_EQ(Ask(M_C_RECORD, 'B'), Rsp(M_C_RECORD, 'B', 0, 0, 0));

    // a memo of the client video ends with it
    one_monitor.state.store(MONITOR_REMOTE);
    out.remote = 0;
    out.mono += 10000;
    ASSERT_EQ(Ask(M_C_RECORD, 'A', {1}), Rsp(M_C_RECORD, 'A', 0, 2, 2));
    EXPECT_EQ(Memo_RecordingRemote(), 1);
    control->Run([] { Survey_VideoClientOff(nullptr, 0); });
    // answered after the end the notice posted, which clears the run record before it stops
    // the capture
    ASSERT_EQ(AskText(M_W_PARA, '&', "0101"), Rsp(M_W_PARA, '&', 0, 0, 0));
    EXPECT_EQ(MemoTask_View().run.recording, 0u);
    EXPECT_EQ(out.Calls().back(), "capture stop");  // the server was never started
}

}  // namespace
