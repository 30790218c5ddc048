// The unit's four LEDs, driven by the co-processor's LED object: one message per change.
#pragma once

#include <cstdint>

#include "os/vdp_task.h"

constexpr uint8_t OBJ_ID_LED = 118;  // the co-processor's LED object
constexpr int MSG_LED_LEN = 9;

// mode: normal for operating states, the debug modes for a service display
enum LedSbuStatus_TypeDef : uint8_t {
    LED_SBU_NORMAL = 0,
    LED_SBU_DEBUG_START = 1,
    LED_SBU_DEBUG_GOING = 2,
    LED_SBU_DEBUG_END = 3,
};

// pattern
enum LedStatus_TypeDef : uint8_t {
    LED_STATUS_LightOFF = 0,
    LED_STATUS_LightON = 1,
    LED_STATUS_FastFlashing = 2,
    LED_STATUS_NormalFlashing = 3,
    LED_STATUS_ShortIrregularFlashing = 4,
    LED_STATUS_LongIrregularFlashing = 5,
};

// bit mask of LEDs
enum LedSelect_TypeDef : uint8_t {
    LED_INUSE = 1,
    LED_NET = 2,
    LED_VIDEO = 4,
    LED_POWER = 8,
    LED_ALL = 15,
};

// the message on the serial link (in-memory view; packed byte by byte)
struct MsgLed_ForUartTrans {
    VDP_MSG_HEAD msg_head;  // {118, source task, 1, 0}
    uint8_t sbuStatus;      // mode
    uint8_t status;         // pattern
    uint8_t select;         // LED mask
    uint16_t time;          // little-endian on the wire; 0 = no limit
};

// the 9 message bytes into out; MSG_LED_LEN, or -1 when out_size is too small
int MsgLed_Pack(const MsgLed_ForUartTrans& m, uint8_t* out, int out_size);

// sends the pattern for the LEDs to the co-processor, stamped with the calling thread's task
// id (0 from a thread that is no task); returns at once, expects no answer. 0 handed to the
// link, 1 dropped (the link's queue is full or missing)
int API_LedControl(int mode, int pattern, int leds, int time);
