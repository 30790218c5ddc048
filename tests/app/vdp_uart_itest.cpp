// ctest: tsan
// The serial link against the co-processor simulator over a real pseudo-terminal.
#include "app/vdp_uart.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "coproc_sim/coproc_sim.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;

const Bytes kAck = {0xC0, 0x01, 0x01, 0x02, 0xC0};

Bytes Encode(const Bytes& msg)
{
    Bytes out(SLIP_FRAME_BYTES);
    out.resize(size_t(UartFrameEncode(out.data(), int(out.size()), msg.data(), int(msg.size()))));
    return out;
}

Bytes WithSum(Bytes msg)
{
    msg.push_back(UartCheckSum(msg.data(), int(msg.size())));
    return msg;
}

// for counters of the link, which have no event of their own
// every message waiting in a queue (1 ms waits once it is empty)
std::vector<Bytes> Drain(p_Loop_vdp_common_buffer q, int first_wait_ms = 1)
{
    std::vector<Bytes> out;
    uint8_t* m = nullptr;
    int len;
    int wait = first_wait_ms;
    while ((len = pop_vdp_common_queue(q, &m, wait)) > 0) {
        out.emplace_back(m, m + len);
        purge_vdp_common_queue(q);
        wait = 1;
    }
    return out;
}

class VdpUartLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        TaskTable_ResetForTest();
        VdpUart_ResetForTest();
        Variant_Select(kind);
        ASSERT_EQ(0, TaskTable_CreateQueues());
        ASSERT_EQ(0, VdpUart_CreateSendQueue());
        sim = std::make_unique<CoprocSim>(CoprocSim::LinkPathFor(root.root()), CoprocSim::LogPathFor(root.root()));
        ASSERT_EQ(0, sim->Open());
    }
    void StartLink()
    {
        ASSERT_EQ(0, Init_vdp_uart());
        ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 1; }, 5000));
    }
    void TearDown() override
    {
        VdpUart_ResetForTest();
        sim.reset();
        TaskTable_ResetForTest();
        Variant_Select(ProgramKind::Station);
    }

    // Everything the unit wrote for earlier frames is on the wire before what it writes after
    // taking a message from a queue: send that message's answer and wait for it at the simulator.
    void SyncAfterTaking(uint8_t sub)
    {
        const Bytes marker_answer = {0x0A, MSG_ID_IO_SERVER, 0x7E, sub};
        ASSERT_EQ(0, vdp_uart_send_data(marker_answer.data(), int(marker_answer.size())));
        ASSERT_TRUE(sim->WaitMessage([&](const Received& r) { return r.bytes == marker_answer; }, 5000));
    }

    ProgramKind kind = ProgramKind::Station;
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
};

TEST_F(VdpUartLink, SetsTheLineUpRaw115200_8N1)
{
    StartLink();
    struct termios t;
    ASSERT_TRUE(sim->SlaveTermios(&t));
    EXPECT_EQ(B115200, cfgetispeed(&t));
    EXPECT_EQ(B115200, cfgetospeed(&t));
    EXPECT_EQ(tcflag_t(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (PARENB | CSTOPB));
    EXPECT_EQ(tcflag_t(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(0u, t.c_iflag & (BRKINT | INPCK | ISTRIP | ICRNL | IXON));
    EXPECT_EQ(0u, t.c_oflag & OPOST);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ECHOE | ISIG));
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(10, t.c_cc[VTIME]);
}

Bytes WorstCaseMessage()
{
    // 184 x C0 and 64 x DB: the sum is C0 as well, so all 249 bytes are escaped
    Bytes m(184 + 64, 0xC0);
    std::fill(m.begin() + 184, m.end(), uint8_t(0xDB));
    return m;
}

struct WireCase {
    const char* name;
    Bytes msg;
    Bytes wire;  // exactly what reaches the co-processor
};

TEST_F(VdpUartLink, FramesMessagesByteForByte)
{
    const WireCase cases[] = {
        {"plain", {0x0A, 0x64, 0x50, 0x00}, {0xC0, 0x0A, 0x64, 0x50, 0x00, 0xBE, 0xC0}},
        {"sum_is_end", {0x0A, 0x64, 0x52, 0x00}, {0xC0, 0x0A, 0x64, 0x52, 0x00, 0xDB, 0xDC, 0xC0}},
        {"sum_is_esc", {0x0A, 0x64, 0x6D, 0x00}, {0xC0, 0x0A, 0x64, 0x6D, 0x00, 0xDB, 0xDD, 0xC0}},
        {"end_and_esc_in_body", {0x0A, 0x64, 0xC0, 0xDB}, {0xC0, 0x0A, 0x64, 0xDB, 0xDC, 0xDB, 0xDD, 0x09, 0xC0}},
        {"longest_message_all_escaped", WorstCaseMessage(), Encode(WorstCaseMessage())},
    };
    StartLink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearLog();
        uint64_t acked = VdpUart_GetStats().messages_acked;
        ASSERT_EQ(0, vdp_uart_send_data(c.msg.data(), int(c.msg.size())));
        ASSERT_TRUE(sim->WaitWire([&](const Bytes& w) { return w.size() >= c.wire.size(); }, 5000));
        EXPECT_EQ(sim->Wire(), c.wire);
        ASSERT_TRUE(WaitUntil([&] { return VdpUart_GetStats().messages_acked == acked + 1; }, 5000));
    }
    EXPECT_EQ(size_t(SLIP_FRAME_BYTES), cases[4].wire.size());
    EXPECT_EQ(0u, VdpUart_GetStats().messages_unacked);
}

TEST_F(VdpUartLink, BusinessAnswerCarriesTypeAndSubTypeInOrder)
{
    StartLink();
    const uint8_t data[] = {0x01, 0x02};
    ASSERT_EQ(0, API_Send_BusinessRsp_ByUart(100, 10, 0x8E05, data, 2));
    ASSERT_EQ(0, API_Send_BusinessRsp_ByUart(101, 10, 0xEC03, nullptr, 7));
    Received r;
    ASSERT_TRUE(sim->WaitMessages([](const std::vector<Received>& m) { return m.size() >= 2; }, 5000));
    auto m = sim->Messages();
    EXPECT_EQ(m[0].bytes, (Bytes{100, 10, 0x8E, 0x05, 0x01, 0x02}));
    EXPECT_EQ(m[1].bytes, (Bytes{101, 10, 0xEC, 0x03}));
    EXPECT_TRUE(m[0].sum_ok && m[1].sum_ok);
}

struct RxCase {
    const char* name;
    Bytes wire;         // what the co-processor writes
    bool acked;         // one acknowledgement for it
    Bytes request;      // what lands in task 101's request queue (with the sum byte), or none
    Bytes reply;        // what lands in task 101's reply queue, or none
};

TEST_F(VdpUartLink, AcknowledgesGoodFramesAndRoutesThemByTarget)
{
    const Bytes req = {101, 116, 0x0F, 0x02, 0x55};
    const Bytes rsp = {101, 116, 0x8E, 0x00, 0x07};
    Bytes stands = Encode(req);  // an invalid escape inside a frame whose sum holds
    stands.insert(stands.begin() + 3, {0xDB, 0x41});
    Bytes falls = Encode(req);  // an invalid escape in place of a byte: the sum fails
    falls[5] = 0xDB;
    falls.insert(falls.begin() + 6, 0x41);
    Bytes bad_sum = Encode(req);
    bad_sum[bad_sum.size() - 2] ^= 0x01;
    const RxCase cases[] = {
        {"request", Encode(req), true, WithSum(req), {}},
        {"reply_goes_to_reply_queue", Encode(rsp), true, {}, WithSum(rsp)},
        {"target_is_no_task", Encode({50, 116, 0x0F, 0x00}), true, {}, {}},
        {"media_task_is_not_mapped", Encode({123, 116, 0x0F, 0x00}), true, {}, {}},
        {"shorter_than_head", Encode({101, 116, 0x0F}), true, {}, {}},
        {"type_only_tasks_send", Encode({101, 116, 0x0E, 0x00}), true, {}, {}},
        {"invalid_escape_frame_stands", stands, true, WithSum(req), {}},
        {"invalid_escape_frame_falls", falls, false, {}, {}},
        {"bad_sum", bad_sum, false, {}, {}},
        {"empty_frame", {0xC0, 0xC0}, false, {}, {}},
    };
    StartLink();
    const Bytes marker = {101, 116, 0x0F, 0x7F};
    uint8_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearLog();
        ASSERT_TRUE(sim->SendRaw(c.wire));
        ASSERT_TRUE(sim->Send(marker));
        // the marker comes after the case: once it is in the queue, the case was handled
        std::vector<Bytes> requests;
        while (requests.empty() || requests.back() != WithSum(marker)) {
            auto more = Drain(task_io_server.p_msg_buf, 5000);
            ASSERT_FALSE(more.empty()) << "marker never arrived";
            requests.insert(requests.end(), more.begin(), more.end());
        }
        requests.pop_back();
        std::vector<Bytes> replies = Drain(task_io_server.p_syc_buf);
        EXPECT_EQ(requests, c.request.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.request});
        EXPECT_EQ(replies, c.reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.reply});

        SyncAfterTaking(n++);
        // exactly one acknowledgement frame per good frame, and all of them before the answer
        // that was sent after taking the marker
        Bytes expect;
        for (int i = 0; i < (c.acked ? 2 : 1); i++) expect.insert(expect.end(), kAck.begin(), kAck.end());
        Bytes wire = sim->Wire();
        ASSERT_GE(wire.size(), expect.size());
        EXPECT_EQ(Bytes(wire.begin(), wire.begin() + long(expect.size())), expect);
        EXPECT_EQ(wire.size(), expect.size() + Encode({0x0A, MSG_ID_IO_SERVER, 0x7E, uint8_t(n - 1)}).size());
    }
}

// One closed request type of a task, and one it takes from the co-processor (0xFF: none).
struct FilterCase {
    uint8_t task;
    uint8_t source;  // of the closed frame
    uint8_t closed;
    uint8_t open;
};
constexpr uint8_t kNoOpenType = 0xFF;

// Each task takes from the co-processor the requests the co-processor sends it; what only the
// unit's own tasks post (a local write, factory values, a call's own time-out) is dropped with a
// trace naming the type. Replies pass whatever their type.
void ExpectFilter(CoprocSim& sim, const std::vector<FilterCase>& cases)
{
    TraceCapture traces;
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.task) + " type " + std::to_string(c.closed));
        vdp_task_t* task = GetTaskAccordingMsgID(c.task);
        ASSERT_NE(task, nullptr);
        const Bytes closed = {c.task, c.source, c.closed, 0, 1, 2, 3};
        const Bytes open = {c.task, 0x64, c.open, 0, 1, 2, 3};
        const Bytes reply = {c.task, c.source, uint8_t(c.closed | 0x80), 0};
        ASSERT_TRUE(sim.Send(closed));
        if (c.open != kNoOpenType) {
            ASSERT_TRUE(sim.Send(open));
        }
        ASSERT_TRUE(sim.Send(reply));
        // the reply comes last: once it is in its queue, the frames before it were handled
        EXPECT_EQ(Drain(task->p_syc_buf, 5000), std::vector<Bytes>{WithSum(reply)});
        EXPECT_EQ(Drain(task->p_msg_buf),
                  c.open != kNoOpenType ? std::vector<Bytes>{WithSum(open)} : std::vector<Bytes>{});
        EXPECT_TRUE(traces.Contains("uart: task " + std::to_string(c.task) + " takes no message of type " +
                                    std::to_string(c.closed) + " "));
    }
}

TEST_F(VdpUartLink, TasksTakeFromTheCoprocessorOnlyTheRequestsItSends)
{
    StartLink();
    ExpectFilter(*sim, {
        {MSG_ID_IO_SERVER, 0xFF, 12, 16},   // factory values of this unit / property read
        {MSG_ID_IO_SERVER, 0xFF, 2, 18},    // local write / property write
        {MSG_ID_SURVEY, 0x64, 106, 116},    // video server on / bus-triggered factory reset
        {MSG_ID_SURVEY, MSG_ID_UDP_STACK, 114, 114},  // a forged datagram / a key event
        {MSG_ID_NET_MANAGE, 0x64, 113, 1},  // a peer's online check / network quality
        {MSG_ID_DEBUG_SBU, 0x6E, 8, 1},     // a log item / a debug command
        {MSG_ID_VIDEO_MENU, 0x02, 21, 2},   // a menu command / a notice
        {MSG_ID_IP_CALLER, 111, 11, 1},     // a time-out / an invite
        {MSG_ID_IP_BECALLED, 111, 11, 12},  // a time-out / a state query
        {MSG_ID_DIVERT_CALLER, 111, 11, 5}, // a time-out / a bye
        {MSG_ID_MONITOR, 119, 18, 0},       // its timer's state report / a state query
        {MSG_ID_MONITOR, 119, 16, 15},      // its timer's camera time-out / a camera stop
        {MSG_ID_DHCP, 0x64, 1, kNoOpenType},  // store the DHCP switch: only tasks of the unit
        {MSG_ID_DHCP, 0x64, 2, kNoOpenType},  // the address helper's state report
        {MSG_ID_RS_UPDATE, 0x64, 0, kNoOpenType},  // apply pending resources
    });
}

class VdpUartTarviskLink : public VdpUartLink {
protected:
    void SetUp() override
    {
        kind = ProgramKind::Tarvisk;
        VdpUartLink::SetUp();
    }
};

TEST_F(VdpUartTarviskLink, TasksTakeFromTheCoprocessorOnlyTheRequestsItSends)
{
    StartLink();
    ExpectFilter(*sim, {
        {MSG_ID_SUNDRY, 0x64, 1, 3},        // none / a ring command
        {MSG_ID_SURVEY, 0x64, 121, 114},    // an echo it does not serve / a key event
        {MSG_ID_SURVEY, 0x64, 106, 109},    // video server on / a table request
        {MSG_ID_MONITOR, 119, 12, 10},      // closing by address, station's only / talk
        {MSG_ID_MONITOR, 119, 18, 0},       // a state report / a state query
        {MSG_ID_IO_SERVER, 0xFF, 12, 15},   // factory values / a table query
        {MSG_ID_RS_UPDATE, 0x64, 0, kNoOpenType},
    });
}

TEST_F(VdpUartLink, ABurstOfBadSumsIsTracedInFewLinesThatCountIt)
{
    StartLink();
    TraceCapture traces;
    const Bytes req = {101, 116, 0x0F, 0x02, 0x55};
    Bytes bad = Encode(req);
    bad[bad.size() - 2] ^= 0x01;
    const Bytes marker = {101, 116, 0x0F, 0x7F};
    // a good frame after the bad ones: once it is in the queue, they were all handled
    auto send_and_wait = [&](int frames) {
        Bytes wire;
        for (int i = 0; i < frames; i++) wire.insert(wire.end(), bad.begin(), bad.end());
        ASSERT_TRUE(sim->SendRaw(wire));
        ASSERT_TRUE(sim->Send(marker));
        EXPECT_EQ(Drain(task_io_server.p_msg_buf, 5000), std::vector<Bytes>{WithSum(marker)});
    };
    const auto t0 = std::chrono::steady_clock::now();
    send_and_wait(300);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(300u, VdpUart_GetStats().bad_sums);
    const auto burst = traces.CountBurst("----checksum err = ");
    EXPECT_GE(burst.lines, 1);
    EXPECT_LE(burst.lines, 2 + int(secs));
    // once the gap has passed, the next one is written with the count of those held back
    std::this_thread::sleep_for(std::chrono::milliseconds(TRACE_BURST_GAP_MS + 100));
    send_and_wait(1);
    EXPECT_EQ(301u, traces.CountBurst("----checksum err = ").events);
    EXPECT_TRUE(traces.Contains(" more like it not shown)"));
}

TEST_F(VdpUartLink, AcknowledgesBeforeRouting)
{
    StartLink();
    // while the acknowledgement cannot be written, the message must not reach its queue
    ASSERT_TRUE(sim->StallLine());
    const Bytes msg = {101, 116, 0x0F, 0x01};
    ASSERT_TRUE(sim->Send(msg));
    uint8_t* m = nullptr;
    EXPECT_EQ(0, pop_vdp_common_queue(task_io_server.p_msg_buf, &m, 300));
    sim->ReleaseLine();
    ASSERT_EQ(5, pop_vdp_common_queue(task_io_server.p_msg_buf, &m, 5000));
    purge_vdp_common_queue(task_io_server.p_msg_buf);
    EXPECT_TRUE(sim->WaitAcks(1, 5000));
}

struct ResendCase {
    const char* name;
    int withheld;   // acknowledgements the co-processor withholds
    int first_sends;
    int second_sends;
};

TEST_F(VdpUartLink, SendsEachMessageAtMostTwiceOneSecondApart)
{
    const ResendCase cases[] = {
        {"no_acknowledgement_at_all", -1, 2, 2},
        {"first_acknowledgement_lost", 1, 2, 1},
    };
    StartLink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim->ClearLog();
        coproc_sim::ObjectScript s;
        s.withhold_acks = c.withheld;
        s.reply = coproc_sim::Reply::Silent;
        sim->Script(10, s);
        const Bytes a = {10, 10, 0x50, 0x01}, b = {10, 10, 0x50, 0x02};
        auto before = VdpUart_GetStats();
        ASSERT_EQ(0, vdp_uart_send_data(a.data(), 4));
        ASSERT_EQ(0, vdp_uart_send_data(b.data(), 4));
        ASSERT_TRUE(WaitUntil(
            [&] {
                auto st = VdpUart_GetStats();
                return st.messages_acked + st.messages_unacked == before.messages_acked + before.messages_unacked + 2;
            },
            8000));
        auto msgs = sim->Messages();
        std::vector<double> ta, tb;
        for (const auto& r : msgs) {
            if (r.bytes == a)
                ta.push_back(r.t_ms);
            else if (r.bytes == b)
                tb.push_back(r.t_ms);
            else
                ADD_FAILURE() << coproc_sim::CoprocSim::Describe(r);
        }
        ASSERT_EQ(size_t(c.first_sends), ta.size());
        ASSERT_EQ(size_t(c.second_sends), tb.size());
        EXPECT_GE(ta[1] - ta[0], 900.0);
        EXPECT_LE(ta[1] - ta[0], 3000.0);
        // the next message only after the first was given up or acknowledged
        EXPECT_GE(tb[0] - ta[1], c.withheld < 0 ? 900.0 : 0.0);
        if (c.withheld < 0) {
            EXPECT_GE(tb[0] - ta[0], 1900.0);
            EXPECT_LE(tb[0] - ta[0], 4000.0);
        }
        auto after = VdpUart_GetStats();
        EXPECT_EQ(after.messages_unacked - before.messages_unacked, c.withheld < 0 ? 2u : 0u);
        sim->ClearScripts();
    }
}

TEST_F(VdpUartLink, BurstOfAcknowledgedMessagesLeavesInOrderWithoutWaitingBetween)
{
    // each message is acknowledged at once, so the next may follow at once: the link's own
    // waits must add nothing (they once added up to 20 ms per message)
    constexpr int kBurst = 200;
    StartLink();
    sim->ClearLog();
    const uint8_t kCameraControl = 116;  // an object the simulator only acknowledges
    auto message = [kCameraControl](int i) { return Bytes{kCameraControl, 10, 0x50, uint8_t(i), uint8_t(i >> 8)}; };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBurst;) {
        Bytes m = message(i);
        if (vdp_uart_send_data(m.data(), int(m.size())) == 0) {
            i++;
            continue;
        }
        // the send queue is full: wait until the link has taken some
        ASSERT_TRUE(sim->WaitMessages([i](const std::vector<Received>& got) { return int(got.size()) + 16 >= i; },
                                      5000));
    }
    ASSERT_TRUE(sim->WaitMessages([](const std::vector<Received>& got) { return got.size() >= size_t(kBurst); },
                                  10000));
    const double total_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto got = sim->Messages();
    ASSERT_EQ(size_t(kBurst), got.size()) << "each message exactly once";
    std::vector<double> gaps;
    for (int i = 0; i < kBurst; i++) {
        EXPECT_EQ(got[size_t(i)].bytes, message(i)) << i;
        EXPECT_TRUE(got[size_t(i)].acked);
        if (i > 0) gaps.push_back(got[size_t(i)].t_ms - got[size_t(i - 1)].t_ms);
    }
    std::sort(gaps.begin(), gaps.end());
    RecordProperty("burst_ms", int(total_ms));
    // the typical gap is one acknowledged round trip (well under a millisecond here, a few
    // under ThreadSanitizer), far below the 20 ms the link's own waits once added to each
    // message (4 s for the burst); the bounds leave room for a loaded machine
    EXPECT_LT(gaps[gaps.size() / 2], 10.0);
    EXPECT_LT(total_ms, 3000.0);
    EXPECT_TRUE(WaitUntil([] { return VdpUart_GetStats().messages_acked == uint64_t(kBurst); }, 5000));
    EXPECT_EQ(0u, VdpUart_GetStats().messages_unacked);
}

TEST_F(VdpUartLink, MessagesQueuedBeforeTheLinkOpensGoOutAfterwards)
{
    const Bytes early = {100, 100, 80, 0};
    ASSERT_EQ(0, vdp_uart_send_data(early.data(), 4));  // a service started before step 9
    StartLink();
    EXPECT_TRUE(sim->WaitMessage([&](const Received& r) { return r.bytes == early; }, 5000));
}

TEST_F(VdpUartLink, ReopensAfterTheDeviceGoesAwayAndComesBack)
{
    TraceCapture trace;
    StartLink();
    sim->Close();
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("read call failure"); }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("Open Serial Device Failure!"); }, 5000));
    ASSERT_EQ(0, sim->Open());
    ASSERT_TRUE(WaitUntil([] { return VdpUart_GetStats().device_opens >= 2; }, 5000));

    ASSERT_EQ(0, API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_NET, 0));
    EXPECT_TRUE(sim->WaitMessage([](const Received& r) { return r.has_head && r.head.msg_target_id == OBJ_ID_LED; },
                                 5000));
    const Bytes msg = {101, 116, 0x0F, 0x09};
    ASSERT_TRUE(sim->SendAndWaitAck(msg, 5000));
    auto got = Drain(task_io_server.p_msg_buf, 5000);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(got[0], WithSum(msg));
}

std::atomic<bool> led_task_release{false};

// the task stays alive until the test ends, so no later thread can reuse its handle
void* LedFromControlTask(void*)
{
    pthread_detach(pthread_self());
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
    while (!led_task_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

TEST_F(VdpUartLink, LedCommandCarriesTheCallersTaskId)
{
    StartLink();
    led_task_release.store(false);
    struct Release {
        ~Release() { led_task_release.store(true); }
    } release;
    ASSERT_EQ(0, TaskTable_StartTask(&task_control, LedFromControlTask, nullptr));
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.has_head && m.head.msg_target_id == 118; }, 5000,
                                 &r));
    EXPECT_EQ(r.bytes, (Bytes{118, 10, 1, 0, 0, 1, 8, 0, 0}));
    EXPECT_TRUE(r.acked);
    EXPECT_EQ(LED_STATUS_LightON, sim->Led(LED_POWER).pattern);
    EXPECT_EQ(-1, sim->Led(LED_NET).pattern);

    std::thread plain([] { API_LedControl(LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35); });
    plain.join();
    ASSERT_TRUE(sim->WaitMessages([](const std::vector<Received>& m) { return m.size() >= 2; }, 5000));
    EXPECT_EQ(sim->Messages()[1].bytes, (Bytes{118, 0, 1, 0, 3, 3, 15, 35, 0}));
    for (int led : {LED_INUSE, LED_NET, LED_VIDEO, LED_POWER}) {
        auto l = sim->Led(led);
        EXPECT_EQ(LED_SBU_DEBUG_END, l.mode);
        EXPECT_EQ(LED_STATUS_NormalFlashing, l.pattern);
        EXPECT_EQ(35, l.time);
    }
    // people read the same in the simulator's log
    EXPECT_NE(root.ReadFile("/tmp/coproc_sim.log").find("LED mode=normal pattern=on leds=power time=0"),
              std::string::npos);
}

}  // namespace
