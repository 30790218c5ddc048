// Task 100's handler on a fake unit: DIP node id, gateway list, checks, reports, and the ping
// reader (through the ping stand-in of a real unit root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/obj_Led/obj_Led.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/variant.h"
#include "support/unit_root.h"

namespace {

// One LAN message as the handler passed it to udp_send or udp_request, with the address in network
// byte order.
struct Sent {
    uint32_t ip;
    uint16_t cmd;
    std::vector<uint8_t> payload;
};

// Holds both sides of the fake: the values the handler reads, such as the record, own address and
// gateway row, and the lists of what it did. The lists keep call order, so tests can check counts
// as well as contents.
struct FakeUnit {
    SysVerInfo_Stru rec{};
    std::vector<SysVerInfo_Stru> applied;
    std::vector<std::vector<uint8_t>> uart;  // whole messages: head and data
    std::vector<Sent> udp;
    std::vector<Sent> requests;
    // Peers are silent by default. A test that wants an answer sets this to 0 and fills
    // request_answer.
    int request_rc = -1;
    std::vector<uint8_t> request_answer;
    uint32_t ip = inet_addr("198.51.100.10");
    // Zero means the gateway table has no row for the node id.
    uint32_t gateway_row = 0;
    std::vector<int> dip, vdout, shows, dhcp_save;
    int dhcp_loads = 0;
    int quality = 2;
    int repeat = 0;
    // Pauses are recorded in milliseconds instead of slept, so a 2000 ms pause costs the test
    // nothing.
    std::vector<int> pauses;
};
// The environment's entries are lambdas without captures, so they reach the current test's state
// through this pointer. SetUp aims it at the fixture's member, and assigning a fresh FakeUnit to
// that member keeps it valid.
FakeUnit* unit = nullptr;

const NetManageEnv kFake = {
    .uart_send =
        [](int target, int source, int cmd_type, const void* data, int len) {
            // The high byte of cmd_type comes before the low byte, so a reply that starts 10, 100,
            // 128, 0 was sent with cmd_type 0x8000.
            std::vector<uint8_t> m = {uint8_t(target), uint8_t(source), uint8_t(cmd_type >> 8), uint8_t(cmd_type)};
            // Null or empty data leaves a message of just the four head bytes.
            if (data && len > 0) m.insert(m.end(), (const uint8_t*)data, (const uint8_t*)data + len);
            unit->uart.push_back(m);
            return 0;
        },
    .udp_send =
        [](uint32_t ip, uint16_t cmd, const uint8_t* p, int n) {
            unit->udp.push_back({ip, cmd, std::vector<uint8_t>(p, p + n)});
            return 0;
        },
    .udp_request =
        [](uint32_t ip, uint16_t cmd, const uint8_t* p, int n, uint8_t* rsp, uint32_t* cap) {
            unit->requests.push_back({ip, cmd, std::vector<uint8_t>(p, p + n)});
            // The request is recorded before this failure return, so a test can check what was
            // asked even when nobody answers. The answer buffer and its length stay untouched.
            if (unit->request_rc != 0) return -1;
            *cap = uint32_t(std::min<size_t>(*cap, unit->request_answer.size()));
            // The length came in as the buffer's size and is now the smaller of that and the
            // answer's size, so the copy cannot overrun the buffer and the caller learns how much
            // it got.
            memcpy(rsp, unit->request_answer.data(), *cap);
            return 0;
        },
    .own_ip = [] { return unit->ip; },
    .get_record = [](SysVerInfo_Stru* out) { *out = unit->rec; },
    .apply_record =
        [](const SysVerInfo_Stru* r) {
            unit->applied.push_back(*r);
            // The applied record becomes the current one, so a later get_record sees the change.
            unit->rec = *r;
            return 0;
        },
    .gateway_row = [](uint16_t) { return unit->gateway_row; },
    .dip_set = [](uint16_t n) { unit->dip.push_back(n); },
    .vdout_enable = [](int on) { unit->vdout.push_back(on); },
    .debug_show = [](int p) { unit->shows.push_back(p); },
    .dhcp_save = [](int on) { unit->dhcp_save.push_back(on); },
    .dhcp_load = [] { unit->dhcp_loads++; },
    .quality = [](int) { return unit->quality; },
    .ip_repeat = [](uint32_t) { return unit->repeat; },
    .pause_ms = [](int ms) { unit->pauses.push_back(ms); },
};

// a message as task 100's queue holds it: with a trailing sum byte
void Handle(std::vector<uint8_t> m)
{
    // A zero serves as the sum whatever the message holds, and the length passed on includes it: a
    // five-byte DIP message arrives as six.
    m.push_back(0);
    NetManage_Process(&kFake, m.data(), int(m.size()));
}

// Builds a nine-byte check or answer: target 100, source, type, a zero, the address in bytes 4 to
// 7 and the state in byte 8.
std::vector<uint8_t> Check(uint8_t src, uint8_t type, const char* ip, uint8_t state = 0)
{
    std::vector<uint8_t> m = {100, src, type, 0, 0, 0, 0, 0, state};
    const uint32_t a = inet_addr(ip);
    // inet_addr already gives network byte order, so copying the raw bytes puts the first octet at
    // byte 4.
    memcpy(&m[4], &a, 4);
    return m;
}

// Builds a gateway-list report of 42 bytes with type 239, which is 111 + 128. The address text
// starts at byte 8 and the MAC text at byte 24. The zero fill ends both strings, and bytes 4 to 7
// stay zero.
std::vector<uint8_t> Report(const char* ip, const char* mac)
{
    std::vector<uint8_t> m(NET_MANAGE_REPORT_LEN, 0);
    m[0] = 100;
    m[1] = 100;
    m[2] = 111 | 0x80;
    memcpy(&m[8], ip, strlen(ip));
    memcpy(&m[24], mac, strlen(mac));
    return m;
}

class NetManageMsgs : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit = &u;
        // Records and list entries hold addresses as text with three digits per octet, while
        // messages carry four raw bytes.
        snprintf(u.rec.ip, sizeof u.rec.ip, "198.051.100.010");
        snprintf(u.rec.mac, sizeof u.rec.mac, "02:00:c6:33:64:0a");
        u.rec.ip_node_id = 12;
        // The list outlives a test, so it is reset to one entry, this unit's own at index 0.
        JovList_Reset(u.rec.ip, u.rec.mac);
    }
    FakeUnit u;
};

TEST_F(NetManageMsgs, DipNodeIdSetsTheAddressWithoutAGatewayRow)
{
    // 0x25 is 0x20 + 5: the 0x20 bit switches vdout on and the rest is node id 5. In the second
    // half 0x05 lacks that bit, so vdout goes off.
    Handle({100, 10, 0, 0, 0x25});
    EXPECT_EQ(u.dip, (std::vector<int>{5}));
    EXPECT_EQ(u.vdout, (std::vector<int>{1}));
    ASSERT_EQ(u.applied.size(), 1u);
    // The node id replaces the last octet of the unit's address and is padded to three digits.
    EXPECT_STREQ(u.applied[0].ip, "198.051.100.005");
    EXPECT_EQ(u.applied[0].ip_node_id, 5);
    ASSERT_EQ(u.uart.size(), 1u);
    EXPECT_EQ(u.uart[0].size(), size_t(NET_MANAGE_PARA_LEN));
    // The reply swaps target and source and adds 128 to the request's type, so type 0 is answered
    // with 128. Byte 4 is the result.
    EXPECT_EQ(std::vector<uint8_t>(u.uart[0].begin(), u.uart[0].begin() + 5), (std::vector<uint8_t>{10, 100, 128, 0, 0}));
    // static address: the DHCP setting is reloaded
    EXPECT_EQ(u.dhcp_loads, 1);
    EXPECT_TRUE(u.dhcp_save.empty());

    // with a gateway row the address stays; a DHCP unit switches DHCP off, net LED on
    u = FakeUnit{};
    snprintf(u.rec.ip, sizeof u.rec.ip, "198.051.100.010");
    u.rec.ip_method = 1;
    u.gateway_row = inet_addr("198.51.100.77");
    Handle({100, 10, 0, 0, 0x05});
    EXPECT_EQ(u.vdout, (std::vector<int>{0}));
    // The row's address ends in 77, yet the record keeps its own last octet of 10. The Tarvisk
    // variant below takes the row's address instead.
    EXPECT_STREQ(u.applied.at(0).ip, "198.051.100.010");
    EXPECT_EQ(u.shows, (std::vector<int>{LED_STATUS_LightON}));
    EXPECT_EQ(u.dhcp_save, (std::vector<int>{0}));
}

// tarvisk: the whole byte is the node id, the address the gateway table's or the unit's with
// the node id as last octet; node id 0 is answered with 2 and nothing else
TEST_F(NetManageMsgs, TarviskDipNodeIdTakesTheWholeByteAndTheGatewayAddress)
{
    // One row is a DIP byte and a gateway row with the address and result they must lead to. A
    // null address means that no record may be applied.
    struct Case {
        const char* name;
        uint8_t byte;
        uint32_t gateway_row;
        const char* ip;  // applied; nullptr: nothing applied
        uint8_t result;
    };
    // 0x25 now counts as 37 because no bit is split off for vdout. In the gateway row's case the
    // last octet is 77 from the table, not the node id 9.
    const Case cases[] = {
        {"no_gateway_row", 7, 0, "198.051.100.007", DIP_RESULT_APPLIED},
        {"whole_byte", 0x25, 0, "198.051.100.037", DIP_RESULT_APPLIED},
        {"gateway_row", 9, inet_addr("198.51.100.77"), "198.051.100.077", DIP_RESULT_APPLIED},
        {"zero", 0, 0, nullptr, DIP_RESULT_ZERO},
    };
    Variant_Select(ProgramKind::Tarvisk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u = FakeUnit{};
        snprintf(u.rec.ip, sizeof u.rec.ip, "198.051.100.010");
        u.gateway_row = c.gateway_row;
        Handle({100, 10, 0, 0, c.byte});
        // The DIP setting is stored for node id 0 too, although no record is applied then.
        EXPECT_EQ(u.dip, (std::vector<int>{c.byte}));
        EXPECT_TRUE(u.vdout.empty());
        EXPECT_TRUE(u.shows.empty());
        EXPECT_TRUE(u.dhcp_save.empty());
        EXPECT_EQ(u.dhcp_loads, 0);
        if (c.ip) {
            ASSERT_EQ(u.applied.size(), 1u);
            EXPECT_STREQ(u.applied[0].ip, c.ip);
            EXPECT_EQ(u.applied[0].ip_node_id, c.byte);
        } else {
            EXPECT_TRUE(u.applied.empty());
        }
        ASSERT_EQ(u.uart.size(), 1u);
        EXPECT_EQ(u.uart[0][4], c.result);
    }
    // The variant is shared by the tests in this process, so Station is put back.
    Variant_Select(ProgramKind::Station);
}

TEST_F(NetManageMsgs, DipNodeIdZeroAnswersTwo)
{
    // 0x20 has the vdout bit set but node id 0, so the zero rule looks at the id part and not at
    // the whole byte.
    Handle({100, 10, 0, 0, 0x20});
    EXPECT_EQ(u.dip, (std::vector<int>{0}));
    EXPECT_TRUE(u.applied.empty());
    EXPECT_EQ(u.shows, (std::vector<int>{LED_STATUS_LongIrregularFlashing}));
    // A unit with a static address turns DHCP on when the node id is 0.
    EXPECT_EQ(u.dhcp_save, (std::vector<int>{1}));
    ASSERT_EQ(u.uart.size(), 1u);
    EXPECT_EQ(u.uart[0][4], DIP_RESULT_ZERO);
    // a DHCP unit only reloads
    u.uart.clear();
    // The fake is not reset here, so the counts carry on: the first reload happens now, and the
    // one saved DHCP setting is still the earlier one.
    u.rec.ip_method = 1;
    Handle({100, 10, 0, 0, 0x00});
    EXPECT_EQ(u.dhcp_loads, 1);
    EXPECT_EQ(u.dhcp_save.size(), 1u);
}

TEST_F(NetManageMsgs, ShortMessagesAreDropped)
{
    // Messages that end before the last field their type needs, and two that end before the type.
    // Handle adds the sum byte, so the handler must not take that byte for the missing field.
    const std::vector<std::vector<uint8_t>> shorts = {
        {100, 10, 0, 0}, {100, 10, 102, 0, 4, 0}, {100, 10, 103, 0, 1, 2, 3}, {100, 10, 111 | 0x80, 0, 1, 2, 3, 4},
        {100, 10}, {}, {100, 10, 113, 0, 1, 2, 3},
    };
    for (const auto& m : shorts) Handle(m);
    EXPECT_TRUE(u.uart.empty());
    EXPECT_TRUE(u.udp.empty());
    EXPECT_TRUE(u.dip.empty());
    // The list still holds just the unit's own entry, so the cut-off report added nothing.
    EXPECT_EQ(API_JOV_List_Report_Max_Number(), 1);
}

TEST_F(NetManageMsgs, ListReadCarriesWhatIsLeftFromTheOffset)
{
    Handle(Report("198.051.100.011", "02:00:c6:33:64:0b"));
    Handle(Report("198.051.100.012", "02:00:c6:33:64:0c"));
    Handle(Report("198.051.100.013", "02:00:c6:33:64:0d"));
    ASSERT_EQ(API_JOV_List_Report_Max_Number(), 4);
    struct Case {
        uint8_t off, cnt;
        size_t bytes;
        uint8_t carried;
    };
    // A reply has 7 bytes before its entries of 35 bytes. With 4 entries in the list, offset 3 and
    // count 5 leave one entry, 7 + 35 = 42 bytes. An offset at or past the end gives the bare 7
    // bytes and a count of 0.
    const Case cases[] = {{3, 5, 42, 1}, {5, 5, 7, 0}, {0, 9, 7 + 35 * 4, 4}, {1, 2, 7 + 35 * 2, 2}, {4, 1, 7, 0}};
    for (const auto& c : cases) {
        u.uart.clear();
        Handle({100, 10, 102, 0, 0, c.off, c.cnt});
        ASSERT_EQ(u.uart.size(), 1u);
        const auto& r = u.uart[0];
        EXPECT_EQ(r.size(), c.bytes) << int(c.off);
        EXPECT_EQ(r[2], 230);
        EXPECT_EQ(r[4], 4);
        EXPECT_EQ(r[5], c.off);
        EXPECT_EQ(r[6], c.carried);
    }
    u.uart.clear();
    Handle({100, 10, 102, 0, 0, 3, 1});
    // The 7 skips the reply's head and the 1 skips the byte in front of the entry's address text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&u.uart[0][7 + 1])), "198.051.100.013");
    jov_list_node out[5];
    // An offset equal to the number of entries is an error here, while the message handler answers
    // the same case with an empty list.
    EXPECT_EQ(API_JOV_List_Report_Data(4, 5, out), -1);
    EXPECT_EQ(API_JOV_List_Report_Data(2, 5, out), 2);
}

TEST_F(NetManageMsgs, EntriesAreMarkedByTheAttrRules)
{
    // The result is the index given to the new entry. Index 0 is the unit's own, so the first one
    // added gets 1.
    EXPECT_EQ(JovList_Add("198.051.100.011", "02:00:c6:33:64:0b"), 1);
    EXPECT_EQ(JovList_Add("198.051.100.011", "02:00:c6:33:64:ff"), 2);  // same address, other MAC
    EXPECT_EQ(JovList_Add("198.051.100.099", "02:00:c6:33:64:0b"), 3);  // first match: entry 1 by MAC
    jov_list_node n[4];
    ASSERT_EQ(API_JOV_List_Report_Data(0, 4, n), 4);
    EXPECT_EQ(n[0].attr, JOV_ATTR_UNIQUE);
    // Entry 1 shares its address with entry 2 and its MAC with entry 3. Its mark is the one from
    // the later match.
    EXPECT_EQ(n[1].attr, JOV_ATTR_SAME_MAC);
    EXPECT_EQ(n[2].attr, JOV_ATTR_SAME_IP);
    EXPECT_EQ(n[3].attr, JOV_ATTR_SAME_MAC);
    // An exact duplicate is not stored, but it still changes the mark of the entry it equals.
    EXPECT_EQ(JovList_Add("198.051.100.011", "02:00:c6:33:64:0b"), -1);  // identical to entry 1
    ASSERT_EQ(API_JOV_List_Report_Data(0, 4, n), 4);
    EXPECT_EQ(n[1].attr, JOV_ATTR_SAME);
    // a full list restarts at 1; this unit's entry stays
    JovList_Reset("198.051.100.010", "02:00:c6:33:64:0a");
    char ip[20], mac[18];
    // Indexes 1 to 99 fill the list beside the unit's own entry at 0. The next add goes back to
    // index 1 and the count drops to 2, so the other old entries are no longer reported.
    for (int i = 1; i < 100; i++) {
        snprintf(ip, sizeof ip, "10.0.%d.%d", i / 256, i % 256);
        snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
        ASSERT_EQ(JovList_Add(ip, mac), i);
    }
    EXPECT_EQ(JovList_Add("10.9.9.9", "02:09:09:09:09:09"), 1);
    EXPECT_EQ(API_JOV_List_Report_Max_Number(), 2);
    ASSERT_EQ(API_JOV_List_Report_Data(0, 2, n), 2);
    EXPECT_STREQ(n[0].ip, "198.051.100.010");
    EXPECT_STREQ(n[1].ip, "10.9.9.9");
}

TEST_F(NetManageMsgs, OnlyTheFirstListUpdateIsBroadcast)
{
    Handle({100, 10, 101, 0});
    ASSERT_EQ(u.udp.size(), 1u);
    EXPECT_EQ(u.udp[0].ip, INADDR_BROADCAST);
    EXPECT_EQ(u.udp[0].cmd, NET_MANAGE_UDP_UPDATE);
    // The broadcast carries the unit's own address as raw octets in bytes 4 to 7 and a state of 1.
    std::vector<uint8_t> expect = {100, 10, 101, 0, 198, 51, 100, 10, 1};
    EXPECT_EQ(u.udp[0].payload, expect);
    EXPECT_EQ(u.pauses, (std::vector<int>{2000}));
    Handle({100, 10, 101, 0});
    // The count stays at 1: the second update request sends nothing.
    EXPECT_EQ(u.udp.size(), 1u);
}

TEST_F(NetManageMsgs, ChecksAndReports)
{
    // own address is online without asking
    Handle(Check(10, 103, "198.51.100.10"));
    EXPECT_TRUE(u.requests.empty());
    ASSERT_EQ(u.uart.size(), 1u);
    EXPECT_EQ(u.uart[0], (std::vector<uint8_t>{10, 100, 231, 0, 198, 51, 100, 10, 1}));
    // a peer: asked with 113, its answer byte 8 taken; a silent one reads 0
    u.uart.clear();
    u.request_rc = 0;
    // The peer's answer has type 241, which is 113 + 128, and its state byte 8 is what the
    // co-processor must receive.
    u.request_answer = Check(100, 241, "198.51.100.11", 1);
    Handle(Check(10, 103, "198.51.100.11"));
    ASSERT_EQ(u.requests.size(), 1u);
    EXPECT_EQ(u.requests[0].cmd, NET_MANAGE_UDP_CMD);
    // The request names the asking unit's address, not the peer's. The peer is given by the
    // destination.
    EXPECT_EQ(u.requests[0].payload, (std::vector<uint8_t>{100, 100, 113, 0, 198, 51, 100, 10, 0}));
    EXPECT_EQ(u.uart.at(0).back(), 1);
    u.uart.clear();
    u.request_rc = -1;
    Handle(Check(10, 103, "198.51.100.11"));
    // No answer within the request counts as offline and is still reported to the co-processor.
    EXPECT_EQ(u.uart.at(0).back(), 0);
    // repeat check
    u.uart.clear();
    u.repeat = 1;
    Handle(Check(10, 104, "198.51.100.10"));
    EXPECT_EQ(u.uart.at(0), (std::vector<uint8_t>{10, 100, 232, 0, 198, 51, 100, 10, 1}));
    // a peer's gateway-list ask: the report after the first octet in ms, to the asker
    Handle(Check(100, 111, "198.51.100.20"));
    ASSERT_EQ(u.udp.size(), 1u);
    // The pause equals the first octet, 198, taken as milliseconds.
    EXPECT_EQ(u.pauses, (std::vector<int>{198}));
    EXPECT_EQ(u.udp[0].ip, inet_addr("198.51.100.20"));
    ASSERT_EQ(u.udp[0].payload.size(), 42u);
    EXPECT_EQ(std::vector<uint8_t>(u.udp[0].payload.begin(), u.udp[0].payload.begin() + 8),
              (std::vector<uint8_t>{100, 100, 239, 0, 198, 51, 100, 20}));
    EXPECT_STREQ(reinterpret_cast<const char*>(&u.udp[0].payload[8]), "198.051.100.010");
    EXPECT_STREQ(reinterpret_cast<const char*>(&u.udp[0].payload[24]), "02:00:c6:33:64:0a");
    // a peer's online check and repeat check (only for this unit's address)
    u.udp.clear();
    Handle(Check(100, 113, "198.51.100.20"));
    Handle(Check(100, 114, "198.51.100.20"));
    Handle(Check(100, 114, "198.51.100.10"));
    // Three checks give two answers: the repeat check for an address that is not this unit's is
    // ignored.
    ASSERT_EQ(u.udp.size(), 2u);
    EXPECT_EQ(u.udp[0].payload, (std::vector<uint8_t>{100, 100, 241, 0, 198, 51, 100, 10, 1}));
    EXPECT_EQ(u.udp[0].ip, inet_addr("198.51.100.20"));
    EXPECT_EQ(u.udp[1].payload, (std::vector<uint8_t>{100, 100, 242, 0, 198, 51, 100, 10, 1}));
    // A repeat answer goes to the address in the message. Here that is the unit's own, since only
    // a check for it gets an answer.
    EXPECT_EQ(u.udp[1].ip, inet_addr("198.51.100.10"));
    // network quality: the grade
    u.uart.clear();
    Handle({100, 10, 1, 0});
    // 129 is 1 + 128, and the 2 is the grade the fake's quality entry returns.
    EXPECT_EQ(u.uart.at(0), (std::vector<uint8_t>{10, 100, 129, 0, 2}));
}

TEST_F(NetManageMsgs, LanMessagesAllowed)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool allowed;
    };
    std::vector<uint8_t> report = Report("1.2.3.4", "m");
    // Type and length both count. A 42-byte report passes and the same one cut to 41 does not, and
    // a full-length list update is refused for its type. These payloads have no sum byte, because
    // the check runs on what came from the LAN.
    const Case cases[] = {
        {"dip", {100, 10, 0, 0, 0x25}, false},
        {"online_check_request", Check(100, 113, "1.2.3.4"), true},
        {"online_answer", Check(100, 241, "1.2.3.4"), true},
        {"repeat", Check(100, 114, "1.2.3.4"), true},
        {"report_ask", Check(100, 111, "1.2.3.4"), true},
        {"report", report, true},
        {"report_short", std::vector<uint8_t>(report.begin(), report.begin() + 41), false},
        {"check_short", {100, 10, 113, 0, 1, 2, 3}, false},
        {"list_read", {100, 10, 102, 0, 0, 0, 5}, false},
        {"list_update", Check(100, 101, "1.2.3.4"), false},
        {"quality", {100, 10, 1, 0}, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NetManage_LanMessageAllowed(c.payload.data(), int(c.payload.size())), c.allowed) << c.name;
}

TEST(NetQuality, PingOutputTable)
{
    struct Case {
        const char* name;
        const char* output;
        int round_trip;
        int grade;
    };
    // The middle value, the average, is used with its fraction cut off, so 50.9 reads as 50, and
    // 300 is held at 255. Output without the expected summary line reads as 1, while full loss has
    // a value of its own that grades 0.
    const Case cases[] = {
        {"all_lost", "2 packets transmitted, 0 packets received, 100% packet loss\n", NET_QUALITY_LOST, 0},
        {"sub_millisecond", "round-trip min/avg/max = 0.041/0.062/0.083 ms\n", 0, 1},
        {"fast", "2 packets transmitted, 2 packets received, 0% packet loss\nround-trip min/avg/max = 1.1/12.5/20 ms\n", 12, 1},
        {"50", "round-trip min/avg/max = 40/50.9/60 ms\n", 50, 1},
        {"100", "round-trip min/avg/max = 90/100.2/110 ms\n", 100, 2},
        {"300_saturates", "round-trip min/avg/max = 290/300/310 ms\n", 255, 3},
        {"no_summary", "PING 1.2.3.4 (1.2.3.4): 1400 data bytes\n", 1, 1},
        {"iputils_summary", "rtt min/avg/max/mdev = 0.1/0.2/0.3/0.0 ms\n", 1, 1},
        {"empty", "", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetQuality_ParsePing(c.output), c.round_trip) << c.name;
        EXPECT_EQ(NetQuality_Grade(NetQuality_ParsePing(c.output)), c.grade) << c.name;
    }
    // Four parts of one to three digits, none above 255 and nothing after them. Leading zeros are
    // accepted within three digits, so 010 passes and 0001 does not.
    for (const char* bad : {"1.2.3.4; x", "1.2.3", "1.2.3.256", "a.b.c.d", "1.2.3.4 ", "", "1..2.3", "0001.2.3.4"})
        EXPECT_FALSE(NetQuality_IsDottedIp(bad)) << bad;
    for (const char* good : {"1.2.3.4", "255.255.255.255", "198.51.100.11", "010.0.0.1"})
        EXPECT_TRUE(NetQuality_IsDottedIp(good)) << good;
}

TEST(NetQuality, RunsThePingToolWithAnArgumentList)
{
    UnitRoot_Fixture root;
    // the stand-in prints what a script in tmp/ping.out holds
    root.WriteFile("/bin/ping", "#!/bin/sh\necho \"ping $*\" >> " + root.Path("/tmp/tool-calls.log") + "\ncat " +
                                    root.Path("/tmp/ping.out") + "\n");
    chmod(root.Path("/bin/ping").c_str(), 0755);
    root.WriteFile("/tmp/ping.out", "round-trip min/avg/max = 290/300/310 ms\n");
    EXPECT_EQ(NetQuality_Run("198.51.100.11", 1), 3);
    // With 0 as the second argument the result is the round trip itself, held at 255. With 1 it is
    // the grade, which is 3 for the same output.
    EXPECT_EQ(NetQuality_Run("198.51.100.11", 0), 255);
    root.WriteFile("/tmp/ping.out", "2 packets transmitted, 0 packets received, 100% packet loss\n");
    EXPECT_EQ(NetQuality_Run("198.51.100.11", 1), 0);
    auto calls = root.ToolCalls();
    ASSERT_EQ(calls.size(), 3u);
    // The address is an argument of its own after the count and size options, so no shell
    // interprets it.
    EXPECT_EQ(calls[0], "ping -c 2 -s 1400 198.51.100.11");
    // no address: nothing runs
    EXPECT_EQ(NetQuality_Run("1.2.3.4; x", 1), 0);
    // Still three calls: the malformed address was refused before the tool was started.
    EXPECT_EQ(root.ToolCalls().size(), 3u);
    // no tool: 0
    unlink(root.Path("/bin/ping").c_str());
    EXPECT_EQ(NetQuality_Run("198.51.100.11", 1), 0);
}

}  // namespace

namespace {

TEST(NetQuality, ARealPingOnLoopbackGradesOne)
{
    if (access("/usr/bin/busybox", X_OK) != 0) GTEST_SKIP() << "busybox is not installed";
    UnitRoot_Fixture root;
    unlink(root.Path("/bin/ping").c_str());
    ASSERT_EQ(symlink("/usr/bin/busybox", root.Path("/bin/ping").c_str()), 0);
    EXPECT_EQ(NetQuality_Run("127.0.0.1", 1), 1);
}

}  // namespace
