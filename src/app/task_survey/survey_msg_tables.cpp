// The control task's own dispatch tables. Each row names a command or message type the
// control task acts on and the handler of the module that owns it; rows are added as their
// owners are built (a plain array once a table has rows). Anything without a row is ignored
// without a trace.
#include <array>

#include "app/fw_update/fw_update.h"
#include "app/sip/sip_account.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/survey_debug_key.h"
#include "app/task_survey/survey_call_filter.h"
#include "app/task_survey/survey_table_request.h"
#include "app/task_survey/survey_video.h"
#include "app/task_survey/task_survey.h"
#include "app/variant.h"
#include "app/video_service/ip_video_cs_control.h"

namespace {

// commands from the port-25000 instance, by cmd
constexpr UdpSurveyFilterRow kUdpSurveyFilterRows[] = {
    {.cmd = SURVEY_CMD_CALL_LINK, .handler = UdpSurvey_CallLinkQuery},
    {.cmd = SURVEY_CMD_CALL_UNLINK, .handler = UdpSurvey_CallUnlink},
    {.cmd = SURVEY_CMD_UNLOCK, .handler = UdpSurvey_Unlock},
    {.cmd = NET_MANAGE_UDP_CMD, .handler = UdpSurvey_NetManage},
    {.cmd = DEVICE_CMD_SINGLE_LINKING, .handler = DeviceManageSingleLinkingRsp},
    {.cmd = DEVICE_CMD_MULTIPLE_LINKING, .handler = DeviceManageMultipleLinkingStart},
    {.cmd = DEVICE_CMD_REBOOT, .handler = DeviceManageReboot},
    {.cmd = DEVICE_CMD_RECOVER, .handler = DeviceManageRecover},
    {.cmd = VIDEO_ADJUST_CMD, .handler = UdpSurvey_ImageAdjust},
    {.cmd = FW_CMD_LINK_REQ, .handler = FwUpdate_LinkReq},
    {.cmd = FW_CMD_DOWNLOAD_REQ, .handler = FwUpdate_DownloadReq},
    {.cmd = FW_CMD_VERIFY_REQ, .handler = FwUpdate_VerifyReq},
    {.cmd = FW_CMD_UPDATE_REQ, .handler = FwUpdate_UpdateReq},
};

// system messages of other tasks, the video service and the co-processor, by msg_type
constexpr std::array<SurveySundryRow, 11> kSurveySundryRows{{
    {.msg_type = RTC_MSG_TYPE, .handler = Survey_RtcMessage},
    {.msg_type = DEVICE_LINKING_RESULT_MSG, .handler = Survey_DeviceLinkResult},
    {.msg_type = TABLE_REQUEST_MSG_TYPE, .handler = Survey_TableRequest},
    {.msg_type = SIP_MSG_GET_DIVERT, .handler = Get_DivertAcc_ByUart},
    {.msg_type = SIP_MSG_SET_DIVERT, .handler = Set_DivertAcc_ByUart},
    {.msg_type = SIP_MSG_GET_STATE, .handler = Get_SipState_ByUart},
    {.msg_type = VIDEO_NOTICE_SERVER_ON, .handler = Survey_VideoServerOn},
    {.msg_type = VIDEO_NOTICE_SERVER_OFF, .handler = Survey_VideoServerOff},
    {.msg_type = VIDEO_NOTICE_CLIENT_ON, .handler = Survey_VideoClientOn},
    {.msg_type = VIDEO_NOTICE_CLIENT_OFF, .handler = Survey_VideoClientOff},
    {.msg_type = VIDEO_NOTICE_CLIENT_CLOSED, .handler = Survey_VideoClientClosed},
}};

// tarvisk's own sundry table; every other type (60, 117-121, 123, 125, ...) is ignored.
// Still without rows: 100 (call link record), 101 (log write), 103 (own address), 115 (remote
// debug on), whose station handlers come with their own modules.
constexpr SurveySundryRow kTarviskSundryRows[] = {
    {.msg_type = DEVICE_LINKING_RESULT_MSG, .handler = Survey_DeviceLinkResult},
    {.msg_type = VIDEO_NOTICE_SERVER_ON, .handler = Survey_CameraOnFirst},
    {.msg_type = VIDEO_NOTICE_SERVER_OFF, .handler = Survey_VideoServerOff},
    {.msg_type = TABLE_REQUEST_MSG_TYPE, .handler = Survey_TableRequestTimeSync},
    {.msg_type = VIDEO_NOTICE_CLIENT_ON, .handler = Survey_VideoClientOnTraced},
    {.msg_type = VIDEO_NOTICE_CLIENT_OFF, .handler = Survey_VideoClientOffTraced},
    {.msg_type = VIDEO_NOTICE_CLIENT_CLOSED, .handler = Survey_VideoClientClosed},
    {.msg_type = SURVEY_MSG_DEBUG_KEY, .handler = Survey_DebugKeyAction},
    {.msg_type = SURVEY_MSG_FACTORY_RESET, .handler = Survey_FactoryReset},
};

}  // namespace

const UdpSurveyFilterRow* Survey_FilterRows(int* count)
{
    *count = int(sizeof kUdpSurveyFilterRows / sizeof kUdpSurveyFilterRows[0]);
    return kUdpSurveyFilterRows;
}

const SurveySundryRow* Survey_SundryRows(int* count)
{
    if (Variant().kind == ProgramKind::Tarvisk) {
        *count = int(sizeof kTarviskSundryRows / sizeof kTarviskSundryRows[0]);
        return kTarviskSundryRows;
    }
    *count = int(kSurveySundryRows.size());
    return kSurveySundryRows.data();
}
