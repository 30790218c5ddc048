// Account management over real TCP: the unit in one network namespace, the account service in
// another.
// ctest: tsan
#include "app/task_net_manage/remote_account_manage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_server/account_server.h"
#include "app/unit_settings.h"
#include "support/netns.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Steady clock, so a change of the system time cannot bend the limits checked with it. The cast
// drops the fraction: 949.9 ms counts as 949 and fails a check for at least 950.
int64_t MsSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Host 0 of the two-host network is the unit and host 1 the account service. The server is not
// started in SetUp, because some tests need a host where nothing answers or a configuration of
// their own.
class AccountManage : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(2);
        root = std::make_unique<UnitRoot_Fixture>();
        RemoteAcct_ResetForTest();
        server_ip = lan->Ip(1);
    }
    void TearDown() override
    {
        // googletest runs TearDown after a skipped SetUp too, and some tests start no server, so
        // the pointer may be null here.
        if (server) server->Stop();
        RemoteAcct_ResetForTest();
    }
    void StartServer(AccountServerConfig cfg = {})
    {
        server = std::make_unique<AccountServer>(cfg);
        int rc = -1;
        // A socket belongs to the network namespace of the thread that creates it, so the server
        // has to be started inside host 1. The rc of -1 set beforehand fails the assertion if
        // Start does not report success.
        lan->RunIn(1, [&] { rc = server->Start(); });
        ASSERT_EQ(rc, 0);
    }
    // the call as the unit makes it, from its own namespace
    int Manage(int cmd, const std::string& srv, const char* account, const char* password,
               const char* new_password = nullptr)
    {
        // 99 is a result no test expects, so a call that did not run cannot pass for a real
        // answer.
        int rc = 99;
        lan->RunIn(0, [&] { rc = remote_account_manage(cmd, srv.c_str(), account, password, new_password); });
        return rc;
    }

    // Members are destroyed in reverse order: the server goes before the network it was started
    // in.
    std::unique_ptr<NetLan> lan;
    std::unique_ptr<UnitRoot_Fixture> root;
    std::unique_ptr<AccountServer> server;
    std::string server_ip;
};

TEST_F(AccountManage, RequestAndAnswerCrossTheWireByteForByte)
{
    StartServer();
    // The third argument is the number of stored locations; command 5 clears them and returns how
    // many there were, here 2.
    server->SetAccount("acc", "pw", 2);
    ASSERT_EQ(Manage(5, server_ip, "acc", "pw"), 2);
    auto got = server->Received();
    ASSERT_EQ(got.size(), 1u);
    // All 48 bytes are compared, so the gaps must be zero as well. The command is at 0, the
    // account at 8, the password at 28 and the checksum at 44.
    Bytes want(48, 0);
    want[0] = 5;
    memcpy(&want[8], "acc", 3);
    memcpy(&want[28], "pw", 2);
    // The bytes before the checksum add up to 5 + 97 + 99 + 99 + 112 + 119 = 531. The product is
    // cut to 32 bits, 0xDF4B5C4B, and sent low byte first.
    const uint8_t sum[] = {0x4B, 0x5C, 0x4B, 0xDF};  // 531 * 0x5A17C3E9
    memcpy(&want[44], sum, 4);
    EXPECT_EQ(got[0].bytes, want);
    EXPECT_TRUE(got[0].checksum_ok);  // the server's own sum agrees

    // the short form: 28 bytes, the password as a number
    server->SetAccount("D0012345", "123456");
    ASSERT_EQ(Manage(4, server_ip, "D0012345", "123456"), 1);
    // The server's log keeps the first request, so the new one is at index 1.
    got = server->Received();
    ASSERT_EQ(got.size(), 2u);
    Bytes want_short(28, 0);
    want_short[0] = 4;
    memcpy(&want_short[8], "D0012345", 8);
    // 123456 is 0x0001E240, sent low byte first. These four bytes end the request: the short form
    // carries no checksum.
    const uint8_t number[] = {0x40, 0xE2, 0x01, 0x00};
    memcpy(&want_short[24], number, 4);
    EXPECT_EQ(got[1].bytes, want_short);
    EXPECT_FALSE(server->HasAccount("D0012345"));
}

TEST_F(AccountManage, CommandsAndTheirTraces)
{
    StartServer();
    server->SetAccount("1001", "old1", 3);
    const std::string host = server_ip;
    const std::string with_port = server_ip + ":5060";  // another port behind the host: still 8848
    struct Step {
        const char* name;
        int cmd;
        std::string server;
        const char* account;
        const char* password;
        const char* new_password;
        bool db_fault;
        // The same number means different things by command: -3 is a wrong password for commands
        // 2, 3 and 5 but a database error for 6, and -2 is a missing account for 3 but an already
        // default password for 6.
        int result;
        std::string trace;  // "" when the command has no line of its own
    };
    // The order matters, as each step works on the accounts the earlier ones left. The password of
    // 1001 goes from old1 to new1 in change_ok and to 654321 in restore_existing; D0000001 is
    // created by the first row and removed by delete. A row added or moved changes what later rows
    // must expect.
    const Step steps[] = {
        {"restore_creates", 6, with_port, "D0000001", "654321", nullptr, false, 1,
         "restore_default_psw[" + host + "],account NOT exist, CREATE one new account ok!"},
        {"restore_already", 6, host, "D0000001", "654321", nullptr, false, -2,
         "restore_default_psw[" + host + "],account exist, ALREADY default password!"},
        {"change_ok", 3, with_port, "1001", "old1", "new1", false, 0,
         "change password[" + host + "],modified current account password ok!"},
        {"change_wrong_password", 3, host, "1001", "old1", "wrongpw", false, -3,
         "change password[" + host + "],current account password error, CANNOT modify password!"},
        {"change_no_account", 3, host, "nobody", "pw-nobody", "pw-new", false, -2,
         "change password[" + host + "],current account just not exist, CANNOT modify password!"},
        {"change_db_fault", 3, host, "1001", "new1", "new2", true, -4,
         "change password[" + host + "],database operating err!"},
        {"clear_three", 5, host, "1001", "new1", nullptr, false, 3, "clear url[" + host + "],clear locations[3] ok!"},
        {"clear_none_left", 5, host, "1001", "new1", nullptr, false, 0,
         "clear url[" + host + "],clear locations[0] ok!"},
        {"clear_wrong_password", 5, host, "1001", "old1", nullptr, false, -3,
         "clear url[" + host + "],current account password error, CANNOT clear location!"},
        {"check_login", 2, host, "1001", "new1", nullptr, false, 0, ""},
        {"check_login_wrong", 2, host, "1001", "zz", nullptr, false, -3, ""},
        {"restore_db_fault", 6, host, "1001", "654321", nullptr, true, -3,
         "restore_default_psw[" + host + "],database operating err!"},
        {"restore_existing", 6, host, "1001", "654321", nullptr, false, 0,
         "restore_default_psw[" + host + "],account exist, restore account password ok!"},
        {"delete", 4, with_port, "D0000001", "654321", nullptr, false, 1,
         "remote_account_manage[" + host + "][D0000001],cmd=4,ret=0,state=1"},
        {"delete_again", 4, host, "D0000001", "654321", nullptr, false, 0,
         "remote_account_manage[" + host + "][D0000001],cmd=4,ret=0,state=0"},
        {"query", 1, host, "1001", "654321", nullptr, false, 1,
         "remote_account_manage[" + host + "][1001],cmd=1,ret=0,state=1"},
    };
    TraceCapture cap;
    for (const auto& s : steps) {
        // Without this a line from an earlier step could satisfy the trace check of a later one.
        cap.Clear();
        // Set on each pass, so a fault lasts for its own row and the next one finds the database
        // working again.
        server->SetDatabaseFault(s.db_fault);
        EXPECT_EQ(Manage(s.cmd, s.server, s.account, s.password, s.new_password), s.result) << s.name;
        if (!s.trace.empty()) {
            EXPECT_TRUE(cap.Contains(s.trace)) << s.name;
        }
        // No captured line may show a password, whatever the outcome. A new row therefore needs
        // passwords that cannot occur in ordinary trace text: "1" would be found in "cmd=1".
        for (const auto& line : cap.Lines()) {
            for (const char* secret : {s.password, s.new_password})
                if (secret) {
                    EXPECT_EQ(line.find(secret), std::string::npos) << s.name << ": " << line;
                }
            if (s.trace.empty()) {
                // The result lines of the other commands have "]," right after the host, as in
                // "clear url[host],". Its absence shows that the login check reported nothing of
                // that kind.
                EXPECT_EQ(line.find("],"), std::string::npos) << s.name << ": " << line;
            }
        }
    }
    EXPECT_EQ(server->Password("1001"), "654321");
    // One request per step, the refused ones included: a failure is not sent again.
    EXPECT_EQ(int(server->Received().size()), int(std::size(steps)));
    // The capture now holds the last step's lines, and the connection count in them must have
    // reached 16, the number of rows.
    EXPECT_TRUE(cap.Contains("connect " + std::to_string(std::size(steps)) + " times ok! [server:" + host + "]"));
}

TEST_F(AccountManage, BothSidesMustShareTheChecksumFactor)
{
    StartServer();
    server->SetAccount("1001", "old1");
    // Only the unit's factor changes; the server runs on with its default. The file has to be
    // written before the reload that reads it.
    root->WriteFile(Settings_FilePath(), "acct_manage_checksum_factor = 7\n");
    Settings_Reload();
    TraceCapture cap;
    // the server refuses the request (-1, signed with its own factor), which the unit cannot verify
    EXPECT_EQ(Manage(3, server_ip, "1001", "old1", "new1"), -6);
    EXPECT_TRUE(cap.Contains("change password[" + server_ip + "],received package checksum err!"));
    ASSERT_EQ(server->Received().size(), 1u);
    EXPECT_FALSE(server->Received()[0].checksum_ok);
    EXPECT_EQ(server->Received()[0].state, -1);
    // A request whose checksum is wrong must leave the account untouched.
    EXPECT_EQ(server->Password("1001"), "old1");

    AccountServerConfig same;
    same.factor = 7;
    server->Stop();
    StartServer(same);
    // The account is entered again for the new server. With the factor 7 on both sides the same
    // change now succeeds, so the factor alone caused the refusal.
    server->SetAccount("1001", "old1");
    EXPECT_EQ(Manage(3, server_ip, "1001", "old1", "new1"), 0);
}

TEST_F(AccountManage, AnswersThatGoWrong)
{
    StartServer();
    struct Case {
        const char* name;
        AccountAnswerMode mode;
        int short_len;
        int delay_ms;
        int pieces;
        int gap_ms;
        int cmd;
        int result;
        int min_ms;  // the unit waited at least this long
    };
    // Commands 1 and 4 use the short form and return -1 for every failure here. The others tell a
    // missing answer (-5) from a damaged or shortened one (-6). Six pieces 150 ms apart take about
    // 750 ms, well within the 3 s limit. The minimum times of 1400 and 2900 leave 100 ms of slack
    // below the 1500 ms delay and the 3 s limit.
    const Case cases[] = {
        {"in_pieces", AccountAnswerMode::Normal, 0, 0, 6, 150, 6, 1, 0},
        {"in_pieces_short_form", AccountAnswerMode::Normal, 0, 0, 4, 150, 1, 1, 0},
        {"late", AccountAnswerMode::Normal, 0, 1500, 1, 0, 6, 1, 1400},
        {"bad_checksum", AccountAnswerMode::BadChecksum, 0, 0, 1, 0, 5, -6, 0},
        {"bad_checksum_change", AccountAnswerMode::BadChecksum, 0, 0, 1, 0, 3, -6, 0},
        {"cut_short", AccountAnswerMode::Short, 20, 0, 1, 0, 6, -6, 0},
        {"cut_short_short_form", AccountAnswerMode::Short, 20, 0, 1, 0, 4, -1, 0},
        {"closed_unanswered", AccountAnswerMode::CloseAtOnce, 0, 0, 1, 0, 5, -5, 0},
        {"closed_unanswered_short_form", AccountAnswerMode::CloseAtOnce, 0, 0, 1, 0, 1, -1, 0},
        {"never_answers", AccountAnswerMode::Silent, 0, 0, 1, 0, 6, -5, 2900},
        {"never_answers_short_form", AccountAnswerMode::Silent, 0, 0, 1, 0, 4, -1, 2900},
    };
    for (const auto& c : cases) {
        // Command 6 returns 1 when it creates the account. Without the removal, D1 would remain
        // from an earlier case and the result would differ. 1001 is likewise set afresh, since
        // commands 3 and 4 can change or delete it.
        server->RemoveAccount("D1");
        server->SetAccount("1001", "p1", 4);
        // Mode, delay and split are all set for each case, so nothing carries over from the one
        // before.
        server->SetMode(c.mode, c.short_len);
        server->SetDelay(c.delay_ms);
        server->SetSplit(c.pieces, c.gap_ms);
        TraceCapture cap;
        auto t0 = Clock::now();
        const char* account = (c.cmd == 6) ? "D1" : "1001";
        int rc = Manage(c.cmd, server_ip, account, "p1", "p2");
        int64_t took = MsSince(t0);
        EXPECT_EQ(rc, c.result) << c.name;
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LT(took, 9000) << c.name;  // 3 s receive limit, generous for a loaded machine
        if (c.result == -5) {
            EXPECT_TRUE(cap.Contains("CANNOT connect to server!")) << c.name;
        }
        if (c.result == -6) {
            EXPECT_TRUE(cap.Contains("received package checksum err!")) << c.name;
        }
    }
}

TEST_F(AccountManage, RefusedConnection)
{
    // nobody listens on 8848 at the server host
    const int results[] = {-1, -5, -5, -1, -5, -5};  // commands 1..6
    for (int cmd = 1; cmd <= 6; cmd++) {
        TraceCapture cap;
        auto t0 = Clock::now();
        EXPECT_EQ(Manage(cmd, server_ip + ":8848", "1001", "p1", "p2"), results[cmd - 1]) << cmd;
        EXPECT_LT(MsSince(t0), 2000) << cmd;  // refused at once, no waiting
        EXPECT_TRUE(cap.Contains("connect error")) << cmd;
        EXPECT_FALSE(cap.Contains("times ok!")) << cmd;
        // Command 2 also returns -5 but has no result line of its own, so it is left out here.
        if (cmd == 3 || cmd == 5 || cmd == 6) {
            EXPECT_TRUE(cap.Contains("CANNOT connect to server!")) << cmd;
        }
    }
}

TEST_F(AccountManage, ConnectGivesUpAtItsTimeLimit)
{
    // a listener that never accepts: once its queue is full, further connection attempts go
    // unanswered
    int lfd = -1;
    lan->RunIn(1, [&] {
        // The kernel completes TCP handshakes for a listening socket by itself, so the first
        // connections succeed though nothing calls accept.
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(8848);
        ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin), 0);
        ASSERT_EQ(listen(lfd, 0), 0);
    });
    std::vector<int> held;
    bool timed_out = false;
    lan->RunIn(0, [&] {
        // How many connections fit in the queue is left to the kernel: up to six are tried, and
        // the loop ends at the first that times out.
        for (int i = 0; i < 6 && !timed_out; i++) {
            TraceCapture cap;
            int fd = -1;
            auto t0 = Clock::now();
            // On success the socket is handed to the caller, which must close it; here that
            // happens after the checks.
            if (connect_with_timeout(server_ip.c_str(), 8848, 1, &fd) == 0) {
                held.push_back(fd);
                continue;
            }
            timed_out = true;
            EXPECT_TRUE(cap.Contains("Doing connection."));
            EXPECT_TRUE(cap.Contains("rc is: 0"));
            EXPECT_TRUE(cap.Contains("Connect timeout."));
            // The limit passed in is 1 s; 50 ms of slack is allowed below it.
            EXPECT_GE(MsSince(t0), 950);
            EXPECT_LT(MsSince(t0), 5000);
        }
    });
    EXPECT_TRUE(timed_out);
    // At least one connection got through, so the host was reachable and the later timeout came
    // from the full queue.
    EXPECT_FALSE(held.empty());
    for (int fd : held) close(fd);
    close(lfd);
}

// ---- name lookup ----

std::mutex g_lookup_lock;
std::condition_variable g_lookup_cv;
// Read and set under g_lookup_lock. It is a global because a lookup thread can outlive the call
// that started it and still needs the flag then.
bool g_lookup_release = false;
std::atomic<int> g_in_flight{0};
std::atomic<int> g_max_in_flight{0};
std::atomic<int> g_lookups{0};
std::atomic<uint32_t> g_answer{0};

int LookupNeverAnswers(const char*, uint32_t*)
{
    std::unique_lock<std::mutex> g(g_lookup_lock);
    // The condition is checked before the first wait, so a release that came earlier is not
    // missed. The 30 s bound ends the thread even if no release comes.
    g_lookup_cv.wait_for(g, std::chrono::seconds(30), [] { return g_lookup_release; });
    return -1;
}

int LookupFails(const char*, uint32_t*) { return -1; }

// answers after 200 ms, and notes how many lookups ran at once
int LookupSlowly(const char* name, uint32_t* addr)
{
    int now = ++g_in_flight;
    int seen = g_max_in_flight.load();
    // Raises the maximum without a lock. When another thread changes it first, the failed exchange
    // reloads seen and the comparison is made again: with now = 2 and seen = 1 it stores 2, while
    // a thread with now = 1 leaves that 2 alone.
    while (now > seen && !g_max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Long enough for lookups started together to overlap if nothing held them apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_lookups++;
    --g_in_flight;
    // The name must arrive without its port: "sip.example:5070" would fail here.
    if (strcmp(name, "sip.example") != 0) return -1;
    *addr = g_answer.load();
    return 0;
}

TEST_F(AccountManage, NameThatDoesNotResolveInTimeMakesNoConnection)
{
    StartServer();
    g_lookup_release = false;
    RemoteAcct_SetLookupForTest(LookupNeverAnswers);
    TraceCapture cap;
    auto t0 = Clock::now();
    EXPECT_EQ(Manage(5, "sip.example:5060", "1001", "p1"), -1);
    int64_t took = MsSince(t0);
    // The wait for a name is limited to about 3 s, though this lookup would block for up to 30 s.
    EXPECT_GE(took, 2900);
    EXPECT_LT(took, 6000);
    EXPECT_TRUE(cap.Contains("parse_remote_server error"));
    EXPECT_TRUE(cap.Contains("remote_account_manage[sip.example],parse_remote_server err!"));
    EXPECT_FALSE(cap.Contains("connect"));
    EXPECT_EQ(server->Connections(), 0);
    {
        // Changing the flag under the lock keeps the waiting thread from missing it between its
        // check and its sleep.
        std::lock_guard<std::mutex> g(g_lookup_lock);
        g_lookup_release = true;  // the abandoned lookup thread ends on its own
    }
    g_lookup_cv.notify_all();

    RemoteAcct_SetLookupForTest(LookupFails);
    cap.Clear();
    t0 = Clock::now();
    EXPECT_EQ(Manage(3, "sip.example", "1001", "p1", "p2"), -1);  // -1, not the "no connection" -5
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_TRUE(cap.Contains("remote_account_manage[sip.example],parse_remote_server err!"));
    EXPECT_EQ(server->Connections(), 0);
}

TEST_F(AccountManage, NamesResolveOneAtATime)
{
    StartServer();
    server->SetAccount("1001", "p1", 1);
    // Answer and counters are set before the lookup function that uses them is installed.
    g_answer = lan->IpNet(1);
    g_in_flight = 0;
    g_max_in_flight = 0;
    g_lookups = 0;
    RemoteAcct_SetLookupForTest(LookupSlowly);

    // a resolved name with a port behind it: the exchange still goes to 8848 at its address
    EXPECT_EQ(Manage(5, "sip.example:5070", "1001", "p1"), 1);

    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    // The three threads ask at the same moment. One after another their lookups take about 600 ms,
    // so even the last stays well within the 3 s limit. The threads just count successes, and the
    // checks follow once all have been joined.
    for (int i = 0; i < 3; i++) {
        callers.emplace_back([&] {
            uint32_t addr = 0;
            char dotted[16] = {};
            if (parse_remote_server("sip.example", &addr, dotted) == 0 && addr == g_answer.load() &&
                std::string(dotted) == server_ip)
                ok++;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 3);
    // One lookup from the account call and one from each of the three threads: a resolved name is
    // not remembered for the next caller.
    EXPECT_EQ(g_lookups.load(), 4);
    EXPECT_EQ(g_max_in_flight.load(), 1);
}

TEST_F(AccountManage, StandardLookup)
{
    uint32_t addr = 0;
    // Room for the longest dotted address, 15 characters, and the closing zero.
    char dotted[16] = {};
    lan->RunIn(0, [&] {
        EXPECT_EQ(parse_remote_server("198.51.100.11", &addr, dotted), 0);
        // The address comes back in the same byte order as IpNet gives it, the form the lookup
        // functions above also return.
        EXPECT_EQ(addr, lan->IpNet(1));
        EXPECT_STREQ(dotted, "198.51.100.11");
        EXPECT_EQ(parse_remote_server("localhost", &addr, dotted), 0);  // from the hosts file
        EXPECT_STREQ(dotted, "127.0.0.1");
        TraceCapture cap;
        // A name of 65 characters and an empty one are both refused with -1.
        EXPECT_EQ(parse_remote_server(std::string(65, 'a').c_str(), &addr, dotted), -1);
        EXPECT_EQ(parse_remote_server("", &addr, dotted), -1);
        EXPECT_TRUE(cap.Contains("parse_remote_server error"));
    });
}

}  // namespace
