// tarvisk: the core-board test program, built from the station's modules in its own variants.
#include <signal.h>
#include <unistd.h>

#include "app/task_table.h"
#include "app/trace.h"
#include "app/variant.h"
#include "os/os_timer.h"

int main()
{
    Variant_Select(ProgramKind::Tarvisk);

    // 1. SIGALRM is taken only by the soft-timer thread
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);

    // 4. every task queue before any receiver
    if (TaskTable_CreateQueues() != 0) TRACE_E("task queues: not all created");

    // 5. soft timers (20 slots) and the power-off timer
    init_all_timer();

    TRACE_TAG("B", "tarvisk: task queues and soft timers started; no test services are built yet");
    for (;;) sleep(3600);
}
