#include "app/task_survey/device_linking.h"

#include "app/byte_order.h"
#include "app/task_reply.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

namespace {

constexpr uint8_t kMainObject = 10;
constexpr uint8_t kDeviceAnswered = 1;
constexpr int kAnswerLen = 7;  // head, address (u16 LE), result

bool SameAddress(const uint8_t* reply, int len, const void* ctx)
{
    const uint16_t want = *static_cast<const uint16_t*>(ctx);
    return len >= kAnswerLen && GetLe16(reply + 4) == want;
}

}  // namespace

int DeviceLinking_PackCheck(uint8_t type, uint8_t source, uint16_t logic_addr, uint8_t* out, int room)
{
    if (!out || room < DEVICE_LINKING_MSG_LEN) return -1;
    out[0] = kMainObject;
    out[1] = source;
    out[2] = type;
    out[3] = 0;
    PutLe32(out + 4, 2);  // the length of the address that follows
    PutLe16(out + 8, logic_addr);
    return DEVICE_LINKING_MSG_LEN;
}

int Device_SyncLinking(uint16_t logic_addr)
{
    vdp_task_t* task = GetCurrentTask();
    if (!task || !task->p_syc_buf) {
        TRACE_E("Device_SyncLinking: not on a task's thread");
        return -1;
    }
    DrainBusinessReplies(task->p_syc_buf);
    uint8_t msg[DEVICE_LINKING_MSG_LEN];
    DeviceLinking_PackCheck(DEVICE_LINKING_SYNC_CHECK, uint8_t(task->task_id), logic_addr, msg, sizeof msg);
    if (vdp_uart_send_data(msg, sizeof msg) != 0) {
        TRACE_E("Device_SyncLinking: serial send queue refused the check");
        return -1;
    }
    TRACE_PRINT("sync check logicAddr = %d device start"
                "......................................................................\n",
                logic_addr);
    uint8_t reply[64];
    int len = 0;
    if (!WaitForBusinessACK_Match(task->p_syc_buf, DEVICE_LINKING_SYNC_CHECK, SameAddress, &logic_addr, reply,
                                  sizeof reply, &len, DEVICE_SYNC_LINKING_WAIT_MS))
        return -1;
    return reply[6] == kDeviceAnswered ? 0 : -1;
}
