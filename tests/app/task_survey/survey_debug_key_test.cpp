// The test program's own control-task messages over a recording environment.
#include "app/task_survey/survey_debug_key.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "support/trace_capture.h"
#include "support/unit_root.h"

namespace {

// Runs the handlers for debug keys, factory reset, camera and time sync against a table of lambdas
// that append a line of text to a shared list. A test compares the whole list with the one it
// expects, so a missing, extra or reordered step fails as much as a wrong argument. The list and
// the two time-sync variables are globals because lambdas at namespace scope have no locals to
// capture, so a test clears the list before it calls a handler. The last test leaves the recorder
// aside and looks up message types in the table of the selected program.
std::vector<std::string> calls;
int sync_result = -1;
// Starts at a value that is not the expected address, so a first case that never reached the sync
// entry would not pass by luck.
uint32_t sync_server = 1;

// Both the recorder and the expected lists build their text here, so the two cannot drift apart in
// format: Led(1, 2, 15, 15) gives "led 1 2 15 15".
std::string Led(int mode, int pattern, int leds, int time)
{
    return "led " + std::to_string(mode) + " " + std::to_string(pattern) + " " + std::to_string(leds) + " " +
           std::to_string(time);
}

const SurveyDebugEnv kEnv = {
    .led =
        [](int m, int p, int l, int t) {
            calls.push_back(Led(m, p, l, t));
            return 0;
        },
    .discovery = [] { calls.push_back("discovery"); },
    .debug_led = [](int s) { calls.push_back("debug led " + std::to_string(s)); },
    .ring_request = [] { calls.push_back("ring"); },
    .check_tables = [] { calls.push_back("tables"); },
    .tip_request = [] { calls.push_back("tip"); },
    .pause_ms = [](int ms) { calls.push_back("pause " + std::to_string(ms)); },
    .set_node_id =
        [](uint16_t id) {
            calls.push_back("node id " + std::to_string(id));
            return 0;
        },
    .factory_default =
        [] {
            calls.push_back("factory");
            return 0;
        },
    .resource_clear =
        [] {
            calls.push_back("resources");
            return 0;
        },
    .net_request =
        [](int type) {
            calls.push_back("request " + std::to_string(type));
            return 1;
        },
    .camera_on = [] { calls.push_back("camera on"); },
    .time_sync =
        [](uint32_t server) {
            calls.push_back("sync");
            sync_server = server;
            return sync_result;
        },
};

TEST(SurveyDebugKey, EachKeyRunsItsStepsInOrder)
{
    struct Case {
        const char* name;
        uint8_t sub;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"key_10_discovery", 10, {Led(1, 2, 15, 15), "discovery"}},
        {"key_12_locate", 12, {"debug led 6", "ring", Led(2, 1, 8, 0), Led(2, 1, 1, 0), "tables"}},
        {"key_1_announce", 1, {Led(1, 2, 15, 15), "tip", "pause 1000", Led(3, 3, 15, 35)}},
        {"other_key", 7, {}},
    };
    for (const Case& c : cases) {
        calls.clear();
        // The key is the fourth byte, after the message type; the trailing zero plays no part in
        // what is expected.
        const uint8_t msg[] = {MSG_ID_SURVEY, 110, SURVEY_MSG_DEBUG_KEY, c.sub, 0};
        SurveyDebugKey_Process(&kEnv, msg, sizeof msg);
        EXPECT_EQ(calls, c.calls) << c.name;
    }
    calls.clear();
    // Ends right before the key byte. No step may run, so the handler has to look at the length
    // before it reads the key.
    const uint8_t shorter[] = {MSG_ID_SURVEY, 110, SURVEY_MSG_DEBUG_KEY};
    SurveyDebugKey_Process(&kEnv, shorter, sizeof shorter);
    EXPECT_TRUE(calls.empty());
}

TEST(SurveyDebugKey, FactoryResetEndsWithTheRebootRequest)
{
    calls.clear();
    const uint8_t msg[] = {MSG_ID_SURVEY, 2, SURVEY_MSG_FACTORY_RESET, 0, 0};
    SurveyFactoryReset_Process(&kEnv, msg, sizeof msg);
    // The request of type 81 must stay last: with the exact list compared, a clearing step moved
    // behind it fails here.
    EXPECT_EQ(calls, (std::vector<std::string>{"node id 199", "factory", "resources", "request 81"}));
}

TEST(SurveyDebugKey, CameraGoesOnBeforeTheVideoLed)
{
    calls.clear();
    const uint8_t msg[] = {MSG_ID_SURVEY, 119, 106, 0, 0};
    SurveyCameraOn_Process(&kEnv, msg, sizeof msg);
    EXPECT_EQ(calls, (std::vector<std::string>{"camera on", Led(0, 1, 4, 0)}));
}

TEST(SurveyDebugKey, TimeSyncAsksTheSettingsServerAndTracesItsOutcome)
{
    UnitRoot_Fixture root;
    root.WriteFile(Settings_FilePath(), "tarvisk_time_server = 192.0.2.54\n");
    Settings_Reload();
    struct Case {
        const char* name;
        int result;
        const char* line;
        std::vector<std::string> calls;
    };
    // The 5000 ms pause belongs to success alone; after a failed sync the handler returns at once
    // with the sync's own result.
    const Case cases[] = {
        {"synced", 0, "sync_time 254 ok", {"sync", "pause 5000"}},
        {"failed", -1, "sync_time 254 fail!!!!!!!", {"sync"}},
    };
    for (const Case& c : cases) {
        calls.clear();
        sync_result = c.result;
        TraceCapture trace;
        EXPECT_EQ(SurveyTimeServerSync(&kEnv), c.result) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
        // inet_addr gives network byte order, so the handler has to pass the address on in that
        // order, not as a host-order number.
        EXPECT_EQ(sync_server, inet_addr("192.0.2.54")) << c.name;
        EXPECT_TRUE(trace.Contains(c.line)) << c.name;
    }
    // Emptied and reloaded while the unit root still exists, so that the server address does not
    // stay in the loaded settings for later tests.
    root.WriteFile(Settings_FilePath(), "");
    Settings_Reload();
}

TEST(SurveyDebugKey, TarviskHasItsOwnSundryTable)
{
    struct Case {
        uint8_t type;
        bool station, tarvisk;
    };
    // Types 120 and 0x76 are the difference between the programs: station has rows for them,
    // tarvisk must not.
    const Case cases[] = {
        {104, true, true}, {106, true, true}, {109, true, true}, {114, true, true}, {116, true, true},
        {120, true, false}, {0x76, true, false},
    };
    for (ProgramKind kind : {ProgramKind::Station, ProgramKind::Tarvisk}) {
        Variant_Select(kind);
        int n = 0;
        const SurveySundryRow* rows = Survey_SundryRows(&n);
        for (const Case& c : cases) {
            bool has = false;
            for (int i = 0; i < n; i++) has = has || rows[i].msg_type == c.type;
            EXPECT_EQ(has, kind == ProgramKind::Station ? c.station : c.tarvisk) << int(c.type);
        }
    }
    // The selection outlives the test, so it is put back to station for whatever runs next in this
    // process.
    Variant_Select(ProgramKind::Station);
}

}  // namespace
