// ctest: tsan
#include "app/serial_task.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/unit_root.h"

namespace {

// Checks a serial task's frame ring and the argument checks of its start call. The ring tests each
// hold an IdleSerialTask, so push and pop run on the test's thread against a started record. A
// push answers 0 or -1, while a pop's answer also tells whether more frames wait. The last test
// calls the start alone, with one bad argument at a time.
void NoBytes(const uint8_t*, int) {}

// a serial task whose device never appears: its thread only retries the open, so the ring
// is left to the test
struct IdleSerialTask {
    // Declared before rec, so the root stands before the task starts and outlives the stop in the
    // destructor.
    UnitRoot_Fixture root;
    Serial_Task_Info rec;
    IdleSerialTask() { EXPECT_EQ(0, start_serial_task(&rec, "/dev/ttyS9", 115200, 8, 'N', 1, NoBytes)); }
    ~IdleSerialTask() { stop_serial_task(&rec); }
};

TEST(SerialTask, RingHoldsSixteenFramesInOrder)
{
    IdleSerialTask t;
    for (int i = 0; i < SERIAL_RING_SLOTS; i++) {
        // Frame i holds i + 1 bytes of value i, so length and content both reveal a swapped frame.
        std::vector<uint8_t> f(size_t(i + 1), uint8_t(i));
        EXPECT_EQ(0, push_serial_data(&t.rec, f.data(), int(f.size()))) << i;
    }
    uint8_t one = 0xEE;
    EXPECT_EQ(-1, push_serial_data(&t.rec, &one, 1)) << "a full ring refuses";

    uint8_t buf[SERIAL_SLOT_BYTES];
    for (int i = 0; i < SERIAL_RING_SLOTS; i++) {
        int len = 0;
        // 2 means more frames remain behind this one, 1 that it was the last.
        EXPECT_EQ(i == SERIAL_RING_SLOTS - 1 ? 1 : 2, pop_serial_data(&t.rec, buf, &len)) << i;
        EXPECT_EQ(i + 1, len);
        EXPECT_EQ(uint8_t(i), buf[0]);
    }
    // An impossible length, to show that popping an empty ring leaves len untouched.
    int len = -5;
    EXPECT_EQ(0, pop_serial_data(&t.rec, buf, &len));
    EXPECT_EQ(-5, len);
    // the ring is usable again after wrapping
    EXPECT_EQ(0, push_serial_data(&t.rec, &one, 1));
    EXPECT_EQ(1, pop_serial_data(&t.rec, buf, &len));
}

TEST(SerialTask, RingSlotTakesTheWorstCaseFrameAndNoMore)
{
    IdleSerialTask t;
    std::vector<uint8_t> f(SERIAL_SLOT_BYTES + 1, 0x11);
    EXPECT_EQ(-1, push_serial_data(&t.rec, f.data(), SERIAL_SLOT_BYTES + 1));
    EXPECT_EQ(0, push_serial_data(&t.rec, f.data(), SERIAL_SLOT_BYTES));
    EXPECT_EQ(-1, push_serial_data(&t.rec, f.data(), 0));
}

TEST(SerialTask, MissingParametersAreRefused)
{
    Serial_Task_Info rec;
    EXPECT_EQ(-1, start_serial_task(&rec, nullptr, 115200, 8, 'N', 1, NoBytes));
    EXPECT_EQ(-1, start_serial_task(&rec, "/dev/ttyS0", 0, 8, 'N', 1, NoBytes));
    EXPECT_EQ(-1, start_serial_task(&rec, "/dev/ttyS0", 115200, 8, 'N', 1, nullptr));
    EXPECT_EQ(-1, start_serial_task(nullptr, "/dev/ttyS0", 115200, 8, 'N', 1, NoBytes));
}

}  // namespace
