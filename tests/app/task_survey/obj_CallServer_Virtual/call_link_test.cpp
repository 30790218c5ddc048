// ctest: tsan
// The call link record and the status byte a link query is answered with.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/task_survey/obj_CallServer_Virtual/obj_CallServer_Virtual.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The packed record is one status byte followed by three addresses of eight bytes each, 1 + 3 * 8
// = 25. An address is written field by field: gateway id low byte first, the four ip bytes, rt,
// code. So gateway id 0x0102 appears as 2, 1 and ip 0x0A0B0C0D as 0D 0C 0B 0A.
TEST(CallLink, RecordPacksAsTwentyFiveBytes)
{
    CallLink_ResetForTest();
    Set_IPCallLink_Status(CLink_AsBeCalled);
    const Global_Addr_Stru src = {.gatewayid = 7, .ip = int32_t(0x0A0B0C0D), .rt = 1, .code = 2};
    const Global_Addr_Stru dst = {.gatewayid = 0x0102, .ip = 0, .rt = 0, .code = 9};
    const Global_Addr_Stru moved = {.gatewayid = 3, .ip = 0, .rt = 0, .code = 4};
    Set_IPCallLink_Data(CLINK_DATA_SOURCE, &src);
    Set_IPCallLink_Data(CLINK_DATA_TARGET, &dst);
    Set_IPCallLink_Data(CLINK_DATA_TRANSFERRED, &moved);
    Set_IPCallLink_Data(3, &src);  // no such kind: ignored
    Set_IPCallLink_Data(-1, &src);

    uint8_t out[IP_CALL_LINK_LEN];
    ASSERT_EQ(IP_CALL_LINK_LEN, CallLink_Pack(Get_IPCallLink_Run(), out, sizeof out));
    const Bytes want = {2,                                  // status
                        7, 0, 0x0D, 0x0C, 0x0B, 0x0A, 1, 2,  // the call's source
                        2, 1, 0, 0, 0, 0, 0, 9,              // its target
                        3, 0, 0, 0, 0, 0, 0, 4};             // the transferred device
    EXPECT_EQ(want, Bytes(out, out + sizeof out));
    // A buffer one byte short is refused with -1 as a whole; Unpack below treats a short input the
    // same way.
    EXPECT_EQ(-1, CallLink_Pack(Get_IPCallLink_Run(), out, IP_CALL_LINK_LEN - 1));

    IP_Call_Link_Run_Stru back;
    ASSERT_EQ(0, CallLink_Unpack(out, sizeof out, &back));
    EXPECT_TRUE(GlobalAddr_Equal(src, back.BeCalled_Data.Call_Source));
    EXPECT_EQ(-1, CallLink_Unpack(out, IP_CALL_LINK_LEN - 1, &back));

    // The getters copy the address out into the caller's struct, so one variable can serve for
    // both reads.
    Global_Addr_Stru a;
    Get_IPCallLink_Source_GlobalAddr(&a);
    EXPECT_TRUE(GlobalAddr_Equal(src, a));
    Get_IPCallLink_Target_GlobalAddr(&a);
    EXPECT_TRUE(GlobalAddr_Equal(dst, a));
    EXPECT_EQ(CLink_AsBeCalled, Get_IPCallLink_Status());
}

// One thread writes while the other reads the same address. The two written values differ in every
// field, so a mixture of them equals neither, and a single comparison against both finds a torn
// read. The all-zero address is accepted too, because the reader may get in before the writer's
// first store after the reset.
TEST(CallLink, ReadersNeverSeeHalfAnAddress)
{
    CallLink_ResetForTest();
    const Global_Addr_Stru a = {.gatewayid = 1, .ip = 1, .rt = 1, .code = 1};
    const Global_Addr_Stru b = {.gatewayid = 0xFFFF, .ip = -1, .rt = 0xFF, .code = 0xFF};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; i++) Set_IPCallLink_Data(CLINK_DATA_TARGET, i & 1 ? &a : &b);
    });
    bool torn = false;
    for (int i = 0; i < 20000 && !torn; i++) {
        Global_Addr_Stru r;
        Get_IPCallLink_Target_GlobalAddr(&r);
        torn = !GlobalAddr_Equal(r, a) && !GlobalAddr_Equal(r, b) && !GlobalAddr_Equal(r, Global_Addr_Stru{});
    }
    // The writer loops until it sees this flag, so it has to be set before the join or the join
    // would never return.
    stop = true;
    writer.join();
    EXPECT_FALSE(torn);
}

// What the two fake checks saw. Both write the same pair, and each table case resets it before its
// call.
int g_checks;
int g_check_addr;
int DeviceAnswers(uint16_t addr)
{
    g_checks++;
    g_check_addr = addr;
    return 0;
}
int DeviceSilent(uint16_t addr)
{
    g_checks++;
    g_check_addr = addr;
    return -1;
}

// With rt and code both 0 no device is named and the stored byte comes back untouched. Otherwise
// extend mode 2 clears bit 7 without asking, and the other modes tried here ask the device:
// silence sets the bit, an answer clears it. So 0x83 with an answering device becomes 0x03, and
// 0x01 with a silent one becomes 0x81.
TEST(CallLink, AnswerStatusBitSeven)
{
    struct Case {
        const char* name;
        uint8_t stored;
        uint8_t rt, code;
        int extend_mode;
        int (*check)(uint16_t);
        uint8_t want;
        bool checked;
    };
    const Case cases[] = {
        {"no_device_named_keeps_the_byte", 0x81, 0, 0, 1, DeviceSilent, 0x81, false},
        {"no_device_named_mode2", 0x85, 0, 0, 2, DeviceSilent, 0x85, false},
        {"silent_device_mode1_sets", 0x01, 0, 5, 1, DeviceSilent, 0x81, true},
        {"silent_device_mode0_sets", 0x00, 1, 1, 0, DeviceSilent, 0x80, true},
        {"silent_device_mode3_sets", 0x02, 0, 7, 3, DeviceSilent, 0x82, true},
        {"answering_device_clears", 0x83, 0, 5, 1, DeviceAnswers, 0x03, true},
        {"mode2_clears_without_a_check", 0x81, 0, 100, 2, DeviceSilent, 0x01, false},
        {"mode2_idle", 0x00, 0, 100, 2, DeviceSilent, 0x00, false},
        {"unknown_mode_checks", 0x00, 0, 3, 4, DeviceSilent, 0x80, true},
    };
    for (const Case& c : cases) {
        g_checks = 0;
        // The check is handed an unsigned 16-bit address, so -1 cannot be mistaken for one that
        // was passed.
        g_check_addr = -1;
        EXPECT_EQ(c.want, CallLink_AnswerStatus(c.stored, c.rt, c.code, c.extend_mode, c.check)) << c.name;
        EXPECT_EQ(c.checked ? 1 : 0, g_checks) << c.name;
        if (c.checked) {
            // The checked address is rt * 32 + code: rt 1, code 1 gives 33.
            EXPECT_EQ(c.rt * 32 + c.code, g_check_addr) << c.name;
        }
    }
}

// This variant differs in two ways. In mode 1 an answer leaves bit 7 as stored, so 0x83 stays 0x83
// instead of becoming 0x03. In the other modes listed the result is 0 whatever was stored. The "no
// room named" rule comes first, which is why 0x81 survives even in mode 0.
TEST(CallLink, TheTestProgramsAnswerStatus)
{
    struct Case {
        const char* name;
        uint8_t stored;
        uint8_t rt, code;
        int extend_mode;
        int (*check)(uint16_t);
        uint8_t want;
    };
    const Case cases[] = {
        {"no_room_named_keeps_the_byte", 0x81, 0, 0, 0, DeviceSilent, 0x81},
        {"mode1_silent_room_sets", 0x01, 0, 5, 1, DeviceSilent, 0x81},
        {"mode1_answering_room_keeps_bit7", 0x83, 0, 5, 1, DeviceAnswers, 0x83},
        {"mode1_busy_as_recorded", 0x02, 0, 5, 1, DeviceAnswers, 0x02},
        // a busy unit looks free outside extend mode 1
        {"mode0_busy_reads_free", 0x01, 0, 5, 0, DeviceSilent, 0x00},
        {"mode2_busy_reads_free", 0x85, 0, 100, 2, DeviceSilent, 0x00},
        {"mode3_reads_free", 0x02, 1, 1, 3, DeviceSilent, 0x00},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, CallLink_AnswerStatus_SingleCaller(c.stored, c.rt, c.code, c.extend_mode, c.check)) << c.name;
}

// The fixed part is 26 bytes: head 4, two call types, two addresses of 8, and the extra length as
// four bytes at offset 22. Three extra bytes therefore give 29.
TEST(CallServerMessage, PackClampsTheExtraBytes)
{
    CALLSERVER_STRU m{};
    m.msg_head = {111, 10, CallServer_Msg_TransferReq, 0};
    m.yqcall_type = 1;
    m.ipcall_type = 2;
    m.s_addr = {.gatewayid = 5, .ip = 0, .rt = 1, .code = 2};
    for (int i = 0; i < CALLSERVER_EXT_MAX; i++) m.ext_buf[i] = uint8_t(i + 1);
    uint8_t out[CALLSERVER_MAX_LEN];
    m.ext_len = 3;
    ASSERT_EQ(29, CallServerMsg_Pack(m, out, sizeof out));
    const Bytes want = {111, 10, 25, 0, 1, 2, 5, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(want, Bytes(out, out + 29));
    // Both the bytes sent and the length field are clamped, so the field matches what follows it:
    // 25 turns into 20, and -4 into 0.
    m.ext_len = 25;
    EXPECT_EQ(CALLSERVER_MAX_LEN, CallServerMsg_Pack(m, out, sizeof out));
    EXPECT_EQ(20, out[22]);
    m.ext_len = -4;
    EXPECT_EQ(CALLSERVER_FIXED_LEN, CallServerMsg_Pack(m, out, sizeof out));
    EXPECT_EQ(0, out[22]);
    // One extra byte needs 27 bytes of room, one more than this size.
    m.ext_len = 1;
    EXPECT_EQ(-1, CallServerMsg_Pack(m, out, CALLSERVER_FIXED_LEN));

    CALLSERVER_STRU back;
    m.ext_len = 3;
    CallServerMsg_Pack(m, out, sizeof out);
    ASSERT_EQ(0, CallServerMsg_Unpack(out, 29, &back));
    EXPECT_EQ(3, back.ext_len);
    EXPECT_EQ(3, back.ext_buf[2]);
    ASSERT_EQ(0, CallServerMsg_Unpack(out, 27, &back));  // claims 3, 1 came
    EXPECT_EQ(1, back.ext_len);
    EXPECT_EQ(-1, CallServerMsg_Unpack(out, CALLSERVER_FIXED_LEN - 1, &back));
}

}  // namespace
