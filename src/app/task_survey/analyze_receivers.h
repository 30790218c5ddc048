// What the call-command analyzer hands on in station: fish-eye commands to the control task's
// relays, and the end of a running SIP auto-test before an invite goes on. One table, so that
// each service that fills a member keeps the others'.
#pragma once

#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"

// the receivers main installs beside ZafUnicastCmdAnalyze_Init
extern const ZafAnalyze_Receivers SURVEY_ANALYZE_RECEIVERS;
