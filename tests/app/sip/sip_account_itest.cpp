// SIP accounts over real parts: the unit in one namespace with the stand-in agent on its socket
// and the co-processor simulator on its serial line, and two account services in two peer
// namespaces (domain 1 and server 1 on the first, domain 2 and server 2 on the second).
// ctest: tsan
#include "app/sip/sip_account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "account_server/account_server.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/sip/kelpdrome_if.h"
#include "app/task_debug_sbu/remote_debug_info.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/remote_account_manage.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "app/vdp_uart.h"
#include "coproc_sim/coproc_sim.h"
#include "os/os_timer.h"
#include "sip_agent/sip_agent.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"
#include "support/unit_runtime.h"
#include "support/wait_until.h"

namespace {

// Runs the account code against live counterparts and judges it by what reaches them. The fixture
// builds the three namespaces, starts the unit's services in the first, then the agent and the two
// account servers, and waits until the agent link is up. A test usually loads a configuration,
// triggers an exchange and then reads the servers' request lists, the agent's command list or the
// simulator's messages. These lists grow until cleared, so a step that counts from zero clears
// them first. Teardown resets the unit and searches the captured traces and the agent's log for
// passwords.
constexpr int kLong = 15000;
// Twelve characters. A monitor's default account adds three digits, which makes 15 and stays below
// the 20 an account field can hold.
constexpr const char* kSerial = "02a0c633640a";
constexpr const char* kDomain1 = "domain1.sip-cloud.invalid";  // the settings' defaults
constexpr const char* kDomain2 = "domain2.sip-cloud.invalid";
constexpr const char* kServer1 = "server1.sip-cloud.invalid";
constexpr const char* kServer2 = "server2.sip-cloud.invalid";
// Both passwords are searched for as plain substrings in the teardown, so they need to be
// distinctive enough not to turn up in a trace by chance.
constexpr const char* kPw = "Kx81-old";
constexpr const char* kNewPw = "Nw22-new";

// Index 0 is the peer in namespace 1, index 1 the one in namespace 2. These values are atomic
// because a lookup can run on another thread than the test that sets them.
std::atomic<uint32_t> host_addr[2];
std::atomic<bool> resolve_server1{true};

// the cloud names resolve to the two peer namespaces
int Lookup(const char* name, uint32_t* addr)
{
    const std::string n = name;
    // Only the server name fails here. The first domain still resolves to the same host, so that
    // host keeps getting the removals while its account request cannot be sent.
    if (n == kServer1 && !resolve_server1) return -1;
    // The comma expression stores the address first and then returns 0 for success.
    if (n == kDomain1 || n == kServer1) return *addr = host_addr[0], 0;
    if (n == kDomain2 || n == kServer2) return *addr = host_addr[1], 0;
    // Names outside the four, such as sip.test, fail and leave the address untouched.
    return -1;
}

// The keys stand in the order the reader looks for them; in another order some of them would not
// be found.
std::string CfgText(const std::string& server, const std::string& account, const std::string& password)
{
    return "# 1234646764444\r\n\r\nserver\t\t= " + server + "\r\nport\t\t= 5060\r\naccount\t\t= " + account +
           "\r\npassword\t= " + password + "\r\n";
}

// Keeps the order of arrival, so a comparison checks sequence as well as count. A domain and the
// server of the same number share one host, which is why a full repair shows up there as 4
// followed by 6.
std::vector<int> Cmds(const AccountServer& s)
{
    std::vector<int> v;
    for (const AccountRequest& r : s.Received()) v.push_back(r.cmd);
    return v;
}

// Holds one set of counterparts per test, while the unit's own state is process-wide and has to be
// reset by hand on both sides of a test. A null lan marks a skipped setup.
class SipAccountLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        // Namespace 0 is the unit, 1 and 2 are the peers.
        lan = std::make_unique<NetLan>(3);
        ASSERT_EQ(lan->Enter(0), 0);  // this thread and what it starts are the unit
        host_addr[0] = lan->IpNet(1);
        host_addr[1] = lan->IpNet(2);
        // The flag outlives a test, and the one about the unresolved server leaves it false.
        resolve_server1 = true;
        root = std::make_unique<UnitRoot_Fixture>();
        // Has to be written before the loads below, because the default accounts are built from
        // this serial.
        root->WriteFile(MFG_SN_FILE, std::string("#mfg_sn ") + kSerial + "\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        Settings_Reload();
        RemoteAcct_ResetForTest();
        RemoteAcct_SetLookupForTest(Lookup);
        ASSERT_TRUE(UnitRuntime_Start());
        ASSERT_TRUE(sim = UnitRuntime_OpenSerial(*root));
        ResourceTb_ResetForTest();
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        SipAccount_ResetForTest();
        ASSERT_EQ(api_load_divertinfo_register(), 0);
        KelpdromeIf_ResetForTest();
        ASSERT_EQ(init_kelpdrome_if_service(), 0);
        // The paths come from the same root the unit uses, so both sides meet at one socket and
        // one configuration file.
        agent = std::make_unique<sip_agent::SipAgent>(sip_agent::SipAgentConfig{
            .socket_path = sip_agent::SipAgent::SocketPathFor(root->root()),
            .log_path = sip_agent::SipAgent::LogPathFor(root->root()),
            .config_path = sip_agent::SipAgent::ConfigPathFor(root->root())});
        // The agent is kept quiet on its own account, so that the notifications counted later are
        // those a test sends.
        agent->SetHeartbeat(sip_agent::HeartbeatMode::Silent);
        agent->SetRegister(sip_agent::RegisterMode::Silent);
        ASSERT_EQ(agent->Start(), 0);
        ASSERT_TRUE(agent->WaitConnections(1, kLong));
        // The link is waited for from both ends. A command issued before the unit sees itself
        // connected could not be counted on to arrive.
        ASSERT_TRUE(WaitUntil(kelpdrome_is_connected, kLong));
        for (int i = 0; i < 2; i++) {
            servers[i] = std::make_unique<AccountServer>();
            int rc = -1;
            // The result is carried out of the lambda because a failing ASSERT inside it would
            // leave only the lambda and not the setup. Starting at -1 makes a function that never
            // ran count as a failure too.
            lan->RunIn(i + 1, [&] { rc = servers[i]->Start(); });
            ASSERT_EQ(rc, 0);
        }
        // Comes after the serial has been loaded, since the default pair is derived from it.
        ASSERT_EQ(Get_Local_DefaultSipAcc(def_acc, def_psw), 0);
    }
    void TearDown() override
    {
        // A skipped setup still gets its teardown. Nothing exists then, and root would be a null
        // pointer further down.
        if (!lan) return;
        for (auto& s : servers)
            if (s) s->Stop();
        // A repair may still be waiting for a silent server at this point. The account code is
        // therefore reset while the agent and the serial line it works with still exist.
        SipAccount_ResetForTest();
        agent.reset();
        KelpdromeIf_ResetForTest();
        Survey_ResetForTest();
        VdpUart_ResetForTest();
        sim.reset();
        IpcMonRes_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        RemoteAcct_ResetForTest();
        // Read once the agent is destroyed, so the log also covers its shutdown. The traces are
        // likewise searched after the resets.
        const std::string agent_log = root->ReadFile("/tmp/sip_agent.log");
        // The cast gives the list one element type; the array would otherwise be deduced as char*
        // and clash with the two constants.
        for (const char* secret : {kPw, kNewPw, static_cast<const char*>(def_psw)}) {
            for (const std::string& l : traces.Lines()) EXPECT_EQ(std::string::npos, l.find(secret)) << l;
            EXPECT_EQ(std::string::npos, agent_log.find(secret));
        }
    }
    // The load may itself send a register to the agent, depending on the agent's own configuration
    // file. A failed ASSERT here ends only this helper, and the calling test carries on.
    void LoadConfig(const std::string& server, const std::string& account, const std::string& password)
    {
        root->WriteFile(SIPCFG_FILE, CfgText(server, account, password));
        ASSERT_EQ(SipConfig_Init(), 0);
    }
    // the commands the agent has once a heartbeat sent after them has come: nothing else is on its way
    std::vector<sip_agent::Command> AgentCommandsSettled()
    {
        // The size is compared along with the last type, because a heartbeat already at the end of
        // the list would otherwise satisfy the wait at once.
        const size_t before = agent->Commands().size();
        API_kelpdrome_Apply_Heartbeat();
        EXPECT_TRUE(WaitUntil([&] { return agent->Commands().size() > before && agent->Commands().back().type == 48; },
                              kLong));
        std::vector<sip_agent::Command> c = agent->Commands();
        // Drops the marker heartbeat, so the caller sees just the commands that came before it.
        c.pop_back();
        return c;
    }
    // Empties the agent's list after counting, so each call reports the registers since the
    // previous one.
    int Registers()
    {
        int n = 0;
        for (const auto& c : AgentCommandsSettled()) n += c.type == KELPDROME_CMD_REGISTER;
        agent->ClearCommands();
        return n;
    }
    DivertInfo_Stru Stored(int addr)
    {
        // The address is the only input; the lookup fills in the rest of the record.
        DivertInfo_Stru d{};
        d.monitor_addr = uint16_t(addr);
        EXPECT_EQ(Api_Get_OneMonitor_DivertInfo(&d), 0);
        return d;
    }
    // Pads the number to three digits: 5 gives 02a0c633640a005.
    std::string MonitorAcc(int n) { return std::string(kSerial) + (n < 10 ? "00" : n < 100 ? "0" : "") + std::to_string(n); }

    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<coproc_sim::CoprocSim> sim;
    std::unique_ptr<sip_agent::SipAgent> agent;
    std::unique_ptr<AccountServer> servers[2];
    // The account is the 12-character serial and a zero. The password is a 16-bit number in
    // decimal, at most 65535, so five digits and a zero.
    char def_acc[13] = {}, def_psw[6] = {};
    // Constructed with the fixture object, before SetUp runs, so the messages of the setup are
    // captured as well.
    TraceCapture traces;
};

// At load the unit compares its configuration with the agent's file. Equal or missing means no
// register, while a different password means one.
TEST_F(SipAccountLan, AgentConfigDecidesWhetherTheLoadRegisters)
{
    const std::string same = sip_agent::SipAgent::ConfigText("sip.test", "2002", kPw);
    struct Case {
        const char* name;
        std::string zpt;  // "" removes the file
        int registers;
    };
    // The last password is 8 + 40 = 48 characters. Even cut to the 39 a field can hold it differs
    // from the unit's, so it has to lead to a register.
    const Case cases[] = {
        {"equal", same, 0},
        {"missing", "", 0},
        {"other_password", sip_agent::SipAgent::ConfigText("sip.test", "2002", "other"), 1},
        {"password_over_39", sip_agent::SipAgent::ConfigText("sip.test", "2002", kPw + std::string(40, 'z')), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent->ClearCommands();
        if (c.zpt.empty()) {
            ASSERT_TRUE(agent->RemoveConfig());
        } else {
            ASSERT_TRUE(agent->WriteConfig(c.zpt));
        }
        LoadConfig("sip.test", "2002", kPw);
        const auto cmds = AgentCommandsSettled();
        ASSERT_EQ(int(cmds.size()), c.registers);
        if (c.registers) {
            EXPECT_EQ(cmds[0].type, KELPDROME_CMD_REGISTER);
            // The trailing blank belongs to the command text.
            EXPECT_EQ(cmds[0].Text(), std::string("register sip:2002@sip.test sip.test ") + kPw + " ");
            // the agent now keeps what it registered
            EXPECT_EQ(root->ReadFile(KELPDROME_CONFIG_FILE), same);
        }
    }
}

// Follows one monitor's record through showing, checking and changing. The check runs on the
// worker and has to be waited for, whereas the change is finished when its call returns.
TEST_F(SipAccountLan, MenuViewChecksAndPasswordChangeStoresOnlyWhatTheServerTook)
{
    // Without this state the checks and changes below would end before any exchange, as the last
    // block shows with 0, 0.
    Set_SipAccount_State(1, 0);
    LoadConfig(kServer1, "2002", "x");
    char acc[21], psw[21];

    // no record: the default pair is shown, stored, and checked with request 6
    ASSERT_EQ(Menu_GetDivertSipInfo(5, acc, psw), 0);
    EXPECT_EQ(std::string(acc), MonitorAcc(5));
    char want_acc[21], want_psw[6];
    ASSERT_EQ(Get_Monitor_DefaultSipAcc(5, want_acc, want_psw), 0);
    EXPECT_STREQ(psw, want_psw);
    // The two fields are the account and its password, not two accounts.
    EXPECT_EQ(Stored(5).num, 2);
    ASSERT_TRUE(servers[0]->WaitForRequests(1, kLong));
    // A received request does not yet mean a finished exchange. Waiting for idle makes sure the
    // answer has been dealt with before the record is changed.
    ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));
    auto got = servers[0]->Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].cmd, 6);
    EXPECT_EQ(got[0].account, MonitorAcc(5));
    EXPECT_EQ(got[0].password, want_psw);
    EXPECT_TRUE(servers[1]->Received().empty());

    // two fields: the stored password
    DivertInfo_Stru d = Stored(5);
    strcpy(d.acc[1], kPw);
    ASSERT_EQ(Api_Set_OneMonitor_DivertInfo(&d), 0);
    // Cleared so that the wait for one request, and index 0 after it, mean the new check and not
    // the earlier one.
    servers[0]->ClearReceived();
    ASSERT_EQ(Menu_GetDivertSipInfo(5, acc, psw), 0);
    EXPECT_STREQ(psw, kPw);
    ASSERT_TRUE(servers[0]->WaitForRequests(1, kLong));
    EXPECT_EQ(servers[0]->Received()[0].password, kPw);
    ASSERT_TRUE(SipAccount_WaitIdleForTest(kLong));

    // a change the server answers with 0 is stored; one it refuses (no such account) is not
    servers[0]->SetAccount(MonitorAcc(5), kPw);
    EXPECT_EQ(Monitor_ChangeSipPwd_Process(5, kNewPw), 0);
    EXPECT_STREQ(Stored(5).acc[1], kNewPw);
    EXPECT_EQ(servers[0]->Password(MonitorAcc(5)), kNewPw);
    // one the request cannot carry whole never leaves the unit
    servers[0]->ClearReceived();
    // The first text is 17 characters long, the second contains a comma. Both are turned down
    // before a request is made.
    EXPECT_EQ(Monitor_ChangeSipPwd_Process(5, "Long-password-17c"), -1);
    EXPECT_EQ(Monitor_ChangeSipPwd_Process(5, "a,b"), -1);
    EXPECT_TRUE(servers[0]->Received().empty());
    // With the account gone the server refuses, so the record has to keep the password of the last
    // change that succeeded.
    servers[0]->RemoveAccount(MonitorAcc(5));
    EXPECT_EQ(Monitor_ChangeSipPwd_Process(5, "Zz99"), -1);
    EXPECT_STREQ(Stored(5).acc[1], kNewPw);

    // not registered and no 401: no exchange at all
    Set_SipAccount_State(0, 0);
    servers[0]->ClearReceived();
    EXPECT_EQ(Monitor_ChangeSipPwd_Process(5, "Zz99"), -1);
    EXPECT_EQ(Monitor_DedaultSipAcc_Check(5, kPw), -1);
    EXPECT_TRUE(servers[0]->Received().empty());
}

// The repair keeps two things between calls: how each server fared and how many refusals came in a
// row. The expected lists below depend on the exact number of calls, so adding or removing one
// shifts the tenth refusal.
TEST_F(SipAccountLan, RepairRetriesFirstCallsThenOnlyAfterTenRefusals)
{
    // The agent has no configuration file yet, and a load sends no register in that case. The
    // register counted below therefore comes from the repair.
    LoadConfig(kDomain1, def_acc, def_psw);
    for (auto& s : servers) s->SetAccount(def_acc, "stale");  // 6 answers 0: restored

    // first call: 4 to both domains, 6 to both servers, and the configuration registers
    auto_reg_defaultacc_sipserver_process(0, 0);
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>({4, 6}));
    EXPECT_EQ(Cmds(*servers[1]), std::vector<int>({4, 6}));
    // Index 1 is the request 6, which follows the removal at index 0.
    EXPECT_EQ(servers[0]->Received()[1].account, def_acc);
    EXPECT_EQ(servers[0]->Received()[1].password, def_psw);
    EXPECT_EQ(Registers(), 1);
    for (auto& s : servers) s->ClearReceived();

    // nine refusals: both servers did well, nothing is selected
    for (int i = 0; i < 9; i++) auto_reg_defaultacc_sipserver_process(0, SIP_REG_ERR_401);
    EXPECT_TRUE(servers[0]->Received().empty() && servers[1]->Received().empty());
    // a registration in between starts the count again
    auto_reg_defaultacc_sipserver_process(0, 0);
    // Refusal number one of the new count; the nine of the next loop make it ten.
    auto_reg_defaultacc_sipserver_process(0, SIP_REG_ERR_401);
    EXPECT_TRUE(servers[0]->Received().empty() && servers[1]->Received().empty());
    // the tenth in a row: the server of the configured domain (its account went astray again)
    servers[0]->SetAccount(def_acc, "stale");
    for (int i = 0; i < 9; i++) auto_reg_defaultacc_sipserver_process(0, SIP_REG_ERR_401);
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>({4, 6}));
    // The removal goes to both domains even when a single server is selected, so the second host
    // sees a 4 without a 6.
    EXPECT_EQ(Cmds(*servers[1]), std::vector<int>({4}));
    EXPECT_EQ(Registers(), 1);
    for (auto& s : servers) s->ClearReceived();

    // other modes and later calls without refusals do nothing
    auto_reg_defaultacc_sipserver_process(2, SIP_REG_ERR_401);
    auto_reg_defaultacc_sipserver_process(0, 0);
    EXPECT_TRUE(servers[0]->Received().empty() && servers[1]->Received().empty());
    EXPECT_EQ(Registers(), 0);
    // mode 1 forces both
    auto_reg_defaultacc_sipserver_process(1, 0);
    // Forced although no refusal is pending and the first calls are long past.
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>({4, 6}));
    EXPECT_EQ(Cmds(*servers[1]), std::vector<int>({4, 6}));
}

// Counts the calls precisely: one, then eight, then the tenth that succeeds, then the eleventh.
// The first server never gets an account beforehand, so its eventual answer is a creation and not
// a restore.
TEST_F(SipAccountLan, UnresolvedServerIsRetriedOnlyWithinTheFirstCalls)
{
    LoadConfig("sip.test", "2002", "x");  // not the default account: refusals never select
    servers[1]->SetAccount(def_acc, "stale");
    resolve_server1 = false;
    auto_reg_defaultacc_sipserver_process(0, 0);  // server 1 not resolved (-1), server 2 restores (0)
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>({4}));
    EXPECT_EQ(Cmds(*servers[1]), std::vector<int>({4, 6}));
    // The register follows from the second server's restore alone; the failure at the first does
    // not hold it back.
    EXPECT_EQ(Registers(), 1);
    for (auto& s : servers) s->ClearReceived();
    // calls 2 to 9 select server 1 again, each with the removal at both domains
    for (int i = 0; i < 8; i++) auto_reg_defaultacc_sipserver_process(0, SIP_REG_ERR_401);
    // Parentheses matter here: this is eight times the value 4, where braces would give a list of
    // 8 and 4. The second server did well on the first call and gets no further 6.
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>(8, 4));
    EXPECT_EQ(Cmds(*servers[1]), std::vector<int>(8, 4));
    EXPECT_EQ(Registers(), 0);
    for (auto& s : servers) s->ClearReceived();
    resolve_server1 = true;
    auto_reg_defaultacc_sipserver_process(0, SIP_REG_ERR_401);  // the 10th: server 1 creates the account
    EXPECT_EQ(Cmds(*servers[0]), std::vector<int>({4, 6}));
    EXPECT_EQ(Registers(), 0);  // created (1) is no restore
    for (auto& s : servers) s->ClearReceived();
    resolve_server1 = false;
    auto_reg_defaultacc_sipserver_process(0, 0);  // the 11th: past the first calls
    // A selected repair would be visible even with server 1 unresolved, by the 4 it sends to both
    // domains.
    EXPECT_TRUE(servers[0]->Received().empty() && servers[1]->Received().empty());
}

// Shows that a refusal starts the repair without blocking the thread that reports it. With silent
// servers the exchange stays open long enough to send another notification meanwhile.
TEST_F(SipAccountLan, SilentServerNeverHoldsTheAgentsReceiveThread)
{
    LoadConfig(kDomain1, def_acc, def_psw);
    for (auto& s : servers) s->SetMode(AccountAnswerMode::Silent);
    // the agent's refusal asks for the repair on the receive thread
    const uint64_t before = KelpdromeIf_GetStats().notifications;
    // The two bytes are the error code, high byte first: 0x0191 is 401.
    ASSERT_TRUE(agent->SendEvent(KELPDROME_EVENT_REG_FAILED, {0x01, 0x91}));
    ASSERT_TRUE(servers[0]->WaitForRequests(1, kLong));
    // the repair waits for its answer, the next notification is handled meanwhile
    ASSERT_TRUE(agent->SendHeartAck());
    // Two more than before: the refusal itself and the heart acknowledgement.
    ASSERT_TRUE(WaitUntil([&] { return KelpdromeIf_GetStats().notifications >= before + 2; }, kLong));
    // A whole repair makes four requests, a 4 and a 6 at each host. Fewer than four means it has
    // not finished.
    EXPECT_LT(servers[0]->Received().size() + servers[1]->Received().size(), 4u);  // the repair is still on
    EXPECT_EQ(Get_SipReg_ErrCode(), SIP_REG_ERR_401);
}

// An answer swaps the first two bytes of the query and sets the top bit of its type, so 0x7B comes
// back as 0xFB, 0x77 as 0xF7 and 0x76 as 0xF6.
TEST_F(SipAccountLan, CoprocessorQueriesAreAnsweredOverTheSerialLine)
{
    root->WriteFile(IPC_MONRES_TABLE_FILE,
                    "[TABLE_KEY_NAME]\r\nkey=,IPC_NAME,USER_NAME,USER_PWD,CHANNEL,DEVICE_URL,IPC_ID\r\n"
                    "max=,40,40,40,1,100,40\r\n[TABLE_KEY_VALUE]\r\n"
                    "value=,CAM1,admin,pw,1,http://127.0.0.1:9/onvif/device_service,A\r\n"
                    "value=,CAM2,admin,pw,1,http://127.0.0.1:9/onvif/device_service,B\r\n");
    ASSERT_EQ(zaf_TaskInit_survey(), 0);  // its start work loads the camera table
    // The table is loaded by the survey's own start work, so the count has to be waited for before
    // it is asked for.
    ASSERT_TRUE(WaitUntil([] { return Get_IPC_MonRes_Num() == 2; }, kLong));
    LoadConfig("sip.test", "2002", "x");
    auto answer = [&](uint8_t type, std::vector<uint8_t> msg) {
        // Clearing first keeps an earlier message of the same type from passing as the answer. If
        // nothing arrives, the returned bytes are empty and the comparison fails as well.
        sim->ClearLog();
        EXPECT_TRUE(sim->Send(msg));
        coproc_sim::Received r;
        EXPECT_TRUE(sim->WaitMessage([type](const coproc_sim::Received& m) { return m.bytes.size() > 2 && m.bytes[2] == type; },
                                     kLong, &r));
        return r.bytes;
    };
    EXPECT_EQ(answer(0xFB, {10, 100, 0x7B, 3, 0}), std::vector<uint8_t>({100, 10, 0xFB, 3, 2, 2}));

    // 0x77 sets monitor 100's accounts, 0x76 reads them back
    std::vector<uint8_t> set = {10, 100, 0x77, 0, 0, 100, 0, 2, 0};
    // Each account fills 21 bytes padded with zeros, so the message grows from 9 to 51 bytes.
    // Address and count before them are sent low byte first.
    for (const char* a : {"8001", "8002"}) {
        std::vector<uint8_t> f(21, 0);
        memcpy(f.data(), a, 4);
        set.insert(set.end(), f.begin(), f.end());
    }
    EXPECT_EQ(answer(0xF7, set), std::vector<uint8_t>({100, 10, 0xF7, 0, 0, 100, 0, 2, 0}));
    const std::vector<uint8_t> get = answer(0xF6, {10, 100, 0x76, 0, 0, 100, 0});
    ASSERT_EQ(get.size(), 76u);
    EXPECT_EQ(get[7], 2);
    // The fields begin at 9 and 9 + 21 = 30. Reading them as C strings relies on the zero padding.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&get[9])), "8001");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&get[30])), "8002");

    // unasked, to the main object
    sim->ClearLog();
    Get_JOVOnline_Broacast();
    coproc_sim::Received r;
    // An unasked message carries the type without the top bit, unlike the answers above.
    ASSERT_TRUE(sim->WaitMessage([](const coproc_sim::Received& m) { return m.bytes.size() > 2 && m.bytes[2] == 0x7B; },
                                 kLong, &r));
    EXPECT_EQ(r.bytes, std::vector<uint8_t>({10, 10, 0x7B, 0, 2, 2}));
}

TEST_F(SipAccountLan, RemoteDebugShowsTheAgentsAccountAndTheStorage)
{
    ASSERT_EQ(RemoteDebugInfoInit(), 0);
    // The server and account shown come from the agent's file; no unit configuration is loaded
    // here.
    ASSERT_TRUE(agent->WriteConfig(sip_agent::SipAgent::ConfigText("sip.test", "2002", kPw)));
    struct Case {
        const char* name;
        bool card;
        std::vector<std::string> want;  // the lines' beginnings (the link is not polled: not registered)
    };
    const Case cases[] = {
        {"flash", false, {"[SipSer]sip.test", "[SipAcc]2002 err2", "[Memo]Flash:"}},
        {"card", true, {"[SipSer]sip.test", "[SipAcc]2002 err2", "[Memo]SdCard:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The presence of this directory decides between SdCard and Flash, so each case puts it
        // into its own state.
        if (c.card) {
            ASSERT_EQ(Test_RunProgram({"/bin/mkdir", "-p", root->Path("/mnt/sdcard")}), 0);
        } else {
            Test_RunProgram({"/bin/rm", "-rf", root->Path("/mnt/sdcard")});
        }
        sim->ClearLog();
        // Lines are counted from here, since the second case may find those of the first still
        // listed.
        const size_t before = sim->RemoteDebugLines().size();
        DisplaySipInfoToRemote(1);  // another channel: nothing
        RemoteDebugInfoStart(0);
        // Five lines are needed, and each pass ticks once and then waits for one line more than
        // the pass before. Those waits may time out without harm, because the assertion after the
        // loop decides.
        for (int i = 0; i < 5 && sim->RemoteDebugLines().size() < before + 5; i++) {
            OS_TimerManualTick(REMOTE_DEBUG_SLOW_TICKS);
            sim->WaitRemoteDebugLines(before + size_t(i) + 2, 2000);
        }
        ASSERT_TRUE(sim->WaitRemoteDebugLines(before + 5, kLong));
        const std::vector<std::string> lines = sim->RemoteDebugLines();
        // Skips the first two lines and compares beginnings, because what follows them is not
        // fixed.
        for (size_t i = 0; i < c.want.size(); i++)
            EXPECT_EQ(lines[before + 2 + i].rfind(c.want[i], 0), 0u) << lines[before + 2 + i];
        OS_TimerManualTick(REMOTE_DEBUG_ON_S * 40);  // off again
    }
}

}  // namespace
