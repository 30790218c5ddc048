#include "board/pc_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "board/unit_path.h"

namespace {

int KeyOpen(DevFile* f)
{
    const std::string path = UnitPath(KEY_DEVICE);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -errno;
    if (!S_ISFIFO(st.st_mode)) return -ENODEV;
    // opened for reading and writing, a FIFO neither waits for a writer nor reports an end
    // when a writer goes
    int fd = open(path.c_str(), (f->flags & O_ACCMODE) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    f->fd = fd;
    return 0;
}

ssize_t KeyRead(DevFile* f, void* buf, size_t len)
{
    ssize_t n = read(f->fd, buf, len);
    return n < 0 ? -errno : n;
}

}  // namespace

const DevDriver kPcKeyDriver = {
    .name = "key device (FIFO)",
    .open = KeyOpen,
    .close = nullptr,
    .ioctl = nullptr,
    .mmap = nullptr,
    .munmap = nullptr,
    .read = KeyRead,
    .write = nullptr,
    .reset = nullptr,
};
