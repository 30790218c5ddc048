/*
 * Carries out the test program's debug keys, factory reset, camera-on notice and time sync. The
 * logic reaches the hardware and the other modules through the function pointers of a
 * SurveyDebugEnv, so the same steps can run against the unit or against substitutes. The Survey_
 * functions at the end have the signature the dispatch rows need and pass in the unit's table. The
 * time sync takes another path: it sits in the work list of the table request and is reached
 * through SurveyTableRequest_Process.
 */
#include "app/task_survey/survey_debug_key.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include "app/obj_Led/obj_Led.h"
#include "app/obj_TableDispatch/obj_TableDispatch.h"
#include "app/task_io_server/obj_ResourceTable.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_monitor/camera_control.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/debug_led.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/vdp_uart.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"

namespace {

constexpr int RESOURCE_TABLE_FIRST = 1000;
// Inclusive: the loop in CheckTableIsExist covers 15 ids, 1000 to 1014.
constexpr int RESOURCE_TABLE_LAST = 1014;

void PauseMs(int ms) { usleep(useconds_t(ms) * 1000); }
int UnitFactoryDefault(void) { return API_io_server_UDP_to_invite_factoryDefault(MSG_ID_SURVEY, -1, 0xFFFF); }
// The env pointer returns nothing, so a refusal is traced here and the caller cannot react to it.
void UnitCameraOn(void)
{
    if (API_Camera_On() != 0) TRACE_E("camera on: refused");
}

// Binds the unit's env, because the work list takes functions without arguments.
int TimeSyncUnit(void) { return SurveyTimeServerSync(&SURVEY_DEBUG_UNIT_ENV); }

}  // namespace

const SurveyDebugEnv SURVEY_DEBUG_UNIT_ENV = {
    .led = API_LedControl,
    .discovery = DeviceManageDiscorvery,
    .debug_led = DebugLedStart,
    .ring_request = RingRequest,
    .check_tables = CheckTableIsExist,
    .tip_request = TipRequest,
    .pause_ms = PauseMs,
    .set_node_id = API_SetLocalIpNodeId,
    .factory_default = UnitFactoryDefault,
    .resource_clear = API_ResourceTb_ClearWithFail,
    .net_request = NetManageRequestFromN329ToStm32,
    .camera_on = UnitCameraOn,
    .time_sync = sync_time_from_sntp_server,
};

void SurveyDebugKey_Process(const SurveyDebugEnv* env, const uint8_t* msg, int len)
{
    // Guards the read of msg[3], which picks the action.
    if (len < VDP_MSG_HEAD_LEN) return;
    switch (msg[3]) {
    case DEBUG_KEY_DISCOVERY:
        env->led(LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15);
        env->discovery();
        break;
    case DEBUG_KEY_LOCATE:
        env->debug_led(DEBUG_KEY_LED_SHOW_SECONDS);
        env->ring_request();
        env->led(LED_SBU_DEBUG_GOING, LED_STATUS_LightON, LED_POWER, 0);
        env->led(LED_SBU_DEBUG_GOING, LED_STATUS_LightON, LED_INUSE, 0);
        env->check_tables();
        break;
    case DEBUG_KEY_ANNOUNCE:
        env->led(LED_SBU_DEBUG_START, LED_STATUS_FastFlashing, LED_ALL, 15);
        env->tip_request();
        // Blocks the calling thread for 1000 ms so that the fast flashing is visible; without it
        // the closing pattern would replace the first one at once.
        env->pause_ms(DEBUG_KEY_ANNOUNCE_PAUSE_MS);
        env->led(LED_SBU_DEBUG_END, LED_STATUS_NormalFlashing, LED_ALL, 35);
        break;
    default:
        break;
    }
}

// A failed step is traced and the next one still runs, so one storage error does not stop the rest
// of the reset. The reboot request has to stay last, since the steps before it must be finished
// when the unit restarts.
void SurveyFactoryReset_Process(const SurveyDebugEnv* env, const uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    TRACE_TAG("B", "factory reset asked by task %u", msg[1]);
    if (env->set_node_id(FACTORY_RESET_NODE_ID) != 0) TRACE_E("factory reset: node id not stored");
    if (env->factory_default() != 0) TRACE_E("factory reset: factory properties not restored");
    if (env->resource_clear() != 0) TRACE_E("factory reset: resource registry not cleared");
    // Success is 1 here, unlike the three calls above, where it is 0.
    if (env->net_request(NET_MANAGE_REQ_REBOOT) != 1) TRACE_E("factory reset: the co-processor did not answer");
}

void SurveyCameraOn_Process(const SurveyDebugEnv* env, const uint8_t*, int)
{
    // Camera before LED. As camera_on reports nothing back, the video LED is lit even after a
    // refusal.
    env->camera_on();
    env->led(LED_SBU_NORMAL, LED_STATUS_LightON, LED_VIDEO, 0);
}

int SurveyTimeServerSync(const SurveyDebugEnv* env)
{
    const std::string text = Settings_Get("tarvisk_time_server");
    in_addr server{};
    // inet_pton accepts dotted numeric IPv4 text and returns 1 for it; a host name or empty text
    // gives 0 and takes the fallback. The parsed address is in network byte order and is passed on
    // that way.
    if (inet_pton(AF_INET, text.c_str(), &server) != 1) {
        // the helper's own default server then
        TRACE_E("time sync: tarvisk_time_server '%s' is no address", text.c_str());
        server.s_addr = 0;
    }
    if (env->time_sync(server.s_addr) == 0) {
        TRACE_TAG("B", "sync_time 254 ok");
        // Runs after a successful sync only: the caller gets its 0 five seconds later, while a
        // failure returns at once.
        env->pause_ms(TIME_SYNC_SETTLE_MS);
        return 0;
    }
    TRACE_TAG("B", "sync_time 254 fail!!!!!!!");
    return -1;
}

// These three adapt the handlers to the dispatch rows, which pass no env.
void Survey_DebugKeyAction(const uint8_t* msg, int len) { SurveyDebugKey_Process(&SURVEY_DEBUG_UNIT_ENV, msg, len); }
void Survey_FactoryReset(const uint8_t* msg, int len) { SurveyFactoryReset_Process(&SURVEY_DEBUG_UNIT_ENV, msg, len); }
void Survey_CameraOnFirst(const uint8_t* msg, int len) { SurveyCameraOn_Process(&SURVEY_DEBUG_UNIT_ENV, msg, len); }

// The position in the work list is the sub-type: TimeSyncUnit is the eighth entry, index 7, and so
// serves sub 7. Inserting or reordering entries changes which request runs which function.
const TableRequestEnv TABLE_REQUEST_TIME_SYNC_ENV = {
    .uart_rsp = API_Send_BusinessRsp_ByUart,
    .led = API_LedControl,
    .work = {ReqImGlMapTb_Process, ReqDsAllTb_Process, ReqDs1Tb_Process, ReqDs2Tb_Process, ReqDs3Tb_Process,
             ReqDs4Tb_Process, ReqImTb_Process, TimeSyncUnit},
};

void Survey_TableRequestTimeSync(const uint8_t* msg, int len)
{
    SurveyTableRequest_Process(&TABLE_REQUEST_TIME_SYNC_ENV, msg, len);
}

void CheckTableIsExist(void)
{
    for (int rid = RESOURCE_TABLE_FIRST; rid <= RESOURCE_TABLE_LAST; rid++) {
        // Declared inside the loop, so each lookup starts from a zeroed record and no file name
        // carries over from the id before. An id without a row prints nothing.
        ResourceTb_OneRecord_Stru rec{};
        if (API_ResourceTb_GetOneRecord(rid, &rec) == 0) TRACE_TAG("B", "[table] rid %d: %s", rid, rec.filename);
    }
}
