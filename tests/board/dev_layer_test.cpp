// ctest: tsan
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/byte_order.h"
#include "board/dev_layer.h"
#include "board/unit_path.h"
#include "support/unit_root.h"

namespace {

// A small device: a 64 KiB buffer it maps and names by physical address, a "sum" request
// that reads a unit buffer by the address in its record, and bytes to read.
constexpr uint32_t kReqInfo = 0x80087601;  // out: {physical address, length}
constexpr uint32_t kReqSum = 0x40087602;   // in: {address, length}; out: word 0 = byte sum
constexpr uint32_t kReqFeed = 0x7603;      // plain value: queue that many bytes to read
constexpr uint32_t kReqBusy = 0x7604;      // plain value: 1 not ready for writing, 0 ready
constexpr size_t kBufLen = 65536;

// State shared by the driver's callbacks. The lock is needed because one test feeds bytes from a
// second thread while the main thread polls.
struct TestDevRun {
    std::mutex lock;
    uint8_t buf[kBufLen];
    // 0 means the buffer has no physical address yet; TdOpen then maps it and TdReset brings it
    // back to 0.
    uint32_t phys = 0;
    int opens = 0, closes = 0, resets = 0, unmaps = 0;
    // One count for the whole device, while readiness is set on the descriptor that made the call.
    size_t pending = 0;
};
TestDevRun test_dev;

int TdOpen(DevFile*)
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    // Only the first open after a reset maps the buffer, so later opens share the same address.
    if (!test_dev.phys) test_dev.phys = DevPhys_Map(test_dev.buf, kBufLen);
    ++test_dev.opens;
    return 0;
}

void TdClose(DevFile*)
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    ++test_dev.closes;
}

// Errors are returned as negative errno values; the caller of DevLayer_Ioctl sees them as -1 with
// errno set. Requests that carry a record first check that it exists and holds both 32-bit words.
int TdIoctl(DevFile* f, uint32_t req, DevIoctlArg a)
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    switch (req) {
    case kReqInfo:
        if (!a.block || a.len < 8) return -EFAULT;
        PutLe32(a.block, test_dev.phys);
        PutLe32(a.block + 4, kBufLen);
        return 0;
    case kReqSum: {
        if (!a.block || a.len < 8) return -EFAULT;
        uint32_t n = GetLe32(a.block + 4);
        // The whole range of n bytes must lie inside a mapped region, otherwise the pointer is
        // null and the request fails before a byte is read.
        auto* p = static_cast<const uint8_t*>(DevPhys_Ptr(GetLe32(a.block), n));
        if (!p) return -EFAULT;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += p[i];
        // The sum replaces the address in word 0, so a caller that needs the address again must
        // keep its own copy.
        PutLe32(a.block, sum);
        return 0;
    }
    case kReqFeed:
        test_dev.pending += a.value;
        // Readiness follows the count, which is what wakes a poll on this descriptor.
        DevLayer_SetReadable(f->fd, test_dev.pending > 0);
        return 0;
    case kReqBusy:
        DevLayer_SetWritable(f->fd, a.value == 0);
        return 0;
    }
    return -EINVAL;
}

void* TdMmap(DevFile*, size_t len, off_t off, int* err)
{
    // The sign is tested first because the cast would turn a negative offset into a huge one. An
    // offset of 65536 with length 16 ends at 65552 and is refused.
    if (off < 0 || size_t(off) + len > kBufLen) {
        *err = EINVAL;
        return nullptr;
    }
    // The mapping is the static buffer itself, so bytes written through it are the ones
    // DevPhys_Ptr finds, and TdMunmap has nothing to release.
    return test_dev.buf + off;
}

void TdMunmap(void*, size_t)
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    ++test_dev.unmaps;
}

// Hands out at most what is pending and keeps the descriptor readable while some is left: with 5
// queued, a read of 3 leaves 2, and a read of 8 then returns 2.
ssize_t TdRead(DevFile* f, void* buf, size_t len)
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    size_t n = std::min(len, test_dev.pending);
    memset(buf, 'r', n);
    test_dev.pending -= n;
    DevLayer_SetReadable(f->fd, test_dev.pending > 0);
    return ssize_t(n);
}

// Leaves the open, close and unmap counters alone, because the reset test reads them after the
// reset; SetUp clears them.
void TdReset()
{
    std::lock_guard<std::mutex> g(test_dev.lock);
    test_dev.phys = 0;
    test_dev.pending = 0;
    ++test_dev.resets;
}

const DevDriver kTestDriver = {
    .name = "testdev",
    .open = TdOpen,
    .close = TdClose,
    .ioctl = TdIoctl,
    .mmap = TdMmap,
    .munmap = TdMunmap,
    .read = TdRead,
    .write = nullptr,
    .reset = TdReset,
};

class DevLayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UnitPath_Reload();
        // The reset comes before the registration, since a reset forgets test drivers.
        DevLayer_ResetForTest();
        DevLayer_RegisterForTest("/dev/testdev", &kTestDriver);
        std::lock_guard<std::mutex> g(test_dev.lock);
        // Cleared last, so that nothing the calls above cause is counted against the test.
        test_dev.opens = test_dev.closes = test_dev.resets = test_dev.unmaps = 0;
    }
    void TearDown() override { DevLayer_ResetForTest(); }
    UnitRoot_Fixture root_;
};

TEST_F(DevLayerTest, RoutesByUnitPathAndUnknownPathsAreMissingDevices)
{
    int fd = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t info[8] = {};
    ASSERT_EQ(DevLayer_Ioctl(fd, kReqInfo, info, sizeof info), 0);
    EXPECT_GE(GetLe32(info), 0x10000000u);
    EXPECT_EQ(GetLe32(info + 4), kBufLen);

    // The calls return int or ssize_t; long holds either, so one table serves them all.
    struct Miss {
        const char* what;
        std::function<long()> call;
        int err;
    };
    char b[4];
    const Miss misses[] = {
        {"unknown path", [] { return DevLayer_Open("/dev/nosuch", O_RDWR); }, ENOENT},
        {"relative path", [] { return DevLayer_Open("dev/testdev", O_RDWR); }, ENOENT},
        {"unknown request", [&] { return DevLayer_Ioctl(fd, 0x1234, info, sizeof info); }, EINVAL},
        {"no write operation", [&] { return DevLayer_Write(fd, "x", 1); }, EINVAL},
        {"handle never opened", [&] { return DevLayer_Ioctl(fd + 1000, kReqInfo, info, sizeof info); }, EBADF},
        {"read on a bad handle", [&] { return DevLayer_Read(-1, b, sizeof b); }, EBADF},
    };
    for (const auto& m : misses) {
        SCOPED_TRACE(m.what);
        // Cleared so that a value left by the case before cannot pass for this one.
        errno = 0;
        EXPECT_EQ(m.call(), -1);
        EXPECT_EQ(errno, m.err);
    }

    EXPECT_EQ(DevLayer_Close(fd), 0);
    // The second close fails in the layer itself; the driver's count of one close below confirms
    // it.
    EXPECT_EQ(DevLayer_Close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(test_dev.opens, 1);
    EXPECT_EQ(test_dev.closes, 1);
}

TEST_F(DevLayerTest, RecordsEveryCallAndRefusesOnRequest)
{
    int fd = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    // Without a count the refusal is good for one matching call.
    DevLayer_Refuse("/dev/testdev", DevOp::Ioctl, kReqInfo, EIO);
    uint8_t info[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(DevLayer_Ioctl(fd, kReqInfo, info, sizeof info), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(info[0], 1) << "a refused call never reaches the driver";
    EXPECT_EQ(DevLayer_IoctlValue(fd, kReqFeed, 3), 0) << "refusal is for that request only";
    EXPECT_EQ(DevLayer_Ioctl(fd, kReqInfo, info, sizeof info), 0) << "refusal is used up";

    auto calls = DevLayer_Calls("/dev/testdev");
    // The open, the refused request, the feed and the request that succeeded: a refused call is
    // recorded like the others.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].op, DevOp::Open);
    EXPECT_EQ(calls[0].result, fd);
    EXPECT_EQ(calls[1].op, DevOp::Ioctl);
    EXPECT_EQ(calls[1].request, kReqInfo);
    // The record is kept as the caller passed it in, not as a driver would have filled it.
    EXPECT_EQ(calls[1].block, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The log keeps the negative errno, while the caller got -1 and errno.
    EXPECT_EQ(calls[1].result, -EIO);
    EXPECT_EQ(calls[2].request, kReqFeed);
    EXPECT_TRUE(calls[2].block.empty());
    EXPECT_EQ(calls[2].value, 3u);
    EXPECT_EQ(calls[3].result, 0);

    // refusing an open, for any number of tries
    DevLayer_Refuse("/dev/testdev", DevOp::Open, 0, EBUSY, 2);
    EXPECT_EQ(DevLayer_Open("/dev/testdev", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(DevLayer_Open("/dev/testdev", O_RDWR), -1);
    int fd2 = DevLayer_Open("/dev/testdev", O_RDWR);
    EXPECT_GE(fd2, 0);
    // The first open and the last one; the two refused tries did not reach TdOpen.
    EXPECT_EQ(test_dev.opens, 2);
    EXPECT_TRUE(DevLayer_Calls("/dev/nosuch").empty());
}

TEST_F(DevLayerTest, PhysicalAddressesTranslateBackToTheBytes)
{
    int fd = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    auto* map = static_cast<uint8_t*>(DevLayer_Mmap(fd, kBufLen, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
    ASSERT_NE(map, MAP_FAILED);
    uint8_t info[8];
    ASSERT_EQ(DevLayer_Ioctl(fd, kReqInfo, info, sizeof info), 0);
    uint32_t phys = GetLe32(info);
    // Written through the mapping and read back through the physical address, which shows that
    // both name the same memory.
    map[100] = 0x5A;
    auto* p = static_cast<uint8_t*>(DevPhys_Ptr(phys + 100, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 0x5A);
    // The last four bytes of the region are still inside; one byte more crosses its end.
    EXPECT_NE(DevPhys_Ptr(phys + kBufLen - 4, 4), nullptr);
    EXPECT_EQ(DevPhys_Ptr(phys + kBufLen - 4, 5), nullptr) << "a range past the region's end";
    EXPECT_EQ(DevPhys_Ptr(phys - 1, 1), nullptr);
    EXPECT_EQ(DevPhys_Ptr(0, 1), nullptr);

    // a unit buffer named by address inside a record, for the length of the call
    uint8_t data[300];
    for (int i = 0; i < 300; ++i) data[i] = uint8_t(i);
    uint32_t user_addr;
    {
        DevUserAddr ua(data, sizeof data);
        user_addr = ua.addr();
        ASSERT_NE(user_addr, 0u);
        // Half-open ranges are apart when one ends at or before the start of the other. An overlap
        // would let one address mean two buffers.
        EXPECT_TRUE(user_addr + sizeof data <= phys || user_addr >= phys + kBufLen) << "regions overlap";
        uint8_t rec[8];
        PutLe32(rec, user_addr);
        PutLe32(rec + 4, sizeof data);
        ASSERT_EQ(DevLayer_Ioctl(fd, kReqSum, rec, sizeof rec), 0);
        uint32_t sum = 0;
        for (uint8_t v : data) sum += v;
        // The bytes run 0 to 255 and then 0 to 43, so the sum is 32640 + 946 = 33586.
        EXPECT_EQ(GetLe32(rec), sum);
    }
    EXPECT_EQ(DevPhys_Ptr(user_addr, 1), nullptr) << "the address ends with its scope";

    // addresses given back are used again: far more than 4 GiB pass through in a run
    for (int i = 0; i < 100000; ++i) {
        // 100000 rounds of 1 MiB come to about 97 GiB, far beyond 32-bit addresses, so each range
        // must be given back at the end of its round. Nothing reads through these addresses; the
        // length is larger than data.
        DevUserAddr ua(data, 1 << 20);
        ASSERT_NE(ua.addr(), 0u) << "round " << i;
    }

    // The offset is the buffer's end, so TdMmap refuses it and its error arrives in errno.
    EXPECT_EQ(DevLayer_Mmap(fd, 16, PROT_READ, MAP_SHARED, kBufLen), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(DevLayer_Munmap(map, kBufLen), 0);
    EXPECT_EQ(test_dev.unmaps, 1);
    EXPECT_EQ(DevLayer_Munmap(map, kBufLen), -1) << "a region is unmapped once";
}

TEST_F(DevLayerTest, PollWakesWhenTheDriverHasDataToRead)
{
    int fd = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    pollfd pf{fd, POLLIN, 0};
    EXPECT_EQ(DevLayer_Poll(&pf, 1, 0), 0);
    std::thread feeder([fd] { DevLayer_IoctlValue(fd, kReqFeed, 5); });
    // The feed may come before or during this wait, and both must give 1. The ten seconds are a
    // limit, not the expected time.
    EXPECT_EQ(DevLayer_Poll(&pf, 1, 10000), 1);
    feeder.join();
    char b[8];
    EXPECT_EQ(DevLayer_Read(fd, b, 3), 3);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{0, 0};
    // Readiness lasts as long as bytes are left; it is not used up by the first wake or by a
    // partial read.
    EXPECT_EQ(DevLayer_Select(fd + 1, &rd, nullptr, nullptr, &tv), 1) << "two bytes are left";
    EXPECT_EQ(DevLayer_Read(fd, b, sizeof b), 2);
    EXPECT_EQ(DevLayer_Poll(&pf, 1, 0), 0);
}

// A descriptor its driver marks not ready is left out of select's and poll's answers for
// writing, the caller's poll events kept; the mark ends with the descriptor.
TEST_F(DevLayerTest, DescriptorMarkedBusyIsNotWritable)
{
    int a = DevLayer_Open("/dev/testdev", O_RDWR), b = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Builds the set anew each time because select overwrites it. a and b are captured by
    // reference, so after a is reopened below the lambda asks about the new descriptor.
    auto writable = [&] {
        fd_set wr;
        FD_ZERO(&wr);
        FD_SET(a, &wr);
        FD_SET(b, &wr);
        timeval tv{0, 0};
        const int n = DevLayer_Select(std::max(a, b) + 1, nullptr, &wr, nullptr, &tv);
        // The sets say nothing useful after a failed select, so a negative result counts as not
        // writable for both.
        return std::vector<bool>{n >= 0 && FD_ISSET(a, &wr), n >= 0 && FD_ISSET(b, &wr)};
    };
    EXPECT_EQ(writable(), (std::vector<bool>{true, true}));
    ASSERT_EQ(DevLayer_IoctlValue(a, kReqBusy, 1), 0);
    EXPECT_EQ(writable(), (std::vector<bool>{false, true}));
    pollfd pf[2] = {{a, POLLOUT, 0}, {b, POLLOUT, 0}};
    EXPECT_EQ(DevLayer_Poll(pf, 2, 0), 1);
    EXPECT_EQ(pf[0].revents, 0);
    EXPECT_EQ(pf[1].revents, POLLOUT);
    EXPECT_EQ(pf[0].events, POLLOUT) << "the caller's events are given back";
    ASSERT_EQ(DevLayer_IoctlValue(b, kReqFeed, 1), 0);
    pf[1] = {b, POLLIN, 0};
    pf[0].events = POLLIN | POLLOUT;
    // a is now readable and still marked busy, so poll must report one of the two events asked for
    // and drop the other.
    ASSERT_EQ(DevLayer_IoctlValue(a, kReqFeed, 1), 0);
    EXPECT_EQ(DevLayer_Poll(pf, 2, 0), 2);
    EXPECT_EQ(pf[0].revents, POLLIN) << "readable, still not writable";
    ASSERT_EQ(DevLayer_IoctlValue(a, kReqBusy, 0), 0);
    EXPECT_EQ(writable(), (std::vector<bool>{true, true}));

    // Closed while still marked: a mark kept by number would pass to the next descriptor that gets
    // the same one.
    ASSERT_EQ(DevLayer_IoctlValue(a, kReqBusy, 1), 0);
    ASSERT_EQ(DevLayer_Close(a), 0);
    a = DevLayer_Open("/dev/testdev", O_RDWR);  // the eventfd's number comes back
    ASSERT_GE(a, 0);
    EXPECT_EQ(writable(), (std::vector<bool>{true, true}));
}

TEST_F(DevLayerTest, ResetClosesHandlesAndResetsDrivers)
{
    int fd = DevLayer_Open("/dev/testdev", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_NE(DevLayer_Mmap(fd, 64, PROT_READ, MAP_SHARED, 0), MAP_FAILED);
    // The descriptor and the mapping are left open on purpose, so the counts below come from the
    // reset alone.
    DevLayer_ResetForTest();
    EXPECT_EQ(test_dev.closes, 1);
    EXPECT_EQ(test_dev.unmaps, 1);
    EXPECT_EQ(test_dev.resets, 1);
    uint8_t info[8];
    EXPECT_EQ(DevLayer_Ioctl(fd, kReqInfo, info, sizeof info), -1);
    EXPECT_EQ(DevLayer_Open("/dev/testdev", O_RDWR), -1) << "test drivers are forgotten";
}

TEST(DevLayerBoard, WithoutAUnitRootTheSystemCallsServe)
{
    // No fixture here: with the root gone, the calls below reach the host's real /dev/null.
    unsetenv("STATION_ROOT");
    UnitPath_Reload();
    int fd = DevLayer_Open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DevLayer_Write(fd, "abc", 3), 3);
    char b[4];
    // Reading the null device is end of file at once, hence 0 and not an error.
    EXPECT_EQ(DevLayer_Read(fd, b, sizeof b), 0);
    EXPECT_EQ(DevLayer_Ioctl(fd, 0x4600, b, sizeof b), -1) << "the null device has no such request";
    EXPECT_EQ(DevLayer_Close(fd), 0);
    EXPECT_EQ(DevLayer_Open("/dev/testdev-not-here", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
