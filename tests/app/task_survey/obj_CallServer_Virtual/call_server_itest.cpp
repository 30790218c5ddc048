// ctest: tsan
// Call-server messages and the device-linking check over the real serial link, against the
// co-processor simulator's call server (111) and main object (10).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_reply.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::ObjectScript;
using coproc_sim::Received;
using Clock = std::chrono::steady_clock;

// Runs the real serial driver against the simulator, with a live control task. That task matters
// because a call made inside control->Run has a sender id and a reply queue, while a call from a
// plain std::thread has neither; several tests compare the two.
class CallServerLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        CallLink_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        // Assigns and checks in one step, so a simulator that failed to open ends the set-up here.
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        control = std::make_unique<TaskRunner>(&task_control);
        ASSERT_TRUE(control->ok());
    }
    void TearDown() override
    {
        // The control task goes first, while the link and the simulator it may be using still
        // exist. The tables, timers and task table are reset only after both ends of the link are
        // gone.
        control.reset();
        VdpUart_ResetForTest();
        sim.reset();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }

    // the n-th call-server message the simulator has recorded (waits for it)
    CALLSERVER_STRU CallServerMsg(size_t n)
    {
        // A fatal ASSERT is not possible in a function that returns a value. After a timeout the
        // test goes on with a zeroed message, which the callers' comparisons can judge without
        // indexing past the end.
        EXPECT_TRUE(WaitUntil([&] { return sim->CallServer().messages.size() > n; }, 5000));
        // One copy is taken, so the size test and the indexing look at the same list even if
        // another message arrives meanwhile.
        auto all = sim->CallServer().messages;
        return all.size() > n ? all[n] : CALLSERVER_STRU{};
    }

    // Declared first, so it is destroyed last, after the simulator that was opened with it.
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<TaskRunner> control;
};

// Three sends show the whole frame: one from the control task with 25 extra bytes, one with null
// addresses and a negative length, and one from a thread without a task. The send itself succeeds
// in all three cases; bad lengths are clamped, not refused.
TEST_F(CallServerLink, MessagesCarryTheSenderAndClampTheirExtraBytes)
{
    uint8_t ext[25];
    for (int i = 0; i < 25; i++) ext[i] = uint8_t(0xA0 + i);
    const Global_Addr_Stru s = {.gatewayid = 0x0203, .ip = int32_t(0x0764A8C0), .rt = 4, .code = 9};
    const Global_Addr_Stru t = {.gatewayid = 7, .ip = int32_t(0x0A64A8C0), .rt = 0, .code = 12};
    // -9 is no result the calls are expected to give, so a call that did not run stands out.
    int rc[3] = {-9, -9, -9};
    control->Run([&] {
        rc[0] = API_CallServer_Common(CallServer_Msg_TransferReq, 1, IpCallType_Sip, &s, &t, ext, 25);
        rc[1] = API_CallServer_Common(CallServer_Msg_InviteFail, 0, 0, nullptr, nullptr, ext, -3);
    });
    std::thread plain([&] { rc[2] = API_CallServer_Common(CallServer_Msg_TargetUnlockReq, 0, 0, nullptr, &t, ext, 1); });
    plain.join();
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(0, rc[1]);
    EXPECT_EQ(0, rc[2]);

    ASSERT_TRUE(sim->WaitMessages([](const std::vector<Received>& m) { return m.size() >= 3; }, 5000));
    auto msgs = sim->Messages();
    // 26 bytes and at most 20 extra bytes, exactly as on the line
    Bytes want = {111, 10, 25, 0, 1, 2, 3, 2, 0xC0, 0xA8, 0x64, 0x07, 4, 9, 7, 0, 0xC0, 0xA8, 0x64, 0x0A, 0, 12,
                  20, 0, 0, 0};
    // Only the first 20 of the 25 bytes are expected, A0 up to B3, in line with the 20 in the
    // length field.
    for (int i = 0; i < 20; i++) want.push_back(uint8_t(0xA0 + i));
    EXPECT_EQ(want, msgs[0].bytes);
    EXPECT_EQ(size_t(CALLSERVER_FIXED_LEN), msgs[1].bytes.size());  // a negative length sends none
    EXPECT_EQ(0, msgs[1].bytes[22]);
    // Offsets 6 to 13 hold the source address, after the 4-byte head and the two call types.
    EXPECT_EQ(Bytes(8, 0), Bytes(msgs[1].bytes.begin() + 6, msgs[1].bytes.begin() + 14));  // no address: zeros
    EXPECT_EQ(0, msgs[2].bytes[1]);  // from a thread that is no task
    // 26 fixed bytes and the single extra one; having no task costs the sender id but not the
    // message.
    EXPECT_EQ(size_t(27), msgs[2].bytes.size());

    CALLSERVER_STRU c = CallServerMsg(0);
    EXPECT_EQ(CallServer_Msg_TransferReq, c.msg_head.msg_type);
    EXPECT_EQ(20, c.ext_len);
    EXPECT_TRUE(GlobalAddr_Equal(s, c.s_addr));
}

// A small installation: gateways 7 and 300 at .21 and .30; nothing else is known.
const char kGatewayTable[] =
    "[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
    "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,192.0.2.21,7,Gateway_JOV,YQ_32,Unit 7,0007,0\r\n"
    "value=,192.0.2.30,300,Gateway_JOV,NOEXTEND,Unit 300,0300,0\r\n";
// The registry gives each table's resource id and path. The test stores both files under those
// paths in its own root and loads the registry before the device table.
const char kRegistry[] =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n";
// Header rows only: the room table exists but lists no rooms.
const char kRoomTable[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n";

// inet_addr returns network byte order, so the integer's bytes in memory follow the dotted order,
// the same form the address structs carry.
int32_t Ip(const char* dotted) { return int32_t(inet_addr(dotted)); }

// The table supplies whichever half of an address is absent. Id 7 gains its ip, and the ip ending
// in .30 gains id 300. When both halves are given they are sent as they are, even though id 9 does
// not match the table's 300 for that ip. With neither half there is nothing to look up by, and the
// zeros go out.
TEST_F(CallServerLink, AddressesAreCompletedFromTheGatewayTable)
{
    OS_TimerSetManualMode(true);
    OS_TimerResetForTest();
    init_mul_timer();
    root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
    root.WriteFile("/mnt/nand1-2/ip_map_table.csv", kGatewayTable);
    root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
    ASSERT_EQ(0, API_Load_ResourceTable());
    ASSERT_EQ(0, load_ip_device_table());

    struct Case {
        const char* name;
        Global_Addr_Stru given, sent;
    };
    const Case cases[] = {
        {"gateway_id_only", {.gatewayid = 7, .ip = 0, .rt = 0, .code = 3},
         {.gatewayid = 7, .ip = Ip("192.0.2.21"), .rt = 0, .code = 3}},
        {"ip_only", {.gatewayid = 0, .ip = Ip("192.0.2.30"), .rt = 4, .code = 1},
         {.gatewayid = 300, .ip = Ip("192.0.2.30"), .rt = 4, .code = 1}},
        {"both_given_left_alone", {.gatewayid = 9, .ip = Ip("192.0.2.30"), .rt = 0, .code = 1},
         {.gatewayid = 9, .ip = Ip("192.0.2.30"), .rt = 0, .code = 1}},
        {"neither_given", {.gatewayid = 0, .ip = 0, .rt = 1, .code = 2}, {.gatewayid = 0, .ip = 0, .rt = 1, .code = 2}},
    };
    // The simulator's record is not cleared between cases, so the n-th case reads the n-th
    // message.
    size_t n = 0;
    for (const Case& c : cases) {
        // The same address goes in as source and as target, so the completion is checked for both
        // positions.
        control->Run([&] { API_CallServer_Common(CallServer_Msg_InviteOk, 0, 0, &c.given, &c.given, nullptr, 0); });
        CALLSERVER_STRU got = CallServerMsg(n++);
        EXPECT_TRUE(GlobalAddr_Equal(c.sent, got.s_addr)) << c.name;
        EXPECT_TRUE(GlobalAddr_Equal(c.sent, got.t_addr)) << c.name;
    }
}

// An unlink, unlike the plain messages above, waits for the call server's answer and returns 0
// only when that answer carries result 0. A refusal and silence both give -1; the elapsed time
// tells them apart, since silence uses up the full wait.
TEST_F(CallServerLink, UnlinkSucceedsOnlyOnAPositiveAnswer)
{
    struct Case {
        const char* name;
        int result;
        int want;
        // Lower bound on the time taken, with 100 ms of slack for timing. There is no upper bound,
        // as that would depend on the machine's load.
        int min_ms;
    };
    const Case cases[] = {
        {"answered_done", 0, 0, 0},
        {"answered_refused", 1, -1, 0},
        {"no_answer", -1, -1, CALLSERVER_UNLINK_WAIT_MS - 100},
    };
    for (const Case& c : cases) {
        sim->SetUnlinkResult(c.result);
        int rc = -9;
        auto t0 = Clock::now();
        control->Run([&] { rc = API_CallServer_Common(CallServer_Msg_Unlink, 0, 0, nullptr, nullptr, nullptr, 0); });
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_EQ(c.want, rc) << c.name;
        EXPECT_GE(ms, c.min_ms) << c.name;
    }
    // the simulator heard three unlinks from the control task
    auto msgs = sim->CallServer().messages;
    // The unanswered unlink counts too: the simulator stays silent but still records it.
    ASSERT_EQ(3u, msgs.size());
    for (const auto& m : msgs) {
        EXPECT_EQ(CallServer_Msg_Unlink, m.msg_head.msg_type);
        EXPECT_EQ(MSG_ID_SURVEY, m.msg_head.msg_source_id);
    }
}

TEST_F(CallServerLink, UnlinkIgnoresAStaleAnswerAndNeedsATask)
{
    // a late "done" from an earlier unlink waits in the reply queue; this one is refused
    const Bytes stale = {10, 111, 0x92, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    // The old answer is put in the control task's reply queue before the unlink is sent. Were it
    // taken as this unlink's answer, its result byte 0 would make the call return 0 instead of -1.
    ASSERT_EQ(0, push_vdp_common_queue(task_control.p_syc_buf, stale.data(), int(stale.size())));
    sim->SetUnlinkResult(1);
    int rc = -9;
    control->Run([&] { rc = API_CallServer_Common(CallServer_Msg_Unlink, 0, 0, nullptr, nullptr, nullptr, 0); });
    EXPECT_EQ(-1, rc);

    // no task, no wait: refused at once and nothing sent
    sim->SetUnlinkResult(0);
    // Clears the earlier unlink from the log, so the emptiness check below speaks only for the
    // call from the plain thread.
    sim->ClearLog();
    std::thread plain([&] { rc = API_CallServer_Common(CallServer_Msg_Unlink, 0, 0, nullptr, nullptr, nullptr, 0); });
    plain.join();
    EXPECT_EQ(-1, rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing is to arrive
    EXPECT_TRUE(sim->Messages().empty());
}

// The check sends the bus address to the main object and waits for the reply: 0 if the device
// answers, -1 if it does not. Only 33 is set to answer, so 34 shows the negative case.
TEST_F(CallServerLink, SyncLinkingAsksTheMainObject)
{
    sim->SetBusDeviceAnswers(33, true);
    int answered = -9, silent = -9;
    control->Run([&] {
        answered = Device_SyncLinking(33);
        silent = Device_SyncLinking(34);
    });
    EXPECT_EQ(0, answered);
    EXPECT_EQ(-1, silent);
    EXPECT_EQ((std::vector<uint16_t>{33, 34}), sim->LinkingChecks());
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.head.msg_target_id == 10; }, 5000, &r));
    // The address closes the message, low byte first, so 33 is sent as 33, 0.
    EXPECT_EQ((Bytes{10, 10, 105, 0, 2, 0, 0, 0, 33, 0}), r.bytes);

    // an answer for another address, left over from an earlier check, is not this one's
    const Bytes stale = {10, 10, 0xE9, 0, 34, 0, 1};
    // The queued reply has type 0xE9, which is 105 with the top bit set, and names address 34 with
    // a final 1. With the main object silenced it is the only reply around, so a check of 33 that
    // ignored the address would wrongly succeed.
    ASSERT_EQ(0, push_vdp_common_queue(task_control.p_syc_buf, stale.data(), int(stale.size())));
    ObjectScript silent_main;
    silent_main.reply = coproc_sim::Reply::Silent;
    sim->Script(10, silent_main);
    auto t0 = Clock::now();
    control->Run([&] { answered = Device_SyncLinking(33); });
    EXPECT_EQ(-1, answered);
    // The full wait shows that the foreign reply was dropped and the waiting went on, instead of
    // the call failing at once.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
              DEVICE_SYNC_LINKING_WAIT_MS - 100);

    std::thread plain([&] { answered = Device_SyncLinking(33); });
    plain.join();
    EXPECT_EQ(-1, answered);
}

// Covers both directions: the simulator's call server puts a message in each call task's queue,
// then the tasks' two kinds of answer are compared byte by byte on the line.
TEST_F(CallServerLink, SimulatorCallServerReachesTheCallTasks)
{
    CALLER_STRUCT m{};
    m.msg_head.msg_type = CALLER_MSG_RINGING;
    m.s_addr = {.gatewayid = 4, .ip = 0, .rt = 0, .code = 1};
    for (uint8_t task : {MSG_ID_IP_CALLER, MSG_ID_IP_BECALLED, MSG_ID_DIVERT_CALLER})
        ASSERT_TRUE(sim->SendCallMessage(task, m));
    for (uint8_t task : {MSG_ID_IP_CALLER, MSG_ID_IP_BECALLED, MSG_ID_DIVERT_CALLER}) {
        uint8_t* p = nullptr;
        int len = pop_vdp_common_queue(GetTaskAccordingMsgID(task)->p_msg_buf, &p, 5000);
        ASSERT_EQ(CALLER_STRUCT_LEN + 1, len);  // the sum byte rides along
        CALLER_STRUCT got;
        ASSERT_EQ(0, CallMsg_Unpack(p, len, &got));
        // The message is already unpacked into got, and p is not used after the purge.
        purge_vdp_common_queue(GetTaskAccordingMsgID(task)->p_msg_buf);
        EXPECT_EQ(task, got.msg_head.msg_target_id);
        EXPECT_EQ(CALL_SERVER_OBJECT_ID, got.msg_head.msg_source_id);
        EXPECT_TRUE(GlobalAddr_Equal(m.s_addr, got.s_addr));
    }
    // the tasks' answers reach the call server byte for byte, and it records them
    CALLER_STRUCT req = m;
    // The head is that of a request as received, call server to task. The answer goes the other
    // way, so the line shows 111 first and 113 second, and the type gains the reply bit: 0x82.
    req.msg_head = {MSG_ID_IP_BECALLED, CALL_SERVER_OBJECT_ID, CALLER_MSG_RINGING, 0};
    req.call_type = IpCallType_ZafUnicast;
    req.t_addr = {.gatewayid = 0x0102, .ip = int32_t(0x0B64A8C0), .rt = 0, .code = 33};
    ASSERT_EQ(0, API_CallBusiness_Rps(&req, CALL_RSP_REFUSED));
    req.msg_head = {MSG_ID_IP_CALLER, CALL_SERVER_OBJECT_ID, CALLER_MSG_GETSTATE, 0};
    ASSERT_EQ(0, API_CallBusiness_StateRsp(&req, 2));
    // The answers cross the serial link in the background, so both must have arrived before the
    // lists are read.
    ASSERT_TRUE(WaitUntil([&] { return sim->CallServer().answers.size() >= 2; }, 5000));
    auto answers = sim->CallServer().answers;
    EXPECT_EQ(CALLER_MSG_RINGING | VDP_REPLY_BIT, answers[0].msg_head.msg_type);
    EXPECT_EQ(MSG_ID_IP_BECALLED, answers[0].msg_head.msg_source_id);
    EXPECT_EQ(CALL_RSP_REFUSED, answers[0].ext_buf[0]);
    std::vector<Bytes> wire;
    for (const Received& r : sim->Messages())
        if (r.head.msg_target_id == CALL_SERVER_OBJECT_ID) wire.push_back(r.bytes);
    ASSERT_EQ(2u, wire.size());
    // The answer repeats the request's call type and both addresses. Here the call type takes one
    // byte, so the source starts at offset 5, the target at 13, the length at 21 and the result at
    // 25.
    EXPECT_EQ((Bytes{111, 113, 0x82, 0, 0, 4, 0, 0, 0, 0, 0, 0, 1, 2, 1, 0xC0, 0xA8, 0x64, 0x0B, 0, 33, 1, 0, 0, 0, 1}),
              wire[0]);
    // The state answer carries only the head, a length of 1 and the state. req still holds the
    // addresses from the first answer, yet bytes 4 to 20 are expected to be zero.
    Bytes state(CALL_BUSINESS_RSP_LEN, 0);
    state[0] = 111;
    state[1] = 112;
    state[2] = 0x8C;
    state[21] = 1;
    state[25] = 2;
    EXPECT_EQ(state, wire[1]);
}

}  // namespace
