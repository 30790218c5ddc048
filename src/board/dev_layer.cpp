/*
 * Routes open, ioctl, mmap, read, write and close on device paths to the kernel or, when OnHost()
 * is true, to in-process drivers found by path. HostOpen picks the driver and hands out a
 * descriptor; ioctl, mmap, read and write look that descriptor up, ask TakeRefusal for a planned
 * error, run the driver's operation and Record the outcome. The shared state sits in dev_run under
 * one non-recursive mutex, which is released before a driver function runs, because drivers call
 * back into functions here that take it. Buffers get 32-bit addresses from the DevPhys functions,
 * which hold them in page-aligned regions.
 */
#include "board/dev_layer.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "board/unit_path.h"

namespace {

constexpr uint32_t kPhysBase = 0x10000000u;  // where the board's SDRAM starts
// Exclusive end of the address space. It is 64-bit so that sums such as at + span are compared
// without wrapping at 32 bits.
constexpr uint64_t kPhysEnd = 0xFFFFF000u;
constexpr uint32_t kPage = 4096;
// a unit that runs for hours under a unit root keeps only its latest calls
constexpr size_t kCallsKept = 10000;

// Held by shared_ptr, so a call still running on another thread keeps the record alive after
// HostClose has taken it out of the table. The driver is fixed at open: registering another one
// for the path later does not change this handle.
struct OpenFile {
    const DevDriver* driver = nullptr;
    std::string path;
    DevFile file;
    std::mutex ready_lock;  // keeps the eventfd count and the flag together
    bool readable = false;
};

// Carries its own driver and path, so HostMunmap still works after the descriptor that made the
// mapping is closed.
struct Mapping {
    const DevDriver* driver;
    std::string path;
    size_t len;
};

struct Refusal {
    std::string path;
    DevOp op;
    uint32_t request;
    int err;
    int times;
};

struct PhysRegion {
    uint8_t* p;
    size_t len;   // the length asked for
    size_t span;  // rounded up to pages
    // Null until DevPhys_Watch sets it; it goes away with the region.
    void (*watch)(void) = nullptr;
};

struct DevLayerRun {
    // Guards the members below. Never hold it while calling a driver or a watch function: either
    // may call back into this layer and would deadlock.
    std::mutex lock;
    std::map<int, std::shared_ptr<OpenFile>> files;
    std::map<uintptr_t, Mapping> mappings;
    std::map<std::string, const DevDriver*> test_drivers;
    std::map<std::string, std::deque<DevCall>> calls;
    std::vector<Refusal> refusals;
    // Keyed by first address. Regions do not overlap, so the only one that can hold an address is
    // the last that starts at or below it.
    std::map<uint32_t, PhysRegion> phys;
    std::set<int> unwritable;  // descriptors whose driver is not ready for writing
};
DevLayerRun dev_run;

bool OnHost() { return UnitRootIsHost(); }

// The caller holds dev_run.lock. Test drivers are looked up first, which is how they take the
// place of a table row with the same path.
const DevDriver* FindDriverLocked(const std::string& path)
{
    auto t = dev_run.test_drivers.find(path);
    if (t != dev_run.test_drivers.end()) return t->second;
    for (const DevDriverRow* r = kDevDriverTable; r->unit_path; ++r)
        if (path == r->unit_path) return r->driver;
    return nullptr;
}

std::shared_ptr<OpenFile> FindFile(int fd)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    auto it = dev_run.files.find(fd);
    return it == dev_run.files.end() ? nullptr : it->second;
}

// the errno to refuse this call with, or 0; counts the refusal down
int TakeRefusal(const std::string& path, DevOp op, uint32_t request)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    // The oldest matching entry wins. With times = 2 the first match leaves 1, the second reaches
    // 0 and erases the entry, and the third call goes through.
    for (auto it = dev_run.refusals.begin(); it != dev_run.refusals.end(); ++it) {
        if (it->path != path || it->op != op) continue;
        // Only ioctl compares request numbers; a refusal stored with request 0 matches any ioctl
        // on the path.
        if (op == DevOp::Ioctl && it->request != 0 && it->request != request) continue;
        int err = it->err;
        if (--it->times <= 0) dev_run.refusals.erase(it);
        return err;
    }
    return 0;
}

void Record(const std::string& path, DevCall call)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    auto& calls = dev_run.calls[path];
    // Dropping the oldest before adding keeps each path at kCallsKept at most: call 10001 pushes
    // out call 1.
    if (calls.size() >= kCallsKept) calls.pop_front();
    calls.push_back(std::move(call));
}

DevCall MakeCall(DevOp op, int fd, size_t len)
{
    DevCall c{};
    c.op = op;
    c.fd = fd;
    c.len = len;
    return c;
}

// a driver's result as the system call's: -errno -> -1 with errno
template <typename T>
T SysResult(T r)
{
    // For example, a driver result of -ENOTTY becomes -1 with errno set to ENOTTY, while 0 or a
    // byte count passes through unchanged.
    if (r < 0) {
        errno = int(-r);
        return T(-1);
    }
    return r;
}

int HostOpen(const char* unit_path, int flags)
{
    std::string path = unit_path;
    const DevDriver* drv;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        drv = FindDriverLocked(path);
    }
    // An unknown path fails here, before anything is recorded and without using up a refusal.
    if (!drv) {
        errno = ENOENT;
        return -1;
    }
    DevCall call = MakeCall(DevOp::Open, -1, 0);
    call.value = uint32_t(flags);
    if (int err = TakeRefusal(path, DevOp::Open, 0)) {
        call.result = -err;
        Record(path, call);
        errno = err;
        return -1;
    }
    // The counter starts at 0, so the descriptor is not readable until the driver says so.
    // Non-blocking mode keeps the read in DevLayer_SetReadable from hanging.
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return -1;
    auto of = std::make_shared<OpenFile>();
    of->driver = drv;
    of->path = path;
    of->file.fd = efd;
    of->file.flags = flags;
    // The handle is not in dev_run.files yet, so DevLayer_SetReadable called from the driver's
    // open finds no file and does nothing. DevLayer_SetWritable goes by the number alone and does
    // take effect.
    int r = drv->open ? drv->open(&of->file) : 0;
    if (r >= 0 && of->file.fd != efd) {
        // a pass-through device handed out a real descriptor of its own
        close(efd);
        efd = of->file.fd;
    }
    call.fd = efd;
    call.result = r < 0 ? r : efd;
    Record(path, call);
    if (r < 0) {
        {
            std::lock_guard<std::mutex> g(dev_run.lock);
            // The driver's open may have marked the descriptor not writable before it failed. The
            // kernel reuses descriptor numbers, so a mark left behind would stick to whatever gets
            // this number next.
            dev_run.unwritable.erase(efd);
        }
        close(efd);
        errno = -r;
        return -1;
    }
    std::lock_guard<std::mutex> g(dev_run.lock);
    // Entered only after the driver's open succeeded, so no other call can reach a handle that is
    // half set up.
    dev_run.files[efd] = of;
    return efd;
}

int HostClose(int fd)
{
    std::shared_ptr<OpenFile> of;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        auto it = dev_run.files.find(fd);
        if (it == dev_run.files.end()) {
            errno = EBADF;
            return -1;
        }
        of = it->second;
        // The entry goes before close(fd). In the other order the kernel could give the same
        // number to a new open on another thread, and this erase would then remove the new handle.
        dev_run.files.erase(it);
        dev_run.unwritable.erase(fd);
    }
    if (of->driver->close) of->driver->close(&of->file);
    close(fd);
    DevCall call = MakeCall(DevOp::Close, fd, 0);
    Record(of->path, call);
    return 0;
}

int HostIoctl(int fd, uint32_t request, uint8_t* block, size_t len, uint32_t value)
{
    auto of = FindFile(fd);
    if (!of) {
        errno = EBADF;
        return -1;
    }
    DevCall call = MakeCall(DevOp::Ioctl, fd, len);
    call.request = request;
    call.value = value;
    // Copied before the driver runs, since the driver writes its answer into the same block; the
    // record must show what the caller passed in.
    if (block) call.block.assign(block, block + len);
    int r;
    if (int err = TakeRefusal(of->path, DevOp::Ioctl, request))
        r = -err;
    else if (!of->driver->ioctl)
        r = -ENOTTY;
    else
        r = of->driver->ioctl(&of->file, request, DevIoctlArg{block, len, value});
    call.result = r;
    Record(of->path, std::move(call));
    return SysResult(r);
}

void* HostMmap(int fd, size_t len, off_t offset)
{
    auto of = FindFile(fd);
    if (!of) {
        errno = EBADF;
        return MAP_FAILED;
    }
    DevCall call = MakeCall(DevOp::Mmap, fd, len);
    call.request = uint32_t(offset);
    int err = TakeRefusal(of->path, DevOp::Mmap, 0);
    void* p = nullptr;
    if (!err) {
        // A driver without mmap gives ENODEV, and a length of 0 on one that has it gives EINVAL.
        if (!of->driver->mmap || len == 0)
            err = of->driver->mmap ? EINVAL : ENODEV;
        else {
            p = of->driver->mmap(&of->file, len, offset, &err);
            // A driver that returns null without setting err still has to yield an errno, so
            // ENOMEM stands in.
            if (!p && !err) err = ENOMEM;
        }
    }
    call.result = p ? 0 : -err;
    Record(of->path, call);
    if (!p) {
        errno = err;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> g(dev_run.lock);
    dev_run.mappings[uintptr_t(p)] = Mapping{of->driver, of->path, len};
    return p;
}

int HostMunmap(void* addr, size_t len)
{
    Mapping m;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        // Only the exact address that mmap returned is found; an address inside a mapping fails
        // with EINVAL. The length is passed on without being compared with the mapped one.
        auto it = dev_run.mappings.find(uintptr_t(addr));
        if (it == dev_run.mappings.end()) {
            errno = EINVAL;
            return -1;
        }
        m = it->second;
        dev_run.mappings.erase(it);
    }
    if (m.driver->munmap) m.driver->munmap(addr, len);
    DevCall call = MakeCall(DevOp::Munmap, -1, len);
    Record(m.path, call);
    return 0;
}

// Shared body of read and write. drv_op is a pointer to the DevDriver member to call, and Buf is
// void* for read and const void* for write, so constness is kept without a cast.
template <typename Buf, typename Op>
ssize_t HostTransfer(DevOp op, int fd, Buf buf, size_t len, Op drv_op)
{
    auto of = FindFile(fd);
    if (!of) {
        errno = EBADF;
        return -1;
    }
    DevCall call = MakeCall(op, fd, len);
    ssize_t r;
    if (int err = TakeRefusal(of->path, op, 0))
        r = -err;
    else if (!(of->driver->*drv_op))
        r = -EINVAL;
    else
        r = (of->driver->*drv_op)(&of->file, buf, len);
    call.result = int(r);
    Record(of->path, call);
    return SysResult(r);
}

}  // namespace

// ---- unit side ----

int DevLayer_Open(const char* unit_path, int flags)
{
    if (!unit_path) {
        errno = EFAULT;
        return -1;
    }
    if (!OnHost()) return open(unit_path, flags);
    return HostOpen(unit_path, flags);
}

int DevLayer_Close(int fd)
{
    if (!OnHost()) return close(fd);
    return HostClose(fd);
}

int DevLayer_Ioctl(int fd, uint32_t request, void* block, size_t block_len)
{
    if (!OnHost()) return ioctl(fd, (unsigned long)request, block);
    // A null block is given length 0, so the driver never sees a length without bytes behind it.
    return HostIoctl(fd, request, static_cast<uint8_t*>(block), block ? block_len : 0, 0);
}

int DevLayer_IoctlValue(int fd, uint32_t request, uint32_t value)
{
    if (!OnHost()) return ioctl(fd, (unsigned long)request, (unsigned long)value);
    return HostIoctl(fd, request, nullptr, 0, value);
}

void* DevLayer_Mmap(int fd, size_t len, int prot, int flags, off_t offset)
{
    if (!OnHost()) return mmap(nullptr, len, prot, flags, fd, offset);
    return HostMmap(fd, len, offset);
}

int DevLayer_Munmap(void* addr, size_t len)
{
    if (!OnHost()) return munmap(addr, len);
    return HostMunmap(addr, len);
}

ssize_t DevLayer_Read(int fd, void* buf, size_t len)
{
    if (!OnHost()) return read(fd, buf, len);
    return HostTransfer(DevOp::Read, fd, buf, len, &DevDriver::read);
}

ssize_t DevLayer_Write(int fd, const void* buf, size_t len)
{
    if (!OnHost()) return write(fd, buf, len);
    return HostTransfer(DevOp::Write, fd, buf, len, &DevDriver::write);
}

// The PC's descriptors are real eventfds: the system calls serve both sides. An eventfd is
// always writable, so a descriptor its driver marked not ready is left out of the asking.
int DevLayer_Poll(struct pollfd* fds, nfds_t nfds, int timeout_ms)
{
    std::vector<short> asked;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        // With no descriptor marked, asked stays empty and the restoring loop after poll does
        // nothing.
        if (fds && !dev_run.unwritable.empty()) {
            asked.resize(nfds);
            for (nfds_t i = 0; i < nfds; ++i) {
                asked[i] = fds[i].events;
                if (dev_run.unwritable.count(fds[i].fd)) fds[i].events = short(fds[i].events & ~(POLLOUT | POLLWRNORM));
            }
        }
    }
    const int r = poll(fds, nfds, timeout_ms);
    const int saved = errno;
    // The caller's array was edited in place, so the events it asked for are put back, whatever
    // poll returned.
    for (nfds_t i = 0; i < asked.size(); ++i) fds[i].events = asked[i];
    errno = saved;
    return r;
}

int DevLayer_Select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* tv)
{
    if (wr) {
        // The lock covers only the edit of the set, not the wait in select, so other threads can
        // go on using the layer meanwhile.
        std::lock_guard<std::mutex> g(dev_run.lock);
        for (int fd : dev_run.unwritable)
            if (fd < nfds) FD_CLR(fd, wr);
    }
    return select(nfds, rd, wr, ex, tv);
}

DevUserAddr::DevUserAddr(void* p, size_t len)
{
    if (!OnHost()) {
        addr_ = uint32_t(uintptr_t(p));  // the board is 32-bit: the pointer is the address
        return;
    }
    addr_ = DevPhys_Map(p, len);
    // Address 0 means the mapping failed, and the destructor then has nothing to unmap. On the
    // board mapped_ stays false for the same reason.
    mapped_ = addr_ != 0;
}

DevUserAddr::~DevUserAddr()
{
    if (mapped_) DevPhys_Unmap(addr_);
}

// ---- driver side ----

void DevLayer_SetWritable(int fd, bool writable)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    if (writable)
        dev_run.unwritable.erase(fd);
    else
        dev_run.unwritable.insert(fd);
}

void DevLayer_SetReadable(int fd, bool readable)
{
    auto of = FindFile(fd);
    if (!of) return;
    std::lock_guard<std::mutex> g(of->ready_lock);
    // The flag keeps the eventfd count at 0 or 1. Repeated calls with the same value change
    // nothing, so one read is enough to clear it.
    if (readable == of->readable) return;
    uint64_t v = 1;
    if (readable)
        (void)!write(fd, &v, sizeof v);
    else
        (void)!read(fd, &v, sizeof v);
    of->readable = readable;
}

uint32_t DevPhys_Map(void* p, size_t len)
{
    // Checking the length before rounding also keeps the rounding below from overflowing.
    if (!p || len == 0 || len > kPhysEnd - kPhysBase) return 0;
    // Rounds up to whole pages: 5000 bytes take a span of 8192, so a region placed at 0x10000000
    // is followed by 0x10002000 at the earliest.
    uint64_t span = (uint64_t(len) + kPage - 1) / kPage * kPage;
    std::lock_guard<std::mutex> g(dev_run.lock);
    // first fit: addresses of unmapped regions are used again, so a long run never runs out
    uint64_t at = kPhysBase;
    // The map is sorted by start, so at is always the end of the region before; the loop stops at
    // the first gap that holds span bytes, or leaves at after the last region.
    for (auto& [start, r] : dev_run.phys) {
        if (at + span <= start) break;
        at = uint64_t(start) + r.span;
    }
    if (at + span > kPhysEnd) return 0;
    dev_run.phys[uint32_t(at)] = PhysRegion{static_cast<uint8_t*>(p), len, size_t(span)};
    return uint32_t(at);
}

void DevPhys_Unmap(uint32_t addr)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    // Takes the address DevPhys_Map returned; any other value, 0 included, removes nothing.
    dev_run.phys.erase(addr);
}

void* DevPhys_Ptr(uint32_t addr, size_t len)
{
    void (*watch)(void) = nullptr;
    uint8_t* p = nullptr;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        // upper_bound gives the first region starting above addr, so the one before it is the
        // candidate; if there is none before it, addr lies below every region.
        auto it = dev_run.phys.upper_bound(addr);
        if (it == dev_run.phys.begin()) return nullptr;
        --it;
        uint64_t off = uint64_t(addr) - it->first;
        // Checked against the length asked for, not the page-rounded span. In a 5000-byte region,
        // offset 4096 with len 904 ends at 5000 and passes; len 905 gives null.
        if (off + len > it->second.len) return nullptr;
        p = it->second.p + off;
        watch = it->second.watch;
    }
    // Runs after the lock is released, so the watch function may itself call the DevPhys
    // functions.
    if (watch) watch();
    return p;
}

void DevPhys_Watch(uint32_t addr, void (*fn)(void))
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    auto it = dev_run.phys.find(addr);
    if (it != dev_run.phys.end()) it->second.watch = fn;
}

// ---- records and refusals ----

std::vector<DevCall> DevLayer_Calls(const char* unit_path)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    auto it = dev_run.calls.find(unit_path);
    if (it == dev_run.calls.end()) return {};
    return std::vector<DevCall>(it->second.begin(), it->second.end());
}

void DevLayer_ClearCalls()
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    dev_run.calls.clear();
}

void DevLayer_Refuse(const char* unit_path, DevOp op, uint32_t request, int err, int times)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    dev_run.refusals.push_back(Refusal{unit_path, op, request, err, times});
}

void DevLayer_ResetForTest()
{
    std::map<int, std::shared_ptr<OpenFile>> files;
    std::map<uintptr_t, Mapping> maps;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        // Swapping the tables out empties them in one step, so the driver functions below can run
        // without the lock. Mappings are given back before handles are closed.
        files.swap(dev_run.files);
        maps.swap(dev_run.mappings);
        dev_run.unwritable.clear();
    }
    for (auto& [addr, m] : maps)
        if (m.driver->munmap) m.driver->munmap(reinterpret_cast<void*>(addr), m.len);
    for (auto& [fd, of] : files) {
        if (of->driver->close) of->driver->close(&of->file);
        close(fd);
    }
    std::map<std::string, const DevDriver*> test_drivers;
    {
        std::lock_guard<std::mutex> g(dev_run.lock);
        test_drivers.swap(dev_run.test_drivers);
        // regions of drivers and of buffers nobody gave back; drivers map theirs again
        dev_run.phys.clear();
    }
    for (const DevDriverRow* r = kDevDriverTable; r->unit_path; ++r)
        if (r->driver->reset) r->driver->reset();
    for (auto& [path, d] : test_drivers)
        if (d->reset) d->reset();
    std::lock_guard<std::mutex> g(dev_run.lock);
    dev_run.calls.clear();
    dev_run.refusals.clear();
}

void DevLayer_RegisterForTest(const char* unit_path, const DevDriver* driver)
{
    std::lock_guard<std::mutex> g(dev_run.lock);
    // Only the pointer is kept, so the driver must stay alive until the reset that drops it. It
    // must not be null, because DevLayer_ResetForTest reads its reset member.
    dev_run.test_drivers[unit_path] = driver;
}
