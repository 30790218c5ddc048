#include "os/os_q.h"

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

inline int32_t LengthWord(const OS_Q* q, uint32_t off)
{
    int32_t v;
    memcpy(&v, q->pData + off, 4);
    return v;
}

inline void SetLengthWord(OS_Q* q, uint32_t off, int32_t v) { memcpy(q->pData + off, &v, 4); }

// bytes a record of |length word| takes in the ring
inline uint32_t RecordSpan(int32_t word)
{
    uint32_t len = uint32_t(word < 0 ? -word : word);
    return 4 + Round4(len);
}

int TakeOldestLocked(OS_Q* q, void** ptr)
{
    int32_t len = LengthWord(q, q->offFirst);
    *ptr = q->pData + q->offFirst + 4;
    q->InUse = 1;
    return len;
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
    memset(q, 0, sizeof *q);
    uintptr_t addr = reinterpret_cast<uintptr_t>(buffer);
    uint32_t skip = uint32_t((4 - (addr & 3)) & 3);
    q->pData = static_cast<uint8_t*>(buffer) + skip;
    q->Size = length > skip ? length - skip : 0;
    pthread_mutex_init(&q->Qmutex, nullptr);
    os_cond_init_monotonic(&q->Qcond);
    std::lock_guard<std::mutex> g(os_q_run.list_lock);
    q->pNext = os_q_run.head;
    os_q_run.head = q;
}

int OS_Q_Put(OS_Q* q, const void* data, uint32_t length)
{
    // a zero length word would read as the wrap marker; the word is signed
    if (length == 0 || length > 0x7FFFFFF0u) return 1;
    const uint32_t need = 4 + Round4(length);
    pthread_mutex_lock(&q->Qmutex);
    uint32_t at;
    if (q->MsgCnt == 0) {
        q->offFirst = 0;
        if (need > q->Size) {
            pthread_mutex_unlock(&q->Qmutex);
            return 1;
        }
        at = 0;
    } else {
        const uint32_t end = q->offLast + RecordSpan(LengthWord(q, q->offLast));
        if (end <= q->offFirst) {
            if (need > q->offFirst - end) {
                pthread_mutex_unlock(&q->Qmutex);
                return 1;
            }
            at = end;
        } else if (end <= q->Size && need <= q->Size - end) {
            at = end;
        } else {
            if (need > q->offFirst) {
                pthread_mutex_unlock(&q->Qmutex);
                return 1;
            }
            if (end < q->Size && q->Size - end > 4) SetLengthWord(q, end, 0);
            at = 0;
        }
    }
    q->offLast = at;
    q->MsgCnt++;
    SetLengthWord(q, at, -int32_t(length));
    q->InProgressCnt++;
    memcpy(q->pData + at + 4, data, length);
    SetLengthWord(q, at, int32_t(length));
    q->InProgressCnt--;
    pthread_cond_signal(&q->Qcond);
    pthread_mutex_unlock(&q->Qmutex);
    return 0;
}

int OS_Q_GetPtr(OS_Q* q, void** ptr)
{
    pthread_mutex_lock(&q->Qmutex);
    while (q->MsgCnt == 0) pthread_cond_wait(&q->Qcond, &q->Qmutex);
    int len = TakeOldestLocked(q, ptr);
    pthread_mutex_unlock(&q->Qmutex);
    return len;
}

int OS_Q_GetPtrTimed(OS_Q* q, void** ptr, int ms)
{
    struct timespec deadline = os_deadline_ms(ms);
    pthread_mutex_lock(&q->Qmutex);
    while (q->MsgCnt == 0) {
        int rc = pthread_cond_timedwait(&q->Qcond, &q->Qmutex, &deadline);
        if (rc == ETIMEDOUT && q->MsgCnt == 0) {
            pthread_mutex_unlock(&q->Qmutex);
            return 0;
        }
    }
    int len = TakeOldestLocked(q, ptr);
    pthread_mutex_unlock(&q->Qmutex);
    return len;
}

void OS_Q_Purge(OS_Q* q)
{
    pthread_mutex_lock(&q->Qmutex);
    if (q->MsgCnt > 0) {
        q->offFirst += RecordSpan(LengthWord(q, q->offFirst));
        q->MsgCnt--;
        if (q->offFirst >= q->Size || q->Size - q->offFirst <= 4)
            q->offFirst = 0;
        else if (q->MsgCnt > 0 && LengthWord(q, q->offFirst) == 0)
            q->offFirst = 0;
    }
    q->InUse = 0;
    pthread_mutex_unlock(&q->Qmutex);
}

void OS_Q_Delete(OS_Q* q)
{
    pthread_mutex_destroy(&q->Qmutex);
    pthread_cond_destroy(&q->Qcond);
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
    q->MsgCnt = 0;
}

void OS_Q_DisplayInfo(OS_Q* q)
{
    pthread_mutex_lock(&q->Qmutex);
    TRACE_PRINT("pdata=0x%08x,size=%d,in:0x%08x,out:0x%08x,msg_cnt=%d\n",
                unsigned(reinterpret_cast<uintptr_t>(q->pData)), int(q->Size), unsigned(q->offLast),
                unsigned(q->offFirst), int(q->MsgCnt));
    pthread_mutex_unlock(&q->Qmutex);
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
