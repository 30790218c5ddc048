#include "os/os_q.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/trace.h"

namespace {

struct OsQRun {
    std::mutex list_lock;
    OS_Q* head = nullptr;  // OS_pQHead
};
OsQRun os_q_run;

inline uint32_t Round4(uint32_t n) { return (n + 3u) & ~3u; }

// bytes a record of |length word| takes in the ring
inline uint32_t RecordSpan(int32_t word)
{
    uint32_t len = uint32_t(word < 0 ? -word : word);
    return 4 + Round4(len);
}

// The ring word: what writers and the reader must see together, in one 64-bit atomic. Offsets
// are multiples of 4 and kept in 4-byte units, 16 bits each:
//   first  oldest record (the reader moves it; a writer puts it back to 0 on an empty ring)
//   end    first byte after the newest record (writers move it)
//   wrap   where the records stored before the ring wrapped end, 0 while they do not wrap:
//          the reader jumps from there to 0 (where the zero length word, the marker, stands)
//   count  records stored and not purged (at most Size / 8, so 15 bits do)
// Free room is always zero bytes: the ring starts zeroed and the reader clears each record it
// purges. So a reserved record's length word reads 0 until its writer sets it, the marker is
// in place before anyone writes it, and no late write can land in another record's room.
struct RingWord {
    uint32_t first, end, wrap, count;
};

inline uint64_t Pack(const RingWord& r)
{
    return uint64_t(r.first >> 2) | uint64_t(r.end >> 2) << 16 | uint64_t(r.wrap >> 2) << 32 |
           uint64_t(r.count) << 48;
}

inline RingWord Unpack(uint64_t w)
{
    return RingWord{uint32_t(w & 0xFFFF) << 2, uint32_t(w >> 16 & 0xFFFF) << 2, uint32_t(w >> 32 & 0xFFFF) << 2,
                    uint32_t(w >> 48)};
}

inline std::atomic_ref<int32_t> LengthWord(const OS_Q* q, uint32_t off)
{
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(q->pData + off));
}

int FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* deadline)
{
    // an absolute time-out on the monotonic clock (no FUTEX_CLOCK_REALTIME)
    long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                      expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 ? 0 : errno;
}

void FutexWakeOne(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0);
}

enum class Oldest { None, Copying, Ready };

// what the ring holds for the reader: nothing, a record still being copied, or a record
Oldest LookAtOldest(OS_Q* q, void** ptr, int* len)
{
    const RingWord r = Unpack(q->MsgCnt.word.load(std::memory_order_seq_cst));
    if (r.count == 0) return Oldest::None;
    const int32_t n = LengthWord(q, r.first).load(std::memory_order_seq_cst);
    if (n <= 0) return Oldest::Copying;  // reserved, not yet published
    *ptr = q->pData + r.first + 4;
    *len = n;
    q->InUse.store(1, std::memory_order_relaxed);
    return Oldest::Ready;
}

// Waits until the oldest record is published (deadline null: without limit). The reader says
// it sleeps before it looks a last time, a writer publishes before it looks whether the reader
// sleeps: one of the two always sees the other. A record still being copied is waited for
// asleep as well (a reader must never spin on a writer that cannot run).
int Take(OS_Q* q, void** ptr, const struct timespec* deadline)
{
    int len = 0;
    for (;;) {
        if (LookAtOldest(q, ptr, &len) == Oldest::Ready) return len;
        q->reader_sleeps.store(1, std::memory_order_seq_cst);
        if (LookAtOldest(q, ptr, &len) == Oldest::Ready) {
            q->reader_sleeps.store(0, std::memory_order_relaxed);
            return len;
        }
        if (FutexWait(&q->reader_sleeps, 1, deadline) == ETIMEDOUT) {
            q->reader_sleeps.store(0, std::memory_order_relaxed);
            // a record that came with the time-out still counts
            return LookAtOldest(q, ptr, &len) == Oldest::Ready ? len : 0;
        }
    }
}

}  // namespace

void os_cond_init_monotonic(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

int64_t os_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec os_deadline_ms(int ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ms < 0) ms = 0;
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += long(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

void OS_Q_Create(OS_Q* q, void* buffer, uint32_t length)
{
    memset(buffer, 0, length);
    uintptr_t addr = reinterpret_cast<uintptr_t>(buffer);
    uint32_t skip = uint32_t((4 - (addr & 3)) & 3);
    q->pNext = nullptr;
    q->pData = static_cast<uint8_t*>(buffer) + skip;
    q->Size = length > skip ? length - skip : 0;
    if (q->Size > OS_Q_MAX_SIZE) q->Size = OS_Q_MAX_SIZE;
    q->MsgCnt.word.store(Pack(RingWord{0, 0, 0, 0}));
    q->offLast.store(0);
    q->offFirst.store(0);
    q->InUse.store(0);
    q->reader_sleeps.store(0);
    std::lock_guard<std::mutex> g(os_q_run.list_lock);
    q->pNext = os_q_run.head;
    os_q_run.head = q;
}

int OS_Q_Put(OS_Q* q, const void* data, uint32_t length)
{
    // a zero length word would read as the wrap marker; the word is signed
    if (length == 0 || length > 0x7FFFFFF0u) return 1;
    const uint32_t need = 4 + Round4(length);
    uint64_t seen = q->MsgCnt.word.load(std::memory_order_acquire);
    uint32_t at;
    for (;;) {
        const RingWord r = Unpack(seen);
        RingWord next = r;
        next.count = r.count + 1;
        if (r.count == 0) {
            // an empty ring starts again at 0
            if (need > q->Size) {
                // refused, and the oldest offset is back at 0 all the same
                if (r.first == 0) return 1;
                if (q->MsgCnt.word.compare_exchange_weak(seen, Pack(RingWord{0, r.end, 0, 0}))) {
                    q->offFirst.store(0, std::memory_order_relaxed);
                    return 1;
                }
                continue;  // the ring changed: look again
            }
            at = 0;
            next.first = 0;
            next.end = need;
            next.wrap = 0;
        } else if (r.end <= r.first) {
            // the stored records wrap: the room is the gap before the oldest
            if (need > r.first - r.end) return 1;
            at = r.end;
            next.end = r.end + need;
        } else if (need <= q->Size - r.end) {
            at = r.end;
            next.end = r.end + need;
        } else {
            // whole at the start or not at all; the reader jumps from the old end to 0
            if (need > r.first) return 1;
            at = 0;
            next.end = need;
            next.wrap = r.end;
        }
        // on an empty ring the reader is done with offFirst: the writer that restarts it says 0
        if (r.count == 0) q->offFirst.store(0, std::memory_order_relaxed);
        if (q->MsgCnt.word.compare_exchange_weak(seen, Pack(next), std::memory_order_seq_cst,
                                                 std::memory_order_acquire))
            break;
    }
    q->offLast.store(at, std::memory_order_relaxed);
    LengthWord(q, at).store(-int32_t(length), std::memory_order_relaxed);
    memcpy(q->pData + at + 4, data, length);
    LengthWord(q, at).store(int32_t(length), std::memory_order_seq_cst);
    // looked at after publishing: a reader that did not see the record has said it sleeps
    if (q->reader_sleeps.load(std::memory_order_seq_cst) != 0 && q->reader_sleeps.exchange(0) != 0)
        FutexWakeOne(&q->reader_sleeps);
    return 0;
}

int OS_Q_GetPtr(OS_Q* q, void** ptr) { return Take(q, ptr, nullptr); }

int OS_Q_GetPtrTimed(OS_Q* q, void** ptr, int ms)
{
    struct timespec deadline = os_deadline_ms(ms);
    return Take(q, ptr, &deadline);
}

void OS_Q_Purge(OS_Q* q)
{
    uint64_t seen = q->MsgCnt.word.load(std::memory_order_acquire);
    RingWord r = Unpack(seen);
    if (r.count > 0) {
        const uint32_t at = r.first;
        const uint32_t span = RecordSpan(LengthWord(q, at).load(std::memory_order_relaxed));
        // the room goes back zeroed (see RingWord); the ring word below hands it over
        memset(q->pData + at, 0, span);
        for (;;) {
            RingWord next = r;
            next.count = r.count - 1;
            uint32_t nf = at + span;
            if (nf >= q->Size || q->Size - nf <= 4 || (next.count > 0 && nf == r.wrap)) {
                nf = 0;
                next.wrap = 0;
            }
            next.first = nf;
            // before the ring word: a writer that restarts the emptied ring writes its 0 after this
            q->offFirst.store(nf, std::memory_order_relaxed);
            if (q->MsgCnt.word.compare_exchange_weak(seen, Pack(next), std::memory_order_seq_cst,
                                                     std::memory_order_acquire))
                break;
            r = Unpack(seen);
        }
    }
    q->InUse.store(0, std::memory_order_relaxed);
}

void OS_Q_Delete(OS_Q* q)
{
    {
        std::lock_guard<std::mutex> g(os_q_run.list_lock);
        for (OS_Q** pp = &os_q_run.head; *pp; pp = &(*pp)->pNext) {
            if (*pp == q) {
                *pp = q->pNext;
                break;
            }
        }
    }
    q->pNext = nullptr;
    q->MsgCnt.word.store(Pack(RingWord{0, 0, 0, 0}));
}

void OS_Q_DisplayInfo(OS_Q* q)
{
    TRACE_PRINT("pdata=0x%08x,size=%d,in:0x%08x,out:0x%08x,msg_cnt=%d\n",
                unsigned(reinterpret_cast<uintptr_t>(q->pData)), int(q->Size), unsigned(q->offLast.load()),
                unsigned(q->offFirst.load()), int(uint32_t(q->MsgCnt)));
}

OS_Q* OS_Q_ListHead()
{
    std::lock_guard<std::mutex> g(os_q_run.list_lock);
    return os_q_run.head;
}

// ---- event object ----

void OS_E_Create(OS_E* e)
{
    memset(e, 0, sizeof *e);
    pthread_mutex_init(&e->Emutex, nullptr);
    os_cond_init_monotonic(&e->Econd);
}

namespace {

// one wait as the event object does it: block once unless a bit of mask is already set
uint8_t EventWait(uint8_t mask, OS_E* e, const struct timespec* deadline, bool clear_all)
{
    pthread_mutex_lock(&e->Emutex);
    if ((e->Events & mask) == 0) {
        e->EventMask = mask;
        e->Estat = 1;
        if (deadline)
            pthread_cond_timedwait(&e->Econd, &e->Emutex, deadline);
        else
            pthread_cond_wait(&e->Econd, &e->Emutex);
    }
    uint8_t got;
    if (clear_all) {
        got = e->Events;
        e->Events = 0;
    } else {
        got = e->Events & mask;
        e->Events &= uint8_t(~mask);
    }
    pthread_mutex_unlock(&e->Emutex);
    return got;
}

uint8_t EventWaitTimed(uint8_t mask, int ms, OS_E* e, bool clear_all)
{
    if (ms <= 0) {
        // no wait at all: take what is there
        pthread_mutex_lock(&e->Emutex);
        uint8_t got = clear_all ? e->Events : uint8_t(e->Events & mask);
        e->Events = clear_all ? 0 : uint8_t(e->Events & ~mask);
        pthread_mutex_unlock(&e->Emutex);
        return got;
    }
    struct timespec deadline = os_deadline_ms(ms);
    return EventWait(mask, e, &deadline, clear_all);
}

}  // namespace

uint8_t OS_WaitSingleEvent(uint8_t mask, OS_E* e) { return EventWait(mask, e, nullptr, false); }
uint8_t OS_WaitEvent(uint8_t mask, OS_E* e) { return EventWait(mask, e, nullptr, true); }
uint8_t OS_WaitSingleEventTimed(uint8_t mask, int ms, OS_E* e) { return EventWaitTimed(mask, ms, e, false); }
uint8_t OS_WaitEventTimed(uint8_t mask, int ms, OS_E* e) { return EventWaitTimed(mask, ms, e, true); }

void OS_SignalEvent(uint8_t value, OS_E* e)
{
    pthread_mutex_lock(&e->Emutex);
    e->Events = value;
    if (e->Estat == 1) {
        if (value & e->EventMask)
            pthread_cond_signal(&e->Econd);
        else
            TRACE_PRINT("no wait Events ");
    }
    pthread_mutex_unlock(&e->Emutex);
}

// ---- semaphores ----

namespace {

int SemWaitForever(sem_t* sem)
{
    while (sem_wait(sem) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

}  // namespace

int sem_wait_ex(sem_t* sem, int ms)
{
    if (ms <= 0) return SemWaitForever(sem);
    struct timespec deadline = os_deadline_ms(ms);
    for (;;) {
        if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == ETIMEDOUT ? 0 : -1;
    }
}

int sem_wait_ex2(sem_t* sem, int ms)
{
    if (ms <= 0) return SemWaitForever(sem);
    struct timespec deadline = os_deadline_ms(ms);
    return sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0 ? 0 : -1;
}
