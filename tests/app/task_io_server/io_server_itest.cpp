// ctest: tsan
// The parameter server as its peers see it: the unit in one network namespace with its
// property instance on port 25008 and its serial link to the co-processor simulator on a
// pseudo-terminal, a PC tool (peer station) in another namespace on the same bridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/task_io_server/io_property.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "coproc_sim/coproc_sim.h"
#include "io_table_fixture.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;
using io_fixture::RowOf;
using io_fixture::TableText;

// High byte first, the order that numbers have on the LAN: 0x1234 gives 12 34.
Bytes Be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// a property command payload: low byte of the command, device, property, bytes, start, data
Bytes Cmd(uint16_t cmd, uint16_t device, uint16_t property, uint8_t bytes, uint8_t start, const Bytes& data = {})
{
    Bytes p = {uint8_t(cmd)};
    for (uint8_t b : Be16(device)) p.push_back(b);
    for (uint8_t b : Be16(property)) p.push_back(b);
    p.push_back(bytes);
    p.push_back(start);
    p.insert(p.end(), data.begin(), data.end());
    // A read without data still carries two zero bytes: 2 bytes of property 0 are asked for with
    // 01 FF FF 00 00 02 00 00 00.
    if (cmd == IO_CMD_READ && data.empty()) p.insert(p.end(), {0, 0});
    return p;
}

// the answer payload of 0x1181 / 0x1182: result and value
struct Answer {
    bool came = false;
    uint16_t device = 0, property = 0;
    // No byte on the wire can give -1, so an answer that never came or was too short cannot pass
    // for result 0.
    int len = -1, result = -1;
    Bytes value;
};

Answer Parse(const PeerPacket& p)
{
    Answer a;
    a.came = true;
    // A payload under 8 bytes has no complete head: came is true but the other fields keep their
    // defaults. Byte 6, the start, is passed over, and the value is what follows byte 7, whatever
    // length byte 5 claims.
    if (p.payload.size() < 8) return a;
    a.device = uint16_t(p.payload[1] << 8 | p.payload[2]);
    a.property = uint16_t(p.payload[3] << 8 | p.payload[4]);
    a.len = p.payload[5];
    a.result = p.payload[7];
    a.value.assign(p.payload.begin() + 8, p.payload.end());
    return a;
}

// the requests object 101 received: (type, start, len)
struct Piece {
    int type, start, len;
    bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Piece& p)
{
    return o << "{" << p.type << "," << p.start << "," << p.len << "}";
}

// Puts both partners round a running unit: the peer station in namespace 1 and the co-processor
// simulator on the serial link, with the unit's sockets and threads in namespace 0. A test calls
// StartTask with its working file, sends requests over the LAN or the link, and checks the
// answers, the property files, the traces and the pieces that reached the simulator. The unit
// works in its own threads, so a change that no answer confirms has to be waited for. Tables,
// queues and link are global to the process, and TearDown resets them.
class IoServerLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On a skip lan stays null, which TearDown takes as the sign that nothing was started.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces cannot be made here";
        lan = std::make_unique<NetLan>(2);
        unit_ip = lan->IpNet(0);
        ASSERT_TRUE(UnitRuntime_Start());
        IoServer_ResetForTest();
        root.WriteFile(IO_DATA_DEFAULT_TABLE, TableText());
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(sim->Open(), 0);
        peer = std::make_unique<PeerStation>(
            PeerStationConfig{.listen_port = 25008, .send_port = 25008, .ifname = "eth0", .framed = true});
        lan->RunIn(1, [&] { ASSERT_EQ(peer->Start(), 0); });
        // the unit's sockets and threads live in its own namespace
        lan->RunIn(0, [] { EXPECT_EQ(init_udp_io_server_instance(), 0); });
    }
    // task 101 and then the serial link, in the order of the unit's start-up
    void StartTask(const std::string& working)
    {
        // The working file has to be there before task 101 starts, because the start loads the
        // table. Waiting for the device to open keeps a test from using the link too early.
        root.WriteFile(IO_DATA_TABLE, working);
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        ASSERT_EQ(Init_vdp_uart(), 0);
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    void TearDown() override
    {
        if (!lan) return;
        // The unit's task, sockets and serial link are reset first, while the peer and the
        // simulator they talk to still exist.
        IoServer_ResetForTest();
        udp_io_server_ResetForTest();
        VdpUart_ResetForTest();
        if (peer) peer->Stop();
        sim.reset();
        TaskTable_ResetForTest();
    }

    // When no answer comes within wait_ms the default Answer goes back, with came false and result
    // -1, so a check for an expected result fails.
    Answer Request(uint16_t cmd, const Bytes& payload, int wait_ms = 7100)
    {
        PeerPacket p;
        if (peer->SendRequest(unit_ip, cmd, payload, &p, wait_ms) != 0) return Answer{};
        return Parse(p);
    }
    // what object 101 was asked, in order
    std::vector<Piece> Pieces() const
    {
        std::vector<Piece> out;
        for (const Received& r : sim->Messages()) {
            // Frames for other objects and frames that do not unpack are left out; the rest keep
            // the order in which they arrived.
            if (!r.has_head || r.head.msg_target_id != 101) continue;
            IoRemote_S m;
            if (IoRemote_Unpack(r.bytes.data(), int(r.bytes.size()), &m) != 0) continue;
            out.push_back({r.head.msg_type, m.msg_dat.startIndex, m.msg_dat.len});
        }
        return out;
    }
    std::string Working() const { return root.ReadFile(IO_DATA_TABLE); }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<PeerStation> peer;
    uint32_t unit_ip = 0;
};

TEST_F(IoServerLan, PeerReadsPropertyZeroBigEndian)
{
    StartTask(TableText());
    TraceCapture traces;
    PeerPacket p;
    ASSERT_EQ(peer->SendRequest(unit_ip, IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 0, 2, 0), &p), 0);
    EXPECT_EQ(p.cmd, 0x1181);
    // Answer code, device FFFF, property 0, length 2, start 0, result 0, then the value with its
    // high byte first, though the unit keeps it as 37 00. The head of 8 bytes and the value of 2
    // make the 10 in the trace.
    EXPECT_EQ(p.payload, (Bytes{0x81, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0x00, 0x37}));
    EXPECT_TRUE(traces.Contains("len = 10 pbuf = 81 ff ff 00 00 02 00 00 00 37"));

    // a text, and a property that does not exist
    Answer a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 2, 28, 0));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(std::string(a.value.begin(), a.value.end()), "YQ-JOV");
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 70, 2, 0));
    EXPECT_EQ(a.result, 3);
    EXPECT_EQ(a.len, 0);
}

TEST_F(IoServerLan, WritesFromTheLanAreCheckedLoggedAndSavedOnce)
{
    StartTask(TableText());
    const std::string before = Working();
    TraceCapture traces;
    Answer a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0xFFFF, 31, 1, 0, {12}));  // range 0..9
    EXPECT_EQ(a.result, 3);
    EXPECT_EQ(IoProperty_MustSave(), 0);
    EXPECT_TRUE(traces.Contains("property write from " + lan->Ip(1) + ": device 0xffff, property 31, result 3"));
    a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0xFFFF, 1, 3, 0, {'a', ',', 'b'}));  // no commas in a table file
    EXPECT_EQ(a.result, 3);

    // three writes one second apart: one save, five seconds after the first
    for (int v : {0x1111, 0x2222, 0x1234}) {
        a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0xFFFF, 0, 2, 0, Be16(v)));
        ASSERT_EQ(a.result, 0);
        EXPECT_EQ(a.value, (Bytes{uint8_t(v), uint8_t(v >> 8)}));  // echoed in the unit's order
        OS_TimerManualTick(40);
    }
    // 120 ticks have passed, and 79 more make 199 of the 200. The real sleep gives task 101 time
    // to act, so an early save would show in the file.
    OS_TimerManualTick(200 - 3 * 40 - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Working(), before);
    OS_TimerManualTick(1);
    // Task 101 saves in its own thread, so the last tick starts the save and the test has to wait
    // for its end.
    ASSERT_TRUE(WaitUntil([&] { return !IoProperty_MustSave(); }, 5000));
    EXPECT_NE(Working().find("value=,0x00808001,0x1234\r\n"), std::string::npos);
    // A second save would have left one of the new values in the backup, so finding the file from
    // before the writes proves that there was one.
    EXPECT_EQ(root.ReadFile(IO_DATA_BAK_TABLE), before);
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 0, 2, 0));
    EXPECT_EQ(a.value, (Bytes{0x12, 0x34}));
}

TEST_F(IoServerLan, PasswordsNeverReachTheTraces)
{
    StartTask(TableText());
    TraceCapture traces;
    Answer a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0xFFFF, 16, 4, 0, {0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(a.result, 0);
    a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0xFFFF, 62, 6, 0, {'q', 'w', 'x', 'y', 'z', 'k'}));
    EXPECT_EQ(a.result, 0);
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 16, 4, 0));
    EXPECT_EQ(a.value, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 62, 20, 0));
    EXPECT_EQ(std::string(a.value.begin(), a.value.end()), "qwxyzk");
    // Without this check a run that traced nothing would pass.
    ASSERT_FALSE(traces.Lines().empty());
    // The number is searched for in both byte orders, that of the LAN and that of the unit. The
    // text is searched for as hex, where 71 77 78 79 is qwxy, and as plain characters.
    for (const std::string& line : traces.Lines()) {
        EXPECT_EQ(line.find("de ad be ef"), std::string::npos) << line;
        EXPECT_EQ(line.find("ef be ad de"), std::string::npos) << line;
        EXPECT_EQ(line.find("71 77 78 79"), std::string::npos) << line;
        EXPECT_EQ(line.find("qwxyzk"), std::string::npos) << line;
    }
}

TEST_F(IoServerLan, DamagedRowIsReplacedAtStartAndTheOldFileKept)
{
    const std::string damaged = TableText({{31, "0x0c"}, {24, "junk"}});
    StartTask(damaged);
    Answer a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 31, 1, 0));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.value, (Bytes{4}));
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 24, 1, 0));
    EXPECT_EQ(a.value, (Bytes{19}));
    EXPECT_EQ(RowOf(Working(), 31), "0x04");
    EXPECT_EQ(root.ReadFile(IO_DATA_BAK_TABLE), damaged);
}

TEST_F(IoServerLan, BusDeviceTextIsReadAndWrittenInPieces)
{
    StartTask(TableText());
    const std::string hall = "Hall station";  // 12 bytes of a 15-byte text
    sim->SetBusProperty(0x0102, 1, Bytes(hall.begin(), hall.end()));
    // The peer asks for 15 bytes in one request. Towards the bus the unit first reads element 0,
    // the length of the text, then characters from element 1 in pieces of at most 10: 12
    // characters give 10 from 1 and 2 from 11. The length element, not the 15 asked for, ends the
    // read.
    Answer a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0x0102, 1, 15, 0));
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.device, 0x0102);
    EXPECT_EQ(a.len, 12);
    EXPECT_EQ(std::string(a.value.begin(), a.value.end()), hall);
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{17, 0, 1}, {17, 1, 10}, {17, 11, 2}}));

    sim->ClearLog();
    const std::string gate = "Gate west 15 ch";  // 15 bytes
    a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0x0102, 1, 15, 0, Bytes(gate.begin(), gate.end())));
    EXPECT_EQ(a.result, 0);
    // A write takes the same path with type 19 in place of 17: the length, then 15 characters as
    // 10 and 5.
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{19, 0, 1}, {19, 1, 10}, {19, 11, 5}}));
    Bytes held;
    ASSERT_TRUE(sim->BusProperty(0x0102, 1, &held));
    EXPECT_EQ(std::string(held.begin(), held.end()), gate);

    // a short value goes in one piece, as the peer sent it
    sim->SetBusProperty(0x0102, 0, {0x00, 0x2A});
    sim->ClearLog();
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0x0102, 0, 2, 0));
    // Bus bytes go through unchanged, without the turn of byte order that the unit's own numbers
    // get.
    EXPECT_EQ(a.value, (Bytes{0x00, 0x2A}));
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{17, 0, 2}}));
    // a device the co-processor does not know refuses
    a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0x0777, 0, 2, 0));
    EXPECT_EQ(a.result, 1);
}

TEST_F(IoServerLan, FactoryResetOfThisUnitAndOfABusDevice)
{
    StartTask(TableText({{31, "0x02"}, {1, "site name"}}));
    TraceCapture traces;
    PeerPacket p;
    // A reset carries just the command byte and the device. Its answer still has the full head of
    // 8 bytes, with zeros for property, length and start, and the result last.
    ASSERT_EQ(peer->SendRequest(unit_ip, IO_CMD_FACTORY, {0x03, 0xFF, 0xFF}, &p), 0);
    EXPECT_EQ(p.cmd, 0x1183);
    EXPECT_EQ(p.payload, (Bytes{0x83, 0xFF, 0xFF, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(traces.Contains("factory reset from " + lan->Ip(1) + ": device 0xffff"));
    Answer a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0xFFFF, 31, 1, 0));
    EXPECT_EQ(a.value, (Bytes{4}));
    // The reset writes the factory values out at once, while the file they replace goes to the
    // backup.
    EXPECT_EQ(Working(), TableText());
    EXPECT_EQ(RowOf(root.ReadFile(IO_DATA_BAK_TABLE), 1), "site name");

    ASSERT_EQ(peer->SendRequest(unit_ip, IO_CMD_FACTORY, {0x03, 0x01, 0x02}, &p), 0);
    EXPECT_EQ(p.payload, (Bytes{0x83, 0x01, 0x02, 0, 0, 0, 0, 1}));
}

TEST_F(IoServerLan, SilentCoprocessorGivesTwoForOnePieceAndOneForMore)
{
    StartTask(TableText());
    coproc_sim::ObjectScript silent;
    silent.reply = coproc_sim::Reply::Silent;
    sim->Script(101, silent);
    // The text property exists in the simulator, so the failed write below comes from the silence
    // and not from an unknown property.
    sim->SetBusProperty(0x0102, 1, {'x'});
    Answer a = Request(IO_CMD_READ, Cmd(IO_CMD_READ, 0x0102, 0, 2, 0));
    EXPECT_EQ(a.result, 2);
    EXPECT_EQ(a.len, 0);
    const std::string gate = "Gate west 15 ch";
    a = Request(IO_CMD_WRITE, Cmd(IO_CMD_WRITE, 0x0102, 1, 15, 0, Bytes(gate.begin(), gate.end())));
    EXPECT_EQ(a.result, 1);
    EXPECT_EQ(a.len, 0);
    // the unit gave up after the length element
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{17, 0, 2}, {19, 0, 1}}));
}

TEST_F(IoServerLan, CoprocessorReadsAndWritesThisUnit)
{
    StartTask(TableText());
    // Plays the co-processor: sends one request to task 101 and returns the unit's answer. An
    // empty value makes a request for 2 bytes, and target can name another unit. If no answer
    // comes the expectation fails and a zeroed message goes back.
    auto ask = [&](uint8_t type, uint16_t property, const Bytes& value, uint32_t target = IO_TARGET_SELF) {
        IoRemote_S m{};
        m.head = {101, 101, type, 0};
        m.targetIp = target;
        m.addr = 0xFFFF;
        m.msg_dat.property_id = property;
        m.msg_dat.len = uint8_t(value.empty() ? 2 : value.size());
        m.msg_dat.result = 1;
        if (!value.empty()) memcpy(m.msg_dat.ptr_data, value.data(), value.size());
        uint8_t b[IO_REMOTE_MAX_LEN];
        int n = IoRemote_Pack(m, b, sizeof b);
        // Taken before the send, so an answer of the same type to an earlier call is not found
        // again.
        const size_t mark = sim->Messages().size();
        EXPECT_TRUE(sim->SendAndWaitAck(Bytes(b, b + n), 5000));
        // An answer has the request's type with the top bit set: 16, or 0x10, comes back as 0x90.
        const uint8_t want = uint8_t(type | 0x80);
        auto answer_at = [&](const std::vector<Received>& all) -> int {
            for (size_t i = mark; i < all.size(); i++)
                if (all[i].has_head && all[i].head.msg_type == want) return int(i);
            return -1;
        };
        IoRemote_S ans{};
        EXPECT_TRUE(sim->WaitMessages([&](const std::vector<Received>& all) { return answer_at(all) >= 0; }, 10000));
        const std::vector<Received> all = sim->Messages();
        const int i = answer_at(all);
        if (i >= 0) IoRemote_Unpack(all[size_t(i)].bytes.data(), int(all[size_t(i)].bytes.size()), &ans);
        return ans;
    };
    // what only the unit's own tasks ask (factory values, local writes) is dropped at the link:
    // one frame must not replace the property file or write a value
    TraceCapture traces;
    // The link acknowledges these frames although the task drops them, so the checks further down
    // look at the value, the files and the traces.
    for (uint8_t type : {IO_MSG_FACTORY_LOCAL, IO_MSG_WRITE_LOCAL}) {
        IoRemote_S m{};
        m.head = {101, 0xFF, type, 0};
        m.targetIp = IO_TARGET_SELF;
        m.addr = IO_ADDR_SELF;
        m.msg_dat.property_id = 0;
        m.msg_dat.len = 2;
        m.msg_dat.ptr_data[0] = 0x55;
        uint8_t b[IO_REMOTE_MAX_LEN];
        const int n = IoRemote_Pack(m, b, sizeof b);
        EXPECT_TRUE(sim->SendAndWaitAck(Bytes(b, b + n), 5000));
    }
    IoRemote_S a = ask(16, 0, {});  // served after the two frames before it
    EXPECT_EQ(a.msg_dat.ptr_data[0], 0x37);
    EXPECT_EQ(Working(), TableText());
    // A save or a factory restore would have left a backup file behind.
    EXPECT_FALSE(root.Exists(IO_DATA_BAK_TABLE));
    EXPECT_EQ(IoProperty_MustSave(), 0);
    for (int type : {IO_MSG_FACTORY_LOCAL, IO_MSG_WRITE_LOCAL})
        EXPECT_TRUE(traces.Contains("task 101 takes no message of type " + std::to_string(type))) << type;

    a = ask(16, 0, {});
    EXPECT_EQ(a.head.msg_target_id, 101);
    EXPECT_EQ(a.msg_dat.result, 0);
    EXPECT_EQ(a.msg_dat.len, 2);
    EXPECT_EQ(a.msg_dat.ptr_data[0], 0x37);  // the unit's own order
    a = ask(18, 0, {0x21, 0x00});
    EXPECT_EQ(a.msg_dat.result, 0);
    a = ask(16, 0, {});
    EXPECT_EQ(a.msg_dat.ptr_data[0], 0x21);
    a = ask(16, 0, {}, 0x0100007F);  // another unit's property: not this one's to answer
    EXPECT_EQ(a.msg_dat.result, 1);
}

TEST_F(IoServerLan, RequestsToAnotherUnit)
{
    StartTask(TableText());
    // the peer plays another unit that answers reads and factory resets
    peer->SetAnswer(IO_CMD_READ, {0x81, 0xFF, 0xFF, 0x00, 0x05, 2, 0, 0, 0x00, 0x40});
    peer->SetAnswer(IO_CMD_FACTORY, {0x83, 0xFF, 0xFF, 0, 0, 0, 0, 0});
    const uint32_t other = lan->IpNet(1);
    bool done = false;
    auto body = [&] {
        IoRemote_S m{};
        m.head = {101, MSG_ID_SURVEY, IO_MSG_READ_REMOTE, 0};
        m.targetIp = other;
        m.addr = 0xFFFF;
        m.msg_dat = {.property_id = 5, .len = 2, .startIndex = 0, .result = 1, .ptr_data = {}};
        uint8_t b[IO_REMOTE_MAX_LEN];
        int n = IoRemote_Pack(m, b, sizeof b);
        ASSERT_EQ(push_vdp_common_queue(task_io_server.p_msg_buf, b, n), 0);
        uint8_t reply[512];
        int len = 0;
        // The answer is awaited on the sync queue of task_control, so the body runs as that task
        // and not in the test's own thread.
        ASSERT_EQ(WaitForBusinessACK(task_control.p_syc_buf, IO_MSG_READ_REMOTE, reply, sizeof reply, &len, 8000), 1);
        IoRemote_S r;
        ASSERT_EQ(IoRemote_Unpack(reply, len, &r), 0);
        EXPECT_EQ(r.msg_dat.result, 0);
        EXPECT_EQ(r.msg_dat.len, 2);
        // The peer's 00 40 arrives without a change of order, so the high byte is still first.
        EXPECT_EQ(r.msg_dat.ptr_data[1], 0x40);  // as the other unit sent it
        EXPECT_EQ(API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, int32_t(other), 0xFFFF), 0);
        done = true;
    };
    static std::function<void()> fn;
    // The thread function has no captures, so it reaches the body through a static. The join below
    // keeps the locals that the body refers to alive until it ends.
    fn = body;
    ASSERT_EQ(TaskTable_StartTask(&task_control, [](void*) -> void* { fn(); return nullptr; }, nullptr), 0);
    pthread_join(task_control.task_pid.load(), nullptr);
    // An ASSERT inside the body leaves just the body, so the flag shows that it reached its end.
    EXPECT_TRUE(done);
    const auto asked = peer->Received([](const PeerPacket& x) { return x.cmd == IO_CMD_READ; });
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payload, (Bytes{0x01, 0xFF, 0xFF, 0x00, 0x05, 2, 0, 0, 0}));
    EXPECT_EQ(peer->Count([](const PeerPacket& x) { return x.cmd == IO_CMD_FACTORY; }), 1);
}

}  // namespace
