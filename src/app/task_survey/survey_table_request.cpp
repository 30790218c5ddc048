/*
 * Uses byte 3 of a request to pick one call from the environment's work table and runs it on the
 * caller's thread, between setting the power LED flashing and setting it steady.
 */
#include "app/task_survey/survey_table_request.h"

#include "app/obj_Led/obj_Led.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "os/vdp_task.h"

namespace {

// Fits the clock sync to the table's int signature; the constant 0 keeps it from being traced as
// nothing pushed.
int ClockSync(void)
{
    Rtc_Sync_Request();
    return 0;
}

}  // namespace

const TableRequestEnv TABLE_REQUEST_UNIT_ENV = {
    .uart_rsp = API_Send_BusinessRsp_ByUart,
    .led = API_LedControl,
    .work = {ReqImGlMapTb_Process, ReqDsAllTb_Process, ReqDs1Tb_Process, ReqDs2Tb_Process, ReqDs3Tb_Process,
             ReqDs4Tb_Process, ReqImTb_Process, ClockSync},
};

void SurveyTableRequest_Process(const TableRequestEnv* env, const uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    const uint8_t sub = msg[3];
    // sub is unsigned, so this one test keeps work[sub] in range: 7 reaches ClockSync, 8 is not
    // even answered.
    if (sub >= TABLE_REQUEST_SUBS) return;
    // Sub 3 is answered as 0xED03; a failed answer does not stop the work.
    if (env->uart_rsp(msg[1], MSG_ID_SURVEY, TABLE_REQUEST_RSP_TYPE << 8 | sub, nullptr, 0) != 0)
        TRACE_E("table request %u: answer not sent", sub);
    env->led(LED_SBU_NORMAL, LED_STATUS_LongIrregularFlashing, LED_POWER, 0);
    // -1 also while the list is being received: the answer is sent all the same
    if (env->work[sub]() != 0) TRACE_E("table request %u: nothing pushed", sub);
    env->led(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
}

void Survey_TableRequest(const uint8_t* msg, int len) { SurveyTableRequest_Process(&TABLE_REQUEST_UNIT_ENV, msg, len); }
