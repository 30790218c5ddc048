// ctest: tsan
#include "app/zaf_udp_stack/udp_pack.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/zaf_udp_stack/udp_comm_rt.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kIp = 0x04030201;  // 1.2.3.4 in network order

Bytes Pack(uint8_t type, uint16_t cmd, uint16_t id, const Bytes& dat)
{
    Bytes out(UDP_PACK_MAX_LEN);
    int n = UdpPack_Pack(type, kIp, cmd, id, dat.data(), int(dat.size()), out.data(), int(out.size()));
    // A refused pack returns a negative count. It becomes an empty vector here, because converting
    // -1 to size_t would ask for a huge size.
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

TEST(UdpPack, DataPacketAbcIsSixteenBytes)
{
    // The command goes out high byte first, the id low byte first. The sum covers the bytes from
    // the command on: 12+34+01+00+61+62+63 is 0x16D, and the low byte 6D is kept.
    EXPECT_EQ(Pack(0xF1, 0x1234, 1, {'a', 'b', 'c'}),
              (Bytes{0xA1, 0xF1, 0x10, 0x5A, 1, 2, 3, 4, 0x12, 0x34, 0x01, 0x00, 0x61, 0x62, 0x63, 0x6D}));
}

TEST(UdpPack, AcknowledgementOfId0102)
{
    Bytes out(13);
    // An acknowledgement has no payload, so it fills the 13 bytes exactly. Its sum is B5+A1+02+01
    // = 0x159, kept as 59.
    ASSERT_EQ(UdpPack_PackAck(kIp, 0x0102, out.data(), 13), 13);
    EXPECT_EQ(out, (Bytes{0xA1, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0xB5, 0xA1, 0x02, 0x01, 0x59}));
}

TEST(UdpPack, LengthBytesOfA300BytePayload)
{
    Bytes p = Pack(0xF1, 0x0001, 7, Bytes(300, 0x11));
    ASSERT_EQ(p.size(), 313u);
    // 300 bytes of payload and 13 of framing make 313, or 0x139. The low byte 0x39 comes first,
    // and the high byte 1 shows up as 0x5A + 1 = 0x5B.
    EXPECT_EQ(p[2], 0x39);
    EXPECT_EQ(p[3], 0x5B);
}

TEST(UdpPack, PackRefusesWhatDoesNotFit)
{
    uint8_t out[UDP_PACK_MAX_LEN];
    Bytes big(1501, 0);
    EXPECT_EQ(UdpPack_Pack(0xF1, kIp, 1, 1, big.data(), 1501, out, sizeof out), -1);
    // 1500 is the largest payload accepted, and it fills UDP_PACK_MAX_LEN exactly; 1501 is
    // refused, not cut.
    EXPECT_EQ(UdpPack_Pack(0xF1, kIp, 1, 1, big.data(), 1500, out, sizeof out), UDP_PACK_MAX_LEN);
    EXPECT_EQ(UdpPack_Pack(0xF1, kIp, 1, 1, big.data(), 3, out, 15), -1);  // 16 needed
    EXPECT_EQ(UdpPack_Pack(0xF1, kIp, 1, 1, nullptr, -1, out, sizeof out), -1);
}

struct UnpackCase {
    const char* name;
    Bytes in;
    int rc;
    uint16_t cmd;
    uint16_t id;
    // The datagram's size less 13, whatever its length bytes say.
    int dat_len;
};

const UnpackCase kUnpack[] = {
    {"data_abc", {0xA1, 0xF1, 0x10, 0x5A, 1, 2, 3, 4, 0x12, 0x34, 1, 0, 'a', 'b', 'c', 0x6D}, UDP_PACK_OK, 0x1234, 1, 3},
    {"ack", {0xA1, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0xB5, 0xA1, 2, 1, 0x59}, UDP_PACK_OK, 0xB5A1, 0x0102, 0},
    {"bad_sum", {0xA1, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0xB5, 0xA1, 2, 1, 0x00}, UDP_PACK_BAD_SUM, 0xB5A1, 0x0102, 0},
    {"twelve_bytes", {0xA1, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0xB5, 0xA1, 2, 1}, UDP_PACK_SHORT, 0, 0, 0},
    {"empty", {}, UDP_PACK_SHORT, 0, 0, 0},
    {"bad_start", {0xA2, 0xF1, 0x0D, 0x5A, 1, 2, 3, 4, 0xB5, 0xA1, 2, 1, 0x59}, UDP_PACK_BAD_START, 0, 0, 0},
    // other types carry their sum unchecked
    {"probe_any_sum", {0xA1, 0x96, 0x0D, 0x5A, 1, 2, 3, 4, 0x00, 0x10, 5, 0, 0xEE}, UDP_PACK_OK, 0x0010, 5, 0},
    // the length bytes are not compared with the datagram
    {"length_bytes_disagree", {0xA1, 0xF1, 0x40, 0x5A, 1, 2, 3, 4, 0x00, 0x01, 0, 0, 0x01}, UDP_PACK_OK, 1, 0, 0},
};

TEST(UdpPack, UnpackCases)
{
    for (const auto& c : kUnpack) {
        SCOPED_TRACE(c.name);
        UdpPackView v;
        int rc = UdpPack_Unpack(c.in.data(), int(c.in.size()), &v);
        EXPECT_EQ(rc, c.rc);
        // The view is compared only for these two results. A bad sum still delivers the parsed
        // head, while for short input or a bad start byte the zeros in the table are not looked
        // at.
        if (rc == UDP_PACK_OK || rc == UDP_PACK_BAD_SUM) {
            EXPECT_EQ(v.target.cmd, c.cmd);
            EXPECT_EQ(v.target.id, c.id);
            EXPECT_EQ(v.dat_len, c.dat_len);
            EXPECT_EQ(v.target.ip, int32_t(kIp));
        }
    }
}

TEST(UdpPack, ChecksumOfNothingIsZero)
{
    uint8_t b[] = {0xFF, 0x02};
    // FF+02 is 0x101, of which the low byte remains. A length of zero or below adds nothing and
    // gives 0.
    EXPECT_EQ(get_pack_checksum(b, 2), 0x01);
    EXPECT_EQ(get_pack_checksum(b, 0), 0);
    EXPECT_EQ(get_pack_checksum(b, -3), 0);
}

TEST(UdpPack, QueuedDataPacketCarriesCmdInHostOrder)
{
    // as the receive thread hands a data packet on: cmd low byte first
    Bytes q{0xA1, 0xF1, 0x10, 0x5A, 9, 9, 9, 9, 0x34, 0x12, 1, 0, 'a', 'b', 'c', 0x6D};
    UdpPackView v;
    ASSERT_EQ(UdpPack_QueuedView(q.data(), int(q.size()), &v), 0);
    // Bytes 34 12 read low byte first give 0x1234. With type 0x96 the same two bytes are read high
    // byte first and give 0x3412.
    EXPECT_EQ(v.target.cmd, 0x1234);
    EXPECT_EQ(v.dat_len, 3);
    q[1] = 0x96;  // other types stay in wire order
    ASSERT_EQ(UdpPack_QueuedView(q.data(), int(q.size()), &v), 0);
    EXPECT_EQ(v.target.cmd, 0x3412);
    // One byte less than the 12 in front of the payload.
    EXPECT_EQ(UdpPack_QueuedView(q.data(), 11, &v), -1);
}

TEST(UdpRecords, PackBufAndExtPackBufRoundTrip)
{
    uint8_t rec[PACK_BUF_HEAD_LEN + UDP_PACK_MAX_DAT];
    Bytes dat(2000, 0x5C);
    target_head t{.ip = int32_t(kIp), .cmd = 0xABCD, .id = 0x0203};
    // This record cuts an oversized payload to 1500, whereas ExtPackBuf_Pack below refuses 1501
    // with -1.
    int n = PackBuf_Pack(t, dat.data(), 2000, rec, sizeof rec);
    ASSERT_EQ(n, PACK_BUF_HEAD_LEN + 1500);  // cut to 1500
    pack_buf pb;
    ASSERT_EQ(PackBuf_Unpack(rec, n, &pb), 0);
    EXPECT_EQ(pb.target.cmd, 0xABCD);
    EXPECT_EQ(pb.target.id, 0x0203);
    EXPECT_EQ(pb.len, 1500);
    EXPECT_EQ(PackBuf_Unpack(rec, n - 1, &pb), -1);  // length word says more than there is

    uint8_t erec[EXT_PACK_BUF_HEAD_LEN + UDP_PACK_MAX_DAT];
    n = ExtPackBuf_Pack(int32_t(kIp), dat.data(), 300, erec, sizeof erec);
    // 8 head bytes and 300 of data; the 7 bytes tried at the end do not even hold the head.
    ASSERT_EQ(n, 308);
    ext_pack_buf eb;
    ASSERT_EQ(ExtPackBuf_Unpack(erec, n, &eb), 0);
    EXPECT_EQ(eb.ip, int32_t(kIp));
    EXPECT_EQ(eb.len, 300);
    EXPECT_EQ(ExtPackBuf_Pack(0, dat.data(), 1501, erec, sizeof erec), -1);
    EXPECT_EQ(ExtPackBuf_Unpack(erec, 7, &eb), -1);
}

// ---- resend and waiter slots ----

TEST(SendSlots, SixSlotsKeysUniqueSeventhRefused)
{
    send_sem_id_array t;
    std::vector<send_sem_handle> h;
    // Six joins take slots 0 to 5 in order, which the slot numbers returned below rely on.
    for (uint16_t id = 1; id <= 6; id++) h.push_back(join_one_business_recv_array(&t, id, 0x1081, 5000, nullptr, nullptr));
    for (auto& x : h) EXPECT_TRUE(x);
    EXPECT_FALSE(join_one_business_recv_array(&t, 7, 0x1081, 5000, nullptr, nullptr));
    EXPECT_EQ(count_used_send_array(&t), 6);
    // a key in use is refused even with room
    EXPECT_EQ(dele_one_business_recv_array(&t, 6, 0x1081), 5);
    EXPECT_FALSE(join_one_business_recv_array(&t, 5, 0x1081, 5000, nullptr, nullptr));
    // The key is the pair of id and command, so id 5 may wait twice under different commands.
    EXPECT_TRUE(join_one_business_recv_array(&t, 5, 0x1082, 5000, nullptr, nullptr));
    // both id and cmd must match
    EXPECT_EQ(trig_one_business_recv_array(&t, 1, 0x1082, nullptr, 0), -1);
    EXPECT_EQ(trig_one_business_recv_array(&t, 1, 0x1081, nullptr, 0), 0);
    // The post came before this wait and is not lost; the wait returns at once.
    EXPECT_EQ(wait_one_send_sem(h[0], 10), 0);
    EXPECT_EQ(wait_one_send_sem(h[1], 10), -1);  // not posted
}

TEST(SendSlots, ResponseIsCutToCapacityAndLengthStored)
{
    send_sem_id_array t;
    char buf[8] = {};
    // Holds the room in buf on entry. Six bytes of answer meet a room of 3, and the zeroed rest of
    // buf ends the string.
    uint32_t cap = 3;
    auto h = join_one_business_recv_array(&t, 9, 0x0090, 5000, buf, &cap);
    const char answer[] = "abcdef";
    ASSERT_EQ(trig_one_business_recv_array(&t, 9, 0x0090, answer, 6), 0);
    ASSERT_EQ(wait_one_send_sem(h, 100), 0);
    EXPECT_EQ(cap, 3u);
    EXPECT_EQ(std::string(buf), "abc");
    // A completed exchange has given its slot back without a delete call.
    EXPECT_EQ(count_used_send_array(&t), 0);
}

TEST(SendSlots, LateAnswerNeverReachesAGivenUpCallerOrTheSlotsNextWaiter)
{
    send_sem_id_array t;
    char first[8] = {};
    uint32_t first_cap = sizeof first;
    auto a = join_one_business_recv_array(&t, 1, 0x1081, 5000, first, &first_cap);
    ASSERT_EQ(wait_one_send_sem(a, 20), -1);  // the caller gives up
    // A wait that times out leaves the slot taken, so the caller has to delete it. The result 0
    // shows it was still there.
    ASSERT_EQ(dele_one_business_recv_array(&t, 1, 0x1081), 0);
    // a new exchange takes the same slot
    char second[8] = {};
    uint32_t second_cap = sizeof second;
    // Takes slot 0, just freed. The answer for id 1 must not be matched by slot number, or it
    // would land here.
    auto b = join_one_business_recv_array(&t, 2, 0x1081, 5000, second, &second_cap);
    ASSERT_TRUE(b);
    // the earlier exchange's answer finds no waiter; the new waiter is not woken
    EXPECT_EQ(trig_one_business_recv_array(&t, 1, 0x1081, "old", 3), -1);
    EXPECT_EQ(wait_one_send_sem(b, 20), -1);
    // the answer completes only its own exchange, even if it lands while the old caller gave up
    auto c = join_one_business_recv_array(&t, 3, 0x1081, 5000, first, &first_cap);
    // The result is slot 1, since the waiter for id 2 still holds slot 0.
    EXPECT_EQ(trig_one_business_recv_array(&t, 3, 0x1081, "xyz", 3), 1);
    EXPECT_EQ(first[0], 0);  // nothing is written until its caller takes it
    EXPECT_EQ(wait_one_send_sem(b, 10), -1);
    // Taking the result is what copies the answer into the caller's buffer.
    EXPECT_EQ(wait_one_send_sem(c, 10), 0);
    EXPECT_EQ(std::string(first), "xyz");
    EXPECT_EQ(std::string(second), "");
}

TEST(SendSlots, ResendSlotResendsOnceThenExpiresWithoutPost)
{
    udp_comm_rt udp;  // no sockets: the resend goes nowhere
    uint8_t rec[PACK_BUF_HEAD_LEN + 1];
    target_head th{.ip = 0, .cmd = 1, .id = 4};
    int n = PackBuf_Pack(th, "x", 1, rec, sizeof rec);
    // The period is 2000 with one resend allowed, and the packed record is what gets sent again.
    auto h = join_one_send_array(&udp.resend_array, 4, UDP_CMD_ACK, 2000, 1, rec, n);
    ASSERT_TRUE(h);
    EXPECT_FALSE(join_one_send_array(&udp.resend_array, 4, UDP_CMD_ACK, 2000, 1, rec, n));
    // 1900 of 2000 has passed, so the one resend is still unused.
    poll_all_send_array(&udp, 1900);
    EXPECT_EQ(udp.resend_array.dat[0].resend_times, 1);
    poll_all_send_array(&udp, 100);  // 2000: resent, counting again
    EXPECT_EQ(udp.resend_array.dat[0].resend_times, 0);
    EXPECT_EQ(count_used_send_array(&udp.resend_array), 1);
    // A second full period with no resend left frees the slot. Nothing is posted, so the wait at
    // the end reports -1 and not a false acknowledgement.
    poll_all_send_array(&udp, 2000);  // 4000: freed
    EXPECT_EQ(count_used_send_array(&udp.resend_array), 0);
    EXPECT_EQ(wait_one_send_sem(h, 10), -1);
}

TEST(SendSlots, AckPostsTheWaitingSenderAcrossThreads)
{
    udp_comm_rt udp;
    // No record is needed, as no poll runs here to resend it.
    auto h = join_one_send_array(&udp.resend_array, 77, UDP_CMD_ACK, 2000, 1, nullptr, 0);
    std::thread acker([&] { trig_one_send_array(&udp.resend_array, 77, UDP_CMD_ACK); });
    // Either thread may come first, because an early post is kept. The limit of 2000 turns a lost
    // post into a failure instead of a hang.
    EXPECT_EQ(wait_one_send_sem(h, 2000), 0);
    // Joined before counting, so the acknowledging call has surely finished with the slot.
    acker.join();
    EXPECT_EQ(count_used_send_array(&udp.resend_array), 0);
}

TEST(SendSlots, WaiterAgingFreesAfterItsPeriod)
{
    send_sem_id_array t;
    auto h = join_one_business_recv_array(&t, 1, 0x81, 5000, nullptr, nullptr);
    poll_all_business_recv_array(&t, 4900);
    EXPECT_EQ(count_used_send_array(&t), 1);
    // 4900 + 100 reaches the 5000 given at the join. A waiter has no resend, so its first full
    // period ends it, and a later answer finds no slot.
    poll_all_business_recv_array(&t, 100);
    EXPECT_EQ(count_used_send_array(&t), 0);
    EXPECT_EQ(trig_one_business_recv_array(&t, 1, 0x81, nullptr, 0), -1);
}

}  // namespace
