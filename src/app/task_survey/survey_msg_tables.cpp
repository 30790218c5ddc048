// The control task's own dispatch tables. Each row names a command or message type the
// control task acts on and the handler of the module that owns it; rows are added as their
// owners are built (a plain array once a table has rows). Anything without a row is ignored
// without a trace.
#include <array>

#include "app/fw_update/fw_update.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/sip/sip_account.h"
#include "app/sip/sip_autotest.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/device_linking.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/survey_debug_key.h"
#include "app/task_survey/survey_call_filter.h"
#include "app/task_survey/survey_sundry.h"
#include "app/task_survey/survey_table_request.h"
#include "app/task_survey/survey_video.h"
#include "app/task_survey/task_survey.h"
#include "app/variant.h"
#include "app/video_service/ip_video_cs_control.h"

namespace {

// the resource-transfer commands of port 25000; the answers leave through port 25008
void UdpSurvey_ResourceTransfer(const UDP_MSG_TYPE& msg)
{
    // The length handed on is one more than the payload length, so a payload of 10 bytes is passed
    // as 11. A message whose len is 0 or less is passed as 0, not as 1, which keeps it distinct
    // from a message that has a length but an empty payload.
    const int len = msg.len > 0 ? UdpMsg_PayloadLen(msg) + 1 : 0;
    // Eight rows share this handler, four for sending and four for reading. The command is
    // therefore passed along, so that RsTrsCmd_Process can tell them apart. The command and the id
    // are narrowed to 16 bits.
    RsTrsCmd_Process(msg.target_ip, uint16_t(msg.cmd), uint16_t(msg.id), msg.pbuf, len);
}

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
    {.cmd = RSTRS_CMD_SEND_REQ, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_SEND_PACK, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_SEND_END, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_SEND_CANCEL, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_READ_REQ, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_READ_PACK, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_READ_END, .handler = UdpSurvey_ResourceTransfer},
    {.cmd = RSTRS_CMD_READ_CANCEL, .handler = UdpSurvey_ResourceTransfer},
};

// system messages of other tasks, the video service and the co-processor, by msg_type
constexpr std::array<SurveySundryRow, 21> kSurveySundryRows{{
    {.msg_type = SIPTEST_NOTICE_TYPE, .handler = SipTest_SundryMsg},
    {.msg_type = SUNDRY_CALL_LINK, .handler = Survey_CallLinkMsg},
    {.msg_type = SUNDRY_LOG_ITEM, .handler = Survey_LogItemMsg},
    {.msg_type = SUNDRY_LOCAL_IP, .handler = Survey_LocalIpMsg},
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
    {.msg_type = SUNDRY_KEY_EVENT, .handler = Survey_KeyEventMsg},
    {.msg_type = SUNDRY_REMOTE_DEBUG, .handler = Survey_RemoteDebugMsg},
    {.msg_type = SUNDRY_FACTORY_RESET, .handler = Survey_FactoryResetMsg},
    {.msg_type = SUNDRY_EXTEND_MODE, .handler = Survey_ExtendModeMsg},
    {.msg_type = SUNDRY_ECHO, .handler = Survey_EchoMsg},
    {.msg_type = SUNDRY_FISHEYE, .handler = Survey_FishEyeMsg},
}};

// tarvisk's own sundry table; every other type (60, 117-121, 123, 125, ...) is ignored
constexpr SurveySundryRow kTarviskSundryRows[] = {
    {.msg_type = SUNDRY_CALL_LINK, .handler = Survey_CallLinkMsg},
    {.msg_type = SUNDRY_LOG_ITEM, .handler = Survey_LogItemMsgTraced},
    {.msg_type = SUNDRY_LOCAL_IP, .handler = Survey_LocalIpMsg},
    {.msg_type = SUNDRY_REMOTE_DEBUG, .handler = Survey_RemoteDebugMsg},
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

// Hands out the port-25000 table, which is the same for both program kinds, unlike the sundry
// table below. The count is derived from the array, so a new row needs no second edit. count is
// written without a check and must not be null.
const UdpSurveyFilterRow* Survey_FilterRows(int* count)
{
    *count = int(sizeof kUdpSurveyFilterRows / sizeof kUdpSurveyFilterRows[0]);
    // The array has static storage: the pointer stays valid for the life of the program, and the
    // caller must neither free nor change it.
    return kUdpSurveyFilterRows;
}

// Picks the message table by program kind and reports its length through count, which must not be
// null. The two tables overlap: call link, local IP, remote debug, linking result, server off and
// client closed use the same handler in both. Log item, server on, client on, client off and table
// request are in both with different handlers. A change to a shared message type therefore has to
// be considered in both tables.
const SurveySundryRow* Survey_SundryRows(int* count)
{
    // The tarvisk table stands alone and is no addition to the general one. A type it lacks, such
    // as the echo or the fish-eye message, does not fall back to the other table. Its factory
    // reset also has its own row, leading to Survey_FactoryReset and not to
    // Survey_FactoryResetMsg.
    if (Variant().kind == ProgramKind::Tarvisk) {
        *count = int(sizeof kTarviskSundryRows / sizeof kTarviskSundryRows[0]);
        // 13 rows at present, counted from the plain array, so the count follows when a row is
        // added or removed.
        return kTarviskSundryRows;
    }
    *count = int(kSurveySundryRows.size());
    // This table is a std::array with its size of 21 written out, so the number must change
    // together with the rows. One row too many does not compile; one too few compiles, but leaves
    // a value-initialized row at the end that size() still counts.
    return kSurveySundryRows.data();
}
