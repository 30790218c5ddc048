// station: the unit's application. Starts every service in its fixed order and never returns.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "app/memo/task_memo.h"
#include "app/menu/task_video_menu.h"
#include "app/obj_Call_Business/task_IpBeCalled/task_IpBeCalled.h"
#include "app/obj_Call_Business/task_IpCaller/task_IpCaller.h"
#include "app/sip/kelpdrome_if.h"
#include "app/sip/task_DivertCaller.h"
#include "app/start_up.h"
#include "app/task_media_trans/task_ZafMediaTrans.h"
#include "app/task_monitor/task_monitor.h"
#include "app/task_sntp/task_sntp.h"
#include "app/task_survey/analyze_receivers.h"
#include "app/task_survey/obj_CommandAnalyze/obj_ZafUnicastCommand_Analyze.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/unit_settings.h"
#include "app/variant.h"
#include "app/vdp_uart.h"
#include "app/video_service/ip_video_cs_control.h"
#include "app/zaf_udp_stack/udp_io_server.h"
#include "app/zaf_udp_stack/zaf_udp_stack_device_update.h"
#include "app/zaf_udp_stack/zaf_udp_stack_k4_ipc.h"
#include "os/os_timer.h"

int main()
{
    Variant_Select(ProgramKind::Station);

    // large blocks go back to the system when freed, whichever thread had them
    StartUp_BoundHeap();

    // 1. SIGALRM is taken only by the soft-timer thread: every later thread inherits this mask
    StartUp_BlockAlarm();

    // traces of every single talk datagram only when the settings ask for them
    Trace_SetDebug(Settings_GetInt("trace_debug", 0) != 0);

    // 2. every task queue exists before any receiver can deliver to it
    StartUp_CreateQueues();
    TRACE_V("station: task queues created");

    // 3. soft timers and the menu power-off timer
    init_all_timer();
    TRACE_V("station: soft timers running");

    // 4. video service start (ports 28000 and 28001, the video controllers): the talk-audio
    //    states exist before any call can start talk
    init_video_cs_service();

    // 5. the UDP command instances, in this order: port 25000, port 25008, 236.6.6.1:25007
    init_k4_ipc_instance();
    init_udp_io_server_instance();
    init_device_update_instance();

    // 6. the parameter server task 101, then the debug task 110 and the control task 10
    StartUp_ServerTasks(&SURVEY_ANALYZE_RECEIVERS);

    // 7. the call tasks: be-called 113, the IP caller 112, then the divert caller 122
    if (init_vdp_becalled_task() != 0) TRACE_E("task 113: not started");
    if (init_vdp_ipcaller_task() != 0) TRACE_E("task 112: not started");
    if (init_vdp_divertcaller_task() != 0) TRACE_E("task 122: not started");

    // 8. the SIP user agent's socket
    if (init_kelpdrome_if_service() != 0) TRACE_E("%s: not served", KELPDROME_SOCKET_PATH);

    // 9. the serial link to the co-processor
    Init_vdp_uart();

    // 10. network management (its start work brings up identity and the version record),
    //     then network status polling
    StartUp_NetManage();

    // 11. the monitor task 119, the memo task 121, then the menu task
    if (init_vdp_monitor_task() != 0) TRACE_E("task 119: not started");
    if (init_vdp_memo_task() != 0) TRACE_E("task 121: not started");
    if (zaf_TaskInit_video_menu(0) != 0) TRACE_E("task 11: not started");

    // 12. time sync; start-up pauses 5 s in it, then asks the control task to read the clock
    init_sntp_client();

    // 13. the media-transfer task 123 (media proxy pushes of divert calls)
    if (zaf_TaskInit_ZafMediaTrans() != 0) TRACE_E("task 123: not started");

    TRACE_V("station: started");

    // 14. the control task runs for the life of the process
    void* repra = nullptr;
    const pthread_t control = task_control.task_pid.load();
    const int reval = control != 0 ? pthread_join(control, &repra) : ESRCH;
    for (;;) {
        TRACE_PRINT("pthread_join_task_control return reval=%d,repra=%d\n", reval,
                    int(reinterpret_cast<intptr_t>(repra)));
        sleep(2);
    }
}
