/*
 * Turns camera calls into 9-byte requests on the co-processor's UART and matches the 6-byte
 * answers to them. The public calls fill in a CAMERA_CONTROL_STRUCT and hand it to Request, which
 * adds the object ids, packs and sends it, then waits on the calling task's own reply queue.
 * Without such a queue, or when no wait is asked for, the call ends once the request is out.
 */
#include "app/task_monitor/camera_control.h"

#include "app/byte_order.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"

namespace {

struct CameraAnswerKey {
    uint8_t type;
    uint8_t dev_id;
};

// Matches on type and device, so an answer for another camera or another request does not count:
// request 2 for device 3 is met only by type 0x82 with device 3.
bool IsAnswer(const uint8_t* reply, int len, const void* ctx)
{
    const auto* k = static_cast<const CameraAnswerKey*>(ctx);
    CAMERA_CONTROL_RSP_STRUCT r{};
    return CameraControlRsp_Unpack(reply, len, &r) == 0 && r.msg_type == (k->type | 0x80) && r.dev_id == k->dev_id;
}

// sends the request; with wait, from a task with a reply queue, awaits its answer: the rsp,
// -1 without one, 0 when nothing could be awaited
int Request(CAMERA_CONTROL_STRUCT m, bool wait)
{
    vdp_task_t* task = wait ? GetCurrentTask() : nullptr;
    const bool awaited = task && task->p_syc_buf;
    m.obj_id = OBJ_ID_CAMERA;
    // Names the waiting task as the source; 0 when nobody waits.
    m.source_obj_id = awaited ? uint8_t(task->task_id) : 0;
    // a stale answer must not pass for this one
    if (awaited) DrainBusinessReplies(task->p_syc_buf);
    uint8_t out[CAMERA_CONTROL_LEN];
    vdp_uart_send_data(out, CameraControl_Pack(m, out));
    if (!awaited) return 0;
    const CameraAnswerKey key = {m.msg_type, m.dev_id};
    uint8_t reply[32];
    int len = 0;
    if (!WaitForBusinessACK_Match(task->p_syc_buf, m.msg_type, IsAnswer, &key, reply, sizeof reply, &len,
                                  CAMERA_RSP_WAIT_MS))
        return -1;
    CAMERA_CONTROL_RSP_STRUCT r{};
    // IsAnswer has already unpacked these bytes with success, so the result needs no second check.
    CameraControlRsp_Unpack(reply, len, &r);
    // An unsigned byte, so a refusal cannot be mistaken for the -1 of a missing answer.
    return r.rsp;
}

}  // namespace

int CameraControl_Pack(const CAMERA_CONTROL_STRUCT& m, uint8_t* out)
{
    out[0] = m.obj_id;
    out[1] = m.source_obj_id;
    out[2] = m.msg_type;
    out[3] = m.msg_subtype;
    out[4] = m.dev_id;
    out[5] = m.apply_type;
    // Low byte first: 300 s goes out as 0x2C 0x01.
    PutLe16(out + 6, m.limit_time);
    out[8] = m.source_addr;
    return CAMERA_CONTROL_LEN;
}

int CameraControlRsp_Unpack(const uint8_t* b, int len, CAMERA_CONTROL_RSP_STRUCT* m)
{
    // A short message leaves *m untouched; bytes past the sixth are ignored.
    if (!b || len < CAMERA_CONTROL_RSP_LEN) return -1;
    *m = {b[0], b[1], b[2], b[3], b[4], b[5]};
    return 0;
}

int API_Camera_On(void)
{
    CAMERA_CONTROL_STRUCT m{};
    m.msg_type = CAMERA_MSG_ON;
    m.dev_id = uint8_t(api_get_video_s_service_dev_id());
    m.apply_type = uint8_t(one_monitor.apply_type.load());
    m.limit_time = one_monitor.limit_time.load();
    m.source_addr = uint8_t(one_monitor.source_dev_addr.load());
    const int rc = Request(m, true);
    if (rc < 0) TRACE_PRINT("API_Camera_open fail----------------\n");
    // A refusal (rsp above 0) becomes -1 as well, but only a missing answer is traced.
    return rc == 0 ? 0 : -1;
}

int API_Camera_Off(void)
{
    CAMERA_CONTROL_STRUCT m{};
    m.msg_type = CAMERA_MSG_OFF;
    m.dev_id = uint8_t(api_get_video_s_service_dev_id());
    const int rc = Request(m, true);
    if (rc < 0) TRACE_PRINT("API_Camera_Off fail----------------\n");
    return rc == 0 ? 0 : -1;
}

int API_Camera_ReqLink(int dev_id, int apply_type)
{
    CAMERA_CONTROL_STRUCT m{};
    m.msg_type = CAMERA_MSG_REQ_LINK;
    m.dev_id = uint8_t(dev_id);
    m.apply_type = uint8_t(apply_type);
    const int rc = Request(m, true);
    if (rc < 0) TRACE_PRINT("API_Camera_ReqLink fail-------------------\n");
    return rc;
}

int API_Camera_On_forsiptest(void)
{
    CAMERA_CONTROL_STRUCT m{};
    m.msg_type = CAMERA_MSG_ON;
    m.dev_id = 1;
    m.apply_type = 64;
    m.limit_time = 300;
    return Request(m, false);
}

int API_Camera_Off_forsiptest(void)
{
    CAMERA_CONTROL_STRUCT m{};
    m.msg_type = CAMERA_MSG_OFF;
    m.dev_id = 1;
    return Request(m, false);
}
