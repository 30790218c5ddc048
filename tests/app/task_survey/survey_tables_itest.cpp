// ctest: tsan
// The control task's two tables as the unit receives: commands from a peer station over real
// UDP to port 25000 and system messages from the co-processor simulator over the serial link.
// A spy stands in for each row's handler, so each owner is seen without running it; the
// analyzer is a recorder too.
#include "app/task_survey/task_survey.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/fw_update/fw_update.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/survey_call_filter.h"
#include "app/task_survey/survey_sundry.h"
#include "app/task_survey/survey_table_request.h"
#include "app/task_survey/survey_video.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"

namespace {

using Bytes = std::vector<uint8_t>;

// one step the dispatch took: a row's handler (by the key it was found under) or the analyzer
struct Step {
    char kind;  // 'f' filter row, 's' sundry row, 'a' analyzer
    // The command number for 'f' and 'a' steps, the message's type byte for 's' steps.
    int key;
    // Null in analyzer steps, which pass through no row; those compare by kind and command alone.
    const void* handler;
    bool operator==(const Step& o) const { return kind == o.kind && key == o.key && handler == o.handler; }
};
// GoogleTest finds this by argument-dependent lookup, so a failed comparison lists the steps in
// readable form instead of raw bytes.
void PrintTo(const Step& s, std::ostream* os) { *os << s.kind << " " << s.key << " " << s.handler; }

// Shared between the control task, which adds steps, and the test thread, which waits for them; m
// guards steps. The list only grows, even from one test to the next, so an index from Mark stays
// valid and separates new steps from old ones.
struct Record {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Step> steps;
    void Add(const Step& s)
    {
        {
            std::lock_guard<std::mutex> g(m);
            steps.push_back(s);
        }
        // Notified after the inner block has released m, so a woken waiter does not run straight
        // into a held lock.
        cv.notify_all();
    }
    // waits until a step of kind with key came after from; the steps from there on
    std::vector<Step> WaitFor(size_t from, char kind, int key, int ms = 5000)
    {
        std::unique_lock<std::mutex> g(m);
        // The outcome of the wait is ignored on purpose: on a timeout the caller still gets the
        // steps that did come, and its own comparison fails showing them.
        cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < steps.size(); i++)
                if (steps[i].kind == kind && steps[i].key == key) return true;
            return false;
        });
        // Copied while the lock is held, since a push_back on the other thread could move the
        // elements. from must not lie beyond the end, which holds for every value Mark returned.
        return std::vector<Step>(steps.begin() + long(from), steps.end());
    }
    // To be taken before the message is sent; taken afterwards, it could already count the step
    // the test is about to wait for.
    size_t Mark()
    {
        std::lock_guard<std::mutex> g(m);
        return steps.size();
    }
};
Record record;

// The two tables have different handler signatures; as plain addresses both fit into Step, and the
// overload is picked by the type of the function passed.
const void* Fn(UdpSurveyFilterHandler h) { return reinterpret_cast<const void*>(h); }
const void* Fn(SurveySundryHandler h) { return reinterpret_cast<const void*>(h); }

// Both entries only note the address of the handler they are given and do not call it. The sundry
// key is read from msg[2], the place where the tests below put the type in their frames.
const SurveyRowSpy kSpy = {
    .filter = [](const UDP_MSG_TYPE& msg, UdpSurveyFilterHandler h) { record.Add({'f', msg.cmd, Fn(h)}); },
    .sundry = [](const uint8_t* msg, int, SurveySundryHandler h) { record.Add({'s', msg[2], Fn(h)}); },
};
std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// Keeps the command alone; the payload and its length are not looked at in this file.
void Analyzer(uint16_t, int32_t, int cmd, int, const uint8_t*, int) { record.Add({'a', cmd, nullptr}); }

class ControlTaskTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp before lan is made, and TearDown takes the null lan as the sign
        // that there is nothing to undo.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        ResourceTb_ResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        IpcMonRes_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));
        lan = std::make_unique<NetLan>(2);
        unit_ip = lan->IpNet(0);
        // Spy and analyzer are in place before the task starts, so its very first message is
        // already recorded and no real handler runs.
        Survey_SpyRowsForTest(&kSpy);
        Survey_SetUnicastCmdAnalyzer(Analyzer);
        // Node 0 is the unit and node 1 the peer. On Linux a socket belongs to the network
        // namespace it was opened in and a new thread inherits its creator's, so the start has to
        // happen inside the node.
        lan->RunIn(0, [] {
            init_k4_ipc_instance();
            zaf_TaskInit_survey();
        });
        peer = std::make_unique<PeerStation>();
        // Carried out of the lambda because an ASSERT inside would only leave the lambda. The -1
        // makes the check fail if Start was never reached.
        int rc = -1;
        lan->RunIn(1, [&] { rc = peer->Start(); });
        ASSERT_EQ(0, rc);
    }
    void TearDown() override
    {
        if (!lan) return;
        // The control task goes first, ahead of the peer, the serial link, the simulator and the
        // network it works with.
        Survey_ResetForTest();
        RsTrsServer_ResetForTest();  // the start work started the resource-update task
        K4Ipc_ResetForTest();
        peer.reset();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        IpcMonRes_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        DebugLed_ResetForTest();
        DeviceLinking_ResetForTest();
        DeviceManage_ResetForTest();
        TaskTable_ResetForTest();
    }

    UnitRoot_Fixture root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peer;
    uint32_t unit_ip = 0;
};

TEST_F(ControlTaskTables, EachCommandReachesItsOwnerOnceThenTheAnalyzer)
{
    // A null owner means the handler has no name to compare with here; the loop below checks such
    // rows against each other instead.
    const void* const rs = nullptr;  // the resource-transfer rows share one handler of the table
    const struct {
        uint16_t cmd;
        const void* owner;
    } rows[] = {
        {0x0010, Fn(UdpSurvey_ImageAdjust)},   {0x1001, Fn(UdpSurvey_CallLinkQuery)},
        {0x1002, Fn(UdpSurvey_CallUnlink)},    {0x2001, Fn(DeviceManageSingleLinkingRsp)},
        {0x2002, Fn(DeviceManageMultipleLinkingStart)},
        {0x3001, rs}, {0x3002, rs}, {0x3003, rs}, {0x3004, rs},
        {0x3101, rs}, {0x3102, rs}, {0x3103, rs}, {0x3104, rs},
        {0x8081, Fn(UdpSurvey_NetManage)},     {0x9001, Fn(FwUpdate_LinkReq)},
        {0x9002, Fn(FwUpdate_DownloadReq)},    {0x9004, Fn(FwUpdate_VerifyReq)},
        {0x9005, Fn(FwUpdate_UpdateReq)},      {0xE001, Fn(DeviceManageReboot)},
        {0xE002, Fn(DeviceManageRecover)},     {0xE003, Fn(UdpSurvey_Unlock)},
    };
    const Bytes payload = {'0', 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Taken from the first resource row, 0x3001; the seven rows after it must show the same
    // address.
    const void* rs_handler = nullptr;
    std::vector<const void*> named;
    for (const auto& r : rows)
        if (r.owner) named.push_back(r.owner);
    for (const auto& r : rows) {
        const size_t mark = record.Mark();
        ASSERT_EQ(0, peer->SendData(unit_ip, r.cmd, payload)) << std::hex << r.cmd;
        // The analyzer's step comes last, so waiting for it also brings in the row's step. For
        // 0x1001 the result is 'f' with UdpSurvey_CallLinkQuery, then 'a' with null; a handler
        // found twice would make three steps.
        const auto steps = record.WaitFor(mark, 'a', r.cmd);
        ASSERT_EQ(steps.size(), 2u) << std::hex << r.cmd;
        EXPECT_EQ(steps[0].kind, 'f') << std::hex << r.cmd;
        EXPECT_EQ(steps[0].key, r.cmd) << std::hex << r.cmd;
        if (r.owner) {
            EXPECT_EQ(steps[0].handler, r.owner) << std::hex << r.cmd;
        } else {
            if (!rs_handler) rs_handler = steps[0].handler;
            EXPECT_EQ(steps[0].handler, rs_handler) << std::hex << r.cmd;
            // Sameness alone would also hold if all the resource rows pointed to another command's
            // owner.
            for (const void* other : named) EXPECT_NE(steps[0].handler, other) << std::hex << r.cmd;
        }
        EXPECT_EQ(steps[1], (Step{'a', r.cmd, nullptr})) << std::hex << r.cmd;
    }

    // no row: the analyzer alone, quietly; 0x1004 reaches neither (nothing to see but silence,
    // so a command behind it shows it was served)
    TraceCapture traces;
    const size_t mark = record.Mark();
    for (uint16_t cmd : {0x0011, 0x1003, 0x1004, 0x1081, 0x3005, 0x9003, 0xE004, 0x1005})
        ASSERT_EQ(0, peer->SendData(unit_ip, cmd, payload)) << std::hex << cmd;
    // 0x1005 was sent last, so its step marks the end of the batch.
    const auto steps = record.WaitFor(mark, 'a', 0x1005);
    std::vector<Step> want;
    // Eight commands were sent but seven steps are wanted, as 0x1004 is left out. An 'f' step for
    // any of them would break the equality too.
    for (uint16_t cmd : {0x0011, 0x1003, 0x1081, 0x3005, 0x9003, 0xE004, 0x1005}) want.push_back({'a', cmd, nullptr});
    EXPECT_EQ(steps, want);
    EXPECT_EQ(Joined(traces.Lines()), "");
}

TEST_F(ControlTaskTables, EachSystemMessageTypeReachesItsOwnerOnceOthersAreIgnored)
{
    // the co-processor's types come over the serial link, the video service's are posted by
    // its tasks (the link lets no co-processor frame pose as them)
    const struct {
        uint8_t type;
        const void* owner;
        bool by_task;
    } rows[] = {
        {60, Fn(SipTest_SundryMsg), false},           {100, Fn(Survey_CallLinkMsg), false},
        {101, Fn(Survey_LogItemMsg), false},          {103, Fn(Survey_LocalIpMsg), false},
        {104, Fn(Survey_DeviceLinkResult), false},    {106, Fn(Survey_VideoServerOn), true},
        {107, Fn(Survey_VideoServerOff), true},       {109, Fn(Survey_TableRequest), false},
        {110, Fn(Survey_VideoClientOn), true},        {111, Fn(Survey_VideoClientOff), true},
        {112, Fn(Survey_VideoClientClosed), true},    {114, Fn(Survey_KeyEventMsg), false},
        {115, Fn(Survey_RemoteDebugMsg), false},      {116, Fn(Survey_FactoryResetMsg), false},
        {117, Fn(Survey_ExtendModeMsg), false},       {118, Fn(Get_DivertAcc_ByUart), false},
        {119, Fn(Set_DivertAcc_ByUart), false},       {120, Fn(Survey_RtcMessage), false},
        {121, Fn(Survey_EchoMsg), false},             {123, Fn(Get_SipState_ByUart), false},
        {125, Fn(Survey_FishEyeMsg), false},
    };
    for (const auto& r : rows) {
        const size_t mark = record.Mark();
        // The two ways in differ only in who sends; both must end at the same sundry table.
        if (r.by_task)
            ASSERT_EQ(0, API_one_message_to_suvey_queue(r.type, 1));
        else
            ASSERT_TRUE(sim->Send({MSG_ID_SURVEY, 2, r.type, 1, 0, 0, 0, 0}));
        const auto steps = record.WaitFor(mark, 's', r.type);
        // Exactly one step: the analyzer must stay out of system messages, since an 'a' step
        // before the row's would show up here.
        EXPECT_EQ(steps, std::vector<Step>({{'s', r.type, r.owner}})) << int(r.type);
    }

    // types without a row: nothing, and from a task not even a trace; the echo behind them
    // shows they were served
    const uint8_t unlisted[] = {0, 59, 61, 99, 102, 105, 108, 113, 122, 124, 126, 255};
    size_t mark = record.Mark();
    // The values are the direct neighbours and gaps of the listed types, such as 59 and 61 around
    // 60, plus both ends of the byte, 0 and 255.
    for (uint8_t type : unlisted) ASSERT_TRUE(sim->Send({MSG_ID_SURVEY, 2, type, 1, 0, 0}));
    ASSERT_TRUE(sim->Send({MSG_ID_SURVEY, 2, SUNDRY_ECHO, 1}));
    EXPECT_EQ(record.WaitFor(mark, 's', SUNDRY_ECHO), std::vector<Step>({{'s', SUNDRY_ECHO, Fn(Survey_EchoMsg)}}));

    // Capturing starts only now, so traces from the serial round above do not count against the
    // silence expected of posted messages.
    TraceCapture traces;
    // A fresh mark is needed: from the old one, the wait would end at once on the echo of the
    // serial round.
    mark = record.Mark();
    for (uint8_t type : unlisted) ASSERT_EQ(0, API_one_message_to_suvey_queue(type, 1));
    ASSERT_EQ(0, API_one_message_to_suvey_queue(SUNDRY_ECHO, 1));
    EXPECT_EQ(record.WaitFor(mark, 's', SUNDRY_ECHO), std::vector<Step>({{'s', SUNDRY_ECHO, Fn(Survey_EchoMsg)}}));
    // Checked after the echo has been served, when the unlisted types posted ahead of it have had
    // their chance to trace.
    EXPECT_EQ(Joined(traces.Lines()), "");
}

}  // namespace
