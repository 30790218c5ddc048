// The control task's own dispatch tables. Each row names a command or message type the
// control task acts on and the handler of the module that owns it; rows are added as their
// owners are built (a plain array once a table has rows). Anything without a row is ignored
// without a trace.
#include <array>

#include "app/task_survey/task_survey.h"

namespace {

// commands from the port-25000 instance, by cmd
constexpr std::array<UdpSurveyFilterRow, 0> kUdpSurveyFilterRows{};

// system messages of other tasks, the video service and the co-processor, by msg_type
constexpr std::array<SurveySundryRow, 0> kSurveySundryRows{};

}  // namespace

const UdpSurveyFilterRow* Survey_FilterRows(int* count)
{
    *count = int(kUdpSurveyFilterRows.size());
    return kUdpSurveyFilterRows.data();
}

const SurveySundryRow* Survey_SundryRows(int* count)
{
    *count = int(kSurveySundryRows.size());
    return kSurveySundryRows.data();
}
