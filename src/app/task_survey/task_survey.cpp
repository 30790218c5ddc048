#include "app/task_survey/task_survey.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "app/fw_update/fw_update.h"
#include "app/obj_Led/obj_Led.h"
#include "app/obj_RsTransferServer/obj_RsTransferServer.h"
#include "app/onvif/ipc_monres_table.h"
#include "app/task_monitor/monitor_link.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_survey/device_manage.h"
#include "app/task_survey/key_control.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"

namespace {

struct RowSet {
    const UdpSurveyFilterRow* filter = nullptr;
    int filter_count = 0;
    const SurveySundryRow* sundry = nullptr;
    int sundry_count = 0;
};

struct SurveyRun {
    std::atomic<ZafUnicastCmdAnalyzer> analyzer{nullptr};
    std::mutex rows_lock;  // test rows may be swapped while the task runs
    bool test_rows = false;
    RowSet rows_for_test;
    int ipc_table_result = 0;  // for key control's start
    std::atomic<const SurveyRowSpy*> spy{nullptr};
};
SurveyRun survey_run;

RowSet CurrentRows()
{
    std::lock_guard<std::mutex> g(survey_run.rows_lock);
    if (survey_run.test_rows) return survey_run.rows_for_test;
    RowSet r;
    r.filter = Survey_FilterRows(&r.filter_count);
    r.sundry = Survey_SundryRows(&r.sundry_count);
    return r;
}

// Runs once on the control task's thread before it serves its first message; messages posted
// meanwhile wait in its queue. Each step comes in with the module that owns it.
// the test program's start: no unconditional power LED, no IP-camera table, no key control
void SurveyStartWorkTarvisk()
{
    uint32_t fw_peer = 0;
    if (IsHaveUpdate(&fw_peer) == 0) {
        TRACE_TAG("B", "HaveUpdate serverip=%08x %s %s", unsigned(fw_peer), SysVerInfo_BuildDate(),
                  SysVerInfo_BuildTime());
        API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
        uint8_t done[FW_UPDATE_RSP_LEN];
        FwUpdateRsp_Pack(fw_download_update_response{}, done, sizeof done);
        api_fireware_upgrade_cmd_send(int32_t(fw_peer), FW_CMD_UPDATE_RSP, done);
    }
    RsTrsServer_Init();
    IsHaveUpdateNewRs();
    DeviceLinkingInit();
    DeviceManageInit();
}

void SurveyStartWork()
{
    if (Variant().kind == ProgramKind::Tarvisk) {
        SurveyStartWorkTarvisk();
        return;
    }
    // 1. firmware update just applied: power LED on and the 0x9085 answer to the station
    //    that ordered it
    uint32_t fw_peer = 0;
    if (IsHaveUpdate(&fw_peer) == 0) {
        API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
        uint8_t done[FW_UPDATE_RSP_LEN];
        FwUpdateRsp_Pack(fw_download_update_response{}, done, sizeof done);
        api_fireware_upgrade_cmd_send(int32_t(fw_peer), FW_CMD_UPDATE_RSP, done);
    }
    // 2. the power LED on, in every case
    API_LedControl(LED_SBU_NORMAL, LED_STATUS_LightON, LED_POWER, 0);
    // 3. resource-transfer server with the resource-update task 120
    RsTrsServer_Init();
    // 4. pending new-resource update
    IsHaveUpdateNewRs();
    // 5. device linking and device management
    DeviceLinkingInit();
    DeviceManageInit();
    // 6. IP-camera table, then key control with its load result
    survey_run.ipc_table_result = Key_Ctrl_Init(IPC_MonRes_Table_Init());
}

}  // namespace

int zaf_TaskInit_survey(void)
{
    if (!task_control.p_msg_buf || !task_control.p_msg_buf->pQBuf) {
        TRACE_E("control task: its queues were not created");
        return -1;
    }
    return TaskTable_StartTask(&task_control, survey_mesg_task, survey_mesg_data_process);
}

void* survey_mesg_task(void* task)
{
    SurveyStartWork();
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void survey_mesg_data_process(uint8_t* msg, int len)
{
    VDP_MSG_HEAD head;
    if (VdpMsgHead_Unpack(msg, len, &head) != 0) {
        TRACE_E("control task: message of %d bytes has no head, dropped", len);
        return;
    }
    if (head.msg_target_id == MSG_ID_SURVEY) {
        survey_sys_message_processing(msg, len);
        return;
    }
    // forwarded unchanged, whatever its reply bit; no task, no delivery
    vdp_task_t* target = GetTaskAccordingMsgID(head.msg_target_id);
    if (!target) return;
    if (push_vdp_common_queue(target->p_msg_buf, msg, len) != 0)
        TRACE_E("control task: queue of task %d full, message type %d lost", head.msg_target_id, head.msg_type);
}

void survey_sys_message_processing(const uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    if (msg[1] != MSG_ID_UDP_STACK) {
        Survey_SundryMsg_Process(msg, len);
        return;
    }
    UDP_MSG_TYPE datagram;
    if (UdpMsg_Unpack(msg, len, &datagram) != 0) {
        TRACE_E("control task: command message of %d bytes is malformed, dropped", len);
        return;
    }
    UdpSurvey_Filter_Prcessing(datagram);
    if (datagram.cmd != SURVEY_CMD_NOT_ANALYZED) UdpSurvey_idle_Prcessing(datagram);
}

void UdpSurvey_Filter_Prcessing(const UDP_MSG_TYPE& msg)
{
    const RowSet rows = CurrentRows();
    for (int i = 0; i < rows.filter_count; i++) {
        if (rows.filter[i].cmd == msg.cmd && rows.filter[i].handler) {
            const SurveyRowSpy* spy = survey_run.spy.load();
            if (spy && spy->filter)
                spy->filter(msg, rows.filter[i].handler);
            else
                rows.filter[i].handler(msg);
            return;
        }
    }
    // a monitor command without a row of its own
    if (UdpMsg_PayloadLen(msg) >= 1 && msg.pbuf[0] == MON_LINK_TYPE) ip_mon_command_process(msg);
}

void UdpSurvey_idle_Prcessing(const UDP_MSG_TYPE& msg)
{
    ZafUnicastCmdAnalyzer analyzer = survey_run.analyzer.load();
    if (!analyzer) return;
    analyzer(msg.node_id, msg.target_ip, msg.cmd, msg.id, msg.pbuf, msg.len);
}

void Survey_SundryMsg_Process(const uint8_t* msg, int len)
{
    if (len < VDP_MSG_HEAD_LEN) return;
    const RowSet rows = CurrentRows();
    for (int i = 0; i < rows.sundry_count; i++) {
        if (rows.sundry[i].msg_type == msg[2] && rows.sundry[i].handler) {
            const SurveyRowSpy* spy = survey_run.spy.load();
            if (spy && spy->sundry)
                spy->sundry(msg, len, rows.sundry[i].handler);
            else
                rows.sundry[i].handler(msg, len);
            return;
        }
    }
}

void Survey_SetUnicastCmdAnalyzer(ZafUnicastCmdAnalyzer analyzer) { survey_run.analyzer.store(analyzer); }

void Survey_UseRowsForTest(const UdpSurveyFilterRow* filter, int filter_count, const SurveySundryRow* sundry,
                           int sundry_count)
{
    std::lock_guard<std::mutex> g(survey_run.rows_lock);
    survey_run.test_rows = filter || sundry;
    survey_run.rows_for_test = RowSet{.filter = filter, .filter_count = filter ? filter_count : 0,
                                      .sundry = sundry, .sundry_count = sundry ? sundry_count : 0};
}

void Survey_SpyRowsForTest(const SurveyRowSpy* spy) { survey_run.spy.store(spy); }

void Survey_ResetForTest(void)
{
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {0, 0, 0, 0};  // for no task
    vdp_task_stop(&task_control, wake, sizeof wake);
    // and what its start work started: the transfer server with task 120
    RsTrsServer_ResetForTest();
    survey_run.analyzer.store(nullptr);
    survey_run.spy.store(nullptr);
    Survey_UseRowsForTest(nullptr, 0, nullptr, 0);
}
