// ctest: tsan
// Call commands between stations over real UDP: the unit (port-25000 instance, control task
// with its command filter and the analyzer, serial link to the co-processor simulator) in one
// network namespace, two peer stations in two others.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/obj_Call_Business/task_IpBeCalled/becalled_partner.h"
#include "app/obj_Call_Business/task_IpCaller/ipcaller_partner.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "peer_station/peer_station.h"
#include "support/netns.h"
#include "support/task_runner.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;
using coproc_sim::CoprocSim;
using coproc_sim::Received;
using Clock = std::chrono::steady_clock;

// The registry maps resource ids to file paths. Both paths have to match the files the fixture
// writes, or the table load finds nothing to read.
const std::string kRegistry =
    "[TABLE_KEY_NAME]\r\nkey=,RID,FILENAME,GET_TIME,ERR_CODE,LAST_UPDATE,UPDATE_RESULT\r\n"
    "max=,40,80,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,1001,/mnt/nand1-2/device_map_table.csv,1,0,0,0\r\n"
    "value=,1002,/mnt/nand1-2/ip_map_table.csv,1,0,0,0\r\n";
// Header only: the unit starts with no rooms, so nothing in these tests can depend on a room
// entry.
const std::string kRoomTable =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,NAME,VIRTUAL_DEVICE\r\nmax=,20,20,20,20,20\r\n"
    "[TABLE_KEY_VALUE]\r\n";

// the unit at .10 with the given extend mode; the second peer (.12) is gateway 7 and the first
// (.11) gateway 300, so gateway ids and addresses come from the table, not from last octets
std::string GatewayTable(const char* mode)
{
    // Only the unit's own row takes the mode; both peers stay NOEXTEND. The tests switch the
    // unit's device numbering through this column and leave the peers as they are.
    return std::string("[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,NAME,INPUT_PREFIX,PROPERTY\r\n"
                       "max=,20,20,20,20,30,20,20\r\n[TABLE_KEY_VALUE]\r\n"
                       "value=,198.51.100.10,10,Gateway_JOV,") +
           mode +
           ",Unit,0100,0\r\n"
           "value=,198.51.100.11,300,Gateway_JOV,NOEXTEND,Peer A,0300,0\r\n"
           "value=,198.51.100.12,7,Gateway_JOV,NOEXTEND,Peer B,0007,0\r\n";
}

// Fixture with the unit in namespace 0 and peers[i] in namespace i + 1. Peer 0 is "peer A"
// (gateway 300) and peer 1 "peer B" (gateway 7). A test sends through Command(), which returns the
// call-server messages that the simulator recorded for that one command, so an empty result means
// the unit dropped it.
class CallCommands : public ::testing::Test {
protected:
    // The module state is global to the process, so it is cleared before anything starts. The
    // serial link and the tables come next, because the control task is started only once its
    // simulator and its gateway table are there; the peers come last.
    void SetUp() override
    {
        // GTEST_SKIP leaves SetUp here with all the pointers still null. TearDown runs all the
        // same, so it has to cope with a fixture that was never built.
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        CallLink_ResetForTest();
        ZafUnicastCmdAnalyze_ResetForTest();
        IpCaller_Partner_ResetForTest();
        BeCalled_Partner_ResetForTest();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        SysVerInfo_ResetForTest();
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(root));

        lan = std::make_unique<NetLan>(3);
        root.WriteFile(RESOURCE_TABLE_FILE, kRegistry);
        root.WriteFile("/mnt/nand1-2/device_map_table.csv", kRoomTable);
        LoadGatewayTable("YQ_32");
        // A socket belongs to the namespace of the thread that opens it, and a new thread inherits
        // the namespace of its creator. Starting the unit outside RunIn(0) would put it on the
        // wrong network.
        lan->RunIn(0, [] {
            init_k4_ipc_instance();
            ZafUnicastCmdAnalyze_Init();
            zaf_TaskInit_survey();
        });
        for (int i = 0; i < 2; i++) {
            peers[i] = std::make_unique<PeerStation>();
            // The result is carried out of the lambda because an ASSERT inside it would leave only
            // the lambda. Starting at -1 makes a start that never ran count as failed.
            int rc = -1;
            lan->RunIn(i + 1, [&] { rc = peers[i]->Start(); });
            ASSERT_EQ(0, rc);
        }
    }
    // Running parts go before what they use: first the caller thread, then the tasks and the UDP
    // stack, then the peers, the serial port and its simulator, and the namespaces after all of
    // them. Tables, timers and the task table are cleared last, when no thread of the test should
    // still read them.
    void TearDown() override
    {
        caller.reset();
        DebugSbu_ResetForTest();
        Survey_ResetForTest();
        K4Ipc_ResetForTest();
        for (auto& p : peers) p.reset();
        VdpUart_ResetForTest();
        sim.reset();
        lan.reset();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        SysVerInfo_ResetForTest();
        IoProperty_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
    }

    // the unit takes its addresses by DHCP: property 58 is 1 in its property table
    void DhcpOn()
    {
        // The override goes only into the current table, while the default table keeps its plain
        // text. The property state is reset and loaded again after the files are written, and
        // SysVerInfoInit follows because the address method is checked through it; the last
        // assertion shows that property 58 really took effect.
        root.WriteFile(MFG_SN_FILE, "#mfg_sn 02a0c633640a\r\n#ip_node_id 10\n#dip_set_node_id 0\n");
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText({{58, "0x01"}}));
        IoProperty_ResetForTest();
        IoServerStateInit();
        ASSERT_EQ(0, load_io_data_table());
        lan->RunIn(0, [] { SysVerInfoInit(0); });
        ASSERT_EQ(1, GetSysVerInfo_IP_Method());
    }

    // the IP caller's thread, started in the unit's namespace (it reads the unit's address)
    void StartCaller()
    {
        // Only the tests that send from the unit need this thread. In the others caller stays
        // null, and TearDown's reset does nothing.
        lan->RunIn(0, [&] { caller = std::make_unique<TaskRunner>(&task_ipcaller); });
        ASSERT_TRUE(caller->ok());
    }

    // the gateway table with this extend mode for the unit, loaded from the unit's namespace
    void LoadGatewayTable(const char* mode)
    {
        // Can be called again in the middle of a test: it rewrites the file and reloads the
        // registry and the device table, so the next command is judged by the new mode. The
        // registry file must already exist, which SetUp sees to.
        root.WriteFile("/mnt/nand1-2/ip_map_table.csv", GatewayTable(mode));
        // Any value but 0 works here: the check below then fails if the load did not set it.
        int rc = -9;
        lan->RunIn(0, [&] {
            API_Load_ResourceTable();
            rc = load_ip_device_table();
            Get_SelfUnitExtendMode();
        });
        ASSERT_EQ(0, rc);
    }

    uint32_t UnitIp() const { return lan->IpNet(0); }
    // Namespace 0 is the unit, hence the + 1. The cast is there because Global_Addr_Stru keeps the
    // address signed.
    int32_t PeerIp(int i) const { return int32_t(lan->IpNet(i + 1)); }
    // The ids repeat those in GatewayTable: 300 for peer 0, 7 for peer 1. Change both places
    // together, or the partner and source checks compare against the wrong gateway.
    Global_Addr_Stru PeerAddr(int i, uint8_t rt = 0, uint8_t code = 0) const
    {
        return {.gatewayid = uint16_t(i == 0 ? 300 : 7), .ip = PeerIp(i), .rt = rt, .code = code};
    }

    // Everything the control task was given before is done and its serial messages are at the
    // simulator: a link query round trip through the control task, then a marker on the line.
    void Sync()
    {
        // The answer's content does not matter here, only that it came back after the commands
        // queued before it.
        PeerPacket answer;
        ASSERT_EQ(0, peers[0]->SendRequest(UnitIp(), 0x1001, {'0', 0, 0, 0, 0, 0, 0, 0, 0, 0}, &answer));
        // The last byte counts up with each call, so the wait cannot be satisfied by the marker of
        // an earlier Sync. It is one byte wide and would repeat after 256 calls in one test.
        const Bytes marker = {121, 0, 0x7E, uint8_t(++markers)};
        ASSERT_EQ(0, vdp_uart_send_data(marker.data(), int(marker.size())));
        ASSERT_TRUE(sim->WaitMessage([&](const Received& r) { return r.bytes == marker; }, 5000));
    }
    // the call-server messages recorded from index from on
    std::vector<CALLSERVER_STRU> CallServerSince(size_t from) const
    {
        // Works on a copy of the simulator's record. The range check matters when nothing was
        // added or from lies past the end, as begin() + from must not pass end().
        auto all = sim->CallServer().messages;
        return from < all.size() ? std::vector<CALLSERVER_STRU>(all.begin() + long(from), all.end())
                                 : std::vector<CALLSERVER_STRU>{};
    }
    size_t CallServerCount() const { return sim->CallServer().messages.size(); }

    // sends a data command from peer i and returns the call-server messages it caused
    std::vector<CALLSERVER_STRU> Command(int i, uint16_t cmd, const Bytes& payload, uint16_t* id = nullptr)
    {
        // The count is taken before sending, so that messages of earlier commands are left out.
        // Without the Sync an empty result could just mean "not there yet", and every "dropped"
        // case would pass for the wrong reason.
        const size_t before = CallServerCount();
        // Sending has to succeed even for a command the unit then drops: the drop happens above
        // the transport, so it does not show in this result.
        EXPECT_EQ(0, peers[i]->SendData(UnitIp(), cmd, payload, 2000, id));
        Sync();
        return CallServerSince(before);
    }

    // Declared first and therefore destroyed last, so the files outlive the other members.
    UnitRoot_Fixture root;
    std::unique_ptr<CoprocSim> sim;
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<PeerStation> peers[2];
    std::unique_ptr<TaskRunner> caller;
    int markers = 0;
};

// Checks which device codes an invite may name, depending on the source rt and the unit's extend
// mode. With rt 2 the limit is 32 even in YQ_128: 32 passes and 33 is dropped. With rt 5, code 100
// passes only in YQ_128, while code 20 passes in YQ_32 with a different call type.
TEST_F(CallCommands, InviteBoundsBySourceAndExtendMode)
{
    struct Case {
        const char* name;
        const char* mode;
        uint8_t src_rt, t_code;
        int yq;  // -1: dropped
    };
    const Case cases[] = {
        {"rt2_code33_yq128_dropped", "YQ_128", 2, 33, -1},
        {"rt2_code32_yq128", "YQ_128", 2, 32, YQCALL_TYPE_FROM_LOW_RT},
        {"rt5_code100_yq128", "YQ_128", 5, 100, YqCallType_CallIM_Yq128},
        {"rt5_code100_noextend_dropped", "NOEXTEND", 5, 100, -1},
        {"rt5_code100_yq32_dropped", "YQ_32", 5, 100, -1},
        {"rt5_code100_xbsys_dropped", "XB_SYS", 5, 100, -1},
        {"rt5_code20_yq32", "YQ_32", 5, 20, YqCallType_CallIM},
    };
    for (const Case& c : cases) {
        // The mode is read from the gateway table, so each case needs its own reload before the
        // command is sent.
        LoadGatewayTable(c.mode);
        uint16_t id = 0;
        // Byte 1 is the source rt, byte 2 the source code (6 here) and byte 5 the target code.
        auto got = Command(1, ZAF_CMD_INVITE_1003, {'0', c.src_rt, 6, 0, 0, c.t_code, 0, 0, 0, 0}, &id);
        if (c.yq < 0) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(1u, got.size()) << c.name;
        EXPECT_EQ(CallServer_Msg_IpStartCall, got[0].msg_head.msg_type) << c.name;
        EXPECT_EQ(MSG_ID_SURVEY, got[0].msg_head.msg_source_id) << c.name;
        EXPECT_EQ(c.yq, got[0].yqcall_type) << c.name;
        EXPECT_EQ(IpCallType_ZafUnicast, got[0].ipcall_type) << c.name;
        // source: the sender's gateway id and address; target: this unit's device
        EXPECT_TRUE(GlobalAddr_Equal(PeerAddr(1, c.src_rt, 6), got[0].s_addr)) << c.name;
        // The expected target pairs the unit's own address with gateway id 7, the sender's, and
        // not with the unit's id 10 from the table.
        EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{.gatewayid = 7, .ip = int32_t(UnitIp()), .rt = 0,
                                                      .code = c.t_code},
                                     got[0].t_addr))
            << c.name;
        // The packet id of an accepted invite is kept by the analyzer.
        EXPECT_EQ(int32_t(id), Get_ZafUnicastCmdAnalyze_SaveSn()) << c.name;
    }
}

// The same invite as in the static case, but with the sender's id taken from the payload instead
// of the gateway table.
TEST_F(CallCommands, DhcpInviteNamesItsSender)
{
    DhcpOn();
    // with DHCP the LAN gives no peer's node id: the invite carries it in bytes 6-7
    EXPECT_TRUE(Command(1, ZAF_CMD_INVITE_1003, {'0', 0, 6, 0, 0, 9, 21, 0, 0}).empty());  // 9 bytes
    // Bytes 6-7 are little endian: 21, 0 gives gateway 21, although the table lists this peer's
    // address as gateway 7. The IP address still comes from the sender. The payload above is one
    // byte short and has to be dropped whole.
    auto got = Command(1, ZAF_CMD_INVITE_1003, {'0', 0, 6, 0, 0, 9, 21, 0, 10, 0});
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CallServer_Msg_IpStartCall, got[0].msg_head.msg_type);
    EXPECT_EQ(YQCALL_TYPE_FROM_LOW_RT, got[0].yqcall_type);
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{.gatewayid = 21, .ip = PeerIp(1), .rt = 0, .code = 6}, got[0].s_addr));
    EXPECT_TRUE(GlobalAddr_Equal(Global_Addr_Stru{.gatewayid = 21, .ip = int32_t(UnitIp()), .rt = 0, .code = 9},
                                 got[0].t_addr));
}

// Both partners are set for the whole test, so the role alone decides whose command counts: the
// target (peer A) in the caller role, the source (peer B) in the called role. "Answered" makes
// sense only to a caller and is dropped in the called role even from the right partner; a notice
// acknowledgement is taken in both roles.
TEST_F(CallCommands, NoticesAndAcknowledgementsOnlyFromThePartnerOfTheRole)
{
    const Global_Addr_Stru a = PeerAddr(0), b = PeerAddr(1);
    Set_IpCaller_TargetAddr(&a);    // the unit called peer A
    Set_BeCalled_SourceAddr(&b);    // peer B called the unit
    const Bytes answered = {'0', 0, 0, ZAF_STATE_ANSWERED, 0, 0, 0, 0, 0, 0};
    const Bytes ended = {'0', 0, 0, ZAF_STATE_ENDED, 0, 0, 0, 0, 0, 0};
    const Bytes ack = {'0', 1, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        uint8_t role;
        int peer;
        uint16_t cmd;
        Bytes payload;
        int msg;  // -1: dropped
    };
    // Most accepted rows have a counterpart that changes only the peer or the role. The last row
    // comes from the right partner in the right role, so its drop cannot be put down to the
    // partner check.
    const Case cases[] = {
        {"answered_from_target", ZAF_ROLE_CALLER, 0, ZAF_CMD_STATE_1005, answered, CallServer_Msg_TargetOffhook},
        {"answered_from_source", ZAF_ROLE_CALLER, 1, ZAF_CMD_STATE_1005, answered, -1},
        {"answered_in_called_role", ZAF_ROLE_CALLED, 1, ZAF_CMD_STATE_1005, answered, -1},
        {"ended_called_role_source", ZAF_ROLE_CALLED, 1, ZAF_CMD_STATE_1005, ended, CallServer_Msg_SourceCancel},
        {"ended_called_role_target", ZAF_ROLE_CALLED, 0, ZAF_CMD_STATE_1005, ended, -1},
        {"invite_ack_from_target", ZAF_ROLE_CALLER, 0, ZAF_CMD_INVITE_RSP_1083, ack, CallServer_Msg_InviteOk},
        {"invite_ack_from_source", ZAF_ROLE_CALLER, 1, ZAF_CMD_INVITE_RSP_1083, ack, -1},
        {"invite_ack_called_role", ZAF_ROLE_CALLED, 0, ZAF_CMD_INVITE_RSP_1083, ack, -1},
        {"notice_ack_caller_role", ZAF_ROLE_CALLER, 0, ZAF_CMD_STATE_REP_1085, ack,
         CallServer_Msg_IpStateNoticeAckOk},
        {"notice_ack_called_role", ZAF_ROLE_CALLED, 1, ZAF_CMD_STATE_REP_1085, ack,
         CallServer_Msg_IpStateNoticeAckOk},
        {"notice_ack_wrong_partner", ZAF_ROLE_CALLED, 0, ZAF_CMD_STATE_REP_1085, ack, -1},
        {"notice_from_monitor", ZAF_ROLE_CALLER, 0, ZAF_CMD_STATE_1005, {'4', 0, 0, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        Set_ZafUnicastCmdAnalyze_State(c.role);
        auto got = Command(c.peer, c.cmd, c.payload);
        if (c.msg < 0) {
            EXPECT_TRUE(got.empty()) << c.name;
        } else {
            ASSERT_EQ(1u, got.size()) << c.name;
            EXPECT_EQ(c.msg, got[0].msg_head.msg_type) << c.name;
        }
    }
}

// Goes through three situations with the same unlock payload: a stranger during a call, the
// partner during a call, and the partner with no call linked.
TEST_F(CallCommands, UnlockAndTransferFromAStrangerAreDropped)
{
    const Global_Addr_Stru a = PeerAddr(0);
    Set_IpCaller_TargetAddr(&a);
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLER);
    Set_IPCallLink_Status(CLink_AsCallServer);
    const Bytes unlock = {'0', 0, 0, 1, 0, 2, 0, 0, 0, 0};

    // peer B is no partner: neither its unlock nor its transfer reaches the call server, and
    // while linked its unlock is not taken as one outside a call either
    EXPECT_TRUE(Command(1, ZAF_CMD_UNLOCK_E003, unlock).empty());
    PeerPacket rsp;
    const size_t before = CallServerCount();
    // A dropped request gets no answer, so the peer's wait must run out and report a failure.
    EXPECT_NE(0, peers[1]->SendRequest(UnitIp(), ZAF_CMD_TRSREQ_E012, {1, 2, 3}, &rsp, 1500));
    Sync();
    EXPECT_TRUE(CallServerSince(before).empty());
    // Target 10 with type 113 is the unlock outside a call that the end of this test waits for.
    // This looks through the whole record, so it must stay ahead of the step that sets the link
    // idle.
    for (const Received& r : sim->Messages()) EXPECT_FALSE(r.head.msg_target_id == 10 && r.head.msg_type == 113);

    // from the call's target both are acted on
    auto got = Command(0, ZAF_CMD_UNLOCK_E003, unlock);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CallServer_Msg_TargetUnlockReq, got[0].msg_head.msg_type);
    EXPECT_EQ(1, got[0].ext_len);
    EXPECT_EQ(1, got[0].ext_buf[0]);
    uint16_t id = 0;
    got = Command(0, ZAF_CMD_TRSREQ_E012, {'4', 5, 6}, &id);  // opaque bytes: a leading '4' is no monitor mark
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(CallServer_Msg_TransferReq, got[0].msg_head.msg_type);
    EXPECT_EQ(IpCallType_Sip, got[0].ipcall_type);
    EXPECT_EQ((Bytes{'4', 5, 6}), Bytes(got[0].ext_buf, got[0].ext_buf + got[0].ext_len));
    EXPECT_EQ(int32_t(id), Get_ZafUnicastCmdAnalyze_SaveSn());

    // no call linked: the analyzer leaves the unlock alone, the control task asks the
    // co-processor for an unlock outside a call
    Set_IPCallLink_Status(CLink_Idle);
    EXPECT_TRUE(Command(0, ZAF_CMD_UNLOCK_E003, unlock).empty());
    Received r;
    ASSERT_TRUE(sim->WaitMessage([](const Received& m) { return m.head.msg_target_id == 10 && m.head.msg_type == 113; },
                                 5000, &r));
    EXPECT_EQ((Bytes{10, 10, 113, 0, 2, 1, 0}), r.bytes);
}

// One unlock has to leave two log lines, one from each place that handles it.
TEST_F(CallCommands, UnlocksAreLoggedWithWhoAsked)
{
    ASSERT_EQ(0, zaf_TaskInit_debug_sbu());
    RemoteDebugInfoStart(0);  // level-0 call logs show only on the remote-debug output
    // Device rt 1, code 2 appears in the log as 1 * 32 + 2 = 34, the "0034" expected below.
    const Global_Addr_Stru a = PeerAddr(0, 1, 2);
    Set_IpCaller_TargetAddr(&a);
    Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLER);
    Set_IPCallLink_Status(CLink_AsCallServer);
    // the control task logs every unlock with the asking peer's gateway id; the analyzer
    // logs the one it acts on with the call's target
    ASSERT_EQ(1u, Command(0, ZAF_CMD_UNLOCK_E003, {'0', 0, 0, 0, 0, 0, 0, 0, 0, 0}).size());
    // Keeps only the unlock lines, in the order they arrived, as other logs may share the output.
    auto unlock_lines = [&] {
        std::vector<std::string> out;
        for (const std::string& l : sim->RemoteDebugLines())
            if (l.rfind("[Unlock]", 0) == 0) out.push_back(l);
        return out;
    };
    // Time for the debug output is advanced by hand: each poll ticks the timer once more until
    // both lines are at the simulator.
    ASSERT_TRUE(WaitUntil([&] {
        OS_TimerManualTick(REMOTE_DEBUG_SLOW_TICKS);
        return unlock_lines().size() >= 2;
    }, 10000));
    // Comparing the full list also fails on a swapped order or an extra line. The control task's
    // line comes first and names no device (0000).
    EXPECT_EQ((std::vector<std::string>{"[Unlock](300,0000) OK", "[Unlock](300,0034) OK"}), unlock_lines());
}

// The top bit (0x80) of the returned status tells that the named device does not answer. Device 33
// (rt 1, code 1) answers: 0x82 becomes 0x02. Device 34 is silent: 0x02 becomes 0x82 in YQ_32. In
// YQ_128, or with no device named, the stored status goes out unchanged.
TEST_F(CallCommands, LinkQueryAnswersTheRecordWithTheDeviceBit)
{
    Set_IPCallLink_Status(CLink_AsBeCalled);
    const Global_Addr_Stru src = PeerAddr(1, 4, 2);
    Set_IPCallLink_Data(CLINK_DATA_SOURCE, &src);
    sim->SetBusDeviceAnswers(33, true);
    struct Case {
        const char* name;
        const char* mode;
        uint8_t stored, rt, code;
        uint8_t want;
    };
    const Case cases[] = {
        {"no_device_named", "YQ_32", 0x82, 0, 0, 0x82},
        {"device_answers", "YQ_32", 0x82, 1, 1, 0x02},
        {"device_silent_yq32", "YQ_32", 0x02, 1, 2, 0x82},
        {"device_silent_yq128", "YQ_128", 0x02, 1, 2, 0x02},
    };
    for (const Case& c : cases) {
        LoadGatewayTable(c.mode);
        Set_IPCallLink_Status(c.stored);
        PeerPacket answer;
        ASSERT_EQ(0, peers[0]->SendRequest(UnitIp(), ZAF_CMD_LINK_1001, {'0', 0, 0, 0, c.rt, c.code, 0, 0, 0, 0},
                                           &answer))
            << c.name;
        ASSERT_EQ(size_t(IP_CALL_LINK_LEN), answer.payload.size()) << c.name;
        EXPECT_EQ(c.want, answer.payload[0]) << c.name;
        // Unpacking the answer shows that the rest of the record, here the call source, survives
        // the change to the status byte.
        IP_Call_Link_Run_Stru rec;
        ASSERT_EQ(0, CallLink_Unpack(answer.payload.data(), int(answer.payload.size()), &rec));
        EXPECT_TRUE(GlobalAddr_Equal(src, rec.BeCalled_Data.Call_Source)) << c.name;
    }
    // only the checks that were needed went to the co-processor
    EXPECT_EQ((std::vector<uint16_t>{33, 34}), sim->LinkingChecks());
}

// The second answer byte is 1 when the call server released the call and 2 otherwise. Silence
// counts as a refusal: the peer still gets an answer, and the link status stays as it was because
// nothing confirmed the release.
TEST_F(CallCommands, UnlinkAnswersWhatTheCallServerDid)
{
    struct Case {
        const char* name;
        int sim_result;
        uint8_t want;
        uint8_t status_after;
    };
    const Case cases[] = {
        {"done", 0, 1, CLink_Idle},
        {"refused", 1, 2, CLink_AsCallServer},
        {"silent", -1, 2, CLink_AsCallServer},
    };
    for (const Case& c : cases) {
        // Set again in each round, since the "done" case leaves the link idle.
        Set_IPCallLink_Status(CLink_AsCallServer);
        sim->SetUnlinkResult(c.sim_result);
        PeerPacket answer;
        ASSERT_EQ(0, peers[1]->SendRequest(UnitIp(), ZAF_CMD_UNLINK_1002, {'0', 0, 0, 0, 0, 0, 0, 0, 0, 0}, &answer))
            << c.name;
        EXPECT_EQ((Bytes{0, c.want}), answer.payload) << c.name;
        EXPECT_EQ(c.status_after, Get_IPCallLink_Status()) << c.name;
    }
}

// Unlinking a partner also means unlinking the other party of its call, which is read from the
// partner's link record. The counts below are running totals over the whole test, not per step.
TEST_F(CallCommands, UnlinkFansOutToThePartnersParties)
{
    StartCaller();
    const Global_Addr_Stru a = PeerAddr(0), b = PeerAddr(1);
    auto unlinks = [](PeerStation& p, size_t from) {
        return p.Count([](const PeerPacket& q) { return q.framed && q.cmd == ZAF_CMD_UNLINK_1002; }) -
               int(from);
    };
    // Send_UnlinkCmd runs on the caller's thread; Run must have finished before rc is returned, as
    // the lambda writes to this local.
    auto run = [&](const IP_Call_Link_Run_Stru& link) {
        int rc = -9;
        caller->Run([&] { rc = Send_UnlinkCmd(ZAF_SERVICE_CALL, &a, &link); });
        return rc;
    };
    peers[0]->SetAnswer(ZAF_CMD_UNLINK_1002, {0, 1});
    peers[1]->SetAnswer(ZAF_CMD_UNLINK_1002, {0, 1});

    // peer A is called by peer B: both are unlinked
    IP_Call_Link_Run_Stru link{};
    link.Status = CLink_AsBeCalled;
    link.BeCalled_Data.Call_Source = b;
    EXPECT_EQ(0, run(link));
    EXPECT_EQ(1, unlinks(*peers[0], 0));
    EXPECT_EQ(1, unlinks(*peers[1], 0));

    // peer B refuses: the unlink fails
    peers[1]->SetAnswer(ZAF_CMD_UNLINK_1002, {0, 2});
    EXPECT_EQ(-1, run(link));
    EXPECT_EQ(2, unlinks(*peers[1], 0));

    // peer A calls this unit: nothing more to unlink
    link.Status = CLink_AsCaller;
    // The other party is the unit itself, so only peer A gets a packet: its total goes to 3 while
    // peer B stays at 2.
    link.Caller_Data.Call_Target = {.gatewayid = 10, .ip = int32_t(UnitIp()), .rt = 0, .code = 3};
    EXPECT_EQ(0, run(link));
    EXPECT_EQ(3, unlinks(*peers[0], 0));
    EXPECT_EQ(2, unlinks(*peers[1], 0));

    // an idle partner needs no unlink
    link.Status = CLink_Idle;
    EXPECT_EQ(-1, run(link));
    EXPECT_EQ(3, unlinks(*peers[0], 0));
}

// Checks the sending side byte by byte. The target is given by gateway id alone, with ip 0, so the
// packets reach peer A only if id 300 is looked up in the gateway table.
TEST_F(CallCommands, SendersSpeakThePayloadAndTheAddressesOfTheGatewayTable)
{
    StartCaller();
    const Global_Addr_Stru src = {.gatewayid = 0, .ip = 0, .rt = 0, .code = 4};
    const Global_Addr_Stru dst = {.gatewayid = 300, .ip = 0, .rt = 0, .code = 9};  // peer A by gateway id
    IP_Call_Link_Run_Stru partner{};
    int rc[4] = {-9, -9, -9, -9};
    IP_Call_Link_Run_Stru rec_answer{};
    // Peer A answers the link query with a correctly packed record, set before the query goes out,
    // so that the status read back can only come from that answer.
    rec_answer.Status = CLink_AsCaller;
    uint8_t rec_bytes[IP_CALL_LINK_LEN];
    CallLink_Pack(rec_answer, rec_bytes, sizeof rec_bytes);
    peers[0]->SetAnswer(ZAF_CMD_LINK_1001, Bytes(rec_bytes, rec_bytes + sizeof rec_bytes));
    caller->Run([&] {
        rc[0] = API_Get_Partner_Calllink_NewCmd(ZAF_SERVICE_CALL, &dst, &partner);
        rc[1] = Send_ZafUnicastCmd_Invite(ZAF_SERVICE_CALL, &src, &dst);
        Set_ZafUnicastCmdAnalyze_State(ZAF_ROLE_CALLER);
        rc[2] = Send_ZafUnicastCmd_StateNotice(ZAF_SERVICE_CALL, &src, &dst, ZAF_STATE_ENDED);
    });
    EXPECT_EQ(0, rc[0]);
    EXPECT_EQ(CLink_AsCaller, partner.Status);
    EXPECT_EQ(0, rc[1]);
    EXPECT_EQ(0, rc[2]);
    // Acknowledgements are filtered out, which leaves exactly the three commands, in sending
    // order.
    auto got = peers[0]->Received([](const PeerPacket& p) { return p.framed && !p.IsAck(); });
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(ZAF_CMD_LINK_1001, got[0].cmd);
    EXPECT_EQ((Bytes{'0', 0, 0, 0, 0, 9, 0, 0, 0, 0}), got[0].payload);
    EXPECT_EQ(ZAF_CMD_INVITE_1003, got[1].cmd);
    // 300 is 0x012C, so the low byte 0x2C comes first. Byte 2 is the source code 4 and byte 5 the
    // target code 9.
    EXPECT_EQ((Bytes{'0', 0, 4, 0, 0, 9, 0, 0, 0x2C, 0x01}), got[1].payload);  // target gateway 300 LE
    EXPECT_EQ(ZAF_CMD_STATE_1005, got[2].cmd);
    // Byte 3 carries the state, in the same place where the unit reads it from a received notice.
    EXPECT_EQ((Bytes{'0', 0, 4, 1, 0, 9, 0, 0, 0, 0}), got[2].payload);

    // a short link answer is no record
    peers[0]->SetAnswer(ZAF_CMD_LINK_1001, {0, 1, 2});
    caller->Run([&] { rc[3] = API_Get_Partner_Calllink_NewCmd(ZAF_SERVICE_CALL, &dst, &partner); });
    EXPECT_EQ(-1, rc[3]);
}

}  // namespace
