// Bytes from the co-processor's line, through the whole receive path: SLIP framing, the sum,
// routing to the tasks with the check of what each task takes from the co-processor, and then
// the handlers of the parameter server (table queries, property reads and writes), of the
// debug task (debug commands) and of the two call tasks (call-server messages to the IP caller
// and the be-called side, with no station in the gateway table and no LAN) on what was routed
// to them. Requests that only the unit's own
// tasks post must never reach a task's request queue.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "board/unit_path.h"
#include "os/os_q.h"
#include "os/os_timer.h"

namespace {

[[noreturn]] void Fail(const char* what, int task, int type)
{
    fprintf(stderr, "serial_task_msg_fuzz: %s (task %d, type %d)\n", what, task, type);
    abort();
}

void Quiet(const char*, size_t) {}

void SetUpOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    Trace_SetSink(Quiet);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    static std::string root = std::string(base) + "/serial_task_msg_fuzz." + std::to_string(getpid());
    std::filesystem::create_directories(root + "/mnt/nand1-2");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    setenv("STATION_ROOT", root.c_str(), 1);
    UnitPath_Reload();
    Variant_Select(ProgramKind::Station);
    OS_TimerSetManualMode(true);
    init_mul_timer();
    TaskTable_CreateQueues();
    if (IpCaller_Obj_Init() != 0 || zaf_TaskInit_BeCalled() != 0) Fail("the call objects were not built", -1, -1);
    BeCalled_Data_Init();
}

bool TakenFromCoprocessor(int task, uint8_t type)
{
    if (type & 0x80) return true;
    switch (task) {
    case MSG_ID_IO_SERVER: return type == 15 || type == 16 || type == 18;
    case MSG_ID_DEBUG_SBU: return type == 1;
    case MSG_ID_IP_CALLER:
    case MSG_ID_IP_BECALLED:
    case MSG_ID_DIVERT_CALLER: return type != 11;
    default: return true;
    }
}

// every message routed to the task: checked, and served by handler when one is given
void Serve(vdp_task_t* task, void (*handler)(uint8_t*, int))
{
    if (!task) return;
    for (p_Loop_vdp_common_buffer q : {task->p_msg_buf, task->p_syc_buf}) {
        if (!q) continue;
        uint8_t* msg = nullptr;
        int len;
        while (q->embosQ.MsgCnt > 0 && (len = pop_vdp_common_queue(q, &msg, 1)) > 0) {
            if (len < 5) Fail("a message without head and sum", task->task_id, -1);
            if (msg[0] != task->task_id) Fail("routed to another task", task->task_id, msg[2]);
            if (q == task->p_msg_buf && (msg[2] & 0x80)) Fail("a reply in the request queue", msg[0], msg[2]);
            if (q == task->p_msg_buf && !TakenFromCoprocessor(msg[0], msg[2]))
                Fail("a request only tasks send was routed", msg[0], msg[2]);
            if (q == task->p_msg_buf && handler) handler(msg, len);
            purge_vdp_common_queue(q);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    if (size > 4096) return 0;
    // a frame cut by the end of one input must not run into the next one
    static const uint8_t kEnd = 0xC0;
    VdpUart_ReceiveBytes(&kEnd, 1);
    if (size) VdpUart_ReceiveBytes(data, int(size));
    VdpUart_ReceiveBytes(&kEnd, 1);
    Serve(&task_io_server, vdp_io_server_mesg_data_process);
    Serve(&task_debug_sbu, vdp_debug_sbu_inner_data_process);
    Serve(GetTaskAccordingMsgID(MSG_ID_IP_CALLER), ipcaller_mesg_data_process);
    Serve(GetTaskAccordingMsgID(MSG_ID_IP_BECALLED), ipbecalled_mesg_data_process);
    for (int id : {MSG_ID_SURVEY, MSG_ID_VIDEO_MENU, MSG_ID_NET_MANAGE, MSG_ID_MONITOR, MSG_ID_MEMO,
                   MSG_ID_DIVERT_CALLER, MSG_ID_DHCP, MSG_ID_RS_UPDATE})
        if (vdp_task_t* t = GetTaskAccordingMsgID(id)) Serve(t, nullptr);
    return 0;
}
