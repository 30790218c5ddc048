// Device management: its records byte by byte, and the command handlers and the table
// request on fake outside worlds that record the order of what they were asked.
#include "app/task_survey/device_manage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/task_survey/survey_table_request.h"
#include "app/task_table.h"
#include "app/variant.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The lowest byte holds the first octet: 0xC6 is 198, 0x33 is 51, 0x64 is 100 and 0x0A is 10.
// Addr() relies on this when it emits the low byte first.
constexpr uint32_t kOwnIp = 0x0A6433C6;    // 198.51.100.10, network order
constexpr uint32_t kOtherIp = 0x0B6433C6;  // 198.51.100.11
constexpr int32_t kPeer = 0x0C6433C6;

// ---- the records ----

TEST(DeviceManageRecords, PackToTheirWireBytes)
{
    // One buffer serves all four packs, so it has the size of the longest record, the linking
    // report.
    uint8_t b[DEVICE_LINKING_REPORT_LEN];
    // The sub-address travels high byte first, so 0x1234 becomes 0x12, 0x34. The return value is
    // the number of bytes packed.
    ASSERT_EQ(7, DeviceSingleLinkingRsp_Pack({.IpAddr = kOwnIp, .subAddr = 0x1234, .result = 1}, b, 7));
    EXPECT_EQ(Bytes(b, b + 7), (Bytes{198, 51, 100, 10, 0x12, 0x34, 1}));
    ASSERT_EQ(9, DeviceRebootRsp_Pack({.IpAddr = kOwnIp, .subAddr = 5, .result = 1, .time = 0xFFFF}, b, 9));
    EXPECT_EQ(Bytes(b, b + 9), (Bytes{198, 51, 100, 10, 0, 5, 1, 0xFF, 0xFF}));
    ASSERT_EQ(8, DeviceRecoverRsp_Pack({.IpAddr = kOwnIp, .subAddr = 0, .level = 3, .result = 0}, b, 8));
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{198, 51, 100, 10, 0, 0, 3, 0}));

    DEVICE_MULTIPLE_LINKING_REPORT_REQ_T r{};
    r.IpAddr = kOwnIp;
    r.subAddrNum = 1;
    r.subDevice[0] = {.addr = 0x0102, .result = 1};
    r.subDevice[5] = {.addr = 0xAAAA, .result = 1};  // beyond subAddrNum: never on the wire
    // The filler makes a byte the packer leaves untouched visible: unused device slots must be
    // written as zeros, not skipped.
    memset(b, 0xEE, sizeof b);
    ASSERT_EQ(101, DeviceLinkingReport_Pack(r, b, sizeof b));
    // 101 bytes are 4 of address, 1 of count and 32 slots of 3 bytes each. Slot 0 fills bytes 5 to
    // 7; slot 5 would start at byte 20, which has to stay zero because the count is 1.
    Bytes want(101, 0);
    want[0] = 198, want[1] = 51, want[2] = 100, want[3] = 10, want[4] = 1, want[5] = 1, want[6] = 2, want[7] = 1;
    EXPECT_EQ(Bytes(b, b + 101), want);
    // With one byte too few the packer refuses the whole record instead of cutting it short.
    EXPECT_EQ(-1, DeviceLinkingReport_Pack(r, b, 100));
}

TEST(DeviceManageRecords, RequestsUnpackTheirFieldsAndRefuseShortOnes)
{
    const Bytes single = {198, 51, 100, 10, 0x01, 0x02, 7};
    DEVICE_SINGLE_LINKING_REQ_T s{};
    // One byte below the record's size is refused, and the exact size is accepted. The reboot and
    // recovery requests below are probed at the same boundary.
    EXPECT_EQ(-1, DeviceSingleLinkingReq_Unpack(single.data(), 6, &s));
    ASSERT_EQ(0, DeviceSingleLinkingReq_Unpack(single.data(), 7, &s));
    EXPECT_EQ(s.IpAddr, kOwnIp);
    EXPECT_EQ(s.subAddr, 0x0102);
    EXPECT_EQ(s.checkType, 7);

    const Bytes reboot = {198, 51, 100, 10, 0, 9};
    DEVICE_REBOOT_REQ_T rb{};
    EXPECT_EQ(-1, DeviceRebootReq_Unpack(reboot.data(), 5, &rb));
    ASSERT_EQ(0, DeviceRebootReq_Unpack(reboot.data(), 6, &rb));
    EXPECT_EQ(rb.subAddr, 9);

    const Bytes recover = {198, 51, 100, 10, 0, 0, 2};
    DEVICE_RECOVER_REQ_T rc{};
    EXPECT_EQ(-1, DeviceRecoverReq_Unpack(recover.data(), 6, &rc));
    ASSERT_EQ(0, DeviceRecoverReq_Unpack(recover.data(), 7, &rc));
    EXPECT_EQ(rc.level, 2);
}

// the list start takes only the addresses that arrived, at most subAddrNum and 32
TEST(DeviceManageRecords, ListStartTakesWhatArrivedUpToItsCountAndThirtyTwo)
{
    // announced is the count byte in the request, sent is how many two-byte addresses really
    // follow it, and taken is the count expected after unpacking.
    struct Case {
        const char* name;
        uint8_t announced;
        int sent;
        int taken;
    };
    const Case cases[] = {
        {"as_announced", 3, 3, 3},
        {"fewer_than_announced", 40, 3, 3},
        {"more_than_announced", 2, 5, 2},
        {"more_than_32", 40, 40, 32},
        {"head_only", 4, 0, 0},
        {"odd_byte_left", 2, 1, 1},
    };
    // Example: fewer_than_announced sends 5 head bytes and 6 address bytes, which hold 3
    // addresses, so the announced 40 is lowered to 3.
    for (const Case& c : cases) {
        Bytes b = {198, 51, 100, 10, c.announced};
        // Addresses run upward from 0x0010 and are never zero, so the zero check on the remaining
        // slots can tell an unused slot from a filled one.
        for (int i = 0; i < c.sent; i++) b.insert(b.end(), {uint8_t(i >> 8), uint8_t(0x10 + i)});
        // Half an address: two are announced, but only one whole address and a stray byte arrive,
        // so one is taken.
        if (std::string(c.name) == "odd_byte_left") b.push_back(0x77);
        DEVICE_MULTIPLE_LINKING_START_REQ_T r{};
        ASSERT_EQ(0, DeviceMultipleLinkingReq_Unpack(b.data(), int(b.size()), &r)) << c.name;
        EXPECT_EQ(r.subAddrNum, c.taken) << c.name;
        for (int i = 0; i < c.taken; i++) EXPECT_EQ(r.subAddr[i], 0x10 + i) << c.name;
        for (int i = c.taken; i < DEVICE_LINKING_MAX_DEVICES; i++) EXPECT_EQ(r.subAddr[i], 0) << c.name;
    }
    DEVICE_MULTIPLE_LINKING_START_REQ_T r{};
    // Without the count byte the request is refused, whereas head_only above, with the count but
    // no addresses, is accepted as an empty list.
    const Bytes shorter = {198, 51, 100, 10};
    EXPECT_EQ(-1, DeviceMultipleLinkingReq_Unpack(shorter.data(), 4, &r));
}

// ---- the handlers ----

struct Fake {
    // Holds only the steps whose order matters. The linking check, the report address and the log
    // have fields of their own and do not appear here.
    std::vector<std::string> calls;  // in order
    std::vector<uint16_t> sync_asked;
    // In the cases below 0 stands for a device that answered and -1 for a silent one.
    int sync_result = 0;
    // 1 lets a run start; 0 refuses it, as when another is under way.
    int start_result = 1;
    std::vector<uint16_t> run;
    int32_t report_ip = 0;
    struct Sent {
        int32_t ip;
        uint16_t cmd;
        uint16_t id;
        Bytes bytes;
    };
    std::vector<Sent> sent;
    std::vector<std::string> logs;
    // 1 means the request was taken, 0 that it was not answered.
    int net_result = 1;
    int factory_result = 0;
};
// The lambdas in FakeEnv() capture nothing and reach their state through this global. It has to be
// reset before each case, or calls from the previous one would be counted again.
Fake fake;

DeviceManageEnv FakeEnv()
{
    return DeviceManageEnv{
        .own_ip = [] { return int32_t(kOwnIp); },
        .sync_linking =
            [](uint16_t a) {
                // Recorded whatever the result, so a test can tell a check that was skipped from
                // one that succeeded.
                fake.sync_asked.push_back(a);
                return fake.sync_result;
            },
        .start_run =
            [](int n, const uint16_t* a) {
                fake.calls.push_back("start");
                // The list is copied during the call, so the test does not depend on how long the
                // caller keeps its array.
                fake.run.assign(a, a + n);
                return fake.start_result;
            },
        .set_report_ip = [](int32_t ip) { fake.report_ip = ip; },
        .send_rsp =
            [](int32_t ip, uint16_t cmd, uint16_t id, const void* d, int n) {
                fake.calls.push_back("answer");
                fake.sent.push_back({ip, cmd, id, Bytes(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n)});
                return 0;
            },
        .net_request =
            [](int type) {
                fake.calls.push_back("request " + std::to_string(type));
                return fake.net_result;
            },
        .set_node_id =
            [](uint16_t id) {
                fake.calls.push_back("node id " + std::to_string(id));
                return 0;
            },
        .factory_default =
            [] {
                fake.calls.push_back("factory");
                return fake.factory_result;
            },
        .resource_clear =
            [] {
                fake.calls.push_back("resources");
                return 0;
            },
        .log = [](const char* t) { fake.logs.push_back(t); },
    };
}

// Builds a message as the UDP side would deliver it. The payload has to fit pbuf, since the copy
// has no bound of its own.
UDP_MSG_TYPE Command(uint16_t cmd, const Bytes& payload, uint16_t id = 77)
{
    UDP_MSG_TYPE m{};
    m.head.msg_target_id = MSG_ID_SURVEY;
    m.head.msg_source_id = MSG_ID_UDP_STACK;
    m.target_ip = kPeer;
    m.cmd = cmd;
    m.id = id;
    memcpy(m.pbuf, payload.data(), payload.size());
    // A 7-byte payload gives len 8. The sum byte itself stays zero from the initialisation above.
    m.len = int(payload.size()) + 1;  // and the sum byte
    return m;
}

Bytes Addr(uint32_t ip) { return {uint8_t(ip), uint8_t(ip >> 8), uint8_t(ip >> 16), uint8_t(ip >> 24)}; }
Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DeviceManageHandlers : public ::testing::Test {
protected:
    // Clears the record between tests; tests that loop over cases also clear it for each case.
    void SetUp() override { fake = Fake{}; }
    DeviceManageEnv env = FakeEnv();
};

TEST_F(DeviceManageHandlers, SingleCheckAnswersWithTheRequestsIdAndItsResult)
{
    struct Case {
        const char* name;
        uint16_t sub;
        int sync_result;
        uint8_t result;
        bool checked;
    };
    // A sync result of 0 is answered as 0 and -1 as 1. The first row sets -1 and still expects 0,
    // because sub-address 0 means this unit and the check is not made at all.
    const Case cases[] = {
        {"this_unit_linked_unchecked", 0, -1, 0, false},
        {"answering_device", 0x21, 0, 0, true},
        {"silent_device", 0x22, -1, 1, true},
    };
    for (const Case& c : cases) {
        fake = Fake{};
        fake.sync_result = c.sync_result;
        // The last payload byte is checkType. The id 901 differs from Command()'s default 77, so
        // the answer can only carry it by taking it from the request.
        DeviceManage_Process(&env, Command(DEVICE_CMD_SINGLE_LINKING, Cat(Addr(kOwnIp), {uint8_t(c.sub >> 8), uint8_t(c.sub), 1}), 901));
        ASSERT_EQ(fake.sent.size(), 1u) << c.name;
        EXPECT_EQ(fake.sent[0].cmd, DEVICE_CMD_SINGLE_LINKING_RSP) << c.name;
        EXPECT_EQ(fake.sent[0].id, 901) << c.name;
        EXPECT_EQ(fake.sent[0].ip, kPeer) << c.name;
        EXPECT_EQ(fake.sent[0].bytes, Cat(Addr(kOwnIp), {uint8_t(c.sub >> 8), uint8_t(c.sub), c.result})) << c.name;
        EXPECT_EQ(fake.sync_asked, c.checked ? std::vector<uint16_t>{c.sub} : std::vector<uint16_t>{}) << c.name;
    }
}

// every handler: a request for another unit or too short to hold its fields does nothing
TEST_F(DeviceManageHandlers, ForeignOrShortRequestsAreIgnored)
{
    // need is the smallest payload the command accepts, with the four address bytes included.
    struct Case {
        uint16_t cmd;
        int need;  // payload bytes
    };
    const Case cases[] = {{DEVICE_CMD_SINGLE_LINKING, 7}, {DEVICE_CMD_MULTIPLE_LINKING, 5},
                          {DEVICE_CMD_REBOOT, 6}, {DEVICE_CMD_RECOVER, 7}};
    for (const Case& c : cases) {
        fake = Fake{};
        const Bytes rest(size_t(c.need - 4), 0);  // subAddr 0: this unit
        DeviceManage_Process(&env, Command(c.cmd, Cat(Addr(kOtherIp), rest)));
        Bytes shorter = Cat(Addr(kOwnIp), rest);
        // One payload byte short, len still equals need because it counts the sum byte. The
        // request is ignored only if the handler leaves that byte out of its length check.
        shorter.pop_back();
        DeviceManage_Process(&env, Command(c.cmd, shorter));
        // The expectations cover both requests above, as the fake is not reset between them. An
        // answer would show here too, since sending one adds to calls.
        EXPECT_TRUE(fake.calls.empty()) << std::hex << c.cmd;
        EXPECT_TRUE(fake.logs.empty()) << std::hex << c.cmd;
        EXPECT_TRUE(fake.sync_asked.empty()) << std::hex << c.cmd;
        // the same with its full length is acted on
        DeviceManage_Process(&env, Command(c.cmd, Cat(Addr(kOwnIp), rest)));
        // Shows that the silence above came from the address or the length and not from a command
        // that never does anything.
        EXPECT_EQ(fake.sent.size(), 1u) << std::hex << c.cmd;
    }
}

TEST_F(DeviceManageHandlers, ListStartRemembersTheStarterOnlyWhenItStarts)
{
    const Bytes req = Cat(Addr(kOwnIp), {40, 0, 1, 0, 2, 0x01, 0x03});  // 40 announced, 3 sent
    DeviceManage_Process(&env, Command(DEVICE_CMD_MULTIPLE_LINKING, req, 5));
    // Only the three addresses that arrived reach the run, each read high byte first: 0x01, 0x03
    // becomes 0x0103.
    EXPECT_EQ(fake.run, (std::vector<uint16_t>{1, 2, 0x0103}));
    EXPECT_EQ(fake.report_ip, kPeer);
    ASSERT_EQ(fake.sent.size(), 1u);
    EXPECT_EQ(fake.sent[0].cmd, DEVICE_CMD_MULTIPLE_LINKING_RSP);
    EXPECT_EQ(fake.sent[0].id, 5);
    EXPECT_EQ(fake.sent[0].bytes, Bytes{0});

    // refused while a run is under way: the run keeps its report address
    fake.start_result = 0;
    // Cleared so that a write by the refused request would be seen. The answer byte is 0 for a
    // started run and 1 for a refused one.
    fake.report_ip = 0;
    DeviceManage_Process(&env, Command(DEVICE_CMD_MULTIPLE_LINKING, req, 6));
    EXPECT_EQ(fake.report_ip, 0);
    ASSERT_EQ(fake.sent.size(), 2u);
    EXPECT_EQ(fake.sent[1].bytes, Bytes{1});
}

TEST_F(DeviceManageHandlers, RebootAndRecoveryActOnlyForThisUnitAnswerFirstAndLogTheSender)
{
    struct Case {
        const char* name;
        uint16_t cmd;
        Bytes tail;  // after IpAddr
        Bytes answer_tail;
        std::vector<std::string> calls;
    };
    // For a bus device both commands are refused with result 1, and the reboot time is 0xFFFF. For
    // this unit the reboot answer carries time 30, sent as 0, 30. Recovery finishes its three
    // clearing steps before it answers, and in both commands request 81 comes after the answer, so
    // the sender hears back before the restart is asked for.
    const Case cases[] = {
        {"reboot_bus_device", DEVICE_CMD_REBOOT, {0, 3}, {0, 3, 1, 0xFF, 0xFF}, {"answer"}},
        {"reboot_this_unit", DEVICE_CMD_REBOOT, {0, 0}, {0, 0, 0, 0, 30}, {"answer", "request 81"}},
        {"recover_bus_device", DEVICE_CMD_RECOVER, {0, 3, 2}, {0, 3, 2, 1}, {"answer"}},
        {"recover_this_unit", DEVICE_CMD_RECOVER, {0, 0, 2}, {0, 0, 2, 0},
         {"node id 199", "factory", "resources", "answer", "request 81"}},
    };
    for (const Case& c : cases) {
        fake = Fake{};
        DeviceManage_Process(&env, Command(c.cmd, Cat(Addr(kOwnIp), c.tail), 44));
        EXPECT_EQ(fake.calls, c.calls) << c.name;
        ASSERT_EQ(fake.sent.size(), 1u) << c.name;
        // For these two commands the answer's number is the request's plus 0x80.
        EXPECT_EQ(fake.sent[0].cmd, c.cmd + 0x80) << c.name;
        EXPECT_EQ(fake.sent[0].id, 44) << c.name;
        EXPECT_EQ(fake.sent[0].bytes, Cat(Addr(kOwnIp), c.answer_tail)) << c.name;
        ASSERT_EQ(fake.logs.size(), 1u) << c.name;
        // This is the peer's address, not the unit's own, which ends in 10.
        EXPECT_NE(fake.logs[0].find("198.51.100.12"), std::string::npos) << fake.logs[0];
    }
}

// tarvisk: the reboot answer waits for the co-processor; recovery restores the properties only
TEST_F(DeviceManageHandlers, TarviskRebootAnswersAfterTheRequestAndRecoveryRestoresPropertiesOnly)
{
    struct Case {
        const char* name;
        uint16_t cmd;
        Bytes tail;
        int net_result;
        int factory_result;
        Bytes answer_tail;
        std::vector<std::string> calls;
    };
    // The result byte follows the outcome: a net result of 1 gives 0 and 0 gives 1, while a
    // factory result of -3 gives 1. A bus device's reboot is answered with 0 here, not 1, and
    // without any request. In the last row the sub-address is 0x0100, whose low byte alone would
    // look like this unit; its answer carries level 0 although 2 was asked for.
    const Case cases[] = {
        {"reboot_taken", DEVICE_CMD_REBOOT, {0, 0}, 1, 0, {0, 0, 0, 0, 30}, {"request 81", "answer"}},
        {"reboot_not_answered", DEVICE_CMD_REBOOT, {0, 0}, 0, 0, {0, 0, 1, 0, 30}, {"request 81", "answer"}},
        {"reboot_bus_device_at_once", DEVICE_CMD_REBOOT, {0, 3}, 1, 0, {0, 3, 0, 0xFF, 0xFF}, {"answer"}},
        {"recover_this_unit", DEVICE_CMD_RECOVER, {0, 0, 2}, 1, 0, {0, 0, 2, 0}, {"factory", "answer"}},
        {"recover_restore_failed", DEVICE_CMD_RECOVER, {0, 0, 2}, 1, -3, {0, 0, 2, 1}, {"factory", "answer"}},
        {"recover_bus_device", DEVICE_CMD_RECOVER, {1, 0, 2}, 1, 0, {1, 0, 0, 1}, {"answer"}},
    };
    Variant_Select(ProgramKind::Tarvisk);
    for (const Case& c : cases) {
        fake = Fake{};
        fake.net_result = c.net_result;
        fake.factory_result = c.factory_result;
        DeviceManage_Process(&env, Command(c.cmd, Cat(Addr(kOwnIp), c.tail), 45));
        EXPECT_EQ(fake.calls, c.calls) << c.name;
        ASSERT_EQ(fake.sent.size(), 1u) << c.name;
        EXPECT_EQ(fake.sent[0].bytes, Cat(Addr(kOwnIp), c.answer_tail)) << c.name;
        EXPECT_EQ(fake.logs.size(), 1u) << c.name;
    }
    // SetUp() resets only the fake, so the variant is put back here for the tests that follow.
    Variant_Select(ProgramKind::Station);
}

// ---- the table request ----

std::vector<std::string> table_calls;
// The sub whose work reports failure; -1 matches none of them.
int busy_sub = -1;

int Work(int sub)
{
    table_calls.push_back("work " + std::to_string(sub));
    return sub == busy_sub ? -1 : 0;
}
// The work entries take no argument, so the sub's number is fixed at compile time, one function
// for each table slot.
template <int N>
int WorkOf()
{
    return Work(N);
}

const TableRequestEnv kTableEnv = {
    .uart_rsp =
        [](int target, int source, int type, const void* data, int n) {
            // The type is split into its high byte, 237 in the expected text, and its low byte,
            // the sub. The suffix appears if a pointer or a length is passed, so an expected text
            // without it also proves that the answer is empty.
            table_calls.push_back("answer " + std::to_string(target) + " " + std::to_string(source) + " " +
                                  std::to_string(type >> 8) + " " + std::to_string(type & 0xFF) +
                                  (data || n > 0 ? " with data" : ""));
            return 0;
        },
    .led =
        [](int mode, int pattern, int leds, int time) {
            table_calls.push_back("led " + std::to_string(mode) + " " + std::to_string(pattern) + " " +
                                  std::to_string(leds) + " " + std::to_string(time));
            return 0;
        },
    .work = {WorkOf<0>, WorkOf<1>, WorkOf<2>, WorkOf<3>, WorkOf<4>, WorkOf<5>, WorkOf<6>, WorkOf<7>},
};

TEST(SurveyTableRequest, AnswersFirstThenDoesTheSubsWorkBetweenThePowerLedSteps)
{
    // Subs 0 to 7 have a work entry. 8 and 9 lie past the table and must leave no trace: no
    // answer, no LED step, no work.
    for (int sub = 0; sub < 10; sub++) {
        table_calls.clear();
        busy_sub = 3;  // a list being received: nothing pushed, answered all the same
        // The answer goes back to 2, the source byte of this request.
        const uint8_t msg[5] = {MSG_ID_SURVEY, 2, TABLE_REQUEST_MSG_TYPE, uint8_t(sub), 0x5A};
        SurveyTableRequest_Process(&kTableEnv, msg, sizeof msg);
        if (sub >= 8) {
            EXPECT_TRUE(table_calls.empty()) << sub;
            continue;
        }
        // For sub 3 the work returns -1, yet the closing LED step is still expected, so a failed
        // work must not end the sequence early.
        EXPECT_EQ(table_calls, (std::vector<std::string>{"answer 2 10 237 " + std::to_string(sub), "led 0 5 8 0",
                                                         "work " + std::to_string(sub), "led 0 1 8 0"}))
            << sub;
    }
}

}  // namespace
