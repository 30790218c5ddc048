// ctest: tsan
// Lookups from several threads while the tables are replaced whole, and the DHCP-mode query
// running without the table lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/task_io_server/io_server_table_cmd.h"
#include "app/task_io_server/obj_IPDeviceTable.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_monitor/obj_MonResTable.h"
#include "os/os_timer.h"
#include "support/unit_root.h"

namespace {

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// Atomic because lookup threads read it through kEnv while the test may set it.
std::atomic<uint8_t> ip_method{0};
// the query of the DHCP mode waits here until the test lets it go
std::promise<void>* query_started = nullptr;
// Any number of waiting queries can share this future, and one set_value on its promise lets them
// all go.
std::shared_future<void> query_release;

const IpDeviceTableEnv kEnv = {
    .local_ip = [] { return Ip("198.51.100.10"); },
    .local_node_id = []() -> uint16_t { return 7; },
    .ip_method = [] { return ip_method.load(); },
    .ip_by_node_via_net =
        [](uint16_t) {
            // A promise can be set once and throws the second time, so a test that sets
            // query_started may cause only one query.
            if (query_started) query_started->set_value();
            query_release.wait();
            // This address is in neither gateway file, so a caller that gets it must have gone
            // through the query.
            return int(Ip("198.51.100.77"));
        },
};

// Only the address of gateway 300 varies between the files. The other rows stay the same, so
// readers can hold them to one expected value throughout.
std::string GatewayTable(const char* addr_300)
{
    return std::string("[TABLE_KEY_NAME]\r\nkey=,IP_ADDR,GATEWAY_SN,DEVICE_TYPE,EXTEND_MODE,INPUT_PREFIX\r\n"
                       "max=,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
                       "value=,198.51.100.10,7,Gateway_JOV,YQ_128,0107\r\n"
                       "value=,") +
           addr_300 +
           ",300,Gateway_JOV,NOEXTEND,0300\r\n"
           "value=,198.51.100.40,40,GuardUnit,NOEXTEND,9001\r\n";
}
const char kRooms[] =
    "[TABLE_KEY_NAME]\r\nkey=,GATEWAY_SN,ADDR,INPUT,BTN_NUM\r\nmax=,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\n"
    "value=,300,65,030202,4\r\n";
const char kIntercom[] =
    "[TABLE_KEY_NAME]\r\nkey=,INPUT,GATEWAY_SN,ADDR\r\nmax=,20,20,20\r\n[TABLE_KEY_VALUE]\r\nvalue=,8801,300,97\r\n";
const char kMap[] =
    "[TABLE_KEY_NAME]\r\nkey=,LOCAL_GATEWAY_SN,LOCAL_VRES_ID,MAP_GATEWAY_SN,MAP_VRES_ID,TYPE,NAME\r\n"
    "max=,20,20,20,20,20,20\r\n[TABLE_KEY_VALUE]\r\nvalue=,7,1,300,2,Door Station,Door\r\n";

// Loads every table from files under a private root, without starting the server task. The tests
// then replace the tables themselves while other threads look things up.
class TableReloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        ResourceTb_ResetForTest();
        IpDeviceTable_ResetForTest();
        // Set after the reset, which would otherwise bring back the real providers.
        IpDeviceTable_SetEnvForTest(&kEnv);
        MonRes_Table_Release();
        // The network query test leaves this at 1, so each test starts again from table mode.
        ip_method = 0;
        root.WriteFile("/mnt/nand1-2/gw_a.csv", GatewayTable("198.51.100.30"));
        root.WriteFile("/mnt/nand1-2/gw_b.csv", GatewayTable("198.51.100.31"));
        root.WriteFile("/mnt/nand1-2/rooms.csv", kRooms);
        root.WriteFile("/mnt/nand1-2/ic.csv", kIntercom);
        root.WriteFile("/mnt/nand1-2/vres.csv", kMap);
        // No registry file was written, so this starts from an empty registry. The rows must be
        // added before the loads below, which find their files through them.
        ASSERT_EQ(API_Load_ResourceTable(), 0);
        ASSERT_EQ(API_ResourceTb_AddOneRecord(1001, 0, "/mnt/nand1-2/rooms.csv", nullptr), 0);
        ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, "/mnt/nand1-2/gw_a.csv", nullptr), 0);
        ASSERT_EQ(API_ResourceTb_AddOneRecord(1014, 0, "/mnt/nand1-2/vres.csv", nullptr), 0);
        ASSERT_EQ(API_ResourceTb_AddOneRecord(1015, 0, "/mnt/nand1-2/ic.csv", nullptr), 0);
        ASSERT_EQ(load_ip_device_table(), 0);
        ASSERT_EQ(load_intercom_room_table(), 0);
        // Comes after the gateway table, as the map depends on the unit's own gateway id.
        MonRes_Table_Init();
    }
    void TearDown() override
    {
        MonRes_Table_Release();
        IpDeviceTable_ResetForTest();
        ResourceTb_ResetForTest();
        OS_TimerResetForTest();
    }
    UnitRoot_Fixture root;
};

TEST_F(TableReloadTest, LookupsDuringReloadsSeeTheOldTablesTheNewOnesOrNone)
{
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Address .30 comes from gw_a and .31 from gw_b. With no table loaded the id's low byte is
    // used in the unit's own network: 300 - 256 = 44.
    const std::set<uint32_t> addr_300 = {Ip("198.51.100.30"), Ip("198.51.100.31"), Ip("198.51.100.44")};

    auto reader = [&] {
        long rounds = 0;
        // At least 20 rounds run even if the writer finishes before this thread gets going.
        while (!done.load() || rounds < 20) {
            rounds++;
            if (!addr_300.count(uint32_t(GatewayId_Trs2_IpAddr(300)))) bad++;
            int id = IpAddr_Trs2_GatewayId(Ip("198.51.100.30"));
            // The reverse case: when .30 is in no loaded row, which includes the whole time gw_b
            // is in force, the last byte of the address serves as the id, 30.
            if (id != 300 && id != 30) bad++;
            int mode = Get_SelfUnitExtendMode();
            // NoExtend is what a reader gets while the gateway table is gone; any third value
            // would come from a half-replaced row.
            if (mode != JOV_Extend_Yq128 && mode != JOV_Extend_NoExtend) bad++;
            char input[9];
            // A failed lookup is fine while the table is freed. A successful one must give the
            // complete text.
            if (get_dev_intercom_input(300, 97, input) == 0 && strcmp(input, "8801") != 0) bad++;

            TableCmdQuery q{.tab_type = 0, .opt_cmd = TABLE_OPT_BY_INPUT, .body = {}};
            // Same place in the body as in a real query message: the input starts at byte 9.
            memcpy(q.body + 9, "030202", 6);
            TableCmdAnswer a;
            io_server_table_cmd_process(q, &a);
            if (a.ip_state == TABLE_STATE_FOUND && a.ip_table_value.ipnode_id != 300) bad++;
            TableCmdQuery g{.tab_type = 2, .opt_cmd = TABLE_OPT_BY_GATEWAY, .body = {40}};
            // Row 40 is the same in both files, so whenever the call reports an answer the gateway
            // must be in it.
            if (io_server_uart_table_cmd_process(g, &a) == 1 && a.ip_state != 1) bad++;
            TableCmdQuery b{.tab_type = 0, .opt_cmd = TABLE_OPT_BY_BUTTON, .body = {4}};
            // The outcome is not checked; the call is there so that the thread sanitizer sees this
            // path run against the reloads.
            io_server_uart_table_cmd_process(b, &a);

            uint16_t map_gw = 0;
            if (Get_MonRes_MapEntryTb_Record(0, nullptr, nullptr, &map_gw, nullptr) == 0 && map_gw != 300) bad++;
            ResourceTb_OneRecord_Stru r;
            // The first 16 characters are common to both file names, so either name passes and a
            // mixed one does not.
            if (API_ResourceTb_GetOneRecord(1002, &r) == 0 && strncmp(r.filename, "/mnt/nand1-2/gw_", 16) != 0) bad++;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) readers.emplace_back(reader);

    for (int i = 0; i < 150; i++) {
        // a new gateway table arrives: registered, written, applied
        ASSERT_EQ(API_ResourceTb_AddOneRecord(1002, 0, i % 2 ? "/mnt/nand1-2/gw_a.csv" : "/mnt/nand1-2/gw_b.csv",
                                              nullptr),
                  0);
        ASSERT_EQ(API_ResourceTb_Flush_Process(1), 0);
        // Every third round frees the table first and so opens a gap without one; the others
        // replace it in one step. The intercom table does the same every fifth round.
        if (i % 3 == 0) {
            ASSERT_EQ(free_ip_device_table(), 0);
        }
        ASSERT_EQ(load_ip_device_table(), 0);
        if (i % 5 == 0) {
            ASSERT_EQ(free_intercom_room_table(), 0);
        }
        ASSERT_EQ(load_intercom_room_table(), 0);
        MonRes_Table_Release();
        MonRes_Table_Init();
    }
    done = true;
    // The counter is read after the join, when no reader can still add to it.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(TableReloadTest, TheNetworkQueryRunsWithoutTheTableLock)
{
    ip_method = 1;
    std::promise<void> started, release;
    query_started = &started;
    query_release = release.get_future().share();
    // the asking thread is let go whatever happens below
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void Now()
        {
            // set_value may run once only, and the destructor calls Now again after the explicit
            // call below.
            if (!done) p.set_value();
            done = true;
        }
        ~Release() { Now(); }
    } let_go{release};

    // The async policy forces a thread. A deferred call would not run before get(), and the wait
    // on the next line would time out.
    auto asking = std::async(std::launch::async, [] { return GatewayId_Trs2_IpAddr(300); });
    // From here on the asking thread is known to be inside the query, held by query_release.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // while the query waits, lookups and a whole replacement go through
    auto others = std::async(std::launch::async, [] {
        char input[9];
        int r = get_dev_intercom_input(300, 97, input);
        r |= load_ip_device_table();
        // Yields 0 only if the lookup, the reload and the mode check all succeeded.
        return r | (Get_SelfUnitExtendMode() == JOV_Extend_Yq128 ? 0 : 1);
    });
    // An expectation and not an assertion: if the table lock were held, this would time out after
    // 30 s, and the test must still go on to release the query so that both threads can end.
    EXPECT_EQ(others.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    let_go.Now();
    EXPECT_EQ(others.get(), 0);
    // The table has .30 for gateway 300, so .77 shows that DHCP mode took the answer of the query.
    EXPECT_EQ(uint32_t(asking.get()), Ip("198.51.100.77"));
    // The promise is a local of this test, so the global pointer must not outlive it.
    query_started = nullptr;
}

}  // namespace
