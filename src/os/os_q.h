// Byte ring of length-prefixed messages, the event object and the semaphore waits.
// Every timed wait here runs on the monotonic clock: the unit steps its wall clock.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

// The ring word that writers and the reader share (see os_q.cpp): the first, end and wrap
// offsets and the number of records stored and not yet purged, in one 64-bit atomic. It reads
// as that number.
struct OsQRingWord {
    std::atomic<uint64_t> word{0};
    operator uint32_t() const { return uint32_t(word.load(std::memory_order_acquire) >> 48); }
};

// Any number of writers and one reader, without a lock between them: a writer reserves its
// record's room with one compare-and-swap on the ring word, copies, and publishes the record
// by its length word (-L while the copy is under way, L once it is whole); the reader takes the
// oldest record once its length is published and frees its room with one compare-and-swap.
// The reader sleeps on a futex only while the ring is empty; writers never wait.
typedef struct OS_Q_STRUCT {
    struct OS_Q_STRUCT* pNext;  // process-wide list OS_pQHead
    uint8_t* pData;             // the supplied buffer rounded up to 4 bytes
    uint32_t Size;              // usable bytes from pData
    // shared
    alignas(64) OsQRingWord MsgCnt;  // the ring word; reads as the records stored and not purged
    std::atomic<uint32_t> offLast;   // newest record (as last reserved)
    // the reader's
    alignas(64) std::atomic<uint32_t> offFirst;  // oldest record
    std::atomic<uint32_t> InUse;                 // 1 while the oldest record is handed out
    std::atomic<uint32_t> reader_sleeps;         // futex word: 1 while the reader sleeps on an empty ring
} OS_Q;

// the largest ring an OS_Q serves; a longer buffer is used up to this many bytes
constexpr uint32_t OS_Q_MAX_SIZE = 0xFFFFu * 4;

// zeroes buffer and record, sets up the ring and links it into OS_pQHead
void OS_Q_Create(OS_Q* q, void* buffer, uint32_t length);
// 0 stored, 1 refused (no room, or length 0); never blocks
int OS_Q_Put(OS_Q* q, const void* data, uint32_t length);
// waits for a record; its length, with *ptr pointing at its data inside the ring
int OS_Q_GetPtr(OS_Q* q, void** ptr);
// the same with a time-out in ms; 0 when none came in time
int OS_Q_GetPtrTimed(OS_Q* q, void** ptr, int ms);
// releases the record last handed out
void OS_Q_Purge(OS_Q* q);
// unlinks the queue and forgets its records; no thread may use it any more
void OS_Q_Delete(OS_Q* q);
// prints the ring's offsets and count
void OS_Q_DisplayInfo(OS_Q* q);
// head of the list of created queues (for inspection)
OS_Q* OS_Q_ListHead();

typedef struct OS_E_STRUCT {
    pthread_mutex_t Emutex;
    pthread_cond_t Econd;
    uint8_t Events;
    uint8_t EventMask;  // bits the last waiter waits for
    uint32_t Estat;     // 1 once any wait has blocked; never reset
} OS_E;

void OS_E_Create(OS_E* e);
// the bits of mask that were set, which are then cleared
uint8_t OS_WaitSingleEvent(uint8_t mask, OS_E* e);
// all bits that were set; all are then cleared
uint8_t OS_WaitEvent(uint8_t mask, OS_E* e);
uint8_t OS_WaitSingleEventTimed(uint8_t mask, int ms, OS_E* e);
uint8_t OS_WaitEventTimed(uint8_t mask, int ms, OS_E* e);
// replaces the event byte and wakes a waiter whose mask shares a bit with it
void OS_SignalEvent(uint8_t value, OS_E* e);

// ms <= 0 waits without limit; 0 when posted or when the time ran out, -1 on other errors
int sem_wait_ex(sem_t* sem, int ms);
// ms <= 0 waits without limit; 0 when posted, -1 on time-out
int sem_wait_ex2(sem_t* sem, int ms);

// a condition variable that waits on the monotonic clock
void os_cond_init_monotonic(pthread_cond_t* cond);
// the monotonic time ms milliseconds from now
struct timespec os_deadline_ms(int ms);
// milliseconds of the monotonic clock (for time-outs and ageing; never the wall clock)
int64_t os_monotonic_ms(void);
