// The port-25000 packet handler on a fake unit, and the layout of UDP_MSG_TYPE.
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The result is in network order, as the handler takes addresses. Text that does not parse leaves
// the zeroed struct, so it gives 0.
int32_t Addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return int32_t(a.s_addr);
}

// What the handler did with the unit.
struct FakeUnit {
    bool waiter = false;  // a request waits for (waiter_id, waiter_cmd)
    uint16_t waiter_id = 0, waiter_cmd = 0;
    Bytes waiter_got;
    // Makes post_to_survey refuse every message, as a full queue would.
    bool survey_full = false;
    std::vector<Bytes> posted;
    struct Sent {
        int32_t ip;
        Bytes bytes;
    };
    std::vector<Sent> sent;
};
// The callbacks in kFakeEnv capture nothing, so they share state with the tests through this
// global; SetUp replaces it for each handler case.
FakeUnit fake;

const K4IpcEnv kFakeEnv = {
    .offer_waiter = [](uint16_t id, uint16_t cmd, const uint8_t* p, int len) -> int {
        // Both id and cmd must match. 0 tells the handler nobody took the packet, so it goes on to
        // the control task; 1 ends its way here.
        if (!fake.waiter || id != fake.waiter_id || cmd != fake.waiter_cmd) return 0;
        fake.waiter_got.assign(p, p + len);
        // A waiter takes one answer only; a second packet with the same id and cmd would be
        // refused.
        fake.waiter = false;
        return 1;
    },
    .post_to_survey = [](const uint8_t* m, int len) -> int {
        // Nonzero means the message was not taken, which the handler reports as K4IPC_LOST.
        if (fake.survey_full) return 1;
        fake.posted.emplace_back(m, m + len);
        return 0;
    },
    .send_direct = [](int32_t ip, const uint8_t* b, int len) { fake.sent.push_back({ip, Bytes(b, b + len)}); },
    // a node id that is not just the address's last octet, so the test sees it was asked
    .node_id_of = [](int32_t ip) -> uint16_t { return uint16_t(300 + (ntohl(uint32_t(ip)) & 0xFF)); },
};

// a data packet as the receive queue holds it: the sender's address in bytes 4..7, cmd turned
// to host order by the transport
Bytes QueuedData(int32_t from, uint16_t cmd, uint16_t id, const Bytes& payload)
{
    // 13 bytes of framing around the payload: 12 in front of it and the sum byte behind.
    Bytes b(payload.size() + 13);
    int n = UdpPack_Pack(UDP_PACK_TYPE_DATA, 0, cmd, id, payload.data(), int(payload.size()), b.data(), int(b.size()));
    EXPECT_EQ(n, int(b.size()));
    // Patched after packing, so the sum stays the one made over the wire form. Address bytes are
    // outside the sum, so writing them does not spoil it.
    memcpy(b.data() + 4, &from, 4);
    // Low byte first: 0x1003 lies in the queue as 03 10, while on the wire it is 10 03.
    b[8] = uint8_t(cmd);
    b[9] = uint8_t(cmd >> 8);
    return b;
}

class K4IpcHandler : public testing::Test {
protected:
    void SetUp() override
    {
        fake = FakeUnit{};
        K4Ipc_ResetForTest();  // no drop trace of an earlier case holds this case's back
    }
    // Uses EXPECT because ASSERT macros need a function returning void. With nothing posted it
    // returns a zeroed message, so the caller's checks fail instead of reading an empty vector.
    UDP_MSG_TYPE OnlyPosted()
    {
        EXPECT_EQ(fake.posted.size(), 1u);
        UDP_MSG_TYPE m{};
        if (fake.posted.empty()) return m;
        EXPECT_EQ(UdpMsg_Unpack(fake.posted[0].data(), int(fake.posted[0].size()), &m), 0);
        // The message must be just as long as its head and len say, with no unused pbuf bytes
        // behind.
        EXPECT_EQ(int(fake.posted[0].size()), UDP_MSG_HEAD_BYTES + m.len);
        return m;
    }
};

TEST_F(K4IpcHandler, ProbeIsAnsweredWithItsOwnLengthBytesAndTheProbersAddress)
{
    // a probe carries whatever follows its address; the answer is always 8 bytes
    Bytes probe = {0xA1, 0x96, 0x0D, 0x5A, 0xC0, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, probe.data(), int(probe.size())), K4IPC_PROBE_ANSWERED);
    ASSERT_EQ(fake.sent.size(), 1u);
    // The destination is taken from bytes 4..7 of the packet: C0 00 02 07 is 192.0.2.7. The answer
    // repeats those bytes and changes only the type, 0x96 to 0x97.
    EXPECT_EQ(fake.sent[0].ip, Addr("192.0.2.7"));
    EXPECT_EQ(fake.sent[0].bytes, (Bytes{0xA1, 0x97, 0x0D, 0x5A, 0xC0, 0x00, 0x02, 0x07}));
    EXPECT_TRUE(fake.posted.empty());
}

TEST_F(K4IpcHandler, ShortPacketsAreDroppedWithATrace)
{
    TraceCapture tc;
    // One byte short of the 8 that head and address need.
    const Bytes probe7 = {0xA1, 0x96, 0x0D, 0x5A, 0xC0, 0x00, 0x02};
    // One byte short of the smallest data packet, 13 bytes with an empty payload: the sum is
    // missing.
    const Bytes data12 = {0xA1, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0x03, 0x10, 1, 0};
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, probe7.data(), int(probe7.size())), K4IPC_DROPPED);
    EXPECT_TRUE(tc.Contains("probe of 7 bytes too short"));
    K4Ipc_ResetForTest();  // short packets are one kind of drop trace: a new burst
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, data12.data(), int(data12.size())), K4IPC_DROPPED);
    // With a length of 1 there is not even a type byte to go by, whatever the array holds behind
    // it.
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, data12.data(), 1), K4IPC_DROPPED);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_TRUE(fake.posted.empty());
    EXPECT_TRUE(tc.Contains("data packet of 12 bytes too short"));
}

TEST_F(K4IpcHandler, DataPacketReachesTheControlTaskWithItsSumByte)
{
    const Bytes invite = {'0', 1, 2, 0, 3, 4, 7, 0, 9, 0};
    Bytes pkt = QueuedData(Addr("198.51.100.11"), 0x1003, 0x0203, invite);
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, pkt.data(), int(pkt.size())), K4IPC_POSTED);
    UDP_MSG_TYPE m = OnlyPosted();
    EXPECT_EQ(m.head.msg_target_id, 10);
    EXPECT_EQ(m.head.msg_source_id, 13);
    EXPECT_EQ(m.head.msg_type, 0);
    EXPECT_EQ(m.head.msg_sub_type, 0);
    EXPECT_EQ(m.target_ip, Addr("198.51.100.11"));
    // The fake gives 300 plus the last octet, 300 + 11; a plain 11 would mean the callback was not
    // used.
    EXPECT_EQ(m.node_id, 311);
    EXPECT_EQ(m.cmd, 0x1003);
    EXPECT_EQ(m.id, 0x0203);
    ASSERT_EQ(m.len, 11);  // the 10 payload bytes and the sum
    EXPECT_EQ(Bytes(m.pbuf, m.pbuf + 10), invite);
    // The sum is handed on as it came in the packet, behind the payload.
    EXPECT_EQ(m.pbuf[10], pkt.back());
    // len counts the sum byte and UdpMsg_PayloadLen takes it off: 11 - 1 = 10.
    EXPECT_EQ(UdpMsg_PayloadLen(m), 10);
}

TEST_F(K4IpcHandler, LongPayloadIsCutTo240Bytes)
{
    Bytes payload(300);
    // Counting bytes show which part was kept: a cut from the wrong end or a shifted copy would
    // not match, as constant bytes would.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i);
    Bytes pkt = QueuedData(Addr("198.51.100.11"), 0x3002, 9, payload);
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, pkt.data(), int(pkt.size())), K4IPC_POSTED);
    UDP_MSG_TYPE m = OnlyPosted();
    // Payload and sum are 301 bytes; the last 61, the sum among them, are dropped.
    ASSERT_EQ(m.len, 240);
    EXPECT_EQ(Bytes(m.pbuf, m.pbuf + 240), Bytes(payload.begin(), payload.begin() + 240));
}

TEST_F(K4IpcHandler, MatchingAnswerGoesToItsWaiterOnly)
{
    fake.waiter = true;
    fake.waiter_id = 77;
    // Both packets below carry this cmd, so only the id, 78 against 77, decides where each goes.
    fake.waiter_cmd = 0x1081;
    const Bytes answer = {1, 2, 3, 4};
    // another id: the control task gets it, the waiter keeps waiting
    Bytes other = QueuedData(Addr("198.51.100.11"), 0x1081, 78, answer);
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, other.data(), int(other.size())), K4IPC_POSTED);
    Bytes pkt = QueuedData(Addr("198.51.100.11"), 0x1081, 77, answer);
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, pkt.data(), int(pkt.size())), K4IPC_TO_WAITER);
    // Still the one message from id 78; the matching answer added none.
    EXPECT_EQ(fake.posted.size(), 1u);
    // the waiter gets the payload and its sum byte
    EXPECT_EQ(fake.waiter_got, (Bytes{1, 2, 3, 4, pkt.back()}));
}

TEST_F(K4IpcHandler, OtherPacketTypesReachTheControlTaskWhole)
{
    // Type 0x42 is neither probe nor data, so the handler does not take address, cmd or id out of
    // it.
    Bytes pkt = {0xA1, 0x42, 0x0E, 0x5A, 198, 51, 100, 11, 0x10, 0x03, 5, 0, 0xEE, 0xFF};
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, pkt.data(), int(pkt.size())), K4IPC_POSTED);
    UDP_MSG_TYPE m = OnlyPosted();
    // Type and sub type 1 mark a packet passed on whole, against 0 and 0 for a data packet. The
    // remaining fields stay 0 and pbuf holds all 14 bytes, head included.
    EXPECT_EQ(m.head.msg_type, 1);
    EXPECT_EQ(m.head.msg_sub_type, 1);
    EXPECT_EQ(m.target_ip, 0);
    EXPECT_EQ(m.node_id, 0);
    EXPECT_EQ(m.cmd, 0);
    EXPECT_EQ(m.id, 0);
    EXPECT_EQ(Bytes(m.pbuf, m.pbuf + m.len), pkt);
    // 0 although len is 14: a whole packet has no payload-and-sum part to count.
    EXPECT_EQ(UdpMsg_PayloadLen(m), 0);

    // a probe answer is nobody's business
    const Bytes rsp = {0xA1, 0x97, 0x0D, 0x5A, 198, 51, 100, 11};
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, rsp.data(), int(rsp.size())), K4IPC_IGNORED);
    EXPECT_EQ(fake.posted.size(), 1u);
}

TEST_F(K4IpcHandler, FullControlQueueLosesTheCommandWithATrace)
{
    TraceCapture tc;
    fake.survey_full = true;
    Bytes pkt = QueuedData(Addr("198.51.100.11"), 0x1005, 4, {'0', 1});
    EXPECT_EQ(K4Ipc_HandlePacket(&kFakeEnv, pkt.data(), int(pkt.size())), K4IPC_LOST);
    // The trace prints cmd in hex without a prefix, so 0x1005 appears as 1005.
    EXPECT_TRUE(tc.Contains("control task queue full: cmd 1005"));
}

TEST(UdpMsgLayout, PacksFieldByField)
{
    UDP_MSG_TYPE m{};
    m.head = {10, 13, 0, 0};
    m.target_ip = Addr("198.51.100.11");
    // The two bytes differ, here and in cmd and id, so a swapped byte order would show in the
    // packed result.
    m.node_id = 0x0102;
    m.cmd = 0x1003;
    m.id = 0xBEEF;
    m.len = 3;
    m.pbuf[0] = 'a';
    m.pbuf[1] = 'b';
    m.pbuf[2] = 0x6D;
    uint8_t out[UDP_MSG_HEAD_BYTES + UDP_MSG_PBUF_BYTES];
    ASSERT_EQ(UdpMsg_Pack(m, out, sizeof out), 27);
    // node_id, cmd and id take four bytes each, low byte first, so 0x0102 becomes 02 01 00 00.
    // target_ip keeps its network order, and len fills bytes 20 to 23.
    const Bytes want = {10, 13, 0, 0, 198, 51, 100, 11, 0x02, 0x01, 0, 0, 0x03, 0x10, 0, 0,
                        0xEF, 0xBE, 0, 0, 3, 0, 0, 0, 'a', 'b', 0x6D};
    EXPECT_EQ(Bytes(out, out + 27), want);
    UDP_MSG_TYPE back{};
    ASSERT_EQ(UdpMsg_Unpack(out, 27, &back), 0);
    EXPECT_EQ(back.target_ip, m.target_ip);
    EXPECT_EQ(back.node_id, m.node_id);
    EXPECT_EQ(back.cmd, m.cmd);
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.len, 3);
    EXPECT_EQ(0, memcmp(back.pbuf, m.pbuf, 3));

    // The message needs 24 + 3 = 27 bytes, so 26 is the largest room that must fail.
    EXPECT_EQ(UdpMsg_Pack(m, out, 26), -1);  // no room
    // One more than pbuf holds; packing has to refuse it, or it would read past the array.
    m.len = 241;
    EXPECT_EQ(UdpMsg_Pack(m, out, sizeof out), -1);
}

TEST(UdpMsgLayout, UnpackRefusesWhatDoesNotHold)
{
    struct Case {
        const char* name;
        // Written into the message's len field; n is the size Unpack is told, so the two can
        // disagree.
        int32_t len_field;
        int n;
    };
    // Each row breaks one rule. 27 bytes leave 3 behind the head where 4 are announced, while the
    // 241 row really has 241 bytes there, so only the upper limit can refuse it.
    const Case cases[] = {
        {"shorter than its head", 0, 23},
        {"announces more than it holds", 4, 27},
        {"announces more than 240", 241, 24 + 241},
        {"negative length", -1, 24},
    };
    for (const Case& c : cases) {
        // At least 24 bytes, so the writes to b[20] to b[23] stay inside the vector even when n is
        // 23.
        std::vector<uint8_t> b(size_t(std::max(c.n, 24)), 0);
        // As unsigned, -1 becomes FF FF FF FF and the shifts below simply split it into bytes, low
        // byte first.
        const uint32_t l = uint32_t(c.len_field);
        b[20] = uint8_t(l);
        b[21] = uint8_t(l >> 8);
        b[22] = uint8_t(l >> 16);
        b[23] = uint8_t(l >> 24);
        UDP_MSG_TYPE m;
        EXPECT_EQ(UdpMsg_Unpack(b.data(), c.n, &m), -1) << c.name;
    }
}

}  // namespace
