// ctest: tsan
#include "app/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/variant.h"

namespace {

// Gives each test a freshly reset table in the station variant. TearDown selects Station again
// because a test may have switched the variant, and that choice would outlast the fixture.
class TaskTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        // ASSERT rather than EXPECT: the tests read QSize through the queue pointers, so a failed
        // creation has to end the test here.
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
    }
    void TearDown() override { Variant_Select(ProgramKind::Station); }
};

struct MapCase {
    int id;
    vdp_task_t* task;
    int request_bytes;
    int reply_bytes;
};

TEST_F(TaskTable, EveryIdMapsToItsTaskAndQueueSizes)
{
    const MapCase station[] = {
        {10, &task_control, 1000, 100},     {11, &task_VideoMenu, 1500, 100}, {21, &task_DHCP, 200, 200},
        {100, &task_net_manange, 500, 100}, {101, &task_io_server, 500, 500}, {110, &task_debug_sbu, 500, 200},
        {112, &task_ipcaller, 1000, 100},   {113, &task_becalled, 1000, 100}, {119, &task_monitor, 1000, 100},
        {120, &task_rsupdate, 200, 200},    {121, &task_memo, 1000, 100},     {122, &task_divertcaller, 1000, 100},
    };
    for (const auto& c : station) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(GetTaskAccordingMsgID(c.id), c.task);
        EXPECT_EQ(c.task->task_id, c.id);
        EXPECT_EQ(c.task->p_msg_buf->QSize, c.request_bytes);
        EXPECT_EQ(c.task->p_syc_buf->QSize, c.reply_bytes);
    }
    // Sweeps the rest of the one-byte range: 12 ids are listed above, so the other 244 must give
    // nullptr.
    for (int id = 0; id < 256; id++) {
        bool known = false;
        for (const auto& c : station) known |= c.id == id;
        if (!known) {
            EXPECT_EQ(GetTaskAccordingMsgID(id), nullptr) << id;  // 123 and 13 included
        }
    }
    // the media-transfer task has its queues but no entry in the map
    EXPECT_NE(task_ZafMediaTrans.p_msg_buf, nullptr);
}

TEST_F(TaskTable, TarviskMapKnowsItsOwnTasksOnly)
{
    // SetUp has already built the station table, so the switch needs its own reset and queue
    // creation. Id 112 shows the difference: task_ipcaller on Station, task_caller here.
    Variant_Select(ProgramKind::Tarvisk);
    TaskTable_ResetForTest();
    ASSERT_EQ(TaskTable_CreateQueues(), 0);
    EXPECT_EQ(GetTaskAccordingMsgID(2), &task_sundry);
    EXPECT_EQ(GetTaskAccordingMsgID(112), &task_caller);
    for (int id : {11, 21, 121, 122, 123}) EXPECT_EQ(GetTaskAccordingMsgID(id), nullptr) << id;
    for (int id : {10, 100, 101, 110, 113, 119, 120}) EXPECT_NE(GetTaskAccordingMsgID(id), nullptr) << id;
}

// Starts at -1 because 0 is a real answer, meaning the thread belongs to no task.
std::atomic<int> seen_id{-1};
// Thread body that stores its looked-up id before it starts serving, so the test can check the id
// without sending a message.
void* RecordOwnId(void* arg)
{
    seen_id = GetMsgIDAccordingPid(pthread_self());
    vdp_task_serve(static_cast<vdp_task_t*>(arg));
    return nullptr;
}

std::atomic<int> handled_len{0};
std::atomic<int> handler_task_id{0};
void Handler(uint8_t*, int len)
{
    // The id is stored before the length. The test waits for a nonzero handled_len, so by then
    // handler_task_id is already set.
    handler_task_id = GetCurrentTaskId();
    handled_len = len;
}

TEST_F(TaskTable, ThreadsFindTheirOwnTaskId)
{
    ASSERT_EQ(TaskTable_StartTask(&task_becalled, RecordOwnId, Handler), 0);
    while (seen_id.load() < 0) std::this_thread::yield();
    // the thread records its own handle before it serves anything
    EXPECT_EQ(seen_id.load(), 113);
    // Target 113, source 0, type 1, subtype 0, then two data bytes: six in all, the length the
    // handler must report.
    const uint8_t msg[6] = {113, 0, 1, 0, 9, 9};
    ASSERT_EQ(push_vdp_common_queue(task_becalled.p_msg_buf, msg, 6), 0);
    while (handled_len.load() == 0) std::this_thread::yield();
    EXPECT_EQ(handled_len.load(), 6);
    EXPECT_EQ(handler_task_id.load(), 113);

    int plain = -1;
    // join() finishes the write before plain is read, so an ordinary int is enough. A thread
    // started outside the table gets 0, as does the test's own thread below.
    std::thread([&] { plain = GetMsgIDAccordingPid(pthread_self()); }).join();
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(GetCurrentTaskId(), 0);
    EXPECT_EQ(GetCurrentTask(), nullptr);
    // the serving thread runs for the life of the process; it is left detached
    pthread_detach(task_becalled.task_pid.load());
}

// Uses no fixture, so it selects the variant and builds the queues itself.
TEST(TaskTableOutsideTab, MediaTransferThreadIsNoTask)
{
    Variant_Select(ProgramKind::Station);
    TaskTable_ResetForTest();
    ASSERT_EQ(TaskTable_CreateQueues(), 0);
    // started like a task, but not in task_tab: its thread counts as no task
    static std::atomic<int> id{-1};
    // The lambda captures nothing so that it converts to a plain thread function, which is why id
    // is static. It returns without serving, so the handler can be null and the join below ends.
    ASSERT_EQ(TaskTable_StartTask(&task_ZafMediaTrans, [](void*) -> void* {
        id = GetMsgIDAccordingPid(pthread_self());
        return nullptr;
    }, nullptr), 0);
    pthread_join(task_ZafMediaTrans.task_pid.load(), nullptr);
    EXPECT_EQ(id.load(), 0);
}

}  // namespace
