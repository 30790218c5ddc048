/*
 * Turns one LED change into nine bytes and queues them for the co-processor; the fields are
 * written one by one, so struct padding and host byte order do not reach the wire.
 */
#include "app/obj_Led/obj_Led.h"

#include <pthread.h>

#include "app/task_table.h"
#include "app/vdp_uart.h"

int MsgLed_Pack(const MsgLed_ForUartTrans& m, uint8_t* out, int out_size)
{
    if (!out || out_size < MSG_LED_LEN) return -1;
    VdpMsgHead_Pack(m.msg_head, out);
    out[4] = m.sbuStatus;
    out[5] = m.status;
    out[6] = m.select;
    // Low byte first: a time of 300 (0x012C) goes out as 2C 01.
    out[7] = uint8_t(m.time & 0xFF);
    out[8] = uint8_t(m.time >> 8);
    return MSG_LED_LEN;
}

int API_LedControl(int mode, int pattern, int leds, int time)
{
    MsgLed_ForUartTrans m;
    m.msg_head.msg_target_id = OBJ_ID_LED;
    m.msg_head.msg_source_id = uint8_t(GetMsgIDAccordingPid(pthread_self()));
    m.msg_head.msg_type = 1;
    m.msg_head.msg_sub_type = 0;
    m.sbuStatus = uint8_t(mode);
    m.status = uint8_t(pattern);
    m.select = uint8_t(leds);
    m.time = uint16_t(time);
    uint8_t bytes[MSG_LED_LEN];
    MsgLed_Pack(m, bytes, int(sizeof bytes));
    return vdp_uart_send_data(bytes, MSG_LED_LEN);
}
