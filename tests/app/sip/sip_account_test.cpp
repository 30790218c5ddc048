// ctest: tsan
#include "app/sip/sip_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// Checks the account code without network, agent or serial line, by calling it directly and
// comparing files, answer bytes and traces. The first fixture gives the code a private file root,
// manual timers and a known serial; the second adds the table of divert accounts on top. State is
// kept both in memory and in files, so tests that want to see a file read again reset the memory
// first. Default passwords are computed by an outside md5sum for comparison. Every teardown
// searches the remaining traces for the test password and the unit's default one.
constexpr const char* kSerial = "02a0c633640a";
// Searched for in the traces after each test, so it has to be a text that does not occur there for
// another reason.
constexpr const char* kPassword = "Pw9-secret";
constexpr const char* kGatewayFile = "/mnt/nand1-2/gateway_1016.csv";

// Produces the same bytes the saving code writes, so it serves both as input and as the expected
// content of a saved file.
std::string CfgText(const std::string& server, const std::string& port, const std::string& account,
                    const std::string& password)
{
    return "# 1234646764444\r\n\r\nserver\t\t= " + server + "\r\nport\t\t= " + port + "\r\naccount\t\t= " + account +
           "\r\npassword\t= " + password + "\r\n";
}

// the default password the way an outside tool computes it: md5sum, first two bytes, high first
std::string Md5Password(const std::string& text)
{
    // Four hex digits become a decimal number without leading zeros: a digest starting with 00ff
    // gives 255, one starting with ffff gives 65535. The text sits inside single quotes in the
    // shell command and must not contain one itself.
    std::string out;
    EXPECT_EQ(Test_RunProgram({"/bin/sh", "-c", "printf %s '" + text + "' | md5sum"}, &out), 0);
    return std::to_string(std::stoul(out.substr(0, 4), nullptr, 16));
}

// The setup order matters: identity file and settings first, then timers and queues, then the
// resource table and the version information, and the account code last because it builds on them.
class SipAccountTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Node id 12 is what the gateway rows are matched against; a row for 11 belongs to another
        // unit.
        root.WriteFile(MFG_SN_FILE, std::string("#mfg_sn ") + kSerial + "\r\n#ip_node_id 12\n#dip_set_node_id 0\n");
        Settings_Reload();
        // Time moves only when a test ticks it, so no timer fires in the middle of a comparison.
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        TaskTable_ResetForTest();
        TaskTable_CreateQueues();
        ResourceTb_ResetForTest();
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        SysVerInfo_ResetForTest();
        SysVerInfoInit(0);
        SipAccount_ResetForTest();
    }
    void TearDown() override
    {
        SipAccount_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
        TaskTable_ResetForTest();
        // Comes after the resets, so that messages written while shutting down are searched too.
        for (const std::string& l : traces.Lines()) {
            EXPECT_EQ(std::string::npos, l.find(kPassword)) << l;
            EXPECT_EQ(std::string::npos, l.find(local_psw)) << l;
        }
    }
    // Writes the table and registers it under the gateway resource, which is what makes the next
    // load look at it. The first column of a row is the node id; the other four become the
    // configuration.
    void GatewayTable(const std::string& rows)
    {
        root.WriteFile(kGatewayFile, "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,SERVER,PORT,ACCOUNT,PASSWORD\r\n"
                                     "max=,20,40,40,40,40\r\n[TABLE_KEY_VALUE]\r\n" +
                                         rows);
        ASSERT_EQ(API_ResourceTb_AddOneRecord(SIP_GATEWAY_RESOURCE_ID, 0, kGatewayFile, nullptr), 0);
    }
    // Returns a copy of the configuration in memory, which can differ from the file on disk.
    SipCfg_Stru Cfg()
    {
        SipCfg_Stru c;
        GetSipConfig(&c);
        return c;
    }
    // Reduces the mode to the permission bits. If the file is missing the failure is recorded and
    // 0 comes back, because the structure starts zeroed.
    int Mode(const char* unit_path)
    {
        struct stat st {};
        EXPECT_EQ(stat(root.Path(unit_path).c_str(), &st), 0) << unit_path;
        return int(st.st_mode & 0777);
    }

    UnitRoot_Fixture root;
    TraceCapture traces;
    // Computed once per test, before SetUp, and independent of the code whose result it is
    // compared with.
    std::string local_psw = Md5Password(kSerial);
};

// Fixes the format byte for byte, including tabs, line ends and the leading comment line.
TEST_F(SipAccountTest, SavedFileHasItsExactBytesAndIsPrivate)
{
    SipCfg_Stru c{};
    strcpy(c.server, "sip.example.test");
    strcpy(c.port, "5062");
    strcpy(c.account, "1001");
    strcpy(c.password, kPassword);
    ASSERT_EQ(SaveSipConfigFile(&c), 0);
    EXPECT_EQ(root.ReadFile(SIPCFG_FILE), "# 1234646764444\r\n\r\nserver\t\t= sip.example.test\r\nport\t\t= 5062\r\n"
                                          "account\t\t= 1001\r\npassword\t= Pw9-secret\r\n");
    // The password is stored as plain text, so just the owner may read the file.
    EXPECT_EQ(Mode(SIPCFG_FILE), 0600);
    // The save must not leave a temporary copy behind, as that would hold the password as well.
    EXPECT_FALSE(root.Exists(std::string(SIPCFG_FILE) + ".tmp"));
}

// The reader looks for server, port, account and password one after another in a single pass and
// returns how many it found. A line it has passed while looking for an earlier key is lost.
TEST_F(SipAccountTest, ReaderTakesKeysInOrderAndStopsWhereTheFileSays)
{
    struct Case {
        const char* name;
        std::string text;
        int keys;
        const char* server;
        const char* port;
        const char* account;
        const char* password;
    };
    // One character more than a field takes, since 40 bytes hold 39 and a zero.
    const std::string long40(40, 'x');
    // In the third case the account line goes by while port is still wanted, so 2 keys remain. In
    // the fourth the port line without an equals sign ends the reading after 1. The last text
    // needs its length of 43 given, 26 for three lines and 17 for the password line, because a
    // plain literal would stop at the NUL.
    const Case cases[] = {
        {"written_form", CfgText("s1", "5060", "1001", "pw"), 4, "s1", "5060", "1001", "pw"},
        {"blanks_around_marks", "  [ sip ]  \n  server   =   a b  \r\nport=1\naccount =2\n password= 3 \n", 4, "a b", "1", "2",
         "3"},
        // account comes first: it is looked for only after port, and never found again
        {"keys_out_of_order", "account=9\nserver=s\nport=1\npassword=p\n", 2, "s", "1", "", ""},
        {"key_without_equals_ends", "server=s\nport 5060\naccount=a\npassword=p\n", 1, "s", "", "", ""},
        {"value_cut_to_39", "server=" + long40 + "\nport=1\naccount=a\npassword=p\n", 4, "", "1", "a", "p"},
        {"password_line_ends", "server=s\nport=1\naccount=a\npassword=p\nserver=other\n", 4, "s", "1", "a", "p"},
        // a damaged file: the text of a line ends at a NUL, its trailing blanks trimmed there
        {"nul_ends_a_line", std::string("server=s\nport=1\naccount=a\npassword= p \0x y\n", 43), 4, "s", "1", "a", "p"},
    };
    for (const Case& c : cases) {
        SipCfg_Stru cfg{};
        // Text and length are passed separately, so a NUL in the middle does not hide the bytes
        // behind it from the reader.
        EXPECT_EQ(SipConfig_ParseText(c.text.data(), c.text.size(), &cfg), c.keys) << c.name;
        // The expected value is built from the long text here, which is why its table entry is
        // left empty.
        if (std::string(c.name) == "value_cut_to_39") {
            EXPECT_EQ(std::string(cfg.server), long40.substr(0, 39));
        } else {
            EXPECT_STREQ(cfg.server, c.server) << c.name;
        }
        EXPECT_STREQ(cfg.port, c.port) << c.name;
        EXPECT_STREQ(cfg.account, c.account) << c.name;
        EXPECT_STREQ(cfg.password, c.password) << c.name;
    }
}

// The order is the gateway row of this node, then the unit's file, then the factory file, then
// built-in values. What did not come from the unit's own file is saved to it, and so is a replaced
// default account.
TEST_F(SipAccountTest, LoadFallsBackInItsOrder)
{
    struct Case {
        const char* name;
        const char* sipcfg;      // nullptr: no file
        const char* factory;     // nullptr: no file
        const char* rows;        // nullptr: no resource 1016
        std::vector<std::string> expect;  // server, port, account, password
        bool saved;              // sipcfg.cfg then holds the expected configuration
    };
    const std::string own = CfgText("own.test", "5070", "2002", kPassword);
    const std::string factory = CfgText("factory.test", "5071", "3003", "fpw");
    const std::string def = "mydefault";
    // The word default stands in the middle of the account, so the replacement goes by containing
    // it and not by equality. Server and port of such a file are kept.
    const std::string with_default = CfgText("own.test", "5070", "xdefaultx", kPassword);
    // The first case also has a factory file, so it shows the row winning over that as well. A row
    // with an empty port is dropped as a whole and not mixed with the file's values.
    const Case cases[] = {
        {"no_file_row_taken", nullptr, factory.c_str(), "value=,12,gw.test,5080,4004,gpw\r\n",
         {"gw.test", "5080", "4004", "gpw"}, true},
        {"no_file_factory_copied", nullptr, factory.c_str(), nullptr, {"factory.test", "5071", "3003", "fpw"}, true},
        {"neither_built_in", nullptr, nullptr, nullptr, {"sip.default.invalid", "5060", kSerial, local_psw}, true},
        {"row_wins_over_file", own.c_str(), nullptr, "value=,11,x,1,2,3\r\nvalue=,12,gw.test,5080,4004,gpw\r\n",
         {"gw.test", "5080", "4004", "gpw"}, true},
        {"no_row_for_this_node", own.c_str(), nullptr, "value=,11,gw.test,5080,4004,gpw\r\n",
         {"own.test", "5070", "2002", kPassword}, false},
        {"row_with_empty_field_unusable", own.c_str(), nullptr, "value=,12,gw.test,,4004,gpw\r\n",
         {"own.test", "5070", "2002", kPassword}, false},
        {"default_account_replaced", with_default.c_str(), nullptr, nullptr,
         {"own.test", "5070", kSerial, local_psw}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts like a fresh unit: no configuration in memory, no gateway record and
        // neither of the two files.
        SipAccount_ResetForTest();
        ResourceTb_ResetForTest();
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        // The results are ignored because the files may well be absent.
        remove(root.Path(SIPCFG_FILE).c_str());
        remove(root.Path(SIPCFG_DEFAULT_FILE).c_str());
        if (c.sipcfg) root.WriteFile(SIPCFG_FILE, c.sipcfg);
        if (c.factory) root.WriteFile(SIPCFG_DEFAULT_FILE, c.factory);
        // Must follow the reload of the resource table, or the record added here would be lost
        // again.
        if (c.rows) GatewayTable(c.rows);
        // Tells a reset unit from a loaded one, which proves that the values below come from this
        // load.
        EXPECT_EQ(Get_SipConfig_InitFlag(), 0);
        ASSERT_EQ(SipConfig_Init(), 0);
        EXPECT_EQ(Get_SipConfig_InitFlag(), 1);
        const SipCfg_Stru cfg = Cfg();
        EXPECT_EQ(std::vector<std::string>({cfg.server, cfg.port, cfg.account, cfg.password}), c.expect);
        if (c.saved) {
            // The rewritten file has to match in every byte and be private, also when an earlier
            // file existed with other permissions.
            EXPECT_EQ(root.ReadFile(SIPCFG_FILE), CfgText(c.expect[0], c.expect[1], c.expect[2], c.expect[3]));
            EXPECT_EQ(Mode(SIPCFG_FILE), 0600);
        } else {
            // The cases that save nothing each supply a file, so the pointer is not null here.
            EXPECT_EQ(root.ReadFile(SIPCFG_FILE), c.sipcfg);  // untouched
        }
    }
    // the replacement happens at every start, not once
    ASSERT_EQ(SipConfig_Init(), 0);
    EXPECT_STREQ(Cfg().account, kSerial);
}

// Four fields are needed, and the user in the identity has to equal the user name. The server is
// the part after sip: in the proxy, with its port kept if there is one.
TEST_F(SipAccountTest, AgentConfigFileFieldsAndErrors)
{
    struct Case {
        const char* name;
        std::string text;
        int rc;
        const char* server;
        const char* account;
        const char* password;
        // A null pointer in a case means that this value is not compared; the long password is
        // checked separately.
        const char* trace;
    };
    // Six characters too long for a 40-byte field, so 39 have to remain.
    const std::string long45(45, 'p');
    const Case cases[] = {
        {"whole", "reg_proxy=<sip:s.test:5060>\nreg_identity=sip:1001@s.test\nusername=1001\npasswd=pw\n", 0,
         "s.test:5060", "1001", "pw", nullptr},
        {"crlf_and_long_value", "reg_proxy=<sip:s>\r\nreg_identity=sip:1001@s\r\nusername=1001\r\npasswd=" + long45 + "\r\n",
         0, "s", "1001", nullptr, nullptr},
        {"no_password", "reg_proxy=<sip:s>\nreg_identity=sip:1001@s\nusername=1001\n", -1, nullptr, nullptr, nullptr,
         "get flag err = 7"},
        {"identity_differs", "reg_proxy=<sip:s>\nreg_identity=sip:1002@s\nusername=1001\npasswd=x\n", -1, nullptr,
         nullptr, nullptr, "acc_temp:1002 != pwd_acc_temp:1001"},
    };
    for (const Case& c : cases) {
        char server[40] = {}, account[40] = {}, password[40] = {};
        // Cleared per case, so a message found below was written by this call and not by an
        // earlier one.
        traces.Clear();
        EXPECT_EQ(KelpdromeConfig_ParseText(c.text.data(), c.text.size(), server, account, password), c.rc) << c.name;
        if (c.server) {
            EXPECT_STREQ(server, c.server) << c.name;
        }
        if (c.account) {
            EXPECT_STREQ(account, c.account) << c.name;
        }
        if (c.password) {
            EXPECT_STREQ(password, c.password) << c.name;
        }
        if (c.name == std::string("crlf_and_long_value")) {
            EXPECT_EQ(std::string(password), long45.substr(0, 39));
        }
        if (c.trace) {
            EXPECT_TRUE(traces.Contains(c.trace)) << c.name;
        }
    }
    // No agent file exists in the fresh root. Only the return value and the trace are looked at,
    // so the buffers may stay uninitialised.
    char s[40], a[40], p[40];
    EXPECT_EQ(GetKelpdromeSipConfig(s, a, p), -1);
    EXPECT_TRUE(traces.Contains("cannot open config.zpt"));
}

// The account is the serial, followed by the three-digit number for a monitor. The password is the
// md5 number of that text, with an optional key in front.
TEST_F(SipAccountTest, DefaultAccountsFollowTheSerialAndTheKey)
{
    // Room for 20 characters and a zero, and for the five digits of 65535 and a zero.
    char acc[21], psw[6];
    ASSERT_EQ(Get_Local_DefaultSipAcc(acc, psw), 0);
    EXPECT_STREQ(acc, kSerial);
    EXPECT_EQ(std::string(psw), local_psw);
    ASSERT_EQ(Get_Monitor_DefaultSipAcc(7, acc, psw), 0);
    EXPECT_EQ(std::string(acc), std::string(kSerial) + "007");
    EXPECT_EQ(std::string(psw), Md5Password(std::string(kSerial) + "007"));

    root.WriteFile(Settings_FilePath(), "sip_default_psw_key = k3y\n");
    Settings_Reload();
    SipAccount_ResetForTest();
    ASSERT_EQ(Get_Monitor_DefaultSipAcc(7, acc, psw), 0);
    // The key comes first: the hashed text is k3y02a0c633640a007. The account itself does not
    // change with it.
    EXPECT_EQ(std::string(psw), Md5Password(std::string("k3y") + kSerial + "007"));

    // without a serial no default account is made
    SysVerInfo_ResetForTest();
    SipAccount_ResetForTest();
    EXPECT_EQ(Get_Monitor_DefaultSipAcc(7, acc, psw), -1);
}

// The text is put together from six pieces, each cut on its own, so an overlong value loses its
// closing tag but does not push out the pieces behind it.
TEST_F(SipAccountTest, QrTextCutsEachPieceAndTheWhole)
{
    root.WriteFile(SIPCFG_FILE, CfgText("d.test", "5060", "2002", "x"));
    ASSERT_EQ(SipConfig_Init(), 0);
    char out[SIPCFG_QRCODE_LEN];
    const int len = create_sipcfg_qrcode("1001", "77", out);
    // The returned length has to agree with the text actually written.
    EXPECT_EQ(len, int(strlen(out)));
    EXPECT_STREQ(out, "<USER>1001</USER><PSW>77</PSW><DOMAIN>d.test</DOMAIN><HOME ID>2002</HOME ID>"
                      "<MON CODE>1000</MON CODE><CALL CODE>2000</CALL CODE>");
    const std::string long60(60, 'a');
    create_sipcfg_qrcode(long60.c_str(), long60.c_str(), out);
    // A piece holds 49 characters: 6 for the tag and 43 of the 60 letters. The next one therefore
    // starts at 49.
    const std::string piece = ("<USER>" + long60).substr(0, 49);
    EXPECT_EQ(std::string(out).substr(0, 49), piece);
    EXPECT_EQ(std::string(out).substr(49, 5), "<PSW>");
    // The text is also kept in the configuration in memory, not just handed to the caller.
    EXPECT_STREQ(Cfg().qrcode, out);

    // long server and home id are cut like the others (six pieces stay under the whole's 299)
    root.WriteFile(SIPCFG_FILE, CfgText(std::string(39, 's'), "5060", std::string(39, 'h'), "x"));
    ASSERT_EQ(SipConfig_Init(), 0);
    // With 39 characters the server piece would be 8 + 39 + 9 = 56 and the home id piece 9 + 39 +
    // 10 = 58, so both are cut to 49. The sum is 4 * 49 + 25 + 27 = 248.
    EXPECT_EQ(create_sipcfg_qrcode(long60.c_str(), long60.c_str(), out), 49 * 4 + int(strlen("<MON CODE>1000</MON CODE>")) +
                                                                              int(strlen("<CALL CODE>2000</CALL CODE>")));
    EXPECT_LE(strlen(out), size_t(SIPCFG_QR_TEXT_MAX));
}

// Callers rely on posted work running one after another, and on a post not running it on their own
// thread.
TEST_F(SipAccountTest, ExchangesRunInOrderOnOneWorkerNeverTheCallers)
{
    std::mutex m;
    // Filled on the worker and read by the test, hence the mutex around both. The number is
    // captured by value, as the loop may have moved on by the time an exchange runs.
    std::vector<std::pair<int, std::thread::id>> ran;
    for (int i = 0; i < 5; i++)
        SipAccount_PostExchange([&, i] {
            std::lock_guard<std::mutex> g(m);
            ran.emplace_back(i, std::this_thread::get_id());
        });
    ASSERT_TRUE(SipAccount_WaitIdleForTest(5000));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(ran.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(ran[size_t(i)].first, i);
        // One thread id for all five rules out a new thread per exchange.
        EXPECT_EQ(ran[size_t(i)].second, ran[0].second);
    }
    EXPECT_NE(ran[0].second, std::this_thread::get_id());
}

// Adds a loaded, empty divert table to the base setup, and helpers that build co-processor
// messages and unpack the answers.
class DivertTableTest : public SipAccountTest {
protected:
    void SetUp() override
    {
        // The base part goes first, since the table is loaded on top of the resource table and the
        // serial it sets up.
        SipAccountTest::SetUp();
        ASSERT_EQ(api_load_divertinfo_register(), 0);
    }
    // Counts empty texts in num as well, which lets a test pass a gap between fields. Texts may
    // have at most 20 characters, because the copy into a field does not check the length.
    static DivertInfo_Stru Info(int addr, std::vector<std::string> accs)
    {
        DivertInfo_Stru d{};
        d.monitor_addr = uint16_t(addr);
        d.num = uint16_t(accs.size());
        for (size_t i = 0; i < accs.size(); i++) strcpy(d.acc[i], accs[i].c_str());
        return d;
    }
    std::string Table() const { return root.ReadFile(DIVERTINFO_TABLE_FILE); }
    // The text of a table without records, which is also what the loader writes when it has to
    // start afresh.
    static std::string Head()
    {
        return "[TABLE_KEY_NAME]\r\nkey=,MONITOR_ADDR,DIVERT_ACC1,DIVERT_ACC2,DIVERT_ACC3\r\nmax=,40,40,40,40\r\n"
               "[TABLE_KEY_VALUE]\r\n";
    }
    // what the co-processor asks: {10, src, type, sub, 0, addr lo, addr hi, extra...}
    static std::vector<uint8_t> Msg(uint8_t type, uint8_t sub, uint16_t addr, std::vector<uint8_t> extra = {})
    {
        // The address is split low byte first, so 0x0100 becomes 0 and 1.
        std::vector<uint8_t> m = {10, 100, type, sub, 0, uint8_t(addr), uint8_t(addr >> 8)};
        m.insert(m.end(), extra.begin(), extra.end());
        return m;
    }
    // The count is given apart from the texts, so a message can claim more accounts than it
    // carries. A text of 21 characters fills its field completely and leaves no closing zero.
    static std::vector<uint8_t> Accounts(int count, const std::vector<std::string>& accs)
    {
        std::vector<uint8_t> b = {uint8_t(count), uint8_t(count >> 8)};
        for (const std::string& a : accs) {
            std::vector<uint8_t> f(21, 0);
            memcpy(f.data(), a.data(), std::min(a.size(), size_t(21)));
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }
    std::vector<uint8_t> SetAnswer(const std::vector<uint8_t>& m)
    {
        uint8_t out[SIP_SET_DIVERT_ANSWER_LEN];
        const int n = SipAccount_SetDivertAnswer(m.data(), int(m.size()), out);
        // The returned length sets the size of the vector, so a message without an answer shows up
        // as an empty one.
        return std::vector<uint8_t>(out, out + n);
    }
    std::vector<uint8_t> GetAnswer(const std::vector<uint8_t>& m)
    {
        uint8_t out[SIP_GET_DIVERT_ANSWER_LEN];
        const int n = SipAccount_GetDivertAnswer(m.data(), int(m.size()), out);
        return std::vector<uint8_t>(out, out + n);
    }
    // Hands the result code back instead of checking it, because a missing record is the expected
    // outcome in several places.
    DivertInfo_Stru Stored(int addr, int* rc)
    {
        DivertInfo_Stru d{};
        d.monitor_addr = uint16_t(addr);
        *rc = Api_Get_OneMonitor_DivertInfo(&d);
        return d;
    }
};

// Compares the table file itself and not just the values read back, since padding and field marks
// are part of the format.
TEST_F(DivertTableTest, FieldsAreRightAlignedTwentyAndReadBackWhole)
{
    const std::string a20(20, 'A'), a21(21, 'B');
    EXPECT_EQ(Table(), Head());
    EXPECT_EQ(Mode(DIVERTINFO_TABLE_FILE), 0600);
    DivertInfo_Stru d = Info(5, {a20, "x y"});
    ASSERT_EQ(Api_Set_OneMonitor_DivertInfo(&d), 0);
    const std::string blanks(20, ' ');
    // A shorter text is filled from the left: three characters get 17 blanks. The unused third
    // field is written as 20 blanks.
    EXPECT_EQ(Table(), Head() + "value=,0005,/" + a20 + "/,/                 x y/,/" + blanks + "/\r\n");

    // read again from the file: unchanged, the empty third field ends the record
    SipAccount_ResetForTest();
    // After the reset nothing is left in memory, so the values below can only come from the file.
    ASSERT_EQ(api_load_divertinfo_register(), 0);
    int rc = 0;
    DivertInfo_Stru back = Stored(5, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(back.num, 2);
    EXPECT_EQ(std::string(back.acc[0]), a20);
    EXPECT_STREQ(back.acc[1], "x y");

    // 21 characters and a comma are refused, the file stays as it was
    const std::string before = Table();
    DivertInfo_Stru too_long{};
    too_long.monitor_addr = 6;
    too_long.num = 1;
    // Filled by hand up to the last byte, leaving no closing zero; copying a 21-character string
    // with its zero would write past the field.
    memcpy(too_long.acc[0], a21.data(), 20);  // the record holds at most 20 and a zero
    too_long.acc[0][20] = 'B';
    EXPECT_EQ(Api_Set_OneMonitor_DivertInfo(&too_long), -1);
    DivertInfo_Stru comma = Info(6, {"a,b"});
    // A comma separates the columns of the table, so one inside an account would shift the fields
    // behind it.
    EXPECT_EQ(Api_Set_OneMonitor_DivertInfo(&comma), -1);
    EXPECT_EQ(Table(), before);
    Stored(6, &rc);
    EXPECT_EQ(rc, -1);

    // same length: rewritten in place; an empty middle field ends the record
    DivertInfo_Stru again = Info(5, {"1", "", "3"});
    ASSERT_EQ(Api_Set_OneMonitor_DivertInfo(&again), 0);
    // Counting stops at the first empty field. The 3 behind the gap is still written to the file,
    // but the record reads back with one account.
    EXPECT_EQ(Stored(5, &rc).num, 1);
    EXPECT_EQ(Table(), Head() + "value=,0005,/                   1/,/" + blanks + "/,/                   3/\r\n");
}

// Two kinds of unusable file: one that is no table, and one that is well formed but has other
// columns. Both end as an empty table on disk, and the load still reports success.
TEST_F(DivertTableTest, UnloadableTableIsMadeEmptyAndWritten)
{
    root.WriteFile(DIVERTINFO_TABLE_FILE, "garbage\r\n");
    ASSERT_EQ(api_load_divertinfo_register(), 0);
    EXPECT_EQ(Table(), Head());
    root.WriteFile(DIVERTINFO_TABLE_FILE, "[TABLE_KEY_NAME]\r\nkey=,A,B\r\nmax=,4,4\r\n[TABLE_KEY_VALUE]\r\n");
    ASSERT_EQ(api_load_divertinfo_register(), 0);
    EXPECT_EQ(Table(), Head());
}

// The answer reports how many accounts were stored, so 0 tells the sender of a refusal. After each
// message the record itself is read back to confirm the number.
TEST_F(DivertTableTest, SetFromTheCoprocessor)
{
    const std::string def3 = std::string(kSerial) + "003";  // byte 5 bits 2-6: 3
    // Puts 3 into bits 2 to 6 of the low address byte, which gives address 12. The record is kept
    // under 12, but the default account ends in 003.
    const uint16_t addr = 3 << 2;
    struct Case {
        const char* name;
        std::vector<uint8_t> extra;
        int stored;
        std::vector<std::string> expect;  // empty: nothing stored
    };
    // More than three accounts are cut to three. A first account equal to the default makes the
    // rest pointless, and one is stored. With a count of 3 but two accounts in the message, the
    // bytes present decide.
    const Case cases[] = {
        {"five_accounts_first_three", Accounts(5, {"a1", "a2", "a3", "a4", "a5"}), 3, {"a1", "a2", "a3"}},
        {"no_account_default", Accounts(0, {}), 1, {def3}},
        {"first_is_default_alone", Accounts(2, {def3, "b"}), 1, {def3}},
        {"shorter_than_count", Accounts(3, {"c1", "c2"}), 2, {"c1", "c2"}},
        {"comma_refused", Accounts(1, {"x,y"}), 0, {}},
        {"no_zero_refused", Accounts(1, {std::string(21, 'z')}), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Memory and file are both dropped, so a record left by the previous case cannot satisfy
        // this one.
        SipAccount_ResetForTest();
        remove(root.Path(DIVERTINFO_TABLE_FILE).c_str());
        ASSERT_EQ(api_load_divertinfo_register(), 0);
        const std::vector<uint8_t> a = SetAnswer(Msg(0x77, 0, addr, c.extra));
        // The first two bytes are swapped, the type gets its top bit, the address is repeated and
        // the stored count follows low byte first.
        EXPECT_EQ(a, std::vector<uint8_t>({100, 10, 0xF7, 0, 0, uint8_t(addr), 0, uint8_t(c.stored), 0}));
        int rc = 0;
        const DivertInfo_Stru d = Stored(addr, &rc);
        if (c.expect.empty()) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        std::vector<std::string> got;
        for (int i = 0; i < d.num; i++) got.push_back(d.acc[i]);
        EXPECT_EQ(got, c.expect);
    }
    // monitor bits 0 give monitor 32
    SetAnswer(Msg(0x77, 0, 0x0100, Accounts(0, {})));
    int rc = 0;
    // The low byte is 0 here and the high byte does not count towards the monitor number, so 0 is
    // read as 32.
    EXPECT_EQ(std::string(Stored(0x0100, &rc).acc[0]), std::string(kSerial) + "032");
    // too short for the count: no answer
    EXPECT_TRUE(SetAnswer({10, 100, 0x77, 0, 0}).empty());
}

// The answer has 76 bytes for both sub types. Type 0 lists the accounts, with their count at 7 and
// fields of 21 bytes from 9 on; type 1 gives one complete login instead.
TEST_F(DivertTableTest, GetFromTheCoprocessor)
{
    // address 200 without a record: no fields, nothing stored
    std::vector<uint8_t> a = GetAnswer(Msg(0x76, 0, 200));
    ASSERT_EQ(a.size(), 76u);
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 9), std::vector<uint8_t>({100, 10, 0xF6, 0, 2, 200, 0, 0, 0}));
    int rc = 0;
    // Asking must not create a record for this address.
    Stored(200, &rc);
    EXPECT_EQ(rc, -1);

    // address 100: one default field, stored
    a = GetAnswer(Msg(0x76, 0, 100));
    // Here the address itself supplies the digits. The set message would take bits 2 to 6 instead,
    // which for 100 is 25.
    const std::string def100 = std::string(kSerial) + "100";
    EXPECT_EQ(a[7], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[9])), def100);
    EXPECT_EQ(std::string(Stored(100, &rc).acc[0]), def100);

    // sub type 1: the login of the menu view, byte for byte
    root.WriteFile(SIPCFG_FILE, CfgText("sip.cloud.test", "5060", "2002", "x"));
    ASSERT_EQ(SipConfig_Init(), 0);
    a = GetAnswer(Msg(0x76, 1, 9));
    // Starts as zeros, and the comparison covers the whole answer, so leftovers behind a short
    // text would be noticed. The fields follow each other at 7, 28, 34 and 55, with 21, 6, 21 and
    // 21 bytes, which ends at 76.
    std::vector<uint8_t> want(76, 0);
    const uint8_t head[7] = {100, 10, 0xF6, 1, 2, 9, 0};
    memcpy(want.data(), head, 7);
    // Copies without a closing zero, as the vector already has zeros there.
    auto put = [&want](int at, const std::string& s) { memcpy(&want[size_t(at)], s.data(), s.size()); };
    put(7, "sip.cloud.test");
    put(28, "5060");
    put(34, std::string(kSerial) + "009");
    put(55, Md5Password(std::string(kSerial) + "009"));
    EXPECT_EQ(a, want);
    // the menu view stored the default pair
    const DivertInfo_Stru pair = Stored(9, &rc);
    // Two fields mean an account with its password, so this record can be shown again without
    // computing the default.
    EXPECT_EQ(pair.num, 2);
    EXPECT_EQ(std::string(pair.acc[1]), Md5Password(std::string(kSerial) + "009"));

    // a monitor that diverts to its own account shows it with "xxxxx"
    DivertInfo_Stru own = Info(4, {"555"});
    ASSERT_EQ(Api_Set_OneMonitor_DivertInfo(&own), 0);
    // The record has one field and thus no password, which the answer replaces by a fixed text
    // while the account at 34 is still shown.
    a = GetAnswer(Msg(0x76, 1, 4));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[34])), "555");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[55])), "xxxxx");
    char acc[21], psw[21];
    // The menu function reports the same record as an error, so a caller has to handle -1 for
    // monitors with an account but no password.
    EXPECT_EQ(Menu_GetDivertSipInfo(4, acc, psw), -1);
    // Work the views may have posted is finished before the teardown resets the account code.
    EXPECT_TRUE(SipAccount_WaitIdleForTest(5000));
}

// The divert table already exists from the setup, so three files are there to be removed:
// configuration, table and gateway rows.
TEST_F(DivertTableTest, RestoreToDefaultRemovesTheFiles)
{
    root.WriteFile(SIPCFG_FILE, CfgText("s", "1", "2", "3"));
    GatewayTable("value=,12,gw.test,5080,4004,gpw\r\n");
    ASSERT_EQ(DivertInfo_RestoreToDefault(), 0);
    EXPECT_FALSE(root.Exists(SIPCFG_FILE));
    EXPECT_FALSE(root.Exists(DIVERTINFO_TABLE_FILE));
    EXPECT_FALSE(root.Exists(kGatewayFile));
}

// The reload drops the gateway record and its file but leaves the loaded configuration alone.
TEST_F(DivertTableTest, ReloadForgetsTheGatewayRow)
{
    root.WriteFile(SIPCFG_FILE, CfgText("s", "1", "2", "3"));
    GatewayTable("value=,12,gw.test,5080,4004,gpw\r\n");
    ASSERT_EQ(DivertInfo_Regsiter_Init(), 0);
    // The row for node 12 has replaced the server of the file, so the later check can tell the two
    // sources apart.
    EXPECT_STREQ(Cfg().server, "gw.test");
    ASSERT_EQ(ReloadDivertInfoTb(), 0);
    ResourceTb_OneRecord_Stru rec{};
    // The record has to go along with its file; a record left behind would point to a table that
    // no longer exists.
    EXPECT_EQ(API_ResourceTb_GetOneRecord(SIP_GATEWAY_RESOURCE_ID, &rec), -1);
    EXPECT_FALSE(root.Exists(kGatewayFile));
    EXPECT_STREQ(Cfg().server, "gw.test");  // as the last load saved it
}

}  // namespace
