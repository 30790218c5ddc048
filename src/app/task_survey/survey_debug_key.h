// The control task's messages that only the test program acts on: the debug keys (114), the
// factory reset (116), the camera-on notice (106, camera first) and the table request's time
// sync (109 sub 7). The station's rows stay in their own modules.
#pragma once

#include <cstdint>

#include "app/task_survey/survey_table_request.h"

constexpr uint8_t SURVEY_MSG_DEBUG_KEY = 114;
constexpr uint8_t SURVEY_MSG_FACTORY_RESET = 116;
constexpr int DEBUG_KEY_DISCOVERY = 10;
constexpr int DEBUG_KEY_LOCATE = 12;
constexpr int DEBUG_KEY_ANNOUNCE = 1;
constexpr int DEBUG_KEY_LED_SHOW_SECONDS = 6;
constexpr int DEBUG_KEY_ANNOUNCE_PAUSE_MS = 1000;
constexpr int TIME_SYNC_SETTLE_MS = 5000;
constexpr uint16_t FACTORY_RESET_NODE_ID = 199;

// What the handlers call outside themselves: the unit's modules, or a test's fakes.
struct SurveyDebugEnv {
    int (*led)(int mode, int pattern, int leds, int time);  // API_LedControl
    void (*discovery)(void);                                 // DeviceManageDiscorvery
    void (*debug_led)(int seconds);                          // DebugLedStart
    void (*ring_request)(void);                              // RingRequest
    void (*check_tables)(void);                              // CheckTableIsExist
    void (*tip_request)(void);                               // TipRequest
    void (*pause_ms)(int ms);
    int (*set_node_id)(uint16_t node_id);                    // API_SetLocalIpNodeId
    int (*factory_default)(void);                            // this unit's properties to factory values
    int (*resource_clear)(void);                             // API_ResourceTb_ClearWithFail
    int (*net_request)(int type);                            // NetManageRequestFromN329ToStm32
    void (*camera_on)(void);                                 // API_Camera_On
    int (*time_sync)(uint32_t server);                       // sync_time_from_sntp_server
};
extern const SurveyDebugEnv SURVEY_DEBUG_UNIT_ENV;

// message 114: the debug key action of sub-type msg[3]; others do nothing
void SurveyDebugKey_Process(const SurveyDebugEnv* env, const uint8_t* msg, int len);
// message 116: node id 199, factory properties, resource files and registry, then request 81
void SurveyFactoryReset_Process(const SurveyDebugEnv* env, const uint8_t* msg, int len);
// message 106: camera on, then the video LED on
void SurveyCameraOn_Process(const SurveyDebugEnv* env, const uint8_t* msg, int len);
// table request sub 7: a sync with the setting tarvisk_time_server; 0 synced, -1 failed
int SurveyTimeServerSync(const SurveyDebugEnv* env);

// the control task's rows (unit env)
void Survey_DebugKeyAction(const uint8_t* msg, int len);
void Survey_FactoryReset(const uint8_t* msg, int len);
void Survey_CameraOnFirst(const uint8_t* msg, int len);
// the table request with the time sync as sub 7
extern const TableRequestEnv TABLE_REQUEST_TIME_SYNC_ENV;
void Survey_TableRequestTimeSync(const uint8_t* msg, int len);

// "[table] rid %d: %s" for each resource id of 1000 to 1014 that has a registry row
void CheckTableIsExist(void);
