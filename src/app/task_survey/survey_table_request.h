// The co-processor's table request (the control task's message 109): it asks the unit to push
// one of its lists again, or to sync the clock. It is answered at once, before the work.
#pragma once

#include <cstdint>

constexpr uint8_t TABLE_REQUEST_MSG_TYPE = 109;
constexpr uint8_t TABLE_REQUEST_RSP_TYPE = 0xED;
constexpr int TABLE_REQUEST_SUBS = 8;

// What the handler calls outside itself: the unit's modules, or a test's fakes.
struct TableRequestEnv {
    int (*uart_rsp)(int target_id, int source_id, int cmd_type, const void* data, int length);
    int (*led)(int mode, int pattern, int leds, int time);
    int (*work[TABLE_REQUEST_SUBS])(void);  // by sub-type
};
extern const TableRequestEnv TABLE_REQUEST_UNIT_ENV;

// sub 0 to 7: {source, 10, 0xED, sub} first, then the power LED long irregular flashing, the
// sub's work and the power LED on; other subs: nothing
void SurveyTableRequest_Process(const TableRequestEnv* env, const uint8_t* msg, int len);
// the control task's row 109 (unit env)
void Survey_TableRequest(const uint8_t* msg, int len);
