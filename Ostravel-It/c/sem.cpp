#include "sem.h"

#include <assert.h>
#include <semaphore.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

static const char TRACE_MODULE[] = "Ostravel-It/c/sem";

void *MemoryAlloc(size_t size) { return size ? malloc(size) : nullptr; }

void *MemoryAllocZeroed(size_t size) { return size ? calloc(1, size) : nullptr; }

void *MemoryRealloc(void *block, size_t size) { return realloc(block, size); }

void MemoryFree(void *block) { free(block); }

RC MemoryFreeCallback(void *block)
{
    free(block);
    return RC_SUCCESS;
}

struct _SEMAPHORE {
    sem_t semaphore;
};

RC SemaphoreCreate(HSEMAPHORE *semaphore, uint32 initialValue)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSEMAPHORE created = (HSEMAPHORE)MemoryAllocZeroed(sizeof(_SEMAPHORE));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    if (sem_init(&created->semaphore, 0, initialValue) != 0) {
        MemoryFree(created);
        REPORT_RC(RC_CREATE_SEMAPHORE);
        return RC_CREATE_SEMAPHORE;
    }
    *semaphore = created;
    return RC_SUCCESS;
}

RC SemaphoreDestroy(HSEMAPHORE semaphore)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_destroy(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_DESTROY_SEMAPHORE);
        return RC_DESTROY_SEMAPHORE;
    }
    MemoryFree(semaphore);
    return RC_SUCCESS;
}

RC SemaphoreWait(HSEMAPHORE semaphore, int32, int32)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_wait(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_WAIT_SEMAPHORE);
        return RC_WAIT_SEMAPHORE;
    }
    return RC_SUCCESS;
}

RC SemaphoreSignal(HSEMAPHORE semaphore, int32)
{
    if (!semaphore) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (sem_post(&semaphore->semaphore) != 0) {
        REPORT_RC(RC_SIGNAL_SEMAPHORE);
        return RC_SIGNAL_SEMAPHORE;
    }
    return RC_SUCCESS;
}

// A real recursive mutex: strings, elements and structures are reached from
// the GUI thread and the mapping thread at once. It is built from a plain
// mutex and a condition variable rather than a timed mutex: waiting for one
// of those within a time takes pthread_mutex_clocklock, which the thread
// sanitizer's runtime does not see, so it saw neither the lock taken nor the
// order it gives. A wait on the steady clock does not move with the system
// time.
struct _MUTEX {
    std::mutex guard;                  // orders every access to the two below
    std::condition_variable released;  // signalled when depth drops to 0
    std::thread::id owner;             // no thread while depth is 0
    uint32 depth = 0;
    uint32 waiting = 0;  // threads waiting on released: an unlock wakes one only if there is one
};

RC MutexCreate(HMUTEX *mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HMUTEX created = new (std::nothrow) _MUTEX;
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    *mutex = created;
    return RC_SUCCESS;
}

// Takes the lock for the calling thread once the predicate allows it; the
// guard is held.
static void MutexTake(HMUTEX mutex, std::thread::id self)
{
    if (mutex->depth == 0) mutex->owner = self;
    assert(mutex->owner == self);
    mutex->depth++;
}

RC MutexLock(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mutex->guard);
    auto free = [&] { return mutex->depth == 0 || mutex->owner == self; };
    if (!free()) {
        mutex->waiting++;
        mutex->released.wait(guard, free);
        mutex->waiting--;
    }
    MutexTake(mutex, self);
    return RC_SUCCESS;
}

RC MutexLockWithin(HMUTEX mutex, uint32 milliseconds, bool *locked)
{
    if (!mutex || !locked) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    std::thread::id self = std::this_thread::get_id();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> guard(mutex->guard);
    auto free = [&] { return mutex->depth == 0 || mutex->owner == self; };
    *locked = free();
    if (!*locked) {
        mutex->waiting++;
        *locked = mutex->released.wait_until(guard, deadline, free);
        mutex->waiting--;
    }
    if (*locked) MutexTake(mutex, self);
    return RC_SUCCESS;
}

RC MutexUnlock(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    std::lock_guard<std::mutex> guard(mutex->guard);
    // Only the holder may unlock, as a recursive pthread mutex refuses any
    // other thread.
    if (mutex->depth == 0 || mutex->owner != std::this_thread::get_id()) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (--mutex->depth > 0) return RC_SUCCESS;
    mutex->owner = std::thread::id();
    // Under the guard: the thread woken may destroy the lock as soon as it
    // has it.
    if (mutex->waiting) mutex->released.notify_one();
    return RC_SUCCESS;
}

RC MutexDestroy(HMUTEX mutex)
{
    if (!mutex) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    delete mutex;
    return RC_SUCCESS;
}
