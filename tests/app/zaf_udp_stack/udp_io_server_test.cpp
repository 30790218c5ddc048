/*
 * Calls the receive callback of the UDP io server directly, without sockets, and checks what it
 * leaves on the queue of task 101. The fixture selects a program variant and rebuilds the queues
 * before each test. A test then hands in a payload, or a whole queued datagram, and drains the
 * queue in the same thread, so nothing has to be waited for. Captured trace text and the heartbeat
 * counter are the other outputs checked. Variant, queues and heartbeat state outlive a single
 * test, which is why they are reset around their use.
 */
#include "app/zaf_udp_stack/udp_io_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task_io_server/io_server_msg.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "os/os_timer.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPeer = 0x0B6433C6;  // 198.51.100.11

class UdpIoServerHandler : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        // The reset comes before the queues are created, so no message or queue of an earlier test
        // remains.
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
    }
    void TearDown() override
    {
        TaskTable_ResetForTest();
        // A test may end with Tarvisk selected; whatever runs next in the process starts from
        // Station again.
        Variant_Select(ProgramKind::Station);
    }

    // what the handler posted to task 101, one message per entry
    std::vector<Bytes> Posted()
    {
        std::vector<Bytes> out;
        uint8_t* m = nullptr;
        int len;
        while ((len = pop_vdp_common_queue(task_io_server.p_msg_buf, &m, 1)) > 0) {
            // The bytes are copied out before the purge gives up the message that m points to. A
            // pop result of 0 or less ends the loop.
            out.emplace_back(m, m + len);
            purge_vdp_common_queue(task_io_server.p_msg_buf);
        }
        return out;
    }
};

// the payload as the handler gets it: the command payload and its sum byte
Bytes WithSum(Bytes p)
{
    // A fixed value, not a computed sum: the cases pass only while the callback leaves this byte
    // unchecked and does not count it as data.
    p.push_back(0x5A);
    return p;
}

TEST_F(UdpIoServerHandler, PropertyCommandsBecomeMessagesForTask101)
{
    struct Case {
        const char* what;
        uint16_t cmd;
        Bytes payload;
        // 23 bytes plus the data carried: 25 for a read with its two trailing bytes, 51 for a
        // write of 28, 23 for a factory reset.
        int posted_len;  // -1: nothing posted
        uint8_t type;
        // addr is payload bytes 1 and 2, high byte first: 0x01 0x02 gives 0x0102. A factory reset
        // has no property, so 0 is expected.
        uint16_t addr, property;
        int len;
    };
    // Seven head bytes claim 40 bytes of data and 29 follow. One more than 28 is present, so the
    // cut to 28 comes from the limit and not from a lack of data.
    Bytes long_write = {0x02, 0xFF, 0xFF, 0x00, 0x01, 40, 0};
    for (int i = 0; i < 29; i++) long_write.push_back(uint8_t('a' + i % 26));
    const Case cases[] = {
        {"read of 4 bytes of property 22", IO_CMD_READ, {0x01, 0xFF, 0xFF, 0x00, 22, 4, 0, 0, 0}, 25, 3, 0xFFFF, 22, 4},
        {"read of a bus device", IO_CMD_READ, {0x01, 0x01, 0x02, 0x00, 1, 15, 0, 0, 0}, 25, 3, 0x0102, 1, 15},
        {"read asking 40 bytes", IO_CMD_READ, {0x01, 0xFF, 0xFF, 0x00, 1, 40, 0, 0, 0}, 25, 3, 0xFFFF, 1, 28},
        {"write of 40 bytes is cut to 28", IO_CMD_WRITE, long_write, 51, 4, 0xFFFF, 1, 28},
        {"write claiming more bytes than came", IO_CMD_WRITE, {0x02, 0xFF, 0xFF, 0x00, 0, 5, 0, 0x12, 0x34}, 25, 4,
         0xFFFF, 0, 2},
        {"factory reset", IO_CMD_FACTORY, {0x03, 0xFF, 0xFF}, 23, 13, 0xFFFF, 0, 0},
        {"read too short", IO_CMD_READ, {0x01, 0xFF, 0xFF, 0x00, 22, 4}, -1, 0, 0, 0, 0},
        {"factory reset too short", IO_CMD_FACTORY, {0x03, 0xFF}, -1, 0, 0, 0, 0},
        {"another command", 0x1104, {0x04, 0xFF, 0xFF, 0, 0, 0, 0}, -1, 0, 0, 0, 0},
        {"resource transfer, no server yet", 0x3001, {0, 0, 0, 0, 0, 0, 0, 0}, -1, 0, 0, 0, 0},
    };
    // Both variants must post identical messages, so each case runs under each of them.
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk})
    for (const Case& c : cases) {
        Variant_Select(kind);
        SCOPED_TRACE(std::string(Variant().name) + ": " + c.what);
        const Bytes p = WithSum(c.payload);
        api_udp_io_serverc_recv_callback(int32_t(kPeer), c.cmd, 0x0203, p.data(), int(p.size()));
        std::vector<Bytes> got = Posted();
        if (c.posted_len < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(int(got[0].size()), c.posted_len);
        IoRemote_S m;
        ASSERT_EQ(IoRemote_Unpack(got[0].data(), int(got[0].size()), &m), 0);
        EXPECT_EQ(m.head.msg_target_id, 101);
        EXPECT_EQ(m.head.msg_source_id, 101);
        EXPECT_EQ(m.head.msg_type, c.type);
        EXPECT_EQ(m.targetIp, kPeer);
        EXPECT_EQ(m.cmd, c.cmd);
        EXPECT_EQ(m.id, 0x0203);
        EXPECT_EQ(m.addr, c.addr);
        EXPECT_EQ(m.msg_dat.property_id, c.property);
        EXPECT_EQ(m.msg_dat.len, c.len);
        // A request is posted with result 1 already set, before any task has handled it.
        EXPECT_EQ(m.msg_dat.result, 1);
    }
}

// a command that is neither a property nor a transfer command: station traces its bytes as
// for a property command, tarvisk with its command and id
TEST_F(UdpIoServerHandler, OtherCommandsAreTracedAndDropped)
{
    const Bytes p = WithSum({0x04, 0xFF, 0xFF, 0x00, 0x2A});
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        Variant_Select(kind);
        SCOPED_TRACE(Variant().name);
        // Built inside the loop, so each variant is judged on its own traces alone.
        TraceCapture traces;
        api_udp_io_serverc_recv_callback(int32_t(kPeer), 0x1104, 0x0203, p.data(), int(p.size()));
        EXPECT_TRUE(Posted().empty());
        const bool tarvisk = kind == ProgramKind::Tarvisk;
        EXPECT_EQ(traces.Contains("[D]-[udp_io_server]-"), tarvisk);
        // 4356 is 0x1104 and 515 is 0x0203, the command and id passed in.
        EXPECT_EQ(traces.Contains("-------cmd = 4356, id = 515"), tarvisk);
        // Six bytes go in but the trace says 5: the sum byte is left out.
        EXPECT_EQ(traces.Contains("len = 5 pbuf = 04 ff ff 00 2a"), !tarvisk);
        EXPECT_TRUE(traces.Contains("04 ff ff 00 2a"));
    }
}

// only station has a heartbeat service that a transfer command feeds
TEST_F(UdpIoServerHandler, TransferCommandsCountAsAHeartBeatInStationOnly)
{
    UnitRoot_Fixture root;
    const Bytes p = WithSum({0, 0, 0, 0, 0, 0, 0, 0});
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        Variant_Select(kind);
        SCOPED_TRACE(Variant().name);
        // Timers and counter left by the first variant's pass would otherwise reach into the
        // second.
        OS_TimerResetForTest();
        HeartBeat_ResetForTest();
        // The service starts with a count of 2 from this file. A beat sets it to 0, so an
        // untouched 2 shows that no beat was counted.
        root.WriteFile(HEARTBEAT_DATA_FILE, "#HeartBeatRebootTimes = 2\r\n");
        ASSERT_EQ(IPHeartBeatServiceInit(), 0);
        api_udp_io_serverc_recv_callback(int32_t(kPeer), 0x3001, 1, p.data(), int(p.size()));
        EXPECT_EQ(HeartBeat_RebootTimes(), kind == ProgramKind::Station ? 0 : 2);
    }
    HeartBeat_ResetForTest();
    OS_TimerResetForTest();
}

TEST_F(UdpIoServerHandler, WrittenPasswordsAreNotTraced)
{
    TraceCapture traces;
    const Bytes pw = WithSum({0x02, 0xFF, 0xFF, 0x00, 62, 4, 0, 's', 'e', 'c', 'r'});
    api_udp_io_serverc_recv_callback(int32_t(kPeer), IO_CMD_WRITE, 1, pw.data(), int(pw.size()));
    udp_io_server_ResetForTest();  // each its own burst of receipt lines
    const Bytes other = WithSum({0x02, 0xFF, 0xFF, 0x00, 61, 2, 0, 'o', 'k'});
    api_udp_io_serverc_recv_callback(int32_t(kPeer), IO_CMD_WRITE, 2, other.data(), int(other.size()));
    // Property 62 (0x3e) is traced with its full length, 7 head bytes and 4 of data, but only the
    // head bytes are printed. Property 61 below is printed whole.
    EXPECT_TRUE(traces.Contains("len = 11 pbuf = 02 ff ff 00 3e 04 00"));
    EXPECT_FALSE(traces.Contains("73 65 63 72"));
    EXPECT_TRUE(traces.Contains("len = 9 pbuf = 02 ff ff 00 3d 02 00 6f 6b"));
    // Only the trace is shortened; both writes still reach the task.
    EXPECT_EQ(Posted().size(), 2u);
}

TEST_F(UdpIoServerHandler, QueuedDatagramsAreTakenApart)
{
    // a queued data packet: the sender's address at 4..7, cmd already in host order
    Bytes d = {0xA1, 0xF1, 22, 0x5A, 0xC6, 0x33, 0x64, 0x0B, 0x01, 0x11, 0x07, 0x00,
               0x01, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0, 0x99};
    // The sum is not checked at this point: 0x99 closes the packet although the bytes from offset
    // 8 add up to 0x1A, and the message is still posted.
    udp_io_server_udp_recv_anaylasis(nullptr, d.data(), int(d.size()));
    std::vector<Bytes> got = Posted();
    ASSERT_EQ(got.size(), 1u);
    IoRemote_S m;
    ASSERT_EQ(IoRemote_Unpack(got[0].data(), int(got[0].size()), &m), 0);
    EXPECT_EQ(m.targetIp, kPeer);
    EXPECT_EQ(m.cmd, 0x1101);
    EXPECT_EQ(m.id, 7);
    TraceCapture traces;
    // 11 bytes is one short of the 12 in front of the payload, so no command is taken from it.
    udp_io_server_udp_recv_anaylasis(nullptr, d.data(), 11);
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(traces.Contains("datagram of 11 bytes dropped"));
}

}  // namespace
