#include "app/task_net_manage/task_net_manage.h"

#include <pthread.h>
#include <unistd.h>

#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/sys_ver_info.h"
#include "app/task_reply.h"
#include "app/task_survey/device_identity.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

namespace {

constexpr int NET_MANAGE_START_PAUSE_MS = 30;
constexpr int NET_MANAGE_ATTEMPTS = 2;

}  // namespace

int NetManageRequestFromN329ToStm32(int type)
{
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) return 0;
    const uint8_t data[1] = {1};
    for (int attempt = 0; attempt < NET_MANAGE_ATTEMPTS; attempt++) {
        DrainBusinessReplies(task->p_syc_buf);
        if (API_Send_BusinessRsp_ByUart(OBJ_ID_NET_MANAGE, task->task_id, (type & 0xFF) << 8, data, 1) != 0) continue;
        uint8_t answer[64];
        int len = 0;
        if (WaitForBusinessACK_Match(task->p_syc_buf, uint8_t(type), nullptr, nullptr, answer, sizeof answer, &len,
                                     NET_MANAGE_ANSWER_WAIT_MS) == 1)
            return 1;
        TRACE_E("network request %d: no answer from the co-processor (attempt %d)", type, attempt + 1);
    }
    return 0;
}

void vdp_net_manange_mesg_data_process(uint8_t* msg, int len)
{
    VDP_MSG_HEAD h;
    if (VdpMsgHead_Unpack(msg, len, &h) != 0) {
        TRACE_E("net manage: message of %d bytes dropped", len);
        return;
    }
    // the network questions of the co-processor and peers are served here once built
    TRACE_V("net manage: message type %d from %d not served", h.msg_type, h.msg_source_id);
}

void* vdp_net_manange_task(void* arg)
{
    vdp_task_t* task = static_cast<vdp_task_t*>(arg);
    usleep(NET_MANAGE_START_PAUSE_MS * 1000);
    NetManageRequestFromN329ToStm32(NET_MANAGE_REQ_START);
    GetPhMFGSnInit();
    SysVerInfoInit(1);
    IPHeartBeatServiceInit();
    // next come the address task, a 7 s pause and the SIP configuration
    vdp_task_serve(task);
    return nullptr;
}

int zaf_TaskInit_net_manang(void)
{
    return TaskTable_StartTask(&task_net_manange, vdp_net_manange_task, vdp_net_manange_mesg_data_process);
}

void NetManage_ResetForTest(void)
{
    const uint8_t wake = 0;
    vdp_task_stop(&task_net_manange, &wake, 1);
}
