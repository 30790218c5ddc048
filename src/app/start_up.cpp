/*
 * Start-up steps that bound the heap, block SIGALRM, create the queues and start the tasks.
 * Failures are traced and the remaining steps still run; only StartUp_CreateQueues reports them to
 * its caller.
 */
#include "app/start_up.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include "app/task_debug_sbu/task_debug_sbu.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_net_manage/heartbeat_service.h"
#include "app/task_net_manage/task_net_manage.h"
#include "app/task_survey/task_survey.h"
#include "app/task_table.h"
#include "app/trace.h"
#include "app/vdp_uart.h"

// Setting the threshold explicitly also stops glibc from raising it at run time, so large blocks
// keep being mapped separately and go back to the system when freed.
void StartUp_BoundHeap(void) { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

// New threads inherit the signal mask, so this covers only threads created by the caller
// afterwards.
void StartUp_BlockAlarm(void)
{
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
}

int StartUp_CreateQueues(void)
{
    int rc = 0;
    if (TaskTable_CreateQueues() != 0) {
        TRACE_E("task queues: not all created");
        rc = -1;
    }
    if (VdpUart_CreateSendQueue() != 0) {
        TRACE_E("serial send queue: not created");
        rc = -1;
    }
    return rc;
}

void StartUp_ServerTasks(const ZafAnalyze_Receivers* receivers)
{
    if (zaf_TaskInit_io_server() != 0) TRACE_E("task 101: not started");
    if (zaf_TaskInit_debug_sbu() != 0) TRACE_E("task 110: not started");
    ZafUnicastCmdAnalyze_Init();  // the control task hands call commands to the analyzer
    ZafUnicastCmdAnalyze_SetReceivers(receivers);
    if (zaf_TaskInit_survey() != 0) TRACE_E("task 10: not started");
}

void StartUp_NetManage(void)
{
    if (zaf_TaskInit_net_manang() != 0) TRACE_E("task 100: not started");
    if (NetworkStatus_Polling_Init() != 0) TRACE_E("network status polling: not started");
}
