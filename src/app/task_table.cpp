/*
 * Holds one static record per task and ties each to an id, a request queue and a reply queue
 * through a constant table chosen by program kind. TaskTable_CreateQueues must run first: it fills
 * in the ids and queue pointers that TaskTable_StartTask relies on. After that, messages are
 * routed by looking up an id, and a running thread finds its own record by comparing thread
 * handles. Lookups scan the table in force without a lock; the rows are constant, and only the
 * thread handle is loaded atomically.
 */
#include "app/task_table.h"

#include <cstdlib>
#include <cstring>

#include "app/trace.h"
#include "app/variant.h"

// A record outside the table in force never gets queues, so TaskTable_StartTask refuses it; in
// station that holds for task_sundry and task_caller.
vdp_task_t task_control;
vdp_task_t task_VideoMenu;
vdp_task_t task_DHCP;
vdp_task_t task_net_manange;
vdp_task_t task_io_server;
vdp_task_t task_debug_sbu;
vdp_task_t task_ipcaller;
vdp_task_t task_becalled;
vdp_task_t task_monitor;
vdp_task_t task_rsupdate;
vdp_task_t task_memo;
vdp_task_t task_divertcaller;
vdp_task_t task_ZafMediaTrans;
vdp_task_t task_sundry;
vdp_task_t task_caller;

namespace {

// The two flags limit the lookups, not the queues: row 123 has both off, so it gets its rings, yet
// its id maps to no record and its thread reports id 0.
struct TaskRow {
    int id;
    vdp_task_t* task;
    int request_bytes;
    int reply_bytes;
    bool in_task_tab;  // searched by GetMsgIDAccordingPid
    bool mapped;       // known to GetTaskAccordingMsgID
};

// station: rows in task_tab order, then the tasks outside it
const TaskRow kStationTasks[] = {
    {.id = 110, .task = &task_debug_sbu, .request_bytes = 500, .reply_bytes = 200, .in_task_tab = true, .mapped = true},
    {.id = 10, .task = &task_control, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 101, .task = &task_io_server, .request_bytes = 500, .reply_bytes = 500, .in_task_tab = true, .mapped = true},
    {.id = 100, .task = &task_net_manange, .request_bytes = 500, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 112, .task = &task_ipcaller, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 113, .task = &task_becalled, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 119, .task = &task_monitor, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 120, .task = &task_rsupdate, .request_bytes = 200, .reply_bytes = 200, .in_task_tab = true, .mapped = true},
    {.id = 122, .task = &task_divertcaller, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 21, .task = &task_DHCP, .request_bytes = 200, .reply_bytes = 200, .in_task_tab = true, .mapped = true},
    {.id = 11, .task = &task_VideoMenu, .request_bytes = 1500, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 121, .task = &task_memo, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 123, .task = &task_ZafMediaTrans, .request_bytes = 500, .reply_bytes = 100, .in_task_tab = false, .mapped = false},
};

// tarvisk: its own task_tab order
const TaskRow kTarviskTasks[] = {
    {.id = 110, .task = &task_debug_sbu, .request_bytes = 500, .reply_bytes = 200, .in_task_tab = true, .mapped = true},
    {.id = 10, .task = &task_control, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 101, .task = &task_io_server, .request_bytes = 500, .reply_bytes = 500, .in_task_tab = true, .mapped = true},
    {.id = 100, .task = &task_net_manange, .request_bytes = 500, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 112, .task = &task_caller, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 113, .task = &task_becalled, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 119, .task = &task_monitor, .request_bytes = 1000, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
    {.id = 120, .task = &task_rsupdate, .request_bytes = 200, .reply_bytes = 200, .in_task_tab = true, .mapped = true},
    {.id = 2, .task = &task_sundry, .request_bytes = 500, .reply_bytes = 100, .in_task_tab = true, .mapped = true},
};

struct TaskQueues {
    Loop_vdp_common_buffer request;
    Loop_vdp_common_buffer reply;
};

// Slot i belongs to row i, so a table may not grow beyond 16 rows without enlarging this array;
// station uses 13 slots, tarvisk 9.
struct TaskTableRun {
    // queues of the rows above, by row index of the table in force
    TaskQueues queues[16];
};
TaskTableRun task_table_run;

struct RowSpan {
    const TaskRow* rows;
    int count;
};

// Every lookup goes through here, so one id can mean different records: 112 is task_ipcaller in
// station and task_caller in tarvisk, and 2 exists in tarvisk only.
RowSpan Rows()
{
    if (Variant().kind == ProgramKind::Tarvisk)
        return {kTarviskTasks, int(sizeof kTarviskTasks / sizeof kTarviskTasks[0])};
    return {kStationTasks, int(sizeof kStationTasks / sizeof kStationTasks[0])};
}

}  // namespace

int TaskTable_CreateQueues(void)
{
    RowSpan s = Rows();
    // A failed ring is remembered but does not end the loop, so the remaining tasks still get
    // their queues, and the failing row still gets its id and pointers. A non-null p_msg_buf
    // therefore does not prove that the ring behind it was allocated.
    int rc = 0;
    for (int i = 0; i < s.count; i++) {
        const TaskRow& row = s.rows[i];
        TaskQueues& q = task_table_run.queues[i];
        if (init_vdp_common_queue(&q.request, row.request_bytes, nullptr, row.task) != 0) rc = -1;
        if (init_vdp_common_queue(&q.reply, row.reply_bytes, nullptr, row.task) != 0) rc = -1;
        row.task->task_id = row.id;
        row.task->p_msg_buf = &q.request;
        row.task->p_syc_buf = &q.reply;
    }
    return rc;
}

int TaskTable_StartTask(vdp_task_t* task, vdp_task_body body, msg_process handler)
{
    // p_msg_buf is null until the queues are created, so starting a task too early fails here
    // instead of running a thread without a queue.
    if (!task || !task->p_msg_buf) return -1;
    // Set before the thread exists, so that the first message, which may already be waiting in the
    // queue, finds its handler.
    task->p_msg_buf->process = handler;
    return init_vdp_common_task(task, task->task_id, body, task->p_msg_buf, task->p_syc_buf);
}

// Callers must expect null: the control task drops a message whose target id has no mapped row,
// such as 123.
vdp_task_t* GetTaskAccordingMsgID(int id)
{
    RowSpan s = Rows();
    for (int i = 0; i < s.count; i++)
        if (s.rows[i].mapped && s.rows[i].id == id) return s.rows[i].task;
    return nullptr;
}

int GetMsgIDAccordingPid(pthread_t thread)
{
    RowSpan s = Rows();
    for (int i = 0; i < s.count; i++) {
        if (!s.rows[i].in_task_tab) continue;
        // Loaded once, so the zero test and the comparison see the same value even if the task
        // starts or stops meanwhile. Zero marks a task without a thread and must not be compared
        // as a handle.
        pthread_t pid = s.rows[i].task->task_pid.load();
        if (pid != 0 && pthread_equal(pid, thread)) return s.rows[i].task->task_id;
    }
    // 0 can stand for no task because no row uses it as an id.
    return 0;
}

// Goes from thread to id and then from id to record, so a row needs both flags set to be found.
vdp_task_t* GetCurrentTask(void)
{
    int id = GetMsgIDAccordingPid(pthread_self());
    return id ? GetTaskAccordingMsgID(id) : nullptr;
}

int GetCurrentTaskId(void) { return GetMsgIDAccordingPid(pthread_self()); }

// Joins no thread: the tasks must be stopped beforehand, since their queues are freed here while a
// running one could still be using them.
void TaskTable_ResetForTest(void)
{
    // Both tables are walked whatever the current kind, so a test can switch programs without
    // stale pointers in the other one's records. Records in both tables are simply cleared twice.
    for (const RowSpan& s : {RowSpan{kStationTasks, int(sizeof kStationTasks / sizeof kStationTasks[0])},
                             RowSpan{kTarviskTasks, int(sizeof kTarviskTasks / sizeof kTarviskTasks[0])}}) {
        for (int i = 0; i < s.count; i++) {
            vdp_task_t* t = s.rows[i].task;
            t->task_pid.store(0);
            t->task_run_flag.store(0);
            t->p_msg_buf = nullptr;
            t->p_syc_buf = nullptr;
        }
    }
    // Covers all 16 slots, not just the rows in force; a slot never used has a null pQBuf and
    // skips the release.
    for (TaskQueues& q : task_table_run.queues) {
        for (Loop_vdp_common_buffer* b : {&q.request, &q.reply}) {
            if (b->pQBuf) {
                OS_Q_Delete(&b->embosQ);
                free(b->pQBuf);
            }
            // Clearing pQBuf along with the rest keeps a second reset from freeing the same ring
            // again.
            memset(static_cast<void*>(b), 0, sizeof *b);
        }
    }
}
