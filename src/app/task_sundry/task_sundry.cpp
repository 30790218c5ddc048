/*
 * Runs the sundry task: start-up checks its queue, starts the thread and then initialises the ring
 * control, after which each request is dispatched by the type in its head.
 */
#include "app/task_sundry/task_sundry.h"

#include "app/task_sundry/obj_RingControl.h"
#include "app/task_sundry/task_Ring.h"
#include "app/trace.h"

int zaf_TaskInit_sundry(int priority)
{
    (void)priority;
    if (!task_sundry.p_msg_buf || !task_sundry.p_msg_buf->pQBuf) {
        TRACE_E("task 2: its queues were not created");
        return -1;
    }
    if (TaskTable_StartTask(&task_sundry, vdp_sundry_task, vdp_sundry_mesg_data_process) != 0) return -1;
    zaf_TaskInit_Ring();
    return 0;
}

void* vdp_sundry_task(void* task)
{
    vdp_task_serve(static_cast<vdp_task_t*>(task));
    return nullptr;
}

void vdp_sundry_mesg_data_process(uint8_t* msg, int len)
{
    VDP_MSG_HEAD h;
    // A request whose head cannot be unpacked is dropped without a trace.
    if (VdpMsgHead_Unpack(msg, len, &h) != 0) return;
    if (h.msg_type == SUNDRY_MSG_RING)
        zaf_TaskProcessEvent_RingCtrl(msg, len);
    else if (h.msg_type == SUNDRY_MSG_RING_STEP)
        RingCtrl_RunSteps();
}

void SundryTask_ResetForTest(void)
{
    // Type 0xFF matches neither branch of the dispatcher, so this message triggers no ring action.
    const uint8_t wake[VDP_MSG_HEAD_LEN] = {MSG_ID_SUNDRY, 0, 0xFF, 0};
    vdp_task_stop(&task_sundry, wake, sizeof wake);
    RingCtrl_ResetForTest();
}
