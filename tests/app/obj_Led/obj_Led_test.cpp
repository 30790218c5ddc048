/*
 * Checks the byte layout of LED messages and of serial-link messages, and the codes returned when
 * packing or sending is refused. The LED cases run from a table: each message is packed into a new
 * buffer and compared with its nine expected bytes. The serial case fills one message by hand,
 * then shrinks the buffer or raises the length to provoke -1.
 */
#include "app/obj_Led/obj_Led.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/vdp_uart.h"

namespace {

struct PackCase {
    const char* name;
    MsgLed_ForUartTrans msg;
    std::vector<uint8_t> bytes;
};

const PackCase kPack[] = {
    {"power_on_from_control_task",
     {{OBJ_ID_LED, 10, 1, 0}, LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0},
     {118, 10, 1, 0, 0, 1, 8, 0, 0}},
    {"debug_end_all_for_35", {{OBJ_ID_LED, 0, 1, 0}, LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35},
     {118, 0, 1, 0, 3, 3, 15, 35, 0}},
    {"time_is_little_endian", {{OBJ_ID_LED, 0, 1, 0}, LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_NET, 0x1234},
     {118, 0, 1, 0, 1, 2, 2, 0x34, 0x12}},
};

TEST(ObjLed, PacksNineBytes)
{
    for (const auto& c : kPack) {
        SCOPED_TRACE(c.name);
        uint8_t out[MSG_LED_LEN];
        ASSERT_EQ(MSG_LED_LEN, MsgLed_Pack(c.msg, out, MSG_LED_LEN));
        EXPECT_EQ(std::vector<uint8_t>(out, out + MSG_LED_LEN), c.bytes);
    }
    // One byte short of the nine needed: the packer must return -1, not a shorter length.
    uint8_t small[8];
    EXPECT_EQ(-1, MsgLed_Pack(kPack[0].msg, small, int(sizeof small)));
}

TEST(ObjLed, DroppedWhileTheLinkHasNoQueue)
{
    VdpUart_ResetForTest();
    EXPECT_EQ(1, API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0));
}

TEST(UartMsg, PacksHeadAndPayloadOnly)
{
    UART_MSG_TYPE m{};
    m.head = {100, 100, 80, 0};
    m.len = 2;
    m.pbuf[0] = 0xAA;
    m.pbuf[1] = 0xBB;
    m.pbuf[2] = 0xCC;  // past len: not sent
    uint8_t out[8];
    // Four head bytes plus len = 2 payload bytes make 6, so a capacity of 5 is refused below.
    ASSERT_EQ(6, UartMsg_Pack(m, out, int(sizeof out)));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{100, 100, 80, 0, 0xAA, 0xBB}));
    EXPECT_EQ(-1, UartMsg_Pack(m, out, 5));
    m.len = UART_MSG_PAYLOAD_BYTES + 1;
    uint8_t big[300];
    EXPECT_EQ(-1, UartMsg_Pack(m, big, int(sizeof big)));
}

}  // namespace
