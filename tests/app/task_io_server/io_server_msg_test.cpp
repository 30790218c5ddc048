/*
 * Pins the byte layouts of the serial and UDP messages and the property descriptors against arrays
 * written out by hand. A typical case packs a struct, compares length and bytes, unpacks the same
 * buffer and then repeats a call with too few bytes or too little room. The serial structs are
 * little-endian and the UDP address and property fields big-endian, so a swapped field shows at
 * once. Every test fills its own local buffers and needs no other test to run first.
 */
#include "app/task_io_server/io_server_msg.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/task_io_server/io_property.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(IoServerMsg, RemoteMessageLayoutIsLittleEndianWithValueBehind23Bytes)
{
    // The braces zero the struct, so value bytes behind the two set below are 0 rather than stack
    // contents.
    IoRemote_S m{};
    m.head = {101, 10, 2, 0};
    m.targetIp = 0x0A6433C6;  // 198.51.100.10 as s_addr holds it on this unit
    m.cmd = 0x1102;
    m.id = 0x0304;
    m.addr = 0xFFFF;
    m.msg_dat = {.property_id = 0x0102, .len = 2, .startIndex = 5, .result = 1, .ptr_data = {0x34, 0x12}};
    uint8_t out[IO_REMOTE_MAX_LEN];
    // 4 head + 4 address + 4 cmd + 4 id + 2 addr + 2 property + 1 len + 1 start + 1 result = 23,
    // and the 2 value bytes make 25.
    ASSERT_EQ(IoRemote_Pack(m, out, sizeof out), 25);
    const Bytes want = {101, 10, 2, 0, 0xC6, 0x33, 0x64, 0x0A, 0x02, 0x11, 0, 0, 0x04, 0x03, 0, 0,
                        0xFF, 0xFF, 0x02, 0x01, 2, 5, 1, 0x34, 0x12};
    EXPECT_EQ(Bytes(out, out + 25), want);

    IoRemote_S back;
    int vb = -1;
    ASSERT_EQ(IoRemote_Unpack(out, 25, &back, &vb), 0);
    EXPECT_EQ(vb, 2);
    EXPECT_EQ(back.targetIp, m.targetIp);
    EXPECT_EQ(back.cmd, 0x1102);
    EXPECT_EQ(back.msg_dat.property_id, 0x0102);
    EXPECT_EQ(back.msg_dat.ptr_data[1], 0x12);
    EXPECT_EQ(back.msg_dat.ptr_data[2], 0);  // what did not come reads as 0

    // 22 bytes stop just before the result byte at offset 22, so the fixed part is incomplete.
    EXPECT_EQ(IoRemote_Unpack(out, 22, &back), -1);  // a field would be missing
    EXPECT_EQ(IoRemote_Pack(m, out, 24), -1);        // no room for the value
    m.msg_dat.len = 200;                             // never more than the value area
    EXPECT_EQ(IoRemote_Pack(m, out, sizeof out), IO_REMOTE_MAX_LEN);
}

TEST(IoServerMsg, UdpAnswerOfPropertyZeroCarriesItsValueBigEndian)
{
    IoUdpAnswer a{.cmd_low = 0x81, .addr = 0xFFFF, .property_id = 0, .len = 2, .startIndex = 0, .result = 0,
                  .value = {0x00, 0x37}};
    uint8_t out[40];
    // 1 command + 2 address + 2 property + 1 len + 1 start + 1 result = 8 fixed bytes, then the 2
    // value bytes.
    ASSERT_EQ(IoUdpAnswer_Pack(a, out, sizeof out), 10);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0x81, 0xFF, 0xFF, 0x00, 0x00, 2, 0, 0, 0x00, 0x37}));

    IoUdpAnswer b;
    // 11 bytes are passed but the len field says 2, so the extra byte at offset 10 is not taken as
    // value.
    ASSERT_EQ(IoUdpAnswer_Unpack(out, 11, &b), 0);  // with its sum byte behind
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(b.value[1], 0x37);
    // Byte 5 is the len field. Of the 10 bytes passed, 8 are fixed, so a claimed 28 comes back as
    // 2.
    out[5] = 28;  // a length beyond the bytes that came is cut to them
    ASSERT_EQ(IoUdpAnswer_Unpack(out, 10, &b), 0);
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(IoUdpAnswer_Unpack(out, 7, &b), -1);
}

TEST(IoServerMsg, UdpRequestsAndFactoryLayouts)
{
    uint8_t out[64];
    // a read is 9 bytes: two value bytes that carry nothing
    ASSERT_EQ(IoUdpRequest_Pack(IO_CMD_READ, 0x0102, 22, 4, 0, nullptr, out, sizeof out), 9);
    EXPECT_EQ(Bytes(out, out + 9), (Bytes{0x01, 0x01, 0x02, 0x00, 22, 4, 0, 0, 0}));
    const uint8_t v[3] = {'a', 'b', 'c'};
    // A write is 7 fixed bytes plus its 3 value bytes, 10 in all; with a 9-byte buffer the call
    // below fails instead of cutting the text.
    ASSERT_EQ(IoUdpRequest_Pack(IO_CMD_WRITE, 0xFFFF, 1, 3, 0, v, out, sizeof out), 10);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0x02, 0xFF, 0xFF, 0x00, 1, 3, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(IoUdpRequest_Pack(IO_CMD_WRITE, 0xFFFF, 1, 3, 0, v, out, 9), -1);

    ASSERT_EQ(IoUdpFactoryRequest_Pack(0xFFFF, out), 3);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x03, 0xFF, 0xFF}));
    ASSERT_EQ(IoUdpFactoryAnswer_Pack(0x0102, 1, out), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x83, 0x01, 0x02, 0, 0, 0, 0, 1}));
    // The result is the last of the 8 bytes, so 7 bytes give -1, which cannot be mistaken for a
    // result of 1.
    EXPECT_EQ(IoUdpFactoryAnswer_Result(out, 8), 1);
    EXPECT_EQ(IoUdpFactoryAnswer_Result(out, 7), -1);
}

TEST(IoServerMsg, ReceivedCommandNeedsItsFixedFields)
{
    const Bytes read = {0x01, 0xFF, 0xFF, 0x00, 22, 4, 0, 0x00, 0x00};
    UDP_IO_CMD_t c;
    ASSERT_EQ(UdpIoCmd_Unpack(read.data(), int(read.size()), UDP_IO_CMD_HEAD_LEN, &c), 0);
    EXPECT_EQ(c.device_address, 0xFFFF);
    EXPECT_EQ(c.property_id, 22);
    // bytes is the count asked for in the message, while data_len is what really followed the
    // fixed part: 9 - 7 = 2.
    EXPECT_EQ(c.bytes, 4);
    EXPECT_EQ(c.data_len, 2);
    EXPECT_EQ(UdpIoCmd_Unpack(read.data(), 6, UDP_IO_CMD_HEAD_LEN, &c), -1);
    // The third argument is the least length accepted, so the same parser serves the 3-byte reset
    // and the longer read.
    EXPECT_EQ(UdpIoCmd_Unpack(read.data(), 3, 3, &c), 0);  // a factory reset names only the device
    EXPECT_EQ(UdpIoCmd_Unpack(read.data(), 2, 3, &c), -1);
}

TEST(IoServerMsg, VariableValueAndTableLayouts)
{
    KnxVar_S v{.type = 0x0201, .len = 3, .data = {'x', 'y', 'z'}};
    uint8_t out[KNX_VAR_LEN];
    // 2 type bytes, len, a zero byte, then the 24-byte value area: 28 whatever len says.
    ASSERT_EQ(KnxVar_Pack(v, out), 28);
    EXPECT_EQ(Bytes(out, out + 7), (Bytes{0x01, 0x02, 3, 0, 'x', 'y', 'z'}));
    KnxVar_S w;
    // 6 bytes carry 'x' and 'y' only. len still reports 3 as sent, so a reader must expect a zero
    // in the missing place.
    ASSERT_EQ(KnxVar_Unpack(out, 6, &w), 0);
    EXPECT_EQ(w.len, 3);
    EXPECT_EQ(w.data[2], 0);  // cut where the bytes ended
    EXPECT_EQ(KnxVar_Unpack(out, 3, &w), -1);

    REMOTE_TABLE_CMD_RSP r{};
    r.tab_type = 7;
    r.opt_cmd = 3;
    r.ip_state = 1;
    r.dev_state = 255;
    r.ip_table_value[0] = 0xAA;
    r.dev_table_value[DEV_TABLE_T_LEN - 1] = 0xBB;
    uint8_t rsp[REMOTE_TABLE_CMD_RSP_LEN];
    ASSERT_EQ(RemoteTableRsp_Pack(r, rsp, sizeof rsp), 81);
    EXPECT_EQ(rsp[4], 0xAA);
    EXPECT_EQ(rsp[80], 0xBB);
    REMOTE_TABLE_CMD_REQ q;
    // The number starts at byte 2, low byte first: 0x10, 0x27 is 0x2710 = 10000.
    const uint8_t req[20] = {0, 5, 0x10, 0x27, 0, 0};
    ASSERT_EQ(RemoteTableReq_Unpack(req, 20, &q), 0);
    EXPECT_EQ(RemoteTableReq_Int(q), 10000);
    EXPECT_EQ(RemoteTableReq_Unpack(req, 19, &q), -1);
}

TEST(IoProperty, DescriptorsGiveAddressSizeAndRange)
{
    struct Row {
        int id;
        IoKind kind;
        int size;
        uint32_t min, max;
    };
    const Row rows[] = {
        {0, IoKind::Number, 2, 0, 0xFFFF},     {1, IoKind::Text, 15, 0, 0},      {7, IoKind::Number, 4, 0, 0xFFFFFFFF},
        {8, IoKind::Number, 3, 0, 0xFFFFFF},   {21, IoKind::Text, 18, 0, 0},     {24, IoKind::Number, 1, 1, 20},
        {35, IoKind::Number, 1, 3, 255},       {49, IoKind::Number, 2, 6, 600},  {53, IoKind::Var, 28, 0, 0},
        {54, IoKind::Number, 1, 0, 10},        {56, IoKind::Number, 1, 0, 10},   {57, IoKind::Number, 1, 0, 24},
        {62, IoKind::Text, 20, 0, 0},          {64, IoKind::Number, 1, 0, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const INFO* d = IoProperty_Info(r.id);
        ASSERT_NE(d, nullptr);
        // Addresses follow the id without gaps, so id 53 sits at 0x808001 + 0x35 = 0x808036.
        EXPECT_EQ(d->address, 0x808001u + uint32_t(r.id));
        EXPECT_EQ(d->kind, r.kind);
        EXPECT_EQ(IoProperty_Size(r.id), r.size);
        if (r.kind == IoKind::Number) {
            EXPECT_EQ(d->min, r.min);
            EXPECT_EQ(d->max, r.max);
        }
    }
    // 65 is the first id past the last row above and -1 lies before the first; both must give
    // null, and the size lookup must give 0 for such an id.
    EXPECT_EQ(IoProperty_Info(65), nullptr);
    EXPECT_EQ(IoProperty_Info(-1), nullptr);
    EXPECT_EQ(IoProperty_Size(65), 0);
}

TEST(IoProperty, StoredNumbersParseAsHexAfter0xElseDecimal)
{
    struct Case {
        const char* text;
        int rc;
        uint32_t value;
    };
    // Blanks and line ends around a number are accepted, other trailing characters are not.
    // 0xffffffff is the largest value; 0x100000000 and 4294967296 are the same number, one too
    // large for 32 bits.
    const Case cases[] = {
        {"0x0037", 0, 55},      {"7", 0, 7},           {"0x1234", 0, 0x1234}, {"0xffffffff", 0, 0xFFFFFFFF},
        {" 12 ", 0, 12},        {"0x", -1, 0},         {"", -1, 0},           {"abc", -1, 0},
        {"-1", -1, 0},          {"12x", -1, 0},        {"0x100000000", -1, 0}, {"4294967296", -1, 0},
        {"0x0c\r\n", 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t v = 0;
        EXPECT_EQ(IoProperty_ParseNumber(c.text, &v), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value);
        }
    }
}

}  // namespace
