// The device-search handlers on a fake unit: filters, answers byte for byte, writes.
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/variant.h"
#include "support/trace_capture.h"

namespace {

// inet_addr returns the address in network byte order, so its bytes lie in memory in dotted order.
// That is the order the packed payloads carry, and addresses here are compared in this form with
// no swapping.
uint32_t Ip(const char* s) { return inet_addr(s); }

// One call of the send hook. The payload starts after the 8-byte head, so payload[20] here is byte
// 28 of the datagram on the wire.
struct Sent {
    uint32_t ip;
    uint16_t cmd;
    std::vector<uint8_t> payload;
};

// a fake unit: its record, identity file and eth0, and what it was asked to do
struct FakeUnit {
    // The record holds addresses as text, while eth_ip, eth_mask and gateway below hold them in
    // binary. apply_record changes the record alone, so after a write the two can differ, and a
    // test can tell which one an answer was built from.
    SysVerInfo_Stru rec{};
    std::vector<SysVerInfo_Stru> applied;  // asked to apply
    int apply_rc = 0;
    // Zero stands for no DIP node id. Any other value makes the unit refuse a node id write, and
    // on tarvisk an address write too.
    uint16_t dip = 0;
    // As text these six bytes are 0200c633640a, the serial SetUp puts in the record, and they
    // equal the MAC below. Change one and the expected answers and filters have to follow.
    uint8_t file_sn[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};
    uint16_t file_node = 7;
    uint32_t eth_ip = Ip("198.51.100.10");
    uint32_t eth_mask = Ip("255.255.255.0");
    uint8_t mac[6] = {0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a};
    int gateway = int(Ip("198.51.100.1"));
    std::vector<Sent> sent;
    int locates = 0;
    int heartbeats = 0;
    bool waiter = false;
};
// The hooks below capture nothing, so they reach the fake through this pointer. It is valid from
// SetUp to TearDown; a hook called outside that span would dereference null.
FakeUnit* unit = nullptr;

const DeviceUpdateEnv kFakeEnv = {
    .get_record = [](SysVerInfo_Stru* out) { *out = unit->rec; },
    .apply_record =
        [](const SysVerInfo_Stru* r) {
            // The record is noted before the refusal check, so applied counts attempts, while rec
            // changes only when the apply succeeds.
            unit->applied.push_back(*r);
            if (unit->apply_rc != 0) return unit->apply_rc;  // refused as the version record refuses
            unit->rec = *r;
            return 0;
        },
    .dip_node_id = [] { return unit->dip; },
    .file_sn =
        [](uint8_t sn[6]) {
            memcpy(sn, unit->file_sn, 6);
            return 0;
        },
    .file_node_id = [] { return unit->file_node; },
    .eth_ip = [] { return unit->eth_ip; },
    .eth_mask = [] { return unit->eth_mask; },
    .eth_mac =
        [](uint8_t m[6]) {
            memcpy(m, unit->mac, 6);
            return 0;
        },
    .script_gateway = [] { return unit->gateway; },
    .send =
        [](uint32_t ip, uint16_t cmd, const uint8_t* p, int n) {
            // The payload is copied out of the caller's buffer, so a test can examine it after the
            // handler has returned.
            unit->sent.push_back({ip, cmd, std::vector<uint8_t>(p, p + n)});
            return 0;
        },
    .locate_show = [] { unit->locates++; },
    .offer_waiter = [](uint16_t cmd, const uint8_t*, int) { return unit->waiter && cmd == 0x9A02 ? 1 : 0; },
    .heartbeat = [](uint32_t, const uint8_t*, int) { unit->heartbeats++; },
    .mul_ctrl = nullptr,
};

// Runs the handlers without sockets: Receive packs a datagram and passes it straight to
// DeviceUpdate_Process, so whatever the handler sent or applied is already in u when Receive
// returns. Each test has a fresh FakeUnit, but the selected variant and the drop-trace state live
// outside the fixture and must be put back by hand.
class DeviceUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        unit = &u;
        // Repeated traces within a short time are held back. Without this reset, a trace expected
        // by one test could be missing because an earlier test had just caused the same one.
        DeviceUpdate_ResetDropTracesForTest();
        snprintf(u.rec.type, sizeof u.rec.type, "YQ-JOV");
        snprintf(u.rec.sn, sizeof u.rec.sn, "0200c633640a");
        u.rec.ip_node_id = 7;
        // Each octet is padded to three decimal digits. Such text must not go through inet_addr,
        // which takes a leading zero as octal: 010 would become 8 and 051 would become 41.
        snprintf(u.rec.ip, sizeof u.rec.ip, "198.051.100.010");
        snprintf(u.rec.mask, sizeof u.rec.mask, "255.255.255.000");
        snprintf(u.rec.gateway, sizeof u.rec.gateway, "198.051.100.001");
        snprintf(u.rec.mac, sizeof u.rec.mac, "02:00:c6:33:64:0a");
    }
    // u is destroyed with the fixture, so the pointer must not outlive it.
    void TearDown() override { unit = nullptr; }

    // Returns the verdict of DeviceUpdate_Process: handled, dropped or taken. The from address is
    // the sender the unit sees, and answers are expected to go back to it. The payload plus its
    // 8-byte head has to fit the local buffer.
    int Receive(uint16_t cmd, const std::vector<uint8_t>& payload, uint32_t from = inet_addr("198.51.100.20"))
    {
        uint8_t d[1100];
        int n = DeviceSearch_Pack(cmd, payload.data(), int(payload.size()), d, sizeof d);
        return DeviceUpdate_Process(&kFakeEnv, from, d, n);
    }
    // Builds a read request in wire form. A null sn or type, or a zero node, leaves that field
    // zero, which the filters take as no condition. sn must point to at least 12 characters; the
    // type is copied without its terminator, the rest of the field being zero already.
    static std::vector<uint8_t> ReadReq(const char* sn, uint16_t node, const char* type)
    {
        device_search_read_req r{};
        r.req_source_ip = inet_addr("198.51.100.20");
        if (sn) memcpy(r.mfgSn, sn, 12);
        r.ipNodeId = node;
        if (type) memcpy(r.ipDeviceType, type, strlen(type));
        std::vector<uint8_t> b(DEVICE_SEARCH_READ_REQ_LEN);
        ReadReq_Pack(r, b.data(), int(b.size()));
        return b;
    }
    FakeUnit u;
};

// The answer adds up to 68 bytes: 16 echoed, 12 of addresses, 6 of MAC, 12 of serial, 2 of node
// id, 18 of type and 2 single bytes. The serial therefore starts at offset 34 and the node id at
// 46.
TEST_F(DeviceUpdate, AllZeroReadIsAnsweredWithTheExactAnswer)
{
    std::vector<uint8_t> req(DEVICE_SEARCH_READ_REQ_LEN, 0);
    req[0] = 0xAA;  // echoed head bytes, whatever they are
    req[15] = 0x55;
    ASSERT_EQ(Receive(0x9A01, req), DEVICE_UPDATE_HANDLED);
    ASSERT_EQ(u.sent.size(), 1u);
    EXPECT_EQ(u.sent[0].ip, inet_addr("198.51.100.20"));
    EXPECT_EQ(u.sent[0].cmd, 0x9A02);
    const std::vector<uint8_t> expect = {
        0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x55,  // request's first 16 bytes
        198, 51, 100, 10, 255, 255, 255, 0, 198, 51, 100, 1,  // address, netmask, gateway
        0x02, 0x00, 0xc6, 0x33, 0x64, 0x0a,                  // MAC
        '0', '2', '0', '0', 'c', '6', '3', '3', '6', '4', '0', 'a',  // serial
        0, 7,                                                // node id, big-endian
        'Y', 'Q', '-', 'J', 'O', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        1, 1,                                                // version, ipCfgLimit
    };
    EXPECT_EQ(u.sent[0].payload, expect);
}

// Each field that is set must match, and one mismatch is enough for silence: foreign_node carries
// the right type and still gets no answer. The type must match in full here, so YQ-JOV2 fails,
// unlike in an address write.
TEST_F(DeviceUpdate, ReadFilters)
{
    struct Case {
        const char* name;
        const char* sn;
        uint16_t node;
        const char* type;
        bool answered;
    };
    const Case cases[] = {
        {"own_serial", "0200c633640a", 0, nullptr, true},
        {"foreign_serial", "0200c633640b", 0, nullptr, false},
        {"own_node", nullptr, 7, nullptr, true},
        {"foreign_node", nullptr, 8, "YQ-JOV", false},
        {"device_type", nullptr, 0, "YQ-JOV", true},
        {"longer_type", nullptr, 0, "YQ-JOV2", false},
        {"other_type", nullptr, 0, "YQ-XYZ", false},
        {"everything_own", "0200c633640a", 7, "YQ-JOV", true},
    };
    for (const auto& c : cases) {
        u.sent.clear();
        // A filtered request still counts as handled; the filter shows only in whether something
        // was sent.
        EXPECT_EQ(Receive(0x9A01, ReadReq(c.sn, c.node, c.type)), DEVICE_UPDATE_HANDLED) << c.name;
        EXPECT_EQ(u.sent.size(), c.answered ? 1u : 0u) << c.name;
    }
}

TEST_F(DeviceUpdate, MalformedDatagramsAreDropped)
{
    TraceCapture cap;
    // The length of 60 passed below is the 8-byte head plus the 52 bytes a read request needs, so
    // the wrong sixth letter is the sole reason for this drop.
    uint8_t d[64] = {'S', 'W', 'I', 'T', 'C', 'X', 0x9A, 0x01};
    EXPECT_EQ(DeviceUpdate_Process(&kFakeEnv, 1, d, 60), DEVICE_UPDATE_DROPPED);
    memcpy(d, "SWITCH", 6);
    EXPECT_EQ(DeviceUpdate_Process(&kFakeEnv, 1, d, 7), DEVICE_UPDATE_DROPPED);  // no command
    EXPECT_EQ(DeviceUpdate_Process(&kFakeEnv, 1, d, 8 + 51), DEVICE_UPDATE_DROPPED);  // payload short by one
    EXPECT_TRUE(cap.Contains("payload 51 bytes, needs 52: dropped"));
    // The high command byte changes, giving 0x1201, while the magic and length stay good.
    d[6] = 0x12;
    EXPECT_EQ(DeviceUpdate_Process(&kFakeEnv, 1, d, 60), DEVICE_UPDATE_DROPPED);  // unknown command
    EXPECT_EQ(Receive(0x8888, {1, 2, 3}), DEVICE_UPDATE_DROPPED);  // multi-control has no owner yet
    EXPECT_TRUE(u.sent.empty());
}

// The same 0x9A02 datagram is sent twice. With no waiter the hook returns 0 and the datagram is
// dropped; with one it returns 1 and the verdict becomes taken.
TEST_F(DeviceUpdate, WaiterTakesAnswersBeforeAnyHandler)
{
    std::vector<uint8_t> rsp(DEVICE_SEARCH_READ_RSP_LEN, 0);
    EXPECT_EQ(Receive(0x9A02, rsp), DEVICE_UPDATE_DROPPED);  // nobody waits: discovery answer, no effect
    u.waiter = true;
    EXPECT_EQ(Receive(0x9A02, rsp), DEVICE_UPDATE_TAKEN);
    EXPECT_EQ(Receive(0x9F01, {0, 5}), DEVICE_UPDATE_HANDLED);  // heartbeat handed to its owner
    EXPECT_EQ(u.heartbeats, 1);
}

TEST_F(DeviceUpdate, SearchWriteAppliesNonZeroValuesAndAnswersTheRecordAsApplied)
{
    TraceCapture cap;
    device_search_write_req w{};
    w.req_target_old_ip = Ip("198.51.100.10");
    w.req_target_new_mask = Ip("255.255.0.0");
    memcpy(w.ipDeviceType, "YQ-JOVxx", 8);  // compared on its first 6 bytes
    std::vector<uint8_t> b(DEVICE_SEARCH_WRITE_REQ_LEN);
    WriteReq_Pack(w, b.data(), int(b.size()));
    ASSERT_EQ(Receive(0x9B01, b), DEVICE_UPDATE_HANDLED);
    ASSERT_EQ(u.applied.size(), 1u);
    // The request's binary mask has to be turned back into the record's padded text, so a zero
    // octet is stored as 000.
    EXPECT_STREQ(u.applied[0].mask, "255.255.000.000");
    EXPECT_STREQ(u.applied[0].ip, "198.051.100.010");  // zero: unchanged
    EXPECT_STREQ(u.applied[0].mac, "02:00:c6:33:64:0a");
    ASSERT_EQ(u.sent.size(), 1u);
    EXPECT_EQ(u.sent[0].cmd, 0x9B02);
    device_search_write_rsp rsp;
    // The write answer has the same 54-byte layout as the request, so the request's unpacker reads
    // it.
    ASSERT_EQ(WriteReq_Unpack(u.sent[0].payload.data(), int(u.sent[0].payload.size()), &rsp), 0);
    EXPECT_EQ(u.sent[0].payload.size(), 54u);
    EXPECT_EQ(rsp.req_target_old_ip, Ip("198.51.100.10"));
    // The request left this field zero, yet the answer carries the address in force rather than an
    // echo of the zero.
    EXPECT_EQ(rsp.req_target_new_ip, Ip("198.51.100.10"));
    EXPECT_EQ(rsp.req_target_new_mask, Ip("255.255.0.0"));
    EXPECT_EQ(rsp.ipNodeId, 7);
    EXPECT_TRUE(cap.Contains("address write from 198.51.100.20"));

    // a foreign serial: nothing applied, no answer
    u.sent.clear();
    // Until here the serial was zero and set no condition. Being set and foreign, it now rules
    // this unit out even though the old address still matches.
    memcpy(w.mfgSn, "0200c633640b", 12);
    WriteReq_Pack(w, b.data(), int(b.size()));
    Receive(0x9B01, b);
    // applied is not cleared in between, so the one entry is that of the first write.
    EXPECT_EQ(u.applied.size(), 1u);
    EXPECT_TRUE(u.sent.empty());
}

// tarvisk: a DIP node id limits the search answer and refuses address writes; a write takes
// the new address only; no waiters and no heartbeat
TEST_F(DeviceUpdate, TarviskDipIdLimitsSearchAndWritesTakeTheAddressOnly)
{
    // The variant is a process-wide setting, not part of the fixture. It goes back to Station at
    // the end, because the other tests rely on that behaviour.
    Variant_Select(ProgramKind::Tarvisk);
    for (uint16_t dip : {0, 5}) {
        SCOPED_TRACE(dip);
        u.sent.clear();
        u.applied.clear();
        u.dip = dip;
        ASSERT_EQ(Receive(0x9A01, std::vector<uint8_t>(DEVICE_SEARCH_READ_REQ_LEN, 0)), DEVICE_UPDATE_HANDLED);
        ASSERT_EQ(u.sent.size(), 1u);
        EXPECT_EQ(u.sent[0].payload.back(), dip ? 0 : 1);  // ipCfgLimit

        device_search_write_req w{};
        w.req_target_old_ip = Ip("198.51.100.10");
        w.req_target_new_ip = Ip("198.51.100.11");
        w.req_target_new_mask = Ip("255.255.0.0");
        w.req_target_new_gateway = Ip("198.51.100.254");
        std::vector<uint8_t> b(DEVICE_SEARCH_WRITE_REQ_LEN);
        WriteReq_Pack(w, b.data(), int(b.size()));
        ASSERT_EQ(Receive(0x9B01, b), DEVICE_UPDATE_HANDLED);
        // With DIP id 5 the write never reaches apply_record. With 0 it does, but the new mask and
        // gateway in the request are left out, where the station would have applied the mask.
        if (dip) {
            EXPECT_TRUE(u.applied.empty());
        } else {
            ASSERT_EQ(u.applied.size(), 1u);
            EXPECT_STREQ(u.applied[0].ip, "198.051.100.011");
            EXPECT_STREQ(u.applied[0].mask, "255.255.255.000");
            EXPECT_STREQ(u.applied[0].gateway, "198.051.100.001");
        }
        // The list still holds the search answer from the start of the round, so the write answer
        // is the second entry.
        EXPECT_EQ(u.sent.size(), 2u);  // answered either way
    }
    // a waiter is never offered the datagram; a heartbeat has no service
    u.waiter = true;
    // The fake would return 1 for this command if it were asked, and the verdict would be taken.
    // Dropped thus proves that the hook was not called.
    EXPECT_EQ(Receive(0x9A02, std::vector<uint8_t>(DEVICE_SEARCH_READ_RSP_LEN, 0)), DEVICE_UPDATE_DROPPED);
    EXPECT_EQ(Receive(0x9F01, {1, 2}), DEVICE_UPDATE_DROPPED);
    EXPECT_EQ(u.heartbeats, 0);
    uint8_t answer[8];
    uint32_t cap = sizeof answer;
    EXPECT_EQ(api_udp_device_update_send_req(Ip("236.6.6.1"), 0x9A01, answer, 0, 0x9A02, answer, &cap), 0);
    Variant_Select(ProgramKind::Station);
}

// tarvisk shows both serials, as hex of their text bytes, when a write names another unit's;
// the station drops such a write without a word
TEST_F(DeviceUpdate, TarviskShowsBothSerialsOfAWriteForAnotherUnit)
{
    device_search_write_req w{};
    w.req_target_new_ip = Ip("198.51.100.11");
    memcpy(w.mfgSn, "0200c633640b", 12);
    std::vector<uint8_t> b(DEVICE_SEARCH_WRITE_REQ_LEN);
    WriteReq_Pack(w, b.data(), int(b.size()));
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        SCOPED_TRACE(int(kind));
        Variant_Select(kind);
        // Both rounds send the same datagram, so without the reset the second could have its
        // traces held back because of the first.
        DeviceUpdate_ResetDropTracesForTest();
        TraceCapture cap;
        ASSERT_EQ(Receive(0x9B01, b), DEVICE_UPDATE_HANDLED);
        const bool shown = kind == ProgramKind::Tarvisk;
        // The hex is that of the characters, not of the serial's value: 0 is 30, 2 is 32, c is 63
        // and the final a is 61. Comparing with shown also checks that the station prints nothing.
        EXPECT_EQ(cap.Contains("writeRsp.mfgSn = 30 32 30 30 63 36 33 33 36 34 30 61 \n"), shown);
        EXPECT_EQ(cap.Contains("pWriteReq->mfgSn = 30 32 30 30 63 36 33 33 36 34 30 62 \n"), shown);
        EXPECT_TRUE(u.sent.empty());
        EXPECT_TRUE(u.applied.empty());
    }
    // the unit's own serial passes the filter: no serials shown
    DeviceUpdate_ResetDropTracesForTest();
    // The loop ended on tarvisk, which is still selected, so the missing lines are due to the
    // matching serial and not to the variant.
    TraceCapture cap;
    memcpy(w.mfgSn, "0200c633640a", 12);
    WriteReq_Pack(w, b.data(), int(b.size()));
    ASSERT_EQ(Receive(0x9B01, b), DEVICE_UPDATE_HANDLED);
    EXPECT_FALSE(cap.Contains("mfgSn = "));
    EXPECT_EQ(u.sent.size(), 1u);
    Variant_Select(ProgramKind::Station);
}

// The serial is checked first, then the DIP id. The answer is the 50-byte request echoed with a
// result byte added at offset 50, and with the node id in force, not the one asked for, at offsets
// 20 and 21.
TEST_F(DeviceUpdate, NodeIdWriteNeedsTheSerialAndYieldsToTheDipSwitches)
{
    TraceCapture cap;
    WRITE_NODE_ID_REQ_T r{};
    memcpy(r.requestFlag, "FLAGFLAG", 8);
    r.ipNodeId = 42;
    r.upgradedTime[0] = 9;
    std::vector<uint8_t> b(WRITE_NODE_ID_REQ_LEN);
    NodeIdReq_Pack(r, b.data(), int(b.size()));
    Receive(0x9C02, b);  // empty serial matches no unit
    EXPECT_TRUE(u.sent.empty());

    memcpy(r.mfgSn, "0200c633640a", 12);
    NodeIdReq_Pack(r, b.data(), int(b.size()));
    u.dip = 3;
    Receive(0x9C02, b);
    ASSERT_EQ(u.sent.size(), 1u);
    EXPECT_EQ(u.sent[0].cmd, 0x9C03);
    ASSERT_EQ(u.sent[0].payload.size(), 51u);
    EXPECT_EQ(u.sent[0].payload[50], 1);                                    // result: DIP switches decide
    EXPECT_EQ(u.sent[0].payload[20] << 8 | u.sent[0].payload[21], 7);       // the old node id
    EXPECT_EQ(0, memcmp(u.sent[0].payload.data(), "FLAGFLAG", 8));          // echoed
    EXPECT_EQ(u.sent[0].payload[46], 9);
    EXPECT_TRUE(u.applied.empty());

    u.dip = 0;
    Receive(0x9C02, b);
    ASSERT_EQ(u.sent.size(), 2u);
    EXPECT_EQ(u.sent[1].payload[50], 0);
    EXPECT_EQ(u.sent[1].payload[20] << 8 | u.sent[1].payload[21], 42);
    // A single entry after two requests with the right serial shows that the one refused for the
    // DIP id never got as far as apply_record.
    ASSERT_EQ(u.applied.size(), 1u);
    EXPECT_EQ(u.applied[0].ip_node_id, 42);
    EXPECT_TRUE(cap.Contains("node id write from 198.51.100.20: node id 42"));
}

// A ring works the other way round from a search: the unit reacts when a field that is set differs
// from its own. Here all four identity fields match, so it stays silent and dark.
TEST_F(DeviceUpdate, RingNamingThisUnitIsIgnoredAForeignOneAnsweredAndShown)
{
    RING_REQ_T r{};
    r.myIp = Ip("198.51.100.20");
    memcpy(r.sn, "0200c633640a", 12);
    r.ipNodeId = 7;
    r.ip = u.eth_ip;
    memcpy(r.mac, u.mac, 6);
    std::vector<uint8_t> b(RING_REQ_LEN);
    RingReq_Pack(r, b.data(), int(b.size()));
    Receive(0x9A00, b);
    EXPECT_TRUE(u.sent.empty());
    EXPECT_EQ(u.locates, 0);

    // The node id, address and MAC stay zero and are not compared, so the serial alone sets off
    // the answer and the LED show.
    RING_REQ_T other{};
    memcpy(other.sn, "0200c633640b", 12);  // only a different serial
    other.myIp = Ip("198.51.100.20");
    RingReq_Pack(other, b.data(), int(b.size()));
    Receive(0x9A00, b);
    ASSERT_EQ(u.sent.size(), 1u);
    EXPECT_EQ(u.sent[0].cmd, 0x9A02);
    EXPECT_EQ(u.locates, 1);
    device_search_read_rsp rsp;
    ASSERT_EQ(ReadRsp_Unpack(u.sent[0].payload.data(), int(u.sent[0].payload.size()), &rsp), 0);
    EXPECT_EQ(rsp.req_source_ip, Ip("198.51.100.20"));
    EXPECT_EQ(rsp.rsp_target_ip, u.eth_ip);
    EXPECT_EQ(rsp.rsp_target_gateway, uint32_t(u.gateway));
    EXPECT_EQ(0, memcmp(rsp.mfgSn, "0200c633640a", 12));
}

// Needs no fake unit, as packing and unpacking work on plain buffers. Packing returns the length
// written, or -1 when the buffer is even one byte short; unpacking returns 0 or -1.
TEST(DeviceSearchPackage, LayoutsRoundTripAtTheirSizes)
{
    TIP_REQ_T t{};
    t.ip = inet_addr("192.0.2.5");
    t.ipNodeId = 0x0102;
    memcpy(t.ipDeviceType, "YQ-JOV", 6);
    uint8_t b[80];
    ASSERT_EQ(TipReq_Pack(t, b, sizeof b), TIP_REQ_LEN);
    EXPECT_EQ(b[0], 192);
    EXPECT_EQ(b[3], 5);
    // The node id goes out high byte first, so 0x0102 becomes 1 and then 2, whatever the byte
    // order of the host.
    EXPECT_EQ(b[30], 1);
    EXPECT_EQ(b[31], 2);
    EXPECT_EQ(TipReq_Pack(t, b, TIP_REQ_LEN - 1), -1);
    TIP_REQ_T back;
    EXPECT_EQ(TipReq_Unpack(b, TIP_REQ_LEN - 1, &back), -1);
    ASSERT_EQ(TipReq_Unpack(b, TIP_REQ_LEN, &back), 0);
    EXPECT_EQ(back.ip, t.ip);
    EXPECT_EQ(back.ipNodeId, 0x0102);

    uint8_t d[16];
    const uint8_t p[2] = {0, 9};
    // Ten bytes are 6 of magic, 2 of command and 2 of payload, so the buffer of 9 in the last
    // check is one too small.
    ASSERT_EQ(DeviceSearch_Pack(0x9F01, p, 2, d, sizeof d), 10);
    EXPECT_EQ(0, memcmp(d, "SWITCH\x9F\x01\x00\x09", 10));
    EXPECT_EQ(DeviceSearch_Pack(0x9F01, p, 2, d, 9), -1);
}

}  // namespace
