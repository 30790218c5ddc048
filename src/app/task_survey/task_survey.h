// The control task (task 10): the hub of the station. It forwards every message addressed to
// another task into that task's request queue unchanged, and dispatches the messages addressed
// to itself: commands from the port-25000 instance (source 13) to its command filter and then
// to the call-command analyzer, system messages of other tasks and the co-processor to its
// sundry handler.
#pragma once

#include <cstdint>

#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"

constexpr int SURVEY_CMD_NOT_ANALYZED = 0x1004;  // reaches the filter only

// one command the control task acts on itself, with its owner's handler
typedef void (*UdpSurveyFilterHandler)(const UDP_MSG_TYPE& msg);
struct UdpSurveyFilterRow {
    uint16_t cmd;
    UdpSurveyFilterHandler handler;
};

// one system message type, with its owner's handler: (message, length as received; from the
// co-processor the length counts the trailing sum byte)
typedef void (*SurveySundryHandler)(const uint8_t* msg, int len);
struct SurveySundryRow {
    uint8_t msg_type;
    SurveySundryHandler handler;
};

// the call-command analyzer: (peer node id, peer address, cmd, id, payload, len)
typedef void (*ZafUnicastCmdAnalyzer)(uint16_t node_id, int32_t target_ip, int cmd, int id, const uint8_t* pbuf,
                                      int len);

// starts survey_mesg_task as task 10 over the queues made at start-up; 0, or -1 when the
// queues are missing or the thread cannot start
int zaf_TaskInit_survey(void);
// the control task's thread: start work, then its request queue until the run flag is cleared
void* survey_mesg_task(void* task);
// routing of one message from the control task's queue (on its thread)
void survey_mesg_data_process(uint8_t* msg, int len);
// dispatch of one message addressed to task 10
void survey_sys_message_processing(const uint8_t* msg, int len);
// the command filter: the handler of the command's row, if it has one
void UdpSurvey_Filter_Prcessing(const UDP_MSG_TYPE& msg);
// hands a command to the call-command analyzer (every command but 0x1004)
void UdpSurvey_idle_Prcessing(const UDP_MSG_TYPE& msg);
// the system messages: the handler of the type's row, if it has one
void Survey_SundryMsg_Process(const uint8_t* msg, int len);

// installs the call-command analyzer (null: commands are not analyzed); any thread
void Survey_SetUnicastCmdAnalyzer(ZafUnicastCmdAnalyzer analyzer);

// the rows the control task's tables hold (survey_msg_tables.cpp)
const UdpSurveyFilterRow* Survey_FilterRows(int* count);
const SurveySundryRow* Survey_SundryRows(int* count);

// ---- tests ----
// dispatch through these rows instead of the unit's own (null: the unit's own again)
void Survey_UseRowsForTest(const UdpSurveyFilterRow* filter, int filter_count, const SurveySundryRow* sundry,
                           int sundry_count);
// called in place of a row's handler with the message and that handler (null members: the
// handlers run again), to see which owner each command and type reaches without running it
struct SurveyRowSpy {
    void (*filter)(const UDP_MSG_TYPE& msg, UdpSurveyFilterHandler handler);
    void (*sundry)(const uint8_t* msg, int len, SurveySundryHandler handler);
};
void Survey_SpyRowsForTest(const SurveyRowSpy* spy);
// stops and joins the control task's thread, forgets the analyzer, test rows and spy
void Survey_ResetForTest(void);
