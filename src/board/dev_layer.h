// The one way the programs drive device files (/dev/fb0, /dev/video0, /dev/vpe, ...): open,
// ioctl, mmap/munmap, read, write, poll/select and close, by unit path.
//
// On the board (no unit root) every call is the system call. Under a unit root on a PC each
// device path is routed to an in-process driver of our own (the table in dev_drivers.cpp);
// the descriptor handed out is a real one (an eventfd), so unit code keeps it in an int,
// puts it in poll/select sets beside sockets and closes it through DevLayer_Close. An unknown
// path fails as a missing device does (-1, errno ENOENT).
//
// Ioctl records keep the board's 32-bit layouts and request numbers. The caller packs its
// record into a byte block, byte by byte in that layout (never the PC's sizeof), passes the
// block and unpacks the answer from it. Pointer-sized fields are 32-bit addresses:
//   - memory a driver hands out (mmap regions, frame buffers) has a 32-bit "physical"
//     address from DevPhys_Map; any driver turns an address back into bytes with
//     DevPhys_Ptr (the scaler and the encoder read other drivers' buffers that way);
//   - a unit buffer passed by pointer inside a record gets an address for the length of the
//     call from a DevUserAddr scope object:
//         DevUserAddr src(buf, len);              // on the board: the pointer itself
//         PutLe32(block + 8, src.addr());
//         DevLayer_Ioctl(fd, REQ, block, sizeof block);
//
// Writing a PC driver:
//   1. In src/board/, a .cpp with the device's run record (its own lock: the camera, encoder
//      and menu threads call in at once) and a const DevDriver with designated initialisers;
//      leave out the operations the device does not have (they fail as the kernel would:
//      ioctl ENOTTY, read/write EINVAL, mmap ENODEV).
//   2. Add one row {unit path, &driver} to the table in dev_drivers.cpp (before its
//      closing row of nulls).
//   3. Operations return >= 0, or -errno, which the layer turns into -1 with errno set.
//      Ioctl gets the caller's block (DevIoctlArg.block, .len; read and written in place) or,
//      for requests that take a plain value, DevIoctlArg.value with block == nullptr.
//   4. State lives for the device, not the open: several handles may share it (the video
//      pipeline and the menu both open /dev/fb0). Per-open state goes in DevFile::priv.
//   5. A driver that has data to read calls DevLayer_SetReadable(fd, true) so that poll and
//      select on the descriptor wake, and false when it has none left. A descriptor is
//      writable unless its driver calls DevLayer_SetWritable(fd, false) (also from open);
//      a poll or select already waiting does not wake when it is marked writable again.
//   6. reset() returns the device to its power-on state (DevLayer_ResetForTest calls it once
//      every handle is closed).
//   7. A device that stands for a real file (a FIFO) may pass it through: its open() puts the
//      file's own descriptor in DevFile::fd, which the layer then hands out (poll and select
//      see the file itself) and closes; the driver never calls DevLayer_SetReadable on it.
// The layer records every call it routes (DevLayer_Calls) and can be told to refuse one
// (DevLayer_Refuse): tests check the driver contract with both.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- unit side ----

// a descriptor (>= 0), or -1 with errno (ENOENT for a path no device answers to)
int DevLayer_Open(const char* unit_path, int flags);
// 0 or -1 with errno
int DevLayer_Close(int fd);
// the request's result (>= 0), or -1 with errno; block holds the record in the 32-bit
// layout and receives what the device writes back
int DevLayer_Ioctl(int fd, uint32_t request, void* block, size_t block_len);
// as DevLayer_Ioctl for requests whose argument is a plain value rather than a record
int DevLayer_IoctlValue(int fd, uint32_t request, uint32_t value);
// the mapped bytes, or MAP_FAILED with errno
void* DevLayer_Mmap(int fd, size_t len, int prot, int flags, off_t offset);
// 0 or -1 with errno
int DevLayer_Munmap(void* addr, size_t len);
// bytes read or written, or -1 with errno
ssize_t DevLayer_Read(int fd, void* buf, size_t len);
ssize_t DevLayer_Write(int fd, const void* buf, size_t len);
// as poll(2) and select(2); device descriptors mix with any other
int DevLayer_Poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
int DevLayer_Select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv);

// A unit buffer's 32-bit address for one call (the pointer itself on the board).
class DevUserAddr {
public:
    DevUserAddr(void* p, size_t len);
    ~DevUserAddr();
    DevUserAddr(const DevUserAddr&) = delete;
    DevUserAddr& operator=(const DevUserAddr&) = delete;
    // the address to put in the record; 0 when the address space is full
    uint32_t addr() const { return addr_; }

private:
    uint32_t addr_ = 0;
    bool mapped_ = false;
};

// ---- driver side (PC) ----

struct DevFile {
    int fd = -1;
    int flags = 0;          // as given to open
    void* priv = nullptr;   // the driver's per-open state
};

struct DevIoctlArg {
    uint8_t* block;   // the record in its 32-bit layout, or nullptr for a plain value
    size_t len;
    uint32_t value;
};

struct DevDriver {
    const char* name;
    int (*open)(DevFile* f);                                  // 0 or -errno
    void (*close)(DevFile* f);
    int (*ioctl)(DevFile* f, uint32_t request, DevIoctlArg arg);  // >= 0 or -errno
    // the bytes for [offset, offset + len) of the device, valid until the device is reset;
    // nullptr with *err = errno value to refuse
    void* (*mmap)(DevFile* f, size_t len, off_t offset, int* err);
    void (*munmap)(void* addr, size_t len);
    ssize_t (*read)(DevFile* f, void* buf, size_t len);       // bytes or -errno
    ssize_t (*write)(DevFile* f, const void* buf, size_t len);  // bytes or -errno
    void (*reset)();
};

struct DevDriverRow {
    const char* unit_path;
    const DevDriver* driver;
};
// the PC drivers, by unit path (dev_drivers.cpp); ends with a row of nulls
extern const DevDriverRow kDevDriverTable[];

// marks a descriptor readable (or not) for poll and select
void DevLayer_SetReadable(int fd, bool readable);
// marks a descriptor ready for writing (the default) or not for poll and select
void DevLayer_SetWritable(int fd, bool writable);

// Physical addresses: a 32-bit address for len bytes at p, or 0 when the space is full.
// Addresses are page-aligned, never 0, and stay valid until DevPhys_Unmap.
uint32_t DevPhys_Map(void* p, size_t len);
void DevPhys_Unmap(uint32_t addr);
// the bytes at addr if [addr, addr + len) lies inside one mapped region, else nullptr
void* DevPhys_Ptr(uint32_t addr, size_t len);
// calls fn (outside the layer's lock) each time a driver asks for bytes of the region mapped
// at addr: how the owner of a memory learns that other drivers work on it
void DevPhys_Watch(uint32_t addr, void (*fn)(void));

// ---- records and refusals (PC, for tests) ----

enum class DevOp { Open, Close, Ioctl, Mmap, Munmap, Read, Write };

struct DevCall {
    DevOp op;
    int fd;
    uint32_t request;            // ioctl request; mmap offset
    std::vector<uint8_t> block;  // ioctl record as the caller passed it in
    uint32_t value;              // plain ioctl value
    size_t len;                  // block, read, write or mapping length
    int result;                  // the operation's result, -errno when it failed
};

// the calls routed to the driver of unit_path since the last reset or clear (the latest
// 10000 of them)
std::vector<DevCall> DevLayer_Calls(const char* unit_path);
void DevLayer_ClearCalls();
// the next `times` calls of op on unit_path (for ioctl only those with this request; any
// request when request is 0) fail with err without reaching the driver
void DevLayer_Refuse(const char* unit_path, DevOp op, uint32_t request, int err, int times = 1);
// closes every handle, forgets records, refusals and test drivers, resets every driver
void DevLayer_ResetForTest();
// routes unit_path to driver (tests); replaces a table row of the same path
void DevLayer_RegisterForTest(const char* unit_path, const DevDriver* driver);
