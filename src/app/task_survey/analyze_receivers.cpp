#include "app/task_survey/analyze_receivers.h"

#include "app/sip/sip_autotest.h"
#include "app/task_survey/survey_sundry.h"

namespace {

// an invite from a peer station ends a running SIP auto-test first (its result line filed)
void StopRunningSipTest()
{
    if (get_sip_test_state() == 1) stop_sip_autotest();
}

}  // namespace

const ZafAnalyze_Receivers SURVEY_ANALYZE_RECEIVERS = {
    .fisheye_report = Net_Recv_FishEye_Report,
    .fisheye_ctrl = Net_Recv_FishEye_Ctrl,
    .stop_sip_test = StopRunningSipTest,
};
