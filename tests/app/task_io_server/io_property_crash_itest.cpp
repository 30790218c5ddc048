// A unit that loses power while it saves its properties: a child process writes and saves
// whole sets of settings in a loop and is killed at random points; every table left behind
// must load with all settings of one set, never a mix and never a loss.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "app/task_io_server/io_property.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "io_table_fixture.h"
#include "os/os_timer.h"
#include "support/unit_root.h"

namespace {

constexpr int kFirstTune = 24, kLastTune = 30;  // seven numbers, 1..20

IoRemote_S Msg(int id, const std::string& value)
{
    IoRemote_S m{};
    m.head = {101, 10, 2, 0};
    m.targetIp = IO_TARGET_SELF;
    m.addr = IO_ADDR_SELF;
    m.msg_dat.property_id = uint16_t(id);
    m.msg_dat.len = uint8_t(value.size());
    memcpy(m.msg_dat.ptr_data, value.data(), value.size());
    return m;
}

void StartModule()
{
    OS_TimerResetForTest();
    init_mul_timer();
    IoProperty_ResetForTest();
    IoServerStateInit();
}

// the child: sets 1, 2, 3 ... in turn, each written whole and then saved; counts its saves
[[noreturn]] void SaveForever(std::atomic<int>* saves)
{
    StartModule();
    if (load_io_data_table() != 0) _exit(3);
    for (unsigned n = 0;; n++) {
        const int set = int(n % 20) + 1;
        for (int id = kFirstTune; id <= kLastTune; id++) {
            IoRemote_S m = Msg(id, std::string(1, char(set)));
            if (InnerWrite(&m, 1) != 0) _exit(4);
        }
        IoRemote_S t = Msg(1, "set-" + std::to_string(set));
        if (InnerWrite(&t, IO_VALUE_MAX) != 0) _exit(5);
        if (SaveIoDataTable() != 0) _exit(6);
        saves->fetch_add(1);
    }
}

// the set the loaded table holds, or -1 when its settings are of different sets
int LoadedSet()
{
    int set = -1;
    for (int id = kFirstTune; id <= kLastTune; id++) {
        IoRemote_S m = Msg(id, "");
        m.msg_dat.len = 1;
        if (InnerRead(&m) != 0) return -1;
        if (set < 0) set = m.msg_dat.ptr_data[0];
        if (m.msg_dat.ptr_data[0] != set) return -1;
    }
    IoRemote_S t = Msg(1, "");
    t.msg_dat.len = IO_VALUE_MAX;
    if (InnerRead(&t) != 0) return -1;
    const std::string text(reinterpret_cast<char*>(t.msg_dat.ptr_data), t.msg_dat.len);
    const std::string want = set == 19 ? "YQ JOV" : "set-" + std::to_string(set);  // 19: the factory tune
    if (text != want && !(set == 19 && text == "set-19")) return -1;
    return set;
}

TEST(IoPropertyCrash, KilledWhileSavingLeavesOneWholeSetOfSettings)
{
    Variant_Select(ProgramKind::Station);
    TaskTable_ResetForTest();
    ASSERT_EQ(TaskTable_CreateQueues(), 0);
    OS_TimerSetManualMode(true);
    UnitRoot_Fixture root;
    root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
    root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());

    // the child's save count, shared across the fork
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* saves = new (shared) std::atomic<int>(0);

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> saves_before(0, 3);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    std::set<int> seen;
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        saves->store(0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) SaveForever(saves);
        // a few whole saves first, however slow this machine is, then a kill anywhere
        const int want = saves_before(rng);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (saves->load() < want && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);

        StartModule();
        ASSERT_EQ(load_io_data_table(), 0);
        const int set = LoadedSet();
        ASSERT_GE(set, 1) << root.ReadFile(IO_DATA_TABLE);
        seen.insert(set);
        // every other setting is the factory's
        IoRemote_S m = Msg(0, "");
        m.msg_dat.len = 2;
        ASSERT_EQ(InnerRead(&m), 0);
        EXPECT_EQ(m.msg_dat.ptr_data[0], 0x37);
    }
    EXPECT_GT(seen.size(), 1u);  // the kills fell at different points of the work
    munmap(shared, sizeof(std::atomic<int>));
    IoProperty_ResetForTest();
}

}  // namespace
