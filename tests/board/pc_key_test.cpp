// The key device on a PC: the unit root's FIFO through the device layer, as tarvisk's key
// probe opens, polls and reads it.
#include "board/pc_key.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "support/dev_driver_suite.h"

namespace {

class PcKey : public DevDriverSuite {
protected:
    std::string Fifo() const { return root_->Path(KEY_DEVICE); }
    // the side a test or a person writes on
    int OpenWriter() const { return open(Fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
    static int PollIn(int fd, int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        return DevLayer_Poll(&p, 1, ms);
    }
};

TEST_F(PcKey, AKeyWrittenBeforeTheStartIsReadAsOneRecord)
{
    int w = OpenWriter();
    ASSERT_GE(w, 0);
    const uint8_t held[4] = {1, 7, 2, 0};
    ASSERT_EQ(write(w, held, sizeof held), 4);
    int fd = DevLayer_Open(KEY_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PollIn(fd, 10), 1);
    uint8_t rec[4] = {};
    EXPECT_EQ(DevLayer_Read(fd, rec, sizeof rec), 4);
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 4), std::vector<uint8_t>(held, held + 4));
    EXPECT_EQ(PollIn(fd, 10), 0) << "one record, read once";
    // a record written while the unit holds the device open
    ASSERT_EQ(write(w, held, sizeof held), 4);
    EXPECT_EQ(PollIn(fd, 10), 1);
    EXPECT_EQ(DevLayer_Read(fd, rec, sizeof rec), 4);
    EXPECT_EQ(DevLayer_Close(fd), 0);
    close(w);
    const std::vector<DevCall> calls = DevLayer_Calls(KEY_DEVICE);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, DevOp::Open);
    EXPECT_EQ(calls[1].op, DevOp::Read);
    EXPECT_EQ(calls[1].result, 4);
}

TEST_F(PcKey, ASilentDeviceNeitherWakesAPollNorHoldsARead)
{
    int fd = DevLayer_Open(KEY_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PollIn(fd, 10), 0);
    uint8_t rec[4];
    errno = 0;
    EXPECT_EQ(DevLayer_Read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EAGAIN);
    DevLayer_Close(fd);
}

TEST_F(PcKey, NoFifoIsNoDevice)
{
    ASSERT_EQ(unlink(Fifo().c_str()), 0);
    errno = 0;
    EXPECT_EQ(DevLayer_Open(KEY_DEVICE, O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    // a plain file in its place is no key device either
    root_->WriteFile(KEY_DEVICE, "");
    errno = 0;
    EXPECT_EQ(DevLayer_Open(KEY_DEVICE, O_RDWR), -1);
    EXPECT_EQ(errno, ENODEV);
    unlink(Fifo().c_str());
    ASSERT_EQ(mkfifo(Fifo().c_str(), 0600), 0);
}

}  // namespace
