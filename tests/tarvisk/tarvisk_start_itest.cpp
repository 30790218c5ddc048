// The real tarvisk program in a network namespace, on its own unit root, with the simulated
// co-processor on the serial line: the key probe, the start order's services, the LED and
// sound test, and the JPEG record and playback loop through the PC camera, the JPEG engine
// and the frame buffer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coproc_sim/coproc_sim.h"
#include "peer_station/peer_station.h"
#include "support/frame_code.h"
#include "support/jpeg_judge.h"
#include "support/netns.h"
#include "support/screen_png.h"
#include "support/station_process.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using coproc_sim::CoprocSim;
using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// The sockets a process holds: the UDP ports bound, and how many are TCP or Unix sockets.
struct ProcSockets {
    std::set<unsigned> udp_ports;
    int tcp = 0;
    int unix_sockets = 0;
};

// inode -> the table row's text, for the rows of /proc/PID/net/NAME
std::map<std::string, std::string> InodeRows(pid_t pid, const char* name, int inode_column)
{
    std::map<std::string, std::string> rows;
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + name);
    std::string line;
    std::getline(in, line);  // the head
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> col;
        for (std::string c; f >> c;) col.push_back(c);
        if (int(col.size()) > inode_column) rows[col[size_t(inode_column)]] = line;
    }
    return rows;
}

ProcSockets SocketsOf(pid_t pid)
{
    ProcSockets s;
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fd_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char link[128];
            const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            const std::string l(link, size_t(n));
            if (l.rfind("socket:[", 0) == 0) inodes.insert(l.substr(8, l.size() - 9));
        }
        closedir(d);
    }
    // udp and tcp: "sl local_address rem_address st ... uid timeout inode"; unix: "... Inode Path"
    std::map<std::string, std::string> udp = InodeRows(pid, "udp", 9), tcp = InodeRows(pid, "tcp", 9),
                                       tcp6 = InodeRows(pid, "tcp6", 9), unx = InodeRows(pid, "unix", 6);
    for (const std::string& i : inodes) {
        if (auto u = udp.find(i); u != udp.end()) {
            std::istringstream f(u->second);
            std::string sl, local;
            f >> sl >> local;
            s.udp_ports.insert(unsigned(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
        s.tcp += int(tcp.count(i) + tcp6.count(i));
        s.unix_sockets += int(unx.count(i));
    }
    return s;
}

std::string PortsText(const ProcSockets& s)
{
    std::string t;
    for (unsigned p : s.udp_ports) t += std::to_string(p) + " ";
    return t + "/ tcp " + std::to_string(s.tcp) + " / unix " + std::to_string(s.unix_sockets);
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    const std::string t = Test_ReadText(path);
    return std::vector<uint8_t>(t.begin(), t.end());
}

// the body of a WAV file's "data" chunk (empty when there is none)
std::vector<uint8_t> WavData(const std::vector<uint8_t>& f)
{
    for (size_t at = 12; at + 8 <= f.size();) {
        const uint32_t len = uint32_t(f[at + 4] | f[at + 5] << 8 | f[at + 6] << 16 | uint32_t(f[at + 7]) << 24);
        if (std::string(f.begin() + long(at), f.begin() + long(at) + 4) == "data")
            return std::vector<uint8_t>(f.begin() + long(at) + 8, f.begin() + long(std::min<size_t>(f.size(), at + 8 + len)));
        at += 8 + len + (len & 1);
    }
    return {};
}

// PSNR of the screen picture against a decoded picture scaled to fill it, as the engine does
double ScreenPsnr(const std::string& png, const JudgedJpeg& pic)
{
    std::vector<uint8_t> shown;
    int w = 0, h = 0;
    if (!pic.ok || !ScreenPng_Read(png, &shown, &w, &h) || w != 640 || h != 480) return 0;
    const std::vector<uint16_t> want565 = Judge_ScaleTo565(pic, 640, 480);
    const std::vector<uint8_t> want = Judge_565ToRgb(want565.data(), want565.size());
    return Judge_Psnr(shown.data(), want.data(), shown.size());
}

// the camera's frame number in a photo (-1 when it does not read)
int PhotoFrame(const std::string& host_path)
{
    const JudgedJpeg p = Judge_DecodeJpegFile(host_path, true);
    if (!p.ok) return -1;
    const std::vector<uint8_t> y = Judge_Channel(p.px, 0);
    return FrameCode_Read(y.data(), p.w, p.h);
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class TarviskStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(0, sim->Open());
        tarvisk = std::make_unique<StationProcess>(*lan, 0, root, "tarvisk");
    }
    void TearDown() override
    {
        if (tarvisk) tarvisk->Stop();
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<StationProcess> tarvisk;
};

// A key held at start ends the program after its first read, with status 0, before anything
// else exists: nothing on the serial line, no trace but the device's. How long the exit takes
// is no judge: starting a sanitised process on a loaded machine takes seconds by itself, and the
// 19 records left unread show that no second read came.
TEST_F(TarviskStart, AKeyHeldAtStartEndsItAtOnce)
{
    const int key = open(root.Path("/dev/JOV_GPIO").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(key, 0) << "the unit root has the key device";
    std::vector<uint8_t> records;
    for (int i = 0; i < 20; i++) records.insert(records.end(), {7, 1, 3, 0});
    ASSERT_EQ(ssize_t(records.size()), write(key, records.data(), records.size()));

    std::string why;
    ASSERT_TRUE(tarvisk->Launch(&why)) << why;
    int status = -1;
    // without the key the program never ends by itself: the bound only keeps a fault from
    // hanging the test
    ASSERT_TRUE(tarvisk->WaitExit(&status, 60000)) << tarvisk->Traces();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // one read of 4 bytes took the first record: the other 19 are still in the device
    uint8_t left[128];
    EXPECT_EQ(ssize_t(19 * 4), read(key, left, sizeof left));
    close(key);
    // no task, timer or port traced its start, and nothing failed on the way out
    EXPECT_EQ("----------JOV_GPIO file open ok!-----------\n", tarvisk->Traces());
    EXPECT_TRUE(sim->Wire().empty()) << "nothing reached the serial line";
}

// A key device that reports nothing delays the start by 20 reads; then every service of the
// start order runs: a property read on port 25008 as soon as it is bound is answered, the
// ports are the five UDP ones, both LED frames and tune 5 come out, a ring scene from the
// co-processor plays after it, and the loop writes test.jpg again and again and shows it on
// the screen.
TEST_F(TarviskStart, ASilentKeyDeviceDelaysTheStartThenTheTestRuns)
{
    PeerStation tool(PeerStationConfig{.listen_port = 25008, .send_port = 25008});
    int rc = -1;
    lan->RunIn(1, [&] { rc = tool.Start(); });
    ASSERT_EQ(0, rc);

    const Clock::time_point t0 = Clock::now();
    std::string why;
    ASSERT_TRUE(tarvisk->Launch(&why)) << why;
    ASSERT_TRUE(WaitUntil([&] { return tarvisk->Traces().find("keyType=") != std::string::npos; }, 10000))
        << tarvisk->Traces();
    EXPECT_GE(MsSince(t0), 200) << "20 reads 10 ms apart come first";
    EXPECT_NE(std::string::npos, tarvisk->Traces().find("----------JOV_GPIO file open ok!-----------\n"
                                                        "keyType=0, keydata=0, keyStatus=0\n"));

    // port 25008 is bound before its task runs: what arrives meanwhile waits for the task
    const pid_t pid = tarvisk->pid();
    ASSERT_TRUE(WaitUntil([&] { return SocketsOf(pid).udp_ports.count(25008) > 0; }, 20000)) << tarvisk->Traces();
    PeerPacket answer;
    EXPECT_EQ(0, tool.SendRequest(lan->IpNet(0), 0x1101, {0x01, 0xFF, 0xFF, 0, 0, 2, 0, 0, 0}, &answer, 7100));
    EXPECT_EQ(0x1181, answer.cmd);
    tool.Stop();

    ASSERT_TRUE(WaitUntil([&] { return tarvisk->Traces().find("tarvisk: started") != std::string::npos; }, 30000))
        << tarvisk->Traces();
    std::string t = tarvisk->Traces();
    const size_t at = t.find("soft timers registered");
    int timers = -1, slots = -1;
    ASSERT_EQ(2, sscanf(t.c_str() + t.rfind("; ", at) + 2, "%d of %d", &timers, &slots)) << t;
    EXPECT_EQ(20, slots);
    EXPECT_LE(timers, 20);
    EXPECT_EQ(std::string::npos, t.find("timer slots are taken")) << t;
    // every step of the start order ran
    EXPECT_EQ(std::string::npos, t.find("[E]-[main]-")) << t;
    EXPECT_EQ(std::string::npos, t.find("[E]-[start_up]-")) << t;

    const ProcSockets s = SocketsOf(pid);
    for (unsigned port : {25000u, 25008u, 25007u, 28000u, 28001u})
        EXPECT_TRUE(s.udp_ports.count(port)) << port << " in " << PortsText(s);
    EXPECT_EQ(0, s.tcp) << PortsText(s);
    EXPECT_EQ(0, s.unix_sockets) << PortsText(s);

    // the two LED frames: all LEDs fast flashing in debug start (15) and debug going (0)
    const std::vector<std::vector<uint8_t>> leds = {{118, 0, 1, 0, 1, 2, 15, 15, 0}, {118, 0, 1, 0, 2, 2, 15, 0, 0}};
    std::vector<std::vector<uint8_t>> got;
    for (const coproc_sim::Received& m : sim->Messages())
        if (m.has_head && m.head.msg_target_id == 118 && m.bytes.size() == 9 && m.bytes[4] != 0) got.push_back(m.bytes);
    EXPECT_EQ(leds, got);

    // tune 5 played whole, exactly its data chunk
    const std::vector<uint8_t> tune = WavData(ReadBytes(root.Path("/mnt/nand1-2/rings/ring5.wav")));
    ASSERT_FALSE(tune.empty());
    EXPECT_TRUE(WaitUntil([&] { return ReadBytes(root.Path("/tmp/sound/default0.out.raw")) == tune; }, 20000))
        << ReadBytes(root.Path("/tmp/sound/default0.out.raw")).size() << " bytes played of " << tune.size();
    // the first ring after it plays: scene 7 from the co-processor, prompt tune 100 once
    const std::vector<uint8_t> prompt = WavData(ReadBytes(root.Path("/mnt/nand1-2/rings/ring100.wav")));
    ASSERT_TRUE(sim->Send({2, 0, 3, 0, 1, 7}));
    EXPECT_TRUE(WaitUntil([&] { return ReadBytes(root.Path("/tmp/sound/default0.out.raw")) == prompt; }, 20000))
        << ReadBytes(root.Path("/tmp/sound/default0.out.raw")).size() << " bytes played of " << prompt.size();

    // test.jpg is written again and again with newer camera frames, and the screen shows it
    const std::string photo = root.Path("/tmp/core_test/test.jpg"), png = root.Path("/tmp/screen.png");
    std::vector<int> frames;
    EXPECT_TRUE(WaitUntil([&] {
        const int f = PhotoFrame(photo);
        if (f >= 0 && (frames.empty() || f != frames.back())) frames.push_back(f);
        return frames.size() >= 4;
    }, 20000)) << "frames seen: " << frames.size();
    for (size_t i = 1; i < frames.size(); i++) EXPECT_GT(frames[i], frames[i - 1]) << i;
    double best = 0;
    EXPECT_TRUE(WaitUntil([&] {
        best = std::max(best, ScreenPsnr(png, Judge_DecodeJpegFile(photo)));
        return best >= 30.0;
    }, 10000)) << "PSNR " << best;
    EXPECT_TRUE(tarvisk->Alive()) << tarvisk->Traces();
}

// Without a key device the start goes on at once; a camera that delivers no frame leaves
// test.jpg unwritten, every playback shows the decoder's fallback picture and the loop runs on.
TEST_F(TarviskStart, WithoutKeyDeviceOrCameraFramesTheLoopShowsTheFallback)
{
    ASSERT_EQ(0, unlink(root.Path("/dev/JOV_GPIO").c_str()));
    setenv("STATION_CAMERA_FRAMES", "0", 1);
    std::string why;
    const bool started = tarvisk->Start(&why);
    unsetenv("STATION_CAMERA_FRAMES");
    ASSERT_TRUE(started) << why;
    std::string t = tarvisk->Traces();
    EXPECT_EQ(std::string::npos, t.find("JOV_GPIO file open ok!")) << t;
    EXPECT_NE(std::string::npos, t.find("keyType=0, keydata=0, keyStatus=0")) << t;

    const JudgedJpeg fallback = Judge_DecodeJpegFile(root.Path("/mnt/nand1-2/res/background.jpg"));
    ASSERT_TRUE(fallback.ok) << "the unit root carries the fallback picture";
    const std::string shown = "JPEG_BACKGROUND = /mnt/nand1-2/res/background.jpg";
    EXPECT_TRUE(WaitUntil([&] { return Count(tarvisk->Traces(), shown) >= 3; }, 20000)) << tarvisk->Traces();
    double psnr = 0;
    EXPECT_TRUE(WaitUntil([&] { return (psnr = ScreenPsnr(root.Path("/tmp/screen.png"), fallback)) >= 30.0; }, 10000))
        << "PSNR " << psnr;
    t = tarvisk->Traces();
    EXPECT_NE(std::string::npos, t.find(" V4L fail")) << t;
    EXPECT_FALSE(root.Exists("/tmp/core_test/test.jpg"));
    EXPECT_TRUE(tarvisk->Alive()) << t;
}

}  // namespace
